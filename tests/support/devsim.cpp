/*
 * Runs the simulator script as a child Python process and talks to it in lines of JSON. The start
 * functions differ only in the listen address and extra arguments they hand to launch, which makes
 * a temporary folder, writes the configuration there, spawns the child, waits for its ready line
 * and only then connects to the control socket. After that, control sends one request line and
 * reads one reply line at a time. Each descriptor, the process id and the folder are stored in the
 * object once obtained, and the destructor releases whatever has been stored.
 */
#include "devsim.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"

namespace testsupport {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kControlTimeout = std::chrono::seconds(60);

// Reads up to the next line feed from fd into `pending`, giving up at `deadline`; returns the line.
std::string read_line(int fd, std::string& pending, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    // Bytes after the line feed stay in `pending` for the next call: "a\nb" returns "a" and leaves
    // "b".
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Less than a whole millisecond left counts as expired. Checking first also keeps a negative
    // timeout away from poll, which would wait without limit.
    if (left <= 0) throw std::runtime_error(std::string("devsim: timed out waiting for ") + what);
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("devsim: stream ended while waiting for ") + what);
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
    // process. A partial send just advances `done`.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("devsim: control socket write failed");
    done += static_cast<std::size_t>(n);
  }
}

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // `>=` leaves room for the terminating zero that the copy below includes.
  if (text.size() >= sizeof addr.sun_path) throw std::runtime_error("devsim: socket path too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("devsim: socket() failed");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("devsim: cannot connect to the control socket");
  }
  return fd;
}

}  // namespace

std::unique_ptr<DevSim> DevSim::start(const nlohmann::json& config, bool tcp) {
  // Port 0 lets the kernel pick a free port, so the real address is known only from the ready
  // line. The empty string makes launch use a socket in its own folder.
  return launch(config, tcp ? "127.0.0.1:0" : std::string());
}

std::unique_ptr<DevSim> DevSim::start_at(const std::filesystem::path& usbmuxd_socket, const nlohmann::json& config) {
  return launch(config, "UNIX:" + usbmuxd_socket.string());
}

std::unique_ptr<DevSim> DevSim::start_in_processes(const nlohmann::json& config, int processes) {
  return launch(config, std::string(), {"--processes", std::to_string(processes)});
}

std::unique_ptr<DevSim> DevSim::launch(const nlohmann::json& config, std::string listen,
                                       std::vector<std::string> extra_args) {
  // Owned from the start, so that a throw further down runs the destructor on what has been set up
  // by then.
  std::unique_ptr<DevSim> sim(new DevSim());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "devsim-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("devsim: mkdtemp failed");
  sim->dir_ = pattern;

  const auto config_path = sim->dir_ / "config.json";
  {
    std::ofstream out(config_path);
    out << (config.is_null() ? nlohmann::json::object() : config).dump();
    if (!out) throw std::runtime_error("devsim: cannot write the configuration");
  }
  const std::string script = std::string(TALLOWICK_SOURCE_DIR) + "/devsim/devsim.py";
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      script,
      "--listen",
      listen.empty() ? "UNIX:" + (sim->dir_ / "usbmuxd").string() : listen,
      "--config",
      config_path.string(),
      "--state-dir",
      (sim->dir_ / "state").string(),
      "--control",
      "UNIX:" + (sim->dir_ / "control").string(),
      "--until-stdin-closes",
  };
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());

  // The simulator's standard input is a pipe whose write end only this process holds: when the test
  // process ends in any way, the simulator sees the end of its input and stops.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("devsim: pipe failed");
  sim->stdin_fd_ = in[1];
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ::close(in[0]);
    throw std::runtime_error("devsim: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0 and 1 lose the close-on-exec flag while the pipes' original descriptors
  // keep it. The child therefore does not inherit the write end of its own input, which would keep
  // that input from ever ending.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&sim->pid_, args[0], &actions, nullptr, args.data(), environ);
  // With this process's copies of the child's ends closed, a child that dies early ends the
  // stream, and read_line throws at once instead of waiting out kStartTimeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // Keeps the destructor from calling end_child for a process that was not started.
    sim->pid_ = -1;
    throw std::runtime_error("devsim: cannot start /usr/bin/python3");
  }
  sim->stdout_fd_ = fds[0];

  std::string pending;
  const std::string line =
      read_line(sim->stdout_fd_, pending, std::chrono::steady_clock::now() + kStartTimeout, "the ready line");
  // With exceptions off, text that is not JSON gives a discarded value, which fails is_object, so
  // the error can quote the line.
  const auto ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false) || !ready["usbmuxd"].is_string())
    throw std::runtime_error("devsim: unexpected first line: " + line);
  sim->usbmuxd_address_ = ready["usbmuxd"].get<std::string>();
  sim->ready_ = ready;
  sim->control_fd_ = connect_unix(sim->dir_ / "control");
  return sim;
}

std::string DevSim::usbmuxd_address() const { return usbmuxd_address_; }

std::filesystem::path DevSim::state_dir() const { return dir_ / "state"; }

nlohmann::json DevSim::control(const nlohmann::json& request) {
  // Held across write and read, so that concurrent callers each get the reply to their own
  // request.
  std::lock_guard lock(control_mutex_);
  write_all(control_fd_, request.dump() + "\n");
  const std::string line =
      read_line(control_fd_, control_pending_, std::chrono::steady_clock::now() + kControlTimeout, "a control reply");
  return nlohmann::json::parse(line);
}

DevSim::~DevSim() {
  if (control_fd_ >= 0) ::close(control_fd_);
  // Ends the simulator's input, its signal to stop, before end_child is called; the folder is
  // removed last.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) end_child(pid_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testsupport
