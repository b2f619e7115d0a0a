// Bulk throughput and CPU per MiB of the user-space stack against the kernel through a TUN device and the test
// relay, next to the kernel's own TCP over the same kind of path (two namespaces whose TUN devices the same relay
// joins). Needs root; reports figures only.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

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
  state.counters["cpu_ms_per_MiB"] =
      benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations() * (kTransfer >> 20)));
}

// Runs `transfer(i)` for each of `streams` streams on threads of their own and waits for all.
template <class Transfer>
void in_parallel(std::size_t streams, Transfer transfer) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < streams; ++i) threads.emplace_back([&transfer, i] { transfer(i); });
  for (auto& thread : threads) thread.join();
}

// One stream's share of the stack's transfer: to the kernel's sink server (upload) or from its source server
// (download).
asio::awaitable<void> stack_transfer(velmoor::StreamHandle& stream, std::uint64_t total, bool upload) {
  stream.write(velmoor_test::detail::count_bytes(total));
  std::vector<std::uint8_t> buffer(256 * 1024, 0x5A);
  if (upload) {
    for (std::uint64_t sent = 0; sent < total;) {
      const auto n = stream.write(std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), total - sent)));
      if (!n || co_await stream.flush()) co_return;
      sent += *n;
    }
    std::uint8_t done[4];
    for (std::size_t at = 0; at < 4;) {
      auto n = co_await stream.read_some(std::span(done + at, 4 - at));
      if (!n) co_return;
      at += *n;
    }
  } else {
    for (std::uint64_t got = 0; got < total;) {
      auto n = co_await stream.read_some(buffer);
      if (!n) co_return;
      got += *n;
    }
  }
}

void stack_bulk(benchmark::State& state) {
  if (skipped_without_root(state)) return;
  const int mtu = static_cast<int>(state.range(0));
  const bool upload = state.range(1) != 0;
  const auto streams = static_cast<std::size_t>(state.range(2));
  velmoor_test::KernelPeer peer(mtu);
  platform::async::Runtime runtime(static_cast<unsigned>(state.range(3)));
  velmoor::TcpEngine engine(velmoor_test::kStackIp, velmoor_test::kPeerIp);
  engine.mss = static_cast<std::size_t>(mtu - 60);
  auto [handle, far_end] = velmoor_test::start_stack(runtime.executor(), std::move(engine));
  velmoor_test::Relay relay(far_end, peer.tun(), {});
  double cpu = 0;
  for (auto _ : state) {
    std::vector<velmoor::StreamHandle> open;
    for (std::size_t i = 0; i < streams; ++i) {
      auto stream =
          velmoor_test::connect_blocking(runtime, handle, upload ? velmoor_test::kSinkPort : velmoor_test::kSourcePort);
      if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
      }
      open.push_back(std::move(*stream));
    }
    const double cpu_start = process_cpu_seconds();
    in_parallel(streams, [&](std::size_t i) {
      platform::async::block_on(runtime.executor(), stack_transfer(open[i], kTransfer / streams, upload));
    });
    cpu += process_cpu_seconds() - cpu_start;
  }
  report(state, cpu);
}

// One stream's share of the kernel's transfer over a socket of the client namespace.
void kernel_transfer(int fd, std::uint64_t total, bool upload) {
  const auto header = velmoor_test::detail::count_bytes(total);
  velmoor_test::detail::write_all(fd, header.data(), header.size());
  std::vector<std::uint8_t> buffer(256 * 1024, 0x5A);
  if (upload) {
    for (std::uint64_t sent = 0; sent < total;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
      velmoor_test::detail::write_all(fd, buffer.data(), n);
      sent += n;
    }
    std::uint8_t done[4];
    velmoor_test::detail::read_exact(fd, done, 4);
  } else {
    for (std::uint64_t got = 0; got < total;) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
  }
}

// The kernel's TCP from a second namespace over the same relay.
void kernel_bulk(benchmark::State& state) {
  if (skipped_without_root(state)) return;
  const int mtu = static_cast<int>(state.range(0));
  const bool upload = state.range(1) != 0;
  const auto streams = static_cast<std::size_t>(state.range(2));
  velmoor_test::KernelPeer peer(mtu);
  velmoor_test::KernelPeer client(mtu, "10.7.0.1/24");
  velmoor_test::Relay relay(client.tun(), peer.tun(), {}, std::nullopt, true);
  double cpu = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < streams; ++i) {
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
      fds.push_back(fd);
    }
    const double cpu_start = process_cpu_seconds();
    in_parallel(streams, [&](std::size_t i) { kernel_transfer(fds[i], kTransfer / streams, upload); });
    cpu += process_cpu_seconds() - cpu_start;
    for (const int fd : fds) ::close(fd);
  }
  report(state, cpu);
}

// Wall-clock rates (UseRealTime) and CPU per MiB of the whole process, for 64 MiB split over 1, 4 or 16 streams.
void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mtu", "upload", "streams"});
  for (const int upload : {1, 0}) b->Args({1500, upload, 1});
  for (const int streams : {1, 4, 16})
    for (const int upload : {1, 0}) b->Args({16000, upload, streams});
  b->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The same, with the stack run by a runtime of 1 thread (the stack, its transport and the streams' tasks all on
// it) or of 4.
void stack_arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mtu", "upload", "streams", "threads"});
  for (const int threads : {1, 4}) {
    for (const int upload : {1, 0}) b->Args({1500, upload, 1, threads});
    for (const int streams : {1, 4, 16})
      for (const int upload : {1, 0}) b->Args({16000, upload, streams, threads});
  }
  b->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(stack_bulk)->Apply(stack_arguments);
BENCHMARK(kernel_bulk)->Apply(arguments);
BENCHMARK_MAIN();
