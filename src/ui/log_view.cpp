#include "ui/log_view.h"

#include <algorithm>
#include <cstddef>

#include <imgui.h>

#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

namespace {

ImVec4 level_colour(platform::log::Level level) {
  switch (level) {
    case platform::log::Level::Warn: return theme_colours().warning;
    case platform::log::Level::Error: return theme_colours().error;
    default: return ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  }
}

// Starts the next item on the same row when it fits, else on a new row, so a narrow panel wraps the row.
void next_on_row(std::string_view s) {
  const float width = ImGui::CalcTextSize(s.data(), s.data() + s.size(), false).x;
  ImGui::SameLine(0.0f, 5.0f);
  if (ImGui::GetCursorPosX() + width > ImGui::GetWindowContentRegionMax().x) ImGui::NewLine();
}

void draw_row(const logging::LogEntry& entry, const ImVec4& weak) {
  const std::string_view word = platform::log::level_word(entry.level);
  coloured_text(word, level_colour(entry.level));
  next_on_row(entry.target);
  coloured_text(entry.target, weak);
  next_on_row(entry.message);
  // Up to 16 KiB: only its lines in view are drawn.
  long_text(entry.message);
}

// Moves the cursor down over rows not drawn, as drawing them would have.
void step_over(float height) {
  if (height > 0.0f) ImGui::Dummy(ImVec2(0.0f, height - ImGui::GetStyle().ItemSpacing.y));
}

// Brings the rows in line with the entries the buffer holds now, numbered from `first`: those of dropped entries go,
// new entries are not yet laid out, and none is once the font changed. Returns the height the dropped rows took.
float keep_rows(LogRows& rows, const logging::LogBuffer& buffer, std::uint64_t first, std::size_t count,
                float font_size) {
  if (rows.buffer != &buffer || first < rows.first || rows.font_size != font_size) {
    rows = LogRows{&buffer, first, {}, font_size};
  }
  const std::uint64_t dropped = std::min<std::uint64_t>(first - rows.first, rows.laid_out.size());
  const auto dropped_end = rows.laid_out.begin() + static_cast<std::ptrdiff_t>(dropped);
  float height = 0.0f;
  for (auto row = rows.laid_out.begin(); row != dropped_end; ++row) height += row->height;
  rows.laid_out.erase(rows.laid_out.begin(), dropped_end);
  rows.first = first;
  rows.laid_out.resize(count);
  return height;
}

// Bytes of messages out of view laid out again in a frame after the width changed: a full buffer takes some 30
// frames, each a millisecond or two, rather than one frame of tens of milliseconds at each step of a resize.
constexpr std::size_t relayout_bytes_per_frame = 256 * 1024;

}  // namespace

void draw_logs(const logging::LogBuffer& buffer, LogRows& rows) {
  // Nothing below may log: the buffer's lock is held while the rows are drawn.
  if (fonts().monospace != nullptr) ImGui::PushFont(fonts().monospace);
  const ImVec4 weak = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  const float width = ImGui::GetContentRegionAvail().x;
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  buffer.visit([&](const std::deque<logging::LogEntry>& entries, std::uint64_t first) {
    // The rows of entries the buffer dropped keep their room in this frame, and the view moves up by it from the
    // next: scrolled up, the rows the user reads stay still while new entries push the oldest out.
    const float dropped = keep_rows(rows, buffer, first, entries.size(), ImGui::GetFontSize());
    float skipped = dropped;  // the height of the rows stepped over since the last one drawn
    float grown = 0.0f;       // how much taller the rows above the view were laid out than they stood
    std::size_t relaid = 0;
    bool stale = false;  // a row out of view is left at a height of another width
    for (std::size_t i = 0; i < entries.size(); ++i) {
      LogRows::Row& row = rows.laid_out[i];
      const float top = ImGui::GetCursorPosY() + skipped;
      const bool above = row.height > 0.0f && top + row.height <= view_top;
      const bool out_of_view = above || (row.height > 0.0f && top >= view_bottom);
      const bool current = row.width == width;
      if (out_of_view && (current || relaid >= relayout_bytes_per_frame)) {
        skipped += row.height;
        stale = stale || !current;
        continue;
      }
      step_over(skipped);
      skipped = 0.0f;
      draw_row(entries[i], weak);
      if (out_of_view) relaid += entries[i].message.size();
      const float height = ImGui::GetCursorPosY() - top;
      if (above) {
        // The rows after it keep their place in this frame; the view moves with them from the next, so what the
        // user looks at stays still while the rows above it are laid out anew.
        grown += height - row.height;
        ImGui::SetCursorPosY(top + row.height);
      }
      row = {height, width};
    }
    // Room for the view to move into.
    step_over(skipped + std::max(0.0f, grown));
    if (grown != 0.0f || dropped > 0.0f) ImGui::SetScrollY(std::max(0.0f, view_top + grown - dropped));
    if (stale) request_animation_frame();
  });
  if (fonts().monospace != nullptr) ImGui::PopFont();
}

}  // namespace tallowick::ui
