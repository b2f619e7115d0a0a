// The discovery task's list, addresses and the lockdown matcher, as tables of resolved services.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend/device_map.h"
#include "backend/discovery.h"
#include "platform/plist/base64.h"
#include "quorlet/mdns/identity_tag.h"
#include "support/backend_harness.h"

namespace {

using namespace tallowick::backend;
using platform::mdns::BrowseEvent;
using platform::mdns::ResolvedService;
using platform::mdns::ServiceAddress;
using platform::mdns::ServiceRemoved;
using platform::mdns::TxtProperty;

// It begins with a dot and ends with the root dot, so an instance name put in front gives a full
// service name such as "Den._remotepairing-manual-pairing._tcp.local.". The removals in the tests
// append this same text, which is how a goodbye names the service that an earlier announcement
// added.
constexpr const char* kType = "._remotepairing-manual-pairing._tcp.local.";

// No value gives a bare key, which is not the same as an empty value: that one becomes an empty
// byte vector. The bytes are copied unchanged, so a case can pass text that is not valid UTF-8.
TxtProperty txt(std::string key, std::optional<std::string> value) {
  if (!value) return {std::move(key), std::nullopt};
  return {std::move(key), std::vector<std::uint8_t>(value->begin(), value->end())};
}

// The defaults describe a service that can be listed, with one address seen on interface 3. An
// empty address string leaves the address list empty, which is how the cases make a service that
// was resolved without any address.
ResolvedService service(std::string instance, std::vector<TxtProperty> properties = {},
                        std::string address = "192.168.1.20", std::uint16_t port = 49152) {
  ResolvedService s{instance + kType, port, {}, std::move(properties)};
  if (!address.empty()) s.addresses.push_back({asio::ip::make_address(address), 3});
  return s;
}

// Keeps the order of the devices, so a comparison with the result checks the sorting as well as
// the names.
std::vector<std::string> names(const std::vector<DiscoveredDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

TEST(DiscoveryList, NamesComeFromTheTxtNameElseTheInstanceName) {
  struct Case {
    const char* what;
    ResolvedService service;
    std::string name;
  };
  // The TXT key is matched in any letter case and the first of several wins, so "Den" is taken
  // before "Hall". A key that is present but bare or not UTF-8 gives an empty name and does not
  // fall back to the instance name. Each control character becomes one question mark, while the
  // lone byte 0x9b in an instance name is not valid UTF-8 and becomes U+FFFD.
  const std::vector<Case> cases{
      {"no TXT name", service("Living Room"), "Living Room"},
      {"key in other letters", service("Living Room", {txt("Name", "Den")}), "Den"},
      {"first of two", service("Living Room", {txt("name", "Den"), txt("NAME", "Hall")}), "Den"},
      {"bare key", service("Living Room", {txt("name", std::nullopt)}), ""},
      {"not UTF-8", service("Living Room", {txt("name", std::string("\xff\xfe"))}), ""},
      {"other keys only", service("Living Room", {txt("model", "AppleTV6,2")}), "Living Room"},
      {"dots in the instance name", service("Den.v2.local"), "Den.v2.local"},
      // Anyone on the network can announce a name: what would garble the window is replaced.
      {"controls in the TXT name", service("Living Room", {txt("name", "a\x1b[2J\nb\x7f")}), "a?[2J?b?"},
      {"controls in the instance name", service("Den\rHall\x9b"), "Den?Hall\uFFFD"},
  };
  for (const auto& c : cases) {
    discovery::DiscoveryMap map;
    auto sent = discovery::apply_browse_event(map, c.service);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(sent.has_value()) << c.what;
    EXPECT_EQ(names(*sent), std::vector<std::string>{c.name}) << c.what;
  }
  // With no dot in the full name there is no service type to cut off, so the whole name is shown.
  ResolvedService no_dot{"Bare", 1, {{asio::ip::make_address("10.0.0.1"), 0}}, {}};
  EXPECT_EQ(discovery::display_name(no_dot), "Bare");
}

TEST(DiscoveryList, EventsChangeTheListAsTheirTableSays) {
  struct Step {
    BrowseEvent event;
    // An empty vector is different from none: it means that a list was sent and that it held no
    // devices.
    std::optional<std::vector<std::string>> sent;  // none: nothing sent
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const auto removal = [](std::string instance) {
    return ServiceRemoved{"_remotepairing-manual-pairing._tcp.local.", instance + kType};
  };
  using Names = std::vector<std::string>;
  // In plain byte order "Kitchen" would come before "bedroom", since capitals sort first; compared
  // in lower case it comes after. A service without addresses neither renames nor removes the
  // entry: "Den" stays although the new record says "Hall".
  const std::vector<Case> cases{
      {"sorted by lower-cased name",
       {{service("a", {txt("name", "Kitchen")}), Names{"Kitchen"}},
        {service("b", {txt("name", "bedroom")}), Names{"bedroom", "Kitchen"}},
        {service("c", {txt("name", "Zeta")}), Names{"bedroom", "Kitchen", "Zeta"}},
        {service("d", {txt("name", "alpha")}), Names{"alpha", "bedroom", "Kitchen", "Zeta"}}}},
      {"full Unicode lower-casing",
       {{service("a", {txt("name", "Ölrum")}), Names{"Ölrum"}},
        {service("b", {txt("name", "zimmer")}), Names{"zimmer", "Ölrum"}}}},
      {"removal of a name never resolved sends nothing", {{removal("Den"), std::nullopt}}},
      {"removing the last device sends an empty list",
       {{service("Den"), Names{"Den"}}, {removal("Den"), Names{}}, {removal("Den"), std::nullopt}}},
      {"the same again is sent again", {{service("Den"), Names{"Den"}}, {service("Den"), Names{"Den"}}}},
      {"without addresses the old entry stays",
       {{service("Den"), Names{"Den"}}, {service("Den", {txt("name", "Hall")}, ""), std::nullopt}}},
      {"other events change nothing",
       {{platform::mdns::SearchStarted{}, std::nullopt},
        {platform::mdns::ServiceFound{std::string("Den") + kType}, std::nullopt},
        {platform::mdns::SearchStopped{}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // One map lives through all the steps of a case, since each step's expected list builds on the
    // steps before it.
    discovery::DiscoveryMap map;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto sent = discovery::apply_browse_event(map, c.steps[i].event);
      // Checks first that both sides agree on whether a list was sent, so that both can be
      // dereferenced below.
      ASSERT_EQ(sent.has_value(), c.steps[i].sent.has_value()) << c.what << ", step " << i;
      if (sent) {
        EXPECT_EQ(names(*sent), *c.steps[i].sent) << c.what << ", step " << i;
      }
    }
  }
}

// Any host on the network chooses the name: a line break in it would write a line of its own into the log.
TEST(DiscoveryList, AResolvedNameIsLoggedOnOneLine) {
  testsupport::captured_log_lines();  // installs the log capture
  discovery::DiscoveryMap map;
  // The name holds a line feed and U+202E, which reverses the direction of the text after it. Each
  // of them must come out as a single question mark.
  discovery::apply_browse_event(map, service("Den\n2026-01-01T00:00:00Z ERROR forged\u202e"));
  const auto lines = testsupport::captured_log_lines();
  // The whole line is compared, level and module included, so a name broken over two lines would
  // not be found.
  const std::string logged =
      "DEBUG tallowick::backend::discovery: resolved Den?2026-01-01T00:00:00Z ERROR forged?" + std::string(kType);
  EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end());
}

TEST(DiscoveryList, AServiceResolvedAgainWithANewAddressReplacesItsEntry) {
  discovery::DiscoveryMap map;
  discovery::apply_browse_event(map, service("Den", {}, "192.168.1.20", 49152));
  // The full name is the same as before and only the address and port differ, so the list must
  // still hold one device, now at the new endpoint.
  auto sent = discovery::apply_browse_event(map, service("Den", {}, "192.168.1.21", 49153));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.21"), 49153));
}

// A host on the network may announce any number of services: the map stops at its cap and says so, seldom.
TEST(DiscoveryList, AFullListUpdatesItsDevicesAndLeavesNewOnesOutWithAWarning) {
  testsupport::captured_log_lines();  // installs the log capture
  // Must equal the logged line to the letter: a change to the wording, level or module of the
  // warning has to be made here too, or the counts below stay at zero.
  const std::string warning = fmt::format(
      "WARN tallowick::backend::discovery: the network announces more than {} devices that offer pairing with a "
      "code: the others are not listed",
      discovery::kMaxDiscoveredDevices);
  // Counts over everything captured so far, earlier cases included, so the checks use the
  // difference between two calls.
  const auto warnings = [&] {
    const auto lines = testsupport::captured_log_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), warning));
  };
  const auto removal = [](std::string instance) {
    return ServiceRemoved{"_remotepairing-manual-pairing._tcp.local.", instance + kType};
  };
  // Padded with zeros to four digits, so d0007 sorts before d0010. The cases that use device(7)
  // need a cap above seven.
  const auto device = [](std::size_t i) { return fmt::format("d{:04}", i); };
  struct Step {
    BrowseEvent event;
    bool sent;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // How many warnings the steps of this case add.
    std::size_t warned;
    std::vector<std::string> listed;  // among the devices afterwards
    std::vector<std::string> unlisted;
  };
  // In the goodbye case the removal of d0007 leaves the list one below its cap, n1 fills that
  // place, and n2 finds it full again and brings the one warning. Every case therefore ends with
  // exactly as many devices as the cap allows.
  const std::vector<Case> cases{
      {"a new device is left out", {{service("new"), false}}, 1, {}, {"new"}},
      {"a burst of new devices warns once",
       {{service("n1"), false}, {service("n2"), false}, {service("n3"), false}},
       1,
       {},
       {"n1", "n2", "n3"}},
      {"a listed device is updated",
       {{service(device(7), {txt("name", "Renamed")}, "10.0.0.9"), true}},
       0,
       {"Renamed"},
       {device(7)}},
      {"a goodbye makes room for one",
       {{removal(device(7)), true}, {service("n1"), true}, {service("n2"), false}},
       1,
       {"n1"},
       {device(7), "n2"}},
      {"the goodbye of a device not listed makes no room",
       {{removal("n1"), false}, {service("n1"), false}},
       1,
       {},
       {"n1"}},
  };
  for (const auto& c : cases) {
    // The time of the last warning is kept in the map, so a fresh map for each case lets each one
    // warn again without waiting for the interval.
    discovery::DiscoveryMap map;
    for (std::size_t i = 0; i < discovery::kMaxDiscoveredDevices; ++i)
      ASSERT_TRUE(discovery::update_discovery_map(map, service(device(i))));
    // Taken after the filling, so only warnings from the steps are counted.
    const auto before = warnings();
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(discovery::update_discovery_map(map, c.steps[i].event), c.steps[i].sent) << c.what << ", step " << i;
    EXPECT_EQ(warnings() - before, c.warned) << c.what;
    const auto listed = names(discovery::sorted_discovered_devices(map));
    EXPECT_EQ(listed.size(), discovery::kMaxDiscoveredDevices) << c.what;
    for (const auto& name : c.listed) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << c.what;
    for (const auto& name : c.unlisted)
      EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << c.what;
  }

  // The warning comes again once its interval has passed, not before.
  discovery::DiscoveryMap map;
  for (std::size_t i = 0; i < discovery::kMaxDiscoveredDevices; ++i)
    discovery::update_discovery_map(map, service(device(i)));
  const auto now = std::chrono::steady_clock::now();
  // The time of the last warning is moved back instead of waiting. Here ten seconds of the
  // interval are left, so the next call must stay silent, as long as the test gets there within
  // that time.
  map.full_warned = now - discovery::kFullListWarningInterval + std::chrono::seconds(10);
  auto before = warnings();
  discovery::update_discovery_map(map, service("late"));
  EXPECT_EQ(warnings(), before);
  // Now the interval ended a second ago, so the next device left out brings the warning again.
  map.full_warned = now - discovery::kFullListWarningInterval - std::chrono::seconds(1);
  discovery::update_discovery_map(map, service("later"));
  EXPECT_EQ(warnings(), before + 1);
}

// A device passed over while the list was full comes in from what the responder holds once a goodbye makes room,
// without announcing itself again; the list stops at its cap all the same.
TEST(DiscoveryList, DevicesPassedOverComeInFromWhatTheResponderHoldsOnceThereIsRoom) {
  const auto device = [](std::size_t i) { return fmt::format("d{:04}", i); };
  const ServiceRemoved goodbye{"_remotepairing-manual-pairing._tcp.local.", device(7) + kType};
  struct Case {
    const char* what;
    std::vector<std::string> passed_over;  // announced while the list was full
    bool room;                             // a listed device said goodbye
    std::vector<ResolvedService> known;    // what the responder holds then
    bool taken;
    std::vector<std::string> listed;  // among the devices afterwards
    std::vector<std::string> unlisted;
    bool still_passed_over;
  };
  // Whether something is still passed over depends on what remains after the attempt. With one
  // free place n1 comes in and n2 keeps the flag set; with a full list nothing is taken and it
  // stays set. A service without an address, or one no longer held, cannot come in, so the flag is
  // cleared although nothing was taken.
  const std::vector<Case> cases{
      {"one passed over comes in", {"n1"}, true, {service(device(0)), service("n1")}, true, {"n1"}, {device(7)}, false},
      {"a full list takes none", {"n1"}, false, {service("n1")}, false, {}, {"n1"}, true},
      {"room for one of two", {"n1", "n2"}, true, {service("n1"), service("n2")}, true, {"n1"}, {"n2"}, true},
      {"one without an address stays out", {"n1"}, true, {service("n1", {}, "")}, false, {}, {"n1"}, false},
      {"one the responder no longer holds stays out", {"n1"}, true, {}, false, {}, {"n1"}, false},
  };
  for (const auto& c : cases) {
    discovery::DiscoveryMap map;
    for (std::size_t i = 0; i < discovery::kMaxDiscoveredDevices; ++i)
      discovery::update_discovery_map(map, service(device(i)));
    // Filling the list exactly to its cap passes nobody over; the flag is set only by the refused
    // devices that follow.
    EXPECT_FALSE(map.passed_over) << c.what;
    for (const auto& name : c.passed_over) EXPECT_FALSE(discovery::update_discovery_map(map, service(name)));
    EXPECT_TRUE(map.passed_over) << c.what;
    if (c.room) {
      ASSERT_TRUE(discovery::update_discovery_map(map, goodbye)) << c.what;
    }
    // The candidates come from the services handed in, not from the map, which is why an empty set
    // brings nothing in even when there is room.
    EXPECT_EQ(discovery::take_passed_over(map, c.known), c.taken) << c.what;
    EXPECT_EQ(map.passed_over, c.still_passed_over) << c.what;
    const auto listed = names(discovery::sorted_discovered_devices(map));
    // Not an equality: where a goodbye made room and no candidate could be taken, the list ends
    // one below its cap.
    EXPECT_LE(listed.size(), discovery::kMaxDiscoveredDevices) << c.what;
    for (const auto& name : c.listed) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << c.what;
    for (const auto& name : c.unlisted)
      EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << c.what;
  }
}

// What one device announces is kept as one bounded entry, whatever the size of its records.
TEST(DiscoveryList, AnEntryStaysSmallWhateverItsRecordsHold) {
  auto big = service("Den", {txt("name", std::string(100000, 'x'))});
  for (int i = 0; i < 1000; ++i) big.addresses.push_back({asio::ip::address_v4(0x0a000000u + i), 3});
  for (int i = 0; i < 1000; ++i) big.txt.push_back(txt(fmt::format("k{}", i), std::string(200, 'v')));
  discovery::DiscoveryMap map;
  ASSERT_TRUE(discovery::update_discovery_map(map, big));
  ASSERT_EQ(map.devices.size(), 1u);
  const auto& entry = map.devices.begin()->second;
  // The limit is in bytes, and the name may go three bytes beyond the shown text's maximum.
  EXPECT_LE(entry.name.size(), device_map::kMaxShownText + 3);
  EXPECT_EQ(entry.addr, asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.20"), 49152));
}

TEST(FirstServiceAddress, AnIPv6AddressCarriesTheInterfaceItWasSeenOn) {
  auto s = service("Den", {}, "");
  EXPECT_FALSE(discovery::first_service_address(s).has_value());
  // A link-local address such as fe80::1 can exist on every link, so it cannot be connected to
  // without the interface. Index 12 becomes the scope id and shows as "%12" inside the brackets.
  s.addresses.push_back({asio::ip::make_address("fe80::1"), 12});
  auto address = discovery::first_service_address(s);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->address().to_v6().scope_id(), 12u);
  EXPECT_EQ(address->port(), 49152);
  EXPECT_EQ(discovery::endpoint_text(*address), "[fe80::1%12]:49152");
  EXPECT_EQ(discovery::first_service_address(service("Den"))->address().to_string(), "192.168.1.20");
}

TEST(LockdownMatcher, AcceptsTheMacBeforeTheAtSignOrTheIdentityTag) {
  quorlet::PairingFile file;
  file.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  file.host_id = "5B3E7D2A-1C4F-4E8B-9A6D-0F2E1B3C4D5E";
  // The key is the text of the host ID, byte for byte with its hyphens, not the sixteen bytes that
  // the text stands for.
  const auto key = std::vector<std::uint8_t>(file.host_id.begin(), file.host_id.end());
  const auto tag = platform::plist::base64_encode(quorlet::mdns::identity_tag(key, "device-1"));
  // Gives the service no address, since the matcher decides by the instance name and the TXT
  // records alone.
  auto mobdev2 = [](std::string instance, std::vector<TxtProperty> properties = {}) {
    return ResolvedService{instance + "._apple-mobdev2._tcp.local.", 62078, {}, std::move(properties)};
  };
  struct Case {
    const char* what;
    ResolvedService service;
    bool accepted;
  };
  // The part before the at sign must be the whole MAC, in either letter case, and the at sign must
  // be there. The identifier key is matched in any letter case but authTag only as spelled.
  // Several authTag records may be present: "AAAA" fails and the next one still matches. The tag
  // is bound to its identifier, so the one made for device-1 is refused beside device-2.
  const std::vector<Case> cases{
      {"MAC in capitals and an at sign", mobdev2("AA:BB:CC:DD:EE:FF@fe80::1"), true},
      {"MAC and an at sign", mobdev2("aa:bb:cc:dd:ee:ff@"), true},
      {"another MAC", mobdev2("aa:bb:cc:dd:ee:00@fe80::1"), false},
      {"no at sign", mobdev2("aa:bb:cc:dd:ee:ff"), false},
      {"MAC with more before the at sign", mobdev2("aa:bb:cc:dd:ee:ffx@"), false},
      {"identity tag", mobdev2("iPad", {txt("identifier", "device-1"), txt("authTag", tag)}), true},
      {"identity tag among others",
       {mobdev2("iPad", {txt("IDENTIFIER", "device-1"), txt("authTag", "AAAA"), txt("authTag", tag)})},
       true},
      {"tag without identifier", mobdev2("iPad", {txt("authTag", tag)}), false},
      {"tag under authtag", mobdev2("iPad", {txt("identifier", "device-1"), txt("authtag", tag)}), false},
      {"tag of another identifier", mobdev2("iPad", {txt("identifier", "device-2"), txt("authTag", tag)}), false},
      {"tag as a bare key", mobdev2("iPad", {txt("identifier", "device-1"), txt("authTag", std::nullopt)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::lockdown_device_matches(c.service, file), c.accepted) << c.what;
}

}  // namespace
