// The TLS-PSK tunnel client against OpenSSL's server: openssl s_server for the handshake, data and damaged records
// (through a relay that damages them), and a libssl server in this process that answers the CDTunnel handshake.
#include "quorlet/remote_pairing/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/error_text.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace {

using namespace quorlet::remote_pairing;
using streamtest::Bytes;

constexpr const char* kPskHex = "6b0c7f1d2e3a495867768594a3b2c1d0e0f1a2b3c4d5e6f708192a3b4c5d6e7f";

Bytes psk() {
  Bytes out;
  for (std::size_t i = 0; kPskHex[i] != 0; i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(kPskHex + i, 2), nullptr, 16)));
  return out;
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::uint16_t port_after(testsupport::Subprocess& process, const std::string& prefix) {
  while (auto line = process.read_line()) {
    // "ACCEPT 127.0.0.1:<port>" or "PORT <port>"
    if (line->rfind(prefix, 0) == 0)
      return static_cast<std::uint16_t>(std::stoi(line->substr(line->find_last_of(": ") + 1)));
  }
  throw std::runtime_error("no port from " + process.output());
}

// openssl s_server in line-reversing mode, with nothing but the pre-shared key.
class PskServer {
 public:
  PskServer(const std::string& cipher, const std::string& key_hex = kPskHex)
      : process_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-nocert", "-psk", key_hex, "-tls1_2", "-cipher",
                  cipher, "-rev"}),
        port_(port_after(process_, "ACCEPT ")) {}
  std::uint16_t port() const { return port_; }
  std::string output() { return process_.output_so_far(); }

 private:
  testsupport::Subprocess process_;
  std::uint16_t port_;
};

// Between us and a server: damages the server's first application-data record.
class Relay {
 public:
  Relay(std::uint16_t target, const std::string& mode)
      : process_({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/tests/quorlet/tls_record_relay.py", std::to_string(target),
                  mode}),
        port_(port_after(process_, "PORT ")) {}
  std::uint16_t port() const { return port_; }

 private:
  testsupport::Subprocess process_;
  std::uint16_t port_;
};

asio::awaitable<quorlet::DeviceSocketPtr> connect_tcp(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return quorlet::make_tcp_socket(std::move(socket));
}

asio::awaitable<quorlet::Result<std::unique_ptr<TlsPskStream>>> handshake(std::uint16_t port, Bytes key) {
  co_return co_await tls_psk_handshake(co_await connect_tcp(port), key);
}

// Sends `line` and reads as many bytes back.
asio::awaitable<quorlet::IoResult> round_trip(TlsPskStream& stream, std::string line, std::string& answer) {
  if (auto ec = co_await quorlet::write_all(stream, bytes(line))) co_return std::unexpected(ec);
  answer.assign(line.size(), '\0');
  if (auto ec = co_await quorlet::read_exact(stream,
                                             std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size())))
    co_return std::unexpected(ec);
  co_return answer.size();
}

struct Suite {
  std::string cipher;
  std::string name;
  friend void PrintTo(const Suite& suite, std::ostream* out) { *out << suite.name; }
};

class TlsPskServerTest : public ::testing::TestWithParam<Suite> {
 protected:
  // Installed before anything logs: each test may run in a process of its own.
  testsupport::LogCapture& log = testsupport::LogCapture::instance();
  asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Suites, TlsPskServerTest,
                         ::testing::Values(Suite{"PSK-AES128-CBC-SHA", "Aes128CbcSha"},
                                           Suite{"PSK-AES256-CBC-SHA384", "Aes256CbcSha384"}),
                         [](const auto& info) { return info.param.name; });

TEST_P(TlsPskServerTest, HandshakesAndCarriesDataBothWays) {
  PskServer server(GetParam().cipher);
  auto stream = streamtest::run(io, handshake(server.port(), psk()));
  ASSERT_TRUE(stream) << stream.error().debug() << "\n" << server.output();
  EXPECT_EQ((*stream)->debug(), "TlsPskStream { write_seq: 1, read_seq: 1 }");
  EXPECT_FALSE(log.matching("Using cipher suite: " + GetParam().name).empty());
  EXPECT_FALSE(log.matching("Server Finished verified!").empty());

  std::string answer;
  ASSERT_TRUE(streamtest::run(io, round_trip(**stream, "hello device\n", answer)));
  EXPECT_EQ(answer, "ecived olleh\n");
  const std::string long_line = std::string(3000, 'a') + std::string(3000, 'b') + "\n";
  ASSERT_TRUE(streamtest::run(io, round_trip(**stream, long_line, answer)));
  EXPECT_EQ(answer, std::string(3000, 'b') + std::string(3000, 'a') + "\n");
  EXPECT_EQ((*stream)->write_seq(), 3u);
  EXPECT_NE(server.output().find("Ciphersuite: " + GetParam().cipher), std::string::npos) << server.output();
}

// What the user reads of a failed handshake says what failed.
TEST_P(TlsPskServerTest, AFailedHandshakeSaysWhatFailed) {
  Bytes wrong = psk();
  wrong[0] ^= 0xFF;
  const struct {
    const char* name;
    std::string cipher;
    Bytes key;
    const char* relay_mode;  // or none
    const char* shown;
  } cases[] = {
      {"wrong key", GetParam().cipher, wrong, nullptr,
       "TLS error: TLS Alert after Finished: level=2 desc=20 (bad_record_mac)"},
      {"bad Finished", GetParam().cipher, psk(), "finished",
       "TLS error: protected server handshake record refused: TLS MAC verification failed"},
      {"neither suite", "PSK-AES128-GCM-SHA256", psk(), nullptr,
       "TLS error: TLS Alert: level=2 desc=40 (handshake_failure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    PskServer server(c.cipher);
    std::optional<Relay> relay;
    if (c.relay_mode) relay.emplace(server.port(), c.relay_mode);
    auto stream = streamtest::run(io, handshake(relay ? relay->port() : server.port(), c.key));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), quorlet::DeviceErrorKind::TlsError) << stream.error().debug();
    EXPECT_EQ(tallowick::backend::error_text::of(stream.error()), c.shown);
    EXPECT_FALSE(log.matching("TLS-PSK handshake failed").empty());
  }
}

// A damaged record from the device fails the stream, and it stays failed both ways.
TEST_P(TlsPskServerTest, DamagedRecordsFailTheStreamForGood) {
  for (const std::string mode : {"flip", "padding", "replay"}) {
    PskServer server(GetParam().cipher);
    Relay relay(server.port(), mode);
    auto stream = streamtest::run(io, handshake(relay.port(), psk()));
    ASSERT_TRUE(stream) << mode << ": " << stream.error().debug();
    std::string answer;
    auto first = streamtest::run(io, round_trip(**stream, "hello device\n", answer));
    if (mode == "replay") {
      // The record itself is intact; its copy is the one out of sequence.
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(answer, "ecived olleh\n");
      first = streamtest::run(io, round_trip(**stream, "x\n", answer));
    }
    ASSERT_FALSE(first) << mode;
    EXPECT_EQ(first.error(), make_error_code(TlsPskErrc::record_rejected)) << mode << ": " << first.error().message();
    auto again = streamtest::run(io, round_trip(**stream, "again\n", answer));
    ASSERT_FALSE(again) << mode;
    EXPECT_EQ(again.error(), make_error_code(TlsPskErrc::record_rejected)) << mode;
  }
}

// A device's tunnel listener on libssl: the PSK server callback, the CDTunnel reply, then an echo.
class TunnelDevice {
 public:
  TunnelDevice(std::string cipher, std::string reply_json, const char* identity_hint)
      : cipher_(std::move(cipher)), reply_json_(std::move(reply_json)), identity_hint_(identity_hint) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listener failed");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() const { return request_; }

 private:
  static unsigned int psk_callback(SSL*, const char*, unsigned char* out, unsigned int max) {
    const Bytes key = psk();
    if (key.size() > max) return 0;
    std::memcpy(out, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
  }

  void serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, cipher_.c_str());
    SSL_CTX_set_psk_server_callback(ctx, psk_callback);
    if (identity_hint_ != nullptr) SSL_CTX_use_psk_identity_hint(ctx, identity_hint_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got > 0) request_.assign(buffer, static_cast<std::size_t>(got));
      std::string reply = "CDTunnel";
      reply.push_back(static_cast<char>(reply_json_.size() >> 8));
      reply.push_back(static_cast<char>(reply_json_.size()));
      reply += reply_json_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) SSL_write(ssl, buffer, n);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(connection);
  }

  std::string cipher_;
  std::string reply_json_;
  const char* identity_hint_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

constexpr const char* kReply =
    R"({"clientParameters":{"address":"fd00::2","mtu":1500,"netmask":"ffff:ffff:ffff:ffff::"},)"
    R"("serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";

asio::awaitable<quorlet::Result<TlsPskTunnel>> open_tunnel(std::uint16_t port) {
  co_return co_await connect_tls_psk_tunnel(co_await connect_tcp(port), psk());
}

TEST_P(TlsPskServerTest, TunnelOpensAndCarriesPackets) {
  log.clear();
  // With an identity hint the device also sends a ServerKeyExchange, which the client passes over.
  TunnelDevice device(GetParam().cipher, kReply, GetParam().name == "Aes128CbcSha" ? "device" : nullptr);
  auto tunnel = streamtest::run(io, open_tunnel(device.port()));
  ASSERT_TRUE(tunnel) << tunnel.error().debug();
  EXPECT_EQ(tunnel->info, (quorlet::tunnel::TunnelInfo{"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::1", 1500, 58783}));
  // The CDTunnel steps are the TLS tunnel's, its reply pretty-printed.
  std::vector<std::string> steps;
  for (const auto& e : log.events()) {
    if (e.target == "quorlet::remote_pairing::tunnel") steps.push_back(e.message);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "Native TLS-PSK handshake complete", "Sent CDTunnel handshake request via TLS",
                "CDTunnel handshake response: " + nlohmann::json::parse(kReply).dump(2),
                R"(CDTunnel established: TunnelInfo { client_address: "fd00::2", netmask: "ffff:ffff:ffff:ffff::", )"
                R"(server_address: "fd00::1", mtu: 1500, server_rsd_port: 58783 })"}));
  EXPECT_EQ(tunnel->stream->write_seq(), 2u);
  EXPECT_EQ(tunnel->stream->read_seq(), 2u);
  std::string answer;
  const std::string packets(40000, 'p');  // several records each way
  ASSERT_TRUE(streamtest::run(io, round_trip(*tunnel->stream, packets, answer)));
  EXPECT_EQ(answer, packets);
  tunnel->stream->close();
  tunnel.value().stream.reset();
  EXPECT_EQ(device.request(), std::string("CDTunnel\0\x2d", 10) + R"({"mtu":16000,"type":"clientHandshakeRequest"})");
}

TEST_P(TlsPskServerTest, TunnelReplyWithoutServerAddressFails) {
  TunnelDevice device(GetParam().cipher, R"({"clientParameters":{"address":"fd00::2"}})", nullptr);
  auto tunnel = streamtest::run(io, open_tunnel(device.port()));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().kind(), quorlet::DeviceErrorKind::UnexpectedResponse);
  EXPECT_FALSE(log.matching("CDTunnel handshake over TLS-PSK failed").empty());
}

}  // namespace

namespace {

// First flights that a device must not send, from a scripted peer.
TEST(TlsPskFirstFlight, RefusedFlightsFailWithTheirReason) {
  auto server_hello = [](std::uint8_t suite_low) {
    Bytes body{3, 3};
    body.resize(2 + 32, 0x44);
    body.insert(body.end(), {0, 0x00, suite_low, 0});
    return tls_handshake_bytes(2, body);
  };
  auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes done = tls_handshake_bytes(14, {});
  Bytes flood;
  for (int i = 0; i < 5; ++i) {
    Bytes fragment(16000, 0);
    if (i == 0) fragment[1] = fragment[2] = fragment[3] = 0xFF;  // a message that never ends
    flood = joined(flood, tls_record_bytes(22, fragment));
  }
  Bytes tls10_hello = server_hello(0x8C);
  tls10_hello[5] = 0x01;  // version 03 01
  // A record header alone: the record is refused before its fragment is read.
  const auto header_of = [](std::uint8_t type, std::size_t length) {
    return Bytes{type, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  };
  struct Case {
    const char* name;
    Bytes flight;
    const char* detail;
  };
  const Case cases[] = {
      {"application data", tls_record_bytes(23, bytes("hello")), "Expected handshake, got ct=23"},
      {"alert", tls_record_bytes(21, Bytes{2, 70}), "TLS Alert: level=2 desc=70 (protocol_version)"},
      {"other suite", tls_record_bytes(22, joined(server_hello(0x9C), done)),
       "Server selected unsupported cipher: [00, 9c]"},
      {"no ServerHello", tls_record_bytes(22, done), "Server selected unsupported cipher: [00, 00]"},
      {"endless flight", flood, "TLS handshake flight too long"},
      {"TLS 1.0", tls_record_bytes(22, joined(tls10_hello, done)),
       "Server selected TLS version 03 01; only TLS 1.2 (03 03) is supported"},
      {"plaintext record over 2^14", header_of(22, kTlsMaxPlaintext + 1),
       "TLS record of 16385 bytes is longer than the 16384 that TLS 1.2 allows"},
      {"protected record over 2^14 + 2048",
       joined(tls_record_bytes(22, joined(server_hello(0x8C), done)), header_of(22, kTlsMaxCiphertext + 1)),
       "TLS record of 18433 bytes is longer than the 18432 that TLS 1.2 allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    streamtest::StreamPair pair(io);
    pair.send(c.flight);
    auto stream = streamtest::run(io, tls_psk_handshake(pair.take_client(), psk()));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), quorlet::DeviceError::tls_error(c.detail)) << stream.error().debug();
  }
}

}  // namespace
