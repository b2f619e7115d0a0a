// A body run on a thread of its own whose result is awaited with a limit, for tests of waits that might never end:
// a body stuck for good fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace testsupport {

template <class T>
class WatchedThread {
 public:
  explicit WatchedThread(std::function<T()> body) {
    auto promise = std::make_shared<std::promise<T>>();
    outcome_ = promise->get_future();
    thread_ = std::thread([promise, body = std::move(body)] {
      try {
        promise->set_value(body());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;
  ~WatchedThread() {
    if (thread_.joinable()) thread_.join();
  }

  // The body's result, or nullopt when it has not returned within `limit`; its thread is then left to the
  // process's exit. Rethrows what the body threw.
  std::optional<T> result_within(std::chrono::seconds limit) {
    if (outcome_.wait_for(limit) != std::future_status::ready) {
      thread_.detach();
      return std::nullopt;
    }
    thread_.join();
    return outcome_.get();
  }

 private:
  std::future<T> outcome_;
  std::thread thread_;
};

}  // namespace testsupport
