// What the user asked for in a frame. Panels only draw and return these; App::apply carries them out.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "backend/events.h"

namespace tallowick::ui {

struct UserAction {
  // Window-wide.
  struct SelectDevice {
    std::string key;
    bool operator==(const SelectDevice&) const = default;
  };
  struct ToggleLogs {
    bool operator==(const ToggleLogs&) const = default;
  };
  // The Wi-Fi dialog: offering this computer, pairing with a discovered device, and the code exchanged.
  struct OfferWirelessPairing {
    bool operator==(const OfferWirelessPairing&) const = default;
  };
  struct PairWirelessDevice {
    backend::DiscoveredDevice device;
    bool operator==(const PairWirelessDevice&) const = default;
  };
  struct EditPairingCode {
    std::string code;
    bool operator==(const EditPairingCode&) const = default;
  };
  struct SubmitPairingCode {
    std::string code;
    bool operator==(const SubmitPairingCode&) const = default;
  };
  // "Cancel" or "Close".
  struct CancelWirelessPairing {
    bool operator==(const CancelWirelessPairing&) const = default;
  };
  // One device's panel.
  struct SetMode {
    std::string key;
    backend::PairingMode mode;
    bool operator==(const SetMode&) const = default;
  };
  struct ObtainPairingFile {
    std::string key;
    bool operator==(const ObtainPairingFile&) const = default;
  };
  // "Cancel" beside a pairing file being made.
  struct CancelPairingFile {
    std::string key;
    bool operator==(const CancelPairingFile&) const = default;
  };
  struct SaveToFile {
    std::string key;
    bool operator==(const SaveToFile&) const = default;
  };
  struct EditDeviceIp {
    std::string key;
    std::string text;
    bool operator==(const EditDeviceIp&) const = default;
  };
  struct Validate {
    std::string key;
    bool operator==(const Validate&) const = default;
  };
  struct Install {
    std::string key;
    backend::SupportedApp app;
    bool operator==(const Install&) const = default;
  };

  using Variant = std::variant<SelectDevice, ToggleLogs, OfferWirelessPairing, PairWirelessDevice, EditPairingCode,
                               SubmitPairingCode, CancelWirelessPairing, SetMode, ObtainPairingFile, CancelPairingFile,
                               SaveToFile, EditDeviceIp, Validate, Install>;
  Variant value;

  template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, UserAction>)
  UserAction(T&& action) : value(std::forward<T>(action)) {}  // NOLINT: implicit on purpose

  bool operator==(const UserAction&) const = default;
};

// A frame may hold more than one: a field edited and a button clicked before the frame was drawn.
using UserActions = std::vector<UserAction>;

}  // namespace tallowick::ui
