// The window's layout: the top bar with the device picker, the log panel and the central panel between them.
#include <algorithm>
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/log_view.h"
#include "ui/panels.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

namespace {

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float panel_animation_seconds = 1.0f / 12.0f;
constexpr float log_panel_min_height = 40.0f;

std::string entry_text(const DeviceEntry& entry) {
  std::string cut;
  return fmt::format("{} \u00b7 {}", shown_part(entry.name, cut), backend::device_kind_label(entry.kind));
}

// The device list's error names each device the list lacks and why: with a thousand, a megabyte. A few lines of it
// stay in view above the panel; the log has each device's reason.
std::string_view list_error_shown(const std::string& error, std::string& storage) {
  constexpr std::size_t most = 512;
  return shown_part(error, storage, most);
}

void empty_state(const std::optional<std::string>& device_list_error) {
  const float width = ImGui::GetContentRegionAvail().x;
  auto centred = [&](std::string_view s) {
    const float w = std::min(width, ImGui::CalcTextSize(s.data(), s.data() + s.size(), false, width).x);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) * 0.5f));
  };
  space(40.0f);
  centred("No device");
  weak_text("No device");
  if (device_list_error) {
    space(6.0f);
    std::string cut;
    const std::string_view error = list_error_shown(*device_list_error, cut);
    centred(error);
    error_label(error);
    constexpr std::string_view hint = "Make sure usbmuxd is installed and running.";
    centred(hint);
    weak_text(hint);
  }
}

// The device combo box and "Pair over Wi-Fi". A pick takes effect after the box has been drawn.
UserActions device_picker(const ViewState& state) {
  const DeviceEntry* current = state.selected ? state.listed(*state.selected) : nullptr;
  const std::string shown = current != nullptr ? entry_text(*current) : std::string("No device");

  const ImGuiStyle& style = ImGui::GetStyle();
  constexpr float width = 280.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 max(pos.x + width, pos.y + ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(width);
  const bool open = ImGui::BeginCombo("##devices", "");
  // The closed box shows the name as the device reported it, so it is drawn here rather than as a toolkit label.
  const ImVec2 text_pos(pos.x + style.FramePadding.x, pos.y + style.FramePadding.y);
  draw->PushClipRect(pos, ImVec2(max.x - ImGui::GetFrameHeight(), max.y), true);
  draw->AddText(text_pos, ImGui::GetColorU32(ImGuiCol_Text), shown.data(), shown.data() + shown.size());
  draw->PopClipRect();
  probe_item(shown, pos, max, true, true);

  std::optional<std::string> picked_key;
  const DiscoveredDevice* picked_discovered = nullptr;
  if (open) {
    // The listed devices, then those found on the network: a thousand or more of each, but names are one line, so
    // every row has the same height and only the rows in the box's view are drawn.
    const std::size_t listed = state.device_list.size();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(listed + state.discovered.size()));
    while (clipper.Step()) {
      for (int index = clipper.DisplayStart; index < clipper.DisplayEnd; ++index) {
        const auto row = static_cast<std::size_t>(index);
        ImGui::PushID(index);
        if (row < listed) {
          const DeviceEntry& entry = state.device_list[row];
          if (selectable_label(entry_text(entry), state.selected == entry.key)) picked_key = entry.key;
        } else {
          const DiscoveredDevice& device = state.discovered[row - listed];
          std::string cut;
          if (selectable_label(fmt::format("{} \u00b7 available to pair", shown_part(device.name, cut)), false)) {
            picked_discovered = &device;
          }
        }
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  UserActions actions;
  if (picked_discovered != nullptr) {
    actions.push_back(UserAction::PairWirelessDevice{*picked_discovered});
  } else if (picked_key) {
    actions.push_back(UserAction::SelectDevice{std::move(*picked_key)});
  }

  same_row();
  if (button("Pair over Wi-Fi")) actions.push_back(UserAction::OfferWirelessPairing{});
  return actions;
}

}  // namespace

void draw_window(const ViewState& state, LayoutState& layout, const std::function<void(UserActions)>& take) {
  take(top_bar(state, layout));
  log_panel(state, layout);
  take(central_panel(state, layout));
  take(wireless_dialog(state.dialog));
}

UserActions top_bar(const ViewState& state, LayoutState& layout) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, 0.0f));  // height fits the contents
  // 5 points above and below the row.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ImGui::GetStyle().WindowPadding.x, 5.0f));
  ImGui::Begin("top_bar", nullptr, panel_flags);
  ImGui::PopStyleVar();
  const float row_top = ImGui::GetCursorPosY();
  UserActions actions = device_picker(state);

  // The "Logs" toggle at the right end of the row, vertically centred on the row.
  const ImVec2 logs_size = ImGui::CalcTextSize("Logs");
  const float row_height = ImGui::GetTextLineHeight() + button_padding.y * 2.0f;  // the tallest item: a button
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - logs_size.x);
  ImGui::SetCursorPosY(row_top + (row_height - logs_size.y) * 0.5f);
  if (selectable_label("Logs", state.show_logs)) actions.push_back(UserAction::ToggleLogs{});

  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  // The separator below the bar runs the full width, over the window's padding.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), false);
  draw->AddLine(ImVec2(pos.x, pos.y + size.y - 1.0f), ImVec2(pos.x + size.x, pos.y + size.y - 1.0f),
                ImGui::GetColorU32(ImGuiCol_Separator));
  draw->PopClipRect();
  layout.central_top = pos.y + size.y;
  ImGui::End();
  return actions;
}

void log_panel(const ViewState& state, LayoutState& layout) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float bottom = viewport->WorkPos.y + viewport->WorkSize.y;

  // The panel slides in and out.
  const float target = state.show_logs ? 1.0f : 0.0f;
  float& openness = layout.log_panel_openness;
  if (openness != target) {
    const float step = io.DeltaTime / panel_animation_seconds;
    openness = target > openness ? std::min(target, openness + step) : std::max(target, openness - step);
    request_animation_frame();
  }
  layout.central_bottom = bottom;
  if (openness <= 0.0f) return;

  const float max_height = std::max(log_panel_min_height, bottom - layout.central_top - log_panel_min_height);
  layout.log_panel_height = std::clamp(layout.log_panel_height, log_panel_min_height, max_height);
  const float height = layout.log_panel_height * openness;
  layout.central_bottom = bottom - height;

  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, layout.central_bottom));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
  ImGui::Begin("logs", nullptr, panel_flags);
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), false);
  draw->AddLine(pos, ImVec2(pos.x + size.x, pos.y), ImGui::GetColorU32(ImGuiCol_Separator));
  draw->PopClipRect();

  // The top edge is a handle that resizes the panel.
  const ImVec2 cursor = ImGui::GetCursorPos();
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y - 2.0f));
  ImGui::InvisibleButton("resize", ImVec2(size.x, 6.0f));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  if (ImGui::IsItemActive() && openness >= 1.0f) {
    layout.log_panel_height = std::clamp(layout.log_panel_height - io.MouseDelta.y, log_panel_min_height, max_height);
  }
  ImGui::SetCursorPos(cursor);

  ImGui::BeginChild("log_rows", ImVec2(0.0f, 0.0f));
  if (state.log_buffer) draw_logs(*state.log_buffer, layout.log_rows);
  // Follow new rows while the view is at its end; stay put once the user has scrolled up.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  ImGui::End();
}

UserActions central_panel(const ViewState& state, const LayoutState& layout) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, layout.central_top));
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, std::max(0.0f, layout.central_bottom - layout.central_top)));
  ImGui::Begin("central", nullptr, panel_flags);
  const DeviceEntry* entry = state.selected ? state.listed(*state.selected) : nullptr;
  if (entry == nullptr) {
    empty_state(state.device_list_error);
    ImGui::End();
    return {};
  }
  // The list can still show devices while the multiplexer is away; why it no longer follows stays in view.
  if (state.device_list_error) {
    std::string cut;
    error_label(list_error_shown(*state.device_list_error, cut));
  }
  ImGui::BeginChild("device_scroll", ImVec2(0.0f, 0.0f));
  ImGui::PushID(entry->key.data(), entry->key.data() + entry->key.size());
  UserActions actions = device_panel(*entry, state.device_view(entry->key));
  ImGui::PopID();
  ImGui::EndChild();
  ImGui::End();
  return actions;
}

}  // namespace tallowick::ui
