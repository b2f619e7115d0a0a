#include "platform/async/lanes.h"

#include <algorithm>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "platform/async/run_despite_throws.h"
#include "platform/async/task.h"

namespace platform::async {

asio::execution_context::id Lanes::id;

namespace {
// The lane this thread runs and the lanes it is one of, if it runs one.
thread_local asio::io_context* current_lane = nullptr;
thread_local Lanes* current_lanes = nullptr;
}  // namespace

Lanes::Lanes(asio::execution_context& owner) : asio::execution_context::service(owner) {
  const unsigned count = std::max(2u, Runtime::default_threads());
  try {
    for (unsigned i = 0; i < count; ++i) {
      // Kept before its thread starts, so that whatever fails after that start finds the lane and stops it.
      Lane& lane = *lanes_.emplace_back(std::make_unique<Lane>());
      asio::io_context& context = lane.context;
      lane.thread.emplace(Thread::spawn(
          [this, &context] {
            current_lane = &context;
            current_lanes = this;
            run_despite_throws(context, "lane");
          },
          kWorkerStackSize));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Lanes::~Lanes() { shutdown(); }

void Lanes::shutdown() {
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->context.stop();
    if (lane->thread) lane->thread->join();
  }
  // Tasks still pending go now, while the context that owns the lanes is whole. The lanes themselves stay until
  // this service is destroyed: work still pending on that context (a lane task's call there, which holds the lane
  // task) may hold a lane's executor until the context's own shutdown destroys it.
  for (auto& lane : lanes_) lane->context.shutdown();
}

asio::any_io_executor Lanes::next() {
  const std::size_t lane = turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[lane]->context.get_executor();
}

namespace {
// The next lane of the context `executor` belongs to, whatever strands `executor` is on; for a lane's own executor,
// the next of the lanes it is one of.
asio::any_io_executor next_lane(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // A lane's own context gets no lanes of its own: work started from a lane goes to the lanes it is one of.
  if (current_lane != nullptr && &context == current_lane) return current_lanes->next();
  return asio::use_service<Lanes>(context).next();
}
}  // namespace

void spawn_on_lane(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name) {
  spawn_detached(next_lane(executor), std::move(task), std::move(name));
}

}  // namespace platform::async
