#include "backend/thread_failure.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/log/log.h"

namespace tallowick::backend {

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

}  // namespace tallowick::backend
