// The lockdown "Pair" request: new certificates for the device's key, sent until the trust dialog is answered.
#include <chrono>
#include <string_view>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/log/log.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/services/lockdown.h"

namespace quorlet::services {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::lockdown";
// Pause before the request is sent again while the user has not yet answered the dialog.
constexpr auto kPendingRetryInterval = std::chrono::seconds(1);

}  // namespace

// Reads the device's public key and Wi-Fi address, makes certificates for that key, sends them as
// a pair record and, once the device accepts, completes the same record into the pairing file. The
// connection needs no session for this, as no pairing file exists yet.
asio::awaitable<Result<PairingFile>> LockdownClient::pair(std::string host_id, std::string system_buid,
                                                          std::optional<std::string> host_name) {
  auto public_key = co_await get_value("DevicePublicKey", std::nullopt);
  if (!public_key) co_return error_of(public_key);
  if (public_key->as_data() == nullptr) {
    LOG_WARN(kLogTarget, "Did not get public key data response");
    co_return std::unexpected(DeviceError::unexpected_response("missing DevicePublicKey data in pair response"));
  }
  auto wifi_address = co_await get_value("WiFiAddress", std::nullopt);
  if (!wifi_address) co_return error_of(wifi_address);
  if (wifi_address->as_string() == nullptr) {
    LOG_WARN(kLogTarget, "Did not get WiFiAddress string");
    co_return std::unexpected(DeviceError::unexpected_response("missing WiFiAddress string in pair response"));
  }

  auto certificates = generate_pairing_certificates(*public_key->as_data());
  if (!certificates) {
    co_return std::unexpected(DeviceError::unexpected_response(
        fmt::format("cannot make pairing certificates for the device's public key: {}", certificates.error().message)));
  }

  // The host certificate also serves as the root certificate, and its private key as the root key.
  // HostPrivateKey is not part of what is sent; it joins the record after the device has accepted.
  platform::plist::Dictionary record;
  record.insert("DevicePublicKey", *public_key);
  record.insert("DeviceCertificate", certificates->device_certificate);
  record.insert("HostCertificate", certificates->host_certificate);
  record.insert("HostID", host_id);
  record.insert("RootCertificate", certificates->host_certificate);
  record.insert("RootPrivateKey", certificates->host_private_key);
  record.insert("WiFiMACAddress", *wifi_address);
  record.insert("SystemBUID", system_buid);

  platform::plist::Dictionary request;
  request.insert("Label", connection_.label);
  request.insert("Request", "Pair");
  if (host_name) request.insert("HostName", std::move(*host_name));
  // Inserted as a copy, because the record is extended below and becomes the pairing file.
  request.insert("PairRecord", record);
  request.insert("ProtocolVersion", "2");
  request.insert("PairingOptions", platform::plist::Dictionary{{"ExtendedPairingErrors", true}});
  const platform::plist::Value message(std::move(request));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A starting value only: the first pass of the loop overwrites it before it is read.
  Result<platform::plist::Dictionary> reply = std::unexpected(DeviceError::pairing_dialog_response_pending());
  // Sends the identical message each time, so the certificates stay the same across attempts. Only
  // the pending error repeats the loop; a reply or a different error ends it. The loop sets no
  // limit on attempts, so it can run as long as the dialog stays open.
  for (;;) {
    if (auto sent = co_await connection_.send_plist(message); !sent) co_return error_of(sent);
    reply = co_await connection_.read_plist();
    if (reply || reply.error().kind() != DeviceErrorKind::PairingDialogResponsePending) break;
    timer.expires_after(kPendingRetryInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!reply) co_return error_of(reply);

  record.insert("HostPrivateKey", std::move(certificates->host_private_key));
  // The escrow bag is optional, and without it the pairing file is still built.
  if (const platform::plist::Value* escrow = reply->find("EscrowBag"); escrow && escrow->as_data()) {
    record.insert("EscrowBag", *escrow);
  }
  co_return PairingFile::from_value(platform::plist::Value(std::move(record)));
}

}  // namespace quorlet::services
