#pragma once
// A cookie transfer: the copy of a site's cookies from a browser profile into an agent context, run on the UI thread
// as a chain of WebView2 completions. The destination's cookies are read URL by URL within fixed bounds, the source's
// cookies are copied (cookie_batch.hpp), and the destination is read again to verify the copy. A transfer that stops anywhere else
// undoes itself: the destination's cookies and browsing data are cleared and then listed, and the outcome says
// whether that clearing left it empty. A transfer ends exactly once: its finished flag is set before its outcome
// record goes to its sink, and every later completion is ignored.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/cookie_batch.hpp"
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

// The steps of a transfer beside the batch's own (`kCookieTransferAwaitingSource`, `kCookieTransferDone`).
inline constexpr std::uint8_t kTransferListing = 2;
inline constexpr std::uint8_t kTransferClearing = 5;
inline constexpr std::uint8_t kTransferWipeCheck = 6;
inline constexpr std::uint8_t kTransferVerifying = 7;
inline constexpr std::uint8_t kTransferReverting = 8;
inline constexpr std::uint8_t kTransferRevertCheck = 9;

// The codes a transfer is stopped with here (the batch stops with its own, `kCookieBatchLate` for a deadline).
inline constexpr std::uint8_t kTransferNoDestination = 1;
inline constexpr std::uint8_t kTransferOutOfStep = 2;
inline constexpr std::uint8_t kTransferVerificationFailed = 7;

// A list error kind that only runs the deadline step.
inline constexpr std::uint8_t kCookieListDeadlineOnly = 9;

// The clearing result of a failure whose destination was cleared and then listed no cookie, or was put back and
// then listed exactly what it held before.
inline constexpr std::uint8_t kCookieClearedEmpty = 1;

// The instants a transfer works to: its steps stop at `steps`, and undoing a failed copy at `hard`.
struct CookieTransferDeadlines {
  EngineInstant steps;
  EngineInstant hard;
};

struct CookieTransferDestination {
  std::shared_ptr<platform::webview2::CookieManager> cookies;
  std::shared_ptr<platform::webview2::Profile> profile;  // none: the clearing cannot run
};

// A transfer of `source_urls` from `source` into `destination`, in its listing step: what the destination lists
// there is its snapshot; a stop after cookies were written puts the snapshot back and lists the destination again to
// prove it, any other stop clears the destination (the finish step below); once its last source is copied the
// destination is read again to verify the copy.
SharedCookieBatchTransfer make_cookie_transfer(CookieTransferDestination destination,
                                               std::shared_ptr<platform::webview2::CookieManager> source,
                                               std::vector<std::string> source_urls, CookieTransferDeadlines deadlines,
                                               std::function<void(const CookieTransferOutcome&)> sink,
                                               platform::Clock* clock = nullptr);
// The same with no reserve: its undoing stops at `deadline` too.
SharedCookieBatchTransfer make_cookie_transfer(CookieTransferDestination destination,
                                               std::shared_ptr<platform::webview2::CookieManager> source,
                                               std::vector<std::string> source_urls, EngineInstant deadline,
                                               std::function<void(const CookieTransferOutcome&)> sink,
                                               platform::Clock* clock = nullptr);

// The finish step of the transfers made above: a stop clears the destination.
CookieTransferFinish& destination_clearing_finish();

bool cookie_transfer_before_deadline(const CookieTransfer& transfer);
bool cookie_transfer_before_hard_deadline(const CookieTransfer& transfer);

// Reads the destination's cookies over the plan's URLs with the list completion (or, when verifying, the
// verification completion).
void arm_cookie_transfer_step(const SharedCookieBatchTransfer& transfer);
// Stops the transfer with `code`. A stop from inside a running AddOrUpdateCookie only waits for that call; a stop
// while the destination is being put back fails at once with clearing result 2. With a snapshot and cookies written,
// each written cookie is put back to the snapshot's (or deleted when the snapshot had none of its name, domain and
// path) before the hard deadline, and the outcome waits for the destination's listing to match the snapshot
// (clearing result 1, else 2). Otherwise: without its destination, after its hard deadline, with its copy no longer
// running or when a clearing call cannot be made, it fails at once with clearing result 2; else the destination's
// cookies are deleted and its browsing data cleared (state 5), and the outcome waits for the wipe check.
void advance_cookie_transfer(const SharedCookieBatchTransfer& transfer, std::uint8_t code);

// The list completion of a transfer in state 2.
void cookie_transfer_list_completed(const SharedCookieBatchTransfer& transfer, CookieReadResult result);
// The completion of ClearBrowsingDataAll on the destination, which follows DeleteAllCookies in state 5.
void cookie_transfer_clearing_completed(const SharedCookieBatchTransfer& transfer, platform::webview2::Hr hr);
// The completion of GetCookies for every cookie of a cleared destination.
void finish_cookie_wipe_check(const SharedCookieBatchTransfer& transfer, platform::webview2::Hr hr,
                              std::vector<platform::webview2::Cookie> cookies);
// The completion of the destination's read after the copy: every copied cookie must be listed.
void cookie_transfer_verification_completed(const SharedCookieBatchTransfer& transfer, CookieReadResult result);
// The completion of the destination's read after it was put back: every snapshot cookie listed, and no written one
// that the snapshot did not hold.
void cookie_transfer_revert_checked(const SharedCookieBatchTransfer& transfer, CookieReadResult result);

// ---- An agent's copy options ------------------------------------------------------------------------------------------

// The copy options of an agent's cookie request name its source URLs, each ended by a line feed: at least one and at
// most eight, each a web page's URL of at most 16,384 bytes.
inline constexpr std::size_t kCookieCopyMaxUrls = 8;
inline constexpr std::size_t kCookieCopyMaxUrlBytes = 16'384;

std::vector<std::uint8_t> cookie_copy_options(const std::vector<std::string>& urls);
// The source URLs the options name, each as parsed; 3 (over a limit) for none, more than eight or one too long,
// 0 (refused) for a URL that is not a web page's or an unended last line.
std::expected<std::vector<std::string>, std::uint8_t> read_cookie_copy_options(std::span<const std::uint8_t> options);

// A site is reached on more than one port and scheme, and a cookie set for one of them is read back only through a
// URL of that origin. One (port, secure) pair of a site's origins.
struct CookieOrigin {
  std::uint16_t port = 0;
  bool secure = false;
};
// The URL once for each pair with a port: with "https" for a secure pair, "http" otherwise, and the pair's port
// (left out where it is the scheme's own), in the pairs' order. A variant that is no public web URL, or a URL whose
// scheme cannot be switched, gives nothing.
std::vector<std::string> cookie_url_variants(std::string_view url, std::span<const CookieOrigin> origins);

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

// The terminal as `post_cookie_transfer_outcome` runs it on the engine host: against the host's agent tasks.
std::function<void(EngineHost&, const CookieTransferOutcome&, std::uint64_t)> agent_cookie_terminal_task();

}  // namespace nomvel::engine
