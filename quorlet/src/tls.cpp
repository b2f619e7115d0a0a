#include "quorlet/tls.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/async/mutex.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/connection.h"

namespace quorlet {
namespace {

using openssl::BioPtr;
using openssl::EvpPkeyPtr;
using openssl::SslCtxPtr;
using openssl::SslPtr;
using openssl::X509Ptr;

constexpr std::string_view kLogTarget = "quorlet";

// Upper bound on plaintext taken per write: four full TLS records' worth, one write to the stream below.
constexpr std::size_t kMaxWriteChunk = 4 * 16384;

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorlet.tls"; }
  std::string message(int value) const override {
    const auto code = static_cast<unsigned long>(value);
    const char* reason = ERR_reason_error_string(code);
    if (reason == nullptr) return "TLS failure";
    const char* library = ERR_lib_error_string(code);
    return library ? fmt::format("{}: {}", library, reason) : std::string(reason);
  }
};

// The first queued OpenSSL error of this thread as an error code, and an empty queue afterwards. OpenSSL's queue
// is per thread and a coroutine may resume elsewhere, so this runs right after the failed call.
std::error_code take_tls_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0 || (code & ERR_SYSTEM_FLAG) != 0) {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR)), tls_category()};
  }
  return {static_cast<int>(code), tls_category()};
}

int verify_device_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const NoServerNameVerification*>(arg);
  X509* presented = X509_STORE_CTX_get0_cert(store);
  if (presented != nullptr && verifier->accepts(*presented)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // Ends the handshake with a bad_certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

X509Ptr parse_der_certificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

// The first "RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY" section of a PEM text. Sections of other kinds
// are passed over; a text without any such section, or with a damaged one, is a PEM failure.
struct PemKey {
  std::string label;
  std::vector<std::uint8_t> der;
};

Result<PemKey> first_private_key_section(const std::vector<std::uint8_t>& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(DeviceError::pem_parse_failed(openssl::take_error_text()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      const bool ran_out = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      std::string detail = openssl::take_error_text();
      return std::unexpected(DeviceError::pem_parse_failed(ran_out ? "no private key found in PEM text" : detail));
    }
    PemKey section{name, std::vector<std::uint8_t>(data, data + length)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" || section.label == "EC PRIVATE KEY") {
      return section;
    }
  }
}

EvpPkeyPtr load_private_key(const PemKey& key) {
  const unsigned char* cursor = key.der.data();
  const auto length = static_cast<long>(key.der.size());
  EvpPkeyPtr loaded;
  if (key.label == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
    if (info) loaded.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    const int type = key.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    loaded.reset(d2i_PrivateKey(type, nullptr, &cursor, length));
  }
  return loaded;
}

// TLS over another DeviceSocket, pumped through memory BIOs. OpenSSL's state is guarded by a plain mutex that is
// never held across a suspension; bytes leave for the stream below only under the async write lock, in the order
// OpenSSL produced them, so a reader flushing handshake or alert bytes and a writer never interleave records.
class TlsSocket final : public DeviceSocket {
 public:
  TlsSocket(DeviceSocketPtr inner, std::shared_ptr<const TlsClientConfig> config, SslPtr ssl, BIO* network_in,
            BIO* network_out)
      : inner_(std::move(inner)),
        config_(std::move(config)),
        ssl_(std::move(ssl)),
        network_in_(network_in),
        network_out_(network_out) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<std::error_code> handshake() {
    for (;;) {
      int status = 0;
      std::error_code failure;
      {
        std::lock_guard guard(ssl_mutex_);
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_.get());
        status = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (status == SSL_ERROR_ZERO_RETURN || (status == SSL_ERROR_SYSCALL && seen_eof_)) {
          // The device ended the stream before the handshake was done.
          ERR_clear_error();
          failure = make_error_code(StreamErrc::early_eof);
        } else if (status != SSL_ERROR_NONE && status != SSL_ERROR_WANT_READ) {
          failure = take_tls_error();
        }
      }
      // Also sends the alert that tells the device why a failed handshake ended.
      if (auto ec = co_await flush(); ec && !failure) co_return ec;
      if (status == SSL_ERROR_NONE) co_return std::error_code{};
      if (status != SSL_ERROR_WANT_READ) co_return failure;
      if (auto ec = co_await fill()) co_return ec == asio::error::eof ? make_error_code(StreamErrc::early_eof) : ec;
    }
  }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      int status = 0;
      std::size_t got = 0;
      std::error_code failure;
      bool output_pending = false;
      {
        std::lock_guard guard(ssl_mutex_);
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
        status = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (status != SSL_ERROR_NONE && status != SSL_ERROR_WANT_READ && status != SSL_ERROR_ZERO_RETURN) {
          failure = take_tls_error();
        }
        output_pending = BIO_ctrl_pending(network_out_) > 0;
      }
      // Post-handshake messages (key updates, alerts) may need an answer.
      if (output_pending) {
        if (auto ec = co_await flush(); ec && status == SSL_ERROR_NONE) co_return std::unexpected(ec);
      }
      switch (status) {
        case SSL_ERROR_NONE: co_return got;
        case SSL_ERROR_ZERO_RETURN: co_return std::unexpected(std::error_code(asio::error::eof));
        case SSL_ERROR_WANT_READ:
          if (auto ec = co_await fill()) co_return std::unexpected(ec);
          continue;
        default: co_return std::unexpected(failure);
      }
    }
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return co_await write_gather(std::span(&buffer, 1));
  }

  // Each buffer is sealed as records of its own, up to kMaxWriteChunk in all, and they go to the stream below in one
  // write.
  asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    auto writing = co_await write_lock_.lock();
    std::size_t written = 0;
    std::error_code failure;
    {
      std::lock_guard guard(ssl_mutex_);
      ERR_clear_error();
      for (const auto buffer : buffers) {
        if (written == kMaxWriteChunk) break;
        if (buffer.empty()) continue;
        const auto chunk = buffer.first(std::min(buffer.size(), kMaxWriteChunk - written));
        std::size_t sealed = 0;
        if (SSL_write_ex(ssl_.get(), chunk.data(), chunk.size(), &sealed) != 1) {
          failure = take_tls_error();
          break;
        }
        written += sealed;
      }
    }
    if (written == 0 && !failure) co_return std::size_t{0};
    if (auto ec = co_await send_pending(); ec && !failure) failure = ec;
    if (failure) co_return std::unexpected(failure);
    co_return written;
  }

  asio::awaitable<std::error_code> shutdown() override {
    {
      auto writing = co_await write_lock_.lock();
      {
        std::lock_guard guard(ssl_mutex_);
        ERR_clear_error();
        SSL_shutdown(ssl_.get());  // queues close_notify; the device's answer is not awaited
        ERR_clear_error();
      }
      if (auto ec = co_await send_pending()) co_return ec;
    }
    co_return co_await inner_->shutdown();
  }

  void close() override { inner_->close(); }

 private:
  // Sends what OpenSSL has queued for the device.
  asio::awaitable<std::error_code> flush() {
    auto writing = co_await write_lock_.lock();
    co_return co_await send_pending();
  }

  // Caller holds the write lock, which also guards `outgoing_`.
  asio::awaitable<std::error_code> send_pending() {
    for (;;) {
      std::size_t taken = 0;
      {
        std::lock_guard guard(ssl_mutex_);
        const std::size_t pending = BIO_ctrl_pending(network_out_);
        if (pending == 0) co_return std::error_code{};
        if (outgoing_.size() < pending) outgoing_.resize(pending);
        const int n = BIO_read(network_out_, outgoing_.data(), static_cast<int>(pending));
        taken = n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      if (auto ec = co_await write_all(*inner_, std::span(outgoing_).first(taken))) co_return ec;
    }
  }

  // Moves one read's worth of device bytes into OpenSSL. At the end of the stream OpenSSL is told so, and the
  // read that follows reports it.
  asio::awaitable<std::error_code> fill() {
    auto n = co_await inner_->read_some(incoming_);
    std::lock_guard guard(ssl_mutex_);
    if (!n) {
      if (n.error() != asio::error::eof) co_return n.error();
      if (seen_eof_) co_return n.error();
      seen_eof_ = true;
      BIO_set_mem_eof_return(network_in_, 0);
      co_return std::error_code{};
    }
    if (BIO_write(network_in_, incoming_.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
      co_return take_tls_error();
    }
    co_return std::error_code{};
  }

  DeviceSocketPtr inner_;
  std::shared_ptr<const TlsClientConfig> config_;  // the verifier must outlive the session
  SslPtr ssl_;
  BIO* network_in_;   // owned by ssl_
  BIO* network_out_;  // owned by ssl_
  std::mutex ssl_mutex_;
  platform::async::AsyncMutex write_lock_;
  bool seen_eof_ = false;
  std::array<std::uint8_t, 17 * 1024> incoming_{};
  std::vector<std::uint8_t> outgoing_;  // room for sealed bytes on their way down, kept from one write to the next
};

}  // namespace

const std::error_category& tls_category() noexcept {
  static const TlsCategory category;
  return category;
}

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    LOG_DEBUG(kLogTarget, "Using OpenSSL crypto backend");
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
      LOG_ERROR(kLogTarget, "Failed to set crypto provider: {}", openssl::take_error_text());
    }
  });
}

NoServerNameVerification::NoServerNameVerification(std::vector<std::uint8_t> device_certificate,
                                                   X509Ptr root_certificate, EvpPkeyPtr root_key)
    : device_certificate_(std::move(device_certificate)),
      root_certificate_(std::move(root_certificate)),
      root_key_(std::move(root_key)) {}

bool NoServerNameVerification::accepts(X509& presented) const {
  unsigned char* der = nullptr;
  const int length = i2d_X509(&presented, &der);
  const bool same = length > 0 && static_cast<std::size_t>(length) == device_certificate_.size() &&
                    std::equal(device_certificate_.begin(), device_certificate_.end(), der);
  OPENSSL_free(der);
  if (same) return true;
  const bool signed_by_root = X509_verify(&presented, root_key_.get()) == 1;
  ERR_clear_error();
  return signed_by_root;
}

Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const PairingFile& pairing_file) {
  ERR_clear_error();
  X509Ptr root = parse_der_certificate(pairing_file.root_certificate);
  if (!root) return std::unexpected(DeviceError::tls_error("root certificate is not a valid X.509 certificate"));

  auto key_section = first_private_key_section(pairing_file.host_private_key);
  if (!key_section) return error_of(key_section);

  auto config = std::make_shared<TlsClientConfig>();
  config->context.reset(SSL_CTX_new(TLS_client_method()));
  if (!config->context) return std::unexpected(DeviceError::tls_error(openssl::take_error_text()));
  SSL_CTX* ctx = config->context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Devices close without close_notify; the framing above notices a cut message on its own.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);

  X509Ptr host = parse_der_certificate(pairing_file.host_certificate);
  if (!host) return std::unexpected(DeviceError::tls_error("host certificate is not a valid X.509 certificate"));
  EvpPkeyPtr host_key = load_private_key(*key_section);
  if (!host_key) {
    return std::unexpected(DeviceError::tls_error("host private key cannot be loaded: " + openssl::take_error_text()));
  }
  if (SSL_CTX_use_certificate(ctx, host.get()) != 1) {
    return std::unexpected(DeviceError::tls_error("host certificate not usable: " + openssl::take_error_text()));
  }
  if (SSL_CTX_use_PrivateKey(ctx, host_key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(
        DeviceError::tls_error("host private key does not match the host certificate: " + openssl::take_error_text()));
  }

  EvpPkeyPtr root_key(X509_get_pubkey(root.get()));
  if (!root_key) {
    return std::unexpected(
        DeviceError::tls_builder_failed("root certificate has no usable public key: " + openssl::take_error_text()));
  }
  config->verifier =
      std::make_unique<NoServerNameVerification>(pairing_file.device_certificate, std::move(root), std::move(root_key));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_device_certificate, config->verifier.get());
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

asio::awaitable<std::expected<DeviceSocketPtr, std::error_code>> tls_connect(
    DeviceSocketPtr stream, std::shared_ptr<const TlsClientConfig> config, std::string server_name) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(config->context.get()));
  BIO* network_in = BIO_new(BIO_s_mem());
  BIO* network_out = BIO_new(BIO_s_mem());
  if (!ssl || !network_in || !network_out) {
    BIO_free(network_in);
    BIO_free(network_out);
    stream->close();
    co_return std::unexpected(take_tls_error());
  }
  SSL_set_bio(ssl.get(), network_in, network_out);
  SSL_set_connect_state(ssl.get());
  if (SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) {
    stream->close();
    co_return std::unexpected(take_tls_error());
  }
  auto socket =
      std::make_unique<TlsSocket>(std::move(stream), std::move(config), std::move(ssl), network_in, network_out);
  if (auto ec = co_await socket->handshake()) {
    socket->close();
    co_return std::unexpected(ec);
  }
  co_return DeviceSocketPtr(std::move(socket));
}

asio::awaitable<Result<void>> DeviceConnection::start_tls(PairingFile pairing_file, bool legacy) {
  if (legacy) {
    LOG_WARN(kLogTarget,
             "Legacy device: it speaks SSL versions older than TLS 1.2, which OpenSSL is not set up to offer here; "
             "the connection will fail");
  }
  ensure_crypto_provider();
  auto config = build_tls_client_config(pairing_file);
  if (!config) co_return error_of(config);
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  auto tls =
      co_await platform::async::with_timeout(reply_limit, tls_connect(std::move(socket), std::move(*config), "Device"));
  if (!tls) co_return std::unexpected(DeviceError::timeout());
  if (!*tls) co_return std::unexpected(DeviceError::socket(tls->error()));
  socket = std::move(**tls);
  co_return Result<void>{};
}

}  // namespace quorlet
