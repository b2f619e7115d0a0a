// The device simulator starts from a test, answers the multiplexer protocol and follows its control interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/devsim.h"

namespace {

// Opens a raw stream to a multiplexer address of the form "UNIX:/path" or "127.0.0.1:port".
int connect_mux(const std::string& address) {
  // Searching backwards from position 0 can match only at index 0, so this is a prefix test.
  if (address.rfind("UNIX:", 0) == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The prefix is five characters long: "UNIX:/tmp/mux" leaves "/tmp/mux".
    const std::string path = address.substr(5);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
  }
  const auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// A stream may hand over fewer bytes than asked for, so this reads on until n bytes have arrived.
// End of stream (0) and an error (-1) both give false, and out may then be partly filled. With n
// of 0 it returns true without reading.
bool read_exactly(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Builds the value byte by byte, so the result does not depend on the host's byte order: 74 00 00
// 00 in hex gives 116. Each byte is widened before its shift, which keeps a high top byte out of
// the sign bit of an int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Sends one ListDevices packet with tag 5 and returns the reply's payload text.
std::string list_devices(const std::string& address) {
  // Each call opens a connection of its own and closes it after one reply, so a later call sees
  // the simulator's present list.
  const int fd = connect_mux(address);
  EXPECT_GE(fd, 0) << address;
  if (fd < 0) return {};
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>MessageType</key><string>ListDevices</string></dict></plist>";
  // The first word is the length of the whole packet, its own 16 bytes included; the last is the
  // tag, which the reply must repeat at offset 12.
  const std::uint32_t header[4] = {static_cast<std::uint32_t>(16 + body.size()), 1, 8, 5};
  std::string packet(reinterpret_cast<const char*>(header), sizeof header);  // little-endian host
  packet += body;
  EXPECT_EQ(::write(fd, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  unsigned char reply_header[16];
  std::string payload;
  if (read_exactly(fd, reply_header, sizeof reply_header)) {
    EXPECT_EQ(le32(reply_header + 12), 5u) << "the reply carries the request's tag";
    const std::uint32_t length = le32(reply_header);
    EXPECT_GE(length, 16u);
    EXPECT_LT(length, 1u << 20);
    // The announced length counts the header too, so a reply of 116 leaves 100 bytes of payload to
    // read.
    payload.resize(length - 16);
    EXPECT_TRUE(read_exactly(fd, payload.data(), payload.size()));
  } else {
    ADD_FAILURE() << "no reply header";
  }
  ::close(fd);
  return payload;
}

// The two entries differ in udid, so a listing can be checked for one without the other, and the
// second also sets the connection that the listing must show as "Network".
const nlohmann::json kTwoDevices = {
    {"devices",
     {{{"udid", "00008110-0000000000000A01"}, {"name", "First"}},
      {{"udid", "00008110-0000000000000A02"}, {"connection", "Network"}, {"ip", "192.168.1.5"}}}}};

TEST(DevSimLauncher, ListsConfiguredDevicesAndFollowsDetach) {
  auto sim = testsupport::DevSim::start(kTwoDevices);
  ASSERT_EQ(sim->usbmuxd_address().rfind("UNIX:", 0), 0u);

  std::string listed = list_devices(sim->usbmuxd_address());
  EXPECT_NE(listed.find("00008110-0000000000000A01"), std::string::npos) << listed;
  EXPECT_NE(listed.find("00008110-0000000000000A02"), std::string::npos) << listed;
  EXPECT_NE(listed.find("<string>Network</string>"), std::string::npos) << listed;

  // The detach is confirmed before the next listing is asked for, so that listing must already
  // lack the first device and still hold the second.
  EXPECT_EQ(sim->control({{"op", "detach"}, {"udid", "00008110-0000000000000A01"}})["ok"], true);
  listed = list_devices(sim->usbmuxd_address());
  EXPECT_EQ(listed.find("00008110-0000000000000A01"), std::string::npos) << listed;
  EXPECT_NE(listed.find("00008110-0000000000000A02"), std::string::npos) << listed;

  // A udid that matches no configured device must be answered with ok false and an error text.
  const auto bad = sim->control({{"op", "detach"}, {"udid", "nobody"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].is_string());
  EXPECT_TRUE(std::filesystem::is_directory(sim->state_dir()));
}

// Uses the same devices through the other branch of connect_mux, with the address given as host
// and port.
TEST(DevSimLauncher, ListensOnLoopbackTcp) {
  auto sim = testsupport::DevSim::start(kTwoDevices, /*tcp=*/true);
  ASSERT_EQ(sim->usbmuxd_address().rfind("127.0.0.1:", 0), 0u) << sim->usbmuxd_address();
  EXPECT_NE(list_devices(sim->usbmuxd_address()).find("00008110-0000000000000A02"), std::string::npos);
}

}  // namespace
