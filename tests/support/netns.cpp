#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/subprocess.h"

namespace testsupport {

namespace {

void run_checked(const std::vector<std::string>& argv) {
  auto done = run(argv);
  if (done.status != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error(fmt::format("{}failed: {}", command, done.output));
  }
}

void enter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter " + path);
}

// Waits (five seconds at most) until the interface has its IPv6 link-local address and that address has passed
// duplicate address detection, as on a network that has been up for a while: until then a connection to a peer's
// link-local address fails with "Cannot assign requested address", and the peer announces that address.
void wait_for_link_local(const std::string& ns, const std::string& interface) {
  if (!std::filesystem::exists("/proc/sys/net/ipv6")) return;  // no IPv6 in this kernel
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto ready = [&] {
    const auto shown = run({"ip", "-n", ns, "-6", "addr", "show", "dev", interface, "scope", "link"});
    const auto tentative = run({"ip", "-n", ns, "-6", "addr", "show", "dev", interface, "tentative"});
    return shown.status == 0 && !shown.output.empty() && tentative.status == 0 && tentative.output.empty();
  };
  while (!ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// `ip netns exec` and `ip -n` make `/` a slave mount in a mount namespace of their own, which fails where `/` is
// no mount point.
bool root_is_mount_point() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && mount_point == "/") return true;
  }
  return false;
}

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/<pid>/stat), or nullopt when
// there is no such process.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The command name, field 2, is in parentheses and may hold anything, ")" and spaces included.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

// Reads a decimal number up to the next '-' of `name` from `at` on, and moves `at` past that '-'.
template <class Number>
std::optional<Number> take_number(std::string_view name, std::size_t& at) {
  const auto end = name.find('-', at);
  if (end == std::string_view::npos) return std::nullopt;
  Number value{};
  const auto [stop, error] = std::from_chars(name.data() + at, name.data() + end, value);
  if (error != std::errc() || stop != name.data() + end) return std::nullopt;
  at = end + 1;
  return value;
}

}  // namespace

std::string netns_unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!root_is_mount_point())
    return "`/` is not a mount point here (a chroot?): `ip netns exec` cannot enter a network namespace";
  if (run({"ip", "-V"}).status != 0) return "the ip command (iproute2) is missing";
  return {};
}

std::string owned_netns_name(std::string_view kind, std::string_view suffix) {
  // Read each time, not kept: a process forked from this one has a start time of its own.
  return fmt::format("{}-{}-{}-{}", kind, getpid(), start_time(getpid()).value(), suffix);
}

void remove_orphaned_netns(std::string_view kind) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kind) || name.size() <= kind.size() || name[kind.size()] != '-') continue;
    std::size_t at = kind.size() + 1;
    const auto pid = take_number<pid_t>(name, at);
    const auto started = take_number<unsigned long long>(name, at);
    if (!pid || !started || start_time(*pid) == started) continue;
    run({"ip", "netns", "del", name});
  }
}

NetnsPair::NetnsPair() {
  remove_orphaned_netns("tw");
  static std::atomic<int> counter{0};
  const int n = counter++;
  // Interface names (15 bytes at most) are only seen inside the pair's own namespaces.
  const auto tag = fmt::format("{}x{}", getpid() % 100000, n);
  client_name = owned_netns_name("tw", fmt::format("{}c", n));
  device_name = owned_netns_name("tw", fmt::format("{}d", n));
  client_interface = "v" + tag + "c";
  device_interface = "v" + tag + "d";
  const int subnet = 100 + (getpid() * 7 + n) % 150;
  client_ip = fmt::format("10.{}.0.1", subnet);
  device_ip = fmt::format("10.{}.0.2", subnet);
  try {
    run_checked({"ip", "netns", "add", client_name});
    run_checked({"ip", "netns", "add", device_name});
    run_checked({"ip", "link", "add", client_interface, "netns", client_name, "type", "veth", "peer", "name",
                 device_interface, "netns", device_name});
    for (const auto& [ns, interface, ip] :
         {std::tuple{client_name, client_interface, client_ip}, std::tuple{device_name, device_interface, device_ip}}) {
      run_checked({"ip", "-n", ns, "addr", "add", ip + "/24", "dev", interface});
      run_checked({"ip", "-n", ns, "link", "set", interface, "up"});
      run_checked({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    wait_for_link_local(client_name, client_interface);
    wait_for_link_local(device_name, device_interface);
  } catch (...) {
    run({"ip", "netns", "del", client_name});
    run({"ip", "netns", "del", device_name});
    throw;
  }
}

NetnsPair::~NetnsPair() {
  if (home_ >= 0) {
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
  run({"ip", "netns", "del", client_name});
  run({"ip", "netns", "del", device_name});
}

void NetnsPair::enter_client() {
  if (home_ < 0) home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  enter("/run/netns/" + client_name);
}

std::vector<std::string> NetnsPair::in_device(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", device_name});
  return argv;
}

void NetnsPair::run_in_device(const std::vector<std::string>& argv) const { run_checked(in_device(argv)); }

}  // namespace testsupport
