// How a backend thread ends when its body fails.
#pragma once

#include <functional>

namespace tallowick::backend {

// Runs a backend thread's body; a failure that escapes it (a runtime or thread that cannot be started) ends the
// program with its text on standard error.
void stop_on_failure(const std::function<void()>& body);

}  // namespace tallowick::backend
