#include "backend/tunnel_thread.h"

#include <future>
#include <mutex>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/async/run_despite_throws.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"

namespace tallowick::backend {

namespace {
constexpr const char* kLogTarget = "tallowick::backend::link";
}  // namespace

struct TunnelThread::Shared {
  asio::io_context io{1};
  std::mutex mutex;
  std::optional<platform::async::Thread> thread;
  bool ended = false;    // the thread ran out of work: nothing more is started on it
  bool stopped = false;  // the end's deadline passed: what is left is dropped
  std::promise<void> finished;

  // Waits for the thread to end, the end's deadline at most, then stops it, dropping what is left, and joins it.
  void end(const std::shared_future<void>& done) {
    if (done.wait_for(kEndDeadline) != std::future_status::ready) {
      LOG_WARN(kLogTarget, "the tunnel's thread did not end within {} s; stopping it", kEndDeadline.count());
      std::lock_guard guard(mutex);
      stopped = true;
      io.stop();
    }
    thread->join();
  }
};

TunnelThread::TunnelThread() : shared_(std::make_shared<Shared>()) {}

TunnelThread::~TunnelThread() {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->thread) return;
  if (is_current()) {
    // The last holder let go from a task on the thread: the thread ends by itself once its work is done, and its
    // own reference keeps the context until then.
    shared_->thread->detach();
    return;
  }
  lock.unlock();
  const auto finished = shared_->finished.get_future().share();
  if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    shared_->thread->join();
    return;
  }
  // The holder is most often a command on one of the backend's workers, which must not wait for the stack to wind
  // down: a thread of its own waits for the end, and the context goes with the last of the two threads.
  try {
    platform::async::Thread::spawn([shared = shared_, finished] { shared->end(finished); }).detach();
  } catch (...) {
    shared_->end(finished);  // no thread to hand the wait to: it is bounded by the deadline
  }
}

bool TunnelThread::is_current() const { return shared_->io.get_executor().running_in_this_thread(); }

bool TunnelThread::spawn(const std::function<void(const asio::any_io_executor&)>& start) {
  std::lock_guard guard(shared_->mutex);
  if (shared_->ended) return false;
  if (shared_->thread) {
    start(shared_->io.get_executor());
    return true;
  }
  // The thread starts before the first task is handed over, so that a thread that cannot be created leaves no task
  // waiting for it; until the task is there, the guard keeps the new thread from finding nothing to do and ending.
  auto starting = asio::make_work_guard(shared_->io);
  // The backend's workers' stack size: the commands that work through the tunnel run here.
  shared_->thread.emplace(platform::async::Thread::spawn(
      [shared = shared_] {
        // A handler that throws ends only itself: what else runs on the thread (the stack, the tasks of callers
        // waiting for their results) goes on, and the thread still ends when nothing is left.
        const auto run = [&shared] {
          platform::async::run_despite_throws(shared->io, "a handler on the tunnel's thread");
        };
        run();
        bool again = false;
        {
          std::lock_guard guard(shared->mutex);
          shared->ended = true;
          again = !shared->stopped;
          // Under the lock, so that a stop from the end's deadline comes after it and is not undone.
          if (again) shared->io.restart();
        }
        // A task started while the context was running out of work is run to its end.
        if (again) run();
        shared->finished.set_value();
      },
      platform::async::kWorkerStackSize));
  start(shared_->io.get_executor());
  return true;
}

}  // namespace tallowick::backend
