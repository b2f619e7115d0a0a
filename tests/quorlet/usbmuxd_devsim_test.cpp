// The multiplexer client and the provider against the device simulator, over its Unix socket and over TCP:
// device lists of every kind, notices, pair records, the BUID, relayed lockdown connections, Connect failures.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/plist/base64.h"
#include "quorlet/provider.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "stream_pair.h"
#include "support/devsim.h"
#include "support/log_capture.h"

namespace {

using namespace quorlet::usbmuxd;
using quorlet::DeviceErrorKind;
using quorlet::UsbmuxdProvider;
using streamtest::run;

const char* kUsbUdid = "00008110-000A1B2C3D4E5F60";

// Devices 1 to 7 are attached from the start, while number 8 waits for a test to attach it. The
// network devices cover IPv4 and IPv6 in two address layouts each, with a different address every
// time, so a mix-up would show. Tests rely on the ids and on their order.
nlohmann::json config() {
  return {
      {"buid", "7C3A9E10-5B2D-4F8E-A1C6-0D9B8E7F6A5C"},
      {"devices",
       {
           {{"udid", kUsbUdid}, {"device_id", 1}},
           {{"udid", "net-v4"},
            {"device_id", 2},
            {"connection", "Network"},
            {"ip", "192.168.1.5"},
            {"address_layout", "ipv4"}},
           {{"udid", "net-v4-len"},
            {"device_id", 3},
            {"connection", "Network"},
            {"ip", "10.0.0.2"},
            {"address_layout", "ipv4-len"}},
           {{"udid", "net-v6"},
            {"device_id", 4},
            {"connection", "Network"},
            {"ip", "fe80::1c2a:3bff:fe4c:5d6e"},
            {"address_layout", "ipv6"}},
           {{"udid", "net-v6-len"},
            {"device_id", 5},
            {"connection", "Network"},
            {"ip", "2001:db8::7"},
            {"address_layout", "ipv6-len"}},
           {{"udid", "odd-kind"}, {"device_id", 6}, {"connection", "Bluetooth"}},
           {{"udid", "unpaired"}, {"device_id", 7}, {"paired", false}},
           {{"udid", "later"}, {"device_id", 8}, {"attached", false}},
       }},
  };
}

// Each test runs twice, once for each value of the parameter, which picks the simulator's
// transport: false for the Unix socket, true for TCP.
class UsbmuxdDevsimTest : public ::testing::TestWithParam<bool> {
 protected:
  // A new simulator for each test, so devices attached, records saved or faults set in one test do
  // not reach the next. The address is only known once the simulator runs, which is why `addr` is
  // an optional.
  void SetUp() override {
    sim = testsupport::DevSim::start(config(), GetParam());
    auto parsed = UsbmuxdAddr::parse(sim->usbmuxd_address());
    ASSERT_TRUE(parsed) << sim->usbmuxd_address();
    addr.emplace(*parsed);
  }

  // Throws on failure because GoogleTest's ASSERT macros work only in functions that return void.
  // The framework reports the exception as a failure of the test.
  UsbmuxdConnection connect(std::uint32_t tag = 0) {
    auto connection = run(io, addr->connect(tag));
    if (!connection) throw std::runtime_error(connection.error().debug());
    return std::move(*connection);
  }

  // The default UDID belongs to device 1. Other ids can be combined with it where only the id
  // matters, as with the unknown device 99.
  UsbmuxdProvider provider(std::uint32_t device_id, std::string udid = kUsbUdid) {
    return UsbmuxdProvider(*addr, device_id, std::move(udid), device_id, "tallowick-test");
  }

  // Replaces the simulator's answer to one Connect request. With `times` at 1 the fault is then
  // used up, so it must be set again before each connection that is to fail.
  void reply_to_next_connect(const nlohmann::json& reply) {
    sim->control({{"op", "add_fault"},
                  {"fault", {{"request", "Connect"}, {"action", "reply"}, {"reply", reply}, {"times", 1}}}});
  }

  asio::io_context io;
  std::unique_ptr<testsupport::DevSim> sim;
  std::optional<UsbmuxdAddr> addr;
};

// Device 8 is missing from the result because it is not attached. The two layouts of an address
// must read the same, and a connection kind the client does not know is kept with its name, not
// dropped.
TEST_P(UsbmuxdDevsimTest, ListsDevicesOfEveryKind) {
  auto connection = connect();
  const auto devices = run(io, connection.get_devices());
  ASSERT_TRUE(devices) << devices.error().debug();
  // Each device is turned into one line of text, so a mismatch prints as a readable list.
  std::vector<std::string> seen;
  for (const auto& d : *devices)
    seen.push_back(fmt::format("{} {} {}", d.device_id, d.udid, d.connection_type.debug()));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      fmt::format("1 {} Usb", kUsbUdid),
                      "2 net-v4 Network(192.168.1.5)",
                      "3 net-v4-len Network(10.0.0.2)",
                      "4 net-v6 Network(fe80::1c2a:3bff:fe4c:5d6e)",
                      "5 net-v6-len Network(2001:db8::7)",
                      "6 odd-kind Unknown(\"Bluetooth\")",
                      "7 unpaired Usb",
                  }));
}

TEST_P(UsbmuxdDevsimTest, FollowsAttachAndDetachNotices) {
  auto connection = connect();
  auto stream = run(io, connection.listen());
  ASSERT_TRUE(stream) << stream.error().debug();
  // The present devices are announced first.
  for (std::uint32_t id = 1; id <= 7; ++id) {
    const auto event = run(io, stream->next_listen_event());
    // Two checks in one: the call succeeded, and it holds an event. Only then may the event be
    // read through both layers.
    ASSERT_TRUE(event && *event);
    const auto* attached = std::get_if<UsbmuxdListenEvent::Attached>(&(**event).event);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->device.device_id, id);
  }
  sim->control({{"op", "attach"}, {"udid", "later"}});
  const auto attached = run(io, stream->next_listen_event());
  ASSERT_TRUE(attached && *attached);
  EXPECT_EQ(**attached, (UsbmuxdListenEvent{UsbmuxdListenEvent::Attached{{{ConnectionType::Usb{}}, "later", 8}}}));

  // A detach notice yields only the id, 4 for net-v6, while the attach notice above carried the
  // whole device.
  sim->control({{"op", "detach"}, {"udid", "net-v6"}});
  const auto detached = run(io, stream->next_listen_event());
  ASSERT_TRUE(detached && *detached);
  EXPECT_EQ(**detached, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{4}}));
}

// Another client saving a pair record makes the multiplexer send a "Paired" notice: the stream skips it.
TEST_P(UsbmuxdDevsimTest, SkipsThePairedNoticeOfARecordAnotherClientSaved) {
  auto& log = testsupport::LogCapture::instance();
  // Clears the shared log, as the count of one at the end must cover this test alone.
  log.clear();
  auto connection = connect();
  auto stream = run(io, connection.listen());
  ASSERT_TRUE(stream) << stream.error().debug();
  // Takes the seven announcements of the devices already present, so that the next event read is
  // one caused below.
  for (int present = 0; present < 7; ++present) ASSERT_TRUE(run(io, stream->next_listen_event()));

  // Saving needs a connection of its own, as the first one is now listening.
  auto saver = connect();
  ASSERT_TRUE(run(io, saver.write_plist({{"MessageType", "SavePairRecord"},
                                         {"PairRecordID", "unpaired"},
                                         {"PairRecordData", platform::plist::Data{'<', 'p', '/', '>'}}})));
  // Waiting for the reply, with 0 for success, makes sure the record is saved before the detach is
  // triggered.
  const auto saved = run(io, saver.read_plist());
  ASSERT_TRUE(saved) << saved.error().debug();
  ASSERT_EQ(saved->find("Number")->as_i64(), 0);

  // Gives the stream something to deliver after the "Paired" notice. A single call must return
  // this detach, so the notice is passed over without ending the stream or yielding an empty
  // event.
  sim->control({{"op", "detach"}, {"udid", "net-v6"}});
  const auto detached = run(io, stream->next_listen_event());
  ASSERT_TRUE(detached && *detached);
  EXPECT_EQ(**detached, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{4}}));
  // Proves that the notice did arrive; without it the test would also pass if none had been sent.
  EXPECT_EQ(log.matching("Received unexpected message type during listen: Paired").size(), 1u);
}

TEST_P(UsbmuxdDevsimTest, ReadsStoredPairRecordsAndTheBuid) {
  auto first = connect();
  const auto record = run(io, first.get_pair_record(kUsbUdid));
  ASSERT_TRUE(record) << record.error().debug();
  EXPECT_EQ(record->udid, kUsbUdid);
  EXPECT_TRUE(record->escrow_bag);
  // Fetches the record from the simulator's own store, where it comes as base64 text, and compares
  // the two after parsing, not byte by byte.
  const auto stored = sim->control({{"op", "pair_record"}, {"udid", kUsbUdid}});
  const auto bytes = platform::plist::base64_decode(stored["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*record, *quorlet::PairingFile::from_bytes(*bytes));

  auto second = connect();
  // Device 7 is known but not paired, so the reply comes without the record's data, and that
  // absence is what the error names.
  const auto none = run(io, second.get_pair_record("unpaired"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing PairRecordData in pair record response");

  auto third = connect();
  EXPECT_EQ(run(io, third.get_buid()), "7C3A9E10-5B2D-4F8E-A1C6-0D9B8E7F6A5C");

  // The provider must lead to the same record and, for the unpaired device, to the same error as
  // the direct requests above.
  const auto through_provider = run(io, provider(1).get_pairing_file());
  ASSERT_TRUE(through_provider) << through_provider.error().debug();
  EXPECT_EQ(*through_provider, *record);
  EXPECT_EQ(run(io, provider(7, "unpaired").get_pairing_file()).error().text(),
            "missing PairRecordData in pair record response");
}

TEST_P(UsbmuxdDevsimTest, ProviderRelaysFramedLockdownExchanges) {
  // Empties the simulator's list of requests, so the count of Connect requests at the end covers
  // only the two made here.
  sim->control({{"op", "requests"}, {"clear", true}});
  const auto source = provider(1);
  auto lockdown = run(io, source.connect(62078));
  ASSERT_TRUE(lockdown) << lockdown.error().debug();
  EXPECT_EQ(lockdown->label, "tallowick-test");
  EXPECT_FALSE(lockdown->udid);

  // Opened while the first connection is still in use, so the exchanges below show that the two do
  // not disturb each other.
  auto other = run(io, source.connect(62078));
  ASSERT_TRUE(other) << other.error().debug();

  ASSERT_TRUE(
      run(io, lockdown->send_plist(platform::plist::Dictionary{{"Label", lockdown->label}, {"Request", "QueryType"}})));
  const auto type = run(io, lockdown->read_plist());
  ASSERT_TRUE(type) << type.error().debug();
  EXPECT_EQ(*type->find("Type"), platform::plist::Value("com.apple.mobile.lockdown"));
  lockdown->socket.reset();  // closing one relayed connection leaves the other alone

  ASSERT_TRUE(run(io, other->send_plist(platform::plist::Dictionary{
                          {"Label", "tallowick-test"}, {"Key", "UniqueDeviceID"}, {"Request", "GetValue"}})));
  const auto value = run(io, other->read_plist());
  ASSERT_TRUE(value) << value.error().debug();
  EXPECT_EQ(*value->find("Value"), platform::plist::Value(kUsbUdid));

  ASSERT_TRUE(run(io, other->send_plist(platform::plist::Dictionary{
                          {"Label", "tallowick-test"}, {"Key", "NoSuchKey"}, {"Request", "GetValue"}})));
  // The device does answer, but an answer that reports an error comes back from `read_plist` as a
  // failure and not as a dictionary.
  const auto missing = run(io, other->read_plist());
  ASSERT_FALSE(missing);
  // Without a session the device tells only who it is.
  EXPECT_EQ(missing.error().kind(), DeviceErrorKind::GetProhibited);

  const auto requests = sim->control({{"op", "requests"}, {"request", "Connect"}})["requests"];
  ASSERT_EQ(requests.size(), 2u);
  // The port travels with its two bytes swapped: 62078 is 0xF27E, and 0x7EF2 is 32498.
  EXPECT_EQ(requests[0]["message"],
            (nlohmann::json{{"MessageType", "Connect"}, {"DeviceID", 1}, {"PortNumber", 32498}}));
}

TEST_P(UsbmuxdDevsimTest, EveryConnectFailureHasItsError) {
  // The simulator answers 2 for a device it does not know and 3 for a closed port; other answers are scripted.
  EXPECT_EQ(run(io, provider(99).connect(62078)).error().message(), "bad device");
  EXPECT_EQ(run(io, provider(1).connect(1234)).error().message(), "device refused connection");

  struct Case {
    nlohmann::json reply;
    std::string message;
  };
  // Four numbers have messages of their own. Any other, here 4, gives the text for an unknown
  // code, and a reply without a number is reported as a malformed response.
  const std::vector<Case> cases = {
      {{{"MessageType", "Result"}, {"Number", 1}}, "bad command"},
      {{{"MessageType", "Result"}, {"Number", 2}}, "bad device"},
      {{{"MessageType", "Result"}, {"Number", 3}}, "device refused connection"},
      {{{"MessageType", "Result"}, {"Number", 6}}, "usb bad version"},
      {{{"MessageType", "Result"}, {"Number", 4}},
       "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"MessageType", "Result"}},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    // Device 1 accepts this port when nothing is scripted, so the error that follows can only stem
    // from the reply set here.
    reply_to_next_connect(c.reply);
    const auto connection = run(io, provider(1).connect(62078));
    ASSERT_FALSE(connection) << c.message;
    EXPECT_EQ(connection.error().message(), c.message);
  }
  // The scripted replies are used up: the next connection goes through.
  EXPECT_TRUE(run(io, provider(1).connect(62078)));
}

INSTANTIATE_TEST_SUITE_P(Transports, UsbmuxdDevsimTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "UnixSocket"; });

}  // namespace
