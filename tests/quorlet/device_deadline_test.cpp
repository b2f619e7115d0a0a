// A device or multiplexer that stops answering ends every exchange of the lockdown road with Timeout, within the
// connection's limit (short limits here), and one that keeps sending a byte just inside that limit ends it at the
// deadline for the whole reply, while a trust prompt the device keeps answering "pending" is waited out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/provider.h"
#include "quorlet/services/afc/afc.h"
#include "quorlet/services/afc/file.h"
#include "quorlet/services/device_service.h"
#include "quorlet/services/house_arrest.h"
#include "quorlet/services/lockdown.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/stall_watchdog.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/devsim_route.h"
#include "support/devsim_suite.h"
#include "support/run_until_done.h"
#include "support/trickling_socket.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using quorlet::Result;
using quorlet::services::DeviceService;
using quorlet::services::HouseArrestClient;
using quorlet::services::ImageMounterClient;
using quorlet::services::LockdownClient;

// Device paired from the start, with one app installed. It is the default of provider(), so an
// exchange runs against it unless a test asks for another device.
constexpr const char* kUdid = "00008110-00000000000DD001";
// Device that starts unpaired, kept for the trust prompt test so that pairing it changes nothing
// for the others.
constexpr const char* kFresh = "00008110-00000000000DD002";
constexpr const char* kBundle = "com.example.keeper";
// Long enough for any answer of a loaded simulator, far below the real limits.
constexpr auto kShort = 1s;
// Has to lie between the time one answer takes and the time the whole prompt takes: five pending
// answers a second apart last about 5 s, more than 3 s, while each single answer arrives after
// about 1 s.
constexpr auto kTrustReplyLimit = 3s;

// Fixture with the simulated devices and the steps that lead up to an exchange. The helpers are
// static and public because the coroutines further down, which are not members, call them too.
// Each one returns its failure as a Result, so a lead-up that breaks reaches the test as an error
// instead of an exception.
class DeviceDeadlines : public testsupport::DevSimSuite<DeviceDeadlines> {
 public:
  // In nlohmann's braced lists, a list made up of pairs that start with a string becomes an object
  // and other lists become arrays. The additional braces around the single app are what make
  // "apps" an array with one object in it.
  static json config() {
    return {{"devices",
             {{{"udid", kUdid}, {"apps", {{{"bundle_id", kBundle}}}}},
              {{"udid", kFresh}, {"paired", false}, {"trust", {{"pending", 5}, {"result", "accept"}}}}}}};
  }
  // Faults are held by the simulator, not by the fixture object. The first test clears them before
  // each of its cases but not after the last, so its MountImage fault is still there when it ends
  // and has to go before the next test.
  void SetUp() override { control({{"op", "clear_faults"}}); }

  // The coroutines below take the route as a shared pointer by value, so the provider lives as
  // long as any frame that still uses it.
  static std::shared_ptr<const quorlet::UsbmuxdProvider> provider(const char* udid = kUdid) {
    return std::make_shared<const quorlet::UsbmuxdProvider>(testsupport::usbmuxd_route(*sim_, udid, "deadline-test"));
  }

  // The multiplexer exchanges start from this address and not from a provider, because a
  // provider's connect already hands back a link to a port on the device.
  static quorlet::usbmuxd::UsbmuxdAddr addr() { return *quorlet::usbmuxd::UsbmuxdAddr::parse(sim_->usbmuxd_address()); }

  // Lockdown, every exchange under `limit`.
  static asio::awaitable<Result<LockdownClient>> lockdown(std::shared_ptr<const quorlet::DeviceProvider> route,
                                                          std::chrono::steady_clock::duration limit = kShort) {
    // The limit is a field of the connection, so it can be set only once connect has returned; the
    // connect itself does not run under `limit`. It is set before the connection moves into the
    // client, which owns it from then on.
    auto connection = co_await route->connect(quorlet::services::kLockdownPort);
    if (!connection) co_return error_of(connection);
    connection->reply_limit = limit;
    co_return LockdownClient(std::move(*connection));
  }

  // The same with a session.
  static asio::awaitable<Result<LockdownClient>> session(std::shared_ptr<const quorlet::DeviceProvider> route) {
    // Failures of the first two steps return early, so a session is only started on a working
    // connection and with a pairing file at hand.
    auto lockdown = co_await DeviceDeadlines::lockdown(route);
    if (!lockdown) co_return lockdown;
    auto file = co_await route->get_pairing_file();
    if (!file) co_return error_of(file);
    // With StartSession silenced the Timeout surfaces here, and only the error is passed on; the
    // half-prepared client is dropped with the frame.
    if (auto started = co_await lockdown->start_session(std::move(*file)); !started) co_return error_of(started);
    co_return lockdown;
  }

  // A service connection under the short limit.
  static asio::awaitable<Result<DeviceConnection>> service(std::shared_ptr<const quorlet::DeviceProvider> route,
                                                           std::string name) {
    // Whatever connect_connection does to reach the service happens before the short limit is set,
    // so only exchanges on the finished service connection are held to one second. A failed
    // connection is returned unchanged.
    auto connection = co_await DeviceService::connect_connection(std::move(route), std::move(name));
    if (connection) connection->reply_limit = kShort;
    co_return connection;
  }

  // The house arrest client is given up to vend_documents and an AFC client comes back. No limit
  // is set on the AFC client, so the FileOpen case depends on the one put on the connection before
  // the handover.
  static asio::awaitable<Result<quorlet::services::afc::AfcClient>> vend(
      std::shared_ptr<const quorlet::DeviceProvider> route) {
    auto connection = co_await service(route, std::string(HouseArrestClient::service_name));
    if (!connection) co_return error_of(connection);
    co_return co_await HouseArrestClient::vend_documents(HouseArrestClient(std::move(*connection)), kBundle);
  }

  static asio::awaitable<Result<ImageMounterClient>> mounter(std::shared_ptr<const quorlet::DeviceProvider> route) {
    auto connection = co_await service(route, std::string(ImageMounterClient::service_name));
    if (!connection) co_return error_of(connection);
    ImageMounterClient client(std::move(*connection));
    // Mounting has a limit of its own beside the reply limit of the connection. Without this line
    // the MountImage cases would wait for the client's default and miss their time bounds.
    client.mount_limit = kShort;
    co_return client;
  }

  // Puts a trickle on the connection's link, off until the case turns it on.
  static void trickle(DeviceConnection& connection, std::shared_ptr<const testsupport::TrickleSwitch> trickle) {
    // The wrapper takes ownership of the old socket and sits in its place. The switch is shared
    // with the case, so turning it on later takes effect on a link that is already in use.
    connection.socket = testsupport::trickling(std::move(connection.socket), std::move(trickle));
  }

  // A multiplexer connection with a trickle on its link.
  static asio::awaitable<Result<quorlet::usbmuxd::UsbmuxdConnection>> multiplexer(
      std::shared_ptr<const testsupport::TrickleSwitch> trickle) {
    using quorlet::usbmuxd::UsbmuxdAddr;
    // The socket is built on the executor of the running coroutine, so its work is done by the
    // same io_context that drives the test.
    auto executor = co_await asio::this_coro::executor;
    // Kept in a local copy because get_if returns a pointer into the variant, and that pointer is
    // used again in the connect call.
    const auto where = addr().where();
    std::error_code ec;
    quorlet::DeviceSocketPtr socket;
    if (const auto* unix_socket = std::get_if<UsbmuxdAddr::UnixSocket>(&where)) {
      // redirect_error puts a failed connect into ec instead of throwing, in this branch and in
      // the TCP one, so both can share the check below.
      asio::local::stream_protocol::socket stream(executor);
      co_await stream.async_connect({unix_socket->path}, asio::redirect_error(asio::use_awaitable, ec));
      socket = quorlet::make_unix_socket(std::move(stream));
    } else {
      // An address that is not a Unix socket is taken to be TCP; std::get would throw if the
      // variant held anything else.
      asio::ip::tcp::socket stream(executor);
      co_await stream.async_connect(std::get<UsbmuxdAddr::TcpSocket>(where).endpoint,
                                    asio::redirect_error(asio::use_awaitable, ec));
      socket = quorlet::make_tcp_socket(std::move(stream));
    }
    // Checked after both branches, when the stream is already wrapped. On failure the wrapper is
    // simply destroyed on return.
    if (ec) co_return std::unexpected(quorlet::DeviceError::socket(ec));
    // The trickle goes on before the connection is built, since the constructor takes the socket
    // over. The limit follows at once, ahead of any request.
    quorlet::usbmuxd::UsbmuxdConnection connection(testsupport::trickling(std::move(socket), std::move(trickle)), 0);
    connection.reply_limit = kShort;
    co_return connection;
  }
};

// Drops the value and keeps the error, so exchanges with different result types fit the one
// signature the case tables use.
template <class T>
Result<void> outcome(Result<T> result) {
  if (!result) return error_of(result);
  return {};
}

// Runs a table of exchanges, each with a fault on one request. The steps before that request are
// answered as usual, so the Timeout has to come from the exchange the case is named after.
TEST_F(DeviceDeadlines, EveryExchangeThatGetsNoAnswerEndsWithTimeout) {
  using Step = std::function<asio::awaitable<Result<void>>(std::shared_ptr<const quorlet::UsbmuxdProvider>)>;
  // The fault is sent to the simulator as it stands, and the step performs the lead-up together
  // with the exchange that has to fail.
  struct Case {
    const char* name;
    json fault;
    Step step;
  };
  // Matches on the request name alone. That is why FileOpen can be silenced while the
  // VendDocuments before it still succeeds.
  const auto silent = [](const char* request) { return json{{"request", request}, {"action", "silence"}}; };
  const std::vector<Case> cases = {
      {"multiplexer ReadBUID", silent("ReadBUID"),
       [&](auto) -> asio::awaitable<Result<void>> {
         // A new multiplexer connection starts with its own limit, so the short one has to be set
         // here by hand; the lockdown and service helpers do this for the other cases.
         auto connection = co_await addr().connect(0);
         if (!connection) co_return error_of(connection);
         connection->reply_limit = kShort;
         co_return outcome(co_await connection->get_buid());
       }},
      {"multiplexer Connect", silent("Connect"),
       [&](auto route) -> asio::awaitable<Result<void>> {
         auto connection = co_await addr().connect(0);
         if (!connection) co_return error_of(connection);
         connection->reply_limit = kShort;
         co_return outcome(co_await quorlet::usbmuxd::UsbmuxdConnection::connect_to_device(
             std::move(*connection), route->device_id(), 62078, "deadline-test"));
       }},
      {"lockdown GetValue", silent("GetValue"),
       [](auto route) -> asio::awaitable<Result<void>> {
         auto lockdown = co_await DeviceDeadlines::lockdown(route);
         if (!lockdown) co_return error_of(lockdown);
         co_return outcome(co_await lockdown->get_value("DeviceName", std::nullopt));
       }},
      {"a length of 16 MiB and nothing after it",
       {{"request", "GetValue"}, {"action", "oversized"}, {"length", 16 * 1024 * 1024}},
       [](auto route) -> asio::awaitable<Result<void>> {
         // The reply announces 16 * 1024 * 1024 = 16777216 bytes and then stops. The client has
         // read a length by then and is waiting for the body, so this shows that the limit holds
         // for that wait too and not just for the first bytes.
         auto lockdown = co_await DeviceDeadlines::lockdown(route);
         if (!lockdown) co_return error_of(lockdown);
         co_return outcome(co_await lockdown->get_value("DeviceName", std::nullopt));
       }},
      {"lockdown StartSession", silent("StartSession"),
       [](auto route) -> asio::awaitable<Result<void>> { co_return outcome(co_await session(route)); }},
      {"lockdown StartService", silent("StartService"),
       [](auto route) -> asio::awaitable<Result<void>> {
         // The session is opened first and is not affected by the fault, which names StartService
         // only.
         auto lockdown = co_await session(route);
         if (!lockdown) co_return error_of(lockdown);
         co_return outcome(co_await lockdown->start_service("com.apple.mobile.house_arrest"));
       }},
      {"house_arrest VendDocuments", silent("VendDocuments"),
       [](auto route) -> asio::awaitable<Result<void>> { co_return outcome(co_await vend(route)); }},
      {"AFC FileOpen", silent("FileOpen"),
       [](auto route) -> asio::awaitable<Result<void>> {
         // Vending has to succeed here, as it is what yields the AFC client whose open is then
         // left without an answer.
         auto afc = co_await vend(route);
         if (!afc) co_return error_of(afc);
         co_return outcome(
             co_await afc->open("/pairing.plist", quorlet::services::afc::AfcOpenMode::ReadWriteCreateTruncate));
       }},
      {"image mounter CopyDevices", silent("CopyDevices"),
       [](auto route) -> asio::awaitable<Result<void>> {
         auto client = co_await mounter(route);
         if (!client) co_return error_of(client);
         co_return outcome(co_await client->copy_devices());
       }},
      {"image mounter MountImage", silent("MountImage"),
       [](auto route) -> asio::awaitable<Result<void>> {
         auto client = co_await mounter(route);
         if (!client) co_return error_of(client);
         // mount_image already returns Result<void>, so its result needs no outcome() around it.
         co_return co_await client->mount_image("Developer", platform::plist::Data(32, 7), std::nullopt, std::nullopt);
       }},
  };
  // One simulator serves all cases, so each round removes the previous fault before adding its
  // own; otherwise a silenced StartSession would also stop the StartService case during its
  // lead-up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control({{"op", "clear_faults"}});
    control({{"op", "add_fault"}, {"fault", c.fault}});
    const auto route = provider();
    // A new io_context for each case, so that no handler or timer left from an earlier exchange
    // can run during this one.
    asio::io_context io;
    // The clock starts ahead of the lead-up, so the 8 s bound below covers connecting and opening
    // a session as well as the one-second limit. The 20 s given to the runner lie well above that
    // bound.
    const auto start = std::chrono::steady_clock::now();
    auto result = testsupport::run_until_done(io, c.step(route), 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Ends the whole test, later cases included, because the next line reads an error that only a
    // failed result has.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DeviceErrorKind::Timeout) << result.error().debug();
    EXPECT_LT(took, 8s);
  }
}

TEST_F(DeviceDeadlines, TheTrustPromptIsWaitedOutWhileTheDeviceAnswersPending) {
  // The device answers "pending" five times, a second apart, so the pairing takes longer than the reply limit, which
  // still leaves a loaded simulator time for each answer.
  const auto route = provider(kFresh);
  asio::io_context io;
  // The closure captures by reference and its coroutine uses those captures after each suspension.
  // This works because the temporary closure lives until the end of the full expression, and so
  // until run_until_done has returned.
  auto paired = testsupport::run_until_done(
      io,
      [&]() -> asio::awaitable<Result<quorlet::PairingFile>> {
        auto lockdown = co_await DeviceDeadlines::lockdown(route, kTrustReplyLimit);
        if (!lockdown) co_return error_of(lockdown);
        co_return co_await lockdown->pair("9A3E3B7C-0D1F-4A5B-8C6D-7E8F9A0B1C2D", "SYSTEM-BUID-1", std::nullopt);
      }(),
      30s);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful pairing.
  EXPECT_TRUE(paired) << paired.error().debug();
}

// A device that sends one byte just inside each stall limit never stalls and never finishes its reply: every exchange
// of the lockdown road still ends with Timeout, at the deadline for the whole reply, however long the trickle would
// run.
struct TrickleCase {
  // Becomes part of the test name, where GoogleTest accepts only letters, digits and underscores.
  // Names with spaces, as in the table of the first test, would not work here.
  const char* name;
  // Runs up to the exchange, turns the trickle on and runs the exchange.
  std::function<asio::awaitable<Result<void>>(std::shared_ptr<const quorlet::UsbmuxdProvider>,
                                              std::shared_ptr<testsupport::TrickleSwitch>)>
      step;
};

// Derives from the fixture above, so SetUp clears the faults here too and the trickle is the only
// disturbance.
class TrickledReplies : public DeviceDeadlines, public testing::WithParamInterface<TrickleCase> {};

// With a limit of 1 s a byte comes every 500 ms, so the stall limit does not run out. A reply of
// 300 bytes would need 150 s, which leaves the deadline for the whole reply, kWholeReplyStalls
// times the limit, as the one that has to end it.
TEST_P(TrickledReplies, EndWithTimeoutAtTheDeadlineForTheWhole) {
  // Half the stall limit between bytes; a reply of a few hundred bytes would take minutes.
  const auto trickle = std::make_shared<testsupport::TrickleSwitch>(std::chrono::milliseconds(kShort) / 2);
  asio::io_context io;
  // The 40 s have to stay above the deadline plus the 4 s of slack checked below; raise them if
  // kWholeReplyStalls grows.
  auto result = testsupport::run_until_done(io, GetParam().step(provider(), trickle), 40s);
  // Measured from the moment the trickle was turned on, so the time spent on the lead-up does not
  // count.
  const auto took = std::chrono::steady_clock::now() - trickle->since;
  // Comes before the check of the result, because a lead-up that failed would also give an error
  // without the trickle ever having run.
  ASSERT_TRUE(trickle->on);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DeviceErrorKind::Timeout) << result.error().debug();
  // The lower bound tells the two deadlines apart: a stall limit that fired by itself would also
  // give Timeout, but after about one second.
  EXPECT_GE(took, kShort * quorlet::kWholeReplyStalls);
  EXPECT_LT(took, kShort * quorlet::kWholeReplyStalls + 4s);
}

// A lockdown connection under the short limit with a trickle on its link.
asio::awaitable<Result<LockdownClient>> trickled_lockdown(std::shared_ptr<const quorlet::DeviceProvider> route,
                                                          std::shared_ptr<const testsupport::TrickleSwitch> trickle) {
  // Repeats the steps of DeviceDeadlines::lockdown because the trickle has to be put on the
  // connection before it moves into the client.
  auto connection = co_await route->connect(quorlet::services::kLockdownPort);
  if (!connection) co_return error_of(connection);
  connection->reply_limit = kShort;
  DeviceDeadlines::trickle(*connection, std::move(trickle));
  co_return LockdownClient(std::move(*connection));
}

// A service connection under the short limit with a trickle on its link.
asio::awaitable<Result<DeviceConnection>> trickled_service(std::shared_ptr<const quorlet::DeviceProvider> route,
                                                           std::string name,
                                                           std::shared_ptr<const testsupport::TrickleSwitch> trickle) {
  auto connection = co_await DeviceDeadlines::service(std::move(route), std::move(name));
  if (!connection) co_return error_of(connection);
  DeviceDeadlines::trickle(*connection, std::move(trickle));
  co_return connection;
}

// The route stays unnamed since this exchange is with the multiplexer and concerns no device; the
// parameter is there to fit the signature of a step.
asio::awaitable<Result<void>> read_buid(std::shared_ptr<const quorlet::UsbmuxdProvider>,
                                        std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto connection = co_await DeviceDeadlines::multiplexer(trickle);
  if (!connection) co_return error_of(connection);
  // Turned on only after the connection stands, directly before the exchange, as the test takes
  // its start time from this point.
  trickle->turn_on();
  co_return outcome(co_await connection->get_buid());
}

asio::awaitable<Result<void>> connect_to_device(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                                std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto connection = co_await DeviceDeadlines::multiplexer(trickle);
  if (!connection) co_return error_of(connection);
  // The connection is still one to the multiplexer here, so it is the answer to the Connect
  // request that trickles in.
  trickle->turn_on();
  co_return outcome(co_await quorlet::usbmuxd::UsbmuxdConnection::connect_to_device(
      std::move(*connection), route->device_id(), quorlet::services::kLockdownPort, "deadline-test"));
}

asio::awaitable<Result<void>> get_value(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                        std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  // The helper receives the switch as a pointer to const, while the step keeps the mutable one and
  // is therefore the one to turn it on.
  auto lockdown = co_await trickled_lockdown(route, trickle);
  if (!lockdown) co_return error_of(lockdown);
  trickle->turn_on();
  co_return outcome(co_await lockdown->get_value("DeviceName", std::nullopt));
}

asio::awaitable<Result<void>> vend_documents(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                             std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto connection = co_await trickled_service(route, std::string(HouseArrestClient::service_name), trickle);
  if (!connection) co_return error_of(connection);
  // Reaching the service is done by now, so the reply to VendDocuments is the first to trickle.
  trickle->turn_on();
  co_return outcome(co_await HouseArrestClient::vend_documents(HouseArrestClient(std::move(*connection)), kBundle));
}

asio::awaitable<Result<void>> open_file(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                        std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto connection = co_await trickled_service(route, std::string(HouseArrestClient::service_name), trickle);
  if (!connection) co_return error_of(connection);
  // Vending runs with the trickle still off, over the same link that later carries FileOpen.
  // Turning it on any earlier would let the vend run into the deadline and the open would not be
  // tested.
  auto afc = co_await HouseArrestClient::vend_documents(HouseArrestClient(std::move(*connection)), kBundle);
  if (!afc) co_return error_of(afc);
  trickle->turn_on();
  co_return outcome(co_await afc->open("/pairing.plist", quorlet::services::afc::AfcOpenMode::ReadWriteCreateTruncate));
}

// An image mounter client under the short limits with a trickle on its link.
asio::awaitable<Result<ImageMounterClient>> trickled_mounter(
    std::shared_ptr<const quorlet::DeviceProvider> route, std::shared_ptr<const testsupport::TrickleSwitch> trickle) {
  auto client = co_await DeviceDeadlines::mounter(std::move(route));
  if (!client) co_return client;
  // The client already owns its connection, so the trickle is put on through the accessor; the
  // wrapper replaces the socket inside the client.
  DeviceDeadlines::trickle(client->connection(), std::move(trickle));
  co_return client;
}

asio::awaitable<Result<void>> copy_devices(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                           std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto client = co_await trickled_mounter(route, trickle);
  if (!client) co_return error_of(client);
  trickle->turn_on();
  co_return outcome(co_await client->copy_devices());
}

asio::awaitable<Result<void>> mount_image(std::shared_ptr<const quorlet::UsbmuxdProvider> route,
                                          std::shared_ptr<testsupport::TrickleSwitch> trickle) {
  auto client = co_await trickled_mounter(route, trickle);
  if (!client) co_return error_of(client);
  // The mount is timed by mount_limit, which mounter() set to the same short value, so the bounds
  // computed from kShort hold for this case as well.
  trickle->turn_on();
  co_return co_await client->mount_image("Developer", platform::plist::Data(32, 7), std::nullopt, std::nullopt);
}

// A new exchange needs a step coroutine and an entry here. The last argument takes the test name
// from the case, so names must be unique within the list.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, TrickledReplies,
    testing::Values(TrickleCase{"MultiplexerReadBUID", read_buid}, TrickleCase{"MultiplexerConnect", connect_to_device},
                    TrickleCase{"LockdownGetValue", get_value}, TrickleCase{"HouseArrestVendDocuments", vend_documents},
                    TrickleCase{"AfcFileOpen", open_file}, TrickleCase{"ImageMounterCopyDevices", copy_devices},
                    TrickleCase{"ImageMounterMountImage", mount_image}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
