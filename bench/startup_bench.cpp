// Time to the first painted frame: the program against a bare toolkit window of the same size, both started
// afresh on a virtual X screen, turn about. Reports the two times side by side, then what the program costs over
// 10 s of no input: CPU time and wake-ups (context switches of all its threads), for the window with no device, with
// no multiplexer to reach and with a device coming and going on its network (each window in a network namespace of
// its own), and for the backend holding a cached Wi-Fi link to devsim's Apple TV (all need root for the namespaces
// and the tunnel). With a software renderer every frame drawn costs dozens of wake-ups, most of them its threads'.
// Run it from a release build:
//   cmake --build --preset release --target tallowick bare_imgui_window startup_bench
//   build/release/bench/startup_bench [runs]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/backend.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/display_fd.h"
#include "support/netns.h"
#include "support/netns_fixture.h"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Brings up the loopback interface of the calling process's network namespace; false when it cannot.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Where a child's network is: this machine's, a namespace of its own with only its loopback interface (nothing it
// sends leaves it, and no other program's multicast reaches it), or the namespace of an earlier child.
struct Network {
  bool own = false;
  pid_t joined = 0;  // when not 0
};

bool enter_network(Network network) {
  if (network.own) return ::unshare(CLONE_NEWNET) == 0 && loopback_up();
  if (network.joined == 0) return true;
  const int fd = ::open(("/proc/" + std::to_string(network.joined) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return entered;
}

// The child ends with 126 when its network cannot be made.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int keep_fd = -1,
            Network network = {}) {
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!enter_network(network)) ::_exit(126);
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

// Gives this process and its children a /tmp/.X11-unix of their own, where the screen's socket stays this
// screen's. A window in a network namespace of its own finds the screen only by that socket's path (the abstract
// socket beside it does not cross network namespaces), and in the machine's shared folder any other X server that
// tries the same display number replaces or removes the socket at that path: the window then reached another
// server, or none, and nothing was painted here. Needs root and a process with no thread yet; without, the shared
// folder serves.
bool private_x_socket_folder() {
  const std::filesystem::path folder = "/tmp/.X11-unix";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// Xvfb with a black root window, so the first pixels a window paints stand out.
std::optional<std::string> start_xvfb(pid_t& server) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  server = spawn(
      {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-br", "-nolisten", "tcp"},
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

// No multiplexer answers at the scratch folder's address unless another is given. Multicast DNS stays on loopback.
std::vector<std::string> program_env(const std::string& screen, const std::filesystem::path& scratch,
                                     std::string usbmuxd = {}) {
  if (usbmuxd.empty()) usbmuxd = "UNIX:" + (scratch / "no-usbmuxd").string();
  return {"DISPLAY=" + screen,
          "NO_COLOR=1",
          "ASAN_OPTIONS=detect_leaks=0",
          "USBMUXD_SOCKET_ADDRESS=" + usbmuxd,
          "XDG_DATA_HOME=" + scratch.string(),
          "TALLOWICK_MDNS_INTERFACES=lo"};
}

// Seconds from launch to the first painted pixels, or nullopt when nothing was painted within 20 seconds.
std::optional<double> wait_for_paint(Display* display, Clock::time_point start) {
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (painted(display)) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::nullopt;
}

void stop_and_clear(Display* display, pid_t pid) {
  stop(pid);
  // The screen is black again before the next run.
  while (painted(display)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<double> first_frame(Display* display, const std::string& screen, const std::string& program,
                                  const std::filesystem::path& scratch) {
  const auto start = Clock::now();
  const pid_t pid = spawn({program}, program_env(screen, scratch));
  const std::optional<double> seconds = wait_for_paint(display, start);
  stop_and_clear(display, pid);
  return seconds;
}

// CPU time and wake-ups used so far.
struct Usage {
  double cpu_seconds = 0.0;
  long long wakeups = 0;
};

// Of another process: its utime and stime, and the context switches of every thread it has.
Usage usage_of(pid_t pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() > 12) {
    usage.cpu_seconds = static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        usage.wakeups += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

// Of this process, all its threads together.
Usage usage_of_self() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Usage{seconds(self.ru_utime) + seconds(self.ru_stime), self.ru_nvcsw + self.ru_nivcsw};
}

constexpr auto kIdleSpan = std::chrono::seconds(10);

std::string idle_line(const char* what, Usage before, Usage after) {
  const double span = std::chrono::duration<double>(kIdleSpan).count();
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  const long long wakeups = after.wakeups - before.wakeups;
  char line[200];
  std::snprintf(line, sizeof line, "%-40s CPU %6.3f s (%5.1f%% of a core)  %6lld wake-ups (%.1f/s)", what, cpu,
                100.0 * cpu / span, wakeups, static_cast<double>(wakeups) / span);
  return line;
}

// On the window's network a device announces itself and withdraws again, over and over, until destroyed.
class ComingAndGoing {
 public:
  explicit ComingAndGoing(pid_t network_of) : network_of_(network_of), thread_([this] { run(); }) {}
  ~ComingAndGoing() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  ComingAndGoing(const ComingAndGoing&) = delete;
  ComingAndGoing& operator=(const ComingAndGoing&) = delete;

 private:
  // Sleeps for `span`; false when told to stop meanwhile.
  bool pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    return !stop_.wait_for(lock, span, [this] { return stopping_; });
  }
  void run() {
    const std::string service =
        R"({"address": "127.0.0.1", "services": [{"kind": "manual-pairing", "name": "Bench TV", "port": 49152,)"
        R"( "txt": [["name", "Bench TV"]]}]})";
    do {
      const pid_t advertiser =
          spawn({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/advertise.py", "advertise", service}, {}, -1,
                Network{.joined = network_of_});
      const bool more = pause(std::chrono::milliseconds(2000));
      stop(advertiser);  // it withdraws the service on the way out
      if (!more) return;
    } while (pause(std::chrono::milliseconds(1000)));
  }

  pid_t network_of_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// The window left alone for the idle span once it has painted and settled, with the multiplexer at `usbmuxd`
// (a socket path, which a network namespace does not hide), in a network namespace of its own: a device announced
// by any other program on this machine's loopback would wake it. With `churn` a device comes and goes on that
// network meanwhile.
std::string idle_window(const char* what, Display* display, const std::string& screen, const std::string& program,
                        const std::filesystem::path& scratch, const std::string& usbmuxd, bool churn = false) {
  const pid_t pid = spawn({program}, program_env(screen, scratch, usbmuxd), -1, Network{.own = true});
  if (!wait_for_paint(display, Clock::now())) {
    int status = 0;
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) stop_and_clear(display, pid);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
      return std::string(what) + ": not measured: no network namespace of its own (needs root)";
    }
    const std::string how = !ended              ? "it still ran"
                            : WIFEXITED(status) ? "it ended with status " + std::to_string(WEXITSTATUS(status))
                                                : "it ended by signal " + std::to_string(WTERMSIG(status));
    return std::string(what) + ": not measured: nothing was painted (" + how + ")";
  }
  std::optional<ComingAndGoing> device;
  if (churn) device.emplace(pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Usage before = usage_of(pid);
  std::this_thread::sleep_for(kIdleSpan);
  const Usage after = usage_of(pid);
  device.reset();
  stop_and_clear(display, pid);
  return idle_line(what, before, after);
}

// With a multiplexer that lists no device, and with none to reach (which the program tries again every few seconds).
std::string idle_windows(Display* display, const std::string& screen, const std::string& program,
                         const std::filesystem::path& scratch) {
  const char* const listing = "idle window, no device, 10 s";
  const char* const churn = "window, a device comes and goes, 10 s";
  auto sim = testsupport::DevSim::start({{"devices", nlohmann::json::array()}});
  const auto with_sim = [&](const char* what, bool churning) {
    return sim ? idle_window(what, display, screen, program, scratch, sim->usbmuxd_address(), churning)
               : std::string(what) + ": not measured: devsim did not start";
  };
  return with_sim(listing, false) + "\n" +
         idle_window("idle window, no multiplexer, 10 s", display, screen, program, scratch, std::string()) + "\n" +
         with_sim(churn, true);
}

// The backend (what runs besides a sleeping window) after pairing with devsim's Apple TV over Wi-Fi and selecting
// it, which leaves its Wi-Fi link cached; then left alone for the idle span. The figure, or why there is none.
std::string idle_wifi_link() {
  using namespace tallowick::backend;
  const char* const what = "idle backend, cached Wi-Fi link, 10 s";
  if (const std::string reason = testsupport::NetnsPair::unavailable_reason(); !reason.empty()) {
    return std::string(what) + ": not measured: " + reason;
  }
  testsupport::NetnsPair net;
  net.enter_client();
  constexpr const char* udid = "00008120-00000000000B3EC4";
  const nlohmann::json device{{"udid", udid},
                              {"name", "Bench Apple TV"},
                              {"connection", "none"},
                              {"product_type", "AppleTV14,1"},
                              {"wifi", {{"address", net.device_ip}, {"manual_pairing", true}}}};
  auto sim = testsupport::start_devsim_in_device(net, {{"devices", {device}}});
  if (!sim) {
    return std::string(what) + ": not measured: devsim did not start";
  }
  if (!sim->ready().value("tunnels", false)) {
    return std::string(what) + ": not measured: devsim serves no tunnels here";
  }
  auto settings = testsupport::test_settings(sim->usbmuxd_address());
  settings.mdns_interfaces = {net.client_interface};
  testsupport::BackendHarness backend(std::move(settings));
  auto listed = backend.wait_for<FrontendEvent::DiscoveredDevices>([](const auto& d) { return !d.devices.empty(); },
                                                                   std::chrono::seconds(20));
  if (!listed) {
    return std::string(what) + ": not measured: the Apple TV was not found";
  }
  backend.send(BackendCommand::PairWirelessDevice{listed->devices.front()});
  std::string code;
  for (int i = 0; i < 500 && code.empty(); ++i) {
    auto shown = sim->control({{"op", "wifi_code"}, {"udid", udid}})["code"];
    if (shown.is_string()) code = shown.get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  backend.send(BackendCommand::SubmitPairingCode{code});
  const std::string key = std::string("rp:") + udid;
  const auto paired = backend.wait_for<FrontendEvent::Wireless>(
      [](const auto& w) { return std::holds_alternative<WirelessStatus::Paired>(w.status.value); });
  if (!paired) {
    return std::string(what) + ": not measured: pairing over Wi-Fi did not finish";
  }
  backend.send(BackendCommand::SelectDevice{key});
  const auto info = backend.wait_for<FrontendEvent::DeviceInfo>([&](const auto& i) { return i.key == key; });
  if (!info || !info->info) {
    return std::string(what) + ": not measured: the device was not reached over its Wi-Fi link";
  }
  // The status rows that follow the selection are answered through the same link before it goes quiet.
  backend.collect_for(std::chrono::seconds(3));
  const Usage before = usage_of_self();
  std::this_thread::sleep_for(kIdleSpan);
  return idle_line(what, before, usage_of_self());
}

// The machine's load average over the last minute.
double load_now() {
  double one_minute = 0.0;
  std::ifstream("/proc/loadavg") >> one_minute;
  return one_minute;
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
  if (!private_x_socket_folder()) {
    std::fprintf(stderr, "the screen's socket is in the shared /tmp/.X11-unix (no mount namespace of its own)\n");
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
  const double load_before = load_now();
  for (int i = 0; i < runs; ++i) {
    if (auto t = first_frame(display, *screen, bare, scratch)) bare_times.runs.push_back(*t);
    if (auto t = first_frame(display, *screen, program, scratch)) program_times.runs.push_back(*t);
  }
  const double load_after = load_now();
  const std::string idle_window_lines = idle_windows(display, *screen, program, scratch);
  XCloseDisplay(display);
  stop(server);
  std::filesystem::remove_all(scratch);

  std::printf("first painted frame, %d runs each (seconds)\n", runs);
  std::printf("%-20s %8s %8s %8s\n", "", "median", "min", "max");
  std::printf("%-20s %8.3f %8.3f %8.3f\n", "bare toolkit window", bare_times.median(), bare_times.min(),
              bare_times.max());
  std::printf("%-20s %8.3f %8.3f %8.3f\n", "tallowick", program_times.median(), program_times.min(),
              program_times.max());
  if (bare_times.median() > 0.0) {
    std::printf("ratio %.2f (load %.1f before the runs, %.1f after)\n", program_times.median() / bare_times.median(),
                load_before, load_after);
  }
  std::printf("%s\n%s\n", idle_window_lines.c_str(), idle_wifi_link().c_str());
  return bare_times.runs.size() == static_cast<std::size_t>(runs) &&
                 program_times.runs.size() == static_cast<std::size_t>(runs)
             ? 0
             : 1;
}
