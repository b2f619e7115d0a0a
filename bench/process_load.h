// The CPU time processes (the simulator's, the benchmark's own) spent while a benchmark's iterations were timed,
// against their wall time: the share of one core they needed to keep up, so a figure shows whether the simulated
// device or the host bounded it.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace benchsupport {

// The time a thread has run and the time it waited, runnable, for a core: the first two fields of its /proc
// schedstat file (nanoseconds, finer than the clock ticks of its stat file), in seconds; zeros when it is gone.
struct ThreadTimes {
  double ran = 0;
  double waited = 0;
};

inline ThreadTimes thread_times(const std::string& path) {
  std::ifstream in(path);
  double ran = 0;
  double waited = 0;
  in >> ran >> waited;
  return in ? ThreadTimes{ran * 1e-9, waited * 1e-9} : ThreadTimes{};
}

// The times of each thread of `pid`, by thread id.
inline std::map<pid_t, ThreadTimes> thread_times_of(pid_t pid) {
  std::map<pid_t, ThreadTimes> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    threads[std::stoi(entry->d_name)] = thread_times(dir + "/" + entry->d_name + "/schedstat");
  }
  ::closedir(tasks);
  return threads;
}

// Reports "<name>_core_share", every thread of every process counted, "<name>_busiest_thread_share", the one
// thread that worked most, and "<name>_busiest_thread_runnable", the share of the time that thread ran or waited
// for a core: near 1 it bounds its side however many cores there are, even on a loaded machine where it ran less.
// "<name>_main_thread_share" is the first process's main thread (the simulator's event loop), which need not be the
// busiest one.
class ProcessLoad {
 public:
  ProcessLoad(std::string name, std::vector<pid_t> pids) : name_(std::move(name)), pids_(std::move(pids)) {}

  void start() {
    at_start_ = sample();
    wall_at_start_ = std::chrono::steady_clock::now();
  }
  void stop() {
    for (const auto& [thread, times] : sample()) {
      const auto before = at_start_.find(thread);
      const ThreadTimes start = before == at_start_.end() ? ThreadTimes{} : before->second;
      spent_[thread].ran += times.ran - start.ran;
      spent_[thread].waited += times.waited - start.waited;
    }
    wall_ += std::chrono::steady_clock::now() - wall_at_start_;
  }
  void report(benchmark::State& state) const {
    if (wall_.count() <= 0) return;
    double total = 0;
    ThreadTimes busiest;
    for (const auto& [thread, times] : spent_) {
      total += times.ran;
      if (times.ran > busiest.ran) busiest = times;
    }
    state.counters[name_ + "_core_share"] = total / wall_.count();
    state.counters[name_ + "_busiest_thread_share"] = busiest.ran / wall_.count();
    state.counters[name_ + "_busiest_thread_runnable"] = (busiest.ran + busiest.waited) / wall_.count();
    // A process's main thread has the process's id.
    if (const auto main = pids_.empty() ? spent_.end() : spent_.find(pids_.front()); main != spent_.end())
      state.counters[name_ + "_main_thread_share"] = main->second.ran / wall_.count();
  }

 private:
  // Threads of different processes never share an id, so one map holds them all.
  std::map<pid_t, ThreadTimes> sample() const {
    std::map<pid_t, ThreadTimes> all;
    for (const pid_t pid : pids_) all.merge(thread_times_of(pid));
    return all;
  }

  std::string name_;
  std::vector<pid_t> pids_;
  std::map<pid_t, ThreadTimes> at_start_;
  std::chrono::steady_clock::time_point wall_at_start_;
  std::map<pid_t, ThreadTimes> spent_;
  std::chrono::duration<double> wall_{0};
};

}  // namespace benchsupport
