// Throughput of a 64 MiB disk image upload to the simulated device through the multiplexer, next to a plain
// loopback copy of the same bytes, and the reading of the image's files before a mount. The ratios are the figures: the
// upload should be limited by the device, not by how the host sends it, and the host's CPU per MiB ("cpu_ms_per_MiB")
// should be close to the plain copy's. In both the receiving end is another process, so this process's CPU time is the
// sender's alone; the simulator's share of a core during the upload ("devsim_...") shows whether the device bounded it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio.hpp>

#include "backend/ddi.h"
#include "cpu_time.h"
#include "process_load.h"
#include "quorlet/provider.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/devsim.h"
#include "support/pairing_keys.h"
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
  benchsupport::CpuMeter cpu;
  benchsupport::PeakMemory memory;
  benchsupport::ProcessLoad load("devsim", {sim->pid()});
  for (auto _ : state) {
    state.PauseTiming();
    auto client = finish(io, quorlet::services::ImageMounterClient::connect(provider));
    if (!client) {
      state.SkipWithError("the image mounter could not be opened");
      break;
    }
    auto bytes = image();  // the upload takes its own buffer; the copy is not part of the figure
    state.ResumeTiming();
    load.start();
    memory.start();
    cpu.start();
    auto uploaded = finish(io, client->upload_image("Personalized", std::move(bytes), signature));
    cpu.stop();
    memory.stop();
    load.stop();
    if (!uploaded) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  load.report(state);
  memory.report(state);
  cpu.report(state, kImageSize);
}

// Reads `reader` in a child process: a whole image at a time, answered with one byte, until the stream ends.
pid_t start_receiver(int reader, int writer) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(writer);
  std::vector<std::uint8_t> sink(quorlet::services::kImageUploadPiece);
  for (;;) {
    std::size_t received = 0;
    while (received < kImageSize) {
      const auto n = ::read(reader, sink.data(), sink.size());
      if (n <= 0) ::_exit(0);
      received += static_cast<std::size_t>(n);
    }
    const std::uint8_t done = 1;
    if (::write(reader, &done, 1) != 1) ::_exit(1);
  }
}

// The same bytes over a loopback TCP connection in the same 65,536-byte pieces, read and dropped by another
// process, which answers when it has them all: timed to the end, as the upload is timed to the device's answer.
void BM_PlainLoopbackCopy(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket writer(io);
  writer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket reader = acceptor.accept();
  const pid_t receiver = start_receiver(reader.native_handle(), writer.native_handle());
  reader.close();
  benchsupport::CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto& bytes = image();
          for (std::size_t at = 0; at < bytes.size(); at += quorlet::services::kImageUploadPiece) {
            co_await asio::async_write(writer, asio::buffer(&bytes[at], quorlet::services::kImageUploadPiece),
                                       asio::use_awaitable);
          }
          std::uint8_t done = 0;
          co_await asio::async_read(writer, asio::buffer(&done, 1), asio::use_awaitable);
        },
        asio::detached);
    io.run();
    io.restart();
    cpu.stop();
  }
  cpu.report(state, kImageSize);
  writer.close();
  ::waitpid(receiver, nullptr, 0);
}

// The files a mount reads, the image as large as the upload's, from a folder just written (in the page cache):
// what reading costs the host before the first byte is sent.
void BM_ReadDiskImageFiles(benchmark::State& state) {
  const testsupport::TempDir folder("ddi-read-bench");
  folder.write(std::string(tallowick::backend::ddi::kImageFile), image());
  folder.write(std::string(tallowick::backend::ddi::kTrustCacheFile), {1, 2, 3});
  folder.write(std::string(tallowick::backend::ddi::kBuildManifestFile), {4, 5, 6});
  const std::vector<std::filesystem::path> folders{folder.path()};
  benchsupport::CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    auto files = tallowick::backend::ddi::load_disk_image_files(folders);
    cpu.stop();
    if (!files || files->image.size() != kImageSize) {
      state.SkipWithError("the image files could not be read");
      break;
    }
  }
  cpu.report(state, kImageSize);
}

// Rates over wall-clock time; the CPU this process spent per MiB is the counter "cpu_ms_per_MiB".
BENCHMARK(BM_UploadThroughMultiplexer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadDiskImageFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
