// The part of a channel's shared state that parks its one receiver until there is something to take.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/async/waiter.h"

namespace platform::async::detail {

// Base of a single-receiver channel's state: the lock that guards the whole state, and the parked receiver.
struct ReceiverSlot {
  std::mutex mutex;
  WaiterPtr waiter;

  // Resumes the parked receiver, if there is one. Caller holds `mutex`.
  void wake_receiver() {
    if (auto waiter = std::exchange(this->waiter, nullptr)) waiter->wake();
  }
};

// Suspends the receiver until `ready(*state)` holds, checked under the state's lock now and after each
// wake_receiver(). A cancelled wait unparks the receiver and throws operation_aborted.
template <class State, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, Ready ready) {
  return suspend(
      state,
      [state, ready](WaiterPtr waiter) {
        if (ready(*state)) {
          waiter->wake();
        } else {
          state->waiter = std::move(waiter);
        }
      },
      [state](const WaiterPtr&) { state->waiter.reset(); });
}

}  // namespace platform::async::detail
