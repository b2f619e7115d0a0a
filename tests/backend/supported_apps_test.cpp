// The supported-app tables and the lookup filter on their own, then listing apps and delivering a pairing file into
// one against the simulated device, with failures on the way.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "backend/error_text.h"
#include "backend/install.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;

// Relative to the container's Documents folder: the delivered file is expected at "/Documents/"
// followed by this path.
constexpr const char* kNested = "Marrowby/Documents/QRTPairingFile.mobiledevicepairing";

// The flag picks the table, and no path means that the mode does not support the name. GorseDebug
// is found for lockdown only, its "(Sideloaded)" form for remote, and Hollowquay in both with the
// same path. A lower-case first letter, a trailing space or an empty name finds nothing.
TEST(SupportedAppTables, NamesMatchByteForByteInTheirModesTable) {
  struct Case {
    bool remote;
    const char* name;
    std::optional<std::string_view> path;
  };
  const Case cases[] = {
      {false, "Fennick", "pairingFile.plist"},
      {true, "Fennick", std::nullopt},
      {false, "GorseDebug", "pairingFile.plist"},
      {true, "GorseDebug", std::nullopt},
      {true, "GorseDebug (Sideloaded)", "pairingFile.plist"},
      {false, "Hollowquay", kNested},
      {true, "Hollowquay", kNested},
      {false, "Marrowby", "QRTPairingFile.mobiledevicepairing"},
      {true, "Lumefold", "rpPairingFile.plist"},
      {false, "Lumefold", std::nullopt},
      {true, "Corvell", "pairingFile.plist"},
      {true, "PrennDebug", "pairingFile.plist"},
      {false, "Brackwater", "pairingFile.plist"},
      {false, "GorseStore", "pairingFile.plist"},
      {false, "fennick", std::nullopt},
      {false, "Scrivant ", std::nullopt},
      {false, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install::target_path(c.remote, c.name), c.path) << c.name << " " << c.remote;
}

platform::plist::Dictionary app_info(const std::string& name) {
  platform::plist::Dictionary info;
  info.insert("CFBundleDisplayName", name);
  return info;
}

// The insertion order is part of the test. Rows are sorted by name, and rows with the same name
// stay in lookup order: scrivant.b comes before scrivant.a, and kt2 before k.
TEST(SupportedAppTables, LookupIsFilteredRenamedAndSortedByBytes) {
  platform::plist::Dictionary lookup;
  lookup.insert("com.example.scrivant.b", app_info("Scrivant"));
  // Of the three GorseDebug entries only this bundle id keeps its plain name; kt2 and k are listed
  // as "GorseDebug (Sideloaded)". The id must match in full, since kt2 merely starts with it and k
  // is a prefix of it.
  lookup.insert("com.gorse.kt", app_info("GorseDebug"));
  lookup.insert("com.gorse.kt2", app_info("GorseDebug"));
  lookup.insert("com.gorse.k", app_info("GorseDebug"));
  lookup.insert("com.example.weather", app_info("Weather"));
  // This entry is not a dictionary, the next has no display name and the third has a number for
  // one. They are skipped without spoiling the rest of the listing.
  lookup.insert("com.example.number", platform::plist::Value(5));
  lookup.insert("com.example.noname", platform::plist::Dictionary{});
  lookup.insert("com.example.badname", platform::plist::Dictionary{{"CFBundleDisplayName", platform::plist::Value(3)}});
  lookup.insert("com.example.hollowquay", app_info("Hollowquay"));
  lookup.insert("com.example.scrivant.a", app_info("Scrivant"));
  lookup.insert("com.example.lumefold", app_info("Lumefold"));

  auto lockdown = install::supported_apps_of(lookup, PairingMode::Lockdown);
  EXPECT_EQ(lockdown, (std::vector<SupportedApp>{
                          {"GorseDebug", "com.gorse.kt", "pairingFile.plist"},
                          {"GorseDebug (Sideloaded)", "com.gorse.kt2", "pairingFile.plist"},
                          {"GorseDebug (Sideloaded)", "com.gorse.k", "pairingFile.plist"},
                          {"Hollowquay", "com.example.hollowquay", kNested},
                          {"Scrivant", "com.example.scrivant.b", "pairingFile.plist"},
                          {"Scrivant", "com.example.scrivant.a", "pairingFile.plist"},
                      }));
  // The same lookup in remote mode: com.gorse.kt drops out because plain GorseDebug has no remote
  // path, and Lumefold, which lockdown mode left out, appears.
  auto remote = install::supported_apps_of(lookup, PairingMode::Remote);
  EXPECT_EQ(remote, (std::vector<SupportedApp>{
                        {"GorseDebug (Sideloaded)", "com.gorse.kt2", "pairingFile.plist"},
                        {"GorseDebug (Sideloaded)", "com.gorse.k", "pairingFile.plist"},
                        {"Hollowquay", "com.example.hollowquay", kNested},
                        {"Lumefold", "com.example.lumefold", "rpPairingFile.plist"},
                        {"Scrivant", "com.example.scrivant.b", "pairingFile.plist"},
                        {"Scrivant", "com.example.scrivant.a", "pairingFile.plist"},
                    }));
  EXPECT_TRUE(install::supported_apps_of(platform::plist::Dictionary{{"x", app_info("Weather")}}, PairingMode::Lockdown)
                  .empty());
}

// A device could name millions of apps in its reply: each copy would become a row the window draws every frame.
TEST(SupportedAppTables, OneNameListsAtMostSixteenApps) {
  // Tivane goes in before the copies and Scrivant after them, so the test shows that the limit
  // counts per name and that a flood of one name does not push out a later app.
  platform::plist::Dictionary lookup;
  lookup.insert("com.example.tivane", app_info("Tivane"));
  for (int i = 0; i < 200000; ++i) lookup.insert(fmt::format("copy.{}", i), app_info("GorseDebug"));
  lookup.insert("com.example.scrivant", app_info("Scrivant"));

  const auto apps = install::supported_apps_of(lookup, PairingMode::Remote);
  // Sixteen copies plus Scrivant and Tivane. The copies kept are the first sixteen in lookup
  // order, copy.0 to copy.15.
  ASSERT_EQ(apps.size(), 18u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(apps[i], (SupportedApp{"GorseDebug (Sideloaded)", fmt::format("copy.{}", i), "pairingFile.plist"}));
  }
  EXPECT_EQ(apps[16].name, "Scrivant");
  EXPECT_EQ(apps[17].name, "Tivane");
}

constexpr const char* kUdid = "00008110-0000000000000D01";
// The device in start() names no connection and is expected under the "usb:" key.
const std::string kKey = std::string("usb:") + kUdid;

nlohmann::json app(const std::string& bundle_id, const std::string& name, const std::string& type = "User") {
  return {{"bundle_id", bundle_id}, {"name", name}, {"type", type}};
}

// A test calls start() first, since the simulator and the backend do not exist before it and the
// other helpers use both. The helpers then send one command, wait up to 20 seconds for its answer
// and hand back the result, while files() and afc_requests() ask the simulator what really reached
// the device.
class Delivery : public ::testing::Test {
 protected:
  void start(nlohmann::json faults = nlohmann::json::array()) {
    auto hollowquay = app("com.example.hollowquay", "Hollowquay");
    // The parent folder of kNested, so the nested target has a place in this app's container.
    hollowquay["folders"] = {"Marrowby/Documents"};
    nlohmann::json device = {
        {"udid", kUdid},
        {"name", "phone"},
        {"apps",
         {app("com.example.fennick", "Fennick"), app("com.gorse.kt", "GorseDebug"),
          app("com.example.gorse", "GorseDebug"), hollowquay, app("com.example.lumefold", "Lumefold"),
          app("com.example.weather", "Weather"), app("com.example.tivane", "Tivane", "System")}}};
    // Faults given here are in force from the start; tests that need a working delivery first add
    // theirs later through control().
    sim_ = DevSim::start({{"devices", {device}}, {"faults", faults}});
    backend_.emplace(sim_->usbmuxd_address());
    // Commands name the device by its key, so wait until the backend has listed it.
    ASSERT_TRUE(backend_->wait_for<FrontendEvent::Devices>([](const auto& d) { return !d.devices.empty(); }));
  }

  // A timeout becomes the error "no answer", which equals none of the expected results, so the
  // comparison in the test fails and shows it.
  TextResult<std::vector<SupportedApp>> list(PairingMode mode) {
    auto apps = backend_->ask<FrontendEvent::SupportedApps>(BackendCommand::ListSupportedApps{kKey, mode}, kKey, 20s);
    if (!apps) return std::unexpected("no answer");
    return apps->apps;
  }

  // Makes the backend hold a lockdown pairing file for the device, which install() depends on, and
  // returns the same file for comparing bytes. It throws on a timeout or a failed pairing, and
  // gtest reports that as a failure of the test.
  ExportedPairingFile obtain() {
    auto ready = backend_->ask<FrontendEvent::PairingFileReady>(
        BackendCommand::ObtainPairingFile{kKey, PairingMode::Lockdown}, kKey, 20s);
    if (!ready || !ready->file) throw std::runtime_error("no pairing file");
    return *ready->file;
  }

  TextResult<void> install(const SupportedApp& target) {
    auto result =
        backend_->ask<FrontendEvent::InstallResult>(BackendCommand::InstallPairingFile{kKey, target}, kKey, 20s);
    if (!result) return std::unexpected("no answer");
    // The answer must name the app that was asked for, whether the delivery succeeded or failed.
    EXPECT_EQ(result->app, target);
    return result->result;
  }

  // The container's files as devsim sees them: path to contents.
  std::map<std::string, std::string> files(const std::string& bundle_id) {
    // Keyed by the path inside the container, while the contents are read from the simulator's
    // local copy. Comparing the whole map therefore also catches an extra file, such as a
    // temporary one left behind.
    std::map<std::string, std::string> out;
    auto reply = sim_->control({{"op", "files"}, {"udid", kUdid}, {"bundle_id", bundle_id}});
    for (const auto& f : reply["files"]) {
      std::ifstream in(f["local_path"].get<std::string>(), std::ios::binary);
      out[f["path"].get<std::string>()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // Counts what the simulator has recorded so far, so clear the record first when only later
  // requests matter.
  std::size_t afc_requests() { return sim_->control({{"op", "requests"}, {"service", "afc"}})["requests"].size(); }

  // Declared before the backend so that it is destroyed after it: the backend goes away while the
  // simulator is still there.
  std::unique_ptr<DevSim> sim_;
  std::optional<BackendHarness> backend_;
};

const SupportedApp kFennick{"Fennick", "com.example.fennick", "pairingFile.plist"};
const SupportedApp kHollowquay{"Hollowquay", "com.example.hollowquay", kNested};

// Weather is missing because no table has it. Tivane has a remote path, as the test above shows,
// but is installed here as a System app, and the lookup asks for User apps only.
TEST_F(Delivery, ListsExactlyTheTableHitsInEachMode) {
  start();
  // No pairing file is needed to list apps.
  EXPECT_EQ(list(PairingMode::Lockdown), (TextResult<std::vector<SupportedApp>>(std::vector<SupportedApp>{
                                             kFennick,
                                             {"GorseDebug", "com.gorse.kt", "pairingFile.plist"},
                                             {"GorseDebug (Sideloaded)", "com.example.gorse", "pairingFile.plist"},
                                             kHollowquay})));
  EXPECT_EQ(list(PairingMode::Remote), (TextResult<std::vector<SupportedApp>>(std::vector<SupportedApp>{
                                           {"GorseDebug (Sideloaded)", "com.example.gorse", "pairingFile.plist"},
                                           kHollowquay,
                                           {"Lumefold", "com.example.lumefold", "rpPairingFile.plist"}})));
  auto lookups = sim_->control({{"op", "requests"}, {"service", "installation_proxy"}})["requests"];
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0]["message"]["ClientOptions"], (nlohmann::json{{"ApplicationType", "User"}}));
}

TEST_F(Delivery, AReplyWithoutLookupResultIsAFailure) {
  // The key is present but holds an array. A wrong type is reported with the same text as a
  // missing dictionary.
  start({{{"request", "Lookup"}, {"action", "reply"}, {"reply", {{"LookupResult", nlohmann::json::array()}}}}});
  EXPECT_EQ(list(PairingMode::Lockdown),
            (TextResult<std::vector<SupportedApp>>(
                std::unexpected("unexpected response from device: missing LookupResult dictionary in response"))));
}

TEST_F(Delivery, WithoutAHeldFileNothingIsSent) {
  start();
  // Listing the device has already caused requests; clear them so that the checks below see only
  // what follows.
  sim_->control({{"op", "requests"}, {"clear", true}});
  auto result = install(kFennick);
  // Success and error are folded into one string, so an unexpected success shows up in the failure
  // message too.
  EXPECT_EQ(result.has_value() ? std::string("success") : result.error(), "create a pairing file first");
  // (The device-list refresh may still be reading values; no service is started.)
  EXPECT_TRUE(sim_->control({{"op", "requests"}, {"udid", kUdid}, {"request", "StartService"}})["requests"].empty());
  EXPECT_TRUE(sim_->control({{"op", "requests"}, {"service", "house_arrest"}})["requests"].empty());
}

TEST_F(Delivery, WritesTheExactBytesAtTheTablePathAndReplacesThemNextTime) {
  start();
  auto file = obtain();
  const std::string bytes(file.bytes.begin(), file.bytes.end());
  ASSERT_TRUE(install(kHollowquay).has_value());
  // Exactly one file, at the nested path, byte for byte the one obtained.
  EXPECT_EQ(files("com.example.hollowquay"),
            (std::map<std::string, std::string>{{std::string("/Documents/") + kNested, bytes}}));

  // The second delivery finds the first one's file at the target and must replace it, not fail or
  // add another beside it.
  ASSERT_TRUE(install(kFennick).has_value());
  ASSERT_TRUE(install(kFennick).has_value());
  EXPECT_EQ(files("com.example.fennick"),
            (std::map<std::string, std::string>{{"/Documents/pairingFile.plist", bytes}}));
}

// The window keeps showing the file of a device that was unplugged and plugged in again; the backend holds it too.
TEST_F(Delivery, AFileHeldBeforeAnUnplugIsDeliveredOnceTheDeviceIsBack) {
  start();
  auto file = obtain();
  sim_->control({{"op", "detach"}, {"udid", kUdid}});
  // Wait until the backend has seen the device go. Attaching it at once could let the unplug pass
  // unnoticed, and the test would prove nothing.
  ASSERT_TRUE(backend_->wait_for<FrontendEvent::Devices>([](const auto& d) { return d.devices.empty(); }));
  sim_->control({{"op", "attach"}, {"udid", kUdid}});
  testsupport::wait_until_listed(*backend_, kKey);
  // There is no second obtain() after the device returns, so success means that the backend kept
  // the file across the unplug.
  const auto installed = install(kFennick);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(files("com.example.fennick"),
            (std::map<std::string, std::string>{
                {"/Documents/pairingFile.plist", std::string(file.bytes.begin(), file.bytes.end())}}));
}

// A first delivery succeeds, then a fault breaks the next one at three different steps: writing,
// closing and renaming. The rename is last, so up to that point the earlier file has not been
// touched.
TEST_F(Delivery, AFailedDeliveryKeepsTheEarlierFileAndLeavesNoTemporaryFile) {
  start();
  auto file = obtain();
  const std::string bytes(file.bytes.begin(), file.bytes.end());
  ASSERT_TRUE(install(kFennick).has_value());
  const std::map<std::string, std::string> earlier{{"/Documents/pairingFile.plist", bytes}};

  using quorlet::DeviceError;
  using quorlet::services::afc::AfcError;
  struct Case {
    const char* operation;
    int status;
    std::string text;
  };
  // The status is what the simulator answers and the text is what the user must see: 20 is
  // expected as IoError and 10 as PermDenied.
  for (const Case& c : {Case{"Write", 20, error_text::of(DeviceError::afc(AfcError::IoError))},
                        Case{"FileClose", 20, error_text::of(DeviceError::afc(AfcError::IoError))},
                        Case{"RenamePath", 10, error_text::of(DeviceError::afc(AfcError::PermDenied))}}) {
    // Limited to one use, so a fault is spent by its own case and does not disturb the next
    // operation in the list.
    sim_->control({{"op", "add_fault"},
                   {"fault", {{"request", c.operation}, {"action", "error"}, {"status", c.status}, {"times", 1}}}});
    auto result = install(kFennick);
    EXPECT_EQ(result.has_value() ? std::string("success") : result.error(), c.text) << c.operation;
    // Equality of the whole map covers both promises: the old contents are still there and no
    // temporary file lies beside them.
    EXPECT_EQ(files("com.example.fennick"), earlier) << c.operation;
  }
}

TEST_F(Delivery, AConnectionLostDuringTheWriteKeepsTheEarlierFile) {
  start();
  auto file = obtain();
  const std::string bytes(file.bytes.begin(), file.bytes.end());
  ASSERT_TRUE(install(kFennick).has_value());
  // The simulator drops the connection in place of answering the write, so unlike an error status
  // this leaves no channel for cleaning up.
  sim_->control({{"op", "add_fault"}, {"fault", {{"request", "Write"}, {"action", "close"}, {"times", 1}}}});
  EXPECT_FALSE(install(kFennick).has_value());
  // The temporary file cannot be removed over a lost connection; the target is untouched.
  EXPECT_EQ(files("com.example.fennick")["/Documents/pairingFile.plist"], bytes);
  // The next delivery goes through and replaces whatever was left.
  ASSERT_TRUE(install(kFennick).has_value());
  // Now the whole map is compared again: after a complete delivery nothing but the target may
  // remain.
  EXPECT_EQ(files("com.example.fennick"),
            (std::map<std::string, std::string>{{"/Documents/pairingFile.plist", bytes}}));
}

TEST_F(Delivery, ARefusedVendDocumentsSendsNoFileRequest) {
  start();
  // Without a held file the delivery would stop at "create a pairing file first" and never reach
  // the refusal tested here.
  obtain();
  sim_->control({{"op", "requests"}, {"clear", true}});
  // The name and path are valid, but no app in start() has this bundle id, so the refusal comes
  // from the device.
  auto result = install({"Fennick", "com.example.missing", "pairingFile.plist"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(afc_requests(), 0u);
}

}  // namespace
