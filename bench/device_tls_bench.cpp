// Throughput of the device TLS stream: the host writes through it to an in-process OpenSSL server on a Unix
// socket pair, which reads and discards. Reports bytes per second of wall-clock time for a few write sizes, and the
// process's CPU time per MiB ("cpu_ms_per_MiB", the server thread's decryption included).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <csignal>

#include <thread>
#include <vector>

#include <asio.hpp>

#include "cpu_time.h"
#include "quorlet/connection.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/pairing_file.h"
#include "quorlet/pem.h"
#include "quorlet/tls.h"
#include "support/pairing_keys.h"

namespace {

struct Pairing {
  quorlet::openssl::EvpPkeyPtr device_key = testsupport::new_rsa_key();
  quorlet::PairingCertificates certs;
  quorlet::PairingFile file;
  Pairing() {
    certs = *quorlet::generate_pairing_certificates(testsupport::pkcs1_public_pem(device_key.get()));
    file.device_certificate = *quorlet::pem_first_section(certs.device_certificate, "CERTIFICATE");
    file.host_certificate = *quorlet::pem_first_section(certs.host_certificate, "CERTIFICATE");
    file.root_certificate = file.host_certificate;
    file.host_private_key = certs.host_private_key;
  }
};

// The device side: a blocking OpenSSL server on one end of the pair that reads until the host closes.
void serve(int fd, const Pairing& pairing) {
  // The host closes its end without waiting for what the server may still write (a session ticket, an alert):
  // that write must fail here instead of raising SIGPIPE, which would end the whole benchmark.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  quorlet::openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  auto cert = testsupport::parse_certificate(pairing.certs.device_certificate);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), pairing.device_key.get());
  quorlet::openssl::SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    std::vector<char> buffer(64 * 1024);
    while (SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size())) > 0) {
    }
  }
}

void BM_DeviceTlsWrite(benchmark::State& state) {
  static const Pairing pairing;
  asio::io_context io;
  asio::local::stream_protocol::socket host(io), device(io);
  asio::local::connect_pair(host, device);
  const int device_fd = device.native_handle();
  std::thread server([&] { serve(device_fd, pairing); });

  quorlet::DeviceConnection connection(quorlet::make_unix_socket(std::move(host)), "bench");
  auto started = asio::co_spawn(io, connection.start_tls(pairing.file, false), asio::use_future);
  io.run();
  if (!started.get()) {
    state.SkipWithError("handshake failed");
    connection.socket.reset();
    server.join();
    return;
  }

  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5A);
  benchsupport::CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    io.restart();
    auto written = asio::co_spawn(io, quorlet::write_all(*connection.socket, chunk), asio::use_future);
    io.run();
    if (written.get()) state.SkipWithError("write failed");
    cpu.stop();
  }
  cpu.report(state, state.range(0));
  connection.socket.reset();
  server.join();
}
BENCHMARK(BM_DeviceTlsWrite)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
