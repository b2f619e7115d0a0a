// The real window on a virtual X screen drawing the longest texts the log and devices can hand it.
#include <algorithm>

#include "logging/log_buffer.h"

#include <imgui_internal.h>

// Last: it brings Xlib's macros.
#include "ui/real_window.h"

namespace uitest {
namespace {

using platform::log::Level;
using tallowick::logging::LogBuffer;

constexpr const char* no_screen = "Xvfb is not available (install xvfb): the real window cannot be shown";

// Frames enough for the panels to slide in and settle; what the last one drew.
std::vector<ProbedItem> settle(tallowick::ui::Window& window, App& app) {
  std::vector<ProbedItem> items;
  set_item_probe(&items);
  for (int i = 0; i < 40; ++i) {
    items.clear();
    window.frame(app);
  }
  set_item_probe(nullptr);
  return items;
}

unsigned long background_pixel() {
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  return (static_cast<unsigned long>(bg.x * 255.0f + 0.5f) << 16) |
         (static_cast<unsigned long>(bg.y * 255.0f + 0.5f) << 8) | static_cast<unsigned long>(bg.z * 255.0f + 0.5f);
}

// The newest log entry, as long as the buffer keeps and without a blank, ends the open log panel: its last line,
// the note of what was not kept, has glyphs where it stands.
TEST(RealWindowLongText, ALogEntryWithoutBlanksIsDrawnToItsEnd) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << no_screen;
  auto window = open_test_window(*screen);
  ASSERT_TRUE(window) << window.error().debug();

  auto buffer = std::make_shared<LogBuffer>();
  buffer->push({Level::Debug, "quorlet::xpc", std::string(LogBuffer::max_message_bytes + 1000, 'm')});
  Harness h;
  h.app->state.log_buffer = buffer;
  h.app->state.show_logs = true;
  const std::vector<ProbedItem> items = settle(**window, *h.app);
  std::optional<::Window> shown;
  ASSERT_TRUE(wait_until([&] { return (shown = screen->find_window(program_title)).has_value(); }, 10s));
  screen->screenshot(screenshots / "long-log-entry.png");

  const auto message =
      std::find_if(items.begin(), items.end(), [](const ProbedItem& item) { return item.text.starts_with("mmmm"); });
  ASSERT_NE(message, items.end());
  ASSERT_TRUE(message->text.ends_with("more bytes not kept)"));
  const float line = ImGui::GetTextLineHeight();
  const float bottom = std::min(message->max.y, 620.0f);
  const auto last_line =
      window_pixels(screen->display(), *shown, ImVec2(message->min.x, bottom - line), ImVec2(message->max.x, bottom));
  const unsigned long background = background_pixel();
  const auto ink = std::count_if(last_line.begin(), last_line.end(), [&](unsigned long p) { return p != background; });
  EXPECT_GT(ink, 50) << "no glyphs on the entry's last line";
}

// A device whose name, model and errors are each a megabyte long, with the device list's error as long above its
// panel: the window draws it, and the name's heading has glyphs where it stands.
TEST(RealWindowLongText, ADeviceOfMegabyteTextsIsDrawn) {
  auto screen = start_screen();
  if (!screen) GTEST_SKIP() << no_screen;
  auto window = open_test_window(*screen);
  ASSERT_TRUE(window) << window.error().debug();

  std::string huge;
  while (huge.size() < (1u << 20)) huge += "Wi-Fi\u2019s reply ";
  Harness h;
  const std::string key = "usb:A";
  h.deliver(FrontendEvent::Devices{{usb("A", huge)}});
  h.deliver(FrontendEvent::DeviceInfo{key, DeviceInfo{huge, huge, "00008110-001A2B3C4D5E6F01"}});
  for (const auto row : {StatusRow::DeveloperMode, StatusRow::DeveloperImage, StatusRow::WirelessDebugging}) {
    h.deliver(FrontendEvent::DeviceStatus{key, row, std::unexpected(huge)});
  }
  h.deliver(FrontendEvent::DeviceListError{huge});
  const std::vector<ProbedItem> items = settle(**window, *h.app);
  std::optional<::Window> shown;
  ASSERT_TRUE(wait_until([&] { return (shown = screen->find_window(program_title)).has_value(); }, 10s));
  screen->screenshot(screenshots / "megabyte-device-texts.png");

  const auto heading = std::find_if(items.begin(), items.end(), [](const ProbedItem& item) {
    return item.text.starts_with("Wi-Fi") && item.text.ends_with("more bytes not shown)");
  });
  ASSERT_NE(heading, items.end());
  const float top = std::max(heading->min.y, 0.0f);
  const auto first_line = window_pixels(screen->display(), *shown, ImVec2(heading->min.x, top),
                                        ImVec2(heading->max.x, top + ImGui::GetTextLineHeight()));
  const unsigned long background = background_pixel();
  const auto ink =
      std::count_if(first_line.begin(), first_line.end(), [&](unsigned long p) { return p != background; });
  EXPECT_GT(ink, 50) << "no glyphs where the text stands";
}

}  // namespace
}  // namespace uitest
