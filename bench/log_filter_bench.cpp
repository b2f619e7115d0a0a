// Cost of the per-line level check, which every LOG_* statement pays whether or not it logs.
#include <benchmark/benchmark.h>

#include "platform/log/filter.h"

namespace {

using platform::log::Filter;
using platform::log::Level;

const Filter& default_filter() {
  // Parsed once, on the first call, which falls inside a timed loop; later calls add only the
  // static's initialisation check.
  static const Filter filter = *Filter::parse("warn,tallowick=debug,quorlet=info");
  return filter;
}

// Trace is more verbose than debug, the loosest level granted here, so no target could pass.
void BM_RejectedAboveEveryDirective(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(default_filter().enabled(Level::Trace, "quorlet::services::lockdown"));
}
BENCHMARK(BM_RejectedAboveEveryDirective);

// Debug passes for tallowick but not under quorlet=info, so the target decides.
void BM_RejectedByTargetDirective(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(default_filter().enabled(Level::Debug, "quorlet::services::lockdown"));
}
BENCHMARK(BM_RejectedByTargetDirective);

void BM_AcceptedByTargetDirective(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(default_filter().enabled(Level::Debug, "tallowick::backend::worker"));
}
BENCHMARK(BM_AcceptedByTargetDirective);

// The target matches neither named directive, so the bare warn applies and Info is rejected.
void BM_FallsToBareLevel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(default_filter().enabled(Level::Info, "velmoor::adapter"));
}
BENCHMARK(BM_FallsToBareLevel);

}  // namespace

BENCHMARK_MAIN();
