// Device TLS sessions against openssl s_server on loopback: TLS 1.2 and 1.3, client certificate required; and the
// limits on a reply read through TLS, against a Python TLS server that sends its reply slowly.
#include "quorlet/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "platform/bytes/byte_writer.h"
#include "quorlet/connection.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/pairing_file.h"
#include "quorlet/pem.h"
#include "quorlet/plist_text.h"
#include "quorlet/stall_watchdog.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/pairing_keys.h"
#include "support/subprocess.h"

namespace {

using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using quorlet::PairingFile;
using quorlet::openssl::EvpPkeyPtr;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

using testsupport::certificate_pem;
using testsupport::new_rsa_key;
using testsupport::pkcs1_public_pem;
using testsupport::private_key_pem;
using testsupport::TempDir;

Bytes der(const Bytes& pem) { return *quorlet::pem_first_section(pem, "CERTIFICATE"); }

// A pairing as the Pair request makes it: one host key, host certificate = root certificate, device certificate
// for the device's key. The device's private key stays here for the server side.
struct Pairing {
  EvpPkeyPtr device_key = new_rsa_key();
  quorlet::PairingCertificates certs;
  PairingFile file;

  Pairing() {
    certs = *quorlet::generate_pairing_certificates(pkcs1_public_pem(device_key.get()));
    file.device_certificate = der(certs.device_certificate);
    file.host_certificate = der(certs.host_certificate);
    file.root_certificate = der(certs.host_certificate);
    file.host_private_key = certs.host_private_key;
    file.root_private_key = certs.host_private_key;
    file.system_buid = "30B2C6D2-9A5C-4D3C-8C5E-2C6A7C0E1B42";
    file.host_id = quorlet::new_host_id();
    file.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  }
};

const Pairing& pairing() {
  static const Pairing p;
  return p;
}

// openssl s_server in line-reversing mode, demanding a client certificate issued under `client_ca`.
class Server {
 public:
  Server(const TempDir& dir, const Bytes& cert, EVP_PKEY* key, const Bytes& client_ca, const std::string& version)
      : process_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", dir.write("server.pem", cert), "-key",
                  dir.write("server-key.pem", private_key_pem(key)), "-Verify", "1", "-verify_return_error", "-purpose",
                  "any", "-CAfile", dir.write("client-ca.pem", client_ca), version, "-rev"}) {
    while (auto line = process_.read_line()) {
      if (line->rfind("ACCEPT ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        return;
      }
    }
    throw std::runtime_error("s_server did not start: " + process_.output());
  }
  std::uint16_t port() const { return port_; }
  // What the server printed so far (waits briefly for more).
  std::string output() { return process_.output_so_far(); }

 private:
  testsupport::Subprocess process_;
  std::uint16_t port_ = 0;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

asio::awaitable<DeviceConnection> connect_tcp(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return DeviceConnection(quorlet::make_tcp_socket(std::move(socket)), "tls-test");
}

// One line through the reversing server.
asio::awaitable<std::string> round_trip(DeviceConnection& connection, std::string line) {
  line += "\n";
  if (auto ec = co_await quorlet::write_all(*connection.socket, bytes(line))) co_return "write failed: " + ec.message();
  std::string answer(line.size(), '\0');
  if (auto ec = co_await quorlet::read_exact(*connection.socket,
                                             std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size())))
    co_return "read failed: " + ec.message();
  co_return answer;
}

class DeviceTlsTest : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir;
  asio::io_context io;
};

TEST_P(DeviceTlsTest, HandshakeWithPairingFileThenDataBothWays) {
  const auto& p = pairing();
  Server server(dir, p.certs.device_certificate, p.device_key.get(), p.certs.host_certificate, GetParam());
  auto result = run(io, [&]() -> asio::awaitable<std::pair<quorlet::Result<void>, std::string>> {
    auto connection = co_await connect_tcp(server.port());
    auto started = co_await connection.start_tls(p.file, false);
    if (!started) co_return std::pair{started, std::string()};
    co_return std::pair{started, co_await round_trip(connection, "hello device")};
  }());
  ASSERT_TRUE(result.first) << result.first.error().debug() << "\n" << server.output();
  EXPECT_EQ(result.second, "ecived olleh\n");
  const std::string shown = server.output();
  EXPECT_NE(shown.find(GetParam() == "-tls1_3" ? "TLSv1.3" : "TLSv1.2"), std::string::npos) << shown;
}

// A gather write takes its buffers in order, the empty one passed over, and the server reads them as one line.
TEST_P(DeviceTlsTest, GatherWriteSendsTheBuffersInOrder) {
  const auto& p = pairing();
  Server server(dir, p.certs.device_certificate, p.device_key.get(), p.certs.host_certificate, GetParam());
  auto result = run(io, [&]() -> asio::awaitable<std::string> {
    auto connection = co_await connect_tcp(server.port());
    if (auto started = co_await connection.start_tls(p.file, false); !started) co_return started.error().debug();
    const auto first = bytes("hel"), second = bytes("lo dev"), third = bytes("ice\n");
    const std::vector<std::span<const std::uint8_t>> pieces{first, {}, second, third};
    auto taken = co_await connection.socket->write_gather(pieces);
    if (!taken) co_return "write failed: " + taken.error().message();
    if (*taken != 13) co_return fmt::format("took {} bytes", *taken);
    std::string answer(13, '\0');
    if (auto ec = co_await quorlet::read_exact(
            *connection.socket, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size())))
      co_return "read failed: " + ec.message();
    co_return answer;
  }());
  EXPECT_EQ(result, "ecived olleh\n") << server.output();
}

TEST_P(DeviceTlsTest, ServerCertificateFromForeignRootIsRejected) {
  const auto& p = pairing();
  // Same device key, but certified by a host key the pairing file does not know.
  auto foreign = *quorlet::generate_pairing_certificates(pkcs1_public_pem(p.device_key.get()));
  Server server(dir, foreign.device_certificate, p.device_key.get(), p.certs.host_certificate, GetParam());
  auto outcome = run(io, [&]() -> asio::awaitable<std::pair<quorlet::Result<void>, quorlet::Result<void>>> {
    auto connection = co_await connect_tcp(server.port());
    auto started = co_await connection.start_tls(p.file, false);
    const bool has_socket = connection.socket != nullptr;
    platform::plist::Dictionary request;
    request.insert("Request", "GetValue");
    auto next = co_await connection.send_plist(request);
    EXPECT_FALSE(has_socket);
    co_return std::pair{started, next};
  }());
  ASSERT_FALSE(outcome.first);
  EXPECT_EQ(outcome.first.error().kind(), DeviceErrorKind::Socket);
  EXPECT_EQ(outcome.first.error().io_error()->category(), quorlet::tls_category());
  ASSERT_FALSE(outcome.second);
  EXPECT_EQ(outcome.second.error().kind(), DeviceErrorKind::NoEstablishedConnection);
  // The device is told why.
  EXPECT_NE(server.output().find("bad certificate"), std::string::npos) << server.output();
}

TEST_P(DeviceTlsTest, CertificateEqualToDeviceCertificateNeedsNoNameOrRoot) {
  auto p = pairing().file;
  // A self-signed certificate with an empty name, not issued under the pairing's root.
  auto key = new_rsa_key();
  auto cert = *quorlet::make_certificate(*key, *key, std::nullopt);
  const Bytes pem = certificate_pem(cert.get());
  p.device_certificate = der(pem);
  Server server(dir, pem, key.get(), pairing().certs.host_certificate, GetParam());
  auto started = run(io, [&]() -> asio::awaitable<quorlet::Result<void>> {
    auto connection = co_await connect_tcp(server.port());
    co_return co_await connection.start_tls(p, false);
  }());
  EXPECT_TRUE(started) << started.error().debug() << "\n" << server.output();
}

TEST_P(DeviceTlsTest, ServerRefusesAClientIdentityOutsideItsTrust) {
  const auto& p = pairing();
  auto other = *quorlet::generate_pairing_certificates(pkcs1_public_pem(p.device_key.get()));
  // The server trusts only another host's certificate.
  Server server(dir, p.certs.device_certificate, p.device_key.get(), other.host_certificate, GetParam());
  auto started = run(io, [&]() -> asio::awaitable<quorlet::Result<void>> {
    auto connection = co_await connect_tcp(server.port());
    auto result = co_await connection.start_tls(p.file, false);
    // With TLS 1.3 the client finishes first; the refusal arrives with the first read.
    if (result) {
      std::uint8_t byte = 0;
      auto n = co_await connection.socket->read_some(std::span(&byte, 1));
      if (!n) co_return std::unexpected(quorlet::DeviceError::socket(n.error()));
    }
    co_return result;
  }());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), DeviceErrorKind::Socket);
}

TEST_P(DeviceTlsTest, ReadsAndWritesRunAtOnceFromTwoThreads) {
  const auto& p = pairing();
  Server server(dir, p.certs.device_certificate, p.device_key.get(), p.certs.host_certificate, GetParam());
  auto connection = run(io, [&]() -> asio::awaitable<std::optional<DeviceConnection>> {
    auto c = co_await connect_tcp(server.port());
    auto started = co_await c.start_tls(p.file, false);
    EXPECT_TRUE(started);
    co_return std::move(c);
  }());
  ASSERT_TRUE(connection && connection->socket);

  constexpr int lines = 2000;
  std::string expected;
  std::string sent;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x');
    sent += line + "\n";
    expected += std::string(line.rbegin(), line.rend()) + "\n";
  }
  std::string received;
  auto& socket = *connection->socket;
  auto writer = asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<std::error_code> { co_return co_await quorlet::write_all(socket, bytes(sent)); },
      asio::use_future);
  auto reader = asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<std::error_code> {
        std::uint8_t buffer[4096];
        while (received.size() < expected.size()) {
          auto n = co_await socket.read_some(buffer);
          if (!n) co_return n.error();
          received.append(reinterpret_cast<char*>(buffer), *n);
        }
        co_return std::error_code{};
      },
      asio::use_future);
  io.restart();
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_P(DeviceTlsTest, LegacyFlagWarnsFirstAndStillOffersOnlyModernVersions) {
  auto& capture = testsupport::LogCapture::instance();
  const auto& p = pairing();
  Server server(dir, p.certs.device_certificate, p.device_key.get(), p.certs.host_certificate, GetParam());
  capture.clear();
  auto started = run(io, [&]() -> asio::awaitable<quorlet::Result<void>> {
    auto connection = co_await connect_tcp(server.port());
    co_return co_await connection.start_tls(p.file, true);
  }());
  EXPECT_TRUE(started);
  EXPECT_TRUE(capture.one_event("Legacy device", platform::log::Level::Warn, "quorlet"));
}

// A device that answers over TLS slowly (tls_slow_reply.py, on Python's binding of OpenSSL): it sends `reply` in the
// way `mode` names, one record or byte every `gap`, as soon as the handshake is done.
class SlowTlsDevice {
 public:
  SlowTlsDevice(const TempDir& dir, const std::string& version, const std::string& mode, std::chrono::milliseconds gap,
                const Bytes& reply)
      : process_({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/tests/quorlet/tls_slow_reply.py",
                  dir.write("device.pem", pairing().certs.device_certificate),
                  dir.write("device-key.pem", private_key_pem(pairing().device_key.get())),
                  dir.write("host.pem", pairing().certs.host_certificate), version == "-tls1_3" ? "1.3" : "1.2", mode,
                  std::to_string(gap.count()), dir.write("reply", reply)}) {
    while (auto line = process_.read_line()) {
      if (line->rfind("PORT ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
        return;
      }
    }
    throw std::runtime_error("tls_slow_reply.py did not start: " + process_.output());
  }
  std::uint16_t port() const { return port_; }

 private:
  testsupport::Subprocess process_;
  std::uint16_t port_ = 0;
};

// One lockdown message as it goes on the wire, long enough that a byte every 100 ms takes far longer than any limit
// below.
Bytes framed_reply() {
  const Bytes body = *quorlet::plist_to_xml_bytes(platform::plist::Dictionary{{"Value", "sent slowly"}});
  Bytes frame;
  platform::bytes::append_be<std::uint32_t>(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

constexpr std::chrono::milliseconds kTlsStall{500};

// Reads the slow device's reply in each way the device road reads one, under a stall limit of kTlsStall (the handshake
// under the usual limit), and hands each outcome and how long the read took to `judge`.
template <class Judge>
void read_slow_replies(const std::string& version, const std::string& mode, std::chrono::milliseconds gap,
                       Judge judge) {
  const Bytes reply = framed_reply();
  for (const auto& way : streamtest::kReplyReads) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    SlowTlsDevice device(dir, version, mode, gap, reply);
    asio::io_context io;
    const auto [result, took] = streamtest::run(
        io, [&]() -> asio::awaitable<std::pair<quorlet::Result<void>, std::chrono::steady_clock::duration>> {
          auto connection = co_await connect_tcp(device.port());
          auto started = co_await connection.start_tls(pairing().file, false);
          if (!started) co_return std::pair{started, std::chrono::steady_clock::duration{}};
          connection.reply_limit = kTlsStall;
          const auto start = std::chrono::steady_clock::now();
          auto outcome = co_await way.read(connection, reply.size());
          co_return std::pair{outcome, std::chrono::steady_clock::now() - start};
        }());
    judge(result, took);
  }
}

// Each record carries one byte within the stall limit, so bytes keep moving and only the deadline for the whole
// reply ends the read.
TEST_P(DeviceTlsTest, AReplyTrickledAsManySmallRecordsEndsAtTheDeadlineForTheWhole) {
  ASSERT_GT(std::chrono::milliseconds(100) * static_cast<int>(framed_reply().size()),
            kTlsStall * quorlet::kWholeReplyStalls + std::chrono::seconds(2));
  read_slow_replies(GetParam(), "records", std::chrono::milliseconds(100), [](const auto& result, auto took) {
    streamtest::expect_timeout_at(result, took, kTlsStall * quorlet::kWholeReplyStalls);
  });
}

// Inside one record nothing can be read before the record is whole, so the stall limit ends the read.
TEST_P(DeviceTlsTest, AReplyTrickledInsideOneRecordEndsByTheStallLimit) {
  read_slow_replies(GetParam(), "record", std::chrono::milliseconds(100), [](const auto& result, auto took) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DeviceErrorKind::Timeout) << result.error().debug();
    EXPECT_GE(took, kTlsStall);
    EXPECT_LT(took, kTlsStall * quorlet::kWholeReplyStalls);
  });
}

// Six records 200 ms apart: longer than two stall limits in all, within the deadline for the whole.
TEST_P(DeviceTlsTest, AReplyInAFewRecordsWithinTheLimitsIsRead) {
  read_slow_replies(GetParam(), "pieces", std::chrono::milliseconds(200), [](const auto& result, auto took) {
    EXPECT_TRUE(result) << result.error().debug();
    EXPECT_GE(took, 2 * kTlsStall);
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, DeviceTlsTest, ::testing::Values("-tls1_3", "-tls1_2"),
                         [](const auto& info) { return info.param == "-tls1_3" ? "Tls13" : "Tls12"; });

TEST(DeviceTlsLegacy, ServerLimitedToTls11IsNotReached) {
  TempDir dir;
  asio::io_context io;
  const auto& p = pairing();
  Server server(dir, p.certs.device_certificate, p.device_key.get(), p.certs.host_certificate, "-tls1_1");
  auto started = run(io, [&]() -> asio::awaitable<quorlet::Result<void>> {
    auto connection = co_await connect_tcp(server.port());
    co_return co_await connection.start_tls(p.file, true);
  }());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), DeviceErrorKind::Socket);
}

// Configuration failures happen before the stream is touched: the connection stays plain and usable.
TEST(DeviceTlsConfig, BadPairingFilesFailBeforeTheHandshake) {
  const auto& p = pairing();
  auto other_key = new_rsa_key();
  const Bytes other_key_pem = private_key_pem(other_key.get());
  struct Case {
    const char* name;
    std::function<void(PairingFile&)> change;
    DeviceErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"key as DER",
       [](PairingFile& f) { f.host_private_key = *quorlet::pem_first_section(f.host_private_key, "PRIVATE KEY"); },
       DeviceErrorKind::PemParseFailed},
      {"key text without a key section", [&](PairingFile& f) { f.host_private_key = p.certs.host_certificate; },
       DeviceErrorKind::PemParseFailed},
      {"damaged key section",
       [](PairingFile& f) {
         f.host_private_key = bytes("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
       },
       DeviceErrorKind::PemParseFailed},
      {"key of another host", [&](PairingFile& f) { f.host_private_key = other_key_pem; }, DeviceErrorKind::TlsError},
      {"other key section first",
       [&](PairingFile& f) {
         Bytes both = other_key_pem;
         both.insert(both.end(), f.host_private_key.begin(), f.host_private_key.end());
         f.host_private_key = both;
       },
       DeviceErrorKind::TlsError},
      {"key section that is no key",
       [](PairingFile& f) {
         f.host_private_key = bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       },
       DeviceErrorKind::TlsError},
      {"root not a certificate", [](PairingFile& f) { f.root_certificate = bytes("garbage"); },
       DeviceErrorKind::TlsError},
      {"host not a certificate", [](PairingFile& f) { f.host_certificate.resize(10); }, DeviceErrorKind::TlsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingFile file = p.file;
    c.change(file);
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    DeviceConnection connection(quorlet::make_unix_socket(std::move(a)), "t");
    auto result = run(io, connection.start_tls(file, false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected) << result.error().debug();
    ASSERT_TRUE(connection.socket);
    // Still plain: a message goes out unchanged.
    auto sent = run(io, connection.send_plist(platform::plist::Dictionary{{"Request", "QueryType"}}));
    EXPECT_TRUE(sent);
    std::uint8_t prefix[4];
    asio::read(b, asio::buffer(prefix));
    EXPECT_EQ(prefix[0], 0);
  }
}

// A connection whose far end the test plays as the device.
struct DeviceEnd {
  static quorlet::DeviceSocketPtr connected_to(asio::local::stream_protocol::socket& device) {
    asio::local::stream_protocol::socket client(device.get_executor());
    asio::local::connect_pair(client, device);
    return quorlet::make_unix_socket(std::move(client));
  }
  asio::io_context io;
  asio::local::stream_protocol::socket device{io};
  DeviceConnection connection{connected_to(device), "t"};
};

// A device that ends the stream or answers with something that is not TLS: the upgrade fails with Socket and the
// connection is left without a stream.
TEST(DeviceTlsPeer, BrokenHandshakes) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the client hello arrived; then the device closes
    bool tls_failure;    // the TLS layer's error rather than the stream's
  };
  const std::vector<Case> cases = {
      {"closes at once", "", false},
      {"plain text", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"handshake failure alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), true},
      {"half a record", std::string("\x16\x03\x03\x01\x00\x02", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnd link;
    auto& device = link.device;
    auto& connection = link.connection;
    std::thread peer([&] {
      // The whole client hello, so that closing is an orderly end of stream and not a reset.
      std::uint8_t hello[16384];
      device.read_some(asio::buffer(hello));
      if (!c.answer.empty()) asio::write(device, asio::buffer(c.answer));
      device.close();
    });
    auto result = run(link.io, connection.start_tls(pairing().file, false));
    peer.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DeviceErrorKind::Socket);
    EXPECT_EQ(result.error().io_error()->category() == quorlet::tls_category(), c.tls_failure)
        << result.error().io_error()->message();
    EXPECT_FALSE(connection.socket);
    if (!c.tls_failure) {
      EXPECT_EQ(*result.error().io_error(), quorlet::StreamErrc::early_eof) << result.error().io_error()->message();
    }
  }
}

// A device that takes the client hello and then says nothing, stops after a record's header, or sends that record a
// byte every 100 ms: the upgrade ends with Timeout at the connection's limit, for the handshake as a whole, and the
// connection is let go.
TEST(DeviceTlsPeer, AHandshakeTheDeviceLeavesHalfDoneEndsAtTheLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string start;  // sent after the client hello arrived
    bool trickle;       // then a byte every 100 ms until the client lets go
  };
  const std::string header("\x16\x03\x03\x3E\x80", 5);  // a handshake record of 16,000 bytes
  const std::vector<Case> cases = {
      {"silent", "", false}, {"a record's header", header, false}, {"a record trickled", header, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnd link;
    auto& device = link.device;
    auto& connection = link.connection;
    connection.reply_limit = 1s;
    std::atomic<bool> let_go{false};
    std::thread peer([&] {
      std::uint8_t hello[16384];
      device.read_some(asio::buffer(hello));
      asio::error_code ec;
      asio::write(device, asio::buffer(c.start), ec);
      device.non_blocking(true);
      while (!ec) {
        std::this_thread::sleep_for(100ms);
        if (c.trickle) asio::write(device, asio::buffer(" ", 1), ec);
        // Anything but "nothing yet" means the client has closed its end.
        device.read_some(asio::buffer(hello), ec);
        if (ec == asio::error::would_block) ec = {};
      }
      let_go = true;
    });
    const auto [result, took] = streamtest::run_timed(link.io, connection.start_tls(pairing().file, false));
    streamtest::expect_timeout_at(result, took, connection.reply_limit);
    EXPECT_FALSE(connection.socket);
    peer.join();
    EXPECT_TRUE(let_go);
  }
}

TEST(DeviceTlsConfig, FirstOfTwoKeySectionsIsUsed) {
  PairingFile file = pairing().file;
  auto other_key = new_rsa_key();
  const Bytes other = private_key_pem(other_key.get());
  file.host_private_key.insert(file.host_private_key.end(), other.begin(), other.end());
  EXPECT_TRUE(quorlet::build_tls_client_config(file));
}

// Every private-key section kind is read: the host key in its traditional RSA form works, an EC key is read but
// does not match the RSA host certificate.
TEST(DeviceTlsConfig, KeySectionKinds) {
  const auto host_key = testsupport::parse_private_key(pairing().certs.host_private_key);
  quorlet::openssl::BioPtr rsa(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(rsa.get(), host_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PairingFile file = pairing().file;
  file.host_private_key = testsupport::bio_bytes(rsa.get());
  ASSERT_EQ(std::string(file.host_private_key.begin(), file.host_private_key.begin() + 31),
            "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_TRUE(quorlet::build_tls_client_config(file));

  EvpPkeyPtr ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  quorlet::openssl::BioPtr ec(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(ec.get(), ec_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  file.host_private_key = testsupport::bio_bytes(ec.get());
  ASSERT_EQ(std::string(file.host_private_key.begin(), file.host_private_key.begin() + 30),
            "-----BEGIN EC PRIVATE KEY-----");
  auto mismatch = quorlet::build_tls_client_config(file);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), DeviceErrorKind::TlsError);
}

TEST(DeviceTlsConfig, ConnectionWithoutStream) {
  asio::io_context io;
  DeviceConnection connection(nullptr, "t");
  auto result = run(io, connection.start_tls(pairing().file, false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DeviceErrorKind::NoEstablishedConnection);
}

TEST(DeviceTlsProvider, FirstUseLogsTheBackendOnce) {
  // Checked in a fresh process, where nothing has used TLS yet.
  if (std::getenv("DEVICE_TLS_CHILD") != nullptr) {
    auto& capture = testsupport::LogCapture::instance();
    quorlet::ensure_crypto_provider();
    quorlet::ensure_crypto_provider();
    EXPECT_TRUE(capture.one_event("Using OpenSSL crypto backend", platform::log::Level::Debug, "quorlet"));
    return;
  }
  setenv("DEVICE_TLS_CHILD", "1", 1);
  const auto child =
      testsupport::run({"/proc/self/exe", "--gtest_filter=DeviceTlsProvider.FirstUseLogsTheBackendOnce"});
  unsetenv("DEVICE_TLS_CHILD");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
