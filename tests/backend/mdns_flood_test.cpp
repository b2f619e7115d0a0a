// The flooding host of the discovery tests: a packet the link cannot take fails the test that sends it instead of
// being tried again for ever.
#include <gtest/gtest.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "support/mdns_flood.h"
#include "support/netns_fixture.h"

namespace {

class MdnsFloodTest : public testsupport::NetnsTest {};

TEST_F(MdnsFloodTest, APacketTheLinkNeverTakesThrows) {
  const testsupport::MdnsFlood host(*net_);
  EXPECT_NO_THROW(host.send(testsupport::flood_announcement(0, 5, 120, host.address(), 0)));
  // Longer than a UDP datagram can be.
  EXPECT_THROW(host.send(std::vector<std::uint8_t>(70'000, 0)), std::system_error);
}

}  // namespace
