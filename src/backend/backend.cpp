#include "backend/backend.h"

#include "backend/settings.h"
#include "backend/worker.h"
#include "platform/async/runtime.h"

namespace tallowick::backend {

namespace pa = platform::async;

BackendChannels start(RepaintHandle repaint) {
  auto [commands, command_receiver] = pa::unbounded_channel<BackendCommand>();
  auto [events, event_receiver] = pa::unbounded_channel<FrontendEvent>();
  // std::function needs a copyable body; the receiver is not, so it travels in a shared box.
  auto receiver = std::make_shared<pa::UnboundedReceiver<BackendCommand>>(std::move(command_receiver));
  // Never joined: the process ends with the window.
  pa::Thread::spawn([receiver, read = settings::from_environment(), events = std::move(events),
                     repaint = std::move(repaint)] {
    worker::runtime_thread(read, std::move(*receiver), events, repaint);
  }).detach();
  return BackendChannels{std::move(commands), std::move(event_receiver)};
}

}  // namespace tallowick::backend
