/*
 * Ends the process through abort after flushing the message to stderr.
 */
#include "ui/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tallowick::ui {

void fatal_stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tallowick::ui
