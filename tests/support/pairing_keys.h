// Keys, certificates and scratch files for tests of pairing certificates and device TLS.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "quorlet/openssl_handles.h"

namespace testsupport {

using KeyBytes = std::vector<std::uint8_t>;

// A new 2048-bit key on each call, or a null handle on failure. The length is spelled as size_t
// because the variadic call reads an argument of exactly that type.
inline quorlet::openssl::EvpPkeyPtr new_rsa_key() {
  return quorlet::openssl::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
}

// Copies the bytes out, since the memory BIO keeps ownership of its buffer and frees it with
// itself.
inline KeyBytes bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return KeyBytes(data, data + n);
}

// The public half as lockdown hands it out: PEM "RSA PUBLIC KEY" over PKCS#1.
inline KeyBytes pkcs1_public_pem(EVP_PKEY* key) {
  // Starts null so that i2d_PublicKey allocates the buffer; it is freed below once the PEM text
  // has been written to the BIO.
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key, &der);
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "RSA PUBLIC KEY", "", der, length);
  OPENSSL_free(der);
  return bio_bytes(bio.get());
}

// PEM "PUBLIC KEY" (SubjectPublicKeyInfo).
inline KeyBytes spki_public_pem(EVP_PKEY* key) {
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  return bio_bytes(bio.get());
}

inline KeyBytes private_key_pem(EVP_PKEY* key) {
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the PKCS#8 key unencrypted, so no passphrase is needed to read it back.
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_bytes(bio.get());
}

inline KeyBytes certificate_pem(X509* cert) {
  quorlet::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_bytes(bio.get());
}

// Reads the first certificate in `pem`; the handle is null when none can be parsed. The BIO reads
// the vector's bytes in place, without copying them.
inline quorlet::openssl::X509Ptr parse_certificate(const KeyBytes& pem) {
  quorlet::openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return quorlet::openssl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Null when no private key can be parsed, as with parse_certificate.
inline quorlet::openssl::EvpPkeyPtr parse_private_key(const KeyBytes& pem) {
  quorlet::openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return quorlet::openssl::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tallowick-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so `pattern` must be writable and holds the
    // real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Not copyable, because two owners would both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Selects the remove_all overload that reports filesystem errors here instead of throwing them
    // out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string write(const std::string& name, const KeyBytes& content) const {
    const auto file = path_ / name;
    // The temporary stream closes at the end of this statement, so its buffer is flushed before
    // the path is returned. An existing file of the same name is replaced.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
