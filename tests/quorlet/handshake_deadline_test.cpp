// Each handshake that opens a road to a device ends with Timeout at its own deadline when the device accepts the
// connection and then says nothing, begins its answer and stops, or sends a byte now and then for ever: the deadline
// covers the whole step, not each read. The step then lets its connection go. A pair-verify left unanswered ends the
// pairing there, on a connection that can no longer carry pair-setup.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quorlet/connection.h"
#include "quorlet/remote_pairing/host_info.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/responder.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "quorlet/services/rsd.h"
#include "quorlet/tunnel.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using quorlet::DeviceErrorKind;
using quorlet::DeviceSocketPtr;
using quorlet::Result;

// Drops the value of a successful result and passes an error on, so steps that return different
// types fit the one signature of Step::run.
template <class T>
Result<void> outcome(Result<T> result) {
  if (!result) return error_of(result);
  return {};
}

// One row of the parameter table: a handshake, the deadline it must keep, and the bytes that make
// it wait for more.
struct Step {
  const char* name;
  Clock::duration deadline;
  // The first bytes of an answer: a header that announces more than ever follows.
  Bytes answer_start;
  // The step over the host's end of the connection, which it owns.
  std::function<asio::awaitable<Result<void>>(DeviceSocketPtr)> run;
};

// How far the device gets: no byte at all, answer_start alone, or answer_start followed by single
// bytes for as long as the host stays.
enum class Fault { Silent, StopsAfterTheHeader, TricklesForEver };

// The device's end: takes whatever the host writes and answers as the fault says, until the host lets go.
class Device {
 public:
  Device(asio::local::stream_protocol::socket socket, Fault fault, Bytes answer_start)
      : socket_(std::move(socket)), fault_(fault), answer_start_(std::move(answer_start)) {}

  // Reads and answers side by side on the same executor. The reading keeps the host's writes from
  // blocking and is also how the device learns that the host has closed, since the read then
  // fails. The detached answer() uses this object's members, so the Device must stay in place
  // while the context runs.
  asio::awaitable<void> serve() {
    asio::co_spawn(socket_.get_executor(), answer(), asio::detached);
    Bytes buffer(4096);
    for (;;) {
      std::error_code ec;
      co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    released = Clock::now();
    gone_ = true;
  }

  // Empty while the host still holds its end; set when the device's read first fails.
  std::optional<Clock::time_point> released;

 private:
  // For the trickling fault, a byte follows every 200 ms after the header. A limit that started
  // anew with each read would never run out, so only a deadline over the whole step can end it.
  asio::awaitable<void> answer() {
    std::error_code ec;
    if (fault_ == Fault::Silent) co_return;
    co_await asio::async_write(socket_, asio::buffer(answer_start_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || fault_ == Fault::StopsAfterTheHeader) co_return;
    asio::steady_timer pause(socket_.get_executor());
    const std::uint8_t byte = ' ';
    // Once serve() has seen the host leave, the loop stops after the current pause at the latest;
    // a failed write stops it too.
    while (!gone_) {
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket_, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::local::stream_protocol::socket socket_;
  Fault fault_;
  Bytes answer_start_;
  bool gone_ = false;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One fault's run and its record. An empty result means the step is still running, which the test
// must tell apart from a step that ended with an error.
struct Case {
  Fault fault;
  const char* name;
  std::unique_ptr<Device> device;
  std::optional<Result<void>> result;
  Clock::time_point ended;
};

// Takes the case by reference and fills it in when the step ends, so the case must outlive the
// coroutine. The socket is moved into the step, so nothing here keeps the connection open
// afterwards.
asio::awaitable<void> run_step(const Step& step, Case& c, DeviceSocketPtr socket) {
  c.result = co_await step.run(std::move(socket));
  c.ended = Clock::now();
}

class HandshakeDeadlines : public testing::TestWithParam<Step> {};

TEST_P(HandshakeDeadlines, EndTheStepWithTimeoutWhateverTheDeviceLeavesHalfDone) {
  const Step& step = GetParam();
  asio::io_context io;
  // The array is complete before any coroutine starts and never changes size, so the references
  // held by run_step stay valid.
  std::array<Case, 3> cases{Case{Fault::Silent, "silent", nullptr, std::nullopt, {}},
                            Case{Fault::StopsAfterTheHeader, "stops after the header", nullptr, std::nullopt, {}},
                            Case{Fault::TricklesForEver, "trickles for ever", nullptr, std::nullopt, {}}};
  // All three at once: each waits out the same deadline.
  const auto start = Clock::now();
  for (auto& c : cases) {
    asio::local::stream_protocol::socket host(io), device(io);
    asio::local::connect_pair(host, device);
    c.device = std::make_unique<Device>(std::move(device), c.fault, step.answer_start);
    asio::co_spawn(io, c.device->serve(), asio::detached);
    asio::co_spawn(io, run_step(step, c, quorlet::make_unix_socket(std::move(host))), asio::detached);
  }
  // A step that never ends must fail the checks below and not hang the test, so the wait is capped
  // at 20 s past the deadline.
  const auto give_up = start + step.deadline + 20s;
  const auto all_released = [&] {
    // Both halves are needed: the step must have returned, and the device must have seen the
    // connection close.
    for (const auto& c : cases)
      if (!c.result || !c.device->released) return false;
    return true;
  };
  while (!all_released() && Clock::now() < give_up) io.run_one_for(50ms);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.result.has_value()) << "the step did not end";
    ASSERT_FALSE(*c.result);
    EXPECT_EQ(c.result->error().kind(), DeviceErrorKind::Timeout) << c.result->error().debug();
    // The lower bound rules out a step that fails early for some other reason; the upper one rules
    // out a step whose limit is extended by the trickled bytes.
    EXPECT_GE(c.ended - start, step.deadline);
    EXPECT_LT(c.ended - start, step.deadline + 3s);
    ASSERT_TRUE(c.device->released.has_value()) << "the connection was kept";
    // Measured from the end of the step, so a connection that is closed only much later counts as
    // kept.
    EXPECT_LT(*c.device->released - c.ended, 1s);
  }
}

const std::array<std::uint8_t, 32> kPsk{};

INSTANTIATE_TEST_SUITE_P(
    Roads, HandshakeDeadlines,
    testing::Values(
        // "CDTunnel" and a body of 1000 bytes.
        Step{"CoreDeviceProxyTunnel", quorlet::tunnel::kHandshakeTimeout,
             concat(text(quorlet::tunnel::kMagic), {0x03, 0xE8}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               // The handshake only borrows the stream. The lambda's parameter owns it, so the
               // connection closes when this coroutine is finished.
               co_return outcome(co_await quorlet::tunnel::client_handshake(*socket));
             }},
        // A handshake record of 16,000 bytes.
        Step{"TlsPskTunnel",
             quorlet::remote_pairing::kTlsPskHandshakeTimeout,
             {0x16, 0x03, 0x03, 0x3E, 0x80},
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               // Here the stream is handed over, so the handshake itself must let it go when it
               // fails. The record header announces 0x3E80, that is 62 * 256 + 128 = 16,000 bytes,
               // none of which follow in the silent part of the answer.
               co_return outcome(co_await quorlet::remote_pairing::tls_psk_handshake(std::move(socket), kPsk));
             }},
        // A SETTINGS frame of 16,000 bytes.
        Step{"RsdOverRemoteXpc",
             quorlet::services::kRsdHandshakeTimeout,
             {0x00, 0x3E, 0x80, 0x04, 0x00, 0, 0, 0, 0},
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               // The frame's length is the first three bytes, 00 3E 80, again 16,000; the type,
               // flags and stream number complete the nine-byte header.
               co_return outcome(co_await quorlet::services::RsdHandshake::create(std::move(socket)));
             }},
        // "RPPairing" and a body of 60,000 bytes.
        Step{"RemotePairingClientHandshake", quorlet::kReplyTimeout, concat(text("RPPairing"), {0xEA, 0x60}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               // The client owns the socket and is local to the coroutine, so it goes when the
               // attempt has returned. The length 0xEA60 is 234 * 256 + 96 = 60,000.
               quorlet::remote_pairing::RemotePairingClient<quorlet::remote_pairing::RpPairingSocket> client(
                   quorlet::remote_pairing::RpPairingSocket(std::move(socket), "host"), "tallowick-test");
               co_return outcome(co_await client.attempt_pair_verify());
             }},
        Step{"PairableHostHandshake", quorlet::kReplyTimeout, concat(text("RPPairing"), {0xEA, 0x60}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               // The same half-finished frame is given to the responder's side of the protocol.
               // Its handshake already returns a Result<void>, so outcome is not needed.
               quorlet::remote_pairing::RemotePairingResponder responder(
                   quorlet::remote_pairing::RpPairingSocket(std::move(socket), "device"),
                   quorlet::remote_pairing::HostInfo::make("tallowick-test", "Mac17,7"));
               co_return co_await responder.handshake();
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// A device's frame on the control channel, in its envelope.
Bytes device_frame(platform::plist::Value body) {
  // The encoded frame is taken without a check, so the body passed in must be one that
  // encode_frame accepts.
  return *quorlet::remote_pairing::encode_frame(quorlet::remote_pairing::plain_envelope(std::move(body), "device", 0));
}

// Takes one whole frame and discards its content: the header tells how long the body is, and the
// body must then arrive in full. False means that the stream ended or failed before the frame was
// complete.
asio::awaitable<bool> read_frame(asio::local::stream_protocol::socket& socket) {
  std::array<std::uint8_t, quorlet::remote_pairing::kFrameHeaderSize> header{};
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  Bytes body(quorlet::remote_pairing::frame_body_length(header));
  co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Where the answer to pair-verify breaks off: before its first byte, half-way through, or not at
// all but too late.
enum class VerifyFault { Silent, StopsInsideTheAnswer, AnswersAfterTheDeadline };

// Answers the handshake, takes pair-verify's first message and answers it as the fault says; counts what the host
// sends after it until the host lets go.
struct VerifyDevice {
  VerifyDevice(asio::local::stream_protocol::socket s, VerifyFault f) : socket(std::move(s)), fault(f) {}

  // Follows the order of the conversation: the host's handshake, the reply to it, then the first
  // pair-verify message. Only frames after that one are counted, so the count stays 0 unless the
  // host goes on to send more.
  asio::awaitable<void> serve() {
    using platform::plist::Dictionary;
    const Bytes handshake = device_frame(
        Dictionary{{"response", Dictionary{{"_1", Dictionary{{"handshake", Dictionary{{"_0", Dictionary{}}}}}}}}});
    std::error_code ec;
    if (co_await read_frame(socket)) {
      co_await asio::async_write(socket, asio::buffer(handshake), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && co_await read_frame(socket)) {
        // The answer runs beside the counting loop. Were it awaited here, the late answer would
        // hold up the reading until a second after the host's deadline, and the release would be
        // noticed too late for the test's limit of 1 s.
        asio::co_spawn(socket.get_executor(), answer(), asio::detached);
        while (co_await read_frame(socket)) ++frames_after_verify;
      }
    }
    // This is reached on an early failure as well, so a release alone does not show that
    // pair-verify was sent; answered does.
    released = Clock::now();
  }

  asio::awaitable<void> answer() {
    using platform::plist::Dictionary;
    // The message is built in full for each fault, so the cases differ only in how much of it is
    // sent and when.
    const Bytes m2 = device_frame(Dictionary{
        {"event", Dictionary{{"_0", Dictionary{{"pairingData",
                                                Dictionary{{"_0", Dictionary{{"data", "AAE="},
                                                                             {"kind", "verifyManualPairing"}}}}}}}}}});
    std::error_code ec;
    if (fault == VerifyFault::AnswersAfterTheDeadline) {
      // The timer starts when the first pair-verify message has been read and runs one second
      // longer than the host's reply timeout, so a whole answer comes when the host should already
      // have given up.
      asio::steady_timer late(socket.get_executor(), quorlet::kReplyTimeout + 1s);
      co_await late.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Silent sends 0 bytes, the broken answer half of them (150 of a 301-byte frame), and the late
    // one the whole frame.
    const std::size_t n = fault == VerifyFault::Silent                 ? 0
                          : fault == VerifyFault::StopsInsideTheAnswer ? m2.size() / 2
                                                                       : m2.size();
    // The host may have closed its end by now, so a failed write is expected and its error is
    // ignored.
    co_await asio::async_write(socket, asio::buffer(m2.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    // Says that the answer was tried, not that it reached the host.
    answered = true;
  }

  asio::local::stream_protocol::socket socket;
  VerifyFault fault;
  std::size_t frames_after_verify = 0;
  std::optional<Clock::time_point> released;
  bool answered = false;
};

// Runs the pairing as a host would and records its result and time through references, which must
// outlive the coroutine. The client owns the socket, so the connection is gone at the latest when
// this coroutine ends.
asio::awaitable<void> verify_or_pair(DeviceSocketPtr socket, std::optional<Result<void>>& result,
                                     Clock::time_point& ended) {
  using namespace quorlet::remote_pairing;
  RemotePairingClient<RpPairingSocket> client(RpPairingSocket(std::move(socket), "host"), "tallowick-test");
  auto file = RpPairingFile::generate("tallowick-test");
  // Answers at once, so no case waits for a person should the pairing ever ask for consent.
  CodePrompt consent = []() -> asio::awaitable<std::string> { co_return std::string(kConsentPin); };
  result = co_await client.verify_or_pair(file, std::move(consent));
  ended = Clock::now();
}

TEST(PairVerifyDeadline, EndsThePairingWithTimeoutAndSendsNoPairSetup) {
  asio::io_context io;
  const struct {
    VerifyFault fault;
    const char* name;
  } faults[] = {{VerifyFault::Silent, "silent"},
                {VerifyFault::StopsInsideTheAnswer, "stops inside the answer"},
                {VerifyFault::AnswersAfterTheDeadline, "answers after the deadline"}};
  // The devices are held by pointer because their coroutines use them while the vector still
  // grows; moving the pointers leaves the devices where they are.
  std::vector<std::unique_ptr<VerifyDevice>> devices;
  // Sized before the loop, since each coroutine keeps a reference to its own element and a later
  // reallocation would break it.
  std::vector<std::optional<Result<void>>> results(std::size(faults));
  std::vector<Clock::time_point> ended(std::size(faults));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < std::size(faults); ++i) {
    asio::local::stream_protocol::socket host(io), device(io);
    asio::local::connect_pair(host, device);
    devices.push_back(std::make_unique<VerifyDevice>(std::move(device), faults[i].fault));
    asio::co_spawn(io, devices.back()->serve(), asio::detached);
    asio::co_spawn(io, verify_or_pair(quorlet::make_unix_socket(std::move(host)), results[i], ended[i]),
                   asio::detached);
  }
  // Also waits for answered, so the late case is not judged before its answer has been tried,
  // about a second after the host's timeout.
  const auto done = [&] {
    for (std::size_t i = 0; i < std::size(faults); ++i)
      if (!results[i] || !devices[i]->released || !devices[i]->answered) return false;
    return true;
  };
  // Twice the reply timeout and 10 s more leaves room for the late answer and still ends the loop
  // if a pairing hangs.
  const auto give_up = start + 2 * quorlet::kReplyTimeout + 10s;
  while (!done() && Clock::now() < give_up) io.run_one_for(50ms);

  for (std::size_t i = 0; i < std::size(faults); ++i) {
    SCOPED_TRACE(faults[i].name);
    ASSERT_TRUE(results[i].has_value()) << "the pairing did not end";
    ASSERT_FALSE(*results[i]);
    EXPECT_EQ(results[i]->error().kind(), DeviceErrorKind::Timeout) << results[i]->error().debug();
    // The clock starts before the handshake, which is answered at once, so nearly all of the time
    // is the wait for pair-verify's answer.
    EXPECT_GE(ended[i] - start, quorlet::kReplyTimeout);
    EXPECT_LT(ended[i] - start, quorlet::kReplyTimeout + 3s);
    // A host that took the timeout for a refused pair-verify and went on to pair-setup would send
    // another frame on this connection, and it would be counted here.
    EXPECT_EQ(devices[i]->frames_after_verify, 0u) << "pair-setup was sent";
    ASSERT_TRUE(devices[i]->released.has_value()) << "the connection was kept";
    // The connection must go with the failed pairing, not stay open until the late answer arrives.
    EXPECT_LT(*devices[i]->released - ended[i], 1s);
  }
}

}  // namespace
