// Suspension of one coroutine until another thread (or task) wakes it, with asio per-operation cancellation.
//
// The primitives of this folder (mutex, channels) keep their waiters in their own state. A waiter that is never
// woken would keep its coroutine frame alive forever, and waking it after its io_context is gone would touch freed
// memory; so every waiter is also registered with a service of its execution context, which destroys the still
// pending waiters (and so their frames) when the context shuts down and refuses later wake-ups.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::async::detail {

class Waiter;

// Pending waiters of one execution context; closed when the context shuts down.
struct WaiterRegistry {
  std::mutex mutex;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> pending;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Resumes the waiting coroutine with `ec`. Called under the owning primitive's lock; later calls do nothing.
  void wake(std::error_code ec = {}) {
    if (done_) return;
    done_ = true;
    std::lock_guard guard(registry_->mutex);
    if (registry_->closed) return;  // the context is shutting down and destroys the frame itself
    registry_->pending.erase(position_);
    post_completion(ec);
  }
  bool done() const noexcept { return done_; }

 protected:
  explicit Waiter(std::shared_ptr<WaiterRegistry> registry) : registry_(std::move(registry)) {}

 private:
  friend class WaiterService;
  template <class Handler>
  friend std::shared_ptr<Waiter> make_waiter(Handler handler);

  virtual void post_completion(std::error_code ec) = 0;
  virtual void abandon() = 0;

  bool done_ = false;
  std::shared_ptr<WaiterRegistry> registry_;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

class WaiterService : public asio::execution_context::service {
 public:
  using key_type = WaiterService;
  static inline asio::execution_context::id id;

  explicit WaiterService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<WaiterRegistry>()) {}

  const std::shared_ptr<WaiterRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override {
    std::list<WaiterPtr> pending;
    {
      std::lock_guard guard(registry_->mutex);
      registry_->closed = true;
      pending.swap(registry_->pending);
    }
    // Destroying a handler destroys its coroutine frame, which may take other locks: do it unlocked.
    for (auto& waiter : pending) waiter->abandon();
  }

  std::shared_ptr<WaiterRegistry> registry_;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(std::shared_ptr<WaiterRegistry> registry, Handler handler)
      : Waiter(std::move(registry)), handler_(std::move(handler)) {}

 private:
  void post_completion(std::error_code ec) override {
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, [handler = std::move(*handler_), ec]() mutable { std::move(handler)(ec); });
    handler_.reset();
  }
  void abandon() override { handler_.reset(); }

  std::optional<Handler> handler_;
};

template <class Handler>
WaiterPtr make_waiter(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  auto registry = asio::use_service<WaiterService>(context).registry();
  auto waiter = std::make_shared<HandlerWaiter<Handler>>(registry, std::move(handler));
  std::lock_guard guard(registry->mutex);
  // A context that is already shutting down never resumes the waiter (wake() sees it closed).
  if (!registry->closed) waiter->position_ = registry->pending.insert(registry->pending.end(), waiter);
  return waiter;
}

// Suspends the calling coroutine. `arm(waiter)` runs under `state->mutex`: it wakes the waiter at once or keeps it
// for a later wake. When the await is cancelled before a wake, `disarm(waiter)` runs under the same lock and the
// await throws operation_aborted.
// A plain function, not a coroutine: the callables go straight into the operation.
template <class State, class Arm, class Disarm>
asio::awaitable<void> suspend(std::shared_ptr<State> state, Arm arm, Disarm disarm) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [state, arm = std::move(arm), disarm = std::move(disarm)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = make_waiter(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([state, weak = std::weak_ptr<Waiter>(waiter), disarm](asio::cancellation_type) mutable {
            std::lock_guard guard(state->mutex);
            auto waiter = weak.lock();
            if (!waiter || waiter->done()) return;
            disarm(waiter);
            waiter->wake(asio::error::operation_aborted);
          });
        }
        std::lock_guard guard(state->mutex);
        arm(std::move(waiter));
      },
      asio::use_awaitable);
}

}  // namespace platform::async::detail
