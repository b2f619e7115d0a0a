#include "backend/tunnel_thread.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/async/run_despite_throws.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "quorlet/tls.h"

namespace tallowick::backend {

namespace {
constexpr const char* kLogTarget = "tallowick::backend::link";

// Ends handed to threads of their own and not yet done. A process that exits normally (tests do; the program ends
// without exit handlers) waits for them first: a tunnel's thread running under the exit handlers and static
// destructors would work with the TLS library and the I/O machinery while they are taken down.
class PendingEnds {
 public:
  static PendingEnds& instance() {
    // Never destroyed. The exit handler is registered with the first end, after the TLS library's own (started here
    // for an end that comes before any connection); handlers run in reverse order, so this wait comes before that
    // clean-up.
    static PendingEnds* const ends = [] {
      auto* made = new PendingEnds;
      quorlet::ensure_crypto_provider();
      std::atexit([] { instance().wait_for_none(); });
      return made;
    }();
    return *ends;
  }

  void add() {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  void remove() {
    {
      std::lock_guard guard(mutex_);
      --count_;
    }
    none_left_.notify_all();
  }

 private:
  // Each end is done within the end's deadline of its start; twice that bounds the exit even when the last
  // handler on a thread is slow to return.
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    none_left_.wait_for(lock, 2 * TunnelThread::kEndDeadline, [this] { return count_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable none_left_;
  int count_ = 0;
};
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
  PendingEnds* pending = nullptr;
  try {
    pending = &PendingEnds::instance();
    pending->add();
    platform::async::Thread::spawn([shared = shared_, finished, pending]() mutable {
      shared->end(finished);
      shared.reset();  // the context and what was left on it go here, unless the holder has not let go yet
      pending->remove();
    }).detach();
  } catch (...) {
    if (pending) pending->remove();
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
