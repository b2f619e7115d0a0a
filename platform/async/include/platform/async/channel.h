// Unbounded multi-producer, single-consumer channel.
//
// Sending never waits and works from any thread; it reports a receiver that is gone. The receiver gets the items
// in the order they were sent and, once every sender is gone, the queued items and then the end of the channel.
// try_receive takes the channel's lock only, so a plain thread (the UI) can poll it without an io_context.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "platform/async/receiver_slot.h"
#include "platform/async/timeout.h"

namespace platform::async {

template <class T>
class UnboundedReceiver;

namespace detail {
template <class T>
struct ChannelState : ReceiverSlot {
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) state_->wake_receiver();
  }

  // Queues the item; false (and the item is dropped) when the receiver is gone.
  bool send(T item) const {
    std::lock_guard guard(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(item));
    state_->wake_receiver();
    return true;
  }

  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  UnboundedReceiver(UnboundedReceiver&& other) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next item, if one is queued. Never waits.
  std::optional<T> try_receive() {
    std::lock_guard guard(state_->mutex);
    return pop();
  }

  // True once every sender is gone and the queue is drained.
  bool is_finished() const {
    std::lock_guard guard(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

  // The next item; nullopt once every sender is gone and the queued items have been received.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard guard(state_->mutex);
        if (auto item = pop()) co_return item;
        if (state_->senders == 0) co_return std::nullopt;
      }
      // Built before the co_await: GCC 12 mishandles temporaries that live across a suspension.
      auto wait = detail::wait_until(
          state_, [](const detail::ChannelState<T>& state) { return !state.queue.empty() || state.senders == 0; });
      co_await std::move(wait);
    }
  }

  // Waits until an item is queued or every sender is gone, for at most `limit`; false when the time ran out
  // first. Takes nothing, so an item that comes as the time runs out stays queued for receive().
  asio::awaitable<bool> wait_for(asio::steady_timer::duration limit) {
    auto wait = detail::wait_until(
        state_, [](const detail::ChannelState<T>& state) { return !state.queue.empty() || state.senders == 0; });
    co_return co_await with_timeout(limit, std::move(wait));
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return item;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace platform::async
