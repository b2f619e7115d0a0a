// Starts the device simulator (devsim/devsim.py) for a test and drives its control interface.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

class DevSim {
 public:
  // Starts /usr/bin/python3 devsim/devsim.py on a fresh temporary Unix socket (or TCP loopback port) with the
  // given initial configuration (JSON: devices, values, stored pair records, apps, trust-prompt script, faults;
  // see devsim/README.md); returns once the simulator accepts connections. Throws std::runtime_error when the
  // simulator cannot be started.
  static std::unique_ptr<DevSim> start(const nlohmann::json& config = {}, bool tcp = false);
  // The same on a Unix socket the caller names, so that a later simulator can take the place of a stopped one.
  static std::unique_ptr<DevSim> start_at(const std::filesystem::path& usbmuxd_socket, const nlohmann::json& config);
  // The configuration's devices (on USB only) served by `processes` simulator processes, for benchmarks with many
  // devices; the ready line's "processes" lists their ids.
  static std::unique_ptr<DevSim> start_in_processes(const nlohmann::json& config, int processes);

  std::string usbmuxd_address() const;  // "UNIX:/path" or "127.0.0.1:port" (USBMUXD_SOCKET_ADDRESS form)
  nlohmann::json control(const nlohmann::json& request);  // one control request, its reply
  std::filesystem::path state_dir() const;                // app containers etc.
  const nlohmann::json& ready() const { return ready_; }  // the ready line ("tunnels", "tunnels_unavailable", ...)
  pid_t pid() const { return pid_; }                      // the simulator's process (benchmarks read its CPU time)
  ~DevSim();                                              // stops the process

  DevSim(const DevSim&) = delete;
  DevSim& operator=(const DevSim&) = delete;

 private:
  DevSim() = default;
  // `listen` in devsim's --listen form; empty: a socket in the simulator's own folder.
  static std::unique_ptr<DevSim> launch(const nlohmann::json& config, std::string listen,
                                        std::vector<std::string> extra_args = {});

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
