// Helper programs a test starts end with it, however it ends, and are killed when they ignore the request to end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/rp_responder_run.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// This test process adopts the helpers whose parent ends, so that it can see them end and reap them.
class HelperProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // The wait status of `pid` once it has ended within `limit`; nullopt (and the process killed) otherwise.
  static std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
};

TEST_F(HelperProcesses, AHelperEndsWhenTheTestProcessCrashes) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A stand-in for a test process: it starts a helper, says which, and crashes.
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(report[0]);
    testsupport::Subprocess helper({"sh", "-c", "echo $$; exec sleep 60"});
    const auto line = helper.read_line();
    const pid_t pids[2] = {testsupport::spawn_tied({"/bin/sleep", "60"}, testsupport::environment_with()),
                           line ? std::stoi(*line) : 0};
    [[maybe_unused]] const ssize_t written = ::write(report[1], pids, sizeof pids);
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  ::close(report[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_TRUE(WIFSIGNALED(status));

  for (const pid_t pid : pids) {
    const auto helper = ended_within(pid, 10s);
    ASSERT_TRUE(helper.has_value()) << "a helper outlived the test process";
    ASSERT_TRUE(WIFSIGNALED(*helper));
    EXPECT_EQ(WTERMSIG(*helper), SIGTERM);
  }
}

TEST_F(HelperProcesses, AHelperEndsWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  std::thread([&] { pid = testsupport::spawn_tied({"/bin/sleep", "60"}, testsupport::environment_with()); }).join();
  const auto status = ended_within(pid, 10s);
  ASSERT_TRUE(status.has_value()) << "the helper outlived its thread";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST_F(HelperProcesses, AHelperThatIgnoresTheRequestToEndIsKilled) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = testsupport::spawn_tied({"/bin/sh", "-c", "trap '' TERM; echo; exec sleep 60"},
                                            testsupport::environment_with(), {-1, out[1], -1});
  ::close(out[1]);
  char line = 0;
  ASSERT_EQ(::read(out[0], &line, 1), 1);  // the trap is set
  ::close(out[0]);
  const int status = testsupport::end_child(pid, 300ms);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(HelperProcesses, ATestProgramEndsWithItsRunner) {
  // This test program, run by a shell as ctest runs it, repeating no test for as long as it is left to.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::Subprocess runner(
      {"sh", "-c", "\"$0\" --gtest_filter=-* --gtest_repeat=-1 >/dev/null & echo $!; wait", self});
  const auto line = runner.read_line();
  ASSERT_TRUE(line.has_value());
  const pid_t test_program = std::stoi(*line);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(test_program, 0), 0) << "the test program did not start";
  EXPECT_NE(runner.finish(0ms), 0);  // ends the shell
  const auto status = ended_within(test_program, 10s);
  ASSERT_TRUE(status.has_value()) << "the test program outlived its runner";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST_F(HelperProcesses, FinishEndsAHelperThatOutlivesItsLimit) {
  struct Case {
    const char* script;
    int status;
    bool ended;
  };
  const Case cases[] = {
      {"echo done", 0, false},
      {"echo waits; exec sleep 60", 128 + SIGTERM, true},
      {"exec >/dev/null 2>&1; exec sleep 60", 128 + SIGTERM, true},  // output closed, still running
      {"trap '' TERM; echo ignores; exec sleep 60", 128 + SIGKILL, true},
  };
  for (const auto& c : cases) {
    testsupport::Subprocess child({"sh", "-c", c.script});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.finish(300ms), c.status) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.script;
    EXPECT_EQ(child.output().find("sh had not ended after 300 ms: ended") != std::string::npos, c.ended)
        << c.script << ": " << child.output();
  }
}

TEST_F(HelperProcesses, AWaitForAPeerToConnectEndsAtItsLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket connection(io);
  EXPECT_FALSE(testsupport::accept_within(acceptor, connection, 200ms));
  asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  EXPECT_TRUE(testsupport::accept_within(acceptor, connection, 10s));
  EXPECT_EQ(connection.remote_endpoint(), peer.local_endpoint());
}

TEST_F(HelperProcesses, AProgramThatCannotBeStartedIsReportedAtOnce) {
  try {
    testsupport::Subprocess missing({"tallowick-no-such-program"});
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start tallowick-no-such-program: No such file or directory");
  }
  // Found in PATH, with its output and exit status.
  const auto done = testsupport::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(done.status, 3);
  EXPECT_EQ(done.output, "out\nerr\n");
}

}  // namespace
