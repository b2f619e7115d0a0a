// The window's model and the commands its operations send, as plain logic on the two channels.
#include <functional>

#include "logging/log_buffer.h"
#include "ui/test_harness.h"

namespace uitest {
namespace {

using Command = BackendCommand;

// The first click sends one command and the repeat sends none, as usb:A is selected by then.
// h.sent() hands over the queued commands and empties the queue, so each check sees what was sent
// since the last one: the second finds the command for usb:B alone.
TEST(AppState, SelectingSendsOnceAndAgainOnlyForAnotherDevice) {
  Harness h;
  // The list is written straight into the state instead of being delivered as an event, so no
  // automatic selection runs and the commands counted below come from the clicks.
  h.app->state.device_list = {usb("A", "Alpha"), usb("B", "Beta")};
  h.app->apply(UserAction::SelectDevice{"usb:A"});
  h.app->apply(UserAction::SelectDevice{"usb:A"});
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SelectDevice{"usb:A"}});
  h.app->apply(UserAction::SelectDevice{"usb:B"});
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SelectDevice{"usb:B"}});
  EXPECT_EQ(h.app->state.selected, "usb:B");
  // Selection never marks the device information or the rows running.
  EXPECT_TRUE(h.app->state.device_view("usb:B").info.is_idle());
  EXPECT_TRUE(h.app->state.device_view("usb:B").row(StatusRow::DeveloperMode).is_idle());
}

TEST(AppState, SelectingADevicePairedOverWifiForcesRemoteModeAndKeepsItsFile) {
  Harness h;
  h.app->state.device_list = {paired("X", "TV")};
  // This reference is held across apply, so the checks below also rely on selecting a device
  // leaving its view where it is.
  DeviceView& view = h.app->state.device_view("rp:X");
  // A new view starts in Remote, so the other mode has to be set first; without this line the test
  // would pass with nothing forced.
  view.mode = PairingMode::Lockdown;
  // When the user changes the mode, the held file is dropped (see the mode change tests below).
  // The change forced by a selection must not do the same, hence a file to lose.
  view.held_file = OpState<ExportedPairingFile>::done(pairing_file());
  h.app->apply(UserAction::SelectDevice{"rp:X"});
  EXPECT_EQ(view.mode, PairingMode::Remote);
  EXPECT_NE(view.held_file.done(), nullptr);
  // A USB device keeps whatever mode its view has.
  h.app->state.device_list.push_back(usb("U", "Phone"));
  // Lockdown again because it is not the default: a selection that reset the mode would show.
  h.app->state.device_view("usb:U").mode = PairingMode::Lockdown;
  h.app->apply(UserAction::SelectDevice{"usb:U"});
  EXPECT_EQ(h.app->state.device_view("usb:U").mode, PairingMode::Lockdown);
}

// The dialog is moved by the user's actions alone; no backend event is delivered. It is checked
// after each action, while the commands are compared in one go at the end, so their order counts
// as well.
TEST(AppState, WifiDialogOperations) {
  Harness h;
  const DiscoveredDevice tv{"Living Room", asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.9"), 49152)};
  // Starts from an earlier failure still on show, which the new attempt has to replace.
  h.app->state.dialog = WirelessDialog::Failed{"old"};
  h.app->apply(UserAction::PairWirelessDevice{tv});
  EXPECT_EQ(h.app->state.dialog, WirelessDialog(WirelessDialog::Connecting{"Living Room"}));
  h.app->apply(UserAction::SubmitPairingCode{"123456"});
  EXPECT_EQ(h.app->state.dialog, WirelessDialog(WirelessDialog::Pairing{}));
  h.app->apply(UserAction::CancelWirelessPairing{});
  EXPECT_FALSE(h.app->state.dialog.has_value());  // closed at once, before the backend has done anything
  h.app->apply(UserAction::OfferWirelessPairing{});
  EXPECT_FALSE(h.app->state.dialog.has_value());  // opens only when the backend reports the offer
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::PairWirelessDevice{tv}, Command::SubmitPairingCode{"123456"},
                                            Command::CancelWirelessPairing{}, Command::OfferWirelessPairing{}}));
}

// A view with every field set, to see what each action clears.
DeviceView& filled_view(Harness& h, const std::string& key) {
  // The key need not be in the device list to get a view. The reference returned points into the
  // harness's state, so it must not be used after h is gone.
  DeviceView& view = h.app->state.device_view(key);
  view.apps = OpState<std::vector<SupportedApp>>::done(std::vector<SupportedApp>{supported_app("Feather")});
  view.device_ip = "10.0.0.2";
  view.progress = "Trust this computer on your device";
  view.save_error = "Permission denied";
  view.info = OpState<DeviceInfo>::done(DeviceInfo{"iPhone14,2", "17.0 (21A329)", "0000-1111"});
  view.row(StatusRow::DeveloperMode) = OpState<bool>::done(true);
  view.held_file = OpState<ExportedPairingFile>::done(pairing_file());
  // The empty braces make a result without an error, so this is a finished, successful validation.
  view.validation = OpState<void>::done({});
  // Installs are keyed by bundle id, not by name; this is the id that supported_app("Feather")
  // carries, as the events tests also expect.
  view.installs["com.example.Feather"] = OpState<void>::done({});
  view.has_stored_record = true;
  return view;
}

// These fields describe the device and not the pairing file, so a mode change, a new request and a
// cancel each have to leave them alone. The values are those set in filled_view; change them in
// both places together.
void expect_device_facts_kept(const DeviceView& view) {
  EXPECT_EQ(view.device_ip, "10.0.0.2");
  EXPECT_NE(view.info.done(), nullptr);
  EXPECT_EQ(view.row(StatusRow::DeveloperMode), OpState<bool>::done(true));
  EXPECT_TRUE(view.has_stored_record);
}

// The counterpart of ModeChangeWhileAFileIsMadeCancelsIt: here the file is finished, so the change
// has no request to call off and the backend hears nothing.
TEST(DeviceActions, ModeChangeClearsPairingStateAndAppsWithoutACommand) {
  Harness h;
  DeviceView& view = filled_view(h, "usb:A");
  // The filled view is still in its starting mode, Remote, so this is a real change.
  h.app->apply(UserAction::SetMode{"usb:A", PairingMode::Lockdown});
  EXPECT_EQ(view.mode, PairingMode::Lockdown);
  EXPECT_TRUE(view.held_file.is_idle());
  EXPECT_TRUE(view.validation.is_idle());
  EXPECT_TRUE(view.apps.is_idle());
  EXPECT_FALSE(view.progress);
  EXPECT_FALSE(view.save_error);
  EXPECT_TRUE(view.installs.empty());
  expect_device_facts_kept(view);
  EXPECT_TRUE(h.sent().empty());
}

// The app list is asked for by mode, and the mode stays the same here, so the list outlives the
// old file. A mode change drops it, as the test above checks.
TEST(DeviceActions, ObtainingAFileClearsPairingStateButKeepsTheAppList) {
  Harness h;
  DeviceView& view = filled_view(h, "usb:A");
  view.mode = PairingMode::Lockdown;
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  EXPECT_TRUE(view.held_file.is_running());
  EXPECT_TRUE(view.validation.is_idle());
  EXPECT_FALSE(view.progress);
  EXPECT_FALSE(view.save_error);
  EXPECT_TRUE(view.installs.empty());
  EXPECT_NE(view.apps.done(), nullptr);
  expect_device_facts_kept(view);
  // The last value is the number of the request, 1 for the first one in a harness. The answer
  // brings it back, and that is how the window tells a current answer from a late one.
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ObtainPairingFile{"usb:A", PairingMode::Lockdown, 1}}));
}

TEST(DeviceActions, CancelEndsTheRequestInTheWindowAtOnceAndAsksTheBackendToo) {
  Harness h;
  DeviceView& view = filled_view(h, "usb:A");
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  // Obtaining the file cleared the line set by filled_view, so one is put back, as if the device
  // were being asked; "Cancelled" then has something to replace.
  view.progress = "Trust this computer on your device";
  // Takes the obtain command out of the queue, so that the last check sees the cancel alone.
  h.sent();
  h.app->apply(UserAction::CancelPairingFile{"usb:A"});
  EXPECT_TRUE(view.held_file.is_idle());
  EXPECT_EQ(view.progress, "Cancelled");
  EXPECT_NE(view.apps.done(), nullptr);
  expect_device_facts_kept(view);
  // Named, so that the backend lets go of its file if it answered before the cancel came.
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::CancelPairingFile{"usb:A", 1}}));
}

TEST(DeviceActions, ModeChangeWhileAFileIsMadeCancelsIt) {
  // The file under way is of the old mode; arriving later, it would be shown under the new one.
  Harness h;
  DeviceView& view = h.app->state.device_view("usb:A");
  // Set before the request, so that switching to Remote below is a change; a view already in
  // Remote would have nothing to cancel.
  view.mode = PairingMode::Lockdown;
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  h.sent();
  h.app->apply(UserAction::SetMode{"usb:A", PairingMode::Remote});
  EXPECT_TRUE(view.held_file.is_idle());
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::CancelPairingFile{"usb:A", 1}}));
}

TEST(DeviceActions, AnAnswerToARequestNoLongerAwaitedIsNotShown) {
  // The backend may have answered just before it read the cancel or the new request: the answer is on its way.
  using Event = FrontendEvent;
  struct Case {
    const char* name;
    std::function<void(Harness&)> after_request;  // what the user does while request 1 is under way
    // The line left after the late answers: a cancel leaves its own word, a mode change leaves no
    // line.
    std::optional<std::string> progress;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Harness& h) { h.app->apply(UserAction::CancelPairingFile{"usb:A"}); }, "Cancelled"},
      {"mode changed",
       [](Harness& h) {
         h.app->apply(UserAction::SetMode{"usb:A", PairingMode::Remote});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    DeviceView& view = h.app->state.device_view("usb:A");
    view.mode = PairingMode::Lockdown;
    h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
    // Either way request 1 stops being awaited and a cancel is sent for it; the next line takes
    // both commands out of the queue.
    c.after_request(h);
    h.sent();
    // Both kinds of late answer are tried, since each could do its own harm: a file would be shown
    // and have the app list asked for, an error would be shown as the outcome of something the
    // user had ended.
    h.deliver(Event::PairingFileReady{"usb:A", pairing_file("late.plist"), 1});
    h.deliver(Event::PairingFileReady{"usb:A", std::unexpected(std::string("late failure")), 1});
    EXPECT_TRUE(view.held_file.is_idle());
    EXPECT_EQ(view.progress, c.progress);
    EXPECT_TRUE(h.sent().empty());  // nothing asked on behalf of a file not shown
  }
}

// Walks through obtain, cancel, obtain. A cancelled number is not given out again, so the second
// request is 2 and an answer numbered 1 can be told from its own.
TEST(DeviceActions, OnlyTheAnswerToTheLatestRequestIsShown) {
  using Event = FrontendEvent;
  Harness h;
  DeviceView& view = h.app->state.device_view("usb:A");
  view.mode = PairingMode::Lockdown;
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  h.app->apply(UserAction::CancelPairingFile{"usb:A"});
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ObtainPairingFile{"usb:A", PairingMode::Lockdown, 1},
                                            Command::CancelPairingFile{"usb:A", 1},
                                            Command::ObtainPairingFile{"usb:A", PairingMode::Lockdown, 2}}));
  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("first.plist"), 1});
  // Answer 1 came while 2 was awaited. Had it been taken, the wait would have ended with the file
  // of the cancelled request.
  EXPECT_TRUE(view.held_file.is_running());
  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("second.plist"), 2});
  // Stops the test here if nothing is done, because the next line dereferences the pointer.
  ASSERT_NE(view.held_file.done(), nullptr);
  EXPECT_EQ(view.held_file.done()->value().file_name, "second.plist");
  // Answered once; a repeat of the same number is not awaited any more.
  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("again.plist"), 2});
  EXPECT_EQ(view.held_file.done()->value().file_name, "second.plist");
  // A file a Wi-Fi pairing made answers no request and is shown whenever it comes.
  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("wifi.plist")});
  EXPECT_EQ(view.held_file.done()->value().file_name, "wifi.plist");
}

TEST(DeviceActions, ValidateReadsTheAddressFieldInEveryMode) {
  struct Case {
    std::string typed;
    // Three outcomes in one field: an address expected in the command, a command without an
    // address, or a refusal in the window. The "!" can stand for the last because it is no address
    // itself.
    std::optional<std::string> sent_ip;  // nullopt: no address; "!": nothing sent, "Not an IP address"
    PairingMode mode = PairingMode::Lockdown;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"192.168.1.20", "192.168.1.20"},
      {"  10.0.0.7\n", "10.0.0.7"},
      {"\u00a010.0.0.8\u3000", "10.0.0.8"},  // no-break and ideographic spaces are white space too
      {"\u00a0\u2003", std::nullopt},
      {"fe80::1c2:3ff:fe45:6789", "fe80::1c2:3ff:fe45:6789"},
      {"::1", "::1"},
      {"10.0.0.256", "!"},
      {"10.0.0", "!"},
      {"phone.local", "!"},
      {"fe80::1%eth0", "!"},
      {"1.2.3.4 5", "!"},
      // Remote mode hides the field, but what was left in it from lockdown mode still counts.
      {"", std::nullopt, PairingMode::Remote},
      {"left over from lockdown mode", "!", PairingMode::Remote},
      {"127.0.0.256", "!", PairingMode::Remote},
      {" 127.0.0.2 ", "127.0.0.2", PairingMode::Remote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A fresh harness for each row, so no command or view is carried over from the row before.
    Harness h;
    DeviceView& view = h.app->state.device_view("usb:A");
    view.mode = c.mode;
    view.device_ip = c.typed;
    h.app->apply(UserAction::Validate{"usb:A"});
    // An empty optional compares unequal to "!", so rows that expect no address go on to the
    // sending branch.
    if (c.sent_ip == "!") {
      ASSERT_NE(view.validation.done(), nullptr);
      // A refusal has the form of a finished validation with an error, the same form in which a
      // failure reported by the backend is kept.
      EXPECT_EQ(*view.validation.done(), std::unexpected(std::string("Not an IP address")));
      EXPECT_TRUE(h.sent().empty());
      continue;
    }
    EXPECT_TRUE(view.validation.is_running());
    std::optional<asio::ip::address> ip;
    if (c.sent_ip) ip = asio::ip::make_address(*c.sent_ip);
    EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ValidatePairingFile{"usb:A", ip}}));
    EXPECT_EQ(view.device_ip, c.typed);  // the field keeps what was typed
  }
}

TEST(DeviceActions, EveryInstallClickSendsARequest) {
  Harness h;
  const SupportedApp app = supported_app("Feather");
  h.app->apply(UserAction::Install{"usb:A", app});
  // Puts a failure in by hand, as if the first request had been answered. The second click then
  // starts from a finished state and has to bring it back to running.
  h.app->state.device_view("usb:A").installs[app.bundle_id] =
      OpState<void>::done(std::unexpected(std::string("failed")));
  h.app->apply(UserAction::Install{"usb:A", app});
  EXPECT_TRUE(h.app->state.device_view("usb:A").installs[app.bundle_id].is_running());
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::InstallPairingFile{"usb:A", app},
                                            Command::InstallPairingFile{"usb:A", app}}));
}

TEST(AppState, TogglingLogsAndEditingSendNothing) {
  Harness h;
  h.app->apply(UserAction::ToggleLogs{});
  EXPECT_TRUE(h.app->state.show_logs);
  h.app->apply(UserAction::ToggleLogs{});
  EXPECT_FALSE(h.app->state.show_logs);
  // No device is listed here; the edit still lands in the view for its key.
  h.app->apply(UserAction::EditDeviceIp{"usb:A", "10.0.0.9"});
  EXPECT_EQ(h.app->state.device_view("usb:A").device_ip, "10.0.0.9");
  EXPECT_TRUE(h.sent().empty());
}

TEST(AppState, LogLinesWakeTheWindowOnlyWhileTheLogPanelShowsThem) {
  Harness h;
  auto buffer = std::make_shared<tallowick::logging::LogBuffer>();
  int wakes = 0;
  buffer->set_wake([&] { ++wakes; }, std::chrono::milliseconds(0));
  buffer->set_watched(false);  // as the window starts: the panel is closed
  h.app->state.log_buffer = buffer;
  // The count is read right after each push, so the wake has to be called before push returns.
  const auto line = [&] { buffer->push({platform::log::Level::Info, "tallowick::test", "a line"}); };
  line();
  EXPECT_EQ(wakes, 0);
  // The buffer was set as unwatched above, so the wake expected next depends on this toggle
  // telling the buffer that it is watched again.
  h.app->apply(UserAction::ToggleLogs{});
  line();
  EXPECT_EQ(wakes, 1);
  h.app->apply(UserAction::ToggleLogs{});
  line();
  // Still 1: closing the panel has to switch the wakes off again, not just hide the lines.
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(h.app->log_look_by());
}

TEST(AppState, ACodeEditOnlyLandsWhileTheDialogAsksForTheCode) {
  struct Case {
    // An empty optional stands for a closed dialog, which an edit must not open.
    std::optional<WirelessDialog> before;
    std::optional<WirelessDialog> after;
  };
  // The backend may have moved the dialog on between drawing the field and applying the edit.
  const Case cases[] = {
      {WirelessDialog::EnterCode{"host", "12"}, WirelessDialog::EnterCode{"host", "123"}},
      {WirelessDialog::Pairing{}, WirelessDialog::Pairing{}},
      {WirelessDialog::Failed{"gone"}, WirelessDialog::Failed{"gone"}},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app->state.dialog = c.before;
    // The edit carries the whole text of the field, not the digit added: "12" becomes "123", and
    // the host name stays.
    h.app->apply(UserAction::EditPairingCode{"123"});
    EXPECT_EQ(h.app->state.dialog, c.after);
    EXPECT_TRUE(h.sent().empty());
  }
}

TEST(AppState, SavingWithoutAHeldFileAsksNoPath) {
  // The three states without a file to save: not asked for, under way, and failed. The last one is
  // done as well, so a check that the request has finished is not enough; the result must hold a
  // file.
  const OpState<ExportedPairingFile> states[] = {
      OpState<ExportedPairingFile>::idle(), OpState<ExportedPairingFile>::running(),
      OpState<ExportedPairingFile>::done(std::unexpected(std::string("pair-setup failed")))};
  for (const auto& held : states) {
    Harness h;
    // The path the file dialog would give if it were asked. With an answer ready, a save that
    // wrongly went ahead could write this file, which the check after the loop looks for.
    h.dialog_answer = std::filesystem::temp_directory_path() / "never-written.plist";
    h.app->state.device_view("usb:A").held_file = held;
    h.app->apply(UserAction::SaveToFile{"usb:A"});
    EXPECT_TRUE(h.dialog_calls.empty());
    EXPECT_FALSE(h.app->state.device_view("usb:A").save_error);
  }
  // The name is fixed, so a file of that name already in the temporary directory would fail this
  // check too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "never-written.plist"));
}

TEST(AppStateDeathTest, AGoneBackendStopsTheProgramOnTheNextCommand) {
  // In this style the death test's child runs the test program afresh instead of going on from a
  // fork, so threads in the parent cannot upset it. The child repeats the body from the top,
  // including the lines before EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h;
  h.close_backend();
  // The text is matched against what the dying child writes to standard error, so rewording the
  // message breaks this test.
  EXPECT_DEATH(h.app->apply(UserAction::OfferWirelessPairing{}), "backend command channel stopped");
}

}  // namespace
}  // namespace uitest
