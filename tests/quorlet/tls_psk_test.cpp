// The TLS-PSK record layer: key schedule checked against OpenSSL's own TLS 1.2 PRF, record sizes and every way a
// record fails to open, and the protected stream over a scripted peer.
#include "quorlet/remote_pairing/tls_psk.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/bytes/byte_reader.h"
#include "quorlet/crypto.h"
#include "stream_pair.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

using namespace quorlet::remote_pairing;
using streamtest::Bytes;
using streamtest::StreamPair;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// OpenSSL's TLS1-PRF KDF, an implementation independent of ours.
Bytes openssl_prf(const Bytes& secret, const std::string& label, const Bytes& seed, std::size_t length, bool sha384) {
  // The context takes its own reference to the KDF, so each of the two is freed on its own at the
  // end.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // TLS 1.2 defines its PRF over the label followed by the seed, and this KDF has no parameter for
  // a label, so the two go in joined as one seed.
  const Bytes labelled = [&] {
    Bytes b = bytes(label);
    b.insert(b.end(), seed.begin(), seed.end());
    return b;
  }();
  // The parameters hold pointers into secret and labelled, not copies, so both must live until the
  // derive call returns. The casts only satisfy the constructors' signatures, as the derivation
  // just reads the bytes. A size of 0 for the digest name makes OpenSSL take its length with
  // strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(sha384 ? "SHA384" : "SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(labelled.data()),
                                        labelled.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Keys whose two directions are the same, so that a record sealed here opens as one from the server.
TlsPskKeys symmetric_keys(bool sha384) {
  // Both the MAC key and the cipher key have to be copied: with only one of them the same, a
  // record sealed with the client's keys would fail to open as the server's.
  TlsPskKeys keys = tls_key_expansion(filled(48, 7), filled(32, 1), filled(32, 2), sha384);
  keys.server_write_mac_key = keys.client_write_mac_key;
  keys.server_write_key = keys.client_write_key;
  return keys;
}

// A success gives the word "opened", so a search for an expected reason fails when a damaged
// record is accepted, and the failure message says so.
std::string failure_of(const quorlet::Result<Bytes>& opened) {
  return opened ? std::string("opened") : opened.error().debug();
}

// The parameter is the sha384 flag that the key functions take: false gives 20-byte MACs and
// 16-byte keys, true gives 48-byte MACs and 32-byte keys.
class SuiteTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Suites, SuiteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Aes256CbcSha384" : "Aes128CbcSha"; });

TEST_P(SuiteTest, PrfMatchesOpenSsl) {
  const Bytes secret = testsupport::hex("9b be 43 6b a9 40 f0 17 b1 76 52 84 9a 71 db 35");
  const Bytes seed = testsupport::hex("a0 ba 9f 93 6c da 31 18 27 a6 f7 96 ff d5 19 8c");
  // The lengths cover the ways output can end within the hash's blocks. With SHA-256's 32 bytes,
  // 12 is part of one block, 48 is one and a half, 100 is three and 4 bytes, and 160 is exactly
  // five; with SHA-384's 48 bytes, 48 is exactly one block and 160 is three and 16 bytes.
  for (std::size_t length : {12, 48, 100, 160})
    EXPECT_EQ(tls_prf(secret, "test label", seed, length, GetParam()),
              openssl_prf(secret, "test label", seed, length, GetParam()))
        << length;
}

TEST_P(SuiteTest, MasterSecretUsesTheRfc4279Premaster) {
  const Bytes psk = filled(32, 0xAB);
  // Plain PSK has no other secret, so its place is taken by as many zeros as the key is long. Each
  // half has a two-byte length in front: 2 + 32 zeros + 2 + 32 key bytes = 68.
  Bytes premaster = testsupport::hex("00 20");
  premaster.resize(34, 0);
  premaster.insert(premaster.end(), {0x00, 0x20});
  premaster.insert(premaster.end(), psk.begin(), psk.end());
  ASSERT_EQ(premaster.size(), 68u);
  // The client's random comes first here, then the server's; the key expansion takes them the
  // other way round. The two have different fill bytes so that a swap changes the result.
  Bytes seed = filled(32, 1);
  seed.resize(64, 2);
  EXPECT_EQ(tls_master_secret(psk, filled(32, 1), filled(32, 2), GetParam()),
            openssl_prf(premaster, "master secret", seed, 48, GetParam()));
}

TEST_P(SuiteTest, KeyBlockIsSlicedInOrder) {
  const bool sha384 = GetParam();
  const Bytes master = filled(48, 9);
  Bytes seed = filled(32, 2);  // server random first
  seed.resize(64, 1);
  // The block is two MAC keys and two cipher keys: 2 * 48 + 2 * 32 = 160 bytes, or 2 * 20 + 2 * 16
  // = 72. There are no IVs in it, as each record carries its own.
  const Bytes block = openssl_prf(master, "key expansion", seed, sha384 ? 160 : 72, sha384);
  const auto keys = tls_key_expansion(master, filled(32, 1), filled(32, 2), sha384);
  const std::size_t mac = sha384 ? 48 : 20;
  const std::size_t key = sha384 ? 32 : 16;
  // Joins the keys in the order TLS cuts them: client MAC, server MAC, client cipher, server
  // cipher. The joined bytes alone would still match if a boundary had moved, which is why the
  // four sizes are checked as well.
  Bytes joined = keys.client_write_mac_key;
  for (const auto* part : {&keys.server_write_mac_key, &keys.client_write_key, &keys.server_write_key})
    joined.insert(joined.end(), part->begin(), part->end());
  EXPECT_EQ(keys.client_write_mac_key.size(), mac);
  EXPECT_EQ(keys.server_write_mac_key.size(), mac);
  EXPECT_EQ(keys.client_write_key.size(), key);
  EXPECT_EQ(keys.server_write_key.size(), key);
  EXPECT_EQ(joined, block);
  EXPECT_EQ(keys.uses_sha384, sha384);
}

TEST_P(SuiteTest, FinishedIsThePrfOverTheTranscriptHash) {
  const bool sha384 = GetParam();
  const Bytes transcript = bytes("client hello, server hello");
  // The transcript is hashed with the PRF's hash, which for the smaller suite is SHA-256 although
  // its records use a 20-byte MAC. The Finished value is then 12 bytes long in either suite.
  const auto hash =
      quorlet::crypto::digest(sha384 ? quorlet::crypto::Hash::Sha384 : quorlet::crypto::Hash::Sha256, transcript);
  EXPECT_EQ(tls_finished_verify_data(filled(48, 3), "client finished", transcript, sha384),
            openssl_prf(filled(48, 3), "client finished", hash, 12, sha384));
}

TEST_P(SuiteTest, SealedRecordsHaveTheirSizeAndOpenAgain) {
  const bool sha384 = GetParam();
  const auto keys = symmetric_keys(sha384);
  struct Case {
    std::size_t plaintext;
    std::size_t fragment;  // IV included
  };
  // Plaintext and MAC are padded to a multiple of 16, with at least one byte of padding. With the
  // 48-byte MAC, 20 + 48 = 68 grows to 80, while 0 + 48 is already whole and gains a full block,
  // making 64. With the 20-byte MAC, 20 + 20 = 40 grows to 48 and 12 + 20 = 32 also becomes 48.
  const std::vector<Case> cases = sha384 ? std::vector<Case>{{20, 16 + 80}, {0, 16 + 64}, {16, 16 + 80}}
                                         : std::vector<Case>{{20, 16 + 48}, {12, 16 + 48}, {0, 16 + 32}};
  for (const auto& c : cases) {
    const Bytes plaintext = filled(c.plaintext, 0x5A);
    // The sequence number and the content type go into the MAC but not into the fragment, so the
    // opening call has to be given the same two values.
    const auto fragment = tls_record_encrypt(keys, 4, tls_content::kApplicationData, plaintext);
    EXPECT_EQ(fragment.size(), c.fragment) << c.plaintext;
    auto opened = tls_record_decrypt(keys, true, 4, tls_content::kApplicationData, fragment);
    ASSERT_TRUE(opened) << failure_of(opened);
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(TlsPskRecord, PaddingBytesHoldTheirCountLessOne) {
  const auto keys = symmetric_keys(false);
  // 12 bytes and a 20-byte MAC fill two blocks, so a whole block of padding follows.
  const auto fragment = tls_record_encrypt(keys, 0, tls_content::kApplicationData, filled(12, 1));
  // The first 16 bytes of a fragment are its IV. The decryption leaves the padding in place, so
  // the result is 12 + 20 + 16 = 48 bytes and the padding can be looked at.
  const auto data = quorlet::crypto::aes_cbc_decrypt(keys.client_write_key, std::span(fragment).first(16),
                                                     std::span(fragment).subspan(16));
  ASSERT_EQ(data.size(), 48u);
  // The padding starts at 12 + 20 = 32. Its last byte is the length, which does not count itself,
  // so 16 bytes of padding all hold 15.
  EXPECT_EQ(Bytes(data.begin() + 32, data.end()), filled(16, 15));
}

// A fragment built by hand: plaintext, MAC and a padding of our choosing, sealed under the client keys.
Bytes hand_sealed(const TlsPskKeys& keys, std::uint64_t seq, const Bytes& plaintext, Bytes padding) {
  // The encryption adds no padding of its own, so plaintext, the 20- or 48-byte MAC and the given
  // padding must together fill whole 16-byte blocks.
  Bytes data = plaintext;
  const auto mac =
      tls_record_mac(keys.client_write_mac_key, seq, tls_content::kApplicationData, plaintext, keys.uses_sha384);
  data.insert(data.end(), mac.begin(), mac.end());
  data.insert(data.end(), padding.begin(), padding.end());
  // The fragment starts out as the IV alone and is passed as such to the encryption; the
  // ciphertext may be appended only after that.
  Bytes fragment = filled(16, 0x11);
  const auto sealed = quorlet::crypto::aes_cbc_encrypt(keys.client_write_key, fragment, data);
  fragment.insert(fragment.end(), sealed.begin(), sealed.end());
  return fragment;
}

TEST(TlsPskRecord, DamagedRecordsFailWithTheirReason) {
  const auto keys = symmetric_keys(false);
  const auto good = tls_record_encrypt(keys, 5, tls_content::kApplicationData, bytes("twenty bytes of data"));
  auto flipped = good;
  // Byte 20 lies in the first ciphertext block, after the 16-byte IV. In CBC the flip garbles the
  // first plaintext block and changes one bit of the second; the padding in the third stays
  // intact, so it is the MAC that fails.
  flipped[20] ^= 0x01;
  // 20 data + 20 MAC + 8 padding: the first padding byte is wrong, the last (the length) right.
  Bytes bad_padding = filled(8, 7);
  bad_padding[0] = 6;
  struct Case {
    const char* name;
    Bytes fragment;
    std::uint64_t seq;
    const char* detail;
  };
  // The sizes choose the check that fails: 15 bytes cannot hold an IV, 16 leave nothing after it,
  // and 40 leave 24, which is no multiple of 16. The overlong padding is 20 MAC bytes and 12 of
  // padding whose last byte claims 200 more in a record of 32. A damaged padding byte must give
  // the same reason as a bad MAC.
  const Case cases[] = {
      {"15 bytes", filled(15, 0), 5, "TLS record too short"},
      {"IV only", filled(16, 0), 5, "Empty decrypted data"},
      {"not whole blocks", filled(40, 0), 5, "CBC decrypt: Unpad Error"},
      {"padding longer than the record", hand_sealed(keys, 5, {}, filled(12, 200)), 5,
       "Decrypted content too short for MAC"},
      {"damaged padding byte", hand_sealed(keys, 5, bytes("twenty bytes of data"), bad_padding), 5,
       "TLS MAC verification failed"},
      {"flipped ciphertext bit", flipped, 5, "TLS MAC verification failed"},
      {"wrong sequence number", good, 6, "TLS MAC verification failed"},
  };
  for (const auto& c : cases) {
    auto opened = tls_record_decrypt(keys, true, c.seq, tls_content::kApplicationData, c.fragment);
    EXPECT_NE(failure_of(opened).find(c.detail), std::string::npos) << c.name << ": " << failure_of(opened);
    // The message is the same for every kind of damage; the reason shows only in the debug text.
    if (!opened) {
      EXPECT_EQ(opened.error().message(), "internal error") << c.name;
    }
  }
  // The well-formed hand-sealed record opens, so the failures above are the damage alone.
  EXPECT_TRUE(tls_record_decrypt(keys, true, 5, tls_content::kApplicationData,
                                 hand_sealed(keys, 5, bytes("twenty bytes of data"), filled(8, 7))));
}

TEST(TlsPskRecord, ByteForms) {
  // A handshake message is a type byte (14 is 0e) and a three-byte length. The record around it
  // adds its type (22 is 16), the version 03 03 and a two-byte length.
  EXPECT_EQ(tls_handshake_bytes(14, {}), testsupport::hex("0e 00 00 00"));
  EXPECT_EQ(tls_record_bytes(22, testsupport::hex("0e 00 00 00")), testsupport::hex("16 03 03 00 04 0e 00 00 00"));
  // The third message announces 9 bytes and has one, so it is left out and the two whole ones
  // before it are returned.
  const auto messages = split_handshake_messages(testsupport::hex("02 00 00 01 aa  0e 00 00 00  0b 00 00 09 01"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, 2);
  EXPECT_EQ(messages[0].bytes, testsupport::hex("02 00 00 01 aa"));
  EXPECT_EQ(messages[1].type, 14);
  // Three bytes are less than the four-byte header.
  EXPECT_TRUE(split_handshake_messages(testsupport::hex("02 00 00")).empty());
  EXPECT_EQ(debug(TlsPskCipherSuite::Aes256CbcSha384), "Aes256CbcSha384");
}

// The stream over a scripted device that seals its records with the same keys.
class TlsPskStreamTest : public ::testing::Test {
 protected:
  // The order of these members matters: the pair needs io, and the stream takes the pair's client
  // end. They are destroyed in reverse, so the stream and sockets go before the io_context they
  // run on.
  asio::io_context io;
  StreamPair pair{io};
  TlsPskKeys keys = symmetric_keys(true);
  // The number of the device's next record. It must start at the read sequence number given to the
  // stream, which is 1 because in TLS 1.2 the Finished message has used 0.
  std::uint64_t device_seq = 1;
  std::unique_ptr<TlsPskStream> stream = std::make_unique<TlsPskStream>(pair.take_client(), keys, 1, 1);

  // Each call uses up a sequence number, so records must be sent in the order they are made. The
  // type goes into both the header and the MAC.
  Bytes device_record(std::uint8_t type, const Bytes& plaintext) {
    return tls_record_bytes(type, tls_record_encrypt(keys, device_seq++, type, plaintext));
  }
  // Makes one read_some call for up to n bytes and cuts the result to what arrived. On failure the
  // target is left as it was.
  quorlet::IoResult read(std::size_t n, Bytes* into = nullptr) {
    Bytes buffer(n);
    auto got = streamtest::run(io, stream->read_some(buffer));
    if (got && into != nullptr) into->assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    return got;
  }
};

TEST_F(TlsPskStreamTest, RecordsArriveWholeWhateverTheTransportReadsGiveAndEmptyOnesAreSkipped) {
  Bytes both = device_record(23, bytes("first"));
  const auto empty = device_record(23, {});
  const auto second = device_record(23, bytes("second"));
  both.insert(both.end(), empty.begin(), empty.end());
  both.insert(both.end(), second.begin(), second.end());
  pair.send(both);
  Bytes got;
  // A read stops at the end of a record even when more are waiting and the buffer has room. What a
  // smaller buffer leaves over, here "ond", is kept for the next read.
  ASSERT_TRUE(read(100, &got));
  EXPECT_EQ(got, bytes("first"));
  ASSERT_TRUE(read(3, &got));
  EXPECT_EQ(got, bytes("sec"));
  ASSERT_TRUE(read(100, &got));
  EXPECT_EQ(got, bytes("ond"));
  // The skipped empty record counts too: three records move the number from 1 to 4.
  EXPECT_EQ(stream->read_seq(), 4u);

  // One record in three pieces of 2, 10 and the rest bytes.
  const auto split = device_record(23, bytes("in pieces"));
  // The first cut falls inside the 5-byte record header and the second 7 bytes into the fragment.
  // The lambda is passed uncalled so that co_spawn keeps it and its captures alive while the
  // coroutine runs, which starts only when the read below drives io.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 12}, {12, split.size()}}) {
          co_await asio::async_write(pair.peer, asio::buffer(split.data() + from, to - from), asio::use_awaitable);
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  ASSERT_TRUE(read(100, &got));
  EXPECT_EQ(got, bytes("in pieces"));
}

TEST_F(TlsPskStreamTest, WritesTakeAtMostOneRecordOfData) {
  const Bytes big = filled(20000, 0x42);
  // Nobody reads the peer's end until this write has finished, so the whole record has to fit in
  // the socket's buffer.
  auto taken = streamtest::run(io, stream->write_some(big));
  ASSERT_TRUE(taken);
  // Of 20000 bytes 16384 are taken, and the caller has to write the rest again. One record was
  // sent, so the write number goes from 1 to 2.
  EXPECT_EQ(*taken, kTlsMaxPlaintext);
  EXPECT_EQ(stream->write_seq(), 2u);
  // The header is read first because its bytes 3 and 4 give the length of the fragment,
  // big-endian; the peer's read blocks until it has exactly the bytes asked for.
  auto header = pair.received(5);
  EXPECT_EQ(header[0], 23);
  const std::size_t length = *platform::bytes::load_be<std::uint16_t>(header, 3);
  const auto fragment = pair.received(length);
  auto opened = tls_record_decrypt(keys, false, 1, 23, fragment);
  ASSERT_TRUE(opened) << failure_of(opened);
  EXPECT_EQ(*opened, Bytes(big.begin(), big.begin() + kTlsMaxPlaintext));
  EXPECT_EQ(stream->debug(), "TlsPskStream { write_seq: 2, read_seq: 1 }");
}

TEST_F(TlsPskStreamTest, CloseNotifyEndsTheStream) {
  pair.send(device_record(23, bytes("last")));
  // Level 1 with description 0 is close_notify, the orderly end of a TLS stream. The loop reads
  // twice because the end has to stay the end.
  pair.send(device_record(21, {1, 0}));
  Bytes got;
  ASSERT_TRUE(read(10, &got));
  EXPECT_EQ(got, bytes("last"));
  for (int i = 0; i < 2; ++i) {
    auto end = read(10);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), asio::error::eof);
  }
}

TEST_F(TlsPskStreamTest, EndInsideARecordIsAnEarlyEnd) {
  const auto record = device_record(23, bytes("cut"));
  // Ten bytes are the whole header and 5 bytes of the fragment. Without a close_notify this must
  // not look like an orderly eof, or a cut-off stream would pass for a complete one.
  pair.send(Bytes(record.begin(), record.begin() + 10));
  pair.close_peer();
  auto got = read(10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), quorlet::make_error_code(quorlet::StreamErrc::early_eof));
}

// Each failure is for good: the next read and the next write fail the same way.
TEST_F(TlsPskStreamTest, FailuresAreSticky) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes plaintext;
    int damage;  // index into the record to flip, or -1
    TlsPskErrc error;
    const char* logged;
    std::uint64_t read_seq;  // after the failure
  };
  // Index 30 is past the 5-byte header and the 16-byte IV, so the flip hits ciphertext. For 20000
  // bytes the fragment is 16 + 20000 + 48 + 16 of padding = 20080, over the limit of 18432; 17000
  // give 17072, which fits. The read number moves on to 2 only for the records that open within
  // the limits and are refused for their type.
  const Case cases[] = {
      {"tampered", 23, bytes("data"), 30, TlsPskErrc::record_rejected, "TLS MAC verification failed", 1},
      {"alert", 21, {2, 20}, -1, TlsPskErrc::peer_alert, "TLS alert from the device: level=2 desc=20", 2},
      {"handshake record", 22, bytes("hello"), -1, TlsPskErrc::unexpected_record, "Unexpected TLS record type 22", 2},
      // Sealed 20,000 bytes make a fragment over 2^14 + 2048; 17,000 fit that but are more plaintext than 2^14.
      {"20000 bytes", 23, filled(20000, 0x61), -1, TlsPskErrc::record_too_long,
       "TLS record of 20080 bytes is longer than the 18432 that TLS 1.2 allows", 1},
      {"17000 bytes", 23, filled(17000, 0x61), -1, TlsPskErrc::record_too_long,
       "TLS record with 17000 bytes of plaintext, more than the 16384 that TLS 1.2 allows", 1},
  };
  auto& log = testsupport::LogCapture::instance();
  for (const auto& c : cases) {
    // Each case needs a stream of its own, as a failed one stays failed. The keys and the record
    // maker are still the fixture's.
    asio::io_context case_io;
    StreamPair case_pair(case_io);
    TlsPskStream case_stream(case_pair.take_client(), keys, 1, 1);
    // The fixture's counter has moved on with the previous case, while the new stream expects its
    // first record to be number 1.
    device_seq = 1;
    auto record = device_record(c.type, c.plaintext);
    if (c.damage >= 0) record[static_cast<std::size_t>(c.damage)] ^= 0x01;
    case_pair.send(record);
    // A good record waits behind the bad one, so the second read fails because the stream
    // remembers its failure and not for want of data.
    case_pair.send(device_record(23, bytes("after")));
    // The log capture is shared by all cases, so it is emptied to make a match below belong to
    // this one.
    log.clear();
    Bytes buffer(16);
    auto first = streamtest::run(case_io, case_stream.read_some(buffer));
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error(), make_error_code(c.error)) << c.name;
    EXPECT_FALSE(log.matching(c.logged).empty()) << c.name;
    auto again = streamtest::run(case_io, case_stream.read_some(buffer));
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), make_error_code(c.error)) << c.name;
    auto write = streamtest::run(case_io, case_stream.write_some(bytes("x")));
    ASSERT_FALSE(write) << c.name;
    EXPECT_EQ(write.error(), make_error_code(c.error)) << c.name;
    EXPECT_EQ(case_stream.read_seq(), c.read_seq) << c.name;
  }
  EXPECT_EQ(make_error_code(TlsPskErrc::record_rejected).message(), "TLS decrypt: internal error");
  EXPECT_EQ(make_error_code(TlsPskErrc::record_too_long).message(), "TLS record longer than TLS 1.2 allows");
}

// A gather write seals the buffers' bytes in order into full records, which may span buffers, up to the gather
// limit; the peer opens each with the next sequence number.
TEST(TlsPskStreamGather, RecordsSpanBuffersUpToTheLimit) {
  for (const bool sha384 : {false, true}) {
    SCOPED_TRACE(sha384);
    asio::io_context io;
    StreamPair pair(io);
    const auto keys = symmetric_keys(sha384);
    TlsPskStream stream(pair.take_client(), keys, 1, 1);
    Bytes all(10000 + 7000 + 200000);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131 >> 3);
    const std::span<const std::uint8_t> view(all);
    // The first record takes the 10000 bytes and 6384 of the 7000; the second starts with the 616
    // left over. The empty buffer must add nothing and end nothing.
    const std::vector<std::span<const std::uint8_t>> buffers{
        view.first(10000), {}, view.subspan(10000, 7000), view.subspan(17000)};
    std::vector<Bytes> opened;
    // The peer reads on its own thread because the test's thread is busy in the writes, which
    // could fill the socket's buffer and wait for ever. The vector of opened records belongs to
    // this thread until the join.
    std::thread peer([&] {
      try {
        for (std::uint64_t seq = 1;; ++seq) {
          const auto header = pair.received(5);
          const auto fragment = pair.received(*platform::bytes::load_be<std::uint16_t>(header, 3));
          auto plaintext = tls_record_decrypt(keys, false, seq, tls_content::kApplicationData, fragment);
          // A record that does not open is kept as an empty one, so the size checks below report
          // it.
          opened.push_back(plaintext ? *plaintext : Bytes{});
        }
      } catch (const std::exception&) {
        // the stream is closed: every record has been read
      }
    });
    auto taken = streamtest::run(io, stream.write_gather(buffers));
    const std::vector<std::span<const std::uint8_t>> small{view.first(5)};
    auto more = streamtest::run(io, stream.write_gather(small));
    // Closing ends the peer's loop, whose blocking read then throws once the records already sent
    // are read. The join must come before the first ASSERT, since returning with the thread still
    // joinable would terminate the program.
    stream.close();
    peer.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, TlsPskStream::kGatherLimit);
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, 5u);
    // Eight full records for the first write and one for the second move the number from 1 to 10.
    // The limit is thus 8 * 16384 = 131072 of the 217000 bytes offered.
    EXPECT_EQ(stream.write_seq(), 10u);
    ASSERT_EQ(opened.size(), 9u);
    Bytes joined;
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(opened[i].size(), kTlsMaxPlaintext) << i;
      joined.insert(joined.end(), opened[i].begin(), opened[i].end());
    }
    EXPECT_TRUE(joined == Bytes(all.begin(), all.begin() + TlsPskStream::kGatherLimit));
    EXPECT_EQ(opened[8], Bytes(all.begin(), all.begin() + 5));
  }
}

}  // namespace
