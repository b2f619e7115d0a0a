// Pair-setup as responder against devsim's controller role (written apart from ours with python3-cryptography
// and python3-srp): the device types the code this computer shows, over framed JSON on loopback TCP.
#include "quorlet/remote_pairing/responder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/hex.h"
#include "support/rp_responder_run.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;

// Sixteen bytes in hex, the length the pairing result is checked for below.
constexpr const char* kDeviceIrk = "00112233445566778899aabbccddeeff";

// `typed` receives the code the host shows and returns the one the device enters, so a test
// chooses between a right and a wrong code by the function it passes. The key and the identifier
// are fixed, which lets tests compare them.
testsupport::ResponderRun pair_with_device(RpPairingFile& file, const HostInfo& host,
                                           const std::function<std::string(std::string)>& typed) {
  return testsupport::pair_with_device(file, host, typed,
                                       nlohmann::json{{"alt_irk", kDeviceIrk}, {"identifier", "devsim-controller"}});
}

TEST(RemotePairingResponder, TheDevicePairsWithTheShownCode) {
  auto file = RpPairingFile::generate("tallowick-test");
  const auto host = HostInfo::make("tallowick-test", "Mac17,7");
  // Handing the code back unchanged plays a user who types what the screen shows.
  const testsupport::ResponderRun run = pair_with_device(file, host, [](std::string code) { return code; });
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_EQ(run.shown.size(), 6u);
  EXPECT_EQ(run.result->name, "devsim iPhone");
  EXPECT_EQ(run.result->alt_irk.size(), 16u);
  // The device's key has to reach both places: the result given to the caller and the file that is
  // kept for later connections.
  EXPECT_EQ(file.alt_irk(), run.result->alt_irk);
  ASSERT_TRUE(file.paired_device().has_value());
  EXPECT_EQ(file.paired_device()->identifier, "devsim-controller");
  EXPECT_EQ(run.sequence_number, 4u);  // handshake answer, M2, M4, M6

  // From here on the device's own report is checked, which shows that the host's identity arrived
  // as well. The host names itself by the file's identifier, and the same value serves as its
  // account id.
  EXPECT_EQ(run.device_status, 0) << run.device_event.dump();
  const auto& paired = run.device_event["paired"];
  EXPECT_EQ(paired["identifier"], file.identifier());
  EXPECT_EQ(paired["account_id"], file.identifier());
  EXPECT_EQ(paired["name"], "tallowick-test");
  EXPECT_EQ(paired["model"], "Mac17,7");
  // The opposite direction from the check above: this is the host's key as the device received it,
  // in hex.
  EXPECT_EQ(paired["alt_irk"], testsupport::hex_text(host.alt_irk));
}

// Names long enough that an identity record's Info outgrows one TLV8 item travel both ways.
TEST(RemotePairingResponder, LongNamesTravelBothWays) {
  auto file = RpPairingFile::generate("tallowick-test");
  // One TLV8 item holds at most 255 bytes. A name of 240 still fits by itself, but with the other
  // fields around it the Info passes 255 and has to be split by the sender and joined by the
  // reader.
  const std::string host_name(240, 'h');
  const std::string device_name(240, 'd');
  const auto run = testsupport::pair_with_device(
      file, HostInfo::make(host_name, "Mac17,7"), [](std::string code) { return code; },
      nlohmann::json{{"identifier", "devsim-controller"}, {"name", device_name}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_EQ(run.result->name, device_name);
  EXPECT_EQ(run.device_status, 0) << run.device_event.dump();
  EXPECT_EQ(run.device_event["paired"]["name"], host_name);
}

TEST(RemotePairingResponder, AWrongCodeIsRefusedWithSrpAuthFailed) {
  auto file = RpPairingFile::generate("tallowick-test");
  // The typed code has to differ from whichever one is drawn: "000000" normally, and "000001" in
  // the case where "000000" is the code shown.
  const testsupport::ResponderRun run =
      pair_with_device(file, HostInfo::make("tallowick-test", "Mac17,7"),
                       [](std::string code) { return code == "000000" ? "000001" : "000000"; });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()));
  // A refused pairing leaves the file without a device key, so it cannot later pass for a paired
  // one.
  EXPECT_FALSE(file.alt_irk().has_value());
  EXPECT_EQ(run.device_event, (nlohmann::json{{"setup_failed", "host refused the proof"}}));
  EXPECT_EQ(run.device_status, 1);
}

TEST(RemotePairingResponder, CodesAreSixDigits) {
  // The draw is random, so one code proves little. If it is uniform, a tenth of the codes begin
  // with 0, and 50 draws miss all of those with a chance of about 0.5 percent; a code that lost
  // its leading zeros would thus nearly always show up as too short.
  for (int i = 0; i < 50; ++i) {
    const std::string code = draw_pairing_code();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
}

TEST(RemotePairingResponder, SignedIdentityStartsWithTheIdentifier) {
  const auto file = RpPairingFile::generate("tallowick-test");
  // The 64 fixed bytes are enough here, since only the start of the record is looked at and not
  // the signature.
  const auto record =
      RemotePairingResponder::sign_identity(HostInfo::make("h", "Mac17,7"), file, std::vector<std::uint8_t>(64, 1));
  // More than 38 bytes means that further items follow the identifier, and it guards the fixed
  // offsets read below.
  ASSERT_GT(record.size(), 38u);
  EXPECT_EQ(record[0], 0x01);
  // 0x24 is 36, the length of the identifier's text; with the type and length bytes in front, it
  // fills bytes 2 to 37.
  EXPECT_EQ(record[1], 0x24);
  EXPECT_EQ(std::string(record.begin() + 2, record.begin() + 38), file.identifier());
}

}  // namespace
