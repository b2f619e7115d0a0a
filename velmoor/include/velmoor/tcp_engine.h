// The stack's TCP engine: one endpoint's TCP connections and UDP sockets, and the state machine that runs them.
//
// The engine does no I/O and reads no clock: every operation gets the current instant, and every packet it sends
// is appended whole to its outbox, which the stack's task writes to the transport in order. So a packet write can
// never be torn, and the engine can be driven in tests on a made-up clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmoor/block_pool.h"
#include "velmoor/byte_queue.h"
#include "velmoor/error.h"
#include "velmoor/ip_input.h"
#include "velmoor/outbox.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/packets/wire.h"
#include "velmoor/receive_buffer.h"

namespace velmoor {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The window of the SYN, which is never scaled.
inline constexpr std::uint16_t kSynWindow = 0xFFFE;
inline constexpr std::uint8_t kWindowScaleShift = 8;
inline constexpr std::uint8_t kHopLimit = 255;
inline constexpr std::chrono::milliseconds kRetransmitBase{200};
// The retransmission count after which the oldest segment's next timeout gives the connection up.
inline constexpr std::uint32_t kMaxRetransmissions = 5;
// From a segment's first sending to the give-up: 200 + 400 + 800 + 1600 + 3200 + 6400 ms.
inline constexpr std::chrono::milliseconds kGiveUpTime{12600};
// Received bytes kept ahead of a gap, per connection.
inline constexpr std::size_t kOutOfOrderLimit = 4 << 20;
// Ranges of bytes kept ahead of gaps, per connection: every other full segment of a window at MTU 1500 lost, and
// a bound on what tiny segments ahead of as many gaps cost in the set of ranges.
inline constexpr std::size_t kOutOfOrderRanges = 4096;
// The bytes a connection takes from its peer before its reader has taken them: the window it advertises is what
// is left of this, so a peer that sends faster than the host reads is held back.
inline constexpr std::size_t kReceiveWindow = 4 << 20;
// Bytes written to a connection and not yet sent, beyond which a write waits.
inline constexpr std::size_t kSendQueueLimit = 4 << 20;
// Bytes an engine's send queues hold together, sent or not, shared out equally among the connections that have
// bytes queued: a write also waits while its connection holds its share or more. Many streams at once then keep a
// few megabytes queued between them, in blocks their acknowledged bytes free, instead of each its own
// kSendQueueLimit in fresh memory. It is at least kSendQueueLimit and a full flight, so that a connection alone is
// held by kSendQueueLimit only, as is one sharing the engine with one more that holds no more than its share.
inline constexpr std::size_t kSharedSendQueue = 8 << 20;
// The share no connection goes below, however many hold bytes: enough for a flight at the peer's pace, and what a
// writer that writes ahead of what it reads may count on being taken besides what the peer takes in.
inline constexpr std::size_t kSendQueueFloor = 256 << 10;

struct ConnectionState {
  enum class Phase : std::uint8_t { SynSent, Established, Closed };
  Phase phase = Phase::SynSent;
  ErrorKind closed_by = ErrorKind::Other;  // why it closed: ConnectionReset, UnexpectedEof or TimedOut

  static ConnectionState closed(ErrorKind kind) { return {Phase::Closed, kind}; }
  bool is_closed() const { return phase == Phase::Closed; }
  bool operator==(const ConnectionState&) const = default;
};

// A data segment sent and not yet acknowledged. Its bytes stay at the front of the connection's send queue until
// it is, so a retransmission copies them from there and a first sending needs no copy of its own.
struct UnackedSegment {
  Instant sent;
  std::uint32_t sequence_number = 0;
  std::size_t length = 0;
  std::uint32_t retries = 0;
};

// The probing of a peer's closed window, on the retransmission timer's schedule: the peer answers each probe with
// its window, so a lost window update cannot stall the connection for ever.
struct WindowProbe {
  Instant since;  // the last probe, or when the window was found closed
  std::uint32_t sent = 0;
  std::uint32_t unanswered = 0;  // probes since the peer last sent a segment
};

struct TcpConnection {
  TcpConnection(std::uint16_t host_port, std::uint16_t peer_port, std::uint32_t initial_seq, BlockPool send_blocks)
      : host_port(host_port), peer_port(peer_port), seq(initial_seq), send_queue(std::move(send_blocks)) {}

  std::uint16_t host_port;
  std::uint16_t peer_port;
  std::uint32_t seq;               // next byte to send
  std::uint32_t expected_seq = 0;  // next byte expected from the peer
  ConnectionState state;
  // Bytes from the peer not yet delivered: in order, then those ahead of gaps.
  ReceiveBuffer receive_buffer;
  std::uint64_t consumed = 0;  // of the in-order bytes, those its reader has taken, as far as the task has learnt
  ByteQueue send_queue;        // the unacknowledged bytes (as many as bytes_in_flight), then those not yet sent
  std::deque<UnackedSegment> unacked;
  std::uint64_t bytes_in_flight = 0;
  std::uint32_t peer_window = 0;  // scaled
  std::optional<std::uint8_t> window_scale;
  // Set once its stream has gone while bytes were still to send: the FIN waits until they are acknowledged.
  std::optional<Instant> closing_since;
  // Set while the peer's window is closed with bytes waiting and none in flight.
  std::optional<WindowProbe> probe;

  // In-order bytes so far: the stream offset of expected_seq.
  std::uint64_t received() const { return receive_buffer.in_order_end(); }
  // Room for more bytes from the peer: the receive window.
  std::size_t receive_room() const {
    return kReceiveWindow - static_cast<std::size_t>(std::min<std::uint64_t>(received() - consumed, kReceiveWindow));
  }
  // Bytes written and not yet sent.
  std::size_t unsent() const { return send_queue.size() - static_cast<std::size_t>(bytes_in_flight); }
};

struct UdpDatagram {
  packets::Bytes payload;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;

  bool operator==(const UdpDatagram&) const = default;
};

class TcpEngine {
 public:
  // Both addresses must be of one IP version (std::invalid_argument otherwise).
  TcpEngine(packets::IpAddress host_ip, packets::IpAddress peer_ip);

  const packets::IpAddress& host_ip() const { return host_ip_; }
  const packets::IpAddress& peer_ip() const { return peer_ip_; }
  IpVersion ip_version() const;

  // The largest TCP payload per segment: 1220, or the tunnel's MTU - 60.
  std::size_t mss = 1220;
  // The cap on a connection's unacknowledged bytes.
  std::size_t max_in_flight = 0x100000;

  // A free host port from the dynamic range 49152-65535 (never 0), or AddrInUse when all are taken. A held port is
  // taken.
  std::expected<std::uint16_t, std::error_code> free_host_port();
  // Keeps a port from being drawn again once its connection is gone, while the stream that had it may still send
  // commands naming it (a write, its close): a new connection on the port would take them as its own.
  void hold_port(std::uint16_t host_port) { held_ports_.insert(host_port); }
  void release_port(std::uint16_t host_port) { held_ports_.erase(host_port); }
  // Inserts a new connection in SynSent with a random initial sequence number.
  const TcpConnection& open_connection(std::uint16_t host_port, std::uint16_t peer_port);
  // The connection on a host port, for a look at its state; null when there is none.
  const TcpConnection* connection(std::uint16_t host_port) const;
  // Forgets a connection without a segment to the peer: one that never got established.
  void drop_connection(std::uint16_t host_port);

  std::error_code send_syn(std::uint16_t host_port);
  // The pool the connections' send queues keep their bytes in, for writes to fill.
  const BlockPool& send_blocks() const { return send_blocks_; }
  // Appends written bytes to the connection's send queue; the next service pass sends them. NotConnected for an
  // unknown port.
  std::error_code queue_send(std::uint16_t host_port, WrittenBytes bytes);
  // Whether the connection holds kSendQueueLimit or more bytes not yet sent, or its share of kSharedSendQueue or
  // more bytes queued (false for an unknown port).
  bool send_queue_full(std::uint16_t host_port) const;
  // The in-order bytes received since the last call, for the connection's reader.
  packets::Bytes take_received(std::uint16_t host_port);
  // The connection's reader has taken `total` bytes so far: the receive window opens by what it took, and a peer
  // held back by a small window learns at once that it has opened.
  void reader_consumed(std::uint16_t host_port, std::uint64_t total);
  // The retransmission check, then queued data as far as windows and flight cap allow, a few segments per
  // connection in turn, until `new_bytes` of it are sent (the last segment may pass it), and the FINs of closing
  // connections whose data is all acknowledged. True when the budget held back data that could have gone.
  bool service_connections(Instant now, std::size_t new_bytes = SIZE_MAX);
  // The earliest instant at which service_connections has something to do that no segment or command brings
  // about (a retransmission, a window probe, a give-up); nothing while there is none.
  std::optional<Instant> next_timer() const;
  void process_tcp_segment(const packets::TcpPacket& segment);
  // TCP and UDP input of one framed packet; anything else is dropped.
  void receive_packet(const IpPacket& packet);
  std::error_code send_ack(std::uint16_t host_port);
  // Sends FIN|ACK and forgets the connection. An established connection with bytes still to send keeps them
  // going first, until they are acknowledged or the give-up time has passed. NotConnected for an unknown port.
  std::error_code close_connection(std::uint16_t host_port, Instant now);
  std::expected<ConnectionState, std::error_code> connection_state(std::uint16_t host_port) const;

  // Packets to write to the transport, oldest first, taken by the caller. The engine goes on with `spare`,
  // emptied: a caller that hands back an outbox it has written reuses its buffer.
  Outbox take_outbox(Outbox spare = {}) {
    spare.clear();
    return std::exchange(outbox_, std::move(spare));
  }

  std::uint16_t udp_bind(std::uint16_t port);
  void udp_close(std::uint16_t port);
  void udp_receive(packets::ByteView datagram);
  void udp_send(std::uint16_t host_port, std::uint16_t peer_port, packets::ByteView payload);
  // The datagrams received for bound ports since the last call, oldest first per port.
  std::vector<UdpDatagram> take_datagrams();

 private:
  TcpConnection* find(std::uint16_t host_port);
  // The new data the connection may send now, as far as windows and flight cap allow: 0 when it has none or may not.
  std::size_t sendable_bytes(const TcpConnection& connection) const;
  // The size of the next segment of new data the connection may send now: 0 when it has none or may not.
  std::size_t sendable(const TcpConnection& connection) const { return std::min(sendable_bytes(connection), mss); }
  void send_data_segment(TcpConnection& connection, std::size_t size, Instant now);
  // Sends new data of every connection that may, in turns; true when the budget ran out first.
  bool flush_connections(Instant now, std::size_t budget);
  void retransmit_check(Instant now);
  // Sends a zero-window probe where one is due; gives a connection up after the unanswered ones.
  void probe_check(Instant now);
  // Sends a segment whose payload is the `length` bytes at `queue_offset` of the connection's send queue, built in
  // place in its packet.
  void send_segment(const TcpConnection& connection, packets::TcpFlags flags, std::uint32_t sequence_number,
                    packets::ByteView options, std::size_t queue_offset = 0, std::size_t length = 0);
  // The window field of a segment: the receive room, scaled.
  static std::uint16_t window_field(const TcpConnection& connection);
  // Appends a packet with room for `size` bytes after its IP header to the outbox and returns that room.
  std::span<std::uint8_t> add_ip_packet(std::uint8_t protocol, std::size_t size);
  void process_segment(const packets::TcpPacket& header, packets::ByteView payload);
  // A reset in answer to a segment (with `length` bytes of payload) that no connection of ours takes: it carries
  // the number the segment acknowledged, or, when it acknowledged nothing, acknowledges the segment.
  void send_reset(const packets::TcpPacket& segment, std::size_t length);
  // Whether `packet` is a plain ACK of this connection (no data, no options) that acknowledges less than the
  // connection would now.
  bool is_superseded_ack(packets::ByteView packet, const TcpConnection& connection) const;
  void finish_closing(std::uint16_t host_port, Instant now);
  // Whether a reset is the peer's own and not a blind guess: it must hit the next expected byte exactly (or
  // acknowledge the SYN, before the connection is established).
  static bool reset_acceptable(const TcpConnection& connection, const packets::TcpPacket& segment);
  void append_in_order(TcpConnection& connection, packets::ByteView payload);
  void keep_out_of_order(TcpConnection& connection, std::uint32_t sequence_number, packets::ByteView payload);
  // The SACK option for the bytes kept ahead of gaps (at most three ranges), or nothing.
  packets::Bytes sack_option(const TcpConnection& connection) const;

  packets::IpAddress host_ip_;
  packets::IpAddress peer_ip_;
  std::mt19937 random_;
  BlockPool send_blocks_;
  std::unordered_map<std::uint16_t, TcpConnection> tcp_connections_;
  std::unordered_set<std::uint16_t> held_ports_;
  std::unordered_map<std::uint16_t, std::deque<UdpDatagram>> udp_sockets_;
  Outbox outbox_;
  std::size_t flush_turn_ = 0;  // turns taken so far: where the next pass starts its turns
};

}  // namespace velmoor
