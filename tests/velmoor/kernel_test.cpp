// The stack against the Linux kernel's TCP through a TUN device in a namespace of the test's own, with a relay
// between them that can drop, duplicate and reorder packets. A failing test keeps the relay's capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "velmoor/error.h"
#include "velmoor/handle.h"
#include "velmoor/heap_peak.h"
#include "velmoor/kernel_peer.h"
#include "velmoor/reference_timer.h"
#include "velmoor/scripted_peer.h"
#include "velmoor/socket_transport.h"

using namespace std::chrono_literals;
using velmoor::ErrorKind;
using velmoor::StreamHandle;
using velmoor_test::Faults;
using velmoor_test::KernelPeer;
using velmoor_test::Relay;

namespace {

class Kernel : public testing::Test {
 protected:
  // A skip here ends the test before its body runs.
  void SetUp() override {
    if (auto reason = velmoor_test::root_unavailable()) GTEST_SKIP() << *reason;
  }

  void start(int mtu, Faults faults = {}) {
    peer_.emplace(mtu);
    velmoor::TcpEngine engine(velmoor_test::kStackIp, velmoor_test::kPeerIp);
    engine.mss = static_cast<std::size_t>(mtu - 60);
    auto [running, far_end] = velmoor_test::start_stack(runtime_.executor(), std::move(engine));
    handle_.emplace(std::move(running));
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    capture_ =
        std::filesystem::path(TALLOWICK_BINARY_DIR) / "Testing" / (std::string("velmoor-") + info->name() + ".pcap");
    std::filesystem::create_directories(capture_.parent_path());
    relay_.emplace(far_end, peer_->tun(), faults, capture_);
  }

  void TearDown() override {
    handle_.reset();
    if (relay_) relay_->stop();
    peer_.reset();
    if (!HasFailure() && !capture_.empty()) std::filesystem::remove(capture_);
  }

  std::expected<StreamHandle, std::error_code> connect(std::uint16_t port) {
    return velmoor_test::connect_blocking(runtime_, *handle_, port);
  }

  // How a writer gives the stack its bytes: copied from a buffer it reuses, or as pieces of one buffer it hands over.
  enum class Writes { Copied, HandedOver };

  // Writes `total` pattern bytes and reads them back from the echo server at the same time, keeping at most
  // `window` bytes unanswered so memory stays bounded.
  void echo(std::uint64_t total, std::uint64_t window, Writes writes = Writes::Copied) {
    auto stream = connect(velmoor_test::kEchoPort);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(echo_on(*stream, total, window, writes), "");
  }

  // The echo on one stream: "" when every byte came back as written.
  std::string echo_on(StreamHandle& connected, std::uint64_t total, std::uint64_t window,
                      Writes writes = Writes::Copied) {
    auto* stream = &connected;
    return runtime_.block_on([&]() -> asio::awaitable<std::string> {
      std::uint64_t written = 0;
      std::uint64_t read = 0;
      std::vector<std::uint8_t> out(64 * 1024);
      std::vector<std::uint8_t> in(256 * 1024);
      std::shared_ptr<std::vector<std::uint8_t>> handed_over;
      if (writes == Writes::HandedOver) {
        handed_over = std::make_shared<std::vector<std::uint8_t>>(total);
        for (std::uint64_t i = 0; i < total; ++i) (*handed_over)[i] = velmoor_test::pattern(i);
      }
      while (read < total) {
        while (written < total && written - read < window) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - written));
          if (handed_over) {
            const velmoor::SharedBytes piece{handed_over, std::span(*handed_over).subspan(written, n)};
            stream->write(piece);
          } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = velmoor_test::pattern(written + i);
            stream->write(std::span(out).first(n));
          }
          written += n;
        }
        if (auto error = co_await stream->flush()) co_return "flush: " + error.message();
        const auto n = co_await stream->read_some(in);
        if (!n) co_return "read after " + std::to_string(read) + " bytes: " + n.error().message();
        for (std::size_t i = 0; i < *n; ++i)
          if (in[i] != velmoor_test::pattern(read + i)) co_return "byte " + std::to_string(read + i) + " differs";
        read += *n;
      }
      co_return "";
    }());
  }

  // Uploads `total` pattern bytes to the sink server in writes of a quarter megabyte, each flushed: "" once the
  // sink has answered that it took them all.
  std::string upload_on(StreamHandle& connected, std::uint64_t total) {
    auto* stream = &connected;
    return runtime_.block_on([&]() -> asio::awaitable<std::string> {
      stream->write(velmoor_test::detail::count_bytes(total));
      std::vector<std::uint8_t> out(StreamHandle::kWriteChunk);
      for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - sent));
        for (std::size_t i = 0; i < n; ++i) out[i] = velmoor_test::pattern(sent + i);
        stream->write(std::span(out).first(n));
        if (auto error = co_await stream->flush()) co_return "flush: " + error.message();
        sent += n;
      }
      std::string done(4, '\0');
      for (std::size_t at = 0; at < 4;) {
        const auto n = co_await stream->read_some(std::span(reinterpret_cast<std::uint8_t*>(done.data()) + at, 4 - at));
        if (!n) co_return "sink: " + n.error().message();
        at += *n;
      }
      co_return done == "done" ? "" : "sink answered " + done;
    }());
  }

  // Writes a quarter megabyte at a time, each flushed, until a flush fails, and returns why.
  std::future<std::error_code> write_until_it_fails(StreamHandle& connected) {
    return std::async(std::launch::async, [this, stream = &connected] {
      return runtime_.block_on([stream]() -> asio::awaitable<std::error_code> {
        const std::vector<std::uint8_t> out(StreamHandle::kWriteChunk, 7);
        for (;;) {
          if (const auto n = stream->write(out); !n) co_return n.error();
          if (auto error = co_await stream->flush()) co_return error;
        }
      }());
    });
  }

  platform::async::Runtime runtime_{4};
  std::optional<KernelPeer> peer_;
  std::optional<Relay> relay_;
  std::optional<velmoor::AdapterHandle> handle_;
  std::filesystem::path capture_;
};

TEST_F(Kernel, SixtyFourMebibytesEachWayArriveIntact) {
  start(16000);
  echo(64ull << 20, 8ull << 20);
}

TEST_F(Kernel, SixtyFourMebibytesEachWayArriveIntactAtMtu1500) {
  start(1500);
  echo(64ull << 20, 8ull << 20);
}

// Pieces of one buffer handed over, kept by the send queue until acknowledged, arrive as written.
TEST_F(Kernel, SixteenMebibytesHandedOverArriveIntact) {
  start(16000);
  echo(16ull << 20, 8ull << 20, Writes::HandedOver);
}

// Sixteen streams at once, each written as fast as it is echoed: every connection gets its turns, and the blocks
// of one connection's acknowledged bytes carry the next bytes of another's.
TEST_F(Kernel, SixteenEchoStreamsAtOnceArriveIntact) {
  start(16000);
  std::vector<StreamHandle> streams;
  for (int i = 0; i < 16; ++i) {
    auto stream = connect(velmoor_test::kEchoPort);
    ASSERT_TRUE(stream) << stream.error().message();
    streams.push_back(std::move(*stream));
  }
  std::vector<std::string> outcomes(streams.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < streams.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = echo_on(streams[i], 4ull << 20, 1ull << 20); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(streams.size()));
}

// Long: every lost segment waits for a fixed 200 ms retransmission timer.
TEST_F(Kernel, FourMebibytesEachWayArriveIntactThroughLossReorderingAndDuplication) {
  start(1500, Faults{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05, .seed = 13});
  echo(4ull << 20, 1ull << 20);
  EXPECT_GT(relay_->dropped(), 0u);
}

// Long, as the one before: the lost segments of handed-over bytes are sent again from the buffer they were handed in.
TEST_F(Kernel, FourMebibytesHandedOverArriveIntactThroughLossReorderingAndDuplication) {
  start(1500, Faults{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05, .seed = 13});
  echo(4ull << 20, 1ull << 20, Writes::HandedOver);
  EXPECT_GT(relay_->dropped(), 0u);
}

// Sixteen uploads at once beside a stream whose peer has stopped reading (it echoes, and nothing reads the echo):
// every upload goes through whole while that stream's writer stays held, and the send queues together stay within
// their shared bound instead of each taking the whole upload at once.
TEST_F(Kernel, SixteenUploadsAtOnceBesideAStalledStreamGoThroughWithinTheSharedSendQueue) {
  start(16000);
  constexpr std::size_t kUploads = 16;
  constexpr std::uint64_t kEach = 4ull << 20;
  auto stalled = connect(velmoor_test::kEchoPort);
  ASSERT_TRUE(stalled) << stalled.error().message();
  std::vector<StreamHandle> uploads;
  for (std::size_t i = 0; i < kUploads; ++i) {
    auto stream = connect(velmoor_test::kSinkPort);
    ASSERT_TRUE(stream) << stream.error().message();
    uploads.push_back(std::move(*stream));
  }
  velmoor_test::HeapPeak heap;
  auto stalled_writer = write_until_it_fails(*stalled);
  std::vector<std::string> outcomes(kUploads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] { outcomes[i] = upload_on(uploads[i], kEach); });
  for (auto& thread : threads) thread.join();
  const std::size_t growth = heap.growth();
  EXPECT_EQ(outcomes, std::vector<std::string>(kUploads));
  EXPECT_EQ(stalled_writer.wait_for(0s), std::future_status::timeout) << "the stalled stream's writer was answered";
  // The stalled stream's unsent bytes and the echo that nobody reads, the uploads' shares, and for each stream the
  // write that took it past its share, one on its way and its writer's buffer.
  const std::size_t bound = velmoor::kSendQueueLimit + velmoor::kReceiveWindow + velmoor::kSharedSendQueue +
                            (kUploads + 1) * 3 * StreamHandle::kWriteChunk;
  EXPECT_LT(growth, bound) << "the uploads together are " << (kUploads * kEach >> 20) << " MiB";
  // The transport's end answers the held writer.
  relay_->stop();
  ASSERT_EQ(stalled_writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stalled_writer.get());
}

// While many streams hold bytes their peer does not take, an echo stream written ahead of its reading by the
// receive window and the floor of its share still goes through: the peer takes in what fills the window, and the
// floor is always left to it.
TEST_F(Kernel, EchoWrittenAheadByTheReceiveWindowAndTheFloorGoesThroughWhileManyStreamsHoldBytes) {
  start(16000);
  constexpr std::uint16_t kPort = 5555;
  constexpr int kHolding = 32;
  // Connections wait at this listener unaccepted: the kernel takes what fits its first receive buffer, and then
  // nothing more.
  const int listener = peer_->inside([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kHolding * 2) != 0)
      throw std::runtime_error("cannot listen");
    return fd;
  });
  std::vector<StreamHandle> holding;
  for (int i = 0; i < kHolding; ++i) {
    auto stream = connect(kPort);
    ASSERT_TRUE(stream) << stream.error().message();
    const std::vector<std::uint8_t> bytes(StreamHandle::kWriteChunk, 9);
    for (int j = 0; j < 4; ++j) stream->write(bytes);
    holding.push_back(std::move(*stream));
  }
  auto stream = connect(velmoor_test::kEchoPort);
  ASSERT_TRUE(stream) << stream.error().message();
  constexpr std::uint64_t kAhead = velmoor::kReceiveWindow + velmoor::kSendQueueFloor;
  auto echoed = std::async(std::launch::async, [&] { return echo_on(*stream, kAhead, kAhead); });
  if (echoed.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the writer is still held a minute on";
    relay_->stop();  // its end answers the held write
  }
  EXPECT_EQ(echoed.get(), "");
  ::close(listener);
}

TEST_F(Kernel, ClosedPortGivesConnectionReset) {
  start(1500);
  const auto stream = connect(velmoor_test::kClosedPort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(velmoor::kind_of(stream.error()), ErrorKind::ConnectionReset);
  EXPECT_EQ(stream.error().message(), "failed to connect");
}

// Long: ten seconds of SYNs that the relay drops.
TEST_F(Kernel, DroppedSynsGiveSynTimedOutAfterAboutTenSeconds) {
  start(1500, Faults{.drop_syns = true});
  auto [reply, answer] = platform::async::oneshot_channel<velmoor::ConnectReply>();
  const auto started = std::chrono::steady_clock::now();
  velmoor_test::ReferenceTimer limit(runtime_.executor(), started + 10s);
  handle_->command_sender.send(
      velmoor::AdapterCommand{velmoor::AdapterCommand::Connect{velmoor_test::kEchoPort, std::move(reply)}});
  const auto outcome = runtime_.block_on(answer.receive());
  const auto took = std::chrono::steady_clock::now() - started;
  const auto limit_reached = limit.ran_after(started);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "SYN timed out");
  EXPECT_EQ(velmoor::kind_of(outcome->error()), ErrorKind::TimedOut);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, limit_reached + 1s);
  EXPECT_GE(relay_->dropped(), 40u);
  // However late the stack's wake-ups, it sends no SYN past its limit: the first and one every 200 ms at most.
  EXPECT_LE(relay_->dropped(), 51u);
}

// The kernel's connections on `port` in the namespace other than its listener, from its TCP table.
int connections_on(KernelPeer& peer, std::uint16_t port) {
  return peer.inside([port] {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    const std::string local = fmt::format(":{:04X}", port);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state;
      fields >> slot >> local_address >> remote_address >> state;
      if (local_address.ends_with(local) && state != "0A") ++count;
    }
    return count;
  });
}

// The stack closes first and forgets the connection; the kernel's FIN that follows must still end the kernel's
// side, or each stream leaves a socket there resending its FIN for minutes, and a later SYN on the same ports
// meets it.
TEST_F(Kernel, ClosedStreamsLeaveNoConnectionBehindAtThePeer) {
  start(1500);
  constexpr std::uint16_t kPort = 5555;
  constexpr int kStreams = 8;
  const int listener = peer_->inside([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kStreams) != 0)
      throw std::runtime_error("cannot listen");
    return fd;
  });
  // Reads each connection to its end, then closes it; gives up on a connection that does not come.
  std::thread server([listener] {
    for (int i = 0; i < kStreams; ++i) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) != 1) break;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::uint8_t buffer[64];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  });
  for (int i = 0; i < kStreams; ++i) {
    auto stream = connect(kPort);
    ASSERT_TRUE(stream) << stream.error().message();
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    stream->write(hello);
    EXPECT_FALSE(runtime_.block_on(stream->flush()));
  }
  server.join();
  ::close(listener);
  // The kernel's last FIN goes out as its server closes; its answer comes at once on this link.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connections_on(*peer_, kPort) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connections_on(*peer_, kPort), 0);
}

TEST_F(Kernel, SourceAndSinkServersCarryBulkBothWaysOnTwoStreamsAtOnce) {
  start(16000);
  auto source = connect(velmoor_test::kSourcePort);
  auto sink = connect(velmoor_test::kSinkPort);
  ASSERT_TRUE(source && sink);
  constexpr std::uint64_t kTotal = 16ull << 20;
  const auto outcome = runtime_.block_on([&]() -> asio::awaitable<std::string> {
    source->write(velmoor_test::detail::count_bytes(kTotal));
    sink->write(velmoor_test::detail::count_bytes(kTotal));
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::uint64_t sent = 0; sent < kTotal; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = velmoor_test::pattern(sent + i);
      sink->write(chunk);
    }
    if (auto error = co_await sink->flush()) co_return error.message();
    std::vector<std::uint8_t> in(256 * 1024);
    for (std::uint64_t got = 0; got < kTotal;) {
      const auto n = co_await source->read_some(in);
      if (!n) co_return "source: " + n.error().message();
      for (std::size_t i = 0; i < *n; ++i)
        if (in[i] != velmoor_test::pattern(got + i)) co_return "source byte differs";
      got += *n;
    }
    std::string done(4, '\0');
    for (std::size_t at = 0; at < 4;) {
      const auto n = co_await sink->read_some(std::span(reinterpret_cast<std::uint8_t*>(done.data()) + at, 4 - at));
      if (!n) co_return "sink: " + n.error().message();
      at += *n;
    }
    co_return done == "done" ? "" : "sink answered " + done;
  }());
  EXPECT_EQ(outcome, "");
}

}  // namespace
