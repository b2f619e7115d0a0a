/*
 * Checks the coroutine primitives (locks, channels, abortable tasks, lanes, timeouts and runtimes)
 * mostly from a plain test thread. A typical test builds a runtime, starts coroutines on it with
 * block_on or a spawn function, and follows them through atomics or locked containers captured by
 * reference. Abort does not wait for the task, so tests poll for a flag set by the unwinding frame
 * before they check what the abort left behind. Where a test destroys the runtime itself, it
 * checks the flag directly, because teardown must already have destroyed the tasks. Short sleeps
 * give a task time to reach an await that nothing signals.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/lanes.h"
#include "platform/async/mutex.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"
#include "platform/async/timeout.h"
#include "support/log_capture.h"
#include "support/watched_thread.h"

namespace pa = platform::async;
using namespace std::chrono_literals;

namespace {

// Lambda coroutines refer to their closure; keep it alive in the frame instead of a dead temporary.
template <class F>
auto hold(F f) -> std::invoke_result_t<F&> {
  // The closure is a parameter, so it lives in this frame until the inner coroutine is done.
  // Anything it captured by value, such as a moved receiver, is destroyed after the locals of the
  // inner body.
  co_return co_await f();
}

// Sets the flag when the frame that holds it is destroyed: shows that a task unwound.
struct SetOnExit {
  // The flag belongs to the test and has to outlive the frame. Tests that rely on runtime teardown
  // declare it outside the runtime's scope.
  std::atomic<bool>& flag;
  // Runs on a normal return, on an exception and on destruction of a suspended frame alike, so
  // tests use a second flag to tell whether the await completed.
  ~SetOnExit() { flag = true; }
};

// Waits on a plain thread until `done` holds, failing the test after a generous limit instead of hanging.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5s) {
  // A steady clock keeps the limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline, so it is checked at least once. Polling stops at
  // the first success, so a predicate with an effect, such as try_receive, takes one item per call
  // of this function. Predicates do their own locking.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AsyncMutex, ServesWaitersInTheOrderTheyAsked) {
  pa::Runtime runtime(4);
  pa::AsyncMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;

  // The test thread keeps the lock while the waiters gather, so one release starts the whole
  // chain. After that, each waiter passes the lock on when its guard goes out of scope.
  auto holder = runtime.block_on(mutex.lock());
  std::atomic<int> queued = 0;
  for (int i = 0; i < 8; ++i) {
    pa::spawn_detached(runtime.executor(), hold([&, i]() -> asio::awaitable<void> {
                         queued++;
                         auto guard = co_await mutex.lock();
                         // The async mutex already keeps the pushes apart. This lock is for the
                         // test thread, which reads the vector while polling without holding the
                         // async mutex.
                         std::lock_guard g(order_lock);
                         order.push_back(i);
                       }));
    // Each waiter must be queued before the next one starts asking.
    ASSERT_TRUE(eventually([&] { return queued == i + 1; }));
    // The counter rises just before the lock is asked for, so seeing it does not prove that the
    // waiter is queued. The pause gives it time to get there.
    std::this_thread::sleep_for(5ms);
  }
  holder.unlock();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(order_lock);
    return order.size() == 8;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, EarlyUnlockLetsTheNextWaiterInAndGuardReleasesOnce) {
  pa::Runtime runtime(2);
  pa::AsyncMutex mutex;
  auto guard = runtime.block_on(mutex.lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
  guard.unlock();
  EXPECT_FALSE(guard.owns_lock());
  guard.unlock();  // a second release must not free a lock someone else holds
  auto second = mutex.try_lock();
  ASSERT_TRUE(second.has_value());
  // Now `second` owns the lock, so a repeated release by the spent guard would show as a
  // successful try_lock below.
  guard.unlock();
  EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
  pa::Runtime runtime(2);
  pa::AsyncMutex mutex;
  auto holder = runtime.block_on(mutex.lock());
  std::atomic<bool> got_lock = false;
  std::atomic<bool> unwound = false;
  auto task = pa::spawn_abortable(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                                    SetOnExit on_exit{unwound};
                                    auto guard = co_await mutex.lock();
                                    got_lock = true;
                                  }));
  // Lets the task get as far as waiting for the lock, so that the abort hits a queued waiter and
  // not a task that has yet to start.
  std::this_thread::sleep_for(20ms);
  task.abort();
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  // Released only after the waiter has unwound. A stale queue entry would receive the lock here
  // and make the final try_lock fail.
  holder.unlock();
  EXPECT_FALSE(got_lock);
  // The aborted waiter must not have been handed the lock on release.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaiterInTheMiddleKeepsTheOthersInOrder) {
  pa::Runtime runtime(4);
  pa::AsyncMutex mutex;
  auto holder = runtime.block_on(mutex.lock());
  std::mutex order_lock;
  std::vector<int> order;
  // The id is captured by value because the coroutine outlives this call; the mutex and the vector
  // belong to the test and are captured by reference.
  auto waiter = [&](int id) {
    return hold([&, id]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      std::lock_guard g(order_lock);
      order.push_back(id);
    });
  };
  pa::spawn_detached(runtime.executor(), waiter(1));
  // The pauses between the spawns fix the queue as 1, 2, 3. Without them the four workers could
  // ask for the lock in another order.
  std::this_thread::sleep_for(20ms);
  auto middle = pa::spawn_abortable(runtime.executor(), waiter(2));
  std::this_thread::sleep_for(20ms);
  pa::spawn_detached(runtime.executor(), waiter(3));
  std::this_thread::sleep_for(20ms);
  middle.abort();
  // Gives waiter 2 time to leave before the release, so that the lock has to pass from 1 straight
  // to 3.
  std::this_thread::sleep_for(20ms);
  holder.unlock();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(order_lock);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // The last one lets go: nothing is left holding it. It records its turn while it still holds the lock.
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

TEST(AsyncLocked, GivesExclusiveAccessAcrossThreads) {
  pa::Runtime runtime(4);
  pa::AsyncLocked<int> counter(0);
  auto [done_tx, done_rx] = pa::unbounded_channel<int>();
  for (int i = 0; i < 50; ++i) {
    // Each task gets its own copy of the sender, while the original keeps the channel open for the
    // whole test.
    pa::spawn_detached(runtime.executor(), hold([&, tx = done_tx]() -> asio::awaitable<void> {
                         auto value = co_await counter.lock();
                         int seen = *value;
                         // The suspension sits between the read and the write. Without exclusion
                         // several tasks would read the same number and the total would end below
                         // 50.
                         co_await pa::sleep_for(100us);  // a racing writer would interleave here
                         *value = seen + 1;
                         tx.send(1);
                       }));
  }
  // Each pass takes one completion message, so the loop ends after all 50 tasks have written.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(eventually([&] { return done_rx.try_receive().has_value(); }));
  // A task reports while its guard is still alive, so the last one may hold the lock for a moment
  // longer. Waiting with lock() allows for that where try_lock could fail.
  EXPECT_EQ(*runtime.block_on(counter.lock()), 50);
}

TEST(AsyncLocked, AnUnlockedOrMovedFromGuardLeavesNoPointerToTheValue) {
  pa::AsyncLocked<int> value(7);
  auto guard = value.try_lock();
  ASSERT_TRUE(guard.has_value());
  // The first star opens the optional, the second goes through the guard to the value.
  EXPECT_EQ(**guard, 7);

  // The optional stays engaged and now holds the moved-from guard, which is why the next two
  // checks can still reach it through `guard`.
  auto moved = std::move(*guard);
  EXPECT_EQ(guard->operator->(), nullptr);
  EXPECT_FALSE(guard->owns_lock());
  ASSERT_NE(moved.operator->(), nullptr);

  moved.unlock();
  EXPECT_EQ(moved.operator->(), nullptr);
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_TRUE(value.try_lock().has_value());  // the lock went with the pointer
}

// The original sender queues 0 to 99 and the copy adds 100, which makes 101 items. Destroying the
// copy leaves the channel open; moving `tx` into a scope that ends destroys the last live sender.
// The receive loop then drains the queue before it sees nullopt.
TEST(UnboundedChannel, KeepsOrderAndEndsAfterTheLastSenderWithQueuedItemsFirst) {
  pa::Runtime runtime(2);
  auto [tx, rx] = pa::unbounded_channel<int>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(100));
  }
  { auto gone = std::move(tx); }
  auto received = runtime.block_on(hold([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await rx.receive()) items.push_back(*item);
    co_return items;
  }));
  ASSERT_EQ(received.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(received[i], i);
  // Finished takes both an empty queue and no sender. A channel that is merely empty does not
  // count, as the try_receive test shows at its end.
  EXPECT_TRUE(rx.is_finished());
}

TEST(UnboundedChannel, ReceiverWaitsForALaterSendFromAPlainThread) {
  pa::Runtime runtime(2);
  auto [tx, rx] = pa::unbounded_channel<std::string>();
  // The sender is moved into the closure, so it is destroyed when the thread ends. With a copy,
  // `tx` would stay alive here and the second receive would wait for ever.
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    tx.send("late");
  });
  auto first = runtime.block_on(rx.receive());
  auto second = runtime.block_on(rx.receive());
  sender.join();
  EXPECT_EQ(first, "late");
  EXPECT_EQ(second, std::nullopt);  // the sender thread dropped the only sender
}

TEST(UnboundedChannel, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = pa::unbounded_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Sending to a channel without a receiver is reported by the return value, not by an exception.
  EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedChannel, TryReceiveWorksWithoutAnyRuntime) {
  auto [tx, rx] = pa::unbounded_channel<int>();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  std::thread producer([tx = tx] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  // Joining first means that all the items are queued, so each try_receive below has to succeed at
  // once and in order.
  producer.join();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.try_receive(), i);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_FALSE(rx.is_finished());  // `tx` is still alive
}

TEST(UnboundedChannel, ManyProducersLoseNothingAndKeepEachSendersOrder) {
  pa::Runtime runtime(4);
  auto [tx, rx] = pa::unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 500; ++i) tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  // The loop ends only when no sender is left, so the test's own `tx` is given up before this
  // call. The threads are joined afterwards, and their copies of the sender go as they finish.
  auto last = runtime.block_on(hold([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(4, 0);
    while (auto item = co_await rx.receive()) {
      // Slot p holds the number expected next from producer p. EXPECT is needed because ASSERT
      // contains a plain return, which a coroutine may not have.
      EXPECT_EQ(item->second, next[item->first]);
      // Continues from the item that came, so one gap gives one failure: after 0, 1, 3 the
      // mismatch is reported at 3 and the next expected number is 4.
      next[item->first] = item->second + 1;
    }
    co_return next;
  }));
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(last, (std::vector<int>{500, 500, 500, 500}));
}

TEST(UnboundedChannel, AbortedReceiveUnwindsAndLaterItemsStayQueued) {
  pa::Runtime runtime(2);
  auto [tx, rx] = pa::unbounded_channel<int>();
  std::atomic<bool> unwound = false;
  std::atomic<bool> received = false;
  // The receiver is captured by reference, so it survives the aborted task and can be used again
  // below.
  auto task = pa::spawn_abortable(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                                    SetOnExit on_exit{unwound};
                                    co_await rx.receive();
                                    received = true;
                                  }));
  std::this_thread::sleep_for(20ms);
  task.abort();
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  EXPECT_FALSE(received);
  // An abandoned wait that was still registered could swallow this item; it has to land in the
  // queue.
  tx.send(7);
  EXPECT_EQ(rx.try_receive(), 7);
}

TEST(UnboundedChannel, WaitForTellsWhetherAnItemCameInTimeAndTakesNothing) {
  pa::Runtime runtime(2);
  auto [tx, rx] = pa::unbounded_channel<int>();
  auto start = std::chrono::steady_clock::now();
  // With nothing sent the wait gives false, and the next check shows that it did not give up
  // early.
  EXPECT_FALSE(runtime.block_on(rx.wait_for(50ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(3);
  });
  // The hour is far longer than the test should take, so a prompt true means that the item woke
  // the waiter.
  EXPECT_TRUE(runtime.block_on(rx.wait_for(1h)));
  sender.join();
  EXPECT_TRUE(runtime.block_on(rx.wait_for(1h)));  // still queued
  EXPECT_EQ(rx.try_receive(), 3);

  { auto gone = std::move(tx); }
  // True here means only that receive would not block. The receive below then tells an ended
  // channel from a queued item.
  EXPECT_TRUE(runtime.block_on(rx.wait_for(1h)));  // the end of the channel counts too
  EXPECT_EQ(runtime.block_on(rx.receive()), std::nullopt);
}

// Covers three orders of events: a value sent before anyone receives is kept, a sender dropped
// during the wait gives nullopt, and a receiver dropped first makes send return false.
TEST(Oneshot, DeliversTheValueOrReportsADroppedSender) {
  pa::Runtime runtime(2);
  {
    auto [tx, rx] = pa::oneshot_channel<std::string>();
    EXPECT_TRUE(tx.send("123456"));
    EXPECT_EQ(runtime.block_on(rx.receive()), "123456");
  }
  {
    auto [tx, rx] = pa::oneshot_channel<std::string>();
    // The lambda is mutable so that it can move the sender out and destroy it at a chosen moment,
    // while the test thread waits in receive.
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(runtime.block_on(rx.receive()), std::nullopt);
    dropper.join();
  }
  {
    auto [tx, rx] = pa::oneshot_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Oneshot, AnAbortedReceiveLeavesTheSenderAbleToTellItIsGone) {
  pa::Runtime runtime(2);
  auto [tx, rx] = pa::oneshot_channel<std::string>();
  std::atomic<bool> unwound = false;
  // The receiver is moved into the closure, so the task owns it. Captured by reference it would
  // outlive the abort, and the sender would never see the channel close.
  auto task = pa::spawn_abortable(runtime.executor(), hold([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                                    SetOnExit on_exit{unwound};
                                    co_await rx.receive();
                                  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(tx.is_closed());
  task.abort();
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  // The body unwinds before the task's frame, which holds the receiver, is destroyed.
  EXPECT_TRUE(eventually([&] { return tx.is_closed(); }));  // the receiver went with the aborted task
  EXPECT_FALSE(tx.send("123456"));
}

TEST(SpawnAbortable, AbortReachesANestedAwaitAndLaterAwaitsToo) {
  pa::Runtime runtime(2);
  std::atomic<int> stage = 0;
  std::atomic<bool> unwound = false;
  auto task = pa::spawn_abortable(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                                    SetOnExit on_exit{unwound};
                                    // The closure is a local of the outer frame, which stays alive
                                    // across the await, so this one needs no hold.
                                    auto nested = [&]() -> asio::awaitable<void> {
                                      stage = 1;
                                      co_await pa::sleep_for(1h);
                                    };
                                    try {
                                      co_await nested();
                                    } catch (const std::system_error&) {
                                      stage = 2;
                                    }
                                    // Even a task that swallows the first cancellation is stopped at its next await.
                                    co_await pa::sleep_for(1ms);
                                    stage = 3;
                                  }));
  ASSERT_TRUE(eventually([&] { return stage == 1; }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  // The stages go from 1 to 2 and stop: 2 shows that the abort reached the nested wait, and the
  // missing 3 that the later await did not complete.
  EXPECT_EQ(stage, 2);
}

TEST(SpawnAbortable, AbortAfterTheEndAndDroppingTheHandleAreHarmless) {
  pa::Runtime runtime(2);
  std::atomic<bool> finished = false;
  {
    // The handle goes out of scope while the task is most likely still in its 10 ms sleep, so
    // `finished` can become true only if dropping it does not abort.
    auto task = pa::spawn_abortable(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                                      co_await pa::sleep_for(10ms);
                                      finished = true;
                                    }));
  }  // dropped: the task keeps running
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  auto done = pa::spawn_abortable(runtime.executor(), hold([]() -> asio::awaitable<void> { co_return; }));
  // Gives the empty task time to end, so that the abort meets one that is already over.
  std::this_thread::sleep_for(10ms);
  done.abort();
}

// Both tasks run the same empty body, so equality has to follow the identity of the task. Copies
// compare equal, and so do two handles without a task.
TEST(SpawnAbortable, HandlesAreEqualOnlyForTheSameTask) {
  pa::Runtime runtime(1);
  auto first = pa::spawn_abortable(runtime.executor(), hold([]() -> asio::awaitable<void> { co_return; }));
  auto second = pa::spawn_abortable(runtime.executor(), hold([]() -> asio::awaitable<void> { co_return; }));
  const pa::TaskHandle copy = first;
  EXPECT_EQ(copy, first);
  EXPECT_FALSE(first == second);
  EXPECT_EQ(pa::TaskHandle(), pa::TaskHandle());
}

TEST(SpawnDetached, AnExceptionEndsOnlyThatTask) {
  pa::Runtime runtime(1);
  pa::spawn_detached(runtime.executor(), hold([]() -> asio::awaitable<void> {
                       throw std::logic_error("broken invariant");
                       // Never reached, but it makes the lambda a coroutine. Without it the
                       // exception would be thrown at the call inside hold, not from the lambda's
                       // own coroutine body.
                       co_return;
                     }));
  // The runtime has one worker, so this returns 5 only if that thread survived the exception.
  EXPECT_EQ(runtime.block_on(hold([]() -> asio::awaitable<int> { co_return 5; })), 5);
}

// Two tasks that each hold their thread until both have started finish only when they run at the same time. Spawned
// with spawn_detached from a task on a strand, the first would run inline in the caller and keep the second from
// ever starting (and tasks on strands of that strand would run one at a time there).
TEST(SpawnOnLane, TasksStartedFromAStrandRunAtTheSameTime) {
  pa::Runtime runtime(2);
  std::atomic<int> started = 0;
  std::atomic<int> met = 0;
  auto meet = [&]() -> asio::awaitable<void> {
    ++started;
    // Blocks the thread on purpose instead of suspending. Run one after the other, the first task
    // would give up after 5 seconds and only the second would count, leaving met at 1.
    if (eventually([&] { return started == 2; })) ++met;
    co_return;
  };
  // The strand makes the executor seen inside the coroutine a strand too, which is the case under
  // test.
  pa::block_on(asio::make_strand(runtime.executor()), hold([&]() -> asio::awaitable<void> {
                 auto executor = co_await asio::this_coro::executor;
                 pa::spawn_on_lane(executor, hold(meet));
                 pa::spawn_on_lane(executor, hold(meet));
               }));
  EXPECT_TRUE(eventually([&] { return met == 2; }));
}

// Every step of a task on a lane runs on one thread, which is none of the runtime's, however many waits it makes. A
// task started from a lane goes to the lanes of the runtime too, not to lanes of the lane's own.
TEST(SpawnOnLane, ATaskRunsOnOneThreadFromStartToEnd) {
  pa::Runtime runtime(4);
  std::mutex mutex;
  std::set<std::thread::id> runtime_threads;
  // Used in pairs: even slots belong to the eight tasks started from the strand, odd slots to the
  // tasks that those start from their own lane.
  std::vector<std::set<std::thread::id>> task_threads(16);
  std::atomic<int> finished = 0;
  std::atomic<int> lanes_of_a_lane = 0;
  auto steps = [&](std::set<std::thread::id>& seen) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard guard(mutex);
        seen.insert(std::this_thread::get_id());
      }
      // Each wait suspends the task and gives it a chance to resume on another thread, which the
      // set would record as a second id.
      co_await pa::sleep_for(100us);
    }
  };
  pa::block_on(asio::make_strand(runtime.executor()), hold([&]() -> asio::awaitable<void> {
                 auto executor = co_await asio::this_coro::executor;
                 for (std::size_t i = 0; i < task_threads.size(); i += 2) {
                   pa::spawn_on_lane(executor, hold([&, i]() -> asio::awaitable<void> {
                                       co_await steps(task_threads[i]);
                                       auto lane = co_await asio::this_coro::executor;
                                       pa::spawn_on_lane(lane, hold([&, i]() -> asio::awaitable<void> {
                                                           co_await steps(task_threads[i + 1]);
                                                           // Only the second task of a pair counts, and it
                                                           // starts after the first has done its steps. Eight
                                                           // therefore means that all 16 sets are filled.
                                                           ++finished;
                                                         }));
                                       // Asks whether the lane's own context has been given lanes.
                                       // It comes after the spawn above, the step that would have
                                       // created them.
                                       if (asio::has_service<pa::Lanes>(asio::query(lane, asio::execution::context)))
                                         ++lanes_of_a_lane;
                                     }));
                 }
                 // Records the runtime's threads with the same steps. On a strand these may be
                 // several ids, and no lane thread may be among them.
                 co_await steps(runtime_threads);
               }));
  ASSERT_TRUE(eventually([&] { return finished == 8; }));
  EXPECT_EQ(lanes_of_a_lane, 0);
  std::lock_guard guard(mutex);
  for (const auto& seen : task_threads) {
    // Twenty recorded steps and a single id: the task never changed threads.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(runtime_threads.contains(*seen.begin()));
  }
}

// The lanes end with the context they belong to, and a task still waiting on one is destroyed with them.
TEST(SpawnOnLane, TheLanesEndWithTheirContext) {
  std::atomic<bool> started = false;
  std::atomic<bool> unwound = false;
  {
    pa::Runtime runtime(2);
    pa::spawn_on_lane(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                        SetOnExit on_exit{unwound};
                        started = true;
                        co_await pa::sleep_for(1h);
                      }));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  // Checked without polling: the runtime's destructor has returned, so the frame has to be gone by
  // now.
  EXPECT_TRUE(unwound);
}

// A lane task waiting on a call it made on the lanes' owner is held by that call, which the owner's own shutdown
// destroys after the lanes have stopped: the lane's executor the call holds must still be whole then.
TEST(SpawnOnLane, ALaneTaskWaitingOnACallOnTheOwnerGoesWithTheCall) {
  std::atomic<bool> called = false;
  std::atomic<bool> unwound = false;
  {
    pa::Runtime runtime(1);
    const auto owner = runtime.executor();
    // Two frames are in play. The outer one, on the lane, holds the flag setter and waits for the
    // inner one, which runs on the owner and sleeps there. Only the destruction of the inner call
    // can release the outer frame.
    pa::spawn_on_lane(owner, hold([&, owner]() -> asio::awaitable<void> {
                        SetOnExit on_exit{unwound};
                        co_await asio::co_spawn(owner, hold([&]() -> asio::awaitable<void> {
                                                  called = true;
                                                  co_await pa::sleep_for(1h);
                                                }),
                                                asio::use_awaitable);
                      }));
    ASSERT_TRUE(eventually([&] { return called.load(); }));
  }
  EXPECT_TRUE(unwound);
}

// A handler that throws on a runtime's worker or on a lane ends only itself: it is logged once, as an error under
// the thread's name, and the thread goes on to the handlers after it.
TEST(ThreadsOfAContext, AHandlerThatThrowsIsLoggedAndTheThreadServesTheNext) {
  struct Case {
    const char* name;
    // Picks the thread under test: the runtime's own worker or one of its lanes.
    std::function<asio::any_io_executor(pa::Runtime&)> executor;
    const char* logged;
  };
  const Case cases[] = {
      {"runtime worker", [](pa::Runtime& runtime) { return runtime.executor(); },
       "runtime worker stopped: broken handler"},
      {"lane",
       [](pa::Runtime& runtime) {
         // Fetches the lanes from the runtime's context, creating them if there are none yet, and
         // takes one lane's executor directly, without a coroutine.
         return asio::use_service<pa::Lanes>(asio::query(runtime.executor(), asio::execution::context)).next();
       },
       "lane stopped: broken handler"},
  };
  auto& capture = testsupport::LogCapture::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by the whole process, so events from earlier tests or from the
    // previous case must go before the count.
    capture.clear();
    pa::Runtime runtime(1);
    // Fetched once and used for both posts, so that the second handler lands on the same thread as
    // the one that throws.
    const auto executor = c.executor(runtime);
    std::atomic<bool> next_ran = false;
    asio::post(executor, [] { throw std::runtime_error("broken handler"); });
    asio::post(executor, [&] { next_ran = true; });
    // Both handlers share one thread, so once the second has run, the first one's exception has
    // been dealt with and the log can be read without further waiting.
    ASSERT_TRUE(eventually([&] { return next_ran.load(); }));
    EXPECT_TRUE(capture.one_event(c.logged, platform::log::Level::Error, "platform::async"));
  }
}

TEST(WithTimeout, ReturnsTheValueInTimeAndCancelsTheOperationOtherwise) {
  pa::Runtime runtime(2);
  auto fast = runtime.block_on(pa::with_timeout(1s, hold([]() -> asio::awaitable<int> {
                                                  co_await pa::sleep_for(1ms);
                                                  co_return 42;
                                                })));
  EXPECT_EQ(fast, 42);

  std::atomic<bool> unwound = false;
  auto start = std::chrono::steady_clock::now();
  auto slow = runtime.block_on(pa::with_timeout(50ms, hold([&]() -> asio::awaitable<int> {
                                                  SetOnExit on_exit{unwound};
                                                  co_await pa::sleep_for(1h);
                                                  co_return 1;
                                                })));
  EXPECT_EQ(slow, std::nullopt);
  // The flag is read at once, without polling, so with_timeout has to wait for the cancelled
  // operation to unwind before it returns.
  EXPECT_TRUE(unwound);  // the abandoned operation is gone when with_timeout returns
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An operation without a value still has to tell success from a timeout, so the result is usable
  // as a condition.
  EXPECT_TRUE(runtime.block_on(pa::with_timeout(1s, hold([]() -> asio::awaitable<void> { co_return; }))));
}

// With an extra error argument the result keeps the operation's own type instead of being wrapped
// in an optional. An error that arrives in time, "refused", passes through unchanged; "late"
// appears only when the limit runs out.
TEST(WithTimeout, AFallibleOperationGivesItsOwnResultInTimeAndTheChosenErrorOtherwise) {
  using Outcome = std::expected<int, std::string>;
  pa::Runtime runtime(2);
  // The outcome is copied into the closure, because this call is over before the coroutine runs.
  auto in_time = [](Outcome outcome) {
    return hold([outcome]() -> asio::awaitable<Outcome> {
      co_await pa::sleep_for(1ms);
      co_return outcome;
    });
  };
  EXPECT_EQ(runtime.block_on(pa::with_timeout(1s, in_time(42), std::string("late"))), Outcome(42));
  EXPECT_EQ(runtime.block_on(pa::with_timeout(1s, in_time(std::unexpected("refused")), std::string("late"))),
            Outcome(std::unexpected("refused")));

  std::atomic<bool> unwound = false;
  auto slow = runtime.block_on(pa::with_timeout(50ms, hold([&]() -> asio::awaitable<Outcome> {
                                                  SetOnExit on_exit{unwound};
                                                  co_await pa::sleep_for(1h);
                                                  co_return 1;
                                                }),
                                                std::string("late")));
  EXPECT_EQ(slow, Outcome(std::unexpected("late")));
  EXPECT_TRUE(unwound);
}

TEST(WithTimeout, AbortOfTheCallerReachesTheBoundedOperation) {
  pa::Runtime runtime(2);
  std::atomic<bool> started = false;
  std::atomic<bool> unwound = false;
  auto task = pa::spawn_abortable(runtime.executor(), hold([&]() -> asio::awaitable<void> {
                                    // The flag setter sits in the inner operation, so the flag
                                    // shows that the abort passed through with_timeout and did not
                                    // stop at the caller.
                                    co_await pa::with_timeout(1h, hold([&]() -> asio::awaitable<int> {
                                                                SetOnExit on_exit{unwound};
                                                                started = true;
                                                                co_await pa::sleep_for(1h);
                                                                co_return 0;
                                                              }));
                                  }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  task.abort();
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));
}

TEST(Runtime, WorkerThreadsHaveTheRequestedStack) {
  pa::Runtime runtime(3, 8 * 1024 * 1024);
  EXPECT_EQ(runtime.thread_count(), 3u);
  auto size = runtime.block_on(hold([]() -> asio::awaitable<std::size_t> {
    pthread_attr_t attributes;
    // Reads the attributes of the running thread, here the worker that executes the coroutine, so
    // the check sees the stack in use and not just the requested number.
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    co_return stack;
  }));
  // At least 8388608 bytes; the comparison leaves room for a system that rounds the size up.
  EXPECT_GE(size, 8u * 1024 * 1024);
}

TEST(Runtime, PendingWaitersAreReleasedWhenTheRuntimeGoesAway) {
  // A task blocked forever on a channel must not outlive (or leak past) its runtime.
  auto [tx, rx] = pa::unbounded_channel<int>();
  std::atomic<bool> unwound = false;
  {
    pa::Runtime runtime(1);
    // The task owns the receiver, while the sender stays outside the runtime's scope. The receive
    // thus cannot end by itself, and only the runtime's destruction can close the channel.
    pa::spawn_detached(runtime.executor(), hold([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                         SetOnExit on_exit{unwound};
                         co_await rx.receive();
                       }));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// What block_on on a plain thread ends with when the runtime that runs its task ends first, the task still waiting;
// nullopt when it still waits after ten seconds.
template <class T>
std::optional<std::string> block_on_outliving_its_runtime() {
  // Held in an optional so that reset() can end the runtime at a chosen moment, while the waiting
  // thread is still inside block_on.
  std::optional<pa::Runtime> runtime(std::in_place, 1);
  std::atomic<bool> started = false;
  // The executor is copied into the closure before the thread starts, so the thread never touches
  // the optional that is being reset.
  testsupport::WatchedThread<std::string> waiter([&, executor = runtime->executor()]() -> std::string {
    try {
      pa::block_on(executor, hold([&]() -> asio::awaitable<T> {
                     started = true;
                     co_await pa::sleep_for(1h);
                     // With T void this is a void expression, which co_return accepts, so one body
                     // serves both instantiations.
                     co_return T();
                   }));
      return "finished";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  });
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
  // teardown goes on.
  if (!eventually([&] { return started.load(); })) ADD_FAILURE() << "the task did not start";
  runtime.reset();
  return waiter.result_within(10s);
}

// A runtime that ends first destroys the task unfinished; the plain thread waiting for it learns so instead of
// waiting for ever.
TEST(BlockOn, EndsWithAnErrorWhenItsRuntimeEndsFirst) {
  const std::optional<std::string> abandoned = "task abandoned before it finished";
  // Comparing optionals also covers a waiter that hangs: its nullopt differs from the expected
  // text and fails the test.
  EXPECT_EQ(block_on_outliving_its_runtime<void>(), abandoned);
  EXPECT_EQ(block_on_outliving_its_runtime<int>(), abandoned);
}

TEST(RunCurrentThread, RunsOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  auto inside = pa::run_current_thread(hold([]() -> asio::awaitable<std::thread::id> {
    // Forces a suspension, so the id is read after a resume and shows that the caller's thread
    // also serves the timer.
    co_await pa::sleep_for(1ms);
    co_return std::this_thread::get_id();
  }));
  EXPECT_EQ(inside, caller);
}

TEST(Thread, DefaultAndChosenStacksAndDetach) {
  std::atomic<int> ran = 0;
  // Asks for a stack of 1048576 bytes; the second spawn leaves the size to the default.
  auto joined = pa::Thread::spawn([&] { ran++; }, 1 << 20);
  joined.join();
  EXPECT_EQ(ran, 1);
  auto detached = pa::Thread::spawn([&] { ran++; });
  detached.detach();
  // A detached thread cannot be joined, so polling takes its place. It also keeps `ran`, which the
  // thread refers to, alive until the increment is done.
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

}  // namespace
