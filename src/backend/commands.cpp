#include "backend/commands.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "backend/error_text.h"
#include "backend/install.h"
#include "backend/pairing.h"
#include "backend/select.h"
#include "backend/state.h"
#include "backend/validate.h"
#include "backend/wireless/jobs.h"
#include "platform/async/task.h"
#include "platform/log/log.h"

namespace tallowick::backend::commands {

namespace {

using platform::async::TaskHandle;
using quorlet::DeviceError;
using state::BackendState;

// Whether the task of this state was aborted. Taken as `cancelled(co_await asio::this_coro::cancellation_state)`:
// an aborted task cannot await anything else.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The key a device command names.
template <class Command>
const std::string* device_key(const Command& command) {
  if constexpr (requires { command.key; }) {
    return &command.key;
  } else {
    return nullptr;
  }
}

// The failure event of each device command, so the window never shows an operation running forever.
void send_failure(const BackendState& state, const BackendCommand::Variant& command, const std::string& text) {
  const auto& frontend = state.frontend;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        auto failed = std::unexpected(text);
        if constexpr (std::is_same_v<C, BackendCommand::SelectDevice>) {
          frontend.send(FrontendEvent::DeviceStatus{c.key, StatusRow::DeveloperMode, failed});
        } else if constexpr (std::is_same_v<C, BackendCommand::ListSupportedApps>) {
          frontend.send(FrontendEvent::SupportedApps{c.key, failed});
        } else if constexpr (std::is_same_v<C, BackendCommand::ObtainPairingFile>) {
          frontend.send(FrontendEvent::PairingFileReady{c.key, failed, c.request});
        } else if constexpr (std::is_same_v<C, BackendCommand::ValidatePairingFile>) {
          frontend.send(FrontendEvent::ValidationResult{c.key, failed});
        } else if constexpr (std::is_same_v<C, BackendCommand::InstallPairingFile>) {
          frontend.send(FrontendEvent::InstallResult{c.key, c.app, failed});
        }  // the Wi-Fi commands name no device; their jobs report for themselves; a cancel answers nothing
      },
      command);
}

// A device command on its device's locked slot.
asio::awaitable<void> run_device_command(std::shared_ptr<BackendState> state, BackendCommand::Variant command,
                                         device_map::LockedSlot slot) {
  if (auto* c = std::get_if<BackendCommand::SelectDevice>(&command)) {
    co_await select::select_device(state, std::move(c->key), std::move(slot));
  } else if (auto* c = std::get_if<BackendCommand::ListSupportedApps>(&command)) {
    co_await install::list_supported_apps(state, std::move(c->key), c->mode, std::move(slot));
  } else if (auto* c = std::get_if<BackendCommand::ObtainPairingFile>(&command)) {
    co_await pairing::handle_obtain_pairing_file(state, std::move(c->key), c->mode, c->request, std::move(slot));
  } else if (auto* c = std::get_if<BackendCommand::ValidatePairingFile>(&command)) {
    co_await validate::validate_pairing_file(state, std::move(c->key), c->ip, std::move(slot));
  } else if (auto* c = std::get_if<BackendCommand::InstallPairingFile>(&command)) {
    co_await install::handle_install_pairing_file(state, std::move(c->key), std::move(c->app), std::move(slot));
  }
}

// A pairing file the window's cancel came too late to stop was sent, but the window never showed it: the command
// that takes the device's slot after the cancel lets it go before it runs, so that nothing uses it.
asio::awaitable<void> take_back_cancelled(BackendState& state, const std::string& key, device_map::DeviceSlot& slot) {
  std::vector<std::uint64_t> requests;
  {
    auto commands = co_await state.pairing_commands.lock();
    const auto [first, last] = commands->cancelled.equal_range(key);
    for (auto entry = first; entry != last; ++entry) requests.push_back(entry->second);
    commands->cancelled.erase(first, last);
  }
  for (const std::uint64_t request : requests)
    if (slot.take_back(request)) LOG_DEBUG(state::kLogTarget, "let go of a cancelled request's file key={}", key);
}

}  // namespace

asio::awaitable<void> handle_command(std::shared_ptr<BackendState> state, BackendCommand command) {
  const std::string* key = std::visit([](const auto& c) { return device_key(c); }, command.value);
  if (!key) {
    co_await wireless::handle_command(state, std::move(command.value));
    co_return;
  }
  auto slot = co_await state->device_slot(*key);
  if (!slot) {
    // The device went away (or never existed): say so instead of leaving the window waiting.
    LOG_DEBUG(state::kLogTarget, "no device for the command key={}", *key);
    send_failure(*state, command.value, error_text::of(DeviceError::device_not_found()));
    co_return;
  }
  co_await take_back_cancelled(*state, *key, **slot);
  // A library that throws, or an allocation that fails, ends this command only; the window still gets its answer
  // (and the slot is released as the command unwinds).
  std::optional<std::string> failure;
  const std::string device = *key;
  BackendCommand::Variant copy = command.value;
  try {
    co_await run_device_command(state, std::move(command.value), std::move(*slot));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  // Aborted by a cancel: what the abort interrupted is no failure, and the canceller reports the end.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  if (failure) {
    LOG_ERROR(state::kLogTarget, "command for {} failed: {}", device, *failure);
    send_failure(*state, copy, error_text::of(DeviceError::internal_error(std::move(*failure))));
  }
}

namespace {

// An ObtainPairingFile as an abortable task: aborted, it says so with its last progress line; ended, it takes its
// own entry out of the commands under way (an abort has taken it already).
asio::awaitable<void> run_pairing_command(std::shared_ptr<BackendState> state, frontend::ProgressTo to,
                                          BackendCommand command, std::shared_ptr<std::optional<TaskHandle>> own) {
  std::exception_ptr escaped;
  try {
    co_await handle_command(state, std::move(command));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    state->frontend.send_progress(to, std::string(kCancelledProgress));
    co_return;
  }
  {
    auto commands = co_await state->pairing_commands.lock();
    auto [first, last] = commands->running.equal_range(to.key);
    const auto mine = std::find_if(first, last, [&](const auto& entry) { return entry.second == **own; });
    if (mine != last) commands->running.erase(mine);
  }
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace

asio::awaitable<void> dispatch(std::shared_ptr<BackendState> state, BackendCommand command) {
  auto executor = co_await asio::this_coro::executor;
  if (const auto* cancel = std::get_if<BackendCommand::CancelPairingFile>(&command.value)) {
    auto commands = co_await state->pairing_commands.lock();
    auto [first, last] = commands->running.equal_range(cancel->key);
    for (auto entry = first; entry != last; ++entry) entry->second.abort();
    commands->running.erase(first, last);
    // The request may have ended just before, its file on its way to a window that no longer waits for it.
    if (cancel->request != 0) commands->cancelled.emplace(cancel->key, cancel->request);
    co_return;
  }
  if (const auto* obtain = std::get_if<BackendCommand::ObtainPairingFile>(&command.value)) {
    frontend::ProgressTo to{obtain->key, obtain->request};
    auto commands = co_await state->pairing_commands.lock();
    // Entered before the lock is released, so that a task that ends at once finds its own entry to take out.
    auto own = std::make_shared<std::optional<TaskHandle>>();
    *own = platform::async::spawn_abortable(executor, run_pairing_command(state, to, std::move(command), own),
                                            "command task");
    commands->running.emplace(std::move(to.key), **own);
    co_return;
  }
  platform::async::spawn_detached(executor, handle_command(state, std::move(command)), "command task");
}

}  // namespace tallowick::backend::commands
