// The number of threads of this process, for tests that check that a part leaves no thread behind.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <asio/system_executor.hpp>

namespace testsupport {

inline int thread_count() {
  // asio starts its system context's threads, two per core, the first time anything is posted there (as the
  // completion of a task run to a future can be); started before the first count, they are counted either way.
  (void)asio::system_executor().context();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Waits (five seconds at most) for the process to have `count` threads; whether it has them. A thread just joined
// may still be counted for a moment: the join returns as the thread leaves, before the kernel has taken it off.
inline bool threads_become(int count) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (thread_count() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return thread_count() == count;
}

}  // namespace testsupport
