// Pair-setup as responder against devsim's controller role (rp_tcp.py controller): this computer offers itself on
// a loopback port, the device connects, sends its handshake and pairs with the code it reads from a file.
#pragma once

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "quorlet/remote_pairing/responder.h"
#include "quorlet/stream_pair.h"
#include "support/run_until_done.h"
#include "support/subprocess.h"

namespace testsupport {

struct ResponderRun {
  quorlet::Result<quorlet::remote_pairing::PeerDeviceInfo> result = std::unexpected(quorlet::DeviceError::not_found());
  std::string shown;
  nlohmann::json device_event;  // the first line the device printed, when it was JSON
  int device_status = -1;
  std::uint64_t sequence_number = 0;
  bool peer_kept = false;            // the responder holds the device's identity
  std::size_t session_key_size = 0;  // of the key the responder holds
};

// Takes the next connection to `acceptor` into `connection`; false when none came within `limit`.
inline bool accept_within(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& connection,
                          std::chrono::milliseconds limit) {
  pollfd ready{acceptor.native_handle(), POLLIN, 0};
  int polled = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    polled = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  acceptor.accept(connection);
  return true;
}

// Runs one pair-setup with devsim's controller, configured by `device_config`; the device types `typed(shown)`.
// The connection is closed before the device's outcome is read, so a device left waiting for M6 ends too. The
// pair-setup must end within `limit`.
inline ResponderRun pair_with_device(quorlet::remote_pairing::RpPairingFile& file,
                                     const quorlet::remote_pairing::HostInfo& host,
                                     const std::function<std::string(std::string)>& typed,
                                     const nlohmann::json& device_config,
                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  namespace fs = std::filesystem;
  using namespace quorlet::remote_pairing;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::string dir_pattern = (fs::temp_directory_path() / "rp-responder-XXXXXX").string();
  if (!mkdtemp(dir_pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path code_file = fs::path(dir_pattern) / "code";
  Subprocess device({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "controller", "--connect",
                     "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "--code-file", code_file.string(),
                     "--config", device_config.dump()});
  asio::ip::tcp::socket connection(io);
  if (!accept_within(acceptor, connection, std::chrono::seconds(30))) {
    device.finish(std::chrono::seconds(1));
    fs::remove_all(dir_pattern);
    throw std::runtime_error("the device did not connect within 30 s: " + device.output());
  }

  ResponderRun run;
  {
    RemotePairingResponder responder(RpPairingSocket(quorlet::make_tcp_socket(std::move(connection)), "device"), host);
    auto handshake = streamtest::run(io, responder.handshake());
    if (!handshake) throw std::runtime_error("no handshake: " + handshake.error().debug());

    ShowPairingCode show = [&](std::string code) -> asio::awaitable<void> {
      run.shown = code;
      const fs::path partial = code_file.string() + ".partial";
      std::ofstream(partial) << typed(code);
      fs::rename(partial, code_file);
      co_return;
    };
    run.result = testsupport::run_until_done(io, responder.pair_setup(file, show), limit);
    run.sequence_number = responder.sequence_number();
    run.peer_kept = responder.peer_device_info().has_value();
    run.session_key_size = responder.session_key().size();
  }
  if (auto line = device.read_line()) run.device_event = nlohmann::json::parse(*line, nullptr, false);
  run.device_status = device.finish();
  fs::remove_all(dir_pattern);
  return run;
}

}  // namespace testsupport
