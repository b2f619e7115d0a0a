// The window's state and the one place that changes it: user actions and backend events are applied here.
//
// Everything here belongs to the UI thread. Commands are sent on an unbounded channel and the operation is marked
// running in the same step; answers arrive as events and are folded in by apply_events before each frame is drawn.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "platform/async/channel.h"
#include "ui/panels.h"
#include "ui/user_action.h"
#include "ui/view_state.h"

namespace tallowick::ui {

using CommandSender = platform::async::UnboundedSender<BackendCommand>;
using EventReceiver = platform::async::UnboundedReceiver<FrontendEvent>;

// Asks the user for a path to save to; nullopt when the user cancels.
using SaveDialog =
    std::function<std::optional<std::filesystem::path>(std::string_view title, std::string_view suggested_name)>;

struct App {
  App(std::shared_ptr<logging::LogBuffer> log_buffer, CommandSender commands, EventReceiver events,
      SaveDialog save_dialog);
  // Its backend is started by `start` at the first call of start_backend.
  App(std::shared_ptr<logging::LogBuffer> log_buffer, std::function<backend::BackendChannels()> start,
      SaveDialog save_dialog);

  // Builds the application state once the window exists (with its fonts): the style. The backend starts with the
  // first frame, with `settings`.
  static std::unique_ptr<App> create(std::shared_ptr<logging::LogBuffer> log_buffer,
                                     backend::settings::Settings settings, std::function<void()> repaint);

  // Starts the backend unless it runs already. The window loop calls it once the first frame is on its way to the
  // screen, so that the backend's threads starting up do not hold that frame back; a command starts it too.
  void start_backend();

  ViewState state;

  // Carries out what the user asked for: changes the state, sends the matching command, saves a file.
  void apply(UserAction action);

  // Takes every waiting backend event and folds it into the model, in arrival order.
  void apply_events();
  void apply_event(FrontendEvent event);

  // Draws one frame of the whole window.
  void draw();

  // Asked after each frame: the time by which the window should draw again for log lines that do not wake it.
  std::optional<std::chrono::steady_clock::time_point> log_look_by();

 private:
  // Commands go out only from apply and apply_event.
  std::function<backend::BackendChannels()> start_;
  std::optional<CommandSender> commands_;
  std::optional<EventReceiver> events_;
  SaveDialog save_dialog_;
  LayoutState layout_;

  void send(BackendCommand command);
  void select_device(const std::string& key);
  void validate(const std::string& key);
  void save_to_file(const std::string& key);
};

}  // namespace tallowick::ui
