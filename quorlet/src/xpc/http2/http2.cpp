/*
 * Runs the client side of an HTTP/2 connection. Http2Session does the bookkeeping without touching
 * the socket: flow-control windows, plus a queue of unread payloads per opened stream. Http2Client
 * does the I/O around it: read takes one frame, hands it to the session and writes back whatever
 * answer the session returns. Sending reads too, since a full window opens only when the peer's
 * update is taken in. A stream has to be opened before frames for it arrive, or the session turns
 * its DATA and window updates into errors.
 */
#include "quorlet/xpc/http2/http2.h"

#include <cstring>

#include <fmt/format.h>

#include <asio/error.hpp>

#include "platform/async/timeout.h"
#include "platform/core/overloaded.h"
#include "platform/log/log.h"

namespace quorlet::xpc::http2 {
namespace {

constexpr std::string_view kLogTarget = "quorlet::xpc::http2";

using platform::core::Overloaded;

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A peer may not open streams of its own (RFC 9113 section 5.1: a frame on an idle stream is a PROTOCOL_ERROR).
DeviceError never_opened(std::uint32_t stream_id) {
  return DeviceError::unexpected_response(
      fmt::format("HTTP/2 peer sent a frame for stream {}, which was never opened", stream_id));
}

}  // namespace

// Returns the bytes to write back to the peer, empty when the frame needs no answer. The frame is
// taken by value so that a DATA payload can be moved into its queue.
Result<Bytes> Http2Session::receive(Frame frame) {
  return std::visit(
      Overloaded{
          [&](const SettingsFrame& settings) -> Result<Bytes> {
            // Answering an acknowledgement with another would keep both sides acknowledging
            // forever.
            if (settings.flags == kFlagAck) return Bytes{};
            for (const auto& setting : settings.settings) {
              if (setting.kind != Setting::Kind::InitialWindowSize) continue;
              // A new initial size shifts existing windows by the difference, keeping what was
              // already spent. Going from 65535 to 1048576 gives a delta of 983041, so a stream
              // with 64535 left gets 1047576. A smaller size can push a window below zero, hence
              // the signed arithmetic. Streams with no window yet start from the new value.
              const std::int64_t delta = std::int64_t{setting.value} - initial_stream_window_;
              initial_stream_window_ = setting.value;
              for (auto& [stream, window] : send_windows_) window += delta;
            }
            return SettingsFrame{{}, settings.stream_id, kFlagAck}.serialize();
          },
          [&](const WindowUpdateFrame& update) -> Result<Bytes> {
            // Stream 0 stands for the whole connection, whose window is separate from those of the
            // streams.
            if (update.stream_id == 0) {
              connection_send_window_ += update.increment;
              return Bytes{};
            }
            // The keys of queues_ double as the list of opened streams, so this must come before
            // try_emplace adds a window.
            if (!queues_.contains(update.stream_id)) return std::unexpected(never_opened(update.stream_id));
            send_windows_.try_emplace(update.stream_id, initial_stream_window_).first->second += update.increment;
            return Bytes{};
          },
          [&](const HeadersFrame&) -> Result<Bytes> { return Bytes{}; },
          [&](DataFrame& data) -> Result<Bytes> {
            const std::size_t n = data.payload.size();
            LOG_DEBUG(kLogTarget, "Got data frame for {} with {} bytes", data.stream_id, n);
            auto found = queues_.find(data.stream_id);
            if (found == queues_.end()) {
              LOG_WARN(kLogTarget, "Received message for stream ID {} not in cache", data.stream_id);
              return std::unexpected(never_opened(data.stream_id));
            }
            // The fixed part makes empty payloads count too, so the limit bounds the number of
            // queued payloads as well as their bytes.
            const std::size_t cost = kQueuedPayloadCost + n;
            // This check keeps queued_cost_ within the limit, so the subtraction does not wrap.
            // Comparing this way round also avoids overflow in a sum.
            if (cost > kMaxQueuedBytes - queued_cost_)
              return std::unexpected(DeviceError::unexpected_response(
                  fmt::format("HTTP/2 peer sent more than {} bytes of DATA that were not read yet", kMaxQueuedBytes)));
            queued_cost_ += cost;
            found->second.push_back(std::move(data.payload));
            // HTTP/2 treats a window increment of zero as an error, so an empty payload is queued
            // without an update.
            if (n == 0) return Bytes{};
            // Credit goes back on arrival, not when the payload is read, for the connection and
            // the stream alike. It is therefore the queue limit above, not the window, that bounds
            // unread data.
            Bytes out = WindowUpdateFrame{static_cast<std::uint32_t>(n), 0}.serialize();
            out.reserve(2 * out.size());
            append(out, WindowUpdateFrame{static_cast<std::uint32_t>(n), data.stream_id}.serialize());
            return out;
          },
      },
      frame.value);
}

// Opening a stream again leaves its queue as it is.
void Http2Session::open_stream(std::uint32_t stream_id) { queues_.try_emplace(stream_id); }

std::optional<Bytes> Http2Session::take_data(std::uint32_t stream_id) {
  auto found = queues_.find(stream_id);
  if (found == queues_.end() || found->second.empty()) return std::nullopt;
  Bytes payload = std::move(found->second.front());
  found->second.pop_front();
  // Must give back exactly what receive charged. The size is taken from the moved-to payload, as
  // the queue's element is gone by now.
  queued_cost_ -= kQueuedPayloadCost + payload.size();
  return payload;
}

bool Http2Session::may_send(std::size_t n, std::uint32_t stream_id) {
  const auto needed = static_cast<std::int64_t>(n);
  // DATA counts against both windows: with 5000 left on the connection and 3000 on the stream,
  // 4000 bytes must wait.
  return connection_send_window_ >= needed && stream_send_window(stream_id) >= needed;
}

void Http2Session::sent(std::size_t n, std::uint32_t stream_id) {
  connection_send_window_ -= static_cast<std::int64_t>(n);
  send_windows_.try_emplace(stream_id, initial_stream_window_).first->second -= static_cast<std::int64_t>(n);
}

std::int64_t Http2Session::stream_send_window(std::uint32_t stream_id) {
  return send_windows_.try_emplace(stream_id, initial_stream_window_).first->second;
}

asio::awaitable<Result<Http2Client>> Http2Client::create(DeviceSocketPtr socket) {
  const auto* preface = reinterpret_cast<const std::uint8_t*>(kConnectionPreface.data());
  if (auto ec = co_await write_all(*socket, {preface, kConnectionPreface.size()})) {
    // No client will exist to own the connection, so the socket is closed here.
    socket->close();
    co_return std::unexpected(DeviceError::socket(ec));
  }
  co_return Http2Client(std::move(socket));
}

asio::awaitable<Result<void>> Http2Client::write(Bytes bytes) {
  if (auto ec = co_await write_all(*socket_, bytes)) co_return std::unexpected(DeviceError::socket(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Client::send_settings(std::vector<Setting> settings, std::uint32_t stream_id) {
  Bytes frame = SettingsFrame{std::move(settings), stream_id, 0}.serialize();
  co_return co_await write(std::move(frame));
}

asio::awaitable<Result<void>> Http2Client::send_window_update(std::uint32_t increment, std::uint32_t stream_id) {
  Bytes frame = WindowUpdateFrame{increment, stream_id}.serialize();
  co_return co_await write(std::move(frame));
}

asio::awaitable<Result<void>> Http2Client::open_stream(std::uint32_t stream_id) {
  // Registered before the HEADERS frame goes out, so that the peer's first frame on the stream
  // finds its queue.
  session_.open_stream(stream_id);
  Bytes frame = HeadersFrame{stream_id}.serialize();
  co_return co_await write(std::move(frame));
}

asio::awaitable<Result<void>> Http2Client::send(Bytes payload, std::uint32_t stream_id) {
  // The loop below would send nothing for an empty payload, so one empty frame goes out here. It
  // uses no window and need not wait.
  if (payload.empty()) {
    Bytes frame = DataFrame{{}, stream_id}.serialize();
    co_return co_await write(std::move(frame));
  }
  for (std::size_t at = 0; at < payload.size(); at += kDataChunkSize) {
    // The last chunk is what remains: if chunks were 16384 bytes, 40000 would go out as 16384,
    // 16384 and 7232.
    const std::size_t n = std::min(kDataChunkSize, payload.size() - at);
    if (!session_.may_send(n, stream_id)) {
      // The limit covers the wait for one chunk and starts afresh for the next, so a long payload
      // may take longer in total.
      auto waited = co_await platform::async::with_timeout(window_wait_limit, wait_for_window(n, stream_id),
                                                           DeviceError::timeout());
      if (!waited) co_return waited;
    }
    const auto chunk = std::span(payload).subspan(at, n);
    Bytes frame = DataFrame{Bytes(chunk.begin(), chunk.end()), stream_id}.serialize();
    if (auto r = co_await write(std::move(frame)); !r) co_return r;
    // Charged only once the write has succeeded, and before the next chunk asks may_send.
    session_.sent(n, stream_id);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Client::wait_for_window(std::size_t n, std::uint32_t stream_id) {
  while (!session_.may_send(n, stream_id)) {
    // Any frame may turn up here, not just a window update. DATA is queued by the session, so a
    // later read_data still finds it.
    if (auto r = co_await read(); !r) co_return r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Client::read() {
  for (;;) {
    auto next = Frame::deserialize(std::span(buffer_.get() + consumed_, filled_ - consumed_));
    if (!next) co_return error_of(next);
    if (*next) {
      // Moved on before the session sees the frame, so one it rejects is not parsed again.
      consumed_ += (*next)->size;
      auto answer = session_.receive(std::move((*next)->frame));
      if (!answer) co_return error_of(answer);
      if (!answer->empty()) co_return co_await write(std::move(*answer));
      co_return Result<void>{};
    }
    // The frames taken leave the buffer once per read from the socket, not once per frame. What is left is less than
    // a frame, so the room after it always holds a read.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    // With 100 bytes filled and 60 consumed, the last 40 move to the front. The two ranges may
    // overlap, which memcpy does not allow.
    std::memmove(buffer_.get(), buffer_.get() + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    consumed_ = 0;
    // Only what a read brought counts, so one that a deadline ends, by unwinding too, leaves nothing behind.
    auto n = co_await socket_->read_some(std::span(buffer_.get() + filled_, kReadSize));
    if (!n) {
      if (n.error() == asio::error::eof)
        co_return std::unexpected(DeviceError::unexpected_response("HTTP/2 connection closed by peer"));
      co_return std::unexpected(DeviceError::socket(n.error()));
    }
    // A read of nothing counts as the end of the connection; going round again could loop without
    // progress.
    if (*n == 0) co_return std::unexpected(DeviceError::unexpected_response("HTTP/2 connection closed by peer"));
    filled_ += *n;
  }
}

asio::awaitable<Result<Bytes>> Http2Client::read_data(std::uint32_t stream_id) {
  for (;;) {
    // The queue comes first, as the payload may have arrived while another stream was being read
    // or a send was waiting. An empty payload is returned like any other.
    if (auto payload = session_.take_data(stream_id)) co_return std::move(*payload);
    if (auto r = co_await read(); !r) co_return error_of(r);
  }
}

}  // namespace quorlet::xpc::http2
