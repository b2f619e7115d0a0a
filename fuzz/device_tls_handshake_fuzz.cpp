// What a device sends during and after the TLS handshake, as the device TLS session reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio.hpp>

#include "quorlet/pairing_certificates.h"
#include "quorlet/pem.h"
#include "quorlet/tls.h"

namespace {

// Hands out the fuzz input as the device's bytes in pieces of varying size and swallows everything written.
class ScriptedSocket final : public quorlet::DeviceSocket {
 public:
  ScriptedSocket(asio::any_io_executor executor, std::span<const std::uint8_t> input)
      : executor_(std::move(executor)), input_(input) {}
  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    if (input_.empty()) co_return std::unexpected(std::error_code(asio::error::eof));
    const std::size_t piece = std::min({buffer.size(), input_.size(), std::size_t{1} + input_[0] * 7u});
    std::copy_n(input_.begin(), piece, buffer.begin());
    input_ = input_.subspan(piece);
    co_return piece;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return buffer.size();
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void close() override {}

 private:
  asio::any_io_executor executor_;
  std::span<const std::uint8_t> input_;
};

std::shared_ptr<const quorlet::TlsClientConfig> make_config() {
  quorlet::openssl::EvpPkeyPtr device_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(device_key.get(), &der);
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "RSA PUBLIC KEY", "", der, length);
  OPENSSL_free(der);
  char* pem = nullptr;
  const long pem_length = BIO_get_mem_data(bio.get(), &pem);
  auto certs = quorlet::generate_pairing_certificates(
      std::span(reinterpret_cast<const std::uint8_t*>(pem), static_cast<std::size_t>(pem_length)));
  quorlet::PairingFile file;
  file.device_certificate = *quorlet::pem_first_section(certs->device_certificate, "CERTIFICATE");
  file.host_certificate = *quorlet::pem_first_section(certs->host_certificate, "CERTIFICATE");
  file.root_certificate = file.host_certificate;
  file.host_private_key = certs->host_private_key;
  quorlet::ensure_crypto_provider();
  return *quorlet::build_tls_client_config(file);
}

asio::awaitable<void> handshake_and_read(std::span<const std::uint8_t> input,
                                         std::shared_ptr<const quorlet::TlsClientConfig> config) {
  auto stream = std::make_unique<ScriptedSocket>(co_await asio::this_coro::executor, input);
  auto tls = co_await quorlet::tls_connect(std::move(stream), std::move(config), "Device");
  if (!tls) co_return;
  std::uint8_t buffer[4096];
  while (co_await (*tls)->read_some(buffer)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto config = make_config();
  asio::io_context io;
  asio::co_spawn(io, handshake_and_read(std::span(data, size), config), asio::detached);
  io.run();
  return 0;
}
