#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

}  // namespace

std::string NetnsPair::unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  if (run({"ip", "-V"}).status != 0) return "the ip command (iproute2) is missing";
  return {};
}

NetnsPair::NetnsPair() {
  static std::atomic<int> counter{0};
  const int n = counter++;
  const auto tag = fmt::format("{}x{}", getpid() % 100000, n);
  client_name = "tw" + tag + "c";
  device_name = "tw" + tag + "d";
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
