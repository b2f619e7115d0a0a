// The stack's task against a peer that the test scripts segment by segment over a socket pair.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "platform/async/runtime.h"
#include "platform/core/error_of.h"
#include "velmoor/error.h"
#include "velmoor/handle.h"
#include "velmoor/heap_peak.h"
#include "velmoor/reference_timer.h"
#include "velmoor/scripted_peer.h"
#include "velmoor/socket_transport.h"

using namespace std::chrono_literals;
using velmoor::AdapterCommand;
using velmoor::ErrorKind;
using velmoor::ErrorText;
using velmoor::StreamHandle;
using velmoor::packets::Bytes;
using velmoor::packets::TcpFlags;
using velmoor_test::ScriptedPeer;

namespace {

constexpr std::uint16_t kService = 62078;
constexpr std::uint32_t kPeerIsn = 1000;
constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kSynAck{.ack = true, .syn = true};
constexpr TcpFlags kPshAck{.ack = true, .psh = true};

class Stack : public testing::Test {
 protected:
  Stack() : Stack(velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp)) {}
  explicit Stack(velmoor::TcpEngine engine) {
    auto [running, far_end] = velmoor_test::start_stack(runtime.executor(), std::move(engine));
    handle.emplace(std::move(running));
    peer.emplace(far_end);
  }

  std::future<std::expected<StreamHandle, std::error_code>> start_connect(std::uint16_t port = kService) {
    return std::async(std::launch::async,
                      [this, port] { return velmoor_test::connect_blocking(runtime, *handle, port); });
  }

  // The stack's SYN: its host port and the sequence number of its first data byte.
  std::pair<std::uint16_t, std::uint32_t> syn() {
    const auto syn = peer->next_segment();
    if (!syn || !syn->flags.syn) throw std::runtime_error("no SYN");
    return {syn->source_port, syn->sequence_number + 1};
  }

  // Answers the stack's SYN with a SYN-ACK that offers `window` and window scaling; returns the stack's host port
  // and the sequence number of its first data byte.
  std::pair<std::uint16_t, std::uint32_t> accept_with_window(std::uint16_t window) {
    const auto [port, seq] = syn();
    peer->write_all(ScriptedPeer::segment(kService, port, kPeerIsn, seq, kSynAck, {}, Bytes{3, 3, 0}, window));
    if (!peer->next_segment()) throw std::runtime_error("no ACK of the SYN-ACK");
    return {port, seq};
  }

  // Answers the stack's SYN; returns the stack's host port and the sequence number of its first data byte.
  std::pair<std::uint16_t, std::uint32_t> accept(std::uint16_t port = kService) {
    const auto syn = peer->next_segment();
    EXPECT_TRUE(syn && syn->flags.syn);
    if (!syn) throw std::runtime_error("no SYN");
    peer->send(port, syn->source_port, kPeerIsn, syn->sequence_number + 1, kSynAck, {}, Bytes{3, 3, 0});
    const auto ack = peer->next_segment();
    EXPECT_TRUE(ack && ack->flags.ack && ack->acknowledgment_number == kPeerIsn + 1);
    return {syn->source_port, syn->sequence_number + 1};
  }

  StreamHandle connected(std::uint16_t* host_port = nullptr, std::uint32_t* seq = nullptr) {
    auto pending = start_connect();
    const auto [port, first] = accept();
    if (host_port) *host_port = port;
    if (seq) *seq = first;
    auto stream = pending.get();
    EXPECT_TRUE(stream);
    return std::move(*stream);
  }

  std::expected<std::string, std::error_code> read(StreamHandle& stream, std::size_t room = 100) {
    return runtime.block_on([&]() -> asio::awaitable<std::expected<std::string, std::error_code>> {
      std::string buffer(room, '\0');
      auto n = co_await stream.read_some(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      if (!n) co_return platform::core::error_of(n);
      buffer.resize(*n);
      co_return buffer;
    }());
  }

  std::error_code write(StreamHandle& stream, std::string_view text) {
    const auto written = stream.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return written.error();
    return runtime.block_on(stream.flush());
  }

  template <class Reply, class Make>
  std::optional<Reply> command(Make make) {
    auto [reply, answer] = platform::async::oneshot_channel<Reply>();
    handle->command_sender.send(AdapterCommand{make(std::move(reply))});
    return runtime.block_on(answer.receive());
  }

  platform::async::Runtime runtime{2};
  std::optional<ScriptedPeer> peer;
  std::optional<velmoor::AdapterHandle> handle;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Packets that scapy builds for `crafted_case`, with the device's next sequence number `seq` and the stack's `ack`.
std::vector<Bytes> crafted(const std::string& crafted_case, std::uint16_t port, std::uint32_t seq, std::uint32_t ack) {
  const std::string command = "/usr/bin/python3 " TALLOWICK_SOURCE_DIR "/tests/velmoor/crafted_segments.py " +
                              crafted_case + " " + std::to_string(port) + " " + std::to_string(seq) + " " +
                              std::to_string(ack);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<Bytes> packets;
  char line[70000];
  while (pipe && std::fgets(line, sizeof line, pipe.get())) {
    Bytes packet;
    for (std::size_t i = 0; line[i] && line[i + 1] && line[i] != '\n'; i += 2)
      packet.push_back(static_cast<std::uint8_t>(std::stoi(std::string(line + i, 2), nullptr, 16)));
    packets.push_back(std::move(packet));
  }
  if (packets.empty()) throw std::runtime_error("scapy gave no packets for " + crafted_case);
  return packets;
}

TEST_F(Stack, ConnectAnsweredByRstFailsWithConnectionReset) {
  auto pending = start_connect();
  const auto syn = peer->next_segment();
  ASSERT_TRUE(syn);
  EXPECT_GE(syn->source_port, 49152);
  peer->send(kService, syn->source_port, 0, syn->sequence_number + 1, {.ack = true, .rst = true});
  const auto stream = pending.get();
  ASSERT_FALSE(stream);
  EXPECT_EQ(velmoor::kind_of(stream.error()), ErrorKind::ConnectionReset);
  EXPECT_EQ(stream.error().message(), "failed to connect");
}

TEST_F(Stack, BytesFlowBothWaysAndTheFinEndsTheStreamAfterTheLastOfThem) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  EXPECT_FALSE(write(stream, "ping"));
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, bytes_of("ping"));
  EXPECT_EQ(data->sequence_number, seq);
  peer->send(kService, port, kPeerIsn + 1, seq + 4, {.ack = true, .psh = true, .fin = true}, bytes_of("pong!"));
  EXPECT_EQ(read(stream, 3), "pon");
  EXPECT_EQ(read(stream, 3), "g!");
  const auto end = read(stream);
  ASSERT_FALSE(end);
  EXPECT_EQ(velmoor::kind_of(end.error()), ErrorKind::BrokenPipe);
  EXPECT_EQ(end.error().message(), "channel closed");
  const auto ack = peer->next_segment();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->acknowledgment_number, kPeerIsn + 1 + 5 + 1);
}

TEST_F(Stack, SynAckDataAndFinInOneReadHandTheStreamOverWithItsBytesThenItsEnd) {
  auto pending = start_connect();
  const auto [port, seq] = syn();
  Bytes together = ScriptedPeer::segment(kService, port, kPeerIsn, seq, kSynAck, {}, Bytes{3, 3, 0});
  for (const auto& packet : {ScriptedPeer::segment(kService, port, kPeerIsn + 1, seq, kPshAck, bytes_of("first")),
                             ScriptedPeer::segment(kService, port, kPeerIsn + 6, seq, {.ack = true, .fin = true})})
    together.insert(together.end(), packet.begin(), packet.end());
  peer->write_all(together);
  auto stream = pending.get();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(read(*stream), "first");
  const auto end = read(*stream);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "channel closed");
}

TEST_F(Stack, RstOnAnEstablishedConnectionReachesTheReader) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  peer->send(kService, port, kPeerIsn + 1, seq, {.ack = true, .rst = true});
  const auto end = read(stream);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), std::errc::connection_reset);
}

// A stack whose engine has every host port taken but one, by connections that never get anywhere: the port each
// connection gets is then known.
class StackWithOneFreePort : public Stack {
 protected:
  static constexpr std::uint16_t kFreePort = 60000;
  StackWithOneFreePort() : Stack(crowded()) {}

  static velmoor::TcpEngine crowded() {
    velmoor::TcpEngine engine(velmoor_test::kStackIp, velmoor_test::kPeerIp);
    for (std::uint16_t port = 49152; port != 0; ++port)
      if (port != kFreePort) engine.open_connection(port, 1);
    return engine;
  }
};

// A stream that the peer reset keeps its port until it is closed: a new connection cannot draw the port meanwhile,
// so the old stream's writes and its close never reach a connection that is not its own.
TEST_F(StackWithOneFreePort, AStreamEndedByThePeerKeepsItsPortUntilItIsClosed) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  ASSERT_EQ(port, kFreePort);
  peer->send(kService, port, kPeerIsn + 1, seq, {.ack = true, .rst = true});
  ASSERT_FALSE(read(stream));
  const auto fin = peer->next_segment();  // the stack lets the connection go
  ASSERT_TRUE(fin && fin->flags.fin);

  const auto refused = start_connect().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::address_in_use);
  EXPECT_EQ(write(stream, "stale"), std::errc::not_connected);

  stream.close();
  std::uint16_t again = 0;
  auto next = connected(&again);
  EXPECT_EQ(again, kFreePort);
  EXPECT_FALSE(write(next, "fresh"));
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "fresh");
}

asio::awaitable<void> connect_once(velmoor::AdapterHandle handle, std::uint16_t port) {
  auto stream = co_await handle.connect(port);
  ADD_FAILURE() << "the connect's caller was to be gone before its answer";
}

// The stack answers a connect whose caller has gone meanwhile (a deadline or its task ended the wait): the answer
// names a connection that no stream will ever close. It is closed, and its port comes free for the next connect.
TEST_F(StackWithOneFreePort, AConnectAnsweredAfterItsCallerWentIsClosedAndFreesItsPort) {
  {
    asio::io_context caller;
    asio::co_spawn(caller, connect_once(*handle, kService), asio::detached);
    caller.poll();  // the Connect is sent; the caller waits for its answer and never runs again
    const auto [port, seq] = accept();
    ASSERT_EQ(port, kFreePort);
  }  // the caller's context goes, and its wait with it, the answer unread
  const auto fin = peer->next_segment();
  ASSERT_TRUE(fin && fin->flags.fin);

  std::uint16_t again = 0;
  auto next = connected(&again);
  EXPECT_EQ(again, kFreePort);
}

TEST_F(Stack, DroppingTheStreamSendsOneFinAndLastHandleEndsTheTask) {
  std::uint16_t port = 0;
  {
    auto stream = connected(&port);
    EXPECT_FALSE(stream.shutdown());
  }
  const auto fin = peer->next_segment();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, (TcpFlags{.ack = true, .fin = true}));
  handle.reset();
  EXPECT_FALSE(peer->next_segment(3s));
  EXPECT_TRUE(peer->ended());
}

TEST_F(Stack, EndOfTheTransportEndsEveryStreamWithUnexpectedEofAndTheAdapter) {
  auto first = connected();
  auto second = connected();
  peer->close();
  for (auto* stream : {&first, &second}) {
    const auto end = read(*stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(velmoor::kind_of(end.error()), ErrorKind::UnexpectedEof);
  }
  // A connect queued just before the task ended has its reply dropped (BrokenPipe, "adapter closed"); once the task
  // is gone the command itself is refused.
  std::error_code last;
  for (int attempt = 0; attempt < 100 && velmoor::kind_of(last) != ErrorKind::NetworkUnreachable; ++attempt)
    last = start_connect().get().error();
  EXPECT_EQ(velmoor::kind_of(last), ErrorKind::NetworkUnreachable);
  EXPECT_EQ(velmoor::text_of(last), ErrorText::AdapterClosed);
  EXPECT_EQ(velmoor::kind_of(write(first, "x")), ErrorKind::BrokenPipe);
}

TEST_F(Stack, AConnectInProgressDoesNotStallTheOtherStreams) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  auto pending = start_connect();
  const auto syn = peer->next_segment();
  ASSERT_TRUE(syn && syn->flags.syn);
  peer->send(kService, port, kPeerIsn + 1, seq, kPshAck, bytes_of("meanwhile"));
  EXPECT_EQ(read(stream), "meanwhile");
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  peer->send(kService, syn->source_port, kPeerIsn, syn->sequence_number + 1, kSynAck);
  EXPECT_TRUE(pending.get());
}

TEST_F(Stack, SendForAPortWithoutConnectionIsNotConnected) {
  const auto reply = command<std::error_code>([](auto reply) {
    return AdapterCommand::Send{4242, velmoor::PooledBytes{{}, bytes_of("x")}, std::move(reply)};
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message(), "not connected");
  handle->command_sender.send(AdapterCommand{AdapterCommand::Close{4242}});
}

TEST_F(Stack, UdpSocketsSendAndReceiveUntilClosed) {
  auto bound = command<std::pair<std::uint16_t, velmoor::DatagramReceiver>>([](auto reply) {
    return AdapterCommand::UdpBind{0, std::move(reply)};
  });
  ASSERT_TRUE(bound);
  const auto port = bound->first;
  EXPECT_GE(port, 1024);
  const auto sent = command<std::error_code>([port](auto reply) {
    return AdapterCommand::UdpSend{port, 53, {}, std::move(reply)};
  });
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  const auto packet = peer->next_packet(5s);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->protocol, 17);
  EXPECT_EQ(packet->payload.size(), 8u);

  peer->send_ip(
      17, velmoor::packets::udp_create(velmoor_test::kPeerIp, velmoor_test::kStackIp, 53, port, bytes_of("answer")));
  const auto datagram = runtime.block_on(bound->second.receive());
  ASSERT_TRUE(datagram);
  EXPECT_EQ(*datagram, (velmoor::UdpDatagram{bytes_of("answer"), 53, port}));

  handle->command_sender.send(AdapterCommand{AdapterCommand::UdpClose{port}});
  EXPECT_FALSE(runtime.block_on(bound->second.receive()));
}

TEST_F(Stack, UdpSendIsAnsweredOnceItsPacketIsWritten) {
  auto bound = command<std::pair<std::uint16_t, velmoor::DatagramReceiver>>([](auto reply) {
    return AdapterCommand::UdpBind{0, std::move(reply)};
  });
  ASSERT_TRUE(bound);
  // The peer reads nothing yet, so the socket's buffers fill and the stack's writes wait.
  constexpr int kDatagrams = 64;
  std::vector<platform::async::OneshotReceiver<std::error_code>> answers;
  for (int i = 0; i < kDatagrams; ++i) {
    auto [reply, answer] = platform::async::oneshot_channel<std::error_code>();
    handle->command_sender.send(
        AdapterCommand{AdapterCommand::UdpSend{bound->first, 53, Bytes(60000, 1), std::move(reply)}});
    answers.push_back(std::move(answer));
  }
  std::this_thread::sleep_for(300ms);
  int answered = 0;
  for (auto& answer : answers) answered += answer.try_receive().has_value() ? 1 : 0;
  EXPECT_LT(answered, kDatagrams / 2);
  for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(peer->next_packet(5s));
  for (auto& answer : answers) {
    const auto result = runtime.block_on(answer.receive());
    if (!result) continue;  // taken by try_receive above
    EXPECT_FALSE(*result);
  }
}

TEST_F(Stack, ClosedWindowIsProbedUntilThePeerOpensIt) {
  auto pending = start_connect();
  const auto [port, seq] = accept_with_window(0);
  auto stream = pending.get();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(write(*stream, "held"));
  // The window stays closed: probes follow 200 and 400 ms apart, each a byte the peer has had already.
  for (int i = 0; i < 2; ++i) {
    const auto probe = peer->next_segment(1s);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->payload.empty());
    EXPECT_EQ(probe->sequence_number, seq - 1);
    EXPECT_EQ(probe->acknowledgment_number, kPeerIsn + 1);
    peer->write_all(ScriptedPeer::segment(kService, port, kPeerIsn + 1, seq, kAck, {}, {}, 0));
  }
  peer->send(kService, port, kPeerIsn + 1, seq, kAck);
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, bytes_of("held"));
}

TEST_F(Stack, PeerSendingSteadilyIsHeldBackWhileTheHostDoesNotRead) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  // The peer sends as much as the stack's window allows (its right edge: ACK number + window << 8) until the
  // stack stops answering for half a second.
  constexpr std::uint32_t kSegment = 16000;
  constexpr std::uint64_t kCap = 64ull << 20;
  std::uint32_t next = kPeerIsn + 1;
  std::uint32_t right_edge = next + kSegment;
  std::uint64_t sent = 0;
  std::uint16_t last_window = 1;
  while (sent < kCap) {
    while (static_cast<std::int32_t>(right_edge - next) > 0 && sent < kCap) {
      const auto n = std::min<std::uint32_t>(kSegment, right_edge - next);
      peer->send(kService, port, next, seq, kPshAck, Bytes(n, 0x42));
      next += n;
      sent += n;
    }
    const auto ack = peer->next_segment(500ms);
    if (!ack) break;
    right_edge = ack->acknowledgment_number + (std::uint32_t{ack->window} << 8);
    last_window = ack->window;
  }
  EXPECT_LE(sent, velmoor::kReceiveWindow);
  EXPECT_GE(sent, velmoor::kReceiveWindow - kSegment);
  EXPECT_EQ(last_window, 0);
  // The host reads half of it: the stack tells the peer that its window has opened.
  std::size_t taken = 0;
  while (taken < velmoor::kReceiveWindow / 2) {
    const auto chunk = read(*&stream, 64 * 1024);
    ASSERT_TRUE(chunk);
    taken += chunk->size();
  }
  std::optional<velmoor::packets::TcpPacket> update;
  while ((update = peer->next_segment(1s)) && update->window == 0) {
  }
  ASSERT_TRUE(update);
  EXPECT_GE(std::uint32_t{update->window} << 8, velmoor::kReceiveWindow / 4);
}

TEST_F(Stack, WriterIsHeldBackWhileTheSendQueueIsFull) {
  auto pending = start_connect();
  accept_with_window(0);
  auto stream = pending.get();
  ASSERT_TRUE(stream);
  std::atomic<std::uint64_t> accepted{0};
  auto writer = std::async(std::launch::async, [&] {
    return runtime.block_on([&]() -> asio::awaitable<std::error_code> {
      const std::vector<std::uint8_t> large(16 << 20, 7);
      for (;;) {
        const auto n = stream->write(large);
        if (!n) co_return n.error();
        EXPECT_EQ(*n, StreamHandle::kWriteChunk);
        if (auto error = co_await stream->flush()) co_return error;
        accepted += *n;
      }
    }());
  });
  EXPECT_EQ(writer.wait_for(1s), std::future_status::timeout);
  EXPECT_LE(accepted.load(), velmoor::kSendQueueLimit);
  EXPECT_GE(accepted.load(), velmoor::kSendQueueLimit - StreamHandle::kWriteChunk);
  // The end of the transport answers the held write.
  peer->close();
  const auto end = writer.get();
  EXPECT_TRUE(end) << "the held write was answered with success";
}

// A writer held by a full send queue when the peer resets: its flush ends with the reset, and the blocks its bytes
// were kept in go back to the stack's pool, from which the next connection's writes take them.
TEST_F(Stack, ResetWhileTheWriterIsHeldEndsItAndTheNextWritesReuseTheBlocks) {
  const auto& pool = handle->command_sender.send_blocks();
  const auto fill_until_held = [this](StreamHandle& stream) {
    return std::async(std::launch::async, [&] {
      return runtime.block_on([&]() -> asio::awaitable<std::error_code> {
        const std::vector<std::uint8_t> large(StreamHandle::kWriteChunk, 7);
        for (;;) {
          if (const auto n = stream.write(large); !n) co_return n.error();
          if (auto error = co_await stream.flush()) co_return error;
        }
      }());
    });
  };
  // The blocks of the writes that fill the queue, the last of them the one the writer is held at.
  constexpr std::size_t kHeldBlocks = velmoor::kSendQueueLimit / velmoor::BlockPool::kBlockSize;
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  auto pending = start_connect();
  const auto [port, seq] = accept_with_window(0);
  auto stream = pending.get();
  ASSERT_TRUE(stream);
  auto writer = fill_until_held(*stream);
  ASSERT_TRUE(wait_for([&] { return pool.blocks_made() >= kHeldBlocks; }));
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pool.blocks_made(), kHeldBlocks);
  peer->send(kService, port, kPeerIsn + 1, seq, {.ack = true, .rst = true});
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(velmoor::kind_of(writer.get()), ErrorKind::ConnectionReset);
  EXPECT_TRUE(wait_for([&] { return pool.spare_count() == kHeldBlocks; }));

  // The first connection's FIN may come before the next SYN.
  auto next_pending = start_connect();
  std::optional<velmoor::packets::TcpPacket> syn;
  while ((syn = peer->next_segment()) && !syn->flags.syn) {
  }
  ASSERT_TRUE(syn);
  peer->write_all(ScriptedPeer::segment(kService, syn->source_port, kPeerIsn, syn->sequence_number + 1, kSynAck, {},
                                        Bytes{3, 3, 0}, 0));
  auto next = next_pending.get();
  ASSERT_TRUE(next);
  auto next_writer = fill_until_held(*next);
  ASSERT_TRUE(wait_for([&] { return pool.spare_count() == 0; }));
  EXPECT_EQ(next_writer.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pool.blocks_made(), kHeldBlocks);
  peer->close();
  EXPECT_TRUE(next_writer.get());
}

// A writer that hands its buffer over is held by a full send queue as one that copies is, and its bytes take no
// blocks of the pool; the stack lets the buffer go once the connection has ended.
TEST_F(Stack, HandedOverBytesAreHeldLikeCopiedOnesAndLetGoWhenTheConnectionEnds) {
  const auto& pool = handle->command_sender.send_blocks();
  auto pending = start_connect();
  const auto [port, seq] = accept_with_window(0);
  auto stream = pending.get();
  ASSERT_TRUE(stream);
  auto image = std::make_shared<const std::vector<std::uint8_t>>(2 * velmoor::kSendQueueLimit, 7);
  const std::weak_ptr<const void> kept = image;
  std::atomic<std::uint64_t> accepted{0};
  auto writer = std::async(std::launch::async, [&] {
    return runtime.block_on([&]() -> asio::awaitable<std::error_code> {
      while (accepted < image->size()) {
        const velmoor::SharedBytes bytes{image, std::span(*image).subspan(accepted)};
        const auto n = stream->write(bytes);
        if (!n) co_return n.error();
        if (auto error = co_await stream->flush()) co_return error;
        accepted += *n;
      }
      co_return std::error_code{};
    }());
  });
  EXPECT_EQ(writer.wait_for(1s), std::future_status::timeout);
  EXPECT_LE(accepted.load(), velmoor::kSendQueueLimit);
  EXPECT_GE(accepted.load(), velmoor::kSendQueueLimit - StreamHandle::kWriteChunk);
  EXPECT_EQ(pool.blocks_made(), 0u);
  peer->send(kService, port, kPeerIsn + 1, seq, {.ack = true, .rst = true});
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(velmoor::kind_of(writer.get()), ErrorKind::ConnectionReset);
  image.reset();
  for (int i = 0; i < 500 && !kept.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(kept.expired());
}

// One-byte segments far outside the window of the connection on `port`, each drawing an ACK.
Bytes out_of_window_burst(std::uint16_t port, std::uint32_t seq) {
  Bytes burst;
  for (std::uint32_t i = 0; burst.size() < 1 << 20; ++i) {
    const auto packet = ScriptedPeer::segment(kService, port, kPeerIsn + 0x40000000u + i, seq, kPshAck, Bytes{1});
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  return burst;
}

TEST_F(Stack, FloodOfSegmentsOutsideTheWindowKeepsTheHeapBounded) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  // Each segment's ACK is taken away by a second thread.
  constexpr std::size_t kFlood = 8ull << 20;
  const auto burst = out_of_window_burst(port, seq);
  std::atomic<bool> flooding{true};
  std::thread drain([&] {
    while (flooding) peer->next_packet(50ms);
  });
  velmoor_test::HeapPeak heap;
  for (std::size_t sent = 0; sent < kFlood; sent += burst.size()) peer->write_all(burst);
  // Still answering once the flood is over.
  flooding = false;
  drain.join();
  const auto growth = heap.growth();
  peer->send(kService, port, kPeerIsn + 1, seq, kPshAck, bytes_of("after"));
  EXPECT_EQ(read(stream), "after");
  EXPECT_LT(growth, 32u << 20);
}

TEST_F(Stack, FloodWhileTheTransportTakesNoWritesKeepsTheHeapBounded) {
  std::uint16_t port = 0;
  std::uint32_t seq = 0;
  auto stream = connected(&port, &seq);
  const auto burst = out_of_window_burst(port, seq);
  // Nothing reads the far end: once the socket's buffer is full the stack's writes wait, and the ACKs pile up.
  velmoor_test::HeapPeak heap;
  for (std::size_t sent = 0; sent < (48u << 20); sent += burst.size()) peer->write_all(burst);
  peer->send(kService, port, kPeerIsn + 1, seq, kPshAck, bytes_of("after"));
  EXPECT_EQ(read(stream), "after");
  const auto growth = heap.growth();
  EXPECT_LT(growth, 32u << 20);
  // The transport takes writes again: what was queued goes out, and the stack still answers.
  while (peer->next_packet(200ms)) {
  }
  EXPECT_FALSE(write(stream, "still"));
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, bytes_of("still"));
}

// A transport whose reads complete without waiting while it has bytes, as a stream that holds many decrypted
// records does; then it waits until it is closed. It takes every write.
class ReadyTransport final : public velmoor::PacketTransport {
 public:
  ReadyTransport(Bytes bytes, std::size_t repeats, asio::any_io_executor executor)
      : bytes_(std::move(bytes)),
        repeats_(repeats),
        closed_(std::move(executor), asio::steady_timer::time_point::max()) {}

  asio::awaitable<velmoor::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    if (repeats_ == 0) {
      std::error_code ended;
      co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      co_return std::unexpected(ended);
    }
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.begin() + static_cast<long>(offset_), n, buffer.begin());
    offset_ += n;
    if (offset_ == bytes_.size()) {
      offset_ = 0;
      --repeats_;
    }
    co_return n;
  }
  asio::awaitable<velmoor::IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::size_t n = 0;
    for (const auto buffer : buffers) n += buffer.size();
    co_return n;
  }
  void close() override { closed_.cancel(); }

 private:
  Bytes bytes_;
  std::size_t repeats_;
  std::size_t offset_ = 0;
  asio::steady_timer closed_;
};

TEST(StackInput, FloodFasterThanTheTaskKeepsTheHeapBounded) {
  platform::async::Runtime runtime(2);
  const auto burst = out_of_window_burst(49152, 1);
  velmoor_test::HeapPeak heap;
  auto handle =
      velmoor::start_stack(runtime.executor(), velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp),
                           std::make_unique<ReadyTransport>(burst, 48, runtime.executor()));
  // Answered once the task has handled the packets queued before the command.
  auto [reply, answer] = platform::async::oneshot_channel<std::pair<std::uint16_t, velmoor::DatagramReceiver>>();
  handle.command_sender.send(AdapterCommand{AdapterCommand::UdpBind{0, std::move(reply)}});
  EXPECT_TRUE(runtime.block_on(answer.receive()));
  EXPECT_LT(heap.growth(), 32u << 20);
}

// A transport that reads nothing until it is closed and takes at most `piece` bytes of each write, keeping them.
class TrickleTransport final : public velmoor::PacketTransport {
 public:
  TrickleTransport(std::shared_ptr<Bytes> written, std::size_t piece, asio::any_io_executor executor)
      : written_(std::move(written)),
        piece_(piece),
        closed_(std::move(executor), asio::steady_timer::time_point::max()) {}

  asio::awaitable<velmoor::IoResult> read_some(std::span<std::uint8_t>) override {
    std::error_code ended;
    co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    co_return std::unexpected(ended);
  }
  asio::awaitable<velmoor::IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::size_t taken = 0;
    for (const auto buffer : buffers) {
      const auto part = buffer.first(std::min(buffer.size(), piece_ - taken));
      written_->insert(written_->end(), part.begin(), part.end());
      taken += part.size();
    }
    co_return taken;
  }
  void close() override { closed_.cancel(); }

 private:
  std::shared_ptr<Bytes> written_;
  std::size_t piece_;
  asio::steady_timer closed_;
};

TEST(StackOutput, PacketsCutByShortWritesGoOutWholeAndInOrder) {
  platform::async::Runtime runtime(2);
  auto written = std::make_shared<Bytes>();
  auto handle =
      velmoor::start_stack(runtime.executor(), velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp),
                           std::make_unique<TrickleTransport>(written, 7, runtime.executor()));
  auto [bind_reply, bound] = platform::async::oneshot_channel<std::pair<std::uint16_t, velmoor::DatagramReceiver>>();
  handle.command_sender.send(AdapterCommand{AdapterCommand::UdpBind{0, std::move(bind_reply)}});
  const auto port = runtime.block_on(bound.receive());
  ASSERT_TRUE(port);
  // Sent at once, so that rounds wait for the writer together and one write takes pieces of several.
  std::vector<Bytes> payloads;
  std::vector<platform::async::OneshotReceiver<std::error_code>> answers;
  for (std::size_t i = 0; i < 40; ++i) {
    payloads.emplace_back(i * 5 + 1, static_cast<std::uint8_t>(i));
    auto [reply, answer] = platform::async::oneshot_channel<std::error_code>();
    handle.command_sender.send(
        AdapterCommand{AdapterCommand::UdpSend{port->first, 53, payloads.back(), std::move(reply)}});
    answers.push_back(std::move(answer));
  }
  for (auto& answer : answers) {
    const auto result = runtime.block_on(answer.receive());
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  // Every datagram, whole and in the order sent.
  velmoor::packets::ByteView rest(*written);
  for (const auto& payload : payloads) {
    const auto ip = velmoor::packets::ipv4_parse(rest);
    ASSERT_TRUE(ip);
    const auto datagram = velmoor::packets::udp_parse(ip->payload);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->payload, payload);
    rest = rest.subspan(ip->total_length);
  }
  EXPECT_TRUE(rest.empty());
}

// Voluntary context switches of the whole process so far: each wake-up of a sleeping thread counts one.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

TEST_F(Stack, IdleStackWithAnOpenConnectionDoesNotWake) {
  auto stream = connected();
  EXPECT_FALSE(write(stream, "acknowledged"));
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  peer->send(kService, data->destination_port, kPeerIsn + 1, data->sequence_number + 12, kAck);
  std::this_thread::sleep_for(300ms);
  const long before = context_switches();
  std::this_thread::sleep_for(1s);
  // This thread's own sleep, and little else; a periodic tick would be hundreds.
  EXPECT_LT(context_switches() - before, 20);
}

// Long: the give-up comes 12.6 s after the first sending.
TEST_F(Stack, RetransmissionGiveUpReachesTheReaderWithoutAnotherPacket) {
  auto stream = connected();
  EXPECT_FALSE(write(stream, "never acknowledged"));
  const auto started = std::chrono::steady_clock::now();
  velmoor_test::ReferenceTimer limit(runtime.executor(), started + velmoor::kGiveUpTime);
  const auto end = read(stream);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(end);
  EXPECT_EQ(velmoor::kind_of(end.error()), ErrorKind::TimedOut);
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, limit.ran_after(started) + 1400ms);
}

// Long: ten seconds of unanswered SYNs.
TEST_F(Stack, UnansweredSynsTimeOutAfterTenSecondsAndTheFrontEndGivesUpAtEight) {
  const auto started = std::chrono::steady_clock::now();
  velmoor_test::ReferenceTimer limit(runtime.executor(), started + 10s);
  auto front = start_connect();
  auto raw = std::async(std::launch::async, [&] {
    auto reply = command<velmoor::ConnectReply>([](auto reply) {
      return AdapterCommand::Connect{kService, std::move(reply)};
    });
    return std::pair(std::move(reply), std::chrono::steady_clock::now() - started);
  });
  std::vector<std::chrono::steady_clock::time_point> syns;
  while (auto syn = peer->next_segment(2s)) syns.push_back(std::chrono::steady_clock::now());
  const auto front_error = front.get().error();
  EXPECT_EQ(front_error.message(), "channel recv timeout");
  const auto [reply, took] = raw.get();
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().message(), "SYN timed out");
  EXPECT_EQ(reply->error(), std::errc::timed_out);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, limit.ran_after(started) + 600ms);
  // SYNs of the two connects interleave; each connect's resends are at least 200 ms apart, so together no more
  // than about ten a second.
  EXPECT_LE(syns.size(), 2u * 52u);
  EXPECT_GE(syns.size(), 2u * 40u);
}

}  // namespace

namespace {

class Crafted : public Stack {
 protected:
  // Connects, then feeds the case's packets to the stack one by one, running `between` after each.
  void run(const std::string& crafted_case, const std::function<void(std::size_t, StreamHandle&)>& between) {
    std::uint16_t port = 0;
    std::uint32_t seq = 0;
    auto stream = connected(&port, &seq);
    const auto packets = crafted(crafted_case, port, kPeerIsn + 1, seq);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      peer->write_all(packets[i]);
      between(i, stream);
    }
  }
};

TEST_F(Crafted, FinAheadOfItsDataDoesNotEndTheStreamEarly) {
  run("fin-before-data", [&](std::size_t i, StreamHandle& stream) {
    if (i == 0) {
      EXPECT_FALSE(peer->next_segment(300ms)) << "a FIN ahead of missing data is not acknowledged";
    } else if (i == 1) {
      EXPECT_EQ(read(stream), "hello");
      const auto ack = peer->next_segment();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->acknowledgment_number, kPeerIsn + 1 + 5);
    } else {
      const auto end = read(stream);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), "channel closed");
    }
  });
}

TEST_F(Crafted, BlindRstIsAnsweredWithAnAckAndTheStreamGoesOn) {
  run("blind-rst", [&](std::size_t i, StreamHandle& stream) {
    if (i == 0) {
      const auto ack = peer->next_segment();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->flags, kAck);
      EXPECT_EQ(ack->acknowledgment_number, kPeerIsn + 1);
    } else {
      EXPECT_EQ(read(stream), "ok");
    }
  });
}

TEST_F(Crafted, RstReachesTheReaderAsConnectionReset) {
  run("rst", [&](std::size_t, StreamHandle& stream) {
    const auto end = read(stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(velmoor::kind_of(end.error()), ErrorKind::ConnectionReset);
  });
}

class CraftedBad : public Crafted, public testing::WithParamInterface<const char*> {};

TEST_P(CraftedBad, SegmentIsDroppedAloneAndTheStreamGoesOn) {
  run(GetParam(), [&](std::size_t i, StreamHandle& stream) {
    if (i == 1) {
      EXPECT_EQ(read(stream), "ok");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Segments, CraftedBad, testing::Values("bad-data-offset", "short-tcp"), [](const auto& info) {
  std::string name = info.param;  // test names take no '-'
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
