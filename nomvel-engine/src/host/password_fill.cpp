#include "nomvel/engine/password_fill.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "nomvel/core/certificates.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/webview2/secret_devtools.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

namespace wv2 = platform::webview2;

// Runs in the isolated world with (origin, user name, password); answers "stale_page", "no_field" or "filled". The
// world's own prototypes are untouched by the page, so the value setter, the events and the checks are the
// browser's. Attributes are read with getAttribute: a form's named properties would let the page's fields shadow
// its action.
constexpr std::string_view kFillFunction = R"js(function (origin, userName, password) {
  "use strict";
  if (window.top !== window || location.protocol !== "https:" || location.origin !== origin ||
      document.visibilityState !== "visible") {
    return "stale_page";
  }
  const tokens = (el) => (el.getAttribute("autocomplete") || "").toLowerCase().split(/\s+/).filter(Boolean);
  const viewport = () => [document.documentElement.clientWidth || window.innerWidth,
                          document.documentElement.clientHeight || window.innerHeight];
  const visible = (el) => {
    if (el.disabled || el.readOnly || el.getRootNode() !== document || el.closest("[inert]") !== null) return false;
    for (let node = el; node !== null; node = node.parentElement) {
      const style = window.getComputedStyle(node);
      if (style.display === "none" || style.visibility !== "visible" || Number.parseFloat(style.opacity) === 0) {
        return false;
      }
    }
    const box = el.getBoundingClientRect();
    const [width, height] = viewport();
    if (box.width < 2 || box.height < 2) return false;
    if (box.right <= 0 || box.bottom <= 0 || box.left >= width || box.top >= height) return false;
    const x = Math.min(Math.max(box.left + box.width / 2, 0), width - 1);
    const y = Math.min(Math.max(box.top + box.height / 2, 0), height - 1);
    return document.elementFromPoint(x, y) === el;
  };
  const sameOriginAction = (form) => {
    let action;
    try {
      action = new URL(form.getAttribute("action") || "", document.baseURI);
    } catch (error) {
      return false;
    }
    return action.protocol === "https:" && action.origin === origin;
  };
  const inputs = Array.from(document.getElementsByTagName("input"));
  const passwords = inputs.filter((el) => el.type === "password" && visible(el));
  if (passwords.length !== 1) return "no_field";
  const passwordField = passwords[0];
  const form = passwordField.form;
  if (form === null || tokens(passwordField).includes("new-password") || !sameOriginAction(form)) return "no_field";
  let candidates = Array.from(form.elements).filter((el) => el instanceof HTMLInputElement &&
      (el.type === "text" || el.type === "email" || el.type === "tel") && visible(el));
  const preferred = candidates.filter((el) => tokens(el).includes("username"));
  if (preferred.length > 0) candidates = preferred;
  if (candidates.length > 1 || (userName !== "" && candidates.length === 0)) return "no_field";
  const userField = candidates.length === 1 ? candidates[0] : null;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  const filled = userField !== null ? [userField, passwordField] : [passwordField];
  if (userField !== null) setValue.call(userField, userName);
  setValue.call(passwordField, password);
  for (const field of filled) {
    field.dispatchEvent(new Event("input", {bubbles: true}));
    field.dispatchEvent(new Event("change", {bubbles: true}));
  }
  if (location.origin !== origin) return "no_field";
  for (const field of filled) {
    if (!field.isConnected || field.form !== form) return "no_field";
  }
  if ((userField !== null && userField.value !== userName) || passwordField.value !== password) return "no_field";
  if (!sameOriginAction(form)) return "no_field";
  return "filled";
})js";

// ---- Pending fills ---------------------------------------------------------------------------------------------------

std::unordered_map<ViewKey, PendingPasswordFill, ViewKeyHash>& pending_fills() {
  thread_local std::unordered_map<ViewKey, PendingPasswordFill, ViewKeyHash> fills;
  return fills;
}

// ---- One running fill --------------------------------------------------------------------------------------------

struct FillRun {
  std::shared_ptr<wv2::WebView> web_view;
  std::optional<PasswordCredential> credential;
  std::optional<NativeTimerHandle> timeout;
  std::optional<PasswordFillReply> reply;
};
using SharedFillRun = std::shared_ptr<FillRun>;

// Exactly once: the credential is wiped (its texts are secret texts), the timeout cancelled and the reply answered.
void finish_fill(FillRun& run, std::uint8_t outcome) {
  run.credential.reset();
  if (const auto timeout = std::exchange(run.timeout, std::nullopt)) cancel_native_timer(*timeout);
  auto reply = std::exchange(run.reply, std::nullopt);
  if (reply && reply->answer) reply->answer(outcome);
}

// Before each continuation: a finished run does nothing, and one whose reply is no longer wanted finishes stale.
bool fill_continues(FillRun& run) {
  if (!run.reply) return false;
  if (run.reply->still_wanted && !run.reply->still_wanted()) {
    finish_fill(run, kFillStale);
    return false;
  }
  return true;
}

// A bounded, well-formed answer of a successful call; none otherwise.
std::optional<nlohmann::json> parse_answer(wv2::Hr hr, const std::string& text) {
  if (hr.failed() || text.size() > kPasswordFillAnswerLimit) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

const nlohmann::json* at_pointer(const nlohmann::json& answer, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  return answer.contains(at) ? &answer.at(at) : nullptr;
}

// The string's JSON form; none for a text that is not well-formed UTF-8 (the encoder would change it).
// The JSON form of a text is at most six bytes per byte and its two quotes: room made once keeps a growing string from
// leaving a copy of a secret behind in a block it outgrew. At least 32, so that the text is never kept inside the
// string object itself, whose moves copy it.
std::size_t escaped_bound(std::size_t size) { return std::max<std::size_t>(6 * size + 2, 32); }

std::optional<std::string> encode_json_string(std::string_view text) {
  std::string out;
  out.reserve(escaped_bound(text.size()));
  json::append_escaped(out, text);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t in_text = 0;
  std::size_t in_out = 0;
  for (auto at = text.find(kReplacement); at != std::string_view::npos; at = text.find(kReplacement, at + 1)) ++in_text;
  for (auto at = out.find(kReplacement); at != std::string::npos; at = out.find(kReplacement, at + 1)) ++in_out;
  if (in_text != in_out) {
    vault::wipe_text(out);
    return std::nullopt;
  }
  return out;
}

void on_evaluated(const SharedFillRun& run, wv2::Hr hr, std::string answer_text) {
  if (!fill_continues(*run)) return;
  const auto answer = parse_answer(hr, answer_text);
  std::uint8_t outcome = kFillFailed;
  if (answer && !answer->contains("exceptionDetails")) {
    const auto* type = at_pointer(*answer, "/result/type");
    const auto* value = at_pointer(*answer, "/result/value");
    if (type && value && type->is_string() && *type == "string" && value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (text == "filled") outcome = kFillFilled;
      else if (text == "no_field") outcome = kFillNoField;
      else if (text == "stale_page") outcome = kFillStale;
    }
  }
  finish_fill(*run, outcome);
}

void evaluate_fill(const SharedFillRun& run, std::int64_t context_id) {
  const auto params = password_fill_evaluation_params(*run->credential, context_id);
  if (!params) {
    finish_fill(*run, kFillNotEncoded);
    return;
  }
  // The secret form of the call: the layer wipes what it keeps of the text; ours is zeroed when it goes.
  auto* const session = wv2::secret_devtools(*run->web_view);
  if (session == nullptr) {
    finish_fill(*run, kFillFailed);
    return;
  }
  const wv2::Hr called = session->CallDevToolsProtocolMethodWithSecret(
      "Runtime.evaluate", params->view(),
      [run](wv2::Hr hr, std::string answer) { on_evaluated(run, hr, std::move(answer)); });
  if (called.failed()) finish_fill(*run, kFillFailed);
}

void on_world_created(const SharedFillRun& run, wv2::Hr hr, std::string answer_text) {
  if (!fill_continues(*run)) return;
  const auto answer = parse_answer(hr, answer_text);
  const nlohmann::json* id = answer ? at_pointer(*answer, "/executionContextId") : nullptr;
  if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 1) {
    finish_fill(*run, kFillNoScriptWorld);
    return;
  }
  // A run whose credential is gone has nothing left to fill with.
  if (!run->credential) {
    finish_fill(*run, kFillNotEncoded);
    return;
  }
  evaluate_fill(run, id->get<std::int64_t>());
}

void on_frame_tree(const SharedFillRun& run, wv2::Hr hr, std::string answer_text) {
  if (!fill_continues(*run)) return;
  const auto answer = parse_answer(hr, answer_text);
  const nlohmann::json* id = answer ? at_pointer(*answer, "/frameTree/frame/id") : nullptr;
  const nlohmann::json* url = answer ? at_pointer(*answer, "/frameTree/frame/url") : nullptr;
  if (id == nullptr || url == nullptr || !id->is_string() || !url->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kPasswordFillFrameIdLimit) {
    finish_fill(*run, kFillFailed);
    return;
  }
  // A main frame without an https origin is an answer the fill cannot use; one on another origin, or a run whose
  // credential is gone, no longer matches the request.
  const auto frame_origin = password_fill_origin(url->get_ref<const std::string&>());
  if (!frame_origin) {
    finish_fill(*run, kFillFailed);
    return;
  }
  if (!run->credential || *frame_origin != run->credential->origin) {
    finish_fill(*run, kFillStale);
    return;
  }
  // Keys in sorted order; the protocol spells the flag "grantUniveralAccess". The fill needs no universal access.
  std::string params = "{\"frameId\":";
  json::append_escaped(params, id->get_ref<const std::string&>());
  params.append(",\"grantUniveralAccess\":false,\"worldName\":");
  std::string world(kPasswordFillWorldPrefix);
  world.append(new_password_fill_token());
  json::append_escaped(params, world);
  params.append("}");
  const wv2::Hr called = run->web_view->CallDevToolsProtocolMethod(
      "Page.createIsolatedWorld", std::move(params),
      [run](wv2::Hr result, std::string world_answer) { on_world_created(run, result, std::move(world_answer)); });
  if (called.failed()) finish_fill(*run, kFillFailed);
}

void answer_at_once(PasswordFillReply& reply, std::uint8_t outcome) {
  if (reply.answer) std::exchange(reply.answer, nullptr)(outcome);
}

}  // namespace

std::string_view password_fill_function() { return kFillFunction; }

std::optional<vault::SecretText> password_fill_evaluation_params(const PasswordCredential& credential,
                                                                 std::int64_t context_id) {
  auto origin = encode_json_string(credential.origin);
  auto user = encode_json_string(credential.user_name.view());
  auto password = encode_json_string(credential.password.view());
  if (!origin || !user || !password) {
    for (auto* text : {&origin, &user, &password}) {
      if (*text) vault::wipe_text(**text);
    }
    return std::nullopt;
  }
  constexpr std::string_view kOpen = "(";
  std::string expression;
  expression.reserve(kFillFunction.size() + origin->size() + user->size() + password->size() + 6);
  expression.append(kOpen).append(kFillFunction).append(")(").append(*origin).append(",").append(*user).append(",");
  expression.append(*password).append(")");
  vault::wipe_text(*user);
  vault::wipe_text(*password);

  constexpr std::string_view kParamsOpen = "{\"expression\":";
  constexpr std::string_view kParamsClose = ",\"returnByValue\":true,\"userGesture\":false}";
  std::string params;
  params.reserve(kParamsOpen.size() + escaped_bound(expression.size()) + 32 + kParamsClose.size());
  params.append(kParamsOpen);
  json::append_escaped(params, expression);
  vault::wipe_text(expression);
  params.append(",\"contextId\":").append(std::to_string(context_id));
  params.append(kParamsClose);
  return vault::SecretText(std::move(params));
}

bool password_fill_ready(const PendingPasswordFill& fill, platform::Clock::time_point now) {
  const PasswordFillReadiness& r = fill.readiness;
  if (now >= fill.deadline) return false;
  if (!r.event_target || !r.event_target->load()) return false;
  if (r.requires_committed_document) {
    if (!r.cell) return false;
    if (committed_document_state(*r.cell) != CommittedDocumentState{true, r.committed_epoch}) return false;
    if (view_liveness_epoch(*r.cell) != r.epoch) return false;
  }
  if (!r.site_record || r.site_record->mark_a != 0 || (r.notice && r.notice->load())) return false;
  if (!r.site_record->site.try_borrow()) return false;
  if (!r.site_list) return false;
  const auto parsed = url::parse(fill.origin);
  if (!parsed) return false;
  const std::uint16_t port = parsed->port().value_or(0);
  if (core::site_in_key_list(*r.site_list, parsed->scheme(), parsed->host(), port)) return false;
  if (r.shown_in_window) return r.shown_in_window();
  for (const auto& stage : r.stages) {
    if (stage && is_view_shown_on_stage(stage, fill.view)) return true;
  }
  return false;
}

PasswordFillPrepared prepare_password_fill(EngineHost& host, PasswordFillPreparation preparation,
                                           platform::Clock::time_point now) {
  const auto entry = host.views().find(preparation.view);
  if (entry == host.views().end() || !preparation.fill_allowed || !preparation.browser_view ||
      (preparation.readiness.stages.empty() && !preparation.readiness.shown_in_window) || !entry->second.cell ||
      !entry->second.web_view) {
    return std::uint8_t{kFillStale};
  }
  ViewCell& cell = *entry->second.cell;
  const auto committed = committed_document_url(cell);
  if (!committed) return std::uint8_t{kFillStale};
  auto origin = password_fill_origin(committed->url);
  if (!origin) return std::uint8_t{kFillNoScriptWorld};
  if (!preparation.requester_registered || !preparation.requester) return std::uint8_t{kFillFailed};
  const auto epoch = view_liveness_epoch(cell);
  if (!epoch) return std::uint8_t{kFillStale};

  PendingPasswordFill fill;
  fill.request_id = preparation.request_id;
  fill.view = preparation.view;
  fill.web_view = entry->second.web_view;
  fill.origin = *origin;
  fill.requester = std::move(preparation.requester);
  fill.deadline = now + kPendingPasswordFillLifetime;
  fill.readiness = std::move(preparation.readiness);
  fill.readiness.cell = entry->second.cell;
  fill.readiness.epoch = *epoch;
  fill.readiness.committed_epoch = committed->epoch;
  if (!password_fill_ready(fill, now)) return std::uint8_t{kFillStale};
  fill.token = new_password_fill_token();
  PreparedPasswordFill prepared{fill.token, std::move(*origin)};
  if (!insert_pending_password_fill(std::move(fill))) return std::uint8_t{kFillFailed};
  return prepared;
}

std::optional<std::string> password_fill_origin(std::string_view text) {
  if (text.size() > kPasswordFillUrlLimit) return std::nullopt;
  const auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host() || parsed->host().empty() ||
      !parsed->username().empty() || !parsed->password().empty()) {
    return std::nullopt;
  }
  return parsed->origin();
}

std::string new_password_fill_token() {
  return core::format_ulid(core::new_ulid()) + core::format_ulid(core::new_ulid());
}

bool insert_pending_password_fill(PendingPasswordFill fill) {
  auto& fills = pending_fills();
  const auto existing = fills.find(fill.view);
  if (existing == fills.end() && fills.size() >= kPendingPasswordFillLimit) return false;
  const ViewKey view = fill.view;
  fills.insert_or_assign(view, std::move(fill));
  return true;
}

std::optional<PendingPasswordFill> take_pending_password_fill(ViewKey view) {
  auto node = pending_fills().extract(view);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t pending_password_fill_count() { return pending_fills().size(); }

void fill_password_in_view(EngineHost& host, const PasswordFillRequest& request, ViewKey view,
                           PasswordCredential credential, PasswordFillReply reply, platform::Clock::time_point now) {
  const auto pending = take_pending_password_fill(view);
  const bool matches = pending && pending->token == request.token && pending->request_id == request.request_id &&
                       pending->view == view && pending->origin == credential.origin && request.requester &&
                       pending->requester == request.requester && pending->requester->still_wanted &&
                       pending->requester->still_wanted() && password_fill_ready(*pending, now);
  if (!matches) {
    PasswordCredential wiped = std::move(credential);
    answer_at_once(reply, kFillStale);
    return;
  }
  const auto entry = host.views().find(view);
  auto web_view = pending->web_view.lock();
  if (entry == host.views().end() || !entry->second.web_view || entry->second.web_view != web_view) {
    PasswordCredential wiped = std::move(credential);
    answer_at_once(reply, kFillStale);
    return;
  }
  run_password_fill(std::move(web_view), std::move(credential), std::move(reply));
}

void run_password_fill(std::shared_ptr<wv2::WebView> web_view, PasswordCredential credential,
                       PasswordFillReply reply) {
  auto run = std::make_shared<FillRun>();
  run->web_view = std::move(web_view);
  run->credential.emplace(std::move(credential));
  run->reply.emplace(std::move(reply));
  std::weak_ptr<FillRun> weak = run;
  run->timeout = arm_native_timeout(NativeTimerPool::General, kPasswordFillTimeout, [weak] {
    if (const auto timed_out = weak.lock()) {
      timed_out->timeout.reset();
      finish_fill(*timed_out, kFillFailed);
    }
  });
  if (!fill_continues(*run)) return;
  const wv2::Hr called = run->web_view->CallDevToolsProtocolMethod(
      "Page.getFrameTree", "{}", [run](wv2::Hr hr, std::string answer) { on_frame_tree(run, hr, std::move(answer)); });
  if (called.failed()) finish_fill(*run, kFillFailed);
}

void read_password_fill_page_task(EngineHost& host, PasswordFillPageRead request, platform::Clock::time_point now) {
  if (!request.reply) return;
  const auto refuse = [&](std::uint8_t code) { static_cast<void>(request.reply->deliver(std::unexpected(code))); };
  const auto entry = host.views().find(request.view);
  // Only a tab polled for sign-ins under the request's profile is one the vault may fill.
  if (!vault::password_lease_live(request.page_lease) || entry == host.views().end() ||
      !entry->second.password_capture || entry->second.password_capture->profile != request.profile) {
    return refuse(kFillStale);
  }
  HostViewEntry& view = entry->second;
  const auto reported = host.reports().views.find(request.view);
  const auto& shown = view.password_capture->shown;
  if (shown && !shown()) {
    if (const auto earlier = std::exchange(view.fill_read_until_shown, nullptr); earlier && earlier->reply) {
      static_cast<void>(earlier->reply->deliver(std::unexpected(std::uint8_t{kFillStale})));
    }
    view.fill_read_until_shown = std::make_shared<PasswordFillPageRead>(std::move(request));
    return;
  }

  PasswordFillPreparation preparation;
  preparation.request_id = {request.view.high, request.view.low};
  preparation.requester = std::make_shared<const PasswordFillRequester>(
      PasswordFillRequester{[lease = request.page_lease] { return vault::password_lease_live(lease); }});
  preparation.requester_registered = true;
  preparation.fill_allowed = true;
  preparation.browser_view = !shown || shown();
  preparation.view = request.view;
  preparation.readiness.event_target = reported != host.reports().views.end() ? reported->second.live_target : nullptr;
  preparation.readiness.site_record = view.site_record;
  // The list as it stands now: a site added later still refuses the page once it reloads under it.
  if (const auto list = profile_certificate_exceptions(host, request.profile)) {
    if (const auto held = list->try_borrow()) {
      preparation.readiness.site_list = std::make_shared<const core::CertificateExceptionList>(*held);
    }
  }
  // A host that presents its views itself registers no stage: the capture's own test of the tab being shown holds.
  if (shown) preparation.readiness.shown_in_window = shown;
  else preparation.readiness.stages = registered_stages();
  auto requester = preparation.requester;
  auto prepared = prepare_password_fill(host, std::move(preparation), now);
  if (const auto* code = std::get_if<std::uint8_t>(&prepared)) return refuse(*code);
  view.password_fill_requester = std::move(requester);
  static_cast<void>(request.reply->deliver(std::move(std::get<PreparedPasswordFill>(prepared))));
}

void read_kept_password_fill_page(EngineHost& host, ViewKey view, platform::Clock::time_point now) {
  const auto entry = host.views().find(view);
  if (entry == host.views().end() || !entry->second.fill_read_until_shown) return;
  auto kept = std::exchange(entry->second.fill_read_until_shown, nullptr);
  read_password_fill_page_task(host, std::move(*kept), now);
}

void fill_password_form_task(EngineHost& host, PasswordFormFill request, platform::Clock::time_point now) {
  auto reply = std::move(request.reply);
  PasswordFillReply answer{[reply](std::uint8_t outcome) {
                             if (reply) static_cast<void>(reply->deliver(outcome));
                           },
                           [lease = request.page_lease] { return vault::password_lease_live(lease); }};
  const auto entry = host.views().find(request.view);
  std::shared_ptr<const PasswordFillRequester> requester;
  if (entry != host.views().end()) requester = std::exchange(entry->second.password_fill_requester, nullptr);
  if (!requester || !vault::password_lease_live(request.page_lease)) {
    PasswordCredential wiped = std::move(request.credential);
    // The view's pending fill is of no use to anyone now.
    static_cast<void>(take_pending_password_fill(request.view));
    std::exchange(answer.answer, nullptr)(kFillStale);
    return;
  }
  fill_password_in_view(host, PasswordFillRequest{std::move(request.token), {request.view.high, request.view.low},
                                                  std::move(requester)},
                        request.view, std::move(request.credential), std::move(answer), now);
}

}  // namespace nomvel::engine
