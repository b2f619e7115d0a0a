// The TCP engine's input on one connection, over IPv4 or IPv6, that a peer drives with segments of the input's
// making: the handshake, the stream's bytes at any offset (in order, ahead of gaps, overlapping, repeated, past the
// store's bound), FIN and RST, options, window changes and acknowledgments of what this side sends, a reader that
// takes the bytes at its own pace, this side closing (at once, once what it wrote is acknowledged, or giving up),
// and the clock moving on so retransmissions, probes and give-ups run too; segments that arrive together are
// answered together; segments after the connection is gone are answered as a closed port answers. What reaches the
// receive buffer is always the stream's own bytes, in order and without a gap; unread bytes stay within the receive
// window; and the store of bytes ahead of a gap holds what it counts, within its bound. Every segment this side
// sends, first sent or sent again, carries the bytes written at its place in the stream under a valid checksum,
// whether the write copied them into the send queue or handed over a buffer of its own; and a round's last
// acknowledgment acknowledges all that has arrived in order, the plain ones it made redundant gone or not. What
// waits on the clock once a round is served is due later, never at once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "platform/bytes/byte_reader.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/tcp_engine.h"

using namespace velmoor;

namespace {

constexpr std::uint16_t kPeerPort = 62078;
constexpr std::size_t kOpSize = 11;
constexpr std::size_t kMaxPayload = 65535 - 60;

// The byte at a stream offset: any mix-up of offsets shows in what is delivered.
std::uint8_t stream_byte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 8)); }
// The byte this side writes at an offset of its stream: a mix-up of send-queue blocks shows too.
std::uint8_t written_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 29 + (offset >> 8) * 7 + (offset >> 16) * 13);
}

packets::Ipv6Address ipv6_address(std::uint8_t last) {
  packets::Ipv6Address address{};
  address.back() = last;
  return address;
}

struct Peer {
  explicit Peer(bool v6)
      : engine(v6 ? TcpEngine(ipv6_address(1), ipv6_address(2))
                  : TcpEngine(packets::Ipv4Address{127, 0, 0, 1}, packets::Ipv4Address{127, 0, 0, 2})) {}

  TcpEngine engine;
  std::uint16_t port = 0;
  std::uint32_t host_isn = 0;
  std::uint32_t peer_isn = 0;
  std::uint64_t delivered = 0;  // stream bytes taken from the receive buffer so far
  std::uint64_t written = 0;    // stream bytes this side has queued to send
  std::uint64_t writes = 0;     // writes queued so far: every other one hands its buffer over
  Instant now{};
};

struct SentIp {
  packets::Bytes payload;
  packets::IpAddress source;
  packets::IpAddress destination;
};

// A packet this side sent, from this side to the peer, carrying TCP.
std::optional<SentIp> ip_of(const Peer& peer, packets::ByteView packet) {
  std::optional<SentIp> sent;
  if (peer.engine.ip_version() == IpVersion::V6) {
    auto ip = packets::ipv6_parse(packet);
    if (ip && ip->next_header == packets::kProtocolTcp)
      sent = SentIp{std::move(ip->payload), ip->source, ip->destination};
  } else {
    auto ip = packets::ipv4_parse(packet);
    if (ip && ip->protocol == packets::kProtocolTcp) sent = SentIp{std::move(ip->payload), ip->source, ip->destination};
  }
  if (sent && (sent->source != peer.engine.host_ip() || sent->destination != peer.engine.peer_ip()))
    return std::nullopt;
  return sent;
}

// Checks the data of each TCP segment sent since the last call, and its checksum; and that the last
// acknowledgment of the round acknowledges all that has arrived in order, whichever ACKs were dropped for it.
void check_sent(Peer& peer) {
  const Outbox outbox = peer.engine.take_outbox();
  std::optional<std::uint32_t> last_ack;
  for (const auto packet : outbox) {
    const auto ip = ip_of(peer, packet);
    if (!ip) std::abort();
    const auto segment = packets::tcp_parse(ip->payload);
    if (!segment || packets::tcp_checksum(ip->payload, ip->source, ip->destination) != segment->checksum) std::abort();
    if (segment->flags.ack && !segment->flags.rst) last_ack = segment->acknowledgment_number;
    const std::uint32_t offset = segment->sequence_number - (peer.host_isn + 1);
    if (segment->payload.empty()) continue;
    if (offset + std::uint64_t{segment->payload.size()} > peer.written) std::abort();
    for (std::size_t i = 0; i < segment->payload.size(); ++i)
      if (segment->payload[i] != written_byte(std::uint64_t{offset} + i)) std::abort();
  }
  const TcpConnection* connection = peer.engine.connection(peer.port);
  if (connection && last_ack && *last_ack != connection->expected_seq) std::abort();
}

// Takes what the connection has received in order, as the stack's task does, and checks it; the reader then
// takes `read` bytes of what it was given.
void drain_and_check(Peer& peer, std::uint64_t read) {
  check_sent(peer);
  // Once a round is served, nothing it left is overdue: what waits on the clock (bytes unacknowledged on an open
  // connection, a window probe, a close in progress) names an instant ahead, so the stack's timer is armed for it
  // and never fires at once again and again.
  const auto next = peer.engine.next_timer();
  if (next && *next <= peer.now) std::abort();
  const TcpConnection* found = peer.engine.connection(peer.port);
  if (!found) return;
  const TcpConnection& connection = *found;
  const bool waits =
      connection.closing_since || (!connection.state.is_closed() && (!connection.unacked.empty() || connection.probe));
  if (waits && !next) std::abort();
  const auto received = peer.engine.take_received(peer.port);
  for (std::size_t i = 0; i < received.size(); ++i)
    if (received[i] != stream_byte(peer.delivered + i)) std::abort();
  peer.delivered += received.size();
  if (connection.received() != peer.delivered) std::abort();
  peer.engine.reader_consumed(peer.port, connection.consumed + read);
  check_sent(peer);
  if (connection.received() - connection.consumed > kReceiveWindow) std::abort();
  // The held ranges lie apart, past a gap, within the window, and add up to what is counted.
  std::size_t kept = 0;
  std::uint64_t previous_end = connection.received();
  for (const auto& [begin, end] : connection.receive_buffer.held()) {
    if (begin <= previous_end || end <= begin || end > connection.consumed + kReceiveWindow) std::abort();
    kept += static_cast<std::size_t>(end - begin);
    previous_end = end;
  }
  if (kept != connection.receive_buffer.held_bytes() || kept > kOutOfOrderLimit) std::abort();
  if (connection.receive_buffer.held().size() > kOutOfOrderRanges) std::abort();
  // An acknowledgment reports held ranges, each once, as many as it holds.
  const auto& held = connection.receive_buffer.held();
  const auto reported = connection.receive_buffer.reported_ranges();
  if (reported.size() != std::min(held.size(), ReceiveBuffer::kReportedRanges)) std::abort();
  for (auto range = reported.begin(); range != reported.end(); ++range) {
    const auto found = held.find(range->first);
    if (found == held.end() || found->second != range->second || std::find(reported.begin(), range, *range) != range)
      std::abort();
  }
  if (connection.bytes_in_flight > connection.send_queue.size()) std::abort();
}

// One op: flags (FIN, SYN, RST, PSH, ACK, options follow, this side writes twice the payload length or, with no
// payload, closes, a long pause), the stream offset (24 bits), the payload length, the window, the acknowledged
// amount in 16-byte units, then what the reader takes afterwards in 16 KiB units. An op `with_next` is only its
// segment, handled in the same round as the next op's, as segments read together are.
void apply(Peer& peer, std::span<const std::uint8_t> op, std::span<const std::uint8_t>& rest, bool with_next) {
  const std::uint8_t bits = op[0];
  const packets::TcpFlags flags{.ack = (bits & 0x10) != 0,
                                .psh = (bits & 0x08) != 0,
                                .rst = (bits & 0x04) != 0,
                                .syn = (bits & 0x02) != 0,
                                .fin = (bits & 0x01) != 0};
  using platform::bytes::load_le;
  const auto offset = static_cast<std::uint32_t>(platform::bytes::load_le_width(op, 1, 3).value());
  const std::size_t length = load_le<std::uint16_t>(op, 4).value() % (kMaxPayload + 1);
  const std::uint16_t window = load_le<std::uint16_t>(op, 6).value();
  const std::uint32_t ack = peer.host_isn + 1 + 16 * std::uint32_t{load_le<std::uint16_t>(op, 8).value()};
  const std::uint32_t seq = flags.syn ? peer.peer_isn : peer.peer_isn + 1 + offset;
  packets::Bytes options;
  if (bits & 0x20 && !rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0] % 41, rest.size() - 1);
    options.assign(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(1 + n);
  }
  packets::Bytes payload(length);
  for (std::size_t i = 0; i < length; ++i) payload[i] = stream_byte(std::uint64_t{offset} + i);
  peer.engine.receive_packet(
      IpPacket{packets::kProtocolTcp, packets::tcp_create(peer.engine.peer_ip(), peer.engine.host_ip(), kPeerPort,
                                                          peer.port, seq, ack, flags, window, options, payload)});
  if (with_next) return;
  // A stream is handed out, and so written, once its connection is established. A write reaches past a
  // send-queue block. This side may close in any state.
  const auto state = peer.engine.connection_state(peer.port);
  if (bits & 0x40 && length == 0) {
    (void)peer.engine.close_connection(peer.port, peer.now);
  } else if (bits & 0x40 && state && state->phase == ConnectionState::Phase::Established) {
    auto bytes = std::make_shared<packets::Bytes>(2 * length);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = written_byte(peer.written + i);
    const packets::ByteView view(*bytes);
    auto written = peer.writes++ % 2 == 1 ? WrittenBytes(SharedBytes{std::move(bytes), view})
                                          : WrittenBytes(PooledBytes::copy_of(peer.engine.send_blocks(), view));
    if (!peer.engine.queue_send(peer.port, std::move(written))) peer.written += view.size();
  }
  peer.now += bits & 0x80 ? std::chrono::milliseconds(700) : std::chrono::milliseconds(1);
  peer.engine.service_connections(peer.now);
}

}  // namespace

// Input: the peer's initial sequence number (4 bytes); a byte whose bit i, for i below 7, has the ops whose index
// modulo 7 is i arrive with the op after them, and whose bit 7 has the connection run over IPv6; then ops of 11
// bytes, options bytes after an op that has them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  Peer peer((data[4] & 0x80) != 0);
  peer.peer_isn = platform::bytes::load_le<std::uint32_t>({data, size}, 0).value();
  const std::uint8_t together = data[4] & 0x7F;
  peer.port = *peer.engine.free_host_port();
  peer.host_isn = peer.engine.open_connection(peer.port, kPeerPort).seq;
  peer.engine.send_syn(peer.port);
  std::span<const std::uint8_t> rest(data + 5, size - 5);
  bool round_open = false;
  for (std::size_t index = 0; rest.size() >= kOpSize; ++index) {
    const auto op = rest.first(kOpSize);
    rest = rest.subspan(kOpSize);
    round_open = (together >> (index % 7) & 1) != 0;
    apply(peer, op, rest, round_open);
    if (!round_open) drain_and_check(peer, std::uint64_t{op[10]} << 14);
  }
  if (round_open) {
    peer.engine.service_connections(peer.now);
    drain_and_check(peer, 0);
  }
  return 0;
}
