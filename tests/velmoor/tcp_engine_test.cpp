// The connection engine as a conversation on a made-up clock: each case says what the peer sends at which time
// and which segments the engine answers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/tcp_engine.h"

using namespace std::chrono_literals;
using velmoor::ConnectionState;
using velmoor::ErrorKind;
using velmoor::Instant;
using velmoor::TcpEngine;
using velmoor::packets::Bytes;
using velmoor::packets::TcpFlags;
using velmoor::packets::TcpPacket;

namespace {

constexpr std::uint16_t kHostPort = 50000;
constexpr std::uint16_t kPeerPort = 62078;
constexpr std::uint32_t kPeerIsn = 7000;
const velmoor::packets::Ipv4Address kHost{10, 7, 0, 1};
const velmoor::packets::Ipv4Address kPeer{10, 7, 0, 2};

using Phase = ConnectionState::Phase;

// A segment as the engine sent it, reduced to what the cases compare.
struct Sent {
  TcpFlags flags;
  std::uint32_t seq = 0;  // relative to the engine's initial sequence number
  std::uint32_t ack = 0;  // relative to the peer's
  std::size_t length = 0;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << "{flags=" << int(s.flags.to_byte()) << " seq=" << s.seq << " ack=" << s.ack << " len=" << s.length
             << "}";
}

constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kPshAck{.ack = true, .psh = true};
constexpr TcpFlags kFinAck{.ack = true, .fin = true};
constexpr TcpFlags kRst{.rst = true};

class Conversation : public testing::Test {
 protected:
  Conversation() : engine(kHost, kPeer) { isn = engine.open_connection(kHostPort, kPeerPort).seq; }

  const velmoor::TcpConnection& connection() const { return *engine.connection(kHostPort); }
  Instant at(std::chrono::milliseconds t) const { return start + t; }

  // The peer's segment with sequence and acknowledgment numbers relative to the two initial numbers.
  TcpPacket peer(TcpFlags flags, std::uint32_t seq, std::uint32_t ack, Bytes payload = {},
                 std::uint16_t window = 1000) const {
    TcpPacket segment;
    segment.source_port = kPeerPort;
    segment.destination_port = kHostPort;
    segment.sequence_number = kPeerIsn + seq;
    segment.acknowledgment_number = isn + ack;
    segment.flags = flags;
    segment.window = window;
    segment.payload = std::move(payload);
    return segment;
  }

  // Takes what the engine has written since the last call.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& packet : engine.take_outbox()) {
      const auto ip = velmoor::packets::ipv4_parse(packet);
      EXPECT_TRUE(ip);
      const auto segment = velmoor::packets::tcp_parse(ip->payload);
      EXPECT_TRUE(segment);
      out.push_back({segment->flags, segment->sequence_number - isn,
                     segment->acknowledgment_number == 0 ? 0 : segment->acknowledgment_number - kPeerIsn,
                     segment->payload.size()});
      last_raw = *segment;
    }
    return out;
  }

  // SYN, SYN-ACK (window scale `shift`, or none), ACK: the connection is established at relative numbers 1/1.
  void establish(std::optional<std::uint8_t> shift = std::nullopt, std::uint16_t window = 60000) {
    engine.send_syn(kHostPort);
    auto syn_ack = peer({.ack = true, .syn = true}, 0, 1, {}, window);
    syn_ack.sequence_number = kPeerIsn;
    if (shift) syn_ack.options = {1, 3, 3, *shift};
    engine.process_tcp_segment(syn_ack);
    sent();
  }

  void queue(std::size_t n) { queue(Bytes(n, 0x61)); }
  void queue(velmoor::packets::ByteView bytes) {
    engine.queue_send(kHostPort, velmoor::PooledBytes::copy_of(engine.send_blocks(), bytes));
  }

  TcpEngine engine;
  Instant start{};
  std::uint32_t isn = 0;
  TcpPacket last_raw;
};

TEST_F(Conversation, SynCarriesMssWindowScaleAndSackPermittedAndTheHandshakeEndsWithAnAck) {
  engine.send_syn(kHostPort);
  ASSERT_EQ(sent(), (std::vector<Sent>{{TcpFlags{.syn = true}, 0, 0, 0}}));
  EXPECT_EQ(last_raw.window, 0xFFFE);
  EXPECT_EQ(last_raw.options, (Bytes{2, 4, 0x04, 0xC4, 1, 3, 3, 8, 1, 1, 4, 2}));  // MSS 1220
  EXPECT_EQ(last_raw.acknowledgment_number, 0u);

  auto syn_ack = peer({.ack = true, .syn = true}, 0, 1, {}, 1000);
  syn_ack.options = {3, 3, 7};
  engine.process_tcp_segment(syn_ack);
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 1, 0}}));
  EXPECT_EQ(connection().state.phase, Phase::Established);
  EXPECT_EQ(connection().peer_window, 1000u);  // a SYN-ACK's window is never scaled
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 1000));
  EXPECT_EQ(connection().peer_window, 128000u);
}

TEST_F(Conversation, WindowScaleShiftAboveFourteenIsStoredAsFourteen) {
  establish(20);
  EXPECT_EQ(connection().window_scale, 14);
}

TEST_F(Conversation, SegmentOtherThanSynAckInSynSentOnlyUpdatesTheWindow) {
  engine.send_syn(kHostPort);
  sent();
  engine.process_tcp_segment(peer(kAck, 0, 1, {}, 4321));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(connection().state.phase, Phase::SynSent);
  EXPECT_EQ(connection().peer_window, 4321u);
}

// The peer answers a SYN that hit an old connection of its own on the same ports with that connection's ACK. Our
// reset ends the old one; the SYN sent again is then answered as usual.
TEST_F(Conversation, AckOfAnythingButOurSynInSynSentGetsAResetAndLeavesTheConnectionWaiting) {
  engine.send_syn(kHostPort);
  sent();
  engine.process_tcp_segment(peer(kAck, 0, 4000, {}, 4321));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kRst, 4000, 0, 0}}));
  EXPECT_EQ(connection().state.phase, Phase::SynSent);
  EXPECT_NE(connection().peer_window, 4321u);
  engine.process_tcp_segment(peer({.ack = true, .syn = true}, 0, 2));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kRst, 2, 0, 0}}));
  EXPECT_EQ(connection().state.phase, Phase::SynSent);
  engine.send_syn(kHostPort);
  sent();
  engine.process_tcp_segment(peer({.ack = true, .syn = true}, 0, 1));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 1, 0}}));
  EXPECT_EQ(connection().state.phase, Phase::Established);
}

TEST_F(Conversation, RstInSynSentClosesWithConnectionReset) {
  engine.send_syn(kHostPort);
  engine.process_tcp_segment(peer({.ack = true, .rst = true}, 0, 1));
  EXPECT_EQ(connection().state, ConnectionState::closed(ErrorKind::ConnectionReset));
}

TEST_F(Conversation, RstInSynSentCountsOnlyWhenItAcknowledgesTheSyn) {
  engine.send_syn(kHostPort);
  sent();
  engine.process_tcp_segment(peer({.rst = true}, 0, 1));
  engine.process_tcp_segment(peer({.ack = true, .rst = true}, 0, 2));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(connection().state.phase, Phase::SynSent);
  engine.process_tcp_segment(peer({.ack = true, .rst = true}, 0, 1));
  EXPECT_EQ(connection().state, ConnectionState::closed(ErrorKind::ConnectionReset));
}

TEST_F(Conversation, RefusedRstChangesNeitherWindowNorAcknowledgedData) {
  establish(std::nullopt, 60000);
  queue(100);
  engine.service_connections(at(0ms));
  sent();
  engine.process_tcp_segment(peer({.ack = true, .rst = true}, 5000, 101, {}, 0));
  EXPECT_EQ(connection().peer_window, 60000u);
  EXPECT_EQ(connection().bytes_in_flight, 100u);
}

TEST_F(Conversation, ClosedWindowIsProbedOnTheRetransmissionScheduleWhileThePeerAnswers) {
  establish(std::nullopt, 0);
  queue(100);
  const auto probe = Sent{kAck, 0, 1, 0};  // the byte before the next one to send
  const std::vector<std::pair<std::chrono::milliseconds, bool>> steps{
      {0ms, false}, {199ms, false}, {200ms, true}, {599ms, false}, {600ms, true}, {1400ms, true}, {3000ms, true}};
  for (const auto& [t, probed] : steps) {
    SCOPED_TRACE(t.count());
    engine.service_connections(at(t));
    EXPECT_EQ(sent(), probed ? std::vector<Sent>{probe} : std::vector<Sent>{});
    // Each probe is answered, still with a closed window.
    if (probed) engine.process_tcp_segment(peer(kAck, 1, 1, {}, 0));
  }
  EXPECT_EQ(connection().state.phase, Phase::Established);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 500));
  engine.service_connections(at(3001ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1, 1, 100}}));
  EXPECT_FALSE(connection().probe);
}

TEST_F(Conversation, UnansweredWindowProbesGiveTheConnectionUp) {
  establish(std::nullopt, 0);
  queue(100);
  int probes = 0;
  for (auto t = 0ms; t <= 30000ms && !connection().state.is_closed(); t += 1ms) {
    engine.service_connections(at(t));
    probes += static_cast<int>(sent().size());
  }
  EXPECT_EQ(probes, 5);
  EXPECT_EQ(connection().state, ConnectionState::closed(ErrorKind::TimedOut));
}

TEST_F(Conversation, QueuedBytesGoOutInSegmentsOfAtMostTheMss) {
  establish(std::nullopt, 60000);
  queue(5000);
  engine.service_connections(at(0ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1, 1, 1220},
                                       {kPshAck, 1221, 1, 1220},
                                       {kPshAck, 2441, 1, 1220},
                                       {kPshAck, 3661, 1, 1220},
                                       {kPshAck, 4881, 1, 120}}));
  EXPECT_EQ(connection().seq, isn + 5001);
  EXPECT_EQ(connection().bytes_in_flight, 5000u);
}

TEST_F(Conversation, ClosedWindowHoldsDataUntilThePeerOpensIt) {
  establish(std::nullopt, 0);
  queue(100);
  engine.service_connections(at(0ms));
  EXPECT_TRUE(sent().empty());
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 50));
  engine.service_connections(at(1ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1, 1, 50}}));
}

TEST_F(Conversation, FlightIsCappedBelowAWiderWindow) {
  establish(8, 0xFFFF);
  engine.max_in_flight = 3000;
  queue(5000);
  engine.service_connections(at(0ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1, 1, 1220}, {kPshAck, 1221, 1, 1220}, {kPshAck, 2441, 1, 560}}));
}

TEST_F(Conversation, AckRemovesOnlyWhollyAcknowledgedSegments) {
  establish();
  queue(2440);
  engine.service_connections(at(0ms));
  sent();
  engine.process_tcp_segment(peer(kAck, 1, 1 + 1000, {}, 60000));
  EXPECT_EQ(connection().unacked.size(), 2u);
  engine.process_tcp_segment(peer(kAck, 1, 1 + 1220, {}, 60000));
  EXPECT_EQ(connection().unacked.size(), 1u);
  EXPECT_EQ(connection().bytes_in_flight, 1220u);
}

struct InputCase {
  std::string name;
  std::uint32_t seq;  // relative, 1 is the first byte
  std::size_t length;
  TcpFlags flags;
  std::vector<Sent> answer;
  std::uint32_t expected_after;  // relative
  std::size_t buffered;
  ConnectionState state;
};

class Input : public Conversation, public testing::WithParamInterface<InputCase> {};

// Before each case the peer has sent 10 bytes in order: the engine expects relative sequence number 11.
TEST_P(Input, SegmentAfterTenBytes) {
  const auto& c = GetParam();
  establish();
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(10, 1)));
  sent();
  engine.process_tcp_segment(peer(c.flags, c.seq, 1, Bytes(c.length, 2)));
  EXPECT_EQ(sent(), c.answer);
  EXPECT_EQ(connection().expected_seq, kPeerIsn + c.expected_after);
  EXPECT_EQ(connection().receive_buffer.readable().size(), c.buffered);
  EXPECT_EQ(connection().state, c.state);
}

const ConnectionState kEstablished{Phase::Established};
const ConnectionState kEof = ConnectionState::closed(ErrorKind::UnexpectedEof);

INSTANTIATE_TEST_SUITE_P(
    Segments, Input,
    testing::Values(
        InputCase{"InOrderDataIsAckedAtOnce", 11, 5, kPshAck, {{kAck, 1, 16, 0}}, 16, 15, kEstablished},
        InputCase{"DataAheadOfAGapIsKeptAndAnsweredWithADuplicateAck",
                  12,
                  5,
                  kPshAck,
                  {{kAck, 1, 11, 0}},
                  11,
                  10,
                  kEstablished},
        InputCase{"RepeatedDataIsDroppedAndAckedAgain", 6, 5, kPshAck, {{kAck, 1, 11, 0}}, 11, 10, kEstablished},
        InputCase{"OverlappingDataIsDroppedWholeAndAcked", 6, 10, kPshAck, {{kAck, 1, 11, 0}}, 11, 10, kEstablished},
        InputCase{"KeepAliveIsAnswered", 10, 0, kAck, {{kAck, 1, 11, 0}}, 11, 10, kEstablished},
        InputCase{"PlainAckIsNotAnswered", 11, 0, kAck, {}, 11, 10, kEstablished},
        InputCase{"DataWithFinIsKeptThenTheStreamEnds",
                  11,
                  5,
                  {.ack = true, .psh = true, .fin = true},
                  {{kAck, 1, 17, 0}},
                  17,
                  15,
                  kEof},
        InputCase{"EmptyFinInOrderEndsTheStream", 11, 0, kFinAck, {{kAck, 1, 12, 0}}, 12, 10, kEof},
        InputCase{"FinAheadOfMissingDataIsDropped", 14, 0, kFinAck, {}, 11, 10, kEstablished},
        InputCase{"DataWithFinAheadOfAGapKeepsTheDataButNotTheFin",
                  12,
                  5,
                  {.ack = true, .psh = true, .fin = true},
                  {{kAck, 1, 11, 0}},
                  11,
                  10,
                  kEstablished},
        InputCase{"RepeatedDataWithTheNextFinEndsTheStream",
                  6,
                  5,
                  {.ack = true, .psh = true, .fin = true},
                  {{kAck, 1, 12, 0}},
                  12,
                  10,
                  kEof},
        InputCase{"RstClosesWithConnectionReset",
                  11,
                  0,
                  {.ack = true, .rst = true},
                  {},
                  11,
                  10,
                  ConnectionState::closed(ErrorKind::ConnectionReset)},
        InputCase{"RstBeforeTheNextByteIsAnsweredWithAnAck",
                  10,
                  0,
                  {.ack = true, .rst = true},
                  {{kAck, 1, 11, 0}},
                  11,
                  10,
                  kEstablished},
        InputCase{
            "RstAheadOfTheNextByteIsAnsweredWithAnAck", 12, 0, {.rst = true}, {{kAck, 1, 11, 0}}, 11, 10, kEstablished},
        InputCase{"RstHalfTheSequenceSpaceAwayIsAnsweredWithAnAck",
                  11 + 0x80000000u,
                  0,
                  {.rst = true},
                  {{kAck, 1, 11, 0}},
                  11,
                  10,
                  kEstablished},
        InputCase{
            "RstWithDataIsRefusedWhole", 20, 5, {.ack = true, .rst = true}, {{kAck, 1, 11, 0}}, 11, 10, kEstablished}),
    [](const auto& info) { return info.param.name; });

TEST_F(Conversation, DataKeptAheadOfAGapFollowsOnceTheGapIsFilled) {
  establish();
  engine.process_tcp_segment(peer(kPshAck, 9, 1, Bytes{'i', 'j'}));
  engine.process_tcp_segment(peer(kPshAck, 6, 1, Bytes{'f', 'g', 'h'}));
  engine.process_tcp_segment(peer(kPshAck, 7, 1, Bytes{'g', 'h', 'i'}));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 1, 0}, {kAck, 1, 1, 0}, {kAck, 1, 1, 0}}));
  // The last duplicate ACK tells which bytes are already here: 6 up to 11, relative.
  Bytes sack{1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  velmoor::packets::store_be<std::uint32_t>(sack, 4, kPeerIsn + 6);
  velmoor::packets::store_be<std::uint32_t>(sack, 8, kPeerIsn + 11);
  EXPECT_EQ(last_raw.options, sack);
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 11, 0}}));
  EXPECT_TRUE(last_raw.options.empty());
  EXPECT_EQ(connection().receive_buffer.readable(), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
  EXPECT_TRUE(connection().receive_buffer.held().empty());
  EXPECT_EQ(connection().receive_buffer.held_bytes(), 0u);
}

TEST_F(Conversation, GapAndItsSackBlockAcrossTheWrapOfSequenceNumbers) {
  // The peer's stream starts 100 bytes before its sequence numbers wrap.
  constexpr std::uint32_t kIsn = 0xFFFFFF9Bu;
  engine.send_syn(kHostPort);
  auto syn_ack = peer({.ack = true, .syn = true}, 0, 1);
  syn_ack.sequence_number = kIsn;
  engine.process_tcp_segment(syn_ack);
  sent();
  const auto stream = [](std::uint32_t offset, std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) * 7);
    return bytes;
  };
  const auto from_peer = [&](std::uint32_t offset, std::size_t n) {
    auto segment = peer(kPshAck, 0, 1, stream(offset, n));
    segment.sequence_number = kIsn + 1 + offset;
    return segment;
  };
  engine.process_tcp_segment(from_peer(0, 50));
  // Bytes 80 to 180 of the stream, across the wrap.
  engine.process_tcp_segment(from_peer(80, 100));
  sent();
  EXPECT_EQ(last_raw.acknowledgment_number, kIsn + 1 + 50);
  Bytes sack{1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  velmoor::packets::store_be<std::uint32_t>(sack, 4, 0xFFFFFFECu);
  velmoor::packets::store_be<std::uint32_t>(sack, 8, 0x50u);
  EXPECT_EQ(last_raw.options, sack);
  engine.process_tcp_segment(from_peer(50, 30));
  sent();
  EXPECT_EQ(last_raw.acknowledgment_number, 0x50u);
  EXPECT_TRUE(last_raw.options.empty());
  EXPECT_EQ(engine.take_received(kHostPort), stream(0, 180));
}

// Each duplicate ACK's first SACK block holds the segment that made it, and the blocks after it the ranges the ACKs
// before reported first: so a peer that misses more gaps than one option holds still learns of every range. The
// stream crosses the wrap of the peer's sequence numbers.
TEST_F(Conversation, SackBlocksStartWithTheLatestSegmentsRangeThenTheRecentOnes) {
  constexpr std::uint32_t kIsn = 0xFFFFFFFFu - 30;
  engine.send_syn(kHostPort);
  auto syn_ack = peer({.ack = true, .syn = true}, 0, 1);
  syn_ack.sequence_number = kIsn;
  engine.process_tcp_segment(syn_ack);
  sent();
  const auto sequence_of = [](std::uint32_t offset) { return kIsn + 1 + offset; };
  // What the ACK for the peer's `length` bytes at stream `offset` acknowledges and which blocks it carries.
  const auto answer_to = [&](std::uint32_t offset, std::size_t length) {
    auto segment = peer(kPshAck, 0, 1, Bytes(length, 0x55));
    segment.sequence_number = sequence_of(offset);
    engine.process_tcp_segment(segment);
    EXPECT_EQ(sent().size(), 1u);
    return std::pair{last_raw.acknowledgment_number - sequence_of(0),
                     velmoor::packets::tcp_options_parse(last_raw.options).sack};
  };
  using Blocks = std::vector<velmoor::packets::SackBlock>;
  const auto blocks = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
    Blocks out;
    for (const auto& [begin, end] : ranges) out.push_back({sequence_of(begin), sequence_of(end)});
    return out;
  };
  EXPECT_EQ(answer_to(0, 10), std::pair(10u, Blocks{}));
  EXPECT_EQ(answer_to(20, 5), std::pair(10u, blocks({{20, 25}})));
  EXPECT_EQ(answer_to(40, 5), std::pair(10u, blocks({{40, 45}, {20, 25}})));
  EXPECT_EQ(answer_to(60, 5), std::pair(10u, blocks({{60, 65}, {40, 45}, {20, 25}})));
  EXPECT_EQ(answer_to(80, 5), std::pair(10u, blocks({{80, 85}, {60, 65}, {40, 45}})));
  // A segment that grows an older range brings it first.
  EXPECT_EQ(answer_to(25, 3), std::pair(10u, blocks({{20, 28}, {80, 85}, {60, 65}})));
  // Once the first gap is filled, the recent ranges still held come first, then the lowest of the rest.
  EXPECT_EQ(answer_to(10, 10), std::pair(28u, blocks({{80, 85}, {60, 65}, {40, 45}})));
  EXPECT_EQ(answer_to(28, 12), std::pair(45u, blocks({{80, 85}, {60, 65}})));
}

TEST_F(Conversation, BytesKeptAheadOfAGapAreBounded) {
  establish();
  const std::size_t chunk = 1000;
  for (std::uint32_t at = 2; at < 2 + velmoor::kOutOfOrderLimit + 10 * chunk; at += chunk)
    engine.process_tcp_segment(peer(kPshAck, at, 1, Bytes(chunk, 1)));
  EXPECT_LE(connection().receive_buffer.held_bytes(), velmoor::kOutOfOrderLimit);
}

TEST_F(Conversation, ReceiveWindowShrinksAsUnreadBytesGrowAndOpensAsTheyAreTaken) {
  establish(0);  // the peer offers scaling, so the window field counts units of 2^8 bytes
  constexpr std::size_t kSegment = 64 * 1024;
  constexpr auto kUnits = velmoor::kReceiveWindow >> 8;
  std::uint32_t next = 1;
  for (int i = 0; i < 16; ++i, next += kSegment) engine.process_tcp_segment(peer(kPshAck, next, 1, Bytes(kSegment, 1)));
  sent();
  EXPECT_EQ(last_raw.window, kUnits - (16 * kSegment >> 8));
  for (; next < 1 + velmoor::kReceiveWindow; next += kSegment)
    engine.process_tcp_segment(peer(kPshAck, next, 1, Bytes(kSegment, 1)));
  sent();
  EXPECT_EQ(last_raw.window, 0);
  // A full window takes nothing more, in order or ahead of a gap; each is answered with the closed window.
  engine.process_tcp_segment(peer(kPshAck, next, 1, Bytes(100, 1)));
  engine.process_tcp_segment(peer(kPshAck, next + 200, 1, Bytes(100, 1)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, next, 0}, {kAck, 1, next, 0}}));
  EXPECT_EQ(last_raw.window, 0);
  EXPECT_EQ(connection().receive_buffer.readable().size(), velmoor::kReceiveWindow);
  EXPECT_TRUE(connection().receive_buffer.held().empty());
  // The reader takes a mebibyte: an ACK offers it again at once.
  engine.reader_consumed(kHostPort, 1 << 20);
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, next, 0}}));
  EXPECT_EQ(last_raw.window, (1 << 20) >> 8);
}

TEST_F(Conversation, SegmentLargerThanTheRoomLeftIsTakenUpToTheWindow) {
  establish();  // no scaling: the window field is bytes, at most 0xFFFF
  // Delivered to the reader, which has taken none of it: 30 bytes of room are left.
  constexpr std::uint32_t kUnread = velmoor::kReceiveWindow - 30;
  for (std::uint32_t at = 0; at < kUnread; at += 0x10000)
    engine.process_tcp_segment(peer(kPshAck, 1 + at, 1, Bytes(std::min<std::uint32_t>(0x10000, kUnread - at), 1)));
  engine.take_received(kHostPort);
  sent();
  engine.process_tcp_segment(peer(kPshAck, 1 + kUnread, 1, Bytes(50, 1)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 1 + kUnread + 30, 0}}));
  EXPECT_EQ(last_raw.window, 0);
  EXPECT_EQ(engine.take_received(kHostPort).size(), 30u);
}

TEST_F(Conversation, TinySegmentsKeptAheadOfAGapAreBoundedInNumber) {
  establish();
  for (std::uint32_t at = 3; at < 3 + 4 * velmoor::kOutOfOrderRanges; at += 2)
    engine.process_tcp_segment(peer(kPshAck, at, 1, Bytes(1, 1)));
  EXPECT_EQ(connection().receive_buffer.held().size(), velmoor::kOutOfOrderRanges);
}

TEST_F(Conversation, FinThenTheMissingDataEndsTheStreamInOrder) {
  establish();
  engine.process_tcp_segment(peer(kFinAck, 11, 1));
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(10, 3)));
  EXPECT_EQ(connection().state.phase, Phase::Established);
  engine.process_tcp_segment(peer(kFinAck, 11, 1));
  EXPECT_EQ(connection().state, kEof);
  EXPECT_EQ(connection().receive_buffer.readable(), Bytes(10, 3));
}

TEST_F(Conversation, SegmentOnAClosedConnectionOnlyMovesWindowAndAcks) {
  establish();
  queue(100);
  engine.service_connections(at(0ms));
  engine.process_tcp_segment(peer(kFinAck, 1, 1));
  sent();
  engine.process_tcp_segment(peer(kPshAck, 2, 101, Bytes(5, 1), 700));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(connection().unacked.empty());
  EXPECT_EQ(connection().peer_window, 700u);
  EXPECT_TRUE(connection().receive_buffer.readable().empty());
}

struct RetransmitStep {
  std::chrono::milliseconds at;
  bool resent;
  ConnectionState::Phase phase;
};

TEST_F(Conversation, UnacknowledgedSegmentIsResentWithDoublingTimeoutsThenGivenUpOnce) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  establish();
  queue(300);
  engine.service_connections(at(0ms));
  ASSERT_EQ(sent().size(), 1u);
  const std::vector<RetransmitStep> steps{
      {199ms, false, Phase::Established},  {200ms, true, Phase::Established},    {599ms, false, Phase::Established},
      {600ms, true, Phase::Established},   {1399ms, false, Phase::Established},  {1400ms, true, Phase::Established},
      {2999ms, false, Phase::Established}, {3000ms, true, Phase::Established},   {6199ms, false, Phase::Established},
      {6200ms, true, Phase::Established},  {12599ms, false, Phase::Established}, {12600ms, false, Phase::Closed},
      {12601ms, false, Phase::Closed},     {30000ms, false, Phase::Closed},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    engine.service_connections(at(step.at));
    const auto out = sent();
    if (step.resent) {
      EXPECT_EQ(out, (std::vector<Sent>{{kPshAck, 1, 1, 300}}));
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(connection().state.phase, step.phase);
  }
  EXPECT_EQ(connection().state, ConnectionState::closed(ErrorKind::TimedOut));
  EXPECT_EQ(log.matching("hp=50000 timed out after 5 retransmissions; closing").size(), 1u);
  EXPECT_EQ(log.matching("retransmitting 300 bytes for hp=50000").size(), 5u);
}

TEST_F(Conversation, NextTimerIsTheEarliestRetransmissionProbeOrGiveUpAndNoneWhenIdle) {
  establish(std::nullopt, 0);
  EXPECT_EQ(engine.next_timer(), std::nullopt);
  // A closed window with bytes waiting: the probe.
  queue(10);
  engine.service_connections(at(5ms));
  EXPECT_EQ(engine.next_timer(), at(205ms));
  // The window opens and the bytes go: their retransmission, doubled after each resending.
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 1000));
  engine.service_connections(at(10ms));
  EXPECT_EQ(engine.next_timer(), at(210ms));
  engine.service_connections(at(210ms));
  EXPECT_EQ(engine.next_timer(), at(610ms));
  // Acknowledged: nothing is due any more.
  engine.process_tcp_segment(peer(kAck, 1, 11, {}, 1000));
  engine.service_connections(at(611ms));
  EXPECT_EQ(engine.next_timer(), std::nullopt);
  // A close that waits for its bytes: their retransmission, then the give-up.
  queue(10);
  engine.service_connections(at(700ms));
  engine.close_connection(kHostPort, at(700ms));
  EXPECT_EQ(engine.next_timer(), at(900ms));
}

TEST_F(Conversation, RetransmissionCarriesTheCurrentAcknowledgmentNumber) {
  establish();
  queue(10);
  engine.service_connections(at(0ms));
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(4, 1)));
  sent();
  engine.service_connections(at(200ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1, 5, 10}}));
}

TEST_F(Conversation, SegmentsAndRetransmissionsCarryTheWrittenBytesAcrossWrites) {
  establish(std::nullopt, 60000);
  // Three writes: two small ones that join, then one larger than a segment.
  Bytes written(3000);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  queue(Bytes(written.begin(), written.begin() + 100));
  queue(Bytes(written.begin() + 100, written.begin() + 1500));
  queue(Bytes(written.begin() + 1500, written.end()));
  Bytes first_sending;
  engine.service_connections(at(0ms));
  for (const auto& packet : engine.take_outbox()) {
    const auto segment = velmoor::packets::tcp_parse(velmoor::packets::ipv4_parse(packet)->payload);
    first_sending.insert(first_sending.end(), segment->payload.begin(), segment->payload.end());
  }
  EXPECT_EQ(first_sending, written);
  // The first segment is acknowledged; the second is the oldest and is resent whole, from its own bytes.
  engine.process_tcp_segment(peer(kAck, 1, 1 + 1220, {}, 60000));
  engine.service_connections(at(200ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1221, 1, 1220}}));
  EXPECT_EQ(last_raw.payload, Bytes(written.begin() + 1220, written.begin() + 2440));
  EXPECT_EQ(connection().send_queue.size(), 3000u - 1220u);
}

TEST_F(Conversation, SegmentsThatSpanAnOddLengthWriteCarryTheirChecksum) {
  establish(std::nullopt, 60000);
  // Two writes too large to join: the segment at 39040 starts in the first, which ends at an odd offset, and goes
  // on in the second from an odd byte of the segment.
  Bytes written(70001);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  queue(Bytes(written.begin(), written.begin() + 40001));
  queue(Bytes(written.begin() + 40001, written.end()));
  // The payloads sent since the last call, each segment's checksum checked.
  const auto payloads = [this] {
    Bytes out;
    for (const auto& packet : engine.take_outbox()) {
      const auto ip = velmoor::packets::ipv4_parse(packet);
      EXPECT_TRUE(ip);
      if (!ip) continue;
      const auto segment = velmoor::packets::tcp_parse(ip->payload);
      EXPECT_TRUE(segment);
      if (!segment) continue;
      EXPECT_EQ(velmoor::packets::tcp_checksum(ip->payload, kHost, kPeer), segment->checksum);
      out.insert(out.end(), segment->payload.begin(), segment->payload.end());
    }
    return out;
  };
  engine.service_connections(at(0ms));
  // As much as the window takes.
  EXPECT_EQ(payloads(), Bytes(written.begin(), written.begin() + 60000));
  // All before the spanning segment is acknowledged: it is the oldest and is resent, from the two writes' bytes.
  engine.process_tcp_segment(peer(kAck, 1, 1 + 39040, {}, 0));
  engine.service_connections(at(200ms));
  EXPECT_EQ(payloads(), Bytes(written.begin() + 39040, written.begin() + 40260));
}

// The bytes of the `generation`th write at its stream offsets: a block reused for a later write that still held
// an earlier one's bytes shows.
Bytes written_bytes(std::uint64_t offset, std::size_t length, std::uint8_t generation) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 9) + generation * 85);
  return bytes;
}

constexpr std::size_t kBlock = velmoor::BlockPool::kBlockSize;

TEST_F(Conversation, RetransmissionsAfterPartialAcksComeFromTheBlocksStillHeldAndReusedBlocksCarryTheNewBytes) {
  establish(8, 60000);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 60000));  // the window, scaled
  engine.mss = 16000;
  const auto& pool = engine.send_blocks();
  const std::size_t first = 3 * kBlock + 100;
  queue(written_bytes(0, first, 1));
  engine.service_connections(at(0ms));
  sent();
  EXPECT_EQ(pool.blocks_made(), 4u);
  // Eight segments acknowledged: the first block goes back, the second still holds the next segment's start.
  engine.process_tcp_segment(peer(kAck, 1, 1 + 128000, {}, 60000));
  EXPECT_EQ(pool.spare_count(), 1u);
  // An acknowledgment inside a segment frees nothing: the segment is resent whole.
  engine.process_tcp_segment(peer(kAck, 1, 1 + 128000 + 100, {}, 60000));
  EXPECT_EQ(pool.spare_count(), 1u);
  engine.service_connections(at(200ms));
  ASSERT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1 + 128000, 1, 16000}}));
  EXPECT_EQ(last_raw.payload, written_bytes(128000, 16000, 1));  // across the second and third blocks
  // The next write takes the spare; then all of the first write is acknowledged and its blocks go back.
  queue(written_bytes(first, kBlock, 2));
  EXPECT_EQ(pool.spare_count(), 0u);
  engine.process_tcp_segment(peer(kAck, 1, 1 + static_cast<std::uint32_t>(first), {}, 60000));
  EXPECT_EQ(pool.spare_count(), 3u);
  // A third write fills them, and is sent after the second.
  const std::size_t second_end = first + kBlock;
  queue(written_bytes(second_end, 3 * kBlock, 3));
  EXPECT_EQ(pool.spare_count(), 0u);
  EXPECT_EQ(pool.blocks_made(), 4u);
  engine.service_connections(at(300ms));
  Bytes sending;
  for (const auto& packet : engine.take_outbox()) {
    const auto segment = velmoor::packets::tcp_parse(velmoor::packets::ipv4_parse(packet)->payload);
    sending.insert(sending.end(), segment->payload.begin(), segment->payload.end());
  }
  Bytes expected = written_bytes(first, kBlock, 2);
  const auto third = written_bytes(second_end, 3 * kBlock, 3);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(sending, expected);
  // The second write's segments are acknowledged; the oldest left is the third's, resent from a reused block.
  const auto acked = static_cast<std::uint32_t>(second_end + 16000 - kBlock % 16000);
  engine.process_tcp_segment(peer(kAck, 1, 1 + acked, {}, 60000));
  engine.service_connections(at(500ms));
  ASSERT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1 + acked, 1, 16000}}));
  EXPECT_EQ(last_raw.payload, written_bytes(acked, 16000, 3));
}

TEST_F(Conversation, BlocksHeldByAResetConnectionGoBackWhenItIsForgotten) {
  establish(8, 60000);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 60000));  // the window, scaled
  engine.mss = 16000;
  const auto& pool = engine.send_blocks();
  queue(written_bytes(0, 4 * kBlock, 1));
  engine.service_connections(at(0ms));
  queue(written_bytes(4 * kBlock, 2 * kBlock + 1, 1));
  // A write on its way while the reset comes.
  auto on_the_way = velmoor::PooledBytes::copy_of(pool, written_bytes(6 * kBlock + 1, 2 * kBlock, 1));
  engine.process_tcp_segment(peer(kRst, 1, 0));
  ASSERT_EQ(connection().state, ConnectionState::closed(ErrorKind::ConnectionReset));
  EXPECT_EQ(pool.blocks_made(), 9u);
  EXPECT_EQ(pool.spare_count(), 0u);
  sent();
  // The closed connection sends nothing more, not even what it still holds.
  engine.service_connections(at(200ms));
  EXPECT_TRUE(sent().empty());
  engine.queue_send(kHostPort, std::move(on_the_way));
  engine.close_connection(kHostPort, at(200ms));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
  EXPECT_EQ(pool.spare_count(), 9u);
  // A write for the forgotten port is refused, and its blocks go back too.
  EXPECT_TRUE(engine.queue_send(kHostPort, velmoor::PooledBytes::copy_of(pool, Bytes(kBlock, 1))));
  EXPECT_EQ(pool.spare_count(), 9u);
  EXPECT_EQ(pool.blocks_made(), 9u);
}

// Two connections with ten segments each to send, and a budget of six: the connections take turns of four
// segments (64 KiB at MTU 16000), the budget cuts the second turn short, and a pass without a budget sends the
// rest.
TEST_F(Conversation, ABudgetForNewDataIsSharedInTurnsAndTheNextPassGoesOn) {
  establish(8, 60000);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 60000));
  constexpr std::uint16_t kOther = kHostPort + 1;
  const std::uint32_t other_isn = engine.open_connection(kOther, kPeerPort).seq;
  engine.send_syn(kOther);
  auto syn_ack = peer({.ack = true, .syn = true}, 0, 0, {}, 60000);
  syn_ack.destination_port = kOther;
  syn_ack.acknowledgment_number = other_isn + 1;
  syn_ack.options = {1, 3, 3, 8};
  engine.process_tcp_segment(syn_ack);
  auto window = peer(kAck, 1, 0, {}, 60000);
  window.destination_port = kOther;
  window.acknowledgment_number = other_isn + 1;
  engine.process_tcp_segment(window);
  engine.mss = 16000;
  queue(10 * engine.mss);
  engine.queue_send(kOther, velmoor::PooledBytes::copy_of(engine.send_blocks(), Bytes(10 * engine.mss, 0x62)));
  engine.take_outbox();
  // Segments per destination port of what the engine sent since the last call.
  const auto per_port = [this] {
    std::map<std::uint16_t, std::size_t> count;
    for (const auto& packet : engine.take_outbox()) {
      const auto segment = velmoor::packets::tcp_parse(velmoor::packets::ipv4_parse(packet)->payload);
      if (!segment->payload.empty()) ++count[segment->source_port];
    }
    return count;
  };
  EXPECT_TRUE(engine.service_connections(at(0ms), 6 * engine.mss));
  const auto first = per_port();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::min(first.begin()->second, first.rbegin()->second), 2u);
  EXPECT_EQ(std::max(first.begin()->second, first.rbegin()->second), 4u);
  // Nothing new without a budget, and the next pass starts with the turn after the one cut short: that of the
  // connection whose turn was whole.
  EXPECT_TRUE(engine.service_connections(at(1ms), 0));
  EXPECT_TRUE(per_port().empty());
  EXPECT_TRUE(engine.service_connections(at(2ms), 1));
  const auto second = per_port();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first.at(second.begin()->first), 4u);
  EXPECT_FALSE(engine.service_connections(at(3ms)));
  const auto rest = per_port();
  EXPECT_EQ(rest.at(kHostPort) + first.at(kHostPort) + second.count(kHostPort), 10u);
  EXPECT_EQ(rest.at(kOther) + first.at(kOther) + second.count(kOther), 10u);
}

// 32 MiB written 256 KiB at a time and acknowledged as it is sent: the blocks of one megabyte in flight and one
// write, reused from then on.
TEST_F(Conversation, SteadySendingReusesItsBlocks) {
  establish(8, 60000);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 60000));  // the window, scaled
  engine.mss = 16000;
  const auto& pool = engine.send_blocks();
  const Bytes write(256 * 1024, 0x61);
  std::uint64_t acked = 0;
  for (int i = 0; i < 128; ++i) {
    queue(write);
    engine.service_connections(at(std::chrono::milliseconds(i)));
    engine.take_outbox();
    acked = connection().seq - isn - 1;
    engine.process_tcp_segment(peer(kAck, 1, 1 + static_cast<std::uint32_t>(acked), {}, 60000));
  }
  EXPECT_EQ(acked, 128u * write.size());
  EXPECT_LE(pool.blocks_made(), (engine.max_in_flight + write.size()) / kBlock + 2);
}

TEST_F(Conversation, AcksOfSegmentsArrivingTogetherAreJoinedButDuplicateAndSackAcksStay) {
  establish();
  // Two in-order segments before the outbox is written: one ACK for both.
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(10, 1)));
  engine.process_tcp_segment(peer(kPshAck, 11, 1, Bytes(10, 2)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 21, 0}}));
  // Old data is answered with a repeated number, which the peer counts: each one stays.
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(10, 1)));
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(10, 1)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 21, 0}, {kAck, 1, 21, 0}}));
  // A gap: the ACK with its SACK block stays, and so does the one after the gap is filled.
  engine.process_tcp_segment(peer(kPshAck, 31, 1, Bytes(10, 4)));
  engine.process_tcp_segment(peer(kPshAck, 21, 1, Bytes(10, 3)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 21, 0}, {kAck, 1, 41, 0}}));
  // A data segment between two ACKs keeps both.
  engine.process_tcp_segment(peer(kPshAck, 41, 1, Bytes(10, 5)));
  queue(5);
  engine.service_connections(at(0ms));
  engine.process_tcp_segment(peer(kPshAck, 51, 1, Bytes(10, 6)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 1, 51, 0}, {kPshAck, 1, 51, 5}, {kAck, 6, 61, 0}}));
}

TEST_F(Conversation, CloseWithNothingToSendSendsFinAndForgetsTheConnection) {
  establish();
  EXPECT_FALSE(engine.close_connection(kHostPort, at(0ms)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kFinAck, 1, 1, 0}}));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
  EXPECT_EQ(engine.close_connection(kHostPort, at(0ms)), std::errc::not_connected);
  engine.process_tcp_segment(peer(kPshAck, 1, 1, Bytes(3, 1)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kRst, 1, 0, 0}}));  // data for a forgotten connection is refused
}

struct ForgottenCase {
  const char* name;
  TcpFlags flags;
  std::uint32_t ack;  // relative to the engine's initial number; with the ACK flag only
  std::size_t length;
  std::optional<Sent> answer;
};

// After our FIN the connection is gone; what the peer still sends on it is answered as a closed port answers.
TEST_F(Conversation, SegmentsOfAForgottenConnectionAreAnsweredWithAResetExceptBareAcksAndResets) {
  const ForgottenCase cases[] = {
      {"FIN after our FIN", kFinAck, 2, 0, Sent{kRst, 2, 0, 0}},
      {"data and FIN", {.ack = true, .psh = true, .fin = true}, 2, 5, Sent{kRst, 2, 0, 0}},
      {"late SYN-ACK", {.ack = true, .syn = true}, 1, 0, Sent{kRst, 1, 0, 0}},
      {"SYN without ACK", {.syn = true}, 0, 0, Sent{{.ack = true, .rst = true}, 0u - isn, 2, 0}},
      {"FIN without ACK", {.fin = true}, 0, 3, Sent{{.ack = true, .rst = true}, 0u - isn, 5, 0}},
      {"ACK of our FIN", kAck, 2, 0, std::nullopt},
      {"reset", {.ack = true, .rst = true}, 2, 0, std::nullopt},
  };
  establish();
  engine.close_connection(kHostPort, at(0ms));
  sent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = peer(c.flags, 1, c.ack, Bytes(c.length, 7));
    if (!c.flags.ack) segment.acknowledgment_number = 0;
    engine.process_tcp_segment(segment);
    const auto out = sent();
    if (!c.answer) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_EQ(out, std::vector<Sent>{*c.answer});
    EXPECT_EQ(last_raw.source_port, kHostPort);
    EXPECT_EQ(last_raw.destination_port, kPeerPort);
  }
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
}

struct ForeignPortCase {
  const char* name;
  TcpFlags flags;
  std::uint32_t ack;  // relative to the engine's initial number
  std::size_t length;
  std::optional<Sent> answer;
};

// A host port is drawn again while the peer still holds an old connection on it to another of its ports. What
// that old connection sends, even with numbers the live one would take, reaches the live one not at all: it is
// answered as a forgotten connection's segment is, addressed to the old connection.
TEST_F(Conversation, SegmentsFromAnotherPeerPortLeaveTheConnectionOnTheHostPortAlone) {
  constexpr std::uint16_t kOldPeerPort = kPeerPort + 1;
  const ForeignPortCase cases[] = {
      {"FIN acknowledging everything sent", kFinAck, 101, 0, Sent{kRst, 101, 0, 0}},
      {"data at the next expected number", kPshAck, 1, 5, Sent{kRst, 1, 0, 0}},
      {"reset at the next expected number", {.ack = true, .rst = true}, 1, 0, std::nullopt},
      {"ACK of everything sent, window closed", kAck, 101, 0, std::nullopt},
  };
  establish();
  queue(100);
  engine.service_connections(at(0ms));
  sent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = peer(c.flags, 1, c.ack, Bytes(c.length, 7), 0);
    segment.source_port = kOldPeerPort;
    engine.process_tcp_segment(segment);
    const auto out = sent();
    if (!c.answer) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, std::vector<Sent>{*c.answer});
      EXPECT_EQ(last_raw.source_port, kHostPort);
      EXPECT_EQ(last_raw.destination_port, kOldPeerPort);
    }
    EXPECT_EQ(connection().state.phase, Phase::Established);
    EXPECT_EQ(connection().unacked.size(), 1u);
    EXPECT_EQ(connection().peer_window, 60000u);
    EXPECT_TRUE(connection().receive_buffer.readable().empty());
  }
  // The live connection goes on with its own peer: its data is still taken in order.
  engine.process_tcp_segment(peer(kPshAck, 1, 101, Bytes(3, 9)));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 101, 4, 0}}));
  EXPECT_EQ(connection().receive_buffer.readable(), Bytes(3, 9));
}

// The peer's old connection on the same ports, reset while its last segments were still on their way, can reach
// the new one with an ACK of numbers it never sent: nothing of it is taken, and the ACK that answers it says where
// the connection stands.
TEST_F(Conversation, AckOfBytesNeverSentIsAnsweredAndChangesNothing) {
  establish();
  queue(100);
  engine.service_connections(at(0ms));
  sent();
  engine.process_tcp_segment(peer(kPshAck, 1, 101 + 5000, Bytes(5, 7), 0));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kAck, 101, 1, 0}}));
  EXPECT_EQ(connection().unacked.size(), 1u);
  EXPECT_EQ(connection().bytes_in_flight, 100u);
  EXPECT_EQ(connection().peer_window, 60000u);
  EXPECT_TRUE(connection().receive_buffer.readable().empty());
  // An ACK of everything sent, and no more, still takes the bytes off.
  engine.process_tcp_segment(peer(kAck, 1, 101));
  EXPECT_TRUE(connection().unacked.empty());
  EXPECT_EQ(connection().bytes_in_flight, 0u);
}

TEST_F(Conversation, CloseSendsWhatWasWrittenBeforeTheFin) {
  establish(std::nullopt, 1000);
  queue(3000);
  engine.service_connections(at(0ms));
  EXPECT_EQ(sent().size(), 1u);  // the window holds 1000 bytes
  EXPECT_FALSE(engine.close_connection(kHostPort, at(1ms)));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(engine.close_connection(kHostPort, at(1ms)), std::errc::not_connected);
  engine.process_tcp_segment(peer(kAck, 1, 1001, {}, 2000));
  engine.service_connections(at(2ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kPshAck, 1001, 1, 1220}, {kPshAck, 2221, 1, 780}}));
  engine.process_tcp_segment(peer(kAck, 1, 3001, {}, 2000));
  engine.service_connections(at(3ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kFinAck, 3001, 1, 0}}));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
}

TEST_F(Conversation, ClosingGivesUpWithTheRetransmissions) {
  establish();
  queue(10);
  engine.service_connections(at(0ms));
  engine.close_connection(kHostPort, at(0ms));
  for (auto t = 1ms; t <= 12600ms; t += 1ms) engine.service_connections(at(t));
  const auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), (Sent{kFinAck, 11, 1, 0}));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
}

// A buffer handed over with its owner, a block and more so that the send queue keeps it where it is, as an image
// upload hands over its pieces; the result tells whether the buffer is still held.
std::weak_ptr<const void> hand_over(TcpEngine& engine, std::size_t length) {
  auto buffer = std::make_shared<const Bytes>(length, 0x5A);
  const std::weak_ptr<const void> kept = buffer;
  const velmoor::packets::ByteView view(*buffer);
  EXPECT_FALSE(engine.queue_send(kHostPort, velmoor::SharedBytes{std::move(buffer), view}));
  return kept;
}

// The sum of the payloads the engine has sent since the last call.
std::size_t payload_sent(TcpEngine& engine) {
  std::size_t total = 0;
  for (const auto& packet : engine.take_outbox())
    total += velmoor::packets::tcp_parse(velmoor::packets::ipv4_parse(packet)->payload)->payload.size();
  return total;
}

// A close with handed-over bytes unacknowledged keeps their buffer until the peer has acknowledged the last of
// them, however much of it came before: the FIN follows and the connection and the buffer go together.
TEST_F(Conversation, AHandedOverBufferOutlivesACloseUntilItsLastByteIsAcknowledged) {
  establish(std::nullopt, 60000);
  const std::size_t length = kBlock + 1001;
  const auto kept = hand_over(engine, length);
  engine.service_connections(at(0ms));
  const std::size_t first = payload_sent(engine);
  ASSERT_EQ(first, 60000u);  // what the window takes
  EXPECT_FALSE(engine.close_connection(kHostPort, at(1ms)));
  engine.process_tcp_segment(peer(kAck, 1, 1 + 60000, {}, 60000));
  engine.service_connections(at(2ms));
  EXPECT_EQ(payload_sent(engine), length - first);
  // Everything but the last byte: its segment is still unacknowledged, and the buffer with it.
  engine.process_tcp_segment(peer(kAck, 1, static_cast<std::uint32_t>(length), {}, 60000));
  engine.service_connections(at(3ms));
  sent();
  EXPECT_FALSE(kept.expired());
  ASSERT_NE(engine.connection(kHostPort), nullptr);
  engine.process_tcp_segment(peer(kAck, 1, static_cast<std::uint32_t>(1 + length), {}, 60000));
  engine.service_connections(at(4ms));
  EXPECT_EQ(sent(), (std::vector<Sent>{{kFinAck, static_cast<std::uint32_t>(1 + length), 1, 0}}));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
  EXPECT_TRUE(kept.expired());
}

// A peer that acknowledges nothing after a close: the buffer stays through the retransmissions and goes when the
// connection is given up on.
TEST_F(Conversation, AHandedOverBufferOutlivesACloseUntilTheConnectionIsGivenUp) {
  establish();
  const auto kept = hand_over(engine, kBlock);
  engine.service_connections(at(0ms));
  engine.close_connection(kHostPort, at(0ms));
  for (auto t = 1ms; t < velmoor::kGiveUpTime; t += 1ms) engine.service_connections(at(t));
  EXPECT_FALSE(kept.expired());
  ASSERT_NE(engine.connection(kHostPort), nullptr);
  engine.service_connections(at(velmoor::kGiveUpTime));
  EXPECT_EQ(engine.connection(kHostPort), nullptr);
  EXPECT_TRUE(kept.expired());
}

// Whether a write waits: at kSendQueueLimit unsent bytes, or at the connection's share of kSharedSendQueue among
// the connections with bytes queued, never below kSendQueueFloor. Connections with nothing queued take no share.
TEST(TcpEngineSendQueue, AWriteWaitsAtTheUnsentLimitOrAtItsShareOfTheQueuedBytes) {
  constexpr std::size_t kLimit = velmoor::kSendQueueLimit;
  constexpr std::size_t kFloor = velmoor::kSendQueueFloor;
  struct Case {
    const char* name;
    std::size_t sharing;  // connections with bytes queued, the one looked at among them
    std::size_t idle;     // connections with none
    std::size_t queued;   // bytes queued on the one looked at
    bool full;
  };
  const Case cases[] = {
      {"alone, below the unsent limit", 1, 0, kLimit - 1, false},
      {"alone, at the unsent limit", 1, 0, kLimit, true},
      {"beside idle connections, below the unsent limit", 1, 15, kLimit - 1, false},
      {"one of three, below its share", 3, 0, velmoor::kSharedSendQueue / 3 - 1, false},
      {"one of three, at its share", 3, 0, velmoor::kSharedSendQueue / 3, true},
      {"one of sixteen, below its share", 16, 0, velmoor::kSharedSendQueue / 16 - 1, false},
      {"one of sixteen, at its share", 16, 0, velmoor::kSharedSendQueue / 16, true},
      {"one of a hundred, below the floor", 100, 0, kFloor - 1, false},
      {"one of a hundred, at the floor", 100, 0, kFloor, true},
  };
  for (const auto& c : cases) {
    TcpEngine engine(kHost, kPeer);
    std::uint16_t port = kHostPort;
    const auto queue = [&engine](std::uint16_t on, std::size_t n) {
      engine.queue_send(on, velmoor::PooledBytes::copy_of(engine.send_blocks(), Bytes(n, 0x61)));
    };
    engine.open_connection(port, kPeerPort);
    queue(port, c.queued);
    for (std::size_t i = 1; i < c.sharing; ++i) queue(engine.open_connection(++port, kPeerPort).host_port, 1);
    for (std::size_t i = 0; i < c.idle; ++i) engine.open_connection(++port, kPeerPort);
    EXPECT_EQ(engine.send_queue_full(kHostPort), c.full) << c.name;
  }
}

// Bytes sent and not yet acknowledged count toward a connection's share; their acknowledgment frees it.
TEST_F(Conversation, BytesInFlightCountTowardTheShareUntilAcknowledged) {
  establish(8, 60000);
  engine.process_tcp_segment(peer(kAck, 1, 1, {}, 60000));
  engine.mss = 16000;
  for (std::uint16_t i = 1; i < 16; ++i) {
    const auto other = static_cast<std::uint16_t>(kHostPort + i);
    engine.open_connection(other, kPeerPort);
    engine.queue_send(other, velmoor::PooledBytes::copy_of(engine.send_blocks(), Bytes(1, 0x62)));
  }
  const std::size_t share = velmoor::kSharedSendQueue / 16;
  queue(share);
  engine.service_connections(at(0ms));
  sent();
  EXPECT_EQ(connection().unsent(), 0u);
  EXPECT_TRUE(engine.send_queue_full(kHostPort));
  engine.process_tcp_segment(peer(kAck, 1, 1 + static_cast<std::uint32_t>(share), {}, 60000));
  EXPECT_FALSE(engine.send_queue_full(kHostPort));
}

TEST(TcpEnginePorts, HostPortsComeFromTheDynamicRangeAndAvoidPortsInUse) {
  TcpEngine engine(kHost, kPeer);
  for (std::uint16_t port = 49152; port != 0; ++port)
    if (port != 60000) engine.open_connection(port, 1);
  EXPECT_EQ(engine.free_host_port(), 60000);
  engine.open_connection(60000, 1);
  EXPECT_EQ(engine.free_host_port().error(), std::errc::address_in_use);
}

// A port held for a stream whose connection is gone is not drawn for a new connection until it is released.
TEST(TcpEnginePorts, AHeldPortIsTakenUntilReleased) {
  TcpEngine engine(kHost, kPeer);
  for (std::uint16_t port = 49152; port != 0; ++port)
    if (port != 60000 && port != 60001) engine.open_connection(port, 1);
  engine.hold_port(60000);
  EXPECT_EQ(engine.free_host_port(), 60001);
  engine.hold_port(60001);
  EXPECT_EQ(engine.free_host_port().error(), std::errc::address_in_use);
  engine.release_port(60000);
  EXPECT_EQ(engine.free_host_port(), 60000);
}

// A UDP datagram from port 9 to `port` with `length` bytes of payload.
Bytes udp_datagram(std::uint16_t port, std::size_t length) {
  Bytes bytes(8 + length, 0);
  velmoor::packets::store_be<std::uint16_t>(bytes, 0, 9);
  velmoor::packets::store_be<std::uint16_t>(bytes, 2, port);
  return bytes;
}

TEST(TcpEngineUdp, BindPicksFreePortsAboveTheWellKnownRangeAndKeepsExistingQueues) {
  TcpEngine engine(kHost, kPeer);
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 2000; ++i) {
    const auto port = engine.udp_bind(0);
    EXPECT_GE(port, 1024);
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), 2000u);
  EXPECT_EQ(engine.udp_bind(53), 53);
  engine.udp_receive(udp_datagram(53, 0));
  EXPECT_EQ(engine.udp_bind(53), 53);
  EXPECT_EQ(engine.take_datagrams().size(), 1u);
}

TEST(TcpEngineUdp, DatagramsQueueForBoundPortsOnly) {
  TcpEngine engine(kHost, kPeer);
  engine.udp_bind(4000);
  engine.udp_receive(Bytes(7, 0));
  engine.udp_receive(udp_datagram(4001, 3));
  engine.udp_receive(udp_datagram(4000, 0));
  engine.udp_receive(udp_datagram(4000, 2));
  const auto taken = engine.take_datagrams();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (velmoor::UdpDatagram{{}, 9, 4000}));
  EXPECT_EQ(taken[1].payload.size(), 2u);
  EXPECT_TRUE(engine.take_datagrams().empty());
  // Closing drops what is queued and what comes after.
  engine.udp_receive(udp_datagram(4000, 1));
  engine.udp_close(4000);
  engine.udp_close(4000);
  engine.udp_receive(udp_datagram(4000, 1));
  EXPECT_TRUE(engine.take_datagrams().empty());
}

TEST(TcpEngineInput, BadSegmentsAndOtherProtocolsAreDroppedAlone) {
  TcpEngine engine(kHost, kPeer);
  engine.receive_packet({6, Bytes(10, 0)});
  Bytes offset_four(40, 0);
  offset_four[12] = 0x40;
  engine.receive_packet({6, offset_four});
  engine.receive_packet({1, Bytes(30, 0)});
  EXPECT_TRUE(engine.take_outbox().empty());
}

}  // namespace
