// Every decoder of peer input, on inputs growing four times a step up to the largest its caller lets through: the
// time per byte and the peak of memory allocated per byte while decoding. Time should grow with the input, so a
// step that takes more than five times the previous one is marked. Reports, never fails.
//
// Memory is what operator new (and the XML parser's allocator) handed out beyond what was live before the decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "platform/plist/xml_writer.h"
#include "quorlet/connection.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/remote_pairing/tlv.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/http2/http2.h"
#include "quorlet/xpc/xpc.h"
#include "support/allocation_counter.h"
#include "support/run_until_done.h"
#include "support/scripted_socket.h"
#include "velmoor/tcp_engine.h"

namespace {

using namespace testsupport::allocations;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct Row {
  const char* name;
  std::size_t cap;  // the largest input the decoder's caller lets through
  // An input of about `size` bytes, and the decode of it (false when it failed, which is reported).
  std::function<Bytes(std::size_t size)> build;
  std::function<bool(const Bytes&)> decode;
};

struct Measure {
  double seconds = 0;
  std::size_t peak = 0;
  bool ok = false;
};

Measure measure(const Row& row, const Bytes& input) {
  Measure m;
  {
    const PeakSince since;
    m.ok = row.decode(input);
    m.peak = since.added();
  }
  // The fastest of the runs made within a third of a second (at least one): the machine is shared, and other
  // work only ever makes a run slower.
  m.seconds = 1e9;
  const auto start = Clock::now();
  do {
    const auto run_start = Clock::now();
    row.decode(input);
    m.seconds = std::min(m.seconds, std::chrono::duration<double>(Clock::now() - run_start).count());
  } while (Clock::now() - start < std::chrono::milliseconds(300));
  return m;
}

void run(const Row& row) {
  std::printf("\n%s (cap %s)\n", row.name,
              row.cap >= MiB ? fmt::format("{} MiB", row.cap / MiB).c_str() : fmt::format("{} KiB", row.cap / KiB).c_str());
  std::printf("  %12s %12s %10s %12s %10s %s\n", "input", "time", "ns/byte", "peak", "bytes/byte", "x time");
  double previous = 0;
  double worst = 0;
  for (std::size_t size = 4 * KiB; size <= row.cap; size *= 4) {
    const Bytes input = row.build(size);
    const Measure m = measure(row, input);
    const double n = static_cast<double>(input.size());
    const double ratio = previous > 0 ? m.seconds / previous : 0;
    worst = std::max(worst, ratio);
    std::printf("  %12zu %10.3f ms %10.2f %10.1f MB %10.2f %6s%s%s\n", input.size(), m.seconds * 1e3,
                m.seconds * 1e9 / n, static_cast<double>(m.peak) / 1e6, static_cast<double>(m.peak) / n,
                previous > 0 ? fmt::format("{:.2f}", ratio).c_str() : "", ratio > 5 ? "  OVER x5" : "",
                m.ok ? "" : "  (refused)");
    std::fflush(stdout);
    previous = m.seconds;
  }
  std::printf("  largest step: x%.2f%s\n", worst, worst > 5 ? "  OVER x5" : "");
}

// ---- inputs ----------------------------------------------------------------------------------------------------

// A device-like dictionary: per entry a text key and a small dictionary of a string, an integer, data and a flag.
quorlet::xpc::XPCObject xpc_dictionary(std::size_t size) {
  quorlet::xpc::XPCDictionary out;
  for (std::size_t i = 0; i * 120 < size; ++i) {
    out.insert(fmt::format("com.example.app{}", i),
               quorlet::xpc::XPCDictionary{{"Name", fmt::format("Application {}", i)},
                                           {"Version", std::int64_t(i)},
                                           {"Tag", quorlet::xpc::XPCData(8, 0x5A)},
                                           {"Enabled", true}});
  }
  return out;
}

platform::plist::Value plist_dictionary(std::size_t size, std::size_t per_entry) {
  platform::plist::Dictionary out;
  for (std::size_t i = 0; i * per_entry < size; ++i) {
    out.insert(fmt::format("com.example.app{}", i),
               platform::plist::Dictionary{{"Name", fmt::format("Application {}", i)},
                                           {"Version", std::int64_t(i)},
                                           {"Tag", platform::plist::Data(8, 0x5A)},
                                           {"Enabled", true}});
  }
  return out;
}

Bytes xml_text(std::size_t size) {
  const auto text = platform::plist::write_xml(plist_dictionary(size, 260));
  return Bytes(text->begin(), text->end());
}

// A binary document of a dictionary of `n` distinct short keys, each to its own integer.
Bytes binary_dictionary(std::size_t size) {
  const std::size_t n = std::max<std::size_t>(1, size / 24);
  auto be = [](Bytes& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  const std::uint64_t objects = 1 + 2 * n;
  offsets.push_back(out.size());
  out.push_back(0xDF);
  out.push_back(0x13);
  be(out, n, 8);
  for (std::size_t i = 0; i < n; ++i) be(out, 1 + i, 4);
  for (std::size_t i = 0; i < n; ++i) be(out, 1 + n + i, 4);
  for (std::size_t i = 0; i < n; ++i) {
    offsets.push_back(out.size());
    const std::string key = fmt::format("k{:08x}", i);
    out.push_back(static_cast<std::uint8_t>(0x50 | key.size()));
    out.insert(out.end(), key.begin(), key.end());
  }
  for (std::size_t i = 0; i < n; ++i) {
    offsets.push_back(out.size());
    out.push_back(0x12);
    be(out, i, 4);
  }
  const std::uint64_t table = out.size();
  for (std::uint64_t offset : offsets) be(out, offset, 8);
  out.insert(out.end(), 6, 0);
  out.push_back(8);
  out.push_back(4);
  be(out, objects, 8);
  be(out, 0, 8);
  be(out, table, 8);
  return out;
}

// A little under `size`, so that the largest step stays within the cap of a message body.
Bytes xpc_message(std::size_t size) {
  return quorlet::xpc::XPCMessage::encode({0x101, std::nullopt, xpc_dictionary(size - size / 16)}, 1);
}

// The message cut into DATA frames of the largest size, as the scripted peer's reads.
std::deque<Bytes> in_frames(const Bytes& payload, std::size_t frame) {
  std::deque<Bytes> reads;
  Bytes chunk;
  for (std::size_t at = 0; at < payload.size(); at += frame) {
    const auto piece = std::span(payload).subspan(at, std::min(frame, payload.size() - at));
    const auto bytes =
        quorlet::xpc::http2::DataFrame{Bytes(piece.begin(), piece.end()), quorlet::xpc::kRootStream}.serialize();
    chunk.insert(chunk.end(), bytes.begin(), bytes.end());
    if (chunk.size() >= quorlet::xpc::http2::kReadSize) reads.push_back(std::move(chunk)), chunk.clear();
  }
  if (!chunk.empty()) reads.push_back(std::move(chunk));
  return reads;
}

// The frames of `input` (DATA frames of one stream, joined) read through the client until `total` bytes came.
bool http2_read_all(const Bytes& input, std::size_t frame) {
  asio::io_context io;
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  auto client = testsupport::run_until_done(
      io, quorlet::xpc::http2::Http2Client::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer)),
      std::chrono::seconds(600));
  if (!client) return false;
  (void)testsupport::run_until_done(io, client->open_stream(quorlet::xpc::kRootStream), std::chrono::seconds(600));
  peer->reads = in_frames(input, frame);
  std::size_t got = 0;
  while (got < input.size()) {
    auto payload = testsupport::run_until_done(io, client->read_data(quorlet::xpc::kRootStream), std::chrono::seconds(600));
    if (!payload) return false;
    got += payload->size();
    peer->written.clear();
  }
  return true;
}

bool xpc_recv(const Bytes& message) {
  asio::io_context io;
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  auto client = testsupport::run_until_done(
      io, quorlet::xpc::RemoteXpcClient::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer)),
      std::chrono::seconds(600));
  if (!client || !testsupport::run_until_done(io, client->open_channels(), std::chrono::seconds(600))) return false;
  peer->reads = in_frames(message, quorlet::xpc::http2::kDataChunkSize);
  return testsupport::run_until_done(io, client->recv(), std::chrono::seconds(600)).has_value();
}

// TCP: a connection established on a made-up clock, then the peer's segments of `input`: in order, or with every
// other segment of each block of the out-of-order limit held back and sent after the rest of the block.
struct TcpPeer {
  static constexpr std::uint16_t kHostPort = 50000;
  static constexpr std::uint16_t kPeerPort = 62078;
  static constexpr std::uint32_t kPeerIsn = 7000;

  velmoor::TcpEngine engine{velmoor::packets::Ipv4Address{127, 0, 0, 1}, velmoor::packets::Ipv4Address{127, 0, 0, 2}};
  std::uint32_t isn = 0;

  TcpPeer() {
    isn = engine.open_connection(kHostPort, kPeerPort).seq;
    engine.send_syn(kHostPort);
    auto syn_ack = segment({.ack = true, .syn = true}, 0, {});
    syn_ack.sequence_number = kPeerIsn;
    syn_ack.options = {1, 3, 3, 8, 4, 2};  // window scale 8, SACK permitted
    engine.process_tcp_segment(syn_ack);
    engine.take_outbox();
  }

  velmoor::packets::TcpPacket segment(velmoor::packets::TcpFlags flags, std::uint32_t offset, Bytes payload) const {
    velmoor::packets::TcpPacket s;
    s.source_port = kPeerPort;
    s.destination_port = kHostPort;
    s.sequence_number = kPeerIsn + 1 + offset;
    s.acknowledgment_number = isn + 1;
    s.flags = flags;
    s.window = 0xFFFF;
    s.payload = std::move(payload);
    return s;
  }

  bool feed(const Bytes& input, bool holes) {
    const std::size_t mss = engine.mss;
    const std::size_t segments = (input.size() + mss - 1) / mss;
    // A block reaches as far ahead of the gap as the receive window and the out-of-order buffer allow.
    const std::size_t ahead = std::min(velmoor::kOutOfOrderLimit, velmoor::kReceiveWindow);
    const std::size_t block = holes ? std::max<std::size_t>(2, ahead / mss - 1) : segments;
    auto send = [&](std::size_t i) {
      const std::size_t at = i * mss;
      const std::size_t n = std::min(mss, input.size() - at);
      engine.process_tcp_segment(segment(
          {.ack = true}, static_cast<std::uint32_t>(at),
          Bytes(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + n))));
      // The reader takes everything at once, so the receive window stays open.
      engine.take_received(kHostPort);
      engine.reader_consumed(kHostPort, engine.connection(kHostPort)->received);
      engine.take_outbox();
    };
    for (std::size_t first = 0; first < segments; first += block) {
      const std::size_t last = std::min(segments, first + block);
      if (!holes) {
        for (std::size_t i = first; i < last; ++i) send(i);
        continue;
      }
      for (std::size_t i = first + 1; i < last; i += 2) send(i);
      for (std::size_t i = first; i < last; i += 2) send(i);
    }
    return engine.connection(kHostPort)->received == input.size();
  }
};

std::vector<Row> rows() {
  using namespace quorlet;
  std::vector<Row> out;
  out.push_back({"XPC decode: dictionary of app-like entries", xpc::kMaxXpcBodySize,
                 [](std::size_t size) { return xpc_dictionary(size).encode(); },
                 [](const Bytes& b) { return xpc::XPCObject::decode(b).has_value(); }});
  out.push_back({"XPC decode: array of nulls", xpc::kMaxXpcBodySize,
                 [](std::size_t size) {
                   xpc::XPCArray items(size / 4 - 5);
                   return xpc::XPCObject(std::move(items)).encode();
                 },
                 [](const Bytes& b) { return xpc::XPCObject::decode(b).has_value(); }});
  out.push_back({"RemoteXPC recv: one message in 16 KiB DATA frames, to a property list", xpc::kMaxXpcBodySize,
                 [](std::size_t size) { return xpc_message(size); }, xpc_recv});
  out.push_back({"HTTP/2 read_data: 16 KiB DATA frames", xpc::http2::kMaxQueuedBytes,
                 [](std::size_t size) { return Bytes(size, 0x61); },
                 [](const Bytes& b) { return http2_read_all(b, xpc::http2::kDataChunkSize); }});
  out.push_back({"HTTP/2 read_data: 16-byte DATA frames", xpc::http2::kMaxQueuedBytes,
                 [](std::size_t size) { return Bytes(size, 0x61); },
                 [](const Bytes& b) { return http2_read_all(b, 16); }});
  out.push_back({"OPACK decode: dictionary of app-like entries", xpc::kMaxXpcBodySize,
                 [](std::size_t size) { return remote_pairing::opack_encode(plist_dictionary(size, 70)); },
                 [](const Bytes& b) { return remote_pairing::opack_decode(b).has_value(); }});
  out.push_back({"TLV8 deserialize: 255-byte items", xpc::kMaxXpcBodySize,
                 [](std::size_t size) {
                   Bytes value(size - size / 257 * 2, 0x5A);
                   return remote_pairing::serialize_tlv8(
                       remote_pairing::split_tlv8_value(remote_pairing::TLV8Type::EncryptedData, value));
                 },
                 [](const Bytes& b) { return remote_pairing::deserialize_tlv8(b).has_value(); }});
  out.push_back({"TLV8 deserialize: 1-byte items", xpc::kMaxXpcBodySize,
                 [](std::size_t size) {
                   remote_pairing::TLV8Entries entries(size / 3, {remote_pairing::TLV8Type::State, {1}});
                   return remote_pairing::serialize_tlv8(entries);
                 },
                 [](const Bytes& b) { return remote_pairing::deserialize_tlv8(b).has_value(); }});
  // A frame body holds at most 64 KiB - 1 bytes; the largest step is built to that.
  out.push_back({"JSON control-channel body", remote_pairing::kMaxFrameBody + 1,
                 [](std::size_t size) {
                   nlohmann::json entries = nlohmann::json::object();
                   for (std::size_t i = 0; entries.dump().size() + 64 < std::min(size, remote_pairing::kMaxFrameBody);
                        ++i)
                     entries[fmt::format("key{}", i)] = {{"n", i}, {"s", "text"}, {"b", true}};
                   const std::string text = nlohmann::json{{"message", {{"plain", {{"_0", entries}}}}}}.dump();
                   return Bytes(text.begin(), text.end());
                 },
                 [](const Bytes& b) { return remote_pairing::decode_frame_body(b).has_value(); }});
  out.push_back({"property list, XML: dictionary of app-like entries", kMaxServiceMessageSize, xml_text,
                 [](const Bytes& b) { return platform::plist::read(b).has_value(); }});
  out.push_back({"property list, binary: dictionary of short keys", kMaxServiceMessageSize, binary_dictionary,
                 [](const Bytes& b) { return platform::plist::read(b).has_value(); }});
  out.push_back({"TCP segment input: in order", 64 * MiB, [](std::size_t size) { return Bytes(size, 0x61); },
                 [](const Bytes& b) { return TcpPeer().feed(b, false); }});
  out.push_back({"TCP segment input: every other segment late (out-of-order buffer, SACK)", 64 * MiB,
                 [](std::size_t size) { return Bytes(size, 0x61); },
                 [](const Bytes& b) { return TcpPeer().feed(b, true); }});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Warnings about peer input (a message not complete yet) would only slow the decoders down and fill the table.
  platform::log::install({*platform::log::Filter::parse("error"), false, false, {}});
  pugi::set_memory_management_functions(counted_malloc, counted_free);
  const std::string only = argc > 1 ? argv[1] : "";
  std::printf("decoders of peer input: inputs x4 a step up to each cap\n");
  for (const Row& row : rows())
    if (only.empty() || std::string(row.name).find(only) != std::string::npos) run(row);
  return 0;
}
