// Two network namespaces of a test's own, joined by a veth pair, so that multicast and connections to the
// simulated network never reach any other network. Needs root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Why network namespaces cannot be made and entered here (not root, no `ip`, `/` not a mount point as in a bare
// chroot, where `ip netns exec` and `ip -n` cannot remount it), or empty when they can.
std::string netns_unavailable_reason();

// A name for a network namespace this process makes: "<kind>-<pid namespace>-<pid>-<start>-<suffix>", with the
// inode number of the process's process-id namespace, its id there and its start time (clock ticks after boot),
// which together name no other process, ever.
std::string owned_netns_name(std::string_view kind, std::string_view suffix);
// Removes the namespaces of `kind` whose maker has certainly ended: those of a test that was killed before it could
// remove them. Namespaces of a running process stay. A name from this process-id namespace is judged by its id and
// start time; one from another namespace, or of the forms used before ("<kind>-<pid>-<start>-<suffix>",
// "<kind>-<pid>-<suffix>", "<kind><pid % 100000>x<number>..."), only where this process sees every process of the
// machine, and only when none there may be its maker.
void remove_orphaned_netns(std::string_view kind);

class NetnsPair {
 public:
  // Why the pair cannot be made here (netns_unavailable_reason), or empty when it can.
  static std::string unavailable_reason() { return netns_unavailable_reason(); }

  // Removes what killed tests left behind (remove_orphaned_netns), then creates both namespaces and the link,
  // numbered 10.<n>.0.1 (client) and 10.<n>.0.2 (device) with a /24.
  // Throws std::runtime_error when a step fails.
  NetnsPair();
  ~NetnsPair();  // leaves the client namespace if entered and removes both
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Moves the calling thread into the client namespace; threads it starts from then on live there too.
  void enter_client();

  // `argv` prefixed so that it runs in the device namespace.
  std::vector<std::string> in_device(std::vector<std::string> argv) const;
  // Runs one command (argv) in the device namespace to completion; throws when it fails.
  void run_in_device(const std::vector<std::string>& argv) const;

  std::string client_name, device_name;            // namespace names
  std::string client_interface, device_interface;  // veth ends
  std::string client_ip, device_ip;

 private:
  int home_ = -1;  // the namespace the test started in, while the client one is entered
};

}  // namespace testsupport
