// The signing request: key order, the manifest's rules, the answer's parsing, and the POST to a stand-in signing
// service on loopback (devsim/tss_server.py), which checks path, headers and key order on its side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "platform/log/bounded_text.h"
#include "platform/plist/reader.h"
#include "quorlet/plist_text.h"
#include "quorlet/tss.h"
#include "support/log_capture.h"
#include "support/plist_keys.h"
#include "support/scoped_env.h"
#include "support/tss_service.h"

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;
using quorlet::DeviceErrorKind;
using quorlet::TssRequest;

using testsupport::keys;

// Reads a value the test already expects to be a dictionary. as_dict() gives a pointer, null for
// other kinds, so calling this on an absent or differently typed value is a null dereference. The
// reference points into v, which must outlive it.
const Dictionary& dict(const Value& v) { return *v.as_dict(); }

// Two fresh requests are built so that the identifiers can be compared. The key list is checked in
// order, because a request's body keeps its keys in insertion order and all later keys come after
// these three.
TEST(TssRequest, NewRequestHasHeaderKeysAndUpperCaseUuid) {
  TssRequest a, b;
  EXPECT_EQ(keys(a.body()), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID"}));
  EXPECT_EQ(*a.body().find("@HostPlatformInfo")->as_string(), "mac");
  EXPECT_EQ(*a.body().find("@VersionInfo")->as_string(), "libauthinstall-1033.0.2");
  const std::string uuid = *a.body().find("@UUID")->as_string();
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      // Lower-case hex digits fail here. Only 0-9 and A-F pass, so a UUID printed by a formatter
      // with lower-case output would be caught.
      EXPECT_TRUE(std::isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
  }
  // Index 14 opens the third group and holds the version digit, 4 for a random UUID. Index 19
  // opens the fourth group, where the two top bits are fixed at 10, leaving only 8, 9, A or B.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
  EXPECT_NE(uuid, *b.body().find("@UUID")->as_string());
}

// The filter is the three characters "Ap," with the comma, not "Ap" alone. ApChipID fails at the
// third character, "Ap" is too short, and "Ap," passes with nothing after it. The copied keys keep
// their order from the source.
TEST(TssRequest, CopiesOnlyApCommaIdentifiers) {
  TssRequest r;
  r.add_ap_identifiers(Dictionary{{"Ap,ProductType", "iPhone14,2"},
                                  {"ApChipID", std::uint64_t{33056}},
                                  {"Ap", "two bytes"},
                                  {"Ap,", "exactly the prefix"},
                                  {"Ap,Target", "D63AP"}});
  EXPECT_EQ(keys(r.body()), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType",
                                                      "Ap,", "Ap,Target"}));
}

TEST(TssRequest, ParseManifestU64) {
  struct Case {
    Value value;
    std::optional<std::uint64_t> expected;
  };
  // Strings are hexadecimal with or without a prefix, so "1F" and "0x1F" both give 31. Prefixes
  // are stripped repeatedly, which is why "0x0x10" gives 16, while just one plus sign is accepted.
  // Sixteen F digits fill 64 bits; a one followed by sixteen zeros is 2^64 and overflows to no
  // value. Negative integers, booleans and data are refused, not converted.
  const std::vector<Case> cases = {
      {"0x1F", 31},
      {"1F", 31},
      {"0x0x10", 16},
      {"+1f", 31},
      {5, 5},
      {std::uint64_t{~0ull}, ~0ull},
      {"0xFFFFFFFFFFFFFFFF", ~0ull},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"0xZZ", std::nullopt},
      {"10000000000000000", std::nullopt},
      {std::int64_t{-1}, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {true, std::nullopt},
      {Data{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quorlet::pretty_print_plist(c.value));
    EXPECT_EQ(quorlet::parse_manifest_u64(&c.value), c.expected);
  }
  // A null pointer stands for a key that was not found, so a caller can pass the result of a
  // lookup straight in.
  EXPECT_EQ(quorlet::parse_manifest_u64(nullptr), std::nullopt);
}

// Identities are tried in list order and the first match wins. Both forms of the chip number count
// as equal: the string "0x8101" in the first entry and the integer in the second. An element that
// is not a dictionary is passed over without failing the search.
TEST(TssRequest, SelectBuildIdentity) {
  const Dictionary manifest{
      {"BuildIdentities",
       Array{
           "not a dictionary",
           Dictionary{{"ApBoardID", "0x0C"}, {"ApChipID", "0x8101"}, {"Name", "first"}},
           Dictionary{{"ApBoardID", "0x0C"}, {"ApChipID", std::uint64_t{0x8101}}, {"Name", "second"}},
           Dictionary{{"ApBoardID", "0x0E"}, {"Name", "no chip"}},
       }}};
  auto found = quorlet::select_build_identity(manifest, 12, 0x8101);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->find("Name")->as_string(), "first");

  EXPECT_EQ(quorlet::select_build_identity(manifest, 12, 1).error().kind(), DeviceErrorKind::BadBuildManifest);
  // Board 14 does exist as 0x0E, but that identity has no ApChipID. A missing chip number must not
  // be taken for zero, otherwise this search would succeed.
  EXPECT_EQ(quorlet::select_build_identity(manifest, 14, 0).error().kind(), DeviceErrorKind::BadBuildManifest);
  EXPECT_EQ(quorlet::select_build_identity(Dictionary{}, 12, 0x8101).error().kind(), DeviceErrorKind::BadBuildManifest);
  // A BuildIdentities value of the wrong type gives the same kind of error as an absent one, and
  // its message carries no further detail.
  EXPECT_EQ(quorlet::select_build_identity(Dictionary{{"BuildIdentities", Dictionary{}}}, 12, 0x8101).error().message(),
            "bad build manifest");
}

// An entry is taken only if it is a dictionary with an Info key and a Trusted value that is the
// boolean true; the integer 1 does not qualify. Info is then removed by putting the last key in
// its place, so the order inside an entry changes while the order of the entries themselves does
// not.
TEST(TssRequest, ManifestEntriesLoseInfoByMovingTheLastKey) {
  const Dictionary identity{
      {"Manifest",
       Dictionary{
           {"Untrusted", Dictionary{{"Info", Dictionary{}}, {"Trusted", false}}},
           {"NoInfo", Dictionary{{"Trusted", true}}},
           {"Text", "not an entry"},
           {"TrustedNotBool", Dictionary{{"Info", Dictionary{}}, {"Trusted", 1}}},
           {"Cache",
            Dictionary{{"Digest", Data{1, 2}}, {"Info", Dictionary{{"Path", "x"}}}, {"Name", "n"}, {"Trusted", true}}},
           {"NoDigest", Dictionary{{"Info", Dictionary{}}, {"Trusted", true}, {"EPRO", false}}},
           {"InfoLast", Dictionary{{"Trusted", true}, {"Info", Dictionary{}}}},
       }}};
  TssRequest r;
  ASSERT_TRUE(r.add_manifest_entries(identity, Dictionary{}, Array{}).has_value());
  EXPECT_EQ(keys(r.body()),
            (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Cache", "NoDigest", "InfoLast"}));
  // Cache starts as Digest, Info, Name, Trusted. Removing Info moves the last key, Trusted, into
  // the second place and leaves Digest, Trusted, Name. Closing the gap by shifting would give
  // Digest, Name, Trusted and fail here.
  EXPECT_EQ(keys(dict(*r.body().find("Cache"))), (std::vector<std::string>{"Digest", "Trusted", "Name"}));
  EXPECT_EQ(*dict(*r.body().find("Cache")).find("Digest")->as_data(), (Data{1, 2}));
  // Info, Trusted, EPRO becomes EPRO, Trusted once the last key takes the first place. The entry
  // has no Digest, so an empty one is appended at the end.
  EXPECT_EQ(keys(dict(*r.body().find("NoDigest"))), (std::vector<std::string>{"EPRO", "Trusted", "Digest"}));
  EXPECT_TRUE(dict(*r.body().find("NoDigest")).find("Digest")->as_data()->empty());
  // With Info already last there is nothing to move, so Trusted stays where it was and the empty
  // Digest follows it.
  EXPECT_EQ(keys(dict(*r.body().find("InfoLast"))), (std::vector<std::string>{"Trusted", "Digest"}));

  TssRequest no_manifest;
  EXPECT_EQ(no_manifest.add_manifest_entries(Dictionary{{"Manifest", "text"}}, Dictionary{}, Array{}).error().kind(),
            DeviceErrorKind::BadBuildManifest);
}

// Rule conditions use other names than these keys: ApRawProductionMode and ApCurrentProductionMode
// are both compared with ApProductionMode, ApRawSecurityMode with ApSecurityMode, and
// ApRequiresImage4 with ApSupportsImg4.
const Dictionary kParameters{{"ApProductionMode", true}, {"ApSecurityMode", true}, {"ApSupportsImg4", true}};

// A rule acts only when all its conditions hold; an empty set holds trivially. An unknown
// condition, an absent parameter or a value of another type makes it fail. An action of 255 means
// leave the key alone, and any other value tried here replaces the key and puts it last.
TEST(TssRequest, RestoreRequestRules) {
  struct Case {
    const char* name;
    Array rules;
    std::vector<std::string> keys;
    Value epro;
  };
  const auto rule = [](Dictionary conditions, Dictionary actions) {
    return Value(Dictionary{{"Conditions", std::move(conditions)}, {"Actions", std::move(actions)}});
  };
  const Dictionary holds{{"ApRawProductionMode", true}, {"ApRequiresImage4", true}};
  // The moved key follows the same last-key rule as Info. From EPRO, ESEC, Digest, setting EPRO
  // first puts Digest in its place, giving Digest, ESEC, and then appends EPRO. A key that was not
  // there, such as New, is simply appended and the rest keep their places.
  const std::vector<Case> cases = {
      {"255 leaves the value", {rule(holds, {{"EPRO", 255}})}, {"EPRO", "ESEC", "Digest"}, false},
      {"a value moves the key to the end", {rule(holds, {{"EPRO", true}})}, {"Digest", "ESEC", "EPRO"}, true},
      {"new key appended", {rule(holds, {{"New", 1}})}, {"EPRO", "ESEC", "Digest", "New"}, false},
      {"empty conditions hold", {rule({}, {{"EPRO", true}})}, {"Digest", "ESEC", "EPRO"}, true},
      {"failed condition", {rule({{"ApRawSecurityMode", false}}, {{"EPRO", true}})}, {"EPRO", "ESEC", "Digest"}, false},
      {"integer is not a boolean",
       {rule({{"ApRawSecurityMode", 1}}, {{"EPRO", true}})},
       {"EPRO", "ESEC", "Digest"},
       false},
      {"absent parameter", {rule({{"ApInRomDFU", false}}, {{"EPRO", true}})}, {"EPRO", "ESEC", "Digest"}, false},
      {"demotion policy absent",
       {rule({{"ApDemotionPolicyOverride", "Demote"}}, {{"EPRO", true}})},
       {"EPRO", "ESEC", "Digest"},
       false},
      {"unknown condition key",
       {rule({{"Mystery", true}, {"ApRawProductionMode", true}}, {{"EPRO", true}})},
       {"EPRO", "ESEC", "Digest"},
       false},
      {"current production mode",
       {rule({{"ApCurrentProductionMode", true}}, {{"EPRO", true}})},
       {"Digest", "ESEC", "EPRO"},
       true},
      {"malformed rules skipped",
       {Value("rule"), Value(Dictionary{{"Actions", Dictionary{{"EPRO", true}}}}),
        Value(Dictionary{{"Conditions", holds}}), Value(Dictionary{{"Conditions", holds}, {"Actions", 3}}),
        rule(holds, {{"EPRO", true}})},
       {"Digest", "ESEC", "EPRO"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules change the entry in place, so each case needs a fresh one. EPRO starts as false
    // and comes first, which makes both a changed value and a changed position visible.
    Dictionary entry{{"EPRO", false}, {"ESEC", true}, {"Digest", Data{7}}};
    quorlet::apply_restore_request_rules(entry, kParameters, c.rules);
    EXPECT_EQ(keys(entry), c.keys);
    EXPECT_EQ(*entry.find("EPRO"), c.epro);
  }

  // Values are compared as property lists: dictionaries whatever their key order, integers whatever their kind.
  Dictionary entry{{"EPRO", false}};
  // The parameter holds a then b, with b unsigned; the rule below holds b then a, with a unsigned.
  // Every number and key agrees, so the condition must hold although neither the order nor the
  // integer kinds match.
  const Dictionary parameters{{"ApProductionMode", Dictionary{{"a", 1}, {"b", std::uint64_t{2}}}}};
  quorlet::apply_restore_request_rules(
      entry, parameters,
      {rule({{"ApRawProductionMode", Dictionary{{"b", 2}, {"a", std::uint64_t{1}}}}}, {{"EPRO", true}})});
  EXPECT_EQ(*entry.find("EPRO"), Value(true));
}

// The list is read along Manifest, LoadableTrustCache, Info, RestoreRequestRules. A break anywhere
// on that path, whether a missing key or text where a dictionary belongs, gives an empty list and
// not an error, so a manifest without rules can still be used.
TEST(TssRequest, RulesListComesFromTheLoadableTrustCache) {
  const Array rules{Value(Dictionary{{"Conditions", Dictionary{}}, {"Actions", Dictionary{}}})};
  const Dictionary identity{
      {"Manifest",
       Dictionary{{"LoadableTrustCache", Dictionary{{"Info", Dictionary{{"RestoreRequestRules", rules}}}}}}}};
  EXPECT_EQ(quorlet::restore_request_rules(identity), rules);
  EXPECT_TRUE(quorlet::restore_request_rules(Dictionary{{"Manifest", Dictionary{}}}).empty());
  const Dictionary wrong{{"Manifest", Dictionary{{"LoadableTrustCache", Dictionary{{"Info", "x"}}}}}};
  EXPECT_TRUE(quorlet::restore_request_rules(wrong).empty());
}

// A whole request in the order the fetch builds it.
TssRequest golden_request() {
  TssRequest r;
  // The order of these calls is the order of keys on the wire, so moving one changes what
  // GoldenKeyOrder sees. BoardId is there to be dropped, since it lacks the "Ap," prefix.
  r.add_ap_identifiers(Dictionary{{"Ap,ProductType", "iPhone14,2"}, {"BoardId", 12}, {"Ap,Target", "D63AP"}});
  r.set_ap_img4_ticket(true);
  r.set_bb_ticket(true);
  // The arguments are board, chip, ECID, the ApNonce bytes and the SepNonce bytes. Data(20, 0)
  // with parentheses is twenty zero bytes; with braces it would be the two bytes 20 and 0.
  r.add_device_identifiers(12, 0x8110, 0x1122334455, Data{0xA, 0xB}, Data(20, 0));
  const Dictionary identity{
      {"ApBoardID", "0x0C"},
      {"ApChipID", "0x8110"},
      {"Manifest",
       Dictionary{
           {"LoadableTrustCache",
            Dictionary{
                {"Digest", Data{1}},
                {"Info", Dictionary{{"RestoreRequestRules",
                                     Array{Value(Dictionary{{"Conditions", Dictionary{{"ApRawProductionMode", true}}},
                                                            {"Actions", Dictionary{{"EPRO", true}}}})}}}},
                {"Trusted", true},
                {"EPRO", false}}},
           {"PersonalizedDMG", Dictionary{{"Info", Dictionary{}}, {"Trusted", true}, {"Name", "DeveloperDiskImage"}}},
           {"Untrusted", Dictionary{{"Info", Dictionary{}}, {"Trusted", false}}},
       }}};
  // EXPECT_TRUE is needed here because the ASSERT macros return without a value and so do not
  // compile in a function that returns one. A failure is still reported against the test that
  // called this.
  EXPECT_TRUE(r.add_manifest_entries(identity, kParameters, quorlet::restore_request_rules(identity)).has_value());
  return r;
}

TEST(TssRequest, GoldenKeyOrder) {
  const TssRequest r = golden_request();
  EXPECT_EQ(keys(r.body()),
            (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType", "Ap,Target",
                                      "@ApImg4Ticket", "@BBTicket", "ApBoardID", "ApChipID", "ApECID",
                                      "ApProductionMode", "ApSecurityDomain", "ApSecurityMode", "UID_MODE", "ApNonce",
                                      "SepNonce", "LoadableTrustCache", "PersonalizedDMG"}));
  // The board number goes out as an integer, although the manifest in the same request spells it
  // as the string "0x0C".
  EXPECT_EQ(*r.body().find("ApBoardID"), Value(std::uint64_t{12}));
  EXPECT_EQ(r.body().find("ApECID")->as_u64(), 0x1122334455u);
  EXPECT_EQ(r.body().find("ApSecurityDomain")->as_u64(), 1u);
  EXPECT_EQ(*r.body().find("UID_MODE"), Value(false));
  EXPECT_EQ(*r.body().find("SepNonce")->as_data(), Data(20, 0));
  // Info removed (EPRO moved into its place), then the rule moved EPRO to the end with true.
  const Dictionary& cache = dict(*r.body().find("LoadableTrustCache"));
  EXPECT_EQ(keys(cache), (std::vector<std::string>{"Digest", "Trusted", "EPRO"}));
  EXPECT_EQ(*cache.find("EPRO"), Value(true));
  const Dictionary& dmg = dict(*r.body().find("PersonalizedDMG"));
  // EPRO stands before Digest, which shows that the rules run before the missing Digest is filled
  // in. Info, Trusted, Name becomes Name, Trusted; the rule appends EPRO; the empty Digest comes
  // last. The other way round, EPRO would end the list.
  EXPECT_EQ(keys(dmg), (std::vector<std::string>{"Name", "Trusted", "EPRO", "Digest"}));
}

TEST(TssRequest, ExtractTicket) {
  EXPECT_EQ(*quorlet::extract_ap_img4_ticket(Dictionary{{"ApImg4Ticket", Data{1, 2, 3}}}), (Data{1, 2, 3}));
  // An absent ticket and one of the wrong type give the same error, so the message alone does not
  // tell them apart.
  for (const Dictionary& reply : {Dictionary{}, Dictionary{{"ApImg4Ticket", "text"}}}) {
    EXPECT_EQ(quorlet::extract_ap_img4_ticket(reply).error().message(),
              "unexpected response from device: missing ApImg4Ticket data in TSS response");
  }
}

// The fill constructor of std::string repeats a single char, while U+FFFD takes three bytes in
// UTF-8, so the expected texts need a helper that repeats a whole string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The success cases append this document to a status text and read the three ticket bytes 1, 2, 3
// back out of it.
const std::string kSignedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>ApImg4Ticket</key><data>AQID</data>\n</dict>\n</plist>\n";

// The log capture is shared by the whole process, so it is cleared first. The first answer fails
// the status test and stops there with a single warning, shown trimmed at both ends. The second
// passes it and is warned about only for the absent request string.
TEST(TssResponse, WarningLines) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  (void)quorlet::parse_tss_response(" STATUS=1&MESSAGE=no &REQUEST_STRING=x");
  (void)quorlet::parse_tss_response("STATUS=0&MESSAGE=SUCCESS");
  const auto events = log.events();
  std::vector<std::string> warnings;
  for (const auto& e : events) {
    if (e.level == platform::log::Level::Warn && e.target == "quorlet::tss") warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"TSS responded with non-success value: STATUS=1&MESSAGE=no",
                                                "Response didn't contain a request string"}));
}

TEST(TssResponse, ALongFailureAnswerIsShownByItsStart) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // A server that answers with a whole page instead of a status; the cut falls inside a two-byte character.
  const std::string page = "STATUS=500&MESSAGE=" + std::string(140, 'x') + "\u00e9" + std::string(1 << 20, 'y');
  auto refused = quorlet::parse_tss_response(page);
  ASSERT_FALSE(refused);
  // The shown text is limited to 160 bytes before the ellipsis. The status prefix takes 19 and the
  // x run 140, making 159, so the two-byte character would end at 161 and is dropped whole. The
  // count in brackets is the size of the full answer, not of the part shown.
  const std::string shown =
      "STATUS=500&MESSAGE=" + std::string(140, 'x') + "\u2026 (" + std::to_string(page.size()) + " bytes)";
  // text() is the bare detail; message() puts "unexpected response from device: " in front of it,
  // as the cases in StatusTestAndRequestString show.
  EXPECT_EQ(refused.error().text(), "TSS server responded with non-success status (" + shown + ")");
  std::vector<std::string> warnings;
  for (const auto& e : log.events()) {
    if (e.level == platform::log::Level::Warn && e.target == "quorlet::tss") warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"TSS responded with non-success value: " + shown}));
}

TEST(TssRequest, RuleWarnings) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  Dictionary entry{{"EPRO", false}};
  // ApRawSecurityMode is false here but the parameter is true, so the rule fails at its first
  // condition and Mystery is never looked at. That is why five rules yield four warnings, with
  // only one about Mystery.
  const Value failing_then_unknown(Dictionary{
      {"Conditions", Dictionary{{"ApRawSecurityMode", false}, {"Mystery", true}}}, {"Actions", Dictionary{}}});
  const Value unknown_first(Dictionary{{"Conditions", Dictionary{{"Mystery", true}}}, {"Actions", Dictionary{}}});
  // The last three elements each miss something: the dictionary itself, Conditions, then Actions.
  // Each is warned about and skipped, and the rules after it are still read, so the warnings
  // follow the order of the list.
  quorlet::apply_restore_request_rules(
      entry, Dictionary{{"ApSecurityMode", true}},
      Array{failing_then_unknown, unknown_first, Value(1), Value(Dictionary{{"Actions", Dictionary{}}}),
            Value(Dictionary{{"Conditions", Dictionary{}}})});
  std::vector<std::string> warnings;
  for (const auto& e : log.events()) {
    if (e.level == platform::log::Level::Warn && e.target == "quorlet::tss") warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Unhandled key Mystery", "Rule wasn't a dictionary",
                                                "Conditions doesn't exist or wasn't a dictionary!",
                                                "Actions doesn't exist or wasn't a dictionary!"}));
}

TEST(TssResponse, StatusTestAndRequestString) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: success with the ticket 01 02 03
  };
  // The status test runs on the text as received, while the error shows it trimmed. A leading
  // blank or line break therefore fails an answer that looks successful in its own message. The
  // STATUS field may be absent and prefixes may repeat; what remains must be SUCCESS. A refused
  // status wins even when a signed property list follows it.
  const std::vector<Case> cases = {
      {"full", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml, ""},
      {"no status field", "MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml, ""},
      {"repeated prefixes", "STATUS=0&STATUS=0&MESSAGE=MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml, ""},
      {"second request string ends the first",
       "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml + "REQUEST_STRING=junk", ""},
      {"leading blank", " STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml,
       "unexpected response from device: TSS server responded with non-success status (STATUS=0&MESSAGE=SUCCESS)"},
      {"leading line break", "\nSTATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + kSignedXml,
       "unexpected response from device: TSS server responded with non-success status (STATUS=0&MESSAGE=SUCCESS)"},
      {"refused", "STATUS=94&MESSAGE=This device isn't eligible&REQUEST_STRING=" + kSignedXml,
       "unexpected response from device: TSS server responded with non-success status (STATUS=94&MESSAGE=This "
       "device isn't eligible)"},
      {"refused, no request string", "  STATUS=94&MESSAGE=nope \n",
       "unexpected response from device: TSS server responded with non-success status (STATUS=94&MESSAGE=nope)"},
      // The server's words reach the window and the log: they cannot carry escapes, line breaks or broken bytes.
      {"refused with controls and broken bytes", "STATUS=94&MESSAGE=\x1b[2Jno\rmore\nlines\xc2\x9b\xff",
       "unexpected response from device: TSS server responded with non-success status "
       "(STATUS=94&MESSAGE=?[2Jno?more?lines?\uFFFD)"},
      {"long and refused with a control at the cut",
       "STATUS=500&MESSAGE=" + std::string(140, 'x') + "\x1b" + std::string(100, 'y'),
       "unexpected response from device: TSS server responded with non-success status (STATUS=500&MESSAGE=" +
           std::string(140, 'x') + "?\u2026 (260 bytes))"},
      // Each broken byte is shown as three bytes of U+FFFD: the bound holds for what is shown.
      {"long and refused in broken bytes", "STATUS=500&MESSAGE=" + std::string(300, '\xff'),
       "unexpected response from device: TSS server responded with non-success status (STATUS=500&MESSAGE=" +
           repeated("\uFFFD", 47) + "\u2026 (319 bytes))"},
      {"short and refused in broken bytes", "STATUS=500&MESSAGE=" + std::string(100, '\xff'),
       "unexpected response from device: TSS server responded with non-success status (STATUS=500&MESSAGE=" +
           repeated("\uFFFD", 47) + "\u2026 (119 bytes))"},
      {"no request string", "STATUS=0&MESSAGE=SUCCESS",
       "unexpected response from device: TSS response missing REQUEST_STRING"},
      {"request string not a plist", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist", "io on plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = quorlet::parse_tss_response(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().debug();
      ASSERT_NE(value->as_dict(), nullptr);
      // The bytes are compared, not just the presence of a value, so the case with a second
      // REQUEST_STRING proves that the junk after it did not reach the property list.
      EXPECT_EQ(*quorlet::extract_ap_img4_ticket(*value->as_dict()), (Data{1, 2, 3}));
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

using testsupport::ScopedEnv;

TEST(TssUrl, TheOriginIsCheckedAndTheFixedPathAppended) {
  EXPECT_EQ(*quorlet::tss_url(quorlet::kDefaultTssOrigin), "http://gs.apple.com/TSS/controller?action=2");
  struct Case {
    const char* setting;
    std::optional<std::string> url;
  };
  // An origin is a scheme of http or https, a host and perhaps a port. One trailing slash is
  // absorbed so that the joined path does not start with two. A path, a query, a user name, an
  // empty host or a missing scheme is refused, since the fixed path could then land in the wrong
  // place.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/TSS/controller?action=2"},
      {"https://signing.example:443/", "https://signing.example:443/TSS/controller?action=2"},
      {"http://[::1]:9", "http://[::1]:9/TSS/controller?action=2"},
      {"ftp://127.0.0.1", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"http://", std::nullopt},
      {"http://host/other/path", std::nullopt},
      {"http://user@host", std::nullopt},
      {"http://host?x=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto url = quorlet::tss_url(c.setting);
    if (c.url) {
      // A refused URL turns into the word "error", so the comparison fails with both texts
      // printed.
      EXPECT_EQ(url.value_or("error"), *c.url);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().kind(), DeviceErrorKind::HttpRequest);
    }
  }
}

// The stand-in signing service on a loopback port, one process per test.
using testsupport::FakeSigningService;

// Runs one request to its end on an io_context of its own. The coroutine does not start before
// io.run(), and both references stay valid because this function does not return until that call
// has finished.
quorlet::Result<Value> send_request(const TssRequest& request, const std::string& origin) {
  asio::io_context io;
  std::optional<quorlet::Result<Value>> result;
  asio::co_spawn(io, request.send(origin), [&](std::exception_ptr e, quorlet::Result<Value> r) {
    // An exception thrown in the completion handler leaves through io.run() and so reaches the
    // test. Without this line the result would be stored as if the coroutine had ended normally.
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  // run() returns once no work is left, which means the handler has run and filled the result.
  // Only then may the optional be dereferenced below.
  io.run();
  return std::move(*result);
}

// GoogleTest builds a new fixture object for each test, and its members are constructed before the
// body runs, so the proxy variables are dealt with before the first request is sent.
class TssSend : public testing::Test {
 protected:
  // Nothing may leave the machine: a proxy from the environment would take loopback traffic elsewhere.
  ScopedEnv no_http_proxy{"http_proxy", nullptr};
  ScopedEnv no_https_proxy{"https_proxy", nullptr};
  ScopedEnv no_all_proxy{"all_proxy", nullptr};
  ScopedEnv no_upper_proxy{"HTTP_PROXY", nullptr};
  ScopedEnv no_upper_all_proxy{"ALL_PROXY", nullptr};
};

// Both service modes must lead to the same ticket. The hex text given to the service comes back as
// the bytes C0 FF EE, which ties the answer to this service instance.
TEST_F(TssSend, PostsWithFixedHeadersAndReturnsTheSignedPlist) {
  for (const char* mode : {"success", "error-status"}) {
    SCOPED_TRACE(mode);
    FakeSigningService service(mode, "c0ffee");
    const TssRequest request = golden_request();
    auto answer = send_request(request, service.url());
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(*quorlet::extract_ap_img4_ticket(*answer->as_dict()), (Data{0xC0, 0xFF, 0xEE}));

    const auto seen = service.next_request();
    EXPECT_EQ(seen["path"], "/TSS/controller?action=2");
    EXPECT_TRUE(seen["problems"].empty()) << seen.dump();
    // The service reports the keys in the order they arrived. Comparing them with the body shows
    // that writing the property list and sending it did not reorder them.
    EXPECT_EQ(seen["keys"].get<std::vector<std::string>>(), keys(request.body()));
  }
}

// The service's answer goes into the DEBUG line bounded: its text may be as long as the 4 MiB a reply may take. A
// ticket of 60 KiB makes a reply past the bound; the signed ticket is read from all of it.
TEST_F(TssSend, TheAnswersDebugLineKeepsToTheMessageBound) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const Data ticket(60 * 1024, 0x5A);
  std::string ticket_hex;
  // The service takes its ticket as hex, two digits per byte, so this text is 122880 characters
  // long for 61440 bytes.
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket_hex += "5a";
  FakeSigningService service("success", ticket_hex);
  auto answer = send_request(golden_request(), service.url());
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(*quorlet::extract_ap_img4_ticket(*answer->as_dict()), ticket);
  const auto lines = log.matching("Apple responded with ");
  // This has to stop the test on failure, because the checks below read lines[0].
  ASSERT_EQ(lines.size(), 1u);
  const std::string kNote = "... (cut at " + std::to_string(platform::log::kMaxMessageBytes) + " bytes)";
  EXPECT_TRUE(lines[0].message.starts_with("Apple responded with STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING="));
  EXPECT_TRUE(lines[0].message.ends_with(kNote));
  // This is an upper limit, not an exact length: the fixed words in front, the bounded text and
  // the note about the cut.
  EXPECT_LE(lines[0].message.size(),
            std::string_view("Apple responded with ").size() + platform::log::kMaxMessageBytes + kNote.size());
}

TEST_F(TssSend, Failures) {
  struct Case {
    const char* mode;
    DeviceErrorKind kind;
    std::string message;
  };
  // An empty message means that only the kind of error is checked, as for the huge answer.
  const std::vector<Case> cases = {
      {"refuse", DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: TSS server responded with non-success status (STATUS=94&MESSAGE=This "
       "device isn't eligible for the requested build.)"},
      // The redirect is not followed: its empty body fails the status test.
      {"redirect", DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: TSS server responded with non-success status ()"},
      {"huge", DeviceErrorKind::HttpRequest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeSigningService service(c.mode, "c0ffee");
    auto answer = send_request(golden_request(), service.url());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message(), c.message);
    }
    // The service saw a well-formed request in each failing case, so the failure comes from the
    // answer and not from what was sent.
    EXPECT_TRUE(service.next_request()["problems"].empty());
    if (std::string(c.mode) == "redirect") {
      // A followed redirect would show up as a second request. The wait is kept to 300
      // milliseconds because the expected outcome is that nothing arrives, and the null result
      // says so.
      auto followed = service.next_request(std::chrono::milliseconds(300));
      EXPECT_TRUE(followed.is_null()) << followed.dump();
    }
  }

  // Any property list is handed back; the caller judges whether it is the dictionary it needs.
  FakeSigningService service("array", "c0ffee");
  auto answer = send_request(golden_request(), service.url());
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_NE(answer->as_array(), nullptr);
}

TEST_F(TssSend, UnreachableServiceIsAnHttpError) {
  // A port nothing listens on: bind one, then close it.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read before close(), since a
  // closed acceptor has no local endpoint to ask for.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto answer = send_request(golden_request(), url);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), DeviceErrorKind::HttpRequest);
  // The error must also carry its underlying cause, so that a report can say why the connection
  // failed and not only that it did.
  EXPECT_FALSE(answer.error().causes().empty());
}

}  // namespace
