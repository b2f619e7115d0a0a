/*
 * Starts coroutines, each on a strand, and logs the exception that ends one. An abortable task
 * shares its strand and cancellation signal with the returned handle. Aborting emits the signal,
 * and a task that then unwinds with operation_aborted ends without a log line.
 */
#include "platform/async/task.h"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.h"

namespace platform::async {

namespace {
constexpr std::string_view kLogTarget = "platform::async";
}  // namespace

void report_task_exception(std::string_view name, std::exception_ptr error) noexcept {
  // A task that finishes normally arrives here with a null pointer, which must not be rethrown.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // An aborted task unwinds with operation_aborted: that is how it was asked to end, not a fault.
    if (e.code() == asio::error::operation_aborted) return;
    LOG_ERROR(kLogTarget, "{} stopped: {}", name, e.what());
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "{} stopped: {}", name, e.what());
  } catch (...) {
    LOG_ERROR(kLogTarget, "{} stopped by an unknown exception", name);
  }
}

void TaskHandle::abort() const {
  if (!shared_) return;
  // The signal is not thread-safe, so it is emitted on the task's own strand; the captured pointer
  // keeps it alive until then.
  asio::post(shared_->strand, [shared = shared_] { shared->signal.emit(asio::cancellation_type::all); });
}

TaskHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  auto shared = std::make_shared<TaskHandle::Shared>(std::move(executor));
  // The completion handler holds the shared state too, so the slot outlives a handle the caller
  // drops early.
  asio::co_spawn(
      shared->strand, std::move(task),
      asio::bind_cancellation_slot(shared->signal.slot(), [shared, name = std::move(name)](std::exception_ptr error) {
        report_task_exception(name, error);
      }));
  return TaskHandle(std::move(shared));
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task),
                 [name = std::move(name)](std::exception_ptr error) { report_task_exception(name, error); });
}

asio::awaitable<void> sleep_for(asio::steady_timer::duration duration) {
  // The timer lives in the coroutine frame, so it survives the suspension below.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform::async
