#include "ui/log_view.h"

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

}  // namespace

void draw_logs(const logging::LogBuffer& buffer) {
  // Nothing below may log: the buffer's lock is held while the rows are drawn.
  if (fonts().monospace != nullptr) ImGui::PushFont(fonts().monospace);
  const ImVec4 weak = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  buffer.visit([&](const std::deque<logging::LogEntry>& entries) {
    for (const logging::LogEntry& entry : entries) {
      const std::string_view word = platform::log::level_word(entry.level);
      coloured_text(word, level_colour(entry.level));
      next_on_row(entry.target);
      coloured_text(entry.target, weak);
      next_on_row(entry.message);
      text(entry.message);
    }
  });
  if (fonts().monospace != nullptr) ImGui::PopFont();
}

}  // namespace tallowick::ui
