// The Wi-Fi route up to its stack against devsim's accessory (framed JSON control channel, pair-verify,
// createListener, a TLS-PSK listener that answers CDTunnel and echoes), found through avahi's advertisements, with
// the accessory and avahi in a device namespace joined to the test's by a veth pair.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/error_text.h"
#include "backend/host_label.h"
#include "backend/wireless/route.h"
#include "platform/plist/base64.h"
#include "quorlet/remote_pairing/auth_tag.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "support/log_capture.h"
#include "support/netns_fixture.h"
#include "support/run_until_done.h"
#include "support/thread_count.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using quorlet::DeviceError;
using quorlet::DeviceErrorKind;
using quorlet::Result;
using quorlet::remote_pairing::RpPairingFile;
using testsupport::LogCapture;
using testsupport::Subprocess;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string tag_of(std::span<const std::uint8_t> key, const std::string& identifier) {
  const auto tag = quorlet::remote_pairing::auth_tag(std::span<const std::uint8_t, 16>(key.data(), 16), identifier);
  return platform::plist::base64_encode(tag);
}

// One advertisement: avahi-publish's instance name, port and TXT pairs.
struct Advertisement {
  std::string name;
  std::uint16_t port;
  std::vector<std::string> txt;  // "key=value"
};

class WirelessRoute : public testsupport::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    LogCapture::instance().clear();
  }

  // devsim's accessory on the device end of the veth pair; its ready line.
  nlohmann::json start_accessory(const nlohmann::json& config = nlohmann::json::object()) {
    accessory_ = std::make_unique<Subprocess>(
        net_->in_device({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "accessory", "--listen",
                         net_->device_ip + ":0", "--config", config.dump()}));
    auto line = accessory_->read_line();
    if (!line) throw std::runtime_error("the accessory did not start: " + accessory_->output());
    ready_ = nlohmann::json::parse(*line);
    return ready_;
  }
  std::uint16_t accessory_port() const { return ready_["port"].get<std::uint16_t>(); }
  std::vector<std::uint8_t> device_alt_irk() const { return from_hex(ready_["alt_irk"]); }
  std::string device_identifier() const { return ready_["identifier"]; }
  asio::ip::address device_address() const { return asio::ip::make_address(net_->device_ip); }

  // Pair-setup with the accessory (which confirms at once), as the Wi-Fi pairing does: the file then holds the
  // device's alt_irk and key.
  RpPairingFile paired_file() {
    auto file = RpPairingFile::generate("wlink-test");
    auto paired = run([&]() -> asio::awaitable<Result<void>> {
      asio::ip::tcp::socket socket(io_);
      co_await socket.async_connect({device_address(), accessory_port()}, asio::use_awaitable);
      wireless::WirelessClient client(
          quorlet::remote_pairing::RpPairingSocket(quorlet::make_tcp_socket(std::move(socket)), "host"), host_label());
      auto no_code = []() -> asio::awaitable<std::string> { co_return std::string("000000"); };
      co_return co_await client.verify_or_pair(file, no_code);
    }());
    if (!paired) throw std::runtime_error("pairing with the accessory failed: " + paired.error().debug());
    accessory_->read_line();  // "paired"
    return file;
  }

  // The services announced from the device namespace; returns once avahi has established them all.
  void advertise(const std::vector<Advertisement>& ads) {
    std::string script;
    for (const auto& ad : ads) {
      script += "avahi-publish -s '" + ad.name + "' _remotepairing._tcp " + std::to_string(ad.port);
      for (const auto& pair : ad.txt) script += " '" + pair + "'";
      script += " & ";
    }
    script += "wait";
    publisher_ = avahi({"sh", "-c", script});
    for (std::size_t established = 0; established < ads.size();) {
      auto line = publisher_->read_line(20s);
      if (!line) throw std::runtime_error("avahi did not publish: " + publisher_->output());
      if (line->find("Established") != std::string::npos) ++established;
    }
  }
  Advertisement device_ad(std::string name = "Phone") const {
    return {std::move(name),
            accessory_port(),
            {"identifier=" + device_identifier(), "authTag=" + tag_of(device_alt_irk(), device_identifier())}};
  }

  Result<wireless::WirelessTunnel> open(const RpPairingFile& file) {
    return run(wireless::open_wireless_tunnel(file, {net_->client_interface}));
  }

  // What the accessory printed since the last look.
  std::string accessory_output() { return accessory_->output_so_far(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testsupport::run_until_done(io_, std::move(task), std::chrono::seconds(60));
  }

  asio::io_context io_;
  std::unique_ptr<Subprocess> accessory_;
  std::unique_ptr<Subprocess> publisher_;
  nlohmann::json ready_;
};

TEST_F(WirelessRoute, OnlyTheAdvertisementWhoseAuthTagVerifiesIsTakenAndBothConnectionsGoToIt) {
  start_accessory();
  const auto file = paired_file();
  // An impostor with the device's identifier under another key, on a port where nothing listens; whichever
  // resolves first, it is passed over.
  const std::vector<std::uint8_t> other_key(16, 0x5a);
  advertise(
      {{"Impostor", 9, {"identifier=" + device_identifier(), "authTag=" + tag_of(other_key, device_identifier())}},
       device_ad()});

  auto tunnel = open(file);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().debug() << "\n" << accessory_output();

  const auto output = accessory_output();
  EXPECT_NE(output.find("\"verified\": \"" + file.identifier() + "\""), std::string::npos) << output;
  const auto listener = LogCapture::instance().matching("device is listening for a tunnel on ");
  ASSERT_EQ(listener.size(), 1u);
  EXPECT_EQ(listener[0].target, "tallowick::backend::wireless");
  EXPECT_EQ(listener[0].level, platform::log::Level::Debug);
  const auto port = std::stoi(listener[0].message.substr(listener[0].message.rfind(' ') + 1));

  // The control connection to the advertised address and port, then the tunnel to the same address with the
  // listener's port.
  std::vector<std::string> connects;
  for (const auto& event : LogCapture::instance().matching("connecting to ")) connects.push_back(event.message);
  EXPECT_EQ(connects,
            (std::vector<std::string>{"connecting to " + net_->device_ip + ":" + std::to_string(accessory_port()),
                                      "connecting to " + net_->device_ip + ":" + std::to_string(port)}));

  // devsim's fixed CDTunnel reply: IPv6 addresses, MTU 1500, RSD at 58783; the CDTunnel request came through the
  // pre-shared-key stream.
  EXPECT_NE(output.find("\"tunnel\""), std::string::npos) << output;
  EXPECT_EQ(tunnel->rsd_port, 58783);
  EXPECT_EQ(tunnel->software.engine.mss, 1440u);
  EXPECT_EQ(tunnel->software.engine.ip_version(), velmoor::IpVersion::V6);
  EXPECT_EQ(tunnel->client.session_key().size(), 32u);
}

// A device whose tunnel listener takes the connection and never answers the TLS handshake: the route ends at the
// handshake's deadline with Timeout, and lets go of the listener's connection and of the tunnel's thread.
TEST_F(WirelessRoute, AListenerThatNeverAnswersEndsTheRouteAtTheHandshakeDeadline) {
  Subprocess listener(net_->in_device({"/usr/bin/python3", "-c",
                                       "import socket, sys\n"
                                       "s = socket.socket()\n"
                                       "s.bind((sys.argv[1], 0))\n"
                                       "s.listen(1)\n"
                                       "print(s.getsockname()[1], flush=True)\n"
                                       "c, _ = s.accept()\n"
                                       "print('accepted', flush=True)\n"
                                       "while c.recv(65536): pass\n"
                                       "print('closed', flush=True)\n",
                                       net_->device_ip}));
  const auto port = listener.read_line();
  ASSERT_TRUE(port) << listener.output();
  start_accessory({{"listener_port", std::stoi(*port)}});
  const auto file = paired_file();
  advertise({device_ad()});
  const testsupport::StartedThreads started;

  const auto start = std::chrono::steady_clock::now();
  auto route = run(wireless::open_wireless_route(file, {net_->client_interface}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().kind(), DeviceErrorKind::Timeout) << route.error().debug();
  EXPECT_GE(took, quorlet::remote_pairing::kTlsPskHandshakeTimeout);
  EXPECT_LT(took, quorlet::remote_pairing::kTlsPskHandshakeTimeout + discovery::kSearchTimeout);
  EXPECT_EQ(listener.read_line(), std::optional<std::string>("accepted"));
  EXPECT_EQ(listener.read_line(2s), std::optional<std::string>("closed"));
  EXPECT_TRUE(started.become(0));
}

// Pair-verify ends the route before any listener is asked for: a device that no longer trusts this computer, and
// one behind a right advertisement (its tag made with the alt_irk the device gave) that signs with a key
// pair-setup never saw.
struct RefusalCase {
  const char* name;
  const char* accessory_option;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusals[] = {{"DeviceNoLongerTrustsThisComputer", "forget_pairings"},
                                 {"DeviceKeyIsNotTheOnePairingKept", "forge_verify_identity"}};

class WirelessRouteRefused : public WirelessRoute, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WirelessRouteRefused, ByPairVerifyWithoutAListener) {
  start_accessory({{GetParam().accessory_option, true}});
  const auto file = paired_file();
  advertise({device_ad()});

  auto tunnel = open(file);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error(),
            DeviceError::remote_pairing(quorlet::remote_pairing::RemotePairingError::pair_verify_failed()));
  EXPECT_EQ(accessory_output().find("create_listener"), std::string::npos);
  EXPECT_TRUE(LogCapture::instance().matching("device is listening for a tunnel").empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, WirelessRouteRefused, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Advertisements that are all passed over: the search runs its 6 seconds and finds nothing; the accessory is
// never contacted.
struct NotFoundCase {
  const char* name;
  // The TXT pairs, from the device's identifier and a tag made under the device's alt_irk.
  std::vector<std::string> (*txt)(const std::string& identifier, const std::string& tag);
  // The alt_irk the file holds, from the device's.
  std::vector<std::uint8_t> (*file_key)(std::vector<std::uint8_t> device_key);
};

void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> same_key(std::vector<std::uint8_t> key) { return key; }

const NotFoundCase kNotFound[] = {
    {"TagMadeWithAnotherKey",
     [](const std::string& identifier, const std::string&) {
       return std::vector<std::string>{"identifier=" + identifier,
                                       "authTag=" + tag_of(std::vector<std::uint8_t>(16, 1), identifier)};
     },
     same_key},
    {"NoAuthTag",
     [](const std::string& identifier, const std::string&) {
       return std::vector<std::string>{"identifier=" + identifier};
     },
     same_key},
    {"NoIdentifier",
     [](const std::string&, const std::string& tag) { return std::vector<std::string>{"authTag=" + tag}; }, same_key},
    {"TagOfAnotherIdentifier",
     [](const std::string&, const std::string& tag) {
       return std::vector<std::string>{"identifier=someone-else", "authTag=" + tag};
     },
     same_key},
    {"FileKeyNotSixteenBytes",
     [](const std::string& identifier, const std::string& tag) {
       return std::vector<std::string>{"identifier=" + identifier, "authTag=" + tag};
     },
     [](std::vector<std::uint8_t> key) {
       key.pop_back();
       return key;
     }},
};

class WirelessRouteNotFound : public WirelessRoute, public testing::WithParamInterface<NotFoundCase> {};

TEST_P(WirelessRouteNotFound, IsDeviceNotFoundAfterTheWholeSearch) {
  start_accessory();
  auto file = paired_file();
  const auto identifier = device_identifier();
  advertise({{"Phone", accessory_port(), GetParam().txt(identifier, tag_of(device_alt_irk(), identifier))}});
  file.set_paired_device(GetParam().file_key(device_alt_irk()), file.paired_device());

  const auto started = std::chrono::steady_clock::now();
  auto tunnel = open(file);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(error_text::of(tunnel.error()), "device not found");
  EXPECT_GE(std::chrono::steady_clock::now() - started, discovery::kSearchTimeout - 100ms);
  EXPECT_FALSE(LogCapture::instance().matching("resolved Phone._remotepairing._tcp.local.").empty());
  EXPECT_TRUE(LogCapture::instance().matching("connecting to").empty());
  EXPECT_EQ(accessory_output().find("verified"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Advertisements, WirelessRouteNotFound, testing::ValuesIn(kNotFound),
                         [](const auto& info) { return std::string(info.param.name); });

// What the tunnel's CDTunnel reply says decides the stack, or refuses it before one is built.
struct TunnelCase {
  const char* name;
  nlohmann::json client;  // clientParameters
  std::string server_address;
  std::optional<std::size_t> mss;  // nullopt: refused
  std::string error;               // error_text of the refusal
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

const TunnelCase kTunnels[] = {
    {"Mtu1280GivesSegmentsOf1220",
     {{"address", "fd00:7a11::2"}, {"netmask", "ffff::"}, {"mtu", 1280}},
     "fd00:7a11::1",
     1220,
     ""},
    {"Ipv4", {{"address", "10.77.0.2"}, {"netmask", "255.255.255.0"}, {"mtu", 1500}}, "10.77.0.1", 1440, ""},
    {"ClientAddressNotAnAddress",
     {{"address", "not-an-address"}, {"netmask", "ffff::"}, {"mtu", 1500}},
     "also-not-an-address",
     std::nullopt,
     "cannot parse string as IpAddr: invalid IP address syntax"},
    {"ServerAddressNotAnAddress",
     {{"address", "fd00:7a11::2"}, {"netmask", "ffff::"}, {"mtu", 1500}},
     "nowhere",
     std::nullopt,
     "cannot parse string as IpAddr: invalid IP address syntax"},
    {"Mtu60LeavesNoRoomForASegment",
     {{"address", "10.77.0.2"}, {"netmask", "255.255.255.0"}, {"mtu", 60}},
     "10.77.0.1",
     std::nullopt,
     "unexpected response from device: MTU 60 is below the IPv4 minimum of 576 in CDTunnel handshake response"},
};

class WirelessRouteTunnel : public WirelessRoute, public testing::WithParamInterface<TunnelCase> {};

TEST_P(WirelessRouteTunnel, ReplyDecidesTheStack) {
  const auto& c = GetParam();
  start_accessory({{"tunnel_reply",
                    {{"clientParameters", c.client},
                     {"serverAddress", c.server_address},
                     {"serverRSDPort", 61000},
                     {"type", "serverHandshakeResponse"}}}});
  const auto file = paired_file();
  advertise({device_ad()});

  auto tunnel = open(file);
  if (!c.mss) {
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(error_text::of(tunnel.error()), c.error);
    return;
  }
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().debug();
  EXPECT_EQ(tunnel->software.engine.mss, *c.mss);
  EXPECT_EQ(tunnel->rsd_port, 61000);
  const auto host = asio::ip::make_address(c.client["address"].get<std::string>());
  EXPECT_EQ(tunnel->software.engine.ip_version(), host.is_v6() ? velmoor::IpVersion::V6 : velmoor::IpVersion::V4);
}

INSTANTIATE_TEST_SUITE_P(Replies, WirelessRouteTunnel, testing::ValuesIn(kTunnels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
