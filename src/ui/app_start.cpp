// Building the application state once the window exists.
#include "backend/backend.h"
#include "logging/log_buffer.h"
#include "ui/app.h"
#include "ui/save_dialog.h"
#include "ui/style.h"

namespace tallowick::ui {

std::unique_ptr<App> App::create(std::shared_ptr<logging::LogBuffer> log_buffer, backend::settings::Settings settings,
                                 std::function<void()> repaint) {
  setup_style();
  // New log lines show in the log panel while nothing else happens, at a pace the eye can follow. They wake the
  // window only while the panel is open, and it starts closed.
  log_buffer->set_wake(repaint, std::chrono::milliseconds(100));
  log_buffer->set_watched(false);
  return std::make_unique<App>(
      std::move(log_buffer),
      [settings = std::move(settings), repaint = std::move(repaint)] { return backend::start(settings, repaint); },
      SaveDialog(&ui::save_dialog));
}

}  // namespace tallowick::ui
