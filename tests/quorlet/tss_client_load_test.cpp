// When the HTTP client behind the signing request is loaded. Whether a library is mapped is a fact about the whole
// process, so this file has a process of its own.
#include <optional>

#include <gtest/gtest.h>

#include <asio.hpp>

#include "quorlet/tss.h"
#include "support/mapped_library.h"
#include "support/scoped_env.h"
#include "support/tss_service.h"

namespace {

TEST(TssClient, TheHttpLibraryIsLoadedAtTheFirstSigningRequest) {
  EXPECT_FALSE(testsupport::library_mapped("libcurl.so"))
      << "the program would start with the HTTP library and the many it brings to relocate";
  // Nothing may leave the machine: a proxy from the environment would take loopback traffic elsewhere.
  testsupport::ScopedEnv no_http_proxy{"http_proxy", nullptr};
  testsupport::ScopedEnv no_all_proxy{"all_proxy", nullptr};
  testsupport::ScopedEnv no_upper_all_proxy{"ALL_PROXY", nullptr};
  testsupport::FakeSigningService service("success", "c0ffee");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    const quorlet::TssRequest request;
    std::optional<quorlet::Result<platform::plist::Value>> answer;
    asio::co_spawn(io, request.send(service.url()), [&](std::exception_ptr e, auto result) {
      if (e) std::rethrow_exception(e);
      answer = std::move(result);
    });
    io.run();
    ASSERT_TRUE(answer && answer->has_value()) << (answer ? answer->error().debug() : "no answer");
    EXPECT_TRUE(testsupport::library_mapped("libcurl.so"));
  }
}

}  // namespace
