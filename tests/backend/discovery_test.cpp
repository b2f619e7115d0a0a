// The timed TCP connect to a device on the network, against loopback listeners.
#include <gtest/gtest.h>

#include <asio/ip/address_v6.hpp>

#include "backend/discovery.h"
#include "backend/error_text.h"
#include "platform/async/runtime.h"
#include "support/backend_harness.h"

namespace {

using namespace tallowick::backend;
using asio::ip::tcp;

// An IPv6 address goes in brackets so that the colon before the port cannot be read as part of the
// address, and a scope stays inside them after a percent sign.
TEST(EndpointText, WritesTheAddressAndPortAndAScopeWhenThereIsOne) {
  EXPECT_EQ(discovery::endpoint_text(tcp::endpoint(asio::ip::make_address("192.168.1.20"), 62078)),
            "192.168.1.20:62078");
  EXPECT_EQ(discovery::endpoint_text(tcp::endpoint(asio::ip::make_address("fd00::1"), 49152)), "[fd00::1]:49152");
  auto link_local = asio::ip::make_address_v6("fe80::1");
  link_local.scope_id(12);
  EXPECT_EQ(discovery::endpoint_text(tcp::endpoint(link_local, 62078)), "[fe80::1%12]:62078");
}

// Blocks the test until the connect coroutine has ended. With std::nullopt as port, the connection
// goes to the port in the address itself.
quorlet::Result<quorlet::DeviceSocketPtr> connect(platform::async::Runtime& runtime, tcp::endpoint address,
                                                  std::optional<std::uint16_t> port) {
  return runtime.block_on(discovery::connect_address(address, port));
}

TEST(ConnectAddress, AGivenPortReplacesTheAddressPort) {
  testsupport::captured_log_lines();  // installs the log capture
  platform::async::Runtime runtime(1);
  asio::io_context context;
  // Port 0 lets the system pick a free port. No accept call is needed, because the kernel
  // completes the handshake for a listening socket.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();

  // The address carries 49152 so that the log line below can only match if the given port took its
  // place.
  auto socket = connect(runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 49152), port);
  ASSERT_TRUE(socket.has_value()) << error_text::of(socket.error());
  auto lines = testsupport::captured_log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("DEBUG tallowick::backend::discovery: connecting to 127.0.0.1:{}", port)),
            lines.end());
}

TEST(ConnectAddress, ARefusedConnectionIsASocketError) {
  platform::async::Runtime runtime(1);
  asio::io_context context;
  std::uint16_t port;
  {
    // The acceptor closes at the end of this block, which leaves a port number that was just free
    // and has no listener, so the connect is refused.
    tcp::acceptor closed(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = closed.local_endpoint().port();
  }
  auto socket = connect(runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), std::nullopt);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(error_text::of(socket.error()),
            error_text::of(quorlet::DeviceError::socket(std::make_error_code(std::errc::connection_refused))));
}

}  // namespace
