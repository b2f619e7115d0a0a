// Key material is wiped before its memory is freed, however the work that held it ends. This executable replaces
// operator new and delete so that every block freed while a check is armed is searched for the secret's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/plist/base64.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "stream_pair.h"
#include "support/rp_devsim_peer.h"

namespace {

// Each block carries its size in front of it, so that delete knows how much to search.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::vector<std::uint8_t> g_secret;  // set while disarmed

void search_freed(const void* block, std::size_t size) {
  if (!g_armed.load() || g_secret.empty() || size < g_secret.size()) return;
  if (memmem(block, size, g_secret.data(), g_secret.size())) g_found.fetch_add(1);
}

// Counts the freed blocks that still held `secret` while `work` ran (and dropped what it made).
template <class Work>
int freed_copies(std::vector<std::uint8_t> secret, Work&& work) {
  g_secret = std::move(secret);
  g_found = 0;
  g_armed = true;
  work();
  g_armed = false;
  return g_found.load();
}

}  // namespace

void* operator new(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!raw) throw std::bad_alloc();
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}
void operator delete(void* block) noexcept {
  if (!block) return;
  auto* raw = static_cast<unsigned char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  search_freed(block, size);
  std::free(raw);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using namespace quorlet::remote_pairing;
using streamtest::Bytes;

const Bytes kPsk = [] {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
  return key;
}();

Bytes server_hello(std::uint8_t suite_low) {
  Bytes body{3, 3};
  body.resize(2 + 32, 0x44);
  body.insert(body.end(), {0, 0x00, suite_low, 0});
  Bytes flight = tls_handshake_bytes(2, body);
  const Bytes done = tls_handshake_bytes(14, {});
  flight.insert(flight.end(), done.begin(), done.end());
  return tls_record_bytes(22, flight);
}

TEST(SecretWipe, TheTlsPskKeyIsWipedWhenTheHandshakeFailsOrIsAbandoned) {
  const struct {
    const char* name;
    Bytes first_flight;
  } failed[] = {
      {"alert in the first flight", tls_record_bytes(21, Bytes{2, 40})},
      {"unsupported suite", server_hello(0x2F)},
      {"no Finished after the key exchange", server_hello(0x8C)},
  };
  for (const auto& c : failed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(freed_copies(kPsk,
                           [&] {
                             asio::io_context io;
                             streamtest::StreamPair pair(io);
                             pair.send(c.first_flight);
                             pair.end_peer_output();
                             auto stream = streamtest::run(io, tls_psk_handshake(pair.take_client(), kPsk));
                             EXPECT_FALSE(stream.has_value());
                           }),
              0);
  }
  // A device that never answers: the handshake is dropped while it waits, as at its deadline.
  EXPECT_EQ(freed_copies(kPsk,
                         [&] {
                           asio::io_context io;
                           streamtest::StreamPair pair(io);
                           asio::co_spawn(io, tls_psk_handshake(pair.take_client(), kPsk), asio::detached);
                           io.run_for(std::chrono::milliseconds(200));
                         }),
            0);
}

TEST(SecretWipe, TheCreateListenerRequestIsWipedWithTheSessionKeyInIt) {
  asio::io_context io;
  testsupport::RpTcpAccessory device;
  auto file = RpPairingFile::generate("tallowick-test");
  {
    auto client = device.connect(io);
    CodePrompt no_code = []() -> asio::awaitable<std::string> { co_return std::string(kConsentPin); };
    ASSERT_TRUE(streamtest::run(io, client.verify_or_pair(file, no_code)).has_value());
  }
  auto client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  ASSERT_TRUE(streamtest::run(io, client.pair_verify(file)).has_value());
  const std::string key_text = platform::plist::base64_encode(client.session_key());
  quorlet::Result<std::uint16_t> port = std::unexpected(quorlet::DeviceError::not_found());
  EXPECT_EQ(freed_copies(Bytes(key_text.begin(), key_text.end()),
                         [&] { port = streamtest::run(io, client.create_listener()); }),
            0);
  EXPECT_TRUE(port.has_value()) << port.error().debug();
}

}  // namespace
