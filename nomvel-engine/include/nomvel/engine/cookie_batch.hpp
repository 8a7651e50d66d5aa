#pragma once
// The copy of a browser profile's cookies into an agent context, one source URL at a time: the source's cookie
// manager is asked for the cookies of the source the transfer waits for, and its answer is taken on the UI thread. An
// answer is used only while the transfer still waits for that very source and before its deadline; the cookies its
// patterns allow are added to the destination, and then the next source is asked or the transfer ends. Every failure
// goes through the transfer's one finish step with its reason; a transfer torn down meanwhile is left alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::platform {
class Clock;
}
namespace nomvel::platform::webview2 {
class Profile;
struct Cookie;
struct Hr;
}

namespace nomvel::engine {

// The transfer's state: waiting for the cookies of one source, or finished.
inline constexpr std::uint8_t kCookieTransferAwaitingSource = 3;
inline constexpr std::uint8_t kCookieTransferDone = 4;

// A source answering more cookies than this fails the transfer.
inline constexpr std::size_t kMaxCookiesPerSource = 256;

// The reasons the finish step is given.
inline constexpr std::uint8_t kCookieBatchFailed = 2;        // no answer, another source, attempts exhausted
inline constexpr std::uint8_t kCookieBatchCountRefused = 3;  // more than 256 cookies, or result phase 1
inline constexpr std::uint8_t kCookieBatchUnreadable = 4;    // a cookie that cannot be read or written, or phase 0
inline constexpr std::uint8_t kCookieBatchLate = 6;          // the deadline passed

// The result phase a batch ends in.
inline constexpr std::uint8_t kCookieResultUnread = 0;
inline constexpr std::uint8_t kCookieResultCountRefused = 1;
inline constexpr std::uint8_t kCookieResultExhausted = 3;
inline constexpr std::uint8_t kCookieResultCopied = 4;

// The outcome kinds and clearing results of a transfer.
inline constexpr std::uint8_t kCookieOutcomeSuccess = 1;
inline constexpr std::uint8_t kCookieOutcomeFailure = 2;
inline constexpr std::uint8_t kCookieNotCleared = 0;
inline constexpr std::uint8_t kCookieClearingFailed = 2;

// What may be copied: cookies of the domain (the domain itself or a subdomain of it, the cookie's leading dot
// ignored) and, when a name is given, of that name only.
struct CookiePattern {
  std::string domain;
  std::string name;
};
bool cookie_pattern_matches(const CookiePattern& pattern, const platform::webview2::Cookie& cookie);

// A cookie's texts are at most this many UTF-16 units each, and their bytes together at most this many.
inline constexpr std::size_t kTransferCookieTextUnits = 16'384;
inline constexpr std::size_t kTransferCookieBytes = 16'384;
// Whether a source cookie may be written into an agent's store: 0 when it may, 3 (over a limit) for a text or a
// total over the bounds above, 4 (unreadable) for anything the destination could misread: a name that is not an
// HTTP token, an empty domain, a NUL in a text, an unknown SameSite, SameSite None without Secure, or an expiry that
// is neither exactly -1 (a session cookie) nor a finite instant.
std::uint8_t check_transfer_cookie(const platform::webview2::Cookie& cookie);

// What a finished transfer hands to its sink, once.
struct CookieTransferOutcome {
  std::uint8_t kind = kCookieOutcomeFailure;
  std::uint8_t detail = 0;
  std::array<std::uint64_t, 2> reason{};
  std::uint8_t clearing = kCookieNotCleared;
  friend bool operator==(const CookieTransferOutcome&, const CookieTransferOutcome&) = default;
};

struct CookieTransfer;

// The finish step of a failed transfer: what it does with the destination (clearing it before the outcome goes out)
// is the transfer's own business; it is called once per failure with the reason.
class CookieTransferFinish {
 public:
  virtual ~CookieTransferFinish() = default;
  virtual void fail(CookieTransfer& transfer, std::uint8_t reason) = 0;
};

// The transfer record, shared by reference count between the host's table and the completions in flight; UI thread
// only. The finished flag and the copy state (9 while running) are the agent host's `CookieTransferState`.
struct CookieTransfer {
  SharedCookieTransfer shared = std::make_shared<CookieTransferState>();
  bool borrowed = false;  // set while an answer is taken, so that a nested one finds it busy
  std::shared_ptr<platform::webview2::CookieManager> source;
  std::shared_ptr<platform::webview2::CookieManager> destination;  // none once torn down
  std::vector<std::string> sources;
  std::uint8_t state = kCookieTransferAwaitingSource;
  std::size_t awaited = 0;
  EngineInstant deadline{};
  std::optional<std::vector<CookiePattern>> patterns;
  std::set<std::tuple<std::string, std::string, std::string>> taken;  // name, domain, path
  std::uint8_t result_phase = kCookieResultCopied;
  std::uint32_t attempts = 0;
  std::uint32_t attempt_limit = 0;  // the answers the transfer may take; one more is exhausted
  CookieTransferFinish* finish = nullptr;
  std::function<void(const CookieTransferOutcome&)> sink;
  platform::Clock* clock = nullptr;
  // The reads of the destination before and after the copy (cookie_transfer.hpp): its profile for the clearing that
  // undoes a failed copy, what it listed before, what was written into it, the stop's detail and reason, and the step
  // that runs once the last source is copied (none: the copy succeeds there).
  std::shared_ptr<platform::webview2::Profile> destination_profile;
  std::set<std::tuple<std::string, std::string, std::string>> listed;  // name, domain, path
  std::set<std::tuple<std::string, std::string, std::string>> copied;
  std::uint8_t detail = 0;
  std::array<std::uint64_t, 2> stop_reason{};
  std::function<void(const std::shared_ptr<CookieTransfer>&)> after_copy;
  std::weak_ptr<CookieTransfer> self;
  // `deadline` bounds the copy's steps; undoing a failed copy may run on until `hard_deadline`, the reserve between
  // them being what the undoing needs.
  EngineInstant hard_deadline{};
  // The destination's own cookies as listed before anything was written: present once that listing came in, and
  // what a failed copy is put back to.
  std::optional<std::vector<platform::webview2::Cookie>> snapshot;
  // Set while AddOrUpdateCookie runs: a stop that arrives from inside that call waits in `stop_during_write` and the
  // writer ends the transfer with it once the call returns.
  bool writing = false;
  std::optional<std::uint8_t> stop_during_write;
};
using SharedCookieBatchTransfer = std::shared_ptr<CookieTransfer>;

// Sets the finished flag first, then hands `outcome` to the sink; nothing for a transfer finished already.
void deliver_cookie_transfer_outcome(CookieTransfer& transfer, const CookieTransferOutcome& outcome);

// Asks the source manager for the awaited source's cookies with `cookie_batch_received` as the completion; a call
// that cannot be made finishes the transfer with 2. Nothing for a finished transfer or one not waiting.
void request_cookie_batch(const SharedCookieBatchTransfer& transfer);

// The completion of the source at `index`.
void cookie_batch_received(const SharedCookieBatchTransfer& transfer, std::size_t index, platform::webview2::Hr hr,
                           std::vector<platform::webview2::Cookie> cookies);

// Posts the terminal task with the outcome (class 5, the plain key) to the engine host, where `terminal` settles it;
// a refused post fails the agent's port once.
void post_cookie_transfer_outcome(const CookieTransferOutcome& outcome, std::uint64_t transfer,
                                  std::function<void(EngineHost&, const CookieTransferOutcome&, std::uint64_t)> terminal,
                                  const SharedAgentPort& port);

// ---- One transferred cookie and the batch a transfer gathers -------------------------------------------------------

// Why a cookie or one of its texts is refused.
inline constexpr std::uint8_t kCookieInvalid = 0;
inline constexpr std::uint8_t kCookieTooLarge = 1;
inline constexpr std::uint8_t kCookieAllocationFailed = 2;

// SameSite as the cookie manager reports it.
inline constexpr std::uint8_t kSameSiteNone = 0;
inline constexpr std::uint8_t kSameSiteLax = 1;
inline constexpr std::uint8_t kSameSiteStrict = 2;

// Converts one cookie field from UTF-16. Over 16,384 units in or bytes out is too long (1), an unpaired surrogate
// invalid (0), a failed allocation 2. The working buffer comes from `memory` and is zeroed before it goes back on
// every path, so no part of a cookie value lingers in freed memory.
std::expected<vault::SecretText, std::uint8_t> cookie_text_from_wide(
    std::u16string_view text, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// One cookie as read from the source's cookie manager; `size` is its four texts' bytes together.
struct TransferCookie {
  std::string name;
  vault::SecretText value;
  std::string domain;
  std::string path;
  double expires = -1;  // seconds since the epoch; -1 for a session cookie
  std::uint64_t size = 0;
  bool http_only = false;
  bool secure = false;
  bool session = true;
  std::uint8_t same_site = kSameSiteLax;
};

// The rules a cookie must meet to be carried (0 invalid, 1 too large; none when it may be carried): a name of HTTP
// token characters, a domain, no NUL in value, domain or path, SameSite None only with Secure, a session cookie with
// expires exactly -1 and any other with a finite expiry of 0 or later, and at most 16,384 bytes in all.
std::optional<std::uint8_t> transfer_cookie_refusal(std::string_view name, std::string_view value,
                                                    std::string_view domain, std::string_view path, double expires,
                                                    bool secure, std::uint8_t same_site, bool session);
// Builds the record from the texts (taken over), or refuses it with 0 or 1 and wipes the texts.
std::expected<TransferCookie, std::uint8_t> make_transfer_cookie(std::string&& name, std::string&& value,
                                                                 std::string&& domain, std::string&& path,
                                                                 double expires, bool http_only, bool secure,
                                                                 std::uint8_t same_site, bool session);
bool same_cookie_identity(const TransferCookie& a, const TransferCookie& b);
bool same_cookie(const TransferCookie& a, const TransferCookie& b);
// `a` outlives `b` by more than a second; never for a session cookie.
bool cookie_is_newer(const TransferCookie& a, const TransferCookie& b);

inline constexpr std::uint8_t kBatchConflict = 0;
inline constexpr std::uint8_t kBatchOverLimit = 1;
inline constexpr std::uint8_t kBatchAllocationFailed = 2;
inline constexpr std::uint8_t kBatchFull = 3;
inline constexpr std::uint8_t kBatchOpen = 4;
// What `batch_summary` answers for counters that cannot be a batch's.
inline constexpr std::uint8_t kBatchSummaryOverflow = 1;
inline constexpr std::uint8_t kBatchSummaryInconsistent = 3;

inline constexpr std::size_t kBatchMaxCookies = 256;
inline constexpr std::uint8_t kBatchMaxUnitLimit = 8;
inline constexpr std::uint32_t kBatchMaxAttempts = 256;
inline constexpr std::uint64_t kBatchMaxBytes = 524'288;

// The source's own cookie object a batched record came from, released when the record is not kept.
using CookieObject = std::shared_ptr<const void>;

struct BatchedCookie {
  TransferCookie cookie;
  CookieObject object;
};

// The counters a batch keeps; `batch_summary` checks that they could belong to one.
struct CookieBatchCounters {
  std::uint64_t total_bytes = 0;
  std::uint64_t cookies = 0;
  std::uint8_t unit_limit = 1;
  std::uint8_t units_used = 0;  // raised by the transfer per unit it reads; must stay below the limit
  std::uint16_t attempts = 0;
  std::uint16_t weighted_attempts = 0;
  std::uint16_t http_only = 0;
};

struct CookieBatch {
  std::vector<BatchedCookie> cookies;
  std::uint8_t state = kBatchOpen;
  CookieBatchCounters counters;
};

// An open batch for a unit limit of 1 to 8 (1 otherwise), with room for 256 cookies (2 when that cannot be had).
std::expected<CookieBatch, std::uint8_t> new_cookie_batch(std::uint8_t unit_limit);
// Adds the cookie (true), accepts a copy of one batched already without adding it (false), or refuses it with the
// state the batch is left in. The object is released whenever the cookie is not added.
std::expected<bool, std::uint8_t> add_to_batch(CookieBatch& batch, TransferCookie cookie, CookieObject object);

struct CookieBatchSummary {
  std::uint64_t cookies = 0;
  std::uint64_t total_bytes = 0;
  std::uint16_t http_only = 0;
  std::uint16_t attempts = 0;
};
std::expected<CookieBatchSummary, std::uint8_t> batch_summary(const CookieBatchCounters& counters);

// base + (budget - spent) milliseconds, while that still lies after `now`; none when now lies before base, when spent
// exceeds budget, when the sum overflows, or when the deadline is not after now.
std::optional<std::uint64_t> transfer_deadline(std::uint64_t spent_ms, std::uint64_t budget_ms, std::uint64_t base_ms,
                                               std::uint64_t now_ms);

}  // namespace nomvel::engine
