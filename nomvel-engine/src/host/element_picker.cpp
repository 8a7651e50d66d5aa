/*
 * Drives the element picker in a page, one script call at a time per session. run_picker_request
 * matches a request against the host's view tables and the committed document, claims the
 * session's busy flag and a process-wide slot, and sends a script into the view. The script's
 * completion unpacks the page's answer and posts it to the engine host, where apply_picker_reply
 * checks session, view and document once more before it answers. Claim and caller travel with the
 * call, so a path that stops early gives the claim back and fails the caller.
 */
#include "nomvel/engine/element_picker.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace element_picker_detail {

namespace wv2 = platform::webview2;
using Json = nlohmann::json;

// One count for the whole process: the limit holds across sessions and hosts, not for each of
// them.
std::atomic<unsigned>& in_flight() {
  static std::atomic<unsigned> count{0};
  return count;
}

// A free in-flight slot taken, or false when two calls already run.
bool claim_slot() {
  // A failed exchange reloads `seen`, so the limit is tested again on the fresh count. Adding
  // first and checking afterwards would let the count pass the limit for a moment.
  unsigned seen = in_flight().load(std::memory_order_acquire);
  do {
    if (seen >= kPickerCallsAtOnce) return false;
  } while (!in_flight().compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
  return true;
}

// A session's busy flag and an in-flight slot, held from the claim to the end of the call on whatever path.
class PickerClaim {
 public:
  // Takes nothing itself: the busy flag must be set and the slot counted before a claim is built,
  // because release() undoes both.
  explicit PickerClaim(SharedPickerSession session) : session_(std::move(session)) {}
  // The moved-from claim holds no session, so its destructor gives nothing back and the pair is
  // released once.
  PickerClaim(PickerClaim&& other) noexcept : session_(std::move(other.session_)) {}
  PickerClaim& operator=(PickerClaim&&) = delete;
  PickerClaim(const PickerClaim&) = delete;
  PickerClaim& operator=(const PickerClaim&) = delete;
  ~PickerClaim() { release(); }
  // Running it twice is harmless, since the session is dropped at the end and a claim without one
  // returns at once.
  void release() {
    if (!session_) return;
    session_->busy.store(false, std::memory_order_release);
    in_flight().fetch_sub(1, std::memory_order_acq_rel);
    session_.reset();
  }
  const SharedPickerSession& session() const { return session_; }

 private:
  SharedPickerSession session_;
};

// Compact JSON; a text that is not UTF-8 is written with replacement characters rather than refused.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// JSON quoting keeps quotes and backslashes of the address inside their string when the text
// becomes part of a script. The session goes as text because a JavaScript number cannot hold every
// 64-bit value exactly.
std::string picker_arguments(std::string_view token, std::string_view url, std::uint64_t session) {
  return compact(Json::array({std::string(token), std::string(url), picker_session_text(session)}));
}

// Upper-case digits and any other length are refused.
bool is_page_token(std::string_view text) {
  return text.size() == kPickerTokenChars && std::ranges::all_of(text, core::is_lower_hex_digit);
}

// The view of the host's table the picker acts on: it must have a document cell, a web view and an event target.
TaskView* picker_view(EngineHost& host, ViewKey key) {
  // The result points into the host's table, so it is looked up again rather than kept in a call
  // or a session.
  auto& views = host.view_tasks().views;
  const auto found = views.find(key);
  if (found == views.end()) return nullptr;
  TaskView& view = found->second;
  if (!view.native.cell || !view.native.web_view || !view.events) return nullptr;
  return &view;
}

// A control character: below 32, or 127 to 159 (U+0080 to U+009F arrive as 0xC2 followed by 0x80 to 0x9F).
bool picker_text_has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // 0xC2 alone is no control character; the byte after it decides. C2 85 is refused, while C2
    // A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The limit counts bytes, not characters, and an empty text is refused. The type test has to come
// first, because get_ref throws on a value that is not a string.
bool picker_text_within(const Json& value, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= max_bytes && !picker_text_has_control(text);
}

// All four members must be present with the right type and range; one bad member refuses the whole
// candidate.
std::optional<core::blocker::PickerSelection> read_candidate_object(const Json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  const auto selector = candidate.find("selector");
  const auto label = candidate.find("label");
  const auto count = candidate.find("count");
  const auto positional = candidate.find("positional");
  if (selector == candidate.end() || !picker_text_within(*selector, kPickerSelectorMaxBytes)) return std::nullopt;
  if (label == candidate.end() || !picker_text_within(*label, kPickerLabelMaxBytes)) return std::nullopt;
  // A count of -1 or 2.0 is refused because the parser does not store it as unsigned. The range is
  // checked at 64 bits, before the narrowing below, so 4294967297 is not taken for 1.
  if (count == candidate.end() || !count->is_number_unsigned() || count->get<std::uint64_t>() < 1 ||
      count->get<std::uint64_t>() > kPickerMaxMatches) {
    return std::nullopt;
  }
  if (positional == candidate.end() || !positional->is_boolean()) return std::nullopt;
  return core::blocker::PickerSelection{selector->get<std::string>(), label->get<std::string>(),
                                        count->get<std::uint32_t>(), positional->get<bool>()};
}

// A missing selection and an invalid one both give null; the reply is then still sent, without a
// selection.
std::shared_ptr<const core::blocker::PickerSelection> read_selection(const Json& answer) {
  const auto member = answer.find("selection");
  if (member == answer.end()) return nullptr;
  auto candidate = read_candidate_object(*member);
  if (!candidate) return nullptr;
  return std::make_shared<const core::blocker::PickerSelection>(std::move(*candidate));
}

// The helper lives in the view's content-style world where the view has one, so its calls go there; a view without
// one has it in the page's own world.
wv2::Hr run_helper_call(EngineHost& host, ViewKey key, TaskView& view, std::string script,
                        wv2::ExecuteScriptCompleted completed) {
  const auto& styled = host.content_styles().views;
  if (const auto found = styled.find(key); found != styled.end() && found->second.world) {
    return found->second.world->run(std::move(script), std::move(completed));
  }
  return view.native.web_view->ExecuteScript(std::move(script), std::move(completed));
}

// What a running page call carries from the request to the answer.
struct PickerCall {
  std::uint8_t action = kPickerActionStart;
  bool preview = false;
  std::uint64_t session_number = 0;
  ViewKey profile;
  ViewKey view;
  PickerClaim claim;
  // Taken out by the first completion, so a second run of the same completion finds it empty and
  // does nothing.
  std::optional<PickerCaller> caller;
};

// Runs on the engine host after the page has answered, when the world may have moved on since the
// request. Each return without an answer drops the caller, which fails it. The claim lasts until
// the function ends, so the session is still busy while the caller's answer runs.
void apply_picker_reply(EngineHost& host, const Json& answer, std::uint8_t action, PickerClaim claim,
                        PickerCaller caller) {
  const SharedPickerSession& session = claim.session();
  ElementPickerState& state = host.element_picker();
  // A later start marks the session ended and replaces it; an inactive answer clears the current
  // one. Either way a late reply finds no place here.
  if (session->ended || state.current != session) return;
  // The view's key alone proves too little: the event target and document cell must be the ones
  // the session began with, and the same document must still be committed.
  TaskView* view = picker_view(host, session->view);
  if (view == nullptr || view->events != session->target || view->native.cell != session->cell ||
      !view_event_target(*view->events) || !is_committed_document(*session->cell, session->document, session->url)) {
    return;
  }
  // The token is stored only when the page names the very address the session was started for.
  // Read, preview and stop need that token, so they cannot run until a start answer got this far.
  if (action == kPickerActionStart) {
    const auto token = answer.find("token");
    const auto url = answer.find("url");
    if (token == answer.end() || !token->is_string() || !is_page_token(token->get_ref<const std::string&>())) return;
    if (url == answer.end() || !url->is_string() || url->get_ref<const std::string&>() != session->url) return;
    session->store_token(token->get<std::string>());
  }
  const auto active = answer.find("active");
  // Without a boolean here the caller fails, but the session stays current.
  if (active == answer.end() || !active->is_boolean()) return;
  if (active->get<bool>()) {
    caller.answer(PickerReply{read_selection(answer), session->number, true});
  } else {
    const std::uint64_t number = session->number;
    // Cleared before the caller hears of it, so a request made from the answer with this session's
    // number is refused, while a new start is not held up by this session's busy flag.
    state.current.reset();
    caller.answer(PickerReply{nullptr, number, false});
  }
}

// Unpacks the script result without touching host state, which is left to the posted task. On an
// early return the caller fails at once, and the claim goes when the completion holding the call
// is destroyed.
void finish_picker_script(PickerCall& call, wv2::Hr hr, const std::string& result) {
  std::optional<PickerCaller> caller = std::exchange(call.caller, std::nullopt);
  if (!caller || hr.failed() || result.size() > kPickerResultLimit) return;
  // The result is JSON twice over: ExecuteScript encodes the script's value, and that value is
  // itself a JSON text. "{\"active\":true}" in quotes first gives a string, then an object. With
  // exceptions off, a parse failure gives a discarded value, which fails the type tests below.
  const Json outer = Json::parse(result, nullptr, false);
  if (!outer.is_string()) return;
  const auto& decoded = outer.get_ref<const std::string&>();
  if (decoded.size() > kPickerAnswerLimit) return;
  Json answer = Json::parse(decoded, nullptr, false);
  if (!answer.is_object()) return;
  // A refused post destroys the task unrun: the caller then fails and the claim is given back.
  static_cast<void>(post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [answer = std::move(answer), action = call.action, claim = std::move(call.claim),
       caller = std::move(*caller)](EngineHost& host) mutable {
        apply_picker_reply(host, answer, action, std::move(claim), std::move(caller));
      }));
}

// Start is the one action that needs no token, since its answer delivers it. The others give no
// script before that, and neither does an unknown action.
std::optional<std::string> picker_script(const PickerRequest& request, const PickerSession& session) {
  if (request.action == kPickerActionStart) return picker_start_script(session.number);
  const auto token = session.token();
  if (!token) return std::nullopt;
  switch (request.action) {
    case kPickerActionRead: return picker_read_script(*token, session.url, session.number);
    case kPickerActionPreview: return picker_preview_script(*token, session.url, session.number, request.preview);
    case kPickerActionStop: return picker_stop_script(*token, session.url, session.number);
    default: return std::nullopt;
  }
}

}  // namespace element_picker_detail

using namespace element_picker_detail;

// The answer still held is failed before it is overwritten, so its owner is not left waiting.
// Without the self-check an assignment to itself would fail its own caller.
PickerCaller& PickerCaller::operator=(PickerCaller&& other) noexcept {
  if (this != &other) {
    fail();
    answer_ = std::exchange(other.answer_, nullptr);
  }
  return *this;
}

// The function is taken out before it runs, so it runs at most once, even if it calls back into
// this object.
void PickerCaller::answer(PickerReply reply) {
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::move(reply));
}

// Reports failure as an empty reply; after an answer or an earlier failure it does nothing.
void PickerCaller::fail() {
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::nullopt);
}

// Returns a copy made under the lock, so the caller can go on using it while store_token replaces
// the original.
std::optional<std::string> PickerSession::token() const {
  const std::lock_guard lock(token_mutex_);
  return token_;
}

void PickerSession::store_token(std::string token) {
  const std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

// Created on first use, so a host that never sees a picker request holds no picker state.
ElementPickerState& EngineHost::element_picker() {
  if (!element_picker_) element_picker_ = std::make_shared<ElementPickerState>();
  return *element_picker_;
}

// A momentary figure: calls may begin or end before the caller looks at it.
unsigned picker_calls_in_flight() { return in_flight().load(std::memory_order_acquire); }

// Applies the same member checks as a page's answer. The length is tested before parsing, so an
// oversized text costs no parse.
std::optional<core::blocker::PickerSelection> read_picker_candidate(std::string_view text) {
  if (text.size() > kPickerAnswerLimit) return std::nullopt;
  const auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return read_candidate_object(parsed);
}

// Fills sixteen hexadecimal digits from the right, keeping leading zeros. For 26 the last digit is
// 26 & 15 = 10, 'a'; the shift leaves 1, and the text ends in "1a" after fourteen zeros.
std::string picker_session_text(std::uint64_t session) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(16, '0');
  for (std::size_t i = text.size(); i-- > 0; session >>= 4) text[i] = kDigits[session & 0xF];
  return text;
}

// Passes the session text alone, not an array as the other scripts do: there is no token yet, and
// the page reports its own address in return.
std::string picker_start_script(std::uint64_t session) {
  return std::string(kPickerStartHead) + compact(Json(picker_session_text(session))) + ")";
}

std::string picker_read_script(std::string_view token, std::string_view url, std::uint64_t session) {
  return std::string(kPickerReadHead) + picker_arguments(token, url, session) + ")";
}

// On and off differ only in the script head; the arguments are the same.
std::string picker_preview_script(std::string_view token, std::string_view url, std::uint64_t session,
                                  bool enabled) {
  return std::string(enabled ? kPickerPreviewOnHead : kPickerPreviewOffHead) + picker_arguments(token, url, session) +
         ")";
}

std::string picker_stop_script(std::string_view token, std::string_view url, std::uint64_t session) {
  return std::string(kPickerStopHead) + picker_arguments(token, url, session) + ")";
}

// Carries no session number, unlike the stop script.
std::string picker_end_script(std::string_view token, std::string_view url) {
  return std::string(kPickerEndHead) + compact(Json::array({std::string(token), std::string(url)})) + ")";
}

// Order matters here: view and document are checked first, then the session is found or made, then
// busy flag and slot are claimed, and last the script runs.
void run_picker_request(EngineHost& host, PickerRequest request) {
  // Every return below before the page call drops the request, which fails its caller.
  const auto& profiles = host.view_tasks().view_profiles;
  const auto registered = profiles.find(request.view);
  if (registered == profiles.end() || registered->second != request.profile) return;
  TaskView* view = picker_view(host, request.view);
  if (view == nullptr) return;
  // Epoch and address are taken together as the document's identity. A start records them in the
  // session, and later requests must match both.
  auto committed = committed_document_url(*view->native.cell);
  if (!committed) return;
  // The request names the site by its origin; the committed page may lie anywhere below it.
  const auto page_host = core::blocker::parse_http_url_text(committed->url);
  if (!page_host || page_host != core::blocker::parse_http_url_text(request.url)) return;
  if (!view_event_target(*view->events)) return;

  ElementPickerState& state = host.element_picker();
  SharedPickerSession session;
  if (request.action == kPickerActionStart) {
    // A start may replace an idle session, but not one whose page call is still running.
    if (state.current && state.current->busy.load(std::memory_order_acquire)) return;
    // Refusing at the top value keeps the number from wrapping round to one already given out.
    if (state.last_session == std::numeric_limits<std::uint64_t>::max()) return;
    session = std::make_shared<PickerSession>();
    session->view = request.view;
    session->profile = request.profile;
    session->number = ++state.last_session;
    session->document = committed->epoch;
    session->url = std::move(committed->url);
    session->target = view->events;
    session->cell = view->native.cell;
    const SharedPickerSession previous = std::exchange(state.current, session);
    if (previous) {
      previous->ended = true;
      const auto token = previous->token();
      TaskView* old_view = picker_view(host, previous->view);
      // The page is told to end the replaced session, and nobody waits for the result. Without a
      // token that page never confirmed the session, so there is nothing to name in the script.
      // The call takes no slot.
      if (token && old_view != nullptr) {
        static_cast<void>(run_helper_call(host, previous->view, *old_view, picker_end_script(*token, previous->url),
                                          [](wv2::Hr, std::string) {}));
      }
    }
  } else {
    // A follow-up must name the current session exactly. After a navigation the epoch differs, so
    // the old session accepts no more requests, even if the address is the same.
    session = state.current;
    if (!session || session->view != request.view || session->profile != request.profile ||
        session->number != request.session || session->document != committed->epoch ||
        session->url != committed->url) {
      return;
    }
  }

  // If the exchange finds the flag already set, it belongs to another call and must stay set, so
  // this path returns without clearing it.
  if (session->ended || session->busy.exchange(true, std::memory_order_acq_rel)) return;
  if (!claim_slot()) {
    // No claim object exists yet at this point, so the flag is put back by hand.
    session->busy.store(false, std::memory_order_release);
    return;
  }
  // From here on both are owned, and any return gives them back through the destructor.
  PickerClaim claim(session);
  auto script = picker_script(request, *session);
  if (!script) return;
  // Looked up afresh: the earlier pointer was taken before the script call into the previous
  // session's view.
  view = picker_view(host, request.view);
  if (view == nullptr) return;
  PickerCall call{request.action, request.preview, session->number, request.profile, request.view, std::move(claim),
                  std::move(request.caller)};
  // A call that does not start drops the completion unrun, which fails the caller and gives the claim back.
  static_cast<void>(run_helper_call(
      host, request.view, *view, std::move(*script),
      [call = std::move(call)](wv2::Hr hr, std::string result) mutable { finish_picker_script(call, hr, result); }));
}

}  // namespace nomvel::engine
