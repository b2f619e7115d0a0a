// Two network namespaces of a test's own, joined by a veth pair, so that multicast and connections to the
// simulated network never reach any other network. Needs root.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class NetnsPair {
 public:
  // Why the pair cannot be made here (not root, no `ip`), or empty when it can.
  static std::string unavailable_reason();

  // Creates both namespaces and the link, numbered 10.<n>.0.1 (client) and 10.<n>.0.2 (device) with a /24.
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
