// The control channel over RemoteXPC: the envelopes the host's transport writes and reads (against a scripted
// peer), and the control-channel client against devsim's untrusted tunnel service on loopback TCP (written apart
// from ours, over python3-h2): the trust prompt accepted, declined and kept open, pair-verify with the file it
// gives, a device that cannot prove its identity, and one whose own first message comes late (through a relay).
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <asio/ip/address_v4.hpp>

#include "quorlet/remote_pairing/remote_pairing.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/rp_devsim_peer.h"
#include "support/scripted_socket.h"
#include "support/subprocess.h"

namespace {

using namespace quorlet::remote_pairing;
using namespace quorlet::xpc;
using quorlet::DeviceError;
using Client = RemotePairingClient<RemoteXpcPairingSocket>;
using Bytes = std::vector<std::uint8_t>;

// The DATA payloads a client wrote on stream 1, as XPC messages.
std::vector<XPCMessage> sent_messages(const Bytes& written) {
  // Walks the written bytes frame by frame. The preface is not a frame and has to be cut off
  // first, so `written` must still begin with it. Each step moves on by the frame's full size, and
  // the bytes have to end on a frame boundary.
  std::vector<XPCMessage> out;
  std::span<const std::uint8_t> bytes(written);
  bytes = bytes.subspan(http2::kConnectionPreface.size());
  while (!bytes.empty()) {
    auto read = http2::Frame::deserialize(bytes);
    const auto* data = std::get_if<http2::DataFrame>(&(*read)->frame.value);
    // DATA on another stream and frames of other kinds are stepped over, so the indexes in the
    // result count messages on the root stream alone.
    if (data && data->stream_id == kRootStream) out.push_back(*XPCMessage::decode(data->payload));
    bytes = bytes.subspan((*read)->size);
  }
  return out;
}

// One call makes one whole message in one DATA frame on the root stream, with message id 1.
// Without a body the message consists of its flags and header only.
Bytes data_frame(std::uint32_t flags, std::optional<XPCObject> body) {
  return http2::DataFrame{XPCMessage::encode({flags, std::nullopt, std::move(body)}, 1), kRootStream}.serialize();
}

// `io` is declared first so that it is destroyed last, after the client whose socket uses its
// executor. The peer's state is shared with that socket, so a test can still queue reads and look
// at writes after the socket has moved into the client.
struct Scripted {
  asio::io_context io;
  std::shared_ptr<testsupport::ScriptedSocketState> peer = std::make_shared<testsupport::ScriptedSocketState>();
  std::optional<Client> client;

  // `Taken` means that the service's own first message is already dealt with, so the first message
  // with content is read as an answer. `Owed` lets the socket pass over one such message.
  explicit Scripted(RemoteXpcPairingSocket::FirstMessage first = RemoteXpcPairingSocket::FirstMessage::Taken) {
    auto connection = streamtest::run(
        io, RemoteXpcClient::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer)));
    // Opened as every caller does; `written` keeps only the preface before what a test sends.
    if (!streamtest::run(io, connection->open_channels())) throw std::runtime_error("set-up failed");
    // Cutting back to the preface, and not to nothing, matters: `sent_messages` skips that many
    // bytes before it reads the first frame.
    peer->written.resize(http2::kConnectionPreface.size());
    client.emplace(RemoteXpcPairingSocket(std::move(*connection), first), "tallowick-test");
  }
};

TEST(RemoteXpcPairingSocket, TheHandshakeRequestEnvelope) {
  Scripted s;
  // Sent through the socket and past the client, with a number the client would not choose at this
  // point, so the two sources of numbers can be told apart below.
  ASSERT_TRUE(streamtest::run(s.io, s.client->socket().send_plain(platform::plist::Value("x"), 7)));
  // The answer is queued before the call, because the scripted peer does not react to what is
  // written; it only plays back its list.
  s.peer->reads.push_back(data_frame(0x10101, XPCObject(XPCDictionary{{"value", "answer"}})));
  // The request goes out before the answer is judged, so it can be inspected although the call
  // itself fails.
  auto answer = streamtest::run(s.io, s.client->attempt_pair_verify());
  ASSERT_FALSE(answer.has_value());  // a text value carries no handshake

  const auto messages = sent_messages(s.peer->written);
  ASSERT_EQ(messages.size(), 2u);
  // The number types are spelled out because XPC keeps signed and unsigned integers apart: the
  // protocol version goes out as signed, and the sequence number in the envelope as unsigned.
  const XPCObject handshake(XPCDictionary{
      {"request",
       XPCDictionary{
           {"_0", XPCDictionary{
                      {"handshake",
                       XPCDictionary{{"_0", XPCDictionary{{"hostOptions", XPCDictionary{{"attemptPairVerify", true}}},
                                                          {"wireProtocolVersion", std::int64_t{19}}}}}}}}}}});
  const XPCObject expected(
      XPCDictionary{{"mangledTypeName", "RemotePairing.ControlChannelMessageEnvelope"},
                    {"value", XPCDictionary{{"message", XPCDictionary{{"plain", XPCDictionary{{"_0", handshake}}}}},
                                            {"originatedBy", "host"},
                                            {"sequenceNumber", std::uint64_t{0}}}}});
  // 0x10101 is 0x101 with the bit 0x10000 added, the bit that marks a message wanting an answer.
  EXPECT_EQ(messages[1].flags, 0x00010101u);
  // Still 1 although this is the second message, so sending alone does not raise the id.
  EXPECT_EQ(messages[1].message_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(messages[1].message, expected) << messages[1].message->debug();
  // The socket keeps no counter: the number given is the number sent.
  const auto* first = messages[0].message->as<XPCDictionary>()->find("value")->as<XPCDictionary>();
  EXPECT_EQ(*first->find("sequenceNumber"), XPCObject(std::uint64_t{7}));
  // One request went out through the client, and it counts even though its answer was unusable.
  // The message numbered 7 left no trace here.
  EXPECT_EQ(s.client->sequence_number(), 1u);
}

TEST(RemoteXpcPairingSocket, ReceivedBodies) {
  const XPCObject plain_5(XPCDictionary{{"message", XPCDictionary{{"plain", XPCDictionary{{"_0", std::int64_t{5}}}}}}});
  // The reader follows value, message, plain and _0. Where the path breaks off after `value`, it
  // returns the whole of `value` instead of failing; only a missing `value`, or a body that is no
  // dictionary, is an error. The type name plays no part in the outcome.
  const struct {
    const char* name;
    XPCObject body;
    quorlet::Result<platform::plist::Value> want;
  } cases[] = {
      {"plain body under another type name",
       XPCObject(XPCDictionary{{"mangledTypeName", "Something.Else"}, {"value", plain_5}}), platform::plist::Value(5)},
      {"value without a message", XPCObject(XPCDictionary{{"value", "text"}}), platform::plist::Value("text")},
      {"message without plain",
       XPCObject(XPCDictionary{{"value", XPCDictionary{{"message", XPCDictionary{{"streamEncrypted", "x"}}}}}}),
       platform::plist::Value(
           platform::plist::Dictionary{{"message", platform::plist::Dictionary{{"streamEncrypted", "x"}}}})},
      {"no value", XPCObject(XPCDictionary{{"mangledTypeName", "x"}}),
       std::unexpected(DeviceError::unexpected_response("missing value field in RemoteXPC message"))},
      {"not a dictionary", XPCObject("value"),
       std::unexpected(DeviceError::unexpected_response("missing value field in RemoteXPC message"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so messages left unread by one cannot reach the next.
    Scripted s;
    // The device's own set-up messages come first and are passed over.
    s.peer->reads.push_back(data_frame(0x1, XPCObject(XPCDictionary{})));
    s.peer->reads.push_back(data_frame(0x201, std::nullopt));
    s.peer->reads.push_back(data_frame(0x10101, c.body));
    EXPECT_EQ(streamtest::run(s.io, s.client->socket().recv_plain()), c.want);
  }
}

TEST(RemoteXpcPairingSocket, AServicesFirstMessageThatComesLateIsPassedOverOnce) {
  using FirstMessage = RemoteXpcPairingSocket::FirstMessage;
  // The two flags differ by the bit 0x20000, the mark of an answer.
  constexpr std::uint32_t kSent = 0x101;      // what a service sends of its own accord
  constexpr std::uint32_t kAnswer = 0x20101;  // an answer to a message that wanted one
  // It has no `value`, so a read that does not pass it over ends in `missing_value`. That makes
  // the two outcomes easy to tell apart in the cases below.
  const XPCObject greeting(XPCDictionary{{"MessageType", "ServiceReady"}, {"UniqueDeviceID", "0000"}});
  const XPCObject answer(XPCDictionary{
      {"mangledTypeName", "RemotePairing.ControlChannelMessageEnvelope"},
      {"value", XPCDictionary{{"message", XPCDictionary{{"plain", XPCDictionary{{"_0", std::int64_t{5}}}}}}}}});
  // Lacks `value` just as the greeting does, but carries the envelope's type name and is sent with
  // the answer flag, so it has to be reported as a broken answer and not passed over.
  const XPCObject malformed(XPCDictionary{{"mangledTypeName", "RemotePairing.ControlChannelMessageEnvelope"}});
  const auto missing_value =
      std::unexpected(DeviceError::unexpected_response("missing value field in RemoteXPC message"));
  struct Sent {
    std::uint32_t flags;
    XPCObject body;
  };
  // With the greeting first and then the answer, `Owed` yields 5 and `Taken` fails on the
  // greeting, although a good answer follows. The flag alone does not decide: an envelope sent as
  // `kSent` is still the answer. The allowance covers one message, so a second greeting is an
  // error.
  const struct {
    const char* name;
    FirstMessage first;
    std::vector<Sent> sent;
    quorlet::Result<platform::plist::Value> want;
  } cases[] = {
      {"owed, then it comes before the answer",
       FirstMessage::Owed,
       {{kSent, greeting}, {kAnswer, answer}},
       platform::plist::Value(5)},
      {"owed and never comes", FirstMessage::Owed, {{kAnswer, answer}}, platform::plist::Value(5)},
      {"owed, an answer without a value", FirstMessage::Owed, {{kAnswer, malformed}, {kAnswer, answer}}, missing_value},
      {"owed, an envelope not marked as an answer is one",
       FirstMessage::Owed,
       {{kSent, answer}},
       platform::plist::Value(5)},
      {"owed, only the first message can be it",
       FirstMessage::Owed,
       {{kSent, greeting}, {kSent, greeting}},
       missing_value},
      {"taken, a message without a value", FirstMessage::Taken, {{kSent, greeting}, {kAnswer, answer}}, missing_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.first);
    // The message without a body comes first in each case and must not use up the allowance; if it
    // did, the greeting behind it would be taken for the answer.
    s.peer->reads.push_back(data_frame(0x201, std::nullopt));
    for (const auto& sent : c.sent) s.peer->reads.push_back(data_frame(sent.flags, sent.body));
    EXPECT_EQ(streamtest::run(s.io, s.client->socket().recv_plain()), c.want);
  }
  // The next read after the one that passed the late message over is an answer like any other.
  Scripted s(FirstMessage::Owed);
  // The first read takes two of these three messages, passing over the greeting and returning 5.
  // The second read meets the last greeting with nothing owed any more and fails.
  s.peer->reads.push_back(data_frame(kSent, greeting));
  s.peer->reads.push_back(data_frame(kAnswer, answer));
  s.peer->reads.push_back(data_frame(kSent, greeting));
  EXPECT_EQ(streamtest::run(s.io, s.client->socket().recv_plain()), platform::plist::Value(5));
  EXPECT_EQ(streamtest::run(s.io, s.client->socket().recv_plain()), missing_value);
}

TEST(RemoteXpcPairingSocket, BytesAreXpcData) {
  auto& log = testsupport::LogCapture::instance();
  Scripted s;
  const auto& socket = s.client->socket();
  const Bytes bytes = {0, 1, 2, 3};
  // Over RemoteXPC, bytes travel as a data value in both directions. A text is turned down on
  // reading, even one that looks like encoded bytes.
  EXPECT_EQ(socket.serialize_bytes(bytes), platform::plist::Value(platform::plist::Data(bytes)));
  EXPECT_EQ(socket.deserialize_bytes(platform::plist::Value(platform::plist::Data(bytes))), bytes);
  // The capture is shared by the whole process, so earlier lines have to go before exactly one
  // warning can be expected.
  log.clear();
  EXPECT_EQ(socket.deserialize_bytes(platform::plist::Value("AAECAw==")), std::nullopt);
  const auto warnings = log.matching("Non-data passed to rppairingsocket::deserialize_bytes for RemoteXPC provider");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "quorlet::remote_pairing::socket");
  // A body without an XPC form is refused before anything is written.
  const std::size_t written = s.peer->written.size();
  EXPECT_FALSE(streamtest::run(s.io, s.client->socket().send_plain(platform::plist::Value(platform::plist::Uid{1}), 0))
                   .has_value());
  EXPECT_EQ(s.peer->written.size(), written);
}

// devsim's untrusted tunnel service on its own, on loopback.
class TunnelService : public testsupport::RpDevsimPeer {
 public:
  // Port 0 lets the system pick a free one, so tests running side by side do not collide; `port()`
  // gives the number chosen. `config` sets how the service behaves for its whole life, over all of
  // its connections.
  explicit TunnelService(const nlohmann::json& config = nlohmann::json::object())
      : RpDevsimPeer({TALLOWICK_SOURCE_DIR "/devsim/rp_xpc.py", "--listen", "127.0.0.1:0"}, config) {}

  // Each call opens a new connection to the same running service, so a pairing made over one
  // connection is known in the next.
  Client connect(asio::io_context& io) { return connect(io, port()); }

  // Through whatever listens at `at` on loopback, with the service's first message as `first` says.
  static Client connect(asio::io_context& io, std::uint16_t at,
                        RemoteXpcPairingSocket::FirstMessage first = RemoteXpcPairingSocket::FirstMessage::Taken) {
    asio::ip::tcp::socket socket(io);
    // A plain blocking connect that throws on failure, done before any coroutine runs.
    socket.connect({asio::ip::address_v4::loopback(), at});
    auto connection = streamtest::run(io, RemoteXpcClient::create(quorlet::make_tcp_socket(std::move(socket))));
    // The order of the two tests matters: when `create` has failed there is no connection to open
    // channels on. The channels have to be open before the pairing socket takes the connection
    // over.
    if (!connection || !streamtest::run(io, connection->open_channels()))
      throw std::runtime_error("RemoteXPC set-up failed");
    return Client(RemoteXpcPairingSocket(std::move(*connection), first), "tallowick-test");
  }
};

// Puts a service's own first message in front of the service's first answer, on every connection it relays.
class LateFirstMessageRelay {
 public:
  explicit LateFirstMessageRelay(std::uint16_t target)
      : process_({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/tests/quorlet/xpc_first_message_relay.py",
                  std::to_string(target)}) {
    // Waits for the relay's first line, which tells that it is listening and where. "PORT 50123"
    // gives 50123 after the five leading characters are dropped. On anything else the relay's
    // output goes into the exception, so that a failed start explains itself.
    auto line = process_.read_line();
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("no relay: " + process_.output());
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }
  std::uint16_t port() const { return port_; }

 private:
  testsupport::Subprocess process_;
  std::uint16_t port_ = 0;
};

// A prompt that counts its calls and gives an empty code. The lambda refers to the caller's own
// counter, which therefore has to outlive the prompt; returning from this function does no harm to
// it.
CodePrompt no_prompt(int& calls) {
  return [&calls]() -> asio::awaitable<std::string> {
    ++calls;
    co_return std::string();
  };
}

TEST(RemotePairingOverXpc, TrustedPairingThenVerifyInANewConnection) {
  asio::io_context io;
  // `trust` scripts the person at the device: how long the prompt stays open, and what is chosen
  // in the end.
  TunnelService device(nlohmann::json{{"trust", {{"pending", 1}, {"result", "accept"}}}});
  auto file = RpPairingFile::generate("tallowick-test");
  int prompts = 0;
  {
    // The inner scope ends the first connection before the second begins, so the verification
    // below cannot lean on anything but the file and what the service remembers.
    Client client = device.connect(io);
    // The handshake has to come first on a connection; `pair_verify` and `pair` build on it.
    ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
    // The file is new and the device does not know it, so verification fails. Pairing then goes on
    // over the same connection, which shows that a failed verification leaves it usable.
    EXPECT_FALSE(streamtest::run(io, client.pair_verify(file)).has_value());
    const auto started = std::chrono::steady_clock::now();
    auto paired = streamtest::run(io, client.pair(file, no_prompt(prompts)));
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    // Only a lower bound is tested, set a little under the time the prompt is held open, so a slow
    // machine cannot make it fail.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));  // the prompt stayed open
    // Consent is given on the device in this kind of pairing, so the host never has to ask for a
    // code.
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(file.alt_irk(), device.alt_irk());
    EXPECT_EQ(device.event()["paired"]["identifier"], file.identifier());
  }
  Client client = device.connect(io);
  ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
  auto verified = streamtest::run(io, client.pair_verify(file));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(device.event()["verified"], file.identifier());
  // One for the handshake and two for pair-verify, M1 and M3.
  EXPECT_EQ(client.sequence_number(), 3u);
}

// A service that sends its first message only once the host has given up waiting for it and spoken: a host that
// still owes that message passes it over and pairs; one that took it already reads it as the answer and fails.
TEST(RemotePairingOverXpc, AFirstMessageInFrontOfTheFirstAnswerIsPassedOverWhileItIsOwed) {
  using FirstMessage = RemoteXpcPairingSocket::FirstMessage;
  asio::io_context io;
  TunnelService device(nlohmann::json{{"trust", {{"pending", 0}, {"result", "accept"}}}});
  // Needs the service's port, so it is made after the service; being declared later, it is also
  // destroyed first.
  LateFirstMessageRelay relay(device.port());
  {
    Client client = TunnelService::connect(io, relay.port(), FirstMessage::Owed);
    auto file = RpPairingFile::generate("tallowick-test");
    int prompts = 0;
    // Called on a fresh connection without a handshake before it, so `verify_or_pair` makes its
    // own, and the late message arrives in front of that handshake's answer.
    auto paired = streamtest::run(io, client.verify_or_pair(file, no_prompt(prompts)));
    ASSERT_TRUE(paired.has_value()) << paired.error().debug();
    EXPECT_EQ(file.alt_irk(), device.alt_irk());
  }
  // The same relay and service as before, with only the host's expectation changed, so the
  // different outcome comes from that alone.
  Client client = TunnelService::connect(io, relay.port(), FirstMessage::Taken);
  auto handshake = streamtest::run(io, client.attempt_pair_verify());
  ASSERT_FALSE(handshake.has_value());
  // The late message has no `value`, and read as the answer it gives just this error.
  EXPECT_EQ(handshake.error(), DeviceError::unexpected_response("missing value field in RemoteXPC message"));
}

TEST(RemotePairingOverXpc, ADeclinedTrustPromptIsTheDevicesRejection) {
  asio::io_context io;
  // Any text other than "accept" used here stands for a refusal, and it has to come back word for
  // word as the reason in the error.
  TunnelService device(nlohmann::json{{"trust", {{"pending", 0}, {"result", "UserDeniedPairing"}}}});
  auto file = RpPairingFile::generate("tallowick-test");
  Client client = device.connect(io);
  int prompts = 0;
  auto paired = streamtest::run(io, client.verify_or_pair(file, no_prompt(prompts)));
  ASSERT_FALSE(paired.has_value());
  EXPECT_EQ(paired.error(), DeviceError::remote_pairing(RemotePairingError::pairing_rejected("UserDeniedPairing")));
  // The attempt ended before the device gave its key, so the file has to look as it did when it
  // was generated.
  EXPECT_FALSE(file.alt_irk().has_value());
}

// A forged identity proof in M2 fails pair-verify; an M4 without items, after a good proof, is acceptance.
TEST(RemotePairingOverXpc, PairVerifyTrustsTheProofInM2AndNotTheStateOfM4) {
  // Each `fault` is a switch in the service's configuration, on from its start. The first
  // connection therefore has to pair in spite of it, and the effect is looked for in the second.
  const struct {
    const char* fault;
    bool verifies;
  } cases[] = {{"forge_verify_identity", false}, {"empty_m4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    asio::io_context io;
    TunnelService device(nlohmann::json{{c.fault, true}});
    auto file = RpPairingFile::generate("tallowick-test");
    int prompts = 0;
    {
      Client client = device.connect(io);
      // The file is new, so this call ends in a pairing, which fills the file for the verification
      // that follows.
      ASSERT_TRUE(streamtest::run(io, client.verify_or_pair(file, no_prompt(prompts))).has_value());
    }
    Client client = device.connect(io);
    ASSERT_TRUE(streamtest::run(io, client.attempt_pair_verify()).has_value());
    auto verified = streamtest::run(io, client.pair_verify(file));
    if (c.verifies) {
      // An empty M4 brings no state to read, and the result is still success, because the device
      // had already proved itself in M2.
      EXPECT_TRUE(verified.has_value()) << verified.error().debug();
    } else {
      ASSERT_FALSE(verified.has_value());
      // The exact error matters: a forged proof is reported as a failed verification, and not as a
      // broken message or a lost connection.
      EXPECT_EQ(verified.error(), DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
    }
  }
}

}  // namespace
