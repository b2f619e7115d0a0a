// The window's layout drawn headless: what a frame shows, and what clicks in the top bar send.
#include <map>

#include <imgui_internal.h>

#include "logging/log_buffer.h"
#include "ui/test_harness.h"
#include "ui/window.h"

namespace uitest {
namespace {

using Command = BackendCommand;
using Event = FrontendEvent;

// The log view's scrolled window, once a frame has drawn it.
ImGuiWindow* log_rows_window() {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(window->Name).find("/log_rows_") != std::string_view::npos) return window;
  }
  return nullptr;
}

// Entry `i` of a full log of rows that wrap over many lines, 8 KiB each.
std::string wrapping_entry(int i) {
  static const std::string filler = [] {
    std::string text;
    while (text.size() < 8192) text += "word ";
    return text;
  }();
  return "entry " + std::to_string(i) + " " + filler;
}

std::shared_ptr<tallowick::logging::LogBuffer> log_of_wrapping_entries() {
  auto buffer = std::make_shared<tallowick::logging::LogBuffer>();
  for (int i = 0; i < static_cast<int>(tallowick::logging::LogBuffer::capacity); ++i) {
    buffer->push({platform::log::Level::Debug, "quorlet", wrapping_entry(i)});
  }
  return buffer;
}

class LayoutFrame : public ::testing::Test {
 protected:
  // Opens the log panel on `buffer`, lets it slide in, and returns its scrolled window.
  ImGuiWindow* open_logs(std::shared_ptr<tallowick::logging::LogBuffer> buffer) {
    h.app->state.log_buffer = std::move(buffer);
    h.app->state.show_logs = true;
    ui.frames(*h.app, 12);
    return log_rows_window();
  }

  // Opens the log panel on a full log of rows that wrap (`log_of_wrapping_entries`), lays out every row, scrolls
  // up until the view stands at `fraction` of the way down, and returns the entry whose row is at the top of the
  // view, or -1.
  int scroll_wrapping_log_to(std::shared_ptr<tallowick::logging::LogBuffer> buffer, float fraction) {
    ImGuiWindow* rows = open_logs(std::move(buffer));
    if (rows == nullptr) return -1;
    for (int i = 0; i < 200; ++i) ui.frame(*h.app);
    const float bottom = ImGui::GetIO().DisplaySize.y;
    ImGui::GetIO().MousePos = ImVec2(300.0f, bottom - 60.0f);
    while (rows->Scroll.y > rows->ScrollMax.y * fraction) {
      ImGui::GetIO().MouseWheel = 40.0f;
      ui.frame(*h.app);
    }
    ImGui::GetIO().MouseWheel = 0.0f;
    ui.frames(*h.app);
    const float top = bottom - 180.0f;  // the panel's default height
    for (int i = 0; i < static_cast<int>(tallowick::logging::LogBuffer::capacity); ++i) {
      const ProbedItem* item = ui.find(wrapping_entry(i));
      if (item != nullptr && item->max.y > top) return i;
    }
    return -1;
  }

  Harness h;
  Headless ui;
};

TEST_F(LayoutFrame, WithoutDevicesTheWindowShowsNoDeviceAndNothingElse) {
  ui.frames(*h.app);
  EXPECT_EQ(ui.count("No device"), 2u);  // the closed device box and the central panel
  EXPECT_TRUE(ui.shows("Pair over Wi-Fi"));
  EXPECT_TRUE(ui.shows("Logs"));
  EXPECT_FALSE(ui.shows("Make sure usbmuxd is installed and running."));
  EXPECT_FALSE(ui.shows("Pairing file"));
}

TEST_F(LayoutFrame, ADeviceListErrorShowsTheErrorAndTheHint) {
  h.deliver(Event::DeviceListError{"device socket io failed: Connection refused (os error 111)"});
  ui.frames(*h.app);
  const int no_device = ui.index_of("No device");
  const ProbedItem* error = ui.find("device socket io failed: Connection refused (os error 111)");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(same_colour(error->colour, theme_colours().error));
  const int error_at = static_cast<int>(error - ui.items.data());
  const int hint_at = ui.index_of("Make sure usbmuxd is installed and running.");
  EXPECT_LT(ui.index_of("No device"), error_at);
  EXPECT_EQ(hint_at, error_at + 1);
  EXPECT_GE(no_device, 0);
  EXPECT_TRUE(same_colour(ui.items[hint_at].colour, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)));
}

TEST_F(LayoutFrame, ADeviceListErrorStaysInViewWhileDevicesAreStillListed) {
  h.deliver(Event::Devices{{usb("A", "phone")}});
  h.deliver(Event::DeviceListError{"usbmuxd listen stopped: the multiplexer closed the connection"});
  ui.frames(*h.app);
  const ProbedItem* error = ui.find("usbmuxd listen stopped: the multiplexer closed the connection");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(same_colour(error->colour, theme_colours().error));
  EXPECT_TRUE(ui.shows("phone"));  // the panel is still there
}

TEST_F(LayoutFrame, TheSelectedDeviceIsShownInTheBoxAndItsPanelFills) {
  h.deliver(Event::Devices{{usb("A", "Ana\u2019s iPhone ##2")}});
  ui.frames(*h.app);
  // The name is shown as the device reported it, "##" included.
  EXPECT_TRUE(ui.shows("Ana\u2019s iPhone ##2 \u00b7 USB"));
  EXPECT_FALSE(ui.shows("No device"));
  EXPECT_TRUE(ui.shows("Ana\u2019s iPhone ##2"));  // the panel's heading
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SelectDevice{"usb:A"}});
}

TEST_F(LayoutFrame, ThePopupListsDevicesThenDiscoveredDevicesAndAPickTakesEffectInTheSameFrame) {
  const DiscoveredDevice tv{"Bedroom", asio::ip::tcp::endpoint(asio::ip::make_address("10.1.1.5"), 49152)};
  h.deliver(Event::Devices{{usb("A", "Alpha"), net("B", "Beta"), paired("C", "Gamma")}});
  h.deliver(Event::DiscoveredDevices{{tv}});
  ui.frames(*h.app);
  ui.click(*h.app, "No device");
  ui.frames(*h.app, 2);
  const int alpha = ui.index_of("Alpha \u00b7 USB");
  const int beta = ui.index_of("Beta \u00b7 Wi-Fi");
  const int gamma = ui.index_of("Gamma \u00b7 paired over Wi-Fi");
  const int bedroom = ui.index_of("Bedroom \u00b7 available to pair");
  ASSERT_GE(alpha, 0);
  EXPECT_LT(alpha, beta);
  EXPECT_LT(beta, gamma);
  EXPECT_LT(gamma, bedroom);

  ui.click(*h.app, "Bedroom \u00b7 available to pair");
  EXPECT_EQ(h.app->state.dialog, WirelessDialog(WirelessDialog::Connecting{"Bedroom"}));
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::PairWirelessDevice{tv}});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("Connecting to \u201cBedroom\u201d\u2026"));
}

TEST_F(LayoutFrame, PickingADeviceSelectsItAndPickingItAgainSendsNothing) {
  h.deliver(Event::Devices{{usb("A", "Alpha"), usb("B", "Beta")}});
  ui.frames(*h.app);
  ui.click(*h.app, "No device");
  ui.frames(*h.app, 2);
  ui.click(*h.app, "Beta \u00b7 USB");
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::SelectDevice{"usb:B"}});
  ui.frames(*h.app);
  ui.click(*h.app, "Beta \u00b7 USB");  // the closed box
  ui.frames(*h.app, 2);
  ui.click(*h.app, "Beta \u00b7 USB");  // the entry in the popup
  EXPECT_TRUE(h.sent().empty());
}

TEST_F(LayoutFrame, PairOverWifiOnlyAsksTheBackend) {
  ui.frames(*h.app);
  ui.click(*h.app, "Pair over Wi-Fi");
  EXPECT_EQ(h.sent(), std::vector<Command>{Command::OfferWirelessPairing{}});
  EXPECT_FALSE(h.app->state.dialog);
  h.deliver(Event::Wireless{WirelessStatus::Offering{"tallowick-0a1b2c"}});
  ui.frames(*h.app);
  EXPECT_TRUE(ui.shows("This computer is offering to pair as \u201ctallowick-0a1b2c\u201d."));
}

TEST_F(LayoutFrame, TheLogsToggleShowsTheCapturedRowsColouredByLevel) {
  using platform::log::Level;
  auto buffer = std::make_shared<tallowick::logging::LogBuffer>();
  buffer->push({Level::Info, "tallowick::backend::worker", "devices: [\"usb:A\"]"});
  buffer->push({Level::Warn, "tallowick::backend::usb", "usbmuxd listen stopped: no device"});
  buffer->push({Level::Error, "quorlet", "boom"});
  buffer->push({Level::Debug, "quorlet::services::lockdown", "debug text"});
  h.app->state.log_buffer = buffer;
  ui.frames(*h.app);
  EXPECT_FALSE(ui.shows("boom"));
  ui.click(*h.app, "Logs");
  EXPECT_TRUE(h.app->state.show_logs);
  ui.frames(*h.app, 10);  // the panel slides in
  const ImVec4 weak = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  const std::pair<const char*, ImVec4> levels[] = {
      {"INFO", weak}, {"WARN", theme_colours().warning}, {"ERROR", theme_colours().error}, {"DEBUG", weak}};
  for (const auto& [word, colour] : levels) {
    const ProbedItem* item = ui.find(word);
    ASSERT_NE(item, nullptr) << word;
    EXPECT_TRUE(same_colour(item->colour, colour)) << word;
  }
  // One row: level, target, message.
  const int warn = ui.index_of("WARN");
  EXPECT_EQ(ui.items[warn + 1].text, "tallowick::backend::usb");
  EXPECT_TRUE(same_colour(ui.items[warn + 1].colour, weak));
  EXPECT_EQ(ui.items[warn + 2].text, "usbmuxd listen stopped: no device");

  ui.click(*h.app, "Logs");
  EXPECT_FALSE(h.app->state.show_logs);
  ui.frames(*h.app, 10);
  EXPECT_FALSE(ui.shows("boom"));
}

TEST_F(LayoutFrame, TheLogViewFollowsNewRowsUntilTheUserScrollsUp) {
  using platform::log::Level;
  auto buffer = std::make_shared<tallowick::logging::LogBuffer>();
  for (int i = 0; i < 100; ++i) buffer->push({Level::Info, "tallowick", "entry " + std::to_string(i)});
  h.app->state.log_buffer = buffer;
  h.app->state.show_logs = true;
  ui.frames(*h.app, 12);
  const float bottom = ImGui::GetIO().DisplaySize.y;
  const float top = bottom - 180.0f;  // the panel's default height
  auto visible = [&](const std::string& text) {
    const ProbedItem* item = ui.find(text);
    return item != nullptr && item->min.y >= top && item->max.y <= bottom;
  };
  EXPECT_TRUE(visible("entry 99"));
  EXPECT_FALSE(visible("entry 0"));

  buffer->push({Level::Info, "tallowick", "entry 100"});
  ui.frames(*h.app);
  EXPECT_TRUE(visible("entry 100"));

  // Scrolled up, the view stays where the user left it.
  ImGui::GetIO().MousePos = ImVec2(300.0f, bottom - 60.0f);
  ImGui::GetIO().MouseWheel = 5.0f;
  ui.frame(*h.app);
  ImGui::GetIO().MouseWheel = 0.0f;
  ui.frames(*h.app);
  EXPECT_FALSE(visible("entry 100"));
  buffer->push({Level::Info, "tallowick", "entry 101"});
  ui.frames(*h.app);
  EXPECT_FALSE(visible("entry 101"));
}

// A full buffer of rows of different heights: one to five lines, some long enough to wrap. Rows out of view are
// not laid out, and each row keeps its place in the scrolled content whichever rows around it were laid out.
TEST_F(LayoutFrame, TheLogViewLaysOutOnlyTheRowsInViewAndScrollsOverAllOfThem) {
  using platform::log::Level;
  using tallowick::logging::LogBuffer;
  auto buffer = std::make_shared<LogBuffer>();
  auto message = [](int i) {
    std::string text = "entry " + std::to_string(i);
    for (int line = 0; line < i % 5; ++line) text += "\nline " + std::to_string(line);
    if (i % 7 == 0) {
      for (int word = 0; word < 60; ++word) text += " wrapping";
    }
    return text;
  };
  const int count = static_cast<int>(LogBuffer::capacity);
  for (int i = 0; i < count + 20; ++i) buffer->push({Level::Info, "tallowick", message(i)});
  const int oldest = 20;
  ImGuiWindow* rows = open_logs(buffer);
  ASSERT_NE(rows, nullptr);
  const float bottom = ImGui::GetIO().DisplaySize.y;
  // Where each row drawn so far stands in the scrolled content.
  std::map<int, float> place;
  auto drawn_rows = [&] {
    std::vector<int> drawn;
    for (int i = oldest; i < oldest + count; ++i) {
      const ProbedItem* item = ui.find(message(i));
      if (item == nullptr) continue;
      drawn.push_back(i);
      const float at = item->min.y + rows->Scroll.y;
      const auto [known, added] = place.emplace(i, at);
      EXPECT_FLOAT_EQ(known->second, at) << "row " << i << " moved in the content at scroll " << rows->Scroll.y;
    }
    return drawn;
  };

  // At the end: the newest rows, and only a screenful of them.
  std::vector<int> drawn = drawn_rows();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), oldest + count - 1);
  EXPECT_LE(ui.find(message(drawn.back()))->max.y, bottom);
  EXPECT_LT(drawn.size(), 40u);
  EXPECT_EQ(drawn.back() - drawn.front() + 1, static_cast<int>(drawn.size()));

  // Up to the start, a few lines a step, over rows laid out for the first time and rows stepped over before.
  ImGui::GetIO().MousePos = ImVec2(300.0f, bottom - 60.0f);
  for (int step = 0; step < 5000 && rows->Scroll.y > 0.0f; ++step) {
    ImGui::GetIO().MouseWheel = 1.0f;
    ui.frame(*h.app);
    ImGui::GetIO().MouseWheel = 0.0f;
    ui.frame(*h.app);
    drawn = drawn_rows();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back() - drawn.front() + 1, static_cast<int>(drawn.size())) << "a gap at " << rows->Scroll.y;
  }
  EXPECT_EQ(rows->Scroll.y, 0.0f);
  EXPECT_EQ(drawn.front(), oldest);
  EXPECT_EQ(static_cast<int>(place.size()), count) << "every row was drawn on the way";
  for (auto it = place.begin(); std::next(it) != place.end(); ++it) EXPECT_LT(it->second, std::next(it)->second);

  // Back down to the end, and it follows new rows again.
  ImGui::GetIO().MouseWheel = -100000.0f;
  ui.frame(*h.app);
  ImGui::GetIO().MouseWheel = 0.0f;
  ui.frames(*h.app);
  buffer->push({Level::Info, "tallowick", "the newest"});
  ui.frames(*h.app);
  const ProbedItem* newest = ui.find("the newest");
  ASSERT_NE(newest, nullptr);
  EXPECT_LE(newest->max.y, bottom);
  EXPECT_GT(newest->min.y, bottom - 180.0f);

  // A narrower window wraps the rows anew; the newest still ends the view.
  ImGui::GetIO().DisplaySize.x = static_cast<float>(min_window_width);
  ui.frames(*h.app);
  buffer->push({Level::Info, "tallowick", "after the resize"});
  ui.frames(*h.app);
  newest = ui.find("after the resize");
  ASSERT_NE(newest, nullptr);
  EXPECT_LE(newest->max.y, bottom);
  EXPECT_GT(newest->min.y, bottom - 180.0f);
}

// After a change of width, rows out of view are laid out again a few at each frame, each asking for the next,
// until all are; the newest row ends the view throughout.
TEST_F(LayoutFrame, AfterTheWidthChangesTheLogRowsAreLaidOutAgainOverTheNextFrames) {
  const int count = static_cast<int>(tallowick::logging::LogBuffer::capacity);
  h.app->state.log_buffer = log_of_wrapping_entries();
  h.app->state.show_logs = true;
  const float bottom = ImGui::GetIO().DisplaySize.y;
  auto drawn_rows = [&] {
    return std::count_if(ui.items.begin(), ui.items.end(),
                         [](const ProbedItem& item) { return item.text.starts_with("entry "); });
  };
  // Frames until one asks for no other; how many it took.
  auto settle = [&] {
    for (int frames = 1; frames <= 200; ++frames) {
      take_animation_request();
      ui.frame(*h.app);
      if (!take_animation_request()) return frames;
    }
    return 0;
  };
  ASSERT_GT(settle(), 0);
  ui.frame(*h.app);
  EXPECT_LE(drawn_rows(), 2);

  ImGui::GetIO().DisplaySize.x = static_cast<float>(min_window_width);
  take_animation_request();
  ui.frame(*h.app);
  EXPECT_TRUE(take_animation_request());
  EXPECT_GT(drawn_rows(), 2);
  EXPECT_LT(drawn_rows(), count / 4);
  const int frames = settle();
  EXPECT_GT(frames, 1);
  ui.frame(*h.app);
  EXPECT_LE(drawn_rows(), 2);
  const std::string newest = wrapping_entry(count - 1);
  ASSERT_TRUE(ui.shows(newest));
  EXPECT_LE(ui.find(newest)->max.y, bottom);

  // Scrolled to the start, the oldest row is first.
  ImGui::GetIO().MousePos = ImVec2(300.0f, bottom - 60.0f);
  ImGui::GetIO().MouseWheel = 100000.0f;
  ui.frame(*h.app);
  ImGui::GetIO().MouseWheel = 0.0f;
  ui.frames(*h.app);
  const std::string oldest = wrapping_entry(0);
  ASSERT_TRUE(ui.shows(oldest));
  EXPECT_GT(ui.find(oldest)->min.y, bottom - 180.0f);
}

// Entries as long as the buffer keeps, without a blank, and as long with blanks: in view, at the end or scrolled
// over, only the lines that show are drawn. Drawn whole, one such entry alone took more vertices than a draw list
// of 16-bit indices holds (four a glyph).
TEST_F(LayoutFrame, TheLongestLogEntriesInViewDrawOnlyTheLinesThatShow) {
  using platform::log::Level;
  using tallowick::logging::LogBuffer;
  auto buffer = std::make_shared<LogBuffer>();
  std::string words;
  while (words.size() < LogBuffer::max_message_bytes) words += "word ";
  for (int i = 0; i < 6; ++i) {
    buffer->push({Level::Debug, "quorlet::xpc", std::string(LogBuffer::max_message_bytes + 100, 'm')});
    buffer->push({Level::Debug, "quorlet::xpc", words});
  }
  ImGuiWindow* rows = open_logs(buffer);
  ASSERT_NE(rows, nullptr);
  const float bottom = ImGui::GetIO().DisplaySize.y;
  // Twice a screenful of monospace glyphs, however the view stands: well under the 65,536 a draw list can index.
  const auto glyph_vertices_bound = [&] {
    const float glyphs = (rows->Size.x / (ImGui::GetFontSize() * 0.5f)) * (rows->Size.y / ImGui::GetFontSize() + 2.0f);
    return static_cast<int>(glyphs * 4.0f * 2.0f);
  };
  ImGui::GetIO().MousePos = ImVec2(300.0f, bottom - 60.0f);
  for (int step = 0; step < 400 && rows->Scroll.y > 0.0f; ++step) {
    SCOPED_TRACE(rows->Scroll.y);
    EXPECT_LT(rows->DrawList->VtxBuffer.Size, glyph_vertices_bound());
    ImGui::GetIO().MouseWheel = 10.0f;
    ui.frame(*h.app);
    ImGui::GetIO().MouseWheel = 0.0f;
    ui.frame(*h.app);
  }
  EXPECT_EQ(rows->Scroll.y, 0.0f);
  EXPECT_LT(rows->DrawList->VtxBuffer.Size, glyph_vertices_bound());
}

// Scrolled up, a change of width lays the rows above the view out anew over the next frames; the row at the top of
// the view stays where it is on the screen meanwhile.
TEST_F(LayoutFrame, RowsAboveTheViewLaidOutAgainAfterAResizeLeaveTheViewStill) {
  const int watched = scroll_wrapping_log_to(log_of_wrapping_entries(), 0.3f);  // most of the way up
  ASSERT_GT(watched, 10);
  ImGuiWindow* rows = log_rows_window();
  ImGui::GetIO().DisplaySize.x = static_cast<float>(min_window_width);
  ui.frame(*h.app);
  const ProbedItem* first = ui.find(wrapping_entry(watched));
  ASSERT_NE(first, nullptr);
  const float at = first->min.y;
  int frames = 0;
  for (take_animation_request(); frames < 200; ++frames) {
    ui.frame(*h.app);
    const ProbedItem* item = ui.find(wrapping_entry(watched));
    ASSERT_NE(item, nullptr) << "the row left the view after " << frames << " frames";
    EXPECT_NEAR(item->min.y, at, 0.5f) << "after " << frames << " frames";
    if (!take_animation_request()) break;
  }
  EXPECT_GT(frames, 1) << "the rows above were laid out in one frame";
  EXPECT_GT(rows->Scroll.y, 0.0f);
}

// Scrolled up on a full log while new entries push the oldest out, the row the user reads stays where it is.
TEST_F(LayoutFrame, ScrolledUpOnAFullLogTheRowsInViewStayWhileTheOldestGo) {
  auto buffer = log_of_wrapping_entries();
  const int watched = scroll_wrapping_log_to(buffer, 0.5f);
  ASSERT_GT(watched, 20);
  const float at = ui.find(wrapping_entry(watched))->min.y;
  for (int i = 0; i < 20; ++i) {
    buffer->push({platform::log::Level::Info, "tallowick", "new entry " + std::to_string(i)});
    for (int frame = 0; frame < 2; ++frame) {
      ui.frame(*h.app);
      const ProbedItem* item = ui.find(wrapping_entry(watched));
      ASSERT_NE(item, nullptr) << "the row left the view after " << i + 1 << " new entries";
      EXPECT_NEAR(item->min.y, at, 0.5f) << "after " << i + 1 << " new entries";
    }
  }
}

TEST_F(LayoutFrame, AtTheSmallestWindowSizeNothingOverlapsAndNoWordBreaks) {
  ImGui::GetIO().DisplaySize = ImVec2(min_window_width, min_window_height);
  const std::string key = "usb:00008110-001A2B3C4D5E6F01";
  h.deliver(Event::Devices{{usb("00008110-001A2B3C4D5E6F01", "Ana’s iPhone 15 Pro Max")}});
  h.deliver(Event::DeviceInfo{key, DeviceInfo{"iPhone16,2", "17.2 (21C62)", "00008110-001A2B3C4D5E6F01"}});
  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperMode, true});
  h.deliver(Event::DeviceStatus{key, StatusRow::WirelessDebugging, true});
  h.deliver(Event::DeviceStatus{key, StatusRow::DeveloperImage,
                                std::unexpected(std::string("Developer Disk Image not found: put Image.dmg, "
                                                            "Image.dmg.trustcache and BuildManifest.plist in /opt"))});
  h.app->apply(UserAction::SetMode{key, PairingMode::Lockdown});
  h.deliver(Event::PairingFileReady{key, pairing_file("00008110-001A2B3C4D5E6F01.plist")});
  h.deliver(
      Event::SupportedApps{key, std::vector<SupportedApp>{supported_app("SideStore"), supported_app("StikDebug")}});
  h.deliver(Event::ValidationResult{key, std::unexpected(std::string("Operation Timeout"))});
  h.app->state.show_logs = true;
  ui.frames(*h.app, 12);  // the log panel slides in

  // The top bar: the device box, "Pair over Wi-Fi" and "Logs" side by side, all inside the window.
  const ProbedItem* box = ui.find("Ana’s iPhone 15 Pro Max · USB");
  const ProbedItem* pair = ui.find("Pair over Wi-Fi");
  const ProbedItem* logs = ui.find("Logs");
  ASSERT_TRUE(box && pair && logs);
  EXPECT_LT(box->max.x, pair->min.x);
  EXPECT_LT(pair->max.x, logs->min.x);
  EXPECT_LE(logs->max.x, static_cast<float>(min_window_width));

  // A text that wraps breaks between words: no word is wider than the text's own box.
  ImGui::NewFrame();  // CalcTextSize needs a current frame
  std::size_t checked = 0;
  for (const ProbedItem& item : ui.items) {
    std::size_t start = 0;
    while (start < item.text.size()) {
      std::size_t end = item.text.find(' ', start);
      if (end == std::string::npos) end = item.text.size();
      const std::string word = item.text.substr(start, end - start);
      const float width = ImGui::CalcTextSize(word.c_str()).x;
      EXPECT_LE(width, item.max.x - item.min.x + 1.0f) << "\"" << word << "\" breaks in: " << item.text;
      start = end + 1;
    }
    ++checked;
  }
  ImGui::EndFrame();
  EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace uitest
