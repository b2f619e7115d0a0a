// What reading a document allocates at its peak, counted by this test binary's operator new and the XML parser's
// allocator: never more than the document's budget, whether the document is read or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "support/allocation_counter.h"

namespace {

using namespace testsupport::allocations;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `element` repeated inside an array (or another element) until the document has about `size` bytes.
Bytes xml_array(std::size_t size, const std::string& element, const std::string& container = "array") {
  std::string text = "<plist><" + container + ">";
  while (text.size() + element.size() + 16 < size) text += element;
  return text_bytes(text + "</" + container + "></plist>");
}

Bytes xml_dictionary(std::size_t size) {
  std::string text = "<plist><dict>";
  for (std::size_t i = 0; text.size() + 40 < size; ++i) text += "<key>k" + std::to_string(i) + "</key><true/>";
  return text_bytes(text + "</dict></plist>");
}

Bytes xml_long_string(std::size_t size) {
  return text_bytes("<plist><string>" + std::string(size, 'a') + "</string></plist>");
}

// What the writer makes of `value`, without indentation when `compact`.
Bytes written(const platform::plist::Value& value, bool compact) {
  platform::plist::XmlOptions options;
  if (compact) options.indent.clear();
  return text_bytes(*platform::plist::write_xml(value, options));
}

platform::plist::Value applications(std::size_t count) {
  using namespace platform::plist;
  Dictionary out;
  for (std::size_t i = 0; i < count; ++i)
    out.insert("com.example.app" + std::to_string(i), Dictionary{{"Name", "Application " + std::to_string(i)},
                                                                 {"Version", std::int64_t(i)},
                                                                 {"Tag", Data(8, 0x5A)},
                                                                 {"Enabled", true}});
  return out;
}

// About `dense` bytes of <true/> in an array, then one `leaf` element holding `text`: near the most a document
// may take, so that what the leaf costs beyond what is counted would pass it.
Bytes dense_then(const std::string& declaration, std::size_t dense, const std::string& leaf, const std::string& text) {
  std::string out = declaration + "<plist><array>";
  out.reserve(out.size() + dense + text.size() + 64);
  while (out.size() + 7 < dense) out += "<true/>";
  return text_bytes(out + "<" + leaf + ">" + text + "</" + leaf + "></array></plist>");
}

// The same in UTF-16 (little-endian, after a byte-order mark), the text of `count` ideographs.
Bytes utf16_dense_then_ideographs(std::size_t dense, std::size_t count) {
  std::u16string out = u"\uFEFF<plist><array>";
  while (2 * (out.size() + 7) < dense) out += u"<true/>";
  out += u"<string>" + std::u16string(count, u'\u4E00') + u"</string></array></plist>";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
  return Bytes(bytes, bytes + 2 * out.size());
}

std::size_t budget(std::size_t size) {
  using namespace platform::plist;
  return std::min(kDecodedBytesFloor + kXmlDecodedBytesPerByte * size, kMaxDecodedBytes);
}

struct MemoryCase {
  const char* name;
  Bytes (*build)();
  bool read;
};

class PlistReaderPeak : public testing::TestWithParam<MemoryCase> {};

TEST_P(PlistReaderPeak, StaysWithinTheBudget) {
  pugi::set_memory_management_functions(counted_malloc, counted_free);
  const Bytes document = GetParam().build();
  const PeakSince since;
  const bool read = platform::plist::read(document).has_value();
  const std::size_t added = since.added();
  EXPECT_EQ(read, GetParam().read);
  EXPECT_LE(added, budget(document.size())) << "document of " << document.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PlistReaderPeak,
    testing::Values(
        MemoryCase{"sixty_mb_of_true", [] { return xml_array(60'000'000, "<true/>"); }, false},
        MemoryCase{"four_mb_of_true", [] { return xml_array(4'000'000, "<true/>"); }, true},
        MemoryCase{"sixty_mb_dictionary_of_short_keys", [] { return xml_dictionary(60'000'000); }, false},
        MemoryCase{"four_mb_dictionary_of_short_keys", [] { return xml_dictionary(4'000'000); }, true},
        MemoryCase{"sixty_mb_of_small_dictionaries",
                   [] { return xml_array(60'000'000, "<dict><key>a</key><true/><key>b</key><false/></dict>"); }, false},
        MemoryCase{"four_mb_of_small_dictionaries",
                   [] { return xml_array(4'000'000, "<dict><key>a</key><true/><key>b</key><false/></dict>"); }, true},
        // The writer's own output, at its densest and as an application list.
        MemoryCase{"written_300000_true_compact",
                   [] { return written(platform::plist::Array(300'000, platform::plist::Value(true)), true); }, true},
        MemoryCase{"written_300000_true_indented",
                   [] { return written(platform::plist::Array(300'000, platform::plist::Value(true)), false); }, true},
        MemoryCase{"written_16_mb_of_applications", [] { return written(applications(72'000), false); }, true},
        MemoryCase{"twenty_mb_of_short_strings",
                   [] { return xml_array(20'000'000, "<string>com.example.application</string>"); }, true},
        MemoryCase{"twenty_mb_string", [] { return xml_long_string(20'000'000); }, true},
        // The parser converts a Latin-1 document to UTF-8 first, two bytes for each accented letter.
        MemoryCase{"latin1_accents_near_the_most",
                   [] {
                     return dense_then("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 23'500'000, "string",
                                       std::string(48 << 20, '\xE9'));
                   },
                   false},
        // And a UTF-16 one, three bytes for each ideograph's two.
        MemoryCase{"utf16_ideographs_near_the_most", [] { return utf16_dense_then_ideographs(27'200'000, 60'000'000); },
                   false},
        // A '>' in a text is no markup's end.
        MemoryCase{"twenty_mb_string_of_closing_brackets",
                   [] { return text_bytes("<plist><string>" + std::string(20'000'000, '>') + "</string></plist>"); },
                   true},
        // The parser keeps each attribute, though no value is made of them; an '=' in a text is none.
        MemoryCase{"twenty_mb_string_of_equals",
                   [] { return text_bytes("<plist><string>" + std::string(20'000'000, '=') + "</string></plist>"); },
                   true},
        MemoryCase{"sixty_four_mb_of_attributes",
                   [] {
                     std::string text = "<plist><true";
                     while (text.size() < 64'000'000) text += " a=''";
                     return text_bytes(text + "/></plist>");
                   },
                   false},
        // A text before an element is a node of its own beside the element's, both at one '<': the document is
        // refused (neither a string nor an array holds both), but only once the parser has built them.
        MemoryCase{"twenty_mb_of_text_before_elements", [] { return xml_array(20'000'000, "a<b/>", "string"); }, false},
        MemoryCase{"twenty_mb_of_text_ending_in_a_closing_bracket_before_elements",
                   [] { return xml_array(20'000'000, "a> <b/>"); }, false},
        // A complaint quotes what it could not take: an element's name, which only the parser's copy holds, or
        // a text, which was taken once already.
        MemoryCase{"unknown_element_of_a_long_name_near_the_most",
                   [] { return dense_then("", 30'000'000, std::string(30'000'000, 'n'), ""); }, false},
        MemoryCase{"integer_of_a_long_text_near_the_most",
                   [] { return dense_then("", 30'000'000, "integer", std::string(30'000'000, '7')); }, false},
        // The decoder reserves three bytes for each four of the text at once.
        MemoryCase{"base64_data_near_the_most",
                   [] { return dense_then("", 24'300'000, "data", std::string(64 << 20, 'A')); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the values of the containers alone cannot fit, the document is refused before the parser copies it.
TEST(PlistReaderPeak, ContainersThatCannotFitAreRefusedBeforeParsing) {
  pugi::set_memory_management_functions(counted_malloc, counted_free);
  const std::vector<Bytes> documents = {
      xml_array(60'000'000, "<true/>"),
      xml_dictionary(60'000'000),
      xml_array(60'000'000, "<dict><key>a</key><true/><key>b</key><false/></dict>"),
  };
  for (const Bytes& document : documents) {
    const PeakSince since;
    EXPECT_FALSE(platform::plist::read(document));
    EXPECT_LT(since.added(), document.size());
  }
}

// A binary document of one UTF-16 text of `units` ideographs, three bytes each in UTF-8, that an array refers to
// `refs` times: each reference is a text of its own.
Bytes binary_shared_ideographs(std::size_t units, std::size_t refs) {
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const auto put = [&](std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const std::uint64_t array_at = out.size();
  out.insert(out.end(), {0xAF, 0x12});
  put(refs, 4);
  out.insert(out.end(), refs, 1);
  const std::uint64_t text_at = out.size();
  out.insert(out.end(), {0x6F, 0x12});
  put(units, 4);
  for (std::size_t i = 0; i < units; ++i) out.insert(out.end(), {0x4E, 0x00});
  const std::uint64_t table_at = out.size();
  put(array_at, 4);
  put(text_at, 4);
  out.insert(out.end(), 6, 0);
  out.insert(out.end(), {4, 1});
  put(2, 8);
  put(0, 8);
  put(table_at, 8);
  return out;
}

TEST(PlistReaderPeak, BinaryTextsOfUtf16StayWithinTheBudget) {
  using namespace platform::plist;
  const Bytes document = binary_shared_ideographs(1'000'000, 8);
  const PeakSince since;
  EXPECT_TRUE(read(document));
  EXPECT_LE(since.added(), kDecodedBytesFloor + kDecodedBytesPerByte * document.size());
}

}  // namespace
