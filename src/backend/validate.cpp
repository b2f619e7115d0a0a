/*
 * Proves a stored pairing file against the device and sends the window a ValidationResult with the
 * outcome. The kind of file held picks the proof: a lockdown file has to start a lockdown session,
 * a remote-pairing file has to pass pair-verify over a tunnel. Errors returned by either path are
 * turned into text in the result, so a failed check is an answer too.
 */
#include "backend/validate.h"

#include "backend/discovery.h"
#include "backend/error_text.h"
#include "backend/host_label.h"
#include "backend/pairing.h"
#include "backend/state.h"
#include "backend/tunnel.h"
#include "quorlet/services/lockdown.h"

namespace tallowick::backend::validate {

using quorlet::DeviceError;
using state::BackendState;

asio::awaitable<quorlet::Result<void>> validate_lockdown(quorlet::PairingFile file, std::optional<asio::ip::address> ip,
                                                         discovery::Interfaces interfaces) {
  auto search = [file, interfaces] { return discovery::find_lockdown_device(file, interfaces); };
  // A known ip is dialled directly on the lockdown port; without one the device is searched for.
  // The search holds its own copies, because file is moved into start_session later.
  auto target = ip ? discovery::Target(asio::ip::tcp::endpoint(*ip, quorlet::services::kLockdownPort))
                   : discovery::Target(search);
  auto socket = co_await discovery::connect_target(std::move(target));
  if (!socket) co_return error_of(socket);
  quorlet::services::LockdownClient lockdown(quorlet::DeviceConnection(std::move(*socket), host_label()));
  auto session = co_await lockdown.start_session(std::move(file));
  if (!session) co_return error_of(session);
  co_return quorlet::Result<void>{};
}

asio::awaitable<void> validate_pairing_file(std::shared_ptr<BackendState> state, std::string key,
                                            std::optional<asio::ip::address> ip, device_map::LockedSlot slot) {
  // A copy in the coroutine's own frame: the pointer and reference taken into it below stay valid
  // across the waits.
  device_map::HeldPairingFile held = slot->pairing_file;
  TextResult<void> result;
  if (held.is_none()) {
    result = std::unexpected(std::string(pairing::kNoPairingFile));
  } else if (const auto* lockdown = std::get_if<device_map::HeldPairingFile::Lockdown>(&held.value)) {
    auto validated = co_await validate_lockdown(lockdown->file, ip, state->settings.mdns_interfaces);
    result = error_text::text_result(std::move(validated));
  } else {
    // A remote-pairing file is proved by pair-verify through a tunnel; the tunnel closes when the command ends.
    const auto& file = std::get<device_map::HeldPairingFile::Remote>(held.value).file;
    // A statement of its own: GCC 12 frees an aggregate made inside a co_await expression twice.
    frontend::ProgressTo to{key};
    auto tunnel = co_await state->tunnel_route(*slot, std::move(to));
    if (!tunnel) {
      result = error_text::text_error(tunnel);
    } else {
      auto verified = co_await tunnel::on_route_thread(
          *tunnel, pairing::verify_remote(pairing::tunnel_service_connect(*tunnel), file));
      result = error_text::text_result(std::move(verified));
    }
  }
  // The key is moved only here; the progress target above took a copy.
  state->frontend.send(FrontendEvent::ValidationResult{std::move(key), std::move(result)});
}

}  // namespace tallowick::backend::validate
