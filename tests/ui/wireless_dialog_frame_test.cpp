// The Wi-Fi pairing dialog drawn headless: each state's texts, the code field, and how the dialog ends.
#include <functional>

#include <imgui_internal.h>

#include "ui/test_harness.h"

namespace uitest {
namespace {

using Command = BackendCommand;
using Event = FrontendEvent;

// GoogleTest builds a new fixture for each TEST_F, so no test sees the dialog state or sent
// commands of another. The table-driven tests go further and make their own Harness per row, while
// the one Headless serves all rows.
class WifiDialog : public ::testing::Test {
 protected:
  // Sets the state directly instead of going through a backend event, then draws it, so the
  // widgets exist by the time a test looks for or clicks them.
  void open(WirelessDialog state) {
    h.app->state.dialog = std::move(state);
    ui.frames(*h.app);
  }
  // Only valid while the dialog is open in EnterCode: std::get throws if another state is held,
  // for example after a submit has moved it on to Pairing.
  const std::string& code() { return std::get<WirelessDialog::EnterCode>(h.app->state.dialog->value).code; }
  // Whether the last frame drew the modal window at all (also as an empty frame).
  static bool modal_drawn() {
    // ImGui keeps a window's record after it stops being drawn, so finding it by name is not
    // enough. Active is true only if the window was begun in the latest frame.
    const ImGuiWindow* window = ImGui::FindWindowByName("wireless");
    return window != nullptr && window->Active;
  }

  Harness h;
  Headless ui;
};

TEST_F(WifiDialog, EachStateShowsItsTexts) {
  struct Case {
    WirelessDialog state;
    std::vector<std::string> texts;
    bool spinner;
    // The label of the button that ends the dialog: "Close" once pairing has failed, "Cancel" in
    // the other states.
    const char* button;
  };
  const Case cases[] = {
      {WirelessDialog::Offering{"tallowick-9f8e7d"},
       {"Wireless pairing is only available on iOS 27 and later. On your device, go to Settings \u2192 Privacy & "
        "Security \u2192 Developer Mode.",
        "This computer is offering to pair as \u201ctallowick-9f8e7d\u201d.",
        "Pick it on your device to start pairing."},
       true,
       "Cancel"},
      {WirelessDialog::Connecting{"Bedroom"}, {"Connecting to \u201cBedroom\u201d\u2026"}, true, "Cancel"},
      {WirelessDialog::DeviceConnected{}, {"A device connected. Waiting for a code\u2026"}, true, "Cancel"},
      {WirelessDialog::EnterCode{"tallowick-9f8e7d", ""},
       {"This computer is pairing as \u201ctallowick-9f8e7d\u201d.", "Enter the code shown on your Apple TV:", "Pair"},
       false,
       "Cancel"},
      {WirelessDialog::Pairing{}, {"Pairing with Apple TV\u2026"}, true, "Cancel"},
      {WirelessDialog::ShowCode{"504231"}, {"Enter this code on your device:", "504231"}, false, "Cancel"},
      {WirelessDialog::Failed{"pair-setup failed: wrong code"}, {"pair-setup failed: wrong code"}, false, "Close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.front());
    // With a new app per row, nothing from the previous row's dialog can satisfy this row's
    // expectations.
    Harness fresh;
    fresh.app->state.dialog = c.state;
    ui.frames(*fresh.app);
    EXPECT_TRUE(ui.shows("Pair over Wi-Fi"));
    for (const auto& text : c.texts) EXPECT_TRUE(ui.shows(text)) << text;
    // Compared with the flag rather than just expected, so a spinner drawn in a state that should
    // have none, such as ShowCode, fails too.
    EXPECT_EQ(ui.shows(spinner_probe_text), c.spinner);
    EXPECT_TRUE(ui.shows(c.button));
  }
}

TEST_F(WifiDialog, FailureIsInTheErrorColourAndCloseSendsCancel) {
  open(WirelessDialog::Failed{"no device answered"});
  EXPECT_TRUE(same_colour(ui.find("no device answered")->colour, theme_colours().error));
  ui.click(*h.app, "Close");
  EXPECT_FALSE(h.app->state.dialog);
  // Comparing the whole vector also proves that nothing else was sent. Close sends the same
  // command as Cancel, even though the attempt has already failed.
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::CancelWirelessPairing{}});
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("no device answered"));
}

TEST_F(WifiDialog, TheCodeFieldKeepsOnlyDigitsAndAtMostSix) {
  open(WirelessDialog::EnterCode{"tallowick-9f8e7d", ""});
  ui.click(*h.app, "##code");
  // The letter and the dash are dropped as they are typed, so "1a2-" leaves "12"; adding "345"
  // then gives five digits, one short of a full code.
  ui.type(*h.app, "1a2-");
  EXPECT_EQ(code(), "12");
  ui.type(*h.app, "345");
  EXPECT_EQ(code(), "12345");
  // The button was last drawn before the typing was complete, so draw again before reading whether
  // it is enabled.
  ui.frames(*h.app);
  EXPECT_FALSE(ui.find("Pair")->enabled);
  ui.press_key(*h.app, ImGuiKey_Enter);  // five digits: Enter only leaves the field
  EXPECT_TRUE(h.sent().empty());
  ui.click(*h.app, "##code");
  ui.type(*h.app, "67");
  EXPECT_EQ(code(), "123456");  // a seventh character is not taken
  ui.frames(*h.app);
  EXPECT_TRUE(ui.find("Pair")->enabled);
  ui.click(*h.app, "Pair");
  // The click alone moves the dialog on to Pairing; no backend event has been delivered here.
  EXPECT_EQ(h.app->state.dialog, WirelessDialog(WirelessDialog::Pairing{}));
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SubmitPairingCode{"123456"}});
}

TEST_F(WifiDialog, TheCodeCanBeTypedAtOnceWithoutAClickIntoTheField) {
  struct Case {
    const char* name;
    // The two rows differ in whether the modal is already open when the code field first appears,
    // since the field must take the keyboard in both cases.
    std::optional<WirelessDialog> before;  // what the dialog showed before it asked for the code
  };
  const Case cases[] = {
      {"opened asking for the code", std::nullopt},
      {"after connecting", WirelessDialog::Connecting{"Bedroom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    if (c.before) {
      fresh.app->state.dialog = *c.before;
      ui.frames(*fresh.app);
    }
    fresh.deliver(Event::Wireless{WirelessStatus::EnterCode{"tallowick-9f8e7d"}});
    ui.frames(*fresh.app);
    ui.type(*fresh.app, "654321");
    ui.press_key(*fresh.app, ImGuiKey_Enter);
    EXPECT_EQ(fresh.sent(), std::vector<Command>{Command::SubmitPairingCode{"654321"}});
  }
}

// Enter before the sixth digit, Escape, or a click beside the field: the digits typed next still go into the code.
TEST_F(WifiDialog, TheCodeFieldKeepsTheKeyboardUntilTheCodeIsIn) {
  struct Case {
    const char* name;
    // Gets the app as an argument because each row runs against its own Harness, which does not
    // exist yet when the table is built.
    std::function<void(Headless&, App&)> between;
  };
  const Case cases[] = {
      {"Enter with three digits", [](Headless& ui, App& app) { ui.press_key(app, ImGuiKey_Enter); }},
      {"Escape", [](Headless& ui, App& app) { ui.press_key(app, ImGuiKey_Escape); }},
      {"a click on the dialog's text",
       [](Headless& ui, App& app) { ui.click(app, "Enter the code shown on your Apple TV:"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.deliver(Event::Wireless{WirelessStatus::EnterCode{"tallowick-9f8e7d"}});
    ui.frames(*fresh.app);
    ui.type(*fresh.app, "111");
    c.between(ui, *fresh.app);
    ui.frames(*fresh.app);
    // Escape in an ImGui text field normally restores the text it had on activation, which would
    // lose these digits.
    EXPECT_EQ(std::get<WirelessDialog::EnterCode>(fresh.app->state.dialog->value).code, "111");
    ui.type(*fresh.app, "617");
    ui.press_key(*fresh.app, ImGuiKey_Enter);
    // The later digits must be appended: had regaining the keyboard selected the old text, "617"
    // would have replaced "111" and left only three digits.
    EXPECT_EQ(fresh.sent(), std::vector<Command>{Command::SubmitPairingCode{"111617"}});
  }
}

TEST_F(WifiDialog, EnterWithSixDigitsSubmits) {
  open(WirelessDialog::EnterCode{"tallowick-9f8e7d", ""});
  ui.click(*h.app, "##code");
  ui.type(*h.app, "654321");
  ui.press_key(*h.app, ImGuiKey_Enter);
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SubmitPairingCode{"654321"}});
  // The submit changes the state after the old one was drawn, so the Pairing text needs another
  // frame to show.
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Pairing with Apple TV\u2026"));
}

TEST_F(WifiDialog, OnlyItsButtonsAndTheBackendEndIt) {
  open(WirelessDialog::Offering{"tallowick-9f8e7d"});
  // Neither Escape nor a click outside may close the dialog, as that would leave the backend's job
  // running with nothing on screen to cancel it.
  ui.press_key(*h.app, ImGuiKey_Escape);
  ui.click_at(*h.app, ImVec2(5.0f, 600.0f));  // on the backdrop
  ui.frames(*h.app);
  EXPECT_TRUE(h.app->state.dialog);
  EXPECT_TRUE(ui.shows("Pick it on your device to start pairing."));
  // The backdrop takes the clicks meant for the window behind it.
  ui.click(*h.app, "Logs");
  EXPECT_FALSE(h.app->state.show_logs);

  ui.click(*h.app, "Cancel");
  EXPECT_FALSE(h.app->state.dialog);  // closed at once, before the backend has stopped the job
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::CancelWirelessPairing{}});
  // A single frame on purpose: running several could hide a modal that lingers for one frame after
  // closing.
  ui.frame(*h.app);
  EXPECT_FALSE(modal_drawn());  // the next frame no longer draws it, not even empty
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Pick it on your device to start pairing."));
  // The same click that had no effect earlier now works, which shows that it was the modal that
  // blocked it.
  ui.click(*h.app, "Logs");
  EXPECT_TRUE(h.app->state.show_logs);
}

TEST_F(WifiDialog, AFailureArrivingWhileClosedOpensIt) {
  // Draw first with no dialog set, so the failure reaches an app that is already running with the
  // dialog closed.
  ui.frames(*h.app);
  h.deliver(Event::Wireless{WirelessStatus::Failed{"the job ended"}});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("the job ended"));
  EXPECT_TRUE(ui.shows("Close"));
}

TEST_F(WifiDialog, PairedClosesItAndShowsTheNewDevicesFile) {
  open(WirelessDialog::Pairing{});
  // All three events wait in the queue, so the single frame below has to take in the device, its
  // file and the Paired status together. The file and the status are tied by the same id,
  // "rp:TV1".
  h.queue(Event::Devices{{paired("TV1", "Living Room")}});
  h.queue(Event::PairingFileReady{"rp:TV1", pairing_file()});
  h.queue(Event::Wireless{WirelessStatus::Paired{"rp:TV1"}});
  ui.frame(*h.app);
  EXPECT_FALSE(modal_drawn());
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Pairing with Apple TV\u2026"));
  EXPECT_TRUE(ui.shows("Living Room \u00b7 paired over Wi-Fi"));
  EXPECT_TRUE(ui.shows("Load"));
  EXPECT_TRUE(ui.shows("Save to file\u2026"));
}

}  // namespace
}  // namespace uitest
