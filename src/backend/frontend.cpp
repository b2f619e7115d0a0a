#include "backend/frontend.h"

#include <stdexcept>

namespace tallowick::backend::frontend {

void Frontend::send(FrontendEvent event) const {
  if (!events_.send(std::move(event))) throw std::runtime_error("frontend event channel stopped");
  if (repaint_) repaint_();
}

void Frontend::send_progress(const std::string& key, const std::string& text) const {
  send(FrontendEvent::PairingProgress{key, text});
}

}  // namespace tallowick::backend::frontend
