// A tunnel's own thread: an io_context that one thread runs, for the tunnel's transport, its stack and the work
// done through its streams, so that a tunnel's packets and bytes never hop between the backend's threads.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "platform/async/oneshot.h"

namespace tallowick::backend {

class TunnelThread {
 public:
  // How long the thread may go on with what runs on it after the last holder let go of it, before it is
  // stopped and what is left dropped.
  static constexpr std::chrono::seconds kEndDeadline{2};

  TunnelThread();
  TunnelThread(const TunnelThread&) = delete;
  TunnelThread& operator=(const TunnelThread&) = delete;
  // Hands the wait for the thread's end (kEndDeadline at most, then it is stopped) to a thread of its own, so that
  // the last holder does not wait, on the thread or off it. When no thread can be created for it, the wait is done
  // in place off the thread; on the thread itself, which cannot wait for its own end, it only lets go. A process
  // that exits normally first waits for the tunnel threads still at work, held or not, kEndDeadline at most, then
  // stops them.
  ~TunnelThread();

  // Runs `task` on the thread (in place when the caller is on it already) and resumes the caller on its own
  // executor with the result or the exception. The thread starts with the first task and ends once nothing runs
  // on it; a task after that runs on the caller's executor. Everything the task starts there (the stack) keeps the
  // thread going. A caller that is cancelled cancels the task as well. When the thread cannot be created, the caller
  // gets std::system_error and the task is dropped unstarted.
  template <class T>
  asio::awaitable<T> run(asio::awaitable<T> task) {
    // Handed on from the thread itself, the task would start at once, inside the hand-over and under its lock, and a
    // hand-over from that task would wait for that lock for ever: on the thread it runs in place.
    if (is_current()) co_return co_await std::move(task);
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<std::exception_ptr, Value>;
    auto [reply, answer] = platform::async::oneshot_channel<Outcome>();
    auto body = [](asio::awaitable<T> task, platform::async::OneshotSender<Outcome> reply) -> asio::awaitable<void> {
      std::optional<Outcome> outcome;
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          outcome.emplace(std::in_place_index<1>);
        } else {
          outcome.emplace(std::in_place_index<1>, co_await std::move(task));
        }
      } catch (...) {
        outcome.emplace(std::in_place_index<0>, std::current_exception());
      }
      reply.send(std::move(*outcome));
    };
    std::optional<asio::awaitable<T>> kept(std::move(task));
    // The caller's cancel reaches the task through this signal, emitted on the thread as asio requires.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::optional<asio::any_io_executor> thread_executor;
    const bool spawned = spawn([&](const asio::any_io_executor& executor) {
      thread_executor = executor;
      asio::co_spawn(executor, body(std::move(*kept), std::move(reply)),
                     asio::bind_cancellation_slot(cancel->slot(), [cancel](const std::exception_ptr&) {}));
    });
    if (!spawned) co_return co_await std::move(*kept);
    std::optional<Outcome> outcome;
    try {
      outcome = co_await answer.receive();
    } catch (...) {
      // The caller was cancelled: so is the task, which would otherwise wait on the device for as long as it lets
      // it (a user who never answers a trust prompt), holding the tunnel open.
      asio::post(*thread_executor, [cancel] { cancel->emit(asio::cancellation_type::all); });
      throw;
    }
    if (!outcome) throw std::runtime_error("the tunnel's thread was stopped before the task ended");
    if (auto* failure = std::get_if<0>(&*outcome)) std::rethrow_exception(*failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(*outcome));
  }

  // Whether the caller runs on this thread.
  bool is_current() const;

 private:
  struct Shared;
  // Calls `start` with the thread's executor, starting the thread before the first call; false (and no call) once
  // the thread has ended. Throws std::system_error, without calling `start`, when the thread cannot be created.
  bool spawn(const std::function<void(const asio::any_io_executor&)>& start);

  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowick::backend
