// The bodies and records that both pairing roles build, and the byte helpers they share. They are built in plain
// functions because GCC 12 cannot keep the array of a braced list across a coroutine's suspension.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/base64.h"
#include "platform/plist/value.h"
#include "quorlet/crypto.h"
#include "quorlet/remote_pairing/host_info.h"
#include "quorlet/remote_pairing/tlv.h"

namespace quorlet::remote_pairing::messages {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Four zero bytes, then the eight ASCII bytes of the message label ("PS-Msg05", "PV-Msg03", ...).
inline crypto::Nonce nonce_of(std::string_view label) {
  crypto::Nonce nonce{};
  std::copy(label.begin(), label.end(), nonce.begin() + 4);
  return nonce;
}

// Follows dictionary keys; nothing as soon as a level is missing or not a dictionary.
inline const platform::plist::Value* find_path(const platform::plist::Value& value,
                                               std::initializer_list<std::string_view> keys) {
  const platform::plist::Value* at = &value;
  for (std::string_view key : keys) {
    const auto* dictionary = at->as_dict();
    at = dictionary ? dictionary->find(key) : nullptr;
    if (!at) return nullptr;
  }
  return at;
}

// A record as the peer sent it, its decoding failure a DeviceError. The record keeps the bytes it is given.
inline Result<TLV8Entries> decode_record(Bytes bytes) {
  auto entries = deserialize_tlv8(std::move(bytes));
  if (!entries) return std::unexpected(DeviceError::remote_pairing(entries.error()));
  return std::move(*entries);
}

inline platform::plist::Dictionary one(std::string key, platform::plist::Value value) {
  platform::plist::Dictionary d;
  d.insert(std::move(key), std::move(value));
  return d;
}

// {"event":{"_0":{"pairingData":{"_0":data}}}}
inline platform::plist::Value pairing_data_event(platform::plist::Dictionary data) {
  return one("event", one("_0", one("pairingData", one("_0", std::move(data)))));
}

// {"event":{"_0":{"pairVerifyFailed":{}}}}
inline platform::plist::Value pair_verify_failed_event() {
  return one("event", one("_0", one("pairVerifyFailed", platform::plist::Dictionary{})));
}

// {"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},"wireProtocolVersion":19}}}}}
inline platform::plist::Value handshake_request() {
  platform::plist::Dictionary options = one("hostOptions", one("attemptPairVerify", true));
  options.insert("wireProtocolVersion", 19);
  return one("request", one("_0", one("handshake", one("_0", std::move(options)))));
}

// The responder's answer to a handshake: its protocol versions, what it allows (pair-setup only) and who it is.
inline platform::plist::Value handshake_response(const HostInfo& host) {
  using platform::plist::Dictionary;
  const Dictionary device_options{{"allowsPairSetup", true},
                                  {"allowsPinlessPairing", false},
                                  {"allowsIncomingTunnelConnections", false},
                                  {"allowsUpgradeOfLockdownPairings", false},
                                  {"allowsSharingSensitiveInfo", false}};
  const Dictionary peer{{"udid", host.udid},
                        {"deviceKVSIncludesSensitiveInfo", false},
                        {"identifier", host.identifier},
                        {"name", host.name},
                        {"model", host.model}};
  const Dictionary answer{{"wireProtocolVersion", std::int64_t{host.version}},
                          {"minimumSupportedWireProtocolVersion", 8},
                          {"deviceOptions", device_options},
                          {"peerDeviceInfo", peer}};
  Dictionary response = one("forRequestIdentifier", 0);
  response.insert("_1", one("handshake", one("_0", answer)));
  return one("response", std::move(response));
}

// {"request":{"_0":{"createListener":{"key":K,"transportProtocolType":"tcp"}}}} as compact JSON, K the base64 of
// the session key. It is written straight into wiped storage, with no copy on the way: the text carries the key.
// Base64 needs no JSON escaping.
inline crypto::SecretBytes create_listener_text(std::span<const std::uint8_t> session_key) {
  constexpr std::string_view head = R"({"request":{"_0":{"createListener":{"key":")";
  constexpr std::string_view tail = R"(","transportProtocolType":"tcp"}}}})";
  std::string key = platform::plist::base64_encode(session_key);  // one buffer of the exact size
  crypto::SecretBytes text(head.size() + key.size() + tail.size());
  auto at = std::copy(head.begin(), head.end(), text.data());
  at = std::copy(key.begin(), key.end(), at);
  std::copy(tail.begin(), tail.end(), at);
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

}  // namespace quorlet::remote_pairing::messages
