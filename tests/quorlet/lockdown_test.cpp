// The lockdown client, the Pair request and DeviceService::connect against the device simulator.
#include "quorlet/services/lockdown.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/plist/base64.h"
#include "platform/plist/reader.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/pem.h"
#include "quorlet/provider.h"
#include "quorlet/services/device_service.h"
#include "support/devsim_route.h"
#include "support/devsim_suite.h"
#include "support/log_capture.h"
#include "support/plist_keys.h"
#include "support/run_until_done.h"

namespace {

using nlohmann::json;
using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using quorlet::PairingFile;
using quorlet::Result;
using quorlet::services::DeviceService;
using quorlet::services::LockdownClient;
using testsupport::keys;

// Assertions inside a coroutine body, which cannot use a plain `return`.
#define CO_ASSERT_TRUE(cond)                  \
  do {                                        \
    const bool ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(ok_) << #cond;                \
    if (!ok_) co_return;                      \
  } while (0)

// Drives sessions, value requests, pairing and service connections against simulated devices, and
// checks the results along with the requests the devices logged. A test wraps the usbmuxd provider
// where it needs to count pairing-file requests or read back the bytes sent, then runs a coroutine
// on the fixture's io_context. Faults added through the control channel change a single reply. The
// simulator is shared by the suite: set-up clears its faults and request log but not a device's
// trust state, so a test that pairs sets that state or relies on the configured one.
constexpr const char* kPaired = "00008110-000000000000C001";
constexpr const char* kFresh = "00008110-000000000000C002";
constexpr const char* kDenies = "00008110-000000000000C003";
constexpr const char* kLegacy = "00008110-000000000000C004";
constexpr const char* kServiceTls = "00008110-000000000000C005";
constexpr const char* kUnpairedMux = "00008110-000000000000C006";
// Used in the device configuration, in the probe type and in the direct service requests. They
// must agree, or the TLS case would concern a service that the test never opens.
constexpr const char* kImageMounter = "com.apple.mobile.mobile_image_mounter";

// `pending` is the number of pending replies given before the final result, so 1 with a denial
// means two Pair requests. Devices listed without a pairing state are used by the tests as already
// paired.
const json kConfig = {
    {"devices",
     {
         {{"udid", kPaired}, {"name", "Paired Phone"}},
         {{"udid", kFresh}, {"paired", false}, {"trust", {{"pending", 0}, {"result", "accept"}}}},
         {{"udid", kDenies}, {"paired", false}, {"trust", {{"pending", 1}, {"result", "UserDeniedPairing"}}}},
         {{"udid", kLegacy}, {"product_version", "4.3.5"}},
         {{"udid", kServiceTls}, {"service_ssl", {kImageMounter}}},
         {{"udid", kUnpairedMux}, {"paired", false}},
     }},
};

// A test client of the image mounter service: enough to prove the connection speaks the service's protocol.
struct MounterProbe {
  // DeviceService::connect gets nothing but a provider, so the client type has to supply the
  // service name and a constructor that takes over the opened connection.
  static constexpr std::string_view service_name = kImageMounter;
  explicit MounterProbe(DeviceConnection c) : connection(std::move(c)) {}
  DeviceConnection connection;
};

// Forwards to a real provider and counts the pairing-file requests.
class CountingProvider final : public quorlet::DeviceProvider {
 public:
  explicit CountingProvider(std::shared_ptr<const quorlet::DeviceProvider> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override { return inner_->connect(port); }
  std::string_view label() const override { return inner_->label(); }
  asio::awaitable<Result<PairingFile>> get_pairing_file() const override {
    // This is a plain function and not a coroutine, so the count goes up when the call is made,
    // not when its result is awaited.
    ++pairing_file_requests;
    return inner_->get_pairing_file();
  }
  // Mutable because it changes inside a const method of the provider interface.
  mutable std::atomic<int> pairing_file_requests{0};

 private:
  std::shared_ptr<const quorlet::DeviceProvider> inner_;
};

// Passes a connection's stream through and keeps a copy of every byte written, so that the messages can be read
// back with their keys in the order they were sent.
class Recorder final : public quorlet::DeviceSocket {
 public:
  explicit Recorder(quorlet::DeviceSocketPtr inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    // Reads are not recorded, so messages() shows only what the client sent.
    return inner_->read_some(buffer);
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    auto n = co_await inner_->write_some(buffer);
    // A write may accept fewer bytes than it was given, and the caller then offers the rest again.
    // Copying just the accepted part keeps each byte once: if 60 of 100 bytes go out, 60 are kept
    // now and the other 40 with the next write. A failed write adds nothing.
    if (n) written_.insert(written_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  asio::awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }

  // The framed plain messages written so far.
  std::vector<platform::plist::Dictionary> messages() const {
    std::vector<platform::plist::Dictionary> out;
    std::size_t at = 0;
    // All four length bytes must be present before they are read. The check also keeps the
    // unsigned subtraction below from wrapping.
    while (at + 4 <= written_.size()) {
      // The length is big-endian: bytes 0, 0, 1, 44 give 300, and the next frame then starts 304
      // bytes further on. A TLS handshake record starts with 22, 3, which read this way gives more
      // than 369 million, far beyond what a test records.
      const std::size_t length = (std::size_t{written_[at]} << 24) | (std::size_t{written_[at + 1]} << 16) |
                                 (std::size_t{written_[at + 2]} << 8) | written_[at + 3];
      // Anything after the plain messages (a TLS handshake) ends the list.
      if (length > written_.size() - at - 4) break;
      auto value = platform::plist::read(std::span(written_).subspan(at + 4, length));
      // A frame that is no plist dictionary ends the list as well, so the result is the leading
      // run of plain messages and never skips over one.
      if (!value || !value->as_dict()) break;
      out.push_back(*value->as_dict());
      at += 4 + length;
    }
    return out;
  }

 private:
  quorlet::DeviceSocketPtr inner_;
  std::vector<std::uint8_t> written_;
};

// Forwards to a real provider; every connection it opens passes through a Recorder, the latest one named here.
class RecordingProvider final : public quorlet::DeviceProvider {
 public:
  explicit RecordingProvider(std::shared_ptr<const quorlet::DeviceProvider> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override {
    auto connection = co_await inner_->connect(port);
    // A failed connect is passed on unchanged and leaves `recorder` as it was.
    if (connection) {
      auto recording = std::make_unique<Recorder>(std::move(connection->socket));
      // The raw pointer has to be taken before the move, which empties `recording`. The object
      // keeps its address while the connection owns it.
      recorder = recording.get();
      connection->socket = std::move(recording);
    }
    co_return connection;
  }
  std::string_view label() const override { return inner_->label(); }
  asio::awaitable<Result<PairingFile>> get_pairing_file() const override { return inner_->get_pairing_file(); }
  // Null until a connect succeeds, and valid only while that connection lives. Tests therefore
  // copy messages() out inside the coroutine, before the client is destroyed.
  mutable Recorder* recorder = nullptr;  // owned by the latest connection

 private:
  std::shared_ptr<const quorlet::DeviceProvider> inner_;
};

using Keys = std::vector<std::string>;

// The helpers that talk to the simulator are static because they need no state of a single test,
// while the io_context belongs to one test object. GoogleTest makes a new object for each test.
class LockdownTest : public testsupport::DevSimSuite<LockdownTest> {
 public:
  static json config() { return kConfig; }

 protected:
  void SetUp() override {
    // A fault that an earlier test left unused would otherwise strike here, and the exact request
    // counts in the tests assume an empty log.
    control({{"op", "clear_faults"}});
    control({{"op", "requests"}, {"clear", true}});
  }

  static std::shared_ptr<const quorlet::UsbmuxdProvider> provider(const std::string& udid) {
    // The label given here comes back in the `Label` key of lockdown requests and as the label of
    // a service connection; tests compare both with this text.
    return std::make_shared<const quorlet::UsbmuxdProvider>(testsupport::usbmuxd_route(*sim_, udid, "lockdown-test"));
  }

  // Lockdown requests the device received since the test began, oldest first.
  static std::vector<json> requests(const std::string& udid, const std::string& kind) {
    const json reply = control({{"op", "requests"}, {"udid", udid}, {"request", kind}});
    std::vector<json> out;
    for (const auto& r : reply["requests"]) out.push_back(r["message"]);
    return out;
  }

  // The keys of every lockdown request the device received since the test began, oldest first, in the order the
  // client wrote them: what a session's encrypted requests looked like inside.
  static std::vector<Keys> lockdown_keys(const std::string& udid) {
    const json reply = control({{"op", "requests"}, {"udid", udid}, {"service", "lockdown"}});
    std::vector<Keys> out;
    // The device reports the keys as a separate list because nlohmann::json sorts the keys of an
    // object, so `message` can't show the order in which they were sent.
    for (const auto& r : reply["requests"]) out.push_back(r["keys"].get<Keys>());
    return out;
  }

  // A fault the device plays on the next request it matches, and not after.
  static void add_fault_once(json fault) {
    // With a single use, one case of a table can't hand its reply to the next, provided that the
    // matching request is really sent. A case that may leave its fault unused needs a clear_faults
    // after it.
    fault["times"] = 1;
    control({{"op", "add_fault"}, {"fault", fault}});
  }

  static void add_reply_fault(const std::string& request, const json& reply) {
    add_fault_once({{"request", request}, {"action", "reply"}, {"reply", reply}});
  }

  // A failure of `kind`, and with `text` where the case gives one.
  static void expect_error(const quorlet::DeviceError& error, DeviceErrorKind kind, const std::string& text) {
    EXPECT_EQ(error.kind(), kind) << error.debug();
    // An empty text means that the wording is not checked, not that it must be empty.
    if (!text.empty()) {
      EXPECT_EQ(error.text(), text);
    }
  }

  // Runs one coroutine body on the test's own io_context, with a deadline so that a hang fails the test.
  void run(std::function<asio::awaitable<void>()> body) {
    // A lambda coroutine reaches its captures through the closure object, so the closure must
    // outlive the coroutine. `body` holds it until run_until_done returns; passing only the
    // awaitable of a temporary lambda would leave the captures dangling.
    testsupport::run_until_done(io_, body(), std::chrono::seconds(30));
  }

  // Successive run() calls in one test share this context.
  asio::io_context io_;
};

TEST(LegacyProductVersion, MajorVersionsBelowFive) {
  // Only the number before the first dot counts, and it must be below 5. A plus sign and leading
  // zeros are accepted; a minus sign, a blank or a stray letter is not. "256.1" guards against a
  // narrow integer: cut to 8 bits, 256 becomes 0 and would look like an old version. A value that
  // is no string is not legacy, even the integer 4.
  const std::vector<std::pair<platform::plist::Value, bool>> cases = {
      {"4.3.5", true},
      {"5.0", false},
      {"17.2", false},
      {"+4", true},
      {"04", true},
      {"256.1", false},
      {"4", true},
      {"", false},
      {".4", false},
      {"-4.1", false},
      {"four", false},
      {"4a.1", false},
      {"++4", false},
      {" 4", false},
      {platform::plist::Value(std::int64_t{4}), false},
      {platform::plist::Value(true), false},
  };
  for (const auto& [value, legacy] : cases) {
    EXPECT_EQ(quorlet::services::is_legacy_product_version(value), legacy)
        << (value.as_string() ? *value.as_string() : std::string("(not a string)"));
  }
}

TEST_F(LockdownTest, GetValueSendsOnlyTheGivenKeys) {
  auto p = provider(kPaired);
  run([&]() -> asio::awaitable<void> {
    // In a session: a device answers domains and most keys only there.
    auto lockdown = co_await LockdownClient::connect_session(p);
    CO_ASSERT_TRUE(lockdown);
    // With neither key nor domain the reply is a whole dictionary, and the request must leave both
    // keys out instead of sending them empty.
    auto all = co_await lockdown->get_value(std::nullopt, std::nullopt);
    CO_ASSERT_TRUE(all && all->as_dict());
    EXPECT_EQ(*all->as_dict()->find("DeviceName"), platform::plist::Value("Paired Phone"));
    auto version = co_await lockdown->get_value("ProductVersion", std::nullopt);
    CO_ASSERT_TRUE(version);
    EXPECT_EQ(*version, platform::plist::Value("17.2"));
    auto amfi = co_await lockdown->get_value("DeveloperModeStatus", "com.apple.security.mac.amfi");
    CO_ASSERT_TRUE(amfi);
    EXPECT_EQ(*amfi, platform::plist::Value(true));
    // The device's error for an absent key has no kind of its own in the client, so it arrives as
    // UnknownErrorType.
    auto missing = co_await lockdown->get_value("NoSuchKey", std::nullopt);
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().kind(), DeviceErrorKind::UnknownErrorType);
  });
  // The product version and StartSession come first, then the four requests of the session.
  const std::vector<Keys> sent = lockdown_keys(kPaired);
  // Two requests from connect_session plus the four calls above, so the test's own requests start
  // at index 2.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[2], (Keys{"Label", "Request"}));
  EXPECT_EQ(sent[3], (Keys{"Label", "Request", "Key"}));
  EXPECT_EQ(sent[4], (Keys{"Label", "Request", "Key", "Domain"}));
  const std::vector<json> get_values = requests(kPaired, "GetValue");
  // The product version asked for by the session start is a GetValue too, which makes five with
  // the four calls above. Index 1 is thus the first request that this test made itself.
  ASSERT_EQ(get_values.size(), 5u);
  EXPECT_EQ(get_values[1]["Label"], "lockdown-test");
}

TEST_F(LockdownTest, GetValueReplyWithoutValue) {
  auto p = provider(kPaired);
  // The fault strikes the first GetValue. The client below is therefore connected without a
  // session, as a session start would use the fault up on its product version request.
  add_reply_fault("GetValue", {{"Request", "GetValue"}});
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    auto value = co_await lockdown->get_value("DeviceName", std::nullopt);
    CO_ASSERT_TRUE(!value);
    EXPECT_EQ(value.error().kind(), DeviceErrorKind::UnexpectedResponse);
    EXPECT_EQ(value.error().text(), "missing Value in GetValue response");
  });
}

TEST_F(LockdownTest, SessionThenValuesAndServicesOverTls) {
  auto p = std::make_shared<RecordingProvider>(provider(kPaired));
  std::vector<platform::plist::Dictionary> plain;
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    auto file = co_await p->get_pairing_file();
    CO_ASSERT_TRUE(file);
    auto legacy = co_await lockdown->start_session(*file);
    CO_ASSERT_TRUE(legacy);
    // This device reports 17.2, which is not below 5.
    EXPECT_FALSE(*legacy);
    // The recorder sees the plain requests, then only TLS records.
    plain = p->recorder->messages();
    auto name = co_await lockdown->get_value("DeviceName", std::nullopt);
    CO_ASSERT_TRUE(name);
    EXPECT_EQ(*name, platform::plist::Value("Paired Phone"));
    auto set = co_await lockdown->set_value("EnableWifiDebugging", true, "com.apple.mobile.wireless_lockdown");
    EXPECT_TRUE(set) << set.error().debug();
    auto started = co_await lockdown->start_service(kImageMounter);
    CO_ASSERT_TRUE(started);
    EXPECT_GT(started->port, 0);
    // Only a device with a `service_ssl` entry for this service asks for TLS on it, and this one
    // has none.
    EXPECT_FALSE(started->tls);
  });
  // Asks the simulator directly, so the check proves that the value reached the right domain and
  // not merely that the client saw a good reply.
  EXPECT_EQ(control({{"op", "get_value"},
                     {"udid", kPaired},
                     {"domain", "com.apple.mobile.wireless_lockdown"},
                     {"key", "EnableWifiDebugging"}})["value"],
            true);
  // The session start asks for the product version, then starts the session.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(*plain[0].find("Key"), platform::plist::Value("ProductVersion"));
  EXPECT_EQ(keys(plain[1]), (Keys{"Label", "Request", "HostID", "SystemBUID"}));
  // Inside the session, as the device read them.
  const std::vector<Keys> sent = lockdown_keys(kPaired);
  // Product version, StartSession, DeviceName, SetValue, StartService: the last two are at indexes
  // 3 and 4. The recorder can't show them because they went out encrypted.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], (Keys{"Label", "Request", "Key", "Value", "Domain"}));
  // Unlike the other requests checked here, StartService carries no label.
  EXPECT_EQ(sent[4], (Keys{"Request", "Service"}));
  EXPECT_EQ(requests(kPaired, "StartService").size(), 1u);
}

TEST_F(LockdownTest, LegacyDeviceSessionWarnsAndReportsTheFlag) {
  auto& capture = testsupport::LogCapture::instance();
  // The capture is one shared instance, so events from earlier tests have to be dropped before
  // counting.
  capture.clear();
  auto p = provider(kLegacy);
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    auto file = co_await p->get_pairing_file();
    CO_ASSERT_TRUE(file);
    auto legacy = co_await lockdown->start_session(*file);
    CO_ASSERT_TRUE(legacy);
    EXPECT_TRUE(*legacy);
  });
  // Exactly one warning: the session start must neither miss the old version, 4.3.5, nor report it
  // twice.
  EXPECT_EQ(capture.matching("Legacy device").size(), 1u);
}

TEST_F(LockdownTest, ConnectSessionUsesTheProvidersFileAndKeepsTheLegacyFlag) {
  struct Case {
    const char* name;
    const char* udid;
    std::optional<DeviceErrorKind> error;  // none: the session starts
    bool legacy;
  };
  // Each case has its own device. The request log is not cleared between rounds, so reusing a
  // device here would add up the StartSession counts.
  const std::vector<Case> cases = {
      {"paired", kPaired, std::nullopt, false},
      {"legacy", kLegacy, std::nullopt, true},
      {"no stored pair record", kUnpairedMux, DeviceErrorKind::UnexpectedResponse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto real = provider(c.udid);
    auto p = std::make_shared<CountingProvider>(real);
    run([&]() -> asio::awaitable<void> {
      auto lockdown = co_await LockdownClient::connect_session(p);
      if (c.error) {
        CO_ASSERT_TRUE(!lockdown);
        EXPECT_EQ(lockdown.error().kind(), *c.error) << lockdown.error().debug();
        // Ends only the coroutine; the checks after run() still apply to the failing case.
        co_return;
      }
      CO_ASSERT_TRUE(lockdown);
      EXPECT_EQ(lockdown->legacy(), c.legacy);
      // A domain that answers only inside a session.
      auto set = co_await lockdown->set_value("EnableWifiDebugging", true, "com.apple.mobile.wireless_lockdown");
      EXPECT_TRUE(set) << set.error().debug();
    });
    // One request in the failing case too: a missing record is not asked for again.
    EXPECT_EQ(p->pairing_file_requests, 1);
    // Without a pairing file the client has to stop before it sends StartSession.
    EXPECT_EQ(requests(c.udid, "StartSession").size(), c.error ? 0u : 1u);
  }
}

TEST_F(LockdownTest, FailedVersionRequestDoesNotStopTheSession) {
  auto p = provider(kPaired);
  // The first GetValue after connecting is the product version request of the session start, so
  // that is the one refused. The session must still start, with the device taken as not legacy.
  add_fault_once({{"request", "GetValue"}, {"action", "error"}, {"error", "GetProhibited"}});
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    auto file = co_await p->get_pairing_file();
    CO_ASSERT_TRUE(file);
    auto legacy = co_await lockdown->start_session(*file);
    CO_ASSERT_TRUE(legacy);
    EXPECT_FALSE(*legacy);
  });
}

TEST_F(LockdownTest, SessionRefusals) {
  struct Case {
    const char* name;
    json reply;  // replaces the StartSession reply; null = the unknown host id below
    DeviceErrorKind kind;
    std::string text;
  };
  // The client starts TLS only on a boolean true. The integer 1 is treated like a missing key,
  // while an explicit false has its own text. In the last case the reply has both an error and a
  // true flag, and the error must win.
  const std::vector<Case> cases = {
      {"unknown host", nullptr, DeviceErrorKind::InvalidHostID, ""},
      {"ssl false",
       {{"Request", "StartSession"}, {"EnableSessionSSL", false}},
       DeviceErrorKind::UnexpectedResponse,
       "EnableSessionSSL is false in StartSession response"},
      {"ssl missing",
       {{"Request", "StartSession"}},
       DeviceErrorKind::UnexpectedResponse,
       "missing EnableSessionSSL in StartSession response"},
      {"ssl not boolean",
       {{"Request", "StartSession"}, {"EnableSessionSSL", 1}},
       DeviceErrorKind::UnexpectedResponse,
       "missing EnableSessionSSL in StartSession response"},
      {"error reply",
       {{"Request", "StartSession"}, {"Error", "InvalidHostID"}, {"EnableSessionSSL", true}},
       DeviceErrorKind::InvalidHostID,
       ""},
  };
  auto p = provider(kPaired);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null case adds no fault, so there the refusal is the simulated device's own answer to a
    // host id it doesn't know.
    if (!c.reply.is_null()) add_reply_fault("StartSession", c.reply);
    run([&]() -> asio::awaitable<void> {
      auto lockdown = co_await LockdownClient::connect(p);
      CO_ASSERT_TRUE(lockdown);
      auto file = co_await p->get_pairing_file();
      CO_ASSERT_TRUE(file);
      // Only the copy of the file held by this coroutine changes; the next case fetches a fresh
      // one.
      if (c.reply.is_null()) file->host_id = "00000000-0000-4000-8000-000000000000";
      auto legacy = co_await lockdown->start_session(*file);
      CO_ASSERT_TRUE(!legacy);
      expect_error(legacy.error(), c.kind, c.text);
      // The connection is still plain and usable.
      auto name = co_await lockdown->get_value("DeviceName", std::nullopt);
      // This works only if the client left the socket alone on refusal. Had it begun a TLS
      // handshake or dropped the connection, a plain request would fail.
      EXPECT_TRUE(name);
    });
  }
}

TEST_F(LockdownTest, SessionWithoutSocketSendsNothing) {
  run([&]() -> asio::awaitable<void> {
    // A connection without a socket. The client has to report this as an error before it uses the
    // socket, and the empty pairing file is never the cause of the failure.
    DeviceConnection connection(nullptr, "t");
    LockdownClient lockdown(std::move(connection));
    const PairingFile file;
    auto legacy = co_await lockdown.start_session(file);
    CO_ASSERT_TRUE(!legacy);
    EXPECT_EQ(legacy.error().kind(), DeviceErrorKind::NoEstablishedConnection);
  });
}

TEST_F(LockdownTest, StartServiceReplies) {
  struct Case {
    const char* name;
    json reply;
    std::optional<quorlet::services::StartedService> expected;
    std::string text;  // the UnexpectedResponse text, when it is fixed
    std::string log;   // the ERROR event, when there is one
  };
  // A port must be an integer from 0 to 65535. 70000 is refused, but its text is not fixed, so it
  // is left empty. -1 is an integer of the wrong range and has its own text, while the string
  // "62078" counts as no port at all. The TLS flag is more lenient: missing or not boolean means
  // false, and the start still succeeds.
  const std::vector<Case> cases = {
      {"port without ssl key", {{"Port", 62078}}, quorlet::services::StartedService{62078, false}, "", ""},
      {"ssl true",
       {{"Port", 50000}, {"EnableServiceSSL", true}},
       quorlet::services::StartedService{50000, true},
       "",
       ""},
      {"ssl not boolean",
       {{"Port", 50000}, {"EnableServiceSSL", "yes"}},
       quorlet::services::StartedService{50000, false},
       "",
       ""},
      {"port too big", {{"Port", 70000}}, std::nullopt, "", ""},
      {"negative port",
       {{"Port", -1}},
       std::nullopt,
       "Port is not an unsigned integer in StartService response",
       "Port isn't an unsigned integer!"},
      {"port as string",
       {{"Port", "62078"}},
       std::nullopt,
       "missing Port in StartService response",
       "Response didn't contain an integer port"},
      {"no port", json::object(), std::nullopt, "missing Port in StartService response",
       "Response didn't contain an integer port"},
  };
  auto& capture = testsupport::LogCapture::instance();
  auto p = provider(kPaired);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = c.reply;
    // Each canned reply names the request it answers, so the table can leave that key out.
    reply["Request"] = "StartService";
    add_reply_fault("StartService", reply);
    // Cleared in each round because the check below expects a single matching event, and two cases
    // log the same text.
    capture.clear();
    run([&]() -> asio::awaitable<void> {
      auto lockdown = co_await LockdownClient::connect(p);
      CO_ASSERT_TRUE(lockdown);
      auto file = co_await p->get_pairing_file();
      // The order matters: `*file` may be read only after `file` has tested true, and && stops
      // before the session start otherwise.
      CO_ASSERT_TRUE(file && co_await lockdown->start_session(*file));
      auto started = co_await lockdown->start_service(kImageMounter);
      if (c.expected) {
        CO_ASSERT_TRUE(started);
        EXPECT_EQ(*started, *c.expected);
      } else {
        CO_ASSERT_TRUE(!started);
        expect_error(started.error(), DeviceErrorKind::UnexpectedResponse, c.text);
      }
    });
    // An empty `log` means that no event is looked for, not that none may appear.
    if (!c.log.empty()) {
      EXPECT_TRUE(capture.one_event(c.log, platform::log::Level::Error, "quorlet::services::lockdown"));
    }
  }
}

TEST_F(LockdownTest, PairAfterPendingRepliesOneSecondApart) {
  // Three pending replies and then acceptance: the client sends four Pair requests with three
  // waits of a second between them, hence the lower limit of 3 seconds below.
  control({{"op", "set_trust"}, {"udid", kFresh}, {"trust", {{"pending", 3}, {"result", "accept"}}}});
  auto p = std::make_shared<RecordingProvider>(provider(kFresh));
  std::optional<PairingFile> paired;
  std::vector<platform::plist::Dictionary> sent;
  std::chrono::steady_clock::duration took{};
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    // Taken after the connect, which creates the recorder; before it the pointer is null.
    Recorder& recorder = *p->recorder;
    const auto start = std::chrono::steady_clock::now();
    auto file =
        co_await lockdown->pair("9A3E3B7C-0D1F-4A5B-8C6D-7E8F9A0B1C2D", "SYSTEM-BUID-1", std::string("test-host"));
    took = std::chrono::steady_clock::now() - start;
    // Copied before the result is checked, so the messages are available even if pairing failed.
    // Pairing runs on the plain connection, so the whole exchange can be read.
    sent = recorder.messages();
    CO_ASSERT_TRUE(file);
    paired = std::move(*file);
  });
  ASSERT_TRUE(paired);
  EXPECT_GE(took, std::chrono::seconds(3));
  // A wide margin, since the measured time also covers the value requests and the making of the
  // certificates.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(requests(kFresh, "Pair").size(), 4u);

  // Two value requests, then four identical Pair requests.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(*sent[0].find("Key"), platform::plist::Value("DevicePublicKey"));
  EXPECT_EQ(*sent[1].find("Key"), platform::plist::Value("WiFiAddress"));
  const platform::plist::Dictionary& request = sent[2];
  // Comparing whole requests includes the certificates and the key, so these are made once and
  // sent again on each try. The device accepts the last request, and the resulting file must match
  // what it accepted.
  for (std::size_t i = 3; i < sent.size(); ++i) EXPECT_TRUE(sent[i] == request) << i;
  EXPECT_EQ(keys(request), (Keys{"Label", "Request", "HostName", "PairRecord", "ProtocolVersion", "PairingOptions"}));
  EXPECT_EQ(*request.find("Request"), platform::plist::Value("Pair"));
  EXPECT_EQ(*request.find("HostName"), platform::plist::Value("test-host"));
  // The protocol version is a string; an integer 2 would not compare equal.
  EXPECT_EQ(*request.find("ProtocolVersion"), platform::plist::Value("2"));
  EXPECT_EQ(*request.find("PairingOptions"),
            platform::plist::Value(platform::plist::Dictionary{{"ExtendedPairingErrors", true}}));
  const platform::plist::Dictionary& pair_record = *request.find("PairRecord")->as_dict();
  EXPECT_EQ(keys(pair_record), (Keys{"DevicePublicKey", "DeviceCertificate", "HostCertificate", "HostID",
                                     "RootCertificate", "RootPrivateKey", "WiFiMACAddress", "SystemBUID"}));
  // One self-made certificate serves as both host and root, and the file repeats this for the
  // certificates and for the private keys.
  EXPECT_EQ(*pair_record.find("HostCertificate"), *pair_record.find("RootCertificate"));
  EXPECT_EQ(*pair_record.find("HostID"), platform::plist::Value("9A3E3B7C-0D1F-4A5B-8C6D-7E8F9A0B1C2D"));
  EXPECT_EQ(*pair_record.find("SystemBUID"), platform::plist::Value("SYSTEM-BUID-1"));
  // The address is read from the simulator and not written down here, so the test holds for
  // whatever address the device has.
  const json wifi = control({{"op", "get_value"}, {"udid", kFresh}, {"key", "WiFiAddress"}})["value"];
  EXPECT_EQ(*pair_record.find("WiFiMACAddress"), platform::plist::Value(wifi.get<std::string>()));

  // The file holds what was sent in the first request.
  const auto der = [](const platform::plist::Value& pem) {
    // The request carries certificates as PEM text, while the pairing file holds the DER bytes
    // inside it. The private key is compared below without this step because the file keeps it
    // just as it was sent.
    return *quorlet::pem_first_section(*pem.as_data(), "CERTIFICATE");
  };
  EXPECT_EQ(paired->host_certificate, der(*pair_record.find("HostCertificate")));
  EXPECT_EQ(paired->device_certificate, der(*pair_record.find("DeviceCertificate")));
  EXPECT_EQ(paired->host_certificate, paired->root_certificate);
  EXPECT_EQ(paired->host_private_key, *pair_record.find("RootPrivateKey")->as_data());
  EXPECT_EQ(paired->host_private_key, paired->root_private_key);
  // Pairing itself doesn't fill in the device's identifier; the session below has to ask for it as
  // a value.
  EXPECT_FALSE(paired->udid);
  // The escrow bag comes from the device's reply and not from the request, so it is present only
  // when the device sends one.
  EXPECT_TRUE(paired->escrow_bag);
  EXPECT_EQ(paired->host_id, "9A3E3B7C-0D1F-4A5B-8C6D-7E8F9A0B1C2D");
  EXPECT_EQ(paired->system_buid, "SYSTEM-BUID-1");
  EXPECT_EQ(paired->wifi_mac_address, wifi.get<std::string>());

  // The new pairing opens a TLS session and reads a value inside it.
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    // The strongest check of the new file: the device must know the host id, and the TLS handshake
    // must succeed with the generated certificates and key.
    auto legacy = co_await lockdown->start_session(*paired);
    CO_ASSERT_TRUE(legacy);
    auto udid = co_await lockdown->get_value("UniqueDeviceID", std::nullopt);
    CO_ASSERT_TRUE(udid);
    EXPECT_EQ(*udid, platform::plist::Value(kFresh));
  });
}

TEST_F(LockdownTest, PairWithoutHostNameOrEscrowBag) {
  // Sets the trust state anew, so the test doesn't depend on whether another one has already
  // paired this device.
  control({{"op", "set_trust"},
           {"udid", kFresh},
           {"trust", {{"pending", 0}, {"result", "accept"}, {"escrow_bag", false}}}});
  auto p = std::make_shared<RecordingProvider>(provider(kFresh));
  std::vector<platform::plist::Dictionary> sent;
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    Recorder& recorder = *p->recorder;
    auto file = co_await lockdown->pair(quorlet::new_host_id(), "SYSTEM-BUID-2", std::nullopt);
    sent = recorder.messages();
    CO_ASSERT_TRUE(file);
    EXPECT_FALSE(file->escrow_bag);
  });
  // Two value requests and a single Pair, as nothing is pending. Without a host name the
  // `HostName` key is left out altogether, not sent empty.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(keys(sent[2]), (Keys{"Label", "Request", "PairRecord", "ProtocolVersion", "PairingOptions"}));
}

TEST_F(LockdownTest, RefusedPairingGivesTheDevicesError) {
  auto p = provider(kDenies);
  run([&]() -> asio::awaitable<void> {
    auto lockdown = co_await LockdownClient::connect(p);
    CO_ASSERT_TRUE(lockdown);
    auto file = co_await lockdown->pair(quorlet::new_host_id(), "SYSTEM-BUID-3", std::string("test-host"));
    CO_ASSERT_TRUE(!file);
    EXPECT_EQ(file.error().kind(), DeviceErrorKind::UserDeniedPairing);
    EXPECT_EQ(file.error().message(), "user denied pairing trust");
  });
  // The configured device answers the first request with pending and the second with the denial. A
  // denial is final, so no third request follows.
  EXPECT_EQ(requests(kDenies, "Pair").size(), 2u);
}

TEST_F(LockdownTest, PairFailuresBeforeAndDuringTheRequest) {
  struct Case {
    const char* name;
    json fault;
    DeviceErrorKind kind;
    std::string text;
    std::size_t pair_requests;
    std::string warning;  // the WARN event, when there is one
  };
  // The first three cases spoil a value that pairing needs first, so no Pair request may go out.
  // In the last two the request is sent once and fails: only a pending reply leads to another try,
  // not a locked device or a lost connection. A `$data` object stands for plist data, so the
  // second case has the right type and fails later, when the key is used.
  const std::vector<Case> cases = {
      {"public key as string",
       {{"request", "GetValue"},
        {"match", {{"Key", "DevicePublicKey"}}},
        {"action", "reply"},
        {"reply", {{"Request", "GetValue"}, {"Value", "-----BEGIN RSA PUBLIC KEY-----"}}}},
       DeviceErrorKind::UnexpectedResponse,
       "missing DevicePublicKey data in pair response",
       0,
       "Did not get public key data response"},
      {"unusable public key",
       {{"request", "GetValue"},
        {"match", {{"Key", "DevicePublicKey"}}},
        {"action", "reply"},
        {"reply", {{"Request", "GetValue"}, {"Value", {{"$data", "bm90IGEga2V5"}}}}}},
       DeviceErrorKind::UnexpectedResponse,
       "",
       0,
       ""},
      {"wifi address as data",
       {{"request", "GetValue"},
        {"match", {{"Key", "WiFiAddress"}}},
        {"action", "reply"},
        {"reply", {{"Request", "GetValue"}, {"Value", {{"$data", "AAAA"}}}}}},
       DeviceErrorKind::UnexpectedResponse,
       "missing WiFiAddress string in pair response",
       0,
       "Did not get WiFiAddress string"},
      {"device locked",
       {{"request", "Pair"}, {"action", "error"}, {"error", "PasswordProtected"}},
       DeviceErrorKind::PasswordProtected,
       "",
       1,
       ""},
      {"connection drops", {{"request", "Pair"}, {"action", "close"}}, DeviceErrorKind::Socket, "", 1, ""},
  };
  auto& capture = testsupport::LogCapture::instance();
  control({{"op", "set_trust"}, {"udid", kFresh}, {"trust", {{"pending", 0}, {"result", "accept"}}}});
  auto p = provider(kFresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set-up runs once for the whole table, so each round repeats its clearing. Otherwise the Pair
    // counts of the last two cases would add up, as all cases use the same device.
    control({{"op", "clear_faults"}});
    control({{"op", "requests"}, {"clear", true}});
    add_fault_once(c.fault);
    capture.clear();
    run([&]() -> asio::awaitable<void> {
      auto lockdown = co_await LockdownClient::connect(p);
      CO_ASSERT_TRUE(lockdown);
      auto file = co_await lockdown->pair(quorlet::new_host_id(), "SYSTEM-BUID-4", std::nullopt);
      CO_ASSERT_TRUE(!file);
      expect_error(file.error(), c.kind, c.text);
    });
    EXPECT_EQ(requests(kFresh, "Pair").size(), c.pair_requests);
    // Cases without a warning text skip this check.
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.one_event(c.warning, platform::log::Level::Warn, "quorlet::services::lockdown"));
    }
  }
}

TEST_F(LockdownTest, DeviceServiceConnectWithAndWithoutServiceTls) {
  struct Case {
    const char* name;
    const char* udid;
    int pairing_file_requests;  // one for the session, one more for the service's TLS
  };
  // The session needs the pairing file once. A service that asks for TLS needs it again for its
  // own handshake, because the service runs on a second connection.
  for (const Case& c : {Case{"plain service", kPaired, 1}, Case{"service over TLS", kServiceTls, 2}}) {
    SCOPED_TRACE(c.name);
    auto real = provider(c.udid);
    auto p = std::make_shared<CountingProvider>(real);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await DeviceService::connect<MounterProbe>(p);
      CO_ASSERT_TRUE(client);
      // The identifier comes from the device, so it shows that the value was read and handed to
      // the service connection.
      EXPECT_EQ(client->connection.udid, std::optional<std::string>(c.udid));
      EXPECT_EQ(client->connection.label, "lockdown-test");
      platform::plist::Dictionary request;
      request.insert("Command", "CopyDevices");
      const platform::plist::Value message(std::move(request));
      // An exchange with the service itself. In the TLS case it can work only if the handshake was
      // finished before the client was handed out.
      CO_ASSERT_TRUE(co_await client->connection.send_plist(message));
      auto reply = co_await client->connection.read_plist();
      CO_ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->find("EntryList"));
    });
    EXPECT_EQ(p->pairing_file_requests, c.pairing_file_requests);
  }
}

TEST_F(LockdownTest, DeviceServiceConnectWithoutUniqueDeviceId) {
  auto p = provider(kPaired);
  // `match` limits the fault to this one key, so the product version request of the session start,
  // a GetValue as well, doesn't use it up.
  add_fault_once({{"request", "GetValue"},
                  {"match", {{"Key", "UniqueDeviceID"}}},
                  {"action", "error"},
                  {"error", "GetProhibited"}});
  run([&]() -> asio::awaitable<void> {
    auto client = co_await DeviceService::connect<MounterProbe>(p);
    CO_ASSERT_TRUE(client);
    // The identifier is optional here: when the device refuses to give it, the connection is still
    // made and the field stays empty.
    EXPECT_FALSE(client->connection.udid);
  });
}

TEST_F(LockdownTest, DeviceServiceConnectFailures) {
  struct Case {
    const char* name;
    const char* udid;
    json fault;  // null = none
    DeviceErrorKind kind;
  };
  // One failure for each stage in order: reading the pairing file, starting the session, starting
  // the service. Each must end the connect with that stage's own error. "InvalidService" has no
  // kind of its own and becomes UnknownErrorType.
  const std::vector<Case> cases = {
      {"no stored pair record", kUnpairedMux, nullptr, DeviceErrorKind::UnexpectedResponse},
      {"session refused",
       kPaired,
       {{"request", "StartSession"}, {"action", "error"}, {"error", "InvalidHostID"}},
       DeviceErrorKind::InvalidHostID},
      {"service refused",
       kPaired,
       {{"request", "StartService"}, {"action", "error"}, {"error", "InvalidService"}},
       DeviceErrorKind::UnknownErrorType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control({{"op", "clear_faults"}});
    // The first case fails without help, since its device has no stored pair record, so it adds no
    // fault.
    if (!c.fault.is_null()) add_fault_once(c.fault);
    auto p = provider(c.udid);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await DeviceService::connect<MounterProbe>(p);
      CO_ASSERT_TRUE(!client);
      EXPECT_EQ(client.error().kind(), c.kind) << client.error().debug();
    });
  }
}

}  // namespace
