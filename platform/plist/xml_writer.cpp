#include "platform/plist/xml_writer.h"

namespace plist {

std::expected<std::string, WriteError> write_xml(const Value&, const XmlOptions&) {
  return std::unexpected(WriteError{"XML writing is not available yet"});
}

}  // namespace plist
