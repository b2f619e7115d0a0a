// The Wi-Fi pairing dialog: what a Wi-Fi job is doing, and the six-digit code exchanged with the other device.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "platform/core/overloaded.h"
#include "ui/panels.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

using platform::core::Overloaded;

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

// Whether this frame shows the dialog's state for the first time: the modal just opened or its state changed.
bool state_is_new(const WirelessDialog& dialog) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("##shown_state");
  const int shown = static_cast<int>(dialog.value.index());
  const bool is_new = ImGui::IsWindowAppearing() || storage->GetInt(key, -1) != shown;
  storage->SetInt(key, shown);
  return is_new;
}

// Draws the dialog's contents.
UserActions wireless_dialog_body(const WirelessDialog& dialog) {
  UserActions actions;
  const bool new_state = state_is_new(dialog);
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
                 [&](const WirelessDialog::EnterCode& s) {
                   text(fmt::format("This computer is pairing as \u201c{}\u201d.", s.host_name));
                   space(6.0f);
                   text("Enter the code shown on your Apple TV:");
                   space(6.0f);
                   std::string code = s.code;
                   // The code can be typed at once, without a click into the field first, and the field keeps
                   // the keyboard: Enter before the sixth digit, Escape or a click beside it would leave the
                   // digits typed next with no field to go to.
                   if (new_state || !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
                   const bool edited = text_field("##code", code, "", 120.0f, code_length, /*digits_only=*/true);
                   // Escape takes the field back to where it started; here it closes nothing and takes nothing.
                   if (edited && !ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
                     actions.push_back(UserAction::EditPairingCode{code});
                   }
                   const bool complete = is_complete_code(code);
                   const bool entered = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
                   const bool clicked = button("Pair", complete);
                   if (complete && (entered || clicked)) actions.push_back(UserAction::SubmitPairingCode{code});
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
  // A code submitted in the same frame wins over the cancel.
  const bool submitted =
      !actions.empty() && std::holds_alternative<UserAction::SubmitPairingCode>(actions.back().value);
  if (button(failed ? "Close" : "Cancel") && !submitted) actions.push_back(UserAction::CancelWirelessPairing{});
  return actions;
}

}  // namespace

UserActions wireless_dialog(const std::optional<WirelessDialog>& dialog) {
  constexpr const char* id = "wireless";
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (!dialog) {
    // Closed by a state change: take the modal down without drawing it again (an empty frame of it would stay on
    // screen while the window sleeps). It is the only popup open at this level.
    if (ImGui::IsPopupOpen(id)) ImGui::ClosePopupToLevel(0, true);
    return {};
  }
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  UserActions actions;
  // The modal has no close button and ignores Escape and clicks on the backdrop: only its own buttons and the
  // backend's reports end it.
  if (ImGui::BeginPopupModal(id, nullptr, flags)) {
    // The backdrop darkens over a few frames; keep drawing until it is fully dimmed.
    if (ImGui::GetCurrentContext()->DimBgRatio < 1.0f) request_animation_frame();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + content_width);
    actions = wireless_dialog_body(*dialog);
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
  }
  return actions;
}

}  // namespace tallowick::ui
