// Reading documents built by hand: every malformed, truncated, cyclic or oversized input must come back as an
// error value, and the well-formed corner cases as the values they hold.
#include "platform/plist/reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;
using Bytes = std::vector<std::uint8_t>;

// The span borrows the text's storage, so it must not outlive what the view points to. The length
// comes from the view and not from a terminator, which lets a document with an embedded NUL byte
// through whole.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

auto read_text(std::string_view text) { return platform::plist::read(bytes_of(text)); }

// ---- binary documents -------------------------------------------------------------------------------------------

void put_be(Bytes& out, std::uint64_t value, std::size_t width) {
  // Counting i down from width - 1 puts the most significant byte first: value 0x0102 at width 2
  // appends 01, then 02. Bits above the width are dropped silently, and width 0 appends nothing.
  // The width must stay at 8 or below, since a 64-bit value may not be shifted by 64.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Assembles header, objects, offset table and trailer; the trailer fields can be overridden to break them.
struct BinaryDocument {
  std::vector<Bytes> objects;
  std::size_t offset_size = 2;
  // Only written into the trailer: the objects must already hold references of this width, because
  // build() copies them as they are.
  std::size_t ref_size = 1;
  std::uint64_t top = 0;
  std::optional<std::uint64_t> count;         // defaults to objects.size()
  std::optional<std::uint64_t> table_offset;  // defaults to where the table is written
  // Matched to objects by position; a zero keeps the offset that build() worked out.
  std::vector<std::uint64_t> offset_overrides;

  Bytes build() const {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& object : objects) {
      // Taken before the bytes are appended, so it is the position of the object's first byte;
      // object 0 starts at 8, right after the header.
      offsets.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    for (std::size_t i = 0; i < offset_overrides.size() && i < offsets.size(); ++i)
      if (offset_overrides[i] != 0) offsets[i] = offset_overrides[i];
    const std::uint64_t table = out.size();
    // With the default offset size of 2 an entry keeps only the low 16 bits, so objects must start
    // below 65536 to be found.
    for (std::uint64_t offset : offsets) put_be(out, offset, offset_size);
    // The trailer is 32 bytes: six zeros, the two sizes, then object count, top object and table
    // start as eight-byte numbers. It is located from the end of the document, so nothing may
    // follow it.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offset_size));
    out.push_back(static_cast<std::uint8_t>(ref_size));
    put_be(out, count.value_or(objects.size()), 8);
    put_be(out, top, 8);
    put_be(out, table_offset.value_or(table), 8);
    return out;
  }
};

Bytes ascii(std::string_view text) {
  // The low half of the marker holds the length, so the text may have at most 14 characters: 15
  // there means that a separate count follows, and more would spill into the type bits. The text
  // "k" gives 51 6B.
  Bytes out = {static_cast<std::uint8_t>(0x50 | text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// An array or dictionary object of one-byte references.
Bytes container(std::uint8_t kind, std::initializer_list<std::uint8_t> refs, std::size_t entries) {
  // For a dictionary `entries` counts pairs, and the references list the keys first and then the
  // values: kind D0 with {1, 2} and 1 entry gives D1 01 02. Nothing compares it with the number of
  // references, and as in ascii() it must stay below 15.
  Bytes out = {static_cast<std::uint8_t>(kind | entries)};
  out.insert(out.end(), refs);
  return out;
}

// A valid document holding every kind: {"k": [true, -2, 1.5, date, data, "é", UID 9, {}]}.
BinaryDocument every_kind() {
  BinaryDocument doc;
  // The position in this list is the number by which references name an object. The real and the
  // date are big-endian doubles: 41C0 has the exponent 0x41C = 1052, and 1052 - 1023 = 29 gives
  // 2^29 = 536870912. Built, the document takes 113 bytes: 8 of header, 51 of objects, 22 of
  // offsets and 32 of trailer.
  doc.objects = {
      container(0xD0, {1, 2}, 1),                              // 0: dict
      ascii("k"),                                              // 1
      container(0xA0, {3, 4, 5, 6, 7, 8, 9, 10}, 8),           // 2: array
      {0x09},                                                  // 3: true
      {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},  // 4: -2
      {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0},                    // 5: 1.5
      {0x33, 0x41, 0xC0, 0, 0, 0, 0, 0, 0},                    // 6: date 536870912
      {0x42, 0xDE, 0xAD},                                      // 7: data
      {0x61, 0x00, 0xE9},                                      // 8: UTF-16 "é"
      {0x80, 0x09},                                            // 9: UID
      {0xD0},                                                  // 10: empty dict
  };
  return doc;
}

TEST(PlistBinaryReader, ReadsEveryKind) {
  auto value = platform::plist::read(every_kind().build());
  // The message is streamed only when the assertion fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(value) << value.error().message;
  const Value expected = Dictionary{{"k", Array{true, -2, 1.5, platform::plist::Date{536870912}, Data{0xDE, 0xAD},
                                                "\u00e9", platform::plist::Uid{9}, Dictionary{}}}};
  EXPECT_EQ(*value, expected);
}

TEST(PlistBinaryReader, EveryTruncationFails) {
  const Bytes whole = every_kind().build();
  // Stops one byte short of the whole document, which is valid. Since the trailer comes last, a
  // prefix is either too short for one or ends in bytes that are not it.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    auto value = platform::plist::read(std::span(whole).first(size));
    EXPECT_FALSE(value) << "prefix of " << size << " bytes was accepted";
  }
}

TEST(PlistBinaryReader, IntegersOfEveryWidthKeepTheirKind) {
  BinaryDocument doc;
  // The low half n of an integer marker gives a width of 2^n bytes. Widths 1, 2 and 4 must read as
  // unsigned (FF is 255), while 8 is signed. In the 16-byte form a zero upper half leaves a full
  // unsigned 64-bit number, and an upper half of all ones is the sign extension of a negative one:
  // the last byte FB is 251 - 256 = -5.
  doc.objects = {
      container(0xA0, {1, 2, 3, 4, 5, 6}, 6),
      {0x10, 0xFF},
      {0x11, 0xFF, 0xFF},
      {0x12, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0},
      {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB},
  };
  auto value = platform::plist::read(doc.build());
  ASSERT_TRUE(value) << value.error().message;
  // Equality tells the signed and the unsigned kind apart, so the explicit std::int64_t matters:
  // 4294967295 must come back as the signed kind although its four bytes are all ones.
  const Value expected = Array{255,
                               65535,
                               std::int64_t{4294967295},
                               std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max(),
                               -5};
  EXPECT_EQ(*value, expected);
}

TEST(PlistBinaryReader, SharedObjectsAreNotCycles) {
  BinaryDocument doc;
  // Object 0 names object 1 twice, so the reader meets it again after finishing it. Only an object
  // that is still being decoded makes a cycle; here each mention must yield the full array.
  doc.objects = {container(0xA0, {1, 1}, 2), container(0xA0, {2}, 1), ascii("x")};
  auto value = platform::plist::read(doc.build());
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, (Value(Array{Array{"x"}, Array{"x"}})));
}

TEST(PlistBinaryReader, NestingIsBoundedBeforeTheStackIs) {
  for (std::size_t depth : {platform::plist::kMaxDepth, platform::plist::kMaxDepth + 1}) {
    BinaryDocument doc;
    // Two-byte references let the chain run past object 255, as each level takes an object of its
    // own.
    doc.ref_size = 2;
    // Object i holds only object i + 1, and the empty array pushed afterwards ends the chain, so
    // there are exactly `depth` arrays: for depth 3, object 0 holds 1, 1 holds 2, and 2 is empty.
    for (std::size_t i = 0; i + 1 < depth; ++i)
      doc.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    doc.objects.push_back({0xA0});
    auto value = platform::plist::read(doc.build());
    EXPECT_EQ(value.has_value(), depth <= platform::plist::kMaxDepth) << depth;
  }
}

TEST(PlistBinaryReader, SharingCannotMultiplyTheDecodedSize) {
  // Each array holds its successor twice: 2^40 values if expanded, from a few hundred bytes.
  BinaryDocument doc;
  // Objects 0 to 39 are the arrays and object 40 is the single value at the bottom. No object
  // contains itself, so cycle detection cannot be what stops this document of 243 bytes.
  for (std::uint8_t i = 0; i < 40; ++i)
    doc.objects.push_back(container(0xA0, {std::uint8_t(i + 1), std::uint8_t(i + 1)}, 2));
  doc.objects.push_back({0x09});
  auto value = platform::plist::read(doc.build());
  ASSERT_FALSE(value);
  // Checking the text as well as the failure shows that the memory budget stopped the decoding,
  // and not the depth limit or a format error.
  EXPECT_NE(value.error().message.find("more memory"), std::string::npos) << value.error().message;
}

// An array of `count` one-byte references, all to one `true`.
Bytes shared_true_array(std::size_t count) {
  // AF marks an array whose count follows as an integer object, and 13 makes that integer eight
  // bytes wide.
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xAF, 0x13};
  put_be(out, count, 8);
  out.insert(out.end(), count, 1);
  const std::uint64_t true_at = out.size();
  out.push_back(0x09);
  const std::uint64_t table = out.size();
  // The table has eight-byte entries because two-byte ones could not reach the `true`: behind 100
  // 000 references it lies at 18 + 100 000 = 100 018. The array itself starts at 8.
  put_be(out, 8, 8);
  put_be(out, true_at, 8);
  out.insert(out.end(), 6, 0);
  out.push_back(8);
  out.push_back(1);
  put_be(out, 2, 8);
  put_be(out, 0, 8);
  put_be(out, table, 8);
  return out;
}

Bytes xml_trues(std::size_t count) {
  // Each element takes seven bytes, so 9 million of them make a document of about 63 MB.
  std::string text = "<plist><array>";
  for (std::size_t i = 0; i < count; ++i) text += "<true/>";
  text += "</array></plist>";
  return Bytes(text.begin(), text.end());
}

TEST(PlistReader, TheBudgetFollowsTheDocumentsBytes) {
  // Values of one byte or a few each: whatever the count, the document must decode within a few times its size.
  struct Case {
    const char* name;
    Bytes document;
    // A case that fits must also hold exactly 100 000 values, since the loop checks that length
    // for each of them.
    bool fits;
  };
  // The binary cases all spend about one byte on a value, so it is the count that decides: 100 000
  // must decode and 16 million must not. The XML pair repeats this at seven bytes a value.
  const std::vector<Case> cases = {
      {"binary, 100 000 one-byte references", shared_true_array(100'000), true},
      {"binary, 16 MB of one-byte references", shared_true_array(16'000'000), false},
      {"binary, 60 MB of one-byte references", shared_true_array(60'000'000), false},
      {"XML, 100 000 <true/>", xml_trues(100'000), true},
      {"XML, 9 million <true/>", xml_trues(9'000'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = platform::plist::read(c.document);  // an allocation failure would escape as an exception here
    if (c.fits) {
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(value->as_array()->size(), 100'000u);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message, "property list decodes to more memory than its size allows");
    }
  }
}

// A dictionary large enough to be indexed, its keys hashed ahead of their turn where they are ASCII strings: every
// key is found, a repeated one is refused wherever it comes, and a key that is no string is refused in its turn.
TEST(PlistBinaryReader, LargeDictionariesKeepEveryKeyOnce) {
  // References are one byte wide here, so the highest object number, 1 + kKeys = 101, has to stay
  // below 256.
  constexpr std::size_t kKeys = 100;
  // Object 0 the dictionary, 1..kKeys its keys (every seventh UTF-16), then one value for all.
  auto build = [&](auto change) {
    BinaryDocument doc;
    // DF says that the count follows, here as the one-byte integer 10 64. Key references therefore
    // start at byte 3 of object 0, which the broken cases rely on, and value references at byte
    // 103.
    doc.objects.push_back({0xDF, 0x10, static_cast<std::uint8_t>(kKeys)});
    for (std::size_t i = 0; i < kKeys; ++i) doc.objects[0].push_back(static_cast<std::uint8_t>(1 + i));
    for (std::size_t i = 0; i < kKeys; ++i) doc.objects[0].push_back(static_cast<std::uint8_t>(1 + kKeys));
    for (std::size_t i = 0; i < kKeys; ++i) {
      const std::string key = "key" + std::to_string(i);
      if (i % 7 == 0) {
        // The count is in UTF-16 units and not in bytes: "key0" becomes 64 followed by eight
        // bytes, the first two being 00 6B.
        Bytes utf16 = {static_cast<std::uint8_t>(0x60 | key.size())};
        for (char c : key) utf16.insert(utf16.end(), {0, static_cast<std::uint8_t>(c)});
        doc.objects.push_back(utf16);
      } else {
        doc.objects.push_back(ascii(key));
      }
    }
    doc.objects.push_back({0x09});
    // Runs once all objects are in place and before the offsets are worked out, so the rest of the
    // document stays consistent with the change.
    change(doc);
    return doc.build();
  };
  auto value = platform::plist::read(build([](BinaryDocument&) {}));
  ASSERT_TRUE(value) << value.error().message;
  ASSERT_EQ(value->as_dict()->size(), kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) EXPECT_EQ(*value->as_dict()->find("key" + std::to_string(i)), Value(true));

  struct Broken {
    const char* name;
    std::size_t entry;  // whose key reference changes
    std::uint8_t ref;
    const char* error;
  };
  // Key i is object i + 1. Reference 2 is thus `key1`, first met at entry 1; reference 1 is
  // `key0`, in UTF-16 because 0 is divisible by 7; reference 101 is the shared `true`; and 250 is
  // beyond the last object, 101.
  const std::vector<Broken> cases = {
      {"an ASCII key repeated far ahead", 90, 2, "dictionary key `key1` appears twice"},
      {"an ASCII key repeated next to it", 2, 2, "dictionary key `key1` appears twice"},
      {"a UTF-16 key repeated", 50, 1, "dictionary key `key0` appears twice"},
      {"a key that is no string", 60, 1 + kKeys, "binary property list has a dictionary key that is not a string"},
      {"a key that does not exist", 70, 250, "binary property list refers to an object that does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = platform::plist::read(build([&](BinaryDocument& d) { d.objects[0][3 + c.entry] = c.ref; }));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, c.error);
  }
}

// Markup that the parser does not take for elements is not charged as elements. Each document has a million
// pieces "<a/>": charged as the '<'s they are (and as text, in CDATA), the document fits its budget; charged also as
// a million values in an array, it would not.
TEST(PlistXmlReader, OnlyElementsAreChargedAsValues) {
  std::string pieces;
  pieces.reserve(4'000'000);
  for (int i = 0; i < 1'000'000; ++i) pieces += "<a/>";
  struct Case {
    const char* name;
    std::string document;
  };
  // The NUL case passes its length, 38 (30 characters of document, the NUL and 7 of an array tag),
  // because a plain literal would end at the NUL. In the document type, NUL and CDATA cases an
  // opening array tag stands just before the pieces as mere text; taken for a real one, it would
  // turn them into array members.
  const std::vector<Case> cases = {
      {"in a comment", "<plist><array><!--" + pieces + "--></array></plist>"},
      {"in a processing instruction", "<plist><array><?p " + pieces + "?></array></plist>"},
      {"in an attribute value", "<plist><array><true a=\"" + pieces + "\"/></array></plist>"},
      {"in the document type", "<!DOCTYPE plist \"<array>" + pieces + "\"><plist><array></array></plist>"},
      {"after a NUL byte", std::string("<plist><array></array></plist>\0<array>", 38) + pieces},
      {"in CDATA", "<plist><string><![CDATA[<array>" + pieces + "]]></string></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_text(c.document);
    EXPECT_TRUE(value) << value.error().message;
  }
}

struct BrokenCase {
  const char* name;
  BinaryDocument doc;
};

std::vector<BrokenCase> broken_binary_cases() {
  // Starts from a document that is known to be read and changes one thing, so a refusal can be put
  // down to that change.
  auto with = [](auto change) {
    BinaryDocument doc = every_kind();
    change(doc);
    return doc;
  };
  // The object becomes number 0, which is also the default top object, so the reader has to decode
  // it.
  auto single = [](Bytes object) {
    BinaryDocument doc;
    doc.objects = {std::move(object)};
    return doc;
  };
  // In every_kind() the object numbers run from 0 to 10, so 11 is the first that does not exist.
  // The 16-byte integer has an upper half of 1 and a lower half of 0, which is 2^64, one more than
  // 64 bits can hold.
  return {
      {"self-containing array", single(container(0xA0, {0}, 1))},
      {"dictionary holding itself", with([](BinaryDocument& d) {
         // Object 10 is the last member of array 2, which is the value in dictionary 0, so
         // pointing its own value at 0 closes the loop 0, 2, 10, 0.
         d.objects[10] = container(0xD0, {1, 0}, 1);
       })},
      {"two arrays holding each other",
       [] {
         BinaryDocument d;
         d.objects = {container(0xA0, {1}, 1), container(0xA0, {0}, 1)};
         return d;
       }()},
      {"reference past the last object", with([](BinaryDocument& d) { d.objects[2][1] = 11; })},
      {"top object past the last object", with([](BinaryDocument& d) { d.top = 11; })},
      {"object count beyond the table", with([](BinaryDocument& d) { d.count = std::uint64_t{1} << 62; })},
      {"zero objects", with([](BinaryDocument& d) { d.count = 0; })},
      {"offset table in the trailer", with([](BinaryDocument& d) { d.table_offset = 1u << 20; })},
      {"offset table in the header", with([](BinaryDocument& d) { d.table_offset = 2; })},
      {"offset size zero", with([](BinaryDocument& d) { d.offset_size = 0; })},
      {"reference size nine", with([](BinaryDocument& d) { d.ref_size = 9; })},
      {"object offset in the trailer", with([](BinaryDocument& d) {
         // Only object 3 moves. The number 60000 still fits a two-byte table entry but lies far
         // beyond the 113 bytes of the document.
         d.offset_overrides = {0, 0, 0, 60000};
       })},
      {"data count beyond the document", single({0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0})},
      {"array count beyond the document", single({0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF})},
      {"dictionary count beyond the document", single({0xDF, 0x11, 0x10, 0x00})},
      {"UTF-16 count beyond the document", single({0x6F, 0x10, 0x20, 0x00, 0x41})},
      {"count that is not an integer", single({0x5F, 0x50})},
      {"16-byte integer above 64 bits", single({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"32-byte integer", single({0x15, 0})},
      {"2-byte real", single({0x21, 0, 0})},
      {"null", single({0x00})},
      {"set", single({0xC1, 0x00})},
      {"unassigned marker", single({0x70})},
      {"non-ASCII byte in an ASCII string", single({0x51, 0xE9})},
      {"unpaired high surrogate", single({0x61, 0xD8, 0x00})},
      {"unpaired low surrogate", single({0x62, 0xDC, 0x00, 0x00, 0x41})},
      {"UID above 64 bits", single({0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"dictionary key that is not a string", with([](BinaryDocument& d) {
         // Object 3 is the `true`, here put in the key's place.
         d.objects[0] = container(0xD0, {3, 2}, 1);
       })},
      {"repeated dictionary key", with([](BinaryDocument& d) {
         // Both keys are object 1 and both values object 3, so a repeated key is refused even when
         // the two entries are identical.
         d.objects[10] = container(0xD0, {1, 1, 3, 3}, 2);
       })},
  };
}

TEST(PlistBinaryReader, MalformedDocumentsFail) {
  for (const auto& c : broken_binary_cases()) {
    auto value = platform::plist::read(c.doc.build());
    EXPECT_FALSE(value) << c.name;
  }
}

TEST(PlistBinaryReader, OnlyVersionZeroZeroIsRead) {
  Bytes doc = every_kind().build();
  // Byte 7 is the last digit of "bplist00"; the document is otherwise the valid one.
  doc[7] = '1';
  EXPECT_FALSE(platform::plist::read(doc));
}

// ---- XML documents ----------------------------------------------------------------------------------------------

std::string wrap(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string(body) + "\n</plist>\n";
}

TEST(PlistXmlReader, ReadsValuesAndTheirCornerForms) {
  struct Case {
    std::string document;
    Value expected;
  };
  // The integer kind follows the value: up to 9223372036854775807 it is signed, and 2^63 is the
  // first that needs the unsigned kind. White space is dropped around integers and inside data but
  // kept in strings, even where a string is nothing else. Text and CDATA within one string are
  // joined, and a comment between them leaves no trace.
  const std::vector<Case> cases = {
      {wrap("<integer>-9223372036854775808</integer>"), std::numeric_limits<std::int64_t>::min()},
      {wrap("<integer>9223372036854775807</integer>"), std::numeric_limits<std::int64_t>::max()},
      {wrap("<integer>9223372036854775808</integer>"), std::uint64_t{1} << 63},
      {wrap("<integer>18446744073709551615</integer>"), std::numeric_limits<std::uint64_t>::max()},
      {wrap("<integer> +42\n</integer>"), 42},
      {wrap("<real>-0.5</real>"), -0.5},
      {wrap("<real>1e+300</real>"), 1e300},
      {wrap("<real>-inf</real>"), -std::numeric_limits<double>::infinity()},
      {wrap("<string>  spaced  </string>"), "  spaced  "},
      {wrap("<string> \t </string>"), " \t "},
      {wrap("<string>a &lt;&amp;&gt; &#13;&#x41;</string>"), "a <&> \rA"},
      {wrap("<string>a<!-- note --><![CDATA[<b>]]></string>"), "a<b>"},
      {wrap("<string/>"), ""},
      {wrap("<data>\n\tAAEC\n\tAw==\n</data>"), Data{0, 1, 2, 3}},
      {wrap("<data>AAECAw</data>"), Data{0, 1, 2, 3}},
      {wrap("<data></data>"), Data{}},
      {wrap("<date>2001-01-01T00:00:01Z</date>"), platform::plist::Date{1}},
      {wrap("<true/>"), true},
      {wrap("<false></false>"), false},
      {wrap("<array>\n  <!-- c -->\n  <dict/>\n  <array/>\n</array>"), Array{Dictionary{}, Array{}}},
      {wrap("<dict><key>b</key><integer>1</integer><key>a</key><integer>2</integer></dict>"),
       Dictionary{{"b", 1}, {"a", 2}}},
      {wrap("<dict><key></key><string>empty key</string></dict>"), Dictionary{{"", "empty key"}}},
      {"<string>no wrapper</string>", "no wrapper"},
      {"<!-- before --><plist><true/></plist>\n<!-- after -->\n", true},
  };
  for (const auto& c : cases) {
    auto value = read_text(c.document);
    ASSERT_TRUE(value) << c.document << ": " << value.error().message;
    EXPECT_EQ(*value, c.expected) << c.document;
  }
}

TEST(PlistXmlReader, MalformedDocumentsFail) {
  // Several cases sit one step beyond an accepted one: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is one below the signed minimum. The real 1e400 is above the largest
  // double and must fail instead of becoming infinity. The byte C3 opens a two-byte UTF-8 sequence
  // that the closing tag cuts off.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "<plist>",
      "<plist><dict></plist>",
      wrap("<true/>") + "garbage",
      wrap("<true/>") + wrap("<true/>"),
      "<plist><true/><false/></plist>",
      "<plist></plist>",
      "<plist>text<true/></plist>",
      wrap("<integer>18446744073709551616</integer>"),
      wrap("<integer>-9223372036854775809</integer>"),
      wrap("<integer>12abc</integer>"),
      wrap("<integer></integer>"),
      wrap("<integer>--1</integer>"),
      wrap("<real>one</real>"),
      wrap("<real>1e400</real>"),
      wrap("<date>2023-02-29T00:00:00Z</date>"),
      wrap("<date>2024-05-01 12:00:00</date>"),
      wrap("<date>0000-01-01T00:00:00Z</date>"),
      wrap("<data>AA*B</data>"),
      wrap("<data>A===</data>"),
      wrap("<data>AA==AA==</data>"),
      wrap("<true>yes</true>"),
      wrap("<string>a<b/></string>"),
      wrap("<string>\xC3</string>"),
      wrap("<uid>1</uid>"),
      wrap("<dict><key>a</key></dict>"),
      wrap("<dict><string>a</string><true/></dict>"),
      wrap("<dict><key>a</key><true/><key>a</key><false/></dict>"),
      wrap("<dict><key>a</key>stray<true/></dict>"),
      wrap("<array>stray</array>"),
  };
  for (const auto& document : cases) EXPECT_FALSE(read_text(document)) << document;
}

TEST(PlistXmlReader, NestingIsBounded) {
  for (std::size_t depth : {platform::plist::kMaxDepth, platform::plist::kMaxDepth + 1}) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i) body += "<array>";
    for (std::size_t i = 0; i < depth; ++i) body += "</array>";
    // The plist element around the body does not count as a level: kMaxDepth arrays inside it are
    // still accepted.
    EXPECT_EQ(read_text(wrap(body)).has_value(), depth <= platform::plist::kMaxDepth) << depth;
  }
}

TEST(PlistXmlReader, DeclaredEntitiesAreNotExpanded) {
  // The reference must stay in the string as the three characters written, so the document is
  // accepted and nothing from the file it names gets into the result.
  auto value = read_text(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
      "<plist><string>&e;</string></plist>");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->as_string() ? *value->as_string() : "", "&e;");
}

TEST(PlistXmlReader, ReadsUtf16Documents) {
  const std::u16string text = u"\uFEFF<plist><string>\u00e9\u2713</string></plist>";
  Bytes bytes;
  for (char16_t unit : text) {
    // Low byte first makes this UTF-16LE: the leading U+FEFF becomes the mark FF FE, and U+00E9
    // becomes E9 00.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  auto value = platform::plist::read(bytes);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, Value("\u00e9\u2713"));
}

TEST(PlistReader, TellsTheFormsApartByContent) {
  EXPECT_TRUE(platform::plist::read(every_kind().build()));
  EXPECT_TRUE(read_text(wrap("<true/>")));
  // A document that announces the binary form but is not one is not retried as XML.
  EXPECT_FALSE(read_text("bplist<plist><true/></plist>"));
}

}  // namespace
