// The window's model of what the backend last reported, and what the user typed. Panels draw from a const view of
// it; only App changes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "backend/events.h"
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
  // The number of the ObtainPairingFile whose answer is awaited, 0 when none: an answer to a request the user
  // cancelled, or that a mode change replaced, can still arrive and is not shown.
  std::uint64_t pairing_request = 0;
  // How many files the view has been given, so that the panel can tell a new one from the one it drew.
  std::uint64_t files_held = 0;
  OpState<void> validation;
  std::unordered_map<std::string, OpState<void>> installs;  // by bundle id: a device may hold two apps of one name
  PairingMode mode = PairingMode::Remote;
  bool has_stored_record = false;

  OpState<bool>& row(StatusRow which) { return rows[static_cast<std::size_t>(which)]; }
  const OpState<bool>& row(StatusRow which) const { return rows[static_cast<std::size_t>(which)]; }

  // Forgets the pairing file and everything that came from it; keeps what the device reported about itself.
  void reset_pairing();
};

// The state of the Wi-Fi pairing dialog; the dialog is open exactly while ViewState::dialog holds one.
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

struct ViewState {
  std::vector<DeviceEntry> device_list;
  std::vector<DiscoveredDevice> discovered;
  std::optional<std::string> device_list_error;
  std::optional<std::string> selected;
  std::optional<WirelessDialog> dialog;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  std::unordered_map<std::string, DeviceView> views;
  std::uint64_t pairing_requests = 0;  // the number given to the last ObtainPairingFile
  bool show_logs = false;

  // The key's view, created when the key has none.
  DeviceView& device_view(const std::string& key);
  // The key's view, or a fresh one when the key has none yet: drawing creates no views.
  const DeviceView& device_view(const std::string& key) const;
  // The first listed entry with this key, or null.
  const DeviceEntry* listed(const std::string& key) const;
};

}  // namespace tallowick::ui
