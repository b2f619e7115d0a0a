// The discovery task under a local network that announces without end: a host in a namespace of the bench's own
// sends multicast-DNS responses for many manual-pairing instances (PTR, SRV, TXT and A records, five instances a
// packet) at the rate of a busy LAN, while the backend's discovery browses on the other end: distinct instances,
// each batch withdrawn by the next, instances that live two seconds, or one instance with a TXT name and address
// that change with every announcement. Reports the devices listed ten seconds after the flood, the lists the window
// got and the entries in them, the CPU time per instance sent, and the process's resident memory before, after and
// at its most. Needs root; skips without it.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/discovery.h"
#include "cpu_time.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "support/mdns_flood.h"
#include "support/netns.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;

constexpr int kInstancesPerPacket = 5;
// About 130 Mbit/s of responses of some 800 bytes: what a busy wired or fast wireless LAN carries.
constexpr std::uint64_t kPacketsPerSecond = 20'000;

// How the flood goes on: each announcement names other instances, says goodbye to the ones before, or
// re-announces one instance with a new TXT name and address each time; kShortLived ones live two seconds.
enum class Flood : std::int64_t { kDistinct, kGoodbyes, kShortLived, kOneChanging };

// The packets of announcement `n` of a flood: what it sends for `instances` instances in all.
std::vector<std::vector<std::uint8_t>> flood_packets(Flood flood, std::uint32_t n, std::uint32_t address) {
  const auto first = n * kInstancesPerPacket;
  switch (flood) {
    case Flood::kDistinct: return {testsupport::flood_announcement(first, kInstancesPerPacket, 4500, address, 0)};
    case Flood::kGoodbyes: {
      std::vector<std::vector<std::uint8_t>> packets{
          testsupport::flood_announcement(first, kInstancesPerPacket, 4500, address, 0)};
      if (n > 0)
        packets.push_back(
            testsupport::flood_announcement(first - kInstancesPerPacket, kInstancesPerPacket, 0, address, 0));
      return packets;
    }
    case Flood::kShortLived: return {testsupport::flood_announcement(first, kInstancesPerPacket, 2, address, 0)};
    case Flood::kOneChanging: return {testsupport::flood_announcement(0, 1, 4500, address + 1 + n % 200, n)};
  }
  return {};
}

// Sends `flood` from the device namespace's end of the link: `instances` instances (re-announcements of one).
void send_flood(const testsupport::NetnsPair& net, Flood flood, std::uint32_t instances) {
  const testsupport::MdnsFlood host(net);
  const auto start = std::chrono::steady_clock::now();
  const auto count = flood == Flood::kOneChanging ? instances : instances / kInstancesPerPacket;
  std::uint64_t sent = 0;
  for (std::uint32_t n = 0; n < count; ++n)
    for (const auto& packet : flood_packets(flood, n, host.address())) {
      if (sent++ % 100 == 0) std::this_thread::sleep_until(start + sent * std::chrono::seconds(1) / kPacketsPerSecond);
      host.send(packet);
    }
}

// "VmRSS" (resident now) or "VmHWM" (the most resident so far) of this process.
double memory_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

void BM_DiscoveryFlood(benchmark::State& state) {
  if (const auto reason = testsupport::NetnsPair::unavailable_reason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const auto instances = static_cast<std::uint32_t>(state.range(0));
  const auto flood = static_cast<Flood>(state.range(1));
  for (auto _ : state) {
    testsupport::NetnsPair net;
    std::atomic<std::uint64_t> lists = 0, entries = 0, last = 0;
    double cpu = 0, before = 0, after = 0, peak = 0;
    std::thread watcher([&] {
      net.enter_client();
      auto [sender, receiver] = platform::async::unbounded_channel<FrontendEvent>();
      frontend::Frontend window(std::move(sender), [] {});
      std::atomic<bool> done = false;
      auto take = [&] {
        while (auto event = receiver.try_receive())
          if (auto* list = std::get_if<FrontendEvent::DiscoveredDevices>(&event->value)) {
            ++lists;
            entries += list->devices.size();
            last = list->devices.size();
          }
      };
      std::thread drain([&] {
        for (; !done; std::this_thread::sleep_for(5ms)) take();
        take();
      });
      platform::async::Runtime runtime(1);
      before = memory_mib("VmRSS:");
      const auto cpu_start = benchsupport::process_cpu_seconds();
      std::thread sender_thread([&] {
        std::this_thread::sleep_for(2s);  // the responder's start on its link
        send_flood(net, flood, instances);
      });
      runtime.block_on(
          platform::async::with_timeout(2s + std::chrono::milliseconds(instances / 100) + 10s,
                                        discovery::watch_manual_pairing_devices(window, {net.client_interface})));
      sender_thread.join();
      cpu = benchsupport::process_cpu_seconds() - cpu_start;
      after = memory_mib("VmRSS:");
      peak = memory_mib("VmHWM:");
      done = true;
      drain.join();
    });
    watcher.join();
    state.counters["listed"] = static_cast<double>(last);
    state.counters["lists_sent"] = static_cast<double>(lists);
    state.counters["entries_sent"] = static_cast<double>(entries);
    state.counters["cpu_us_per_instance"] = cpu * 1e6 / instances;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_peak_MiB"] = peak;
  }
}
// Each size and kind is best run in a process of its own (--benchmark_filter): the peak is the process's.
BENCHMARK(BM_DiscoveryFlood)
    ->ArgNames({"instances", "flood"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {static_cast<std::int64_t>(Flood::kDistinct)}})
    ->ArgsProduct({{100'000},
                   {static_cast<std::int64_t>(Flood::kGoodbyes), static_cast<std::int64_t>(Flood::kShortLived),
                    static_cast<std::int64_t>(Flood::kOneChanging)}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
