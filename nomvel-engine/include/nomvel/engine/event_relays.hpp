#pragma once
// Native completions and timers that arrive on the UI thread while the engine host may be busy: they do no work of
// their own but capture what they need and post a task to the host. Each relay runs once and releases what it
// carries on every path; only the ones that say so report a refused post. Beside them, the small pure look-ups the
// host's tasks share: the sign-in path words, the answer of a cookie presence probe and the agent side's codes for a
// failed DevTools call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform {
class ProcessHandle;
class UiLoop;
}

namespace nomvel::engine {

struct AgentContextPort;
struct EngineOperation;

// ---- Sign-in path segments -----------------------------------------------------------------------------------------

// True when a URL path segment is one of the words that mark a sign-in page, compared without ASCII letter case.
bool sign_in_path_word(std::string_view segment);

// ---- Cookie presence -----------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kCookiesAbsent = 0;
inline constexpr std::uint8_t kCookiesPresent = 1;
inline constexpr std::uint8_t kCookiesUnknown = 2;
// A cookie list longer than this is not trusted: the probe answers as for a failed call.
inline constexpr std::size_t kMaxProbedCookies = 8'192;

std::uint8_t cookie_presence_of(bool failed, std::size_t count);
// The GetCookies completion of a site's cookie probe: the slot's receiver hears the answer once, whatever calls it.
using CookiePresenceSlot = std::shared_ptr<base::OneShotSlot<std::uint8_t>>;
platform::webview2::GetCookiesCompleted cookie_presence_completion(CookiePresenceSlot slot);

// Asks `manager` for the cookies of `url` and keeps the thread's loop dispatching (WebView2 callbacks and nested
// engine work go on) until the answer came or the loop's clock reaches `deadline`: kCookiesPresent, kCookiesAbsent,
// or kCookiesUnknown for a failed call, a refused call, a deadline passed or a quit that ended the wait. An answer
// that comes later is dropped.
std::uint8_t cookies_present_with_wait(platform::UiLoop& loop, platform::webview2::CookieManager& manager,
                                       std::string url, platform::Clock::time_point deadline);

// ---- DevTools failures of an agent step ----------------------------------------------------------------------------

// Kind 7 carries the agent's own code in its detail when that is below this; above it the code is 12.
inline constexpr std::uint8_t kAgentCdpDetailLimit = 40;
// The agent step code of a failed DevTools call of that failure kind and detail byte.
std::uint8_t agent_cdp_error_code(std::uint8_t kind, std::uint8_t detail);

// ---- Relays that post a task ---------------------------------------------------------------------------------------

// A view's native event as it reaches the host: what the event handed over (its argument objects, none for a timer),
// held until the task that takes it ends.
using ViewEventArguments = std::shared_ptr<void>;
using ViewEventBody = std::move_only_function<void(EngineHost&, ViewKey, const ViewEventArguments&)>;
// Posts the event's task for the view (class 0, plain) while the host lives; a closed host, or none on this thread,
// refuses it (false). The arguments are let go on every path: after the task ran, or with the refused task.
bool post_view_event(ViewKey view, ViewEventArguments arguments, ViewEventBody body);

// A task for one view, run with the view's key.
using ViewRelayBody = std::move_only_function<void(EngineHost&, ViewKey)>;
// The view's page-poll timer: its event, without arguments. A refused post is not reported.
bool relay_view_poll_timer(ViewKey view, ViewRelayBody body);
// A content-style job that ended while a rerun of the view's job was asked for: posts the rerun (class 1, keyed by
// the view under the content-style inspection kind), so that a rerun already waiting for the view takes its place.
bool relay_content_style_rerun(ViewKey view, ViewRelayBody body);

// The completion of a scriptlet program replacement: posts its text (class 2, plain), or none when the call failed.
using ScriptletCompletionBody = std::move_only_function<void(EngineHost&, std::optional<std::string>)>;
bool relay_scriptlet_program_completion(platform::webview2::Hr result, std::string text, ScriptletCompletionBody body);

// A script a view task ran has answered: posts the answer with the view it was run in (class 0, plain); the task
// checks the view's cell and target against the view's current ones before it uses the text.
struct ViewScriptAnswer {
  ViewKey view;
  SharedViewCell cell;
  ViewLiveFlag target;
  std::string result;
};
using ViewScriptAnswerBody = std::move_only_function<void(EngineHost&, ViewScriptAnswer)>;
bool relay_script_completion(ViewScriptAnswer answer, ViewScriptAnswerBody body);

// ---- Script and protocol answers ----------------------------------------------------------------------------------

// A script's or protocol call's answer is taken within 262,144 UTF-16 units and, with the terminator it is handed
// over with, 262,145 bytes.
inline constexpr std::size_t kMaxScriptAnswerUnits = 262'144;
inline constexpr std::size_t kMaxScriptAnswerBytes = 262'145;
// The answer's text, none for a failed call or a text over either bound.
std::optional<std::string> bounded_script_answer(platform::webview2::Hr result, std::string text);

// The completion of one script or protocol call made for a requester. The requester hears the bounded answer (none
// for a failed or oversized one) once; an answer that finds no requester waiting (it gave up, or it was answered
// already) tells the handler's owner that the call finished, and its text is dropped.
struct ScriptAnswerHandler {
  std::move_only_function<void(std::optional<std::string>)> requester;
  std::move_only_function<void()> call_finished;
};
void deliver_script_answer(ScriptAnswerHandler& handler, platform::webview2::Hr result, std::string text);

// The pixel-privacy probe's requester: the probe's answer text (or none) goes to it once. A second delivery, or one
// without a requester, is dropped (false).
using PixelPrivacyRequester = std::shared_ptr<base::OneShotSlot<std::optional<std::string>>>;
bool deliver_pixel_privacy_answer(const PixelPrivacyRequester& requester, std::optional<std::string> answer);

// The shared state of a discard safety probe: set once the page's answer arrived.
struct DiscardProbeState {
  std::atomic<bool> answered{false};
};
using DiscardProbeTimeoutBody = std::move_only_function<void(EngineHost&, ViewKey, std::shared_ptr<DiscardProbeState>)>;
// The probe's timer: posts `body` (class 2, keyed by the view) only while the probe still lives unanswered. True
// when a task was posted; a refused post is not reported.
bool relay_discard_probe_timeout(ViewKey view, const std::weak_ptr<DiscardProbeState>& probe,
                                 DiscardProbeTimeoutBody body);

// The native timer of a Work resource operation: posts the wake (class 5, plain); a refused post marks the
// operation closing.
bool relay_work_operation_wake(const std::shared_ptr<EngineOperation>& operation, HostTaskFn wake);

// The two outcomes of one agent-context step share a byte: its deadline timer moves it from open to timed out, its
// completion from open to completed. Only the one that moves it posts its terminal task (class 5, plain); the other
// does nothing. A refused post fails the agent's port once.
inline constexpr std::uint8_t kAgentStepOpen = 0;
inline constexpr std::uint8_t kAgentStepTimedOut = 1;
inline constexpr std::uint8_t kAgentStepCompleted = 2;
// True when this outcome moved the byte.
bool relay_agent_step_outcome(std::atomic<std::uint8_t>& outcome, std::uint8_t mine, AgentContextPort& port,
                              HostTaskFn terminal);

// An extension popup's web view once attached: `take` hands the popup to the host (false when the host cannot take
// it). Then the popup slot is emptied, its controller closed, so that no web view is left without an owner, and
// its callback told why.
inline constexpr std::string_view kPopupOwnershipUnavailable = "native popup post-attachment ownership was unavailable";
static_assert(kPopupOwnershipUnavailable.size() == 54);
struct PopupAttachment {
  std::move_only_function<bool()> take;
  std::move_only_function<void()> clear_shared_slot;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::move_only_function<void(std::string_view)> callback;
};
// True when the host took the popup.
bool relay_popup_attachment(PopupAttachment attachment);

// ---- Exited browser processes -------------------------------------------------------------------------------------

// A profile's browser process as the host keeps it: the exact process held, its recorded id, and the state of the
// profile's shared native record.
struct ProfileBrowserProcess {
  std::shared_ptr<const platform::ProcessHandle> handle;
  std::uint32_t process_id = 0;
  std::uint8_t record_state = 0;
};
struct ExitedProcessQuery {
  std::uint32_t process_id = 0;
  const ViewKeySet* candidates = nullptr;
  const ViewKeySet* excluded = nullptr;
  const ViewKeySet* also_excluded = nullptr;
  std::uint8_t required_state = 0;
};
// The profiles whose held browser process has ended now (a wait of zero), recorded under the asked id, that are
// candidates and in neither exclusion set, and whose record is in the required state.
std::vector<ViewKey> exited_process_profiles(const ViewKeyMap<ProfileBrowserProcess>& processes,
                                             const ExitedProcessQuery& query);

}  // namespace nomvel::engine
