// Routes through a CoreDeviceProxy tunnel against the simulated device: the tunnel opener and the RSD table it
// reads, lockdown and the lockdown-started services inside the tunnel, the untrusted tunnel service with its
// first message, a cached tunnel that dies, work on the tunnel's thread that outlives its caller, and a route let go
// on a runtime worker while its stack still has work.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/error_text.h"
#include "backend/frontend.h"
#include "backend/host_label.h"
#include "backend/install.h"
#include "backend/pairing.h"
#include "backend/route.h"
#include "backend/route_cache.h"
#include "backend/tunnel.h"
#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "quorlet/connection.h"
#include "quorlet/services/core_device_proxy.h"
#include "support/devsim.h"
#include "support/devsim_route.h"
#include "support/log_capture.h"
#include "support/run_until_done.h"
#include "support/thread_count.h"
#include "velmoor/scripted_peer.h"
#include "velmoor/socket_transport.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using device_map::DeviceRoute;
using quorlet::DeviceError;
using quorlet::DeviceErrorKind;
using quorlet::Result;
using testsupport::DevSim;
using testsupport::LogCapture;

constexpr const char* kPhone = "00008110-00000000000F0001";
// Its tunnel lists, of the services opened here, only the image mounter's shim; it also lists the lockdown for hosts
// it does not trust, whose name a look-up of the trusted lockdown must not take.
constexpr const char* kSparse = "00008110-00000000000F0002";
constexpr const char* kClosing = "00008110-00000000000F0003";
constexpr const char* kSilent = "00008110-00000000000F0004";
constexpr const char* kFennick = "com.fennick.app";

const std::vector<std::string> kAllButTheImageMounter = {
    "com.apple.mobile.lockdown.remote.trusted", "com.apple.mobile.installation_proxy.shim.remote",
    "com.apple.mobile.house_arrest.shim.remote", std::string(route::kUntrustedTunnelService)};

class TunnelRoute : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::instance();
    const nlohmann::json apps = {{{"bundle_id", kFennick}, {"name", "Fennick"}}};
    sim_ = DevSim::start(
               nlohmann::json{
                   {"devices",
                    {{{"udid", kPhone}, {"apps", apps}},
                     {{"udid", kSparse}, {"apps", apps}, {"tunnel", {{"omit_services", kAllButTheImageMounter}}}},
                     {{"udid", kClosing}, {"tunnel", {{"untrusted_greeting", "close"}}}},
                     {{"udid", kSilent}, {"tunnel", {{"untrusted_greeting", "silent"}}}}}}})
               .release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_->ready().value("tunnels", false))
      GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testsupport::run_until_done(io_, std::move(task), std::chrono::seconds(60));
  }

  Result<DeviceRoute> open(const std::string& udid) {
    const auto provider =
        std::make_shared<const quorlet::UsbmuxdProvider>(testsupport::usbmuxd_route(*sim_, udid, host_label()));
    auto route = run(tunnel::open_tunnel(provider));
    if (route) {
      EXPECT_TRUE(std::holds_alternative<DeviceRoute::Tunnel>(route->value));
    }
    return route;
  }

  static const DeviceRoute::Tunnel& tunnel(const DeviceRoute& route) {
    return std::get<DeviceRoute::Tunnel>(route.value);
  }

  // Runs the io_context until `done` holds, for at most five seconds.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(20ms);
    }
    return done();
  }

  inline static DevSim* sim_ = nullptr;
  asio::io_context io_;  // outlives the routes the tests hold
};

TEST_F(TunnelRoute, OpeningReadsTheDevicesServiceTableInsideTheTunnel) {
  LogCapture::instance().clear();
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  const auto& rsd = tunnel(*route).rsd;
  for (const auto& name : kAllButTheImageMounter) EXPECT_TRUE(rsd.service(name)) << name;
  EXPECT_TRUE(rsd.service("com.apple.mobile.mobile_image_mounter.shim.remote"));
  EXPECT_EQ(tunnel(*route).control, nullptr);
  EXPECT_FALSE(tunnel(*route).dead());

  const auto described = sim_->control({{"op", "tunnels"}, {"udid", kPhone}})["tunnels"];
  ASSERT_FALSE(described.empty());
  const auto logged = LogCapture::instance().matching("tunnel services: [");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Trace);
  EXPECT_EQ(logged[0].target, "tallowick::backend::link");
  for (const auto& [name, port] : described.back()["services"].items())
    EXPECT_NE(logged[0].message.find("\"" + name + "\""), std::string::npos) << name;
}

TEST_F(TunnelRoute, LockdownValuesAppsAndADeliveryGoThroughTheTunnel) {
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  auto sessions_started = [] {
    std::size_t started = 0;
    const auto requests = sim_->control({{"op", "requests"}, {"udid", kPhone}, {"service", "lockdown"}});
    for (const auto& r : requests["requests"]) started += r["request"] == "StartSession";
    return started;
  };
  const std::size_t sessions_before = sessions_started();

  // Lockdown inside the tunnel needs no session, whatever the caller asks.
  for (bool session : {false, true}) {
    auto info = run([](DeviceRoute route, bool session) -> asio::awaitable<Result<DeviceInfo>> {
      auto lockdown = co_await route::lockdown(std::move(route), session);
      if (!lockdown) co_return error_of(lockdown);
      co_return co_await route::device_info(*lockdown);
    }(*route, session));
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->udid, kPhone);
    EXPECT_FALSE(info->model.empty());
  }
  EXPECT_EQ(sessions_started(), sessions_before);

  auto apps = run(install::supported_apps(*route, PairingMode::Lockdown));
  ASSERT_TRUE(apps) << apps.error().debug();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].bundle_id, kFennick);

  const std::string text = "<plist>through the tunnel</plist>";
  auto delivered =
      run(install::install_pairing_file(*route, (*apps)[0], std::vector<std::uint8_t>(text.begin(), text.end())));
  ASSERT_TRUE(delivered) << delivered.error().debug();
  const auto files = sim_->control({{"op", "files"}, {"udid", kPhone}, {"bundle_id", kFennick}})["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/Documents/pairingFile.plist");
  EXPECT_EQ(files[0]["size"], text.size());
}

TEST_F(TunnelRoute, ServicesMissingFromTheTunnelAreNotFound) {
  auto route = open(kSparse);
  ASSERT_TRUE(route) << route.error().debug();
  ASSERT_TRUE(tunnel(*route).rsd.service("com.apple.mobile.lockdown.remote.untrusted"));
  auto lockdown = run(route::lockdown(*route, false));
  ASSERT_FALSE(lockdown);
  EXPECT_EQ(error_text::of(lockdown.error()), "service not found");
  auto apps = run(install::supported_apps(*route, PairingMode::Lockdown));
  ASSERT_FALSE(apps);
  EXPECT_EQ(error_text::of(apps.error()), "service not found");
  auto delivered =
      run(install::install_pairing_file(*route, SupportedApp{"Fennick", kFennick, "pairingFile.plist"}, {1}));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(error_text::of(delivered.error()), "service not found");
  auto service = run(route::connect_tunnel_service(*route));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().kind(), DeviceErrorKind::ServiceNotFound);
  // None of these is a broken tunnel.
  EXPECT_FALSE(tunnel(*route).dead());
}

TEST_F(TunnelRoute, TheUntrustedTunnelServiceIsOnlyInsideATunnel) {
  const auto provider = testsupport::usbmuxd_route(*sim_, kPhone, host_label());
  const DeviceRoute multiplexer{DeviceRoute::Usbmuxd{provider, false, std::nullopt}};
  auto proxy_requests = [] {
    return sim_->control({{"op", "requests"}, {"udid", kPhone}, {"service", "core_device_proxy"}})["requests"].size();
  };
  const auto before = proxy_requests();
  auto service = run(route::connect_tunnel_service(multiplexer));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().kind(), DeviceErrorKind::ServiceNotFound);
  EXPECT_EQ(proxy_requests(), before);
}

TEST_F(TunnelRoute, TheTunnelServicesFirstMessageIsTakenBeforeAnythingIsSent) {
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  LogCapture::instance().clear();
  auto client = run(pairing::tunnel_service_xpc(*route));
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_TRUE(LogCapture::instance().matching("no first message").empty());
  EXPECT_EQ(client->first, quorlet::remote_pairing::RemoteXpcPairingSocket::FirstMessage::Taken);
  // The conversation goes on: the device gets what the host sends next.
  using quorlet::xpc::XPCDictionary;
  using quorlet::xpc::XPCObject;
  auto sent =
      run(client->connection.send_object(XPCObject(XPCDictionary{{"probe", XPCObject(std::string("x"))}}), true));
  ASSERT_TRUE(sent) << sent.error().debug();
  ASSERT_TRUE(run_until([&] {
    return !sim_->control({{"op", "requests"}, {"udid", kPhone}, {"service", "untrusted_tunnel"}})["requests"].empty();
  }));
  const auto requests =
      sim_->control({{"op", "requests"}, {"udid", kPhone}, {"service", "untrusted_tunnel"}})["requests"];
  EXPECT_EQ(requests.back()["message"]["probe"], "x");
}

TEST_F(TunnelRoute, AFirstMessageThatNeverComesIsLoggedAndTheClientStillReturned) {
  using FirstMessage = quorlet::remote_pairing::RemoteXpcPairingSocket::FirstMessage;
  struct Case {
    const char* udid;
    const char* why;
    std::chrono::seconds at_least;
    // Only a device that may still speak owes its first message.
    FirstMessage first;
  };
  for (const auto& c :
       {Case{kClosing, "the device closed the connection", 0s, FirstMessage::Taken},
        Case{kSilent, "the device stayed silent", pairing::kFirstMessageTimeout - 1s, FirstMessage::Owed}}) {
    SCOPED_TRACE(c.why);
    auto route = open(c.udid);
    ASSERT_TRUE(route) << route.error().debug();
    LogCapture::instance().clear();
    const auto start = std::chrono::steady_clock::now();
    auto client = run(pairing::tunnel_service_xpc(*route));
    ASSERT_TRUE(client) << client.error().debug();
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    EXPECT_EQ(client->first, c.first);
    const auto logged = LogCapture::instance().matching("no first message from the tunnel service");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, platform::log::Level::Debug);
  }
}

TEST_F(TunnelRoute, ADeviceThatNeverSpokeFirstIsHeardWhenItAnswers) {
  auto route = open(kSilent);
  ASSERT_TRUE(route) << route.error().debug();
  auto client = run(pairing::tunnel_service_client(*route));
  ASSERT_TRUE(client) << client.error().debug();
  auto handshake = run(client->attempt_pair_verify());
  EXPECT_TRUE(handshake) << handshake.error().debug();
}

TEST_F(TunnelRoute, LockdownPairingInsideATunnelPresentsAFreshBuidAndAsksTheMultiplexerNothing) {
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  auto buid_reads = [] {
    return sim_->control({{"op", "requests"}, {"service", "usbmuxd"}, {"request", "ReadBUID"}})["requests"].size();
  };
  const auto reads_before = buid_reads();
  auto [events, received] = platform::async::unbounded_channel<FrontendEvent>();
  const frontend::Frontend frontend(events, [] {});
  const std::string key = std::string("usb:") + kPhone;

  auto file = run(pairing::pair_lockdown(frontend, {key}, kPhone, *route));
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(file->udid, kPhone);
  EXPECT_EQ(buid_reads(), reads_before);
  const auto pairs =
      sim_->control({{"op", "requests"}, {"udid", kPhone}, {"service", "lockdown"}, {"request", "Pair"}});
  ASSERT_FALSE(pairs["requests"].empty());
  const auto& record = pairs["requests"].back()["message"]["PairRecord"];
  const std::string buid = record["SystemBUID"];
  EXPECT_TRUE(std::regex_match(buid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << buid;
  EXPECT_NE(buid, record["HostID"].get<std::string>());
  const auto progress = received.try_receive();
  ASSERT_TRUE(progress.has_value());
  const auto* line = std::get_if<FrontendEvent::PairingProgress>(&progress->value);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text, pairing::kTrustProgress);
}

TEST_F(TunnelRoute, ACachedTunnelThatDiedIsDroppedAndTheNextRouteIsNew) {
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  const auto devices = sim_->control({{"op", "list_devices"}})["devices"];
  quorlet::usbmuxd::UsbmuxdDevice listed{{quorlet::usbmuxd::ConnectionType::Usb{}}, kPhone, 0};
  for (const auto& d : devices)
    if (d["udid"] == kPhone) listed.device_id = d["device_id"].get<std::uint32_t>();
  device_map::DeviceSlot slot{{}, {device_map::DeviceOrigin::Usbmuxd{listed}}, *route, std::nullopt, std::nullopt};
  const auto addr = quorlet::usbmuxd::UsbmuxdAddr::parse(sim_->usbmuxd_address());

  // While the tunnel lives the cached route is handed out.
  auto cached = run(route_cache::route_of(addr, {"lo"}, slot));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(std::holds_alternative<DeviceRoute::Tunnel>(cached->value));

  EXPECT_GE(sim_->control({{"op", "kill_tunnels"}, {"udid", kPhone}})["killed"].get<int>(), 1);
  ASSERT_TRUE(run_until([&] { return tunnel(*route).dead(); }));
  // A command through it fails with the stack's error.
  auto lockdown = run(route::lockdown(*cached, false));
  ASSERT_FALSE(lockdown);
  EXPECT_EQ(lockdown.error().kind(), DeviceErrorKind::Socket);

  auto next = run(route_cache::route_of(addr, {"lo"}, slot));
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_TRUE(std::holds_alternative<DeviceRoute::Usbmuxd>(next->value));
  ASSERT_TRUE(slot.route.has_value());
  EXPECT_TRUE(std::holds_alternative<DeviceRoute::Usbmuxd>(slot.route->value));
}

// The device's connections on `port` that are established, as its kernel inside the simulator's namespace sees
// them (through any of the simulator's threads: one of them is in that namespace).
std::size_t established_at(pid_t simulator, std::uint16_t port) {
  std::set<std::string> seen;
  const std::string local_port = fmt::format(":{:04X}", port);
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", simulator))) {
    std::ifstream table(task.path() / "net" / "tcp6");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "01" && local.ends_with(local_port)) seen.insert(local + " " + remote);
    }
  }
  return seen.size();
}

// A service inside the tunnel that answers after the reply deadline: the command ends with Timeout and its
// connection is closed, so the late answer goes nowhere; the tunnel is sound, stays in use, and the next command
// through it gets its own answers.
TEST_F(TunnelRoute, AServiceThatAnswersAfterTheDeadlineLeavesTheTunnelSoundAndItsAnswerUnread) {
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  const auto lockdown_port = tunnel(*route).rsd.service("com.apple.mobile.lockdown.remote.trusted")->port;
  const auto late = quorlet::kReplyTimeout + 1s;
  sim_->control({{"op", "add_fault"},
                 {"fault",
                  {{"request", "GetValue"},
                   {"udid", kPhone},
                   {"match", {{"Key", "ProductType"}}},
                   {"delay", std::chrono::duration<double>(late).count()},
                   {"times", 1}}}});
  auto model = run([](DeviceRoute route) -> asio::awaitable<Result<std::string>> {
    auto lockdown = co_await route::lockdown(route, false);
    if (!lockdown) co_return error_of(lockdown);
    auto model = co_await route::get_string(*lockdown, "ProductType");
    if (!model) route::note_failure(route, model.error());
    co_return model;
  }(*route));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), DeviceErrorKind::Timeout);
  // The close reaches the device as a FIN, on its way when the command ends.
  const auto closed = [&] {
    for (int i = 0; i < 100 && established_at(sim_->pid(), lockdown_port) != 0; ++i) std::this_thread::sleep_for(20ms);
    return established_at(sim_->pid(), lockdown_port) == 0;
  };
  EXPECT_TRUE(closed()) << "the timed-out connection is left open";
  // The late answer has been written by now, to the connection that is gone.
  std::this_thread::sleep_for(late - quorlet::kReplyTimeout + 1s);
  EXPECT_FALSE(tunnel(*route).dead());

  auto next = run([](DeviceRoute route, pid_t simulator,
                     std::uint16_t port) -> asio::awaitable<Result<std::pair<DeviceInfo, std::size_t>>> {
    auto lockdown = co_await route::lockdown(route, false);
    if (!lockdown) co_return error_of(lockdown);
    const std::size_t open = established_at(simulator, port);
    auto info = co_await route::device_info(*lockdown);
    if (!info) co_return error_of(info);
    co_return std::pair(std::move(*info), open);
  }(*route, sim_->pid(), lockdown_port));
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->first.udid, kPhone);
  EXPECT_EQ(next->first.model,
            sim_->control({{"op", "get_value"}, {"udid", kPhone}, {"key", "ProductType"}})["value"].get<std::string>());
  EXPECT_EQ(next->second, 1u) << "the device's connections are not seen where they are looked for";
  EXPECT_TRUE(closed());
}

// The tunnel's connection and stack run on a thread of the tunnel's own, which ends with the stack: when the last
// copy of the route goes, and when the tunnel dies while the route is still held.
TEST_F(TunnelRoute, TheTunnelsThreadEndsWithItsStack) {
  const testsupport::StartedThreads started;
  {
    auto route = open(kPhone);
    ASSERT_TRUE(route) << route.error().debug();
    EXPECT_EQ(started.count(), 1);
    auto lockdown = run(tunnel::on_route_thread(*route, route::lockdown(*route, false)));
    ASSERT_TRUE(lockdown) << lockdown.error().debug();
  }
  EXPECT_TRUE(started.become(0));

  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  EXPECT_GE(sim_->control({{"op", "kill_tunnels"}, {"udid", kPhone}})["killed"].get<int>(), 1);
  EXPECT_TRUE(started.become(0));
  EXPECT_TRUE(tunnel(*route).dead());
  // Work through the dead route runs where its caller runs, and fails as the stack has.
  auto lockdown = run(tunnel::on_route_thread(*route, route::lockdown(*route, false)));
  ASSERT_FALSE(lockdown);
  EXPECT_EQ(lockdown.error().kind(), DeviceErrorKind::Socket);
}

// How far a task on the tunnel's thread has come.
struct Progress {
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> cancelled{false};
};

// Whether `done` holds within 30 seconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// A stream to the lockdown service inside the route's tunnel, which says nothing until it is asked.
asio::awaitable<Result<quorlet::DeviceSocketPtr>> lockdown_stream(DeviceRoute route) {
  const auto& inside = std::get<DeviceRoute::Tunnel>(route.value);
  auto service = inside.rsd.service("com.apple.mobile.lockdown.remote.trusted");
  if (!service) co_return error_of(service);
  co_return co_await quorlet::tcp::connect_stream(inside.adapter, service->port);
}

// Needs the route only to open its stream, then waits on the device through the stream alone, as a command's
// work does once its client is connected.
asio::awaitable<void> wait_on_the_device(DeviceRoute route, std::shared_ptr<Progress> progress) {
  auto stream = co_await lockdown_stream(std::move(route));
  EXPECT_TRUE(stream) << stream.error().debug();
  if (!stream) co_return;
  progress->waiting = true;
  std::array<std::uint8_t, 1> byte{};
  bool thrown = false;
  try {
    auto read = co_await platform::async::with_timeout(5s, (*stream)->read_some(byte));
    EXPECT_FALSE(read);
  } catch (...) {
    thrown = true;  // a cancel ends the read and its deadline each with an exception of its own
  }
  if (thrown) {
    progress->cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    co_return;
  }
  progress->ended = true;
}

asio::awaitable<void> caller(DeviceRoute route, std::shared_ptr<Progress> progress) {
  co_await tunnel::on_route_thread(route, wait_on_the_device(route, std::move(progress)));
}

// A caller may go away while its task still waits on the device inside the tunnel. When the backend's runtime ends
// (the window was closed) the task runs on to its own end with everything it works through; when the caller is
// cancelled the cancel reaches the task, which unwinds with everything it works through still held. Either way the
// tunnel's thread ends after it.
TEST_F(TunnelRoute, ATaskOnTheTunnelsThreadOutlivesItsCaller) {
  enum class Gone { RuntimeEnded, CallerCancelled };
  for (Gone gone : {Gone::RuntimeEnded, Gone::CallerCancelled}) {
    SCOPED_TRACE(gone == Gone::RuntimeEnded ? "the runtime ended" : "the caller was cancelled");
    const testsupport::StartedThreads started;
    std::optional<platform::async::Runtime> runtime(std::in_place, 1);
    auto progress = std::make_shared<Progress>();
    auto caller_ended = std::make_shared<std::atomic<bool>>(false);
    asio::cancellation_signal cancel;
    {
      auto route = open(kPhone);
      ASSERT_TRUE(route) << route.error().debug();
      LogCapture::instance().clear();
      // The caller holds the only copy of the route.
      asio::co_spawn(runtime->executor(), caller(std::move(*route), progress),
                     asio::bind_cancellation_slot(cancel.slot(),
                                                  [caller_ended](std::exception_ptr) { caller_ended->store(true); }));
    }
    ASSERT_TRUE(run_until([&] { return progress->waiting.load(); }));
    if (gone == Gone::RuntimeEnded) {
      runtime.reset();
    } else {
      asio::post(runtime->executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      ASSERT_TRUE(run_until([&] { return caller_ended->load(); }));
    }

    if (gone == Gone::RuntimeEnded) {
      EXPECT_TRUE(eventually([&] { return progress->ended.load(); }));
    } else {
      EXPECT_TRUE(eventually([&] { return progress->cancelled.load(); }));
      EXPECT_FALSE(progress->ended.load());
    }
    EXPECT_TRUE(LogCapture::instance().matching("did not end within").empty());
    runtime.reset();
    EXPECT_TRUE(started.become(0));
  }
}

// The last copy of a route is most often let go by a command on one of the backend's workers, while the stack
// still has work on the tunnel's thread (here a stream through it is still open). The worker goes on at once,
// and the thread ends after the stream, without being stopped.
TEST_F(TunnelRoute, TheLastCopyLetGoOnARuntimeWorkerDoesNotHoldTheWorker) {
  platform::async::Runtime runtime(1);
  const testsupport::StartedThreads started;
  auto route = open(kPhone);
  ASSERT_TRUE(route) << route.error().debug();
  auto stream = run(tunnel::on_route_thread(*route, lockdown_stream(*route)));
  ASSERT_TRUE(stream) << stream.error().debug();
  LogCapture::instance().clear();

  std::promise<bool> let_go;
  auto warned_when_let_go = let_go.get_future();
  asio::post(runtime.executor(), [last = std::optional(std::move(*route)), &let_go]() mutable {
    last.reset();
    let_go.set_value(!LogCapture::instance().matching("did not end within").empty());
  });
  ASSERT_EQ(warned_when_let_go.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(warned_when_let_go.get());

  stream->reset();
  EXPECT_TRUE(started.become(0));
  EXPECT_TRUE(LogCapture::instance().matching("did not end within").empty());
}

// An opening that takes longer than a tunnel thread's end waits, then fails.
asio::awaitable<Result<tunnel::Opened>> slow_opening(std::shared_ptr<Progress> progress) {
  progress->waiting = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, TunnelThread::kEndDeadline + 1s);
  co_await timer.async_wait(asio::use_awaitable);
  progress->ended = true;
  co_return std::unexpected(DeviceError::timeout());
}

asio::awaitable<void> opener(std::shared_ptr<Progress> progress) {
  auto route = co_await tunnel::start(slow_opening(std::move(progress)));
  EXPECT_FALSE(route);
}

// The backend's runtime may end while a tunnel is being opened on its thread: the opening runs on to its end, and
// the thread ends after it.
TEST(TunnelOpening, AnOpeningOutlivesItsCaller) {
  LogCapture::instance();
  const testsupport::StartedThreads started;
  std::optional<platform::async::Runtime> runtime(std::in_place, 1);
  auto progress = std::make_shared<Progress>();
  asio::co_spawn(runtime->executor(), opener(progress), asio::detached);
  ASSERT_TRUE(eventually([&] { return progress->waiting.load(); }));
  LogCapture::instance().clear();
  runtime.reset();
  EXPECT_TRUE(eventually([&] { return progress->ended.load(); }));
  EXPECT_TRUE(LogCapture::instance().matching("did not end within").empty());
  EXPECT_TRUE(started.become(0));
}

// A stack of its own over a socket pair, with nothing at the far end.
struct IdleStack {
  IdleStack() {
    auto [running, far] = velmoor_test::start_stack(runtime.executor(),
                                                    velmoor::TcpEngine(velmoor_test::kStackIp, velmoor_test::kPeerIp));
    handle.emplace(std::move(running));
    far_end = far;
  }
  ~IdleStack() {
    if (far_end >= 0) ::close(far_end);
  }

  platform::async::Runtime runtime{1};
  std::optional<velmoor::AdapterHandle> handle;
  int far_end = -1;
};

TEST(TunnelFailures, OnlySocketFailuresMarkEveryCopyOfTheTunnelBroken) {
  IdleStack stack;
  const DeviceRoute route{DeviceRoute::Tunnel{nullptr, {}, *stack.handle, nullptr}};
  const DeviceRoute copy = route;
  const DeviceRoute multiplexer{DeviceRoute::Usbmuxd{
      quorlet::UsbmuxdProvider(quorlet::usbmuxd::UsbmuxdAddr(quorlet::usbmuxd::UsbmuxdAddr::UnixSocket{"/nowhere"}), 1,
                               "udid", 1, "label"),
      false, std::nullopt}};

  route::note_failure(route, DeviceError::service_not_found());
  route::note_failure(route, DeviceError::unexpected_response("odd"));
  route::note_failure(multiplexer, DeviceError::socket(std::make_error_code(std::errc::connection_reset)));
  EXPECT_FALSE(std::get<DeviceRoute::Tunnel>(copy.value).dead());
  route::note_failure(route, DeviceError::socket(std::make_error_code(std::errc::connection_reset)));
  EXPECT_TRUE(std::get<DeviceRoute::Tunnel>(copy.value).dead());
}

TEST(TunnelFailures, ATunnelWhoseStackEndedIsDead) {
  IdleStack stack;
  const DeviceRoute::Tunnel tunnel{nullptr, {}, *stack.handle, nullptr};
  EXPECT_FALSE(tunnel.dead());
  // The far end goes away, so the transport fails and the stack's task ends.
  ::close(std::exchange(stack.far_end, -1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!tunnel.dead() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(tunnel.dead());
}

}  // namespace
