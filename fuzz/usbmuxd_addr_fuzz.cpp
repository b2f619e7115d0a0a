// Multiplexer addresses as the user gives them (environment, settings): whatever parses, written back as text,
// parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "quorlet/usbmuxd/usbmuxd.h"

using quorlet::usbmuxd::UsbmuxdAddr;

namespace {

// Writes an address in the form parse is to read back. An address that is not a Unix socket must
// be TCP, or std::get throws.
std::string text_of(const UsbmuxdAddr& addr) {
  if (const auto* unix_socket = std::get_if<UsbmuxdAddr::UnixSocket>(&addr.where())) return "UNIX:" + unix_socket->path;
  const auto& endpoint = std::get<UsbmuxdAddr::TcpSocket>(addr.where()).endpoint;
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  // An IPv6 address has colons of its own, so brackets keep the port apart: ::1 and port 80 give
  // [::1]:80.
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto addr = UsbmuxdAddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!addr) {
    (void)addr.error().message();
    return 0;
  }
  (void)addr->debug();
  // Addresses are compared, not texts, so the input need not be spelled as text_of writes it.
  const auto again = UsbmuxdAddr::parse(text_of(*addr));
  if (!again || *again != *addr) std::abort();
  return 0;
}
