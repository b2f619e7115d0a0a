// The threads a test started, for tests that check that a part leaves no thread behind.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <asio/system_executor.hpp>

namespace testsupport {

// The threads started in this process after it was made, told apart from those there before by their ids. A
// test counts its own threads with it: a thread an earlier test in the same process let go of may still be
// ending, and would shift a plain count of the process's threads taken before it ends and compared after.
class StartedThreads {
 public:
  StartedThreads() : before_(thread_ids()) {}

  int count() const {
    const std::set<int> now = thread_ids();
    return static_cast<int>(std::count_if(now.begin(), now.end(), [&](int id) { return !before_.contains(id); }));
  }

  // Waits (five seconds at most) for `count` of them to be left; whether they are. A thread just joined may still
  // be counted for a moment: the join returns as the thread leaves, before the kernel has taken it off.
  bool become(int count) const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (this->count() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return this->count() == count;
  }

 private:
  static std::set<int> thread_ids() {
    // asio starts its system context's threads, two per core, the first time anything is posted there (as the
    // completion of a task run to a future can be); started before the first look, they are never counted.
    (void)asio::system_executor().context();
    std::set<int> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
      ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
  }

  std::set<int> before_;
};

}  // namespace testsupport
