// The XPC payload decoder on arbitrary bytes: whatever decodes encodes to bytes that decode to the same encoding,
// and converts to a property list.
#include <cstdint>
#include <cstdlib>

#include "quorlet/xpc/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto object = quorlet::xpc::XPCObject::decode({data, size});
  if (!object) return 0;
  const auto encoded = object->encode();
  auto again = quorlet::xpc::XPCObject::decode(encoded);
  if (!again || again->encode() != encoded) std::abort();
  (void)object->to_plist();
  (void)object->debug();
  return 0;
}
