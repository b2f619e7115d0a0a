// How long one refresh of the device list takes for 1, 10 and 50 simulated devices, without and with device
// latency, and for a list of 1024 devices that never answer. Devices are described and their pair records read in
// parallel, so 50 should cost about what one does, not fifty times it: both sides of that ratio are reported in one
// run. Each iteration times the refresh alone: the sampling of the processes' CPU time and the draining of the window's
// events stay out of the figure, as they would weigh most on the one-device side. One device is also timed with the
// simulator of the many-device runs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/strand.hpp>

#include "backend/state.h"
#include "backend/usb.h"
#include "platform/async/runtime.h"
#include "process_load.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;

// Simulator processes for the many-device runs: the first routes every connection, the other seven serve about seven
// of the fifty devices each.
constexpr std::int64_t kProcesses = 8;

// The share of a core the host (this process) and the simulator used while the refreshes were timed, all their
// threads and the busiest of each: which side bounds a figure.
class Loads {
 public:
  explicit Loads(const testsupport::DevSim& sim) : host_("host", {::getpid()}), devsim_("devsim", processes_of(sim)) {}
  void start() {
    host_.start();
    devsim_.start();
  }
  void stop() {
    host_.stop();
    devsim_.stop();
  }
  void report(benchmark::State& state) const {
    host_.report(state);
    devsim_.report(state);
  }

 private:
  static std::vector<pid_t> processes_of(const testsupport::DevSim& sim) {
    if (!sim.ready().contains("processes")) return {sim.pid()};
    return sim.ready()["processes"].get<std::vector<pid_t>>();
  }

  benchsupport::ProcessLoad host_;
  benchsupport::ProcessLoad devsim_;
};

// Runs `task` as the backend runs its refresh loop: on a strand of the runtime.
template <class T>
T as_the_program(platform::async::Runtime& runtime, asio::awaitable<T> task) {
  return platform::async::block_on(asio::make_strand(runtime.executor()), std::move(task));
}

// Devices that never answer: an hour of latency on the first value each is asked for, so every description runs into
// its deadline. They are a list as long as the backend takes, described kDevicesAtOnce at a time, and the
// multiplexer keeps no pair record for them, so that the simulator does not make one for each (its reads answer at
// once, as a multiplexer's do).
constexpr std::int64_t kSilentDevices = static_cast<std::int64_t>(usb::kMaxListedDevices);
constexpr std::int64_t kSilence = 3'600'000;

// A simulator with `count` devices on USB served by `processes` processes.
std::unique_ptr<testsupport::DevSim> start_devices(std::int64_t count, nlohmann::json faults, std::int64_t processes,
                                                   bool paired) {
  nlohmann::json devices = nlohmann::json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    devices.push_back({{"udid", "00008110-" + std::to_string(100000 + i)},
                       {"name", "device " + std::to_string(i)},
                       {"paired", paired}});
  }
  const nlohmann::json config{{"devices", devices}, {"faults", std::move(faults)}};
  auto sim = processes > 1 ? testsupport::DevSim::start_in_processes(config, static_cast<int>(processes))
                           : testsupport::DevSim::start(config);
  return sim;
}

// `faults` that hold up the first value each device is asked for by `latency_ms`.
nlohmann::json latency(std::int64_t latency_ms) {
  nlohmann::json faults = nlohmann::json::array();
  if (latency_ms > 0) {
    faults.push_back({{"request", "GetValue"},
                      {"match", {{"Key", "DeviceName"}}},
                      {"delay", static_cast<double>(latency_ms) / 1000.0}});
  }
  return faults;
}

// The second argument adds that many milliseconds of device latency; the third is how many simulator processes
// serve the devices (one Python process answers one request at a time, so with one process fifty devices wait for
// each other in the simulator rather than on the host).
void BM_DeviceRefresh(benchmark::State& state) {
  auto sim = start_devices(state.range(0), latency(state.range(1)), state.range(2), state.range(1) != kSilence);
  platform::async::Runtime runtime;
  auto [events, receiver] = platform::async::unbounded_channel<FrontendEvent>();
  auto shared =
      std::make_shared<state::BackendState>(testsupport::test_settings(sim->usbmuxd_address()), events, [] {});
  usb::ListMemory memory;  // carried from one refresh to the next, as the refresh loop does
  // The simulator makes each device's keys and pair record on first use; keep that out of the figures.
  if (!as_the_program(runtime, usb::refresh(shared, memory)).listed)
    state.SkipWithError("the device list could not be read");
  while (receiver.try_receive()) {
  }
  Loads loads(*sim);
  for (auto _ : state) {
    loads.start();
    const auto start = std::chrono::steady_clock::now();
    bool listed = as_the_program(runtime, usb::refresh(shared, memory)).listed;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    loads.stop();
    if (!listed) state.SkipWithError("the device list could not be read");
    while (receiver.try_receive()) {
    }
  }
  loads.report(state);
  state.counters["devices"] = static_cast<double>(state.range(0));
}

// The description step alone (lockdown reads of every device at once), without the pair-record reads. The second
// argument adds that many milliseconds of device latency to the first value read, which shows the parallelism:
// 50 slow devices cost about one device's latency.
void BM_DescribeDevices(benchmark::State& state) {
  auto sim = start_devices(state.range(0), latency(state.range(1)), state.range(2), state.range(1) != kSilence);
  platform::async::Runtime runtime;
  const auto usbmuxd = testsupport::test_settings(sim->usbmuxd_address()).usbmuxd;
  auto read = runtime.block_on([](quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr)
                                   -> asio::awaitable<std::vector<quorlet::usbmuxd::UsbmuxdDevice>> {
    auto connection = co_await usb::connect_multiplexer(std::move(addr));
    if (!connection) co_return std::vector<quorlet::usbmuxd::UsbmuxdDevice>{};
    auto found = co_await connection->get_devices();
    co_return found ? std::move(*found) : std::vector<quorlet::usbmuxd::UsbmuxdDevice>{};
  }(usbmuxd));
  Loads loads(*sim);
  for (auto _ : state) {
    loads.start();
    const auto start = std::chrono::steady_clock::now();
    auto descriptions = as_the_program(runtime, usb::describe_devices(usbmuxd, read));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    loads.stop();
    for (const auto& d : descriptions) {
      if (!d) state.SkipWithError("a device was not described");
    }
  }
  loads.report(state);
  state.counters["devices"] = static_cast<double>(read.size());
}

BENCHMARK(BM_DescribeDevices)
    ->Args({1, 0, 1})
    ->Args({50, 0, 1})
    ->Args({50, 0, kProcesses})
    ->Args({1, 300, 1})
    ->Args({50, 300, 1})
    ->Args({50, 300, kProcesses})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_DeviceRefresh)
    ->Args({1, 0, 1})
    ->Args({1, 0, kProcesses})
    ->Args({10, 0, 1})
    ->Args({50, 0, 1})
    ->Args({50, 0, kProcesses})
    ->Args({1, 300, 1})
    ->Args({50, 300, 1})
    ->Args({50, 300, kProcesses})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_DeviceRefresh)
    ->Args({kSilentDevices, kSilence, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
