// Writing a value as an XML property list in the conventional layout.
#pragma once

#include <expected>
#include <string>

#include "platform/plist/value.h"

namespace platform::plist {

struct WriteError {
  std::string message;
};

struct XmlOptions {
  // Written once per nesting level in front of each nested element (the root's value is not indented).
  std::string indent = "\t";
  bool declaration = true;  // <?xml version="1.0" encoding="UTF-8"?>
  bool doctype = true;      // the property-list document type
  bool root = true;         // <plist version="1.0"> around the value
};

// Fails for what the XML form cannot carry: a UID, a string or key that is not UTF-8 or holds a character XML 1.0
// forbids, and a date outside the years 1 to 9999.
std::expected<std::string, WriteError> write_xml(const Value& value, const XmlOptions& options = {});

}  // namespace platform::plist
