// The plain data that crosses between the window and the backend: the window's requests (BackendCommand) and the
// backend's reports (FrontendEvent). Failures cross only as texts, never as error objects.
//
// Each message type is a small struct whose alternatives are nested types, so that they read as
// `FrontendEvent::Devices{...}`; the alternatives are held in a std::variant whose index is the variant number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace tallowick::backend {

// How the backend reaches a device.
enum class DeviceKind : std::uint8_t { Usb = 0, Network = 1, RemotePaired = 2 };

// The label the window shows after a device's name.
constexpr std::string_view device_kind_label(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Usb: return "USB";
    case DeviceKind::Network: return "Wi-Fi";
    case DeviceKind::RemotePaired: return "paired over Wi-Fi";
  }
  return "USB";
}

// One device of the window's device list. The key ("usb:", "net:" or "rp:" and the device id) is opaque to the
// window, which only compares keys for equality.
struct DeviceEntry {
  std::string key;
  std::string name;
  DeviceKind kind = DeviceKind::Usb;
  bool operator==(const DeviceEntry&) const = default;
};

// Which kind of pairing file is asked for.
enum class PairingMode : std::uint8_t { Lockdown = 0, Remote = 1 };

struct DeviceInfo {
  std::string model;       // the device's product type
  std::string os_version;  // "<version> (<build>)"
  std::string udid;
  bool operator==(const DeviceInfo&) const = default;
};

// The three status rows of the device panel; the value is the row's index.
enum class StatusRow : std::uint8_t { WirelessDebugging = 0, DeveloperMode = 1, DeveloperImage = 2 };
inline constexpr std::size_t status_row_count = 3;

// An installed app that can take a pairing file; handed back unchanged in BackendCommand::InstallPairingFile.
struct SupportedApp {
  std::string name;  // display name
  std::string bundle_id;
  std::string path;  // where the file goes inside the app's Documents folder
  bool operator==(const SupportedApp&) const = default;
};

// A held pairing file as the window shows and saves it.
struct ExportedPairingFile {
  std::vector<std::uint8_t> bytes;  // the XML property list
  std::string text;                 // the same bytes as text, trailing white space removed
  std::string file_name;            // suggested name for saving
  bool operator==(const ExportedPairingFile&) const = default;
};

// A device that offers pairing over Wi-Fi; the window shows and copies only the name.
struct DiscoveredDevice {
  std::string name;
  asio::ip::tcp::endpoint addr;  // IPv4, or IPv6 with its scope, and the port
  bool operator==(const DiscoveredDevice&) const = default;
};

// A fallible payload: the value or the error's text.
template <class T>
using TextResult = std::expected<T, std::string>;

// The last progress line of an ObtainPairingFile that CancelPairingFile ended; the window shows it at once, too.
inline constexpr std::string_view kCancelledProgress = "Cancelled";

// The window's requests, in their numbered order.
struct BackendCommand {
  struct SelectDevice {
    std::string key;
    bool operator==(const SelectDevice&) const = default;
  };
  struct ListSupportedApps {
    std::string key;
    PairingMode mode = PairingMode::Remote;
    bool operator==(const ListSupportedApps&) const = default;
  };
  struct ObtainPairingFile {
    std::string key;
    PairingMode mode = PairingMode::Remote;
    std::uint64_t request = 0;  // the window's number for it, given back with its PairingFileReady
    bool operator==(const ObtainPairingFile&) const = default;
  };
  struct ValidatePairingFile {
    std::string key;
    std::optional<asio::ip::address> ip;
    bool operator==(const ValidatePairingFile&) const = default;
  };
  struct InstallPairingFile {
    std::string key;
    SupportedApp app;
    bool operator==(const InstallPairingFile&) const = default;
  };
  struct OfferWirelessPairing {
    bool operator==(const OfferWirelessPairing&) const = default;
  };
  struct PairWirelessDevice {
    DiscoveredDevice device;
    bool operator==(const PairWirelessDevice&) const = default;
  };
  struct SubmitPairingCode {
    std::string code;
    bool operator==(const SubmitPairingCode&) const = default;
  };
  struct CancelWirelessPairing {
    bool operator==(const CancelWirelessPairing&) const = default;
  };
  // Ends the device's ObtainPairingFile commands under way, the wait for the user on the device among them.
  struct CancelPairingFile {
    std::string key;
    // The number of the request the window ended: its file, if already sent, is let go as well.
    std::uint64_t request = 0;
    bool operator==(const CancelPairingFile&) const = default;
  };

  using Variant = std::variant<SelectDevice, ListSupportedApps, ObtainPairingFile, ValidatePairingFile,
                               InstallPairingFile, OfferWirelessPairing, PairWirelessDevice, SubmitPairingCode,
                               CancelWirelessPairing, CancelPairingFile>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, BackendCommand>)
  BackendCommand(T&& command) : value(std::forward<T>(command)) {}  // NOLINT: implicit on purpose

  bool operator==(const BackendCommand&) const = default;
};

// The state of a Wi-Fi pairing job, shown in the window's Wi-Fi dialog.
struct WirelessStatus {
  struct Offering {
    std::string host_name;
    bool operator==(const Offering&) const = default;
  };
  struct DeviceConnected {
    bool operator==(const DeviceConnected&) const = default;
  };
  struct EnterCode {
    std::string host_name;
    bool operator==(const EnterCode&) const = default;
  };
  struct ShowCode {
    std::string code;
    bool operator==(const ShowCode&) const = default;
  };
  struct Paired {
    std::string key;
    bool operator==(const Paired&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  using Variant = std::variant<Offering, DeviceConnected, EnterCode, ShowCode, Paired, Failed>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, WirelessStatus>)
  WirelessStatus(T&& status) : value(std::forward<T>(status)) {}  // NOLINT: implicit on purpose

  bool operator==(const WirelessStatus&) const = default;
};

// The backend's reports, in their numbered order.
struct FrontendEvent {
  struct Devices {
    std::vector<DeviceEntry> devices;
    bool operator==(const Devices&) const = default;
  };
  struct DiscoveredDevices {
    std::vector<DiscoveredDevice> devices;
    bool operator==(const DiscoveredDevices&) const = default;
  };
  struct DeviceListError {
    std::string text;
    bool operator==(const DeviceListError&) const = default;
  };
  struct DeviceInfo {
    std::string key;
    TextResult<backend::DeviceInfo> info;
    bool operator==(const DeviceInfo&) const = default;
  };
  struct DeviceStatus {
    std::string key;
    StatusRow row = StatusRow::WirelessDebugging;
    TextResult<bool> value;
    bool operator==(const DeviceStatus&) const = default;
  };
  struct StoredPairRecord {
    std::string key;
    bool present = false;
    bool operator==(const StoredPairRecord&) const = default;
  };
  struct SupportedApps {
    std::string key;
    TextResult<std::vector<SupportedApp>> apps;
    bool operator==(const SupportedApps&) const = default;
  };
  struct PairingProgress {
    std::string key;
    std::string text;
    // Of the ObtainPairingFile it reports on; 0 for the tunnel a validation or a delivery opens
    std::uint64_t request = 0;
    bool operator==(const PairingProgress&) const = default;
  };
  struct PairingFileReady {
    std::string key;
    TextResult<ExportedPairingFile> file;
    std::uint64_t request = 0;  // of the ObtainPairingFile it answers; 0 for a file a Wi-Fi pairing made
    bool operator==(const PairingFileReady&) const = default;
  };
  struct ValidationResult {
    std::string key;
    TextResult<void> result;
    bool operator==(const ValidationResult&) const = default;
  };
  struct InstallResult {
    std::string key;
    SupportedApp app;  // as the command named it; its bundle id tells apart installs of one name
    TextResult<void> result;
    bool operator==(const InstallResult&) const = default;
  };
  struct Wireless {
    WirelessStatus status;
    bool operator==(const Wireless&) const = default;
  };

  using Variant =
      std::variant<Devices, DiscoveredDevices, DeviceListError, DeviceInfo, DeviceStatus, StoredPairRecord,
                   SupportedApps, PairingProgress, PairingFileReady, ValidationResult, InstallResult, Wireless>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, FrontendEvent>)
  FrontendEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit on purpose

  bool operator==(const FrontendEvent&) const = default;
};

}  // namespace tallowick::backend
