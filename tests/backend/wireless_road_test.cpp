// Commands for a device paired over Wi-Fi, against devsim's Wi-Fi device in a device namespace joined to the
// test's by a veth pair: the Wi-Fi route that the first command opens (advertisement, pair-verify, createListener,
// TLS-PSK tunnel bridged to devsim's TCP/IP namespace) carries selection, validation, the app list and delivery;
// a route the device drops is rebuilt; an impersonating device is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/commands.h"
#include "backend/error_text.h"
#include "backend/host_label.h"
#include "backend/state.h"
#include "backend/wireless/route.h"
#include "platform/async/channel.h"
#include "platform/plist/base64.h"
#include "quorlet/remote_pairing/remote_pairing_error.h"
#include "support/devsim.h"
#include "support/log_capture.h"
#include "support/netns_fixture.h"
#include "support/run_until_done.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using quorlet::Result;
using quorlet::remote_pairing::RpPairingFile;
using testsupport::DevSim;
using testsupport::LogCapture;

constexpr const char* kPhone = "00008120-0000000000C0FFEE";
constexpr const char* kImpostor = "00008120-0000000000BADBAD";
// Both simulated devices are configured with this identifier and the alt_irk below, so the
// impostor announces itself just as the paired phone does. Only their udids and keys tell them
// apart.
constexpr const char* kIdentifier = "3e9c1b2a-7d4f-4c61-8a0e-5b2f9d7c6e15";
constexpr const char* kAltIrk = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kFennick = "com.fennick.app";
constexpr const char* kLumefold = "com.lumefold.app";

// The calling thread in another network namespace until the end of the scope; processes it starts live there.
class InNamespace {
 public:
  // Opens the current namespace before leaving it, because the destructor needs that descriptor to
  // return. setns moves only the calling thread, hence thread-self: /proc/self would name the main
  // thread's namespace.
  explicit InNamespace(const std::string& name) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + name);
    // The thread's membership keeps the namespace in use from here on, so the descriptor has done
    // its work.
    close(target);
  }
  ~InNamespace() {
    if (setns(home_, CLONE_NEWNET) != 0) std::abort();  // the test would go on in the wrong namespace
    close(home_);
  }
  // A copy would switch back and close the same descriptor a second time.
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_;
};

// Runs the backend's command handlers on the test's own thread, without the backend's thread.
// Nothing on io_ moves on, neither commands nor an open tunnel, except while run, commands or
// run_until drives it.
class WirelessRoad : public testsupport::NetnsTest {
 protected:
  void SetUp() override {
    LogCapture::instance();
    NetnsTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be looked for here
    // before net_ is used.
    if (IsSkipped()) return;
    {
      // A child process inherits the network namespace of the thread that starts it. The scope
      // ends right after the start, so devsim stays on the device's side while the backend state
      // below is made on the test's side.
      InNamespace device(net_->device_name);
      sim_ = DevSim::start({{"devices", {device_config(kPhone, false)}}});
    }
    if (!sim_->ready().value("tunnels", false))
      GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
    auto [sender, receiver] = platform::async::unbounded_channel<FrontendEvent>();
    events_.emplace(std::move(receiver));
    state_ = std::make_shared<state::BackendState>(
        settings::Settings{quorlet::usbmuxd::UsbmuxdAddr::parse(sim_->usbmuxd_address()),
                           "http://127.0.0.1:9",
                           {},
                           {net_->client_interface}},
        std::move(sender), RepaintHandle{});
  }

  // On the Wi-Fi network only, offering pairing by code; the impostor claims the phone's identity and lets any
  // controller in.
  nlohmann::json device_config(const char* udid, bool impostor) const {
    nlohmann::json remote{{"identifier", kIdentifier}, {"alt_irk", kAltIrk}};
    if (impostor) remote["accept_any_controller"] = true;
    return {
        {"udid", udid},
        {"connection", "none"},
        {"product_type", "iPhone15,3"},
        {"apps", {{{"bundle_id", kFennick}, {"name", "Fennick"}}, {{"bundle_id", kLumefold}, {"name", "Lumefold"}}}},
        {"remote_pairing", remote},
        {"wifi", {{"address", net_->device_ip}, {"manual_pairing", true}}}};
  }

  // The device's Wi-Fi settings as devsim reports them, which include the port it listens on; the
  // configuration above gives only the address.
  nlohmann::json wifi_of(const char* udid) {
    const auto listed = sim_->control({{"op", "list_devices"}});
    for (const auto& d : listed["devices"])
      if (d["udid"] == udid) return d["wifi"];
    throw std::runtime_error(std::string("devsim does not list ") + udid);
  }

  // Pair-setup by the code the device shows, as the Wi-Fi pairing job does; the device is then an "rp:" record
  // holding the file.
  std::string pair_and_add() { return pair_and_add_file().first; }
  // Pairs over a connection of its own and then puts the record into the device map directly, so
  // no pairing command or event is involved. Returns the record's key and the file, which a test
  // can compare with what is delivered later.
  std::pair<std::string, RpPairingFile> pair_and_add_file() {
    const auto wifi = wifi_of(kPhone);
    auto file = RpPairingFile::generate("wlink-road");
    // The coroutine reads its captures through the lambda object, a temporary that lives to the
    // end of this full expression. run blocks inside the same expression, so the object outlasts
    // the coroutine; storing the awaitable and running it later would leave the captures dangling.
    auto paired = run([&]() -> asio::awaitable<Result<void>> {
      asio::ip::tcp::socket socket(io_);
      co_await socket.async_connect({asio::ip::make_address(net_->device_ip), wifi["port"].get<std::uint16_t>()},
                                    asio::use_awaitable);
      wireless::WirelessClient client(
          quorlet::remote_pairing::RpPairingSocket(quorlet::make_tcp_socket(std::move(socket)), "host"), host_label());
      // Called when pair-setup needs the code. It asks devsim up to 200 times, 20 ms apart, so for
      // about 4 s, and then gives an empty string. The sleep holds up io_ too, but devsim is a
      // process of its own and carries on meanwhile.
      auto code = [this]() -> asio::awaitable<std::string> {
        for (int i = 0; i < 200; ++i) {
          auto shown = sim_->control({{"op", "wifi_code"}, {"udid", kPhone}})["code"];
          if (shown.is_string()) co_return shown.get<std::string>();
          std::this_thread::sleep_for(20ms);
        }
        co_return std::string();
      };
      co_return co_await client.verify_or_pair(file, code);
    }());
    if (!paired) throw std::runtime_error("pairing with the device failed: " + paired.error().debug());
    const std::string key = std::string("rp:") + kPhone;
    // No command is under way here, so the lock is expected to be free and nothing has to be
    // awaited. It is held until the function returns.
    auto map = state_->devices.try_lock();
    // The file goes in twice, as the record's origin and as its held pairing file, the same shape
    // a finished Wi-Fi pairing gives. emplace leaves an existing record with this key untouched.
    map.value()->emplace(
        key, device_map::DeviceRecord::create(DeviceEntry{key, "Phone", DeviceKind::RemotePaired},
                                              device_map::DeviceOrigin{device_map::DeviceOrigin::RemotePaired{file}},
                                              device_map::HeldPairingFile{device_map::HeldPairingFile::Remote{file}}));
    return {key, file};
  }

  // Runs the commands, all at once, to their ends; the events they sent.
  std::vector<FrontendEvent::Variant> commands(std::vector<BackendCommand::Variant> commands) {
    // Counts the commands still to finish. The io_context running out of work can't serve as the
    // sign of the end, because an open tunnel keeps work on it after the command is done.
    std::size_t running = commands.size();
    for (auto& c : commands) {
      // The lambda captures nothing and gets everything as parameters, which are kept in the
      // coroutine's frame; captures would be gone with the lambda object when co_spawn returns.
      // The counter goes by reference, as all the coroutines count down the same one.
      asio::co_spawn(
          io_,
          [](std::shared_ptr<state::BackendState> state, BackendCommand::Variant c,
             std::size_t& running) -> asio::awaitable<void> {
            co_await commands::handle_command(std::move(state), BackendCommand{std::move(c)});
            --running;
          }(state_, std::move(c), running),
          asio::detached);
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this. The short slices let the loop look at the counter and the deadline in between.
      io_.restart();
      io_.run_for(20ms);
    }
    EXPECT_EQ(running, 0u) << "commands still running";
    // Takes what is queued without waiting. An event sent later by work left on io_ turns up in
    // the result of the next call.
    std::vector<FrontendEvent::Variant> sent;
    while (auto event = events_->try_receive()) sent.push_back(std::move(event->value));
    return sent;
  }
  std::vector<FrontendEvent::Variant> command(BackendCommand::Variant c) { return commands({std::move(c)}); }

  // Picks the events of one type, in the order they were sent.
  template <class T>
  static std::vector<T> of_kind(const std::vector<FrontendEvent::Variant>& events) {
    std::vector<T> found;
    for (const auto& e : events)
      if (const auto* typed = std::get_if<T>(&e)) found.push_back(*typed);
    return found;
  }

  // Counts on the device's side, over its whole life in devsim, how often a tunnel listener was
  // requested. Each new route asks for one, so the number tells a reused route from a rebuilt one.
  std::size_t listeners_created(const char* udid) {
    return sim_
        ->control({{"op", "requests"},
                   {"udid", udid},
                   {"service", "remote_pairing"},
                   {"request", "create_listener"}})["requests"]
        .size();
  }

  // The cached route of the device, read under its slot's lock.
  std::optional<device_map::DeviceRoute> cached(const std::string& key) {
    // Gives nothing both when the slot can't be had and when it has no route. The route is copied
    // out, so the lock isn't kept while the test works with it.
    auto slot = run(state_->device_slot(key));
    if (!slot || !(*slot)->route) return std::nullopt;
    return (*slot)->route;
  }

  // Runs the io_context (the tunnel's stack among it) until `done` holds, for at most ten seconds.
  bool run_until(const std::function<bool()>& done) {
    // Driving io_ is part of the wait: a change in the tunnel is noticed only while its handlers
    // get to run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(20ms);
    }
    return done();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testsupport::run_until_done(io_, std::move(task), std::chrono::seconds(90));
  }

  asio::io_context io_;  // outlives the state and the routes it caches
  // Members are destroyed from the last to the first, so the state and its routes go while devsim
  // is still there.
  std::unique_ptr<DevSim> sim_;
  std::optional<platform::async::UnboundedReceiver<FrontendEvent>> events_;
  std::shared_ptr<state::BackendState> state_;
};

TEST_F(WirelessRoad, SelectionValidationAppsAndDeliveryGoThroughOneWifiLink) {
  const auto [key, file] = pair_and_add_file();

  // Drops what pairing logged, so that the steps below come from the selection alone.
  LogCapture::instance().clear();
  const auto selected = command(BackendCommand::SelectDevice{key});
  // The route's steps in the log, in their order.
  std::vector<std::string> steps;
  for (const auto& event : LogCapture::instance().events()) {
    for (const char* step : {"resolved ", "connecting to ", "device is listening for a tunnel on ",
                             "Native TLS-PSK handshake complete", "tunnel services: ["})
      if (event.message.starts_with(step)) steps.push_back(step);
  }
  // "connecting to " is expected twice: first to the advertised port for the control channel, then
  // to the port of the listener the device has just opened.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"resolved ", "connecting to ", "device is listening for a tunnel on ",
                                      "connecting to ", "Native TLS-PSK handshake complete", "tunnel services: ["}));
  ASSERT_FALSE(selected.empty());
  // The device info has to come before the status rows, so it is looked for at the front and not
  // just somewhere in the list.
  const auto* info = std::get_if<FrontendEvent::DeviceInfo>(&selected.front());
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->info.has_value()) << info->info.error();
  EXPECT_EQ(info->info->udid, kPhone);
  EXPECT_EQ(info->info->model, "iPhone15,3");
  const auto rows = of_kind<FrontendEvent::DeviceStatus>(selected);
  // Only the first two rows and their order are fixed; further rows may follow, as long as none is
  // about wireless debugging.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].row, StatusRow::DeveloperMode);
  EXPECT_EQ(rows[0].value, TextResult<bool>(true)) << (rows[0].value ? "" : rows[0].value.error());
  EXPECT_EQ(rows[1].row, StatusRow::DeveloperImage);
  for (const auto& row : rows) EXPECT_NE(row.row, StatusRow::WirelessDebugging);
  const auto route = cached(key);
  ASSERT_TRUE(route.has_value());
  EXPECT_NE(std::get<device_map::DeviceRoute::Tunnel>(route->value).control,
            nullptr);  // the control channel stays open beside the tunnel

  const auto validation = command(BackendCommand::ValidatePairingFile{key, std::nullopt});
  EXPECT_TRUE(of_kind<FrontendEvent::PairingProgress>(validation).empty());  // no tunnel of its own to announce
  const auto validated = of_kind<FrontendEvent::ValidationResult>(validation);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_TRUE(validated[0].result.has_value()) << validated[0].result.error();

  const auto listed =
      of_kind<FrontendEvent::SupportedApps>(command(BackendCommand::ListSupportedApps{key, PairingMode::Remote}));
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].apps.has_value()) << listed[0].apps.error();
  ASSERT_EQ(listed[0].apps->size(), 1u);  // Fennick takes lockdown files only
  const SupportedApp lumefold = listed[0].apps->front();
  EXPECT_EQ(lumefold, (SupportedApp{"Lumefold", kLumefold, "rpPairingFile.plist"}));

  // The same two installed apps seen from the other mode: now Fennick is listed and Lumefold is
  // left out.
  const auto lockdown_apps =
      of_kind<FrontendEvent::SupportedApps>(command(BackendCommand::ListSupportedApps{key, PairingMode::Lockdown}));
  ASSERT_EQ(lockdown_apps.size(), 1u);
  ASSERT_TRUE(lockdown_apps[0].apps.has_value()) << lockdown_apps[0].apps.error();
  ASSERT_EQ(lockdown_apps[0].apps->size(), 1u);
  EXPECT_EQ(lockdown_apps[0].apps->front().name, "Fennick");

  // The app entry goes back just as the list gave it, and its third field, rpPairingFile.plist, is
  // the name looked for under /Documents below.
  const auto installed =
      of_kind<FrontendEvent::InstallResult>(command(BackendCommand::InstallPairingFile{key, lumefold}));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(installed[0].result.has_value()) << installed[0].result.error();
  const auto files =
      sim_->control({{"op", "files"}, {"udid", kPhone}, {"bundle_id", kLumefold}, {"contents", true}})["files"];
  // Stays empty if the path isn't there, so a missing file fails with devsim's whole listing and
  // not with a comparison of contents.
  std::optional<std::string> delivered;
  for (const auto& f : files)
    if (f["path"] == "/Documents/rpPairingFile.plist") delivered = f["data"].get<std::string>();
  ASSERT_TRUE(delivered.has_value()) << files.dump();
  // devsim gives file contents in base64, so the expected text is encoded the same way. A match
  // means the app received exactly the file that pairing produced.
  EXPECT_EQ(*delivered, platform::plist::base64_encode(file.to_plist()));

  // One route served every command: one listener was asked for.
  EXPECT_EQ(listeners_created(kPhone), 1u);
}

TEST_F(WirelessRoad, CommandsThatComeTogetherShareTheLinkTheFirstOneOpens) {
  const auto key = pair_and_add();
  // All three are spawned before io_ runs, so no route is cached when they start. A single
  // listener at the end shows that two of them used the route of the third instead of opening
  // their own.
  const auto sent =
      commands({BackendCommand::SelectDevice{key}, BackendCommand::ListSupportedApps{key, PairingMode::Remote},
                BackendCommand::ValidatePairingFile{key, std::nullopt}});
  const auto listed = of_kind<FrontendEvent::SupportedApps>(sent);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].apps.has_value()) << listed[0].apps.error();
  const auto validated = of_kind<FrontendEvent::ValidationResult>(sent);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_TRUE(validated[0].result.has_value()) << validated[0].result.error();
  ASSERT_EQ(of_kind<FrontendEvent::DeviceInfo>(sent).size(), 1u);
  EXPECT_EQ(listeners_created(kPhone), 1u);
}

TEST_F(WirelessRoad, ALinkTheDeviceDroppedIsRebuiltByTheNextCommand) {
  const auto key = pair_and_add();
  command(BackendCommand::SelectDevice{key});
  // This copy is kept to watch the old tunnel: its dead() still follows the link after the slot
  // has moved on to another route.
  const auto first = cached(key);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(listeners_created(kPhone), 1u);

  EXPECT_GE(sim_->control({{"op", "kill_wifi_links"}, {"udid", kPhone}})["killed"].get<int>(), 1);
  // Waits until this side has noticed the loss. Without it the next command could still find the
  // route looking alive, and the test would depend on timing.
  ASSERT_TRUE(run_until([&] { return std::get<device_map::DeviceRoute::Tunnel>(first->value).dead(); }));

  const auto listed =
      of_kind<FrontendEvent::SupportedApps>(command(BackendCommand::ListSupportedApps{key, PairingMode::Lockdown}));
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].apps.has_value()) << listed[0].apps.error();
  EXPECT_EQ(listed[0].apps->size(), 1u);
  // The count runs on from the first route: one listener for the selection, one for the rebuild.
  EXPECT_EQ(listeners_created(kPhone), 2u);
  const auto second = cached(key);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(std::get<device_map::DeviceRoute::Tunnel>(second->value).dead());
}

TEST_F(WirelessRoad, ADeviceThatAnnouncesThePairedIdentityButHasAnotherKeyIsRefused) {
  const auto key = pair_and_add();
  // The real phone has to go first, so that the impostor is the only device left announcing the
  // paired identity.
  sim_->control({{"op", "remove_device"}, {"udid", kPhone}});
  sim_->control({{"op", "add_device"}, {"device", device_config(kImpostor, true)}});

  const auto selected = command(BackendCommand::SelectDevice{key});
  // The refusal is the only event: no device info, just the first status row carrying the error.
  ASSERT_EQ(selected.size(), 1u);
  const auto* row = std::get_if<FrontendEvent::DeviceStatus>(&selected.front());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->row, StatusRow::DeveloperMode);
  // The expected text is made by the same error_text function, so the test fixes which error is
  // reported and not its wording.
  EXPECT_EQ(row->value, TextResult<bool>(std::unexpected(error_text::of(quorlet::DeviceError::remote_pairing(
                            quorlet::remote_pairing::RemotePairingError::pair_verify_failed())))));
  // Pair-verify fails before a tunnel is asked for, so even a device that accepts any controller
  // never sees a listener request.
  EXPECT_EQ(listeners_created(kImpostor), 0u);
  EXPECT_FALSE(cached(key).has_value());  // a failed route is not kept
}

}  // namespace
