// One of devsim's remote-pairing peers started on its own on loopback (rp_tcp.py or rp_xpc.py): its ready line
// (port, the device's alt_irk and identifier) and the event lines it prints as the exchange goes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace testsupport {

class RpDevsimPeer {
 public:
  RpDevsimPeer(std::vector<std::string> argv, const nlohmann::json& config) : process_(with_config(argv, config)) {
    auto line = process_.read_line();
    if (!line) throw std::runtime_error("devsim peer did not start: " + process_.output());
    ready_ = nlohmann::json::parse(*line);
  }

  std::uint16_t port() const { return ready_["port"].get<std::uint16_t>(); }
  std::vector<std::uint8_t> alt_irk() const {
    std::vector<std::uint8_t> out;
    const std::string hex = ready_["alt_irk"];
    for (std::size_t i = 0; i < hex.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  std::string identifier() const { return ready_["identifier"]; }

  // The next event line the device printed.
  nlohmann::json event() {
    auto line = process_.read_line();
    if (!line) throw std::runtime_error("no event from devsim: " + process_.output());
    return nlohmann::json::parse(*line);
  }

 private:
  static std::vector<std::string> with_config(std::vector<std::string> argv, const nlohmann::json& config) {
    argv.insert(argv.begin(), "/usr/bin/python3");
    argv.push_back("--config");
    argv.push_back(config.dump());
    return argv;
  }

  testsupport::Subprocess process_;
  nlohmann::json ready_;
};

}  // namespace testsupport
