/*
 * Provides the client's side of TLS 1.2 with a pre-shared key: key derivation, handshake and
 * record framing, CBC record protection, and a stream that runs over an existing transport.
 * Secrets flow from the PSK to the master secret to a key block, which is cut into separate MAC
 * and cipher keys for each direction. Reads collect a whole record, decrypt and check it, then
 * hand out its plaintext piecemeal; writes are sealed into a reused buffer and sent whole. Each
 * direction counts its records, and the count enters the MAC. The first failure is kept, closes
 * the transport and is what later calls report.
 */
#include "quorlet/remote_pairing/tls_psk.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <asio/error.hpp>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "quorlet/crypto.h"
#include "quorlet/openssl_handles.h"

namespace quorlet::remote_pairing {
namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing::tls_psk";
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlockSize = 16;

// The key derivation hash is not the record MAC's hash: the suite that authenticates records with
// SHA-1 still derives its keys with SHA-256, as TLS 1.2 requires.
crypto::Hash prf_hash(bool uses_sha384) { return uses_sha384 ? crypto::Hash::Sha384 : crypto::Hash::Sha256; }
// The output sizes of HMAC-SHA384 and HMAC-SHA1, which are also the sizes of the MAC keys.
std::size_t mac_size(bool uses_sha384) { return uses_sha384 ? 48 : 20; }

void append(TlsBytes& out, TlsByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

TlsByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TlsBytes concat(TlsByteView a, TlsByteView b) {
  TlsBytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

// OPENSSL_cleanse is not optimised away, as a plain memset just before the memory is freed could
// be.
void wipe(TlsBytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Lets TLS failures travel as std::error_code through the same paths as socket errors.
class TlsPskCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorlet.tls_psk"; }
  std::string message(int value) const override {
    switch (static_cast<TlsPskErrc>(value)) {
      case TlsPskErrc::record_rejected: return "TLS decrypt: internal error";
      case TlsPskErrc::peer_alert: return "TLS alert from the device";
      case TlsPskErrc::unexpected_record: return "unexpected TLS record type";
      case TlsPskErrc::record_too_long: return "TLS record longer than TLS 1.2 allows";
    }
    return "unknown TLS-PSK error";
  }
};

}  // namespace

std::string_view debug(TlsPskCipherSuite suite) {
  return suite == TlsPskCipherSuite::Aes256CbcSha384 ? "Aes256CbcSha384" : "Aes128CbcSha";
}

// Wipes the keys before the vectors release their memory, so they do not linger on the heap.
TlsPskKeys::~TlsPskKeys() {
  wipe(client_write_mac_key);
  wipe(server_write_mac_key);
  wipe(client_write_key);
  wipe(server_write_key);
}

// The TLS 1.2 PRF: each round outputs HMAC(secret, a + label + seed), then a becomes HMAC(secret,
// a). For 72 bytes with SHA-256, three rounds give 96 bytes and the last 24 are cut off.
TlsBytes tls_prf(TlsByteView secret, std::string_view label, TlsByteView seed, std::size_t length, bool uses_sha384) {
  const auto hash = prf_hash(uses_sha384);
  const TlsBytes labelled = concat(text_bytes(label), seed);
  TlsBytes a = crypto::hmac(hash, secret, labelled);
  TlsBytes out;
  while (out.size() < length) {
    append(out, crypto::hmac(hash, secret, concat(a, labelled)));
    a = crypto::hmac(hash, secret, a);
  }
  out.resize(length);
  return out;
}

// The premaster secret for plain PSK is a length, that many zero bytes, the length again and the
// PSK: a 32-byte PSK gives 2 + 32 + 2 + 32 = 68 bytes. The length fields have 16 bits, so the PSK
// must be shorter than 65,536 bytes.
TlsBytes tls_master_secret(TlsByteView psk, TlsByteView client_random, TlsByteView server_random, bool uses_sha384) {
  TlsBytes premaster;
  platform::bytes::append_be<std::uint16_t>(premaster, psk.size());
  premaster.resize(premaster.size() + psk.size(), 0);
  platform::bytes::append_be<std::uint16_t>(premaster, psk.size());
  append(premaster, psk);
  // The client's random comes first here, but the server's comes first in tls_key_expansion.
  // Swapping either order gives keys the peer does not share.
  auto master = tls_prf(premaster, "master secret", concat(client_random, server_random), 48, uses_sha384);
  wipe(premaster);
  return master;
}

TlsPskKeys tls_key_expansion(TlsByteView master_secret, TlsByteView client_random, TlsByteView server_random,
                             bool uses_sha384) {
  const std::size_t mac = mac_size(uses_sha384);
  const std::size_t key = uses_sha384 ? 32 : 16;
  TlsBytes block =
      tls_prf(master_secret, "key expansion", concat(server_random, client_random), 2 * mac + 2 * key, uses_sha384);
  // Keeps its own offset between calls, so the order of the calls below is the layout of the key
  // block. In the SHA-1 suite the parts start at 0, 20, 40 and 56 and end at 72. No IVs are taken,
  // since each record carries its own.
  auto take = [&, at = std::size_t{0}](std::size_t n) mutable {
    TlsBytes part(block.begin() + static_cast<std::ptrdiff_t>(at), block.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return part;
  };
  TlsPskKeys keys;
  keys.client_write_mac_key = take(mac);
  keys.server_write_mac_key = take(mac);
  keys.client_write_key = take(key);
  keys.server_write_key = take(key);
  keys.uses_sha384 = uses_sha384;
  wipe(block);
  return keys;
}

// Takes the raw handshake messages, not their digest, which is computed here. The label sets the
// client's Finished value apart from the server's; both are 12 bytes long.
TlsBytes tls_finished_verify_data(TlsByteView master_secret, std::string_view label, TlsByteView transcript,
                                  bool uses_sha384) {
  return tls_prf(master_secret, label, crypto::digest(prf_hash(uses_sha384), transcript), 12, uses_sha384);
}

TlsBytes tls_handshake_bytes(std::uint8_t type, TlsByteView body) {
  // The length has 24 bits: the top byte goes here and the lower 16 bits follow, so a body of
  // 0x012345 bytes is written as 01 23 45.
  TlsBytes out{type, static_cast<std::uint8_t>(body.size() >> 16)};
  platform::bytes::append_be<std::uint16_t>(out, body.size() & 0xFFFF);
  append(out, body);
  return out;
}

TlsBytes tls_record_bytes(std::uint8_t content_type, TlsByteView fragment) {
  // The bytes 3, 3 are the version number of TLS 1.2. The length after them has 16 bits, which the
  // fragment must fit.
  TlsBytes out{content_type, 3, 3};
  platform::bytes::append_be<std::uint16_t>(out, fragment.size());
  append(out, fragment);
  return out;
}

// Cuts a run of handshake bytes into messages, each kept with its 4-byte header, since the
// transcript hash covers headers too. An incomplete message at the end is left out of the result.
std::vector<TlsHandshakeMessage> split_handshake_messages(TlsByteView bytes) {
  std::vector<TlsHandshakeMessage> messages;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::size_t length = *platform::bytes::load_be_width(bytes, at + 1, 3);
    // `at` never passes the end, so the subtraction cannot wrap. A header announcing 12 bytes
    // needs 16 to be there.
    if (4 + length > bytes.size() - at) break;
    const auto whole = bytes.subspan(at, 4 + length);
    messages.push_back({bytes[at], TlsBytes(whole.begin(), whole.end())});
    at += 4 + length;
  }
  return messages;
}

// The MAC covers 13 bytes ahead of the plaintext: the 8-byte sequence number, the type, the
// version and the plaintext length. The sequence number is not sent, so both ends must count
// alike; a lost, repeated or reordered record fails the check.
TlsBytes tls_record_mac(TlsByteView mac_key, std::uint64_t sequence, std::uint8_t content_type, TlsByteView plaintext,
                        bool uses_sha384) {
  TlsBytes input;
  input.reserve(13 + plaintext.size());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(sequence >> shift));
  input.insert(input.end(), {content_type, 3, 3});
  platform::bytes::append_be<std::uint16_t>(input, plaintext.size());
  append(input, plaintext);
  return crypto::hmac(uses_sha384 ? crypto::Hash::Sha384 : crypto::Hash::Sha1, mac_key, input);
}

// Order matters: the MAC is taken over the plaintext alone, then MAC and padding are encrypted
// with it. The result is the IV followed by the ciphertext, without a record header.
TlsBytes tls_record_encrypt(const TlsPskKeys& keys, std::uint64_t sequence, std::uint8_t content_type,
                            TlsByteView plaintext) {
  TlsBytes data(plaintext.begin(), plaintext.end());
  append(data, tls_record_mac(keys.client_write_mac_key, sequence, content_type, plaintext, keys.uses_sha384));
  // At least one byte and at most a full block. Ten bytes and a 20-byte MAC make 30, so two bytes
  // of 01 follow; twelve bytes make 32, so sixteen bytes of 0F follow.
  const std::size_t padding = kBlockSize - data.size() % kBlockSize;
  data.resize(data.size() + padding, static_cast<std::uint8_t>(padding - 1));
  // CBC in TLS 1.2 needs an unpredictable IV for each record, so it is drawn afresh and sent in
  // front.
  TlsBytes fragment(kIvSize);
  crypto::random_bytes(fragment);
  append(fragment, crypto::aes_cbc_encrypt(keys.client_write_key, TlsByteView(fragment), data));
  wipe(data);
  return fragment;
}

// With from_server false it opens records made by tls_record_encrypt, since both then use the
// client write keys. The sequence number and type must be those the sender put in its MAC.
Result<TlsBytes> tls_record_decrypt(const TlsPskKeys& keys, bool from_server, std::uint64_t sequence,
                                    std::uint8_t content_type, TlsByteView fragment) {
  if (fragment.size() < kIvSize) return std::unexpected(DeviceError::internal_error("TLS record too short"));
  const auto ciphertext = fragment.subspan(kIvSize);
  // Only whole, non-empty blocks may go on: the cipher works in blocks, and data.back() below
  // needs a byte to read.
  if (ciphertext.size() % kBlockSize != 0)
    return std::unexpected(DeviceError::internal_error("CBC decrypt: Unpad Error"));
  if (ciphertext.empty()) return std::unexpected(DeviceError::internal_error("Empty decrypted data"));
  TlsBytes data = crypto::aes_cbc_decrypt(from_server ? keys.server_write_key : keys.client_write_key,
                                          fragment.first(kIvSize), ciphertext);
  const std::size_t mac_length = mac_size(keys.uses_sha384);
  const std::size_t padding = data.back();
  // Added up rather than subtracted, so an excessive padding value cannot wrap. With 32 bytes and
  // a 20-byte MAC, the last byte may be at most 11.
  if (padding + 1 + mac_length > data.size()) {
    wipe(data);
    return std::unexpected(DeviceError::internal_error("Decrypted content too short for MAC"));
  }
  // Every padding byte is looked at and the MAC is computed whatever the padding held, so that neither failure
  // ends earlier than the other.
  std::uint8_t padding_mismatch = 0;
  // Covers the padding bytes before the last, which is the padding value itself. With 32 bytes and
  // a value of 2, bytes 29 and 30 are compared.
  for (std::size_t i = data.size() - 1 - padding; i + 1 < data.size(); ++i)
    padding_mismatch |= static_cast<std::uint8_t>(data[i] ^ padding);
  const std::size_t plaintext_length = data.size() - 1 - padding - mac_length;
  const auto plaintext = TlsByteView(data).first(plaintext_length);
  const auto expected = tls_record_mac(from_server ? keys.server_write_mac_key : keys.client_write_mac_key, sequence,
                                       content_type, plaintext, keys.uses_sha384);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  const bool mac_matches = CRYPTO_memcmp(expected.data(), data.data() + plaintext_length, mac_length) == 0;
  // Bad padding and a bad MAC give the same error, so the result does not tell which one it was.
  if (padding_mismatch != 0 || !mac_matches) {
    wipe(data);
    return std::unexpected(DeviceError::internal_error("TLS MAC verification failed"));
  }
  data.resize(plaintext_length);
  return data;
}

const std::error_category& tls_psk_category() noexcept {
  // Error categories are compared by address, so there must be exactly one instance.
  static const TlsPskCategory category;
  return category;
}

std::error_code make_error_code(TlsPskErrc e) noexcept { return {static_cast<int>(e), tls_psk_category()}; }

// Seals application data as tls_record_encrypt does, with the client write keys set up once for the stream: a
// record only restarts the MAC and the cipher (with its own IV). The plaintext is read where it lies, and the records
// are sealed back to back into one buffer that is kept from one write to the next.
class TlsPskStream::Sealer {
 public:
  explicit Sealer(const TlsPskKeys& keys) : mac_length_(mac_size(keys.uses_sha384)) {
    using MacPtr = std::unique_ptr<EVP_MAC, openssl::Deleter<EVP_MAC_free>>;
    // Needed just to create the context, which holds its own reference, so it can be released when
    // the constructor ends.
    const MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    mac_.reset(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
    cipher_.reset(EVP_CIPHER_CTX_new());
    // The parameter type wants a non-const pointer but the string is only read. The length of 0
    // below makes OpenSSL measure the string itself.
    char* digest = const_cast<char*>(keys.uses_sha384 ? "SHA384" : "SHA1");
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const EVP_CIPHER* kind = keys.client_write_key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    // Keys are set once here and reused by seal_record. The cipher's own padding is switched off
    // because seal_record writes TLS padding, whose bytes hold the count less one.
    if (!mac_ || !cipher_ ||
        EVP_MAC_init(mac_.get(), keys.client_write_mac_key.data(), keys.client_write_mac_key.size(), params) != 1 ||
        EVP_EncryptInit_ex(cipher_.get(), kind, nullptr, keys.client_write_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1) {
      broken();
    }
  }

  // Seals up to `limit` bytes of `pieces`, in order, as records of at most kTlsMaxPlaintext, numbered from
  // `sequence` on (which ends past the last). Returns the plaintext taken and the records.
  std::pair<std::size_t, TlsByteView> seal(std::span<const TlsByteView> pieces, std::size_t limit,
                                           std::uint64_t& sequence) {
    std::size_t available = 0;
    for (const auto piece : pieces) available += piece.size();
    // May be less than what was offered; the caller learns how much was taken and offers the rest
    // again.
    const std::size_t taken = std::min(available, limit);
    // Rounded up: one byte more than kTlsMaxPlaintext takes two records, and nothing takes none.
    const std::size_t records = (taken + kTlsMaxPlaintext - 1) / kTlsMaxPlaintext;
    // An upper bound that allows each record a full block of padding. All the space is taken
    // before the first record, because growing the buffer would discard records already in it.
    reserve(taken + records * (kTlsRecordHeaderSize + kIvSize + mac_length_ + kBlockSize));
    Cursor cursor{pieces};
    std::size_t size = 0;
    for (std::size_t left = taken; left > 0;) {
      const std::size_t n = std::min(left, kTlsMaxPlaintext);
      size += seal_record(cursor, n, sequence++, buffer_.get() + size);
      left -= n;
    }
    // A view of the Sealer's own buffer, valid until the next call to seal.
    return {taken, TlsByteView(buffer_.get(), size)};
  }

 private:
  // A place in the pieces, moved on as their bytes are taken.
  struct Cursor {
    std::span<const TlsByteView> pieces;
    std::size_t index = 0;
    std::size_t offset = 0;

    // Calls `part` with each stretch of the next `n` bytes and moves past them.
    template <class Part>
    void take(std::size_t n, Part part) {
      // With pieces of 3 and 5 bytes, taking 4 calls `part` with 3 bytes and then 1, leaving index
      // 1 and offset 1. Empty pieces are stepped over without a call. The pieces must still hold
      // `n` bytes, which seal ensures by capping what it takes.
      while (n > 0) {
        const auto piece = pieces[index].subspan(offset);
        const std::size_t m = std::min(n, piece.size());
        if (m > 0) part(piece.first(m));
        n -= m;
        offset += m;
        if (offset == pieces[index].size()) {
          ++index;
          offset = 0;
        }
      }
    }
  };

  // A failure inside OpenSSL is thrown, not returned as a stream error, and takes the library's
  // error text with it.
  [[noreturn]] static void broken() {
    throw std::runtime_error("TLS record sealing failed: " + openssl::take_error_text());
  }

  // The old contents are dropped, not copied, so this may run only while no wanted record is in
  // the buffer.
  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
  }

  // Writes the record of the next `n` plaintext bytes at `out`; returns its size.
  std::size_t seal_record(Cursor& cursor, std::size_t n, std::uint64_t sequence, std::uint8_t* out) {
    // The MAC, then as many padding bytes as fill the last block, each holding their count less one.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE + kBlockSize> tail{};
    // The same rule as in tls_record_encrypt, worked out ahead because the length in the header
    // precedes the data.
    const std::size_t padding = kBlockSize - (n + mac_length_) % kBlockSize;
    const std::size_t sealed = n + mac_length_ + padding;
    const std::size_t fragment = kIvSize + sealed;
    out[0] = tls_content::kApplicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(fragment >> 8);
    out[4] = static_cast<std::uint8_t>(fragment);
    std::uint8_t* const iv = out + kTlsRecordHeaderSize;
    crypto::random_bytes(std::span(iv, kIvSize));

    std::array<std::uint8_t, 13> mac_header{};
    for (std::size_t i = 0; i < 8; ++i) mac_header[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    // The type and version in the MAC are the very bytes of the record header.
    std::copy_n(out, 3, mac_header.begin() + 8);
    mac_header[11] = static_cast<std::uint8_t>(n >> 8);
    mac_header[12] = static_cast<std::uint8_t>(n);
    std::size_t mac_written = 0;
    // A null key restarts the MAC with the key and digest set in the constructor.
    bool ok = EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(mac_.get(), mac_header.data(), mac_header.size()) == 1;
    // The plaintext is walked twice, first for the MAC and then for the cipher, because the MAC is
    // itself encrypted after it. The copy leaves `cursor` at the start for the second pass.
    Cursor plaintext = cursor;
    plaintext.take(n, [&](TlsByteView part) { ok = ok && EVP_MAC_update(mac_.get(), part.data(), part.size()) == 1; });
    ok = ok && EVP_MAC_final(mac_.get(), tail.data(), &mac_written, tail.size()) == 1 && mac_written == mac_length_;
    if (!ok) broken();
    std::fill_n(tail.begin() + static_cast<std::ptrdiff_t>(mac_length_), padding,
                static_cast<std::uint8_t>(padding - 1));

    std::uint8_t* ciphertext = iv + kIvSize;
    std::size_t encrypted = 0;
    // The cipher holds back partial blocks, so what it writes can differ from what it is given: 10
    // bytes yield nothing, and 22 more then yield 32. The output position therefore moves by the
    // reported length.
    const auto encrypt = [&](TlsByteView part) {
      int length = 0;
      ok = ok && EVP_EncryptUpdate(cipher_.get(), ciphertext + encrypted, &length, part.data(),
                                   static_cast<int>(part.size())) == 1;
      encrypted += static_cast<std::size_t>(length);
    };
    // Null cipher and key keep those of the constructor; only the IV is new, and chaining restarts
    // from it.
    ok = EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv) == 1;
    cursor.take(n, encrypt);
    encrypt(TlsByteView(tail).first(mac_length_ + padding));
    OPENSSL_cleanse(tail.data(), tail.size());
    // Plaintext, MAC and padding add up to whole blocks, so nothing may be left inside the cipher
    // and no final call is needed.
    if (!ok || encrypted != sealed) broken();
    return kTlsRecordHeaderSize + fragment;
  }

  std::size_t mac_length_;
  std::unique_ptr<EVP_MAC_CTX, openssl::Deleter<EVP_MAC_CTX_free>> mac_;
  std::unique_ptr<EVP_CIPHER_CTX, openssl::Deleter<EVP_CIPHER_CTX_free>> cipher_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: every byte of a record is written before it is sent
  std::size_t capacity_ = 0;
};

// The sequence numbers must go on from the records already exchanged under these keys, since the
// MAC covers them. The Sealer is built from keys_ because the parameter has been moved from by
// then.
TlsPskStream::TlsPskStream(DeviceSocketPtr transport, TlsPskKeys keys, std::uint64_t write_seq, std::uint64_t read_seq)
    : transport_(std::move(transport)),
      keys_(std::move(keys)),
      sealer_(std::make_unique<Sealer>(keys_)),
      write_seq_(write_seq),
      read_seq_(read_seq) {}

// Defined here, where Sealer is a complete type, as destroying the unique_ptr to it requires.
TlsPskStream::~TlsPskStream() = default;

asio::any_io_executor TlsPskStream::get_executor() { return transport_->get_executor(); }

std::string TlsPskStream::debug() const {
  return fmt::format("TlsPskStream {{ write_seq: {}, read_seq: {} }}", write_seq_, read_seq_);
}

std::error_code TlsPskStream::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

// Keeps the first error and returns it whatever is passed later. Closing the transport can make an
// operation in the other direction fail too, and that one then reports the original cause. The
// lock is released before the close.
std::error_code TlsPskStream::fail(std::error_code error) {
  std::error_code first;
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = error;
    first = failure_;
  }
  transport_->close();
  return first;
}

// Reads until record_buffer_ starts with a whole record, and leaves it there for read_some to
// remove. Bytes beyond it belong to later records and stay, so a call may return without reading.
// End of stream is a plain eof only between records; within one it is early_eof.
asio::awaitable<std::error_code> TlsPskStream::fill_record() {
  std::array<std::uint8_t, kTlsMaxPlaintext> scratch;
  for (;;) {
    if (record_buffer_.size() >= kTlsRecordHeaderSize) {
      // The length follows the type byte and the two version bytes.
      const std::size_t fragment = *platform::bytes::load_be<std::uint16_t>(record_buffer_, 3);
      // Refused from its header, before any more of it is read.
      if (fragment > kTlsMaxCiphertext) {
        LOG_WARN(kLogTarget, "TLS record of {} bytes is longer than the {} that TLS 1.2 allows", fragment,
                 kTlsMaxCiphertext);
        co_return make_error_code(TlsPskErrc::record_too_long);
      }
      if (record_buffer_.size() >= kTlsRecordHeaderSize + fragment) co_return std::error_code();
    }
    auto got = co_await transport_->read_some(scratch);
    if (!got) {
      if (got.error() == asio::error::eof && !record_buffer_.empty()) co_return make_error_code(StreamErrc::early_eof);
      co_return got.error();
    }
    // A read of zero bytes also means the end of the stream, and is told apart in the same way.
    if (*got == 0)
      co_return record_buffer_.empty() ? std::error_code(asio::error::eof) : make_error_code(StreamErrc::early_eof);
    record_buffer_.insert(record_buffer_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

asio::awaitable<IoResult> TlsPskStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Plaintext already checked is handed out before any failure or end of stream is reported, so
    // nothing received is lost.
    if (plaintext_offset_ < plaintext_buffer_.size()) {
      const std::size_t n = std::min(buffer.size(), plaintext_buffer_.size() - plaintext_offset_);
      std::copy_n(plaintext_buffer_.begin() + static_cast<std::ptrdiff_t>(plaintext_offset_), n, buffer.begin());
      plaintext_offset_ += n;
      co_return n;
    }
    // Without this, an empty buffer would wait for a record it has no room for.
    if (buffer.empty()) co_return 0;
    if (auto error = failure()) co_return std::unexpected(error);
    if (ended_) co_return std::unexpected(std::error_code(asio::error::eof));

    if (auto error = co_await fill_record()) {
      if (error == asio::error::eof) {
        // An end between records is not a failure: the transport is left open for writing, and
        // later reads return eof without touching it.
        ended_ = true;
        co_return std::unexpected(error);
      }
      co_return std::unexpected(fail(error));
    }
    const std::uint8_t content_type = record_buffer_[0];
    const std::size_t record_length =
        kTlsRecordHeaderSize + *platform::bytes::load_be<std::uint16_t>(record_buffer_, 3);
    // One record is taken out and the rest moves to the front, so the next round finds a header at
    // offset 0 again.
    TlsBytes record(record_buffer_.begin(), record_buffer_.begin() + static_cast<std::ptrdiff_t>(record_length));
    record_buffer_.erase(record_buffer_.begin(), record_buffer_.begin() + static_cast<std::ptrdiff_t>(record_length));

    auto plaintext =
        tls_record_decrypt(keys_, true, read_seq_, content_type, TlsByteView(record).subspan(kTlsRecordHeaderSize));
    if (!plaintext) {
      LOG_WARN(kLogTarget, "TLS decrypt failed (ct={}, seq={}, body_len={}): {}", content_type, read_seq_,
               record_length - kTlsRecordHeaderSize, plaintext.error().debug());
      co_return std::unexpected(fail(TlsPskErrc::record_rejected));
    }
    if (plaintext->size() > kTlsMaxPlaintext) {
      LOG_WARN(kLogTarget, "TLS record with {} bytes of plaintext, more than the {} that TLS 1.2 allows",
               plaintext->size(), kTlsMaxPlaintext);
      co_return std::unexpected(fail(TlsPskErrc::record_too_long));
    }
    // Counts each accepted record, also empty ones and alerts, because the sender numbers those as
    // well.
    ++read_seq_;
    if (plaintext->empty()) continue;  // carries nothing; it is not the end of the stream
    switch (content_type) {
      case tls_content::kApplicationData:
        plaintext_buffer_ = std::move(*plaintext);
        plaintext_offset_ = 0;
        // Goes round the outer loop, whose first step copies from the buffer just filled.
        continue;
      case tls_content::kAlert:
        // An alert is a level and a description, and description 0 announces an orderly close. The
        // next round then returns eof through ended_.
        if (plaintext->size() == 2 && (*plaintext)[1] == 0) {  // close_notify
          LOG_DEBUG(kLogTarget, "Device closed the TLS-PSK stream");
          ended_ = true;
          continue;
        }
        LOG_WARN(kLogTarget, "TLS alert from the device: level={} desc={}", (*plaintext)[0],
                 plaintext->size() > 1 ? (*plaintext)[1] : 0);
        co_return std::unexpected(fail(TlsPskErrc::peer_alert));
      default:
        LOG_WARN(kLogTarget, "Unexpected TLS record type {} on the tunnel stream", content_type);
        co_return std::unexpected(fail(TlsPskErrc::unexpected_record));
    }
  }
}

asio::awaitable<IoResult> TlsPskStream::write_some(std::span<const std::uint8_t> buffer) {
  // The limit of one record's plaintext means a single record at most for each call.
  co_return co_await write_records(std::span(&buffer, 1), kTlsMaxPlaintext);
}

asio::awaitable<IoResult> TlsPskStream::write_gather(std::span<const std::span<const std::uint8_t>> buffers) {
  co_return co_await write_records(buffers, kGatherLimit);
}

// One write must finish before the next begins: `records` lies in the Sealer's buffer, and
// write_seq_ moves on only at the end.
asio::awaitable<IoResult> TlsPskStream::write_records(std::span<const std::span<const std::uint8_t>> buffers,
                                                      std::size_t limit) {
  if (auto error = failure()) co_return std::unexpected(error);
  // A local copy, stored back once the records are out. After a failed write the kept failure
  // stops further writes, so the old number is not used twice.
  std::uint64_t sequence = write_seq_;
  const auto [taken, records] = sealer_->seal(buffers, limit, sequence);
  // Empty input sends no record at all.
  if (taken == 0) co_return 0;
  // A record cut off part way leaves the device's record stream out of step for good.
  if (auto error = co_await write_all(*transport_, records)) co_return std::unexpected(fail(error));
  write_seq_ = sequence;
  co_return taken;
}

asio::awaitable<std::error_code> TlsPskStream::shutdown() { co_return co_await transport_->shutdown(); }

void TlsPskStream::close() { transport_->close(); }

}  // namespace quorlet::remote_pairing
