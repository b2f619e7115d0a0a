// The one window of the program: a GLFW window with an OpenGL 3.3 context that the toolkit draws into.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app.h"
#include "ui/icon.h"

struct GLFWwindow;
struct ImFontAtlas;

namespace tallowick::ui {

// The smallest the window may get: the top bar's items side by side, and room for the panel's words.
inline constexpr int min_window_width = 560;
inline constexpr int min_window_height = 420;

struct WindowOptions {
  std::string title;
  std::string app_id;
  int width = 0;  // inner size, points
  int height = 0;
  // The smallest inner size the user can give the window, points; 0 leaves it free.
  int min_width = 0;
  int min_height = 0;
  // The icon at each size, decoding beside the window system's start-up; the window is created once it is ready.
  // No icon when not valid.
  std::shared_future<std::vector<RgbaImage>> icons;
};

// Why the window could not be run.
struct WindowError {
  std::string kind;   // "InitFailed", "CreateWindow", ...
  std::string cause;  // the windowing system's own text
  // "<kind>(\"<cause>\")"
  std::string debug() const;
};

struct RepaintState;

class Window {
 public:
  // Also makes the window's toolkit context, with its fonts (built beside the window system's start-up) and no
  // style yet. No other toolkit context may exist meanwhile.
  static std::expected<std::unique_ptr<Window>, WindowError> open(const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Asks for a new frame; callable from any thread, also after the window has closed.
  std::function<void()> repaint_handle() const;

  bool should_close() const;
  // One frame: the backend's events, then the drawing.
  void frame(App& app);
  // Sleeps until input or a repaint request arrives, or until a frame asked for `frame_in` seconds from now is due
  // (not sooner than the animation rate allows), or at the latest until `look_by`.
  void wait(std::optional<double> frame_in,
            std::optional<std::chrono::steady_clock::time_point> look_by = std::nullopt);
  void poll();
  // Whether input or a change of the window (size, focus, exposure) came in since last asked.
  bool take_input();

 private:
  Window() = default;
  GLFWwindow* window_ = nullptr;
  // Handed to the window system after the first frame: every size of the icon goes to the X server.
  std::vector<RgbaImage> pending_icons_;
  // The context's fonts; it does not own them, and goes before them.
  std::unique_ptr<ImFontAtlas> font_atlas_;
  std::shared_ptr<RepaintState> repaint_;
  bool input_seen_ = false;
};

using AppFactory = std::function<std::unique_ptr<App>(std::function<void()> repaint)>;

// Opens the window, builds the application once the window exists and runs frames until the window closes.
std::expected<void, WindowError> run_window(const WindowOptions& options, const AppFactory& make_app);

}  // namespace tallowick::ui
