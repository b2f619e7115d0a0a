#include "ui/app.h"

#include "ui/fatal.h"
#include "ui/ip_address.h"

namespace tallowick::ui {

void DeviceView::reset_pairing() {
  held_file = OpState<ExportedPairingFile>::idle();
  validation = OpState<void>::idle();
  progress.reset();
  save_error.reset();
  installs.clear();
}

App::App(std::shared_ptr<logging::LogBuffer> log_buffer, CommandSender commands, EventReceiver events,
         SaveDialog save_dialog)
    : log_buffer(std::move(log_buffer)),
      commands(std::move(commands)),
      events(std::move(events)),
      save_dialog(std::move(save_dialog)) {}

DeviceView& App::device_view(const std::string& key) { return views[key]; }

const DeviceEntry* App::listed(const std::string& key) const {
  for (const auto& entry : device_list) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

void App::send(BackendCommand command) {
  // The backend only goes away when its thread has died; nothing sensible is left to do then.
  if (!commands.send(std::move(command))) fatal_stop("backend command channel stopped");
}

void App::select_device(const std::string& key) {
  if (selected == key) return;
  selected = key;
  const DeviceEntry* entry = listed(key);
  const bool remote_paired = entry != nullptr && entry->kind == DeviceKind::RemotePaired;
  DeviceView& view = device_view(key);
  // Lockdown is not offered for devices paired over Wi-Fi.
  if (remote_paired) view.mode = PairingMode::Remote;
  send(BackendCommand::SelectDevice{key});
}

void App::offer_wireless_pairing() { send(BackendCommand::OfferWirelessPairing{}); }

void App::pair_wireless_device(const DiscoveredDevice& device) {
  dialog = WirelessDialog::Connecting{device.name};
  send(BackendCommand::PairWirelessDevice{device});
}

void App::submit_pairing_code(std::string code) {
  dialog = WirelessDialog::Pairing{};
  send(BackendCommand::SubmitPairingCode{std::move(code)});
}

void App::cancel_wireless_pairing() {
  dialog.reset();
  send(BackendCommand::CancelWirelessPairing{});
}

void App::apply_device_action(const std::string& key, DeviceAction action) {
  DeviceView& view = device_view(key);
  std::visit(
      [&](auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, DeviceAction::SetMode>) {
          view.mode = act.mode;
          view.reset_pairing();
          view.apps = OpState<std::vector<SupportedApp>>::idle();
        } else if constexpr (std::is_same_v<A, DeviceAction::ObtainPairingFile>) {
          const PairingMode mode = view.mode;
          view.reset_pairing();
          view.held_file = OpState<ExportedPairingFile>::running();
          send(BackendCommand::ObtainPairingFile{key, mode});
        } else if constexpr (std::is_same_v<A, DeviceAction::Validate>) {
          // Only the lockdown mode shows the address field; in remote mode validation goes through the tunnel, so
          // whatever was left in the hidden field must not block it.
          std::optional<asio::ip::address> ip;
          if (view.mode == PairingMode::Lockdown) {
            const auto parsed = parse_optional_ip_address(view.device_ip);
            if (!parsed) {
              view.validation = OpState<void>::done(std::unexpected(std::string("Not an IP address")));
              return;
            }
            ip = *parsed;
          }
          view.validation = OpState<void>::running();
          send(BackendCommand::ValidatePairingFile{key, ip});
        } else {
          view.installs[act.app.name] = OpState<void>::running();
          send(BackendCommand::InstallPairingFile{key, std::move(act.app)});
        }
      },
      action.value);
}

}  // namespace tallowick::ui
