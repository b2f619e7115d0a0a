#include "platform/plist/reader.h"

#include <algorithm>

namespace plist {

std::expected<Value, ReadError> read_xml(std::span<const std::uint8_t>) {
  return std::unexpected(ReadError{"XML property lists are not read yet"});
}

std::expected<Value, ReadError> read_binary(std::span<const std::uint8_t>) {
  return std::unexpected(ReadError{"binary property lists are not read yet"});
}

std::expected<Value, ReadError> read(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't'};
  if (bytes.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return read_binary(bytes);
  return read_xml(bytes);
}

}  // namespace plist
