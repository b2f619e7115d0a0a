// The stand-in signing service (devsim/tss_server.py) on a loopback port, one process per use.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace testsupport {

class FakeSigningService {
 public:
  // `mode` as tss_server.py takes it; without a ticket the service signs "ticket-for-" followed by the ApNonce.
  explicit FakeSigningService(const std::string& mode = "success", const std::string& ticket_hex = "")
      : process_(arguments(mode, ticket_hex)) {
    auto line = process_.read_line();
    if (!line || !line->starts_with("listening ")) throw std::runtime_error("tss_server did not start");
    url_ = "http://127.0.0.1:" + line->substr(10);
  }
  // The origin to put in TALLOWICK_TSS_URL.
  const std::string& url() const { return url_; }
  // The next request the service recorded (path, headers, keys, problems); null when none arrives in time.
  nlohmann::json next_request(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = process_.read_line(timeout);
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

 private:
  static std::vector<std::string> arguments(const std::string& mode, const std::string& ticket_hex) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TALLOWICK_SOURCE_DIR) + "/devsim/tss_server.py",
                                  "--mode", mode};
    if (!ticket_hex.empty()) {
      argv.push_back("--ticket-hex");
      argv.push_back(ticket_hex);
    }
    return argv;
  }

  Subprocess process_;
  std::string url_;
};

}  // namespace testsupport
