#include "backend/tunnel_thread.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/async/run_despite_throws.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "quorlet/tls.h"

namespace tallowick::backend {

namespace {
constexpr const char* kLogTarget = "tallowick::backend::link";

using Clock = std::chrono::steady_clock;

// Tunnel threads at work and ends handed to threads of their own, each with a way to stop its thread. A process
// that exits normally (tests do; the program ends without exit handlers) first waits for them, the end's deadline
// at most, then stops the threads left (held ones among them) and waits for them to leave: a tunnel's thread
// running under the exit handlers and static destructors would work with the TLS library and the I/O machinery
// while they are taken down.
class AtWork {
 public:
  // Stops a thread, dropping what is left on it; gives up at the time given.
  using Stop = std::function<void(Clock::time_point)>;
  using Entry = std::list<Stop>::iterator;

  static AtWork& instance() {
    // Never destroyed. The exit handler is registered after the TLS library's own clean-up (started here, for a
    // thread that starts before any connection), which the library registers when it starts; handlers run in
    // reverse order, so this wait comes before that clean-up.
    static AtWork* const at_work = [] {
      quorlet::ensure_crypto_provider();
      auto* made = new AtWork;
      std::atexit([] { instance().wait_at_exit(); });
      return made;
    }();
    return *at_work;
  }

  Entry add(Stop stop) {
    std::lock_guard guard(mutex_);
    return entries_.insert(entries_.end(), std::move(stop));
  }
  void remove(Entry entry) {
    {
      std::lock_guard guard(mutex_);
      entries_.erase(entry);
    }
    none_left_.notify_all();
  }

 private:
  void wait_at_exit() {
    std::unique_lock lock(mutex_);
    const auto none_left = [this] { return entries_.empty(); };
    if (none_left_.wait_for(lock, TunnelThread::kEndDeadline, none_left)) return;
    // Copied: stopping lets the threads and their ends' waiters remove their entries meanwhile.
    const std::vector<Stop> left(entries_.begin(), entries_.end());
    lock.unlock();
    const auto until = Clock::now() + TunnelThread::kEndDeadline;
    for (const auto& stop : left) stop(until);
    lock.lock();
    none_left_.wait_until(lock, until, none_left);
  }

  std::mutex mutex_;
  std::condition_variable none_left_;
  std::list<Stop> entries_;
};
}  // namespace

struct TunnelThread::Shared {
  asio::io_context io{1};
  // Timed, so that a stop at exit never waits for ever on a thread stuck while it holds the lock.
  std::timed_mutex mutex;
  std::optional<platform::async::Thread> thread;
  bool ended = false;    // the thread ran out of work: nothing more is started on it
  bool stopped = false;  // the end's deadline passed: what is left is dropped
  std::promise<void> finished;

  // With the lock held, so that the thread's last look for work comes before this and does not undo it: stops the
  // thread, dropping what is left on it.
  void stop_locked() {
    stopped = true;
    io.stop();
  }

  // Waits for the thread to end, the end's deadline at most, then stops it, dropping what is left, and joins it.
  void end(const std::shared_future<void>& done) {
    if (done.wait_for(kEndDeadline) != std::future_status::ready) {
      LOG_WARN(kLogTarget, "the tunnel's thread did not end within {} s; stopping it", kEndDeadline.count());
      std::lock_guard guard(mutex);
      stop_locked();
    }
    thread->join();
  }

  // This thread's entry among those at work.
  static AtWork::Stop stop_of(const std::shared_ptr<Shared>& shared) {
    return [weak = std::weak_ptr(shared)](Clock::time_point until) {
      const auto shared = weak.lock();
      if (!shared) return;
      std::unique_lock lock(shared->mutex, until);
      if (lock) shared->stop_locked();
    };
  }
};

TunnelThread::TunnelThread() : shared_(std::make_shared<Shared>()) {}

TunnelThread::~TunnelThread() {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->thread) return;
  lock.unlock();
  const auto finished = shared_->finished.get_future().share();
  // Never so on the thread itself, which is still running this let-go.
  if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    shared_->thread->join();
    return;
  }
  // The holder is most often a command on one of the backend's workers, which must not wait for the stack to wind
  // down, or a task on the thread itself, which cannot: a thread of its own waits for the end, and the context goes
  // with the last of the two threads.
  AtWork* at_work = nullptr;
  std::optional<AtWork::Entry> entry;
  try {
    at_work = &AtWork::instance();
    entry = at_work->add(Shared::stop_of(shared_));
    platform::async::Thread::spawn([shared = shared_, finished, at_work, entry = *entry]() mutable {
      shared->end(finished);
      shared.reset();  // the context and what was left on it go here, unless the holder has not let go yet
      at_work->remove(entry);
    }).detach();
  } catch (...) {
    if (entry) at_work->remove(*entry);
    if (is_current()) {
      // No thread to hand the wait to, and the thread cannot wait for itself: it ends by itself once its work is
      // done (stopped at a normal exit), and its own reference keeps the context until then.
      shared_->thread->detach();
    } else {
      shared_->end(finished);  // bounded by the deadline
    }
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
  AtWork* const at_work = &AtWork::instance();
  const auto entry = at_work->add(Shared::stop_of(shared_));
  try {
    // The backend's workers' stack size: the commands that work through the tunnel run here.
    shared_->thread.emplace(platform::async::Thread::spawn(
        [shared = shared_, at_work, entry]() mutable {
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
          shared.reset();  // the context goes here when its holders and the end's waiter have let go already
          at_work->remove(entry);
        },
        platform::async::kWorkerStackSize));
  } catch (...) {
    at_work->remove(entry);
    throw;
  }
  start(shared_->io.get_executor());
  return true;
}

}  // namespace tallowick::backend
