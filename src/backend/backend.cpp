#include "backend/backend.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "backend/settings.h"
#include "backend/state.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"

namespace tallowick::backend {

namespace pa = platform::async;

void stop_on_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // Without its runtime or its watcher the backend is gone, and a window left showing "No device" would lie.
    LOG_ERROR("tallowick::backend", "{}", e.what());
    std::fprintf(stderr, "Error: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

BackendChannels start(RepaintHandle repaint) {
  auto [commands, command_receiver] = pa::unbounded_channel<BackendCommand>();
  auto [events, event_receiver] = pa::unbounded_channel<FrontendEvent>();
  // std::function needs a copyable body; the receiver is not, so it travels in a shared box.
  auto receiver = std::make_shared<pa::UnboundedReceiver<BackendCommand>>(std::move(command_receiver));
  // Never joined: the process ends with the window.
  pa::Thread::spawn([receiver, read = settings::from_environment(), events = std::move(events),
                     repaint = std::move(repaint)] {
    stop_on_failure([&] { state::runtime_thread(read, std::move(*receiver), events, repaint); });
  }).detach();
  return BackendChannels{std::move(commands), std::move(event_receiver)};
}

const std::string& host_label() {
  // A function-local static is initialised exactly once, concurrent first callers waiting for it.
  static const std::string label = [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return "tallowick-" + std::string(text, 6);
  }();
  return label;
}

}  // namespace tallowick::backend
