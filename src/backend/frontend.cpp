/*
 * Queues backend events for the window; progress lines take the same path.
 */
#include "backend/frontend.h"

#include <stdexcept>

namespace tallowick::backend::frontend {

void Frontend::send(FrontendEvent event) const {
  if (!events_.send(std::move(event))) throw std::runtime_error("frontend event channel stopped");
  // Only after queueing, so the repaint can find the event.
  if (repaint_) repaint_();
}

void Frontend::send_progress(const ProgressTo& to, const std::string& text) const {
  send(FrontendEvent::PairingProgress{to.key, text, to.request});
}

}  // namespace tallowick::backend::frontend
