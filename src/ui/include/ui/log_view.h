// The rows of the log panel: the captured log events, oldest first.
#pragma once

#include <cstdint>
#include <deque>

#include "logging/log_buffer.h"

namespace tallowick::ui {

// The height of each held entry's row as last laid out, kept between frames: a row's message wraps all of its
// text (up to the buffer's 16 KiB), so a frame lays out only the rows in view and steps over the others.
struct LogRows {
  const logging::LogBuffer* buffer = nullptr;
  std::uint64_t first = 0;    // the buffer's number of heights.front()
  std::deque<float> heights;  // 0 while not yet laid out
  // What the heights were laid out for: the width of the rows and the font's size.
  float width = 0.0f;
  float font_size = 0.0f;
};

// Draws every held entry as one row (level, target, message), holding the buffer's lock while it draws; rows out of
// the scrolled view whose height `rows` knows take their space without being laid out.
void draw_logs(const logging::LogBuffer& buffer, LogRows& rows);

}  // namespace tallowick::ui
