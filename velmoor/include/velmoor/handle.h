// The front of a running stack: the commands its task serves, the handle that sends them, and the stream of one
// TCP connection.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "velmoor/block_pool.h"
#include "velmoor/packets/wire.h"
#include "velmoor/tcp_engine.h"
#include "velmoor/transport.h"

namespace velmoor {

// A chunk of received bytes (never empty) or the error that ended the connection.
using StreamItem = std::expected<packets::Bytes, std::error_code>;
using StreamReceiver = platform::async::UnboundedReceiver<StreamItem>;
using DatagramReceiver = platform::async::UnboundedReceiver<UdpDatagram>;
using ConnectReply = std::expected<std::pair<std::uint16_t, StreamReceiver>, std::error_code>;

struct AdapterCommand {
  struct Connect {
    std::uint16_t peer_port;
    platform::async::OneshotSender<ConnectReply> reply;
  };
  struct Close {
    std::uint16_t host_port;
  };
  struct Send {
    std::uint16_t host_port;
    WrittenBytes bytes;
    platform::async::OneshotSender<std::error_code> reply;
  };
  // The stream's reader has taken `total` bytes so far: the connection's receive window opens by what it took.
  struct Consumed {
    std::uint16_t host_port;
    std::uint64_t total;
  };
  struct UdpBind {
    std::uint16_t port;  // 0 asks for any free port
    platform::async::OneshotSender<std::pair<std::uint16_t, DatagramReceiver>> reply;
  };
  struct UdpClose {
    std::uint16_t port;
  };
  struct UdpSend {
    std::uint16_t host_port;
    std::uint16_t peer_port;
    packets::Bytes bytes;
    platform::async::OneshotSender<std::error_code> reply;
  };

  std::variant<Connect, Close, Send, Consumed, UdpBind, UdpClose, UdpSend> command;
};

// Hands commands to a running stack's task, straight into the queue its task takes everything from. Copies share
// one queue entry point; once the last copy is gone the task ends.
class CommandSender {
 public:
  struct Shared;  // defined by the stack
  explicit CommandSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // False (and the command is dropped) when the task is gone.
  bool send(AdapterCommand command) const;
  bool is_closed() const;
  // The pool the stack's send queues keep their bytes in: a write copies its bytes into it.
  const BlockPool& send_blocks() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// One TCP connection as its user sees it. A write hands at most kWriteChunk bytes to the task; the task answers it
// once the bytes are queued and the connection's send queue has room (fewer than kSendQueueLimit bytes unsent and
// less than its share of kSharedSendQueue queued), and the next flush waits for that answer, so a writer that
// flushes is held back while the send queue is full. The end of the stream, after
// the peer's FIN, reads as BrokenPipe "channel closed"; a reset or a give-up reads as its error first.
class StreamHandle {
 public:
  static constexpr std::size_t kWriteChunk = 256 * 1024;
  // The reader tells the task what it has taken every time this many more bytes are read.
  static constexpr std::size_t kConsumedReportStep = kReceiveWindow / 4;

  StreamHandle(std::uint16_t host_port, StreamReceiver receiver, CommandSender sender);
  StreamHandle(StreamHandle&& other) noexcept;
  StreamHandle& operator=(StreamHandle&&) = delete;
  // Sends Close for the port, unless close() already did.
  ~StreamHandle();

  std::uint16_t host_port() const { return host_port_; }

  // Copies buffered bytes first, else waits for the next chunk. A buffer of 0 bytes completes at once.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer);
  // Takes the first kWriteChunk bytes of the buffer, or all of a shorter one (even an empty one), and returns how
  // many it took; fails only when the task is gone.
  IoResult write(std::span<const std::uint8_t> bytes);
  // The same for bytes handed over with their owner: the send queue keeps them as they are instead of a copy.
  IoResult write(SharedBytes bytes);
  // Waits for the task's answers to the writes so far, oldest first; the first failure is returned and the later
  // answers stay for the next flush.
  asio::awaitable<std::error_code> flush();
  // Sends nothing: the connection ends when the stream is destroyed or closed.
  std::error_code shutdown() { return {}; }
  // Closes the connection now; a read waiting for bytes ends with BrokenPipe "channel closed".
  void close();

  // StreamHandle { host_port: ..., recv_channel: ..., send_channel: ..., read_buffer: ..., pending_writes: ... }
  std::string debug() const;

 private:
  // Sends the write's bytes to the task; `size` of them.
  IoResult hand_over(WrittenBytes bytes, std::size_t size);

  std::uint16_t host_port_;
  StreamReceiver recv_channel_;
  std::optional<CommandSender> send_channel_;
  packets::Bytes read_buffer_;
  std::size_t read_offset_ = 0;
  std::uint64_t consumed_ = 0;  // bytes read so far
  std::uint64_t reported_ = 0;  // the last total sent in a Consumed command
  std::deque<platform::async::OneshotReceiver<std::error_code>> pending_writes_;
};

struct AdapterHandle {
  CommandSender command_sender;
  packets::IpAddress host_ip;
  packets::IpAddress peer_ip;

  // Opens a TCP connection to the peer's port: NetworkUnreachable "adapter closed" when the task is gone,
  // TimedOut "channel recv timeout" without an answer in 8 s, BrokenPipe "adapter closed" when the task dropped
  // the request, or the task's own error.
  asio::awaitable<std::expected<StreamHandle, std::error_code>> connect(std::uint16_t peer_port) const;
};

// Starts the stack's task on `executor`; it owns the engine and the transport until the last handle and stream
// are gone or the transport fails.
AdapterHandle start_stack(asio::any_io_executor executor, TcpEngine engine, PacketTransportPtr transport);

}  // namespace velmoor
