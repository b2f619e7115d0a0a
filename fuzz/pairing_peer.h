// What the two remote-pairing fuzz targets share to play the other end of a control channel honestly: frames cut
// from what the code under test wrote, framed answers, the pair-setup keys, and identity records built from a
// template that the input shapes and this end signs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/byte_writer.h"
#include "platform/plist/base64.h"
#include "platform/plist/value.h"
#include "quorlet/crypto.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/remote_pairing/pairing_identity.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/remote_pairing/tlv.h"
#include "remote_pairing/messages.h"

namespace fuzzing::pairing {

using platform::plist::Dictionary;
using platform::plist::Value;
using namespace quorlet::remote_pairing;
using namespace quorlet::remote_pairing::messages;

// The bodies of the whole frames in `written` from `at` on, as the receiving socket decodes them.
inline std::vector<Value> take_frames(const Bytes& written, std::size_t& at) {
  std::vector<Value> bodies;
  while (written.size() - at >= kFrameHeaderSize) {
    const auto header = std::span(written).subspan(at).first<kFrameHeaderSize>();
    const std::size_t length = frame_body_length(header);
    if (written.size() - at - kFrameHeaderSize < length) break;
    auto body = decode_frame_body(std::span(written).subspan(at + kFrameHeaderSize, length));
    at += kFrameHeaderSize + length;
    bodies.push_back(body ? std::move(*body) : Value(std::string()));
  }
  return bodies;
}

// A whole frame around raw body bytes, the way a peer that writes its own JSON sends it.
inline Bytes raw_frame(std::span<const std::uint8_t> body) {
  Bytes frame = ascii("RPPairing");
  const std::size_t length = std::min(body.size(), kMaxFrameBody);
  platform::bytes::append_be<std::uint16_t>(frame, static_cast<std::uint16_t>(length));
  frame.insert(frame.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
  return frame;
}

inline Bytes plain_frame(Value body, std::uint64_t sequence) {
  return encode_frame(plain_envelope(std::move(body), "device", sequence)).value_or(Bytes{});
}

// The TLV8 record of a received pairing-data event.
inline std::optional<TLV8Entries> received_record(const Value& body) {
  const auto* data = find_path(body, {"event", "_0", "pairingData", "_0", "data"});
  const auto* text = data ? data->as_string() : nullptr;
  const auto bytes = text ? platform::plist::base64_decode(*text) : std::nullopt;
  if (!bytes) return std::nullopt;
  auto entries = deserialize_tlv8(*bytes);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// {"data":…,"kind":…,"startNewSession":false}, `data` a record's bytes in the transport's form.
inline Dictionary pairing_data(Value data, std::string_view kind) {
  return Dictionary{{"data", std::move(data)}, {"kind", std::string(kind)}, {"startNewSession", false}};
}

// A pair-setup record's pairing data as base64 text, the way it travels in frames.
inline Dictionary setup_data(std::span<const std::uint8_t> record) {
  return pairing_data(platform::plist::base64_encode(record), "setupManualPairing");
}

// Items of one type each; values longer than an item are split.
inline TLV8Entries record_of(std::initializer_list<std::pair<TLV8Type, Bytes>> items) {
  TLV8Entries out;
  for (const auto& [type, value] : items)
    for (const TLV8Entry entry : split_tlv8_value(type, value)) out.push_back(entry);
  return out;
}

inline quorlet::crypto::Key32 fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return quorlet::crypto::Key32(bytes);
}

// The record with each empty item of `type` holding `value`.
inline TLV8Entries filled(const TLV8Entries& record, TLV8Type type, std::span<const std::uint8_t> value) {
  TLV8Entries out;
  for (const TLV8Entry entry : record)
    out.push_back(entry.tlv_type == type && entry.data.empty() ? TLV8Entry{type, value} : entry);
  return out;
}

// An honest identity record for `identifier`, to be completed by identity_record.
inline Bytes identity_template(const std::string& identifier) {
  const Value info = Dictionary{{"altIRK", platform::plist::Data(16, 0x42)},
                                {"accountID", identifier},
                                {"model", "iPhone17,1"},
                                {"name", "fuzz iPhone"},
                                {"remotepairing_udid", "00008140-0000000000000000"}};
  TLV8Entries record = {
      {TLV8Type::Identifier, ascii(identifier)}, {TLV8Type::PublicKey, {}}, {TLV8Type::Signature, {}}};
  for (const TLV8Entry piece : split_tlv8_value(TLV8Type::Info, opack_encode(info))) record.push_back(piece);
  return serialize_tlv8(record);
}

// The identity record this end seals in its last pair-setup message, from a template: the template's items as
// they are, except that an empty PublicKey item becomes this end's public key and an empty Signature item its
// signature over the HKDF prefix of the session key, the template's identifier and public key. A template that
// is no TLV8 record is sealed as it is.
inline Bytes identity_record(std::span<const std::uint8_t> template_bytes, const quorlet::crypto::Key32& seed,
                             std::span<const std::uint8_t> session_key, SignLabels labels) {
  const auto entries = deserialize_tlv8(Bytes(template_bytes.begin(), template_bytes.end()));
  if (!entries) return Bytes(template_bytes.begin(), template_bytes.end());
  const auto keyed = filled(*entries, TLV8Type::PublicKey, quorlet::crypto::ed25519_public_key(seed));
  const Bytes identifier = collect_tlv8_values(keyed, TLV8Type::Identifier);
  const Bytes key = collect_tlv8_values(keyed, TLV8Type::PublicKey);
  const auto prefix =
      quorlet::crypto::hkdf_key(quorlet::crypto::Hash::Sha512, ascii(labels.salt), session_key, ascii(labels.info));
  return serialize_tlv8(
      filled(keyed, TLV8Type::Signature, quorlet::crypto::ed25519_sign(seed, concat(prefix, identifier, key))));
}

}  // namespace fuzzing::pairing
