/*
 * Builds a signing request as a property list, posts it over HTTP and reads the answer back as a
 * property list. The add and set methods fill one shared body, so they have to run before send(),
 * which serialises it. select_build_identity picks the identity whose manifest
 * add_manifest_entries copies in, and restore_request_rules reads from an identity the rules that
 * adjust those copies. send() hands the blocking libcurl call to a worker thread, resumes on the
 * coroutine's executor and gives the answer to parse_tss_response. Failures travel as results: bad
 * manifests, HTTP errors and non-success answers each become a DeviceError.
 */
#include "quorlet/tss.h"

#include <curl/curl.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "device_text.h"
#include "platform/loader/shared_library.h"
#include "platform/log/bounded_text.h"
#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"
#include "quorlet/plist_text.h"

namespace quorlet {
namespace {

constexpr std::string_view kLogTarget = "quorlet::tss";

// The ticket the service signs is a few kilobytes; anything near this is not a signing answer.
constexpr std::size_t kMaxTssReply = 4 * 1024 * 1024;
// Counted inside the total limit below, not added to it: after a connect of 15 seconds, 45 remain
// for the transfer.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTotalTimeoutSeconds = 60;

// Removing a key moves the dictionary's last entry into the removed key's place, as the manifest rules expect.
void swap_remove(platform::plist::Dictionary& dict, std::string_view key) {
  // An absent key leaves the dictionary and its order untouched.
  if (!dict.contains(key)) return;
  std::vector<platform::plist::Dictionary::Entry> entries(dict.begin(), dict.end());
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
  // Removing B from A, B, C, D gives A, D, C. When the key is already last there is nothing to
  // move, and the test avoids moving an entry onto itself.
  if (it != entries.end() - 1) *it = std::move(entries.back());
  entries.pop_back();
  platform::plist::Dictionary rebuilt;
  for (auto& [k, v] : entries) rebuilt.insert(std::move(k), std::move(v));
  dict = std::move(rebuilt);
}

// Property-list equality as the rules compare values: integers by value whatever their signedness, reals
// numerically, dictionaries by content whatever their key order.
bool plist_equal(const platform::plist::Value& a, const platform::plist::Value& b) {
  // The unsigned form is tried first, then the signed one for negative numbers. Two integers that
  // share neither form, such as -1 and 2^63, are unequal.
  if (a.is_integer() && b.is_integer()) {
    if (auto ua = a.as_u64(), ub = b.as_u64(); ua && ub) return *ua == *ub;
    if (auto sa = a.as_i64(), sb = b.as_i64(); sa && sb) return *sa == *sb;
    return false;
  }
  // From here on both values must be of the same kind, so an integer 1 never equals a real 1.0.
  // The dereferences of b below rely on this check.
  if (a.storage().index() != b.storage().index()) return false;
  if (auto* ra = a.as_real()) return *ra == *b.as_real();
  if (auto* aa = a.as_array()) {
    const auto& ab = *b.as_array();
    // Order counts in arrays. The sizes are compared first because std::equal with three iterators
    // does not know where the second range ends.
    return aa->size() == ab.size() && std::equal(aa->begin(), aa->end(), ab.begin(), plist_equal);
  }
  if (auto* da = a.as_dict()) {
    const auto& db = *b.as_dict();
    if (da->size() != db.size()) return false;
    // With equal sizes, finding each entry of one side in the other is enough; no second pass the
    // other way round is needed.
    return std::all_of(da->begin(), da->end(), [&](const auto& entry) {
      const platform::plist::Value* other = db.find(entry.first);
      return other != nullptr && plist_equal(entry.second, *other);
    });
  }
  return a == b;
}

// The request parameter each rule condition is compared with.
std::optional<std::string_view> parameter_for_condition(std::string_view key) {
  // Raw and current production mode are both tested against the same parameter. A name not listed
  // here yields no parameter, which makes the whole rule fail in rule_conditions_hold.
  if (key == "ApRawProductionMode" || key == "ApCurrentProductionMode") return "ApProductionMode";
  if (key == "ApRawSecurityMode") return "ApSecurityMode";
  if (key == "ApRequiresImage4") return "ApSupportsImg4";
  if (key == "ApDemotionPolicyOverride") return "DemotionPolicy";
  if (key == "ApInRomDFU") return "ApInRomDFU";
  return std::nullopt;
}

// All conditions must hold, so an empty set holds. An unknown condition or an absent parameter
// counts as not met: a rule that cannot be judged is not applied.
bool rule_conditions_hold(const platform::plist::Dictionary& conditions,
                          const platform::plist::Dictionary& parameters) {
  for (const auto& [key, expected] : conditions) {
    const auto parameter = parameter_for_condition(key);
    if (!parameter) {
      LOG_WARN(kLogTarget, "Unhandled key {}", device_text(key));
      return false;
    }
    const platform::plist::Value* actual = parameters.find(*parameter);
    if (actual == nullptr || !plist_equal(*actual, expected)) return false;
  }
  return true;
}

// An integer with no unsigned form gives an empty optional, which compares unequal to 255.
bool is_integer_255(const platform::plist::Value& value) { return value.as_u64() == std::uint64_t{255}; }

// Returns a view into the caller's text, which must outlive it. For " ab " the first and last kept
// positions are 1 and 2, so the length is 2 - 1 + 1 = 2; text made of blanks alone gives an empty
// view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The flag tells an oversized reply apart from other transfer failures, since libcurl reports the
// deliberate stop only as a write error.
struct CurlReply {
  std::string body;
  bool too_large = false;
};

// libcurl may call this many times for one reply, each time with the next piece, so the pieces are
// appended. The data has no terminating zero; its length is size * count.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  const std::size_t n = size * count;
  // The limit applies to the sum of all pieces and is tested before appending: a reply of exactly
  // 4 MiB passes, one byte more stops the transfer.
  if (reply->body.size() + n > kMaxTssReply) {
    reply->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  reply->body.append(data, n);
  return n;
}

// libcurl's functions. The library is loaded at the first signing request: it brings about 25 others, and most runs
// of the program never sign anything.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Fills the function table and sets libcurl up for the process. No pointer is called before
// complete() has confirmed the bindings.
std::expected<Curl, std::string> load_curl() {
  auto library = platform::loader::SharedLibrary::open("libcurl.so.4");
  if (!library) return std::unexpected(library.error());
  Curl curl;
  library->bind("curl_global_init", curl.global_init);
  library->bind("curl_easy_init", curl.easy_init);
  library->bind("curl_easy_cleanup", curl.easy_cleanup);
  library->bind("curl_easy_setopt", curl.easy_setopt);
  library->bind("curl_easy_perform", curl.easy_perform);
  library->bind("curl_easy_strerror", curl.easy_strerror);
  library->bind("curl_slist_append", curl.slist_append);
  library->bind("curl_slist_free_all", curl.slist_free_all);
  if (auto bound = library->complete(); !bound) return std::unexpected(bound.error());
  // Global setup has to come before the first easy handle. It runs once, because post_blocking
  // keeps the result in a static.
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(std::string(curl.easy_strerror(code)));
  }
  return curl;
}

// One blocking POST with the service's fixed headers. Runs on a thread of its own.
std::expected<std::string, std::string> post_blocking(const std::string& url, const std::vector<std::uint8_t>& body) {
  // Initialised once, even when several worker threads arrive together. A failed load is kept as
  // well, so later requests report the same error without trying again.
  static const std::expected<Curl, std::string> loaded = load_curl();
  if (!loaded) return std::unexpected("cannot load the HTTP client: " + loaded.error());
  const Curl& curl = *loaded;

  std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> handle(curl.easy_init(), curl.easy_cleanup);
  if (!handle) return std::unexpected("cannot create HTTP client");

  curl_slist* raw_headers = nullptr;
  // "Accept:" and "Expect:" carry no value, which tells libcurl to leave out headers it would
  // otherwise add itself. With Expect gone, a large body is sent at once instead of waiting for a
  // "100 Continue" answer.
  for (const char* header : {"Cache-Control: no-cache", "Content-type: text/xml; charset=\"utf-8\"",
                             "User-Agent: InetURL/1.0", "Accept:", "Expect:"}) {
    raw_headers = curl.slist_append(raw_headers, header);
  }
  // libcurl does not copy the header list, so this owner has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)> headers(raw_headers, curl.slist_free_all);

  CurlReply reply;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its body comes back like that of any other answer. HTTP status
  // codes are not examined here either: parse_tss_response judges the text alone.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not be sound in a program with
  // several threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl.easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so `body` must stay unchanged until easy_perform returns. The
  // size is set explicitly because the bytes have no terminating zero for libcurl to measure by.
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &reply);

  const CURLcode code = curl.easy_perform(h);
  // Tested before the result code: the stop made by collect_body also sets an error code, and its
  // generic text would hide the real reason.
  if (reply.too_large) return std::unexpected(fmt::format("reply larger than {} bytes", kMaxTssReply));
  if (code != CURLE_OK) {
    // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
    // the code is used.
    return std::unexpected(error_buffer[0] != '\0' ? std::string(error_buffer) : curl.easy_strerror(code));
  }
  // A member of a local is not moved implicitly; without std::move up to 4 MiB would be copied.
  return std::move(reply.body);
}

// Runs a blocking call on a thread of its own and completes on the awaiting coroutine's executor with the result.
// The call's own time limits bound the thread. Not a coroutine itself: the call is moved straight into the thread.
// The thread is joined, never detached, so that it has ended (with its TLS library state freed) before the awaiting
// side goes on: the last holder of `worker` joins it, and the thread gives its own share away before it ends.
template <class F>
auto run_on_thread(F call) {
  using R = std::invoke_result_t<F>;
  // `call` has to report failure through its result: an exception leaving the thread's function
  // would terminate the program.
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [call = std::move(call)](auto handler) mutable {
        // Outstanding work keeps the executor's context from running dry while the coroutine waits
        // and nothing else is queued.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The shared object exists before the thread does, so that the thread's own closure can
        // hold a share of it.
        auto worker = std::make_shared<std::jthread>();
        *worker = std::jthread(
            [call = std::move(call), handler = std::move(handler), work = std::move(work), worker]() mutable {
              R result = call();
              auto executor = work.get_executor();
              // Posting takes the completion off the worker thread and onto the coroutine's
              // executor. The thread's share of `worker` moves along, because a thread that
              // dropped the last share itself would try to join itself.
              asio::post(executor, [handler = std::move(handler), result = std::move(result), work = std::move(work),
                                    worker = std::move(worker)]() mutable {
                // Dropped before the handler resumes the coroutine. If this is the last share, the
                // join is short, since the blocking call has already returned.
                worker.reset();
                std::move(handler)(std::move(result));
              });
            });
      },
      asio::use_awaitable);
}

}  // namespace

// The UUID is drawn at construction, so sending the same object twice repeats it; a new request
// needs a new object.
TssRequest::TssRequest() {
  body_.insert("@HostPlatformInfo", "mac");
  body_.insert("@VersionInfo", "libauthinstall-1033.0.2");
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters of UUID text plus the terminating zero.
  char text[37];
  uuid_unparse_upper(uuid, text);
  body_.insert("@UUID", std::string(text));
}

// The comma is part of the test: a key such as "ApBoardID" is passed over and has to come from
// add_device_identifiers.
void TssRequest::add_ap_identifiers(const platform::plist::Dictionary& identifiers) {
  for (const auto& [key, value] : identifiers) {
    if (key.starts_with("Ap,")) body_.insert(key, value);
  }
}

void TssRequest::set_ap_img4_ticket(bool value) { body_.insert("@ApImg4Ticket", value); }

void TssRequest::set_bb_ticket(bool value) { body_.insert("@BBTicket", value); }

// These values go only into the body. The rules in add_manifest_entries look at the caller's
// `parameters`, so a mode set here does not affect them unless it is passed there too.
void TssRequest::add_device_identifiers(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                                        platform::plist::Data ap_nonce, platform::plist::Data sep_nonce) {
  body_.insert("ApBoardID", board_id);
  body_.insert("ApChipID", chip_id);
  body_.insert("ApECID", ecid);
  body_.insert("ApProductionMode", true);
  body_.insert("ApSecurityDomain", std::uint64_t{1});
  body_.insert("ApSecurityMode", true);
  body_.insert("UID_MODE", false);
  body_.insert("ApNonce", std::move(ap_nonce));
  body_.insert("SepNonce", std::move(sep_nonce));
}

// Only a missing or malformed Manifest is an error. Single items that are not dictionaries, have
// no Info dictionary or are not marked trusted are skipped, so success does not mean that every
// item was added.
Result<void> TssRequest::add_manifest_entries(const platform::plist::Dictionary& identity,
                                              const platform::plist::Dictionary& parameters,
                                              const platform::plist::Array& rules) {
  const platform::plist::Value* manifest_value = identity.find("Manifest");
  const platform::plist::Dictionary* manifest = manifest_value ? manifest_value->as_dict() : nullptr;
  if (manifest == nullptr) return std::unexpected(DeviceError::bad_build_manifest());

  for (const auto& [name, value] : *manifest) {
    const platform::plist::Dictionary* entry = value.as_dict();
    if (entry == nullptr) {
      LOG_DEBUG(kLogTarget, "Manifest item {} wasn't a dictionary", device_text(name));
      continue;
    }
    const platform::plist::Value* info = entry->find("Info");
    if (info == nullptr || !info->as_dict()) {
      LOG_DEBUG(kLogTarget, "Manifest item {} didn't contain Info", device_text(name));
      continue;
    }
    const platform::plist::Value* trusted = entry->find("Trusted");
    if (trusted == nullptr || !trusted->as_bool() || !*trusted->as_bool()) {
      LOG_DEBUG(kLogTarget, "Manifest item {} isn't trusted", device_text(name));
      continue;
    }
    // The changes are made on a copy, since the identity belongs to the caller and stays as it
    // was.
    platform::plist::Dictionary copy = *entry;
    swap_remove(copy, "Info");
    apply_restore_request_rules(copy, parameters, rules);
    // The test looks at the manifest's own entry, not at the copy the rules have worked on.
    if (!entry->contains("Digest")) copy.insert("Digest", platform::plist::Data{});
    body_.insert(name, std::move(copy));
  }
  return {};
}

// `origin` is taken by value because a coroutine may start or resume after the caller's argument
// is gone. The request itself must live until the body has been serialised; nothing after the wait
// reads it.
asio::awaitable<Result<platform::plist::Value>> TssRequest::send(std::string origin) const {
  LOG_DEBUG(kLogTarget, "Sending TSS request: {}", pretty_print_dictionary(body_));
  auto url = tss_url(origin);
  if (!url) co_return error_of(url);
  auto body = plist_to_xml_bytes(platform::plist::Value(body_));
  if (!body) co_return std::unexpected(DeviceError::plist(body.error().message));

  // URL and body are moved into the closure, so the worker thread shares no data with this
  // request.
  auto post = [url = std::move(*url), body = std::move(*body)] { return post_blocking(url, body); };
  auto reply = co_await run_on_thread(std::move(post));
  if (!reply) co_return std::unexpected(DeviceError::http_request(std::move(reply.error())));

  // Invalid bytes are replaced before parsing, so the log and the parser work on the same valid
  // UTF-8 text.
  const std::string text = platform::text::utf8_lossy(*reply);
  if (platform::log::enabled(platform::log::Level::Debug, kLogTarget)) {
    // The answer may take its whole 4 MiB, three times that once invalid bytes are replaced.
    platform::log::BoundedText shown;
    shown += text;
    LOG_DEBUG(kLogTarget, "Apple responded with {}", std::move(shown).take());
  }
  co_return parse_tss_response(text);
}

// Accepts an integer or hexadecimal text, with or without the prefix: "0x0E" gives 14 and "10"
// gives 16, not ten. Absent, malformed or oversized values give an empty result.
std::optional<std::uint64_t> parse_manifest_u64(const platform::plist::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return value->as_u64();
  const std::string* text = value->as_string();
  if (text == nullptr) return std::nullopt;

  std::string_view rest = *text;
  while (rest.starts_with("0x")) rest.remove_prefix(2);
  // One plus sign is allowed, after the prefix: "0x+1F" gives 31. Text with nothing left after it
  // is refused, not read as zero.
  if (rest.starts_with("+")) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : rest) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before the shift, which would push the top four bits out. A 1 followed by sixteen
    // zeros is refused at its 17th digit, while leading zeros cost nothing.
    if (result > (UINT64_MAX >> 4)) return std::nullopt;
    result = (result << 4) | digit;
  }
  return result;
}

// The first identity matching both numbers wins, and the caller gets a copy of it.
Result<platform::plist::Dictionary> select_build_identity(const platform::plist::Dictionary& build_manifest,
                                                          std::uint64_t board_id, std::uint64_t chip_id) {
  const platform::plist::Value* identities_value = build_manifest.find("BuildIdentities");
  const platform::plist::Array* identities = identities_value ? identities_value->as_array() : nullptr;
  if (identities == nullptr) return std::unexpected(DeviceError::bad_build_manifest());
  for (const platform::plist::Value& element : *identities) {
    const platform::plist::Dictionary* identity = element.as_dict();
    if (identity == nullptr) {
      LOG_DEBUG(kLogTarget, "build identity wasn't a dictionary");
      continue;
    }
    // An absent or unreadable ID is an empty optional, which equals no number, not even 0, so such
    // an identity cannot match by accident.
    if (parse_manifest_u64(identity->find("ApBoardID")) == board_id &&
        parse_manifest_u64(identity->find("ApChipID")) == chip_id) {
      return *identity;
    }
  }
  return std::unexpected(DeviceError::bad_build_manifest());
}

// Walks down three nested dictionaries. A missing or mistyped level means "no rules" and gives an
// empty array, not an error.
platform::plist::Array restore_request_rules(const platform::plist::Dictionary& identity) {
  const platform::plist::Dictionary* level = &identity;
  for (std::string_view key : {"Manifest", "LoadableTrustCache", "Info"}) {
    const platform::plist::Value* next = level->find(key);
    level = next ? next->as_dict() : nullptr;
    if (level == nullptr) return {};
  }
  const platform::plist::Value* rules = level->find("RestoreRequestRules");
  if (rules == nullptr || !rules->as_array()) return {};
  return *rules->as_array();
}

// Rules run in array order and each action replaces the key's value, so a later matching rule
// overrides an earlier one. A malformed rule is skipped and the rest still run.
void apply_restore_request_rules(platform::plist::Dictionary& entry, const platform::plist::Dictionary& parameters,
                                 const platform::plist::Array& rules) {
  for (const platform::plist::Value& rule_value : rules) {
    const platform::plist::Dictionary* rule = rule_value.as_dict();
    if (rule == nullptr) {
      LOG_WARN(kLogTarget, "Rule wasn't a dictionary");
      continue;
    }
    const platform::plist::Value* conditions = rule->find("Conditions");
    if (conditions == nullptr || !conditions->as_dict()) {
      LOG_WARN(kLogTarget, "Conditions doesn't exist or wasn't a dictionary!");
      continue;
    }
    if (!rule_conditions_hold(*conditions->as_dict(), parameters)) continue;
    const platform::plist::Value* actions = rule->find("Actions");
    if (actions == nullptr || !actions->as_dict()) {
      LOG_WARN(kLogTarget, "Actions doesn't exist or wasn't a dictionary!");
      continue;
    }
    for (const auto& [key, value] : *actions->as_dict()) {
      // 255 means "leave the entry's value as it is".
      if (value.is_integer() && is_integer_255(value)) continue;
      // Removing first fixes the order as well as the value: an action on B in A, B, C leaves A,
      // C, B.
      swap_remove(entry, key);
      entry.insert(key, value);
    }
  }
}

// Needs the ticket as binary data; a value of another type is treated like a missing one.
Result<platform::plist::Data> extract_ap_img4_ticket(const platform::plist::Dictionary& reply) {
  const platform::plist::Value* ticket = reply.find("ApImg4Ticket");
  if (ticket == nullptr || !ticket->as_data()) {
    return std::unexpected(DeviceError::unexpected_response("missing ApImg4Ticket data in TSS response"));
  }
  return *ticket->as_data();
}

Result<std::string> tss_url(std::string_view origin_text) {
  std::string origin(origin_text);
  // Just one trailing slash is forgiven. With two, the one left over lands in the authority and is
  // refused below.
  if (origin.ends_with('/')) origin.pop_back();
  const bool http = origin.starts_with("http://") || origin.starts_with("https://");
  const auto authority = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  // Refusing these characters leaves only host and port, so the fixed path can be appended
  // directly. It also rules out user names, queries and fragments. The scheme test is
  // case-sensitive.
  if (!http || authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) {
    return std::unexpected(DeviceError::http_request(
        "the signing service must be an http:// or https:// origin without path, e.g. http://127.0.0.1:8080"));
  }
  return origin + std::string(kTssPath);
}

namespace {

// A server's failure answer can be anything up to the whole body: the log and the error show its start, with no
// control characters or invalid UTF-8 that would garble the window's text.
constexpr std::size_t kShownStatusLength = 160;

// The first cut limits how much text has to be made printable, and both cuts fall between
// characters.
std::string shown_status(std::string_view status) {
  using platform::text::whole_characters_prefix;
  std::string shown = platform::text::printable(whole_characters_prefix(status, kShownStatusLength));
  // Both lengths are tested: a short status may have grown past the limit, and a long one may have
  // been cut to fit it.
  if (status.size() <= kShownStatusLength && shown.size() <= kShownStatusLength) return shown;
  // Cut again once printable: each broken byte became three bytes of U+FFFD.
  shown.resize(whole_characters_prefix(shown, kShownStatusLength).size());
  // The count is that of the full status: 200 plain ASCII bytes show their first 160, then "(200
  // bytes)".
  return fmt::format("{}… ({} bytes)", shown, status.size());
}

}  // namespace

// Expects "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" followed by a property list. Any other status
// number keeps its prefix in `rest` and therefore fails the SUCCESS test.
Result<platform::plist::Value> parse_tss_response(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with("STATUS=0&")) rest.remove_prefix(9);
  while (rest.starts_with("MESSAGE=")) rest.remove_prefix(8);
  if (!rest.starts_with("SUCCESS")) {
    // Only the part before the request string is shown; without that marker find() gives npos and
    // the whole text is taken.
    const std::string status = shown_status(trim(text.substr(0, text.find("&REQUEST_STRING="))));
    LOG_WARN(kLogTarget, "TSS responded with non-success value: {}", status);
    return std::unexpected(
        DeviceError::unexpected_response(fmt::format("TSS server responded with non-success status ({})", status)));
  }
  constexpr std::string_view marker = "REQUEST_STRING=";
  const auto start = text.find(marker);
  if (start == std::string_view::npos) {
    LOG_WARN(kLogTarget, "Response didn't contain a request string");
    return std::unexpected(DeviceError::unexpected_response("TSS response missing REQUEST_STRING"));
  }
  std::string_view piece = text.substr(start + marker.size());
  // The property list ends at a second marker if there is one; otherwise npos keeps everything up
  // to the end.
  piece = piece.substr(0, piece.find(marker));
  auto value = platform::plist::read(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  if (!value) return std::unexpected(DeviceError::plist(std::move(value.error().message)));
  return std::move(*value);
}

}  // namespace quorlet
