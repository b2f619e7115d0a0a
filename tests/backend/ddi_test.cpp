// The Developer Disk Image mount against the device simulator and the stand-in signing service on loopback, with
// small synthetic disk image files whose build manifest matches the simulated device.
#include "backend/ddi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/settings.h"
#include "backend/tunnel.h"
#include "platform/plist/base64.h"
#include "quorlet/plist_text.h"
#include "quorlet/provider.h"
#include "support/devsim_route.h"
#include "support/devsim_suite.h"
#include "support/run_until_done.h"
#include "support/scoped_env.h"
#include "support/sha384.h"
#include "support/tss_service.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;
using quorlet::Result;
using tallowick::backend::TextResult;
using tallowick::backend::ddi::mount_developer_disk_image;
using tallowick::backend::device_map::DeviceRoute;
using testsupport::sha384;

// SetUp does not take away the manifest a device keeps after its first mount, so a test that
// expects the signing path needs a device no other test mounts; this one and kServiceTls belong to
// DeviceWithoutManifestGetsTicketFromSigningService.
constexpr const char* kNoManifest = "00008120-000000000000D001";
// Starts out holding a manifest, so its mounts never ask the signing service and tests can share
// it in any order.
constexpr const char* kHasManifest = "00008120-000000000000D002";
constexpr const char* kServiceTls = "00008120-000000000000D003";
// Mounted by one test only, so it still holds no manifest whatever ran before.
constexpr const char* kOrderNoManifest = "00008120-000000000000D004";
constexpr const char* kTunnelManifest = "00008120-000000000000D005";
// Holds no manifest, and the signing service its mounts ask cannot be reached.
constexpr const char* kNoManifestNoService = "00008120-000000000000D006";
// The same six bytes as the Data{'t', 'i', 'c', 'k', 'e', 't'} in config() and in the ReceiveBytes
// check; all of them have to change together.
constexpr const char* kTicketHex = "7469636b6574";  // "ticket"

Data image_bytes() {
  // Four whole upload pieces and a short one, so piece boundaries are crossed.
  Data image(4 * 65536 + 4608);
  // Mixing in the higher bits makes neighbouring pieces differ: offset 0 holds 0x00 and offset
  // 65536 holds 0x80. The pattern repeats after 131072 bytes.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  return image;
}

// The parentheses select the count-and-value constructor: 1895 bytes, each 0x3C. Braces would list
// the elements, as in Data{1, 2}.
const Data kTrustCache(1895, 0x3C);

// An identity for the simulated device's BoardId 12 and ChipID 0x8120, with a rule that holds.
Data build_manifest() {
  // The first identity has the right chip but board 0x0A, which is 10, and an empty Manifest.
  // Matching on the chip alone would pick it, so only a match on both IDs reaches board 0x0C,
  // which is 12. The IDs are hex strings, while the device's are numbers.
  const Dictionary manifest{
      {"BuildIdentities",
       Array{Value(Dictionary{{"ApBoardID", "0x0A"}, {"ApChipID", "0x8120"}, {"Manifest", Dictionary{}}}),
             Value(Dictionary{
                 {"ApBoardID", "0x0C"},
                 {"ApChipID", "0x8120"},
                 {"Manifest",
                  Dictionary{
                      {"LoadableTrustCache",
                       Dictionary{{"Digest", Data{1, 2}},
                                  {"Info", Dictionary{{"RestoreRequestRules",
                                                       Array{Value(Dictionary{
                                                           {"Conditions", Dictionary{{"ApRawProductionMode", true}}},
                                                           {"Actions", Dictionary{{"EPRO", true}}}})}}}},
                                  {"Trusted", true}}},
                      {"PersonalizedDMG", Dictionary{{"Digest", Data{3}}, {"Info", Dictionary{}}, {"Trusted", true}}},
                  }}})}}};
  return *quorlet::plist_to_xml_bytes(Value(manifest));
}

// The simulator's JSON form for plist data, used both to configure devices and to compare recorded
// requests. The double braces build an object with one member: bytes 1, 2, 3 become {"$data":
// "AQID"}.
json data_json(const Data& bytes) { return {{"$data", platform::plist::base64_encode(bytes)}}; }

// Mounts against one simulator that outlives each test, while the signing service, the environment
// overrides and the image folder are made anew per test. What a test changes on a device stays
// unless SetUp resets it; faults, mounted images and the request log are reset, stored manifests
// and changed values are not.
class DdiMount : public testsupport::DevSimSuite<DdiMount> {
 public:
  // Devices given a "ticket" start without a manifest, and those given a "manifest" answer the
  // manifest query with these bytes. kServiceTls repeats the ticket case with the image mounter
  // listed under service_ssl. kNoManifestNoService has no personalization entry and answers the
  // query with MissingManifest.
  static json config() {
    return {
        {"devices",
         {
             {{"udid", kNoManifest}, {"personalization", {{"ticket", data_json(Data{'t', 'i', 'c', 'k', 'e', 't'})}}}},
             {{"udid", kHasManifest}, {"personalization", {{"manifest", data_json(Data{0xDE, 0xAD, 0xBE, 0xEF})}}}},
             {{"udid", kServiceTls},
              {"service_ssl", {"com.apple.mobile.mobile_image_mounter"}},
              {"personalization", {{"ticket", data_json(Data{'t', 'i', 'c', 'k', 'e', 't'})}}}},
             {{"udid", kOrderNoManifest},
              {"personalization", {{"ticket", data_json(Data{'t', 'i', 'c', 'k', 'e', 't'})}}}},
             {{"udid", kTunnelManifest}, {"personalization", {{"manifest", data_json(Data{0xDE, 0xAD, 0xBE, 0xEF})}}}},
             {{"udid", kNoManifestNoService}},
         }},
    };
  }

 protected:
  // Writes a complete set of files for every test, so one that deletes a file does not affect the
  // next. The process ID in the path keeps test processes running side by side out of each other's
  // folders.
  void SetUp() override {
    data_home_ = fs::temp_directory_path() / fmt::format("ddi-test-{}", ::getpid());
    folder_ = data_home_ / "tallowick" / "DeveloperDiskImage";
    // The mount is handed this list directly, so these tests do not depend on XDG_DATA_HOME or
    // HOME.
    folders_ = {folder_};
    fs::create_directories(folder_);
    write(folder_ / "Image.dmg", image_);
    write(folder_ / "Image.dmg.trustcache", kTrustCache);
    write(folder_ / "BuildManifest.plist", build_manifest());
    // Faults live in the shared simulator, and one that a test did not use up would strike the
    // next test.
    control({{"op", "clear_faults"}});
    // A device refuses a second image at a mount path in use: every test starts with nothing mounted.
    for (const char* udid :
         {kNoManifest, kHasManifest, kServiceTls, kOrderNoManifest, kTunnelManifest, kNoManifestNoService})
      control({{"op", "set_images"}, {"udid", udid}, {"images", json::array()}});
    // The tests compare whole request sequences, so the log has to start empty.
    control({{"op", "requests"}, {"clear", true}});
  }
  void TearDown() override { fs::remove_all(data_home_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on to read it.
  static void write(const fs::path& path, const Data& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static quorlet::UsbmuxdProvider provider(const std::string& udid) {
    return testsupport::usbmuxd_route(*sim_, udid, "ddi-test");
  }

  // The image mounter's requests (and the recorded upload) in arrival order.
  static std::vector<json> mounter_requests(const std::string& udid) {
    std::vector<json> out;
    const json requests = control({{"op", "requests"}, {"udid", udid}, {"service", "image_mounter"}})["requests"];
    for (const auto& r : requests) out.push_back(r);
    return out;
  }
  // Reduces the requests to their names in order, so that one comparison catches a missing, extra
  // or swapped request.
  static std::vector<std::string> commands(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["request"]);
    return out;
  }

  // Runs one coroutine to its end on an event loop of its own, with a limit of 60 seconds. The
  // callable stays alive in the parameter until then, which matters because a lambda coroutine
  // reads its captures from the lambda object. Capturing the caller's locals by reference is fine
  // for the same reason: run does not return before the body is done.
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    return testsupport::run_until_done(io, body(), std::chrono::seconds(60));
  }

  // The signing address is read from tss_origin_ at the call, so a test can point it elsewhere
  // before mounting.
  TextResult<void> mount(const std::string& udid) {
    const DeviceRoute route{DeviceRoute::Usbmuxd{provider(udid), false, std::nullopt}};
    return run<TextResult<void>>([&] { return mount_developer_disk_image(route, folders_, tss_origin_); });
  }

  // The mount through a CoreDeviceProxy tunnel opened for it, which closes when the mount is done.
  TextResult<void> mount_through_tunnel(const std::string& udid) {
    const auto multiplexer = std::make_shared<const quorlet::UsbmuxdProvider>(provider(udid));
    return run<TextResult<void>>([&]() -> asio::awaitable<TextResult<void>> {
      // The tunnel is opened inside the coroutine, so it runs on the same event loop as the mount,
      // and the route stays in the coroutine's frame until the mount has answered.
      auto route = co_await tallowick::backend::tunnel::open_tunnel(multiplexer);
      if (!route) co_return std::unexpected(route.error().debug());
      // Without this check a plain usbmuxd route would let the mount succeed and the test pass
      // without a tunnel.
      if (!std::holds_alternative<DeviceRoute::Tunnel>(route->value)) co_return std::unexpected("not a tunnel route");
      co_return co_await mount_developer_disk_image(*route, folders_, tss_origin_);
    });
  }

  // Asks over a connection of its own, apart from any mount. The question itself appears in the
  // device's log as CopyDevices, so where a test calls this changes the sequence it has to expect.
  Result<platform::plist::Array> copy_devices(const std::string& udid) {
    const auto route = std::make_shared<const quorlet::UsbmuxdProvider>(provider(udid));
    return run<Result<platform::plist::Array>>([&]() -> asio::awaitable<Result<platform::plist::Array>> {
      auto client = co_await quorlet::services::ImageMounterClient::connect(route);
      if (!client) co_return error_of(client);
      co_return co_await client->copy_devices();
    });
  }

  testsupport::FakeSigningService service_{"success", kTicketHex};
  // Members are initialized in declaration order, so service_ must stay declared above this line.
  std::string tss_origin_ = service_.url();
  // A null value unsets the variable for the duration of the test. A proxy set in the environment
  // could otherwise take the requests meant for the signing service on loopback.
  testsupport::ScopedEnv no_proxy_{"http_proxy", nullptr};
  testsupport::ScopedEnv no_all_proxy_{"all_proxy", nullptr};
  testsupport::ScopedEnv no_upper_all_proxy_{"ALL_PROXY", nullptr};
  fs::path data_home_;
  fs::path folder_;
  std::vector<fs::path> folders_;  // where the mount looks for the files
  const Data image_ = image_bytes();
};

TEST(DiskImageFiles, FoldersAndTheFirstCompleteOne) {
  {
    testsupport::ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    const auto folders = tallowick::backend::settings::from_environment().disk_image_folders;
    ASSERT_EQ(folders.size(), 2u);
    // The folder beside the executable comes first, so a complete set there is preferred to the
    // one in the user's data folder.
    EXPECT_EQ(folders[0], fs::read_symlink("/proc/self/exe").parent_path() / "DeveloperDiskImage");
    EXPECT_EQ(folders[1], fs::path("/data/home/tallowick/DeveloperDiskImage"));
  }
  {
    // With XDG_DATA_HOME unset the path falls back to .local/share under HOME.
    testsupport::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    testsupport::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(tallowick::backend::settings::from_environment().disk_image_folders.at(1),
              fs::path("/home/someone/.local/share/tallowick/DeveloperDiskImage"));
  }

  const fs::path root = fs::temp_directory_path() / fmt::format("ddi-files-{}", ::getpid());
  const fs::path incomplete = root / "a", complete = root / "b", later = root / "c";
  for (const auto& dir : {incomplete, complete, later}) fs::create_directories(dir);
  const auto put = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  // This folder comes before the complete ones. Its lone image must not be combined with the other
  // files of a later folder, which is why the text differs from "image b".
  put(incomplete / "Image.dmg", "partial");
  // Both folders are complete but carry different tags, so reading "b" shows that the first
  // complete folder was taken and not the last.
  for (const auto& [dir, tag] : {std::pair{complete, std::string("b")}, std::pair{later, std::string("c")}}) {
    put(dir / "Image.dmg", "image " + tag);
    put(dir / "Image.dmg.trustcache", "cache " + tag);
    put(dir / "BuildManifest.plist", "manifest " + tag);
  }
  const std::vector<fs::path> folders{root / "missing", incomplete, complete, later};
  auto files = tallowick::backend::ddi::load_disk_image_files(folders);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(std::string(files->image.begin(), files->image.end()), "image b");
  EXPECT_EQ(std::string(files->trust_cache.begin(), files->trust_cache.end()), "cache b");
  EXPECT_EQ(std::string(files->build_manifest.begin(), files->build_manifest.end()), "manifest b");

  // A local file is not a device: the text says which files are missing and where they go, nothing more.
  const std::vector<fs::path> none{root / "missing", root / "absent"};
  EXPECT_EQ(tallowick::backend::ddi::load_disk_image_files(none).error(),
            "Developer Disk Image not found: put Image.dmg, Image.dmg.trustcache and BuildManifest.plist in " +
                (root / "missing").string() + " or " + (root / "absent").string());
  // A folder with some of the files is the one meant.
  const std::vector<fs::path> partly{root / "missing", incomplete};
  // The folder that does not exist is listed first, yet the text names the second one, since that
  // is where some files were found.
  EXPECT_EQ(tallowick::backend::ddi::load_disk_image_files(partly).error(),
            "Developer Disk Image incomplete: Image.dmg.trustcache and BuildManifest.plist missing in " +
                incomplete.string());
  // With two of the three files present the list shrinks to one name, without the "and".
  put(incomplete / "BuildManifest.plist", "manifest a");
  EXPECT_EQ(tallowick::backend::ddi::load_disk_image_files(partly).error(),
            "Developer Disk Image incomplete: Image.dmg.trustcache missing in " + incomplete.string());
  fs::remove_all(root);
}

// An image of several megabytes and an empty trust cache come back byte for byte.
TEST(DiskImageFiles, LargeAndEmptyFilesReadWhole) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("ddi-large-{}", ::getpid());
  fs::create_directories(folder);
  std::vector<std::uint8_t> image((3u << 20) + 12345);
  // The multiplication comes before the shift, so each byte is bits 11 to 18 of the product: byte
  // 0 is 0x00 and byte 1 is 0xEF. A piece lost or misplaced in reading would show in the
  // comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  std::ofstream(folder / "Image.dmg", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Opening the stream is enough to create the file. It has to exist: an empty trust cache counts
  // as present, an absent one makes the folder incomplete.
  std::ofstream(folder / "Image.dmg.trustcache", std::ios::binary);
  std::ofstream(folder / "BuildManifest.plist") << "manifest";
  const std::vector<fs::path> folders{folder};
  auto files = tallowick::backend::ddi::load_disk_image_files(folders);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_TRUE(files->image == image);
  EXPECT_TRUE(files->trust_cache.empty());
  EXPECT_EQ(std::string(files->build_manifest.begin(), files->build_manifest.end()), "manifest");
  fs::remove_all(folder);
}

// An image behind a FIFO, whose size is known only at its end, comes back whole.
TEST(DiskImageFiles, ImageFromAFifoIsReadToItsEnd) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("ddi-fifo-{}", ::getpid());
  fs::create_directories(folder);
  const fs::path fifo = folder / "Image.dmg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> image((3u << 20) + 12345);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  std::ofstream(folder / "Image.dmg.trustcache", std::ios::binary) << "cache";
  std::ofstream(folder / "BuildManifest.plist") << "manifest";
  // Opening a FIFO waits for the other end, so the writer needs a thread of its own and has to be
  // started before the load, which would otherwise wait forever.
  std::thread writer([&] {
    // A reader that stops early makes the write fail instead of ending the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // This affects only the writer thread, which is also where a failed write raises SIGPIPE. With
    // the signal blocked, write returns -1 and the loop below ends.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A write may take fewer bytes than it was offered, so each round continues where the last one
    // stopped. Closing the descriptor afterwards is what tells the reader that the image has
    // ended.
    for (std::size_t at = 0; at < image.size();) {
      const auto n = ::write(fd, image.data() + at, image.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const std::vector<fs::path> folders{folder};
  auto files = tallowick::backend::ddi::load_disk_image_files(folders);
  // Lets the writer go should the FIFO not have been opened.
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  // This comes before the assertions because a failed ASSERT returns from the test, and destroying
  // a thread that was not joined ends the whole process.
  writer.join();
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_TRUE(files->image == image);
  EXPECT_EQ(std::string(files->trust_cache.begin(), files->trust_cache.end()), "cache");
  fs::remove_all(folder);
}

TEST_F(DdiMount, DeviceWithoutManifestGetsTicketFromSigningService) {
  for (const char* udid : {kNoManifest, kServiceTls}) {
    SCOPED_TRACE(udid);
    control({{"op", "set_images"}, {"udid", udid}, {"images", json::array()}});
    control({{"op", "requests"}, {"clear", true}});
    // This question is the CopyDevices at index 0 of the log read below. The mount's own requests
    // therefore start at index 1: the manifest query is 1, ReceiveBytes 4, ImageBytes 5 and
    // MountImage 6.
    ASSERT_TRUE(copy_devices(udid)->empty());

    auto mounted = mount(udid);
    ASSERT_TRUE(mounted.has_value()) << mounted.error();

    const auto requests = mounter_requests(udid);
    EXPECT_EQ(commands(requests), (std::vector<std::string>{"CopyDevices", "QueryPersonalizationManifest",
                                                            "QueryPersonalizationIdentifiers", "QueryNonce",
                                                            "ReceiveBytes", "ImageBytes", "MountImage"}));
    const json& query = requests.at(1)["message"];
    // The device is asked for a manifest by the SHA-384 digest of the image, not by a name or
    // version.
    EXPECT_EQ(query["ImageSignature"], data_json(sha384(image_)));
    const json& receive = requests.at(4)["message"];
    EXPECT_EQ(receive["ImageType"], "Personalized");
    EXPECT_EQ(receive["ImageSize"], image_.size());
    // With no manifest on the device, the signature sent is the ticket the signing service
    // returned.
    EXPECT_EQ(receive["ImageSignature"], data_json(Data{'t', 'i', 'c', 'k', 'e', 't'}));
    // This entry is the simulator's record of the upload. Its length and digest together show that
    // all five pieces arrived, in order.
    EXPECT_EQ(requests.at(5)["message"]["Length"], image_.size());
    EXPECT_EQ(requests.at(5)["message"]["SHA384"], data_json(sha384(image_)));
    const json& mount_request = requests.at(6)["message"];
    EXPECT_EQ(mount_request["ImageTrustCache"], data_json(kTrustCache));
    EXPECT_FALSE(mount_request.contains("ImageInfoPlist"));

    // Taking this request out of the service's queue also matters for the end of the loop, where
    // the queue has to be empty.
    const json seen = service_.next_request();
    EXPECT_TRUE(seen["problems"].empty()) << seen.dump();
    EXPECT_EQ(seen["keys"].back(), "PersonalizedDMG");

    // The device now reports the image as mounted.
    auto images = copy_devices(udid);
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ(images->size(), 1u);

    // It keeps the manifest, so a mount after the image was taken off again needs no signing service.
    control({{"op", "set_images"}, {"udid", udid}, {"images", json::array()}});
    ASSERT_TRUE(mount(udid).has_value());
    // Waits 200 ms for a request; null means that none came.
    EXPECT_TRUE(service_.next_request(std::chrono::milliseconds(200)).is_null());
  }
}

// Covers the order across connections, which the image mounter's log alone cannot show: when
// lockdown sessions are opened, when the chip ID is read, and when the mounter is opened again.
TEST_F(DdiMount, DeviceSeesTheStepsInOrder) {
  // Lockdown requests that open a connection or read a value, and every image mounter request.
  const auto steps = [](const std::string& udid) {
    std::vector<std::string> out;
    const json requests = control({{"op", "requests"}, {"udid", udid}})["requests"];
    for (const auto& r : requests) {
      const std::string kind = r["request"];
      if (r["service"] == "image_mounter") {
        out.push_back(kind);
      } else if (r["service"] == "lockdown" && (kind == "StartSession" || kind == "StartService")) {
        out.push_back(kind);
      } else if (r["service"] == "lockdown" && kind == "GetValue" && r["message"].value("Key", "") == "UniqueChipID") {
        out.push_back("GetValue UniqueChipID");
      }
    }
    return out;
  };
  // Each list is one lockdown session. Reading the chip ID takes a session separate from the one
  // that started the image mounter.
  const std::vector<std::string> open_mounter{"StartSession", "StartService"};
  const std::vector<std::string> chip_id{"StartSession", "GetValue UniqueChipID"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  ASSERT_TRUE(mount(kHasManifest).has_value());
  // The mounter is opened before the chip ID is read, and the one mounter connection then serves
  // all four requests: 2 + 2 + 4 steps.
  EXPECT_EQ(
      steps(kHasManifest),
      join({open_mounter, chip_id, {"QueryPersonalizationManifest", "ReceiveBytes", "ImageBytes", "MountImage"}}));

  ASSERT_TRUE(mount(kOrderNoManifest).has_value());
  // After the device has refused the manifest query, the mounter is opened a second time and the
  // remaining five requests follow: 2 + 2 + 1 + 2 + 5 steps. The signing request goes to the
  // service and not to the device, so it leaves no entry here, though the ticket must be in hand
  // before ReceiveBytes.
  EXPECT_EQ(steps(kOrderNoManifest),
            join({open_mounter,
                  chip_id,
                  {"QueryPersonalizationManifest"},
                  open_mounter,
                  {"QueryPersonalizationIdentifiers", "QueryNonce", "ReceiveBytes", "ImageBytes", "MountImage"}}));
}

TEST_F(DdiMount, DeviceManifestIsUsedAsTheSignature) {
  auto mounted = mount(kHasManifest);
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  const auto requests = mounter_requests(kHasManifest);
  EXPECT_EQ(commands(requests),
            (std::vector<std::string>{"QueryPersonalizationManifest", "ReceiveBytes", "ImageBytes", "MountImage"}));
  // The manifest bytes have to appear in both places, when the upload is announced (index 1) and
  // when the image is mounted (index 3).
  EXPECT_EQ(requests.at(1)["message"]["ImageSignature"], data_json(Data{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(requests.at(3)["message"]["ImageSignature"], data_json(Data{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(service_.next_request(std::chrono::milliseconds(200)).is_null());
}

TEST_F(DdiMount, ThroughATunnelTheShimsMountTheImage) {
  // A simulator that does not report "tunnels" at all counts as having none, and the test is
  // skipped rather than failed.
  if (!sim_->ready().value("tunnels", false))
    GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
  auto mounted = mount_through_tunnel(kTunnelManifest);
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  const auto requests = mounter_requests(kTunnelManifest);
  EXPECT_EQ(commands(requests),
            (std::vector<std::string>{"QueryPersonalizationManifest", "ReceiveBytes", "ImageBytes", "MountImage"}));
  // Every service but the tunnel itself was reached through the tunnel's RSD door.
  const json checkins =
      control({{"op", "requests"}, {"udid", kTunnelManifest}, {"service", "rsd_checkin"}})["requests"];
  EXPECT_GE(checkins.size(), 2u);
  const json started = control({{"op", "requests"}, {"udid", kTunnelManifest}, {"service", "lockdown"}})["requests"];
  // Other lockdown requests may appear in the log; only StartService is restricted, because any
  // other service started this way would have bypassed the tunnel.
  for (const auto& r : started) {
    if (r["request"] == "StartService") {
      EXPECT_EQ(r["message"]["Service"], "com.apple.internal.devicecompute.CoreDeviceProxy") << r.dump();
    }
  }
  // Has to come after the lockdown log was read: this goes over plain usbmuxd and starts the image
  // mounter through lockdown, which the loop above would reject.
  const auto copied = copy_devices(kTunnelManifest);
  ASSERT_TRUE(copied.has_value()) << copied.error().debug();
  EXPECT_EQ(copied->size(), 1u);
}

TEST_F(DdiMount, MissingFilesNameTheFolder) {
  fs::remove(folder_ / "Image.dmg.trustcache");
  auto mounted = mount(kHasManifest);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_EQ(mounted.error(), "Developer Disk Image incomplete: Image.dmg.trustcache missing in " + folder_.string());
  // The files are loaded before the image mounter is asked anything, so a local mistake leaves no
  // request on the device.
  EXPECT_EQ(commands(mounter_requests(kHasManifest)), std::vector<std::string>{});
}

TEST_F(DdiMount, UniqueChipIdMustBeAnUnsignedInteger) {
  const std::string udid = kHasManifest;
  // The simulator is shared with the other tests, so the value is kept here and put back after the
  // loop.
  const json original = control({{"op", "get_value"}, {"udid", udid}, {"key", "UniqueChipID"}})["value"];
  // A string of digits must not be converted, and -5 must not wrap round to a huge unsigned
  // number.
  for (const json& value : {json("123"), json(-5)}) {
    SCOPED_TRACE(value.dump());
    control({{"op", "set_value"}, {"udid", udid}, {"key", "UniqueChipID"}, {"value", value}});
    auto mounted = mount(udid);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mounted.error(), "unexpected response from device: UniqueChipID not an integer");
  }
  control({{"op", "set_value"}, {"udid", udid}, {"key", "UniqueChipID"}, {"value", original}});
  // Covers both mounts above: the chip ID is checked before the first image mounter request.
  EXPECT_EQ(commands(mounter_requests(udid)), std::vector<std::string>{});

  // The largest 64-bit value does not fit a signed integer and must still be accepted. Should the
  // call fail, value_or gives 0 and the comparison fails.
  EXPECT_EQ(tallowick::backend::ddi::unique_chip_id(Value(std::uint64_t{~0ull})).value_or(0), ~0ull);
}

TEST_F(DdiMount, DeviceFailuresEndTheMount) {
  // One failing step and what must follow from it: the error text, and the requests up to and
  // including the failing one. The list shows that nothing is sent afterwards, so a refused
  // ReceiveBytes means no ImageBytes.
  struct Case {
    const char* name;
    json fault;
    std::string error;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"MountImage error after the whole upload",
       {{"request", "MountImage"}, {"action", "reply"}, {"reply", {{"Error", "DeviceLocked"}}}},
       "device locked",
       {"QueryPersonalizationManifest", "ReceiveBytes", "ImageBytes", "MountImage"}},
      {"upload not acknowledged",
       {{"request", "ReceiveBytes"}, {"action", "reply"}, {"reply", {{"Status", "Busy"}}}},
       "unexpected response from device: expected ReceiveBytesAck Status in upload response",
       {"QueryPersonalizationManifest", "ReceiveBytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control({{"op", "clear_faults"}});
    control({{"op", "requests"}, {"clear", true}});
    json fault = c.fault;
    fault["udid"] = kHasManifest;
    // The fault answers a single request, so a repeated attempt would get through, and the test
    // would notice it by the mount succeeding.
    fault["times"] = 1;
    control({{"op", "add_fault"}, {"fault", fault}});
    auto mounted = mount(kHasManifest);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mounted.error(), c.error);
    EXPECT_EQ(commands(mounter_requests(kHasManifest)), c.commands);
  }
}

// When the device holds no manifest and the signing service fails too, the text names both: the device's answer
// is why the service was asked.
TEST_F(DdiMount, ASigningServiceFailureSaysWhatTheDeviceAnswered) {
  struct Case {
    const char* name;
    json fault;  // on the manifest query
    std::string device_answer;
  };
  // A null fault leaves the device to give its own MissingManifest answer. In the second case the
  // connection is closed without an answer, and the mount must still go on to the signing service.
  // The answers are only the start of the device's text, hence the backquote left open.
  const std::vector<Case> cases = {
      {"no manifest", json(), "unknown error `MissingManifest"},
      {"query dropped", {{"request", "QueryPersonalizationManifest"}, {"action", "close"}}, "device socket io failed"},
  };
  // Changes this test's fixture object only; the next test gets a new one with the service's
  // address.
  tss_origin_ = "http://127.0.0.1:9";  // nothing listens there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control({{"op", "clear_faults"}});
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["udid"] = kNoManifestNoService;
      control({{"op", "add_fault"}, {"fault", fault}});
    }
    auto mounted = mount(kNoManifestNoService);
    ASSERT_FALSE(mounted.has_value());
    // The device's answer is matched from the start of the text and the signing failure further
    // in, which leaves the details after each of them free to vary.
    const std::string expected_start = "the device gave no personalization manifest (" + c.device_answer;
    EXPECT_TRUE(mounted.error().starts_with(expected_start)) << mounted.error();
    EXPECT_NE(mounted.error().find("), and getting one from the signing service failed: http request failed: "),
              std::string::npos)
        << mounted.error();
  }
}

}  // namespace
