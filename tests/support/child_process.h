// Starting and ending the helper programs tests run (openssl, devsim's scripts, the X server, the program), so that
// none outlives the test that started it: not when the test fails, crashes or is killed for taking too long.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// `name` as execve takes it: searched in PATH unless it names a folder; unchanged when no executable is found.
inline std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
  }
  return name;
}

// Starts `argv` with the environment `env` (NAME=value entries). Standard input, output and error come from `stdio`
// (-1: the test's own); every other descriptor but `keep_fd` is closed. The child gets SIGTERM when the thread that
// started it ends, so it must be started from a thread that lives as long as it is needed (a test's own thread
// does). Returns the process id; throws std::runtime_error when the program cannot be started.
inline pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::array<int, 3> stdio = {-1, -1, -1}, int keep_fd = -1) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  // Everything is made before the fork: the test's other threads may hold the allocator's locks at that moment, and
  // the child, which has only this thread, would wait for them forever. Until it execs it only makes system calls.
  const std::string path = program_path(argv[0]);
  std::vector<std::string> args_copy(argv);
  std::vector<std::string> env_copy(env);
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child reports a failed exec through this pipe; its end closes on a successful one.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::array<unsigned int, 2> kept{static_cast<unsigned int>(report[1]),
                                   static_cast<unsigned int>(keep_fd < 0 ? report[1] : keep_fd)};
  std::sort(kept.begin(), kept.end());
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the line above would never send the signal.
    if (::getppid() != parent) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) {
      if (stdio[fd] < 0) continue;
      if (stdio[fd] == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(stdio[fd], fd) != fd) ::_exit(127);
    }
    ::close_range(3, kept[0] - 1, 0);
    if (kept[1] != kept[0]) ::close_range(kept[0] + 1, kept[1] - 1, 0);
    ::close_range(kept[1] + 1, ~0U, 0);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(path.c_str(), args.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": fork failed");
  }
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

// The test's own environment, as spawn_tied takes it, after `extra` entries (which win: the first entry counts).
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Asks the child to end (SIGTERM) and waits for it; one that has not ended after `grace` is killed. Returns the wait
// status.
inline int end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace testsupport
