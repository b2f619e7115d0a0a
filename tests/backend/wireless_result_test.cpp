// The result of a Wi-Fi pairing and the record it becomes.
#include "backend/wireless/result.h"

#include <gtest/gtest.h>

#include "backend/device_map.h"
#include "platform/async/runtime.h"

namespace {

using namespace tallowick::backend;
using quorlet::remote_pairing::PeerDeviceInfo;
using quorlet::remote_pairing::RpPairingFile;

// The tests vary only the udid; "Den" is the name they expect to get back unless they replace it.
PeerDeviceInfo peer(std::string udid) {
  return PeerDeviceInfo{std::vector<std::uint8_t>(16), "acct", "iPhone14,2", "Den", std::move(udid)};
}

TEST(WirelessResult, OnlyAPlainUdidBecomesADevice) {
  auto accepted = wireless::from_peer(peer("00008101-000A0B0C0D0E0F10"), RpPairingFile::generate("h"));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->udid, "00008101-000A0B0C0D0E0F10");
  EXPECT_EQ(accepted->name, "Den");
  // Each of these must be refused with the same message: an empty udid, path characters, a colon,
  // which also ends the "rp:" prefix of a record's key, and a space.
  for (const char* udid : {"", "../../etc", "a:b", "with space"}) {
    SCOPED_TRACE(udid);
    auto refused = wireless::from_peer(peer(udid), RpPairingFile::generate("h"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "unexpected response from device: the device reported an unusable udid");
  }
}

// The name comes from the device that paired: the list shows a bounded, plain form of it.
TEST(WirelessResult, TheDevicesNameIsShownBoundedAndWithoutControls) {
  auto hostile = peer("00008101-AB");
  hostile.name = "\x1b]0;x\x07" + std::string(1 << 20, 'n');
  auto result = wireless::from_peer(hostile, RpPairingFile::generate("h"));
  ASSERT_TRUE(result.has_value());
  // The escape and bell characters each become "?", so the start "?]0;x?" takes 6 characters. The
  // letters fill the rest up to kMaxShownText, and the three dots come on top of that bound.
  EXPECT_EQ(result->name, "?]0;x?" + std::string(device_map::kMaxShownText - 6, 'n') + "...");
}

TEST(WirelessResult, BecomesARemotePairedRecordHoldingItsFile) {
  const auto file = RpPairingFile::generate("h");
  auto result = wireless::from_peer(peer("00008101-AB"), file);
  ASSERT_TRUE(result.has_value());
  // The file reaches the record by two ways: the origin takes it from the result, the held file is
  // the argument given here. Both are checked below.
  auto record = wireless::device_record(
      *result, device_map::HeldPairingFile{device_map::HeldPairingFile::Remote{result->pairing_file}});
  EXPECT_EQ(record.entry, (DeviceEntry{"rp:00008101-AB", "Den", DeviceKind::RemotePaired}));
  EXPECT_FALSE(record.listed.has_value());
  platform::async::Runtime runtime(1);
  // Locking the slot is an awaitable, so a runtime is needed even to read the record.
  auto slot = runtime.block_on(record.slot->lock());
  const auto* origin = std::get_if<device_map::DeviceOrigin::RemotePaired>(&slot->origin.value);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->file.public_key(), file.public_key());
  const auto* held = std::get_if<device_map::HeldPairingFile::Remote>(&slot->pairing_file.value);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->file.identifier(), file.identifier());
  // A new record starts without a route; pairing alone opens none.
  EXPECT_FALSE(slot->route.has_value());
}

}  // namespace
