#include "backend/wireless/pairing.h"

#include "backend/discovery.h"
#include "backend/host_label.h"
#include "quorlet/remote_pairing/socket.h"

namespace tallowick::backend::wireless {

namespace {

namespace pa = platform::async;
namespace rp = quorlet::remote_pairing;

// One call of the prompt, with its own copies of what it needs.
asio::awaitable<std::string> ask_for_code(frontend::Frontend frontend, SharedCodeReceiver receiver,
                                          std::string host_label) {
  frontend.send(FrontendEvent::Wireless{WirelessStatus::EnterCode{std::move(host_label)}});
  auto locked = co_await receiver->lock();
  auto code = co_await locked->receive();
  co_return code ? std::move(*code) : std::string();
}

// Everything the job does on its connection; the client and the connection end with it.
asio::awaitable<quorlet::Result<WirelessPairingResult>> pair_over(quorlet::DeviceSocketPtr stream,
                                                                  rp::RpPairingFile file, rp::CodePrompt prompt,
                                                                  std::string host_label) {
  rp::RemotePairingClient<rp::RpPairingSocket> client(rp::RpPairingSocket(std::move(stream), "host"),
                                                      std::move(host_label));
  if (auto paired = co_await client.verify_or_pair(file, std::move(prompt)); !paired) co_return error_of(paired);
  auto peer = client.peer_device_info();
  if (!peer) co_return error_of(peer);
  co_return from_peer(peer->get(), std::move(file));
}

}  // namespace

rp::CodePrompt code_prompt(frontend::Frontend frontend, SharedCodeReceiver receiver, std::string host_label) {
  return [frontend = std::move(frontend), receiver = std::move(receiver), host_label = std::move(host_label)] {
    return ask_for_code(frontend, receiver, host_label);
  };
}

asio::awaitable<quorlet::Result<WirelessPairingResult>> pair_discovered_device(
    std::shared_ptr<state::BackendState> state, asio::ip::tcp::endpoint address) {
  auto channel = pa::oneshot_channel<std::string>();
  {
    // A sender left by an earlier job goes, ending any wait on it without a code.
    auto slot = co_await state->code_sender.lock();
    *slot = std::move(channel.first);
  }
  const std::string label = host_label();
  // A new key pair for every job; the identifier is the same for the whole run.
  auto file = rp::RpPairingFile::generate(label);
  quorlet::Result<WirelessPairingResult> outcome = std::unexpected(quorlet::DeviceError::not_found());
  if (auto stream = co_await discovery::connect_address(address, std::nullopt); !stream) {
    outcome = error_of(stream);
  } else {
    auto shared = std::make_shared<pa::AsyncLocked<pa::OneshotReceiver<std::string>>>(std::move(channel.second));
    outcome =
        co_await pair_over(std::move(*stream), std::move(file), code_prompt(state->frontend, shared, label), label);
  }
  {
    auto slot = co_await state->code_sender.lock();
    slot->reset();
  }
  co_return outcome;
}

}  // namespace tallowick::backend::wireless
