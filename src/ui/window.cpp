#include "ui/window.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "platform/core/error_of.h"
#include "platform/log/log.h"
#include "ui/device_request.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace tallowick::ui {

namespace {

constexpr std::string_view kLogTarget = "tallowick::ui";
constexpr double animation_frame_seconds = 1.0 / 60.0;

// GLFW reports errors on the thread that called it, and repaint requests call it from the backend's threads.
std::mutex glfw_error_mutex;
std::string last_glfw_error;  // guarded by glfw_error_mutex

void remember_glfw_error(int code, const char* description) {
  auto text = fmt::format("{} (GLFW error {:#x})", description != nullptr ? description : "", code);
  std::lock_guard lock(glfw_error_mutex);
  last_glfw_error = std::move(text);
}

std::string glfw_error() {
  std::lock_guard lock(glfw_error_mutex);
  return last_glfw_error;
}

// Input and window-system changes mark the window's flag (its user pointer); a repaint request marks nothing.
void mark_input(GLFWwindow* window) { *static_cast<bool*>(glfwGetWindowUserPointer(window)) = true; }

// Installed before the toolkit's own callbacks, which call these after theirs.
void watch_input(GLFWwindow* window, bool* seen) {
  glfwSetWindowUserPointer(window, seen);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { mark_input(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { mark_input(w); });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { mark_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { mark_input(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { mark_input(w); });
}

}  // namespace

// Repaint requests come from the backend's threads; they must stop reaching GLFW once it has been shut down.
struct RepaintState {
  std::mutex mutex;
  bool alive = true;
};

std::string WindowError::debug() const { return fmt::format("{}({:?})", kind, cause); }

std::expected<std::unique_ptr<Window>, WindowError> Window::open(const WindowOptions& options) {
  // The fonts are built while the window system starts. The toolkit counts its allocations in the current context,
  // so none may exist until they are done.
  IM_ASSERT(ImGui::GetCurrentContext() == nullptr);
  auto font_atlas = std::make_unique<ImFontAtlas>();
  std::future<Fonts> fonts = std::async(std::launch::async, [&atlas = *font_atlas] {
    const Fonts built = build_fonts(atlas);
    // The renderer takes the atlas as RGBA at the first frame, which then only uploads it.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    return built;
  });

  glfwSetErrorCallback(remember_glfw_error);
  if (glfwInit() != GLFW_TRUE) return std::unexpected(WindowError{"InitFailed", glfw_error()});

  const DeviceRequest wanted = default_device_request();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, wanted.gl_major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, wanted.gl_minor);
  if (wanted.core_profile) {
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  }
  // Only an icon that decoded leads to a window.
  std::vector<RgbaImage> icons;
  if (options.icons.valid()) icons = options.icons.get();
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  // A screen smaller than the window asked for gets a window that fits its work area, down to the smallest size
  // the layout takes: larger, its bottom and right end (the log panel, "Logs") were out of reach.
  int width = options.width;
  int height = options.height;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor(); monitor != nullptr) {
    int area_x = 0;
    int area_y = 0;
    int area_width = 0;
    int area_height = 0;
    glfwGetMonitorWorkarea(monitor, &area_x, &area_y, &area_width, &area_height);
    if (area_width > 0) width = std::max(std::min(width, area_width), options.min_width);
    if (area_height > 0) height = std::max(std::min(height, area_height), options.min_height);
  }
  GLFWwindow* handle = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (handle == nullptr) {
    WindowError error{"CreateWindow", glfw_error()};
    glfwTerminate();
    return std::unexpected(std::move(error));
  }
  if (options.min_width > 0 || options.min_height > 0) {
    glfwSetWindowSizeLimits(handle, options.min_width > 0 ? options.min_width : GLFW_DONT_CARE,
                            options.min_height > 0 ? options.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  }
  std::unique_ptr<Window> window(new Window());
  window->window_ = handle;
  window->repaint_ = std::make_shared<RepaintState>();

  window->pending_icons_ = std::move(icons);
  glfwMakeContextCurrent(handle);
  glfwSwapInterval(1);

  // The font atlas is the one large texture; never ask for more than the driver can hold.
  const DeviceRequest request = limit_device_request(read_adapter_limits());
  LOG_DEBUG(kLogTarget, "OpenGL {} max texture {}", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
            request.required_limits.max_texture_dimension_2d);

  IMGUI_CHECKVERSION();
  const Fonts built = fonts.get();
  window->font_atlas_ = std::move(font_atlas);
  fit_fonts(*window->font_atlas_, request.required_limits.max_texture_dimension_2d);
  ImGui::CreateContext(window->font_atlas_.get());
  use_fonts(built);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program keeps nothing between runs
  io.LogFilename = nullptr;
  watch_input(handle, &window->input_seen_);
  ImGui_ImplGlfw_InitForOpenGL(handle, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  return window;
}

Window::~Window() {
  {
    std::lock_guard guard(repaint_->mutex);
    repaint_->alive = false;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window_);
  glfwTerminate();
}

std::function<void()> Window::repaint_handle() const {
  return [state = repaint_] {
    std::lock_guard guard(state->mutex);
    if (state->alive) glfwPostEmptyEvent();
  };
}

bool Window::take_input() { return std::exchange(input_seen_, false); }

bool Window::should_close() const { return glfwWindowShouldClose(window_) == GLFW_TRUE; }

void Window::frame(App& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.apply_events();
  app.draw();
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 background = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  glClearColor(background.x, background.y, background.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  if (!pending_icons_.empty()) {
    std::vector<GLFWimage> images;
    for (RgbaImage& icon : pending_icons_) images.push_back({icon.width, icon.height, icon.pixels.data()});
    glfwSetWindowIcon(window_, static_cast<int>(images.size()), images.data());  // GLFW copies them
    pending_icons_.clear();
  }
}

void Window::wait(std::optional<double> frame_in, std::optional<std::chrono::steady_clock::time_point> look_by) {
  double timeout = frame_in ? std::max(*frame_in, animation_frame_seconds) : -1.0;
  if (look_by) {
    const std::chrono::duration<double> left = *look_by - std::chrono::steady_clock::now();
    timeout = timeout < 0.0 ? std::max(0.0, left.count()) : std::clamp(left.count(), 0.0, timeout);
  }
  if (timeout < 0.0) {
    glfwWaitEvents();
  } else if (timeout == 0.0) {
    glfwPollEvents();
  } else {
    glfwWaitEventsTimeout(timeout);
  }
}

void Window::poll() { glfwPollEvents(); }

std::expected<void, WindowError> run_window(const WindowOptions& options, const AppFactory& make_app) {
  auto window = Window::open(options);
  if (!window) return platform::core::error_of(window);
  std::unique_ptr<App> app = make_app((*window)->repaint_handle());

  // The toolkit settles hover and layout changes over a frame or two after each input; a repaint request needs
  // only its frame, and what it changed asks for more frames itself (an animation request). Then the loop sleeps
  // until the next input or repaint request, or the frame an animation asked for.
  // Two: a popup that input opened lays itself out unseen in its first frame and shows in the next.
  constexpr int settle_frames = 2;  // after the frame that took the input in
  int settle_left = 0;
  (*window)->poll();
  while (!(*window)->should_close()) {
    (*window)->frame(*app);
    app->start_backend();
    const auto look_by = app->log_look_by();
    if ((*window)->take_input()) settle_left = settle_frames;
    // An animation draws at the animation rate; a frame asked for later (a spinner's) waits for the settling.
    const std::optional<double> frame_in = take_frame_request();
    const bool animating = frame_in && *frame_in == 0.0;
    if (!animating && settle_left > 0) {
      --settle_left;
      (*window)->poll();
    } else {
      (*window)->wait(frame_in, look_by);
    }
  }
  // Dropping the application drops the command sender, which lets the backend's loop end; nothing is joined.
  app.reset();
  return {};
}

}  // namespace tallowick::ui
