/*
 * Uploads and mounts disk images through the device's image mounter, with the signing step that
 * personalised images need. Each command is a plist request followed by a reply on one connection,
 * apart from the upload, which also sends raw bytes. mount_personalized ties the parts together:
 * it hashes the image, asks the device for an existing manifest, has get_manifest_from_tss obtain
 * one if there is none, then uploads and mounts with the same manifest. The upload must come
 * before the mount, and both must use the same image type.
 */
#include "quorlet/services/mobile_image_mounter.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "device_text.h"
#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "quorlet/services/device_service.h"
#include "quorlet/services/rsd_connect.h"
#include "quorlet/tss.h"

namespace quorlet::services {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::mobile_image_mounter";
constexpr const char* kDeveloperDiskImage = "DeveloperDiskImage";
constexpr const char* kPersonalized = "Personalized";

platform::plist::Data to_data(std::span<const std::uint8_t> bytes) {
  return platform::plist::Data(bytes.begin(), bytes.end());
}

// Yields null both for a missing Status and for one that is not a string. The pointer leads into
// the reply, so the reply must outlive it.
const std::string* status_of(const platform::plist::Dictionary& reply) {
  const platform::plist::Value* status = reply.find("Status");
  return status ? status->as_string() : nullptr;
}

// "BoardId" and "ChipID" of the personalisation identifiers.
Result<std::uint64_t> identifier_u64(const platform::plist::Dictionary& identifiers, std::string_view key) {
  const platform::plist::Value* value = identifiers.find(key);
  if (value == nullptr || !value->is_integer()) {
    return std::unexpected(
        DeviceError::unexpected_response(fmt::format("missing {} in personalization identifiers", key)));
  }
  // Negative numbers pass the integer check but have no unsigned form, hence the second, separate
  // error.
  auto number = value->as_u64();
  if (!number) {
    return std::unexpected(DeviceError::unexpected_response(fmt::format("{} is not an unsigned integer", key)));
  }
  return *number;
}

// Returns the 48 bytes (384 bits) of the digest. It throws instead of returning a Result, since a
// failure here means that the crypto library cannot provide the hash and says nothing about the
// device.
std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 48> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1 || length != 48) {
    throw std::runtime_error("SHA-384 is not available");
  }
  return digest;
}

}  // namespace

ImageMounterClient::ImageMounterClient(DeviceConnection connection) : connection_(std::move(connection)) {}

asio::awaitable<Result<ImageMounterClient>> ImageMounterClient::connect(
    std::shared_ptr<const DeviceProvider> provider) {
  co_return co_await DeviceService::connect<ImageMounterClient>(std::move(provider));
}

asio::awaitable<Result<ImageMounterClient>> ImageMounterClient::connect_rsd(velmoor::AdapterHandle adapter,
                                                                            RsdHandshake rsd) {
  co_return co_await connect_shim<ImageMounterClient>(std::move(adapter), std::move(rsd));
}

asio::awaitable<Result<platform::plist::Dictionary>> ImageMounterClient::request(platform::plist::Dictionary message) {
  // Not a coroutine itself: it moves the message into the other overload and returns that one's
  // awaitable, with the connection's usual reply limit.
  return request(std::move(message), connection_.reply_limit);
}

// The limit covers only the wait for the reply, not the sending. Commands that make the device
// work for longer pass their own.
asio::awaitable<Result<platform::plist::Dictionary>> ImageMounterClient::request(
    platform::plist::Dictionary message, std::chrono::steady_clock::duration limit) {
  if (auto sent = co_await connection_.send_plist(platform::plist::Value(std::move(message))); !sent) {
    co_return error_of(sent);
  }
  co_return co_await connection_.read_plist(limit);
}

asio::awaitable<Result<platform::plist::Array>> ImageMounterClient::copy_devices() {
  platform::plist::Dictionary message;
  message.insert("Command", "CopyDevices");
  auto reply = co_await request(std::move(message));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* list = reply->find("EntryList");
  if (list == nullptr || !list->as_array()) {
    co_return std::unexpected(DeviceError::unexpected_response("missing EntryList array in CopyDevices response"));
  }
  // Copies the array out, as the reply it lies in ends with this coroutine.
  co_return *list->as_array();
}

// Looks up a manifest the device already holds for the image with this digest. ImageSignature has
// two roles here: in the request it carries the digest, in the reply the manifest. A reply without
// it means not_found, which is an expected outcome for mount_personalized.
asio::awaitable<Result<platform::plist::Data>> ImageMounterClient::query_personalization_manifest(
    std::string image_type, platform::plist::Data digest) {
  platform::plist::Dictionary message;
  message.insert("Command", "QueryPersonalizationManifest");
  // The type goes out under two keys, so this first insert copies the string and the next one may
  // move it.
  message.insert("PersonalizedImageType", image_type);
  message.insert("ImageType", std::move(image_type));
  message.insert("ImageSignature", std::move(digest));
  auto reply = co_await request(std::move(message));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* manifest = reply->find("ImageSignature");
  if (manifest == nullptr || !manifest->as_data()) co_return std::unexpected(DeviceError::not_found());
  co_return *manifest->as_data();
}

asio::awaitable<Result<platform::plist::Dictionary>> ImageMounterClient::query_personalization_identifiers() {
  platform::plist::Dictionary message;
  message.insert("Command", "QueryPersonalizationIdentifiers");
  auto reply = co_await request(std::move(message));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* identifiers = reply->find("PersonalizationIdentifiers");
  if (identifiers == nullptr || !identifiers->as_dict()) {
    co_return std::unexpected(
        DeviceError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
  }
  co_return *identifiers->as_dict();
}

// The nonce goes into the signing request, so that the ticket that comes back fits this device's
// current state.
asio::awaitable<Result<platform::plist::Data>> ImageMounterClient::query_nonce(std::string image_type) {
  platform::plist::Dictionary message;
  message.insert("Command", "QueryNonce");
  message.insert("PersonalizedImageType", std::move(image_type));
  auto reply = co_await request(std::move(message));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* nonce = reply->find("PersonalizationNonce");
  if (nonce == nullptr || !nonce->as_data()) {
    co_return std::unexpected(DeviceError::unexpected_response("missing PersonalizationNonce data in response"));
  }
  co_return *nonce->as_data();
}

// Runs in three steps: announce type, size and signature; wait for ReceiveBytesAck; then send the
// bare bytes and wait for Complete. Sending the bytes before the acknowledgement would break that
// order, and after a failure midway the connection should not be used for another command.
asio::awaitable<Result<void>> ImageMounterClient::upload_image(std::string image_type, platform::plist::Data image,
                                                               platform::plist::Data signature) {
  platform::plist::Dictionary message;
  message.insert("Command", "ReceiveBytes");
  message.insert("ImageType", std::move(image_type));
  // The size must be read before the image is moved away below, and it tells the device how many
  // raw bytes follow without any framing.
  message.insert("ImageSize", static_cast<std::int64_t>(image.size()));
  message.insert("ImageSignature", std::move(signature));
  auto ack = co_await request(std::move(message));
  if (!ack) co_return error_of(ack);
  const std::string* status = status_of(*ack);
  if (status == nullptr) {
    co_return std::unexpected(DeviceError::unexpected_response("missing Status in ReceiveBytes response"));
  }
  if (*status != "ReceiveBytesAck") {
    // Text from the device is passed through device_text and logged in quoted, escaped form; the
    // returned error carries a fixed text instead.
    LOG_ERROR(kLogTarget, "Received bad response to SendBytes: {:?}", device_text(*status));
    co_return std::unexpected(DeviceError::unexpected_response("expected ReceiveBytesAck Status in upload response"));
  }

  LOG_DEBUG(kLogTarget, "Sending image bytes");
  // Handed over whole, so that a tunnel's stack queues the image's bytes without copying them.
  const auto whole = std::make_shared<const platform::plist::Data>(std::move(image));
  if (auto sent = co_await connection_.send_raw(whole); !sent) co_return sent;

  // The device answers once it has dealt with the whole image, so this wait uses mount_limit and
  // not the connection's reply limit.
  auto done = co_await connection_.read_plist(mount_limit);
  if (!done) co_return error_of(done);
  // Points status at the new reply; until here it led into the acknowledgement.
  status = status_of(*done);
  if (status == nullptr) {
    co_return std::unexpected(DeviceError::unexpected_response("missing Status after image upload"));
  }
  if (*status != "Complete") {
    LOG_ERROR(kLogTarget, "Image send failure: {:?}", device_text(*status));
    co_return std::unexpected(DeviceError::unexpected_response("expected Complete Status after image upload"));
  }
  co_return Result<void>{};
}

// Mounts an image that upload_image has already delivered, which is why no image bytes are passed.
// The trust cache and info plist are optional and their keys are left out when absent. Success
// requires the Status to be exactly Complete.
asio::awaitable<Result<void>> ImageMounterClient::mount_image(std::string image_type, platform::plist::Data signature,
                                                              std::optional<platform::plist::Data> trust_cache,
                                                              std::optional<platform::plist::Value> info_plist) {
  platform::plist::Dictionary message;
  message.insert("Command", "MountImage");
  message.insert("ImageType", std::move(image_type));
  message.insert("ImageSignature", std::move(signature));
  if (trust_cache) message.insert("ImageTrustCache", std::move(*trust_cache));
  if (info_plist) message.insert("ImageInfoPlist", std::move(*info_plist));
  auto reply = co_await request(std::move(message), mount_limit);
  if (!reply) co_return error_of(reply);
  const std::string* status = status_of(*reply);
  if (status == nullptr) {
    co_return std::unexpected(DeviceError::unexpected_response("missing Status in MountImage response"));
  }
  if (*status != "Complete") {
    LOG_ERROR(kLogTarget, "Image send failure: {:?}", device_text(*status));
    co_return std::unexpected(DeviceError::unexpected_response("expected Complete Status in MountImage response"));
  }
  co_return Result<void>{};
}

// Collects what the signing server needs: the device's identifiers, a fresh nonce, the chip id
// given by the caller and the entries of the build identity that matches this device. Sends them
// to tss_origin and extracts the ticket from the answer. The device queries run on this client's
// connection, so it must be usable on entry.
asio::awaitable<Result<platform::plist::Data>> ImageMounterClient::get_manifest_from_tss(
    platform::plist::Dictionary build_manifest, std::uint64_t unique_chip_id, std::string tss_origin) {
  TssRequest request;
  auto identifiers = co_await query_personalization_identifiers();
  if (!identifiers) co_return error_of(identifiers);
  request.add_ap_identifiers(*identifiers);
  auto board_id = identifier_u64(*identifiers, "BoardId");
  if (!board_id) co_return error_of(board_id);
  auto chip_id = identifier_u64(*identifiers, "ChipID");
  if (!chip_id) co_return error_of(chip_id);
  request.set_ap_img4_ticket(true);
  request.set_bb_ticket(true);

  // The nonce is asked for under the same type name as the manifest query, whereas upload and
  // mount use the personalised type.
  auto nonce = co_await query_nonce(kDeveloperDiskImage);
  if (!nonce) co_return error_of(nonce);
  request.add_device_identifiers(*board_id, *chip_id, unique_chip_id, std::move(*nonce), platform::plist::Data(20, 0));

  // Board and chip id together pick the identity out of the build manifest. If none fits, the
  // method ends here, before anything has been sent to the server.
  auto identity = select_build_identity(build_manifest, *board_id, *chip_id);
  if (!identity) co_return error_of(identity);
  platform::plist::Dictionary parameters;
  for (const char* key : {"ApProductionMode", "ApSecurityMode", "ApSupportsImg4"}) parameters.insert(key, true);
  if (auto added = request.add_manifest_entries(*identity, parameters, restore_request_rules(*identity)); !added) {
    co_return error_of(added);
  }

  auto answer = co_await request.send(std::move(tss_origin));
  if (!answer) co_return error_of(answer);
  // Points into answer, which has to stay alive until the ticket has been extracted.
  const platform::plist::Dictionary* signed_reply = answer->as_dict();
  if (signed_reply == nullptr) {
    LOG_WARN(kLogTarget, "Apple returned a non-dictionary plist");
    co_return std::unexpected(DeviceError::unexpected_response("TSS response is not a dictionary"));
  }
  co_return extract_ap_img4_ticket(*signed_reply);
}

// Mounts a personalised image and reports, on failure, up to two errors: the one that stopped it
// and, if fetching a new manifest failed, also the device's answer that made the fetch necessary.
// Takes the client by value because it may replace it with one from reopen. If the device already
// holds a manifest, then reopen, build_manifest and the signing server are not used at all.
asio::awaitable<std::expected<void, ImageMounterClient::MountFailure>> ImageMounterClient::mount_personalized(
    ImageMounterClient client, ImageMounterOpener reopen, platform::plist::Data image,
    platform::plist::Data trust_cache, platform::plist::Data build_manifest,
    std::optional<platform::plist::Value> info_plist, std::uint64_t unique_chip_id, std::string tss_origin) {
  // Hashed first, as the upload below moves the image away.
  auto digest = to_data(sha384(image));
  auto manifest = co_await client.query_personalization_manifest(kDeveloperDiskImage, std::move(digest));
  if (!manifest) {
    LOG_DEBUG(kLogTarget, "Device didn't contain a manifest: {}, fetching from TSS", manifest.error().debug());
    // Moves the first error out of manifest, so it may run once and only before manifest is
    // overwritten; each use below returns at once, which keeps to that.
    const auto fetch_failed = [&](DeviceError error) {
      return std::unexpected(MountFailure{std::move(error), std::move(manifest.error())});
    };
    // The old connection may be in any state after a failed command: carry on with a fresh one.
    auto fresh = co_await reopen();
    if (!fresh) co_return fetch_failed(std::move(fresh.error()));
    client = std::move(*fresh);

    // Parsed only on this path, so a malformed build manifest goes unnoticed while the device has
    // its own manifest.
    auto parsed = platform::plist::read(build_manifest);
    if (!parsed) co_return fetch_failed(DeviceError::plist(std::move(parsed.error().message)));
    if (!parsed->as_dict()) co_return fetch_failed(DeviceError::plist("build manifest is not a dictionary"));
    auto fetched =
        co_await client.get_manifest_from_tss(std::move(*parsed->as_dict()), unique_chip_id, std::move(tss_origin));
    if (!fetched) co_return fetch_failed(std::move(fetched.error()));
    // From here on it makes no difference whether the manifest came from the device or from the
    // server.
    manifest = std::move(fetched);
  }

  // The second error stays empty from here on, even if the first manifest query failed, because a
  // usable manifest was found in the end.
  const auto failed = [](DeviceError error) { return std::unexpected(MountFailure{std::move(error), std::nullopt}); };
  LOG_DEBUG(kLogTarget, "Uploading image");
  // The manifest is copied for the upload and moved only into the mount, which is its last use.
  if (auto uploaded = co_await client.upload_image(kPersonalized, std::move(image), *manifest); !uploaded) {
    co_return failed(std::move(uploaded.error()));
  }
  LOG_DEBUG(kLogTarget, "Mounting image");
  auto mounted =
      co_await client.mount_image(kPersonalized, std::move(*manifest), std::move(trust_cache), std::move(info_plist));
  if (!mounted) co_return failed(std::move(mounted.error()));
  co_return std::expected<void, MountFailure>{};
}

}  // namespace quorlet::services
