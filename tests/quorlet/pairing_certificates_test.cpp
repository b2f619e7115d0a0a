/*
 * Checks the host and device certificates made for a pairing from three sides: the text printed by
 * the openssl command, the raw ASN.1 structure, and the parsed objects in libcrypto. The read-only
 * tests share one generated pairing, built on first use, while tests that need particular keys
 * make their own. Certificates and keys reach the command line through files in a temporary
 * directory owned by the fixture. The text checks depend on the layout that the installed openssl
 * tool prints. The remaining tests cover refused device keys, a directly made certificate and the
 * shape of host identifiers.
 */
#include "quorlet/pairing_certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/pairing_keys.h"
#include "support/subprocess.h"

namespace {

using quorlet::openssl::EvpPkeyPtr;
using quorlet::openssl::X509Ptr;
using Bytes = std::vector<std::uint8_t>;

// Both helpers copy byte for byte without conversion, so a carriage return or a 0xFF byte stays
// visible to the checks.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

using testsupport::new_rsa_key;
using testsupport::parse_certificate;
using testsupport::parse_private_key;
using testsupport::pkcs1_public_pem;
using testsupport::spki_public_pem;
using testsupport::TempDir;

// One pairing shared by the tests that only read it: key generation is the slow part.
struct Generated {
  EvpPkeyPtr device_key = new_rsa_key();
  // Members are initialised in declaration order, so this is read after the device key exists and
  // before the constructor body generates the certificates. Together with the time taken at the
  // end, it brackets the moment the validity starts.
  std::time_t before = std::time(nullptr);
  quorlet::PairingCertificates certs;
  std::time_t after = 0;

  Generated() {
    auto result = quorlet::generate_pairing_certificates(pkcs1_public_pem(device_key.get()));
    // A constructor can't use the ASSERT macros, which return from the function, so a failure
    // leaves as an exception and fails the test that asked for the pairing.
    if (!result) throw std::runtime_error(result.error().message);
    certs = std::move(*result);
    after = std::time(nullptr);
  }
};

// The static is built on the first call and lives until the program ends, so tests may hold
// references and pointers into it. If construction throws, the next call tries again.
const Generated& generated() {
  static const Generated g;
  return g;
}

// Each test gets its own fixture object and so its own directory, which lets tests reuse file
// names such as c.pem.
class PairingCertificatesTest : public ::testing::Test {
 protected:
  TempDir dir{"pairing-certs"};
};

TEST_F(PairingCertificatesTest, PemTextsUseLineFeedsAnd64CharacterLines) {
  const auto& c = generated().certs;
  const std::vector<std::pair<const Bytes*, std::string>> texts = {{&c.host_certificate, "CERTIFICATE"},
                                                                   {&c.device_certificate, "CERTIFICATE"},
                                                                   {&c.host_private_key, "PRIVATE KEY"}};
  for (const auto& [pem_bytes, label] : texts) {
    const std::string pem = text(*pem_bytes);
    SCOPED_TRACE(label);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check that also rules out text before the header.
    EXPECT_EQ(pem.rfind("-----BEGIN " + label + "-----\n", 0), 0u);
    EXPECT_TRUE(pem.ends_with("-----END " + label + "-----\n"));
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    std::size_t start = 0;
    while (start < pem.size()) {
      const std::size_t end = pem.find('\n', start);
      // This must stop the test: with no final line feed, npos + 1 wraps to 0 and the loop would
      // start over forever.
      ASSERT_NE(end, std::string::npos);
      // An upper bound, since the marker lines and the last line of base64 may be shorter.
      EXPECT_LE(end - start, 64u);
      start = end + 1;
    }
  }
}

TEST_F(PairingCertificatesTest, OpensslShowsFieldsAndExtensionsInOrder) {
  struct Case {
    const char* name;
    const Bytes* pem;
    const char* name_line;  // issuer and subject as openssl prints them
  };
  const auto& c = generated().certs;
  // The host certificate has an empty name, so its expected line is "Issuer: " followed at once by
  // the line feed; a name of any kind would break the match.
  for (const Case& k : {Case{"host", &c.host_certificate, ""}, Case{"device", &c.device_certificate, "CN = Device"}}) {
    SCOPED_TRACE(k.name);
    const auto shown = testsupport::run({"openssl", "x509", "-noout", "-text", "-in", dir.write("c.pem", *k.pem)});
    ASSERT_EQ(shown.status, 0) << shown.output;
    const std::string& out = shown.output;
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(out.find("Serial Number: 1 (0x1)"), std::string::npos);
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(out.find(std::string("Issuer: ") + k.name_line + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Subject: ") + k.name_line + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Public Key Algorithm: rsaEncryption"), std::string::npos);
    const auto ski = out.find("X509v3 Subject Key Identifier: \n");
    const auto basic = out.find("X509v3 Basic Constraints: critical\n                CA:TRUE\n");
    const auto usage = out.find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n");
    ASSERT_NE(ski, std::string::npos) << out;
    ASSERT_NE(basic, std::string::npos) << out;
    ASSERT_NE(usage, std::string::npos) << out;
    // Positions in the printed text stand for the order in the certificate: subject key
    // identifier, basic constraints, key usage.
    EXPECT_LT(ski, basic);
    EXPECT_LT(basic, usage);
    EXPECT_EQ(out.find("Authority Key Identifier"), std::string::npos);
    // The lookahead skips the "X509v3 extensions:" heading, which would otherwise count as a
    // fourth match. A count of 3 means that no further X509v3 extension was added.
    std::regex extension_line(R"(\n\s+X509v3 (?!extensions)[A-Za-z ]+:)");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), extension_line), std::sregex_iterator()), 3);
  }
}

TEST_F(PairingCertificatesTest, Asn1ShowsTimeTypesNamesAndEncodings) {
  const auto& c = generated().certs;
  const auto host = testsupport::run({"openssl", "asn1parse", "-in", dir.write("host.pem", c.host_certificate)});
  const auto device = testsupport::run({"openssl", "asn1parse", "-in", dir.write("device.pem", c.device_certificate)});
  ASSERT_EQ(host.status, 0) << host.output;
  ASSERT_EQ(device.status, 0) << device.output;
  for (const auto* out : {&host.output, &device.output}) {
    // Validity: notBefore in UTCTime, notAfter (thousands of years on) in GeneralizedTime.
    const auto utc = out->find("prim: UTCTIME");
    const auto generalized = out->find("prim: GENERALIZEDTIME");
    ASSERT_NE(utc, std::string::npos) << *out;
    ASSERT_NE(generalized, std::string::npos) << *out;
    EXPECT_LT(utc, generalized);
    // Serial number 1 as a single content byte.
    EXPECT_NE(out->find("hl=2 l=   1 prim: INTEGER           :01"), std::string::npos) << *out;
    // Both criticals and cA asserted as TRUE; key usage BIT STRING 03 02 01 06.
    EXPECT_NE(out->find("prim: OBJECT            :X509v3 Basic Constraints\n"), std::string::npos);
    // The sequence is three bytes long and the boolean fills it, so there is no path length limit
    // beside the CA flag.
    EXPECT_NE(out->find("[HEX DUMP]:30030101FF"), std::string::npos) << *out;
    EXPECT_NE(out->find("[HEX DUMP]:03020106"), std::string::npos) << *out;
    // The signature algorithm carries NULL parameters, in the body and in the outer certificate.
    std::regex sha_null("sha256WithRSAEncryption\n.*prim: NULL");
    // A dot doesn't match a line feed, so the NULL must stand on the line right after the
    // algorithm. The key's own NULL follows rsaEncryption and isn't counted.
    EXPECT_EQ(std::distance(std::sregex_iterator(out->begin(), out->end(), sha_null), std::sregex_iterator()), 2);
  }
  // Host: issuer and subject are empty sequences. Device: commonName as UTF8String "Device", twice.
  std::regex empty_name(R"(d=2  hl=2 l=   0 cons: SEQUENCE)");
  // Depth 2 is directly inside the signed body, where issuer and subject sit, so two empty
  // sequences there are the two names.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(host.output.begin(), host.output.end(), empty_name), std::sregex_iterator()),
      2)
      << host.output;
  EXPECT_EQ(host.output.find("commonName"), std::string::npos);
  std::regex device_cn(R"(:commonName\n.*prim: UTF8STRING        :Device\n)");
  // The name type and its string must be on adjacent lines. Two matches mean that the issuer is
  // "Device" as well, although the host key signs this certificate.
  EXPECT_EQ(std::distance(std::sregex_iterator(device.output.begin(), device.output.end(), device_cn),
                          std::sregex_iterator()),
            2)
      << device.output;
}

TEST_F(PairingCertificatesTest, ValidityStartsNowAndLasts1222020Days) {
  const auto& g = generated();
  for (const Bytes* pem : {&g.certs.host_certificate, &g.certs.device_certificate}) {
    const auto cert = parse_certificate(*pem);
    ASSERT_TRUE(cert);
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(not_before, &tm), 1);
    // The broken-down time is in UTC; mktime would read it as local time and shift it by the zone
    // offset.
    const std::time_t start = timegm(&tm);
    // Both bounds are inclusive because all three times are whole seconds and may be equal.
    EXPECT_GE(start, g.before);
    EXPECT_LE(start, g.after);
    int days = 0;
    int seconds = 0;
    // The difference comes as days plus leftover seconds, so both are checked. In seconds alone it
    // would be 105,582,528,000, too much for a 32-bit int.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, not_before, X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 1222020);
    EXPECT_EQ(seconds, 0);
  }
}

TEST_F(PairingCertificatesTest, KeysIdentifiersAndSignatures) {
  const auto& g = generated();
  const auto host = parse_certificate(g.certs.host_certificate);
  const auto device = parse_certificate(g.certs.device_certificate);
  const auto host_key = parse_private_key(g.certs.host_private_key);
  ASSERT_TRUE(host && device && host_key);
  EXPECT_EQ(EVP_PKEY_get_bits(host_key.get()), 2048);
  EXPECT_TRUE(EVP_PKEY_is_a(host_key.get(), "RSA"));
  // These OpenSSL calls return 1 for a match, and 0 or a negative number otherwise, so comparing
  // with 1 keeps an error from passing as true.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(host.get()), host_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), g.device_key.get()), 1);
  // Both signed by the host key.
  EXPECT_EQ(X509_verify(host.get(), host_key.get()), 1);
  // The device certificate carries the device's key but the host's signature, so it is checked
  // with the host key, not its own.
  EXPECT_EQ(X509_verify(device.get(), host_key.get()), 1);
  // The key identifier is SHA-1 over the subject public key bits.
  for (X509* cert : {host.get(), device.get()}) {
    // Only the key bits are hashed, without the algorithm identifier around them; hashing the
    // whole SubjectPublicKeyInfo would give another digest. The pointer belongs to the certificate
    // and must not be freed.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)), digest);
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id)),
              Bytes(digest, digest + sizeof digest));
  }
  // PKCS#8 with rsaEncryption.
  const auto parsed = testsupport::run({"openssl", "asn1parse", "-in", dir.write("key.pem", g.certs.host_private_key)});
  ASSERT_EQ(parsed.status, 0);
  // PKCS#8 names the algorithm beside the key. A bare PKCS#1 key has no such identifier, so
  // finding it tells the two forms apart.
  EXPECT_NE(parsed.output.find(":rsaEncryption"), std::string::npos) << parsed.output;
}

TEST_F(PairingCertificatesTest, SuppliedHostKeyIsUsedAsIs) {
  const auto host_key = new_rsa_key();
  const auto device_key = new_rsa_key();
  // The key is passed as a raw pointer and compared after the call, so it has to stay alive and
  // unchanged here.
  auto certs = quorlet::generate_pairing_certificates(pkcs1_public_pem(device_key.get()), host_key.get());
  ASSERT_TRUE(certs) << certs.error().message;
  const auto returned = parse_private_key(certs->host_private_key);
  ASSERT_TRUE(returned);
  EXPECT_EQ(EVP_PKEY_eq(returned.get(), host_key.get()), 1);
  const auto host = parse_certificate(certs->host_certificate);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(host.get()), host_key.get()), 1);
}

TEST_F(PairingCertificatesTest, UnusableDeviceKeysAreRefused) {
  const auto device_key = new_rsa_key();
  const std::string good = text(pkcs1_public_pem(device_key.get()));
  // Takes what lies between the first line feed and the END marker, keeping the last line feed, so
  // new markers can be put around it directly.
  const std::string body = good.substr(good.find('\n') + 1, good.find("-----END") - good.find('\n') - 1);
  // Most rows start from a usable key and change one thing. The first holds the same key in
  // another wrapping, and the wrong label keeps the body intact, so a parser that ignored the
  // label would accept it. The garbage row has proper markers and valid base64, but no RSA key
  // inside.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"SubjectPublicKeyInfo form", spki_public_pem(device_key.get())},
      {"not UTF-8",
       [&] {
         Bytes b = bytes(good);
         b.insert(b.begin(), 0xFF);
         return b;
       }()},
      {"not PEM", bytes("just some text")},
      {"empty", {}},
      {"wrong label, same body", bytes("-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n")},
      {"garbage body", bytes("-----BEGIN RSA PUBLIC KEY-----\nAAAAAAAA\n-----END RSA PUBLIC KEY-----\n")},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    auto result = quorlet::generate_pairing_certificates(key);
    ASSERT_FALSE(result);
    // The wording is left open; a refusal only has to say something.
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST_F(PairingCertificatesTest, MakeCertificateWithCommonName) {
  const auto key = new_rsa_key();
  // With the same key in both places the certificate is self-signed, and the one name given has to
  // appear as both subject and issuer.
  auto cert = quorlet::make_certificate(*key, *key, std::string("Device"));
  ASSERT_TRUE(cert) << cert.error().message;
  char buffer[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Device");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert->get()), X509_get_issuer_name(cert->get())), 0);
}

TEST(NewHostId, UpperCaseVersion4Uuid) {
  // The 4 is the version digit, and one of 8, 9, A or B carries the variant bits. Lower-case
  // digits don't match.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = quorlet::new_host_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    // The version digit is at index 14: eight digits, a hyphen, four digits and another hyphen
    // come before it.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 64 points to a broken random source,
  // not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
