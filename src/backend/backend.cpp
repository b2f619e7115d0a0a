#include "backend/backend.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "backend/commands.h"
#include "backend/discovery.h"
#include "backend/settings.h"
#include "backend/state.h"
#include "backend/thread_failure.h"
#include "backend/usb.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"

namespace tallowick::backend {

namespace {

namespace pa = platform::async;

// Builds the state, starts the multiplexer watcher and the discovery task, then runs one task per command until
// the command channel closes.
asio::awaitable<void> run(settings::Settings settings, pa::UnboundedReceiver<BackendCommand> commands,
                          pa::UnboundedSender<FrontendEvent> events, RepaintHandle repaint) {
  auto state = std::make_shared<state::BackendState>(std::move(settings), std::move(events), std::move(repaint));
  auto executor = co_await asio::this_coro::executor;
  usb::spawn_watcher(state, executor);
  pa::spawn_detached(executor,
                     discovery::watch_manual_pairing_devices(state->frontend, state->settings.mdns_interfaces),
                     "discovery task");
  while (auto command = co_await commands.receive()) {
    // Received in order, run concurrently: a slow command never delays the next one.
    co_await commands::dispatch(state, std::move(*command));
  }
}

// The backend thread's body: a multi-threaded runtime with 8 MiB stacks running `run` to its end.
void runtime_thread(settings::Settings settings, pa::UnboundedReceiver<BackendCommand> commands,
                    pa::UnboundedSender<FrontendEvent> events, RepaintHandle repaint) {
  std::optional<pa::Runtime> runtime;
  try {
    runtime.emplace(pa::Runtime::default_threads(), pa::kWorkerStackSize);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("the async runtime cannot be built: {}", e.what()));
  }
  runtime->block_on(run(std::move(settings), std::move(commands), std::move(events), std::move(repaint)));
}

}  // namespace

BackendChannels start(settings::Settings settings, RepaintHandle repaint) {
  auto [commands, command_receiver] = pa::unbounded_channel<BackendCommand>();
  auto [events, event_receiver] = pa::unbounded_channel<FrontendEvent>();
  // std::function needs a copyable body; the receiver is not, so it travels in a shared box.
  auto receiver = std::make_shared<pa::UnboundedReceiver<BackendCommand>>(std::move(command_receiver));
  // Never joined: the process ends with the window.
  pa::Thread::spawn([receiver, settings = std::move(settings), events = std::move(events),
                     repaint = std::move(repaint)] {
    stop_on_failure([&] { runtime_thread(settings, std::move(*receiver), events, repaint); });
  }).detach();
  return BackendChannels{std::move(commands), std::move(event_receiver)};
}

}  // namespace tallowick::backend
