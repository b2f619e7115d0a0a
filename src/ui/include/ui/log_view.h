// The rows of the log panel: the captured log events, oldest first.
#pragma once

#include "logging/log_buffer.h"

namespace tallowick::ui {

// Draws every held entry as one row (level, target, message), holding the buffer's lock while it draws.
void draw_logs(const logging::LogBuffer& buffer);

}  // namespace tallowick::ui
