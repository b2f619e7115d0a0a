// The backend's entry point: the window starts it once and from then on only talks to it through two channels.
#pragma once

#include <functional>
#include <string>

#include "backend/events.h"
#include "platform/async/channel.h"

namespace tallowick::backend {

// Asks the window to repaint (and so drain the event channel). Callable from any thread.
using RepaintHandle = std::function<void()>;

struct BackendChannels {
  platform::async::UnboundedSender<BackendCommand> commands;
  platform::async::UnboundedReceiver<FrontendEvent> events;
};

// Starts the detached backend thread and returns at once. Commands sent before the backend is up wait in the
// channel; dropping the command sender ends the backend's main loop.
BackendChannels start(RepaintHandle repaint);

// Runs a backend thread's body; a failure that escapes it (a runtime or thread that cannot be started) ends the
// program with its text on standard error.
void stop_on_failure(const std::function<void()>& body);

// The one name under which this computer presents itself to devices during this run: "tallowick-" and six
// lower-case hexadecimal digits.
const std::string& host_label();

}  // namespace tallowick::backend
