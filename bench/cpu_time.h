// CPU time beside wall time: throughput benchmarks report bytes per second of wall-clock time (UseRealTime) and,
// as a counter of its own, the CPU time this process spent per MiB moved.
#pragma once

#include <time.h>

#include <cstdint>

#include <benchmark/benchmark.h>

namespace benchsupport {

// CPU time of every thread of this process so far.
inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Adds the CPU time of the timed parts of a benchmark's iterations.
class CpuMeter {
 public:
  void start() { started_ = process_cpu_seconds(); }
  void stop() { spent_ += process_cpu_seconds() - started_; }

  // The wall-clock rate of `bytes` per iteration, and "cpu_ms_per_MiB".
  void report(benchmark::State& state, std::int64_t bytes) const {
    const auto moved = static_cast<std::int64_t>(state.iterations()) * bytes;
    state.SetBytesProcessed(moved);
    if (moved > 0) state.counters["cpu_ms_per_MiB"] = spent_ * 1e3 / (static_cast<double>(moved) / (1 << 20));
  }

  // "cpu_us_per_item": the CPU time per item of work (a round trip, say), `items` in all.
  void report_per_item(benchmark::State& state, std::int64_t items) const {
    if (items > 0) state.counters["cpu_us_per_item"] = spent_ * 1e6 / static_cast<double>(items);
  }

 private:
  double started_ = 0;
  double spent_ = 0;
};

}  // namespace benchsupport
