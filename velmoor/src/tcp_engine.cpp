#include "velmoor/tcp_engine.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/log/log.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"
#include "velmoor/packets/udp.h"

namespace velmoor {
namespace {

constexpr std::string_view kLogTarget = "velmoor::adapter";
constexpr std::uint16_t kDynamicPortStart = 49152;
// The new data a connection sends in one turn of a pass: at least one segment, four at MTU 16000.
constexpr std::size_t kTurnBytes = 64 * 1024;

// a is at or after b in sequence space, with wrapping.
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// The retransmission timeout after `n` resendings: doubled each time, up to 64 times the first.
std::chrono::milliseconds backoff(std::uint32_t n) { return kRetransmitBase * (1u << std::min<std::uint32_t>(n, 6)); }

std::vector<std::uint16_t> ports_of(const std::unordered_map<std::uint16_t, TcpConnection>& table) {
  std::vector<std::uint16_t> ports;
  ports.reserve(table.size());
  for (const auto& [port, connection] : table) ports.push_back(port);
  return ports;
}

}  // namespace

TcpEngine::TcpEngine(packets::IpAddress host_ip, packets::IpAddress peer_ip)
    : host_ip_(host_ip), peer_ip_(peer_ip), random_(std::random_device{}()) {
  if (host_ip_.index() != peer_ip_.index()) throw std::invalid_argument("host and peer of different IP versions");
}

IpVersion TcpEngine::ip_version() const {
  return std::holds_alternative<packets::Ipv4Address>(host_ip_) ? IpVersion::V4 : IpVersion::V6;
}

TcpConnection* TcpEngine::find(std::uint16_t host_port) {
  const auto it = tcp_connections_.find(host_port);
  return it == tcp_connections_.end() ? nullptr : &it->second;
}

std::expected<std::uint16_t, std::error_code> TcpEngine::free_host_port() {
  constexpr std::uint32_t kRange = 0x10000 - kDynamicPortStart;
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, kRange - 1)(random_);
  for (std::uint32_t i = 0; i < kRange; ++i) {
    const auto port = static_cast<std::uint16_t>(kDynamicPortStart + (start + i) % kRange);
    if (!tcp_connections_.contains(port) && !held_ports_.contains(port)) return port;
  }
  return std::unexpected(make_error(ErrorKind::AddrInUse));
}

const TcpConnection& TcpEngine::open_connection(std::uint16_t host_port, std::uint16_t peer_port) {
  return tcp_connections_.insert_or_assign(host_port, TcpConnection(host_port, peer_port, random_(), send_blocks_))
      .first->second;
}

const TcpConnection* TcpEngine::connection(std::uint16_t host_port) const {
  const auto it = tcp_connections_.find(host_port);
  return it == tcp_connections_.end() ? nullptr : &it->second;
}

void TcpEngine::drop_connection(std::uint16_t host_port) { tcp_connections_.erase(host_port); }

std::error_code TcpEngine::queue_send(std::uint16_t host_port, WrittenBytes bytes) {
  auto* connection = find(host_port);
  if (!connection) return make_error(ErrorKind::NotConnected, ErrorText::NotConnected);
  std::visit([connection](auto& written) { connection->send_queue.append(std::move(written)); }, bytes);
  return {};
}

bool TcpEngine::send_queue_full(std::uint16_t host_port) const {
  const auto* found = connection(host_port);
  if (!found) return false;
  if (found->unsent() >= kSendQueueLimit) return true;
  const auto sharing = static_cast<std::size_t>(
      std::ranges::count_if(tcp_connections_, [](const auto& entry) { return !entry.second.send_queue.empty(); }));
  return found->send_queue.size() >= std::max(kSendQueueFloor, kSharedSendQueue / std::max<std::size_t>(sharing, 1));
}

packets::Bytes TcpEngine::take_received(std::uint16_t host_port) {
  auto* connection = find(host_port);
  return connection ? connection->receive_buffer.take() : packets::Bytes{};
}

void TcpEngine::reader_consumed(std::uint16_t host_port, std::uint64_t total) {
  auto* connection = find(host_port);
  if (!connection) return;
  const bool window_was_small = connection->receive_room() < kReceiveWindow / 2;
  connection->consumed = std::clamp(total, connection->consumed, connection->received());
  if (window_was_small && connection->state.phase == ConnectionState::Phase::Established) send_ack(host_port);
}

std::span<std::uint8_t> TcpEngine::add_ip_packet(std::uint8_t protocol, std::size_t size) {
  const auto* host = std::get_if<packets::Ipv4Address>(&host_ip_);
  const std::size_t header = host ? packets::kIpv4HeaderSize : packets::kIpv6HeaderSize;
  const auto packet = outbox_.add(header + size);
  try {
    if (host) {
      packets::ipv4_write_header(packet, *host, std::get<packets::Ipv4Address>(peer_ip_), protocol, kHopLimit);
    } else {
      packets::ipv6_write_header(packet, std::get<packets::Ipv6Address>(host_ip_),
                                 std::get<packets::Ipv6Address>(peer_ip_), protocol, kHopLimit);
    }
  } catch (...) {
    outbox_.pop_back();
    throw;
  }
  return std::span(packet).subspan(header);
}

void TcpEngine::send_segment(const TcpConnection& connection, packets::TcpFlags flags, std::uint32_t sequence_number,
                             packets::ByteView options, std::size_t queue_offset, std::size_t length) {
  const std::size_t header = packets::tcp_header_length(options);
  const auto segment = add_ip_packet(packets::kProtocolTcp, header + length);
  packets::ChecksumSum payload_sum;
  connection.send_queue.copy(queue_offset, segment.subspan(header), payload_sum);
  packets::tcp_write_header(segment, host_ip_, peer_ip_, connection.host_port, connection.peer_port, sequence_number,
                            connection.expected_seq, flags, flags.syn ? kSynWindow : window_field(connection), options,
                            payload_sum);
}

std::uint16_t TcpEngine::window_field(const TcpConnection& connection) {
  // Scaling holds both ways only when the peer's SYN-ACK offered it too.
  const std::uint8_t shift = connection.window_scale ? kWindowScaleShift : 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(connection.receive_room() >> shift, 0xFFFF));
}

std::error_code TcpEngine::send_syn(std::uint16_t host_port) {
  const auto* connection = find(host_port);
  if (!connection) return make_error(ErrorKind::NotConnected, ErrorText::NotConnected);
  // The MSS, or the peer falls back to 536-byte segments; window scale; and SACK-permitted, so that a peer told
  // which bytes arrived ahead of a gap resends only the gaps: without it every loss the peer suffers ends in its
  // backed-off retransmission timer.
  const auto options = packets::tcp_options_emit({.mss = static_cast<std::uint16_t>(std::min<std::size_t>(mss, 0xFFFF)),
                                                  .window_scale = kWindowScaleShift,
                                                  .sack_permitted = true});
  // The acknowledgment number is still 0: nothing has come from the peer yet.
  send_segment(*connection, packets::TcpFlags{.syn = true}, connection->seq, options);
  return {};
}

std::error_code TcpEngine::send_ack(std::uint16_t host_port) {
  const auto* connection = find(host_port);
  if (!connection) return make_error(ErrorKind::NotConnected, ErrorText::NotConnected);
  const auto sack = sack_option(*connection);
  // Segments that arrive together are answered together: a plain ACK still waiting in the outbox says less than
  // this one and goes. ACKs with SACK blocks or repeating a number stay, since the peer counts those.
  if (sack.empty() && !outbox_.empty() && is_superseded_ack(outbox_.back(), *connection)) outbox_.pop_back();
  send_segment(*connection, packets::TcpFlags{.ack = true}, connection->seq, sack);
  return {};
}

bool TcpEngine::is_superseded_ack(packets::ByteView packet, const TcpConnection& connection) const {
  namespace tcp = packets::tcp_field;
  const bool v4 = ip_version() == IpVersion::V4;
  const std::size_t ip_header = v4 ? packets::kIpv4HeaderSize : packets::kIpv6HeaderSize;
  const std::size_t protocol = v4 ? packets::ipv4_field::kProtocol : packets::ipv6_field::kNextHeader;
  if (packet.size() != ip_header + packets::kTcpHeaderSize || packet[protocol] != packets::kProtocolTcp) return false;
  const auto segment = packet.subspan(ip_header);
  return packets::load_be<std::uint16_t>(segment, tcp::kSourcePort).value() == connection.host_port &&
         packets::load_be<std::uint16_t>(segment, tcp::kDestinationPort).value() == connection.peer_port &&
         segment[tcp::kFlags] == packets::TcpFlags{.ack = true}.to_byte() &&
         packets::load_be<std::uint32_t>(segment, tcp::kSequenceNumber).value() == connection.seq &&
         at_or_after(connection.expected_seq,
                     packets::load_be<std::uint32_t>(segment, tcp::kAcknowledgmentNumber).value() + 1);
}

packets::Bytes TcpEngine::sack_option(const TcpConnection& connection) const {
  if (connection.receive_buffer.held().empty()) return {};
  // Stream offsets ahead of the next expected byte, as sequence numbers.
  const auto sequence_of = [&connection](std::uint64_t offset) {
    return connection.expected_seq + static_cast<std::uint32_t>(offset - connection.received());
  };
  packets::TcpOptions options;
  for (const auto& [begin, end] : connection.receive_buffer.reported_ranges())
    options.sack.push_back({sequence_of(begin), sequence_of(end)});
  return packets::tcp_options_emit(options);
}

bool TcpEngine::service_connections(Instant now, std::size_t new_bytes) {
  retransmit_check(now);
  probe_check(now);
  const bool held = flush_connections(now, new_bytes);
  for (const auto port : ports_of(tcp_connections_)) finish_closing(port, now);
  return held;
}

std::optional<Instant> TcpEngine::next_timer() const {
  std::optional<Instant> next;
  const auto consider = [&next](Instant due) { next = next ? std::min(*next, due) : due; };
  for (const auto& [port, connection] : tcp_connections_) {
    if (connection.closing_since) consider(*connection.closing_since + kGiveUpTime);
    if (connection.state.is_closed()) continue;
    if (!connection.unacked.empty()) {
      const auto& oldest = connection.unacked.front();
      consider(oldest.sent + backoff(oldest.retries));
    }
    if (connection.probe) consider(connection.probe->since + backoff(connection.probe->sent));
  }
  return next;
}

std::size_t TcpEngine::sendable_bytes(const TcpConnection& connection) const {
  if (connection.state.is_closed()) return 0;
  const std::uint64_t unsent = connection.send_queue.size() - connection.bytes_in_flight;
  const std::uint64_t limit = std::min<std::uint64_t>(connection.peer_window, max_in_flight);
  if (unsent == 0 || connection.bytes_in_flight >= limit) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit - connection.bytes_in_flight, unsent));
}

void TcpEngine::send_data_segment(TcpConnection& connection, std::size_t size, Instant now) {
  LOG_TRACE(kLogTarget, "psh {} bytes on hp={}", size, connection.host_port);
  send_segment(connection, packets::TcpFlags{.ack = true, .psh = true}, connection.seq, {},
               static_cast<std::size_t>(connection.bytes_in_flight), size);
  connection.bytes_in_flight += size;
  connection.unacked.push_back(UnackedSegment{now, connection.seq, size, 0});
  connection.seq += static_cast<std::uint32_t>(size);
}

bool TcpEngine::flush_connections(Instant now, std::size_t budget) {
  std::vector<TcpConnection*> turns;
  std::size_t ready = 0;
  for (auto& [port, connection] : tcp_connections_) {
    const std::size_t bytes = sendable_bytes(connection);
    if (std::min(bytes, mss) == 0) continue;
    turns.push_back(&connection);
    ready += bytes;
  }
  if (turns.empty()) return false;
  if (budget == 0) return true;
  // The pass's segments are built into room made for all of them at once (the last may pass the budget by a
  // segment, and each connection's last may be short).
  const std::size_t payload = ready <= budget ? ready : std::min(ready, budget + mss);
  const std::size_t ip_header = ip_version() == IpVersion::V4 ? packets::kIpv4HeaderSize : packets::kIpv6HeaderSize;
  outbox_.reserve(payload + (payload / mss + turns.size()) * (ip_header + packets::kTcpHeaderSize));
  // A pass goes on with the turns where the last one stopped, so that a budget that runs out favours none of them.
  std::rotate(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(flush_turn_ % turns.size()), turns.end());
  std::size_t sent = 0;
  while (!turns.empty()) {
    for (auto turn = turns.begin(); turn != turns.end();) {
      const std::size_t size = sendable(**turn);
      if (size == 0) {
        turn = turns.erase(turn);
        continue;
      }
      if (sent >= budget) return true;
      // A turn sends a few segments back to back, up to kTurnBytes, as a peer takes them best: it wakes its reader
      // once for them, not once for every segment as strict turns of one segment would have it.
      std::size_t turn_bytes = 0;
      for (std::size_t next = size; next > 0 && (turn_bytes == 0 || turn_bytes + next <= kTurnBytes) && sent < budget;
           next = sendable(**turn)) {
        send_data_segment(**turn, next, now);
        turn_bytes += next;
        sent += next;
      }
      ++flush_turn_;
      ++turn;
    }
  }
  return false;
}

void TcpEngine::retransmit_check(Instant now) {
  for (const auto port : ports_of(tcp_connections_)) {
    auto* connection = find(port);
    // A closed connection has nothing more to send; one that gave up is left to the task, logged once.
    if (!connection || connection->unacked.empty() || connection->state.is_closed()) continue;
    auto& oldest = connection->unacked.front();
    const auto timeout = backoff(oldest.retries);
    if (now - oldest.sent < timeout) continue;
    if (oldest.retries >= kMaxRetransmissions) {
      LOG_WARN(kLogTarget, "hp={} timed out after {} retransmissions; closing", port, kMaxRetransmissions);
      connection->state = ConnectionState::closed(ErrorKind::TimedOut);
      continue;
    }
    LOG_DEBUG(kLogTarget, "retransmitting {} bytes for hp={}", oldest.length, port);
    ++oldest.retries;
    oldest.sent = now;
    // The oldest segment's bytes are the first of the send queue.
    send_segment(*connection, packets::TcpFlags{.ack = true, .psh = true}, oldest.sequence_number, {}, 0,
                 oldest.length);
  }
}

void TcpEngine::probe_check(Instant now) {
  for (const auto port : ports_of(tcp_connections_)) {
    auto* connection = find(port);
    if (!connection) continue;
    const bool window_closed = connection->state.phase == ConnectionState::Phase::Established &&
                               connection->peer_window == 0 && connection->bytes_in_flight == 0 &&
                               !connection->send_queue.empty();
    if (!window_closed) {
      connection->probe.reset();
      continue;
    }
    if (!connection->probe) {
      connection->probe = WindowProbe{now};
      continue;
    }
    auto& probe = *connection->probe;
    if (now - probe.since < backoff(probe.sent)) continue;
    if (probe.unanswered >= kMaxRetransmissions) {
      LOG_WARN(kLogTarget, "hp={} timed out after {} window probes; closing", port, kMaxRetransmissions);
      connection->state = ConnectionState::closed(ErrorKind::TimedOut);
      connection->probe.reset();
      continue;
    }
    LOG_DEBUG(kLogTarget, "probing the closed window of hp={}", port);
    ++probe.sent;
    ++probe.unanswered;
    probe.since = now;
    // A byte the peer has had already: it drops it and answers with an ACK that carries its window.
    send_segment(*connection, packets::TcpFlags{.ack = true}, connection->seq - 1, {});
  }
}

bool TcpEngine::reset_acceptable(const TcpConnection& connection, const packets::TcpPacket& segment) {
  if (connection.state.phase == ConnectionState::Phase::SynSent)
    return segment.flags.ack && segment.acknowledgment_number == connection.seq + 1;
  return segment.sequence_number == connection.expected_seq;
}

void TcpEngine::process_tcp_segment(const packets::TcpPacket& segment) { process_segment(segment, segment.payload); }

void TcpEngine::send_reset(const packets::TcpPacket& segment, std::size_t length) {
  const auto out = add_ip_packet(packets::kProtocolTcp, packets::kTcpHeaderSize);
  if (segment.flags.ack) {
    packets::tcp_write_header(out, host_ip_, peer_ip_, segment.destination_port, segment.source_port,
                              segment.acknowledgment_number, 0, packets::TcpFlags{.rst = true}, 0, {});
    return;
  }
  const auto covered = static_cast<std::uint32_t>(length) + (segment.flags.syn ? 1 : 0) + (segment.flags.fin ? 1 : 0);
  packets::tcp_write_header(out, host_ip_, peer_ip_, segment.destination_port, segment.source_port, 0,
                            segment.sequence_number + covered, packets::TcpFlags{.ack = true, .rst = true}, 0, {});
}

void TcpEngine::process_segment(const packets::TcpPacket& segment, packets::ByteView payload) {
  auto* connection = find(segment.destination_port);
  // A host port drawn again may meet the peer's old connection on it from another of its ports: that one is not
  // this connection.
  if (connection && connection->peer_port != segment.source_port) connection = nullptr;
  if (!connection) {
    // A connection forgotten after our FIN, or given up before it was established, ends at the peer too: its FIN,
    // its data or a late SYN-ACK gets a reset, as a closed port answers, so that the peer does not keep
    // resending for minutes (and answer a later SYN on the same ports with its old numbers). A bare ACK, that of
    // our FIN, needs no answer.
    if (!segment.flags.rst && (segment.flags.syn || segment.flags.fin || !payload.empty()))
      send_reset(segment, payload.size());
    return;
  }
  const std::uint16_t port = segment.destination_port;

  // A reset is looked at before anything else it carries, so that a forged one changes nothing.
  if (segment.flags.rst) {
    if (!reset_acceptable(*connection, segment)) {
      LOG_DEBUG(kLogTarget, "RST with seq={} expected={} on hp={} ignored", segment.sequence_number,
                connection->expected_seq, port);
      // The ACK tells a peer that did reset which number its reset must carry.
      if (connection->state.phase != ConnectionState::Phase::SynSent) send_ack(port);
      return;
    }
    LOG_WARN(kLogTarget, "RST on hp={}", port);
    connection->state = ConnectionState::closed(ErrorKind::ConnectionReset);
    return;
  }
  // An ACK of something other than our SYN: the peer still has an old connection on these ports and answered the
  // SYN from it. The reset ends that one, and the next SYN gets through.
  if (connection->state.phase == ConnectionState::Phase::SynSent && segment.flags.ack &&
      segment.acknowledgment_number != connection->seq + 1) {
    send_reset(segment, payload.size());
    return;
  }
  // An ACK of bytes never sent is no answer to this connection (one from the peer's old connection on the same
  // ports, still on its way): it must not release bytes still unacknowledged. Our ACK says where we stand.
  if (connection->state.phase == ConnectionState::Phase::Established && segment.flags.ack &&
      !at_or_after(connection->seq, segment.acknowledgment_number)) {
    LOG_DEBUG(kLogTarget, "ACK of unsent bytes ack={} next={} on hp={} dropped", segment.acknowledgment_number,
              connection->seq, port);
    send_ack(port);
    return;
  }
  if (connection->probe) connection->probe->unanswered = 0;

  if (segment.flags.ack) {
    while (!connection->unacked.empty()) {
      const auto& oldest = connection->unacked.front();
      const auto end = oldest.sequence_number + static_cast<std::uint32_t>(oldest.length);
      if (!at_or_after(segment.acknowledgment_number, end)) break;
      connection->bytes_in_flight -= std::min<std::uint64_t>(connection->bytes_in_flight, oldest.length);
      connection->send_queue.pop_front(oldest.length);
      connection->unacked.pop_front();
    }
  }
  if (!segment.flags.syn)
    connection->peer_window = std::uint32_t{segment.window} << connection->window_scale.value_or(0);

  switch (connection->state.phase) {
    case ConnectionState::Phase::Closed:
      LOG_TRACE(kLogTarget, "packet received on errored connection hp={}", port);
      return;
    case ConnectionState::Phase::SynSent:
      if (!segment.flags.syn || !segment.flags.ack) return;
      connection->expected_seq = segment.sequence_number + 1;
      connection->seq += 1;
      connection->state = {ConnectionState::Phase::Established};
      connection->window_scale = packets::tcp_options_parse(segment.options).window_scale;
      connection->peer_window = segment.window;
      send_ack(port);
      return;
    case ConnectionState::Phase::Established: break;
  }

  bool ack_owed = false;
  const auto length = static_cast<std::uint32_t>(payload.size());
  if (length > 0 && segment.sequence_number == connection->expected_seq) {
    // Only what fits the window is taken; a peer that sends beyond it (a probe of a closed window, for one)
    // learns the window from the ACK.
    const auto taken = payload.first(std::min<std::size_t>(payload.size(), connection->receive_room()));
    if (taken.size() < payload.size())
      LOG_DEBUG(kLogTarget, "{} bytes beyond the window on hp={}", payload.size() - taken.size(), port);
    append_in_order(*connection, taken);
    ack_owed = true;
  } else if (length > 0 && !at_or_after(segment.sequence_number, connection->expected_seq)) {
    LOG_DEBUG(kLogTarget, "duplicate data seq={} expected={} hp={}", segment.sequence_number, connection->expected_seq,
              port);
    ack_owed = true;
  } else if (length > 0) {
    // Kept, and answered at once with a duplicate ACK: the peer then resends the one missing segment instead of
    // everything after it, and without waiting for its retransmission timer, which backs off with every loss.
    LOG_DEBUG(kLogTarget, "out-of-order seq={} expected={} hp={}", segment.sequence_number, connection->expected_seq,
              port);
    keep_out_of_order(*connection, segment.sequence_number, payload);
    ack_owed = true;
  } else if (!segment.flags.fin && segment.sequence_number + 1 == connection->expected_seq) {
    LOG_DEBUG(kLogTarget, "keep-alive on hp={}", port);
    ack_owed = true;
  }
  // A FIN counts only in order, right after every byte before it; one ahead of missing data must not end the
  // stream early, so it is dropped and comes again with the retransmitted data.
  if (segment.flags.fin && segment.sequence_number + length == connection->expected_seq) {
    connection->expected_seq += 1;
    connection->state = ConnectionState::closed(ErrorKind::UnexpectedEof);
    ack_owed = true;
  }
  if (ack_owed) send_ack(port);
}

void TcpEngine::append_in_order(TcpConnection& connection, packets::ByteView payload) {
  const std::uint64_t before = connection.received();
  // Whatever was kept ahead of the gap now follows on.
  connection.receive_buffer.store(before, payload, kOutOfOrderRanges);
  connection.expected_seq += static_cast<std::uint32_t>(connection.received() - before);
}

void TcpEngine::keep_out_of_order(TcpConnection& connection, std::uint32_t sequence_number, packets::ByteView payload) {
  const std::uint64_t offset = connection.received() + (sequence_number - connection.expected_seq);
  if (connection.receive_buffer.held_bytes() + payload.size() > kOutOfOrderLimit ||
      offset + payload.size() - connection.received() > connection.receive_room())
    return;
  connection.receive_buffer.store(offset, payload, kOutOfOrderRanges);
}

void TcpEngine::receive_packet(const IpPacket& packet) {
  switch (packet.protocol) {
    case packets::kProtocolTcp:
      // A segment too short for its header is dropped by itself: one bad segment must not end the tunnel.
      if (auto segment = packets::tcp_parse_view(packet.payload)) process_segment(segment->header, segment->payload);
      return;
    case packets::kProtocolUdp: udp_receive(packet.payload); return;
    default: return;
  }
}

std::error_code TcpEngine::close_connection(std::uint16_t host_port, Instant now) {
  auto* connection = find(host_port);
  if (!connection || connection->closing_since) return make_error(ErrorKind::NotConnected, ErrorText::NotConnected);
  const bool data_left = !connection->send_queue.empty();  // unacknowledged or not yet sent
  if (connection->state.phase == ConnectionState::Phase::Established && data_left) {
    connection->closing_since = now;
    return {};
  }
  const TcpConnection removed = std::move(*connection);
  tcp_connections_.erase(host_port);
  send_segment(removed, packets::TcpFlags{.ack = true, .fin = true}, removed.seq, {}, {});
  return {};
}

void TcpEngine::finish_closing(std::uint16_t host_port, Instant now) {
  auto* connection = find(host_port);
  if (!connection || !connection->closing_since) return;
  const bool done = connection->send_queue.empty();
  if (!done && !connection->state.is_closed() && now - *connection->closing_since < kGiveUpTime) return;
  const TcpConnection removed = std::move(*connection);
  tcp_connections_.erase(host_port);
  send_segment(removed, packets::TcpFlags{.ack = true, .fin = true}, removed.seq, {}, {});
}

std::expected<ConnectionState, std::error_code> TcpEngine::connection_state(std::uint16_t host_port) const {
  const auto it = tcp_connections_.find(host_port);
  if (it == tcp_connections_.end())
    return std::unexpected(make_error(ErrorKind::NotConnected, ErrorText::NotConnected));
  return it->second.state;
}

std::uint16_t TcpEngine::udp_bind(std::uint16_t port) {
  while (port == 0) {
    const auto drawn = static_cast<std::uint16_t>(random_());
    if (drawn > 1023 && !udp_sockets_.contains(drawn)) port = drawn;
  }
  udp_sockets_.try_emplace(port);
  return port;
}

void TcpEngine::udp_close(std::uint16_t port) { udp_sockets_.erase(port); }

void TcpEngine::udp_receive(packets::ByteView bytes) {
  auto datagram = packets::udp_parse(bytes);
  if (!datagram) return;
  const auto it = udp_sockets_.find(datagram->destination_port);
  if (it == udp_sockets_.end()) return;
  LOG_TRACE(kLogTarget, "udp {} bytes -> local port {}", datagram->payload.size(), datagram->destination_port);
  it->second.push_back(UdpDatagram{std::move(datagram->payload), datagram->source_port, datagram->destination_port});
}

std::vector<UdpDatagram> TcpEngine::take_datagrams() {
  std::vector<UdpDatagram> taken;
  for (auto& [port, queue] : udp_sockets_) {
    std::ranges::move(queue, std::back_inserter(taken));
    queue.clear();
  }
  return taken;
}

void TcpEngine::udp_send(std::uint16_t host_port, std::uint16_t peer_port, packets::ByteView payload) {
  const auto datagram = packets::udp_create(host_ip_, peer_ip_, host_port, peer_port, payload);
  std::ranges::copy(datagram, add_ip_packet(packets::kProtocolUdp, datagram.size()).begin());
}

}  // namespace velmoor
