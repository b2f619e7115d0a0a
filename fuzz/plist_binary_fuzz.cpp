// Binary property-list reader on arbitrary bytes, through the entry point that tells the forms apart.
#include "plist_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto value = platform::plist::read({data, size})) check_plist_round_trip(*value, size);
  return 0;
}
