// Detached tasks. Each task runs on a strand of its own: the cancellation signal that aborts it is only emitted on
// that strand (asio's signals are not thread-safe), and everything the task awaits completes there too.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace platform::async {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Stops the task at the await it is suspended in, or at its next one; everything the task owns is released as
  // it unwinds. Safe from any thread; does nothing once the task has ended. Dropping the handle does not abort.
  void abort() const;
  // Whether both handles are of the same task.
  bool operator==(const TaskHandle& other) const noexcept { return shared_ == other.shared_; }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };
  friend TaskHandle spawn_abortable(asio::any_io_executor, asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Starts `task` detached. An exception that escapes it ends only this task and is logged at ERROR under `name`.
TaskHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task, std::string name = "task");

// Starts `task` detached, without a way to abort it; exceptions are handled as for spawn_abortable.
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string name = "task");

// Logs what escaped a task; used at every task and thread boundary.
void report_task_exception(std::string_view name, std::exception_ptr error) noexcept;

// Waits without blocking the thread.
asio::awaitable<void> sleep_for(asio::steady_timer::duration duration);

}  // namespace platform::async
