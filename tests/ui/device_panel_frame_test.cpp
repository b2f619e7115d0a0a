// The device panel drawn headless: rows, pairing controls, file actions and apps, and what clicks send.
#include <fstream>
#include <iterator>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include <imgui_internal.h>

#include "ui/ip_address.h"
#include "ui/test_harness.h"

namespace uitest {
namespace {

using Command = BackendCommand;
using Event = FrontendEvent;

class DevicePanel : public ::testing::Test {
 protected:
  // Lists the one device, which selects it, and draws.
  void show(const DeviceEntry& entry) {
    key = entry.key;
    h.deliver(Event::Devices{{entry}});
    h.sent();
    ui.frames(*h.app);
  }
  DeviceView& view() { return h.app->state.device_view(key); }
  void give_file(ExportedPairingFile file = pairing_file()) {
    h.deliver(Event::PairingFileReady{key, std::move(file)});
    h.sent();
    ui.frames(*h.app);
  }

  Harness h;
  Headless ui;
  std::string key;
};

TEST_F(DevicePanel, StatusRowsDependOnHowTheDeviceIsReached) {
  const std::pair<DeviceEntry, bool> cases[] = {
      {usb("A", "Phone"), true}, {net("B", "Phone"), false}, {paired("C", "TV"), false}};
  for (const auto& [entry, wireless_row] : cases) {
    SCOPED_TRACE(entry.key);
    Harness fresh;
    fresh.deliver(Event::Devices{{entry}});
    ui.frames(*fresh.app);
    EXPECT_EQ(ui.shows("Wireless debugging"), wireless_row);
    EXPECT_TRUE(ui.shows("Developer mode"));
    EXPECT_TRUE(ui.shows("Developer image"));
    // No answers yet: every row shows "-" and there is no device information.
    EXPECT_EQ(ui.count("-"), wireless_row ? 3u : 2u);
    EXPECT_FALSE(ui.shows("Model"));
  }
}

TEST_F(DevicePanel, StatusRowWordsAndColours) {
  show(usb("A", "Phone"));
  h.deliver(Event::DeviceStatus{key, StatusRow::WirelessDebugging, true});
  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperMode, false});
  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperImage,
                                std::unexpected(std::string("no image found\r\nlook in the image folder"))});
  ui.frames(*h.app);
  ASSERT_TRUE(ui.shows("Enabled"));
  EXPECT_TRUE(same_colour(ui.find("Enabled")->colour, theme_colours().success));
  ASSERT_TRUE(ui.shows("Disabled"));
  EXPECT_TRUE(same_colour(ui.find("Disabled")->colour, theme_colours().warning));
  ASSERT_TRUE(ui.shows("no image found"));  // the first line only, its carriage return removed
  EXPECT_TRUE(same_colour(ui.find("no image found")->colour, theme_colours().error));
  EXPECT_FALSE(ui.shows("no image found\r\nlook in the image folder"));
  ui.hover(*h.app, "no image found");
  EXPECT_TRUE(ui.shows("no image found\r\nlook in the image folder"));  // the whole text on hover

  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperImage, false});
  h.deliver(Event::DeviceStatus{key, StatusRow::WirelessDebugging, false});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Not mounted"));
  EXPECT_TRUE(ui.shows("Off"));
}

TEST_F(DevicePanel, DeviceInformationOrItsError) {
  show(usb("A", "Phone"));
  h.deliver(Event::DeviceInfo{key, DeviceInfo{"iPhone15,3", "17.2 (21C62)", "00008120-001A"}});
  ui.frames(*h.app);
  for (const char* text : {"Model", "iPhone15,3", "iOS", "17.2 (21C62)", "UDID", "00008120-001A"}) {
    EXPECT_TRUE(ui.shows(text)) << text;
  }
  EXPECT_EQ(ui.index_of("Model") + 1, ui.index_of("iPhone15,3"));
  h.deliver(Event::DeviceInfo{key, std::unexpected(std::string("lockdown said no\nsecond line"))});
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Model"));
  ASSERT_TRUE(ui.shows("lockdown said no\nsecond line"));  // the whole text
  EXPECT_TRUE(same_colour(ui.find("lockdown said no\nsecond line")->colour, theme_colours().error));
}

TEST_F(DevicePanel, ThePairingButtonReadsLoadOrCreate) {
  struct Case {
    DeviceEntry entry;
    PairingMode mode;
    bool stored_record;
    const char* label;
  };
  const Case cases[] = {
      {usb("A", "Phone"), PairingMode::Lockdown, true, "Load"},
      {usb("A", "Phone"), PairingMode::Lockdown, false, "Create"},
      {usb("A", "Phone"), PairingMode::Remote, true, "Create"},
      {paired("C", "TV"), PairingMode::Remote, false, "Load"},
  };
  for (const Case& c : cases) {
    Harness fresh;
    fresh.deliver(Event::Devices{{c.entry}});
    fresh.deliver(Event::StoredPairRecord{c.entry.key, c.stored_record});
    fresh.app->state.device_view(c.entry.key).mode = c.mode;
    ui.frames(*fresh.app);
    EXPECT_TRUE(ui.shows(c.label)) << c.label;
  }
}

TEST_F(DevicePanel, RequestingAFileDisablesTheButtonAndShowsProgress) {
  show(usb("A", "Phone"));
  ui.click(*h.app, "Create");
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ObtainPairingFile{key, PairingMode::Remote, 1}}));
  ui.frames(*h.app);
  ASSERT_TRUE(ui.shows("Create"));
  EXPECT_FALSE(ui.find("Create")->enabled);
  EXPECT_EQ(ui.index_of("Create") + 1, ui.index_of(spinner_probe_text));
  ui.click(*h.app, "Create");
  EXPECT_TRUE(h.sent().empty());

  h.deliver(Event::PairingProgress{key, "Trust this computer on your device"});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Trust this computer on your device"));
  h.deliver(Event::PairingProgress{key, "Saving the pairing on the device"});
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Trust this computer on your device"));
  EXPECT_TRUE(ui.shows("Saving the pairing on the device"));

  h.deliver(Event::PairingFileReady{key, std::unexpected(std::string("pair-setup failed"))});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.find("Create")->enabled);
  EXPECT_FALSE(ui.shows("Saving the pairing on the device"));
  ASSERT_TRUE(ui.shows("pair-setup failed"));
  EXPECT_TRUE(same_colour(ui.find("pair-setup failed")->colour, theme_colours().error));
  EXPECT_FALSE(ui.shows("Save to file\u2026"));
}

TEST_F(DevicePanel, CancelEndsTheRequestAtOnceAndSaysSo) {
  show(usb("A", "Phone"));
  view().mode = PairingMode::Lockdown;
  EXPECT_FALSE(ui.shows("Cancel"));  // nothing under way
  ui.click(*h.app, "Create");
  h.sent();
  h.deliver(Event::PairingProgress{key, "Tap \u201cTrust\u201d on your device if it asks"});
  ui.frames(*h.app);
  ASSERT_TRUE(ui.shows("Cancel"));
  EXPECT_TRUE(ui.find("Cancel")->enabled);
  EXPECT_EQ(ui.index_of(spinner_probe_text) + 1, ui.index_of("Cancel"));

  ui.click(*h.app, "Cancel");
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::CancelPairingFile{key, 1}}));
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Cancel"));
  EXPECT_FALSE(ui.shows(spinner_probe_text));
  EXPECT_TRUE(ui.find("Create")->enabled);
  EXPECT_FALSE(ui.shows("Tap \u201cTrust\u201d on your device if it asks"));
  // Neither a file nor an error: the weak line says what happened.
  ASSERT_TRUE(ui.shows("Cancelled"));
  EXPECT_TRUE(same_colour(ui.find("Cancelled")->colour, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)));
  // The backend's own last line for the request says the same; the next request starts afresh.
  h.deliver(Event::PairingProgress{key, std::string(tallowick::backend::kCancelledProgress), 1});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Cancelled"));
  ui.click(*h.app, "Create");
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ObtainPairingFile{key, PairingMode::Lockdown, 2}}));
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Cancelled"));
  EXPECT_TRUE(ui.shows("Cancel"));
}

TEST_F(DevicePanel, LockdownIsOfferedOnlyForDevicesReachedThroughTheMultiplexer) {
  show(paired("C", "TV"));
  ASSERT_TRUE(ui.shows("Lockdown"));
  EXPECT_FALSE(ui.find("Lockdown")->enabled);
  ui.hover(*h.app, "Lockdown");
  EXPECT_TRUE(ui.shows("Lockdown pairing requires a USB or usbmuxd connection"));
  ui.click(*h.app, "Lockdown");
  EXPECT_EQ(view().mode, PairingMode::Remote);

  Harness other;
  other.deliver(Event::Devices{{usb("A", "Phone")}});
  ui.frames(*other.app);
  EXPECT_TRUE(ui.find("Lockdown")->enabled);
  ui.click(*other.app, "Lockdown");
  EXPECT_EQ(other.app->state.device_view("usb:A").mode, PairingMode::Lockdown);
  ui.click(*other.app, "Lockdown");  // already selected: nothing happens
  EXPECT_EQ(other.app->state.device_view("usb:A").mode, PairingMode::Lockdown);
}

TEST_F(DevicePanel, InstallsOfOneNameEachShowTheirOwnResult) {
  show(usb("A", "Phone"));
  give_file();
  const SupportedApp store{"Fennick", "com.fennick.app", "pairingFile.plist"};
  const SupportedApp copy{"Fennick", "com.fennick.app.copy", "pairingFile.plist"};
  const SupportedApp untouched{"Fennick", "com.fennick.app.other", "pairingFile.plist"};
  h.deliver(Event::SupportedApps{key, std::vector<SupportedApp>{store, copy, untouched}});
  ui.frames(*h.app);
  std::vector<const ProbedItem*> buttons;
  for (const auto& item : ui.items) {
    if (item.text == "Fennick") buttons.push_back(&item);
  }
  ASSERT_EQ(buttons.size(), 3u);
  ui.click_at(*h.app,
              ImVec2((buttons[1]->min.x + buttons[1]->max.x) * 0.5f, (buttons[1]->min.y + buttons[1]->max.y) * 0.5f));
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::InstallPairingFile{key, copy}}));
  EXPECT_TRUE(view().installs.at(copy.bundle_id).is_running());
  EXPECT_EQ(view().installs.size(), 1u);

  h.deliver(Event::InstallResult{key, store, {}});
  h.deliver(Event::InstallResult{key, copy, std::unexpected(std::string("afc error: No space left"))});
  ui.frames(*h.app);
  EXPECT_EQ(ui.count("Sent"), 1u);
  EXPECT_EQ(ui.count("afc error: No space left"), 1u);
  // Each result on its own row: the store build's first, the copy's second, nothing on the third.
  EXPECT_LT(ui.index_of("Sent"), ui.index_of("afc error: No space left"));
  std::vector<int> rows;
  for (std::size_t i = 0; i < ui.items.size(); ++i) {
    if (ui.items[i].text == "Fennick") rows.push_back(static_cast<int>(i));
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_LT(rows[0], ui.index_of("Sent"));
  EXPECT_LT(ui.index_of("Sent"), rows[1]);
  EXPECT_LT(rows[1], ui.index_of("afc error: No space left"));
  EXPECT_LT(ui.index_of("afc error: No space left"), rows[2]);
}

TEST_F(DevicePanel, AHeldFileShowsItsActionsAppsAndContents) {
  show(usb("A", "Phone"));
  give_file();
  EXPECT_TRUE(ui.shows("Save to file\u2026"));
  EXPECT_TRUE(ui.shows("Validate"));
  EXPECT_FALSE(ui.shows("##device_ip"));  // the address field belongs to lockdown mode
  EXPECT_TRUE(ui.shows("Send to an app"));
  EXPECT_EQ(ui.index_of("Send to an app") + 1, ui.index_of(spinner_probe_text));  // the app list is asked for

  h.deliver(Event::SupportedApps{key, std::vector<SupportedApp>{supported_app("Feather"), supported_app("Loop")}});
  ui.frames(*h.app);
  EXPECT_LT(ui.index_of("Feather"), ui.index_of("Loop"));
  EXPECT_EQ(ui.index_of("Feather") + 1, ui.index_of("/Documents/Feather.plist"));
  ui.click(*h.app, "Loop");
  ui.click(*h.app, "Loop");
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::InstallPairingFile{key, supported_app("Loop")},
                                            Command::InstallPairingFile{key, supported_app("Loop")}}));
  h.deliver(Event::InstallResult{key, supported_app("Loop"), {}});
  ui.frames(*h.app);
  ASSERT_TRUE(ui.shows("Sent"));
  EXPECT_TRUE(same_colour(ui.find("Sent")->colour, theme_colours().success));

  h.deliver(Event::SupportedApps{key, std::vector<SupportedApp>{}});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("No supported apps installed"));
  h.deliver(Event::SupportedApps{key, std::unexpected(std::string("installation_proxy failed"))});
  ui.frames(*h.app);
  EXPECT_TRUE(same_colour(ui.find("installation_proxy failed")->colour, theme_colours().error));

  // The file's text starts collapsed and opens on a click.
  ASSERT_TRUE(ui.shows("Contents"));
  EXPECT_FALSE(ui.shows("##contents"));
  ui.click(*h.app, "Contents");
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("##contents"));
  const ProbedItem* contents = ui.find("##contents");
  EXPECT_LE(contents->max.y - contents->min.y, 260.0f);
}

// The field is as tall as the text's lines, up to 260 points; a text of megabytes is not measured whole.
TEST_F(DevicePanel, TheContentsFieldFitsTheFilesLinesUpTo260Points) {
  show(usb("A", "Phone"));
  const float line = fonts().monospace != nullptr ? fonts().monospace->FontSize : ImGui::GetFontSize();
  const float frame = ImGui::GetStyle().FramePadding.y * 2.0f + 4.0f;
  const struct {
    int lines;
    float height;
  } cases[] = {
      {1, line + frame}, {3, 3.0f * line + frame}, {16, std::min(260.0f, 16.0f * line + frame)}, {200000, 260.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string text = "<plist>";
    for (int i = 1; i < c.lines; ++i) text += "\n\t<key>line</key>";
    give_file(ExportedPairingFile{std::vector<std::uint8_t>(text.begin(), text.end()), text, "pairingFile.plist"});
    if (!ui.shows("##contents")) ui.click(*h.app, "Contents");
    ui.frames(*h.app);
    const ProbedItem* contents = ui.find("##contents");
    ASSERT_NE(contents, nullptr);
    EXPECT_FLOAT_EQ(contents->max.y - contents->min.y, c.height);
  }
}

// A pairing file's text of 16 MiB, as a pair record from the multiplexer can make it: "Contents" holds its first
// 64 KiB and says how many bytes it leaves out (the field went over all of the text each frame); a click in the
// field selects from what it holds. Saving writes the whole file.
TEST_F(DevicePanel, TheContentsOfAHugeFileShowTheirStartAndHowMuchIsLeftOut) {
  show(usb("A", "Phone"));
  std::string text = "<plist>";
  while (text.size() < (16u << 20)) text += "\n\t<data>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</data>";
  give_file(ExportedPairingFile{std::vector<std::uint8_t>(text.begin(), text.end()), text, "pairingFile.plist"});
  ui.click(*h.app, "Contents");
  ui.frames(*h.app);
  ui.click(*h.app, "##contents");
  const ImGuiInputTextState* field = ImGui::GetInputTextState(ImGui::GetActiveID());
  ASSERT_NE(field, nullptr) << "the field did not take the click";
  // A read-only field holds its text as UTF-16.
  std::string held(static_cast<std::size_t>(field->CurLenA) + 1, '\0');
  ImTextStrToUtf8(held.data(), static_cast<int>(held.size()), field->TextW.Data, field->TextW.Data + field->CurLenW);
  held.pop_back();
  const std::string note = "\u2026 (" + std::to_string(text.size() - 65536) + " more bytes not shown)";
  EXPECT_EQ(held, text.substr(0, 65536) + note);
}

TEST_F(DevicePanel, ValidationStatesAndTheAddressField) {
  show(usb("A", "Phone"));
  view().mode = PairingMode::Lockdown;
  give_file(pairing_file("00008120-001A.plist"));
  ASSERT_TRUE(ui.shows("##device_ip"));
  ui.click(*h.app, "##device_ip");
  ui.type(*h.app, "10.0.0.300");
  EXPECT_EQ(view().device_ip, "10.0.0.300");
  ui.click(*h.app, "Validate");
  EXPECT_TRUE(h.sent().empty());
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Not an IP address"));

  // The field takes no more than an address text can be, blanks around it included.
  view().device_ip.clear();
  ui.click(*h.app, "##device_ip");
  ui.type(*h.app, std::string(200, '1'));
  EXPECT_EQ(view().device_ip, std::string(ip_address_text_most, '1'));
  ui.click(*h.app, "Validate");
  EXPECT_TRUE(h.sent().empty());
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Not an IP address"));
  view().device_ip = "  0000:0000:0000:0000:0000:ffff:192.168.100.200  ";
  ui.frames(*h.app);
  ui.click(*h.app, "Validate");
  EXPECT_EQ(
      h.sent(),
      (std::vector<Command>{Command::ValidatePairingFile{key, asio::ip::make_address("::ffff:192.168.100.200")}}));
  h.deliver(Event::ValidationResult{key, {}});

  view().device_ip = "10.0.0.30";
  ui.click(*h.app, "Validate");
  EXPECT_EQ(h.sent(), (std::vector<Command>{Command::ValidatePairingFile{key, asio::ip::make_address("10.0.0.30")}}));
  ui.frames(*h.app);
  EXPECT_FALSE(ui.find("Validate")->enabled);
  h.deliver(Event::ValidationResult{key, {}});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.find("Validate")->enabled);
  ASSERT_TRUE(ui.shows("Works"));
  EXPECT_TRUE(same_colour(ui.find("Works")->colour, theme_colours().success));
}

TEST_F(DevicePanel, TextLeftInTheAddressFieldStillBlocksValidationInRemoteMode) {
  show(usb("A", "Phone"));
  ui.click(*h.app, "Lockdown");
  give_file();
  ui.click(*h.app, "##device_ip");
  ui.type(*h.app, "phone");
  ui.click(*h.app, "Remote pairing");
  give_file();
  ASSERT_FALSE(ui.shows("##device_ip"));
  ui.click(*h.app, "Validate");
  EXPECT_TRUE(h.sent().empty());
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Not an IP address"));
  EXPECT_FALSE(ui.shows("Works"));
}

// Texts a device or the multiplexer made a megabyte long show their first 4 KiB, cut at a character's end, and how
// many bytes are not shown: the name, the model, a status row's error and its hover text, the validation and install
// errors; the device list's error, above the panel, its first 512 bytes. Drawn whole, each frame wrapped every one of
// them and drew more vertices than a draw list can index.
TEST_F(DevicePanel, TextsAMegabyteLongShowTheirStartAndHowMuchIsLeftOut) {
  // In two-byte characters, without a line break; the 4096th byte starts a character, so 4095 are shown.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "\u00e9t\u00e9 ";
  ASSERT_EQ(huge[shown_bytes_most - 1], '\xc3');
  const std::string kept = huge.substr(0, shown_bytes_most - 1);
  const std::string note = "\u2026 (" + std::to_string(huge.size() - kept.size()) + " more bytes not shown)";
  ImGui::GetIO().DisplaySize.y = 4000.0f;  // room for all of them
  show(usb("A", huge));
  h.deliver(Event::DeviceInfo{key, DeviceInfo{huge, "17.2 (21C62)", "00008110-001A2B3C4D5E6F01"}});
  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperImage, std::unexpected(huge)});
  give_file();
  h.deliver(Event::ValidationResult{key, std::unexpected(huge)});
  const SupportedApp app = supported_app("SideStore");
  h.deliver(Event::SupportedApps{key, std::vector<SupportedApp>{app}});
  h.deliver(Event::InstallResult{key, app, std::unexpected(huge)});
  h.deliver(Event::DeviceListError{huge});
  ui.frames(*h.app);
  // The name, the model, the row's error, the validation's and the install's.
  EXPECT_EQ(ui.count(kept + note), 5u);
  // The list's error above the panel, a few lines of it.
  EXPECT_TRUE(
      ui.shows(huge.substr(0, 512) + "\u2026 (" + std::to_string(huge.size() - 512) + " more bytes not shown)"));
  EXPECT_FALSE(ui.shows_containing(huge.substr(0, shown_bytes_most + 100)));
  const ProbedItem& row_error = ui.items[static_cast<std::size_t>(ui.index_of("Developer image") + 1)];
  ASSERT_EQ(row_error.text, kept + note);
  ImGui::GetIO().MousePos = ImVec2(row_error.min.x + 10.0f, row_error.min.y + 5.0f);  // on its first line
  ui.frames(*h.app);
  EXPECT_EQ(ui.count(kept + note), 6u) << "and the row's hover text";
}

// A status row's error as long as a hover text gets (4 KiB) stays inside the window, off the pointer, on a small
// screen and a large one: whole where it fits, else the lines that fit and how much is left out.
TEST_F(DevicePanel, AHoverTextOf4KiBStaysInsideTheWindow) {
  std::string words;
  while (words.size() < shown_bytes_most) words += "word ";
  std::string digits(shown_bytes_most, '7');
  std::string lines;
  for (int i = 0; lines.size() < shown_bytes_most; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::pair<const char*, std::string> texts[] = {{"words", words}, {"no blanks", digits}, {"lines", lines}};
  const ImVec2 screens[] = {{640.0f, 480.0f}, {800.0f, 600.0f}, {760.0f, 620.0f}, {3840.0f, 2160.0f}};
  for (const ImVec2 screen : screens) {
    for (const auto& [name, error] : texts) {
      SCOPED_TRACE(std::string(name) + " on " + std::to_string(static_cast<int>(screen.x)) + "x" +
                   std::to_string(static_cast<int>(screen.y)));
      ImGui::GetIO().DisplaySize = screen;
      ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      Harness fresh;
      fresh.deliver(Event::Devices{{usb("A", "Phone")}});
      fresh.deliver(Event::DeviceStatus{"usb:A", StatusRow::DeveloperImage, std::unexpected(error)});
      ui.frames(*fresh.app);
      const int row = ui.index_of("Developer image") + 1;
      ASSERT_GT(row, 0);
      const ImVec2 pointer(ui.items[static_cast<std::size_t>(row)].min.x + 10.0f,
                           ui.items[static_cast<std::size_t>(row)].min.y + 5.0f);
      ImGui::GetIO().MousePos = pointer;
      ui.frames(*fresh.app);
      const ProbedItem* hover = nullptr;
      for (std::size_t i = static_cast<std::size_t>(row) + 1; i < ui.items.size(); ++i) {
        if (ui.items[i].text.starts_with(error.substr(0, 40))) hover = &ui.items[i];
      }
      ASSERT_NE(hover, nullptr) << "no hover text";
      const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
      ASSERT_NE(tooltip, nullptr);
      for (const ImRect box : {ImRect(hover->min, hover->max), tooltip->Rect()}) {
        EXPECT_GE(box.Min.x, 0.0f);
        EXPECT_GE(box.Min.y, 0.0f);
        EXPECT_LE(box.Max.x, screen.x);
        EXPECT_LE(box.Max.y, screen.y);
        EXPECT_FALSE(box.Contains(pointer));
      }
      if (screen.x > 3000.0f && error != lines) {
        EXPECT_EQ(hover->text, error);
      } else if (hover->text != error) {
        const std::size_t kept = hover->text.find("\n\u2026 (");
        ASSERT_NE(kept, std::string::npos) << hover->text;
        EXPECT_EQ(hover->text.substr(0, kept), error.substr(0, kept));
        EXPECT_EQ(hover->text.substr(kept),
                  "\n\u2026 (" + std::to_string(error.size() - kept) + " more bytes not shown)");
      }
    }
  }
}

TEST_F(DevicePanel, SwitchingModesHidesTheFileUntilANewOneArrives) {
  show(usb("A", "Phone"));
  give_file();
  h.deliver(Event::SupportedApps{key, std::vector<SupportedApp>{supported_app("Feather")}});
  ui.frames(*h.app);
  ui.click(*h.app, "Lockdown");
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Save to file\u2026"));
  EXPECT_FALSE(ui.shows("Feather"));
  EXPECT_FALSE(ui.shows("Contents"));
  ui.click(*h.app, "Remote pairing");
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("Save to file\u2026"));
  EXPECT_TRUE(h.sent().empty());
}

// A new file, made over USB or over Wi-Fi, is shown as the first was: without the validation, the deliveries and the
// failed save of the file before it, and with its text closed. Over USB the answers the old file still had under way
// arrive before the new file, as the backend runs a device's commands one at a time.
TEST_F(DevicePanel, ANewFileShowsNoneOfTheOldFilesResultsAndItsTextClosed) {
  struct Case {
    const char* name;
    DeviceEntry entry;
    bool requested;  // by the panel's button; else by a Wi-Fi pairing
  };
  const Case cases[] = {
      {"a new pairing over USB", usb("A", "Phone"), true},
      {"a new pairing over Wi-Fi", paired("TV1", "Living Room"), false},
  };
  const SupportedApp app = supported_app("Feather");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    const std::string& device = c.entry.key;
    fresh.deliver(Event::Devices{{c.entry}});
    fresh.deliver(Event::PairingFileReady{device, pairing_file("old.plist")});
    fresh.deliver(Event::SupportedApps{device, std::vector<SupportedApp>{app}});
    ui.frames(*fresh.app);
    fresh.dialog_answer = std::filesystem::path("/nonexistent-folder/pairing.plist");
    ui.click(*fresh.app, "Save to file\u2026");
    ui.click(*fresh.app, "Validate");
    ui.click(*fresh.app, "Feather");
    ui.click(*fresh.app, "Contents");
    ui.frames(*fresh.app);
    ASSERT_TRUE(ui.shows("##contents"));
    ASSERT_TRUE(fresh.app->state.device_view(device).save_error.has_value());
    if (c.requested) ui.click(*fresh.app, "Create");
    fresh.deliver(Event::ValidationResult{device, {}});
    fresh.deliver(Event::InstallResult{device, app, {}});
    ui.frames(*fresh.app);
    if (!c.requested) {
      EXPECT_TRUE(ui.shows("Works"));
      EXPECT_TRUE(ui.shows("Sent"));
    }
    fresh.deliver(Event::PairingFileReady{device, pairing_file("new.plist"),
                                          fresh.app->state.device_view(device).pairing_request});
    fresh.deliver(Event::SupportedApps{device, std::vector<SupportedApp>{app}});
    ui.frames(*fresh.app);
    ASSERT_TRUE(ui.shows("Save to file\u2026"));
    EXPECT_EQ(fresh.app->state.device_view(device).held_file.done()->value().file_name, "new.plist");
    EXPECT_FALSE(ui.shows("Works"));
    EXPECT_FALSE(ui.shows("Sent"));
    EXPECT_FALSE(fresh.app->state.device_view(device).save_error.has_value());
    EXPECT_TRUE(ui.shows("Contents"));
    EXPECT_FALSE(ui.shows("##contents"));
  }
}

class SaveToFile : public DevicePanel {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("tallowick-save-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    show(usb("A", "Phone"));
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder;
};

TEST_F(SaveToFile, TheChosenFileIsReplacedWhollyAndPrivately) {
  give_file(pairing_file("00008120-001A.plist"));
  const auto target = folder / "saved.plist";
  {
    std::ofstream old(target);
    old << std::string(10000, 'x');  // longer than the new contents
  }
  h.dialog_answer = target;
  ui.click(*h.app, "Save to file\u2026");
  EXPECT_EQ(h.dialog_calls, std::vector<std::string>{"Save pairing file|00008120-001A.plist"});
  EXPECT_EQ(read(target), pairing_file().text);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(view().save_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary left behind
}

TEST_F(SaveToFile, NamesUpToTheLongestAFolderTakesAreSaved) {
  give_file();
  for (const std::size_t length : {std::size_t{247}, std::size_t{248}, std::size_t{255}}) {
    SCOPED_TRACE(length);
    const auto target = folder / (std::string(length - 6, 'p') + ".plist");
    h.dialog_answer = target;
    ui.click(*h.app, "Save to file\u2026");
    EXPECT_FALSE(view().save_error) << *view().save_error;
    EXPECT_EQ(read(target), pairing_file().text);
    std::filesystem::remove(target);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);  // no temporary left behind
}

TEST_F(SaveToFile, AFailedSaveShowsTheSystemErrorUntilASaveWorks) {
  give_file();
  h.dialog_answer = folder / "missing-folder" / "pairingFile.plist";
  ui.click(*h.app, "Save to file\u2026");
  ASSERT_EQ(view().save_error, "No such file or directory");
  ui.frames(*h.app);
  EXPECT_TRUE(same_colour(ui.find("No such file or directory")->colour, theme_colours().error));

  h.dialog_answer = std::nullopt;  // cancelled: the earlier error stays
  ui.click(*h.app, "Save to file\u2026");
  EXPECT_EQ(view().save_error, "No such file or directory");

  h.dialog_answer = folder / "pairingFile.plist";
  ui.click(*h.app, "Save to file\u2026");
  EXPECT_FALSE(view().save_error);
  EXPECT_EQ(read(folder / "pairingFile.plist"), pairing_file().text);
}

TEST_F(SaveToFile, AnExistingFileSurvivesAFailedWrite) {
  give_file();
  const auto target = folder / "keep.plist";
  {
    std::ofstream old(target);
    old << "old contents";
  }
  // Files may grow to 10 bytes only, so the write stops part way ("File too large"), also for root.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  h.dialog_answer = target;
  ui.click(*h.app, "Save to file\u2026");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(view().save_error, "File too large");
  EXPECT_EQ(read(target), "old contents");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // the temporary is gone
}

TEST_F(SaveToFile, SavingOverASymbolicLinkWritesItsTarget) {
  give_file();
  const auto target = folder / "real" / "pairing.plist";
  std::filesystem::create_directories(target.parent_path());
  {
    std::ofstream old(target);
    old << "old contents";
  }
  // A link to a link, the second one relative to its own folder.
  std::filesystem::create_symlink("real/pairing.plist", folder / "inner");
  std::filesystem::create_symlink(folder / "inner", folder / "outer");
  // A link whose target does not exist yet gets that file created.
  std::filesystem::create_symlink(folder / "real" / "new.plist", folder / "dangling");

  for (const char* link : {"outer", "dangling"}) {
    SCOPED_TRACE(link);
    h.dialog_answer = folder / link;
    ui.click(*h.app, "Save to file\u2026");
    EXPECT_FALSE(view().save_error) << *view().save_error;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / link));
  }
  EXPECT_EQ(read(target), pairing_file().text);
  EXPECT_EQ(read(folder / "real" / "new.plist"), pairing_file().text);
  EXPECT_EQ(std::filesystem::read_symlink(folder / "inner"), "real/pairing.plist");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "real"), {}), 2);

  // A loop of links is refused with the system's text and writes nothing.
  std::filesystem::create_symlink(folder / "loop-b", folder / "loop-a");
  std::filesystem::create_symlink(folder / "loop-a", folder / "loop-b");
  h.dialog_answer = folder / "loop-a";
  ui.click(*h.app, "Save to file\u2026");
  EXPECT_EQ(view().save_error, "Too many levels of symbolic links");
}

TEST(SuggestedName, IsAPlainBaseName) {
  const std::pair<const char*, const char*> cases[] = {
      {"00008120-001A4C2E3A01801E.plist", "00008120-001A4C2E3A01801E.plist"},
      {"pairingFile.plist", "pairingFile.plist"},
      {"../../etc/passwd", "passwd"},
      {"dir\\name.plist", "name.plist"},
      {"my file\u2019s.plist", "my_file___s.plist"},
      {"..", "pairing.plist"},
      {"", "pairing.plist"},
  };
  for (const auto& [given, offered] : cases) EXPECT_EQ(suggested_save_name(given), offered) << given;
}

}  // namespace
}  // namespace uitest
