// Runs outside programs (openssl and the like) from tests: to completion with their output captured, or in the
// background with their output readable line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

// A child process whose standard output and error go to one pipe; standard input is /dev/null. It is started as
// spawn_tied starts it: it ends with the thread that made this object, and at the latest with the test.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv) : program_(argv.empty() ? "" : argv[0]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
      if (null < 0) throw std::runtime_error("cannot open /dev/null");
      pid_ = spawn_tied(argv, environment_with(), {null, fds[1], fds[1]});
    } catch (...) {
      if (null >= 0) close(null);
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(null);
    close(fds[1]);
    out_ = fds[0];
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess() {
    if (pid_ > 0) end_child(pid_);
    if (out_ >= 0) close(out_);
  }

  // The next output line (without its line feed), or nullopt at the end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        output_ += line + "\n";
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // Reads everything up to the end of output, then waits for the exit; returns the exit status (128 + the signal
  // for one that a signal ended). A child that has not closed its output and ended within `limit` is ended
  // (end_child) and the output says so, in a last line.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      return static_cast<int>(std::max<decltype(ms)>(ms, 0));
    };
    while (left() > 0 && fill(left())) {
    }
    output_ += pending_;
    pending_.clear();
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done = 0;
    for (;;) {
      done = waitpid(pid_, &status, WNOHANG);
      if (done < 0 && errno == EINTR) done = 0;
      if (done != 0 || left() == 0) break;
      // The output closes as the child exits, a moment before it can be waited for.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      status = end_child(pid_);
      output_ += "(" + program_ + " had not ended after " + std::to_string(limit.count()) + " ms: ended)\n";
    }
    const bool waited = done == 0 || done == pid_;
    pid_ = -1;
    if (!waited) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Every line read so far and what more comes within a short wait, for a process that keeps running.
  const std::string& output_so_far() {
    while (read_line(std::chrono::milliseconds(300))) {
    }
    return output_;
  }

  // Every line read so far, plus the rest once finish() has run.
  const std::string& output() const { return output_; }

  // The child's process id, until finish() has waited for it.
  pid_t pid() const { return pid_; }

 private:
  bool fill(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  std::string program_;
  int out_ = -1;
  std::string pending_;
  std::string output_;
};

struct Completed {
  int status;
  std::string output;
};

// Runs argv to completion; standard output and error together.
inline Completed run(const std::vector<std::string>& argv) {
  Subprocess child(argv);
  const int status = child.finish();
  return {status, child.output()};
}

}  // namespace testsupport
