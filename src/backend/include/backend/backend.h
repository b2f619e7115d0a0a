// The backend's entry point: the window starts it once and from then on only talks to it through two channels.
#pragma once

#include "backend/events.h"
#include "backend/frontend.h"
#include "backend/settings.h"
#include "platform/async/channel.h"

namespace tallowick::backend {

struct BackendChannels {
  platform::async::UnboundedSender<BackendCommand> commands;
  platform::async::UnboundedReceiver<FrontendEvent> events;
};

// Starts the detached backend thread with `settings` and returns at once. Commands sent before the backend is up
// wait in the channel; dropping the command sender ends the backend's main loop.
BackendChannels start(settings::Settings settings, RepaintHandle repaint);

}  // namespace tallowick::backend
