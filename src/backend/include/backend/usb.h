// Following the multiplexer: a watcher thread holds one Listen connection and signals every notice; the refresh
// loop on the backend runtime re-reads the whole device list once at start and once per signal.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "backend/events.h"
#include "backend/state.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::usb {

inline constexpr const char* kLogTarget = "tallowick::backend::usb";
inline constexpr std::chrono::seconds kDescribeTimeout{4};
// How long the watcher waits before it tries again to reach a multiplexer that is absent or went away; listed
// devices that could not be described are described again at the same pace.
inline constexpr std::chrono::seconds kReconnectInterval{3};

// A multiplexer's list is taken up to this many devices, in its order: whatever answers at the multiplexer's address
// may list any number, and each device listed is described, recorded and shown. No computer has a thousand
// devices plugged in or known to its multiplexer.
inline constexpr std::size_t kMaxListedDevices = 1024;
// Devices described, and pair records read, at the same time: each holds a connection to the multiplexer, and a
// long list would otherwise take more file descriptors than a desktop session gives a process (often 1024).
inline constexpr std::size_t kDevicesAtOnce = 64;
// The least time a description or pair-record read whose turn comes late in a long list has, whatever is left of
// the deadline all share: a device that answers is described however many silent ones come before it in the list,
// and 1024 that never answer hold the refresh for 4 + 15 seconds, not 16 times 4.
inline constexpr std::chrono::seconds kLateTurn{1};

// One item of the device notice channel: the device set changed, or (last item) the watcher stopped and why.
struct DeviceNotice {
  std::optional<std::string> stopped;
};

// What describing a device over lockdown gives.
struct DeviceDescription {
  std::string name;
  DeviceInfo info;
};

// A listed device that has no record because it could not be described, and why.
struct Undescribed {
  quorlet::usbmuxd::UsbmuxdDevice device;
  std::string reason;
};

// What the last list that could be read was warned about. Such a list comes again with every notice: it is
// warned about once while it lasts.
struct ListWarnings {
  bool cut = false;                  // the multiplexer listed more than kMaxListedDevices
  std::set<std::uint32_t> unusable;  // device ids listed with an unusable UDID
};

// Slots of devices that left the list holding a pairing file (or while a command had them), by key, the oldest let
// go first beyond kMaxDeparted. A device listed again under its key gets its slot back with a new route: the
// window keeps showing the file of a device that went and came back, and the commands find that file held.
class DepartedSlots {
 public:
  static constexpr std::size_t kMaxDeparted = 64;

  // A slot no command holds is kept only when it holds a file, and without its route, which went with the device.
  void keep(std::string key, device_map::SharedSlot slot);
  // The slot kept for `key`, kept no longer; null when there is none.
  device_map::SharedSlot take(std::string_view key);

 private:
  std::deque<std::pair<std::string, device_map::SharedSlot>> slots_;
};

// What the refresh loop carries from one refresh to the next.
struct ListMemory {
  ListWarnings warnings;  // of the last list that could be read
  DepartedSlots departed;
};

struct RefreshOutcome {
  bool listed = false;  // false: the list could not be read (the window got FrontendEvent::DeviceListError)
  std::vector<Undescribed> undescribed;
};

// A connection of its own to the multiplexer at `addr`; an address that could not be read is the failure.
asio::awaitable<quorlet::Result<quorlet::usbmuxd::UsbmuxdConnection>> connect_multiplexer(
    quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr);

// The multiplexer's stored pair record of the UDID, over a connection of its own.
asio::awaitable<quorlet::Result<quorlet::PairingFile>> stored_pair_record(
    quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr, std::string udid);

// Forwards every notice of a Listen connection. When the multiplexer cannot be reached or the connection ends,
// says so once, then tries again every `retry` until it is back, and signals a change then (the list may have
// changed meanwhile). Ends when nobody receives the notices any more, and at once, quietly, when `stop` is sent
// or its sender goes (the backend stopped): the read or the pause under way is cancelled and the connection closed,
// without waiting for the multiplexer to speak.
asio::awaitable<void> watch(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                            platform::async::UnboundedSender<DeviceNotice> notices,
                            platform::async::OneshotReceiver<bool> stop,
                            std::chrono::steady_clock::duration retry = kReconnectInterval);

// Re-reads the device list, updates the device map and reports to the window. Listed devices left out because
// they could not be described are named with the reason in a FrontendEvent::DeviceListError after the list. A list
// longer than kMaxListedDevices is cut, and a device with an unusable UDID left out, each with a warning unless
// the last list was warned about the same (`memory`). Records of devices no longer listed go to the departed
// slots, and new records take theirs from there.
asio::awaitable<RefreshOutcome> refresh(std::shared_ptr<state::BackendState> state, ListMemory& memory);

// Describes the devices a refresh left out once more; those described now get their records (their departed slots
// when `memory` keeps them) and are reported as a refresh reports them. Returns the ones still undescribed; the window
// hears of them again only when something changed.
asio::awaitable<std::vector<Undescribed>> describe_again(std::shared_ptr<state::BackendState> state,
                                                         std::vector<Undescribed> undescribed, ListMemory& memory);

// One description or failure per device, in order; described side by side, kDevicesAtOnce at most at a time, all
// within kDescribeTimeout from the start as if all had started at once, a description whose turn comes later within
// kLateTurn from its own start (a description cut off is DeviceError::timeout()).
asio::awaitable<std::vector<quorlet::Result<DeviceDescription>>> describe_devices(
    quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr, std::vector<quorlet::usbmuxd::UsbmuxdDevice> devices);

asio::awaitable<quorlet::Result<DeviceDescription>> describe_device(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                                                                    quorlet::usbmuxd::UsbmuxdDevice device);

// Starts the watcher thread and the refresh loop (on `executor`, the backend runtime).
void spawn_watcher(std::shared_ptr<state::BackendState> state, asio::any_io_executor executor);
// The watcher thread's body: a single-threaded runtime running watch.
void runtime_thread(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                    platform::async::UnboundedSender<DeviceNotice> notices,
                    platform::async::OneshotReceiver<bool> stop);
// The refresh loop: one refresh at start and one per notice; while listed devices are left undescribed, they are
// described again every kReconnectInterval until a notice comes. Holds `watching` for as long as it lives, so that
// the watcher stops as soon as the loop goes with the backend's runtime.
asio::awaitable<void> refresh_loop(std::shared_ptr<state::BackendState> state,
                                   platform::async::UnboundedReceiver<DeviceNotice> notices,
                                   platform::async::OneshotSender<bool> watching);

}  // namespace tallowick::backend::usb
