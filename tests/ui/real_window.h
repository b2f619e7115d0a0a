// The program's real window on a virtual X screen, for tests that click it like a user would: the X server,
// the program against the device simulator, screenshots under <build>/tests/screenshots.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/devsim.h"
#include "support/display_fd.h"
#include "ui/test_harness.h"
#include "ui/window.h"
#include "ui/window_title.h"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern "C" int stbi_write_png(const char* filename, int w, int h, int comp, const void* data, int stride);

// The GL driver and Xlib keep a few allocations until the process ends; the window drawn in a test process would
// report them as leaks. The other UI tests keep leak checking.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace uitest {

using namespace std::chrono_literals;

inline const std::filesystem::path screenshots = std::filesystem::path(TALLOWICK_BINARY_DIR) / "tests" / "screenshots";

// A child process with a few extra environment variables, stopped when it goes out of scope.
class Child {
 public:
  // A test that crashes or is timed out leaves no X server or program behind (see spawn_tied).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int keep_fd = -1)
      : pid_(testsupport::spawn_tied(argv, testsupport::environment_with(extra_env), {-1, -1, -1}, keep_fd)) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status once the process has ended within `limit`, else nullopt (the process is left running).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    testsupport::end_child(pid_);
    pid_ = -1;
  }
  // User plus system CPU time so far, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

// A virtual X screen on a free display number.
class VirtualScreen {
 public:
  // `size` is width x height in pixels, as "1024x768".
  static std::unique_ptr<VirtualScreen> start(const std::string& size = "1024x768") {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    auto screen = std::unique_ptr<VirtualScreen>(new VirtualScreen());
    screen->server_ =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                                         "-screen", "0", size + "x24", "-nolisten", "tcp"},
                                std::vector<std::string>{}, fds[1]);
    ::close(fds[1]);
    const auto name = testsupport::read_display_name(fds[0]);
    if (!name) return nullptr;
    screen->name_ = *name;
    screen->display_ = XOpenDisplay(screen->name_.c_str());
    if (screen->display_ == nullptr) return nullptr;
    return screen;
  }
  ~VirtualScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

  // The mapped top-level windows.
  std::vector<::Window> top_level_windows() {
    ::Window root = DefaultRootWindow(display_);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> out;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, children[i], &attributes);
      if (attributes.map_state == IsViewable) out.push_back(children[i]);
    }
    XFree(children);
    return out;
  }

  // The top-level window whose class is `app_class`, once it is mapped.
  std::optional<::Window> find_window(const std::string& app_class, std::string* title = nullptr) {
    const std::vector<::Window> children = top_level_windows();
    std::optional<::Window> found;
    for (std::size_t i = 0; i < children.size() && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(display_, children[i], &hint) == 0) continue;
      if (hint.res_class != nullptr && app_class == hint.res_class) {
        found = children[i];
        char* name = nullptr;
        if (title != nullptr && XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
          *title = name;
          XFree(name);
        }
      }
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return found;
  }

  // The colour of one pixel of the screen, as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }

  // Saves the whole screen as a PNG and returns how many distinct colours it holds.
  std::size_t screenshot(const std::filesystem::path& file) {
    XWindowAttributes root{};
    XGetWindowAttributes(display_, DefaultRootWindow(display_), &root);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(root.width),
                              static_cast<unsigned>(root.height), AllPlanes, ZPixmap);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(root.width) * root.height * 4);
    std::set<unsigned long> colours;
    for (int y = 0; y < root.height; ++y) {
      for (int x = 0; x < root.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        colours.insert(p);
        unsigned char* out = &rgba[(static_cast<std::size_t>(y) * root.width + x) * 4];
        out[0] = static_cast<unsigned char>(p >> 16);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p);
        out[3] = 255;
      }
    }
    XDestroyImage(image);
    std::filesystem::create_directories(file.parent_path());
    stbi_write_png(file.c_str(), root.width, root.height, 4, rgba.data(), root.width * 4);
    return colours.size();
  }

  // Asks the window to close, as a window manager's close button does.
  void close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The top-level window whose title is `title`, once it is mapped (the save dialog has no class of ours).
  std::optional<::Window> find_titled(const std::string& title) {
    for (const ::Window window : top_level_windows()) {
      char* name = nullptr;
      if (XFetchName(display_, window, &name) == 0 || name == nullptr) continue;
      const bool match = title == name;
      XFree(name);
      if (match) return window;
    }
    return std::nullopt;
  }

  // Gives the window the keyboard and presses Return in it.
  void press_return(::Window window) {
    focus(window);
    press(XK_Return);
  }

  // Gives the window the keyboard and types the digits into it, one key at a time.
  void type_digits(::Window window, std::string_view digits) {
    focus(window);
    for (const char digit : digits) press(static_cast<KeySym>(XK_0 + (digit - '0')));
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, 0);
    XFlush(display_);
  }

  void click(int x, int y) {
    move(x, y);
    std::this_thread::sleep_for(150ms);
    press_button(true);
    std::this_thread::sleep_for(100ms);
    press_button(false);
  }

  // Presses or releases the left mouse button where the pointer is.
  void press_button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
    XFlush(display_);
  }

  // Turns the mouse wheel one notch where the pointer is (X reports the wheel as buttons 4, up, and 5, down).
  void turn_wheel(bool down) {
    const unsigned int button = down ? 5 : 4;
    XTestFakeButtonEvent(display_, button, True, 0);
    XTestFakeButtonEvent(display_, button, False, 0);
    XFlush(display_);
  }

 private:
  VirtualScreen() = default;

  void focus(::Window window) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(200ms);
  }
  void press(KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, 0);
    XFlush(display_);
    std::this_thread::sleep_for(50ms);
    XTestFakeKeyEvent(display_, code, False, 0);
    XFlush(display_);
    std::this_thread::sleep_for(50ms);
  }
  std::unique_ptr<Child> server_;
  std::string name_;
  Display* display_ = nullptr;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// How far apart two pixels are: the largest difference of their red, green and blue levels.
inline int colour_distance(unsigned long a, unsigned long b) {
  int largest = 0;
  for (const int shift : {0, 8, 16}) {
    const int level_a = static_cast<int>((a >> shift) & 0xffu);
    const int level_b = static_cast<int>((b >> shift) & 0xffu);
    largest = std::max(largest, std::abs(level_a - level_b));
  }
  return largest;
}

inline ImVec2 centre(const ProbedItem& item) {
  return ImVec2((item.min.x + item.max.x) * 0.5f, (item.min.y + item.max.y) * 0.5f);
}

inline std::unique_ptr<VirtualScreen> start_screen(const std::string& size = "1024x768") {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
  return VirtualScreen::start(size);
}

inline const std::string program = std::string(TALLOWICK_BINARY_DIR) + "/src/tallowick";
// The program's window: its title and its class.
inline const std::string program_title(tallowick::ui::window_title);

// The program's home folder: the simulator's state folder, where the save dialog opens (it has no documents folder).
inline std::filesystem::path home_of(const testsupport::DevSim& sim) { return sim.state_dir() / "home"; }

// The program on the virtual screen, reaching the simulator's multiplexer; multicast DNS on `mdns_interfaces` only.
inline Child start_program(const VirtualScreen& screen, const testsupport::DevSim& sim,
                           const std::string& mdns_interfaces = "lo") {
  // The simulator's state folder stands in for the data and home folders, so no disk image of this machine is
  // mounted, no signing request leaves loopback and nothing is saved outside the test's folders.
  std::filesystem::create_directories(home_of(sim));
  return Child({program}, {"DISPLAY=" + screen.name(), "USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxd_address(), "NO_COLOR=1",
                           "ASAN_OPTIONS=detect_leaks=0", "XDG_DATA_HOME=" + sim.state_dir().string(),
                           "HOME=" + home_of(sim).string(), "XDG_CONFIG_HOME=" + (home_of(sim) / ".config").string(),
                           "TALLOWICK_TSS_URL=http://127.0.0.1:9",
                           // multicast DNS (discovery, the Wi-Fi offer) stays off this machine's networks
                           "TALLOWICK_MDNS_INTERFACES=" + mdns_interfaces});
}

// A window of the test's own process on the screen, with the program's style: the test draws its frames.
inline std::expected<std::unique_ptr<tallowick::ui::Window>, tallowick::ui::WindowError> open_test_window(
    const VirtualScreen& screen) {
  ::setenv("DISPLAY", screen.name().c_str(), 1);
  auto window = tallowick::ui::Window::open(tallowick::ui::WindowOptions{
      .title = program_title, .app_id = program_title, .width = 760, .height = 620, .icons = {}});
  if (window) setup_style();
  return window;
}

// The window's pixels inside a rectangle of window points, as 0xRRGGBB row by row.
inline std::vector<unsigned long> window_pixels(Display* display, ::Window window, ImVec2 min, ImVec2 max) {
  const int x = static_cast<int>(min.x);
  const int y = static_cast<int>(min.y);
  const int width = static_cast<int>(max.x) - x;
  const int height = static_cast<int>(max.y) - y;
  std::vector<unsigned long> out;
  XImage* image =
      XGetImage(display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) out.push_back(XGetPixel(image, column, row) & 0xffffff);
  }
  XDestroyImage(image);
  return out;
}

// Whether the window shows the item's text where it was laid out: a pixel in the item's box has about the colour
// the text is drawn in. A stem of a small glyph covers a pixel not quite whole (13 levels off white were seen on a
// button); the ground, a backdrop and the same text disabled (its colour faded by 40 %) are 70 levels off or more.
inline bool shows_label(Display* display, ::Window window, const ProbedItem& item) {
  const auto level = [](float value) {
    return static_cast<unsigned long>(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f);
  };
  const unsigned long text = level(item.colour.x) << 16 | level(item.colour.y) << 8 | level(item.colour.z);
  const std::vector<unsigned long> pixels = window_pixels(display, window, item.min, item.max);
  return std::any_of(pixels.begin(), pixels.end(),
                     [&](unsigned long pixel) { return colour_distance(pixel, text) <= 32; });
}

}  // namespace uitest
