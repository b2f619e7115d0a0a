// The panels on their own: what a click or an edit returns, with the state left as the test set it.
#include "ui/test_harness.h"

namespace uitest {
namespace {

// Checks the panels as a function from state to returned actions. A test writes the state, draws
// frames so the item probe knows where things are, sends input, and compares the returned actions
// with the expected list. PanelsOnly collects actions without applying them, so the state keeps
// its old values unless the test changes it. Items are looked up in the last drawn frame, so a
// state change must be followed by a frame before the new items can be clicked.
class PanelActions : public ::testing::Test {
 protected:
  // One listed and selected device, drawn.
  void show(const DeviceEntry& entry) {
    // The key comes first: view() looks up the device's state by it, so show() must run before
    // view() or hold_file().
    key = entry.key;
    panels.state.device_list = {entry};
    panels.state.selected = key;
    ui.frames(panels);
  }
  DeviceView& view() { return panels.state.device_view(key); }
  void hold_file() {
    view().held_file = OpState<ExportedPairingFile>::done(pairing_file());
    view().apps = OpState<std::vector<SupportedApp>>::done(std::vector<SupportedApp>{supported_app("Feather")});
    ui.frames(panels);
  }
  // Clicks the item and returns what the panels returned for it.
  UserActions click(std::string_view text) {
    // Drops what earlier frames returned, so the result holds only what the click's three frames
    // (move, press, release) gave. If the text was not drawn, the test fails inside ui.click and
    // this returns an empty list.
    panels.taken();
    ui.click(panels, text);
    return panels.taken();
  }

  PanelsOnly panels;
  Headless ui;
  std::string key;
};

TEST_F(PanelActions, TheTopBarReturnsItsClicksAndChangesNothing) {
  ui.frames(panels);
  EXPECT_EQ(click("Pair over Wi-Fi"), (UserActions{UserAction::OfferWirelessPairing{}}));
  EXPECT_EQ(click("Logs"), (UserActions{UserAction::ToggleLogs{}}));
  // Enough frames for the log panel to begin opening, had the click changed show_logs itself.
  ui.frames(panels, 10);
  EXPECT_FALSE(panels.state.show_logs);
  EXPECT_EQ(panels.layout.log_panel_openness, 0.0f);
}

TEST_F(PanelActions, ThePickerReturnsTheListedOrDiscoveredDevicePicked) {
  const DiscoveredDevice tv{"Bedroom", asio::ip::tcp::endpoint(asio::ip::make_address("10.1.1.5"), 49152)};
  panels.state.device_list = {usb("A", "Alpha"), usb("B", "Beta")};
  panels.state.discovered = {tv};
  ui.frames(panels);
  const std::pair<const char*, UserAction> cases[] = {
      {"Beta \u00b7 USB", UserAction::SelectDevice{"usb:B"}},
      {"Bedroom \u00b7 available to pair", UserAction::PairWirelessDevice{tv}},
  };
  for (const auto& [entry, action] : cases) {
    SCOPED_TRACE(entry);
    // The picker still reads "No device" on the second round, because the first pick was returned
    // but never applied.
    click("No device");
    ui.frames(panels, 2);
    EXPECT_EQ(click(entry), (UserActions{action}));
    EXPECT_FALSE(panels.state.selected);
    EXPECT_FALSE(panels.state.dialog);
  }
}

// Lists as long as they can be: the box draws only the rows in its view, and scrolls to the last.
TEST_F(PanelActions, AFullPickerDrawsTheRowsInViewAndScrollsToTheLast) {
  constexpr int each = 1024;
  for (int i = 0; i < each; ++i) {
    panels.state.device_list.push_back(usb(std::to_string(i), "Phone " + std::to_string(i)));
    panels.state.discovered.push_back(
        {"TV " + std::to_string(i), asio::ip::tcp::endpoint(asio::ip::make_address("10.1.1.5"), 49152)});
  }
  ui.frames(panels);
  click("No device");
  ui.frames(panels, 2);
  // Counts the device rows of the latest frame by their label endings, out of 2048 in the lists.
  auto rows = [&] {
    std::size_t drawn = 0;
    for (const ProbedItem& item : ui.items) {
      if (item.text.ends_with(" \u00b7 USB") || item.text.ends_with(" \u00b7 available to pair")) ++drawn;
    }
    return drawn;
  };
  const ProbedItem* first = ui.find("Phone 0 \u00b7 USB");
  ASSERT_NE(first, nullptr);
  EXPECT_LT(rows(), 40u);
  EXPECT_FALSE(ui.shows("TV 0 \u00b7 available to pair"));

  // The wheel scrolls what lies under the pointer. The position is read before the next frame,
  // which clears the items that `first` points into.
  ImGui::GetIO().MousePos = ImVec2((first->min.x + first->max.x) * 0.5f, (first->min.y + first->max.y) * 0.5f);
  ImGui::GetIO().MouseWheel = -100000.0f;
  ui.frame(panels);
  ImGui::GetIO().MouseWheel = 0.0f;
  ui.frames(panels, 2);
  EXPECT_LT(rows(), 40u);
  const std::string last = "TV " + std::to_string(each - 1) + " \u00b7 available to pair";
  const std::string before = "TV " + std::to_string(each - 2) + " \u00b7 available to pair";
  ASSERT_TRUE(ui.shows(last));
  ASSERT_TRUE(ui.shows(before));
  // The last two rows follow each other without overlapping, give or take a pixel.
  EXPECT_LT(ui.find(before)->max.y, ui.find(last)->min.y + 1.0f);
  // All these devices share one endpoint, so only the name, "TV 1023", proves that the right row
  // was picked.
  EXPECT_EQ(click(last), (UserActions{UserAction::PairWirelessDevice{panels.state.discovered.back()}}));
}

TEST_F(PanelActions, TheDevicePanelReturnsEachButtonsActionForItsDevice) {
  show(usb("A", "Phone"));
  EXPECT_EQ(click("Create"), (UserActions{UserAction::ObtainPairingFile{key}}));
  EXPECT_EQ(click("Lockdown"), (UserActions{UserAction::SetMode{key, PairingMode::Lockdown}}));
  EXPECT_TRUE(click("Remote pairing").empty());  // already the mode
  EXPECT_EQ(view().mode, PairingMode::Remote);
  EXPECT_TRUE(view().held_file.is_idle());
  // The returned request started nothing, so the test sets the running state by hand to get the
  // Cancel button.
  view().held_file = OpState<ExportedPairingFile>::running();
  ui.frames(panels);
  EXPECT_EQ(click("Cancel"), (UserActions{UserAction::CancelPairingFile{key}}));
  EXPECT_TRUE(view().held_file.is_running());

  hold_file();
  EXPECT_EQ(click("Validate"), (UserActions{UserAction::Validate{key}}));
  EXPECT_EQ(click("Feather"), (UserActions{UserAction::Install{key, supported_app("Feather")}}));
  EXPECT_TRUE(view().installs.empty());
}

TEST_F(PanelActions, SaveIsOnlyAskedForWhileDrawing) {
  show(usb("A", "Phone"));
  hold_file();
  // No save dialog exists here: drawing the panel can only return the request.
  EXPECT_EQ(click("Save to file\u2026"), (UserActions{UserAction::SaveToFile{key}}));
  EXPECT_FALSE(view().save_error);
}

TEST_F(PanelActions, EditsComeBackAsActionsWithTheWholeText) {
  show(usb("A", "Phone"));
  view().mode = PairingMode::Lockdown;
  view().device_ip = "10.0.";
  hold_file();
  click("##device_ip");
  ui.type(panels, "0.7");
  EXPECT_EQ(panels.taken(), (UserActions{UserAction::EditDeviceIp{key, "10.0.0.7"}}));
  EXPECT_EQ(view().device_ip, "10.0.");

  panels.state.dialog = WirelessDialog::EnterCode{"tallowick-9f8e7d", "12"};
  ui.frames(panels);
  click("##code");
  ui.type(panels, "3x4");
  // The code field drops the letter: "12" followed by "3x4" becomes "1234".
  EXPECT_EQ(panels.taken(), (UserActions{UserAction::EditPairingCode{"1234"}}));
}

TEST_F(PanelActions, EnterWithSixDigitsReturnsTheEditThenTheSubmission) {
  panels.state.dialog = WirelessDialog::EnterCode{"tallowick-9f8e7d", "12345"};
  ui.frames(panels);
  click("##code");
  // The last digit and Enter arrive before the same frame.
  ImGui::GetIO().AddInputCharactersUTF8("6");
  // Headless maps each key to its own index, so ImGuiKey_Enter can index KeysDown directly.
  ImGui::GetIO().KeysDown[ImGuiKey_Enter] = true;
  ui.frame(panels);
  ImGui::GetIO().KeysDown[ImGuiKey_Enter] = false;
  ui.frame(panels);
  // The submission holds all six digits although the state still has "12345", so it is built from
  // the edited text. The exact list also shows that releasing Enter adds nothing.
  EXPECT_EQ(panels.taken(),
            (UserActions{UserAction::EditPairingCode{"123456"}, UserAction::SubmitPairingCode{"123456"}}));
}

TEST_F(PanelActions, TheDialogsButtonReturnsTheCancel) {
  const WirelessDialog states[] = {WirelessDialog::Offering{"tallowick-9f8e7d"}, WirelessDialog::Failed{"failed"}};
  for (const WirelessDialog& state : states) {
    panels.state.dialog = state;
    ui.frames(panels);
    const bool failed = std::holds_alternative<WirelessDialog::Failed>(state.value);
    EXPECT_EQ(click(failed ? "Close" : "Cancel"), (UserActions{UserAction::CancelWirelessPairing{}}));
    // The dialog stays as it was: closing it is left to whoever applies the action.
    EXPECT_EQ(panels.state.dialog, state);
  }
}

}  // namespace
}  // namespace uitest
