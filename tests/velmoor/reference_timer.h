// A timer on a stack's runtime, due when one of the stack's own limits is, that records when it actually ran. A wait
// that ends at such a limit is a wake-up of that runtime too, so on a loaded machine it can come as late as this
// one: its bound is taken from when this one ran, not from the clock alone.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace velmoor_test {

class ReferenceTimer {
 public:
  using Clock = std::chrono::steady_clock;

  ReferenceTimer(const asio::any_io_executor& executor, Clock::time_point due) : timer_(executor, due) {
    auto ran = std::make_shared<std::promise<Clock::time_point>>();
    ran_ = ran->get_future();
    timer_.async_wait([ran](std::error_code) { ran->set_value(Clock::now()); });
  }

  // When the timer ran, counted from `since`; waits for it.
  Clock::duration ran_after(Clock::time_point since) { return ran_.get() - since; }

 private:
  asio::steady_timer timer_;
  std::future<Clock::time_point> ran_;
};

}  // namespace velmoor_test
