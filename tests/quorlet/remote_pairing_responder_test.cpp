// Pair-setup as responder against devsim's controller role (written apart from ours with python3-cryptography
// and python3-srp): the device types the code this computer shows, over framed JSON on loopback TCP.
#include "quorlet/remote_pairing/responder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <asio/ip/address_v4.hpp>

#include "stream_pair.h"
#include "support/subprocess.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;
namespace fs = std::filesystem;

constexpr const char* kDeviceIrk = "00112233445566778899aabbccddeeff";

struct Pairing {
  quorlet::Result<PeerDeviceInfo> result = std::unexpected(DeviceError::not_found());
  std::string shown;
  nlohmann::json device_event;
  int device_status = -1;
  std::uint64_t sequence_number = 0;
};

// Offers this computer on a loopback port, lets devsim's controller connect, answers its handshake and runs
// pair-setup; the device reads the code from a file, written with `typed(shown)`.
Pairing pair_with_device(RpPairingFile& file, const HostInfo& host,
                         const std::function<std::string(std::string)>& typed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::string dir_pattern = (fs::temp_directory_path() / "rp-responder-XXXXXX").string();
  if (!mkdtemp(dir_pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path code_file = fs::path(dir_pattern) / "code";
  testsupport::Subprocess device({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "controller",
                                  "--connect", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                  "--code-file", code_file.string(), "--config",
                                  nlohmann::json{{"alt_irk", kDeviceIrk}, {"identifier", "devsim-controller"}}.dump()});
  asio::ip::tcp::socket connection(io);
  acceptor.accept(connection);
  RemotePairingResponder responder(RpPairingSocket(quorlet::make_tcp_socket(std::move(connection)), "device"), host);

  Pairing run;
  auto handshake = streamtest::run(io, responder.handshake());
  if (!handshake) throw std::runtime_error("no handshake: " + handshake.error().debug());

  ShowPairingCode show = [&](std::string code) -> asio::awaitable<void> {
    run.shown = code;
    const fs::path partial = code_file.string() + ".partial";
    std::ofstream(partial) << typed(code);
    fs::rename(partial, code_file);
    co_return;
  };
  run.result = streamtest::run(io, responder.pair_setup(file, show));
  run.sequence_number = responder.sequence_number();
  if (auto line = device.read_line()) run.device_event = nlohmann::json::parse(*line);
  run.device_status = device.finish();
  fs::remove_all(dir_pattern);
  return run;
}

TEST(RemotePairingResponder, TheDevicePairsWithTheShownCode) {
  auto file = RpPairingFile::generate("tallowick-test");
  const auto host = HostInfo::make("tallowick-test", "Mac17,7");
  const Pairing run = pair_with_device(file, host, [](std::string code) { return code; });
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_EQ(run.shown.size(), 6u);
  EXPECT_EQ(run.result->name, "devsim iPhone");
  EXPECT_EQ(run.result->alt_irk.size(), 16u);
  EXPECT_EQ(file.alt_irk(), run.result->alt_irk);
  ASSERT_TRUE(file.paired_device().has_value());
  EXPECT_EQ(file.paired_device()->identifier, "devsim-controller");
  EXPECT_EQ(run.sequence_number, 4u);  // handshake answer, M2, M4, M6

  EXPECT_EQ(run.device_status, 0) << run.device_event.dump();
  const auto& paired = run.device_event["paired"];
  EXPECT_EQ(paired["identifier"], file.identifier());
  EXPECT_EQ(paired["account_id"], file.identifier());
  EXPECT_EQ(paired["name"], "tallowick-test");
  EXPECT_EQ(paired["model"], "Mac17,7");
  std::string irk;
  for (auto b : host.alt_irk) irk += fmt::format("{:02x}", b);
  EXPECT_EQ(paired["alt_irk"], irk);
}

TEST(RemotePairingResponder, AWrongCodeIsRefusedWithSrpAuthFailed) {
  auto file = RpPairingFile::generate("tallowick-test");
  const Pairing run = pair_with_device(file, HostInfo::make("tallowick-test", "Mac17,7"),
                                       [](std::string code) { return code == "000000" ? "000001" : "000000"; });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()));
  EXPECT_FALSE(file.alt_irk().has_value());
  EXPECT_EQ(run.device_event, (nlohmann::json{{"setup_failed", "host refused the proof"}}));
  EXPECT_EQ(run.device_status, 1);
}

TEST(RemotePairingResponder, CodesAreSixDigits) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = draw_pairing_code();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
}

TEST(RemotePairingResponder, SignedIdentityStartsWithTheIdentifier) {
  const auto file = RpPairingFile::generate("tallowick-test");
  const auto record =
      RemotePairingResponder::sign_identity(HostInfo::make("h", "Mac17,7"), file, std::vector<std::uint8_t>(64, 1));
  ASSERT_GT(record.size(), 38u);
  EXPECT_EQ(record[0], 0x01);
  EXPECT_EQ(record[1], 0x24);
  EXPECT_EQ(std::string(record.begin() + 2, record.begin() + 38), file.identifier());
}

}  // namespace
