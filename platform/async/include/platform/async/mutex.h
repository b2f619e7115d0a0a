// A fair async mutex: waiters get the lock in the order they asked, and the guard can be released early.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/async/waiter.h"

namespace platform::async {

namespace detail {
struct MutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<WaiterPtr> waiters;

  // Hands the lock to the longest waiting coroutine, or frees it. Caller holds `mutex`.
  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->wake();  // ownership passes directly: `locked` stays true, so nobody can barge in
  }
};
}  // namespace detail

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return state_ != nullptr; }
  // Releases the lock before the guard goes out of scope; later calls do nothing.
  void unlock() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->release();
  }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A cancelled wait leaves the queue and never takes the lock.
  asio::awaitable<AsyncMutexGuard> lock() {
    {
      std::lock_guard guard(state_->mutex);
      if (!state_->locked) {
        state_->locked = true;
        co_return AsyncMutexGuard(state_);
      }
    }
    // Built before the co_await: GCC 12 mishandles temporaries that live across a suspension.
    auto wait = detail::suspend(
        state_,
        [state = state_](detail::WaiterPtr waiter) {
          if (!state->locked) {
            state->locked = true;
            waiter->wake();
          } else {
            state->waiters.push_back(std::move(waiter));
          }
        },
        [state = state_](const detail::WaiterPtr& waiter) {
          auto& waiters = state->waiters;
          waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
        });
    co_await std::move(wait);
    co_return AsyncMutexGuard(state_);
  }

  std::optional<AsyncMutexGuard> try_lock() {
    std::lock_guard guard(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(state_);
  }

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// A value that is only touched while its async mutex is held.
template <class T>
class AsyncLocked {
 public:
  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard() = default;  // empty; asio needs results to be default-constructible
    // A moved-from or unlocked guard points at nothing: the value is no longer ours to touch.
    Guard(Guard&& other) noexcept : guard_(std::move(other.guard_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        guard_ = std::move(other.guard_);
        value_ = std::exchange(other.value_, nullptr);
      }
      return *this;
    }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() {
      value_ = nullptr;
      guard_.unlock();
    }
    bool owns_lock() const noexcept { return guard_.owns_lock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutexGuard guard_;
    T* value_ = nullptr;
  };

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace platform::async
