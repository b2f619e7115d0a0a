// The AFC client on a house_arrest connection to the device simulator: files arrive byte-exact in the app's
// container, and every status code the device answers with becomes "afc error: " and its fixed text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plist/base64.h"
#include "quorlet/provider.h"
#include "quorlet/services/afc/afc.h"
#include "quorlet/services/afc/file.h"
#include "quorlet/services/house_arrest.h"
#include "support/afc_status_texts.h"
#include "support/devsim_route.h"
#include "support/devsim_suite.h"
#include "support/run_until_done.h"

namespace {

using nlohmann::json;
using quorlet::Result;
using quorlet::services::afc::AfcClient;
using quorlet::services::afc::kAfcWriteChunk;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUdid = "00008110-00000000000AF001";
constexpr const char* kBundle = "com.example.keeper";

class AfcOnDevice : public testsupport::DevSimSuite<AfcOnDevice> {
 public:
  static json config() { return {{"devices", {{{"udid", kUdid}, {"apps", {{{"bundle_id", kBundle}}}}}}}}; }

 protected:
  void SetUp() override { control({{"op", "clear_faults"}}); }

  static std::shared_ptr<const quorlet::UsbmuxdProvider> provider() {
    return std::make_shared<const quorlet::UsbmuxdProvider>(testsupport::usbmuxd_route(*sim_, kUdid, "afc-test"));
  }

  // house_arrest vends the app's Documents folder; the same connection then speaks AFC.
  static asio::awaitable<Result<AfcClient>> vend(std::shared_ptr<const quorlet::DeviceProvider> route) {
    auto house_arrest = co_await quorlet::services::HouseArrestClient::connect(std::move(route));
    if (!house_arrest) co_return error_of(house_arrest);
    co_return co_await quorlet::services::HouseArrestClient::vend_documents(std::move(*house_arrest), kBundle);
  }

  // Opens, writes and closes one file; the first failure is the result.
  Result<void> write_file(const std::string& path, const Bytes& data) {
    const auto route = provider();
    auto write = [&]() -> asio::awaitable<Result<void>> {
      auto afc = co_await vend(route);
      if (!afc) co_return error_of(afc);
      auto file = co_await afc->open(path, quorlet::services::afc::AfcOpenMode::ReadWriteCreateTruncate);
      if (!file) co_return error_of(file);
      // A failed write leaves the descriptor unclosed, as the install flow does.
      if (auto written = co_await (*file)->write_entire(data); !written) co_return written;
      co_return co_await (*file)->close();
    };
    asio::io_context io;
    return testsupport::run_until_done(io, write(), std::chrono::seconds(60));
  }

  static Bytes stored(const std::string& path) {
    const json files = control({{"op", "files"}, {"udid", kUdid}, {"bundle_id", kBundle}, {"contents", true}})["files"];
    for (const auto& f : files) {
      if (f["path"] == path) return *platform::plist::base64_decode(f["data"].get<std::string>());
    }
    throw std::runtime_error("no file " + path);
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 12));
  return b;
}

TEST_F(AfcOnDevice, WriteEntireArrivesByteExact) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kAfcWriteChunk, kAfcWriteChunk + 1, 4 * kAfcWriteChunk + 777}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size);
    const std::string path = "/Documents/file-" + std::to_string(size) + ".plist";
    auto written = write_file(path, data);
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    EXPECT_EQ(stored(path), data);
  }
  // Writing again truncates what was there.
  ASSERT_TRUE(write_file("/Documents/file-1.plist", Bytes{9, 8}).has_value());
  EXPECT_EQ(stored("/Documents/file-1.plist"), (Bytes{9, 8}));
}

TEST_F(AfcOnDevice, StatusCodesFromTheDevice) {
  // Every code with a text of its own, and codes around them that have none.
  std::vector<std::uint64_t> codes = {1, 24, 29, 37, 1000};
  for (const auto& entry : testsupport::kAfcStatusTexts) codes.push_back(entry.first);
  for (const std::uint64_t code : codes) {
    SCOPED_TRACE(code);
    control({{"op", "add_fault"},
             {"fault", {{"request", "Write"}, {"udid", kUdid}, {"action", "error"}, {"status", code}, {"times", 1}}}});
    auto written = write_file("/Documents/status.plist", pattern(10));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "afc error: " + testsupport::afc_status_text(code));
  }
  // A path outside the container is refused by the device itself.
  auto escaped = write_file("/Documents/../../escape.plist", pattern(3));
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message(), "afc error: Permission denied");
}

}  // namespace
