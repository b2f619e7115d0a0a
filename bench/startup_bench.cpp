// Time to the first painted frame: the program against a bare toolkit window of the same size, both started
// afresh on a virtual X screen, turn about. Reports the two times side by side; run it from a release build:
//   cmake --build --preset release --target tallowick bare_imgui_window startup_bench
//   build/release/bench/startup_bench [runs]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/display_fd.h"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int keep_fd = -1) {
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Xvfb with a black root window, so the first pixels a window paints stand out.
std::optional<std::string> start_xvfb(pid_t& server) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  server = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-br",
                  "-nolisten", "tcp"},
                 {}, fds[1]);
  ::close(fds[1]);
  return testsupport::read_display_name(fds[0]);
}

// Whether anything has been painted into the top-left corner, where both windows open.
bool painted(Display* display) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 32, 32, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool any = false;
  for (int y = 0; y < 32 && !any; ++y) {
    for (int x = 0; x < 32 && !any; ++x) any = (XGetPixel(image, x, y) & 0xffffff) != 0;
  }
  XDestroyImage(image);
  return any;
}

// Seconds from launch to the first painted pixels, or nullopt when nothing was painted within 20 seconds.
std::optional<double> first_frame(Display* display, const std::string& screen, const std::string& program,
                                  const std::filesystem::path& scratch) {
  const auto start = Clock::now();
  const pid_t pid = spawn({program}, {"DISPLAY=" + screen, "NO_COLOR=1", "ASAN_OPTIONS=detect_leaks=0",
                                      "USBMUXD_SOCKET_ADDRESS=UNIX:" + (scratch / "no-usbmuxd").string(),
                                      "XDG_DATA_HOME=" + scratch.string()});
  std::optional<double> seconds;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (painted(display)) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop(pid);
  // The screen is black again before the next run.
  while (painted(display)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return seconds;
}

struct Figures {
  std::vector<double> runs;
  double median() const {
    auto sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  }
  double min() const { return runs.empty() ? 0.0 : *std::min_element(runs.begin(), runs.end()); }
  double max() const { return runs.empty() ? 0.0 : *std::max_element(runs.begin(), runs.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string bare = (self / "bare_imgui_window").string();
  const std::string program = (self.parent_path() / "src" / "tallowick").string();
  for (const auto& p : {bare, program}) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s is not built\n", p.c_str());
      return 1;
    }
  }
  pid_t server = -1;
  const auto screen = start_xvfb(server);
  if (!screen) {
    std::fprintf(stderr, "Xvfb could not be started (install xvfb)\n");
    return 1;
  }
  Display* display = XOpenDisplay(screen->c_str());
  if (display == nullptr) {
    stop(server);
    return 1;
  }
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("tallowick-startup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);

  Figures bare_times;
  Figures program_times;
  for (int i = 0; i < runs; ++i) {
    if (auto t = first_frame(display, *screen, bare, scratch)) bare_times.runs.push_back(*t);
    if (auto t = first_frame(display, *screen, program, scratch)) program_times.runs.push_back(*t);
  }
  XCloseDisplay(display);
  stop(server);
  std::filesystem::remove_all(scratch);

  std::printf("first painted frame, %d runs each (seconds)\n", runs);
  std::printf("%-20s %8s %8s %8s\n", "", "median", "min", "max");
  std::printf("%-20s %8.3f %8.3f %8.3f\n", "bare toolkit window", bare_times.median(), bare_times.min(),
              bare_times.max());
  std::printf("%-20s %8.3f %8.3f %8.3f\n", "tallowick", program_times.median(), program_times.min(),
              program_times.max());
  if (bare_times.median() > 0.0) std::printf("ratio %.2f\n", program_times.median() / bare_times.median());
  return bare_times.runs.size() == static_cast<std::size_t>(runs) &&
                 program_times.runs.size() == static_cast<std::size_t>(runs)
             ? 0
             : 1;
}
