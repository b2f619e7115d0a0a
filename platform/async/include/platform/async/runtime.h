// Runtimes: an io_context run by a pool of threads with a chosen stack size, a single-threaded runtime on the
// calling thread, and blocking a plain thread on one awaitable.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace platform::async {

inline constexpr std::size_t kWorkerStackSize = 8 * 1024 * 1024;

// An operating-system thread. std::thread cannot choose its stack size, so this goes through pthread attributes.
class Thread {
 public:
  // Starts `body`; throws std::system_error when the thread cannot be created. Without a stack size the
  // platform's default is used.
  static Thread spawn(std::function<void()> body, std::optional<std::size_t> stack_size = std::nullopt);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&&) = delete;
  ~Thread();  // a thread neither joined nor detached is joined

  void join();
  void detach();

 private:
  Thread() = default;
  struct Handle;
  Handle* handle_ = nullptr;
};

// Waits on the calling plain thread (never a thread of the runtime that runs the task) for `task` to finish on
// `executor`, and returns its value or rethrows its exception. When the runtime ends first, destroying the task
// unfinished, throws std::runtime_error instead of waiting for ever.
template <class T>
T block_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<std::exception_ptr, Value>;
  // The completion handler owns the promise: destroyed uncalled with the task, it breaks the promise, which ends
  // the wait.
  std::promise<Outcome> promise;
  auto result = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(
        std::move(executor), std::move(task), [promise = std::move(promise)](std::exception_ptr error) mutable {
          promise.set_value(error ? Outcome(std::in_place_index<0>, error) : Outcome(std::in_place_index<1>));
        });
  } else {
    asio::co_spawn(std::move(executor), std::move(task),
                   [promise = std::move(promise)](std::exception_ptr error, T value) mutable {
                     promise.set_value(error ? Outcome(std::in_place_index<0>, error)
                                             : Outcome(std::in_place_index<1>, std::move(value)));
                   });
  }
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(result.get());
  } catch (const std::future_error&) {
    throw std::runtime_error("task abandoned before it finished");
  }
  if (auto* failure = std::get_if<0>(&*outcome)) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(*outcome));
}

// An io_context run by `threads` worker threads, each with `stack_size` bytes of stack. The destructor stops the
// context, joins the threads and then destroys every task still pending.
class Runtime {
 public:
  explicit Runtime(unsigned threads = default_threads(), std::size_t stack_size = kWorkerStackSize);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const noexcept { return threads_.size(); }

  template <class T>
  T block_on(asio::awaitable<T> task) {
    return platform::async::block_on(executor(), std::move(task));
  }

  static unsigned default_threads();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<Thread> threads_;
};

// Runs `task` on a fresh io_context on the calling thread until it finishes; what it left pending is destroyed
// with the context.
template <class T>
T run_current_thread(asio::awaitable<T> task) {
  asio::io_context context(1);
  auto result = [&] {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr failure;
    bool finished = false;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        value.emplace(true);
        finished = true;
        context.stop();
      });
    } else {
      asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T v) {
        failure = error;
        if (!error) value.emplace(std::move(v));
        finished = true;
        context.stop();
      });
    }
    context.run();
    if (!finished) throw std::runtime_error("task abandoned before it finished");
    if (failure) std::rethrow_exception(failure);
    return value;
  }();
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace platform::async
