// Folding the backend's events into the model: tables of events in, state and commands out.
#include "ui/test_harness.h"

namespace uitest {
namespace {

using Command = BackendCommand;
using Event = FrontendEvent;

// queue leaves an event in the channel, while deliver also has it applied. Four events are queued
// here and applied by a single call, so that call has to go on until the channel is empty.
TEST(ApplyEvents, ABurstIsAppliedInOrderBeforeTheNextFrame) {
  Harness h;
  h.queue(Event::PairingProgress{"usb:A", "Tap \u201cTrust\u201d on your device if it asks"});
  h.queue(Event::PairingProgress{"usb:A", "second line"});
  h.queue(Event::DeviceStatus{"usb:A", StatusRow::DeveloperImage, false});
  h.queue(Event::DeviceStatus{"usb:A", StatusRow::DeveloperImage, true});
  h.app->apply_events();
  const DeviceView& view = h.app->state.device_view("usb:A");
  EXPECT_EQ(view.progress, "second line");
  EXPECT_EQ(view.row(StatusRow::DeveloperImage), OpState<bool>::done(true));  // the later value wins
}

TEST(ApplyEvents, AppliedEventsAskForFurtherFramesAnEmptyDrainDoesNot) {
  Harness h;
  // Reading the flag also clears it. It lives outside the harness, so a request left from before
  // could otherwise be taken for one made by this test.
  take_animation_request();
  h.app->apply_events();
  EXPECT_FALSE(take_animation_request());  // an idle window keeps sleeping
  h.deliver(Event::Wireless{WirelessStatus::Failed{"this operation is not available in this build"}});
  EXPECT_TRUE(take_animation_request());  // the dialog it opens is drawn without waiting for input
}

// A device is selected for the user when it is the one device listed and the old selection is gone
// or was never made. With two to choose from the selection is left empty: usb:C gone with A and B
// listed gives none, usb:B gone with just A listed gives usb:A.
TEST(ApplyEvents, DeviceListSelection) {
  struct Case {
    const char* name;
    std::optional<std::string> selected_before;
    std::vector<DeviceEntry> list;
    std::optional<std::string> selected_after;
    // Not the same as having a selection afterwards: a selected device that is still listed stays
    // selected, and no command goes out for it again.
    bool sends_select;
  };
  const Case cases[] = {
      {"one device, nothing selected", std::nullopt, {usb("A", "Alpha")}, "usb:A", true},
      {"two devices, nothing selected", std::nullopt, {usb("A", "Alpha"), usb("B", "Beta")}, std::nullopt, false},
      {"selected device still listed", "usb:B", {usb("A", "Alpha"), usb("B", "Beta")}, "usb:B", false},
      {"a second device does not take the selection", "usb:A", {usb("A", "Alpha"), net("B", "Beta")}, "usb:A", false},
      {"selected device gone, one left", "usb:B", {usb("A", "Alpha")}, "usb:A", true},
      {"selected device gone, two left", "usb:C", {usb("A", "Alpha"), usb("B", "Beta")}, std::nullopt, false},
      {"empty list", "usb:A", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Set directly, so the earlier selection leaves no command of its own in the queue.
    h.app->state.selected = c.selected_before;
    h.deliver(Event::Devices{c.list});
    EXPECT_EQ(h.app->state.device_list, c.list);
    EXPECT_EQ(h.app->state.selected, c.selected_after);
    const auto sent = h.sent();
    if (c.sends_select) {
      // Dereferencing is fine here, as each row that expects a command also names the device
      // selected afterwards.
      EXPECT_EQ(sent, std::vector<Command>{Command::SelectDevice{*c.selected_after}});
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(ApplyEvents, ADeviceListClearsTheListErrorEvenWhenEmpty) {
  Harness h;
  h.deliver(Event::DeviceListError{"first"});
  // The later error replaces the first; they are not gathered.
  h.deliver(Event::DeviceListError{"device socket io failed: Connection refused"});
  EXPECT_EQ(h.app->state.device_list_error, "device socket io failed: Connection refused");
  // An empty list is still a list that was read, so the error about reading it no longer holds.
  h.deliver(Event::Devices{{}});
  EXPECT_FALSE(h.app->state.device_list_error);
}

TEST(ApplyEvents, AListNeverRemovesViews) {
  Harness h;
  h.deliver(Event::Devices{{usb("A", "Alpha")}});
  // Neither value is a new view's own, so a view that was dropped and made again would be caught
  // below.
  h.app->state.device_view("usb:A").mode = PairingMode::Lockdown;
  h.app->state.device_view("usb:A").device_ip = "10.0.0.3";
  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("A.plist")});
  // The device goes and comes back. What the user chose and the file already made have to be there
  // on its return.
  h.deliver(Event::Devices{{}});
  h.deliver(Event::Devices{{usb("A", "Alpha")}});
  // Looked up again after the last event, so that the checks see the view the key leads to now.
  const DeviceView& view = h.app->state.device_view("usb:A");
  EXPECT_EQ(view.mode, PairingMode::Lockdown);
  EXPECT_EQ(view.device_ip, "10.0.0.3");
  ASSERT_NE(view.held_file.done(), nullptr);
  EXPECT_EQ(view.held_file.done()->value().file_name, "A.plist");
}

// No device list is delivered first, so both keys are unknown to the window when their answers
// come. The views are made on the way, and an answer for one key must not show in the other's
// view.
TEST(ApplyEvents, PerDeviceAnswersLandInTheirViewAlsoForUnknownKeys) {
  Harness h;
  const DeviceInfo info{"iPhone15,3", "17.2 (21C62)", "00008120-0011"};
  h.deliver(Event::DeviceInfo{"usb:new", info});
  // A failure is kept as a finished result holding the error, so it differs from an answer that
  // has not come.
  h.deliver(Event::DeviceInfo{"usb:bad", std::unexpected(std::string("no route"))});
  h.deliver(Event::StoredPairRecord{"usb:new", true});
  h.deliver(Event::SupportedApps{"usb:new", std::vector<SupportedApp>{supported_app("Feather")}});
  h.deliver(Event::ValidationResult{"usb:new", std::unexpected(std::string("device not found"))});
  h.deliver(Event::InstallResult{"usb:new", supported_app("Feather"), {}});
  const DeviceView& view = h.app->state.device_view("usb:new");
  // Nothing set the mode, so this is what a new view starts with. Tests that need to see a mode
  // change or survive depend on it and set Lockdown first.
  EXPECT_EQ(view.mode, PairingMode::Remote);
  EXPECT_EQ(view.info, OpState<DeviceInfo>::done(info));
  EXPECT_EQ(h.app->state.device_view("usb:bad").info,
            OpState<DeviceInfo>::done(std::unexpected(std::string("no route"))));
  EXPECT_TRUE(view.has_stored_record);
  EXPECT_EQ(view.apps.done()->value().size(), 1u);
  EXPECT_EQ(*view.validation.done(), std::unexpected(std::string("device not found")));
  EXPECT_EQ(view.installs.at("com.example.Feather"), OpState<void>::done({}));
  // None of these answers leads to a further command, unlike a pairing file that is ready, which
  // has the app list asked for.
  EXPECT_TRUE(h.sent().empty());
}

TEST(ApplyEvents, AClickThatChangesTheWindowAsksForTheFrameThatShowsIt) {
  // The toolkit sees a click at its release, drawn in a frame that still shows the window as it was; the press
  // and release may have been the last input for a while.
  Harness h;
  Headless ui;
  h.deliver(Event::Devices{{usb("A", "Phone")}});
  // The window has to be drawn before its items can be looked up by their text and have a
  // position.
  ui.frames(*h.app);
  ASSERT_TRUE(ui.shows("Lockdown"));
  const ProbedItem* lockdown = ui.find("Lockdown");
  ImGuiIO& io = ImGui::GetIO();
  // The middle of the item: with edges at 100 and 180 the pointer goes to 140. The corners are
  // read before the next frame is drawn, so the test does not need the found item to last beyond
  // it.
  io.MousePos = ImVec2((lockdown->min.x + lockdown->max.x) * 0.5f, (lockdown->min.y + lockdown->max.y) * 0.5f);
  ui.frames(*h.app);
  // Drops the requests made by the list and by the drawing so far; what is seen from here on comes
  // from the click.
  take_animation_request();
  // Press and release need a frame each. The toolkit compares the button with the frame before, so
  // setting it down and up again between two frames would be no click at all.
  io.MouseDown[0] = true;
  ui.frame(*h.app);
  EXPECT_FALSE(take_animation_request());  // a press alone changes nothing
  io.MouseDown[0] = false;
  ui.frame(*h.app);
  EXPECT_EQ(h.app->state.device_view("usb:A").mode, PairingMode::Lockdown);
  EXPECT_TRUE(take_animation_request());
  ui.frame(*h.app);
  EXPECT_FALSE(take_animation_request());  // and then the window sleeps again
}

TEST(ApplyEvents, OnlyTheProgressLinesOfTheAwaitedRequestAreShown) {
  // A cancelled request's lines, its "Cancelled" among them, can still arrive, also while the next request runs.
  struct Case {
    const char* name;
    // Numbers as the loop below brings them about: 1 is cancelled, 2 is awaited, and 0 belongs to
    // no pairing request.
    std::uint64_t request;  // of the line
    bool shown;
  };
  const Case cases[] = {
      {"the awaited request", 2, true},
      {"the cancelled one", 1, false},
      {"a tunnel for a validation or a delivery", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
    h.app->apply(UserAction::CancelPairingFile{"usb:A"});
    h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
    // A known line goes first, so that a refused line can be told by this one still being there.
    h.deliver(Event::PairingProgress{"usb:A", "Trust this computer on your device", 2});
    h.deliver(Event::PairingProgress{"usb:A", "late line", c.request});
    EXPECT_EQ(h.app->state.device_view("usb:A").progress, c.shown ? "late line" : "Trust this computer on your device");
  }
  // Once cancelled, nothing the request still sends replaces the window's own "Cancelled".
  Harness h;
  // A case apart from the table: no second request follows, so number 1 is the latest given out
  // and yet not awaited.
  h.app->apply(UserAction::ObtainPairingFile{"usb:A"});
  h.app->apply(UserAction::CancelPairingFile{"usb:A"});
  h.deliver(Event::PairingProgress{"usb:A", "Tap \u201cTrust\u201d on your device if it asks", 1});
  EXPECT_EQ(h.app->state.device_view("usb:A").progress, "Cancelled");
}

TEST(ApplyEvents, TheTunnelLineOfAValidationOrADeliveryGoesWithItsResult) {
  Harness h;
  // Without a number the line belongs to no pairing request and is shown, though none is under
  // way.
  h.deliver(Event::PairingProgress{"usb:A", "Opening a tunnel to the device"});
  EXPECT_EQ(h.app->state.device_view("usb:A").progress, "Opening a tunnel to the device");
  h.deliver(Event::ValidationResult{"usb:A", {}});
  EXPECT_FALSE(h.app->state.device_view("usb:A").progress.has_value());
  // Sent again because the validation's result has just removed the first one; the delivery's
  // result needs a line of its own to remove.
  h.deliver(Event::PairingProgress{"usb:A", "Opening a tunnel to the device"});
  h.deliver(Event::InstallResult{"usb:A", supported_app("Lumefold"), {}});
  EXPECT_FALSE(h.app->state.device_view("usb:A").progress.has_value());
}

TEST(ApplyEvents, AFailedPairingFileShowsTheErrorAndAsksNothing) {
  Harness h;
  DeviceView& view = h.app->state.device_view("usb:A");
  // Set by hand, so no request number was given out. The failure below carries none either and is
  // therefore shown.
  view.held_file = OpState<ExportedPairingFile>::running();
  view.progress = "Tap \u201cTrust\u201d on your device if it asks";
  h.deliver(Event::PairingFileReady{"usb:A", std::unexpected(std::string("user denied pairing"))});
  EXPECT_FALSE(view.progress);
  EXPECT_EQ(*view.held_file.done(), std::unexpected(std::string("user denied pairing")));
  // A ready file would have put this to running. After a failure there is no file to deliver, and
  // the list is not asked for.
  EXPECT_TRUE(view.apps.is_idle());
  EXPECT_TRUE(h.sent().empty());
}

TEST(ApplyEvents, AReadyPairingFileReplacesTheOldOneAndAsksForAppsInTheViewsMode) {
  Harness h;
  DeviceView& view = h.app->state.device_view("rp:A");
  view.mode = PairingMode::Remote;
  // The first file and the three answers after it fill in what depends on a file, so that the
  // second has something to clear.
  h.deliver(Event::PairingFileReady{"rp:A", pairing_file("old.plist")});
  h.deliver(Event::SupportedApps{"rp:A", std::vector<SupportedApp>{}});
  h.deliver(Event::ValidationResult{"rp:A", {}});
  h.deliver(Event::InstallResult{"rp:A", supported_app("Lumefold"), {}});
  // None of the events delivered here sets this field, so it is set by hand.
  view.save_error = "Permission denied";
  h.deliver(Event::PairingFileReady{"rp:A", pairing_file("new.plist")});
  EXPECT_EQ(view.held_file.done()->value().file_name, "new.plist");
  // What came of the old file is not about the new one.
  EXPECT_TRUE(view.validation.is_idle());
  EXPECT_TRUE(view.installs.empty());
  EXPECT_FALSE(view.save_error);
  // The empty list delivered above had finished this state; the new file has the list asked for
  // again.
  EXPECT_TRUE(view.apps.is_running());
  // Two equal commands, one for each file: the queue was not emptied in between.
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ListSupportedApps{"rp:A", PairingMode::Remote},
                                            Command::ListSupportedApps{"rp:A", PairingMode::Remote}}));
}

TEST(ApplyEvents, ALockdownFileHasTheStatusRowsReadAgain) {
  Harness h;
  h.deliver(Event::Devices{{usb("A", "phone")}});
  // The lone device was selected on arrival. Checking for its command also empties the queue, so
  // the same command further down is known to be a second one.
  ASSERT_EQ(h.sent(), std::vector<Command>{Command::SelectDevice{"usb:A"}});
  DeviceView& view = h.app->state.device_view("usb:A");
  view.mode = PairingMode::Lockdown;
  // Read before the device trusted this computer.
  const auto unpaired = std::unexpected(std::string("unexpected response from device: missing PairRecordData"));
  h.deliver(Event::DeviceStatus{"usb:A", StatusRow::DeveloperMode, unpaired});

  h.deliver(Event::PairingFileReady{"usb:A", pairing_file("A.plist")});
  // SelectDevice goes out for a device that is already selected, which a second click by the user
  // would not do. Here it is what has the rows read again, and it follows the request for the
  // apps.
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ListSupportedApps{"usb:A", PairingMode::Lockdown},
                                            Command::SelectDevice{"usb:A"}}));
  h.deliver(Event::DeviceStatus{"usb:A", StatusRow::DeveloperMode, true});
  // The new answer takes the place of the error kept from before the pairing.
  EXPECT_EQ(view.row(StatusRow::DeveloperMode), OpState<bool>::done(true));

  // A failed attempt changes nothing the rows depend on.
  h.deliver(Event::PairingFileReady{"usb:A", std::unexpected(std::string("user denied pairing trust"))});
  EXPECT_TRUE(h.sent().empty());
}

TEST(ApplyEvents, WirelessStatusesReplaceTheDialogAlsoWhenClosed) {
  struct Case {
    WirelessStatus status;
    std::optional<WirelessDialog> dialog;
  };
  // The code field starts empty even when the dialog was already asking for a code: "12" typed
  // before is gone. Paired is left out, as it closes the dialog instead of replacing it and has
  // tests of its own below.
  const Case cases[] = {
      {WirelessStatus::Offering{"tallowick-1a2b3c"}, WirelessDialog::Offering{"tallowick-1a2b3c"}},
      {WirelessStatus::DeviceConnected{}, WirelessDialog::DeviceConnected{}},
      {WirelessStatus::EnterCode{"tallowick-1a2b3c"}, WirelessDialog::EnterCode{"tallowick-1a2b3c", ""}},
      {WirelessStatus::ShowCode{"042917"}, WirelessDialog::ShowCode{"042917"}},
      {WirelessStatus::Failed{"pair-setup failed"}, WirelessDialog::Failed{"pair-setup failed"}},
  };
  // A closed dialog, one of another kind, and one with something typed in it. Each of the five
  // statuses is tried from each of the three, fifteen runs in all.
  const std::optional<WirelessDialog> before[] = {std::nullopt, WirelessDialog::Pairing{},
                                                  WirelessDialog::EnterCode{"host", "12"}};
  for (const Case& c : cases) {
    for (const auto& start : before) {
      Harness h;
      h.app->state.dialog = start;
      h.deliver(Event::Wireless{c.status});
      EXPECT_EQ(h.app->state.dialog, c.dialog);
      EXPECT_TRUE(h.sent().empty());
    }
  }
}

TEST(ApplyEvents, APairingOverWifiEndsWithTheNewDeviceSelectedInRemoteMode) {
  Harness h;
  // Alpha is alone in the list and so becomes selected; its command is taken out of the queue by
  // the next line.
  h.deliver(Event::Devices{{usb("A", "Alpha")}});
  h.sent();
  h.app->state.dialog = WirelessDialog::Pairing{};
  // The order the backend sends them in, arriving in one burst.
  h.queue(Event::Devices{{usb("A", "Alpha"), paired("TV1", "Living Room")}});
  // The file comes while Alpha is still selected and the dialog is open, so it has to be filed by
  // its key and not by the selection.
  h.queue(Event::PairingFileReady{"rp:TV1", pairing_file()});
  h.queue(Event::Wireless{WirelessStatus::Paired{"rp:TV1"}});
  h.app->apply_events();
  EXPECT_FALSE(h.app->state.dialog);
  // The two-device list left Alpha selected, so it is the Paired status that moves the selection.
  EXPECT_EQ(h.app->state.selected, "rp:TV1");
  const DeviceView& view = h.app->state.device_view("rp:TV1");
  EXPECT_EQ(view.mode, PairingMode::Remote);
  EXPECT_NE(view.held_file.done(), nullptr);
  // In the order of the events that caused them: the apps for the file, then the selection for the
  // Paired status.
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ListSupportedApps{"rp:TV1", PairingMode::Remote},
                                            Command::SelectDevice{"rp:TV1"}}));
}

TEST(ApplyEvents, PairedForTheSelectedDeviceOnlyClosesTheDialog) {
  Harness h;
  // The one device listed is selected at once, so the Paired status below names the device that is
  // selected already and has no command to send.
  h.deliver(Event::Devices{{paired("TV1", "Living Room")}});
  h.sent();
  h.app->state.dialog = WirelessDialog::ShowCode{"123456"};
  h.deliver(Event::Wireless{WirelessStatus::Paired{"rp:TV1"}});
  EXPECT_FALSE(h.app->state.dialog);
  EXPECT_TRUE(h.sent().empty());
}

TEST(ApplyEvents, AClosedEventChannelEndsTheDrainAndKeepsTheState) {
  Harness h;
  // Queued before the channel is closed, so closing must not throw away what is still in it.
  h.queue(Event::DeviceListError{"kept"});
  h.close_events();
  h.app->apply_events();  // the queued event still arrives
  // Draining a channel that is closed and empty has to return quietly each time, since the window
  // goes on calling this for every frame.
  h.app->apply_events();
  h.app->apply_events();
  EXPECT_EQ(h.app->state.device_list_error, "kept");
}

TEST(ApplyEvents, DiscoveredDevicesReplaceTheList) {
  Harness h;
  const DiscoveredDevice a{"A", asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 1)};
  const DiscoveredDevice b{"B", asio::ip::tcp::endpoint(asio::ip::make_address("fe80::1"), 2)};
  // The second event repeats b without a. Merging the two would keep a, and appending would show b
  // twice; the expected list has b once.
  h.deliver(Event::DiscoveredDevices{{a, b}});
  h.deliver(Event::DiscoveredDevices{{b}});
  EXPECT_EQ(h.app->state.discovered, std::vector<DiscoveredDevice>{b});
}

}  // namespace
}  // namespace uitest
