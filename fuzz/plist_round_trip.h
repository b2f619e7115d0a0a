// The property that both reader fuzz targets check on every document they accept: the readable text can be built,
// and what the XML writer makes of the value reads back to a value that writes the very same text (a fixed point,
// which also holds for NaN reals, where == does not). The memory a read may take follows the document's size, so a
// written text shorter than the document read (one padded with spaces, say) may be refused for what its value
// takes; only that refusal is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/plist_text.h"

inline void check_plist_round_trip(const platform::plist::Value& value, std::size_t read_size) {
  (void)quorlet::pretty_print_plist(value);
  auto written = platform::plist::write_xml(value);
  if (!written) return;
  auto again = platform::plist::read_xml({reinterpret_cast<const std::uint8_t*>(written->data()), written->size()});
  if (!again && written->size() < read_size &&
      again.error().message == "property list decodes to more memory than its size allows")
    return;
  if (!again) std::abort();
  auto rewritten = platform::plist::write_xml(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}
