/*
 * Turns WebView2 completions, timer ticks and probe results into bounded values and into tasks on
 * the engine host queue. A relay moves what the callback delivered into a task, picks the task
 * class and sometimes a key, and returns before the carried body runs with the EngineHost. Answers
 * with a single waiting party go through one-shot slots or a requester that is taken out on first
 * use, so a late or second answer finds nobody. Where a post is refused, the agent relays settle
 * the operation or the port on the spot, because no task will come to do it.
 */
#include "nomvel/engine/event_relays.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::engine {

namespace event_relays {

constexpr std::array<std::string_view, 26> kSignInWords = {
    "login",     "signin",       "sign-in",   "sign_in",   "log-in",         "logon",    "sso",
    "auth",      "oauth",        "authorize", "2fa",       "mfa",            "2sv",      "otp",
    "totp",      "two-factor",   "two_factor", "twofactor", "verify",        "verification",
    "challenge", "checkpoint",   "challenge-platform",     "accountchooser", "select-account",
    "select_account",
};

}  // namespace event_relays

// Compares the whole segment, ignoring ASCII case: "OAuth" matches, "author" does not, although it
// begins with "auth".
bool sign_in_path_word(std::string_view segment) {
  return std::ranges::any_of(event_relays::kSignInWords,
                             [segment](std::string_view word) { return core::utf8::ascii_iequals(segment, word); });
}

std::uint8_t cookie_presence_of(bool failed, std::size_t count) {
  // Failure is tested before the count, because a failed call may come with an empty list: failed
  // with 0 cookies answers unknown, not absent. A count above the probe limit is unknown too.
  if (failed || count > kMaxProbedCookies) return kCookiesUnknown;
  return count == 0 ? kCookiesAbsent : kCookiesPresent;
}

platform::webview2::GetCookiesCompleted cookie_presence_completion(CookiePresenceSlot slot) {
  return [slot = std::move(slot)](platform::webview2::Hr hr, std::vector<platform::webview2::Cookie> cookies) {
    if (slot) static_cast<void>(slot->deliver(cookie_presence_of(hr.failed(), cookies.size())));
  };
}

// Pumps the loop until the cookie completion answers or the deadline passes. A refused call, a
// failed answer and a timeout all come back as kCookiesUnknown, so the caller cannot tell them
// apart.
std::uint8_t cookies_present_with_wait(platform::UiLoop& loop, platform::webview2::CookieManager& manager,
                                       std::string url, platform::Clock::time_point deadline) {
  // Shared with the completion: an answer after the deadline writes into it after this wait has returned.
  auto answer = std::make_shared<std::optional<std::uint8_t>>();
  auto slot = std::make_shared<base::OneShotSlot<std::uint8_t>>([answer](std::uint8_t value) { *answer = value; });
  if (manager.GetCookies(std::move(url), cookie_presence_completion(slot)).failed()) {
    static_cast<void>(slot->deliver(kCookiesUnknown));  // the completion will not come; the slot is spent
    return kCookiesUnknown;
  }
  // The completion may already have answered inside the call; then nothing is pumped.
  if (!answer->has_value()) static_cast<void>(loop.run_until([&answer] { return answer->has_value(); }, deadline));
  // Spends the slot when nothing came in time, so a late answer is dropped.
  static_cast<void>(slot->deliver(kCookiesUnknown));
  return answer->value_or(kCookiesUnknown);
}

// Kinds 1 to 6 fix the code and ignore the detail. Kind 7 passes its detail through while it is
// below kAgentCdpDetailLimit and otherwise answers 12, the same as kind 6. Other kinds return the
// detail unchecked.
std::uint8_t agent_cdp_error_code(std::uint8_t kind, std::uint8_t detail) {
  switch (kind) {
    case 1: return 10;
    case 2: return 0;
    case 3: return 8;
    case 4: return 9;
    case 5: return 13;
    case 6: return 12;
    case 7: return detail < kAgentCdpDetailLimit ? detail : std::uint8_t{12};
    default: return detail;
  }
}

bool post_view_event(ViewKey view, ViewEventArguments arguments, ViewEventBody body) {
  return post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [view, arguments = std::move(arguments), body = std::move(body)](EngineHost& host) mutable {
        // An empty body is tolerated: the task is still posted and then merely lets go of the
        // arguments.
        if (body) body(host, view, arguments);
        // Gives up this task's hold on the event arguments as soon as the body returns, not
        // whenever the queue destroys the task.
        arguments.reset();
      });
}

bool relay_view_poll_timer(ViewKey view, ViewRelayBody body) {
  return post_view_event(view, nullptr,
                         [body = std::move(body)](EngineHost& host, ViewKey key, const ViewEventArguments&) mutable {
                           if (body) body(host, key);
                         });
}

std::optional<std::string> bounded_script_answer(platform::webview2::Hr result, std::string text) {
  // A text never has more UTF-16 units than bytes, so within the byte bound it is within the unit bound too.
  static_assert(kMaxScriptAnswerBytes == kMaxScriptAnswerUnits + 1);
  // The bound counts one byte beyond the text, so the longest text let through has
  // kMaxScriptAnswerBytes - 1 bytes, which equals kMaxScriptAnswerUnits.
  if (result.failed() || text.size() + 1 > kMaxScriptAnswerBytes) return std::nullopt;
  return text;
}

void deliver_script_answer(ScriptAnswerHandler& handler, platform::webview2::Hr result, std::string text) {
  // The requester is taken out before it is called, so a second completion falls through to
  // call_finished. A failed or oversized answer still reaches the requester, as nullopt.
  if (auto requester = std::exchange(handler.requester, nullptr)) {
    requester(bounded_script_answer(result, std::move(text)));
    return;
  }
  if (handler.call_finished) handler.call_finished();
}

bool deliver_pixel_privacy_answer(const PixelPrivacyRequester& requester, std::optional<std::string> answer) {
  return requester && requester->deliver(std::move(answer));
}

bool relay_content_style_rerun(ViewKey view, ViewRelayBody body) {
  return post_to_engine_host(HostTaskClass::PageUpkeep, HostTaskKey::plain(HostTaskKeyKind::InspectContentStyles, view),
                             [view, body = std::move(body)](EngineHost& host) mutable {
                               if (body) body(host, view);
                             });
}

bool relay_scriptlet_program_completion(platform::webview2::Hr result, std::string text, ScriptletCompletionBody body) {
  std::optional<std::string> answer;
  // A failed script leaves the answer empty, but the body is posted all the same and learns of the
  // failure that way.
  if (result.succeeded()) answer = std::move(text);
  return post_to_engine_host(HostTaskClass::ViewState, std::nullopt,
                             [answer = std::move(answer), body = std::move(body)](EngineHost& host) mutable {
                               if (body) body(host, std::move(answer));
                             });
}

bool relay_script_completion(ViewScriptAnswer answer, ViewScriptAnswerBody body) {
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                             [answer = std::move(answer), body = std::move(body)](EngineHost& host) mutable {
                               if (body) body(host, std::move(answer));
                             });
}

bool relay_discard_probe_timeout(ViewKey view, const std::weak_ptr<DiscardProbeState>& probe,
                                 DiscardProbeTimeoutBody body) {
  auto state = probe.lock();
  // The weak pointer lets a finished probe go without waiting for its timer. This check holds only
  // at posting time: an answer can still arrive before the task runs, so the body is handed the
  // state to look again.
  if (!state || state->answered.load(std::memory_order_acquire)) return false;
  return post_to_engine_host(HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::DiscardProbeTimeout, view),
                             [view, state = std::move(state), body = std::move(body)](EngineHost& host) mutable {
                               if (body) body(host, view, std::move(state));
                             });
}

bool relay_work_operation_wake(const std::shared_ptr<EngineOperation>& operation, HostTaskFn wake) {
  if (!operation) return false;
  if (post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt, std::move(wake))) return true;
  // The wake was the operation's way forward; with the post refused, it is marked as closing here.
  mark_operation_closing(*operation);
  return false;
}

// Several outcomes may race for one step. The one that changes kAgentStepOpen to its own value
// wins; the others get false and their terminal task is dropped.
bool relay_agent_step_outcome(std::atomic<std::uint8_t>& outcome, std::uint8_t mine, AgentContextPort& port,
                              HostTaskFn terminal) {
  std::uint8_t open = kAgentStepOpen;
  if (!outcome.compare_exchange_strong(open, mine, std::memory_order_acq_rel)) return false;
  if (!post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt, std::move(terminal))) {
    fail_agent_port_once(port);
  }
  // True means this outcome won the step, not that its task was queued: a refused post has failed
  // the port instead.
  return true;
}

// Tries to hand the popup over. If nobody takes it, the shared slot is cleared, the controller
// closed, and the callback told last that ownership is unavailable.
bool relay_popup_attachment(PopupAttachment attachment) {
  if (attachment.take && attachment.take()) return true;
  if (attachment.clear_shared_slot) attachment.clear_shared_slot();
  if (attachment.controller) static_cast<void>(attachment.controller->Close());
  if (attachment.callback) attachment.callback(kPopupOwnershipUnavailable);
  return false;
}

std::vector<ViewKey> exited_process_profiles(const ViewKeyMap<ProfileBrowserProcess>& processes,
                                             const ExitedProcessQuery& query) {
  // A null set contains nothing: null exclusions exclude nobody, while null candidates leave the
  // result empty.
  const auto within = [](const ViewKeySet* set, ViewKey key) { return set != nullptr && set->contains(key); };
  std::vector<ViewKey> exited;
  for (const auto& [profile, process] : processes) {
    if (process.process_id != query.process_id || process.record_state != query.required_state) continue;
    if (!within(query.candidates, profile) || within(query.excluded, profile) ||
        within(query.also_excluded, profile)) {
      continue;
    }
    // Last, as it asks the system: only the exact process held says it has ended.
    if (process.handle && process.handle->signalled(std::chrono::milliseconds(0))) exited.push_back(profile);
  }
  return exited;
}

}  // namespace nomvel::engine
