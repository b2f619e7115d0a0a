// Bulk throughput and CPU per MiB of the user-space stack against the kernel through a TUN device and the test
// relay, next to the kernel's own TCP over the same kind of path (two namespaces whose TUN devices the same relay
// joins). Needs root; reports figures only.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>

#include "platform/async/runtime.h"
#include "velmoor/handle.h"
#include "velmoor/kernel_peer.h"
#include "velmoor/scripted_peer.h"
#include "velmoor/socket_transport.h"

namespace {

constexpr std::uint64_t kTransfer = 64ull << 20;

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}


bool skipped_without_root(benchmark::State& state) {
  const auto reason = velmoor_test::root_unavailable();
  if (reason) state.SkipWithError(reason->c_str());
  return reason.has_value();
}

void report(benchmark::State& state, double cpu_seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  state.counters["cpu_ms_per_MiB"] = benchmark::Counter(
      cpu_seconds * 1e3 / static_cast<double>(state.iterations() * (kTransfer >> 20)));
}

// The stack sends to the kernel's sink server (upload) or reads from its source server (download).
void stack_bulk(benchmark::State& state) {
  if (skipped_without_root(state)) return;
  const int mtu = static_cast<int>(state.range(0));
  const bool upload = state.range(1) != 0;
  velmoor_test::KernelPeer peer(mtu);
  platform::async::Runtime runtime(4);
  velmoor::Adapter adapter(velmoor_test::kStackIp, velmoor_test::kPeerIp);
  adapter.mss = static_cast<std::size_t>(mtu - 60);
  auto [handle, far_end] = velmoor_test::start_stack(runtime.executor(), std::move(adapter));
  velmoor_test::Relay relay(far_end, peer.tun(), {});
  double cpu = 0;
  for (auto _ : state) {
    auto stream = velmoor_test::connect_blocking(runtime, handle, upload ? velmoor_test::kSinkPort : velmoor_test::kSourcePort);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    const double cpu_start = process_cpu_seconds();
    runtime.block_on([&]() -> asio::awaitable<void> {
      stream->write(velmoor_test::detail::count_bytes(kTransfer));
      std::vector<std::uint8_t> buffer(256 * 1024, 0x5A);
      if (upload) {
        for (std::uint64_t sent = 0; sent < kTransfer; sent += buffer.size()) {
          stream->write(buffer);
          co_await stream->flush();
        }
        std::uint8_t done[4];
        for (std::size_t at = 0; at < 4;) {
          auto n = co_await stream->read_some(std::span(done + at, 4 - at));
          if (!n) co_return;
          at += *n;
        }
      } else {
        for (std::uint64_t got = 0; got < kTransfer;) {
          auto n = co_await stream->read_some(buffer);
          if (!n) co_return;
          got += *n;
        }
      }
    }());
    cpu += process_cpu_seconds() - cpu_start;
  }
  report(state, cpu);
}

// The kernel's TCP from a second namespace over the same relay.
void kernel_bulk(benchmark::State& state) {
  if (skipped_without_root(state)) return;
  const int mtu = static_cast<int>(state.range(0));
  const bool upload = state.range(1) != 0;
  velmoor_test::KernelPeer peer(mtu);
  velmoor_test::KernelPeer client(mtu, "10.7.0.1/24");
  velmoor_test::Relay relay(client.tun(), peer.tun(), {}, std::nullopt, true);
  double cpu = 0;
  for (auto _ : state) {
    const int fd = client.inside([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(upload ? velmoor_test::kSinkPort : velmoor_test::kSourcePort);
      address.sin_addr.s_addr = htonl(0x0A070002);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
      return fd;
    });
    if (fd < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    const double cpu_start = process_cpu_seconds();
    const auto header = velmoor_test::detail::count_bytes(kTransfer);
    velmoor_test::detail::write_all(fd, header.data(), header.size());
    std::vector<std::uint8_t> buffer(256 * 1024, 0x5A);
    if (upload) {
      for (std::uint64_t sent = 0; sent < kTransfer; sent += buffer.size())
        velmoor_test::detail::write_all(fd, buffer.data(), buffer.size());
      std::uint8_t done[4];
      velmoor_test::detail::read_exact(fd, done, 4);
    } else {
      for (std::uint64_t got = 0; got < kTransfer;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
    }
    cpu += process_cpu_seconds() - cpu_start;
    ::close(fd);
  }
  report(state, cpu);
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mtu", "upload"})
      ->Args({1500, 1})
      ->Args({1500, 0})
      ->Args({16000, 1})
      ->Args({16000, 0})
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

BENCHMARK(stack_bulk)->Apply(arguments);
BENCHMARK(kernel_bulk)->Apply(arguments);
BENCHMARK_MAIN();
