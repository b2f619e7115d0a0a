// Selecting a device against the simulated device: the status rows in order, the Wi-Fi debugging switch, the
// Developer Disk Image mount when none is mounted, and failures that fill only their own row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "backend/error_text.h"
#include "platform/plist/base64.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/hex.h"
#include "support/sha384.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using testsupport::wait_until_listed;
using Status = FrontendEvent::DeviceStatus;

constexpr const char* kUdid = "00008110-0000000000000A01";

nlohmann::json device(const std::string& connection = "USB") {
  return {{"udid", kUdid}, {"name", "phone"}, {"connection", connection}};
}

std::string key_of(const std::string& connection) {
  return (connection == "USB" ? "usb:" : "net:") + std::string(kUdid);
}

// The first `expected` status events for the key after selecting it.
std::vector<Status> rows_after_select(BackendHarness& backend, const std::string& key, std::size_t expected) {
  std::vector<Status> rows;
  backend.send(BackendCommand::SelectDevice{key});
  while (rows.size() < expected) {
    auto row = backend.wait_for<Status>([&](const Status& s) { return s.key == key; }, 20s);
    if (!row) break;
    rows.push_back(*row);
  }
  return rows;
}

std::vector<StatusRow> kinds(const std::vector<Status>& rows) {
  std::vector<StatusRow> out;
  for (const auto& r : rows) out.push_back(r.row);
  return out;
}

std::size_t status_events(const BackendHarness& backend, const std::string& key) {
  return std::count_if(backend.events().begin(), backend.events().end(), [&](const FrontendEvent& e) {
    const auto* s = std::get_if<Status>(&e.value);
    return s && s->key == key;
  });
}

// The rows of a selected USB device in order, and with the image row again when a mount is tried.
const std::vector<StatusRow> kUsbRows = {StatusRow::DeveloperMode, StatusRow::DeveloperImage,
                                         StatusRow::WirelessDebugging};
const std::vector<StatusRow> kUsbRowsAndMount = {StatusRow::DeveloperMode, StatusRow::DeveloperImage,
                                                 StatusRow::WirelessDebugging, StatusRow::DeveloperImage};

// The simulator with `config`, the backend against it and the device listed on its `connection`; the disk image
// files are looked for in `data_home` when it is given.
struct ListedDevice {
  ListedDevice(const nlohmann::json& config, const std::string& connection,
               const std::optional<std::filesystem::path>& data_home = std::nullopt)
      : sim(DevSim::start(config)), backend(sim->usbmuxd_address(), data_home), key(key_of(connection)) {
    wait_until_listed(backend, key);
  }

  // The first `expected` status rows after selecting the device.
  std::vector<Status> select(std::size_t expected) { return rows_after_select(backend, key, expected); }

  std::unique_ptr<DevSim> sim;
  BackendHarness backend;
  const std::string key;
};

platform::plist::Data synthetic_image() {
  platform::plist::Data bytes(3 * 65536 + 777);  // more than one upload piece, and a short last one
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return bytes;
}

// A small synthetic Developer Disk Image in a temporary data folder, removed at the end.
struct DiskImageInDataFolder {
  std::filesystem::path data_home =
      std::filesystem::temp_directory_path() / fmt::format("select-disk-image-{}", ::getpid());
  std::filesystem::path folder = data_home / "tallowick" / "DeveloperDiskImage";
  platform::plist::Data image = synthetic_image();
  platform::plist::Data trust_cache = platform::plist::Data(512, 0x5A);

  DiskImageInDataFolder() {
    std::filesystem::create_directories(folder);
    write("Image.dmg", image);
    write("Image.dmg.trustcache", trust_cache);
    // An empty dictionary: read only when a device holds no manifest, and no signing request gets that far here.
    const std::string manifest = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>)";
    write("BuildManifest.plist", platform::plist::Data(manifest.begin(), manifest.end()));
  }
  ~DiskImageInDataFolder() { std::filesystem::remove_all(data_home); }
  void write(const char* name, const platform::plist::Data& bytes) const {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

nlohmann::json data_json(const platform::plist::Data& bytes) {
  return {{"$data", platform::plist::base64_encode(bytes)}};
}

TEST(SelectDevice, UsbDeviceWithoutImageGetsRowsInOrderAndAMount) {
  const platform::plist::Data manifest{0x4D, 0x41, 0x4E};
  auto d = device();
  // The device holds its manifest and accepts only an upload with exactly these bytes.
  d["personalization"] = {{"manifest", data_json(manifest)},
                          {"image_sha384", testsupport::hex_text(testsupport::sha384(synthetic_image()))}};
  const DiskImageInDataFolder files;
  ListedDevice phone({{"devices", {d}}}, "USB", files.data_home);

  auto rows = phone.select(4);
  ASSERT_EQ(kinds(rows), kUsbRowsAndMount);
  EXPECT_EQ(rows[0].value, TextResult<bool>(true));
  EXPECT_EQ(rows[1].value, TextResult<bool>(false));
  EXPECT_EQ(rows[2].value, TextResult<bool>(true));
  EXPECT_EQ(rows[3].value, TextResult<bool>(true)) << rows[3].value.error();
  phone.backend.collect_for(300ms);
  EXPECT_EQ(status_events(phone.backend, phone.key), 4u);

  auto wifi = phone.sim->control({{"op", "get_value"},
                                  {"udid", kUdid},
                                  {"key", "EnableWifiDebugging"},
                                  {"domain", "com.apple.mobile.wireless_lockdown"}});
  EXPECT_EQ(wifi["value"], true);

  // What the device received: the whole image, signed with its manifest, and the trust cache.
  const auto requests =
      phone.sim->control({{"op", "requests"}, {"udid", kUdid}, {"service", "image_mounter"}})["requests"];
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& r : requests) by_name[r["request"]] = r["message"];
  ASSERT_TRUE(by_name.contains("ImageBytes")) << requests.dump();
  EXPECT_EQ(by_name["ImageBytes"]["Length"], files.image.size());
  EXPECT_EQ(by_name["ImageBytes"]["SHA384"], data_json(testsupport::sha384(files.image)));
  EXPECT_EQ(by_name["MountImage"]["ImageSignature"], data_json(manifest));
  EXPECT_EQ(by_name["MountImage"]["ImageTrustCache"], data_json(files.trust_cache));
  // Selected again, the device lists the image and nothing is mounted twice.
  auto again = phone.select(3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].value, TextResult<bool>(true));
}

TEST(SelectDevice, MissingImageFilesSayWhichAndWhere) {
  auto sim = DevSim::start({{"devices", {device()}}});
  // The harness's own data folder is empty.
  const auto settings = testsupport::test_settings(sim->usbmuxd_address());
  ASSERT_EQ(settings.disk_image_folders.size(), 1u);
  const auto folder = settings.disk_image_folders.front();
  BackendHarness backend(settings);
  const auto key = key_of("USB");
  wait_until_listed(backend, key);

  auto rows = rows_after_select(backend, key, 4);
  ASSERT_EQ(rows.size(), 4u);
  // A local file is not a device socket: no "device socket io failed" in front.
  const std::string text = rows[3].value.error();
  EXPECT_EQ(text, "Developer Disk Image not found: put Image.dmg, Image.dmg.trustcache and BuildManifest.plist in " +
                      folder.string());
}

TEST(SelectDevice, NetworkDeviceWithAnImageGetsTwoRowsAndNoMount) {
  auto d = device("Network");
  d["images"] = nlohmann::json::array({{{"ImageType", "Developer"}}});
  ListedDevice tv({{"devices", {d}}}, "Network");
  tv.sim->control({{"op", "requests"}, {"clear", true}});

  auto rows = tv.select(2);
  ASSERT_EQ(kinds(rows), (std::vector<StatusRow>{StatusRow::DeveloperMode, StatusRow::DeveloperImage}));
  EXPECT_EQ(rows[0].value, TextResult<bool>(true));
  EXPECT_EQ(rows[1].value, TextResult<bool>(true));
  tv.backend.collect_for(500ms);
  EXPECT_EQ(status_events(tv.backend, tv.key), 2u);
  auto setters = tv.sim->control({{"op", "requests"}, {"request", "SetValue"}});
  EXPECT_TRUE(setters["requests"].empty());
  auto mounts = tv.sim->control({{"op", "requests"}, {"service", "mobile_image_mounter"}});
  for (const auto& r : mounts["requests"]) EXPECT_EQ(r["request"], "CopyDevices");
}

TEST(SelectDevice, WithDeveloperModeOffTheMountIsTriedAndTheDeviceRefusesIt) {
  auto d = device();
  d["personalization"] = {{"manifest", data_json(platform::plist::Data{0x4D})}};
  d["values"] = {{"com.apple.security.mac.amfi", {{"DeveloperModeStatus", false}}}};
  const DiskImageInDataFolder files;
  ListedDevice phone({{"devices", {d}}}, "USB", files.data_home);

  auto rows = phone.select(4);
  ASSERT_EQ(kinds(rows), kUsbRowsAndMount);
  EXPECT_EQ(rows[0].value, TextResult<bool>(false));
  EXPECT_EQ(rows[1].value, TextResult<bool>(false));
  EXPECT_EQ(rows[3].value, TextResult<bool>(std::unexpected("Developer mode is not enabled")));
  auto mounts = phone.sim->control({{"op", "requests"}, {"request", "MountImage"}});
  EXPECT_EQ(mounts["requests"].size(), 1u);  // the mount went as far as the device's refusal
}

TEST(SelectDevice, ADeviceBefore17RefusesThePersonalisedMountInItsImageRow) {
  // Disk image files are there, so the mount reaches the device, which takes only Developer images.
  auto d = device("Network");
  d["product_version"] = "16.7.2";
  const DiskImageInDataFolder files;
  ListedDevice tv({{"devices", {d}}}, "Network", files.data_home);

  auto rows = tv.select(3);
  ASSERT_EQ(kinds(rows),
            (std::vector<StatusRow>{StatusRow::DeveloperMode, StatusRow::DeveloperImage, StatusRow::DeveloperImage}));
  EXPECT_EQ(rows[1].value, TextResult<bool>(false));
  ASSERT_FALSE(rows[2].value.has_value());
  EXPECT_NE(rows[2].value.error().find("UnsupportedImageType"), std::string::npos) << rows[2].value.error();
  auto uploads = tv.sim->control({{"op", "requests"}, {"request", "ReceiveBytes"}});
  EXPECT_TRUE(uploads["requests"].empty());
}

struct RowFault {
  const char* name;
  nlohmann::json fault;  // injected into the simulator
  StatusRow failing;     // the only row that shows a failure
  std::vector<StatusRow> rows;
};

class SelectDeviceFaults : public ::testing::TestWithParam<RowFault> {};

TEST_P(SelectDeviceFaults, EachFailureFillsOnlyItsOwnRow) {
  const auto& param = GetParam();
  ListedDevice phone({{"devices", {device()}}}, "USB");
  phone.sim->control({{"op", "add_fault"}, {"fault", param.fault}});

  auto rows = phone.select(param.rows.size());
  ASSERT_EQ(kinds(rows), param.rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool last_image_row = rows[i].row == StatusRow::DeveloperImage && i + 1 == rows.size() && i > 1;
    if (rows[i].row == param.failing && !last_image_row) {
      EXPECT_FALSE(rows[i].value.has_value()) << i;
    } else if (!last_image_row) {
      EXPECT_TRUE(rows[i].value.has_value()) << i << ": " << rows[i].value.error();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectDeviceFaults,
    ::testing::Values(RowFault{"DeveloperMode",
                               {{"request", "GetValue"},
                                {"match", {{"Key", "DeveloperModeStatus"}}},
                                {"action", "error"},
                                {"error", "MissingValue"}},
                               StatusRow::DeveloperMode,
                               kUsbRowsAndMount},
                      RowFault{"ImageQueryWithoutEntryList",
                               {{"request", "CopyDevices"}, {"action", "reply"}, {"reply", {{"Status", "Complete"}}}},
                               StatusRow::DeveloperImage,
                               kUsbRows},
                      RowFault{"WifiDebugging",
                               {{"request", "SetValue"}, {"action", "error"}, {"error", "SessionInactive"}},
                               StatusRow::WirelessDebugging,
                               kUsbRowsAndMount}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectDevice, TheFailureTextsOfTheRows) {
  auto d = device();
  d["values"] = {{"com.apple.security.mac.amfi", {{"DeveloperModeStatus", "yes"}}}};
  ListedDevice phone(
      {{"devices", {d}},
       {"faults", {{{"request", "CopyDevices"}, {"action", "reply"}, {"reply", {{"EntryList", "none"}}}}}}},
      "USB");

  auto rows = phone.select(3);
  ASSERT_EQ(kinds(rows), kUsbRows);
  EXPECT_EQ(rows[0].value,
            TextResult<bool>(std::unexpected("unexpected response from device: DeveloperModeStatus not a boolean")));
  EXPECT_EQ(rows[1].value, TextResult<bool>(std::unexpected(
                               "unexpected response from device: missing EntryList array in CopyDevices response")));
  EXPECT_EQ(rows[2].value, TextResult<bool>(true));
  phone.backend.collect_for(500ms);
  EXPECT_EQ(status_events(phone.backend, phone.key), 3u);  // a failed image query never leads to a mount
}

TEST(SelectDevice, ASecondSelectionReusesTheRouteAndAnUnknownKeyIsNotFound) {
  auto d = device();
  d["images"] = nlohmann::json::array({{{"ImageType", "Developer"}}});
  ListedDevice phone({{"devices", {d}}}, "USB");
  for (int round = 0; round < 2; ++round) EXPECT_EQ(kinds(phone.select(3)), kUsbRows);
  phone.backend.send(BackendCommand::SelectDevice{"usb:nobody"});
  auto missing = phone.backend.wait_for<Status>([](const Status& s) { return s.key == "usb:nobody"; });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->value, TextResult<bool>(std::unexpected("device not found")));
}

}  // namespace
