// The backend's way to the window: every event is pushed onto the event channel and followed by a repaint
// request, so the window wakes and drains the channel at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backend/events.h"
#include "platform/async/channel.h"

namespace tallowick::backend {

// Asks the window to repaint (and so drain the event channel). Callable from any thread.
using RepaintHandle = std::function<void()>;

}  // namespace tallowick::backend

namespace tallowick::backend::frontend {

// Whom a command's progress lines are for: the device and the number of the ObtainPairingFile they report on (0
// for the tunnel of a validation or a delivery), so that the window shows only those of the request it awaits.
struct ProgressTo {
  std::string key;
  std::uint64_t request = 0;
};

class Frontend {
 public:
  Frontend(platform::async::UnboundedSender<FrontendEvent> events, RepaintHandle repaint)
      : events_(std::move(events)), repaint_(std::move(repaint)) {}

  // Never waits. The channel closes only when the window has gone at exit; a send after that is a broken
  // invariant that stops the sending task ("frontend event channel stopped").
  void send(FrontendEvent event) const;
  void send_progress(const ProgressTo& to, const std::string& text) const;

 private:
  platform::async::UnboundedSender<FrontendEvent> events_;
  RepaintHandle repaint_;
};

}  // namespace tallowick::backend::frontend
