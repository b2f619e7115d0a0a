// The program's entry: logging first, then the one window, which runs until the user closes it.
#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "backend/settings.h"
#include "logging/logging.h"
#include "ui/app.h"
#include "ui/embedded.h"
#include "ui/icon.h"
#include "ui/window.h"
#include "ui/window_title.h"

namespace {

// The backend's threads are never joined and may still be at work when the window closes: the program ends without
// running static destructors under them, once what is buffered has been written out.
[[noreturn]] void end_program(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  using namespace tallowick;
  std::shared_ptr<logging::LogBuffer> log_buffer = logging::init();
  // The one place the program reads its environment for the backend; the backend starts with the first frame.
  backend::settings::Settings settings = backend::settings::from_environment();

  const std::string title(ui::window_title);
  // Decoded beside the window system's start-up; an icon that does not decode stops the program before the window
  // is created.
  std::shared_future<std::vector<ui::RgbaImage>> icons =
      std::async(std::launch::async, [] { return ui::decode_icons(ui::embedded::icon_pngs()); }).share();

  const ui::WindowOptions options{
      .title = title,
      .app_id = title,
      .width = 760,
      .height = 620,
      .min_width = ui::min_window_width,
      .min_height = ui::min_window_height,
      .icons = std::move(icons),
  };
  auto result = ui::run_window(options, [&](std::function<void()> repaint) {
    return ui::App::create(log_buffer, std::move(settings), std::move(repaint));
  });
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().debug());
    end_program(1);
  }
  end_program(0);
}
