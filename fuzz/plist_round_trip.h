// The property that both reader fuzz targets check on every document they accept: the readable text can be built,
// and what the XML writer makes of the value reads back to a value that writes the very same text (a fixed point,
// which also holds for NaN reals, where == does not).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/plist_text.h"

inline void check_plist_round_trip(const platform::plist::Value& value) {
  (void)quorlet::pretty_print_plist(value);
  auto written = platform::plist::write_xml(value);
  if (!written) return;
  auto again = platform::plist::read_xml({reinterpret_cast<const std::uint8_t*>(written->data()), written->size()});
  if (!again) std::abort();
  auto rewritten = platform::plist::write_xml(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}
