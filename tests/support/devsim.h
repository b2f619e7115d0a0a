// Starts the device simulator (devsim/devsim.py) for a test and drives its control interface.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class DevSim {
 public:
  // Starts /usr/bin/python3 devsim/devsim.py on a fresh temporary Unix socket (or TCP loopback port) with the
  // given initial configuration (JSON: devices, values, stored pair records, apps, trust-prompt script, faults;
  // see devsim/README.md); returns once the simulator accepts connections. Throws std::runtime_error when the
  // simulator cannot be started.
  static std::unique_ptr<DevSim> start(const nlohmann::json& config = {}, bool tcp = false);

  std::string usbmuxd_address() const;  // "UNIX:/path" or "127.0.0.1:port" (USBMUXD_SOCKET_ADDRESS form)
  nlohmann::json control(const nlohmann::json& request);  // one control request, its reply
  std::filesystem::path state_dir() const;                // app containers etc.
  const nlohmann::json& ready() const { return ready_; }   // the ready line ("tunnels", "tunnels_unavailable", ...)
  ~DevSim();                                              // stops the process

  DevSim(const DevSim&) = delete;
  DevSim& operator=(const DevSim&) = delete;

 private:
  DevSim() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int control_fd_ = -1;
  std::filesystem::path dir_;
  std::string usbmuxd_address_;
  nlohmann::json ready_;
  std::mutex control_mutex_;
  std::string control_pending_;
};

}  // namespace testsupport
