/*
 * Converts pairing records between property lists and PairingFile, with RawPairingFile as the step
 * between. Reading collects the known keys into the raw form, checks that the required ones are
 * there, then has from_raw extract the certificates. Writing goes back through to_raw, which puts
 * certificates and private keys into PEM, and serialize turns that into XML bytes. EscrowBag and
 * UDID may be absent in both directions.
 */
#include "quorlet/pairing_file.h"

#include <array>
#include <utility>

#include "device_text.h"
#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "platform/text/utf8.h"
#include "plist_record.h"
#include "quorlet/plist_text.h"

namespace quorlet {
namespace {

constexpr std::string_view kLogTarget = "quorlet::pairing_file";
constexpr std::string_view kCertificate = "CERTIFICATE";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";

// The text fields also accept data that holds UTF-8 text.
std::expected<std::string, std::string> text_field(const platform::plist::Value& value) {
  // Data is checked for UTF-8 before it is taken as text; a value of another kind is left to
  // record::as_string to accept or refuse.
  if (const auto* data = value.as_data()) {
    std::string text(data->begin(), data->end());
    if (!platform::text::is_valid_utf8(text)) return std::unexpected(record::invalid_value("data", "a string"));
    return text;
  }
  return record::as_string(value);
}

}  // namespace

// A known key with a bad value is reported before a missing one, because the presence check runs
// only after the whole dictionary has been read.
std::expected<RawPairingFile, std::string> RawPairingFile::from_value(const platform::plist::Value& value) {
  const platform::plist::Dictionary* dict = value.as_dict();
  if (!dict) return std::unexpected(record::invalid_type(value, "a dictionary"));

  std::optional<Bytes> device_certificate, host_private_key, host_certificate, root_private_key, root_certificate,
      escrow_bag;
  std::optional<std::string> system_buid, host_id, wifi_mac_address, udid;
  // Exactly one of data and text is set in each row, and it points at the local that receives the
  // value. The non-null pointer also selects how the value is converted.
  struct Field {
    std::string_view key;
    std::optional<Bytes>* data;
    std::optional<std::string>* text;
  };
  const std::array<Field, 10> fields{{
      {"DeviceCertificate", &device_certificate, nullptr},
      {"HostPrivateKey", &host_private_key, nullptr},
      {"HostCertificate", &host_certificate, nullptr},
      {"RootPrivateKey", &root_private_key, nullptr},
      {"RootCertificate", &root_certificate, nullptr},
      {"SystemBUID", nullptr, &system_buid},
      {"HostID", nullptr, &host_id},
      {"EscrowBag", &escrow_bag, nullptr},
      {"WiFiMACAddress", nullptr, &wifi_mac_address},
      {"UDID", nullptr, &udid},
  }};

  // Values are checked in the order the dictionary holds them; keys we do not know are skipped.
  for (const auto& [key, entry] : *dict) {
    for (const Field& field : fields) {
      // Keys are compared exactly, so a key in different case counts as unknown.
      if (field.key != key) continue;
      if (field.data) {
        auto data = record::as_data(entry);
        if (!data) return error_of(data);
        *field.data = std::move(*data);
      } else {
        auto text = text_field(entry);
        if (!text) return error_of(text);
        *field.text = std::move(*text);
      }
      break;
    }
  }

  // Missing fields are reported in table order: without both HostID and RootCertificate, the error
  // names RootCertificate. Passing this loop is what makes the dereferences below valid.
  for (const Field& field : fields) {
    // The two optional fields. This line must agree with the members that are moved below without
    // a dereference; exempting another key here would let an empty optional be dereferenced.
    if (field.key == "EscrowBag" || field.key == "UDID") continue;
    const bool seen = field.data ? field.data->has_value() : field.text->has_value();
    if (!seen) return std::unexpected(record::missing_field(field.key));
  }
  return RawPairingFile{
      .device_certificate = std::move(*device_certificate),
      .host_private_key = std::move(*host_private_key),
      .host_certificate = std::move(*host_certificate),
      .root_private_key = std::move(*root_private_key),
      .root_certificate = std::move(*root_certificate),
      .system_buid = std::move(*system_buid),
      .host_id = std::move(*host_id),
      .escrow_bag = std::move(escrow_bag),
      .wifi_mac_address = std::move(*wifi_mac_address),
      .udid = std::move(udid),
  };
}

// Only the certificates can fail here. The private keys are copied as they came, so a malformed
// one is not noticed at this point.
std::expected<PairingFile, PemError> PairingFile::from_raw(const RawPairingFile& raw) {
  // The label is given twice: to ensure_pem for the input and to pem_first_section for the section
  // to extract.
  auto device_certificate = pem_first_section(ensure_pem(raw.device_certificate, kCertificate), kCertificate);
  if (!device_certificate) return error_of(device_certificate);
  auto host_certificate = pem_first_section(ensure_pem(raw.host_certificate, kCertificate), kCertificate);
  if (!host_certificate) return error_of(host_certificate);
  auto root_certificate = pem_first_section(ensure_pem(raw.root_certificate, kCertificate), kCertificate);
  if (!root_certificate) return error_of(root_certificate);
  return PairingFile{
      .device_certificate = std::move(*device_certificate),
      .host_private_key = raw.host_private_key,
      .host_certificate = std::move(*host_certificate),
      .root_private_key = raw.root_private_key,
      .root_certificate = std::move(*root_certificate),
      .system_buid = raw.system_buid,
      .host_id = raw.host_id,
      .escrow_bag = raw.escrow_bag,
      .wifi_mac_address = raw.wifi_mac_address,
      .udid = raw.udid,
  };
}

// Certificates are encoded anew from their extracted content, while private keys still have the
// form they were read in and so go through ensure_pem. The resulting bytes may therefore differ
// from those first read.
RawPairingFile PairingFile::to_raw() const {
  return RawPairingFile{
      .device_certificate = pem_encode(device_certificate, kCertificate),
      .host_private_key = ensure_pem(host_private_key, kPrivateKey),
      .host_certificate = pem_encode(host_certificate, kCertificate),
      .root_private_key = ensure_pem(root_private_key, kPrivateKey),
      .root_certificate = pem_encode(root_certificate, kCertificate),
      .system_buid = system_buid,
      .host_id = host_id,
      .escrow_bag = escrow_bag,
      .wifi_mac_address = wifi_mac_address,
      .udid = udid,
  };
}

Result<PairingFile> PairingFile::from_bytes(std::span<const std::uint8_t> bytes) {
  auto value = platform::plist::read(bytes);
  // A reader error is reduced to its message, so unreadable bytes and a wrong record structure
  // share the one failure branch below.
  auto raw = value ? RawPairingFile::from_value(*value) : std::unexpected(value.error().message);
  if (!raw) {
    LOG_WARN(kLogTarget, "Unable to convert bytes to raw pairing file: {}", device_text(raw.error()));
    // The caller gets a fixed text; the actual cause goes only to the log.
    return std::unexpected(DeviceError::unexpected_response("failed to parse raw pairing file from bytes"));
  }
  auto file = from_raw(*raw);
  if (!file) {
    LOG_WARN(kLogTarget, "Unable to convert raw pairing file into pairing file: {}", file.error().message);
    return std::unexpected(DeviceError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*file);
}

// Unlike from_bytes, a structural error is handed to the caller with its own message and is not
// logged; a certificate failure is logged and reported as it is there.
Result<PairingFile> PairingFile::from_value(const platform::plist::Value& value) {
  auto raw = RawPairingFile::from_value(value);
  if (!raw) return std::unexpected(DeviceError::plist(std::move(raw.error())));
  auto file = from_raw(*raw);
  if (!file) {
    LOG_WARN(kLogTarget, "Unable to convert raw pairing file into pairing file: {}", file.error().message);
    return std::unexpected(DeviceError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*file);
}

// The insertions follow the order of the field table in RawPairingFile::from_value, and the key
// names must stay equal to those there, or a written file could not be read back.
Result<std::vector<std::uint8_t>> PairingFile::serialize() const {
  // A separate copy, so the moves below leave this object unchanged.
  RawPairingFile raw = to_raw();
  platform::plist::Dictionary dict;
  dict.insert("DeviceCertificate", std::move(raw.device_certificate));
  dict.insert("HostPrivateKey", std::move(raw.host_private_key));
  dict.insert("HostCertificate", std::move(raw.host_certificate));
  dict.insert("RootPrivateKey", std::move(raw.root_private_key));
  dict.insert("RootCertificate", std::move(raw.root_certificate));
  dict.insert("SystemBUID", std::move(raw.system_buid));
  dict.insert("HostID", std::move(raw.host_id));
  // An absent value leaves its key out altogether, which from_value reads back as an empty
  // optional.
  if (raw.escrow_bag) dict.insert("EscrowBag", std::move(*raw.escrow_bag));
  dict.insert("WiFiMACAddress", std::move(raw.wifi_mac_address));
  if (raw.udid) dict.insert("UDID", std::move(*raw.udid));
  // The dictionary is given away here and must not be used afterwards.
  auto xml = plist_to_xml_bytes(std::move(dict));
  if (!xml) return std::unexpected(DeviceError::plist(std::move(xml.error().message)));
  return std::move(*xml);
}

}  // namespace quorlet
