// The TCP engine on a made-up clock against a small peer of the test's own, through a link that drops, duplicates,
// reorders and corrupts packets by seed: the bytes written come back intact and in order. Needs no root; the same
// faults against the kernel's TCP are the kernel tests'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "velmoor/echo_peer.h"
#include "velmoor/ip_input.h"
#include "velmoor/packet_faults.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/tcp_engine.h"

using namespace std::chrono_literals;
using velmoor::ConnectionState;
using velmoor::Instant;
using velmoor::TcpEngine;
using velmoor::packets::Bytes;
using velmoor_test::EchoPeer;
using velmoor_test::Faults;
using velmoor_test::Shaper;

namespace {

const velmoor::packets::Ipv4Address kHost{10, 7, 0, 1};
const velmoor::packets::Ipv4Address kPeer{10, 7, 0, 2};
constexpr std::uint16_t kPeerPort = 7;
constexpr std::size_t kTotal = 256 * 1024;
constexpr auto kSynRetry = 200ms;  // as the stack's task resends a SYN
constexpr auto kLimit = 120s;

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

struct Outcome {
  std::string failure;  // empty when every byte came back intact
  std::chrono::milliseconds took{};
  std::uint64_t dropped = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t discarded = 0;  // by the peer, for a bad checksum or header
  bool operator==(const Outcome&) const = default;
};

// Writes kTotal pattern bytes through the engine and reads the peer's echo of them, one millisecond at a time.
Outcome echo_through(const Faults& to_peer, const Faults& to_engine) {
  TcpEngine engine(kHost, kPeer);
  EchoPeer peer(kPeer, kHost, kPeerPort);
  Shaper towards_peer(to_peer, 0);
  Shaper towards_engine(to_engine, 1);
  std::atomic<std::uint64_t> dropped{0};
  const std::uint16_t port = *engine.free_host_port();
  engine.open_connection(port, kPeerPort);
  const Instant start{};
  Instant last_syn = start;
  engine.send_syn(port);
  // Framed as the stack's reader frames the transport's bytes.
  velmoor::IpInput input(velmoor::IpVersion::V4);
  bool written = false;
  std::uint64_t read = 0;
  Outcome outcome;
  Instant now = start;
  for (; now - start < kLimit && read < kTotal && outcome.failure.empty(); now += 1ms) {
    const auto state = engine.connection_state(port);
    if (!state || state->is_closed()) {
      outcome.failure = "connection closed after " + std::to_string(read) + " bytes";
      break;
    }
    if (state->phase == ConnectionState::Phase::SynSent && now - last_syn >= kSynRetry) {
      engine.send_syn(port);
      last_syn = now;
    }
    if (state->phase == ConnectionState::Phase::Established && !written) {
      Bytes bytes(kTotal);
      for (std::size_t i = 0; i < kTotal; ++i) bytes[i] = pattern(i);
      engine.queue_send(port, velmoor::PooledBytes::copy_of(engine.send_blocks(), bytes));
      written = true;
    }
    engine.service_connections(now);
    for (const auto packet : engine.take_outbox())
      towards_peer.pass(Bytes(packet.begin(), packet.end()), dropped, [&peer](const Bytes& out) { peer.receive(out); });
    for (auto& packet : peer.service(now)) {
      towards_engine.pass(std::move(packet), dropped, [&engine, &input](const Bytes& out) {
        std::ranges::copy(out, input.free_space().begin());
        input.commit(out.size());
        while (auto framed = input.next_packet()) {
          if (!*framed) break;
          engine.receive_packet(**framed);
        }
      });
    }
    const auto received = engine.take_received(port);
    for (std::size_t i = 0; i < received.size() && outcome.failure.empty(); ++i)
      if (received[i] != pattern(read + i)) outcome.failure = "byte " + std::to_string(read + i) + " differs";
    read += received.size();
    engine.reader_consumed(port, read);
  }
  if (outcome.failure.empty() && read < kTotal) outcome.failure = "only " + std::to_string(read) + " bytes came back";
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  outcome.dropped = dropped;
  outcome.corrupted = towards_peer.corrupted() + towards_engine.corrupted();
  outcome.discarded = peer.discarded();
  return outcome;
}

struct LinkCase {
  std::string name;
  Faults to_peer;
  Faults to_engine;  // never corrupted: the engine trusts its tunnel and verifies no checksum
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class FaultyLink : public testing::TestWithParam<LinkCase> {};

TEST_P(FaultyLink, EchoArrivesIntactAndTheSameSeedGivesTheSameRun) {
  const auto& c = GetParam();
  const auto outcome = echo_through(c.to_peer, c.to_engine);
  EXPECT_EQ(outcome.failure, "");
  const bool lossy = c.to_peer.drop > 0 || c.to_engine.drop > 0;
  EXPECT_EQ(outcome.dropped > 0, lossy);
  EXPECT_EQ(outcome.corrupted > 0, c.to_peer.corrupt > 0);
  // Every corrupted packet fails the peer's checksums (or its header checks) and is dropped there.
  EXPECT_EQ(outcome.discarded > 0, outcome.corrupted > 0);
  EXPECT_EQ(echo_through(c.to_peer, c.to_engine), outcome);
}

Faults faults(double drop, double duplicate, double reorder, double corrupt, std::uint32_t seed) {
  return {.drop = drop, .duplicate = duplicate, .reorder = reorder, .corrupt = corrupt, .seed = seed};
}

std::vector<LinkCase> cases() {
  std::vector<LinkCase> all{{"Clean", {}, {}}};
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    const auto suffix = "Seed" + std::to_string(seed);
    all.push_back({"Loss" + suffix, faults(0.05, 0, 0, 0, seed), faults(0.05, 0, 0, 0, seed)});
    all.push_back({"Duplication" + suffix, faults(0, 0.1, 0, 0, seed), faults(0, 0.1, 0, 0, seed)});
    all.push_back({"Reordering" + suffix, faults(0, 0, 0.1, 0, seed), faults(0, 0, 0.1, 0, seed)});
    all.push_back({"Corruption" + suffix, faults(0, 0, 0, 0.05, seed), {}});
    all.push_back({"Everything" + suffix, faults(0.03, 0.03, 0.03, 0.03, seed), faults(0.03, 0.03, 0.03, 0, seed)});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyLink, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
