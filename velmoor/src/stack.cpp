// The stack's task: one actor that owns the TCP engine and every connection. Around it run three helpers that touch
// no connection state: a persistent read loop that frames packets off the transport, a writer that writes whole
// packets in order, and a ticker for the actor's next timer. Everything reaches the actor as an event on one channel,
// so no operation is ever abandoned half-way and no packet write can be torn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/task.h"
#include "platform/core/error_of.h"
#include "platform/log/log.h"
#include "velmoor/handle.h"

namespace velmoor {
namespace {

using namespace std::chrono_literals;
using platform::async::UnboundedReceiver;
using platform::async::UnboundedSender;

constexpr std::string_view kLogTarget = "velmoor::adapter";
constexpr auto kSynRetry = 200ms;
constexpr auto kSynLimit = 10s;
// The SYN deadline is a strict limit: its tick comes just after it.
constexpr auto kTickSlack = 1ms;
// The most rounds of packets the writer takes into one gather write.
constexpr std::size_t kGatherLimit = 64;
// The writer takes rounds off its queue while it holds fewer bytes than this still to write, and counts them off
// the output queue as it takes them: what waits beyond them is what the output queue's limit bounds.
constexpr std::size_t kWriterHolds = 256 * 1024;
// Written outboxes kept for the actor to build later rounds in, so that their buffers are not made again.
constexpr std::size_t kSpareOutboxes = 4;
// New data the actor builds into packets ahead of the transport: about two of the writer's gather writes, so that
// the next is ready while one is written. Packets are built as the transport takes them, in outboxes that stay
// small and warm in the cache, rather than a megabyte per connection at once.
constexpr std::size_t kPacedBytes = 512 * 1024;

// Bytes of packets that the reader has queued and the actor not yet handled. Beyond it the reader drops what it
// reads, as a network interface drops what its queue cannot hold; TCP sends again what matters.
constexpr std::size_t kInputQueueLimit = 8 << 20;
// What a queued packet costs besides its payload.
constexpr std::size_t kPacketCost = sizeof(IpPacket) + 32;
// Bytes of packets that the actor has handed to the writer and the transport not yet taken. Beyond it the actor
// drops what it would send, as an interface drops what its transmit queue cannot hold: a transport that takes no
// writes while packets keep coming would otherwise collect an ACK for each of them. It is well above what the
// connections keep in flight (TcpEngine::max_in_flight each), so only a transport that stalls loses packets; TCP
// sends lost data again, and a later ACK says what a lost one said.
constexpr std::size_t kOutputQueueLimit = 16 << 20;
// What a queued outgoing packet costs besides its bytes: where it ends in its outbox.
constexpr std::size_t kOutgoingPacketCost = sizeof(std::size_t);

// The packets framed after one transport read, in order: one event per read rather than per packet.
struct Inbound {
  std::vector<IpPacket> packets;
  std::size_t cost = 0;
};
struct TransportFailed {
  std::error_code error;
};
struct Tick {};
// The writer has fallen below kPacedBytes still to write, after the actor held data back.
struct WriterReady {};
struct CommandsEnded {};
using Event = std::variant<AdapterCommand, Inbound, TransportFailed, Tick, WriterReady, CommandsEnded>;

using Transport = std::shared_ptr<PacketTransport>;

}  // namespace

// The handles' entry into the task's queue. Its end, when the last handle and stream are gone, is the task's end.
struct CommandSender::Shared {
  UnboundedSender<Event> events;
  BlockPool send_blocks;
  ~Shared() { events.send(CommandsEnded{}); }
};

bool CommandSender::send(AdapterCommand command) const { return shared_->events.send(std::move(command)); }

bool CommandSender::is_closed() const { return shared_->events.is_closed(); }

const BlockPool& CommandSender::send_blocks() const { return shared_->send_blocks; }

namespace {

// The bytes queued between two of the stack's coroutines, counted by both.
using QueuedBytes = std::shared_ptr<std::atomic<std::size_t>>;
// Outboxes the writer has written, handed back to the actor (both run on the stack's strand).
using SpareOutboxes = std::shared_ptr<std::vector<Outbox>>;
// How far the writer is behind the actor, and whether the actor waits for it to catch up (both on the strand).
struct WriterProgress {
  std::size_t unwritten = 0;  // bytes handed to the writer and not yet written
  bool ready_wanted = false;
};
using Progress = std::shared_ptr<WriterProgress>;

asio::awaitable<void> read_loop(Transport transport, IpVersion version, UnboundedSender<Event> events,
                                QueuedBytes queued) {
  auto input = std::make_unique<IpInput>(version);
  for (;;) {
    Inbound inbound;
    std::error_code framing;
    std::size_t dropped = 0;
    for (;;) {
      auto packet = input->next_packet();
      if (!packet) {
        framing = packet.error();
        break;
      }
      if (!*packet) break;
      const std::size_t cost = (*packet)->payload.size() + kPacketCost;
      if (queued->load() + inbound.cost + cost > kInputQueueLimit) {
        ++dropped;
        continue;
      }
      inbound.cost += cost;
      inbound.packets.push_back(std::move(**packet));
    }
    if (dropped > 0) LOG_DEBUG(kLogTarget, "input queue full: {} packets dropped", dropped);
    // The packets before a framing error are still received.
    if (!inbound.packets.empty()) {
      queued->fetch_add(inbound.cost);
      if (!events.send(std::move(inbound))) co_return;
    }
    if (framing) {
      events.send(TransportFailed{framing});
      co_return;
    }
    const auto n = co_await transport->read_some(input->free_space());
    if (!n && n.error() != asio::error::eof) {
      events.send(TransportFailed{n.error()});
      co_return;
    }
    if (!n || *n == 0) {
      events.send(TransportFailed{make_error(ErrorKind::UnexpectedEof, ErrorText::TransportClosed)});
      co_return;
    }
    input->commit(*n);
  }
}

using WriteReply = platform::async::OneshotSender<std::error_code>;

// The actor hands over each round's packets together, with the replies that wait for them to be written.
struct PacketBatch {
  Outbox packets;
  std::size_t cost = 0;  // as counted in the output queue
  std::vector<WriteReply> written;
};
// What a queued round costs besides its outbox's memory: the batch itself and the headers of its two allocations.
constexpr std::size_t kOutgoingRoundCost = sizeof(PacketBatch) + 32;

// Writes the rounds in order, those waiting together in one gather write, straight from the outboxes they were
// built in.
asio::awaitable<void> write_loop(Transport transport, UnboundedReceiver<PacketBatch> rounds,
                                 UnboundedSender<Event> events, QueuedBytes queued, SpareOutboxes spares,
                                 Progress progress) {
  std::deque<PacketBatch> waiting;
  std::size_t front_written = 0;  // bytes of the first waiting round already written
  std::size_t held = 0;           // bytes of the waiting rounds still to write
  const auto take = [&](PacketBatch round) {
    queued->fetch_sub(round.cost);
    held += round.packets.size();
    waiting.push_back(std::move(round));
  };
  std::vector<packets::ByteView> pieces;
  std::error_code failure;
  while (!failure) {
    if (waiting.empty()) {
      auto round = co_await rounds.receive();
      if (!round) break;
      take(std::move(*round));
    }
    while (held < kWriterHolds) {
      auto round = rounds.try_receive();
      if (!round) break;
      take(std::move(*round));
    }
    pieces.clear();
    for (std::size_t i = 0; i < waiting.size() && pieces.size() < kGatherLimit; ++i) {
      const auto bytes = waiting[i].packets.bytes().subspan(i == 0 ? front_written : 0);
      if (!bytes.empty()) pieces.push_back(bytes);
    }
    if (!pieces.empty()) {
      const auto n = co_await transport->write_gather(pieces);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        failure = make_error(ErrorKind::WriteZero);
        break;
      }
      front_written += *n;
      held -= *n;
      progress->unwritten -= std::min(progress->unwritten, *n);
      if (progress->ready_wanted && progress->unwritten < kPacedBytes) {
        progress->ready_wanted = false;
        events.send(WriterReady{});
      }
    }
    // Rounds written whole (and those without packets) are answered, and their outboxes go back.
    while (!waiting.empty() && front_written >= waiting.front().packets.size()) {
      auto& round = waiting.front();
      front_written -= round.packets.size();
      for (auto& answer : round.written) answer.send(std::error_code{});
      if (spares->size() < kSpareOutboxes) spares->push_back(std::move(round.packets));
      waiting.pop_front();
    }
  }
  if (failure) {
    // What was still to write is answered with the failure too.
    for (auto& round : waiting)
      for (auto& answer : round.written) answer.send(failure);
    events.send(TransportFailed{failure});
  }
  transport->close();
}

// The actor's one timer, armed by the actor for the next instant it has work due (a retransmission, a probe, a
// SYN to resend, a give-up) and left unarmed while there is none, so an idle stack never wakes. The ticker and the
// actor run on one strand.
struct Ticker {
  explicit Ticker(asio::any_io_executor executor) : timer(std::move(executor), Instant::max()) {}
  asio::steady_timer timer;
  bool stopped = false;
};

asio::awaitable<void> tick_loop(UnboundedSender<Event> events, std::shared_ptr<Ticker> ticker) {
  while (!ticker->stopped) {
    std::error_code ignored;  // a re-arming cancels the wait; the expiry tells whether the tick is due
    co_await ticker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (ticker->stopped || ticker->timer.expiry() > Clock::now()) continue;
    ticker->timer.expires_at(Instant::max());
    if (!events.send(Tick{})) break;
  }
}

struct PendingConnect {
  std::uint16_t host_port;
  Instant started;
  Instant last_syn;
  platform::async::OneshotSender<ConnectReply> reply;
};

class StackTask {
 public:
  StackTask(TcpEngine engine, UnboundedReceiver<Event> events, UnboundedSender<PacketBatch> writer,
            std::shared_ptr<Ticker> ticker, QueuedBytes queued_input, QueuedBytes queued_output, SpareOutboxes spares,
            Progress progress)
      : engine_(std::move(engine)),
        events_(std::move(events)),
        writer_(std::move(writer)),
        ticker_(std::move(ticker)),
        queued_input_(std::move(queued_input)),
        queued_output_(std::move(queued_output)),
        spares_(std::move(spares)),
        progress_(std::move(progress)) {}

  asio::awaitable<void> run() {
    bool running = true;
    while (running) {
      auto event = co_await events_.receive();
      if (!event) break;
      running = handle(std::move(*event));
      while (running) {
        auto more = events_.try_receive();
        if (!more) break;
        running = handle(std::move(*more));
      }
      const Instant now = Clock::now();
      check_connects(now);
      // The pass first, so that a connection it gives up on reaches its stream in this round's delivery; the held
      // writes before the delivery forgets the connections that are over, so that they learn why.
      const std::size_t budget = kPacedBytes - std::min(kPacedBytes, progress_->unwritten);
      if (engine_.service_connections(now, budget)) progress_->ready_wanted = true;
      answer_writes();
      deliver(now);
      write_outbox();
      arm_ticker();
    }
    // The packets of the commands handled last (the FIN of a final Close) still go out.
    write_outbox();
    ticker_->stopped = true;
    ticker_->timer.cancel();
  }

 private:
  // False when the task ends.
  bool handle(Event event) {
    return std::visit(
        [this](auto& e) -> bool {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AdapterCommand>) {
            // Named through this: clang cannot tell that a dependent call of an overloaded member uses it.
            std::visit([this](auto& command) { this->serve(command); }, e.command);
            return true;
          } else if constexpr (std::is_same_v<E, Inbound>) {
            // A pending connect looks at its connection after every packet, not after the batch: a SYN-ACK,
            // data and FIN that come in one read must hand the stream over before the FIN closes it.
            for (const auto& packet : e.packets) {
              engine_.receive_packet(packet);
              if (!connects_.empty()) check_connects(Clock::now());
            }
            queued_input_->fetch_sub(e.cost);
            return true;
          } else if constexpr (std::is_same_v<E, Tick> || std::is_same_v<E, WriterReady>) {
            return true;  // the round after it does what is due
          } else if constexpr (std::is_same_v<E, TransportFailed>) {
            fail(e.error);
            return false;
          } else {
            return false;  // every handle and stream is gone: no FIN, no message
          }
        },
        event);
  }

  void serve(AdapterCommand::Connect& command) {
    const Instant now = Clock::now();
    auto port = engine_.free_host_port();
    if (!port) {
      command.reply.send(platform::core::error_of(port));
      return;
    }
    engine_.open_connection(*port, command.peer_port);
    engine_.send_syn(*port);
    connects_.push_back({*port, now, now, std::move(command.reply)});
  }

  void serve(AdapterCommand::Close& command) {
    waiting_writes_.erase(command.host_port);
    // The close of a stream that this task has ended: its connection was closed then, and the port it held may be
    // drawn again.
    if (!stream_senders_.erase(command.host_port)) {
      engine_.release_port(command.host_port);
      return;
    }
    engine_.close_connection(command.host_port, Clock::now());
  }

  void serve(AdapterCommand::Send& command) {
    if (const auto error = engine_.queue_send(command.host_port, std::move(command.bytes))) {
      command.reply.send(error);
      return;
    }
    if (!waiting_writes_.contains(command.host_port) && !engine_.send_queue_full(command.host_port)) {
      command.reply.send(std::error_code{});
      return;
    }
    waiting_writes_[command.host_port].push_back(std::move(command.reply));
  }

  // The writes held while their send queue was full are answered once it has room, or once the connection is over.
  void answer_writes() {
    for (auto entry = waiting_writes_.begin(); entry != waiting_writes_.end();) {
      const auto state = engine_.connection_state(entry->first);
      std::error_code answer;
      if (!state) {
        answer = state.error();
      } else if (state->is_closed()) {
        answer = make_error(state->closed_by);
      } else if (engine_.send_queue_full(entry->first)) {
        ++entry;
        continue;
      }
      for (auto& reply : entry->second) reply.send(answer);
      entry = waiting_writes_.erase(entry);
    }
  }

  void serve(AdapterCommand::Consumed& command) { engine_.reader_consumed(command.host_port, command.total); }

  void serve(AdapterCommand::UdpBind& command) {
    const auto port = engine_.udp_bind(command.port);
    auto [sender, receiver] = platform::async::unbounded_channel<UdpDatagram>();
    udp_senders_.insert_or_assign(port, std::move(sender));
    command.reply.send(std::pair(port, std::move(receiver)));
  }

  void serve(AdapterCommand::UdpClose& command) {
    udp_senders_.erase(command.port);
    engine_.udp_close(command.port);
  }

  // Answered once the writer has written the datagram, with the write's result.
  void serve(AdapterCommand::UdpSend& command) {
    engine_.udp_send(command.host_port, command.peer_port, command.bytes);
    write_replies_.push_back(std::move(command.reply));
  }

  // Only an earlier instant re-arms the timer: a re-arming wakes the ticker to wait anew, and the due instant moves
  // later with nearly every round that sends or takes an acknowledgment. A timer left earlier than needed brings a
  // round with nothing due, which arms it for the instant then due.
  void arm_ticker() {
    auto next = engine_.next_timer();
    for (const auto& connect : connects_) {
      const Instant due = std::min(connect.last_syn + kSynRetry, connect.started + kSynLimit + kTickSlack);
      next = next ? std::min(*next, due) : due;
    }
    if (next && *next < ticker_->timer.expiry()) ticker_->timer.expires_at(*next);
  }

  // A Connect waits here instead of blocking the task, so the other streams keep flowing meanwhile.
  void check_connects(Instant now) {
    std::erase_if(connects_, [&](PendingConnect& connect) {
      auto state = engine_.connection_state(connect.host_port);
      if (!state) {
        connect.reply.send(platform::core::error_of(state));
        return true;
      }
      switch (state->phase) {
        case ConnectionState::Phase::Established: {
          auto [sender, receiver] = platform::async::unbounded_channel<StreamItem>();
          stream_senders_.insert_or_assign(connect.host_port, std::move(sender));
          if (!connect.reply.send(std::pair(connect.host_port, std::move(receiver)))) {
            // The requester gave up waiting: nobody will read this stream.
            stream_senders_.erase(connect.host_port);
            engine_.close_connection(connect.host_port, now);
          }
          return true;
        }
        case ConnectionState::Phase::Closed:
          engine_.drop_connection(connect.host_port);
          connect.reply.send(std::unexpected(make_error(state->closed_by, ErrorText::FailedToConnect)));
          return true;
        case ConnectionState::Phase::SynSent:
          if (now - connect.started > kSynLimit) {
            engine_.drop_connection(connect.host_port);
            connect.reply.send(std::unexpected(make_error(ErrorKind::TimedOut, ErrorText::SynTimedOut)));
            return true;
          }
          if (now - connect.last_syn >= kSynRetry) {
            LOG_DEBUG(kLogTarget, "retransmitting SYN for port {}", connect.host_port);
            engine_.send_syn(connect.host_port);
            connect.last_syn = now;
          }
          return false;
      }
      return false;
    });
  }

  // Hands received bytes to their streams, then ends the streams whose connection is over: the last bytes always
  // arrive before the end.
  void deliver(Instant now) {
    std::vector<std::uint16_t> ended;
    for (auto& [port, sender] : stream_senders_) {
      auto state = engine_.connection_state(port);
      if (!state) {
        sender.send(platform::core::error_of(state));
        ended.push_back(port);
        continue;
      }
      if (auto received = engine_.take_received(port); !received.empty() && !sender.send(std::move(received))) {
        ended.push_back(port);
        continue;
      }
      if (state->is_closed()) {
        // The peer's FIN ends the channel without an error item; anything else is reported first.
        if (state->closed_by != ErrorKind::UnexpectedEof) sender.send(std::unexpected(make_error(state->closed_by)));
        ended.push_back(port);
      }
    }
    // Until the stream's close comes, the port stays taken: the stream may still write, and its close must not end
    // a later connection that drew the same port.
    for (const auto port : ended) {
      stream_senders_.erase(port);
      engine_.close_connection(port, now);
      engine_.hold_port(port);
    }
    if (udp_senders_.empty()) return;
    for (auto& datagram : engine_.take_datagrams()) {
      const auto it = udp_senders_.find(datagram.destination_port);
      if (it != udp_senders_.end()) it->second.send(std::move(datagram));
    }
  }

  // The transport failed: every stream learns the kind of the cause, bytes received before it first.
  void fail(std::error_code error) {
    const Instant now = Clock::now();
    deliver(now);
    const auto kind = kind_of(error);
    for (auto& [port, sender] : stream_senders_) sender.send(std::unexpected(make_error(kind)));
    for (auto& connect : connects_) connect.reply.send(std::unexpected(error));
    connects_.clear();
    for (auto& [port, replies] : waiting_writes_)
      for (auto& reply : replies) reply.send(make_error(kind));
    waiting_writes_.clear();
    stream_senders_.clear();
    udp_senders_.clear();
  }

  // Hands the round's packets to the writer, those that fit in its queue. The replies of dropped datagrams go
  // with the batch all the same: a datagram lost to a full queue is sent as far as its sender can tell.
  void write_outbox() {
    Outbox spare;
    if (!spares_->empty()) {
      spare = std::move(spares_->back());
      spares_->pop_back();
    }
    auto outgoing = engine_.take_outbox(std::move(spare));
    if (outgoing.empty()) {
      spares_->push_back(std::move(outgoing));
      return;
    }
    std::size_t cost = 0;
    const std::size_t room = kOutputQueueLimit - std::min(kOutputQueueLimit, queued_output_->load());
    std::size_t fits = 0;
    for (; fits < outgoing.packet_count(); ++fits) {
      const std::size_t packet_cost = outgoing.packet(fits).size() + kOutgoingPacketCost;
      if (cost + packet_cost > room) break;
      cost += packet_cost;
    }
    if (fits < outgoing.packet_count()) {
      LOG_DEBUG(kLogTarget, "output queue full: {} packets dropped", outgoing.packet_count() - fits);
      outgoing.keep_first(fits);
    }
    // Nothing fits: the outbox stays for a later round, and only the replies go. An outbox holds at most twice
    // what it carries, as it doubles when it grows, or is one of the few spares.
    if (outgoing.empty()) spares_->push_back(std::exchange(outgoing, Outbox{}));
    cost += kOutgoingRoundCost;
    queued_output_->fetch_add(cost);
    progress_->unwritten += outgoing.size();
    writer_.send(PacketBatch{std::move(outgoing), cost, std::exchange(write_replies_, {})});
  }

  TcpEngine engine_;
  UnboundedReceiver<Event> events_;
  UnboundedSender<PacketBatch> writer_;
  std::shared_ptr<Ticker> ticker_;
  QueuedBytes queued_input_;
  QueuedBytes queued_output_;
  SpareOutboxes spares_;
  Progress progress_;
  std::unordered_map<std::uint16_t, UnboundedSender<StreamItem>> stream_senders_;
  std::unordered_map<std::uint16_t, UnboundedSender<UdpDatagram>> udp_senders_;
  std::vector<PendingConnect> connects_;
  std::vector<WriteReply> write_replies_;                                      // for packets in the outbox
  std::unordered_map<std::uint16_t, std::vector<WriteReply>> waiting_writes_;  // Send replies held by a full queue
};

asio::awaitable<void> run_task(std::unique_ptr<StackTask> task) { co_await task->run(); }

}  // namespace

AdapterHandle start_stack(asio::any_io_executor executor, TcpEngine engine, PacketTransportPtr transport) {
  auto [events_sender, events] = platform::async::unbounded_channel<Event>();
  auto [writer_sender, writer_packets] = platform::async::unbounded_channel<PacketBatch>();
  const Transport shared_transport(std::move(transport));
  const auto strand = asio::make_strand(executor);
  auto ticker = std::make_shared<Ticker>(strand);
  auto queued_input = std::make_shared<std::atomic<std::size_t>>(0);
  auto queued_output = std::make_shared<std::atomic<std::size_t>>(0);
  auto spares = std::make_shared<std::vector<Outbox>>();
  auto progress = std::make_shared<WriterProgress>();
  AdapterHandle handle{CommandSender(std::make_shared<CommandSender::Shared>(events_sender, engine.send_blocks())),
                       engine.host_ip(), engine.peer_ip()};
  const IpVersion version = engine.ip_version();

  auto task = std::make_unique<StackTask>(std::move(engine), std::move(events), std::move(writer_sender), ticker,
                                          queued_input, queued_output, spares, progress);
  platform::async::spawn_detached(strand, read_loop(shared_transport, version, events_sender, queued_input),
                                  "velmoor reader");
  platform::async::spawn_detached(strand,
                                  write_loop(shared_transport, std::move(writer_packets), events_sender, queued_output,
                                             std::move(spares), std::move(progress)),
                                  "velmoor writer");
  platform::async::spawn_detached(strand, tick_loop(events_sender, std::move(ticker)), "velmoor ticker");
  platform::async::spawn_detached(strand, run_task(std::move(task)), "velmoor stack");
  return handle;
}

}  // namespace velmoor
