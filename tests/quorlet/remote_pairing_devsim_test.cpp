// The control-channel client against devsim's accessory (written apart from ours with python3-cryptography and
// python3-srp), over framed JSON on loopback TCP: pair-setup by consent and by code, pair-verify with the file
// it gives, the encrypted createListener request, and the ways a device can fail each of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/plist/base64.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/rp_devsim_peer.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;
using Client = RemotePairingClient<RpPairingSocket>;

using Accessory = testsupport::RpTcpAccessory;

// The code is copied into the closure, but `calls` is held by reference and must outlive the
// prompt. The count goes up when the coroutine runs, so it tells how often the code was really
// asked for.
CodePrompt fixed_code(std::string code, int& calls) {
  return [code, &calls]() -> asio::awaitable<std::string> {
    ++calls;
    co_return code;
  };
}

// A success gives false as well, so the callers' EXPECT_TRUE demands a failure with exactly this
// error.
bool is_remote_pairing(const quorlet::Result<void>& result, RemotePairingError error) {
  return !result && result.error() == DeviceError::remote_pairing(error);
}

// Handshake and a pair-verify that the file cannot pass yet, as every caller runs them before pair-setup. A new
// pairing is the expected case: it is told at debug level, never as a warning.
void verify_fails_first(asio::io_context& io, Client& client, const RpPairingFile& file) {
  // The log capture is shared by the process; clearing it first keeps messages of earlier tests
  // out of the count of one below. A failed ASSERT here returns from this helper only, and the
  // calling test goes on.
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  EXPECT_TRUE(
      is_remote_pairing(streamtest::run(io, client.pair_verify(file)), RemotePairingError::pair_verify_failed()));
  const auto told = log.matching("No stored device identity");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, platform::log::Level::Debug);
  EXPECT_EQ(told[0].message,
            "No stored device identity to verify the device against. This is expected for a new pairing.");
  for (const auto& event : log.events()) EXPECT_NE(event.level, platform::log::Level::Warn) << event.message;
}

TEST(RemotePairingDevsim, ConsentPairingThenVerifyAndCreateListener) {
  asio::io_context io;
  Accessory device;
  auto file = RpPairingFile::generate("tallowick-test");
  // A copy, because pair() replaces the key inside `file` and the old one is needed for the
  // comparison.
  const auto first_key = file.public_key();
  int prompts = 0;
  {
    // The block ends this client before the next one connects, so the later pair-verify has only
    // what pairing left in `file` to work with.
    Client client = device.connect(io);
    verify_fails_first(io, client, file);
    EXPECT_EQ(client.sequence_number(), 3u);  // handshake, M1, pairVerifyFailed
    auto paired = streamtest::run(io, client.pair(file, fixed_code("999999", prompts)));
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    EXPECT_EQ(prompts, 0);  // consent: no code is asked for
    // Pair-setup adds three frames, M1, M3 and M5, to the three already sent: 3 + 3 = 6.
    EXPECT_EQ(client.sequence_number(), 6u);
    EXPECT_EQ(file.alt_irk(), device.alt_irk());
    // A successful pairing gives the file a new key pair; a failed one must leave the old key,
    // which WrongOrShortCodesFail checks.
    EXPECT_NE(file.public_key(), first_key);
    ASSERT_TRUE(file.paired_device().has_value());
    EXPECT_EQ(file.paired_device()->identifier, device.identifier());
    auto info = client.peer_device_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->get().name, "devsim iPhone");
    EXPECT_EQ(info->get().alt_irk, device.alt_irk());
    // The session key is 64 bytes after pair-setup and 32 after pair-verify, so code that uses it
    // cannot assume one size.
    EXPECT_EQ(client.session_key().size(), 64u);
    // Reports are taken from the device in order: "paired" has to be read here, or the read after
    // pair-verify would find it in place of "verified".
    const auto event = device.event();
    EXPECT_EQ(event["paired"]["identifier"], file.identifier());
    EXPECT_EQ(event["paired"]["name"], "tallowick-test");
  }
  Client client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  auto verified = streamtest::run(io, client.pair_verify(file));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(device.event()["verified"], file.identifier());
  EXPECT_EQ(client.session_key().size(), 32u);
  // Pair-verify must rekey both directions from the new secret; keys left over from the start
  // would not match these.
  const auto [client_key, server_key] = derive_channel_keys(client.session_key());
  EXPECT_EQ(client.client_key(), client_key);
  EXPECT_EQ(client.server_key(), server_key);

  auto port = streamtest::run(io, client.create_listener());
  ASSERT_TRUE(port.has_value()) << port.error().debug();
  const auto event = device.event();
  EXPECT_EQ(event["create_listener"]["port"], *port);
  EXPECT_EQ(event["create_listener"]["transport"], "tcp");
  // The device reports the key it holds for the listener. Its equality with the client's session
  // key shows that both ends arrived at the same secret.
  EXPECT_EQ(event["create_listener"]["key"], platform::plist::base64_encode(client.session_key()));
  EXPECT_EQ(event["create_listener"]["sealed_length"], 138);  // 122 bytes of JSON and the tag
  // One request and its opened reply move this counter by one. The second call below succeeds only
  // if both ends have moved on to the same next nonce.
  EXPECT_EQ(client.encryption_sequence(), 1u);
  auto second = streamtest::run(io, client.create_listener());
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(client.encryption_sequence(), 2u);
}

// The listener that createListener opens takes the TLS-PSK tunnel keyed by the pair-verify secret.
TEST(RemotePairingDevsim, CreatedListenerCarriesTheTlsPskTunnel) {
  asio::io_context io;
  Accessory device;
  auto file = RpPairingFile::generate("tallowick-test");
  int prompts = 0;
  {
    Client client = device.connect(io);
    verify_fails_first(io, client, file);
    auto paired = streamtest::run(io, client.pair(file, fixed_code("999999", prompts)));
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    // Takes the "paired" report out of the way; its content is checked in the test above.
    device.event();
  }
  Client client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  auto verified = streamtest::run(io, client.pair_verify(file));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  auto port = streamtest::run(io, client.create_listener());
  ASSERT_TRUE(port.has_value()) << port.error().debug();

  // The lambda is a coroutine that captures by reference and is called on the spot. Its closure is
  // a temporary that lives until the end of this statement, which is enough because run() finishes
  // the coroutine within it; starting it here and awaiting it later would leave dangling captures.
  auto tunnel = streamtest::run(io, [&]() -> asio::awaitable<quorlet::Result<TlsPskTunnel>> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), *port}, asio::use_awaitable);
    // The session key serves as the pre-shared key, so `client` must still hold the one from
    // pair-verify.
    co_return co_await connect_tls_psk_tunnel(quorlet::make_tcp_socket(std::move(socket)), client.session_key());
  }());
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().debug();
  // The MTU of 1500 is the device's answer; the client had asked for 16000, as the request checked
  // at the end shows.
  EXPECT_EQ(tunnel->info,
            (quorlet::tunnel::TunnelInfo{"fd00:7a11::2", "ffff:ffff:ffff:ffff::", "fd00:7a11::1", 1500, 58783}));
  // A TLS record carries at most 16384 bytes of plaintext, so 20000 bytes need at least two
  // records and the read has to join them.
  const std::vector<std::uint8_t> packets(20000, 0x60);
  std::vector<std::uint8_t> back(packets.size());
  auto echoed = streamtest::run(io, [&]() -> asio::awaitable<std::error_code> {
    // An error_code converts to true on failure, so a failed write ends the exchange before the
    // read, which would otherwise wait for an echo that cannot come.
    if (auto ec = co_await quorlet::write_all(*tunnel->stream, packets)) co_return ec;
    co_return co_await quorlet::read_exact(*tunnel->stream, back);
  }());
  EXPECT_FALSE(echoed) << echoed.message();
  EXPECT_EQ(back, packets);

  nlohmann::json event;
  // Reports of the pair-verify and of createListener come first and are passed over until the
  // tunnel's request appears.
  do event = device.event();
  while (!event.contains("tunnel"));
  EXPECT_EQ(event["tunnel"], nlohmann::json::parse(R"({"mtu":16000,"type":"clientHandshakeRequest"})"));
}

TEST(RemotePairingDevsim, CodePairingAsksForTheCodeOnce) {
  asio::io_context io;
  Accessory device(nlohmann::json{{"mode", "code"}, {"code", "123456"}});
  auto file = RpPairingFile::generate("tallowick-test");
  Client client = device.connect(io);
  verify_fails_first(io, client, file);
  int prompts = 0;
  // The prompt gives seven digits and the device expects "123456": pairing works because the
  // seventh is left out.
  auto paired = streamtest::run(io, client.pair(file, fixed_code("1234567", prompts)));  // six bytes count
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(file.alt_irk(), device.alt_irk());
}

// The sealed M5 goes out as two EncryptedData items, 254 bytes and the rest, while the rest fits one item; a long
// host name makes it longer, and the rest then goes in items of 255 bytes. The device joins them.
TEST(RemotePairingDevsim, ASealedM5TooLongForTwoItemsGoesOutInMore) {
  // The item sizes add up to the length of the sealed message. From 173 characters on, one more in
  // the name adds one byte: 173 gives 509, 174 gives 510 and so a third item of 1, and 240 gives
  // 576 = 254 + 255 + 67.
  const struct {
    std::size_t host_name_length;
    std::vector<int> items;
  } cases[] = {
      {14, {254, 93}},
      {173, {254, 255}},  // 509 bytes: the most that two items carry
      {174, {254, 255, 1}},
      {240, {254, 255, 67}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_name_length);
    asio::io_context io;
    Accessory device;
    auto file = RpPairingFile::generate("tallowick-test");
    const std::string host_name(c.host_name_length, 'h');
    Client client = device.connect(io, host_name);
    int prompts = 0;
    // With a new file the verify part cannot succeed, so this call goes on to pair-setup, where M5
    // is sent.
    auto paired = streamtest::run(io, client.verify_or_pair(file, fixed_code("000000", prompts)));
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    const auto event = device.event();
    EXPECT_EQ(event["paired"]["name"], host_name);
    // Compares the list of sizes in order, so a different split of the same total would fail even
    // though the device could join it.
    EXPECT_EQ(event["paired"]["m5_items"], nlohmann::json(c.items));
  }
}

TEST(RemotePairingDevsim, WrongOrShortCodesFail) {
  // "654321" has the full length and fails in the SRP proof; "12" and the empty code are refused
  // for their length, with a reason worded by the client.
  const struct {
    const char* code;
    DeviceError error;
  } cases[] = {
      {"654321", DeviceError::remote_pairing(RemotePairingError::srp_auth_failed())},
      {"12",
       DeviceError::remote_pairing(RemotePairingError::pairing_rejected("the pairing code has fewer than six digits"))},
      {"",
       DeviceError::remote_pairing(RemotePairingError::pairing_rejected("the pairing code has fewer than six digits"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    asio::io_context io;
    Accessory device(nlohmann::json{{"mode", "code"}, {"code", "123456"}});
    auto file = RpPairingFile::generate("tallowick-test");
    const auto key = file.public_key();
    Client client = device.connect(io);
    int prompts = 0;
    auto paired = streamtest::run(io, client.verify_or_pair(file, fixed_code(c.code, prompts)));
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error(), c.error);
    // A failed attempt must not touch the file: neither a new key nor the device's alt_irk may be
    // left in it, or a pairing that never happened would look partly stored.
    EXPECT_EQ(file.public_key(), key);
    EXPECT_FALSE(file.alt_irk().has_value());
  }
  EXPECT_EQ(DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()).message(), "SRP auth failed");
}

TEST(RemotePairingDevsim, ARefusalCarriesTheDevicesReason) {
  asio::io_context io;
  Accessory device(nlohmann::json{{"reject", "The user declined"}});
  auto file = RpPairingFile::generate("tallowick-test");
  Client client = device.connect(io);
  int prompts = 0;
  auto paired = streamtest::run(io, client.verify_or_pair(file, fixed_code("000000", prompts)));
  ASSERT_FALSE(paired.has_value());
  // The device's text must arrive unchanged as the reason, since it holds nothing that needs
  // replacing or shortening.
  EXPECT_EQ(paired.error(), DeviceError::remote_pairing(RemotePairingError::pairing_rejected("The user declined")));
}

TEST(RemotePairingDevsim, ADeviceThatCannotProveItsIdentityFailsPairVerify) {
  asio::io_context io;
  Accessory device(nlohmann::json{{"forge_verify_identity", true}});
  auto file = RpPairingFile::generate("tallowick-test");
  {
    Client client = device.connect(io);
    int prompts = 0;
    // Pairing has to succeed first. Without a stored device, pair-verify would give the same error
    // for the lack of an identity, and the forged one would not be tested.
    ASSERT_TRUE(streamtest::run(io, client.verify_or_pair(file, fixed_code("000000", prompts))).has_value());
  }
  Client client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  EXPECT_TRUE(
      is_remote_pairing(streamtest::run(io, client.pair_verify(file)), RemotePairingError::pair_verify_failed()));
  // A failed pair-verify leaves the channel without usable keys, so an encrypted request is
  // refused.
  auto refused = streamtest::run(io, client.create_listener());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DeviceError::session_inactive());
}

// The device proved itself in M2; an M4 without any item (no State either) is its acceptance.
TEST(RemotePairingDevsim, AnM4WithoutItemsEndsPairVerifyInSuccess) {
  asio::io_context io;
  Accessory device(nlohmann::json{{"empty_m4", true}});
  auto file = RpPairingFile::generate("tallowick-test");
  {
    Client client = device.connect(io);
    int prompts = 0;
    ASSERT_TRUE(streamtest::run(io, client.verify_or_pair(file, fixed_code("000000", prompts))).has_value());
    // Removes the "paired" report so that the next one read is "verified".
    device.event();
  }
  Client client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  auto verified = streamtest::run(io, client.pair_verify(file));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(device.event()["verified"], file.identifier());
  const auto [client_key, server_key] = derive_channel_keys(client.session_key());
  EXPECT_EQ(client.client_key(), client_key);
  EXPECT_EQ(client.server_key(), server_key);
  // A working encrypted request shows that the channel was keyed even though M4 brought nothing.
  auto port = streamtest::run(io, client.create_listener());
  EXPECT_TRUE(port.has_value()) << port.error().debug();
}

// A client whose channel a pair-verify has keyed: pair-setup on one connection, pair-verify on the next.
Client keyed_client(asio::io_context& io, Accessory& device, RpPairingFile& file) {
  {
    Client client = device.connect(io);
    int prompts = 0;
    // This helper returns a value, so the ASSERT macros, which need a void function, cannot be
    // used; an exception ends the calling test as failed instead.
    if (!streamtest::run(io, client.verify_or_pair(file, fixed_code("000000", prompts))))
      throw std::runtime_error("pairing");
  }
  Client client = device.connect(io);
  // The handshake goes first, and if it fails the || skips pair-verify.
  if (!streamtest::run(io, client.attempt_pair_verify()) || !streamtest::run(io, client.pair_verify(file)))
    throw std::runtime_error("pair-verify");
  return client;
}

TEST(RemotePairingDevsim, EncryptedRepliesThatDoNotServe) {
  // The device seals this text correctly, so such a case gets past decryption and fails on its
  // content.
  const auto sealed_reply = [](const std::string& plaintext) { return nlohmann::json{{"plaintext", plaintext}}; };
  const DeviceError chacha = DeviceError::remote_pairing(RemotePairingError::chacha_encryption());
  const DeviceError no_port = DeviceError::unexpected_response("missing port in createListener response");
  const struct {
    const char* name;
    nlohmann::json reply;
    DeviceError error;
    // Stays 0 where the reply could not be opened and becomes 1 where it was opened, however
    // useless its content. The 15 sealed bytes of "shorter than the tag" cannot even hold the 16
    // of the tag. A port given as text, as a fraction or as -1 counts as missing, while 0 and
    // 65536 are read as numbers and refused by range.
    std::uint64_t encryption_sequence;  // after the failure
    bool channel_usable;                // a further request is sent
  } cases[] = {
      {"plain answer",
       {{"plain", {{"response", {{"_1", {{"createListener", {{"port", 1}}}}}}}}}},
       DeviceError::unexpected_response("missing encrypted data in streamEncrypted response"),
       0,
       false},
      {"sealed under the host's key", {{"key", "client"}}, chacha, 0, false},
      {"another nonce", {{"nonce_offset", 1}}, chacha, 0, false},
      {"shorter than the tag", {{"sealed_hex", "000102030405060708090a0b0c0d0e"}}, chacha, 0, false},
      {"no createListener", sealed_reply(R"({"response":{"_1":{}}})"), no_port, 1, true},
      {"port as text", sealed_reply(R"({"response":{"_1":{"createListener":{"port":"80"}}}})"), no_port, 1, true},
      {"port with a fraction", sealed_reply(R"({"response":{"_1":{"createListener":{"port":1.5}}}})"), no_port, 1,
       true},
      {"negative port", sealed_reply(R"({"response":{"_1":{"createListener":{"port":-1}}}})"), no_port, 1, true},
      {"port 0", sealed_reply(R"({"response":{"_1":{"createListener":{"port":0}}}})"),
       DeviceError::unexpected_response("createListener port 0 is outside 1 to 65535"), 1, true},
      {"port above 65535", sealed_reply(R"({"response":{"_1":{"createListener":{"port":65536}}}})"),
       DeviceError::unexpected_response("createListener port 65536 is outside 1 to 65535"), 1, true},
      {"response._0", sealed_reply(R"({"response":{"_0":{"createListener":{"port":1}}}})"),
       DeviceError::unexpected_response("missing response._1 in encrypted response"), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Accessory device(nlohmann::json{{"encrypted_reply", c.reply}});
    auto file = RpPairingFile::generate("tallowick-test");
    Client client = keyed_client(io, device, file);
    // The handshake and pair-verify in keyed_client have already used numbers, so the checks count
    // from here.
    const std::uint64_t sent_before = client.sequence_number();
    auto port = streamtest::run(io, client.create_listener());
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), c.error);
    EXPECT_EQ(client.sequence_number(), sent_before + 1);
    EXPECT_EQ(client.encryption_sequence(), c.encryption_sequence);
    // The device answers a further request in the same way. This separates a bad answer on a
    // working channel from a failure that closes the channel to more requests.
    auto again = streamtest::run(io, client.create_listener());
    ASSERT_FALSE(again.has_value());
    if (c.channel_usable) {
      EXPECT_EQ(again.error(), c.error);  // the same answer to the next request, sealed with the next nonce
      EXPECT_EQ(client.encryption_sequence(), c.encryption_sequence + 1);
    } else {
      EXPECT_EQ(again.error(), DeviceError::session_inactive());  // its nonce may have been spent
      // Refused before sending, so the count is still that of the first request.
      EXPECT_EQ(client.sequence_number(), sent_before + 1);
    }
  }
}

TEST(RemotePairingDevsim, AnOpenedReplyThatIsNotJsonIsAnInternalError) {
  asio::io_context io;
  Accessory device(nlohmann::json{{"encrypted_reply", {{"plaintext", "not json"}}}});
  auto file = RpPairingFile::generate("tallowick-test");
  Client client = keyed_client(io, device, file);
  auto port = streamtest::run(io, client.create_listener());
  ASSERT_FALSE(port.has_value());
  // Only the kind is compared, so the test does not depend on the wording of the message.
  EXPECT_EQ(port.error().kind(), DeviceError::internal_error("").kind());
  // The reply was opened before its text was parsed, so the counter has moved in spite of the
  // error.
  EXPECT_EQ(client.encryption_sequence(), 1u);
}

TEST(RemotePairingDevsim, EncryptedRequestsWaitForAKeyedChannel) {
  asio::io_context io;
  Accessory device;
  Client client = device.connect(io);
  auto refused = streamtest::run(io, client.create_listener());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DeviceError::session_inactive());
  // The refusal comes before anything is sent: no number is used, and the connection can still
  // begin with its handshake.
  EXPECT_EQ(client.sequence_number(), 0u);
}

}  // namespace
