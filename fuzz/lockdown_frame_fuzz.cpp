// Service frames as a device sends them: a 4-byte big-endian length, then a property list that may carry "Error".
// The device's own words an error keeps (its name, description or detail, or what the property-list reader quotes
// of them) are bounded and fit to show.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device_text.h"
#include "fit_to_show.h"
#include "quorlet/connection.h"

namespace {

void check_device_words(const quorlet::DeviceError& error) {
  constexpr std::size_t kOne = quorlet::kMaxDeviceErrorText + 3;  // with "..." when cut
  std::size_t bound = 0;
  switch (error.kind()) {
    case quorlet::DeviceErrorKind::UnknownErrorType: bound = kOne + 3 + kOne; break;  // "name (description)"
    case quorlet::DeviceErrorKind::InternalError:
    case quorlet::DeviceErrorKind::ApplicationVerificationFailed:
    case quorlet::DeviceErrorKind::Plist: bound = kOne; break;  // the reader's complaint quotes the device
    default: return;
  }
  if (error.text().size() > bound || !fit_to_show(error.text())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 4) {
    std::array<std::uint8_t, 4> prefix;
    std::copy_n(input.begin(), 4, prefix.begin());
    input = input.subspan(4);
    const auto length = quorlet::decode_service_length(prefix);
    if (!length || *length > input.size()) break;  // refused, or the stream ends inside the body
    const auto reply = quorlet::decode_service_body(input.first(*length));
    if (reply) {
      (void)quorlet::encode_service_message(*reply);
    } else {
      check_device_words(reply.error());
    }
    input = input.subspan(*length);
  }
  return 0;
}
