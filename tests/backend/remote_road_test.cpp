// The remote road of a USB device through the backend, as the window sends its commands, against devsim's device
// inside a CoreDeviceProxy tunnel: Create makes a remote-pairing file with the device's trust prompt, Validate
// proves it by pair-verify, the app list uses the remote table and delivery goes through the tunnel's house_arrest.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "backend/host_label.h"
#include "backend/pairing_commands.h"
#include "backend/state.h"
#include "platform/plist/reader.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;

constexpr const char* kPhone = "00008110-00000000000D0001";
constexpr const char* kDeclines = "00008110-00000000000D0002";
constexpr const char* kNoService = "00008110-00000000000D0003";
constexpr const char* kForges = "00008110-00000000000D0004";
constexpr const char* kUnpaired = "00008110-00000000000D0005";
// Two hex digits make one byte, so this is the bytes 1 to 16 that the first test expects as plist
// data: 0a becomes 10 and the closing 10 becomes 16.
constexpr const char* kAltIrk = "0102030405060708090a0b0c0d0e0f10";

// The order matters: tests of a Create that stops early compare with the first one or two entries
// by index, so a new text in front or between shifts what they expect.
const std::vector<std::string> kCreateProgress = {state::kOpeningTunnel, "Trust this computer on your device",
                                                  "Saving the pairing on the device"};

// GoogleTest builds a new fixture for each test, so each one starts its own simulator and backend.
// That is why kUnpaired can be refused in one test and paired in another.
class RemoteRoad : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = DevSim::start(nlohmann::json{
        {"devices",
         {{{"udid", kPhone},
           {"trust", {{"pending", 1}, {"result", "accept"}}},
           {"remote_pairing", {{"alt_irk", kAltIrk}}},
           {"apps",
            {{{"bundle_id", "com.example.lumefold"}, {"name", "Lumefold"}},
             {{"bundle_id", "com.example.fennick"}, {"name", "Fennick"}}}}},
          {{"udid", kDeclines}, {"trust", {{"pending", 0}, {"result", "UserDeniedPairing"}}}},
          {{"udid", kNoService},
           {"tunnel", {{"omit_services", {"com.apple.internal.dt.coredevice.untrusted.tunnelservice"}}}}},
          {{"udid", kForges}, {"remote_pairing", {{"forge_verify_identity", true}}}},
          {{"udid", kUnpaired}, {"paired", false}}}}});
    // A missing "tunnels" entry counts as no tunnels. Skipping in SetUp returns before the backend
    // is made and keeps the test body from running, so no test dereferences an empty backend_.
    if (!sim_->ready().value("tunnels", false))
      GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
    backend_.emplace(sim_->usbmuxd_address());
  }

  using Created = backendtest::Answered<ExportedPairingFile>;
  Created create(const std::string& udid, PairingMode mode = PairingMode::Remote) {
    const std::string key = "usb:" + udid;
    // Only the first time: the harness waits for a list sent after its last match, and none may follow.
    if (listed_.insert(key).second) testsupport::wait_until_listed(*backend_, key);
    return backendtest::obtain(*backend_, udid, mode);
  }

  TextResult<void> validate(const std::string& udid) { return backendtest::validate(*backend_, udid).result; }

  // Asks the simulator's request log for one device and the remote-pairing service and keeps just
  // the kind of each entry, in the log's order. An empty list means that no such request was
  // recorded.
  std::vector<std::string> remote_pairing_events(const std::string& udid) const {
    std::vector<std::string> kinds;
    const auto reply = sim_->control({{"op", "requests"}, {"udid", udid}, {"service", "remote_pairing"}});
    for (const auto& r : reply["requests"]) kinds.push_back(r["request"]);
    return kinds;
  }

  // Declared before backend_ and so destroyed after it: the backend is gone before the simulator
  // it connects to.
  std::unique_ptr<DevSim> sim_;
  std::optional<BackendHarness> backend_;
  std::set<std::string> listed_;
};

TEST_F(RemoteRoad, CreateValidateListAndDeliver) {
  const std::string key = std::string("usb:") + kPhone;
  const Created created = create(kPhone);
  EXPECT_EQ(created.progress, kCreateProgress);
  ASSERT_TRUE(created.result.has_value()) << created.result.error();
  EXPECT_EQ(created.result->file_name, "pairingFile.plist");
  auto read = platform::plist::read(created.result->bytes);
  ASSERT_TRUE(read.has_value());
  const auto* dictionary = read->as_dict();
  ASSERT_NE(dictionary, nullptr);
  ASSERT_NE(dictionary->find("alt_irk"), nullptr);
  EXPECT_EQ(*dictionary->find("alt_irk")->as_data(),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // A version 3 UUID is computed from a name, so the same host label gives the same identifier
  // every time and the test can work out the expected value itself.
  EXPECT_EQ(*dictionary->find("identifier")->as_string(), quorlet::remote_pairing::uuid_v3_dns(host_label()));
  // Pair-setup once, in pass 1; pass 2 verifies.
  EXPECT_EQ(remote_pairing_events(kPhone), (std::vector<std::string>{"paired", "verified"}));

  const auto validated = backendtest::validate(*backend_, kPhone);
  EXPECT_EQ(validated.result, TextResult<void>{});
  EXPECT_EQ(validated.progress, std::vector<std::string>{state::kOpeningTunnel});

  backend_->send(BackendCommand::ListSupportedApps{key, PairingMode::Remote});
  auto apps = backend_->wait_for<FrontendEvent::SupportedApps>(
      [&](const FrontendEvent::SupportedApps& s) { return s.key == key; }, 30s);
  ASSERT_TRUE(apps.has_value());
  ASSERT_TRUE(apps->apps.has_value()) << apps->apps.error();
  ASSERT_EQ(apps->apps->size(), 1u);  // Fennick is on the lockdown table only
  const SupportedApp lumefold = apps->apps->front();
  // The last field is the name the file gets in the app's Documents folder, as the path read below
  // shows; it differs from the name that Create gives, pairingFile.plist.
  EXPECT_EQ(lumefold, (SupportedApp{"Lumefold", "com.example.lumefold", "rpPairingFile.plist"}));

  // Empties the request log so that the checks after delivery see what delivery caused, not the
  // requests of Create, Validate or the app list.
  sim_->control({{"op", "requests"}, {"clear", true}});
  backend_->send(BackendCommand::InstallPairingFile{key, lumefold});
  auto installed = backend_->wait_for<FrontendEvent::InstallResult>(
      [&](const FrontendEvent::InstallResult& r) { return r.key == key; }, 60s);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->result, TextResult<void>{});
  // Reads the copy in the simulator's container on disk, in binary mode so the bytes stay as
  // written. A missing file gives an empty vector, which the comparison with the created bytes
  // then rejects.
  std::ifstream in(
      sim_->state_dir() / "containers" / kPhone / "com.example.lumefold" / "Documents" / "rpPairingFile.plist",
      std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> delivered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(delivered, created.result->bytes);
  // Through the tunnel: a check-in with the RSD door, and no house_arrest started by lockdown over the multiplexer.
  const auto requests = sim_->control({{"op", "requests"}, {"udid", kPhone}})["requests"];
  bool checked_in = false;
  for (const auto& r : requests) {
    // One check-in anywhere in the log is enough, while the lockdown condition below has to hold
    // for each entry.
    checked_in = checked_in || r["service"] == "rsd_checkin";
    // The is_object test comes first because value() throws on JSON that is not an object.
    const bool lockdown_house_arrest = r["service"] == "lockdown" && r["message"].is_object() &&
                                       r["message"].value("Service", "") == "com.apple.mobile.house_arrest";
    EXPECT_FALSE(lockdown_house_arrest) << r.dump();
  }
  EXPECT_TRUE(checked_in);

  // The device forgets the remote pairing: the held file no longer proves anything.
  sim_->control({{"op", "forget_remote_pairings"}, {"udid", kPhone}});
  EXPECT_EQ(validate(kPhone), TextResult<void>(std::unexpected(std::string("Pair verify failed"))));
}

TEST_F(RemoteRoad, DecliningTheTrustPromptEndsAfterTheFirstPass) {
  const Created created = create(kDeclines);
  EXPECT_EQ(created.progress, (std::vector<std::string>{kCreateProgress[0], kCreateProgress[1]}));
  ASSERT_FALSE(created.result.has_value());
  EXPECT_EQ(created.result.error(), "Pairing rejected: UserDeniedPairing");
  // The refused Create left no file held, so Validate stops with a request to make one.
  EXPECT_EQ(validate(kDeclines), TextResult<void>(std::unexpected(std::string("create a pairing file first"))));
}

TEST_F(RemoteRoad, ADeviceWithoutTheUntrustedTunnelService) {
  const Created created = create(kNoService);
  // The trust text is shown before the service turns out to be missing, yet nothing is recorded
  // for remote pairing.
  EXPECT_EQ(created.progress, (std::vector<std::string>{kCreateProgress[0], kCreateProgress[1]}));
  EXPECT_EQ(created.result, TextResult<ExportedPairingFile>(std::unexpected(std::string("service not found"))));
  EXPECT_TRUE(remote_pairing_events(kNoService).empty());
}

TEST_F(RemoteRoad, ADeviceThatCannotProveItsIdentityFailsValidation) {
  const Created created = create(kForges);
  // Create goes through against this device; the forged identity shows up in Validate, with the
  // same text as for a forgotten pairing.
  ASSERT_TRUE(created.result.has_value()) << created.result.error();
  EXPECT_EQ(validate(kForges), TextResult<void>(std::unexpected(std::string("Pair verify failed"))));
}

TEST_F(RemoteRoad, WithoutALockdownPairingTheUserIsToldToMakeOneFirst) {
  const Created created = create(kUnpaired);
  EXPECT_EQ(created.progress, (std::vector<std::string>{kCreateProgress[0]}));
  EXPECT_EQ(created.result,
            TextResult<ExportedPairingFile>(std::unexpected("unexpected response from device: " +
                                                            std::string(state::kTunnelNeedsLockdownPairing))));
  EXPECT_TRUE(remote_pairing_events(kUnpaired).empty());
}

TEST_F(RemoteRoad, AfterALockdownPairingTheRemoteFileGoesThroughItsSession) {
  // The multiplexer keeps no record: the tunnel's lockdown session uses the pairing this program made, also once
  // the remote-pairing file has taken its place.
  ASSERT_TRUE(create(kUnpaired, PairingMode::Lockdown).result.has_value());
  // This second create does not wait for the list again, because the lockdown call above already
  // put the key in listed_.
  const Created created = create(kUnpaired);
  ASSERT_TRUE(created.result.has_value()) << created.result.error();
  EXPECT_EQ(created.progress, kCreateProgress);
  EXPECT_EQ(validate(kUnpaired), TextResult<void>{});
}

}  // namespace
