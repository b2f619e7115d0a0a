#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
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

// The inode number of the process-id namespace that /proc/<process>/ns/pid names ("pid:[4026531836]"), or
// nullopt when it cannot be read.
std::optional<std::uint64_t> pid_namespace(const std::string& process = "self") {
  std::error_code error;
  const std::string link = std::filesystem::read_symlink("/proc/" + process + "/ns/pid", error).string();
  std::uint64_t inode = 0;
  if (error || !link.starts_with("pid:[") || !link.ends_with("]")) return std::nullopt;
  const auto [stop, failed] = std::from_chars(link.data() + 5, link.data() + link.size() - 1, inode);
  if (failed != std::errc() || stop != link.data() + link.size() - 1) return std::nullopt;
  return inode;
}

// Whether /proc shows every process of the machine: this process is in the first process-id namespace (whose inode
// number the kernel fixes) and /proc is that namespace's.
bool sees_every_process() {
  constexpr std::uint64_t kFirstPidNamespace = 0xEFFFFFFC;
  std::error_code error;
  return pid_namespace() == kFirstPidNamespace &&
         std::filesystem::read_symlink("/proc/self", error).string() == std::to_string(getpid()) && !error;
}

// Who made a namespace, as far as its name tells: its process-id namespace (names of the current form), its
// process id there (or only that id's last five digits, in the oldest form) and its start time (all but the
// oldest two forms).
struct Owner {
  std::optional<std::uint64_t> pid_namespace;
  std::uint64_t pid = 0;
  bool last_digits_only = false;
  std::optional<unsigned long long> started;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

// The owner named by `name`, a namespace of `kind`: "<kind>-<pid namespace>-<pid>-<start>-<suffix>" now,
// "<kind>-<pid>-<start>-<suffix>" and "<kind>-<pid>-<suffix>" before, and "<kind><pid % 100000>x<number>..." first.
// Nullopt for any other name.
std::optional<Owner> owner_of(std::string_view name, std::string_view kind) {
  if (!name.starts_with(kind)) return std::nullopt;
  std::string_view rest = name.substr(kind.size());
  if (rest.starts_with('-')) {
    std::vector<std::string_view> fields;
    for (rest.remove_prefix(1);;) {
      const auto dash = rest.find('-');
      fields.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    if (fields.size() < 2 || fields.size() > 4 || fields.back().empty()) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      const auto value = number(fields[i]);
      if (!value) return std::nullopt;
      numbers.push_back(*value);
    }
    Owner owner;
    if (numbers.size() == 3) owner.pid_namespace = numbers[0];
    owner.pid = numbers[numbers.size() == 3 ? 1 : 0];
    if (numbers.size() >= 2) owner.started = numbers.back();
    return owner;
  }
  const auto x = rest.find('x');
  const auto pid = number(rest.substr(0, x));
  if (x == std::string_view::npos || !pid || rest.size() == x + 1 ||
      !std::isdigit(static_cast<unsigned char>(rest[x + 1])))
    return std::nullopt;
  return Owner{.pid_namespace = std::nullopt, .pid = *pid, .last_digits_only = true, .started = std::nullopt};
}

// Whether some process of the machine (this process sees them all) may be `owner`: one in the owner's process-id
// namespace with its id, or where the name gives no namespace, one with its id in any namespace it is in. A start
// time in another namespace is not compared: a time namespace of its own would shift it.
bool may_be_running(const Owner& owner) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string process = entry.path().filename().string();
    if (!number(process)) continue;
    std::ifstream status("/proc/" + process + "/status");
    if (!status) continue;           // ended meanwhile
    std::vector<std::uint64_t> ids;  // its id in each namespace from /proc's down to its own, its own last
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream fields(line.substr(6));
      for (std::uint64_t id = 0; fields >> id;) ids.push_back(id);
    }
    if (ids.empty()) return true;  // a kernel that does not tell
    if (owner.pid_namespace) {
      if (ids.back() != owner.pid) continue;
      const auto space = pid_namespace(process);
      if (!space || *space == *owner.pid_namespace) return true;
      continue;
    }
    for (const auto id : ids) {
      if ((owner.last_digits_only ? id % 100000 : id) == owner.pid) return true;
    }
  }
  return !!error;
}

// Whether the namespace's maker has certainly ended. In this process-id namespace its id and start time tell; a
// name from another namespace, or of a form without one, only when no process on the machine may be its maker.
bool maker_ended(const Owner& owner) {
  if (owner.pid_namespace && owner.pid_namespace == pid_namespace()) {
    return start_time(static_cast<pid_t>(owner.pid)) != owner.started;
  }
  return sees_every_process() && !may_be_running(owner);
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
  return fmt::format("{}-{}-{}-{}-{}", kind, pid_namespace().value(), getpid(), start_time(getpid()).value(), suffix);
}

void remove_orphaned_netns(std::string_view kind) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    const auto owner = owner_of(name, kind);
    if (owner && maker_ended(*owner)) run({"ip", "netns", "del", name});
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
