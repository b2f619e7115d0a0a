/*
 * Holds the rules for the devices the backend knows: how keys are formed, how records are made,
 * pruned and sorted, and how a slot keeps a pairing file and can give back the one before. A key
 * is a connection prefix plus the device's identifier, and the same function builds it for new
 * records and for the key set that pruning compares with. A record refers to its slot through a
 * shared pointer to a locked object, so whoever holds that pointer keeps the slot alive after the
 * record has left the map.
 */
#include "backend/device_map.h"

#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace tallowick::backend::device_map {

using quorlet::DeviceError;
using quorlet::usbmuxd::ConnectionType;
using quorlet::usbmuxd::UsbmuxdDevice;

namespace {

// Drops trailing white space in the Unicode sense (not only ASCII), leaving valid UTF-8 valid.
std::string trim_end_white_space(std::string text) {
  // Steps back one code point at a time, and end follows only over white space, so the cut never
  // falls inside a multi-byte character. "ab" with a space and a newline after it goes from 4 to
  // 2.
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, previous, c);
    // A negative c means malformed bytes: trimming stops there and keeps them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  text.resize(static_cast<std::size_t>(end));
  return text;
}

// The first sort key of the device list: lower ranks come first, and 3 is left for a value outside
// the enumerators.
int kind_rank(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb: return 0;
    case DeviceKind::Network: return 1;
    case DeviceKind::RemotePaired: return 2;
  }
  return 3;
}

}  // namespace

std::string lower_case(const std::string& name) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

// Calling this while no file is held is a programming error, so it throws instead of returning an
// error result.
quorlet::Result<std::vector<std::uint8_t>> HeldPairingFile::to_plist_bytes() const {
  if (const auto* lockdown = std::get_if<Lockdown>(&value)) return lockdown->file.serialize();
  if (const auto* remote = std::get_if<Remote>(&value)) return remote->file.to_plist();
  throw std::logic_error("no pairing file is held");
}

// The bytes are exported as serialized, while the text made from them must be valid UTF-8 and
// loses its trailing white space. device_id matters only for a lockdown file: abc gives abc.plist.
quorlet::Result<ExportedPairingFile> HeldPairingFile::export_file(std::string_view device_id) const {
  auto bytes = to_plist_bytes();
  if (!bytes) return error_of(bytes);
  std::string text(bytes->begin(), bytes->end());
  if (!platform::text::is_valid_utf8(text))
    return std::unexpected(DeviceError::unexpected_response("pairing file is not UTF-8"));
  std::string file_name =
      std::holds_alternative<Remote>(value) ? std::string("pairingFile.plist") : std::string(device_id) + ".plist";
  return ExportedPairingFile{std::move(*bytes), trim_end_white_space(std::move(text)), std::move(file_name)};
}

// A request other than 0 sets the previous files aside for take_back; 0 makes the change final.
// One step is kept at most, since each call drops the earlier backup.
void DeviceSlot::hold(HeldPairingFile file, std::uint64_t request) {
  replaced.reset();
  // Must come before the new file is stored. session_file is copied, not moved, because it stays
  // in use when the new file is not a lockdown one.
  if (request != 0) replaced = Replaced{request, std::move(pairing_file), session_file};
  if (const auto* lockdown = std::get_if<HeldPairingFile::Lockdown>(&file.value)) session_file = lockdown->file;
  pairing_file = std::move(file);
}

// Undoes only the latest hold: after hold(a, 5) and hold(b, 6), take_back(5) changes nothing and
// returns false. Success clears the backup, so repeating the call returns false too.
bool DeviceSlot::take_back(std::uint64_t request) {
  if (request == 0 || !replaced || replaced->request != request) return false;
  pairing_file = std::move(replaced->pairing_file);
  session_file = std::move(replaced->session_file);
  replaced.reset();
  return true;
}

DeviceRecord DeviceRecord::create(DeviceEntry entry, DeviceOrigin origin, HeldPairingFile pairing_file) {
  auto slot = std::make_shared<platform::async::AsyncLocked<DeviceSlot>>(
      DeviceSlot{std::move(pairing_file), std::move(origin), std::nullopt, std::nullopt, std::nullopt});
  return DeviceRecord{std::move(entry), std::move(slot), std::nullopt};
}

DeviceRecord DeviceRecord::usbmuxd(std::string name, UsbmuxdDevice device) {
  DeviceEntry entry{usbmuxd_key(device), std::move(name), usbmuxd_kind(device)};
  auto record = create(std::move(entry), DeviceOrigin{DeviceOrigin::Usbmuxd{device}}, HeldPairingFile{});
  // Moved last, after the key, the kind and the origin have been taken from the device.
  record.listed = std::move(device);
  return record;
}

// Each default-constructed hasher draws its own seed, so two of them disagree on the same key;
// hashes must not be compared between them or stored.
SeededKeyHash::SeededKeyHash() {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed_), sizeof seed_) != 1) {
    throw std::runtime_error("Error: system random source failed");
  }
}

std::size_t SeededKeyHash::operator()(std::string_view key) const noexcept {
  // FNV-1a from a random offset, with a final mix so that the seed reaches every bit.
  std::uint64_t hash = seed_ ^ 0xcbf29ce484222325ULL;
  // Taken as unsigned, or bytes above 127 could be sign-extended and flip the upper bits in the
  // xor.
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return static_cast<std::size_t>(hash);
}

DeviceKind usbmuxd_kind(const UsbmuxdDevice& device) {
  return std::holds_alternative<ConnectionType::Usb>(device.connection_type.kind) ? DeviceKind::Usb
                                                                                  : DeviceKind::Network;
}

// The prefix keeps a device reached both ways as two entries: udid 123 gives usb:123 and net:123.
std::string usbmuxd_key(const UsbmuxdDevice& device) {
  return (usbmuxd_kind(device) == DeviceKind::Usb ? "usb:" : "net:") + device.udid;
}

// Cuts at the first colon, so an identifier may hold colons itself: usb:a:b gives a:b. A key
// without a colon throws.
std::string device_id(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) throw std::logic_error("device key has a prefix");
  return std::string(key.substr(colon + 1));
}

KeySet usbmuxd_keys(std::span<const UsbmuxdDevice> devices) {
  KeySet keys;
  for (const auto& device : devices) keys.insert(usbmuxd_key(device));
  return keys;
}

// Hands the removed records to the caller instead of destroying them. RemotePaired records stay
// whatever the set holds, as usbmuxd_keys makes no keys for them.
std::vector<std::pair<std::string, DeviceRecord>> prune_devices(DeviceMap& devices, const KeySet& keys) {
  std::vector<std::pair<std::string, DeviceRecord>> pruned;
  for (auto item = devices.begin(); item != devices.end();) {
    if (item->second.entry.kind == DeviceKind::RemotePaired || keys.contains(item->first)) {
      ++item;
      continue;
    }
    // The iterator steps on before its element is taken out, which would leave it unusable for the
    // loop. The node allows the key to be moved, which is const inside the map.
    auto node = devices.extract(item++);
    pruned.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return pruned;
}

// Names are lowered once per entry rather than at each comparison. Entries equal in rank and
// lowered name keep the map's order.
std::vector<DeviceEntry> sorted_entries(const DeviceMap& devices) {
  struct Keyed {
    int rank;
    std::string lowered;
    DeviceEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(devices.size());
  for (const auto& [key, record] : devices) {
    keyed.push_back({kind_rank(record.entry.kind), lower_case(record.entry.name), record.entry});
  }
  // std::string compares as unsigned bytes through char_traits, which is UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lowered < b.lowered;
  });
  std::vector<DeviceEntry> entries;
  entries.reserve(keyed.size());
  for (auto& item : keyed) entries.push_back(std::move(item.entry));
  return entries;
}

std::string shown_text(std::string_view text) { return platform::text::printable_excerpt(text, kMaxShownText); }

// Since only letters, digits and hyphens pass, an accepted udid cannot bring a colon into a key or
// a path separator into an exported file name.
bool is_acceptable_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 64) return false;
  return std::all_of(udid.begin(), udid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace tallowick::backend::device_map
