#include "ui/app.h"

#include "logging/log_buffer.h"

#include "platform/core/overloaded.h"
#include "ui/fatal.h"
#include "ui/ip_address.h"
#include "ui/save_file.h"
#include "ui/widgets.h"

namespace tallowick::ui {

using platform::core::Overloaded;

App::App(std::shared_ptr<logging::LogBuffer> log_buffer, CommandSender commands, EventReceiver events,
         SaveDialog save_dialog)
    : commands_(std::move(commands)), events_(std::move(events)), save_dialog_(std::move(save_dialog)) {
  state.log_buffer = std::move(log_buffer);
}

App::App(std::shared_ptr<logging::LogBuffer> log_buffer, std::function<backend::BackendChannels()> start,
         SaveDialog save_dialog)
    : start_(std::move(start)), save_dialog_(std::move(save_dialog)) {
  state.log_buffer = std::move(log_buffer);
}

void App::start_backend() {
  if (commands_) return;
  backend::BackendChannels channels = start_();
  commands_.emplace(std::move(channels.commands));
  events_.emplace(std::move(channels.events));
}

void App::send(BackendCommand command) {
  // The backend only goes away when its thread has died; nothing sensible is left to do then.
  start_backend();
  if (!commands_->send(std::move(command))) fatal_stop("backend command channel stopped");
}

void App::draw() {
  draw_window(state, layout_, [this](UserActions actions) {
    // What the input changed is drawn in the next frame, and that input may have been the last for a while: a
    // click's press and release can come in one batch, which leaves the window nothing to wake it.
    if (!actions.empty()) request_animation_frame();
    for (UserAction& action : actions) apply(std::move(action));
  });
}

std::optional<std::chrono::steady_clock::time_point> App::log_look_by() {
  if (!state.log_buffer) return std::nullopt;
  return state.log_buffer->look_by();
}

void App::select_device(const std::string& key) {
  if (state.selected == key) return;
  state.selected = key;
  const DeviceEntry* entry = state.listed(key);
  const bool remote_paired = entry != nullptr && entry->kind == DeviceKind::RemotePaired;
  DeviceView& view = state.device_view(key);
  // Lockdown is not offered for devices paired over Wi-Fi.
  if (remote_paired) view.mode = PairingMode::Remote;
  send(BackendCommand::SelectDevice{key});
}

void App::validate(const std::string& key) {
  DeviceView& view = state.device_view(key);
  // The field is read in every mode: text left in it from lockdown mode still has to be an address, even while
  // remote mode hides it.
  const auto ip = parse_optional_ip_address(view.device_ip);
  if (!ip) {
    view.validation = OpState<void>::done(std::unexpected(std::string("Not an IP address")));
    return;
  }
  view.validation = OpState<void>::running();
  send(BackendCommand::ValidatePairingFile{key, *ip});
}

void App::save_to_file(const std::string& key) {
  DeviceView& view = state.device_view(key);
  const auto* held = view.held_file.done();
  // Only a held file offers "Save to file…"; one that went away since has nothing to save.
  if (held == nullptr || !*held) return;
  const ExportedPairingFile& file = **held;
  // The dialog runs on this thread; the window waits for it.
  const auto path = save_dialog_("Save pairing file", suggested_save_name(file.file_name));
  if (!path) return;
  if (auto written = write_file_replacing(*path, file.bytes)) {
    view.save_error.reset();
  } else {
    view.save_error = written.error();
  }
}

void App::apply(UserAction action) {
  using A = UserAction;
  std::visit(Overloaded{
                 [&](A::SelectDevice& a) { select_device(a.key); },
                 [&](A::ToggleLogs&) {
                   state.show_logs = !state.show_logs;
                   if (state.log_buffer) state.log_buffer->set_watched(state.show_logs);
                 },
                 // The dialog opens when the backend reports the offer.
                 [&](A::OfferWirelessPairing&) { send(BackendCommand::OfferWirelessPairing{}); },
                 [&](A::PairWirelessDevice& a) {
                   state.dialog = WirelessDialog::Connecting{a.device.name};
                   send(BackendCommand::PairWirelessDevice{std::move(a.device)});
                 },
                 [&](A::EditPairingCode& a) {
                   // The dialog may have moved on since the field was drawn.
                   if (!state.dialog) return;
                   if (auto* entering = std::get_if<WirelessDialog::EnterCode>(&state.dialog->value)) {
                     entering->code = std::move(a.code);
                   }
                 },
                 [&](A::SubmitPairingCode& a) {
                   state.dialog = WirelessDialog::Pairing{};
                   send(BackendCommand::SubmitPairingCode{std::move(a.code)});
                 },
                 [&](A::CancelWirelessPairing&) {
                   // Closed at once, before the backend has stopped the job.
                   state.dialog.reset();
                   send(BackendCommand::CancelWirelessPairing{});
                 },
                 [&](A::SetMode& a) {
                   DeviceView& view = state.device_view(a.key);
                   // The file being made is of the old mode: shown under the new one it would be mistaken for it.
                   if (view.held_file.is_running())
                     send(BackendCommand::CancelPairingFile{a.key, view.pairing_request});
                   view.mode = a.mode;
                   view.reset_pairing();
                   view.apps = OpState<std::vector<SupportedApp>>::idle();
                 },
                 [&](A::ObtainPairingFile& a) {
                   DeviceView& view = state.device_view(a.key);
                   const PairingMode mode = view.mode;
                   view.reset_pairing();
                   view.held_file = OpState<ExportedPairingFile>::running();
                   view.pairing_request = ++state.pairing_requests;
                   send(BackendCommand::ObtainPairingFile{a.key, mode, view.pairing_request});
                 },
                 [&](A::CancelPairingFile& a) {
                   // Ended at once, before the backend has stopped the request; its last word is the same line.
                   DeviceView& view = state.device_view(a.key);
                   send(BackendCommand::CancelPairingFile{a.key, view.pairing_request});
                   view.held_file = OpState<ExportedPairingFile>::idle();
                   view.pairing_request = 0;
                   view.progress = std::string(backend::kCancelledProgress);
                 },
                 [&](A::SaveToFile& a) { save_to_file(a.key); },
                 [&](A::EditDeviceIp& a) { state.device_view(a.key).device_ip = std::move(a.text); },
                 [&](A::Validate& a) { validate(a.key); },
                 [&](A::Install& a) {
                   state.device_view(a.key).installs[a.app.bundle_id] = OpState<void>::running();
                   send(BackendCommand::InstallPairingFile{a.key, std::move(a.app)});
                 },
             },
             action.value);
}

}  // namespace tallowick::ui
