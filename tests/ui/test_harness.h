// Drives the window's model and drawing without a window: a backend stand-in on the two channels, the panels on
// their own, and the toolkit running headless (font atlas built, frames laid out, nothing rendered to a screen).
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "platform/async/channel.h"
#include "ui/app.h"
#include "ui/panels.h"
#include "ui/save_file.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace uitest {

using namespace tallowick::ui;
using tallowick::backend::DeviceInfo;
using tallowick::backend::WirelessStatus;

// The backend's ends of the two channels, and an App wired to the other ends with a scripted save dialog.
class Harness {
 public:
  Harness() {
    auto [command_tx, command_rx] = platform::async::unbounded_channel<BackendCommand>();
    auto [event_tx, event_rx] = platform::async::unbounded_channel<FrontendEvent>();
    commands_.emplace(std::move(command_rx));
    events_.emplace(std::move(event_tx));
    app = std::make_unique<App>(nullptr, std::move(command_tx), std::move(event_rx),
                                [this](std::string_view title, std::string_view name) {
                                  dialog_calls.push_back(std::string(title) + "|" + std::string(name));
                                  return dialog_answer;
                                });
  }

  // Queues events as the backend would, without applying them.
  void queue(FrontendEvent event) { ASSERT_TRUE(events_->send(std::move(event))); }
  // Queues and applies.
  void deliver(FrontendEvent event) {
    queue(std::move(event));
    app->apply_events();
  }
  // Everything the window sent since the last call.
  std::vector<BackendCommand> sent() {
    std::vector<BackendCommand> out;
    while (auto command = commands_->try_receive()) out.push_back(std::move(*command));
    return out;
  }
  void close_backend() { commands_.reset(); }
  void close_events() { events_.reset(); }

  std::unique_ptr<App> app;
  std::vector<std::string> dialog_calls;
  std::optional<std::filesystem::path> dialog_answer;

 private:
  std::optional<platform::async::UnboundedReceiver<BackendCommand>> commands_;
  std::optional<platform::async::UnboundedSender<FrontendEvent>> events_;
};

// The window's panels drawn from a state the test sets up, keeping what they return instead of applying it.
struct PanelsOnly {
  ViewState state;
  LayoutState layout;
  UserActions returned;

  void apply_events() {}
  void draw() {
    draw_window(state, layout,
                [this](UserActions actions) { returned.insert(returned.end(), actions.begin(), actions.end()); });
  }
  // What the panels returned since the last call.
  UserActions taken() { return std::exchange(returned, {}); }
};

inline DeviceEntry usb(std::string id, std::string name) {
  return DeviceEntry{"usb:" + id, std::move(name), DeviceKind::Usb};
}
inline DeviceEntry net(std::string id, std::string name) {
  return DeviceEntry{"net:" + id, std::move(name), DeviceKind::Network};
}
inline DeviceEntry paired(std::string id, std::string name) {
  return DeviceEntry{"rp:" + id, std::move(name), DeviceKind::RemotePaired};
}
inline ExportedPairingFile pairing_file(std::string name = "pairingFile.plist") {
  const std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>";
  return ExportedPairingFile{std::vector<std::uint8_t>(text.begin(), text.end()), text, std::move(name)};
}
inline SupportedApp supported_app(std::string name) {
  return SupportedApp{name, "com.example." + name, "/Documents/" + name + ".plist"};
}

// A headless toolkit context with the program's fonts and style, and a probe on what each frame drew.
class Headless {
 public:
  Headless() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(760.0f, 620.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.MouseDoubleClickTime = 0.0f;  // separate clicks, however quick, stay single clicks
    // The key indices a platform layer would set up.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    use_fonts(build_fonts(*io.Fonts));
    setup_style();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    set_item_probe(&items);
  }
  ~Headless() {
    set_item_probe(nullptr);
    ImGui::DestroyContext(context_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame as the window loop runs it: events first, then drawing. `app` is an App or a PanelsOnly.
  void frame(auto& app) {
    items.clear();
    ImGui::NewFrame();
    app.apply_events();
    app.draw();
    ImGui::Render();
  }
  // A few frames, so that windows and popups have settled.
  void frames(auto& app, int count = 3) {
    for (int i = 0; i < count; ++i) frame(app);
  }

  const ProbedItem* find(std::string_view text) const {
    for (const auto& item : items) {
      if (item.text == text) return &item;
    }
    return nullptr;
  }
  bool shows(std::string_view text) const { return find(text) != nullptr; }
  bool shows_containing(std::string_view part) const {
    return std::any_of(items.begin(), items.end(),
                       [&](const ProbedItem& item) { return item.text.find(part) != std::string::npos; });
  }
  std::size_t count(std::string_view text) const {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const ProbedItem& item) { return item.text == text; }));
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.text);
    return out;
  }
  // Index of the first item with this text, or -1.
  int index_of(std::string_view text) const {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

  // Moves the mouse onto the item and clicks it, over the frames the toolkit needs to see a click.
  void click(auto& app, std::string_view text) {
    const ProbedItem* item = find(text);
    ASSERT_NE(item, nullptr) << "nothing drawn as " << text;
    click_at(app, ImVec2((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f));
  }
  void click_at(auto& app, ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
  }
  void hover(auto& app, std::string_view text) {
    const ProbedItem* item = find(text);
    ASSERT_NE(item, nullptr) << "nothing drawn as " << text;
    ImGui::GetIO().MousePos = ImVec2((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f);
    frames(app, 2);
  }
  void type(auto& app, std::string_view utf8) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
    frame(app);
  }
  void press_key(auto& app, int key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame(app);
    io.KeysDown[key] = false;
    frame(app);
  }

  std::vector<ProbedItem> items;

 private:
  ImGuiContext* context_ = nullptr;
};

inline bool same_colour(const ImVec4& a, const ImVec4& b) {
  return std::abs(a.x - b.x) < 0.01f && std::abs(a.y - b.y) < 0.01f && std::abs(a.z - b.z) < 0.01f;
}

}  // namespace uitest
