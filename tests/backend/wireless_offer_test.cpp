// Offering this computer for pairing, through the backend's commands: devsim's controller (written apart from ours)
// connects to the offered port and types the code the dialog shows; one job at a time; cancel closes everything.
// The advertisement itself is checked from another network namespace with python3-zeroconf and avahi-browse.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "backend/host_label.h"
#include "support/backend_harness.h"
#include "support/netns_fixture.h"
#include "support/rp_devsim_peer.h"
#include "support/subprocess.h"
#include "support/wifi_backend.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::lists;
using testsupport::Subprocess;
using Wireless = FrontendEvent::Wireless;
namespace fs = std::filesystem;

constexpr const char* kUdid = "00008030-001122334455";
constexpr const char* kKey = "rp:00008030-001122334455";
// Begins with the dot that follows the instance name, so an identifier with this appended is the
// full advertised name. The tests use it both to build that name and to cut the identifier out of
// it.
constexpr const char* kService = "._remotepairing-pairable-host._tcp.local.";

// One advertisement as read back from the log, which is how the tests learn the port.
struct Advertised {
  std::string full_name;
  std::uint16_t port = 0;
};

// The advertisements the backend has logged so far, oldest first.
std::vector<Advertised> advertised() {
  // The tests depend on the wording of this log line: if the backend words it differently, nothing
  // matches and offer() fails. The pattern is static so that it is compiled once.
  static const std::regex line("tallowick::backend::wireless: advertising (\\S+) on port (\\d+)$");
  std::vector<Advertised> out;
  for (const auto& text : testsupport::captured_log_lines()) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      out.push_back({m[1].str(), static_cast<std::uint16_t>(std::stoi(m[2].str()))});
  }
  return out;
}

// Adds to the shared Wi-Fi backend the two things these tests repeat: making an offer, and
// watching for statuses over a stretch of time.
struct Backend : testsupport::WifiBackend {
  using WifiBackend::WifiBackend;

  // Sends the offer and waits until it is advertised; the port it listens on.
  std::uint16_t offer() {
    // Taken before the command is sent, so that advertisements already in the log are not mistaken
    // for this one.
    const std::size_t before = advertised().size();
    backend.send(BackendCommand::OfferWirelessPairing{});
    auto status = next_status();
    EXPECT_EQ(status, std::optional<WirelessStatus>(WirelessStatus::Offering{host_label()}));
    const auto now = advertised();
    // Exactly one new line is expected; a second advertisement for the same offer would fail here.
    EXPECT_EQ(now.size(), before + 1);
    return now.empty() ? 0 : now.back().port;
  }
  // Collects the statuses that arrive within the duration. It waits the whole time, so an empty
  // result means that nothing was reported, which is how the tests check for silence.
  std::vector<WirelessStatus> statuses_for(std::chrono::milliseconds duration) {
    const std::size_t before = backend.events().size();
    const auto& all = backend.collect_for(duration);
    std::vector<WirelessStatus> out;
    // Starts past the events already held: with five before and seven after, those at index 5 and
    // 6 are looked at.
    for (std::size_t i = before; i < all.size(); ++i) {
      if (const auto* w = std::get_if<Wireless>(&all[i].value)) out.push_back(w->status);
    }
    return out;
  }
};

// devsim's controller: connects to the offered port and types what it finds in its code file.
class Controller {
 public:
  // The directory is declared before the process and so is made first, which the command line
  // needs for the path of the code file.
  explicit Controller(std::uint16_t port) : dir_(make_dir()) {
    process_.emplace(std::vector<std::string>{
        "/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "controller", "--connect",
        "127.0.0.1:" + std::to_string(port), "--code-file", (dir_ / "code").string(), "--config",
        nlohmann::json{{"udid", kUdid}, {"name", "Den iPad"}, {"identifier", "devsim-controller"}}.dump()});
  }
  ~Controller() {
    // The process goes before the directory that holds its code file.
    process_.reset();
    fs::remove_all(dir_);
  }

  void type(const std::string& code) {
    // The code is written under another name and then renamed. The temporary stream closes at the
    // end of this statement, so the rename reveals a complete file and the controller cannot read
    // half a code.
    std::ofstream(dir_ / "code.partial") << code;
    fs::rename(dir_ / "code.partial", dir_ / "code");
  }
  // What the device printed when pair-setup ended, and its exit status.
  std::pair<nlohmann::json, int> finish() {
    nlohmann::json event;
    // Parsing without exceptions turns a malformed line into a discarded value, and a timeout
    // leaves the event null. The exit status is collected in either case.
    if (auto line = process_->read_line(20s)) event = nlohmann::json::parse(*line, nullptr, false);
    return {event, process_->finish()};
  }

 private:
  static fs::path make_dir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / "wifi-offer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  fs::path dir_;
  std::optional<Subprocess> process_;
};

// Expects the two statuses that follow a connection, in order: the device is connected, then the
// code is shown. Anything else records a failure and gives an empty string, so the caller can go
// on without a crash.
std::string shown_code(Backend& b) {
  auto connected = b.next_status();
  EXPECT_EQ(connected, std::optional<WirelessStatus>(WirelessStatus::DeviceConnected{}));
  auto shown = b.next_status();
  if (!shown) return {};
  const auto* code = std::get_if<WirelessStatus::ShowCode>(&shown->value);
  EXPECT_TRUE(code) << "not a code";
  return code ? code->code : std::string();
}

TEST(WirelessOffer, DevsimsControllerPairsWithTheShownCode) {
  Backend b;
  const auto port = b.offer();
  Controller device(port);
  const std::string code = shown_code(b);
  // The code is compared as text of exactly six digits, so leading zeros count: 004217 passes and
  // 4217 does not.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  device.type(code);

  auto devices = b.backend.wait_for<FrontendEvent::Devices>([](const auto& d) { return lists(d, kKey); });
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(std::count(devices->devices.begin(), devices->devices.end(),
                       DeviceEntry{kKey, "Den iPad", DeviceKind::RemotePaired}),
            1);
  auto ready = b.backend.wait_for<FrontendEvent::PairingFileReady>();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->key, kKey);
  ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  EXPECT_EQ(ready->file->file_name, "pairingFile.plist");
  EXPECT_EQ(b.next_status(), std::optional<WirelessStatus>(WirelessStatus::Paired{kKey}));

  // The device saw this computer as the identity it advertised.
  auto [event, status] = device.finish();
  // The controller's own exit status shows that pair-setup also succeeded on the device's side.
  EXPECT_EQ(status, 0);
  const auto& host = event["paired"];
  EXPECT_EQ(host["name"], host_label());
  EXPECT_EQ(host["model"], "Mac17,7");
  // Ties three places together: the identifier the device was given is the one in the advertised
  // name, and the next check finds it in the pairing file too.
  EXPECT_EQ(host["identifier"].get<std::string>() + kService, advertised().back().full_name);
  EXPECT_NE(ready->file->text.find(host["identifier"].get<std::string>()), std::string::npos);
}

TEST(WirelessOffer, AWrongCodeTypedOnTheDeviceFails) {
  Backend b;
  Controller device(b.offer());
  const std::string code = shown_code(b);
  // Whatever code is shown, the one typed differs from it, as 111111 stands in when the shown code
  // is 000000.
  device.type(code == "000000" ? "111111" : "000000");
  EXPECT_EQ(b.next_status(), std::optional<WirelessStatus>(WirelessStatus::Failed{"SRP auth failed"}));
  EXPECT_EQ(device.finish().second, 1);
}

TEST(WirelessOffer, ADeviceThatAsksForPairVerifyIsRefused) {
  Backend b;
  const auto port = b.offer();
  // Speaks the protocol over a plain socket, so that the test can choose the handshake itself and
  // ask for pair-verify.
  asio::io_context io;
  asio::ip::tcp::socket device(io);
  device.connect({asio::ip::address_v4::loopback(), port});
  const std::string body =
      R"({"message":{"plain":{"_0":{"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},)"
      R"("wireProtocolVersion":19}}}}}}},"originatedBy":"host","sequenceNumber":0})";
  // A frame is the marker, the body's length in two bytes with the high one first, and the body. A
  // body of 300 bytes would be sent with the length bytes 1 and 44.
  std::string frame = "RPPairing";
  frame.push_back(static_cast<char>(body.size() >> 8));
  frame.push_back(static_cast<char>(body.size() & 0xFF));
  asio::write(device, asio::buffer(frame + body));
  // Connecting is reported before the handshake is judged, so this status comes ahead of the
  // failure.
  EXPECT_EQ(b.next_status(), std::optional<WirelessStatus>(WirelessStatus::DeviceConnected{}));
  EXPECT_EQ(b.next_status(), std::optional<WirelessStatus>(WirelessStatus::Failed{
                                 "unexpected response from device: device requested pair-verify; only "
                                 "device-initiated pair-setup is supported"}));
}

TEST(WirelessOffer, OneJobAtATimeAndCancelClosesTheListener) {
  Backend b;
  const auto port = b.offer();
  // A second offer, or a pairing with a device, while the offer is held: ignored, and nothing says so.
  b.backend.send(BackendCommand::OfferWirelessPairing{});
  b.backend.send(BackendCommand::PairWirelessDevice{DiscoveredDevice{"x", {asio::ip::address_v4::loopback(), 9}}});
  EXPECT_TRUE(b.statuses_for(1s).empty());
  // The ignored commands must not have led to a new advertisement either: the last one logged is
  // still the first offer's.
  EXPECT_EQ(advertised().back().port, port);

  b.backend.send(BackendCommand::CancelWirelessPairing{});
  EXPECT_TRUE(b.statuses_for(1s).empty());  // no failure from the aborted job
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  asio::error_code error;
  // The overload with an error code reports a refusal without throwing. A refused connection on
  // loopback shows that nothing listens on the port any more.
  probe.connect({asio::ip::address_v4::loopback(), port}, error);
  EXPECT_EQ(error, asio::error::connection_refused);

  // The next offer of the run presents the same identity.
  const auto first = advertised().back().full_name;
  b.offer();
  // Compares the name and not the port, which may differ from one offer to the next.
  EXPECT_EQ(advertised().back().full_name, first);
}

// The user's wait for the code to be typed on the device has no deadline; Cancel ends it and lets the device's
// connection go, so the code typed afterwards finds no one to pair with.
TEST(WirelessOffer, CancelWhileTheCodeIsShownClosesTheDevicesConnection) {
  Backend b;
  Controller device(b.offer());
  EXPECT_FALSE(shown_code(b).empty());
  b.backend.send(BackendCommand::CancelWirelessPairing{});
  EXPECT_TRUE(b.statuses_for(500ms).empty());  // no failure from the aborted job
  const auto typed = std::chrono::steady_clock::now();
  device.type("123456");
  // The controller must end with a failure, since the connection it would pair over has been
  // closed.
  EXPECT_NE(device.finish().second, 0);
  // finish() waits up to 20 seconds for a line, so this bound tells a prompt end from one that
  // came by running out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - typed, 10s);
}

TEST(WirelessOffer, OnlyTheFirstDeviceToConnectIsTaken) {
  Backend b;
  const auto port = b.offer();
  asio::io_context io;
  asio::ip::tcp::socket first(io), second(io);
  first.connect({asio::ip::address_v4::loopback(), port});
  EXPECT_EQ(b.next_status(), std::optional<WirelessStatus>(WirelessStatus::DeviceConnected{}));
  second.connect({asio::ip::address_v4::loopback(), port});  // the system queues it; the job never takes it
  // A second connection that was accepted would show up here as another DeviceConnected.
  EXPECT_TRUE(b.statuses_for(1s).empty());
  b.backend.send(BackendCommand::CancelWirelessPairing{});
  EXPECT_TRUE(b.statuses_for(500ms).empty());
}

class WirelessOfferNetwork : public testsupport::BackendNetnsTest {};

TEST_F(WirelessOfferNetwork, TheOfferIsAdvertisedAsAPairableHostUntilCancelled) {
  // The backend is given the test's side of the network, where the browsers below look for the
  // offer.
  Backend b({net_->client_interface});
  const auto port = b.offer();
  const std::string full_name = advertised().back().full_name;
  // Fatal, because the subtraction below would wrap around for a name shorter than the suffix.
  ASSERT_TRUE(full_name.ends_with(kService));
  const std::string identifier = full_name.substr(0, full_name.size() - std::string(kService).size());
  // The length of a UUID as text, 32 digits and 4 hyphens. The suffix has 41 characters, so the
  // full name has 77.
  EXPECT_EQ(identifier.size(), 36u);

  auto browser = zeroconf_browse("_remotepairing-pairable-host._tcp.local.", 30);
  auto line = browser->read_line(15s);
  ASSERT_TRUE(line.has_value()) << browser->output();
  auto seen = nlohmann::json::parse(*line);
  EXPECT_EQ(seen["resolved"], full_name);
  EXPECT_EQ(seen["port"], port);
  EXPECT_NE(std::find(seen["addresses"].begin(), seen["addresses"].end(), net_->client_ip), seen["addresses"].end());
  std::vector<std::string> keys;
  for (const auto& pair : seen["txt"]) keys.push_back(pair[0]);
  // The order of the keys is checked as well, and the lines below rely on it: they read the name
  // at 0, the identifier at 1 and ver at 5.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "identifier", "authTag", "model", "flags", "ver", "minVer"}));
  EXPECT_EQ(seen["txt"][0][1], host_label());
  EXPECT_EQ(seen["txt"][1][1], identifier);
  EXPECT_EQ(seen["txt"][5][1], "26");

  // Output to a pipe is normally held back in blocks. Line buffering lets the resolved line
  // through while avahi-browse is still running.
  auto avahi_browser = avahi({"stdbuf", "-oL", "avahi-browse", "-p", "-r", "_remotepairing-pairable-host._tcp"});
  auto fields = testsupport::avahi_resolved(*avahi_browser);
  ASSERT_TRUE(fields.has_value()) << avahi_browser->output();
  // Fatal, because the fields are read by position next.
  ASSERT_EQ(fields->size(), 10u) << avahi_browser->output();
  EXPECT_EQ((*fields)[3], identifier);
  EXPECT_EQ((*fields)[6], "quorlet-" + identifier.substr(0, 8) + ".local");

  b.backend.send(BackendCommand::CancelWirelessPairing{});
  // Reads on until the removal is seen. Each read has its own 15 seconds, and running out of lines
  // ends the test.
  for (;;) {  // updates may come first
    line = browser->read_line(15s);
    ASSERT_TRUE(line.has_value()) << browser->output();
    if (nlohmann::json::parse(*line).contains("removed")) break;
  }
  EXPECT_EQ(nlohmann::json::parse(*line)["removed"], full_name);
}

}  // namespace
