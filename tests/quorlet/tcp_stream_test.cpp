// A stream of the user-space TCP/IP stack as a DeviceSocket: the device library's stream helpers run over it
// unchanged, and a failed connect is DeviceError::Socket with the stack's error.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/async/runtime.h"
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
        runtime.executor(), velmoor::Adapter(velmoor_test::kStackIp, velmoor_test::kPeerIp));
    handle.emplace(std::move(running));
    peer.emplace(far_end);
  }

  platform::async::Runtime runtime{2};
  std::optional<velmoor_test::ScriptedPeer> peer;
  std::optional<velmoor::AdapterHandle> handle;
};

TEST_F(TcpStream, DeviceSocketHelpersRunOverTheStream) {
  auto pending = std::async(std::launch::async,
                            [&] { return runtime.block_on(quorlet::tcp::connect_stream(*handle, kService)); });
  const auto syn = peer->next_segment();
  ASSERT_TRUE(syn);
  const std::uint16_t port = syn->source_port;
  peer->send(kService, port, 500, syn->sequence_number + 1, TcpFlags{.ack = true, .syn = true});
  ASSERT_TRUE(peer->next_segment());  // the handshake's ACK
  auto socket = pending.get();
  ASSERT_TRUE(socket);

  const std::string request = "request";
  auto written = std::async(std::launch::async, [&] {
    return runtime.block_on(quorlet::write_all(
        **socket, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  });
  const auto data = peer->next_segment();
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), request);
  EXPECT_FALSE(written.get());

  peer->send(kService, port, 501, syn->sequence_number + 1 + 7, TcpFlags{.ack = true, .psh = true},
             Bytes{'a', 'n', 's'});
  peer->send(kService, port, 504, syn->sequence_number + 1 + 7, TcpFlags{.ack = true, .psh = true},
             Bytes{'w', 'e', 'r'});
  std::string answer(6, '\0');
  EXPECT_FALSE(runtime.block_on(
      quorlet::read_exact(**socket, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()))));
  EXPECT_EQ(answer, "answer");
}

TEST_F(TcpStream, RefusedConnectIsASocketError) {
  auto pending = std::async(std::launch::async,
                            [&] { return runtime.block_on(quorlet::tcp::connect_stream(*handle, kService)); });
  const auto syn = peer->next_segment();
  ASSERT_TRUE(syn);
  peer->send(kService, syn->source_port, 0, syn->sequence_number + 1, TcpFlags{.ack = true, .rst = true});
  const auto socket = pending.get();
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind(), quorlet::DeviceErrorKind::Socket);
}

}  // namespace
