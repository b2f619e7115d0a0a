// Network namespaces of tests: where they cannot be entered the tests skip with the reason, and what a killed test
// left behind is removed by the next test of its kind while the namespaces of running tests stay.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;

bool named(const std::string& name) { return fs::exists("/run/netns/" + name); }

// What `body` returns when run in a child process whose root is a new folder: one that is a mount point of its
// own or one that is not, as in a bare chroot. The folder holds /usr, /dev/null and /proc, mounted in a mount
// namespace of the child's own, so that nothing is seen outside and all ends with the child.
std::string in_chroot(bool root_is_mount, std::string (*body)()) {
  std::string root = (fs::temp_directory_path() / "netns-root-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  for (const char* folder : {"usr", "dev", "proc", "sys", "run", "tmp"}) fs::create_directory(fs::path(root) / folder);
  for (const char* link : {"bin", "sbin", "lib", "lib64"})
    fs::create_symlink(fs::path("usr") / link, fs::path(root) / link);
  const std::string dev_null = root + "/dev/null";
  ::close(::open(dev_null.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const bool ready = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       (!root_is_mount || ::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0) &&
                       ::mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                       ::mount("/dev/null", dev_null.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       ::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0 &&
                       ::chroot(root.c_str()) == 0 && ::chdir("/") == 0;
    const std::string said = ready ? body() : "(cannot make the chroot)";
    [[maybe_unused]] const ssize_t written = ::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's mounts ended with its mount namespace.
  fs::remove_all(root);
  return said;
}

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testsupport::netns_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(Netns, WhereRootIsNoMountPointTheReasonSaysSo) {
  struct Case {
    bool root_is_mount;
    std::string reason;
  };
  const Case cases[] = {
      {false, "`/` is not a mount point here (a chroot?): `ip netns exec` cannot enter a network namespace"},
      {true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_chroot(c.root_is_mount, [] { return testsupport::netns_unavailable_reason(); }), c.reason)
        << "root is a mount point: " << c.root_is_mount;
  // Where the reason is empty, a pair can be made and entered.
  EXPECT_EQ(in_chroot(true,
                      [] {
                        try {
                          testsupport::NetnsPair pair;
                          pair.run_in_device({"true"});
                          return std::string("made");
                        } catch (const std::exception& e) {
                          return std::string(e.what());
                        }
                      }),
            "made");
}

TEST_F(Netns, WhatAKilledTestLeftIsRemovedByTheNextOne) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A stand-in for a test process: it makes a pair, says its names and is killed.
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(report[0]);
    testsupport::NetnsPair pair;
    const std::string names = pair.client_name + " " + pair.device_name + "\n";
    [[maybe_unused]] const ssize_t written = ::write(report[1], names.data(), names.size());
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string names;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') names += c;
  ::close(report[0]);
  const auto space = names.find(' ');
  const std::string left[] = {names.substr(0, space), names.substr(space + 1)};
  // Checked while the stand-in runs: once it has ended, any test that makes a pair may remove them.
  for (const auto& name : left) EXPECT_TRUE(space != std::string::npos && named(name)) << name;
  ::kill(test_process, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_NE(space, std::string::npos) << "the stand-in made no pair";

  testsupport::NetnsPair next;
  for (const auto& name : left) EXPECT_FALSE(named(name)) << name;
  EXPECT_TRUE(named(next.client_name));
  EXPECT_TRUE(named(next.device_name));
}

TEST_F(Netns, OnlyNamespacesOfItsKindWhoseOwnerEndedAreRemoved) {
  const auto ended = testsupport::run({"sh", "-c", "echo $$"});
  const std::string gone = ended.output.substr(0, ended.output.find('\n'));
  const std::string me = std::to_string(::getpid());
  const std::string mine = testsupport::owned_netns_name("twtest", "a");
  // "twtest-<pid namespace>-<pid>-<start>-a"
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream parts(mine); std::getline(parts, field, '-');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 5u) << mine;
  ASSERT_EQ(fields[2], me) << mine;
  const std::string& space = fields[1];
  const std::string later = std::to_string(std::stoull(fields[3]) + 1);
  // A process of another process-id namespace, 1 there, as in a container. Its unshare ignores SIGTERM and ends
  // it when killed, at the end.
  testsupport::Subprocess other(
      {"unshare", "--pid", "--kill-child", "sh", "-c", "readlink /proc/self/ns/pid; echo $$; exec sleep 60"});
  const auto other_link = other.read_line();
  const auto other_pid = other.read_line();
  ASSERT_TRUE(other_link && other_pid && other_link->starts_with("pid:[")) << other.output_so_far();
  const std::string other_space = other_link->substr(5, other_link->size() - 6);
  // Owners whose process id is read in another namespace, or by a name that gives none, can be judged only from
  // the first namespace, which sees every process, and only when no process there has that id.
  std::error_code error;
  const bool sees_all = std::filesystem::read_symlink("/proc/self/ns/pid", error).string() == "pid:[4026531836]";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {mine, false},
      {"twtest-" + space + "-" + gone + "-1-b", true},
      {"twtest-" + space + "-" + me + "-" + later + "-c", true},
      {"twtestx-" + space + "-" + gone + "-1-d", false},
      {"twtest-" + space + "-notapid-1-e", false},
      {"twtest-" + other_space + "-" + *other_pid + "-1-f", false},
      {"twtest-" + other_space + "-" + gone + "-1-g", sees_all},
      // The forms used before: with a start time, without, and with only the id's last five digits.
      {"twtest-" + me + "-1-h", false},
      {"twtest-" + me + "-i", false},
      {"twtest" + std::to_string(::getpid() % 100000) + "x0c", false},
      {"twtest-" + gone + "-1-j", sees_all},
      {"twtest-" + gone + "-k", sees_all},
      {"twtest" + std::to_string(std::stoi(gone) % 100000) + "x1d", sees_all},
      {"twtest" + gone + "y1d", false},
  };
  for (const auto& c : cases) ASSERT_EQ(testsupport::run({"ip", "netns", "add", c.name}).status, 0) << c.name;
  testsupport::remove_orphaned_netns("twtest");
  for (const auto& c : cases) {
    EXPECT_EQ(named(c.name), !c.removed) << c.name;
    testsupport::run({"ip", "netns", "del", c.name});
  }
  ::kill(other.pid(), SIGKILL);
}

}  // namespace
