#pragma once
// The answer side of the page calls the engine makes on the UI thread: the evaluation that takes a page out of
// fullscreen, the isolated-world evaluation of automatic picture-in-picture, the page reader's answer texts, history
// calls and one-character page queries. Every answer is bounded before it is parsed and read member by member; an
// answer not of the exact shape counts as a failed call and is never logged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// One text: the page's own exit from fullscreen, then the guard that keeps a rejected exit from going unanswered.
inline constexpr std::string_view kFullscreenExitFallbackScript =
    "(async () => { if (document.fullscreenElement) { await document.exitFullscreen(); } else if "
    "(document.webkitFullscreenElement) { document.webkitExitFullscreen(); } return !document.fullscreenElement && "
    "!document.webkitFullscreenElement; })().catch(() => false)";
inline constexpr std::string_view kFullscreenExitScript = kFullscreenExitFallbackScript.substr(0, 241);
static_assert(kFullscreenExitScript.ends_with("})()") && kFullscreenExitFallbackScript.size() == 241 + 19);

// DevTools answers above this many bytes are refused before they are parsed.
inline constexpr std::size_t kMaxPageCallAnswerBytes = 65'536;

// The "Runtime.evaluate" call that leaves fullscreen succeeded and its value is boolean true.
bool exit_fullscreen_confirmed(platform::webview2::Hr result, std::string_view answer);
// Completion of that call: anything but a confirmed exit runs the fallback through ExecuteScript (true when it ran).
bool check_exit_fullscreen_answer(platform::webview2::WebView& view, platform::webview2::Hr result,
                                  std::string_view answer);

// The "Runtime.evaluate" parameters for the picture-in-picture expression in the isolated world that
// "Page.createIsolatedWorld" answered; none unless the call succeeded with an object whose "executionContextId" is
// an integer above 0. The evaluation carries a user gesture only when `gesture` asks for one: the gesture is the
// page's too, so it is given only to an expression that needs it.
std::optional<std::string> pip_evaluation_params(std::string_view expression, platform::webview2::Hr result,
                                                 std::string_view answer, bool gesture = true);
// Completion of "Page.createIsolatedWorld": evaluates the expression there while `still_wanted` says so (true when
// the evaluation was called).
bool run_pip_in_isolated_world(platform::webview2::WebView& view, std::string_view expression,
                               const std::function<bool()>& still_wanted, platform::webview2::Hr result,
                               std::string_view answer,
                               std::move_only_function<void(platform::webview2::Hr, std::string)> completed,
                               bool gesture = true);

// What the page reader's page call answered, as its read handles it: "P:" and a JSON object is the page, "W" not
// ready, "C" an end without a page, "N" nothing to read; any other text, or none, is missing.
struct PageReaderReply {
  PageScriptReply reply = PageScriptReply::Missing;
  std::string page;  // the JSON object, for a page
};
PageReaderReply read_page_reader_reply(const std::optional<std::string>& answer);
// Completion of the page reader's page call for the view's read `request_id`.
void finish_page_reader_answer(ViewKey view, std::uint64_t request_id, const std::optional<std::string>& answer,
                               HostTaskFn rerun, EngineInstant now = std::chrono::steady_clock::now());

// A view's history calls in flight.
struct ViewHistoryCalls {
  std::uint32_t pending = 0;
  bool failed = false;
};
using HistoryCallContinuation = std::move_only_function<void(platform::webview2::Hr, std::string)>;
// Completion of a history call ("Page.navigateToHistoryEntry"): lowers the pending count (never below 0) unless the
// state is borrowed; a failed call marks the history failed and hands its arguments to the continuation; the owner
// is woken in every case.
void finish_history_entry_call(BorrowCell<ViewHistoryCalls>& history, platform::webview2::Hr result,
                               std::string answer, HistoryCallContinuation& continuation,
                               const std::function<void()>& wake_owner);

// A numbered page item's query, read as the page reader reads its page: the item (the JSON object after "P:"), or
// none when there was no answer or it is not a page.
std::optional<std::string> finish_page_item_answer(const std::optional<std::string>& answer);
// A one-character page query: "1" and "2" are yes; anything else, or no answer, is no.
bool finish_yes_no_answer(const std::optional<std::string>& answer);

}  // namespace nomvel::engine
