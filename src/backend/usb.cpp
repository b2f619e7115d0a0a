#include "backend/usb.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "backend/error_text.h"
#include "backend/route.h"
#include "backend/state.h"
#include "backend/thread_failure.h"
#include "platform/async/lanes.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/provider.h"
#include "quorlet/services/lockdown.h"

namespace tallowick::backend::usb {

namespace pa = platform::async;
using quorlet::usbmuxd::UsbmuxdAddr;
using quorlet::usbmuxd::UsbmuxdConnection;
using quorlet::usbmuxd::UsbmuxdDevice;
using state::BackendState;

namespace {

using Description = quorlet::Result<DeviceDescription>;

using Deadline = std::chrono::steady_clock::time_point;

// The time an item of a long list has when its turn comes: what is left until the deadline that all items share,
// and at least kLateTurn.
std::chrono::steady_clock::duration turn_time(Deadline deadline) {
  return std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), kLateTurn);
}

asio::awaitable<Description> describe_one(quorlet::Result<UsbmuxdAddr> addr, UsbmuxdDevice device, Deadline deadline) {
  std::string udid = device.udid;
  auto outcome = co_await pa::with_timeout(turn_time(deadline), describe_device(std::move(addr), std::move(device)),
                                           quorlet::DeviceError::timeout());
  if (!outcome && outcome.error().kind() == quorlet::DeviceErrorKind::Timeout) {
    LOG_DEBUG(kLogTarget, "describing {} timed out", udid);
  } else if (!outcome) {
    LOG_DEBUG(kLogTarget, "no details for {}: {}", udid, error_text::of(outcome.error()));
  }
  co_return outcome;
}

// What the tasks of for_each_device share: the next item to take, and how many there are.
template <class Task>
struct Turns {
  Task task;  // gives the awaitable of item i
  std::size_t count;
  std::atomic<std::size_t> next{0};
};

// One of the tasks of for_each_device: takes the next item until none is left.
template <class Task, class Result>
asio::awaitable<void> take_turns(std::shared_ptr<Turns<Task>> turns,
                                 pa::UnboundedSender<std::pair<std::size_t, Result>> results) {
  for (auto i = turns->next++; i < turns->count; i = turns->next++) results.send({i, co_await turns->task(i)});
}

// `task(i)` for each i below `count`, kDevicesAtOnce at most at a time, each on a lane: its connects, writes and
// reads complete on one thread instead of hopping between the runtime's. The results in order; an item whose task
// gave nothing keeps `missing`.
template <class Result, class Task>
asio::awaitable<std::vector<Result>> for_each_device(std::size_t count, Result missing, Task task, const char* name) {
  std::vector<Result> out(count, missing);
  auto turns = std::make_shared<Turns<Task>>(std::move(task), count);
  auto executor = co_await asio::this_coro::executor;
  auto [results, receiver] = pa::unbounded_channel<std::pair<std::size_t, Result>>();
  for (std::size_t i = 0; i < std::min(count, kDevicesAtOnce); ++i)
    pa::spawn_on_lane(executor, take_turns(turns, results), name);
  { auto last_sender = std::move(results); }
  // Every task reports each item it took; the channel ends when all have ended.
  while (auto result = co_await receiver.receive()) out[result->first] = std::move(result->second);
  co_return out;
}

void set_route(device_map::DeviceSlot& slot, UsbmuxdDevice device) {
  slot.origin.value = device_map::DeviceOrigin::Usbmuxd{std::move(device)};
  slot.route.reset();
}

asio::awaitable<void> renew_route_when_free(device_map::SharedSlot slot, UsbmuxdDevice device) {
  auto locked = co_await slot->lock();
  set_route(*locked, std::move(device));
}

// A device that came back under another device id gets the new route: at once when no command holds its slot,
// else as soon as the running command lets go (the slot's lock is fair, so ahead of every later command).
void renew_route(const device_map::SharedSlot& slot, UsbmuxdDevice device, const asio::any_io_executor& executor) {
  if (auto locked = slot->try_lock()) {
    set_route(**locked, std::move(device));
  } else {
    pa::spawn_detached(executor, renew_route_when_free(slot, std::move(device)), "route renewal");
  }
}

// A stuck multiplexer must not stop the list from ever being refreshed again.
constexpr std::chrono::seconds kMultiplexerTimeout{10};

// The multiplexer's device list, on a connection of its own that is closed afterwards.
asio::awaitable<quorlet::Result<std::vector<UsbmuxdDevice>>> list_devices(quorlet::Result<UsbmuxdAddr> addr) {
  auto connection = co_await connect_multiplexer(std::move(addr));
  if (!connection) co_return error_of(connection);
  co_return co_await connection->get_devices();
}

// The devices with a usable UDID; the ids of the others go to `unusable`, each warned about unless it is in
// `warned` (the last list had it).
std::vector<UsbmuxdDevice> usable_devices(std::vector<UsbmuxdDevice> listed, const std::set<std::uint32_t>& warned,
                                          std::set<std::uint32_t>& unusable) {
  std::vector<UsbmuxdDevice> usable;
  for (auto& device : listed) {
    if (device_map::is_acceptable_udid(device.udid)) {
      usable.push_back(std::move(device));
      continue;
    }
    if (!warned.contains(device.device_id))
      LOG_WARN(kLogTarget, "ignoring a device with an unusable udid device_id={}", device.device_id);
    unusable.insert(device.device_id);
  }
  return usable;
}

std::string stop_text(const std::string& reason) { return fmt::format("usbmuxd listen stopped: {}", reason); }

// The backend is gone, so the watcher ends with it: not a failure.
struct NoticesClosed {};

void push(const pa::UnboundedSender<DeviceNotice>& notices, DeviceNotice notice) {
  if (!notices.send(std::move(notice))) throw NoticesClosed{};
}

// One Listen connection, its notices forwarded, until it fails or ends; the reason is the result. `absent` is set
// when the multiplexer was away: once listening again, a change is signalled and `absent` cleared.
asio::awaitable<std::string> listen_once(const quorlet::Result<UsbmuxdAddr>& addr,
                                         const pa::UnboundedSender<DeviceNotice>& notices, bool& absent) {
  auto connection = co_await connect_multiplexer(addr);
  if (!connection) co_return error_text::of(connection.error());
  auto stream = co_await connection->listen();
  if (!stream) co_return error_text::of(stream.error());
  if (absent) {
    LOG_INFO(kLogTarget, "usbmuxd is back");
    push(notices, DeviceNotice{});
    absent = false;
  }
  while (auto item = co_await stream->next_listen_event()) {
    if (!*item) co_return error_text::of(item->error());
    push(notices, DeviceNotice{});  // what changed does not matter: every refresh reads the whole list
  }
  co_return "the multiplexer closed the connection";
}

// Follows the multiplexer as `watch` says, until nobody receives the notices any more or the watch is cancelled.
asio::awaitable<void> follow(const quorlet::Result<UsbmuxdAddr>& addr, const pa::UnboundedSender<DeviceNotice>& notices,
                             std::chrono::steady_clock::duration retry) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool absent = false;  // the window has been told, and nothing since has shown the multiplexer back
  while (!notices.is_closed()) {
    auto failure = co_await listen_once(addr, notices, absent);
    // Cancelled because the backend stopped: the connection was let go of here, not lost.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!absent) {
      LOG_WARN(kLogTarget, "usbmuxd listen stopped: {}", failure);
      push(notices, DeviceNotice{stop_text(failure)});
      absent = true;
    } else {
      // Quietly: a multiplexer that is started only when a device is plugged in may stay away for hours.
      LOG_DEBUG(kLogTarget, "usbmuxd still unreachable: {}", failure);
    }
    pause.expires_after(retry);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<quorlet::Result<UsbmuxdConnection>> connect_multiplexer(quorlet::Result<UsbmuxdAddr> addr) {
  if (!addr) co_return error_of(addr);
  co_return co_await addr->connect(0);
}

asio::awaitable<quorlet::Result<quorlet::PairingFile>> stored_pair_record(quorlet::Result<UsbmuxdAddr> addr,
                                                                          std::string udid) {
  auto connection = co_await connect_multiplexer(std::move(addr));
  if (!connection) co_return error_of(connection);
  co_return co_await connection->get_pair_record(std::move(udid));
}

asio::awaitable<quorlet::Result<DeviceDescription>> describe_device(quorlet::Result<UsbmuxdAddr> addr,
                                                                    UsbmuxdDevice device) {
  auto route = route::usbmuxd_route(addr, device);
  if (!route) co_return error_of(route);
  // No session over USB; over the network the route makes one with the multiplexer's pair record.
  auto lockdown = co_await route::lockdown(std::move(*route), false);
  if (!lockdown) co_return error_of(lockdown);
  auto name = co_await route::get_string(*lockdown, "DeviceName");
  if (!name) co_return error_of(name);
  auto info = co_await route::device_info(*lockdown);
  if (!info) co_return error_of(info);
  co_return DeviceDescription{std::move(*name), std::move(*info)};
}

asio::awaitable<std::vector<quorlet::Result<DeviceDescription>>> describe_devices(quorlet::Result<UsbmuxdAddr> addr,
                                                                                  std::vector<UsbmuxdDevice> devices) {
  const auto count = devices.size();
  // One deadline for all, as if all had started at once: the later turns of a long list do not each add their own
  // 4 seconds to the refresh.
  const Deadline deadline = std::chrono::steady_clock::now() + kDescribeTimeout;
  auto describe = [addr = std::move(addr), devices = std::move(devices), deadline](std::size_t i) {
    return describe_one(addr, devices[i], deadline);
  };
  co_return co_await for_each_device(count, Description(std::unexpected(quorlet::DeviceError::timeout())),
                                     std::move(describe), "device description");
}

namespace {

using Described = std::vector<std::pair<UsbmuxdDevice, DeviceDescription>>;

// Splits the results of describe_devices into the described devices and the ones that failed, in list order.
void sort_out(std::vector<UsbmuxdDevice> devices, std::vector<Description> descriptions, Described& described,
              std::vector<Undescribed>& failed) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (descriptions[i]) {
      described.emplace_back(std::move(devices[i]), std::move(*descriptions[i]));
    } else {
      failed.push_back({std::move(devices[i]), error_text::of(descriptions[i].error())});
    }
  }
}

// Records for the described devices that have none, each with its departed slot when one is kept.
void add_new_records(device_map::DeviceMap& map, const Described& described, DepartedSlots& departed,
                     const asio::any_io_executor& executor) {
  for (const auto& [device, description] : described) {
    auto key = device_map::usbmuxd_key(device);
    if (map.contains(key)) continue;
    auto record = device_map::DeviceRecord::usbmuxd(description.name, device);
    if (auto slot = departed.take(key)) {
      record.slot = std::move(slot);
      renew_route(record.slot, device, executor);
    }
    map.emplace(std::move(key), std::move(record));
  }
}

asio::awaitable<bool> read_presence(quorlet::Result<UsbmuxdAddr> addr, std::string udid, Deadline deadline) {
  // The file itself is not kept; a failure (or a multiplexer that does not answer in time) only means "absent".
  auto record = co_await pa::with_timeout(turn_time(deadline), stored_pair_record(std::move(addr), std::move(udid)),
                                          quorlet::DeviceError::timeout());
  co_return record.has_value();
}

// Whether the multiplexer keeps a pair record for each UDID, in order; read side by side, each on a multiplexer
// connection of its own, all within kMultiplexerTimeout from the start (a late turn within kLateTurn).
asio::awaitable<std::vector<bool>> read_presences(quorlet::Result<UsbmuxdAddr> addr, std::vector<std::string> udids) {
  const auto count = udids.size();
  // One deadline for all, as for the descriptions.
  const Deadline deadline = std::chrono::steady_clock::now() + kMultiplexerTimeout;
  auto read = [addr = std::move(addr), udids = std::move(udids), deadline](std::size_t i) {
    return read_presence(addr, udids[i], deadline);
  };
  co_return co_await for_each_device(count, false, std::move(read), "pair record read");
}

std::vector<std::string> udids_of(const std::vector<UsbmuxdDevice>& devices) {
  std::vector<std::string> udids;
  for (const auto& device : devices) udids.push_back(device.udid);
  return udids;
}

// Of what was found for every device, what was found for the ones described, in order.
std::vector<bool> of_described(const std::vector<Description>& descriptions, const std::vector<bool>& found) {
  std::vector<bool> kept;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    if (descriptions[i]) kept.push_back(found[i]);
  }
  return kept;
}

// Per described device, in order: its information and whether the multiplexer keeps a pair record for it
// (`present`, in the same order).
void report_described(const BackendState& state, const Described& described, const std::vector<bool>& present) {
  for (std::size_t i = 0; i < described.size(); ++i) {
    const auto& [device, description] = described[i];
    auto key = device_map::usbmuxd_key(device);
    state.frontend.send(FrontendEvent::DeviceInfo{key, description.info});
    state.frontend.send(FrontendEvent::StoredPairRecord{key, present[i]});
  }
}

std::string undescribed_text(const std::vector<Undescribed>& undescribed) {
  std::string text;
  for (const auto& [device, reason] : undescribed) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} is not listed: {}", device.udid, reason);
  }
  return text;
}

// The list, then why listed devices are missing from it: the list clears the window's error, so the reason
// comes after it.
asio::awaitable<void> send_list(const std::shared_ptr<BackendState>& state,
                                const std::vector<Undescribed>& undescribed) {
  auto map = co_await state->devices.lock();
  state->send_devices(*map);
  if (!undescribed.empty()) state->frontend.send(FrontendEvent::DeviceListError{undescribed_text(undescribed)});
}

}  // namespace

void DepartedSlots::keep(std::string key, device_map::SharedSlot slot) {
  if (auto locked = slot->try_lock()) {
    auto& held = **locked;
    if (held.pairing_file.is_none() && !held.session_file) return;
    held.route.reset();
  }
  std::erase_if(slots_, [&](const auto& kept) { return kept.first == key; });
  slots_.emplace_back(std::move(key), std::move(slot));
  if (slots_.size() > kMaxDeparted) slots_.pop_front();
}

device_map::SharedSlot DepartedSlots::take(std::string_view key) {
  const auto kept = std::find_if(slots_.begin(), slots_.end(), [&](const auto& item) { return item.first == key; });
  if (kept == slots_.end()) return nullptr;
  auto slot = std::move(kept->second);
  slots_.erase(kept);
  return slot;
}

asio::awaitable<RefreshOutcome> refresh(std::shared_ptr<BackendState> state, ListMemory& memory) {
  auto devices = co_await pa::with_timeout(kMultiplexerTimeout, list_devices(state->settings.usbmuxd),
                                           quorlet::DeviceError::timeout());
  if (!devices) {
    state->frontend.send(FrontendEvent::DeviceListError{error_text::of(devices.error())});
    co_return RefreshOutcome{};
  }
  ListWarnings warnings;
  warnings.cut = devices->size() > kMaxListedDevices;
  if (warnings.cut) {
    devices->erase(devices->begin() + kMaxListedDevices, devices->end());
    if (!memory.warnings.cut)
      LOG_WARN(kLogTarget, "the multiplexer lists more than {} devices: the others are not listed", kMaxListedDevices);
  }
  auto listed = usable_devices(std::move(*devices), memory.warnings.unusable, warnings.unusable);
  memory.warnings = std::move(warnings);

  // The pair records are read while the devices are described, as neither needs the other: the refresh waits for
  // the slower of the two instead of both in turn.
  using namespace asio::experimental::awaitable_operators;
  auto [descriptions, found] = co_await (describe_devices(state->settings.usbmuxd, listed) &&
                                         read_presences(state->settings.usbmuxd, udids_of(listed)));
  const auto present = of_described(descriptions, found);
  Described described;
  std::vector<Undescribed> failed;
  sort_out(listed, std::move(descriptions), described, failed);

  RefreshOutcome outcome{true, {}};
  const auto executor = co_await asio::this_coro::executor;
  {
    auto map = co_await state->devices.lock();
    // Every listed device keeps its record, described this time or not: pruning a slow device would lose the
    // pairing file held for it. Only devices the multiplexer no longer lists go.
    for (auto& [key, record] : device_map::prune_devices(*map, device_map::usbmuxd_keys(listed)))
      memory.departed.keep(std::move(key), std::move(record.slot));
    // A known device keeps its record and gets its new route whether or not it was described this time: one that
    // came back under another device id and was slow to describe would otherwise keep a dead route.
    for (const auto& device : listed) {
      auto found = map->find(device_map::usbmuxd_key(device));
      if (found == map->end()) continue;
      auto& record = found->second;
      if (record.listed && record.listed->device_id != device.device_id) renew_route(record.slot, device, executor);
      record.listed = device;
    }
    add_new_records(*map, described, memory.departed, executor);
    // A device that failed and has no record is missing from the list: it is described again later.
    for (auto& entry : failed) {
      if (!map->contains(device_map::usbmuxd_key(entry.device))) outcome.undescribed.push_back(std::move(entry));
    }
  }

  report_described(*state, described, present);
  co_await send_list(state, outcome.undescribed);
  co_return outcome;
}

asio::awaitable<std::vector<Undescribed>> describe_again(std::shared_ptr<BackendState> state,
                                                         std::vector<Undescribed> undescribed, ListMemory& memory) {
  std::vector<UsbmuxdDevice> devices;
  for (const auto& entry : undescribed) devices.push_back(entry.device);
  auto descriptions = co_await describe_devices(state->settings.usbmuxd, devices);
  Described described;
  std::vector<Undescribed> still;
  sort_out(std::move(devices), std::move(descriptions), described, still);
  // Nothing new to tell: the window already shows why these devices are missing.
  if (described.empty() && undescribed_text(still) == undescribed_text(undescribed)) co_return still;
  const auto executor = co_await asio::this_coro::executor;
  {
    auto map = co_await state->devices.lock();
    add_new_records(*map, described, memory.departed, executor);
  }
  std::vector<std::string> udids;
  for (const auto& [device, description] : described) udids.push_back(device.udid);
  report_described(*state, described, co_await read_presences(state->settings.usbmuxd, std::move(udids)));
  co_await send_list(state, still);
  co_return still;
}

asio::awaitable<void> watch(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                            pa::UnboundedSender<DeviceNotice> notices, pa::OneshotReceiver<bool> stop,
                            std::chrono::steady_clock::duration retry) {
  using namespace asio::experimental::awaitable_operators;
  co_await (follow(addr, notices, retry) || stop.receive());
}

void runtime_thread(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr, pa::UnboundedSender<DeviceNotice> notices,
                    pa::OneshotReceiver<bool> stop) {
  // Built here rather than inside the watch so that a runtime that cannot be built says so. The I/O and timer
  // machinery is made on first use: a timer makes it now.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    asio::steady_timer{*runtime};
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("failed to build the usbmuxd runtime: {}", e.what()));
  }
  // A failure inside the watch leaves run() and ends this thread; a backend that stopped listening only ends it.
  asio::co_spawn(*runtime, watch(std::move(addr), std::move(notices), std::move(stop)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const NoticesClosed&) {
    }
  });
  runtime->run();
}

void spawn_watcher(std::shared_ptr<BackendState> state, asio::any_io_executor executor) {
  auto [notices, receiver] = pa::unbounded_channel<DeviceNotice>();
  auto [watching, stop] = pa::oneshot_channel<bool>();
  // std::function needs a copyable body; the receiver is not, so it travels in a shared box.
  auto stop_box = std::make_shared<pa::OneshotReceiver<bool>>(std::move(stop));
  pa::Thread::spawn([addr = state->settings.usbmuxd, notices = std::move(notices), stop_box] {
    stop_on_failure([&] { runtime_thread(addr, notices, std::move(*stop_box)); });
  }).detach();
  pa::spawn_detached(executor, refresh_loop(std::move(state), std::move(receiver), std::move(watching)),
                     "device list refresh");
}

asio::awaitable<void> refresh_loop(std::shared_ptr<BackendState> state, pa::UnboundedReceiver<DeviceNotice> notices,
                                   [[maybe_unused]] pa::OneshotSender<bool> watching) {
  ListMemory memory;
  auto outcome = co_await refresh(state, memory);
  bool list_error_shown = !outcome.listed;
  for (;;) {
    // Devices left out are tried again at the watcher's pace; a notice first means a whole refresh anyway.
    if (!outcome.undescribed.empty() && !co_await notices.wait_for(kReconnectInterval)) {
      outcome.undescribed = co_await describe_again(state, std::move(outcome.undescribed), memory);
      continue;
    }
    auto notice = co_await notices.receive();
    if (!notice) break;
    if (notice->stopped) {
      // Told once: not when the last refresh already showed why the list cannot be read.
      if (!list_error_shown) state->frontend.send(FrontendEvent::DeviceListError{*notice->stopped});
      list_error_shown = true;
      // Without the multiplexer no device can be described; its return brings a whole refresh.
      outcome.undescribed.clear();
      continue;
    }
    outcome = co_await refresh(state, memory);
    list_error_shown = !outcome.listed;
  }
}

}  // namespace tallowick::backend::usb
