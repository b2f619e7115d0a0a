// The image mounter client against a scripted peer over socket pairs: request key order, reply checks, the upload,
// and the personalised mount with and without a manifest on the device (the signing service is the loopback
// stand-in devsim/tss_server.py).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "quorlet/plist_text.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "support/log_capture.h"
#include "support/plist_keys.h"
#include "support/scoped_env.h"
#include "support/sha384.h"
#include "support/tss_service.h"

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;
using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using quorlet::Result;
using quorlet::services::ImageMounterClient;
using quorlet::services::ImageMounterOpener;

using testsupport::keys;
using testsupport::sha384;

// One device-side mounter: answers each request through `answer`, and after a ReceiveBytes that it acknowledged
// reads the announced number of raw bytes into `uploaded` before answering `after_upload`.
struct FakeMounter {
  // Has to be set before a connection is served, because calling an empty std::function throws. It
  // runs once for each request that is not dropped, in order of arrival, and sees only that
  // request.
  std::function<Dictionary(const Dictionary&)> answer;
  Dictionary after_upload{{"Status", "Complete"}};
  // Filled in arrival order across the whole life of the mounter. A request is recorded before it
  // is dropped or answered, so one that ended in a hang-up still shows up here.
  std::vector<Dictionary> requests;
  // Replaced as a whole by each acknowledged upload and left empty if none was acknowledged, so
  // its size also tells whether the client went on to send the image.
  Data uploaded;
  // Counted when a serve coroutine starts running, so it stays 0 for a mounter that the code under
  // test never opened.
  int connections = 0;
  // A command the peer answers by hanging up.
  std::string drop_on;

  // Reads one request at a time until a read or a send fails, which is how the client closing its
  // end stops the loop. The connection is taken by value so that it lives in the coroutine frame.
  // The mounter itself is reached through this, so it must stay in place until the io_context has
  // finished running.
  asio::awaitable<void> serve(DeviceConnection peer) {
    ++connections;
    for (;;) {
      auto request = co_await peer.read_plist();
      if (!request) co_return;
      requests.push_back(*request);
      // Checked before `answer` is called: the client has sent a whole request and then finds the
      // connection closed where it waits for a reply. That is a transport failure, not an error
      // reported by the device.
      if (const Value* command = request->find("Command"); command && *command == Value(drop_on)) co_return;
      // Kept in a local because `status` below points into it after the reply has been sent.
      const Dictionary reply = answer(*request);
      if (!(co_await peer.send_plist(Value(reply)))) co_return;
      const Value* command = request->find("Command");
      const Value* status = reply.find("Status");
      // Both halves must hold, the command and the scripted acknowledgement. With any other reply
      // the loop goes back to reading plists, which is right only because a client that was
      // refused must not send raw bytes.
      if (command && *command == Value("ReceiveBytes") && status && *status == Value("ReceiveBytesAck")) {
        // The raw bytes carry no length of their own, so the count comes from the request.
        // ImageSize must therefore be present and unsigned, and the read ends exactly where the
        // next plist would begin.
        auto bytes = co_await peer.read_raw(static_cast<std::size_t>(*request->find("ImageSize")->as_u64()));
        if (!bytes) co_return;
        uploaded = std::move(*bytes);
        if (!(co_await peer.send_plist(Value(after_upload)))) co_return;
      }
    }
  }

  // The client end of a fresh connection to this mounter.
  ImageMounterClient connect(asio::io_context& io) {
    // A connected pair of local sockets gives a real stream in both directions with no listener,
    // port or path in the file system.
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    DeviceConnection peer(quorlet::make_unix_socket(std::move(b)), "");
    // The peer only makes progress while the caller runs `io`. With detached, nobody waits for the
    // coroutine or hears of an exception from it, so a test learns about the peer through the
    // recorded fields.
    asio::co_spawn(io, serve(std::move(peer)), asio::detached);
    return ImageMounterClient(DeviceConnection(quorlet::make_unix_socket(std::move(a)), "label"));
  }

  // Gives the order of the conversation in one comparable list. It relies on each recorded request
  // having a text Command.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(*r.find("Command")->as_string());
    return out;
  }
};

// Runs `body` with a client of `mounter`, then closes the client so the peer ends.
template <class T>
T run(FakeMounter& mounter, std::function<asio::awaitable<T>(ImageMounterClient&)> body) {
  asio::io_context io;
  // Starts empty because the value is only known once the coroutine has run, and T then needs no
  // default constructor.
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ImageMounterClient client = mounter.connect(io);
        result = co_await body(client);
        // Closing makes the peer's pending read fail, which ends serve. io.run() returns only when
        // both coroutines are done, so the mounter's fields are final by the time the caller looks
        // at them.
        client.connection().socket->close();
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler carries the exception out of io.run() and into
        // the test, where it is reported as a failure.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // The result is there at this point: if `body` had thrown, io.run() would have thrown too and
  // this line would not be reached.
  return std::move(*result);
}

TEST(ImageMounter, CopyDevices) {
  struct Case {
    const char* name;
    Dictionary reply;
    // No value means the call must fail with `error`; otherwise it is the expected length of the
    // list.
    std::optional<std::size_t> entries;
    std::string error;
  };
  // The second row leaves out Status and puts a plain string in the list, so the client must
  // accept both: only EntryList being an array counts. An error reported by the device comes
  // before that check and keeps its own message.
  const std::vector<Case> cases = {
      {"empty", {{"EntryList", Array{}}, {"Status", "Complete"}}, 0, ""},
      {"one entry of any kind", {{"EntryList", Array{Value("x")}}}, 1, ""},
      {"dictionary",
       {{"EntryList", Dictionary{}}},
       std::nullopt,
       "unexpected response from device: missing EntryList array in CopyDevices response"},
      {"missing",
       {{"Status", "Complete"}},
       std::nullopt,
       "unexpected response from device: missing EntryList array in CopyDevices response"},
      {"device error", {{"Error", "DeviceLocked"}}, std::nullopt, "device locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMounter mounter;
    mounter.answer = [&](const Dictionary&) { return c.reply; };
    // The lambda is no coroutine itself; it returns the client's awaitable, which run() awaits
    // while the client is still alive in its own frame.
    auto list = run<Result<Array>>(mounter, [](ImageMounterClient& client) { return client.copy_devices(); });
    if (c.entries) {
      ASSERT_TRUE(list.has_value()) << list.error().debug();
      EXPECT_EQ(list->size(), *c.entries);
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), c.error);
    }
    ASSERT_EQ(mounter.requests.size(), 1u);
    // Comparing the whole dictionary also proves that no further key was sent.
    EXPECT_EQ(mounter.requests[0], (Dictionary{{"Command", "CopyDevices"}}));
  }
}

TEST(ImageMounter, QueryPersonalizationManifest) {
  // 48 bytes is the length of a SHA-384 digest, the kind of hash the mount sends in this query.
  const Data digest(48, 0x5A);
  struct Case {
    const char* name;
    Dictionary reply;
    std::optional<Data> manifest;
    // Read only in the rows without a manifest. A signature of the wrong type counts as NotFound
    // just like an absent one, while a device error keeps its own kind.
    DeviceErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"data", {{"ImageSignature", Data{1, 2, 3}}}, Data{1, 2, 3}, DeviceErrorKind::NotFound},
      {"text", {{"ImageSignature", "abc"}}, std::nullopt, DeviceErrorKind::NotFound},
      {"missing", {}, std::nullopt, DeviceErrorKind::NotFound},
      {"device error",
       {{"Error", "InternalError"}, {"DetailedError", "nothing"}},
       std::nullopt,
       DeviceErrorKind::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMounter mounter;
    mounter.answer = [&](const Dictionary&) { return c.reply; };
    auto manifest = run<Result<Data>>(mounter, [&](ImageMounterClient& client) {
      return client.query_personalization_manifest("DeveloperDiskImage", digest);
    });
    if (c.manifest) {
      ASSERT_TRUE(manifest.has_value());
      EXPECT_EQ(*manifest, *c.manifest);
    } else {
      ASSERT_FALSE(manifest.has_value());
      EXPECT_EQ(manifest.error().kind(), c.kind);
    }
    const Dictionary& sent = mounter.requests.at(0);
    // The keys are compared as a list, so their order in the request is part of what is checked.
    EXPECT_EQ(keys(sent),
              (std::vector<std::string>{"Command", "PersonalizedImageType", "ImageType", "ImageSignature"}));
    // The one image type argument has to appear under both keys.
    EXPECT_EQ(*sent.find("PersonalizedImageType"), Value("DeveloperDiskImage"));
    EXPECT_EQ(*sent.find("ImageType"), Value("DeveloperDiskImage"));
    EXPECT_EQ(*sent.find("ImageSignature"), Value(digest));
  }
}

TEST(ImageMounter, MountImageRequestAndStatus) {
  // The capture is one instance shared by the tests, so each row clears it first; otherwise lines
  // from an earlier row would be counted.
  auto& log = testsupport::LogCapture::instance();
  struct Case {
    const char* name;
    bool with_extras;
    Dictionary reply;
    // Empty means that the mount must succeed.
    std::string error;
    // True only where the device sent a text Status other than "Complete". A missing or numeric
    // Status has no word to quote, so it fails without a log line.
    bool logs_error;
  };
  // The letter case and trailing blank rows pin down an exact comparison: "complete" and "Complete
  // " are both refused.
  const std::vector<Case> cases = {
      {"bare", false, {{"Status", "Complete"}}, "", false},
      {"with trust cache and info", true, {{"Status", "Complete"}}, "", false},
      {"letter case",
       false,
       {{"Status", "complete"}},
       "unexpected response from device: expected Complete Status in MountImage response",
       true},
      {"trailing blank",
       false,
       {{"Status", "Complete "}},
       "unexpected response from device: expected Complete Status in MountImage response",
       true},
      {"missing", false, {}, "unexpected response from device: missing Status in MountImage response", false},
      {"not text",
       false,
       {{"Status", 1}},
       "unexpected response from device: missing Status in MountImage response",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    FakeMounter mounter;
    mounter.answer = [&](const Dictionary&) { return c.reply; };
    const Data signature{9, 9}, trust_cache{7};
    const Value info(Dictionary{{"k", "v"}});
    auto mounted = run<Result<void>>(mounter, [&](ImageMounterClient& client) {
      // The two optional arguments are given together or not at all. With std::nullopt the keys
      // must be left out of the request, not sent empty, which the key lists below check.
      return c.with_extras ? client.mount_image("Personalized", signature, trust_cache, info)
                           : client.mount_image("Personalized", signature, std::nullopt, std::nullopt);
    });
    if (c.error.empty()) {
      EXPECT_TRUE(mounted.has_value());
    } else {
      ASSERT_FALSE(mounted.has_value());
      EXPECT_EQ(mounted.error().message(), c.error);
    }
    const auto failures = log.matching("Image send failure: ");
    EXPECT_EQ(failures.size(), c.logs_error ? 1u : 0u);
    if (c.logs_error) {
      EXPECT_EQ(failures[0].level, platform::log::Level::Error);
      EXPECT_EQ(failures[0].target, "quorlet::services::mobile_image_mounter");
      // The word is logged in quotes, so the trailing blank row yields "Complete " with its blank
      // still visible.
      EXPECT_EQ(failures[0].message, "Image send failure: \"" + *c.reply.find("Status")->as_string() + "\"");
    }
    const Dictionary& sent = mounter.requests.at(0);
    if (c.with_extras) {
      EXPECT_EQ(keys(sent), (std::vector<std::string>{"Command", "ImageType", "ImageSignature", "ImageTrustCache",
                                                      "ImageInfoPlist"}));
      EXPECT_EQ(*sent.find("ImageTrustCache"), Value(trust_cache));
      EXPECT_EQ(*sent.find("ImageInfoPlist"), info);
    } else {
      EXPECT_EQ(keys(sent), (std::vector<std::string>{"Command", "ImageType", "ImageSignature"}));
    }
  }
}

Data pattern(std::size_t n) {
  Data d(n);
  // The term i * 7 repeats every 256 bytes, so by itself it would make all 65,536-byte pieces
  // alike. Adding i / 65536 shifts each piece by one: byte 0 is 0, byte 65,536 is 1 and byte
  // 131,072 is 2. Pieces that were swapped, repeated or skipped then change the received image.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
  return d;
}

// Uploads `image` to a mounter that acknowledges it, and hands back that mounter.
FakeMounter acknowledged_upload(const Data& image, const Data& signature) {
  FakeMounter mounter;
  // Only the acknowledgement is scripted here; the answer after the bytes is the default
  // `after_upload`, which reports Complete.
  mounter.answer = [](const Dictionary&) { return Dictionary{{"Status", "ReceiveBytesAck"}}; };
  auto uploaded = run<Result<void>>(
      mounter, [&](ImageMounterClient& client) { return client.upload_image("Personalized", image, signature); });
  // EXPECT is used because ASSERT needs a function returning void. The streamed part is evaluated
  // only on failure, so error() is never asked of a successful result.
  EXPECT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  EXPECT_EQ(mounter.uploaded, image);
  // Returning by value is possible because run() has already waited for serve to end, so no
  // coroutine still points at the local mounter.
  return mounter;
}

TEST(ImageMounter, UploadSendsTheImageUnframed) {
  // 3 whole pieces and a short one.
  const Data image = pattern(3 * 65536 + 4608);
  const Data signature{1, 2, 3, 4};
  const FakeMounter mounter = acknowledged_upload(image, signature);
  const Dictionary& sent = mounter.requests.at(0);
  EXPECT_EQ(keys(sent), (std::vector<std::string>{"Command", "ImageType", "ImageSize", "ImageSignature"}));
  EXPECT_EQ(*sent.find("ImageType"), Value("Personalized"));
  // The size is that of the whole image, 3 * 65,536 + 4,608 = 201,216 bytes. The helper has
  // already compared the content, so any framing between the pieces would have shown up there as
  // foreign bytes.
  EXPECT_EQ(sent.find("ImageSize")->as_u64(), image.size());
  EXPECT_EQ(*sent.find("ImageSignature"), Value(signature));
}

TEST(ImageMounter, UploadOfADiskImageGoesOutInTracedPieces) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // 15,733,248 is 240 * 65,536 + 4,608, which ends in a short piece and is long enough to check
  // the numbering well beyond a few pieces.
  const FakeMounter mounter = acknowledged_upload(pattern(15733248), Data{1});
  EXPECT_EQ(*mounter.requests.at(0).find("ImageSize"), Value(std::int64_t{15733248}));

  // 240 pieces of 65,536 bytes and one of 4,608, each announced before it is written.
  std::vector<std::string> pieces;
  for (const auto& e : log.matching("Writing ")) {
    EXPECT_EQ(e.level, platform::log::Level::Trace);
    EXPECT_EQ(e.target, "quorlet");
    pieces.push_back(e.message);
  }
  ASSERT_EQ(pieces.size(), 241u);
  // Pieces are numbered from 0 and the second number is the index of the last one, not the count:
  // 241 lines run from 0/240 to 240/240.
  EXPECT_EQ(pieces.front(), "Writing 0/240");
  EXPECT_EQ(pieces[120], "Writing 120/240");
  EXPECT_EQ(pieces.back(), "Writing 240/240");
  EXPECT_TRUE(
      log.one_event("Sending image bytes", platform::log::Level::Debug, "quorlet::services::mobile_image_mounter"));
}

TEST(ImageMounter, UploadStatusChecks) {
  auto& log = testsupport::LogCapture::instance();
  struct Case {
    const char* name;
    Dictionary ack;
    // Sent only if `ack` was the exact acknowledgement, so the first two rows leave it empty.
    Dictionary after;
    std::string error;
    // The text to look for in the log, or empty if no line is checked. In the row with the huge
    // word it is only the beginning of the line.
    std::string logged;
  };
  // In the huge word row the status is "Fail", a newline, "ed" and 1,048,576 times x. The newline
  // must come out as a question mark and the rest must be cut, or a device could flood the log or
  // forge extra lines in it.
  const std::vector<Case> cases = {
      {"ack missing", {}, {}, "unexpected response from device: missing Status in ReceiveBytes response", ""},
      {"ack wrong",
       {{"Status", "receivebytesack"}},
       {},
       "unexpected response from device: expected ReceiveBytesAck Status in upload response",
       "Received bad response to SendBytes: \"receivebytesack\""},
      {"after wrong",
       {{"Status", "ReceiveBytesAck"}},
       {{"Status", "Failed"}},
       "unexpected response from device: expected Complete Status after image upload",
       "Image send failure: \"Failed\""},
      // A device's word goes into the line bounded and on one line.
      {"after a huge word",
       {{"Status", "ReceiveBytesAck"}},
       {{"Status", "Fail\ned" + std::string(1 << 20, 'x')}},
       "unexpected response from device: expected Complete Status after image upload",
       "Image send failure: \"Fail?edxxx"},
      {"after missing",
       {{"Status", "ReceiveBytesAck"}},
       {{"Other", 1}},
       "unexpected response from device: missing Status after image upload",
       ""},
      {"after error", {{"Status", "ReceiveBytesAck"}}, {{"Error", "DeviceLocked"}}, "device locked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    FakeMounter mounter;
    mounter.answer = [&](const Dictionary&) { return c.ack; };
    mounter.after_upload = c.after;
    const Data image = pattern(1000), signature{1};
    auto uploaded = run<Result<void>>(
        mounter, [&](ImageMounterClient& client) { return client.upload_image("Personalized", image, signature); });
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().message(), c.error);
    // Worked out from the script by the same exact comparison that the mounter uses, so
    // "receivebytesack" does not count as acknowledged.
    const bool acknowledged = c.ack.find("Status") && *c.ack.find("Status") == Value("ReceiveBytesAck");
    // All 1,000 bytes arrive in the rows that fail after the upload, and none in those that fail
    // before it: the client must hold the image back until it has the acknowledgement.
    EXPECT_EQ(mounter.uploaded.size(), acknowledged ? image.size() : 0u);
    if (!c.logged.empty()) {
      const auto lines = log.matching(c.logged);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, platform::log::Level::Error);
      // The bound leaves room for the fixed text and a shortened word, far below the million
      // characters that the device sent.
      EXPECT_LT(lines[0].message.size(), 1200u);
    }
  }
}

TEST(ImageMounter, IdentifiersAndNonce) {
  FakeMounter mounter;
  // One function answers both queries, told apart by Command, since both go over the same
  // connection.
  mounter.answer = [](const Dictionary& request) {
    if (*request.find("Command") == Value("QueryNonce")) return Dictionary{{"PersonalizationNonce", Data{4, 5}}};
    return Dictionary{{"PersonalizationIdentifiers", Dictionary{{"BoardId", 12}}}};
  };
  auto both = run<Result<std::pair<Dictionary, Data>>>(
      mounter, [](ImageMounterClient& client) -> asio::awaitable<Result<std::pair<Dictionary, Data>>> {
        auto ids = co_await client.query_personalization_identifiers();
        auto nonce = co_await client.query_nonce("DeveloperDiskImage");
        // Looked at only after both calls, so the second query is sent even if the first one
        // failed. Either failure becomes a plain not_found, which is enough here because only
        // success is expected.
        if (!ids || !nonce) co_return std::unexpected(quorlet::DeviceError::not_found());
        co_return std::pair{*ids, *nonce};
      });
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, (Dictionary{{"BoardId", 12}}));
  EXPECT_EQ(both->second, (Data{4, 5}));
  EXPECT_EQ(mounter.requests.at(0), (Dictionary{{"Command", "QueryPersonalizationIdentifiers"}}));
  EXPECT_EQ(keys(mounter.requests.at(1)), (std::vector<std::string>{"Command", "PersonalizedImageType"}));
  EXPECT_EQ(*mounter.requests.at(1).find("PersonalizedImageType"), Value("DeveloperDiskImage"));

  FakeMounter wrong;
  // Both keys are present but with the wrong types, text instead of data and an array instead of a
  // dictionary. One answer holding both serves either query.
  wrong.answer = [](const Dictionary&) {
    return Dictionary{{"PersonalizationNonce", "text"}, {"PersonalizationIdentifiers", Array{}}};
  };
  auto errors = run<Result<std::pair<std::string, std::string>>>(
      wrong, [](ImageMounterClient& client) -> asio::awaitable<Result<std::pair<std::string, std::string>>> {
        auto ids = co_await client.query_personalization_identifiers();
        auto nonce = co_await client.query_nonce("DeveloperDiskImage");
        // Always a successful Result: the two error texts are the values under test, and an empty
        // string would mean that a query wrongly passed.
        co_return std::pair{ids ? "" : ids.error().message(), nonce ? "" : nonce.error().message()};
      });
  EXPECT_EQ(errors->first,
            "unexpected response from device: missing PersonalizationIdentifiers dictionary in response");
  EXPECT_EQ(errors->second, "unexpected response from device: missing PersonalizationNonce data in response");
}

// A build manifest whose identity matches board 12, chip 0x8110.
Data build_manifest_bytes() {
  // The ids are hexadecimal text here while the device reports numbers, so a match needs a
  // conversion: "0x0C" is 12. A device with board 13 finds no identity.
  const Dictionary manifest{
      {"BuildIdentities",
       Array{Value(Dictionary{
           {"ApBoardID", "0x0C"},
           {"ApChipID", "0x8110"},
           {"Manifest", Dictionary{{"PersonalizedDMG",
                                    Dictionary{{"Digest", Data{1}}, {"Info", Dictionary{}}, {"Trusted", true}}}}}})}}};
  return *quorlet::plist_to_xml_bytes(Value(manifest));
}

// A device without a stored manifest: the personalisation queries answer, QueryPersonalizationManifest fails.
Dictionary device_without_manifest(const Dictionary& request, const Value& board_id) {
  // The board id is passed as a Value so that a test can also report a negative number or text.
  const std::string command = *request.find("Command")->as_string();
  if (command == "QueryPersonalizationManifest") return {{"Error", "MissingManifest"}};
  if (command == "QueryPersonalizationIdentifiers") {
    return {{"PersonalizationIdentifiers",
             Dictionary{{"BoardId", board_id}, {"ChipID", 0x8110}, {"Ap,ProductType", "iPhone14,2"}}}};
  }
  if (command == "QueryNonce") return {{"PersonalizationNonce", Data{0xAB, 0xCD}}};
  if (command == "ReceiveBytes") return {{"Status", "ReceiveBytesAck"}};
  if (command == "MountImage") return {{"Status", "Complete"}};
  // A command that no test expects gets an error instead of silence, so the client fails at once
  // and does not wait for a reply.
  return {{"Error", "UnknownCommand"}};
}

using testsupport::FakeSigningService;

struct MountRun {
  std::expected<void, ImageMounterClient::MountFailure> result;
  // How often the mount asked for another connection; one is the most that these tests expect.
  int reopened = 0;
};

// A signing service that is never asked listens nowhere: loopback's discard port.
MountRun mount(FakeMounter& first, FakeMounter& second, const Data& image, const Data& trust_cache,
               const Data& manifest, std::string tss_origin = "http://127.0.0.1:9") {
  asio::io_context io;
  // Starts out as a failure, so a mount that never delivers a result cannot pass for a success.
  MountRun out{std::unexpected(ImageMounterClient::MountFailure{quorlet::DeviceError::not_found(), std::nullopt}), 0};
  // The second connection is made only when this is called. The captured references stay valid
  // because io.run() finishes before mount() returns.
  ImageMounterOpener reopen = [&]() -> asio::awaitable<Result<ImageMounterClient>> {
    ++out.reopened;
    co_return second.connect(io);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // There is no close here as there is in run(): the client is moved into the mount, and its
        // end of the socket goes away with it, which lets the peer finish.
        ImageMounterClient client = first.connect(io);
        out.result = co_await ImageMounterClient::mount_personalized(std::move(client), reopen, image, trust_cache,
                                                                     manifest, std::nullopt, 0x1122334455, tss_origin);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

TEST(MountPersonalized, DeviceManifestIsUsedWithoutSigningService) {
  const Data image = pattern(200000), trust_cache(1895, 0x77), stored{0xDE, 0xAD};
  FakeMounter first, second;
  // Overrides the one query and leaves the rest to the shared device, so that only the stored
  // manifest sets this test apart.
  first.answer = [&](const Dictionary& request) {
    if (*request.find("Command") == Value("QueryPersonalizationManifest"))
      return Dictionary{{"ImageSignature", stored}};
    return device_without_manifest(request, Value(12));
  };
  // A build manifest that does not even parse: it is never read on this path.
  const auto outcome = mount(first, second, image, trust_cache, Data{'x'});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().error.debug();
  EXPECT_EQ(outcome.reopened, 0);
  EXPECT_EQ(second.connections, 0);
  EXPECT_EQ(first.commands(), (std::vector<std::string>{"QueryPersonalizationManifest", "ReceiveBytes", "MountImage"}));
  // The device looks up its manifest by the SHA-384 digest of the image. What it returns then
  // takes the place of a fetched ticket as the signature in both the upload and the mount.
  EXPECT_EQ(*first.requests[0].find("ImageSignature"), Value(sha384(image)));
  EXPECT_EQ(*first.requests[1].find("ImageSignature"), Value(stored));
  EXPECT_EQ(*first.requests[1].find("ImageType"), Value("Personalized"));
  EXPECT_EQ(first.uploaded, image);
  // ImageInfoPlist is absent because mount() passes no info dictionary.
  EXPECT_EQ(keys(first.requests[2]),
            (std::vector<std::string>{"Command", "ImageType", "ImageSignature", "ImageTrustCache"}));
  EXPECT_EQ(*first.requests[2].find("ImageSignature"), Value(stored));
  EXPECT_EQ(*first.requests[2].find("ImageTrustCache"), Value(trust_cache));
}

// Each test gets a signing service of its own. The proxy variables are overridden for as long as
// the test runs, since a proxy set in the environment could take the requests meant for loopback.
class MountWithSigning : public testing::Test {
 protected:
  FakeSigningService service;
  testsupport::ScopedEnv no_proxy{"http_proxy", nullptr};
  testsupport::ScopedEnv no_all_proxy{"all_proxy", nullptr};
  testsupport::ScopedEnv no_upper_all_proxy{"ALL_PROXY", nullptr};
};

TEST_F(MountWithSigning, NoManifestOnDeviceFetchesTicketOnSecondConnection) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const Data image = pattern(70000), trust_cache{1, 2, 3};
  FakeMounter first, second;
  first.answer = [](const Dictionary& r) { return device_without_manifest(r, Value(12)); };
  second.answer = first.answer;
  const auto outcome = mount(first, second, image, trust_cache, build_manifest_bytes(), service.url());
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().error.debug();
  EXPECT_EQ(outcome.reopened, 1);
  // After the failed query nothing more is asked on the first connection; the identifiers, the
  // nonce, the upload and the mount all belong to the second.
  EXPECT_EQ(first.commands(), (std::vector<std::string>{"QueryPersonalizationManifest"}));
  EXPECT_EQ(second.commands(),
            (std::vector<std::string>{"QueryPersonalizationIdentifiers", "QueryNonce", "ReceiveBytes", "MountImage"}));
  // The stand-in signs "ticket-for-" + ApNonce.
  Data ticket{'t', 'i', 'c', 'k', 'e', 't', '-', 'f', 'o', 'r', '-', 0xAB, 0xCD};
  // The last two bytes, AB CD, are the nonce that the second device returned to QueryNonce.
  // Finding them in the signature shows that the nonce went through the signing service and came
  // back in the ticket, which then signs both the upload and the mount.
  EXPECT_EQ(*second.requests[2].find("ImageSignature"), Value(ticket));
  EXPECT_EQ(*second.requests[3].find("ImageSignature"), Value(ticket));
  EXPECT_EQ(second.uploaded, image);

  const auto seen = service.next_request();
  EXPECT_TRUE(seen["problems"].empty()) << seen.dump();
  // An array comparison, so the order of the request's keys is checked as well. Ap,ProductType is
  // carried over from the device's identifiers and PersonalizedDMG from the build manifest.
  EXPECT_EQ(seen["keys"], nlohmann::json::parse(R"(["@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType",
      "@ApImg4Ticket", "@BBTicket", "ApBoardID", "ApChipID", "ApECID", "ApProductionMode", "ApSecurityDomain",
      "ApSecurityMode", "UID_MODE", "ApNonce", "SepNonce", "PersonalizedDMG"])"));
  const auto fetched = log.matching("Device didn't contain a manifest: ");
  ASSERT_EQ(fetched.size(), 1u);
  // MissingManifest is not an error name that the client has a kind for, so the debug form shows
  // it as UnknownErrorType.
  EXPECT_NE(fetched[0].message.find("UnknownErrorType"), std::string::npos) << fetched[0].message;
  EXPECT_TRUE(fetched[0].message.ends_with(", fetching from TSS"));
}

TEST_F(MountWithSigning, DroppedManifestQueryFallsBackToASecondConnection) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const Data image = pattern(1000);
  FakeMounter first, second;
  first.answer = [](const Dictionary& r) { return device_without_manifest(r, Value(12)); };
  // The query is recorded and then the peer hangs up, so the client gets no answer at all. The
  // mount must treat this like a refusal and carry on over a new connection.
  first.drop_on = "QueryPersonalizationManifest";
  second.answer = first.answer;
  const auto outcome = mount(first, second, image, Data{1}, build_manifest_bytes(), service.url());
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().error.debug();
  EXPECT_EQ(outcome.reopened, 1);
  EXPECT_EQ(second.commands(),
            (std::vector<std::string>{"QueryPersonalizationIdentifiers", "QueryNonce", "ReceiveBytes", "MountImage"}));
  EXPECT_EQ(second.uploaded, image);

  // The mount's own DEBUG lines, in order.
  std::vector<std::string> lines;
  for (const auto& e : log.events()) {
    // The upload's own "Sending image bytes" line has the same target and level, so it is filtered
    // out by its text.
    if (e.target == "quorlet::services::mobile_image_mounter" && e.level == platform::log::Level::Debug &&
        e.message != "Sending image bytes") {
      lines.push_back(e.message);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("Device didn't contain a manifest: Socket")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", fetching from TSS")) << lines[0];
  EXPECT_EQ(lines[1], "Uploading image");
  EXPECT_EQ(lines[2], "Mounting image");
  EXPECT_TRUE(service.next_request()["problems"].empty());
}

TEST_F(MountWithSigning, FailuresAfterTheManifestQuery) {
  struct Case {
    const char* name;
    Value board_id;
    Data build_manifest;
    std::string error;
    // Shows how far the mount got before it failed. An unreadable build manifest stops it before
    // any command, a bad BoardId before the nonce is asked for, and a missing identity only after
    // both queries.
    std::vector<std::string> second_commands;
    bool reaches_service;
  };
  const std::vector<Case> cases = {
      {"negative BoardId",
       Value(std::int64_t{-1}),
       build_manifest_bytes(),
       "unexpected response from device: BoardId is not an unsigned integer",
       {"QueryPersonalizationIdentifiers"},
       false},
      {"text BoardId",
       Value("12"),
       build_manifest_bytes(),
       "unexpected response from device: missing BoardId in personalization identifiers",
       {"QueryPersonalizationIdentifiers"},
       false},
      {"build manifest not a plist", Value(12), Data{'n', 'o'}, "io on plist", {}, false},
      {"build manifest an array", Value(12), *quorlet::plist_to_xml_bytes(Value(Array{})), "io on plist", {}, false},
      {"no matching identity",
       Value(13),
       build_manifest_bytes(),
       "bad build manifest",
       {"QueryPersonalizationIdentifiers", "QueryNonce"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMounter first, second;
    first.answer = [&](const Dictionary& r) { return device_without_manifest(r, c.board_id); };
    second.answer = first.answer;
    const auto outcome = mount(first, second, pattern(10), Data{1}, c.build_manifest, service.url());
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().error.message(), c.error);
    // The device's answer goes with it: it is why the way round was taken.
    ASSERT_TRUE(outcome.result.error().manifest_refusal.has_value());
    // The device's original word is kept, although the client has no kind of its own for it.
    EXPECT_EQ(outcome.result.error().manifest_refusal->text(), "MissingManifest");
    EXPECT_EQ(outcome.reopened, 1);
    EXPECT_EQ(second.commands(), c.second_commands);
  }
  // Checked once after all rows, since each of them must fail before a ticket is requested. The
  // short wait gives a stray request time to arrive; null means that none did.
  EXPECT_TRUE(service.next_request(std::chrono::milliseconds(200)).is_null());
}

TEST_F(MountWithSigning, SignedAnswerThatIsNotADictionary) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // Used in place of the fixture's service, which stays idle here.
  FakeSigningService array_service("array", "c0ffee");
  FakeMounter first, second;
  first.answer = [](const Dictionary& r) { return device_without_manifest(r, Value(12)); };
  second.answer = first.answer;
  const auto outcome = mount(first, second, pattern(10), Data{1}, build_manifest_bytes(), array_service.url());
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().error.message(),
            "unexpected response from device: TSS response is not a dictionary");
  // No ticket was obtained, so the device's refusal still explains why the signing service was
  // asked and travels with the error.
  EXPECT_TRUE(outcome.result.error().manifest_refusal.has_value());
  // The list ends at the nonce: without a usable ticket no image bytes may be sent.
  EXPECT_EQ(second.commands(), (std::vector<std::string>{"QueryPersonalizationIdentifiers", "QueryNonce"}));
  EXPECT_TRUE(log.one_event("Apple returned a non-dictionary plist", platform::log::Level::Warn,
                            "quorlet::services::mobile_image_mounter"));
  EXPECT_TRUE(array_service.next_request()["problems"].empty());
}

TEST_F(MountWithSigning, MountErrorAfterUploadEndsTheMount) {
  FakeMounter first, second;
  // Both devices share this answer, but only the second ever receives MountImage, because the
  // first is left after its manifest query.
  first.answer = [](const Dictionary& r) {
    if (*r.find("Command") == Value("MountImage"))
      return Dictionary{{"Error", "InternalError"}, {"DetailedError", "x"}};
    return device_without_manifest(r, Value(12));
  };
  second.answer = first.answer;
  const Data image = pattern(5000);
  const auto outcome = mount(first, second, image, Data{1}, build_manifest_bytes(), service.url());
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().error.kind(), DeviceErrorKind::InternalError);
  // A failure after the manifest was had stands alone.
  EXPECT_FALSE(outcome.result.error().manifest_refusal.has_value());
  // The whole image had arrived before the mount was refused, so the failure belongs to the last
  // step alone.
  EXPECT_EQ(second.uploaded, image);
  // Nothing follows the refused command: the mount is neither tried again nor moved to another
  // connection.
  EXPECT_EQ(second.commands().back(), "MountImage");
}

}  // namespace
