// Folding the backend's events into the model, in arrival order, before each frame is drawn.
#include "platform/core/overloaded.h"
#include "ui/app.h"
#include "ui/widgets.h"

namespace tallowick::ui {

using platform::core::Overloaded;

void App::apply_events() {
  // An empty or closed channel both end the drain; a closed one leaves the last state on screen.
  if (!events_) return;  // no backend yet
  bool applied = false;
  while (auto event = events_->try_receive()) {
    apply_event(std::move(*event));
    applied = true;
  }
  // What changed may need further frames before it shows (a new window is measured in its first frame and drawn
  // in the next), and nothing else may wake the window for them.
  if (applied) request_animation_frame();
}

void App::apply_event(FrontendEvent event) {
  using E = FrontendEvent;
  std::visit(
      Overloaded{
          [&](E::Devices& e) {
            state.device_list_error.reset();
            state.device_list = std::move(e.devices);
            if (state.selected) {
              if (state.listed(*state.selected) != nullptr) return;
              state.selected.reset();
            }
            if (state.device_list.size() == 1) select_device(std::string(state.device_list.front().key));
          },
          [&](E::DiscoveredDevices& e) { state.discovered = std::move(e.devices); },
          [&](E::DeviceListError& e) { state.device_list_error = std::move(e.text); },
          [&](E::DeviceInfo& e) {
            state.device_view(e.key).info = OpState<backend::DeviceInfo>::done(std::move(e.info));
          },
          [&](E::DeviceStatus& e) { state.device_view(e.key).row(e.row) = OpState<bool>::done(std::move(e.value)); },
          [&](E::StoredPairRecord& e) { state.device_view(e.key).has_stored_record = e.present; },
          [&](E::SupportedApps& e) {
            state.device_view(e.key).apps = OpState<std::vector<SupportedApp>>::done(std::move(e.apps));
          },
          [&](E::PairingProgress& e) {
            DeviceView& view = state.device_view(e.key);
            // A cancelled request's lines can still come, also while the next request runs.
            if (e.request != 0 && e.request != view.pairing_request) return;
            view.progress = std::move(e.text);
          },
          [&](E::PairingFileReady& e) {
            DeviceView& view = state.device_view(e.key);
            if (e.request != 0 && e.request != view.pairing_request) return;  // cancelled or replaced meanwhile
            // What came of the file before (its validation, deliveries, a failed save) is not about this one: a
            // Wi-Fi pairing brings its file unasked, and over USB the old file's answers come before the new one.
            view.reset_pairing();
            const bool ok = e.file.has_value();
            view.held_file = OpState<ExportedPairingFile>::done(std::move(e.file));
            if (ok) {
              ++view.files_held;
              view.apps = OpState<std::vector<SupportedApp>>::running();
              send(BackendCommand::ListSupportedApps{e.key, view.mode});
              // The status rows were read without this file; a lockdown file opens the sessions they need.
              if (view.mode == PairingMode::Lockdown) send(BackendCommand::SelectDevice{e.key});
            }
          },
          // The line of a tunnel opened for a validation or a delivery goes with its result.
          [&](E::ValidationResult& e) {
            DeviceView& view = state.device_view(e.key);
            view.progress.reset();
            view.validation = OpState<void>::done(std::move(e.result));
          },
          [&](E::InstallResult& e) {
            DeviceView& view = state.device_view(e.key);
            view.progress.reset();
            view.installs[e.app.bundle_id] = OpState<void>::done(std::move(e.result));
          },
          [&](E::Wireless& e) {
            using W = backend::WirelessStatus;
            std::visit(Overloaded{
                           [&](W::Offering& s) { state.dialog = WirelessDialog::Offering{std::move(s.host_name)}; },
                           [&](W::DeviceConnected&) { state.dialog = WirelessDialog::DeviceConnected{}; },
                           [&](W::EnterCode& s) {
                             state.dialog = WirelessDialog::EnterCode{std::move(s.host_name), ""};
                           },
                           [&](W::ShowCode& s) { state.dialog = WirelessDialog::ShowCode{std::move(s.code)}; },
                           [&](W::Paired& s) {
                             state.dialog.reset();
                             select_device(s.key);
                           },
                           [&](W::Failed& s) { state.dialog = WirelessDialog::Failed{std::move(s.message)}; },
                       },
                       e.status.value);
          },
      },
      event.value);
}

}  // namespace tallowick::ui
