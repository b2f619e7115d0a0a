// Multiplexer packets as the multiplexer sends them, and every reading of their payloads: device lists, notices,
// Connect results.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlet/usbmuxd/usbmuxd.h"

using namespace quorlet::usbmuxd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  // Packets lie back to back. Each pass takes a header off the input, and a tail shorter than one
  // is left unread.
  while (input.size() >= kPacketHeaderSize) {
    std::array<std::uint8_t, kPacketHeaderSize> header;
    std::copy_n(input.begin(), kPacketHeaderSize, header.begin());
    input = input.subspan(kPacketHeaderSize);
    const auto payload_size = decode_packet_header(header);
    // Without a size that fits the bytes left, the next header cannot be found.
    if (!payload_size || *payload_size > input.size()) break;
    const auto dict = decode_packet_payload(input.first(*payload_size));
    // Stepping over the payload before its decoding is checked lets the walk go on after one that
    // fails to decode.
    input = input.subspan(*payload_size);
    if (!dict) continue;

    (void)connect_result(*dict);
    if (auto list = ListDevicesResponse::from_dictionary(*dict))
      for (auto& entry : list->device_list) (void)UsbmuxdDevice::from_entry(std::move(entry));
    // The same dictionary is tried as a notice too, whether or not it read as a device list.
    if (auto notice = DeviceListEntry::from_dictionary(*dict)) {
      if (auto device = UsbmuxdDevice::from_entry(std::move(*notice))) (void)device->connection_type.debug();
    }
  }
  return 0;
}
