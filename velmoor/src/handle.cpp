/*
 * Carries a stream's bytes between its user and an adapter that is reached through commands on a
 * channel. Connecting sends a command with a one-shot reply and turns the answer, a host port and
 * a receiver, into a stream handle. Reads drain the buffers that arrive on that receiver and
 * report progress back. Writes queue one command each and keep its pending answer, which a flush
 * then awaits in write order. Closing sends a last command and drops the sender, and from then on
 * writes fail as channel closed.
 */
#include "velmoor/handle.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/async/timeout.h"
#include "platform/core/error_of.h"
#include "platform/log/log.h"

namespace velmoor {
namespace {
// Bounds the whole wait for the adapter's reply to a Connect; past it the caller gets TimedOut.
constexpr std::chrono::seconds kConnectReplyLimit{8};

IoResult channel_closed() { return std::unexpected(make_error(ErrorKind::BrokenPipe, ErrorText::ChannelClosed)); }

// The answer to a Connect, closed however the wait for it ends. An answer that came once the wait had given up (at
// its deadline, or the caller's) still names an open connection that no stream will close: it is closed here, as a
// stream dropped at once would close it, so that the connection and its host port do not stay taken for good.
class ConnectAnswer {
 public:
  ConnectAnswer(platform::async::OneshotReceiver<ConnectReply> answer, CommandSender sender)
      : answer_(std::move(answer)), sender_(std::move(sender)) {}
  ConnectAnswer(const ConnectAnswer&) = delete;
  ConnectAnswer& operator=(const ConnectAnswer&) = delete;
  ~ConnectAnswer() {
    // After a connect that took its answer there is nothing left here, so the new stream's port
    // stays open. An unclaimed error names no port and needs no Close either.
    const auto unclaimed = answer_.close();
    if (unclaimed && *unclaimed) sender_.send(AdapterCommand{AdapterCommand::Close{(*unclaimed)->first}});
  }

  platform::async::OneshotReceiver<ConnectReply>& receiver() { return answer_; }

 private:
  platform::async::OneshotReceiver<ConnectReply> answer_;
  CommandSender sender_;
};
}  // namespace

StreamHandle::StreamHandle(std::uint16_t host_port, StreamReceiver receiver, CommandSender sender)
    : host_port_(host_port), recv_channel_(std::move(receiver)), send_channel_(std::move(sender)) {}

// A moved-from handle must not close the connection it handed on.
StreamHandle::StreamHandle(StreamHandle&& other) noexcept
    : host_port_(other.host_port_),
      recv_channel_(std::move(other.recv_channel_)),
      send_channel_(std::exchange(other.send_channel_, std::nullopt)),
      read_buffer_(std::move(other.read_buffer_)),
      read_offset_(std::exchange(other.read_offset_, 0)),
      consumed_(other.consumed_),
      reported_(other.reported_),
      pending_writes_(std::move(other.pending_writes_)) {}

StreamHandle::~StreamHandle() { close(); }

// The empty sender marks the handle as closed, so Close goes out at most once: a second call, or
// the destructor after an explicit close or a move, returns at the check.
void StreamHandle::close() {
  if (!send_channel_) return;
  send_channel_->send(AdapterCommand{AdapterCommand::Close{host_port_}});
  send_channel_.reset();
}

// Serves one received buffer at a time and waits only when it is used up, so a read may return
// less than asked. With 1000 bytes received and room for 600, the first call returns 600, the
// second 400 without waiting, and the third waits.
asio::awaitable<IoResult> StreamHandle::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  if (read_offset_ == read_buffer_.size()) {
    auto item = co_await recv_channel_.receive();
    // A missing item means the channel has ended, while an item holding an error is a failure
    // delivered through it, passed on as it stands.
    if (!item) co_return channel_closed();
    if (!*item) co_return platform::core::error_of(*item);
    read_buffer_ = std::move(**item);
    read_offset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), read_buffer_.size() - read_offset_);
  std::copy_n(read_buffer_.begin() + static_cast<long>(read_offset_), n, buffer.begin());
  read_offset_ += n;
  consumed_ += n;
  // The report carries the running total, not the difference. reported_ moves only once the send
  // succeeded, so a report that failed is tried again by the next read that gets this far.
  if (consumed_ - reported_ >= kConsumedReportStep && send_channel_ &&
      send_channel_->send(AdapterCommand{AdapterCommand::Consumed{host_port_, consumed_}}))
    reported_ = consumed_;
  co_return n;
}

// Takes at most kWriteChunk bytes and returns how many, so a caller with more must call again with
// the rest.
IoResult StreamHandle::write(std::span<const std::uint8_t> bytes) {
  bytes = bytes.first(std::min(bytes.size(), kWriteChunk));
  // Checked before hand_over does so again, because the copy draws its block from the sender.
  if (!send_channel_) return channel_closed();
  return hand_over(PooledBytes::copy_of(send_channel_->send_blocks(), bytes), bytes.size());
}

IoResult StreamHandle::write(SharedBytes bytes) {
  bytes.bytes = bytes.bytes.first(std::min(bytes.bytes.size(), kWriteChunk));
  // Read before the move, since the bytes are given away in the same call that passes their size.
  const std::size_t size = bytes.bytes.size();
  return hand_over(std::move(bytes), size);
}

// The returned size means the command was queued, not that the bytes were sent; that outcome
// arrives later through the stored answer.
IoResult StreamHandle::hand_over(WrittenBytes bytes, std::size_t size) {
  LOG_TRACE("velmoor::handle", "\tpoll psh {}", size);
  auto [reply, answer] = platform::async::oneshot_channel<std::error_code>();
  if (!send_channel_ ||
      !send_channel_->send(AdapterCommand{AdapterCommand::Send{host_port_, std::move(bytes), std::move(reply)}}))
    return channel_closed();
  // Stored only after a successful send, so flush never waits on a command that was not queued.
  pending_writes_.push_back(std::move(answer));
  return size;
}

// Each answer leaves the queue before it is judged, so a failed write is reported once and the
// next flush goes on with the writes behind it. With nothing pending it succeeds at once.
asio::awaitable<std::error_code> StreamHandle::flush() {
  while (!pending_writes_.empty()) {
    auto answer = co_await pending_writes_.front().receive();
    pending_writes_.pop_front();
    if (!answer) co_return make_error(ErrorKind::BrokenPipe, ErrorText::ChannelClosed);
    if (*answer) co_return *answer;
  }
  co_return std::error_code{};
}

// The buffer figure counts unread bytes: 1000 received with 600 taken prints 400.
std::string StreamHandle::debug() const {
  return fmt::format(
      "StreamHandle {{ host_port: {}, recv_channel: UnboundedReceiver, send_channel: {}, read_buffer: {} bytes, "
      "pending_writes: {} }}",
      host_port_, send_channel_ ? "UnboundedSender" : "closed", read_buffer_.size() - read_offset_,
      pending_writes_.size());
}

asio::awaitable<std::expected<StreamHandle, std::error_code>> AdapterHandle::connect(std::uint16_t peer_port) const {
  auto [reply, receiver] = platform::async::oneshot_channel<ConnectReply>();
  // Built before the command is sent, so that each way out from here on, including a cancelled
  // wait, passes through its destructor.
  ConnectAnswer answer(std::move(receiver), command_sender);
  if (!command_sender.send(AdapterCommand{AdapterCommand::Connect{peer_port, std::move(reply)}}))
    co_return std::unexpected(make_error(ErrorKind::NetworkUnreachable, ErrorText::AdapterClosed));
  auto outcome = co_await platform::async::with_timeout(kConnectReplyLimit, answer.receiver().receive());
  // The outcome is unwrapped in layers: first whether the deadline passed, then whether the reply
  // was dropped unanswered, and last the connection's own result.
  if (!outcome) co_return std::unexpected(make_error(ErrorKind::TimedOut, ErrorText::ChannelRecvTimeout));
  if (!*outcome) co_return std::unexpected(make_error(ErrorKind::BrokenPipe, ErrorText::AdapterClosed));
  auto& result = **outcome;
  if (!result) co_return platform::core::error_of(result);
  co_return StreamHandle(result->first, std::move(result->second), command_sender);
}

}  // namespace velmoor
