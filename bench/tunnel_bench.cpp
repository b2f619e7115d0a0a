// Bulk throughput through a whole tunnel: a 16 MiB disk image upload to the simulated device's ".shim.remote" image
// mounter over quorlet's stack, the CDTunnel stream and the multiplexer to the kernel in devsim's namespace, next to
// the same upload over a plain multiplexer connection. Needs root for the namespace; skipped without it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio.hpp>

#include "quorlet/provider.h"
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
constexpr const char* kUdid = "00008120-0000000000BF0001";

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = benchsupport::pattern_bytes(kImageSize);
  return bytes;
}

using benchsupport::finish;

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

void BM_UploadThroughTunnel(benchmark::State& state) {
  auto sim = testsupport::DevSim::start({{"devices", {{{"udid", kUdid}}}}});
  if (!sim->ready().value("tunnels", false)) {
    state.SkipWithError("tunnels are unavailable");
    return;
  }
  const auto provider = provider_of(*sim);
  asio::io_context io;
  auto proxy = finish(io, services::CoreDeviceProxy::connect(provider));
  if (!proxy) {
    state.SkipWithError("the tunnel could not be opened");
    return;
  }
  const auto rsd_port = proxy->info.server_rsd_port;
  auto software = services::CoreDeviceProxy::create_software_tunnel(std::move(*proxy));
  if (!software) {
    state.SkipWithError("the tunnel was refused");
    return;
  }
  const auto adapter =
      velmoor::to_async_handle(io.get_executor(), std::move(software->adapter), std::move(software->transport));
  for (auto _ : state) {
    state.PauseTiming();
    auto client = finish(io, through_tunnel(adapter, rsd_port));
    if (!client) {
      state.SkipWithError("the image mounter could not be opened through the tunnel");
      break;
    }
    auto bytes = image();
    state.ResumeTiming();
    upload(state, io, *client, std::move(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

void BM_UploadThroughMultiplexer(benchmark::State& state) {
  auto sim = testsupport::DevSim::start({{"devices", {{{"udid", kUdid}}}}});
  const auto provider = provider_of(*sim);
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = finish(io, services::ImageMounterClient::connect(provider));
    if (!client) {
      state.SkipWithError("the image mounter could not be opened");
      break;
    }
    auto bytes = image();
    state.ResumeTiming();
    upload(state, io, *client, std::move(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

}  // namespace

BENCHMARK(BM_UploadThroughTunnel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UploadThroughMultiplexer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
