// The device list against the simulated multiplexer: descriptions, stored pair records, sorting, attach and
// detach, slow devices and a missing multiplexer.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "backend/usb.h"
#include "platform/async/channel.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using Devices = FrontendEvent::Devices;

nlohmann::json device(const std::string& udid, const std::string& name, const std::string& connection = "USB",
                      bool paired = true) {
  return {{"udid", udid}, {"name", name}, {"connection", connection}, {"paired", paired}};
}

std::vector<std::string> keys_of(const Devices& devices) {
  std::vector<std::string> keys;
  for (const auto& entry : devices.devices) keys.push_back(entry.key);
  return keys;
}

std::function<bool(const Devices&)> with_keys(std::vector<std::string> keys) {
  return [keys = std::move(keys)](const Devices& d) { return keys_of(d) == keys; };
}

template <class T>
std::size_t position(const std::vector<FrontendEvent>& events, const std::function<bool(const T&)>& match) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const T* e = std::get_if<T>(&events[i].value); e && match(*e)) return i;
  }
  return events.size();
}

// Without a free file descriptor the watcher's runtime cannot make its event queue. The kernel is made to refuse
// the queue as it does then (EMFILE), by a seccomp filter in a child process: running out of descriptors for real
// would also blind the sanitizers, whose type checks read memory through a pipe of their own.
void build_the_watcher_runtime_without_descriptors() {
  auto [notices, receiver] = platform::async::unbounded_channel<usb::DeviceNotice>();
  auto [watching, stop] = platform::async::oneshot_channel<bool>();
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter refuse_event_queues[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_create1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(refuse_event_queues)), refuse_event_queues};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "no seccomp filter\n");
    std::_Exit(2);
  }
  try {
    usb::runtime_thread(quorlet::usbmuxd::UsbmuxdAddr::platform_default(), std::move(notices), std::move(stop));
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "caught: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(0);
  }
  std::_Exit(1);
}

TEST(DeviceWatcher, ARuntimeThatCannotBeBuiltSaysSo) {
  EXPECT_EXIT(build_the_watcher_runtime_without_descriptors(), testing::ExitedWithCode(0),
              "caught: failed to build the usbmuxd runtime: ");
}

TEST(DeviceList, DescribesEveryDeviceThenSendsTheSortedList) {
  auto sim = DevSim::start(
      {{"devices",
        {device("00008110-000B", "bravo"), device("00008110-000A", "Alpha"),
         device("00008110-000C", "charlie", "Network"), device("00008110-000D", "delta", "USB", false)}}});
  BackendHarness backend(sim->usbmuxd_address());
  // On a loaded machine a description can pass its deadline: that device comes in a later list, once described.
  const auto every = with_keys({"usb:00008110-000A", "usb:00008110-000B", "usb:00008110-000D", "net:00008110-000C"});
  auto list = backend.wait_for<Devices>(every);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->devices[0].name, "Alpha");
  EXPECT_EQ(list->devices[3].kind, DeviceKind::Network);

  const auto& events = backend.events();
  std::size_t devices_at = position<Devices>(events, every);
  for (std::string udid : {"00008110-000A", "00008110-000B", "00008110-000C", "00008110-000D"}) {
    std::string key = (udid == "00008110-000C" ? "net:" : "usb:") + udid;
    auto info_at = position<FrontendEvent::DeviceInfo>(events, [&](const auto& e) { return e.key == key; });
    auto record_at = position<FrontendEvent::StoredPairRecord>(events, [&](const auto& e) { return e.key == key; });
    ASSERT_LT(info_at, record_at) << key;
    ASSERT_LT(record_at, devices_at) << key;
    const auto& info = std::get<FrontendEvent::DeviceInfo>(events[info_at].value).info;
    ASSERT_TRUE(info.has_value()) << key;
    EXPECT_EQ(info->udid, udid);
    EXPECT_EQ(info->model, "iPhone14,2");
    EXPECT_EQ(info->os_version, "17.2 (21C62)");
    EXPECT_EQ(std::get<FrontendEvent::StoredPairRecord>(events[record_at].value).present, udid != "00008110-000D");
  }
  // One repaint request per event; the request follows its event, so the last may still be on its way.
  const int wanted = static_cast<int>(devices_at + 1);
  for (int i = 0; i < 200 && backend.repaints() < wanted; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(backend.repaints(), wanted);
}

// The stored record is asked for while the device is still being described, not after: with the device's second
// value held up, the record's request comes in before the value that follows it is asked for.
TEST(DeviceList, TheStoredRecordIsReadWhileTheDeviceIsDescribed) {
  const std::string udid = "00008110-000A";
  auto sim = DevSim::start(
      {{"devices", {device(udid, "alpha")}},
       {"faults", {{{"request", "GetValue"}, {"match", {{"Key", "ProductType"}}}, {"delay", 1.0}, {"times", 1}}}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:" + udid})));
  const auto requests = sim->control({{"op", "requests"}})["requests"];
  std::vector<std::string> order;
  for (const auto& r : requests) {
    if (r["request"] == "ReadPairRecord" && r["message"]["PairRecordID"] == udid) order.push_back("record");
    if (r["request"] == "GetValue" && r["udid"] == udid) order.push_back(r["message"]["Key"].get<std::string>());
  }
  const auto record = std::find(order.begin(), order.end(), "record");
  const auto next_value = std::find(order.begin(), order.end(), "ProductVersion");
  ASSERT_NE(next_value, order.end());
  EXPECT_LT(record, next_value);
}

TEST(DeviceList, EveryNoticeCausesExactlyOneMoreRefresh) {
  // The multiplexer greets a new listener with one notice per attached device: three devices, three notices,
  // all arriving while the first refresh runs. They are neither merged nor dropped.
  auto sim = DevSim::start(
      {{"devices", {device("00008110-000A", "a"), device("00008110-000B", "b"), device("00008110-000C", "c")}}});
  BackendHarness backend(sim->usbmuxd_address());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(backend.wait_for<Devices>()) << "refresh " << i;
  const auto& events = backend.collect_for(1500ms);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<Devices>(e.value); }),
            4);
}

TEST(DeviceList, OneDeviceOnUsbAndOnTheNetworkIsListedTwice) {
  auto sim = DevSim::start(
      {{"devices", {device("00008110-000A", "both"), {{"udid", "00008110-000A"}, {"connection", "Network"}}}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "net:00008110-000A"})));
  // Only the network route needs a session to be described.
  EXPECT_FALSE(sim->control({{"op", "requests"}, {"request", "StartSession"}})["requests"].empty());
}

TEST(DeviceList, ARecordKeepsItsNameAndIsReportedOnEveryRefresh) {
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "old name")}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  sim->control({{"op", "set_value"}, {"udid", "00008110-000A"}, {"key", "DeviceName"}, {"value", "new name"}});
  sim->control({{"op", "add_device"}, {"device", device("00008110-000B", "other")}});
  auto list = backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->devices[0].name, "old name");
  const auto& events = backend.events();
  EXPECT_GE(std::count_if(events.begin(), events.end(),
                          [](const auto& e) {
                            auto* info = std::get_if<FrontendEvent::DeviceInfo>(&e.value);
                            return info && info->key == "usb:00008110-000A";
                          }),
            2);
}

TEST(DeviceList, FollowsAttachAndDetach) {
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "one")}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));

  sim->control({{"op", "add_device"}, {"device", device("00008110-000B", "two")}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"})));

  sim->control({{"op", "detach"}, {"udid", "00008110-000A"}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000B"})));

  // Back again: a fresh record, described again.
  sim->control({{"op", "attach"}, {"udid", "00008110-000A"}});
  ASSERT_TRUE(backend.wait_for<FrontendEvent::DeviceInfo>([](const auto& e) { return e.key == "usb:00008110-000A"; }));
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"})));
}

TEST(DeviceList, UndescribableDevicesAreLeftOut) {
  nlohmann::json bad_type = device("00008110-000B", "wrong type");
  bad_type["values"] = {{"", {{"ProductType", 5}}}};
  auto sim = DevSim::start({{"devices",
                             {device("00008110-000A", "fine"), bad_type,
                              device("00008110-000C", "network without record", "Network", false)}}});
  BackendHarness backend(sim->usbmuxd_address());
  auto list = backend.wait_for<Devices>();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(keys_of(*list), (std::vector<std::string>{"usb:00008110-000A"}));
  auto lines = testsupport::captured_log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("DEBUG tallowick::backend::usb: no details for 00008110-000B: ") &&
           line.ends_with("ProductType not a string");
  }));
}

// A device whose UDID cannot be a key is left out, and the log told once while it stays listed, however many
// refreshes list it; once it has gone, its return is told again.
TEST(DeviceList, ADeviceWithAnUnusableUdidIsWarnedAboutOnceWhileItIsListed) {
  const std::string unusable = "00008110 000E";
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "fine"), device(unusable, "spaced")}}});
  const auto warnings = [] {
    const auto lines = testsupport::captured_log_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("WARN tallowick::backend::usb: ignoring a device with an unusable udid device_id=");
    });
  };
  const auto before = warnings();
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  // Refreshes that list it again: another device comes and goes.
  sim->control({{"op", "add_device"}, {"device", device("00008110-000B", "two")}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"})));
  sim->control({{"op", "detach"}, {"udid", "00008110-000B"}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  EXPECT_EQ(warnings() - before, 1);

  sim->control({{"op", "detach"}, {"udid", unusable}});
  backend.collect_for(1500ms);  // the refresh of its leaving
  EXPECT_EQ(warnings() - before, 1);
  sim->control({{"op", "attach"}, {"udid", unusable}});
  for (int i = 0; i < 500 && warnings() - before < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(warnings() - before, 2);
}

// A hostile device's name, values and error texts reach the window and the log: huge ones, escapes and line
// breaks must not come through.
TEST(DeviceList, WhatADeviceSaysIsShownBoundedAndWithoutControls) {
  nlohmann::json loud = device("00008110-000A", "\x1b[2J" + std::string(1 << 20, 'n'));
  loud["values"] = {{"", {{"ProductType", "iPhone\n" + std::string(1 << 20, 'm')}}}};
  loud["binary_replies"] = true;  // XML cannot carry control characters
  nlohmann::json refusing = device("00008110-000B", "b");
  refusing["binary_replies"] = true;
  auto sim = DevSim::start({{"devices", {loud, refusing}},
                            {"faults",
                             {{{"request", "GetValue"},
                               {"udid", "00008110-000B"},
                               {"match", {{"Key", "DeviceName"}}},
                               {"action", "error"},
                               {"error", "\x1b[31m" + std::string(4 << 20, 'e')}}}}});
  BackendHarness backend(sim->usbmuxd_address());
  auto list = backend.wait_for<Devices>(with_keys({"usb:00008110-000A"}));
  ASSERT_TRUE(list.has_value());
  const std::size_t bound = device_map::kMaxShownText;
  EXPECT_EQ(list->devices[0].name, "?[2J" + std::string(bound - 4, 'n') + "...");
  auto info = backend.wait_for<FrontendEvent::DeviceInfo>([](const auto& e) { return e.key == "usb:00008110-000A"; });
  ASSERT_TRUE(info && info->info.has_value());
  EXPECT_EQ(info->info->model, "iPhone?" + std::string(bound - 7, 'm') + "...");

  auto why = backend.wait_for<FrontendEvent::DeviceListError>();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->text.starts_with("00008110-000B is not listed: unknown error `?[31meee")) << why->text.substr(0, 80);
  EXPECT_LT(why->text.size(), 2048u);
  auto lines = testsupport::captured_log_lines();
  const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("DEBUG tallowick::backend::usb: no details for 00008110-000B: ");
  });
  ASSERT_NE(said, lines.end());
  EXPECT_LT(said->size(), 2048u);
  EXPECT_EQ(said->find('\x1b'), std::string::npos);
}

TEST(DeviceList, ASlowDeviceIsLeftOutAtFirstButKeepsItsRecordLater) {
  auto sim =
      DevSim::start({{"devices", {device("00008110-000A", "a steady"), device("00008110-000B", "b slow")}},
                     {"faults", {{{"request", "GetValue"}, {"udid", "00008110-000B"}, {"delay", 30}, {"times", 1}}}}});
  BackendHarness backend(sim->usbmuxd_address());
  auto start = std::chrono::steady_clock::now();
  auto first = backend.wait_for<Devices>();
  ASSERT_TRUE(first.has_value());
  // Described in parallel: the slow one costs its 4-second deadline, not its 30-second delay. The bound leaves room
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"usb:00008110-000A"}));
  auto lines = testsupport::captured_log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG tallowick::backend::usb: describing 00008110-000B timed out"),
            lines.end());

  // Next refresh: described now, so it gets a record.
  sim->control({{"op", "add_device"}, {"device", device("00008110-000C", "c third")}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B", "usb:00008110-000C"})));

  // Slow again while still listed: it stays in the list (its record and held file are kept).
  sim->control({{"op", "add_fault"},
                {"fault", {{"request", "GetValue"}, {"udid", "00008110-000B"}, {"delay", 6}, {"times", 1}}}});
  sim->control({{"op", "detach"}, {"udid", "00008110-000C"}});
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"}), 15s));
}

// A listed device whose description keeps failing is missing from the list, and the window is told why; it is
// described again at the watcher's pace, so once the fault is gone it appears without any notice from the
// multiplexer.
struct PassingFault {
  const char* name;
  nlohmann::json fault;     // on device 00008110-000B, until cleared
  const char* request;      // the request the retries repeat
  const char* reason_tail;  // how the shown reason ends
};

class DescribedAgain : public testing::TestWithParam<PassingFault> {};

TEST_P(DescribedAgain, OnceTheFaultIsGone) {
  const auto& param = GetParam();
  auto fault = param.fault;
  fault["udid"] = "00008110-000B";
  auto sim = DevSim::start(
      {{"devices", {device("00008110-000A", "a fine"), device("00008110-000B", "b faulty")}}, {"faults", {fault}}});
  BackendHarness backend(sim->usbmuxd_address());
  // The first refresh and the two that the multiplexer's greeting notices (one per device) cause.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"}))) << "refresh " << i;
    auto why = backend.wait_for<FrontendEvent::DeviceListError>();
    ASSERT_TRUE(why.has_value()) << "refresh " << i;
    EXPECT_TRUE(why->text.starts_with("00008110-000B is not listed: ")) << why->text;
    EXPECT_TRUE(why->text.ends_with(param.reason_tail)) << why->text;
  }

  // Still failing: tried again, but the window hears nothing new.
  auto attempts = [&] { return sim->control({{"op", "requests"}, {"request", param.request}})["requests"].size(); };
  const auto tried = attempts();
  auto from = static_cast<std::ptrdiff_t>(backend.events().size());
  const auto& quiet = backend.collect_for(std::chrono::seconds(2 * usb::kReconnectInterval) + 1s);
  EXPECT_GT(attempts(), tried);
  EXPECT_EQ(
      std::count_if(quiet.begin() + from, quiet.end(),
                    [](const auto& e) { return !std::holds_alternative<FrontendEvent::DiscoveredDevices>(e.value); }),
      0);

  sim->control({{"op", "clear_faults"}});
  auto info = backend.wait_for<FrontendEvent::DeviceInfo>([](const auto& e) { return e.key == "usb:00008110-000B"; });
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->info.has_value());
  EXPECT_EQ(info->info->udid, "00008110-000B");
  ASSERT_TRUE(backend.wait_for<FrontendEvent::StoredPairRecord>(
      [](const auto& e) { return e.key == "usb:00008110-000B" && e.present; }));
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"})));
  // Listed in full: nothing is said to be missing any more.
  from = static_cast<std::ptrdiff_t>(backend.events().size());
  const auto& after = backend.collect_for(std::chrono::seconds(usb::kReconnectInterval) + 1s);
  EXPECT_EQ(
      std::count_if(after.begin() + from, after.end(),
                    [](const auto& e) { return std::holds_alternative<FrontendEvent::DeviceListError>(e.value); }),
      0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DescribedAgain,
                         testing::Values(PassingFault{"connect_refused",
                                                      {{"request", "Connect"},
                                                       {"action", "reply"},
                                                       {"reply", {{"MessageType", "Result"}, {"Number", 3}}}},
                                                      "Connect",
                                                      "device refused connection"},
                                         PassingFault{"device_name_refused",
                                                      {{"request", "GetValue"},
                                                       {"match", {{"Key", "DeviceName"}}},
                                                       {"action", "error"},
                                                       {"error", "GetProhibited"}},
                                                      "GetValue",
                                                      "this request was prohibited"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unplugged and back under another id before the next list is read: the record stays, the route must follow.
// `replug` does it on the simulator; the device must answer through its new id afterwards.
void route_follows_a_new_device_id(const std::function<void(DevSim&)>& replug) {
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "one")}}});
  BackendHarness backend(sim->usbmuxd_address());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(backend.wait_for<Devices>());
  auto developer_mode = [&] {
    backend.send(BackendCommand::SelectDevice{"usb:00008110-000A"});
    return backend.wait_for<FrontendEvent::DeviceStatus>(
        [](const auto& e) { return e.row == StatusRow::DeveloperMode; }, 20s);
  };
  auto first = developer_mode();  // caches the route
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->value.has_value()) << first->value.error();

  const auto id_before = sim->control({{"op", "list_devices"}})["devices"][0]["device_id"];
  sim->control({{"op", "add_fault"}, {"fault", {{"request", "ListDevices"}, {"delay", 1.5}, {"times", 1}}}});
  replug(*sim);
  EXPECT_NE(sim->control({{"op", "list_devices"}})["devices"][0]["device_id"], id_before);
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  auto second = developer_mode();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->value.has_value()) << second->value.error();
}

TEST(DeviceList, ADeviceBackUnderANewDeviceIdGetsItsRouteRenewed) {
  route_follows_a_new_device_id([](DevSim& sim) {
    sim.control({{"op", "remove_device"}, {"udid", "00008110-000A"}});
    auto again = device("00008110-000A", "one");
    again["device_id"] = 77;
    sim.control({{"op", "add_device"}, {"device", again}});
  });
}

TEST(DeviceList, AReplugGivesANewDeviceIdAndTheRouteFollowsIt) {
  route_follows_a_new_device_id([](DevSim& sim) {
    sim.control({{"op", "detach"}, {"udid", "00008110-000A"}});
    sim.control({{"op", "attach"}, {"udid", "00008110-000A"}});
  });
}

TEST(DeviceList, NoMultiplexerGivesOneListErrorAndOneWarning) {
  auto logged_before = testsupport::captured_log_lines().size();
  auto missing = std::filesystem::temp_directory_path() / "tallowick-no-multiplexer-here";
  std::filesystem::remove(missing);
  BackendHarness backend("UNIX:" + missing.string());
  auto error = backend.wait_for<FrontendEvent::DeviceListError>();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->text.starts_with("device socket io failed")) << error->text;
  const auto& events = backend.collect_for(500ms);
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const auto& e) { return std::holds_alternative<FrontendEvent::DeviceListError>(e.value); }),
      1);
  // Nothing else comes of the multiplexer; devices that other runs announce on loopback may be discovered.
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const auto& e) { return !std::holds_alternative<FrontendEvent::DiscoveredDevices>(e.value); }),
      1);
  auto lines = testsupport::captured_log_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARN tallowick::backend::usb: usbmuxd listen stopped: ");
                          }),
            1);
}

TEST(DeviceList, TheWindowHearsWhenTheMultiplexerGoesAway) {
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "one")}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  sim.reset();
  auto error = backend.wait_for<FrontendEvent::DeviceListError>();
  ASSERT_TRUE(error.has_value());
}

TEST(DeviceList, ARefusedListenLeavesTheFirstListAndTellsTheWindow) {
  auto sim = DevSim::start(
      {{"devices", {device("00008110-000A", "one")}},
       {"faults",
        {{{"request", "Listen"}, {"action", "reply"}, {"reply", {{"MessageType", "Result"}, {"Number", 3}}}}}}});
  auto logged_before = testsupport::captured_log_lines().size();
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  auto stopped = backend.wait_for<FrontendEvent::DeviceListError>();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->text.ends_with("usbmuxd Listen request did not return success")) << stopped->text;

  // While Listen is refused nothing follows the multiplexer: a new device is not picked up, and the retries that
  // keep failing are not announced again.
  sim->control({{"op", "add_device"}, {"device", device("00008110-000B", "two")}});
  const auto& events = backend.collect_for(1500ms);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<Devices>(e.value); }),
            1);
  auto lines = testsupport::captured_log_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARN tallowick::backend::usb: usbmuxd listen stopped: ") &&
                                   l.ends_with("usbmuxd Listen request did not return success");
                          }),
            1);

  // Accepted again at a later try: the list is read anew.
  sim->control({{"op", "clear_faults"}});
  EXPECT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"}), 15s));
}

// A socket path in a folder of the test's own, free for one simulator after another.
class MultiplexerSocket {
 public:
  MultiplexerSocket() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-mux-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~MultiplexerSocket() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path path() const { return dir_ / "usbmuxd"; }
  std::string address() const { return "UNIX:" + path().string(); }

 private:
  std::filesystem::path dir_;
};

TEST(DeviceList, AMultiplexerStartedAfterTheProgramIsFollowed) {
  MultiplexerSocket socket;
  BackendHarness backend(socket.address());
  auto error = backend.wait_for<FrontendEvent::DeviceListError>();
  ASSERT_TRUE(error.has_value());
  auto sim = DevSim::start_at(socket.path(), {{"devices", {device("00008110-000A", "one")}}});
  EXPECT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"}), 15s));
  // And it is followed from then on.
  sim->control({{"op", "add_device"}, {"device", device("00008110-000B", "two")}});
  EXPECT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"})));
}

TEST(DeviceList, ARestartedMultiplexerIsFollowedAgainAndTheAbsenceShown) {
  MultiplexerSocket socket;
  auto sim = DevSim::start_at(socket.path(), {{"devices", {device("00008110-000A", "one")}}});
  BackendHarness backend(socket.address());
  ASSERT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A"})));
  sim.reset();
  // The device is still listed (its record stays), and the window hears why the list does not follow: from the
  // watcher, or from a refresh that a last notice caused.
  ASSERT_TRUE(backend.wait_for<FrontendEvent::DeviceListError>());

  // Several failed tries later it is back, with another device.
  backend.collect_for(4s);
  sim =
      DevSim::start_at(socket.path(), {{"devices", {device("00008110-000A", "one"), device("00008110-000B", "two")}}});
  EXPECT_TRUE(backend.wait_for<Devices>(with_keys({"usb:00008110-000A", "usb:00008110-000B"}), 15s));
  const auto& events = backend.events();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const auto& e) { return std::holds_alternative<FrontendEvent::DeviceListError>(e.value); }),
      1);
}

TEST(Commands, AKeyWithoutARecordAnswersDeviceNotFound) {
  auto sim = DevSim::start({{"devices", {device("00008110-000A", "one")}}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<Devices>());
  backend.send(BackendCommand::SelectDevice{"usb:unplugged"});
  auto status = backend.wait_for<FrontendEvent::DeviceStatus>();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->key, "usb:unplugged");
  EXPECT_EQ(status->row, StatusRow::DeveloperMode);
  EXPECT_EQ(status->value, TextResult<bool>(std::unexpected("device not found")));

  backend.send(BackendCommand::InstallPairingFile{"usb:unplugged", SupportedApp{"App", "com.example", "p"}});
  auto install = backend.wait_for<FrontendEvent::InstallResult>();
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->app, (SupportedApp{"App", "com.example", "p"}));
  EXPECT_EQ(install->result, TextResult<void>(std::unexpected("device not found")));
}

}  // namespace
