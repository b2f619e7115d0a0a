// Throughput of a 64 MiB disk image upload to the simulated device through the multiplexer, next to a plain
// loopback copy of the same bytes. The ratio is the figure: the upload should be limited by the device, not by
// how the host sends it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio.hpp>

#include "quorlet/provider.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/devsim.h"
#include "upload_support.h"

namespace {

constexpr std::size_t kImageSize = 64u * 1024 * 1024;
constexpr const char* kUdid = "00008120-0000000000BE0001";

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = benchsupport::pattern_bytes(kImageSize);
  return bytes;
}

using benchsupport::finish;

void BM_UploadThroughMultiplexer(benchmark::State& state) {
  auto sim = testsupport::DevSim::start({{"devices", {{{"udid", kUdid}}}}});
  const auto devices = sim->control({{"op", "list_devices"}})["devices"];
  const auto id = devices.at(0)["device_id"].get<std::uint32_t>();
  const auto provider = std::make_shared<const quorlet::UsbmuxdProvider>(
      *quorlet::usbmuxd::UsbmuxdAddr::parse(sim->usbmuxd_address()), id, kUdid, id, "bench");
  const std::vector<std::uint8_t> signature{1, 2, 3};
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = finish(io, quorlet::services::ImageMounterClient::connect(provider));
    if (!client) {
      state.SkipWithError("the image mounter could not be opened");
      break;
    }
    auto bytes = image();  // the upload takes its own buffer; the copy is not part of the figure
    state.ResumeTiming();
    auto uploaded = finish(io, client->upload_image("Personalized", std::move(bytes), signature));
    if (!uploaded) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

// The same bytes over a loopback TCP connection in the same 65,536-byte pieces, read and dropped on the far end.
void BM_PlainLoopbackCopy(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  reader = acceptor.accept();
  std::vector<std::uint8_t> sink(quorlet::services::kImageUploadPiece);
  for (auto _ : state) {
    std::size_t received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto& bytes = image();
          for (std::size_t at = 0; at < bytes.size(); at += quorlet::services::kImageUploadPiece) {
            co_await asio::async_write(writer, asio::buffer(&bytes[at], quorlet::services::kImageUploadPiece),
                                       asio::use_awaitable);
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (received < kImageSize)
            received += co_await reader.async_read_some(asio::buffer(sink), asio::use_awaitable);
        },
        asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

BENCHMARK(BM_UploadThroughMultiplexer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
