// What a device sends over the device TLS session a connection starts with its pairing file, in modes chosen by the
// first byte. Raw: the input is the device's whole side from its first flight on, as the session reads it. Honest: a
// TLS server in this process, holding the device's certificate and key, completes a real handshake (TLS 1.2 or 1.3)
// with the session and then sends the input's application data in records of its choosing, key updates,
// close_notify, and raw bytes that break the stream; the session reads exactly the data sent, and a close_notify ends
// the stream cleanly. The session then writes what it read back, in a gather of pieces and a write; whatever it
// reports written, the device reads, in order and nothing else, under the keys the updates left, and then the
// session's close_notify unless the device broke the stream. Tampered: the honest device with one byte of what it
// sends changed, so that the handshake meets a damaged message (a certificate, a signature, an encrypted record) at
// any stage, and ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "platform/bytes/byte_reader.h"
#include "quorlet/connection.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/pem.h"
#include "quorlet/tls.h"
#include "support/scripted_socket.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

struct Identities {
  quorlet::PairingFile client;
  quorlet::openssl::SslCtxPtr device;  // a server with the device's certificate and key
};

Bytes pem_of_public_key(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key, &der);
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "RSA PUBLIC KEY", "", der, length);
  OPENSSL_free(der);
  char* pem = nullptr;
  const long pem_length = BIO_get_mem_data(bio.get(), &pem);
  return Bytes(pem, pem + pem_length);
}

Identities make_identities() {
  quorlet::openssl::EvpPkeyPtr device_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  auto certs = quorlet::generate_pairing_certificates(pem_of_public_key(device_key.get()));
  quorlet::PairingFile file;
  file.device_certificate = *quorlet::pem_first_section(certs->device_certificate, "CERTIFICATE");
  file.host_certificate = *quorlet::pem_first_section(certs->host_certificate, "CERTIFICATE");
  file.root_certificate = file.host_certificate;
  file.host_private_key = certs->host_private_key;
  quorlet::ensure_crypto_provider();

  quorlet::openssl::SslCtxPtr device(SSL_CTX_new(TLS_server_method()));
  quorlet::openssl::BioPtr bio(
      BIO_new_mem_buf(certs->device_certificate.data(), static_cast<int>(certs->device_certificate.size())));
  quorlet::openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (SSL_CTX_use_certificate(device.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(device.get(), device_key.get()) != 1)
    std::abort();
  return {std::move(file), std::move(device)};
}

// The honest device: answers the session's handshake bytes and, once the handshake is done, sends the script.
class Device {
 public:
  // `tamper` changes the byte at that offset of what the device sends (by a non-zero mask), or nothing.
  struct Tamper {
    std::size_t at = 0;
    std::uint8_t mask = 0;
  };

  Device(SSL_CTX* context, bool tls13, Tamper tamper, std::span<const std::uint8_t> script)
      : ssl_(SSL_new(context)), script_(script), tamper_(tamper) {
    const int version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_set_min_proto_version(ssl_.get(), version);
    SSL_set_max_proto_version(ssl_.get(), version);
    from_host_ = BIO_new(BIO_s_mem());
    to_host_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), from_host_, to_host_);
    SSL_set_accept_state(ssl_.get());
  }

  void on_write(testsupport::ScriptedSocketState& peer) {
    const auto fresh = std::span(peer.written).subspan(taken_);
    BIO_write(from_host_, fresh.data(), static_cast<int>(fresh.size()));
    taken_ = peer.written.size();
    if (!sent_script_ && SSL_do_handshake(ssl_.get()) == 1) {
      sent_script_ = true;
      send_script(peer);
    }
    move_output(peer);
  }

  const Bytes& data_sent() const { return data_sent_; }
  // The application data the session has written, as far as it opens here.
  Bytes data_received() {
    Bytes out;
    std::uint8_t buffer[16384];
    std::size_t got = 0;
    while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) == 1) out.insert(out.end(), buffer, buffer + got);
    return out;
  }
  bool closed_cleanly() const { return closed_cleanly_; }
  bool broke_stream() const { return broke_stream_; }
  // Whether the session's close_notify has arrived; read after data_received.
  bool saw_close_notify() const { return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  // Ops: a 16-bit length and a kind (0 application data of that length, 1 close_notify, 2 raw bytes of that
  // length, 3 a key update the session must answer), then the op's bytes.
  void send_script(testsupport::ScriptedSocketState& peer) {
    std::span<const std::uint8_t> rest = script_;
    while (rest.size() >= 3) {
      const std::size_t length = platform::bytes::load_le<std::uint16_t>(rest, 0).value();
      const std::uint8_t kind = rest[2] % 4;
      rest = rest.subspan(3);
      const auto bytes = rest.first(std::min(length, rest.size()));
      rest = rest.subspan(bytes.size());
      if (kind == 0 && !bytes.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) std::abort();
        data_sent_.insert(data_sent_.end(), bytes.begin(), bytes.end());
      } else if (kind == 1) {
        SSL_shutdown(ssl_.get());
        closed_cleanly_ = true;
        return;
      } else if (kind == 2) {
        broke_stream_ = true;
        move_output(peer);
        peer.queue(bytes);
        return;
      } else if (kind == 3 && SSL_version(ssl_.get()) == TLS1_3_VERSION) {
        SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED);
        SSL_do_handshake(ssl_.get());
      }
    }
  }

  void move_output(testsupport::ScriptedSocketState& peer) {
    char* pending = nullptr;
    const long n = BIO_get_mem_data(to_host_, &pending);
    Bytes bytes(pending, pending + n);
    if (tamper_.mask != 0 && tamper_.at >= sent_ && tamper_.at - sent_ < bytes.size())
      bytes[tamper_.at - sent_] ^= tamper_.mask;
    sent_ += bytes.size();
    peer.queue(bytes);
    (void)BIO_reset(to_host_);
  }

  quorlet::openssl::SslPtr ssl_;
  BIO* from_host_ = nullptr;
  BIO* to_host_ = nullptr;
  std::span<const std::uint8_t> script_;
  Tamper tamper_;
  std::size_t sent_ = 0;  // bytes the device has sent so far
  std::size_t taken_ = 0;
  bool sent_script_ = false;
  bool closed_cleanly_ = false;
  bool broke_stream_ = false;
  Bytes data_sent_;
};

struct Outcome {
  bool connected = false;
  Bytes read;
  std::error_code end;
  Bytes written;  // the bytes the session's writes took
  bool shut_down = false;
};

asio::awaitable<void> connect_and_read(std::shared_ptr<testsupport::ScriptedSocketState> peer,
                                       const quorlet::PairingFile& file, std::size_t read_size, Outcome& outcome) {
  quorlet::DeviceConnection connection(
      std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer), "fuzz");
  if (!co_await connection.start_tls(file, false)) co_return;
  outcome.connected = true;
  quorlet::DeviceSocket* const tls = connection.socket.get();
  Bytes buffer(read_size);
  for (;;) {
    auto n = co_await tls->read_some(buffer);
    if (!n) {
      outcome.end = n.error();
      break;
    }
    outcome.read.insert(outcome.read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // What was read goes back: the first half and the start of the second in one gather with an empty piece between
  // them, then what is left of it in one write.
  const auto read = std::span<const std::uint8_t>(outcome.read);
  const std::size_t half = read.size() / 2;
  const std::span<const std::uint8_t> pieces[] = {read.first(half), {}, read.subspan(half, (read.size() - half) / 2)};
  std::size_t written = 0;
  if (const auto gathered = co_await tls->write_gather(pieces)) {
    written = *gathered;
    if (written == half + pieces[2].size()) {
      if (const auto rest = co_await tls->write_some(read.subspan(written))) written += *rest;
    }
  }
  outcome.written.assign(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(written));
  outcome.shut_down = !co_await tls->shutdown();
}

}  // namespace

// Input: a mode byte (bit 0 honest, bit 1 TLS 1.3, bit 2 tampered, the rest the size of reads), then the device's
// side (raw), or the script (honest), or a 16-bit offset and a mask byte and the script (tampered).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Identities identities = make_identities();
  if (size == 0) return 0;
  const bool honest = data[0] & 1;
  const bool tampered = honest && (data[0] & 4);
  const std::size_t read_size = 1 + (std::size_t{data[0]} >> 3) * 14;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  Device::Tamper tamper;
  if (tampered) {
    if (rest.size() < 3) return 0;
    tamper = {platform::bytes::load_le<std::uint16_t>(rest, 0).value(), rest[2] == 0 ? std::uint8_t{1} : rest[2]};
    rest = rest.subspan(3);
  }
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->piece = read_size;
  std::unique_ptr<Device> device;
  if (honest) {
    device = std::make_unique<Device>(identities.device.get(), data[0] & 2, tamper, rest);
    peer->on_write = [&device](testsupport::ScriptedSocketState& p) { device->on_write(p); };
  } else {
    peer->queue(rest);
  }
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, connect_and_read(peer, identities.client, read_size, outcome), asio::detached);
  io.run();
  // A damaged message may end the handshake or a read anywhere (or change a byte no one reads); it only has to end.
  if (!device || tampered) return 0;
  if (!outcome.connected || outcome.read != device->data_sent()) std::abort();
  if (device->closed_cleanly() && outcome.end != asio::error::eof) std::abort();
  if (device->data_received() != outcome.written) std::abort();
  if (outcome.shut_down && !device->broke_stream() && !device->saw_close_notify()) std::abort();
  return 0;
}
