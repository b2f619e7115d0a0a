// A tunnel's own thread: tasks run there and their results and failures come back to the caller's executor; the
// thread ends once nothing runs on it, the end of the last holder does not wait for that, and what outlives the
// end's deadline is stopped.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <openssl/ssl.h>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/tunnel_thread.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "quorlet/tls.h"
#include "support/log_capture.h"
#include "support/run_until_done.h"
#include "support/thread_count.h"

namespace {
// While set, creating a thread from this thread fails as it does when the process has no threads or memory left.
thread_local bool refuse_threads = false;
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) noexcept {
  if (refuse_threads) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return create(thread, attributes, body, argument);
}

namespace {

using namespace std::chrono_literals;
using tallowick::backend::TunnelThread;

using testsupport::LogCapture;

class TunnelThreadTest : public testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return testsupport::run_until_done(io_, std::move(task), std::chrono::seconds(30));
  }

  asio::io_context io_;
};

TEST_F(TunnelThreadTest, ATaskRunsOnTheThreadAndItsCallerResumesOnItsOwnExecutor) {
  const testsupport::StartedThreads started;
  auto thread = std::make_unique<TunnelThread>();
  EXPECT_EQ(started.count(), 0);  // nothing runs yet
  const auto outcome = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool there = co_await thread->run([&]() -> asio::awaitable<bool> { co_return thread->is_current(); }());
    co_return std::pair(there, (co_await asio::this_coro::executor) == io_.get_executor());
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
  EXPECT_FALSE(thread->is_current());
  thread.reset();
  EXPECT_TRUE(started.become(0));
}

TEST_F(TunnelThreadTest, ATasksExceptionReachesItsCaller) {
  const testsupport::StartedThreads started;
  auto thread = std::make_unique<TunnelThread>();
  const auto caught = run([&]() -> asio::awaitable<std::string> {
    try {
      co_await thread->run([]() -> asio::awaitable<void> {
        throw std::runtime_error("broken invariant");
        co_return;
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "broken invariant");
  thread.reset();
  EXPECT_TRUE(started.become(0));  // nothing of this test runs on into the next
}

// What a task started stays on the thread after the task: the thread ends with the last of it, holder or not.
TEST_F(TunnelThreadTest, TheThreadEndsWhenNothingRunsOnItAndLaterTasksRunOnTheCaller) {
  const testsupport::StartedThreads started;
  TunnelThread thread;
  auto [release, released] = platform::async::oneshot_channel<bool>();
  run(thread.run([&, released = std::move(released)]() mutable -> asio::awaitable<void> {
    // Left running on the thread, as a stack is.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](platform::async::OneshotReceiver<bool> released) -> asio::awaitable<void> {
          co_await released.receive();
        }(std::move(released)),
        asio::detached);
    co_return;
  }()));
  EXPECT_EQ(started.count(), 1);
  release.send(true);
  ASSERT_TRUE(started.become(0));
  const bool there = run(thread.run([&]() -> asio::awaitable<bool> { co_return thread.is_current(); }()));
  EXPECT_FALSE(there);
}

// A handler on the thread that throws ends only itself: it is logged, the tasks after it still run there, and the
// thread's end is still recorded once nothing runs on it, so later tasks run on their caller instead of waiting
// for a thread that is gone.
TEST_F(TunnelThreadTest, AHandlerThatThrowsIsLoggedAndTheThreadGoesOnAndStillEnds) {
  LogCapture::instance().clear();
  const testsupport::StartedThreads started;
  TunnelThread thread;
  auto [release, released] = platform::async::oneshot_channel<bool>();
  run(thread.run([&, released = std::move(released)]() mutable -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Left running on the thread, as a stack is.
    asio::co_spawn(
        executor,
        [](platform::async::OneshotReceiver<bool> released) -> asio::awaitable<void> {
          co_await released.receive();
        }(std::move(released)),
        asio::detached);
    // This task ends only after the throw (its wake-up runs on the thread, after the handler): the next task is
    // handed over after it, not beside it.
    auto [thrown, throwing] = platform::async::oneshot_channel<bool>();
    asio::post(executor, [thrown = std::move(thrown)]() mutable {
      thrown.send(true);
      throw std::runtime_error("broken handler");
    });
    co_await throwing.receive();
  }()));
  const bool there = run(thread.run([&]() -> asio::awaitable<bool> { co_return thread.is_current(); }()));
  EXPECT_TRUE(there);
  const auto logged = LogCapture::instance().matching("a handler on the tunnel's thread stopped: broken handler");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Error);
  release.send(true);
  ASSERT_TRUE(started.become(0));
  const bool later_there = run(thread.run([&]() -> asio::awaitable<bool> { co_return thread.is_current(); }()));
  EXPECT_FALSE(later_there);
}

// A caller that stops waiting takes its task on the thread with it: a task that would wait for ever (on a user who
// never answers) does not go on holding the thread, and what the task holds, after its caller has gone.
TEST_F(TunnelThreadTest, ACancelledCallerCancelsItsTaskOnTheThread) {
  using namespace asio::experimental::awaitable_operators;
  const testsupport::StartedThreads started;
  TunnelThread thread;
  std::promise<bool> aborted;
  auto outcome = aborted.get_future();
  run([&]() -> asio::awaitable<void> {
    auto forever = [](std::promise<bool>* aborted) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::system_error& e) {
        aborted->set_value(e.code() == asio::error::operation_aborted);
        throw;
      }
      aborted->set_value(false);
    };
    asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
    co_await (thread.run(forever(&aborted)) || soon.async_wait(asio::use_awaitable));
  }());
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the task went on waiting";
  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(started.become(0));
}

// A task on the thread may hand more work to the thread, and that work may do the same: it runs there, in place,
// instead of waiting for a thread that is busy starting it.
TEST_F(TunnelThreadTest, WorkHandedToTheThreadFromTheThreadRunsThere) {
  const testsupport::StartedThreads started;
  auto thread = std::make_unique<TunnelThread>();
  auto innermost = [](TunnelThread& thread) -> asio::awaitable<bool> { co_return thread.is_current(); };
  auto inner = [&innermost](TunnelThread& thread) -> asio::awaitable<bool> {
    co_return co_await thread.run(innermost(thread));
  };
  auto outer = [&inner](TunnelThread& thread) -> asio::awaitable<bool> {
    co_return co_await thread.run(inner(thread));
  };
  try {
    EXPECT_TRUE(run(thread->run(outer(*thread))));
  } catch (const std::runtime_error& e) {
    // A thread stuck for good cannot be ended: leave it to the process's exit rather than hang here.
    (void)thread.release();
    FAIL() << e.what();
  }
  thread.reset();
  EXPECT_TRUE(started.become(0));  // nothing of this test runs on into the next
}

// Counts its run in `runs`, which it holds until it ends.
asio::awaitable<void> count_run(std::shared_ptr<std::atomic<int>> runs) {
  ++*runs;
  co_return;
}

// A thread that cannot be created fails the first task's caller, and the task goes with the failure instead of
// waiting for a thread: the next task, once threads can be created again, starts the thread and runs there alone.
TEST_F(TunnelThreadTest, AThreadThatCannotBeCreatedFailsTheCallerAndLeavesNoTaskWaiting) {
  const testsupport::StartedThreads started;
  auto thread = std::make_unique<TunnelThread>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  const auto failure = run([&]() -> asio::awaitable<std::string> {
    std::string what;
    refuse_threads = true;
    try {
      co_await thread->run(count_run(runs));
    } catch (const std::system_error& e) {
      what = e.what();
    }
    refuse_threads = false;
    co_return what;
  }());
  EXPECT_NE(failure.find("failed to spawn thread"), std::string::npos) << failure;
  EXPECT_EQ(runs.use_count(), 1);  // the task is gone, not queued
  EXPECT_EQ(started.count(), 0);

  const bool there = run(thread->run([&]() -> asio::awaitable<bool> { co_return thread->is_current(); }()));
  EXPECT_TRUE(there);
  EXPECT_EQ(runs->load(), 0);
  thread.reset();
  EXPECT_TRUE(started.become(0));  // nothing of this test runs on into the next
}

// What became of work on the thread: whether it reached its end, and whether and when it was destroyed.
struct WorkOnTheThread {
  std::atomic<bool> ended{false};
  std::atomic<bool> gone{false};
  std::chrono::steady_clock::time_point gone_at;
};

// Waits on the thread until `released` says so or its sender goes, marking in `work` what becomes of it.
asio::awaitable<void> wait_for_release(platform::async::OneshotReceiver<bool> released,
                                       std::shared_ptr<WorkOnTheThread> work) {
  struct MarkGone {
    WorkOnTheThread& work;
    ~MarkGone() {
      work.gone_at = std::chrono::steady_clock::now();
      work.gone = true;
    }
  } mark{*work};
  co_await released.receive();
  work->ended = true;
}

// Leaves work on the thread it runs on, as a stack is left there: waiting until `released` says so.
asio::awaitable<void> leave_waiting(platform::async::OneshotReceiver<bool> released,
                                    std::shared_ptr<WorkOnTheThread> work) {
  asio::co_spawn(co_await asio::this_coro::executor, wait_for_release(std::move(released), std::move(work)),
                 asio::detached);
}

// A task that never ends is stopped at the deadline after the last holder let go, and the caller's wait ends with
// a failure instead of never; the holder's end does not wait for that.
TEST_F(TunnelThreadTest, TheEndStopsATaskThatOutlivesTheDeadline) {
  LogCapture::instance().clear();
  const testsupport::StartedThreads started;
  auto thread = std::make_unique<TunnelThread>();
  auto [never, forever] = platform::async::oneshot_channel<bool>();
  auto work = std::make_shared<WorkOnTheThread>();
  std::optional<std::string> failure;
  auto waiting = [](TunnelThread& thread, platform::async::OneshotReceiver<bool> forever,
                    std::shared_ptr<WorkOnTheThread> work,
                    std::optional<std::string>& failure) -> asio::awaitable<void> {
    try {
      co_await thread.run(wait_for_release(std::move(forever), std::move(work)));
      failure = "";
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  };
  asio::co_spawn(io_, waiting(*thread, std::move(forever), work, failure), asio::detached);
  io_.run_for(100ms);
  ASSERT_EQ(started.count(), 1);
  const auto let_go = std::chrono::steady_clock::now();
  thread.reset();
  EXPECT_FALSE(work->gone);  // the end did not wait for the deadline
  EXPECT_TRUE(started.become(0));
  ASSERT_TRUE(work->gone);
  EXPECT_FALSE(work->ended);
  EXPECT_GE(work->gone_at - let_go, TunnelThread::kEndDeadline);
  EXPECT_EQ(LogCapture::instance().matching("the tunnel's thread did not end within 2 s; stopping it").size(), 1u);
  io_.restart();
  io_.run_for(100ms);
  EXPECT_EQ(failure, "the tunnel's thread was stopped before the task ended");
  never.send(true);
}

// The last holder is most often a command on one of the backend's workers, letting go of a route while the stack
// still winds down on the thread. The worker does not wait for that: it goes on at once, the work on the thread
// runs to its own end, and the thread ends after it.
TEST_F(TunnelThreadTest, TheLastHolderOnARuntimeWorkerDoesNotWaitForTheThread) {
  LogCapture::instance().clear();
  platform::async::Runtime runtime(1);
  const testsupport::StartedThreads started;
  auto thread = std::make_shared<TunnelThread>();
  auto [release, released] = platform::async::oneshot_channel<bool>();
  auto work = std::make_shared<WorkOnTheThread>();
  run(thread->run(leave_waiting(std::move(released), work)));
  ASSERT_EQ(started.count(), 1);

  std::promise<bool> let_go;
  auto gone_when_let_go = let_go.get_future();
  asio::post(runtime.executor(), [thread = std::move(thread), work, &let_go]() mutable {
    thread.reset();
    let_go.set_value(work->gone.load());
  });
  ASSERT_EQ(gone_when_let_go.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(gone_when_let_go.get());  // the work goes on

  release.send(true);
  EXPECT_TRUE(started.become(0));
  EXPECT_TRUE(work->ended);
  EXPECT_TRUE(LogCapture::instance().matching("did not end within").empty());
}

// On the thread: leaves `work` waiting there until `released` says so, then lets go of `held` there (with no
// thread to be had when `threads_refused`), the last holder when its caller let go first.
asio::awaitable<void> leave_waiting_then_let_go(std::shared_ptr<TunnelThread> held,
                                                platform::async::OneshotReceiver<bool> released,
                                                std::shared_ptr<WorkOnTheThread> work, bool threads_refused = false) {
  co_await leave_waiting(std::move(released), std::move(work));
  refuse_threads = threads_refused;
  held.reset();
  refuse_threads = false;
}

// The last holder may be a task on the thread itself (its caller went first, as a command's does when the backend's
// runtime ends): what it leaves there still gets the end's deadline and is stopped, and the thread ends, instead of
// running on with nobody to end it.
TEST_F(TunnelThreadTest, WhatTheLastHolderLeavesWhenItLetsGoOnTheThreadItselfIsStoppedAtTheDeadline) {
  LogCapture::instance().clear();
  const testsupport::StartedThreads started;
  auto thread = std::make_shared<TunnelThread>();
  auto [never, forever] = platform::async::oneshot_channel<bool>();
  auto work = std::make_shared<WorkOnTheThread>();
  auto running = thread->run(leave_waiting_then_let_go(thread, std::move(forever), work));
  thread.reset();  // the task's copy is the last
  const auto let_go = std::chrono::steady_clock::now();
  run(std::move(running));
  EXPECT_TRUE(started.become(0));
  ASSERT_TRUE(work->gone);
  EXPECT_FALSE(work->ended);
  EXPECT_GE(work->gone_at - let_go, TunnelThread::kEndDeadline);
  EXPECT_EQ(LogCapture::instance().matching("the tunnel's thread did not end within 2 s; stopping it").size(), 1u);
  never.send(true);
}

// With no thread to be had for the wait, a last holder on the thread cannot wait for the thread's end in place: it
// lets go, and the thread ends after its work.
TEST_F(TunnelThreadTest, WithNoThreadForTheWaitTheLastHolderOnTheThreadLetsGoAndTheThreadEndsAfterItsWork) {
  LogCapture::instance().clear();
  const testsupport::StartedThreads started;
  auto thread = std::make_shared<TunnelThread>();
  auto [release, released] = platform::async::oneshot_channel<bool>();
  auto work = std::make_shared<WorkOnTheThread>();
  auto running = thread->run(leave_waiting_then_let_go(thread, std::move(released), work, true));
  thread.reset();  // the task's copy is the last
  run(std::move(running));
  EXPECT_FALSE(work->gone);
  EXPECT_EQ(started.count(), 1);
  release.send(true);
  EXPECT_TRUE(started.become(0));
  EXPECT_TRUE(work->ended);
  EXPECT_TRUE(LogCapture::instance().matching("did not end within").empty());
}

// When no thread can be created to wait for the end, the last holder waits in place: for the work's own end when
// it comes within the deadline, else until the deadline stops it.
TEST_F(TunnelThreadTest, WithNoThreadForTheWaitTheLastHolderWaitsInPlaceWithinTheDeadline) {
  for (const bool ends_on_its_own : {true, false}) {
    SCOPED_TRACE(ends_on_its_own ? "the work ends on its own" : "the work never ends");
    LogCapture::instance().clear();
    const testsupport::StartedThreads started;
    auto thread = std::make_unique<TunnelThread>();
    auto [release, released] = platform::async::oneshot_channel<bool>();
    auto work = std::make_shared<WorkOnTheThread>();
    run(thread->run(leave_waiting(std::move(released), work)));
    ASSERT_EQ(started.count(), 1);
    // The release comes from a thread of its own, since the let-go below holds this one.
    std::thread releaser;
    if (ends_on_its_own) {
      releaser = std::thread([release = std::move(release)]() mutable {
        std::this_thread::sleep_for(300ms);
        release.send(true);
      });
    }
    const auto let_go = std::chrono::steady_clock::now();
    refuse_threads = true;
    thread.reset();
    refuse_threads = false;
    const auto took = std::chrono::steady_clock::now() - let_go;
    if (releaser.joinable()) releaser.join();
    EXPECT_TRUE(work->gone);  // the end was waited for here
    EXPECT_EQ(work->ended.load(), ends_on_its_own);
    if (ends_on_its_own) {
      EXPECT_LT(took, TunnelThread::kEndDeadline);
    } else {
      EXPECT_GE(took, TunnelThread::kEndDeadline);
    }
    EXPECT_EQ(LogCapture::instance().matching("did not end within").size(), ends_on_its_own ? 0u : 1u);
    EXPECT_TRUE(started.become(0));
  }
}

// Work left on the thread, in a child process that lets go of the thread (off it, on it, or not at all) and then
// exits normally, as tests do; the work says on the child's error output how it went, and the exit whether the
// work was still going on while the static destructors ran.
enum class LetGo { OffTheThread, OnTheThread, NotAtAll };
enum class LeftWork { EndsOnItsOwn, NeverEnds };

std::atomic<bool> exiting{false};
std::atomic<bool> at_work_while_exiting{false};

// Made before the first tunnel thread, so destroyed after the exit's wait for tunnel threads, among the static
// destructors: gives work still going on a moment to show itself, then says whether it did.
struct WatchTheExit {
  ~WatchTheExit() {
    exiting = true;
    std::this_thread::sleep_for(300ms);
    std::fputs(at_work_while_exiting ? "the work went on under the static destructors\n"
                                     : "nothing was at work under the static destructors\n",
               stderr);
  }
};

// Ticks on the thread, ten times or until dropped.
asio::awaitable<void> tick(LeftWork left) {
  struct SayDropped {
    bool ended = false;
    ~SayDropped() {
      if (!ended) std::fputs("the work was dropped\n", stderr);
    }
  } dropped;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int ticks = 0; left == LeftWork::NeverEnds || ticks < 10; ++ticks) {
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
    if (exiting) at_work_while_exiting = true;
  }
  dropped.ended = true;
  std::fputs("the work ended\n", stderr);
}

// Leaves the ticks on the thread it runs on, as a stack is left there.
asio::awaitable<void> leave_ticking(LeftWork left) {
  asio::co_spawn(co_await asio::this_coro::executor, tick(left), asio::detached);
}

asio::awaitable<void> leave_ticking_then_let_go(std::shared_ptr<TunnelThread> held, LeftWork left) {
  co_await leave_ticking(left);
  held.reset();
}

void let_go_then_exit(LetGo let_go, LeftWork left) {
  static WatchTheExit watch;
  asio::io_context io;
  auto thread = std::make_shared<TunnelThread>();
  if (let_go == LetGo::OnTheThread) {
    auto running = thread->run(leave_ticking_then_let_go(thread, left));
    thread.reset();  // the task's copy is the last
    testsupport::run_until_done(io, std::move(running), 30s);
  } else {
    testsupport::run_until_done(io, thread->run(leave_ticking(left)), 30s);
    if (let_go == LetGo::OffTheThread) thread.reset();
  }
  std::exit(0);
}

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

const auto kNothingAtWorkUnderTheDestructors = HasSubstr("nothing was at work under the static destructors");

// A process exits normally while work its last holder left is still on the thread: the exit waits for the thread's
// end, the work's own or the deadline's, so that no tunnel's thread runs under the exit handlers and static
// destructors (which take down the TLS library and the I/O machinery the thread works with).
TEST(TunnelThreadAtExit, AnExitWaitsForTheEndOfWhatTheLastHolderLeftOnTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(let_go_then_exit(LetGo::OffTheThread, LeftWork::EndsOnItsOwn), testing::ExitedWithCode(0),
              AllOf(HasSubstr("the work ended"), kNothingAtWorkUnderTheDestructors));
  EXPECT_EXIT(let_go_then_exit(LetGo::OffTheThread, LeftWork::NeverEnds), testing::ExitedWithCode(0),
              AllOf(HasSubstr("the work was dropped"), kNothingAtWorkUnderTheDestructors));
}

// The same when the last holder let go on the thread itself, and when the thread is still held at the exit: the
// exit gives the work the end's deadline, then stops the thread. A stopped thread's work is dropped with the
// thread's last holder, which a held thread keeps.
TEST(TunnelThreadAtExit, AnExitWaitsForAThreadLetGoOnItselfOrStillHeldThenStopsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(let_go_then_exit(LetGo::OnTheThread, LeftWork::EndsOnItsOwn), testing::ExitedWithCode(0),
              AllOf(HasSubstr("the work ended"), kNothingAtWorkUnderTheDestructors));
  EXPECT_EXIT(let_go_then_exit(LetGo::OnTheThread, LeftWork::NeverEnds), testing::ExitedWithCode(0),
              AllOf(HasSubstr("the work was dropped"), kNothingAtWorkUnderTheDestructors));
  EXPECT_EXIT(let_go_then_exit(LetGo::NotAtAll, LeftWork::EndsOnItsOwn), testing::ExitedWithCode(0),
              AllOf(HasSubstr("the work ended"), kNothingAtWorkUnderTheDestructors));
  EXPECT_EXIT(let_go_then_exit(LetGo::NotAtAll, LeftWork::NeverEnds), testing::ExitedWithCode(0),
              AllOf(Not(HasSubstr("the work ended")), Not(HasSubstr("the work was dropped")),
                    kNothingAtWorkUnderTheDestructors));
}

// Lets go of a thread on which work is left that runs `later` half a second on.
void let_go_of_work_that_runs(std::function<void()> later) {
  asio::io_context io;
  auto thread = std::make_unique<TunnelThread>();
  testsupport::run_until_done(io, thread->run([](std::function<void()> later) -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::function<void()> later) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
          co_await timer.async_wait(asio::use_awaitable);
          later();
        }(std::move(later)),
        asio::detached);
    co_return;
  }(std::move(later))),
                              30s);
  thread.reset();
}

// In a child process, a thread is let go with work on it before the TLS library is first used (a tunnel whose
// opening failed before its connection), then another whose work uses the library; the process then exits
// normally, and that work says whether the library was still there.
void use_tls_first_after_an_end_then_exit() {
  let_go_of_work_that_runs([] {});
  quorlet::ensure_crypto_provider();
  let_go_of_work_that_runs([] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::fputs(context ? "the TLS library was there\n" : "the TLS library was gone\n", stderr);
    SSL_CTX_free(context);
  });
  std::exit(0);
}

// The exit's wait comes before the TLS library's clean-up even when the library was first used after the first
// end was handed over.
TEST(TunnelThreadAtExit, TheExitWaitsBeforeTheTlsLibraryGoesFirstUsedAfterAnEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_tls_first_after_an_end_then_exit(), testing::ExitedWithCode(0), "the TLS library was there");
}

}  // namespace
