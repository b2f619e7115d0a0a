// DeviceProvider: a source of connections to one device's ports and of its pairing file.
//
// Service clients are handed a provider instead of opening connections themselves, so the same client code runs
// over whatever route the provider stands for. Every asynchronous operation owns copies of what it needs and
// does not refer back to the provider. A client's connect shares the provider, so a connect that outlives its
// caller (or a temporary argument) still has it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace quorlet {

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;

  virtual std::string describe() const = 0;
  virtual asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const = 0;
  virtual std::string_view label() const = 0;
  virtual asio::awaitable<Result<PairingFile>> get_pairing_file() const = 0;
};

// Reaches the device through the multiplexer; the pairing file is the multiplexer's stored pair record.
class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label);

  // UsbmuxdProvider { addr: ..., tag: 7, udid: "...", device_id: 7, label: "..." }
  std::string describe() const override;
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override;
  std::string_view label() const override { return label_; }
  asio::awaitable<Result<PairingFile>> get_pairing_file() const override;

  const usbmuxd::UsbmuxdAddr& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  usbmuxd::UsbmuxdAddr addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

}  // namespace quorlet
