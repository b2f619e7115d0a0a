// Lanes: threads that each run an io_context of their own, for many short tasks that each wait on a few replies.
//
// In an io_context run by several threads, the thread that takes a completion first wakes another to take over the
// wait for the next one, and work posted from a handler goes to whichever thread wakes first: every step of a task
// can cost a futex wake and a move to another core. A task on a lane runs on that lane's thread from start to end,
// and its completions are handled by the thread that waited for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/async/runtime.h"

namespace platform::async {

// The lanes of an execution context, made on first use and ended with it: its destruction stops them, joins their
// threads and destroys the tasks still pending on them.
class Lanes : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // One lane per core, and at least two, so that tasks started one after another run beside each other.
  explicit Lanes(asio::execution_context& owner);
  ~Lanes() override;

  // The next lane's executor, in turn.
  asio::any_io_executor next();

 private:
  // A lane's io_context, which the lanes shut down (destroying the tasks pending there) before they destroy it.
  struct LaneContext : asio::io_context {
    LaneContext() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
  };

  struct Lane {
    LaneContext context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::optional<Thread> thread;
  };

  void shutdown() override;

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> turn_ = 0;
};

// Starts `task` detached on the next lane of the context `executor` belongs to, whatever strands `executor` is on;
// exceptions are handled as for spawn_detached. Tasks started so run beside each other and beside the caller. Started
// from a lane, a task goes to the next of the lanes that lane is one of.
void spawn_on_lane(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name = "task");

}  // namespace platform::async
