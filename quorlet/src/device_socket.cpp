/*
 * Gives TCP and Unix sockets one awaitable byte-stream interface, with helpers that move a whole
 * buffer and a watchdog that ends stalled transfers. The public read_exact and write_all overloads
 * go through two loops, which repeat partial reads or writes and report progress to the watchdog
 * when there is one. The watchdog shares its state with a pending timer handler, and on expiry the
 * handler closes the socket so that the operation in flight fails. That state has no lock, so the
 * transfer, the handler and the watchdog's destruction must not run at the same time.
 */
#include "quorlet/device_socket.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/stall_watchdog.h"

namespace quorlet {
namespace {

// Names and words the stream errors that the transfer loops raise themselves, next to those that
// asio reports.
class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorlet.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamErrc>(value)) {
      case StreamErrc::early_eof: return "early eof";
      case StreamErrc::write_zero: return "failed to write whole buffer";
      case StreamErrc::short_buffer: return "failed to fill whole buffer";
    }
    return "unknown stream error";
  }
};

// One implementation for both socket kinds: they differ only in the asio protocol type.
template <class Socket>
class AsioSocket final : public DeviceSocket {
 public:
  explicit AsioSocket(Socket socket) : socket_(std::move(socket)) {}
  // The class is final, so this virtual call reaches the close() below.
  ~AsioSocket() override { close(); }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    // asio's edge-triggered reactor reports the end of a stream once; a later read would wait for an event that
    // never comes, so the end is remembered here.
    if (at_eof_) co_return std::unexpected(std::error_code(asio::error::eof));
    std::error_code ec;
    // redirect_error puts a failure into ec, so errors travel as values and not as exceptions out
    // of the coroutine.
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // Only the end of the stream is remembered; after another error the next read goes to the
    // socket again.
    if (ec == asio::error::eof) at_eof_ = true;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  // Hands the pieces to the socket as one write. It may take fewer bytes than the pieces hold
  // together, so the caller must carry on from the returned count. The memory behind the pieces
  // must stay valid until the write completes.
  asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    // clear() keeps the capacity, so later gather writes of a similar size need no new allocation
    // here.
    pieces_.clear();
    for (const auto buffer : buffers) pieces_.emplace_back(buffer.data(), buffer.size());
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(pieces_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  // Closes the sending direction alone, so data from the peer can still be read. It finishes
  // without suspending.
  asio::awaitable<std::error_code> shutdown() override {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return ec;
  }

  // Operations still pending complete with an error, which is what the watchdog relies on. A
  // second close, as from the destructor, does no harm.
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  bool at_eof_ = false;
  std::vector<asio::const_buffer> pieces_;  // kept from one gather write to the next
};

}  // namespace

// Fallback for sockets without a gather write: it sends from the first non-empty piece only. With
// pieces of 0, 8 and 100 bytes it writes at most 8, and the caller sees an ordinary partial write.
// Zero comes back without a write when there is nothing to send.
asio::awaitable<IoResult> DeviceSocket::write_gather(std::span<const std::span<const std::uint8_t>> buffers) {
  for (const auto buffer : buffers)
    if (!buffer.empty()) co_return co_await write_some(buffer);
  co_return 0;
}

// The base form ignores the owner, since it borrows the bytes just as write_some does and awaits
// the write before returning.
asio::awaitable<IoResult> DeviceSocket::write_some_shared(std::span<const std::uint8_t> buffer,
                                                          std::shared_ptr<const void> /*owner*/) {
  co_return co_await write_some(buffer);
}

const std::error_category& stream_category() noexcept {
  // Error categories compare by address, so all codes must refer to this one instance.
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) noexcept { return {static_cast<int>(e), stream_category()}; }

// Held by the watchdog and by the handler of its timer, so a handler that runs after the watchdog
// is gone still finds valid memory.
struct StallWatchdog::State {
  State(const asio::any_io_executor& executor, DeviceSocket& watched, std::chrono::steady_clock::duration quiet,
        std::optional<std::chrono::steady_clock::duration> whole)
      : timer(executor),
        socket(&watched),
        limit(quiet),
        last_progress(std::chrono::steady_clock::now()),
        deadline(whole ? last_progress + *whole : std::chrono::steady_clock::time_point::max()) {}
  // When the timer must look again: the end of the quiet time allowed, or the deadline if that comes first.
  std::chrono::steady_clock::time_point next_check() const { return std::min(last_progress + limit, deadline); }

  asio::steady_timer timer;
  DeviceSocket* socket;  // null once the watchdog is gone
  std::chrono::steady_clock::duration limit;
  // Must stay declared before deadline, whose initializer reads it. Without a whole limit,
  // deadline is the largest time point and never wins in next_check().
  std::chrono::steady_clock::time_point last_progress;
  std::chrono::steady_clock::time_point deadline;
  bool expired = false;
};

// The quiet limit restarts with progress, the whole limit does not. With 10 s and 30 s, steady
// progress moves the check on but not past 30 s after construction.
StallWatchdog::StallWatchdog(DeviceSocket& socket, const asio::any_io_executor& executor,
                             std::chrono::steady_clock::duration limit,
                             std::optional<std::chrono::steady_clock::duration> whole)
    : state_(std::make_shared<State>(executor, socket, limit, whole)) {
  state_->timer.expires_at(state_->next_check());
  arm(state_);
}

StallWatchdog::~StallWatchdog() {
  // Cleared before the cancel because a handler that is already queued may still run with no
  // error; the null pointer is then what stops it from touching the socket.
  state_->socket = nullptr;
  state_->timer.cancel();
}

// Progress does not reset the timer. The handler works out the due time when it fires: with a 10 s
// limit and progress at 7 s, it wakes at 10 s, finds 17 s due and sleeps again.
void StallWatchdog::arm(const std::shared_ptr<State>& state) {
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || state->socket == nullptr) return;
    const auto due = state->next_check();
    if (std::chrono::steady_clock::now() < due) {
      state->timer.expires_at(due);
      arm(state);
      return;
    }
    // Set before the close, so code that sees its operation fail can already tell from expired()
    // that the watchdog did it.
    state->expired = true;
    state->socket->close();
  });
}

// Stores the time and leaves the timer alone, which keeps it cheap enough to call after each
// partial transfer.
void StallWatchdog::moved() noexcept { state_->last_progress = std::chrono::steady_clock::now(); }

bool StallWatchdog::expired() const noexcept { return state_->expired; }

namespace {

// Success means that the buffer is full. On an error the bytes read so far stay in the buffer, but
// their count is not reported. An empty buffer succeeds without a read.
asio::awaitable<std::error_code> read_all(DeviceSocket& socket, std::span<std::uint8_t> buffer,
                                          StallWatchdog* watchdog) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await socket.read_some(buffer.subspan(done));
    if (!n) {
      if (n.error() == asio::error::eof) co_return make_error_code(StreamErrc::early_eof);
      co_return n.error();
    }
    // A zero count would leave done unchanged and loop for ever, so it counts as the end of the
    // stream.
    if (*n == 0) co_return make_error_code(StreamErrc::early_eof);
    if (watchdog != nullptr) watchdog->moved();
    done += *n;
  }
  co_return std::error_code{};
}

// With an `owner`, the bytes go as DeviceSocket::write_some_shared takes them.
asio::awaitable<std::error_code> write_whole(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                             StallWatchdog* watchdog, std::shared_ptr<const void> owner = nullptr) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    IoResult n;
    // The owner is passed again with each partial write, since the rest of the buffer belongs to
    // the same owner.
    if (owner) {
      n = co_await socket.write_some_shared(buffer.subspan(done), owner);
    } else {
      n = co_await socket.write_some(buffer.subspan(done));
    }
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error_code(StreamErrc::write_zero);
    if (watchdog != nullptr) watchdog->moved();
    done += *n;
  }
  co_return std::error_code{};
}

}  // namespace

// A plain function that hands on the inner awaitable. The socket and the buffer are referenced,
// not copied, and must outlive the await.
asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer) {
  return read_all(socket, buffer, nullptr);
}

asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer) {
  return write_whole(socket, buffer, nullptr);
}

asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer,
                                            StallWatchdog& watchdog) {
  return read_all(socket, buffer, &watchdog);
}

asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                           StallWatchdog& watchdog) {
  return write_whole(socket, buffer, &watchdog);
}

asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                           std::shared_ptr<const void> owner, StallWatchdog& watchdog) {
  return write_whole(socket, buffer, &watchdog, std::move(owner));
}

DeviceSocketPtr make_tcp_socket(asio::ip::tcp::socket socket) {
  // Every conversation here is request and reply, and a tunnel carries a small packet (an acknowledgement, say)
  // right before the next request: held back until the peer acknowledged the one before, as Nagle's algorithm
  // holds it, that request waited for the peer's delayed acknowledgement, some 40 ms a round trip on Linux. A socket
  // that refuses the option only stays slower.
  std::error_code ignored;
  // Has to come before the move below, which takes the connection out of this object.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<AsioSocket<asio::ip::tcp::socket>>(std::move(socket));
}

// Sets no option, since Nagle's algorithm belongs to TCP.
DeviceSocketPtr make_unix_socket(asio::local::stream_protocol::socket socket) {
  return std::make_unique<AsioSocket<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace quorlet
