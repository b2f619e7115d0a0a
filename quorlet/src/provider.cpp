#include "quorlet/provider.h"

#include <utility>

#include <fmt/format.h>

namespace quorlet {
namespace {

// Each operation takes its own copies so that it never refers back to the provider.
asio::awaitable<Result<DeviceConnection>> connect_through(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag,
                                                          std::uint32_t device_id, std::uint16_t port,
                                                          std::string label) {
  auto connection = co_await addr.connect(tag);
  if (!connection) co_return error_of(connection);
  co_return co_await usbmuxd::UsbmuxdConnection::connect_to_device(std::move(*connection), device_id, port,
                                                                   std::move(label));
}

asio::awaitable<Result<PairingFile>> pair_record_through(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag,
                                                         std::string udid) {
  auto connection = co_await addr.connect(tag);
  if (!connection) co_return error_of(connection);
  co_return co_await connection->get_pair_record(std::move(udid));
}

}  // namespace

UsbmuxdProvider::UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid,
                                 std::uint32_t device_id, std::string label)
    : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

std::string UsbmuxdProvider::describe() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {:?}, device_id: {}, label: {:?} }}", addr_.debug(),
                     tag_, udid_, device_id_, label_);
}

asio::awaitable<Result<DeviceConnection>> UsbmuxdProvider::connect(std::uint16_t port) const {
  return connect_through(addr_, tag_, device_id_, port, label_);
}

asio::awaitable<Result<PairingFile>> UsbmuxdProvider::get_pairing_file() const {
  return pair_record_through(addr_, tag_, udid_);
}

}  // namespace quorlet
