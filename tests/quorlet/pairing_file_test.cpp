// Pairing files written by Python's plistlib (XML and binary, certificates as PEM, DER or bare base64, and faulty
// records) read as they should, and what we write reads back unchanged in plistlib.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/plist/base64.h"
#include "platform/plist/reader.h"
#include "quorlet/pairing_file.h"
#include "quorlet/pem.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using quorlet::Bytes;
using quorlet::DeviceErrorKind;
using quorlet::PairingFile;

const fs::path kScript = fs::path(TALLOWICK_SOURCE_DIR) / "tests/fixtures/pairing_file/make_pairing_fixtures.py";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class PairingFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("pairing-fixtures-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto made = testsupport::run({"/usr/bin/python3", kScript.string(), "write", dir_.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    expected_ = nlohmann::json::parse(read_file(dir_ / "expected.json"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static Bytes fixture(const std::string& name) { return read_file(dir_ / name); }
  static Bytes expected_bytes(const char* key) { return testsupport::hex(expected_[key].get<std::string>()); }
  static Bytes expected_key(const char* key) {
    const auto text = expected_[key].get<std::string>();
    // The keys are stored base64-encoded in the JSON; decode through a round trip of our own reader's input.
    return *quorlet::pem_first_section(text_bytes("-----BEGIN K-----\n" + text + "\n-----END K-----"), "K");
  }

  static void expect_full_record(const PairingFile& file) {
    EXPECT_EQ(file.device_certificate, expected_bytes("device_der"));
    EXPECT_EQ(file.host_certificate, expected_bytes("host_der"));
    EXPECT_EQ(file.root_certificate, expected_bytes("root_der"));
    EXPECT_EQ(file.host_private_key, expected_key("host_key"));
    EXPECT_EQ(file.root_private_key, expected_key("root_key"));
    EXPECT_EQ(file.system_buid, "30A1B2C3-D4E5-F607-1829-3A4B5C6D7E8F");
    EXPECT_EQ(file.host_id, "5A6B7C8D-9E0F-1A2B-3C4D-5E6F7A8B9C0D");
    EXPECT_EQ(file.escrow_bag, expected_bytes("escrow"));
    EXPECT_EQ(file.wifi_mac_address, "a8:5b:78:12:34:56");
    EXPECT_EQ(file.udid, "00008110-000A1B2C3D4E5F60");
  }

  static inline fs::path dir_;
  static inline nlohmann::json expected_;
};

TEST_F(PairingFileTest, CertificatesReadTheSameFromEveryLayoutAndForm) {
  for (const char* name : {"pem.xml", "pem.bin", "der.xml", "bare.xml", "key_first.xml"}) {
    const auto file = PairingFile::from_bytes(fixture(name));
    ASSERT_TRUE(file) << name << ": " << file.error().debug();
    SCOPED_TRACE(name);
    expect_full_record(*file);
  }
}

TEST_F(PairingFileTest, OptionalKeysMayBeAbsentAndAreThenNotWritten) {
  const auto file = PairingFile::from_bytes(fixture("minimal.xml"));
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_FALSE(file->escrow_bag);
  EXPECT_FALSE(file->udid);
  const auto bytes = file->serialize();
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("EscrowBag"), std::string::npos);
  EXPECT_EQ(text.find("UDID"), std::string::npos);
}

TEST_F(PairingFileTest, TextFieldsAcceptUtf8Data) {
  const auto file = PairingFile::from_bytes(fixture("buid_data.xml"));
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(file->system_buid, "30A1B2C3-D4E5-F607-1829-3A4B5C6D7E8F");
}

TEST_F(PairingFileTest, FaultyRecordsFailWithTheReadersMessage) {
  auto& log = testsupport::LogCapture::instance();
  struct Case {
    const char* file;
    const char* warning;  // part of the reader's message in the warning
  };
  for (const Case& c :
       {Case{"missing_wifi.xml", "missing field `WiFiMACAddress`"},
        Case{"hostid_integer.xml", "invalid type: integer `5`, expected a string"},
        Case{"buid_not_utf8.xml", "invalid value: data, expected a string"},
        Case{"escrow_string.xml", "invalid type: string, expected data"}, Case{"duplicate_hostid.xml", "HostID"}}) {
    log.clear();
    const auto file = PairingFile::from_bytes(fixture(c.file));
    ASSERT_FALSE(file) << c.file;
    EXPECT_EQ(file.error().kind(), DeviceErrorKind::UnexpectedResponse) << c.file;
    EXPECT_EQ(file.error().message(), "unexpected response from device: failed to parse raw pairing file from bytes");
    const auto warned = log.matching("Unable to convert bytes to raw pairing file: ");
    ASSERT_EQ(warned.size(), 1u) << c.file;
    EXPECT_NE(warned[0].message.find(c.warning), std::string::npos) << warned[0].message;
    EXPECT_EQ(warned[0].target, "quorlet::pairing_file");
    EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
  }
}

TEST_F(PairingFileTest, UndecodableCertificatesFailTheConversion) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const auto file = PairingFile::from_bytes(fixture("empty_certificate.xml"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "failed to convert raw pairing file into pairing file");
  EXPECT_EQ(log.matching("Unable to convert raw pairing file into pairing file: ").size(), 1u);
}

TEST_F(PairingFileTest, TextWithOtherCharactersIsTakenAsRawBytes) {
  // Base64 text with a character outside the alphabet is not bare base64: it is wrapped as the bytes it is.
  const auto raw = platform::plist::read(fixture("bad_char.xml"));
  const auto stored = *raw->as_dict()->find("DeviceCertificate")->as_data();
  const auto file = PairingFile::from_bytes(fixture("bad_char.xml"));
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(file->device_certificate, stored);
  EXPECT_EQ(file->host_certificate, expected_bytes("host_der"));
}

TEST_F(PairingFileTest, FromValueReportsMappingFailuresAsPlist) {
  auto& log = testsupport::LogCapture::instance();
  const auto good = platform::plist::read(fixture("pem.bin"));
  ASSERT_TRUE(good);
  const auto file = PairingFile::from_value(*good);
  ASSERT_TRUE(file) << file.error().debug();
  expect_full_record(*file);

  log.clear();
  const auto missing = PairingFile::from_value(*platform::plist::read(fixture("missing_wifi.xml")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DeviceErrorKind::Plist);
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"missing field `WiFiMACAddress`"});
  EXPECT_TRUE(log.matching("Unable to convert").empty());

  EXPECT_EQ(PairingFile::from_value(platform::plist::Value("not a dictionary")).error().kind(), DeviceErrorKind::Plist);
  EXPECT_EQ(PairingFile::from_value(*platform::plist::read(fixture("empty_certificate.xml"))).error().text(),
            "failed to convert raw pairing file into pairing file");
}

TEST_F(PairingFileTest, SerializedFileIsStableAndReadsBackInPlistlib) {
  const auto file = PairingFile::from_bytes(fixture("der.xml"));
  ASSERT_TRUE(file);
  const auto bytes = file->serialize();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *file->serialize());
  const auto again = PairingFile::from_bytes(*bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *file);
  EXPECT_EQ(*again->serialize(), *bytes);

  const std::string text(bytes->begin(), bytes->end());
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
  EXPECT_NE(text.find("<plist version=\"1.0\">\n<dict>\n\t<key>DeviceCertificate</key>\n\t<data>"), std::string::npos);
  EXPECT_EQ(text.find("DevicePublicKey"), std::string::npos);

  const fs::path written = dir_ / "written.plist";
  std::ofstream(written, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const auto checked = testsupport::run({"/usr/bin/python3", kScript.string(), "check", written.string()});
  ASSERT_EQ(checked.status, 0) << checked.output;
  const auto seen = nlohmann::json::parse(checked.output);
  EXPECT_EQ(seen["keys"], nlohmann::json::parse(R"(["DeviceCertificate", "HostPrivateKey", "HostCertificate",
      "RootPrivateKey", "RootCertificate", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"])"));
  for (const char* key :
       {"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey", "RootCertificate", "EscrowBag"})
    EXPECT_EQ(seen["types"][key], "bytes") << key;
  for (const char* key : {"SystemBUID", "HostID", "WiFiMACAddress", "UDID"})
    EXPECT_EQ(seen["types"][key], "str") << key;

  // Certificates come out as PEM made from DER: LF only, no line ending after the END line.
  const auto device_pem = *quorlet::pem_first_section(
      text_bytes("-----BEGIN K-----\n" + seen["values"]["DeviceCertificate"].get<std::string>() + "\n-----END K-----"),
      "K");
  EXPECT_EQ(device_pem, quorlet::pem_encode(expected_bytes("device_der"), "CERTIFICATE"));
  const std::string device_text(device_pem.begin(), device_pem.end());
  EXPECT_EQ(device_text.find('\r'), std::string::npos);
  EXPECT_TRUE(device_text.ends_with("-----END CERTIFICATE-----"));
}

TEST_F(PairingFileTest, StoredKeysAreWrittenBackByteForByte) {
  const auto file = PairingFile::from_bytes(fixture("crlf_keys.xml"));
  ASSERT_TRUE(file);
  const std::string key(file->host_private_key.begin(), file->host_private_key.end());
  EXPECT_NE(key.find("\r\n"), std::string::npos);
  const auto raw = file->to_raw();
  EXPECT_EQ(raw.host_private_key, file->host_private_key);
  EXPECT_EQ(raw.root_private_key, file->root_private_key);
  const auto back = platform::plist::read(*file->serialize());
  EXPECT_EQ(*back->as_dict()->find("HostPrivateKey")->as_data(), file->host_private_key);
}

TEST_F(PairingFileTest, EveryCertificateTheReaderAcceptsIsWrittenInAFormItReadsBack) {
  // DER that is itself text which the reader would take as PEM or bare base64 must still be written as DER.
  const std::string pem_text = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----";
  const Bytes device_der = expected_bytes("device_der");
  struct Case {
    const char* name;
    Bytes stored;  // the field's bytes in the file
    Bytes der;     // what the reader takes from them
  };
  const std::vector<Case> cases = {
      {"bare base64 of one byte that is a base64 letter", text_bytes("ag"), text_bytes("j")},
      {"bare base64 of base64 letters", text_bytes("QUJD"), text_bytes("ABC")},
      {"bare base64 of PEM text", text_bytes(platform::plist::base64_encode(text_bytes(pem_text))),
       text_bytes(pem_text)},
      {"PEM", text_bytes(pem_text), text_bytes("ABC")},
      {"DER", device_der, device_der},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = platform::plist::read(fixture("pem.xml"));
    ASSERT_TRUE(record);
    record->as_dict()->insert("DeviceCertificate", c.stored);
    const auto file = PairingFile::from_value(*record);
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(file->device_certificate, c.der);
    const auto written = file->serialize();
    ASSERT_TRUE(written);
    const auto again = PairingFile::from_bytes(*written);
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(*again, *file);
    EXPECT_EQ(*again->serialize(), *written);
  }
}

TEST(EnsurePem, WrapsWhatIsNotPemYet) {
  const Bytes pem = text_bytes("-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(quorlet::ensure_pem(pem, "CERTIFICATE"), pem);

  Bytes der(100);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7 + 128);
  const std::string wrapped = [&] {
    const Bytes out = quorlet::ensure_pem(der, "CERTIFICATE");
    return std::string(out.begin(), out.end());
  }();
  // 100 bytes are 136 base64 characters: two full lines of 64 and one of 8.
  ASSERT_TRUE(wrapped.starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(wrapped.ends_with("\n-----END CERTIFICATE-----"));
  const std::string body = wrapped.substr(28, wrapped.size() - 28 - 26);
  EXPECT_EQ(body.size(), 136u + 2);
  EXPECT_EQ(body[64], '\n');
  EXPECT_EQ(body[129], '\n');
  EXPECT_EQ(*quorlet::pem_first_section(text_bytes(wrapped), "CERTIFICATE"), der);

  // Bare base64: blanks and line breaks go, other white space stays.
  const Bytes bare = quorlet::ensure_pem(text_bytes("QUJD RA==\r\n\tx"), "PRIVATE KEY");
  EXPECT_EQ(std::string(bare.begin(), bare.end()),
            "-----BEGIN PRIVATE KEY-----\nQUJDRA==\tx\n-----END PRIVATE KEY-----");
  const Bytes empty = quorlet::ensure_pem({}, "CERTIFICATE");
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
}

TEST(PemReader, FindsTheFirstSectionWithTheLabel) {
  const auto read = [](std::string_view text) { return quorlet::pem_first_section(text_bytes(text), "CERTIFICATE"); };
  EXPECT_EQ(*read("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n-----BEGIN "
                  "CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----"),
            text_bytes("ABC"));
  using Kind = quorlet::PemError::Kind;
  EXPECT_EQ(read("no pem here").error().kind, Kind::NoItemsFound);
  EXPECT_EQ(read("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----").error().kind, Kind::NoItemsFound);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----").error().kind, Kind::NoItemsFound);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\nQUJD\n").error().kind, Kind::MissingEndMarker);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE\nQUJD\n-----END CERTIFICATE-----").error().kind, Kind::IllegalSectionStart);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\nQU*D\n-----END CERTIFICATE-----").error().kind, Kind::Base64Decode);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + std::string(2 * 1024 * 1024, 'A') + "\n-----END CERTIFICATE-----")
                .error()
                .kind,
            Kind::SectionTooLarge);
}

}  // namespace
