#include "backend/discovery.h"

#include <fmt/format.h>

#include "platform/async/timeout.h"
#include "platform/log/log.h"

namespace tallowick::backend::discovery {

using quorlet::DeviceError;

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  auto v6 = address.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);  // written by hand: the library would name the interface instead of giving its number
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
}

namespace {

asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_tcp(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(DeviceError::socket(error));
  co_return quorlet::make_tcp_socket(std::move(socket));
}

}  // namespace

asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_address(asio::ip::tcp::endpoint address,
                                                                           std::optional<std::uint16_t> port) {
  if (port) address.port(*port);
  LOG_DEBUG(kLogTarget, "connecting to {}", endpoint_text(address));
  // Abandoned at the deadline: the socket goes with the cancelled attempt.
  auto attempt = connect_tcp(address);
  auto timed_out = DeviceError::socket(std::make_error_code(std::errc::timed_out));
  co_return co_await platform::async::with_timeout(kConnectTimeout, std::move(attempt), std::move(timed_out));
}

}  // namespace tallowick::backend::discovery
