// How long the device simulator takes from launch until it accepts connections, for 1, 25 and 50 devices
// (keys are made on first use, so the count should barely matter), and how long one control request takes.
#include <string>

#include <benchmark/benchmark.h>

#include "support/devsim.h"

namespace {

nlohmann::json devices(std::int64_t count) {
  nlohmann::json list = nlohmann::json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    list.push_back(
        {{"udid", "00008110-" + std::to_string(200000 + i)}, {"connection", i % 2 == 0 ? "USB" : "Network"}});
  }
  return {{"devices", list}};
}

void BM_DevSimStart(benchmark::State& state) {
  const nlohmann::json config = devices(state.range(0));
  for (auto _ : state) {
    auto sim = testsupport::DevSim::start(config);
    benchmark::DoNotOptimize(sim);
    state.PauseTiming();
    sim.reset();  // stopping is not part of the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DevSimStart)->Arg(1)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_DevSimControlListDevices(benchmark::State& state) {
  auto sim = testsupport::DevSim::start(devices(state.range(0)));
  for (auto _ : state) {
    auto reply = sim->control({{"op", "list_devices"}});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DevSimControlListDevices)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
