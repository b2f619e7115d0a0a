// Readable property-list text for the log, and the XML bytes sent to the multiplexer and written to files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml_writer.h"

namespace quorlet {

// Names the keys whose values the readable text shows as the string "<redacted>", at any depth.
using HiddenKeys = bool (*)(std::string_view key);

// The compact readable form of a value; continuation lines are indented for depth 0. Each text keeps to the bound
// of a log message (platform::log::kMaxMessageBytes) and then ends in a note that it was cut.
std::string pretty_print_plist(const platform::plist::Value& value, HiddenKeys hidden = nullptr);

// The same with continuation lines indented by `indent` blanks.
std::string pretty_print_indented(const platform::plist::Value& value, unsigned indent);

// A top-level dictionary: entries start at the line's beginning, nested blocks are indented as for depth 2.
std::string pretty_print_dictionary(const platform::plist::Dictionary& dictionary, HiddenKeys hidden = nullptr);

// The XML property-list document (declaration, document type, root element, one tab per level). The same value
// always gives the same bytes. Fails for a value the XML form cannot carry, such as one holding a UID.
std::expected<std::vector<std::uint8_t>, platform::plist::WriteError> plist_to_xml_bytes(
    const platform::plist::Value& value);

}  // namespace quorlet
