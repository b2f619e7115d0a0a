// Bulk throughput through a whole tunnel: a 16 MiB disk image upload to the simulated device's ".shim.remote" image
// mounter over quorlet's stack and the CDTunnel stream to the kernel in devsim's namespace, the stream going through
// the multiplexer (USB) or through the TLS pre-shared-key tunnel of a device on the Wi-Fi network (on a loopback
// address), next to the same upload over a plain multiplexer connection. The USB tunnel's upload runs three times: on
// one thread, on one thread with its service connection in TLS (as a device may start it), and as the backend runs it
// (its tunnel thread beside a runtime of the backend's size). Then the other half of every command's time: request
// and reply, as "CopyDevices" round trips on one image mounter connection through each tunnel and through the
// multiplexer (on its Unix socket and on loopback TCP, where Windows has it), each request sent once the reply
// before it came. Needs root for the namespace; skipped without it.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio.hpp>
#include <asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "backend/route.h"
#include "backend/tunnel.h"
#include "cpu_time.h"
#include "platform/async/runtime.h"
#include "process_load.h"
#include "quorlet/provider.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "quorlet/services/core_device_proxy.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/services/rsd_connect.h"
#include "quorlet/tcp/tcp.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/devsim.h"
#include "upload_support.h"
#include "velmoor/handle.h"

namespace {

using namespace quorlet;
constexpr std::size_t kImageSize = 16u * 1024 * 1024;
// The device takes the MTU the host asks for, so that packets are as large as the host's stack sends them.
constexpr int kTunnelMtu = 16000;
constexpr const char* kUdid = "00008120-0000000000BF0001";
constexpr const char* kWifiUdid = "00008120-0000000000BF0002";
// A loopback address of the benchmark's own, where the Wi-Fi device listens.
constexpr const char* kWifiAddress = "127.77.41.9";
using WifiClient = remote_pairing::RemotePairingClient<remote_pairing::RpPairingSocket>;

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = benchsupport::pattern_bytes(kImageSize);
  return bytes;
}

using benchsupport::finish;
using benchsupport::ProcessLoad;

std::shared_ptr<const UsbmuxdProvider> provider_of(testsupport::DevSim& sim) {
  const auto id = sim.control({{"op", "list_devices"}})["devices"].at(0)["device_id"].get<std::uint32_t>();
  return std::make_shared<const UsbmuxdProvider>(*usbmuxd::UsbmuxdAddr::parse(sim.usbmuxd_address()), id, kUdid, id,
                                                 "bench");
}

asio::awaitable<Result<services::ImageMounterClient>> through_tunnel(velmoor::AdapterHandle adapter,
                                                                     std::uint16_t rsd_port) {
  auto socket = co_await tcp::connect_stream(adapter, rsd_port);
  if (!socket) co_return error_of(socket);
  auto rsd = co_await services::RsdHandshake::create(std::move(*socket));
  if (!rsd) co_return error_of(rsd);
  co_return co_await services::connect_shim<services::ImageMounterClient>(std::move(adapter), std::move(*rsd));
}

// Takes the image by value, as the upload does, so that the copy is made before the timed region.
void upload(benchmark::State& state, asio::io_context& io, services::ImageMounterClient& client,
            std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> signature{1, 2, 3};
  if (!finish(io, client.upload_image("Personalized", std::move(bytes), std::move(signature))))
    state.SkipWithError("the upload failed");
}

// The uploads, each on an image mounter connection of its own that `open` makes outside the timed part, with the
// CPU time, peak memory and load of `load`'s processes they take.
void measure_uploads(benchmark::State& state, asio::io_context& io, ProcessLoad load,
                     const std::function<Result<services::ImageMounterClient>()>& open, const char* unopened) {
  benchsupport::CpuMeter cpu;
  benchsupport::PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = open();
    if (!client) {
      state.SkipWithError(unopened);
      break;
    }
    auto bytes = image();
    state.ResumeTiming();
    load.start();
    memory.start();
    cpu.start();
    upload(state, io, *client, std::move(bytes));
    cpu.stop();
    memory.stop();
    load.stop();
  }
  load.report(state);
  memory.report(state);
  cpu.report(state, kImageSize);
}

// The uploads through one tunnel's stack.
void upload_through(benchmark::State& state, asio::io_context& io, tcp::SoftwareTunnel software, std::uint16_t rsd_port,
                    ProcessLoad load) {
  const auto adapter =
      velmoor::start_stack(io.get_executor(), std::move(software.engine), std::move(software.transport));
  measure_uploads(
      state, io, std::move(load), [&] { return finish(io, through_tunnel(adapter, rsd_port)); },
      "the image mounter could not be opened through the tunnel");
}

asio::awaitable<Result<DeviceSocketPtr>> connect_to(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(DeviceError::socket(error));
  co_return make_tcp_socket(std::move(socket));
}

// A control channel to the Wi-Fi device on which `file` has passed pair-verify, after a pairing by the code the
// device shows on a channel of its own.
asio::awaitable<Result<WifiClient>> verified_channel(testsupport::DevSim& sim, asio::ip::tcp::endpoint control,
                                                     remote_pairing::RpPairingFile& file) {
  auto code = [&sim]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 500; ++i) {
      auto shown = sim.control({{"op", "wifi_code"}, {"udid", kWifiUdid}})["code"];
      if (shown.is_string()) co_return shown.get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    co_return std::string();
  };
  {
    auto socket = co_await connect_to(control);
    if (!socket) co_return error_of(socket);
    WifiClient pairing(remote_pairing::RpPairingSocket(std::move(*socket), "host"), "bench");
    if (auto paired = co_await pairing.verify_or_pair(file, code); !paired) co_return error_of(paired);
  }
  auto socket = co_await connect_to(control);
  if (!socket) co_return error_of(socket);
  WifiClient client(remote_pairing::RpPairingSocket(std::move(*socket), "host"), "bench");
  if (auto handshake = co_await client.attempt_pair_verify(); !handshake) co_return error_of(handshake);
  if (auto verified = co_await client.pair_verify(file); !verified) co_return error_of(verified);
  co_return std::move(client);
}

// The Wi-Fi link's tunnel: createListener on the verified channel, then TLS-PSK and CDTunnel at the listener.
asio::awaitable<Result<remote_pairing::TlsPskTunnel>> psk_tunnel(WifiClient& client, asio::ip::address address) {
  auto port = co_await client.create_listener();
  if (!port) co_return error_of(port);
  auto connection = co_await connect_to({address, *port});
  if (!connection) co_return error_of(connection);
  co_return co_await remote_pairing::connect_tls_psk_tunnel(std::move(*connection), client.session_key());
}

// A tunnel's stack with what a case needs beside it: the simulator serving the device, the tunnel's software end and
// the device's RSD port inside it, and for a Wi-Fi device the control channel the tunnel was made on, which the link
// keeps open beside it.
struct Tunnel {
  std::unique_ptr<testsupport::DevSim> sim;
  std::optional<tcp::SoftwareTunnel> software;
  std::uint16_t rsd_port = 0;
  std::optional<WifiClient> channel;
};

// The USB tunnel, its service connection plain or in TLS as a device may start it; nothing (and the case skipped)
// when it cannot be opened.
std::optional<Tunnel> usb_tunnel(benchmark::State& state, asio::io_context& io, bool tls) {
  nlohmann::json device{{"udid", kUdid}, {"tunnel", {{"mtu", kTunnelMtu}}}};
  device["service_ssl"] = nlohmann::json::array();  // a device's is in TLS; the plain case asks for it plain
  if (tls) device["service_ssl"].push_back(services::CoreDeviceProxy::service_name);
  Tunnel tunnel;
  tunnel.sim = testsupport::DevSim::start({{"devices", {device}}});
  if (!tunnel.sim->ready().value("tunnels", false)) {
    state.SkipWithError("tunnels are unavailable");
    return std::nullopt;
  }
  const auto provider = provider_of(*tunnel.sim);
  auto proxy = finish(io, services::CoreDeviceProxy::connect(provider));
  if (!proxy) {
    state.SkipWithError("the tunnel could not be opened");
    return std::nullopt;
  }
  tunnel.rsd_port = proxy->info.server_rsd_port;
  auto software = services::CoreDeviceProxy::create_software_tunnel(std::move(*proxy));
  if (!software) {
    state.SkipWithError("the tunnel was refused");
    return std::nullopt;
  }
  tunnel.software.emplace(std::move(*software));
  return tunnel;
}

// The tunnel of a device on the Wi-Fi network, after pairing with it by its code and pair-verify.
std::optional<Tunnel> wifi_tunnel(benchmark::State& state, asio::io_context& io) {
  Tunnel tunnel;
  tunnel.sim = testsupport::DevSim::start({{"devices",
                                            {{{"udid", kWifiUdid},
                                              {"connection", "none"},
                                              {"tunnel", {{"mtu", kTunnelMtu}}},
                                              {"wifi", {{"address", kWifiAddress}, {"manual_pairing", true}}}}}}});
  auto& sim = *tunnel.sim;
  if (!sim.ready().value("tunnels", false)) {
    state.SkipWithError("tunnels are unavailable");
    return std::nullopt;
  }
  const auto wifi = sim.control({{"op", "list_devices"}})["devices"].at(0)["wifi"];
  const auto address = asio::ip::make_address(kWifiAddress);
  auto file = remote_pairing::RpPairingFile::generate("bench");
  auto client = finish(io, verified_channel(sim, {address, wifi["port"].get<std::uint16_t>()}, file));
  if (!client) {
    state.SkipWithError("pair-verify with the Wi-Fi device failed");
    return std::nullopt;
  }
  auto psk = finish(io, psk_tunnel(*client, address));
  if (!psk) {
    state.SkipWithError("the Wi-Fi tunnel could not be opened");
    return std::nullopt;
  }
  tunnel.rsd_port = psk->info.server_rsd_port;
  auto software = tcp::software_tunnel(std::move(psk->stream), psk->info);
  if (!software) {
    state.SkipWithError("the tunnel was refused");
    return std::nullopt;
  }
  tunnel.software.emplace(std::move(*software));
  tunnel.channel.emplace(std::move(*client));
  return tunnel;
}

void upload_through(benchmark::State& state, std::optional<Tunnel> tunnel, asio::io_context& io) {
  if (tunnel)
    upload_through(state, io, std::move(*tunnel->software), tunnel->rsd_port,
                   ProcessLoad("devsim", {tunnel->sim->pid()}));
}

// Requests in a row on one connection, each sent once the reply before it came.
constexpr int kRoundTrips = 20;

// Round trips on an image mounter connection; "items_per_second" are round trips. CPU time is the benchmark's own,
// per round trip.
void round_trips(benchmark::State& state, asio::io_context& io, services::ImageMounterClient& client,
                 ProcessLoad load) {
  benchsupport::CpuMeter cpu;
  for (auto _ : state) {
    load.start();
    cpu.start();
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!finish(io, client.copy_devices())) {
        state.SkipWithError("CopyDevices failed");
        break;
      }
    }
    cpu.stop();
    load.stop();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  load.report(state);
  cpu.report_per_item(state, state.iterations() * kRoundTrips);
}

void round_trips_through(benchmark::State& state, std::optional<Tunnel> tunnel, asio::io_context& io) {
  if (!tunnel) return;
  const auto adapter = velmoor::start_stack(io.get_executor(), std::move(tunnel->software->engine),
                                            std::move(tunnel->software->transport));
  auto client = finish(io, through_tunnel(adapter, tunnel->rsd_port));
  if (!client) {
    state.SkipWithError("the image mounter could not be opened through the tunnel");
    return;
  }
  round_trips(state, io, *client, ProcessLoad("devsim", {tunnel->sim->pid()}));
}

void BM_UploadThroughTunnel(benchmark::State& state) {
  asio::io_context io;
  upload_through(state, usb_tunnel(state, io, false), io);
}

void BM_UploadThroughTlsTunnel(benchmark::State& state) {
  asio::io_context io;
  upload_through(state, usb_tunnel(state, io, true), io);
}

// Results go through an optional: a task's result must have a default value.
asio::awaitable<std::optional<Result<services::ImageMounterClient>>> mounter_through(
    tallowick::backend::device_map::DeviceRoute route) {
  co_return co_await tallowick::backend::route::image_mounter(std::move(route));
}

// The client ends with the task, on the tunnel's thread where its stream lives.
asio::awaitable<Result<void>> upload_with(services::ImageMounterClient client, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> signature{1, 2, 3};
  co_return co_await client.upload_image("Personalized", std::move(bytes), std::move(signature));
}

// The upload as the program makes it: the tunnel opened by the backend on a runtime of the backend's size, and each
// upload a task on the tunnel's thread, as the backend's commands run. The image mounter is opened through the route
// before the timed part, as the other cases open theirs.
void BM_UploadThroughBackendTunnel(benchmark::State& state) {
  // Its service connection plain, as the plain USB case's, so the two compare.
  auto sim = testsupport::DevSim::start(
      {{"devices", {{{"udid", kUdid}, {"tunnel", {{"mtu", kTunnelMtu}}}, {"service_ssl", nlohmann::json::array()}}}}});
  if (!sim->ready().value("tunnels", false)) {
    state.SkipWithError("tunnels are unavailable");
    return;
  }
  platform::async::Runtime runtime(platform::async::Runtime::default_threads(), platform::async::kWorkerStackSize);
  const auto provider = provider_of(*sim);
  // Results go through an optional: a task's result must have a default value.
  auto opened =
      runtime.block_on([&]() -> asio::awaitable<std::optional<Result<tallowick::backend::device_map::DeviceRoute>>> {
        co_return co_await tallowick::backend::tunnel::open_tunnel(provider);
      }());
  auto& route = *opened;
  if (!route) {
    state.SkipWithError("the tunnel could not be opened");
    return;
  }
  ProcessLoad load("devsim", {sim->pid()});
  benchsupport::CpuMeter cpu;
  benchsupport::PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = runtime.block_on(tallowick::backend::tunnel::on_route_thread(*route, mounter_through(*route)));
    if (!client || !*client) {
      state.SkipWithError("the image mounter could not be opened through the backend's tunnel");
      break;
    }
    auto bytes = image();
    state.ResumeTiming();
    load.start();
    memory.start();
    cpu.start();
    auto uploaded = runtime.block_on(
        tallowick::backend::tunnel::on_route_thread(*route, upload_with(std::move(**client), std::move(bytes))));
    cpu.stop();
    memory.stop();
    load.stop();
    if (!uploaded) {
      state.SkipWithError("the upload through the backend's tunnel failed");
      break;
    }
  }
  load.report(state);
  memory.report(state);
  cpu.report(state, kImageSize);
}

void BM_UploadThroughWifiTunnel(benchmark::State& state) {
  asio::io_context io;
  upload_through(state, wifi_tunnel(state, io), io);
}

void BM_UploadThroughMultiplexer(benchmark::State& state) {
  auto sim = testsupport::DevSim::start({{"devices", {{{"udid", kUdid}}}}});
  const auto provider = provider_of(*sim);
  asio::io_context io;
  measure_uploads(
      state, io, ProcessLoad("devsim", {sim->pid()}),
      [&] { return finish(io, services::ImageMounterClient::connect(provider)); },
      "the image mounter could not be opened");
}

void BM_RoundTripsThroughTunnel(benchmark::State& state) {
  asio::io_context io;
  round_trips_through(state, usb_tunnel(state, io, false), io);
}

void BM_RoundTripsThroughWifiTunnel(benchmark::State& state) {
  asio::io_context io;
  round_trips_through(state, wifi_tunnel(state, io), io);
}

// Through the multiplexer on its Unix socket (0) or on loopback TCP (1).
void BM_RoundTripsThroughMultiplexer(benchmark::State& state) {
  auto sim = testsupport::DevSim::start({{"devices", {{{"udid", kUdid}}}}}, state.range(0) == 1);
  const auto provider = provider_of(*sim);
  asio::io_context io;
  auto client = finish(io, services::ImageMounterClient::connect(provider));
  if (!client) {
    state.SkipWithError("the image mounter could not be opened");
    return;
  }
  round_trips(state, io, *client, ProcessLoad("devsim", {sim->pid()}));
}

}  // namespace

// Rates over wall-clock time; the CPU this process spent per MiB is the counter "cpu_ms_per_MiB".
BENCHMARK(BM_UploadThroughTunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadThroughTlsTunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadThroughBackendTunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadThroughWifiTunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadThroughMultiplexer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Time per run of kRoundTrips round trips.
BENCHMARK(BM_RoundTripsThroughTunnel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RoundTripsThroughWifiTunnel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RoundTripsThroughMultiplexer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
