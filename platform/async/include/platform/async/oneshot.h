// One-shot channel: at most one value from one sender to one receiver. The receiver learns of a sender dropped
// without sending; the sender learns of a receiver that is gone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/async/receiver_slot.h"

namespace platform::async {

namespace detail {
template <class T>
struct OneshotState : ReceiverSlot {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value and uses the sender up; false (value dropped) when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->wake_receiver();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->sender_alive = false;
    state->wake_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard guard(state_->mutex);
        if (state_->value) co_return std::exchange(state_->value, std::nullopt);
        if (!state_->sender_alive) co_return std::nullopt;
      }
      // Built before the co_await: GCC 12 mishandles temporaries that live across a suspension.
      auto wait = detail::wait_until(
          state_, [](const detail::OneshotState<T>& state) { return state.value || !state.sender_alive; });
      co_await std::move(wait);
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard guard(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // Stops receiving for good and hands over a value that was sent and not yet received: a later send finds the
  // receiver gone. For a value that must not go unseen when the wait for it was given up.
  std::optional<T> close() {
    if (!state_) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    state_->receiver_alive = false;
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::async
