#pragma once
// A cookie transfer: the copy of a site's cookies from a browser profile into an agent context, run on the UI thread
// as a chain of WebView2 completions. The destination's cookies are read URL by URL within fixed bounds, the source's
// cookies are copied, and the destination is read again to verify the copy. A transfer that stops anywhere else
// undoes itself: the destination's cookies and browsing data are cleared and then listed, and the outcome says
// whether that clearing left it empty. A transfer ends exactly once: its finished flag is set before its outcome
// record goes to its sink, and every later completion is ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform {
class Clock;
}
namespace nomvel::platform::webview2 {
class CookieManager;
class Profile;
}

namespace nomvel::engine {

// ---- Reading cookies --------------------------------------------------------------------------------------------------

// A read gathers at most this many distinct cookies over all its URLs, and twice the lengths of their names, domains
// and paths may not add up past the text budget.
inline constexpr std::size_t kCookieReadMaxCookies = 256;
inline constexpr std::size_t kCookieReadTextBudget = 524'288;

// The error kinds of a read.
inline constexpr std::uint8_t kCookieReadCallFailed = 2;
inline constexpr std::uint8_t kCookieReadOverLimit = 3;

// A cookie as a read gathers it: the three texts it is known by, with the whole cookie.
struct GatheredCookie {
  std::string name;
  std::string domain;
  std::string path;
  platform::webview2::Cookie cookie;
  friend bool operator==(const GatheredCookie&, const GatheredCookie&) = default;
};
// The cookie's three texts with it. Every field is already plain text on this platform, so the conversion cannot
// fail; the kind a reader of native cookie objects gives for an unreadable one never arises here.
GatheredCookie gather_cookie(const platform::webview2::Cookie& cookie);

using CookieReadResult = std::expected<std::vector<GatheredCookie>, std::uint8_t>;
using CookieReadSink = std::move_only_function<void(CookieReadResult)>;

// What a read has gathered so far, held between its calls.
struct CookieReadProgress {
  std::vector<GatheredCookie> gathered;
  std::size_t text_units = 0;  // twice the three texts' lengths, summed over `gathered`
  CookieReadSink sink;
};
// The read's shared cell: a completion takes the progress out and puts it back before the next call.
struct CookieReadCell {
  bool borrowed = false;
  std::optional<CookieReadProgress> progress;
};

// One reading of a cookie manager's cookies over a list of URLs.
struct CookieRead {
  std::shared_ptr<platform::webview2::CookieManager> manager;
  std::shared_ptr<const std::vector<std::string>> urls;
  std::size_t index = 0;
  std::shared_ptr<CookieReadCell> cell;
};

// Starts a read of `urls` on `manager`: URL by URL, then the gathered list to `sink`; a call that fails gives the sink
// kind 2. Every path ends in exactly one answer of the sink.
void start_cookie_read(const std::shared_ptr<platform::webview2::CookieManager>& manager,
                       std::vector<std::string> urls, CookieReadSink sink);
// The completion of GetCookies for the URL at `read.index`.
void read_transfer_cookies_for_url(const CookieRead& read, platform::webview2::Hr hr,
                                   std::vector<platform::webview2::Cookie> cookies);

// ---- The transfer -----------------------------------------------------------------------------------------------------

// The state byte of a transfer's steps.
inline constexpr std::uint8_t kTransferListing = 2;
inline constexpr std::uint8_t kTransferAwaitingSource = 3;
inline constexpr std::uint8_t kTransferVerifying = 4;
inline constexpr std::uint8_t kTransferClearing = 5;
inline constexpr std::uint8_t kTransferWipeCheck = 6;

// The codes a transfer is advanced with when it stops.
inline constexpr std::uint8_t kTransferNoDestination = 1;
inline constexpr std::uint8_t kTransferOutOfStep = 2;
inline constexpr std::uint8_t kTransferTimedOut = 6;
inline constexpr std::uint8_t kTransferVerificationFailed = 7;
inline constexpr std::uint8_t kTransferSourceUnreadable = 8;

// A list error kind that only runs the deadline step.
inline constexpr std::uint8_t kCookieListDeadlineOnly = 9;

// The outcome kinds and the clearing results of a transfer.
inline constexpr std::uint8_t kCookieTransferSucceeded = 1;
inline constexpr std::uint8_t kCookieTransferFailed = 2;
inline constexpr std::uint8_t kDestinationNotCleared = 0;
inline constexpr std::uint8_t kDestinationClearedEmpty = 1;
inline constexpr std::uint8_t kDestinationClearingFailed = 2;

struct CookieTransferOutcome {
  std::uint8_t kind = kCookieTransferFailed;
  std::uint8_t detail = 0;
  std::array<std::uint64_t, 2> reason{};
  std::uint8_t clearing = kDestinationNotCleared;
  friend bool operator==(const CookieTransferOutcome&, const CookieTransferOutcome&) = default;
};
using CookieTransferSink = std::move_only_function<void(CookieTransferOutcome)>;

struct CookieTransferDestination {
  std::shared_ptr<platform::webview2::CookieManager> cookies;
  std::shared_ptr<platform::webview2::Profile> profile;  // none: the clearing cannot run
};

struct CookieTransfer;
using SharedCookieTransferRecord = std::shared_ptr<CookieTransfer>;

// The step that reads the awaited source's cookies and copies them in; it belongs to the copy itself.
using CookieBatchCompletion =
    std::function<void(const SharedCookieTransferRecord&, platform::webview2::Hr, std::vector<platform::webview2::Cookie>)>;

// The transfer's own record (single-threaded, on the UI thread). `CookieTransferState::state` is its copy state,
// `kCookieTransferWaiting` while it runs; `finished` is set once, before the outcome is delivered.
struct CookieTransfer : CookieTransferState {
  std::optional<CookieTransferDestination> destination;  // none once torn down
  std::shared_ptr<platform::webview2::CookieManager> source;
  std::vector<std::string> source_urls;  // the plan's URLs, in order
  std::uint8_t step = kTransferListing;
  std::size_t awaited_source = 0;
  EngineInstant deadline{};
  platform::Clock* clock = nullptr;  // the real clock when none
  std::vector<GatheredCookie> listed;  // the destination's cookies before the copy
  std::vector<GatheredCookie> copied;
  std::uint8_t detail = 0;
  std::array<std::uint64_t, 2> reason{};
  CookieTransferSink sink;
  CookieBatchCompletion batch;
};

SharedCookieTransferRecord make_cookie_transfer(CookieTransferDestination destination,
                                                std::shared_ptr<platform::webview2::CookieManager> source,
                                                std::vector<std::string> source_urls, EngineInstant deadline,
                                                CookieTransferSink sink, platform::Clock* clock = nullptr);

bool cookie_transfer_before_deadline(const CookieTransfer& transfer);

// Sets the finished flag and hands `outcome` to the sink; nothing for a transfer already finished.
void finish_cookie_transfer(CookieTransfer& transfer, CookieTransferOutcome outcome);

// Reads the destination's cookies over the plan's URLs with the list completion (or, once copied, the verification
// completion); a read that cannot start stops the transfer.
void arm_cookie_transfer_step(const SharedCookieTransferRecord& transfer);
// Stops the transfer with `code`: without a destination it fails at once with clearing result 2; otherwise the
// destination is cleared (state 5) and the outcome waits for the wipe check.
void advance_cookie_transfer(const SharedCookieTransferRecord& transfer, std::uint8_t code);
// In state 3 with the awaited source in range and before the deadline, asks the source for the awaited URL's
// cookies with the batch completion; a request that cannot be made or a deadline passed stops the transfer.
void cookie_transfer_deadline(const SharedCookieTransferRecord& transfer);

// The list completion of a transfer in state 2.
void cookie_transfer_list_completed(const SharedCookieTransferRecord& transfer, CookieReadResult result);
// The completion of ClearBrowsingDataAll on the destination, which follows DeleteAllCookies in state 5.
void cookie_transfer_clearing_completed(const SharedCookieTransferRecord& transfer, platform::webview2::Hr hr);
// The completion of GetCookies for every cookie of a cleared destination.
void finish_cookie_wipe_check(const SharedCookieTransferRecord& transfer, platform::webview2::Hr hr,
                              std::vector<platform::webview2::Cookie> cookies);
// The completion of the destination's read after the copy: every copied cookie must be listed.
void cookie_transfer_verification_completed(const SharedCookieTransferRecord& transfer, CookieReadResult result);

}  // namespace nomvel::engine

namespace nomvel::engine {

// ---- The terminal ---------------------------------------------------------------------------------------------------

inline constexpr std::string_view kAgentCookieTerminalUnmatchedText =
    "Windows agent cookie terminal did not match an active transfer";
inline constexpr std::string_view kAgentCookieTerminalOwnershipText =
    "Windows agent cookie terminal violated host transaction ownership";
inline constexpr std::string_view kAgentCookieTerminalBoundsText =
    "Windows agent cookie terminal violated its bounded result contract";

// The terminal task of a transfer: takes its entry out of the table, checks that the outcome and the entry agree with
// the operation record's request and the agent context, settles the record with the cookie terminal (result kind 6),
// and lets the context publish what waited meanwhile. A source profile whose transfer failed without leaving the
// destination cleared and empty is avoided by new native work from then on. Every inconsistency sets the host's
// failed flag with one of the three texts.
void finish_agent_cookie_transfer(AgentTaskHost& host, std::uint64_t transfer, const CookieTransferOutcome& outcome);

// The sink a transfer is started with: posts the terminal task (class 5, plain key) with the outcome, run against
// the agent host `resolve` finds there; a refused post fails the agent-context port once, so that the agent side
// stops waiting for an answer that will not come.
CookieTransferSink post_cookie_transfer_outcome(std::uint64_t transfer,
                                                std::function<AgentTaskHost*(EngineHost&)> resolve,
                                                SharedAgentPort port);

}  // namespace nomvel::engine
