#pragma once
// The copy of a browser profile's cookies into an agent context, one source URL at a time: the source's cookie
// manager is asked for the cookies of the source the transfer waits for, and its answer is taken on the UI thread. An
// answer is used only while the transfer still waits for that very source and before its deadline; the cookies its
// patterns allow are added to the destination, and then the next source is asked or the transfer ends. Every failure
// goes through the transfer's one finish step with its reason; a transfer torn down meanwhile is left alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"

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

}  // namespace nomvel::engine
