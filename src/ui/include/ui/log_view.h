// The rows of the log panel: the captured log events, oldest first.
#pragma once

#include <cstdint>
#include <deque>

#include "logging/log_buffer.h"

namespace tallowick::ui {

// Each held entry's row as last laid out, kept between frames: a row's message wraps all of its text (up to the
// buffer's 16 KiB), so a frame lays out only the rows in view and steps over the others by their height.
struct LogRows {
  struct Row {
    float height = 0.0f;  // 0 while never laid out
    float width = 0.0f;   // the width it was laid out at
  };
  const logging::LogBuffer* buffer = nullptr;
  std::uint64_t first = 0;  // the buffer's number of laid_out.front()
  std::deque<Row> laid_out;
  float font_size = 0.0f;  // the font's size the rows were laid out at
};

// Draws every held entry as one row (level, target, message), holding the buffer's lock while it draws; rows out of
// the scrolled view whose height `rows` knows take their space without being laid out. Once the width changed, rows
// out of view keep their old height until they are laid out again, some at each frame, which asks for the next.
void draw_logs(const logging::LogBuffer& buffer, LogRows& rows);

}  // namespace tallowick::ui
