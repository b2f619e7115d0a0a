// Messages read straight into their property-list form, as they are while the debug line of decoded messages is
// off (this binary's log filter keeps it off): the same values, errors and warnings as the XPC form converted.
#include <gtest/gtest.h>

#include "quorlet/xpc/format.h"
#include "quorlet/xpc/xpc.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

using namespace quorlet;
using namespace quorlet::xpc;
using testsupport::hex;
using Bytes = std::vector<std::uint8_t>;

// Turns everything on at trace except quorlet::xpc::format, which stays at info. That drops its
// debug line, the condition for reading straight into the property-list form, and still lets
// warnings through to be compared.
testsupport::LogCapture& capture() { return testsupport::LogCapture::instance("trace,quorlet::xpc::format=info"); }

// The XPC form's message, converted.
XPCPlistMessage converted(XPCMessage message) {
  // A message without a body stays without one. It must not turn into an empty value, or the
  // comparison could not tell the two apart.
  return {message.flags, message.message_id,
          message.message ? std::optional(std::move(*message.message).to_plist()) : std::nullopt};
}

TEST(XpcPlistMessage, ReadsWhatTheXpcFormConvertsTo) {
  capture().clear();
  // Nests a null, an integer, a date and a file transfer among plain text, since these kinds need
  // a conversion rule of their own.
  const XPCObject body(XPCDictionary{
      {"list", XPCArray{XPCObject("text"), XPCNull{}, XPCObject(std::uint64_t{7}), XPCObject(XPCDate{3})}},
      {"transfer", XPCFileTransfer(2, XPCData{1, 2, 3})}});
  // The second message has no body at all and the third an empty dictionary. The direct reader has
  // to keep these two apart.
  for (const auto& message : {XPCMessage{0x101, std::nullopt, body}, XPCMessage{0x201, std::nullopt, std::nullopt},
                              XPCMessage{0x1, std::nullopt, XPCObject(XPCDictionary{})}}) {
    const auto bytes = XPCMessage::encode(message, 9);
    auto direct = XPCPlistMessage::decode(bytes);
    ASSERT_TRUE(direct) << direct.error().debug();
    EXPECT_EQ(*direct, converted(*XPCMessage::decode(bytes)));
  }
  // Shows that the debug line really was off during the loop, so the comparisons above did cover
  // the direct path.
  EXPECT_TRUE(capture().matching("Decoded").empty());
}

TEST(XpcPlistMessage, FailsAndWarnsAsTheXpcForm) {
  const Bytes body = hex("42 37 13 42 05 00 00 00 00 30 00 00 01 00");
  // The header announces 0E, that is 14 bytes, exactly the size of the body above. The message is
  // therefore complete from outside, and reading fails only within the body.
  Bytes cut = hex("92 0B B0 29 01 01 00 00 0E 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
  cut.insert(cut.end(), body.begin(), body.end());
  auto whole = XPCMessage::encode({0x1, std::nullopt, XPCObject("x")}, 1);
  auto bad_magic = whole;
  // Byte 24 is the first after the 24-byte header, so the flipped bit spoils the start of the body
  // and leaves the header intact.
  bad_magic[24] ^= 1;
  // The two shortened inputs stop one byte before the end of the header (23 of 24) and one byte
  // before the end of the message.
  for (const Bytes& bytes :
       {cut, Bytes(whole.begin(), whole.begin() + 23), Bytes(whole.begin(), whole.end() - 1), bad_magic}) {
    capture().clear();
    auto direct = XPCPlistMessage::decode(bytes);
    // Has to be taken before the next clear, which empties the capture for the XPC form's turn.
    const auto direct_warnings = capture().events();
    capture().clear();
    auto xpc = XPCMessage::decode(bytes);
    ASSERT_FALSE(direct);
    ASSERT_FALSE(xpc);
    EXPECT_EQ(direct.error(), xpc.error());
    // Equal counts are asserted first because the loop uses one index for both lists.
    ASSERT_EQ(direct_warnings.size(), capture().events().size());
    for (std::size_t i = 0; i < direct_warnings.size(); ++i)
      EXPECT_EQ(direct_warnings[i].message, capture().events()[i].message);
  }
}

TEST(XpcPlistMessage, TakenOffTheBufferOneByOne) {
  auto buffer = XPCMessage::encode({0x101, std::nullopt, XPCObject("one")}, 1);
  const auto second = XPCMessage::encode({0x101, std::nullopt, XPCObject(XPCNull{})}, 2);
  // Holds back the last byte of the second message, so the buffer has one whole message and an
  // incomplete one.
  buffer.insert(buffer.end(), second.begin(), second.end() - 1);
  auto first = take_message<XPCPlistMessage>(buffer);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->message, std::optional(platform::plist::Value("one")));
  auto nothing = take_message<XPCPlistMessage>(buffer);
  // An incomplete message is a success with nothing in it, not an error. Its bytes must stay in
  // the buffer, as the single byte added below completes it.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  buffer.push_back(second.back());
  auto last = take_message<XPCPlistMessage>(buffer);
  ASSERT_TRUE(last && *last);
  // A null has no property-list counterpart here and arrives as an empty string.
  EXPECT_EQ((*last)->message, std::optional(platform::plist::Value("")));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
