// RemoteXPC against devsim's RSD service over loopback TCP: request/reply round trips per second with a small
// dictionary, and bulk bytes per second with large data values that the service sends back.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <asio/ip/address.hpp>

#include "cpu_time.h"
#include "quorlet/xpc/xpc.h"
#include "support/run_until_done.h"
#include "support/subprocess.h"

namespace {

using quorlet::xpc::RemoteXpcClient;
using quorlet::xpc::XPCData;
using quorlet::xpc::XPCDictionary;
using quorlet::xpc::XPCObject;

struct Session {
  testsupport::Subprocess devsim{
      {"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rsd.py", "--listen", "127.0.0.1:0"}};
  asio::io_context io;
  std::optional<RemoteXpcClient> client;

  Session() {
    auto line = devsim.read_line();
    if (!line) throw std::runtime_error("devsim did not start: " + devsim.output());
    const auto address = nlohmann::json::parse(*line)["rsd"].get<std::string>();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // Each message goes out as several frames; without this, small round trips wait on delayed acknowledgements.
    socket.set_option(asio::ip::tcp::no_delay(true));
    client.emplace(*run(RemoteXpcClient::create(quorlet::make_tcp_socket(std::move(socket)))));
    if (!run(client->open_channels())) throw std::runtime_error("set-up failed");
    // The service greets with its table first; the round trips start after it.
    if (!run(client->recv())) throw std::runtime_error("no greeting from devsim");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(60));
  }

  asio::awaitable<bool> round_trip(XPCObject value) {
    auto sent = co_await client->send_object(std::move(value), true);
    if (!sent) co_return false;
    auto reply = co_await client->recv();
    co_return reply.has_value();
  }
};

void BM_RemoteXpcRoundTrip(benchmark::State& state) {
  Session session;
  const XPCObject request = XPCDictionary{{"MessageType", "Ping"}, {"Sequence", std::int64_t{1}}};
  for (auto _ : state)
    if (!session.run(session.round_trip(request))) state.SkipWithError("round trip failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RemoteXpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bytes counted in both directions: the value goes out and comes back.
void BM_RemoteXpcBulk(benchmark::State& state) {
  Session session;
  const XPCObject request = XPCDictionary{{"Blob", XPCData(static_cast<std::size_t>(state.range(0)), 0x5A)}};
  benchsupport::CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    if (!session.run(session.round_trip(request))) state.SkipWithError("bulk transfer failed");
    cpu.stop();
  }
  // Rates over wall-clock time; the CPU this process spent per MiB is the counter "cpu_ms_per_MiB".
  cpu.report(state, state.range(0) * 2);
}
BENCHMARK(BM_RemoteXpcBulk)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
