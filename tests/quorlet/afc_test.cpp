// The AFC client against a small AFC peer on the other end of a socket pair. The peer parses the wire bytes on
// its own, so a misreading of the layout shows up as a mismatch rather than passing on both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include "quorlet/services/afc/afc.h"
#include "quorlet/services/afc/file.h"
#include "quorlet/services/afc/packet.h"
#include "support/afc_status_texts.h"
#include "support/log_capture.h"

namespace {

using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using quorlet::Result;
using namespace quorlet::services::afc;
using Bytes = std::vector<std::uint8_t>;

// Builds the value up from the lowest byte, so the result doesn't depend on the host's byte order.
// There is no bounds check: `b` must hold at least `at` + 8 bytes.
std::uint64_t le64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Lowest byte first, the mirror image of le64: put64(out, 4) appends 04 and then seven zero bytes.
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The five 64-bit fields in wire order, 40 bytes in all. Nothing is checked or worked out here, so
// a test can build headers whose lengths or magic are wrong.
Bytes wire_header(std::uint64_t magic, std::uint64_t entire, std::uint64_t hpl, std::uint64_t num, std::uint64_t op) {
  Bytes out;
  for (auto v : {magic, entire, hpl, num, op}) put64(out, v);
  return out;
}

// A well-formed reply. Both lengths count the 40-byte header, and the entire length also counts
// the payload: 8 bytes of header payload and 3 of payload give 48 and 51. The packet number is
// always 0.
Bytes reply(std::uint64_t op, const Bytes& header_payload, const Bytes& payload = {}) {
  Bytes out = wire_header(kAfcMagic, 40 + header_payload.size() + payload.size(), 40 + header_payload.size(), 0, op);
  out.insert(out.end(), header_payload.begin(), header_payload.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Status is operation 1, with the code as an 8-byte header payload. Code 0 means success.
Bytes status_reply(std::uint64_t code) {
  Bytes hp;
  put64(hp, code);
  return reply(1, hp);
}

// One request as the peer read it off the wire. The lengths are kept as sent, so
// header_payload_len still includes the 40-byte header: a Write with its 8-byte descriptor shows
// 48.
struct Request {
  std::uint64_t entire_len, header_payload_len, packet_num, operation;
  Bytes header_payload, payload;
};

// Plays the device's AFC service: keeps files in memory, answers FileOpen with FileOpenRes and everything else
// with Status. `status_for` lets a test answer request n with a chosen status code or raw bytes instead.
struct FakeAfc {
  // Kept in order of arrival, before the answer goes out, so a request whose reply is an error or
  // a hang-up is recorded too.
  std::vector<Request> requests;
  std::map<std::string, Bytes> files;
  // Indexes count from 0 over all operations, so 0 is normally the FileOpen. An entry replaces the
  // usual handling altogether: a Write answered from here is not added to `files`. An empty entry
  // makes the peer hang up.
  std::map<std::size_t, Bytes> replies_for;  // request index → raw reply bytes

  // Answers one request at a time until a read or write fails. The coroutine owns the socket, so
  // returning closes the peer's end, and the client sees that as a lost connection.
  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket) {
    // Descriptor to path, for this connection. Numbers start at 3, which tests rely on, and
    // closing a file does not remove its entry.
    std::map<std::uint64_t, std::string> open;
    std::uint64_t next_fd = 3;
    for (;;) {
      Bytes head(40);
      std::error_code ec;
      // With redirect_error a failure lands in `ec` rather than being thrown. This is the normal
      // way out: once the client's end is closed, the read of the next header fails.
      co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request r{le64(head, 8), le64(head, 16), le64(head, 24), le64(head, 32), {}, {}};
      // Spelled out rather than compared with kAfcMagic, so a wrong constant in the client's
      // headers would show up here.
      EXPECT_EQ(le64(head, 0), 0x4141504C36414643ull);
      // The lengths on the wire are cumulative, so each part is a difference: 60 and 60 mean 20
      // bytes of header payload and no payload.
      r.header_payload.resize(r.header_payload_len - 40);
      r.payload.resize(r.entire_len - r.header_payload_len);
      co_await asio::async_read(socket, asio::buffer(r.header_payload), asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_read(socket, asio::buffer(r.payload), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      requests.push_back(r);

      Bytes out;
      if (auto it = replies_for.find(requests.size() - 1); it != replies_for.end()) {
        out = it->second;
      } else if (r.operation == 13) {
        // FileOpen carries an 8-byte mode and then the path up to the end, without a terminator. A
        // trailing NUL would become part of the key, and the tests' lookups in `files` would miss
        // it.
        std::string path(r.header_payload.begin() + 8, r.header_payload.end());
        // Creates the entry as well as truncating it, so a file that is opened but gets no Write
        // still exists, empty.
        files[path].clear();
        open[next_fd] = path;
        Bytes hp;
        put64(hp, next_fd++);
        out = reply(14, hp);
      } else if (r.operation == 16) {
        // Write names its file by the descriptor in the header payload and carries no offset, so
        // chunks are appended in the order they arrive. at() throws for a descriptor that was not
        // handed out.
        auto& file = files[open.at(le64(r.header_payload, 0))];
        file.insert(file.end(), r.payload.begin(), r.payload.end());
        out = status_reply(0);
      } else {
        out = status_reply(0);
      }
      // Only an empty entry in `replies_for` leads here, as every built reply has at least its
      // 40-byte header.
      if (out.empty()) co_return;  // drop the connection
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

// Runs `client` against the peer until both are done.
template <class F>
void run_with_peer(FakeAfc& peer, F client) {
  // Both coroutines share this one context and thread, so the peer's records need no locking, and
  // they can be read as soon as run() returns.
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::co_spawn(io, peer.serve(std::move(b)), asio::detached);
  // The lambda refers to `client` and `a` on this function's stack. That holds because io.run()
  // below finishes the work before the function returns.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AfcClient afc(DeviceConnection(quorlet::make_unix_socket(std::move(a)), "test"));
        co_await client(afc);
      },
      [](std::exception_ptr e) {
        // Lets an exception from the client's side leave io.run() and fail the test instead of
        // being dropped.
        if (e) std::rethrow_exception(e);
      });
  io.run();
}

// The i / 251 term keeps chunks apart. i * 131 alone repeats every 256 bytes, so all chunks of
// 1,048,576 bytes would be equal and a swapped pair would pass. With it, the second chunk starts
// with 4177 & 0xFF = 81, the first with 0.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return b;
}

TEST(AfcPacket, RequestLayout) {
  // Expected size: 40 bytes of header, 8 of mode and 12 of path make 60. With no payload, both
  // lengths are the same.
  const auto open = make_afc_packet(7, AfcOpcode::FileOpen,
                                    [] {
                                      Bytes hp;
                                      put64(hp, 4);
                                      for (char c : std::string("/Documents/x"))
                                        hp.push_back(static_cast<std::uint8_t>(c));
                                      return hp;
                                    }(),
                                    {});
  EXPECT_EQ(open.header.header_payload_len, 60u);
  EXPECT_EQ(open.header.entire_len, 60u);

  const Bytes bytes = afc_packet_to_bytes(open);
  ASSERT_EQ(bytes.size(), 60u);
  // The magic as a little-endian number puts its lowest byte, 'C', first, so the letters appear
  // reversed on the wire.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CFA6LPAA");
  EXPECT_EQ(le64(bytes, 8), 60u);
  EXPECT_EQ(le64(bytes, 16), 60u);
  EXPECT_EQ(le64(bytes, 24), 7u);
  EXPECT_EQ(le64(bytes, 32), 13u);
  EXPECT_EQ(le64(bytes, 40), 4u);
  EXPECT_EQ(std::string(bytes.begin() + 48, bytes.end()), "/Documents/x");

  // A full chunk: 40 + 8 + 1,048,576 = 1,048,624. The data counts in the entire length but not in
  // header_payload_len, which stays 48.
  const auto write = make_afc_packet(1, AfcOpcode::Write, Bytes(8, 0), Bytes(kAfcWriteChunk, 0xAB));
  EXPECT_EQ(write.header.entire_len, 1048624u);
  EXPECT_EQ(write.header.header_payload_len, 48u);
  EXPECT_EQ(afc_packet_to_bytes(write).size(), 1048624u);
}

// The table pins down the order of the checks as well as their results: a header with both a bad
// opcode and a bad magic is reported as UnknownOpcode. The lengths are tried one below the 40-byte
// minimum, one below each other, near the top of 64 bits and exactly at both limits.
TEST(AfcPacket, ReplyHeaderChecks) {
  struct Case {
    const char* name;
    Bytes header;
    // Empty when the header must be accepted.
    std::optional<DeviceErrorKind> kind;
    // Set for the Afc kind alone; where it is empty, the loop checks just the kind.
    std::optional<AfcError> afc;
  };
  const std::uint64_t bad_magic = 0x1122334455667788ull;
  const std::vector<Case> cases = {
      {"status", wire_header(kAfcMagic, 48, 48, 0, 1), std::nullopt, std::nullopt},
      {"opcode 30", wire_header(kAfcMagic, 40, 40, 0, 30), std::nullopt, std::nullopt},
      {"opcode 0", wire_header(kAfcMagic, 40, 40, 0, 0), DeviceErrorKind::Afc, AfcError::UnknownOpcode},
      {"opcode 29", wire_header(kAfcMagic, 40, 40, 0, 29), DeviceErrorKind::Afc, AfcError::UnknownOpcode},
      {"opcode 31", wire_header(kAfcMagic, 40, 40, 0, 31), DeviceErrorKind::Afc, AfcError::UnknownOpcode},
      {"opcode 34", wire_header(kAfcMagic, 40, 40, 0, 34), DeviceErrorKind::Afc, AfcError::UnknownOpcode},
      {"opcode before magic", wire_header(bad_magic, 40, 40, 0, 34), DeviceErrorKind::Afc, AfcError::UnknownOpcode},
      {"magic", wire_header(bad_magic, 40, 40, 0, 1), DeviceErrorKind::Afc, AfcError::InvalidMagic},
      {"hpl 39", wire_header(kAfcMagic, 40, 39, 0, 1), DeviceErrorKind::UnexpectedResponse, std::nullopt},
      {"entire < hpl", wire_header(kAfcMagic, 47, 48, 0, 1), DeviceErrorKind::UnexpectedResponse, std::nullopt},
      {"huge header payload", wire_header(kAfcMagic, ~0ull, ~0ull, 0, 1), DeviceErrorKind::UnexpectedResponse,
       std::nullopt},
      {"huge payload", wire_header(kAfcMagic, ~0ull, 48, 0, 1), DeviceErrorKind::UnexpectedResponse, std::nullopt},
      {"largest allowed",
       wire_header(kAfcMagic, 40 + kMaxAfcHeaderPayload + kMaxAfcPayload, 40 + kMaxAfcHeaderPayload, 0, 2),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span has a fixed extent, so exactly 40 bytes must be there, which wire_header
    // guarantees.
    auto header = parse_afc_reply_header(std::span<const std::uint8_t, 40>(c.header.data(), 40));
    if (!c.kind) {
      ASSERT_TRUE(header.has_value()) << header.error().debug();
      EXPECT_EQ(header->entire_len, le64(c.header, 8));
      continue;
    }
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind(), *c.kind);
    if (c.afc) {
      EXPECT_EQ(header.error().afc_error(), c.afc);
    }
  }
}

TEST(AfcPacket, StatusCodesBecomeErrorsWithFixedTexts) {
  // Runs over codes with a text of their own and codes without; afc_status_text supplies the
  // expected text for both.
  for (std::uint64_t code = 1; code <= 40; ++code) {
    SCOPED_TRACE(code);
    AfcPacket packet = make_afc_packet(0, AfcOpcode::Status, {}, {});
    // Filled in after the packet is built, so the lengths in its header still describe an empty
    // header payload. check_afc_reply goes by the bytes that are there.
    packet.header_payload = Bytes(8, 0);
    for (std::size_t i = 0; i < 8; ++i) packet.header_payload[i] = static_cast<std::uint8_t>(code >> (8 * i));
    auto result = check_afc_reply(packet);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), DeviceErrorKind::Afc);
    EXPECT_EQ(result.error().message(), "afc error: " + testsupport::afc_status_text(code));
  }
  // All 64 bits set. A code cut down to a narrower type could pass for a different one; the whole
  // value has to end as UnknownError.
  AfcPacket huge = make_afc_packet(0, AfcOpcode::Status, Bytes(8, 0xFF), {});
  EXPECT_EQ(check_afc_reply(huge).error().afc_error(), AfcError::UnknownError);

  // Code 0 is no error: the packet comes back with its payload intact.
  AfcPacket success = make_afc_packet(0, AfcOpcode::Status, Bytes(8, 0), {1, 2});
  auto ok = check_afc_reply(success);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->payload, (Bytes{1, 2}));

  // One byte short of a 64-bit code, which is a malformed reply rather than an AFC error.
  AfcPacket short_status = make_afc_packet(0, AfcOpcode::Status, Bytes(7, 0), {});
  auto too_short = check_afc_reply(short_status);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message(),
            "unexpected response from device: AFC error status response too short for error code");

  // Other operations pass through whatever their header payload.
  EXPECT_TRUE(check_afc_reply(make_afc_packet(0, AfcOpcode::Data, Bytes(3, 9), {})).has_value());
}

TEST(AfcClient, WriteEntireArrivesByteExact) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, kAfcWriteChunk, kAfcWriteChunk + 1, 3 * kAfcWriteChunk + 12345}) {
    SCOPED_TRACE(size);
    FakeAfc peer;
    const Bytes data = pattern(size);
    run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
      auto file = co_await afc.open("/Documents/pairing.plist", AfcOpenMode::ReadWriteCreateTruncate);
      // The ASSERT macros return with a plain `return`, which a coroutine can't contain. So the
      // clients here use EXPECT and then leave with co_return before touching a missing value.
      EXPECT_TRUE(file.has_value());
      if (!file) co_return;
      EXPECT_EQ((*file)->fd(), 3u);
      auto written = co_await (*file)->write_entire(data);
      EXPECT_TRUE(written.has_value()) << written.error().debug();
      auto closed = co_await (*file)->close();
      EXPECT_TRUE(closed.has_value());
      EXPECT_TRUE((*file)->closed());
      afc.close();
    });
    EXPECT_EQ(peer.files.at("/Documents/pairing.plist"), data);

    // Division rounded up: 0 bytes need no Write, one full chunk needs 1, and one byte more needs
    // 2. The other two requests are the FileOpen and the FileClose.
    const std::size_t writes = (size + kAfcWriteChunk - 1) / kAfcWriteChunk;
    ASSERT_EQ(peer.requests.size(), writes + 2);
    EXPECT_EQ(peer.requests.front().operation, 13u);
    EXPECT_EQ(le64(peer.requests.front().header_payload, 0), 4u);
    EXPECT_EQ(peer.requests.back().operation, 20u);
    EXPECT_EQ(le64(peer.requests.back().header_payload, 0), 3u);
    for (std::size_t i = 0; i < peer.requests.size(); ++i) {
      const auto& r = peer.requests[i];
      // Numbering starts at 0 and goes up by one per request, whatever the operation.
      EXPECT_EQ(r.packet_num, i);
      EXPECT_EQ(r.entire_len, r.header_payload_len + r.payload.size());
      if (i > 0 && i + 1 < peer.requests.size()) {
        EXPECT_EQ(r.operation, 16u);
        EXPECT_EQ(r.header_payload_len, 48u);
        // Writes have indexes 1 to `writes`, and the last carries the rest: 3 chunks and 12,345
        // bytes make 4 Writes, the fourth of 12,345. For an exact multiple the rest is a full
        // chunk. With size 0 this line isn't reached.
        EXPECT_EQ(r.payload.size(), i < writes ? kAfcWriteChunk : size - (writes - 1) * kAfcWriteChunk);
      }
    }
  }
}

TEST(AfcClient, AnOpenFileKeepsWorkingAfterItsClientMovedAway) {
  FakeAfc peer;
  const Bytes data = pattern(10);
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto file = co_await afc.open("/Documents/moved", AfcOpenMode::ReadWriteCreateTruncate);
    EXPECT_TRUE(file.has_value());
    if (!file) co_return;
    // The file was opened through `afc`, which is now moved from. The writes below work only if
    // the file does not depend on that object staying in place.
    AfcClient moved = std::move(afc);
    EXPECT_TRUE((co_await (*file)->write_entire(data)).has_value());
    EXPECT_TRUE((co_await (*file)->close()).has_value());
    EXPECT_EQ(moved.packet_counter(), 3u);  // one numbering for the client and its files
    moved.close();
  });
  EXPECT_EQ(peer.files.at("/Documents/moved"), data);
}

TEST(AfcClient, FullWriteRequestGoesOutInTracedPieces) {
  auto& log = testsupport::LogCapture::instance();
  FakeAfc peer;
  const Bytes data = pattern(kAfcWriteChunk);
  std::vector<std::string> pieces;
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto file = co_await afc.open("/Documents/e", AfcOpenMode::ReadWriteCreateTruncate);
    EXPECT_TRUE(file.has_value());
    if (!file) co_return;
    // The capture is shared by the tests of this process. Clearing it after the open, and reading
    // it before the close, leaves the lines of the Write alone.
    log.clear();
    EXPECT_TRUE((co_await (*file)->write_entire(data)).has_value());
    for (const auto& e : log.matching("Writing ")) {
      EXPECT_EQ(e.level, platform::log::Level::Trace);
      EXPECT_EQ(e.target, "quorlet");
      pieces.push_back(e.message);
    }
    EXPECT_TRUE((co_await (*file)->close()).has_value());
    afc.close();
  });
  // 1,048,624 bytes on the wire: 16 whole 65,536-byte pieces and one of 48.
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[1].entire_len, 1048624u);
  EXPECT_EQ(peer.requests[1].header_payload_len, 48u);
  std::vector<std::string> expected;
  // The number after the slash is 1,048,624 / 65,536 rounded down, the index of the last piece, so
  // the 17 lines run from 0/16 to 16/16.
  for (int i = 0; i <= 16; ++i) expected.push_back(fmt::format("Writing {}/16", i));
  EXPECT_EQ(pieces, expected);
}

TEST(AfcClient, FailedWriteStopsAndLeavesDescriptorUnclosed) {
  FakeAfc peer;
  peer.replies_for[2] = status_reply(18);  // the second Write: no space left
  const Bytes data = pattern(3 * kAfcWriteChunk);
  std::string warning;
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto file = co_await afc.open("/Documents/a.plist", AfcOpenMode::ReadWriteCreateTruncate);
    EXPECT_TRUE(file.has_value());
    if (!file) co_return;
    auto written = co_await (*file)->write_entire(data);
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error().message(), "afc error: No space left");
    }
    EXPECT_FALSE((*file)->closed());
    // The refused Write used up a number too: one open and two Writes make 3.
    EXPECT_EQ(afc.packet_counter(), 3u);
    testing::internal::CaptureStderr();
    // Destroys the file object while stderr is being captured. Left to the end of the coroutine,
    // the warning would be printed after the capture had stopped.
    file->reset();
    warning = testing::internal::GetCapturedStderr();
    afc.close();
  });
  EXPECT_EQ(peer.requests.size(), 3u);  // FileOpen and two Writes; no third Write, no FileClose
  EXPECT_TRUE(warning.starts_with("error: ")) << warning;
  EXPECT_NE(warning.find("without being closed"), std::string::npos) << warning;
  EXPECT_NE(warning.find("(/Documents/a.plist)"), std::string::npos) << warning;
}

TEST(AfcClient, RenameAndRemoveSendTheirPathsNulTerminated) {
  FakeAfc peer;
  peer.replies_for[2] = status_reply(8);  // the second RemovePath: object not found
  std::vector<std::string> errors;
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto renamed = co_await afc.rename_path("/Documents/a.tmp", "/Documents/a");
    EXPECT_TRUE(renamed.has_value()) << renamed.error().debug();
    auto removed = co_await afc.remove_path("/Documents/b");
    EXPECT_TRUE(removed.has_value()) << removed.error().debug();
    auto missing = co_await afc.remove_path("/Documents/c");
    EXPECT_FALSE(missing.has_value());
    if (!missing) errors.push_back(missing.error().message());
    afc.close();
    // After close() the call fails on the client's side. The peer still counts three requests
    // below, so nothing was sent.
    auto closed = co_await afc.remove_path("/Documents/d");
    EXPECT_FALSE(closed.has_value());
    if (!closed) errors.push_back(std::string(quorlet::debug_name(closed.error().kind())));
  });
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[0].operation, 24u);
  // The length is given because the literal contains NULs, and a string built without it would
  // stop at the first. 16 + 1 + 12 + 1 = 30.
  EXPECT_EQ(text(peer.requests[0].header_payload), std::string("/Documents/a.tmp\0/Documents/a\0", 30));
  EXPECT_TRUE(peer.requests[0].payload.empty());
  EXPECT_EQ(peer.requests[1].operation, 8u);
  EXPECT_EQ(text(peer.requests[1].header_payload), std::string("/Documents/b\0", 13));
  EXPECT_EQ(peer.requests[2].packet_num, 2u);
  EXPECT_EQ(errors, (std::vector<std::string>{"afc error: Object not found", "NoEstablishedConnection"}));
}

TEST(AfcClient, FileOpenReplies) {
  // The cases fix which complaint wins. An error status comes before anything else, then a header
  // payload under 8 bytes whatever the operation, then a wrong operation: a success status has its
  // 8 bytes and so gets as far as that last check.
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;  // empty: success
  };
  Bytes fd9;
  put64(fd9, 9);
  const std::vector<Case> cases = {
      {"descriptor", reply(14, fd9, {1, 2, 3}), ""},
      {"short fd", reply(14, {1, 2, 3, 4}),
       "unexpected response from device: AFC FileOpen response header payload too short for fd"},
      {"short fd, other operation", reply(2, {1, 2, 3, 4}),
       "unexpected response from device: AFC FileOpen response header payload too short for fd"},
      {"bare success status", status_reply(0),
       "unexpected response from device: AFC FileOpen response is Status, not FileOpenRes"},
      {"error status", status_reply(10), "afc error: Permission denied"},
      {"empty payload from entire == hpl", reply(14, fd9), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAfc peer;
    peer.replies_for[0] = c.reply;
    run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
      auto file = co_await afc.open("/Documents/b", AfcOpenMode::ReadWriteCreateTruncate);
      if (c.error.empty()) {
        EXPECT_TRUE(file.has_value());
        if (file) {
          EXPECT_EQ((*file)->fd(), 9u);
          EXPECT_EQ((*file)->path(), "/Documents/b");
          // The peer did not hand out descriptor 9 itself, but it answers a FileClose with success
          // without looking the descriptor up.
          EXPECT_TRUE((co_await (*file)->close()).has_value());
        }
      } else {
        EXPECT_FALSE(file.has_value());
        if (!file) {
          EXPECT_EQ(file.error().message(), c.error);
        }
      }
      afc.close();
    });
  }
}

TEST(AfcClient, BadLengthsFailBeforeReadingMore) {
  FakeAfc peer;
  // Only the header arrives; reading any further would wait forever.
  peer.replies_for[0] = wire_header(kAfcMagic, 40, 39, 0, 14);
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto file = co_await afc.open("/Documents/c", AfcOpenMode::ReadWriteCreateTruncate);
    EXPECT_FALSE(file.has_value());
    if (!file) {
      EXPECT_EQ(file.error().kind(), DeviceErrorKind::UnexpectedResponse);
    }
    afc.close();
  });

  FakeAfc dropping;
  // The assignment matters although the value is empty: it creates the entry. Without one, the
  // peer would answer the FileOpen normally.
  dropping.replies_for[0] = {};  // the peer hangs up instead of answering
  run_with_peer(dropping, [&](AfcClient& afc) -> asio::awaitable<void> {
    auto file = co_await afc.open("/Documents/c", AfcOpenMode::ReadWriteCreateTruncate);
    EXPECT_FALSE(file.has_value());
    if (!file) {
      EXPECT_EQ(file.error().kind(), DeviceErrorKind::Socket);
    }
    // The request counts as soon as it is sent, even though no reply came.
    EXPECT_EQ(afc.packet_counter(), 1u);
  });
}

TEST(AfcClient, LogLines) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  FakeAfc peer;
  // Each reply fails or is shortened in its own way: this one lacks 4 bytes of its descriptor, the
  // next one byte of its status code, and the third has a header payload one byte longer than the
  // 64 a log line shows.
  peer.replies_for[0] = reply(14, {1, 2, 3, 4});
  peer.replies_for[1] = reply(1, {1, 2, 3, 4, 5, 6, 7});
  peer.replies_for[2] = reply(14, Bytes(65, 7), Bytes(kAfcWriteChunk, 9));  // megabytes as a list of numbers
  run_with_peer(peer, [&](AfcClient& afc) -> asio::awaitable<void> {
    EXPECT_FALSE((co_await afc.open("/Documents/d", AfcOpenMode::ReadWriteCreateTruncate)).has_value());
    EXPECT_FALSE((co_await afc.open("/Documents/d", AfcOpenMode::ReadWriteCreateTruncate)).has_value());
    auto large = co_await afc.open("/Documents/d", AfcOpenMode::ReadWriteCreateTruncate);
    // The first 8 of the 65 bytes serve as the descriptor; the extra bytes and the payload do not
    // stop the open.
    EXPECT_TRUE(large.has_value());
    if (large) {
      EXPECT_TRUE((co_await (*large)->close()).has_value());
    }
    afc.close();
  });
  EXPECT_TRUE(
      log.one_event("Header payload fd is less than 8 bytes", platform::log::Level::Warn, "quorlet::services::afc"));
  EXPECT_TRUE(log.one_event("AFC returned error opcode, but not a code", platform::log::Level::Error,
                            "quorlet::services::afc"));
  // The lengths pick out the first reply: 40 + 4 = 44. The packet number is the 0 that reply()
  // writes, and the magic is printed in decimal.
  const auto headers = log.matching(
      "afc header: AfcPacketHeader { magic: 4702127774209492547, entire_len: 44, "
      "header_payload_len: 44, packet_num: 0, operation: FileOpenRes }");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].target, "quorlet::services::afc::packet");
  const auto received = log.matching("Recv afc: AfcPacket { header: AfcPacketHeader {");
  // Three opens and the close of the third, whose reply is the peer's usual success.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0].message.ends_with("header_payload: [1, 2, 3, 4], payload: [] }")) << received[0].message;
  // Lists longer than 64 bytes are cut after the 64th and followed by their full size, while the
  // 4-byte list above is printed whole with no size.
  std::string sevens, nines;
  for (int i = 0; i < 64; ++i) {
    sevens += i == 0 ? "7" : ", 7";
    nines += i == 0 ? "9" : ", 9";
  }
  EXPECT_TRUE(received[2].message.ends_with("header_payload: [" + sevens + ", ...] (65 bytes), payload: [" + nines +
                                            ", ...] (1048576 bytes) }"))
      << received[2].message.substr(0, 2000);
}

}  // namespace
