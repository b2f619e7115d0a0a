// A stream of the user-space TCP/IP stack as a DeviceSocket: the device library's stream helpers run over it
// unchanged, and a failed connect is DeviceError::Socket with the stack's error.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/local/stream_protocol.hpp>

#include "platform/async/runtime.h"
#include "quorlet/connection.h"
#include "quorlet/remote_pairing/tls_psk.h"
#include "quorlet/tcp/tcp.h"
#include "velmoor/error.h"
#include "velmoor/scripted_peer.h"
#include "velmoor/socket_transport.h"

namespace {

using velmoor::packets::Bytes;
using velmoor::packets::TcpFlags;

constexpr std::uint16_t kService = 49300;

class TcpStream : public testing::Test {
 protected:
  TcpStream() {
    auto [running, far_end] = velmoor_test::start_stack(
        runtime.executor(), velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp));
    handle.emplace(std::move(running));
    peer.emplace(far_end);
  }

  // A stream to kService whose SYN the peer answered with 500 as its own initial number.
  struct Connected {
    quorlet::DeviceSocketPtr socket;
    std::uint16_t port = 0;
    std::uint32_t first = 0;  // the sequence number of the stream's first byte
  };
  Connected connect() {
    auto pending = std::async(std::launch::async,
                              [&] { return runtime.block_on(quorlet::tcp::connect_stream(*handle, kService)); });
    const auto syn = peer->next_segment();
    if (!syn) throw std::runtime_error("no SYN");
    peer->send(kService, syn->source_port, 500, syn->sequence_number + 1, TcpFlags{.ack = true, .syn = true});
    if (!peer->next_segment()) throw std::runtime_error("no ACK of the SYN-ACK");
    auto socket = pending.get();
    if (!socket) throw std::runtime_error("the connect failed");
    return {std::move(*socket), syn->source_port, syn->sequence_number + 1};
  }

  platform::async::Runtime runtime{2};
  std::optional<velmoor_test::ScriptedPeer> peer;
  std::optional<velmoor::AdapterHandle> handle;
};

TEST_F(TcpStream, DeviceSocketHelpersRunOverTheStream) {
  auto [socket, port, first] = connect();

  const std::string request = "request";
  auto written = std::async(std::launch::async, [&] {
    return runtime.block_on(
        quorlet::write_all(*socket, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  });
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), request);
  EXPECT_FALSE(written.get());

  peer->send(kService, port, 501, first + 7, TcpFlags{.ack = true, .psh = true}, Bytes{'a', 'n', 's'});
  peer->send(kService, port, 504, first + 7, TcpFlags{.ack = true, .psh = true}, Bytes{'w', 'e', 'r'});
  std::string answer(6, '\0');
  EXPECT_FALSE(runtime.block_on(
      quorlet::read_exact(*socket, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()))));
  EXPECT_EQ(answer, "answer");
}

// An upload handed over whole reaches the device as written, and the stack keeps its pieces of a block or more
// where they are: only the short last piece is copied into a block of the stack's pool.
TEST_F(TcpStream, AnUploadHandedOverWholeIsSentWithoutCopyingItsPieces) {
  auto [socket, port, first] = connect();
  quorlet::DeviceConnection connection(std::move(socket), "test");

  constexpr std::size_t kBlock = velmoor::BlockPool::kBlockSize;
  auto image = std::make_shared<std::vector<std::uint8_t>>(3 * kBlock + 100);
  for (std::size_t i = 0; i < image->size(); ++i) (*image)[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  const std::shared_ptr<const std::vector<std::uint8_t>> handed_over = image;
  auto sent = std::async(std::launch::async, [&] { return runtime.block_on(connection.send_raw(handed_over)); });
  Bytes received;
  while (received.size() < image->size()) {
    const auto segment = peer->next_segment();
    ASSERT_TRUE(segment);
    const auto expected = static_cast<std::uint32_t>(first + received.size());
    if (segment->payload.empty() || segment->sequence_number != expected) continue;
    received.insert(received.end(), segment->payload.begin(), segment->payload.end());
    peer->send(kService, port, 501, static_cast<std::uint32_t>(first + received.size()), TcpFlags{.ack = true});
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(received, *image);
  EXPECT_EQ(handle->command_sender.send_blocks().blocks_made(), 1u);
}

TEST_F(TcpStream, RefusedConnectIsASocketError) {
  auto pending =
      std::async(std::launch::async, [&] { return runtime.block_on(quorlet::tcp::connect_stream(*handle, kService)); });
  const auto syn = peer->next_segment();
  ASSERT_TRUE(syn);
  peer->send(kService, syn->source_port, 0, syn->sequence_number + 1, TcpFlags{.ack = true, .rst = true});
  const auto socket = pending.get();
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind(), quorlet::DeviceErrorKind::Socket);
}

// A tunnel transport whose end is reported as `failure`, as the tunnel's own layers report a link cut inside a
// record or a record that fails its checks.
class EndsInFailure final : public quorlet::DeviceSocket {
 public:
  EndsInFailure(quorlet::DeviceSocketPtr inner, std::error_code failure)
      : inner_(std::move(inner)), failure_(failure) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    auto n = co_await inner_->read_some(buffer);
    if (!n && n.error() == asio::error::eof) co_return std::unexpected(failure_);
    co_return n;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return co_await inner_->write_some(buffer);
  }
  asio::awaitable<std::error_code> shutdown() override { co_return co_await inner_->shutdown(); }
  void close() override { inner_->close(); }

 private:
  quorlet::DeviceSocketPtr inner_;
  std::error_code failure_;
};

struct TransportFailure {
  const char* name;
  std::error_code failure;
  const char* stream_error;  // what a stream of the stack reads then
};

class TransportFails : public testing::TestWithParam<TransportFailure> {};

TEST_P(TransportFails, AndEveryStreamLearnsWhatKindOfFailureItWas) {
  platform::async::Runtime runtime{2};
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::local::stream_protocol::socket near(runtime.executor());
  near.assign(asio::local::stream_protocol(), fds[0]);
  auto transport = quorlet::tcp::packet_transport(
      std::make_unique<EndsInFailure>(quorlet::make_unix_socket(std::move(near)), GetParam().failure));
  auto handle = velmoor::start_stack(
      runtime.executor(), velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp), std::move(transport));
  velmoor_test::ScriptedPeer peer(fds[1]);

  auto pending =
      std::async(std::launch::async, [&] { return runtime.block_on(quorlet::tcp::connect_stream(handle, kService)); });
  const auto syn = peer.next_segment();
  ASSERT_TRUE(syn);
  peer.send(kService, syn->source_port, 500, syn->sequence_number + 1, TcpFlags{.ack = true, .syn = true});
  ASSERT_TRUE(peer.next_segment());  // the handshake's ACK: nothing is left unread when the link goes
  auto socket = pending.get();
  ASSERT_TRUE(socket);

  peer.close();
  std::array<std::uint8_t, 1> byte{};
  const auto error = runtime.block_on(quorlet::read_exact(**socket, byte));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), GetParam().stream_error);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TransportFails,
    testing::Values(TransportFailure{"link_cut_inside_a_record", make_error_code(quorlet::StreamErrc::early_eof),
                                     "unexpected end of file"},
                    TransportFailure{"record_failing_its_checks",
                                     make_error_code(quorlet::remote_pairing::TlsPskErrc::record_rejected),
                                     "invalid data"},
                    // As the socket under a Wi-Fi link reports a device that went away.
                    TransportFailure{"connection_reset", asio::error::connection_reset, "connection reset"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
