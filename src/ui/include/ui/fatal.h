// Stopping the program on a broken invariant, with the message on standard error.
#pragma once

namespace tallowick::ui {

[[noreturn]] void fatal_stop(const char* message);

}  // namespace tallowick::ui
