// Obtaining and validating lockdown pairing files against the simulated device: the stored record, a new pairing
// while the trust dialog is pending, a refused pairing, and validation at a typed loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/error_text.h"
#include "backend/pairing.h"
#include "backend/pairing_commands.h"
#include "backend/state.h"
#include "platform/async/runtime.h"
#include "platform/plist/base64.h"
#include "platform/plist/reader.h"
#include "quorlet/connection.h"
#include "quorlet/plist_text.h"
#include "quorlet/services/lockdown.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using quorlet::DeviceError;
using testsupport::BackendHarness;
using testsupport::DevSim;
using testsupport::wait_until_listed;
using Ready = FrontendEvent::PairingFileReady;
using Progress = FrontendEvent::PairingProgress;
using Validation = FrontendEvent::ValidationResult;

// Must match the backend's progress text exactly, curly quotes included, since whole lines are
// compared.
constexpr const char* kTrust = "Tap “Trust” on your device if it asks";

// The simulator's description of one device, with the UDID doubling as its name. A device made
// with paired set to true has a pair record stored at the multiplexer, and one with false has
// none.
nlohmann::json device(const std::string& udid, bool paired) {
  return {{"udid", udid}, {"name", udid}, {"paired", paired}};
}

// The optional is empty when no answer came within 30 seconds. An answer that reports a failure is
// a value whose file holds the error text.
std::optional<Ready> obtain(BackendHarness& backend, const std::string& key) {
  return backend.ask<Ready>(BackendCommand::ObtainPairingFile{key, PairingMode::Lockdown}, key, 30s);
}

// Without an ip the backend has to find the device on the network itself. A malformed ip throws
// from make_address and so fails the test.
std::optional<Validation> validate(BackendHarness& backend, const std::string& key, std::optional<std::string> ip) {
  std::optional<asio::ip::address> address;
  if (ip) address = asio::ip::make_address(*ip);
  return backend.ask<Validation>(BackendCommand::ValidatePairingFile{key, address}, key, 30s);
}

// Every progress line shown for `key`.
std::vector<std::string> progress_lines(const BackendHarness& backend, const std::string& key) {
  return backendtest::progress_since(backend, 0, key);
}

// Returns a copy, because the parsed value ends with this function. Bytes that are no dictionary
// throw, which fails the calling test without a check at each call.
platform::plist::Dictionary read_dictionary(std::span<const std::uint8_t> bytes) {
  auto value = platform::plist::read(bytes);
  if (!value || !value->as_dict()) throw std::runtime_error("not a property-list dictionary");
  return *value->as_dict();
}

// A key that is absent or holds no string gives "<missing>", so a failed comparison shows what was
// wrong instead of reading through a null pointer.
std::string string_of(const platform::plist::Dictionary& d, const char* key) {
  const auto* value = d.find(key);
  return value && value->as_string() ? *value->as_string() : std::string("<missing>");
}

// Counts the requests of one name in the simulator's log for the device. The log keeps growing
// until it is cleared, so a test that needs only later requests clears it or compares with an
// earlier count.
std::size_t lockdown_requests(DevSim& sim, const std::string& udid, const std::string& request) {
  return sim.control({{"op", "requests"}, {"udid", udid}, {"request", request}})["requests"].size();
}

// A leading F becomes A and any other ASCII character becomes F, so the result always differs from
// the input; the lower-case f counts as another character. An empty string has nothing to change,
// and a first character of several bytes is refused, since replacing one byte of it would leave
// broken UTF-8.
TEST(AlternateBuid, ChangesOnlyTheFirstCharacter) {
  EXPECT_EQ(pairing::alternate_buid("F00D-1"), "A00D-1");
  EXPECT_EQ(pairing::alternate_buid("A00D-1"), "F00D-1");
  EXPECT_EQ(pairing::alternate_buid("100D-1"), "F00D-1");
  EXPECT_EQ(pairing::alternate_buid("f00D-1"), "F00D-1");
  EXPECT_EQ(pairing::alternate_buid("F"), "A");
  EXPECT_EQ(pairing::alternate_buid(""), std::nullopt);
  EXPECT_EQ(pairing::alternate_buid("\xC3\xA9-1"), std::nullopt);
}

TEST(ObtainPairingFile, AKeyWhoseUdidCannotNameAFileIsRefusedBeforeAnyRequest) {
  platform::async::Runtime runtime(1);
  // No multiplexer listens at this path, so a request sent there would end in a socket error.
  // Getting "device not found" below shows that the key was refused first.
  state::BackendState state(testsupport::test_settings("UNIX:/nonexistent/tallowick-no-multiplexer"),
                            platform::async::unbounded_channel<FrontendEvent>().first, {});
  quorlet::usbmuxd::UsbmuxdDevice device{{quorlet::usbmuxd::ConnectionType::Usb{}}, "../../etc", 1};
  device_map::DeviceSlot slot{device_map::HeldPairingFile{},
                              device_map::DeviceOrigin{device_map::DeviceOrigin::Usbmuxd{device}}, std::nullopt,
                              std::nullopt, std::nullopt};
  // The three keys stand for a path that climbs out of the folder, an empty UDID and one of 65
  // characters, which is too long.
  for (const std::string& key : std::vector<std::string>{"usb:../../etc", "usb:", "usb:" + std::string(65, 'A')}) {
    auto obtained = runtime.block_on(pairing::obtain_lockdown_file(state, slot, {key}));
    ASSERT_FALSE(obtained.has_value()) << key;
    EXPECT_EQ(error_text::of(obtained.error()), "device not found");
  }
  // The slot started without a route and still has none, so nothing was opened for the refused
  // keys.
  EXPECT_FALSE(slot.route.has_value());
}

TEST(ObtainPairingFile, WithoutAStoredRecordARouteThatCannotBeOpenedGivesTheRoutesError) {
  // No multiplexer answers, and the Wi-Fi route of a file from before pair-setup (no alt_irk) cannot be opened.
  platform::async::Runtime runtime(1);
  state::BackendState state(testsupport::test_settings("UNIX:/nonexistent/tallowick-no-multiplexer"),
                            platform::async::unbounded_channel<FrontendEvent>().first, {});
  // A generated file has not been through pair-setup and so lacks the alt_irk that this route
  // needs.
  device_map::DeviceSlot slot{device_map::HeldPairingFile{},
                              device_map::DeviceOrigin{device_map::DeviceOrigin::RemotePaired{
                                  quorlet::remote_pairing::RpPairingFile::generate("d")}},
                              std::nullopt, std::nullopt, std::nullopt};
  // The captured log also holds the lines of earlier steps, so its length is noted and the search
  // below starts after it.
  auto logged_before = testsupport::captured_log_lines().size();
  auto obtained = runtime.block_on(pairing::obtain_lockdown_file(state, slot, {"rp:00008110-0000000000000B05"}));
  ASSERT_FALSE(obtained.has_value());
  // Two things fail here: the lookup of the stored record and then the route. The caller gets the
  // second error, while the first appears only as a debug line in the log.
  EXPECT_EQ(error_text::of(obtained.error()), "unexpected response from device: pairing file has no alt_irk");
  auto lines = testsupport::captured_log_lines();
  EXPECT_TRUE(
      std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end(), [](const std::string& line) {
        return line.starts_with(
            "DEBUG tallowick::backend::worker: no stored pair record: device "
            "socket io failed");
      }));
}

TEST(ObtainPairingFile, TheStoredRecordComesBackWithoutPairing) {
  const std::string udid = "00008110-0000000000000B01";
  // Its tunnels lack the untrusted tunnel service, so a remote pairing cannot succeed.
  auto phone = device(udid, true);
  phone["tunnel"] = {{"omit_services", {"com.apple.internal.dt.coredevice.untrusted.tunnelservice"}}};
  auto sim = DevSim::start({{"devices", {phone}}});
  BackendHarness backend(sim->usbmuxd_address());
  const std::string key = "usb:" + udid;
  // The commands name the device by its key, so the backend must have listed it before one is
  // sent.
  wait_until_listed(backend, key);

  auto ready = obtain(backend, key);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  // No pairing ran, so the user was not asked to trust the computer.
  EXPECT_EQ(progress_lines(backend, key).size(), 0u);
  EXPECT_EQ(ready->file->file_name, udid + ".plist");
  std::string text(ready->file->bytes.begin(), ready->file->bytes.end());
  EXPECT_TRUE(text.starts_with("<?xml"));
  // The text is the same document as the bytes, without the white space at its end.
  EXPECT_EQ(ready->file->text, text.substr(0, text.find_last_not_of(" \t\r\n") + 1));

  auto file = read_dictionary(ready->file->bytes);
  EXPECT_EQ(string_of(file, "UDID"), udid);
  auto stored =
      platform::plist::base64_decode(sim->control({{"op", "pair_record"}, {"udid", udid}})["data"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  // An equal HostID shows that this is the record the multiplexer stores and not a newly made one.
  EXPECT_EQ(string_of(file, "HostID"), string_of(read_dictionary(*stored), "HostID"));
  EXPECT_EQ(lockdown_requests(*sim, udid, "Pair"), 0u);

  // A failed remote pairing (through a tunnel to the device) leaves the lockdown file held.
  auto remote = backend.ask<Ready>(BackendCommand::ObtainPairingFile{key, PairingMode::Remote}, key, 30s);
  ASSERT_TRUE(remote.has_value());
  EXPECT_FALSE(remote->file.has_value());
  // At least one progress line shows that the remote pairing did begin before it failed.
  EXPECT_GE(progress_lines(backend, key).size(), 1u);
  auto still_held = validate(backend, key, std::nullopt);
  ASSERT_TRUE(still_held.has_value());
  // The error tells that a file is still held: with none, validation would ask for a pairing file
  // first. Here it went on to search the network for the device and did not find it.
  EXPECT_EQ(still_held->result, TextResult<void>(std::unexpected("device not found")));
}

TEST(ObtainPairingFile, TheHeldRecordCarriesTheUdidOfTheKeyWhenTheStoredOneHasNone) {
  const std::string udid = "00008110-0000000000000B04";
  auto sim = DevSim::start({{"devices", {device(udid, true)}}});
  auto stored =
      platform::plist::base64_decode(sim->control({{"op", "pair_record"}, {"udid", udid}})["data"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  auto without_udid = read_dictionary(*stored);
  // The assertion makes sure that the record had a UDID to lose, or the test would prove nothing.
  ASSERT_TRUE(without_udid.erase("UDID"));
  auto bytes = quorlet::plist_to_xml_bytes(platform::plist::Value(std::move(without_udid)));
  ASSERT_TRUE(bytes.has_value());
  // The changed record is put back before the backend starts, so the backend only ever sees the
  // one without a UDID.
  sim->control({{"op", "set_pair_record"}, {"udid", udid}, {"data", platform::plist::base64_encode(*bytes)}});

  BackendHarness backend(sim->usbmuxd_address());
  const std::string key = "usb:" + udid;
  wait_until_listed(backend, key);
  auto ready = obtain(backend, key);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  EXPECT_EQ(string_of(read_dictionary(ready->file->bytes), "UDID"), udid);
  EXPECT_EQ(lockdown_requests(*sim, udid, "Pair"), 0u);
}

TEST(ObtainPairingFile, PairsWhileTheDialogIsPendingAndLaterSessionsUseTheNewFile) {
  const std::string udid = "00008110-0000000000000B02";
  auto d = device(udid, false);
  // The device answers the first two Pair requests with a pending dialog and accepts the third,
  // which gives the count of 3 checked below.
  d["trust"] = {{"pending", 2}, {"result", "accept"}};
  d["apps"] = nlohmann::json::array({{{"bundle_id", "com.example.fennick"}, {"name", "Fennick"}}});
  // The multiplexer's BUID begins with F, so the one in the new file must begin with A and be
  // otherwise unchanged, as alternate_buid makes it.
  auto sim = DevSim::start({{"buid", "F1111111-2222-3333-4444-555555555555"}, {"devices", {d}}});
  BackendHarness backend(sim->usbmuxd_address());
  const std::string key = "usb:" + udid;
  wait_until_listed(backend, key);

  auto ready = obtain(backend, key);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  EXPECT_EQ(progress_lines(backend, key),
            (std::vector<std::string>{kTrust}));  // once, however long the dialog stays open
  EXPECT_EQ(lockdown_requests(*sim, udid, "Pair"), 3u);

  auto file = read_dictionary(ready->file->bytes);
  EXPECT_EQ(string_of(file, "UDID"), udid);
  EXPECT_EQ(string_of(file, "SystemBUID"), "A1111111-2222-3333-4444-555555555555");
  EXPECT_EQ(ready->file->file_name, udid + ".plist");
  // Nothing was handed to the multiplexer.
  EXPECT_TRUE(sim->control({{"op", "pair_record"}, {"udid", udid}})["data"].is_null());
  auto lines = testsupport::captured_log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("DEBUG tallowick::backend::worker: no stored pair record: ");
  }));

  // The multiplexer still has no record, so sessions are made with the file just paired.
  backend.send(BackendCommand::SelectDevice{key});
  // Selecting the device makes the backend report its status rows. Reading them takes a session
  // with the device, so a value in place of an error shows that the new file was used.
  auto mode = backend.wait_for<FrontendEvent::DeviceStatus>(
      [&](const auto& s) { return s.key == key && s.row == StatusRow::DeveloperMode; }, 20s);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->value, TextResult<bool>(true));
  auto wifi = backend.wait_for<FrontendEvent::DeviceStatus>(
      [&](const auto& s) { return s.key == key && s.row == StatusRow::WirelessDebugging; }, 20s);
  ASSERT_TRUE(wifi.has_value());
  EXPECT_EQ(wifi->value, TextResult<bool>(true));

  auto apps = backend.ask<FrontendEvent::SupportedApps>(BackendCommand::ListSupportedApps{key, PairingMode::Lockdown},
                                                        key, 20s);
  ASSERT_TRUE(apps.has_value());
  ASSERT_TRUE(apps->apps.has_value()) << apps->apps.error();
  ASSERT_EQ(apps->apps->size(), 1u);

  // The app comes from the answer to the listing, so this also checks that a listed app can be
  // passed back unchanged for the delivery.
  auto installed =
      backend.ask<FrontendEvent::InstallResult>(BackendCommand::InstallPairingFile{key, apps->apps->front()}, key, 20s);
  ASSERT_TRUE(installed.has_value());
  EXPECT_TRUE(installed->result.has_value()) << installed->result.error();
}

// A simulated phone that has not paired and holds Fennick, a backend before it, and the commands the cancel tests
// send, each waiting for its answer.
struct UnpairedPhone {
  explicit UnpairedPhone(const std::string& udid)
      : udid(udid),
        sim(DevSim::start({{"devices", {with_fennick(device(udid, false))}}})),
        backend(sim->usbmuxd_address()),
        key("usb:" + udid) {}

  // Static because it is called while the members are still being initialised.
  static nlohmann::json with_fennick(nlohmann::json d) {
    d["apps"] = nlohmann::json::array({{{"bundle_id", "com.example.fennick"}, {"name", "Fennick"}}});
    return d;
  }

  // Waits for the answer with this request number, so that one to an earlier request is not taken
  // for it. The assertions return only from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void obtain_numbered(std::uint64_t request) {
    backend.send(BackendCommand::ObtainPairingFile{key, PairingMode::Lockdown, request});
    const auto ready =
        backend.wait_for<Ready>([&](const Ready& r) { return r.key == key && r.request == request; }, 30s);
    ASSERT_TRUE(ready.has_value());
    ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  }
  // A missing answer becomes the error "no answer", so callers compare one result and need no
  // separate check.
  TextResult<void> install() {
    const auto installed =
        backend.ask<FrontendEvent::InstallResult>(BackendCommand::InstallPairingFile{key, fennick}, key, 30s);
    return installed ? installed->result : TextResult<void>(std::unexpected(std::string("no answer")));
  }
  // Selects the device again and takes the developer mode row as a sign of whether a session can
  // be opened: a value means yes, an error means no.
  TextResult<bool> developer_mode() {
    backend.send(BackendCommand::SelectDevice{key});
    const auto row = backend.wait_for<FrontendEvent::DeviceStatus>(
        [&](const auto& s) { return s.key == key && s.row == StatusRow::DeveloperMode; }, 30s);
    return row ? row->value : TextResult<bool>(std::unexpected(std::string("no answer")));
  }

  // The order of these members matters. The backend needs the simulator's address when it is
  // built, and members are destroyed in reverse, so the backend ends before the simulator it talks
  // to.
  std::string udid;
  std::unique_ptr<DevSim> sim;
  BackendHarness backend;
  std::string key;
  // Written out by hand so that the tests can deliver a file without listing the apps first.
  const SupportedApp fennick{"Fennick", "com.example.fennick", "pairingFile.plist"};
};

TEST(ObtainPairingFile, AFileAnsweredJustBeforeTheWindowsCancelIsLetGoAndNotUsed) {
  // The window cancels while the answer is on its way and never shows the file: no later command may use it.
  UnpairedPhone phone("00008110-0000000000000B06");
  auto& backend = phone.backend;
  const std::string& key = phone.key;
  wait_until_listed(backend, key);

  ASSERT_NO_FATAL_FAILURE(phone.obtain_numbered(1));
  // Finds the first progress line for the device among all events so far, to check the request
  // number it carries.
  const auto trust = std::find_if(backend.events().begin(), backend.events().end(), [&](const FrontendEvent& e) {
    const auto* p = std::get_if<Progress>(&e.value);
    return p && p->key == key;
  });
  ASSERT_NE(trust, backend.events().end());
  EXPECT_EQ(std::get<Progress>(trust->value).request, 1u) << "a progress line names the request it reports on";
  // Request 1 has already been answered, so there is nothing left to stop, but the file it made is
  // held and has to be dropped. The cancel gets no answer of its own; the install sent after it
  // shows its effect.
  backend.send(BackendCommand::CancelPairingFile{key, 1});
  EXPECT_EQ(phone.install(), TextResult<void>(std::unexpected(std::string(pairing::kNoPairingFile))));
  auto validation = validate(backend, key, "127.0.0.1");
  ASSERT_TRUE(validation.has_value());
  EXPECT_EQ(validation->result, TextResult<void>(std::unexpected(std::string(pairing::kNoPairingFile))));
  // Nor does it open the device's sessions: the multiplexer keeps no record, and this computer now has none.
  EXPECT_FALSE(phone.developer_mode().has_value());
  EXPECT_EQ(std::ranges::count(progress_lines(backend, key), kCancelledProgress), 0)
      << "a request that had ended said it was cancelled";

  // A cancel of a request that did not make the held file leaves it held and working.
  ASSERT_NO_FATAL_FAILURE(phone.obtain_numbered(2));
  backend.send(BackendCommand::CancelPairingFile{key, 1});
  const auto installed = phone.install();
  EXPECT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(phone.developer_mode(), TextResult<bool>(true));
}

TEST(ObtainPairingFile, ALateCancelFollowedByAnotherWhileTheDeviceIsBusyStillLetsTheFileGo) {
  // The window cancels a request whose answer is on its way, then starts and cancels the next while a command that
  // began before the first cancel still holds the device: the file of the first is still let go.
  UnpairedPhone phone("00008110-0000000000000B07");
  wait_until_listed(phone.backend, phone.key);
  ASSERT_NO_FATAL_FAILURE(phone.obtain_numbered(1));

  // The delivery's first service waits: the delivery holds the device meanwhile.
  phone.sim->control({{"op", "add_fault"}, {"fault", {{"request", "StartService"}, {"times", 1}, {"delay", 2.0}}}});
  const std::size_t started = lockdown_requests(*phone.sim, phone.udid, "StartService");
  phone.backend.send(BackendCommand::InstallPairingFile{phone.key, phone.fennick});
  // Waits until the simulator has logged the StartService request, which proves that the delivery
  // has begun before the cancels are sent. The loop has no step of its own; the sleep in its body
  // sets the pace.
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       lockdown_requests(*phone.sim, phone.udid, "StartService") == started;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the delivery asked for no service";
    std::this_thread::sleep_for(20ms);
  }
  // Sent in one go while the device is busy, so they pile up behind the delivery. If the second
  // cancel simply replaced the first, request 1 would be forgotten and its file kept.
  for (const BackendCommand& command : std::vector<BackendCommand>{
           BackendCommand::CancelPairingFile{phone.key, 1},
           BackendCommand::ObtainPairingFile{phone.key, PairingMode::Lockdown, 2},
           BackendCommand::CancelPairingFile{phone.key, 2},
       })
    phone.backend.send(command);
  // With an empty condition, the first InstallResult to arrive is taken, which is the one for the
  // slowed delivery.
  const auto delivered = phone.backend.wait_for<FrontendEvent::InstallResult>({}, 30s);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_TRUE(delivered->result.has_value()) << "begun before the cancels, with the file then held";

  // By now the cancels have taken effect: there is no file to deliver, and none to open a session
  // with.
  EXPECT_EQ(phone.install(), TextResult<void>(std::unexpected(std::string(pairing::kNoPairingFile))));
  EXPECT_FALSE(phone.developer_mode().has_value());
}

TEST(ObtainPairingFile, ARefusedPairingGivesItsTextAndHoldsNothing) {
  const std::string udid = "00008110-0000000000000B03";
  auto d = device(udid, false);
  // One pending answer comes before the refusal, so the trust line is shown and the pairing then
  // ends in an error.
  d["trust"] = {{"pending", 1}, {"result", "UserDeniedPairing"}};
  auto sim = DevSim::start({{"devices", {d}}});
  BackendHarness backend(sim->usbmuxd_address());
  const std::string key = "usb:" + udid;
  wait_until_listed(backend, key);

  auto ready = obtain(backend, key);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->file,
            TextResult<ExportedPairingFile>(std::unexpected(error_text::of(DeviceError::user_denied_pairing()))));
  EXPECT_EQ(progress_lines(backend, key).size(), 1u);

  // The refused attempt left no file, so validation asks for one even though an address was given.
  auto validation = validate(backend, key, "127.0.0.1");
  ASSERT_TRUE(validation.has_value());
  EXPECT_EQ(validation->result, TextResult<void>(std::unexpected("create a pairing file first")));
}

TEST(ObtainPairingFile, ADeviceThatStopsAnsweringEndsTheCommandAndFreesItsSlot) {
  const std::string udid = "00008110-0000000000000B05";
  auto d = device(udid, false);
  d["trust"] = {{"pending", 0}, {"result", "accept"}};
  auto sim = DevSim::start({{"devices", {d}}});
  BackendHarness backend(sim->usbmuxd_address());
  const std::string key = "usb:" + udid;
  wait_until_listed(backend, key);
  // Only the request for the device's public key is met with silence, and only once, so the second
  // attempt further down gets its answer.
  const nlohmann::json silence = {
      {"request", "GetValue"}, {"match", {{"Key", "DevicePublicKey"}}}, {"action", "silence"}, {"times", 1}};
  sim->control({{"op", "add_fault"}, {"fault", silence}});

  const auto start = std::chrono::steady_clock::now();
  auto silent = obtain(backend, key);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->file,
            TextResult<ExportedPairingFile>(std::unexpected("Operation Timeout: the device did not answer")));
  // The lower bound shows that the command waited the full reply time and did not fail early for
  // another reason. That time must stay below the 30 seconds for which obtain waits.
  EXPECT_GE(std::chrono::steady_clock::now() - start, quorlet::kReplyTimeout);

  // The slot is free again: the next command for the device runs, and this time the device answers.
  auto answered = obtain(backend, key);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->file.has_value()) << answered->file.error();
}

// A listener on `address` at the lockdown port whose accept queue is full, so further connection requests go
// unanswered.
class SilentListener {
 public:
  // Fills the queue when it is built, so connection attempts made afterwards hang. Check ok()
  // before relying on it, since the address and port may be in use.
  explicit SilentListener(const char* address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(quorlet::services::kLockdownPort);
    inet_pton(AF_INET, address, &where.sin_addr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Allows the bind although closed connections from an earlier run may still linger on the
    // port.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The smallest backlog keeps the queue so short that the few connections below fill it.
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && listen(listener_, 0) == 0;
    for (int i = 0; ok_ && i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hold up the
      // constructor itself.
      int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where);
      // Kept open until the destructor so that the connections go on occupying the queue.
      fillers_.push_back(client);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(ValidatePairingFile, AtATypedAddress) {
  const std::string a = "00008110-0000000000000C01";
  const std::string b = "00008110-0000000000000C02";
  auto first = device(a, false);
  const std::string lockdown = "127.0.0.1:" + std::to_string(quorlet::services::kLockdownPort);
  // Puts this device's lockdown service on the real port of the loopback address, where validation
  // will look for it. The second device gets no such listener.
  first["lockdown_tcp"] = lockdown;
  std::unique_ptr<DevSim> sim;
  // The port is fixed, so another program may already have it. The simulator then fails to start,
  // and the test is skipped instead of failing.
  try {
    sim = DevSim::start({{"devices", {first, device(b, true)}}});
  } catch (const std::exception& e) {
    GTEST_SKIP() << lockdown << " is not free here: " << e.what();
  }
  BackendHarness backend(sim->usbmuxd_address());
  const std::string key_a = "usb:" + a;
  const std::string key_b = "usb:" + b;
  wait_until_listed(backend, key_a);
  wait_until_listed(backend, key_b);

  auto nothing_held = validate(backend, key_a, "127.0.0.1");
  ASSERT_TRUE(nothing_held.has_value());
  EXPECT_EQ(nothing_held->result, TextResult<void>(std::unexpected("create a pairing file first")));

  // A fresh pairing is proved directly, without the multiplexer.
  auto paired = obtain(backend, key_a);
  ASSERT_TRUE(paired && paired->file.has_value());
  // Clears the log of the sessions made while pairing, so that the StartSession counted below can
  // only come from the validation.
  sim->control({{"op", "requests"}, {"clear", true}});
  auto good = validate(backend, key_a, "127.0.0.1");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->result.has_value()) << good->result.error();
  EXPECT_GE(lockdown_requests(*sim, a, "StartSession"), 1u);

  // A failed attempt leaves the earlier file held, and it still works.
  sim->control({{"op", "set_trust"}, {"udid", a}, {"trust", {{"result", "UserDeniedPairing"}}}});
  auto refused = obtain(backend, key_a);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->file.has_value());
  auto still_good = validate(backend, key_a, "127.0.0.1");
  ASSERT_TRUE(still_good.has_value());
  EXPECT_TRUE(still_good->result.has_value()) << still_good->result.error();

  // Another device's file does not open a session on this one.
  auto other = obtain(backend, key_b);
  ASSERT_TRUE(other && other->file.has_value());
  // The address leads to the first device, but the file held for this key belongs to the second,
  // so the session must fail.
  auto wrong = validate(backend, key_b, "127.0.0.1");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->result.has_value());

  // Without an address the device is searched for by multicast DNS, which finds nothing here.
  auto unaddressed = validate(backend, key_a, std::nullopt);
  ASSERT_TRUE(unaddressed.has_value());
  EXPECT_EQ(unaddressed->result, TextResult<void>(std::unexpected("device not found")));

  // A refused connection fails at once.
  auto start = std::chrono::steady_clock::now();
  // Nothing listens at this loopback address, so the system refuses the connection straight away.
  auto refused_connect = validate(backend, key_a, "127.0.0.58");
  ASSERT_TRUE(refused_connect.has_value());
  EXPECT_EQ(refused_connect->result, TextResult<void>(std::unexpected(error_text::of(
                                         DeviceError::socket(std::make_error_code(std::errc::connection_refused))))));
  // The bound lies below the 4-second connect deadline, so a refusal that was only reported when
  // the deadline ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);

  // Nothing answers: given up after 4 seconds.
  SilentListener silent("127.0.0.57");
  // Without a full queue the connect would succeed or be refused, and the timing below would mean
  // nothing.
  ASSERT_TRUE(silent.ok());
  start = std::chrono::steady_clock::now();
  auto unanswered = validate(backend, key_a, "127.0.0.57");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(unanswered.has_value());
  // The timeout arrives as a socket error with the system's timed_out reason, not as the
  // DeviceError::timeout() used for a missing reply.
  EXPECT_EQ(unanswered->result, TextResult<void>(std::unexpected(
                                    error_text::of(DeviceError::socket(std::make_error_code(std::errc::timed_out))))));
  // Given up at the 4-second deadline; the upper bound only catches a missing deadline, with room for a busy machine.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 15s);
}

}  // namespace
