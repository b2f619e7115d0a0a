// One of devsim's remote-pairing peers started on its own on loopback (rp_tcp.py or rp_xpc.py): its ready line
// (port, the device's alt_irk and identifier) and the event lines it prints as the exchange goes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "quorlet/remote_pairing/remote_pairing.h"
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

// devsim's accessory over framed JSON on loopback TCP (rp_tcp.py accessory), configured by `config`.
class RpTcpAccessory : public RpDevsimPeer {
 public:
  using Client = quorlet::remote_pairing::RemotePairingClient<quorlet::remote_pairing::RpPairingSocket>;

  explicit RpTcpAccessory(const nlohmann::json& config = nlohmann::json::object())
      : RpDevsimPeer({TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "accessory", "--listen", "127.0.0.1:0"}, config) {}

  // A client on a new connection, sending as `sending_host`.
  Client connect(asio::io_context& io, std::string sending_host = "tallowick-test") {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port()});
    return Client(quorlet::remote_pairing::RpPairingSocket(quorlet::make_tcp_socket(std::move(socket)), "host"),
                  std::move(sending_host));
  }
};

}  // namespace testsupport
