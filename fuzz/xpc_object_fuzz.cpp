// The XPC payload decoder on arbitrary bytes: whatever decodes encodes to bytes that decode to the same encoding,
// and converts to a property list; reading straight into a property list gives the same one, or the same error. The
// memory a decode may take follows the input's size, so an encoding shorter than the input (which may carry bytes
// after its object) may be refused for what its value takes; only that refusal is allowed.
#include <cstdint>
#include <cstdlib>

#include "platform/plist/xml_writer.h"
#include "quorlet/error.h"
#include "quorlet/xpc/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto object = quorlet::xpc::XPCObject::decode({data, size});
  auto plist = quorlet::xpc::XPCObject::decode_plist({data, size});
  if (object.has_value() != plist.has_value()) std::abort();
  if (!object) {
    if (!(object.error() == plist.error())) std::abort();
    return 0;
  }
  const auto encoded = object->encode();
  auto again = quorlet::xpc::XPCObject::decode(encoded);
  const bool refused_for_size = !again && encoded.size() < size &&
                                again.error() == quorlet::DeviceError::unexpected_response(
                                                     "XPC object decodes to more memory than its size allows");
  if (!refused_for_size && (!again || again->encode() != encoded)) std::abort();
  // Compared as text, where a NaN equals itself.
  const auto converted_text = platform::plist::write_xml(object->to_plist());
  const auto read_text = platform::plist::write_xml(*plist);
  if (converted_text.has_value() != read_text.has_value()) std::abort();
  if (converted_text ? *converted_text != *read_text : converted_text.error().message != read_text.error().message)
    std::abort();
  (void)object->debug();
  return 0;
}
