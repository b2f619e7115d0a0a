// The backend's device map: one record per device key, each with its own lockable per-device state, so that
// commands for different devices run in parallel and commands for one device run one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "backend/events.h"
#include "backend/tunnel_thread.h"
#include "platform/async/mutex.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/provider.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "quorlet/services/rsd.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "velmoor/handle.h"

namespace tallowick::backend::device_map {

// The pairing file the backend holds for a device.
struct HeldPairingFile {
  struct Lockdown {
    quorlet::PairingFile file;
  };
  struct Remote {
    quorlet::remote_pairing::RpPairingFile file;
  };
  struct None {};
  std::variant<Lockdown, Remote, None> value = None{};

  bool is_none() const noexcept { return std::holds_alternative<None>(value); }
  // The file as an XML property list. Not for None.
  quorlet::Result<std::vector<std::uint8_t>> to_plist_bytes() const;
  // The file as the window shows and saves it; `device_id` names a lockdown file. Not for None.
  quorlet::Result<ExportedPairingFile> export_file(std::string_view device_id) const;
};

// How the device was found and is reached.
struct DeviceOrigin {
  struct Usbmuxd {
    quorlet::usbmuxd::UsbmuxdDevice device;
  };
  struct RemotePaired {
    quorlet::remote_pairing::RpPairingFile file;
  };
  std::variant<Usbmuxd, RemotePaired> value;
};

// A cached route to the device.
struct DeviceRoute {
  struct Usbmuxd {
    quorlet::UsbmuxdProvider provider;
    bool network = false;  // the multiplexer reaches the device other than by USB
    // The device's held lockdown file, put on the copy a command gets, for sessions when the multiplexer keeps no
    // record (after a fresh pairing over USB it never does). Never stored in the cache.
    std::optional<quorlet::PairingFile> held_pairing_file;
  };
  // A tunnel's TCP/IP stack and the device's service table inside it. Every copy shares the one stack, which
  // ends when the last copy (and every stream opened through it) is gone.
  struct Tunnel {
    // The thread the tunnel's connection and stack run on. Declared first, so that it is the last to go: its end
    // waits for the stack's, which comes with the last handle.
    std::shared_ptr<TunnelThread> thread;
    quorlet::services::RsdHandshake rsd;
    velmoor::AdapterHandle adapter;
    // Keeps the control channel that opened the tunnel open while the route lives; none for a CoreDeviceProxy
    // tunnel.
    std::shared_ptr<void> control;
    // Set by a command through the route that failed with a socket or stack error, for every copy, so that a
    // cached route is not reused once it is known to be broken.
    std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);

    // The stack's task has ended (its transport failed) or a command found the route broken.
    bool dead() const { return broken->load() || adapter.command_sender.is_closed(); }
  };
  std::variant<Usbmuxd, Tunnel> value;
};

struct DeviceSlot {
  // What was held before the file of a numbered ObtainPairingFile, and its number.
  struct Replaced {
    std::uint64_t request = 0;
    HeldPairingFile pairing_file;
    std::optional<quorlet::PairingFile> session_file;
  };

  HeldPairingFile pairing_file;
  DeviceOrigin origin;
  std::optional<DeviceRoute> route;
  // The last lockdown file held for the device. Sessions use it when the multiplexer keeps no record, also after a
  // remote-pairing file has taken its place as the held file (that file's tunnel needs a session).
  std::optional<quorlet::PairingFile> session_file;
  // Kept until the next file is held: the window may cancel the request after its answer was sent, and then never
  // shows its file.
  std::optional<Replaced> replaced;

  // Holds the file that the request numbered `request` (0: none) obtained; a lockdown file is the session file too.
  void hold(HeldPairingFile file, std::uint64_t request);
  // The window cancelled the request numbered `request`: when the held file is that request's, what it replaced
  // comes back, so the file is neither kept nor used by later commands. Returns whether it was.
  bool take_back(std::uint64_t request);
};

using SharedSlot = std::shared_ptr<platform::async::AsyncLocked<DeviceSlot>>;

// A device's slot, locked for one command. Holds its own reference, so it stays usable after the record is
// pruned from the map.
class LockedSlot {
 public:
  LockedSlot(SharedSlot slot, platform::async::AsyncLocked<DeviceSlot>::Guard guard)
      : slot_(std::move(slot)), guard_(std::move(guard)) {}
  LockedSlot() = default;  // empty; asio needs results to be default-constructible

  DeviceSlot& operator*() const noexcept { return *guard_; }
  DeviceSlot* operator->() const noexcept { return guard_.operator->(); }
  // Lets the next command for the device in, while this one keeps working on what it copied out.
  void unlock() { guard_.unlock(); }

 private:
  SharedSlot slot_;  // declared first: the guard is released before the slot can go
  platform::async::AsyncLocked<DeviceSlot>::Guard guard_;
};

struct DeviceRecord {
  DeviceEntry entry;
  SharedSlot slot;
  // The multiplexer's record as the last refresh saw it (kept under the map's lock), so that a device that comes
  // back under a new device id gets its route renewed. Empty for devices paired over Wi-Fi.
  std::optional<quorlet::usbmuxd::UsbmuxdDevice> listed;

  static DeviceRecord create(DeviceEntry entry, DeviceOrigin origin, HeldPairingFile pairing_file);
  // A record for a device the multiplexer lists: "usb:"/"net:" key by connection type, nothing held.
  static DeviceRecord usbmuxd(std::string name, quorlet::usbmuxd::UsbmuxdDevice device);
};

// Hash of device keys with a seed chosen per map, so that keys reported by devices cannot be picked to collide.
class SeededKeyHash {
 public:
  SeededKeyHash();
  std::size_t operator()(std::string_view key) const noexcept;

 private:
  std::uint64_t seed_;
};

using DeviceMap = std::unordered_map<std::string, DeviceRecord, SeededKeyHash>;
using KeySet = std::unordered_set<std::string>;

// "usb:" and the UDID for a device on USB, "net:" and the UDID for any other connection type.
std::string usbmuxd_key(const quorlet::usbmuxd::UsbmuxdDevice& device);
DeviceKind usbmuxd_kind(const quorlet::usbmuxd::UsbmuxdDevice& device);
// The text after the first ':' of a key. A key without a prefix is a broken invariant.
std::string device_id(std::string_view key);
KeySet usbmuxd_keys(std::span<const quorlet::usbmuxd::UsbmuxdDevice> devices);
// Removes every record that is not paired over Wi-Fi and whose key is not in `keys`; returns them.
std::vector<std::pair<std::string, DeviceRecord>> prune_devices(DeviceMap& devices, const KeySet& keys);
// Full Unicode lower-casing, by which names are sorted.
std::string lower_case(const std::string& name);

// The entries of every record: by kind (USB, network, paired over Wi-Fi), then by lower-cased name as UTF-8 bytes.
std::vector<DeviceEntry> sorted_entries(const DeviceMap& devices);
// A UDID a device or the multiplexer reported, usable as a key and a file name: 1 to 64 of [0-9A-Za-z-].
bool is_acceptable_udid(std::string_view udid);
// A name or value a device reports, as the window shows it: at most kMaxShownText bytes, cut between characters
// and marked "...", with control characters and invalid UTF-8 replaced. A device could otherwise hand the window
// megabytes to lay out on every frame, or line breaks and escapes that garble it.
inline constexpr std::size_t kMaxShownText = 256;
std::string shown_text(std::string_view text);

}  // namespace tallowick::backend::device_map
