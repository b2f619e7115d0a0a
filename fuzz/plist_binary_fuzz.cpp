// Binary property-list reader on arbitrary bytes. Whatever it accepts and the XML form can carry must come back
// from XML as the same document text.
#include <cstdint>
#include <cstdlib>

#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/plist_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = plist::read({data, size});
  if (!value) return 0;
  (void)quorlet::pretty_print_plist(*value);
  auto written = plist::write_xml(*value);
  if (!written) return 0;
  auto again = plist::read_xml({reinterpret_cast<const std::uint8_t*>(written->data()), written->size()});
  if (!again) std::abort();
  auto rewritten = plist::write_xml(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
