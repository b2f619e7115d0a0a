// The Wi-Fi pairing dialog: what a Wi-Fi job is doing, and the six-digit code exchanged with the other device.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/app.h"
#include "ui/overloaded.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

namespace {

constexpr float content_width = 360.0f;
constexpr std::size_t code_length = 6;

bool is_complete_code(const std::string& code) {
  return code.size() == code_length &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void with_spinner() {
  space(6.0f);
  spinner(14.0f);
}

// Draws the dialog's contents; what the user asked for comes back through the two outputs.
void wireless_dialog_body(WirelessDialog& dialog, std::optional<std::string>& submitted, bool& cancel) {
  ImGui::Dummy(ImVec2(content_width, 0.0f));
  heading("Pair over Wi-Fi");
  std::visit(Overloaded{
                 [](const WirelessDialog::Offering& s) {
                   weak_text(
                       "Wireless pairing is only available on iOS 27 and later. On your device, go to Settings "
                       "\u2192 Privacy & Security \u2192 Developer Mode.");
                   space(10.0f);
                   text(fmt::format("This computer is offering to pair as \u201c{}\u201d.", s.host_name));
                   weak_text("Pick it on your device to start pairing.");
                   with_spinner();
                 },
                 [](const WirelessDialog::Connecting& s) {
                   text(fmt::format("Connecting to \u201c{}\u201d\u2026", s.device_name));
                   with_spinner();
                 },
                 [](const WirelessDialog::DeviceConnected&) {
                   text("A device connected. Waiting for a code\u2026");
                   with_spinner();
                 },
                 [&](WirelessDialog::EnterCode& s) {
                   text(fmt::format("This computer is pairing as \u201c{}\u201d.", s.host_name));
                   space(6.0f);
                   text("Enter the code shown on your Apple TV:");
                   space(6.0f);
                   text_field("##code", s.code, "", 120.0f, code_length, /*digits_only=*/true);
                   const bool complete = is_complete_code(s.code);
                   if (complete && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)))) {
                     submitted = s.code;
                   }
                   if (button("Pair", complete) && complete) submitted = s.code;
                 },
                 [](const WirelessDialog::Pairing&) {
                   text("Pairing with Apple TV\u2026");
                   with_spinner();
                 },
                 [](const WirelessDialog::ShowCode& s) {
                   text("Enter this code on your device:");
                   space(6.0f);
                   if (fonts().code != nullptr) ImGui::PushFont(fonts().code);
                   strong_text(s.code);
                   if (fonts().code != nullptr) ImGui::PopFont();
                 },
                 [](const WirelessDialog::Failed& s) { error_label(s.message); },
             },
             dialog.value);
  space(14.0f);
  const bool failed = std::holds_alternative<WirelessDialog::Failed>(dialog.value);
  if (button(failed ? "Close" : "Cancel")) cancel = true;
}

}  // namespace

void App::wireless_dialog() {
  constexpr const char* id = "wireless";
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (!dialog) {
    // Closed by a state change: take the modal down without drawing it again (an empty frame of it would stay on
    // screen while the window sleeps). It is the only popup open at this level.
    if (ImGui::IsPopupOpen(id)) ImGui::ClosePopupToLevel(0, true);
    return;
  }
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  std::optional<std::string> submitted;
  bool cancel = false;
  // The modal has no close button and ignores Escape and clicks on the backdrop: only its own buttons and the
  // backend's reports end it.
  if (ImGui::BeginPopupModal(id, nullptr, flags)) {
    // The backdrop darkens over a few frames; keep drawing until it is fully dimmed.
    if (ImGui::GetCurrentContext()->DimBgRatio < 1.0f) request_animation_frame();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + content_width);
    wireless_dialog_body(*dialog, submitted, cancel);
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
  }
  if (submitted) {
    submit_pairing_code(std::move(*submitted));
  } else if (cancel) {
    cancel_wireless_pairing();
  }
}

}  // namespace tallowick::ui
