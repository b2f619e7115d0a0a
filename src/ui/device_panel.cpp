// The central panel of the selected device: what the backend reported, the pairing mode, the pairing file with its
// actions and the apps that can take the file.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include <imgui.h>

#include "ui/ip_address.h"
#include "ui/panels.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

namespace {

constexpr float spinner_size = 14.0f;

void error_first_line(const std::string& error) {
  coloured_text(first_line(error), theme_colours().error);
  hover_text(error);
}

void status_row(std::string_view label, const OpState<bool>& state, std::string_view true_word,
                std::string_view false_word) {
  const float row_start = ImGui::GetCursorPosX();
  weak_text(label);
  same_row();
  if (state.is_idle()) {
    weak_text("-");
  } else if (state.is_running()) {
    spinner(spinner_size);
  } else if (const auto& answer = *state.done(); !answer) {
    error_first_line(answer.error());
  } else if (*answer) {
    coloured_text(true_word, theme_colours().success);
  } else {
    coloured_text(false_word, theme_colours().warning);
  }
  // The row is at least 150 points wide.
  same_row(0.0f);
  ImGui::Dummy(ImVec2(std::max(0.0f, row_start + 150.0f - ImGui::GetCursorPosX()), 0.0f));
}

void op_status(const OpState<void>& state, std::string_view success_word) {
  if (state.is_idle()) return;
  same_row();
  if (state.is_running()) {
    spinner(spinner_size);
  } else if (const auto& answer = *state.done(); answer) {
    coloured_text(success_word, theme_colours().success);
  } else {
    error_first_line(answer.error());
  }
}

void mode_selector(const std::string& key, DeviceKind kind, PairingMode mode, UserActions& actions) {
  if (selectable_label("Remote pairing", mode == PairingMode::Remote) && mode != PairingMode::Remote) {
    actions.push_back(UserAction::SetMode{key, PairingMode::Remote});
  }
  same_row();
  const bool lockdown_allowed = kind != DeviceKind::RemotePaired;
  if (selectable_label("Lockdown", mode == PairingMode::Lockdown, lockdown_allowed) && mode != PairingMode::Lockdown) {
    actions.push_back(UserAction::SetMode{key, PairingMode::Lockdown});
  }
  if (!lockdown_allowed) hover_text("Lockdown pairing requires a USB or usbmuxd connection");
}

void pairing_button(const std::string& key, const DeviceView& view, DeviceKind kind, UserActions& actions) {
  const bool load = (view.mode == PairingMode::Remote && kind == DeviceKind::RemotePaired) ||
                    (view.mode == PairingMode::Lockdown && view.has_stored_record);
  const bool running = view.held_file.is_running();
  if (button(load ? "Load" : "Create", !running)) actions.push_back(UserAction::ObtainPairingFile{key});
  if (running) {
    same_row();
    spinner(spinner_size);
    // The request may wait for the user's answer on the device for as long as they take.
    same_row();
    if (button("Cancel")) actions.push_back(UserAction::CancelPairingFile{key});
  }
  if (view.progress) {
    same_row();
    weak_text(*view.progress);
  }
}

void file_actions(const std::string& key, const DeviceView& view, UserActions& actions) {
  if (button("Save to file\u2026")) actions.push_back(UserAction::SaveToFile{key});
  same_row();
  if (button("Validate", !view.validation.is_running())) actions.push_back(UserAction::Validate{key});
  if (view.mode == PairingMode::Lockdown) {
    same_row();
    std::string ip = view.device_ip;
    if (text_field("##device_ip", ip, "device IP", 130.0f, ip_address_text_most)) {
      actions.push_back(UserAction::EditDeviceIp{key, std::move(ip)});
    }
  }
  op_status(view.validation, "Works");
}

// The number of lines of `text` (which does not end in a line break), counted up to `most`.
std::size_t line_count(std::string_view text, std::size_t most) {
  std::size_t lines = 1;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos && lines < most; at = text.find('\n', at + 1)) {
    ++lines;
  }
  return lines;
}

void app_row(const std::string& key, const SupportedApp& app, const DeviceView& view, UserActions& actions) {
  if (button(app.name)) actions.push_back(UserAction::Install{key, app});
  same_row();
  weak_text(app.path);
  if (const auto install = view.installs.find(app.bundle_id); install != view.installs.end()) {
    op_status(install->second, "Sent");
  }
}

}  // namespace

UserActions device_panel(const DeviceEntry& entry, const DeviceView& view) {
  const std::string& key = entry.key;
  const DeviceKind kind = entry.kind;
  UserActions actions;

  space(4.0f);
  heading(entry.name);

  if (const auto* info = view.info.done()) {
    if (*info) {
      space(4.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8.0f, 2.0f));  // 16 between columns, 4 between rows
      // The columns take the width of their texts, so nothing in them wraps.
      ImGui::PushTextWrapPos(std::numeric_limits<float>::max());
      if (ImGui::BeginTable("device_info", 2, ImGuiTableFlags_SizingFixedFit)) {
        const std::pair<std::string_view, const std::string*> rows[] = {
            {"Model", &(*info)->model}, {"iOS", &(*info)->os_version}, {"UDID", &(*info)->udid}};
        for (const auto& [label, value] : rows) {
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          weak_text(label);
          ImGui::TableNextColumn();
          selectable_value(*value);
        }
        ImGui::EndTable();
      }
      ImGui::PopTextWrapPos();
      ImGui::PopStyleVar();
    } else {
      error_label(info->error());
    }
  }

  space(10.0f);
  if (kind == DeviceKind::Usb) {
    status_row("Wireless debugging", view.row(StatusRow::WirelessDebugging), "Enabled", "Off");
  }
  status_row("Developer mode", view.row(StatusRow::DeveloperMode), "Enabled", "Disabled");
  status_row("Developer image", view.row(StatusRow::DeveloperImage), "Mounted", "Not mounted");

  space(10.0f);
  ImGui::Separator();
  space(8.0f);
  strong_text("Pairing file");
  space(4.0f);
  mode_selector(key, kind, view.mode, actions);
  space(6.0f);
  pairing_button(key, view, kind, actions);

  const auto* held = view.held_file.done();
  if (held != nullptr && !*held) {
    space(4.0f);
    error_label(held->error());
  }
  if (held == nullptr || !*held) return actions;
  const ExportedPairingFile& file = **held;

  // File actions.
  space(12.0f);
  file_actions(key, view, actions);
  if (view.save_error) error_label(*view.save_error);

  // Apps that can take the file.
  space(12.0f);
  weak_text("Send to an app");
  space(2.0f);
  if (const auto* apps = view.apps.done()) {
    if (!*apps) {
      error_label(apps->error());
    } else if ((*apps)->empty()) {
      weak_text("No supported apps installed");
    } else {
      int index = 0;
      for (const SupportedApp& app : **apps) {
        ImGui::PushID(index++);
        app_row(key, app, view, actions);
        ImGui::PopID();
      }
    }
  } else {
    spinner(spinner_size);
  }

  // The file's text.
  space(12.0f);
  // Each new file's text starts closed, as the first one's did; the toolkit keeps which file it last drew.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID drawn_file = ImGui::GetID("contents_of_file");
  const int file_number = static_cast<int>(view.files_held);
  if (storage->GetInt(drawn_file) != file_number) {
    ImGui::SetNextItemOpen(false);
    storage->SetInt(drawn_file, file_number);
  }
  if (ImGui::TreeNodeEx("Contents", ImGuiTreeNodeFlags_None)) {
    probe_last_item("Contents", true, true);
    if (fonts().monospace != nullptr) ImGui::PushFont(fonts().monospace);
    // A record read from the multiplexer or a device's pairing answer can make the text megabytes long, and the
    // toolkit's field goes over all of its text each frame: it shows the first 64 KiB, ten times what a pairing
    // file holds ("Save to file…" writes all of it). The field is at most 260 points tall, so its lines are counted
    // only as far as they fill that.
    constexpr std::size_t shown_most = 64 * 1024;
    std::string cut;
    const std::string_view shown = shown_part(file.text, cut, shown_most);
    const std::string& field_text = shown.size() == file.text.size() ? file.text : cut;
    constexpr float max_height = 260.0f;
    const float line_height = ImGui::GetTextLineHeight();
    const std::size_t lines = line_count(field_text, static_cast<std::size_t>(max_height / line_height) + 1);
    const float height =
        std::min(max_height, static_cast<float>(lines) * line_height + ImGui::GetStyle().FramePadding.y * 2.0f + 4.0f);
    // Read-only: the field never writes into the buffer.
    ImGui::InputTextMultiline("##contents", const_cast<char*>(field_text.c_str()), field_text.size() + 1,
                              ImVec2(-1.0f, height), ImGuiInputTextFlags_ReadOnly);
    probe_last_item("##contents", true, false);
    if (fonts().monospace != nullptr) ImGui::PopFont();
    ImGui::TreePop();
  } else {
    probe_last_item("Contents", true, true);
  }
  return actions;
}

}  // namespace tallowick::ui
