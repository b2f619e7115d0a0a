// The window's model of what the backend last reported, and the operations that ask the backend for work.
//
// Everything here belongs to the UI thread. Commands are sent on an unbounded channel and the operation is marked
// running in the same step; answers arrive as events and are folded in by apply_events before each frame is drawn.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/events.h"
#include "platform/async/channel.h"
#include "ui/op_state.h"

namespace tallowick::logging {
class LogBuffer;
}

namespace tallowick::ui {

using backend::BackendCommand;
using backend::DeviceEntry;
using backend::DeviceKind;
using backend::DiscoveredDevice;
using backend::ExportedPairingFile;
using backend::FrontendEvent;
using backend::PairingMode;
using backend::StatusRow;
using backend::SupportedApp;

using CommandSender = platform::async::UnboundedSender<BackendCommand>;
using EventReceiver = platform::async::UnboundedReceiver<FrontendEvent>;

// Asks the user for a path to save to; nullopt when the user cancels.
using SaveDialog =
    std::function<std::optional<std::filesystem::path>(std::string_view title, std::string_view suggested_name)>;

// What the window knows about one device. Created on first use and never removed, so a device that comes back finds
// its view as it left it.
struct DeviceView {
  OpState<std::vector<SupportedApp>> apps;
  std::string device_ip;
  std::optional<std::string> progress;
  std::optional<std::string> save_error;
  OpState<backend::DeviceInfo> info;
  std::array<OpState<bool>, backend::status_row_count> rows;
  OpState<ExportedPairingFile> held_file;
  OpState<void> validation;
  std::unordered_map<std::string, OpState<void>> installs;
  PairingMode mode = PairingMode::Remote;
  bool has_stored_record = false;

  OpState<bool>& row(StatusRow which) { return rows[static_cast<std::size_t>(which)]; }
  const OpState<bool>& row(StatusRow which) const { return rows[static_cast<std::size_t>(which)]; }

  // Forgets the pairing file and everything that came from it; keeps what the device reported about itself.
  void reset_pairing();
};

// The state of the Wi-Fi pairing dialog; the dialog is open exactly while App::dialog holds one.
struct WirelessDialog {
  struct Offering {
    std::string host_name;
    bool operator==(const Offering&) const = default;
  };
  struct Connecting {
    std::string device_name;
    bool operator==(const Connecting&) const = default;
  };
  struct DeviceConnected {
    bool operator==(const DeviceConnected&) const = default;
  };
  struct EnterCode {
    std::string host_name;
    std::string code;
    bool operator==(const EnterCode&) const = default;
  };
  struct Pairing {
    bool operator==(const Pairing&) const = default;
  };
  struct ShowCode {
    std::string code;
    bool operator==(const ShowCode&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  using Variant = std::variant<Offering, Connecting, DeviceConnected, EnterCode, Pairing, ShowCode, Failed>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, WirelessDialog>)
  WirelessDialog(T&& state) : value(std::forward<T>(state)) {}  // NOLINT: implicit on purpose

  bool operator==(const WirelessDialog&) const = default;
};

// What the device panel asked for in a frame.
struct DeviceAction {
  struct SetMode {
    PairingMode mode;
    bool operator==(const SetMode&) const = default;
  };
  struct ObtainPairingFile {
    bool operator==(const ObtainPairingFile&) const = default;
  };
  struct Validate {
    bool operator==(const Validate&) const = default;
  };
  struct Install {
    SupportedApp app;
    bool operator==(const Install&) const = default;
  };

  using Variant = std::variant<SetMode, ObtainPairingFile, Validate, Install>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, DeviceAction>)
  DeviceAction(T&& action) : value(std::forward<T>(action)) {}  // NOLINT: implicit on purpose

  bool operator==(const DeviceAction&) const = default;
};

// The toolkit-side state of the layout (panel sizes and animation), not part of the model.
struct LayoutState {
  float log_panel_height = 180.0f;
  float log_panel_openness = 0.0f;  // 0 closed, 1 open; animated between
  // This frame's space between the top bar and the log panel, in screen coordinates.
  float central_top = 0.0f;
  float central_bottom = 0.0f;
};

struct App {
  App(std::shared_ptr<logging::LogBuffer> log_buffer, CommandSender commands, EventReceiver events,
      SaveDialog save_dialog);

  // Builds the application state once the window exists: style and fonts, then the backend.
  static std::unique_ptr<App> create(std::shared_ptr<logging::LogBuffer> log_buffer, std::function<void()> repaint);

  std::vector<DeviceEntry> device_list;
  std::vector<DiscoveredDevice> discovered;
  std::optional<std::string> device_list_error;
  std::optional<std::string> selected;
  std::optional<WirelessDialog> dialog;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  std::unordered_map<std::string, DeviceView> views;
  CommandSender commands;
  EventReceiver events;
  bool show_logs = false;
  SaveDialog save_dialog;
  LayoutState layout;

  DeviceView& device_view(const std::string& key);
  // The first listed entry with this key, or null.
  const DeviceEntry* listed(const std::string& key) const;

  void select_device(const std::string& key);
  void offer_wireless_pairing();
  void pair_wireless_device(const DiscoveredDevice& device);
  void submit_pairing_code(std::string code);
  void cancel_wireless_pairing();
  // Applies what the device panel of `key` asked for, sending the matching command.
  void apply_device_action(const std::string& key, DeviceAction action);

  // Takes every waiting backend event and folds it into the model, in arrival order.
  void apply_events();
  void apply_event(FrontendEvent event);

  // Draws one frame of the whole window.
  void draw();

 private:
  void send(BackendCommand command);
  void top_bar();
  void device_picker();
  void log_panel();
  void central_panel();
  std::optional<DeviceAction> device_panel(const std::string& key, const std::string& name, DeviceKind kind);
  void wireless_dialog();
};

}  // namespace tallowick::ui
