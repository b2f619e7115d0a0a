#include "backend/device_map.h"

#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/frontend.h"
#include "backend/host_label.h"
#include "backend/state.h"
#include "backend/usb.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"
#include "platform/log/bounded_text.h"
#include "support/backend_harness.h"

namespace {

using namespace tallowick::backend;
using quorlet::usbmuxd::ConnectionType;
using quorlet::usbmuxd::UsbmuxdDevice;
using namespace std::chrono_literals;

UsbmuxdDevice usb(std::string udid, std::uint32_t id = 1) {
  return {ConnectionType{ConnectionType::Usb{}}, std::move(udid), id};
}
UsbmuxdDevice net(std::string udid, std::uint32_t id = 2) {
  return {ConnectionType{ConnectionType::Network{asio::ip::make_address("192.168.1.20")}}, std::move(udid), id};
}
UsbmuxdDevice unknown(std::string udid) {
  return {ConnectionType{ConnectionType::Unknown{"Bluetooth"}}, std::move(udid), 3};
}

device_map::DeviceRecord remote_record(std::string udid, std::string name) {
  return device_map::DeviceRecord::create(DeviceEntry{"rp:" + udid, std::move(name), DeviceKind::RemotePaired},
                                          device_map::DeviceOrigin{device_map::DeviceOrigin::RemotePaired{
                                              quorlet::remote_pairing::RpPairingFile::generate("h")}},
                                          device_map::HeldPairingFile{});
}

void put(device_map::DeviceMap& map, device_map::DeviceRecord record) {
  auto key = record.entry.key;
  map.emplace(std::move(key), std::move(record));
}

TEST(DeviceKeys, FollowTheConnectionType) {
  struct Case {
    UsbmuxdDevice device;
    std::string key;
    DeviceKind kind;
  };
  for (const auto& c : {Case{usb("00008110-AAA"), "usb:00008110-AAA", DeviceKind::Usb},
                        Case{net("00008110-AAA"), "net:00008110-AAA", DeviceKind::Network},
                        Case{unknown("00008110-AAA"), "net:00008110-AAA", DeviceKind::Network}}) {
    auto record = device_map::DeviceRecord::usbmuxd("iPhone", c.device);
    EXPECT_EQ(record.entry.key, c.key);
    EXPECT_EQ(record.entry.kind, c.kind);
    EXPECT_EQ(record.entry.name, "iPhone");
    EXPECT_TRUE(platform::async::Runtime(1).block_on(record.slot->lock())->pairing_file.is_none());
  }
  auto keys = device_map::usbmuxd_keys(std::vector{usb("A"), net("A"), usb("A", 9)});
  EXPECT_EQ(keys, (device_map::KeySet{"usb:A", "net:A"}));
}

TEST(DeviceKeys, DeviceIdIsEverythingAfterTheFirstColon) {
  EXPECT_EQ(device_map::device_id("usb:00008110-AAA"), "00008110-AAA");
  EXPECT_EQ(device_map::device_id("rp:a:b"), "a:b");
  EXPECT_EQ(device_map::device_id("net:"), "");
  EXPECT_THROW(device_map::device_id("nocolon"), std::logic_error);
}

TEST(DeviceKeys, OnlyPlainUdidsAreAccepted) {
  for (std::string_view good : {"00008110-001A2B3C4D5E", "a", "f0e1d2c3b4a5968778695a4b3c2d1e0f12345678"}) {
    EXPECT_TRUE(device_map::is_acceptable_udid(good)) << good;
  }
  EXPECT_TRUE(device_map::is_acceptable_udid(std::string(64, 'a')));
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("../etc"), std::string("a/b"),
                                 std::string("a b"), std::string("a:b"), std::string("é"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(device_map::is_acceptable_udid(bad)) << bad;
  }
}

TEST(PruneDevices, KeepsListedAndWiFiPairedRecordsOnly) {
  device_map::DeviceMap map;
  put(map, device_map::DeviceRecord::usbmuxd("one", usb("A")));
  put(map, device_map::DeviceRecord::usbmuxd("one over network", net("A")));
  put(map, device_map::DeviceRecord::usbmuxd("two", usb("B")));
  put(map, remote_record("C", "paired"));
  device_map::prune_devices(map, device_map::KeySet{"usb:A"});
  std::set<std::string> left;
  for (const auto& [key, record] : map) left.insert(key);
  EXPECT_EQ(left, (std::set<std::string>{"usb:A", "rp:C"}));
  device_map::prune_devices(map, device_map::KeySet{});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("rp:C"));
}

TEST(PruneDevices, ReturnsWhatItRemoved) {
  device_map::DeviceMap map;
  put(map, device_map::DeviceRecord::usbmuxd("one", usb("A")));
  put(map, device_map::DeviceRecord::usbmuxd("two", usb("B")));
  put(map, remote_record("C", "paired"));
  const auto pruned = device_map::prune_devices(map, device_map::KeySet{"usb:A"});
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].first, "usb:B");
  EXPECT_EQ(pruned[0].second.entry.name, "two");
}

// Slots of devices that left: kept for what they hold, without their route, a bounded number of them.
TEST(DepartedSlots, KeepSlotsWithAFileOrACommandAndGiveThemBackOnce) {
  platform::async::Runtime runtime(1);
  auto slot_of = [&runtime](std::string udid, bool with_file) {
    auto record = device_map::DeviceRecord::usbmuxd("phone", usb(std::move(udid)));
    auto locked = runtime.block_on(record.slot->lock());
    if (with_file)
      locked->pairing_file.value =
          device_map::HeldPairingFile::Remote{quorlet::remote_pairing::RpPairingFile::generate("h")};
    locked->route = device_map::DeviceRoute{device_map::DeviceRoute::Usbmuxd{
        quorlet::UsbmuxdProvider(quorlet::usbmuxd::UsbmuxdAddr::platform_default(), 1, "A", 1, "h"), false,
        std::nullopt}};
    return record.slot;
  };
  usb::DepartedSlots departed;
  departed.keep("usb:empty", slot_of("empty", false));
  EXPECT_EQ(departed.take("usb:empty"), nullptr);

  const auto held = slot_of("held", true);
  departed.keep("usb:held", held);
  EXPECT_EQ(departed.take("usb:other"), nullptr);
  EXPECT_EQ(departed.take("usb:held"), held);
  EXPECT_EQ(departed.take("usb:held"), nullptr);
  EXPECT_FALSE(runtime.block_on(held->lock())->route.has_value());

  // A command still has it: kept whatever it holds, for the command may yet leave a file in it.
  const auto busy = slot_of("busy", false);
  {
    auto locked = runtime.block_on(busy->lock());
    departed.keep("usb:busy", busy);
  }
  EXPECT_EQ(departed.take("usb:busy"), busy);

  departed.keep("usb:first", slot_of("first", true));
  for (std::size_t i = 0; i < usb::DepartedSlots::kMaxDeparted; ++i)
    departed.keep(fmt::format("usb:{}", i), slot_of(std::to_string(i), true));
  EXPECT_EQ(departed.take("usb:first"), nullptr);
  EXPECT_NE(departed.take("usb:0"), nullptr);
}

TEST(PruneDevices, APrunedSlotStaysUsableForTheCommandHoldingIt) {
  platform::async::Runtime runtime(1);
  device_map::DeviceMap map;
  put(map, device_map::DeviceRecord::usbmuxd("one", usb("A")));
  device_map::SharedSlot held = map.at("usb:A").slot;
  auto locked = runtime.block_on(held->lock());
  device_map::prune_devices(map, device_map::KeySet{});
  EXPECT_TRUE(map.empty());
  locked->pairing_file.value =
      device_map::HeldPairingFile::Remote{quorlet::remote_pairing::RpPairingFile::generate("h")};
  EXPECT_FALSE(locked->pairing_file.is_none());
}

std::vector<std::string> sorted_names(const device_map::DeviceMap& map) {
  std::vector<std::string> names;
  for (const auto& entry : device_map::sorted_entries(map)) names.push_back(entry.name);
  return names;
}

TEST(SortedEntries, ByKindThenCaseFoldedName) {
  device_map::DeviceMap map;
  put(map, device_map::DeviceRecord::usbmuxd("b", usb("1")));
  put(map, device_map::DeviceRecord::usbmuxd("A", usb("2")));
  put(map, remote_record("3", "a"));
  EXPECT_EQ(sorted_names(map), (std::vector<std::string>{"A", "b", "a"}));

  device_map::DeviceMap mixed;
  put(mixed, device_map::DeviceRecord::usbmuxd("Zed", net("1")));
  put(mixed, device_map::DeviceRecord::usbmuxd("iPhone 15", usb("2")));
  put(mixed, device_map::DeviceRecord::usbmuxd("iPhone", usb("3")));  // a prefix sorts first
  put(mixed, device_map::DeviceRecord::usbmuxd("ÉCLAIR", usb("4")));  // "é" is C3 A9: after every ASCII letter
  put(mixed, device_map::DeviceRecord::usbmuxd("Ärger", usb("5")));   // "ä" is C3 A4: before "é"
  put(mixed, device_map::DeviceRecord::usbmuxd("ipad", usb("6")));
  EXPECT_EQ(sorted_names(mixed), (std::vector<std::string>{"ipad", "iPhone", "iPhone 15", "Ärger", "ÉCLAIR", "Zed"}));
  EXPECT_TRUE(device_map::sorted_entries(device_map::DeviceMap{}).empty());
}

quorlet::PairingFile sample_pairing_file() {
  quorlet::PairingFile file;
  file.device_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  file.host_certificate = {0x30, 0x03, 0x02, 0x01, 0x02};
  file.root_certificate = {0x30, 0x03, 0x02, 0x01, 0x03};
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  file.host_private_key.assign(key.begin(), key.end());
  file.root_private_key.assign(key.begin(), key.end());
  file.system_buid = "BUID";
  file.host_id = "HOST";
  file.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  return file;
}

TEST(HeldPairingFile, ExportNamesAndTrimsTheFile) {
  device_map::HeldPairingFile lockdown{device_map::HeldPairingFile::Lockdown{sample_pairing_file()}};
  auto exported = lockdown.export_file(device_map::device_id("usb:00008110-AAA"));
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(exported->file_name, "00008110-AAA.plist");
  ASSERT_FALSE(exported->bytes.empty());
  EXPECT_EQ(exported->bytes.back(), '\n');
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(exported->text.back())));
  EXPECT_EQ(exported->text,
            std::string(exported->bytes.begin(), exported->bytes.end()).substr(0, exported->text.size()));

  device_map::HeldPairingFile remote{
      device_map::HeldPairingFile::Remote{quorlet::remote_pairing::RpPairingFile::generate("h")}};
  auto remote_export = remote.export_file("00008110-AAA");
  ASSERT_TRUE(remote_export.has_value());
  EXPECT_EQ(remote_export->file_name, "pairingFile.plist");
  EXPECT_EQ(remote_export->bytes, std::get<device_map::HeldPairingFile::Remote>(remote.value).file.to_plist());
}

// The host id of the held lockdown file, or "" for none or a remote-pairing file; and of the session file.
std::pair<std::string, std::string> held_ids(const device_map::DeviceSlot& slot) {
  const auto* lockdown = std::get_if<device_map::HeldPairingFile::Lockdown>(&slot.pairing_file.value);
  return {lockdown ? lockdown->file.host_id : "", slot.session_file ? slot.session_file->host_id : ""};
}

device_map::HeldPairingFile lockdown_file(std::string host_id) {
  quorlet::PairingFile file;
  file.host_id = std::move(host_id);
  return device_map::HeldPairingFile{device_map::HeldPairingFile::Lockdown{std::move(file)}};
}

TEST(DeviceSlot, ACancelledRequestsFileIsTakenBackAndWhatItReplacedComesBack) {
  struct Case {
    const char* name;
    std::uint64_t held_by;    // the request the second file answered
    std::uint64_t cancelled;  // the request the cancel names
    bool taken_back;
  };
  const Case cases[] = {
      {"the request that answered", 2, 2, true},        {"an earlier request", 2, 1, false},
      {"a later request, never answered", 2, 3, false}, {"no request", 2, 0, false},
      {"a file that answered no request", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_map::DeviceSlot slot{
        {}, {device_map::DeviceOrigin::Usbmuxd{usb("A")}}, std::nullopt, std::nullopt, std::nullopt};
    slot.hold(lockdown_file("FIRST"), 1);
    slot.hold(lockdown_file("SECOND"), c.held_by);
    EXPECT_EQ(slot.take_back(c.cancelled), c.taken_back);
    const std::string expected = c.taken_back ? "FIRST" : "SECOND";
    EXPECT_EQ(held_ids(slot), std::make_pair(expected, expected));
    EXPECT_FALSE(slot.take_back(c.cancelled)) << "taken back twice";
  }

  // A remote-pairing file leaves the session file alone; taking it back brings back the earlier lockdown file.
  device_map::DeviceSlot slot{
      {}, {device_map::DeviceOrigin::Usbmuxd{usb("A")}}, std::nullopt, std::nullopt, std::nullopt};
  slot.hold(lockdown_file("FIRST"), 1);
  slot.hold(device_map::HeldPairingFile{device_map::HeldPairingFile::Remote{
                quorlet::remote_pairing::RpPairingFile::generate("h")}},
            2);
  EXPECT_EQ(held_ids(slot), std::make_pair(std::string(), std::string("FIRST")));
  EXPECT_TRUE(slot.take_back(2));
  EXPECT_EQ(held_ids(slot), std::make_pair(std::string("FIRST"), std::string("FIRST")));
  // The first request's file was shown: nothing before it comes back when it is named.
  EXPECT_FALSE(slot.take_back(1));

  // Nothing held before: none again.
  device_map::DeviceSlot fresh{
      {}, {device_map::DeviceOrigin::Usbmuxd{usb("A")}}, std::nullopt, std::nullopt, std::nullopt};
  fresh.hold(lockdown_file("ONLY"), 5);
  EXPECT_TRUE(fresh.take_back(5));
  EXPECT_TRUE(fresh.pairing_file.is_none());
  EXPECT_FALSE(fresh.session_file.has_value());
}

TEST(Frontend, PushesThenRepaintsAndStopsOnAClosedChannel) {
  auto [tx, rx] = platform::async::unbounded_channel<FrontendEvent>();
  std::vector<std::size_t> queued_at_repaint;
  auto* receiver = &rx;
  frontend::Frontend frontend(tx, [&] {
    std::size_t n = 0;
    while (receiver->try_receive()) ++n;
    queued_at_repaint.push_back(n);
  });
  frontend.send(FrontendEvent::DeviceListError{"x"});
  frontend.send_progress({"usb:A"}, "Tap “Trust” on your device if it asks");
  EXPECT_EQ(queued_at_repaint, (std::vector<std::size_t>{1, 1}));  // the event is there when the window wakes

  { auto gone = std::move(rx); }
  receiver = nullptr;
  try {
    frontend.send(FrontendEvent::DeviceListError{"y"});
    FAIL() << "a send on a closed channel must stop the task";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "frontend event channel stopped");
  }
  EXPECT_EQ(queued_at_repaint.size(), 2u);  // no repaint for the lost event
}

TEST(HostLabel, IsStableAndWellFormed) {
  const std::string& label = host_label();
  EXPECT_TRUE(std::regex_match(label, std::regex("tallowick-[0-9a-f]{6}"))) << label;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = host_label(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, label);
  auto identity = host_identity::generate();
  EXPECT_EQ(identity.info.name, label);
  EXPECT_EQ(identity.info.model, "Mac17,7");
  EXPECT_EQ(identity.pairing_file.identifier(), quorlet::remote_pairing::uuid_v3_dns(label));
}

// Commands hold a device's slot: the same device waits, another device does not.
TEST(BackendStateDeviceSlot, SerialisesOneDeviceAndLeavesOthersFree) {
  platform::async::Runtime runtime(4);
  auto [tx, rx] = platform::async::unbounded_channel<FrontendEvent>();
  auto state = std::make_shared<state::BackendState>(
      testsupport::test_settings("UNIX:/nonexistent/tallowick-no-multiplexer"), tx, [] {});
  runtime.block_on([](std::shared_ptr<state::BackendState> w) -> asio::awaitable<void> {
    auto map = co_await w->devices.lock();
    put(*map, device_map::DeviceRecord::usbmuxd("one", usb("A")));
    put(*map, device_map::DeviceRecord::usbmuxd("two", usb("B")));
  }(state));

  auto first = runtime.block_on(state->device_slot("usb:A"));
  ASSERT_TRUE(first.has_value());
  std::atomic<int> stage = 0;
  auto wait_for_a = [](std::shared_ptr<state::BackendState> w, std::atomic<int>* stage) -> asio::awaitable<void> {
    auto slot = co_await w->device_slot("usb:A");
    *stage = 2;
  };
  platform::async::spawn_detached(runtime.executor(), wait_for_a(state, &stage));
  auto other = runtime.block_on(state->device_slot("usb:B"));
  EXPECT_TRUE(other.has_value());  // not held up by A
  EXPECT_FALSE(runtime.block_on(state->device_slot("usb:missing")).has_value());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(stage, 0);  // still waiting for A
  first->unlock();
  for (int i = 0; i < 500 && stage != 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(stage, 2);
}

TEST(BackendStateSendDevices, SendsTheSortedListAndLogsItsKeys) {
  testsupport::captured_log_lines();  // capture from here on
  auto [tx, rx] = platform::async::unbounded_channel<FrontendEvent>();
  state::BackendState state(testsupport::test_settings("UNIX:/nonexistent/tallowick-no-multiplexer"), tx, [] {});
  device_map::DeviceMap map;
  state.send_devices(map);
  auto event = rx.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, FrontendEvent(FrontendEvent::Devices{}));
  put(map, device_map::DeviceRecord::usbmuxd("b", usb("1")));
  put(map, device_map::DeviceRecord::usbmuxd("A", usb("2")));
  state.send_devices(map);
  auto list = std::get<FrontendEvent::Devices>(rx.try_receive()->value).devices;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "usb:2");
  EXPECT_EQ(list[1].key, "usb:1");
  auto lines = testsupport::captured_log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG tallowick::backend::worker: devices: []"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG tallowick::backend::worker: devices: [\"usb:2\", \"usb:1\"]"),
            lines.end());

  // The map may hold more than a thousand devices: the line names those that fit the bound of a log message.
  for (int i = 0; i < 2000; ++i) {
    const std::string udid = fmt::format("{:064}", i);
    put(map, device_map::DeviceRecord::usbmuxd(udid, usb(udid)));
  }
  state.send_devices(map);
  EXPECT_EQ(std::get<FrontendEvent::Devices>(rx.try_receive()->value).devices.size(), 2002u);
  lines = testsupport::captured_log_lines();
  const std::string kNote = "... (cut at " + std::to_string(platform::log::kMaxMessageBytes) + " bytes)]";
  const auto listed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("DEBUG tallowick::backend::worker: devices: [\"usb:0000") && line.ends_with(kNote);
  });
  ASSERT_NE(listed, lines.end());
  EXPECT_LE(listed->size(), platform::log::kMaxMessageBytes + 100);
}

}  // namespace
