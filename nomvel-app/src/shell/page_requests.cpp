/*
 * Turns engine reports about a page, such as a blocked popup, a sign-in or a download, into a
 * question held on that page's tab, and carries the person's answer back. A tab has one optional
 * slot for a question, so the take functions decide whether a newcomer replaces what is there.
 * Storing or removing a question is followed by project_tab_view, which keeps the shown tab in
 * step. Sign-ins and downloads carry a request id the engine wants answered, so a path that cannot
 * show them refuses them. answer_page_request empties the slot before it acts; credentials come in
 * through answer_http_auth instead.
 */
#include "nomvel/app/shell/page_requests.hpp"

#include <string.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;


// Schemes the browser or the file system serves itself: a page may never send these to another application.
constexpr std::array<std::string_view, 5> kNeverExternalSchemes = {"http", "https", "file", "data", "javascript"};

// The whole capacity, not just the length: an earlier, longer value may still lie beyond it.
void wipe_text(std::string& text) {
  // A plain memset on text that is about to be dropped may be optimized away; explicit_bzero may
  // not. The bytes go first, because clear() by itself resets the length and leaves the characters
  // in memory.
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// Both the stamp written when an unresponsive question is dismissed and the later comparison in
// take_responsiveness read this clock, so their difference is meaningful. Without an actor core
// the real clock stands in.
platform::Clock::time_point requests_now(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
}

// Null covers both an unknown item and an item that is not a tab, so callers need a single check.
const core::Tab* request_tab(const ShellState& state, ItemId item) {
  const core::Item* found = core::items_get(state.tables.items, item);
  return found ? std::get_if<core::Tab>(&found->kind) : nullptr;
}

// Two levels of absence: a null pointer means there is no such tab, an empty optional means the
// tab has no question. Callers test both before looking at the variant. The pointer leads into the
// tab itself, so it must not be read after the question has been taken out.
const std::optional<core::PageRequest>* stored_request(const ShellState& state, ItemId item) {
  const core::Tab* tab = request_tab(state, item);
  return tab ? &tab->page_request : nullptr;
}

// False for a missing tab and for an empty slot as well as for a question of another type.
template <class R>
bool stored_is(const ShellState& state, ItemId item) {
  const auto* stored = stored_request(state, item);
  return stored && *stored && std::holds_alternative<R>(**stored);
}

// Being active in a window is not enough: that window must also be the focused one. With no
// focused window, or one without a record, the answer is false.
bool is_active_focused_item(const ShellState& state, ItemId item) {
  if (!state.tables.focused_window) return false;
  const auto found = state.tables.windows.records.find(*state.tables.focused_window);
  return found != state.tables.windows.records.end() && found->second.active_item == item;
}

bool request_tab_has_view(const ShellState& state, ItemId item) {
  const core::Tab* tab = request_tab(state, item);
  return tab && tab->view_open;
}

// Reports through `stored` whether the table accepted the question. The view is projected only on
// success, and callers whose engine request still needs an answer use the flag to refuse it
// themselves.
void store_page_request(ShellState& state, PageRequestHooks& hooks, ItemId item, core::PageRequest request, bool& stored) {
  stored = core::items_set_page_request(state.tables.items, item, std::move(request));
  if (stored) hooks.project_tab_view(state, item);
}

std::optional<std::string> site_origin_of_item(const ShellState& state, ItemId item) {
  const core::Tab* tab = request_tab(state, item);
  if (!tab || !tab->url) return std::nullopt;
  auto origin = core::site_origin_of_url(*tab->url);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

// Settles a download question already removed from the tab. A remembered refusal for the site
// outranks the click: with a stored false and AlwaysAllow, `allowed` turns false, nothing is
// written, the engine is told false and the result is kStoreConflict. With nothing stored and
// request.allowed false, the same click writes true and the engine is told true. Without a profile
// the decisions are not consulted and the click stands.
OperationAnswer answer_download_request_of(ShellState& state, PageRequestHooks& hooks, ItemId item,
                                           const core::DownloadRequest& request, PageRequestAnswer answer) {
  bool allowed = answer != PageRequestAnswer::Dismiss;
  OperationAnswer outcome = answers::kApplied;
  if (const auto profile = item_profile(state.tables, item)) {
    auto& decisions = hooks.decisions(state);
    const auto remembered = decisions.download_decision(*profile, request.site);
    if (remembered == false && allowed) {
      allowed = false;
      outcome = answers::kStoreConflict;
    }
    // Only "always" is remembered: a single allowed download leaves the next one to be asked again.
    if (answer == PageRequestAnswer::AlwaysAllow && remembered != false && !request.allowed &&
        !decisions.set_site_download_decision(*profile, request.site, true)) {
      // Failing to remember the site does not undo this download: the failure is logged and the
      // engine still receives the permission.
      base::write_log_line(kDownloadDecisionNotKept);
    }
  }
  // A missing engine or a nonzero byte replaces whatever outcome was worked out above, including
  // kStoreConflict.
  if (!state.ports.engine || state.ports.engine->answer_download_request(item, request.request_id, allowed) != 0) {
    return answers::kEngineRefused;
  }
  return outcome;
}

}  // namespace

HttpCredentials::HttpCredentials(std::string user, std::string password)
    : user(std::move(user)), password(std::move(password)) {}

// Wiping in the destructor covers early returns too, so answer_http_auth can leave at any point
// without cleaning up its credentials by hand.
HttpCredentials::~HttpCredentials() { wipe(); }

void HttpCredentials::wipe() {
  wipe_text(user);
  wipe_text(password);
}

DesktopLinkOpener::DesktopLinkOpener() : DesktopLinkOpener(platform::DesktopOpener::desktop_programs()) {}

// Both callables are moved into the opener, which keeps them for the links it opens later. The
// default constructor comes through here with the desktop's own programs.
DesktopLinkOpener::DesktopLinkOpener(Programs programs, Settled settled)
    : opener_(std::move(programs), std::move(settled), std::string(kNoApplicationOpenedLink)) {}

bool DesktopLinkOpener::open(std::string_view link) {
  if (opener_.open(link)) return true;
  base::write_log_line(kNoApplicationOpenedLink);
  return false;
}

// Three conditions must hold: the scheme is not on the list above, it is a valid custom scheme,
// and the serialized address passes the bounded parse. "https" fails in the loop, before the other
// two are tried.
bool external_link_allowed(const url::Url& link) {
  const auto scheme = link.scheme();
  for (const auto never : kNeverExternalSchemes) {
    if (scheme == never) return false;
  }
  return core::is_valid_custom_scheme(scheme) && core::parse_bounded_url(link.href()).has_value();
}

// Uses the engine's byte convention, 0 for done and 1 for refused. The check is repeated here so
// that no caller can reach the opener with a link that was not tested.
std::uint8_t open_link_externally(ExternalLinkOpener& opener, const url::Url& link) {
  if (!external_link_allowed(link)) return 1;
  return opener.open(link.href()) ? 0 : 1;
}

// Either opens the link at once, when the person has already allowed this scheme for this origin,
// or stores a question. A link that does not parse, has neither an application name nor a handler,
// or belongs to an item outside the scope is dropped without a trace.
void take_external_app_request(ShellState& state, ShellModel& model, PageRequestHooks& hooks, ItemId item,
                               std::string_view link, std::optional<std::string> app_name, bool handler,
                               std::optional<std::string> origin) {
  auto parsed = url::parse(link);
  if (!parsed || (!app_name && !handler) || !model.item_fits_scope(state, item)) return;
  // A link another application must not open is never shown: there is nothing the person could allow.
  if (!external_link_allowed(*parsed)) return;
  // The origin the engine named wins; the tab's own site is the fallback. It can still be empty,
  // in which case nothing remembered applies and the question is stored without an origin.
  if (!origin) origin = site_origin_of_item(state, item);
  const auto profile = item_profile(state.tables, item);
  if (profile && origin && hooks.decisions(state).external_app_remembered(*profile, *origin, parsed->scheme())) {
    static_cast<void>(open_link_externally(hooks.opener(), *parsed));
    return;
  }
  // A waiting download is refused before its slot is reused. Overwriting it would lose the request
  // id, and the engine would get no answer for it.
  dismiss_download_request(state, hooks, item);
  bool stored = false;
  store_page_request(state, hooks, item,
                core::ExternalAppRequest{std::move(*parsed), std::move(app_name), std::move(origin)}, stored);
}

// The return value says whether the event was of this kind, not whether a question was shown: a
// link dropped by take_external_app_request still counts as handled.
bool take_external_app_event(ShellState& state, ShellModel& model, PageRequestHooks& hooks,
                             const engine::EngineEvent& event) {
  const auto* report = event.as<engine::ViewReport>();
  if (event.kind() != engine::EngineEventKind::ExternalAppRequested || report == nullptr) return false;
  std::optional<std::string> origin;
  if (const auto* initiator = report->record.get<engine::NavigationInitiator>();
      initiator != nullptr && initiator->kind == engine::kInitiatorOrigin) {
    // Only an initiator of the origin kind supplies a site here; for other kinds the origin stays
    // empty and the tab's own address decides.
    origin = initiator->origin;
  }
  take_external_app_request(state, model, hooks, report->view, report->text, report->address, report->flags[0] != 0,
                            std::move(origin));
  return true;
}

// A popup without a usable target is still reported to the person. Targets that do not parse, are
// not public web addresses or are about:blank leave `openable` empty, and allowing such a question
// later opens no tab.
void take_blocked_popup(ShellState& state, PageRequestHooks& hooks, ItemId item,
                        std::optional<std::string_view> target) {
  std::optional<url::Url> openable;
  if (target) {
    auto parsed = url::parse(*target);
    if (parsed && core::is_public_web_url(*parsed) && parsed->href() != "about:blank") openable = std::move(parsed);
  }
  dismiss_download_request(state, hooks, item);
  bool stored = false;
  store_page_request(state, hooks, item, core::PopupRequest{std::move(openable)}, stored);
}

bool take_blocked_popup_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event) {
  const auto* report = event.as<engine::ViewReport>();
  if (event.kind() != engine::EngineEventKind::PopupBlocked || report == nullptr) return false;
  take_blocked_popup(state, hooks, report->view,
                     report->address ? std::optional<std::string_view>(*report->address) : std::nullopt);
  return true;
}

void take_http_auth_request(ShellState& state, PageRequestHooks& hooks, ItemId item, core::HttpAuthRequest request) {
  // Read before the request is moved away, because the id is needed below if storing fails.
  const auto id = request.request_id;
  dismiss_download_request(state, hooks, item);
  bool stored = false;
  store_page_request(state, hooks, item, std::move(request), stored);
  // An empty credentials argument is a refusal. Without it, a sign-in that could not be stored
  // would have neither a question on screen nor an answer.
  if (!stored && state.ports.engine) static_cast<void>(state.ports.engine->answer_http_auth_request(item, id, {}));
}

// Takes down the question without answering the engine. An id restricts this to the matching
// sign-in: if request 4 ends while 5 is stored, 5 stays. With no id, whichever sign-in is stored
// is closed.
void close_http_auth_request(ShellState& state, PageRequestHooks& hooks, ItemId item,
                             std::optional<std::uint32_t> request_id) {
  const auto* stored = stored_request(state, item);
  if (!stored || !*stored) return;
  const auto* auth = std::get_if<core::HttpAuthRequest>(&**stored);
  if (!auth || (request_id && auth->request_id != *request_id)) return;
  static_cast<void>(core::items_take_page_request(state.tables.items, item));
  hooks.project_tab_view(state, item);
}

// Handles both ends of a sign-in, the question and its withdrawal. True means the event was
// consumed, even when the request was refused on the spot.
bool take_sign_in_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event) {
  const auto* report = event.as<engine::ViewReport>();
  if (report == nullptr) return false;
  if (event.kind() == engine::EngineEventKind::HttpAuthEnded) {
    close_http_auth_request(state, hooks, report->view, report->number);
    return true;
  }
  if (event.kind() != engine::EngineEventKind::HttpAuthRequested) return false;
  // A request without its description cannot be shown: answered at once, it stays refused.
  const auto* asked = report->record.get<engine::AuthPromptDescription>();
  // The description must carry the same id as the report; otherwise the person's answer would go
  // to a different request than the one asked about.
  if (asked == nullptr || asked->id != report->number) {
    if (state.ports.engine) {
      static_cast<void>(state.ports.engine->answer_http_auth_request(report->view, report->number, {}));
    }
    return true;
  }
  take_http_auth_request(state, hooks, report->view,
                         core::HttpAuthRequest{asked->id, asked->origin, asked->insecure, false, asked->retry});
  return true;
}

// Sign-in, insecure autofill, save-password and unresponsive questions keep the slot, and the new
// download is refused. An external-application or popup question gives way. An earlier download is
// refused first and then replaced, so two downloads in a row leave the second on screen.
void take_download_request(ShellState& state, PageRequestHooks& hooks, ItemId item, core::DownloadRequest request) {
  const auto id = request.request_id;
  const bool held =
      stored_is<core::HttpAuthRequest>(state, item) || stored_is<core::InsecureAutofillRequest>(state, item) ||
      stored_is<core::SavePasswordRequest>(state, item) || stored_is<core::UnresponsiveRequest>(state, item);
  if (held) {
    if (state.ports.engine) static_cast<void>(state.ports.engine->answer_download_request(item, id, false));
    return;
  }
  dismiss_download_request(state, hooks, item);
  bool stored = false;
  store_page_request(state, hooks, item, std::move(request), stored);
  if (!stored && state.ports.engine) static_cast<void>(state.ports.engine->answer_download_request(item, id, false));
}

bool take_download_question_event(ShellState& state, PageRequestHooks& hooks, const engine::EngineEvent& event) {
  const auto* report = event.as<engine::ViewReport>();
  if (report == nullptr) return false;
  if (event.kind() == engine::EngineEventKind::DownloadRequestEnded) {
    close_download_request(state, hooks, report->view, report->number);
    return true;
  }
  if (event.kind() != engine::EngineEventKind::DownloadRequested) return false;
  // Mirrors the sign-in path: a missing description or a mismatched id is refused under the id
  // from the report, since that is the one the engine is waiting on.
  const auto* asked = report->record.get<core::DownloadRequest>();
  if (asked == nullptr || asked->request_id != report->number) {
    if (state.ports.engine) {
      static_cast<void>(state.ports.engine->answer_download_request(report->view, report->number, false));
    }
    return true;
  }
  take_download_request(state, hooks, report->view, *asked);
  return true;
}

// For a request the engine has already ended, so no answer is sent. The id check keeps a late
// ending from closing a newer download question.
void close_download_request(ShellState& state, PageRequestHooks& hooks, ItemId item, std::uint32_t request_id) {
  const auto* stored = stored_request(state, item);
  if (!stored || !*stored) return;
  const auto* download = std::get_if<core::DownloadRequest>(&**stored);
  if (!download || download->request_id != request_id) return;
  static_cast<void>(core::items_take_page_request(state.tables.items, item));
  hooks.project_tab_view(state, item);
}

// The counterpart for a request that is still open: the question is removed and the engine is told
// no. Without a stored download it does nothing, so it can be called ahead of any replacement.
void dismiss_download_request(ShellState& state, PageRequestHooks& hooks, ItemId item) {
  if (!stored_is<core::DownloadRequest>(state, item)) return;
  const auto taken = core::items_take_page_request(state.tables.items, item);
  const auto id = std::get<core::DownloadRequest>(*taken).request_id;
  if (state.ports.engine) static_cast<void>(state.ports.engine->answer_download_request(item, id, false));
  hooks.project_tab_view(state, item);
}

void take_insecure_autofill(ShellState& state, PageRequestHooks& hooks, ItemId item) {
  // The question concerns the page in front of the person, so a report from a background tab is
  // dropped. answer_page_request repeats this test when the answer is a permission.
  if (!is_active_focused_item(state, item)) return;
  bool stored = false;
  store_page_request(state, hooks, item, core::InsecureAutofillRequest{}, stored);
}

// Shown only when the site is exactly an https origin, the profile is known and not incognito, the
// tab has an open view outside the work pane, and no question of another type is stored. An
// earlier password offer may be replaced by a newer one. In every other case the engine is told to
// end the offer.
void take_password_offer(ShellState& state, PageRequestHooks& hooks, ItemId item, std::string_view site,
                         std::uint32_t offer_id) {
  const auto parsed = url::parse(site);
  const bool exact_https_origin = parsed && parsed->scheme() == "https" && parsed->origin() == site;
  const auto profile = item_profile(state.tables, item);
  const auto* record = profile ? core::profiles_get(state.tables.profiles, *profile) : nullptr;
  // A missing profile record counts as incognito, so doubt leads to no offer.
  const bool incognito = record == nullptr || record->kind == core::ProfileKind::Incognito;
  const auto* stored = stored_request(state, item);
  const bool other_request = stored && *stored && !std::holds_alternative<core::SavePasswordRequest>(**stored);
  bool shown = false;
  if (exact_https_origin && !incognito && !hooks.is_work_pane_tab(state, item) && request_tab_has_view(state, item) &&
      !other_request) {
    dismiss_download_request(state, hooks, item);
    store_page_request(state, hooks, item, core::SavePasswordRequest{std::string(site), offer_id}, shown);
  }
  if (!shown && state.ports.engine) static_cast<void>(state.ports.engine->end_password_offer(item));
}

// A recovered page loses both its question and its recorded wait, so a later hang is asked about
// afresh. A hang is shown only for the active item of the focused window with an open view, and
// not twice.
void take_responsiveness(ShellState& state, PageRequestHooks& hooks, ItemId item, bool responsive) {
  auto& waits = state.page_requests.unresponsive_waits;
  if (responsive) {
    waits.erase(item);
    if (stored_is<core::UnresponsiveRequest>(state, item)) {
      static_cast<void>(core::items_take_page_request(state.tables.items, item));
      hooks.project_tab_view(state, item);
    }
    return;
  }
  if (stored_is<core::UnresponsiveRequest>(state, item) || !is_active_focused_item(state, item)) return;
  const auto waited = waits.find(item);
  // The wait starts when the person dismisses the question, as recorded in answer_page_request.
  // Reports are ignored while less than kUnresponsiveWait has passed; at exactly that span the
  // question may return.
  if (waited != waits.end() && requests_now(state) - waited->second < kUnresponsiveWait) return;
  if (!request_tab_has_view(state, item)) return;
  dismiss_download_request(state, hooks, item);
  bool stored = false;
  store_page_request(state, hooks, item, core::UnresponsiveRequest{}, stored);
}

// Checks come first, then the remembered decision, then removal, then the action. An empty slot
// gives kUnchanged. A serial that differs gives kInvalidInput, so a click meant for an earlier
// question cannot answer the one that replaced it.
OperationAnswer answer_page_request(ShellState& state, ShellModel& model, PageRequestHooks& hooks, ItemId item,
                                    std::uint32_t serial, PageRequestAnswer answer) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  if (answer != PageRequestAnswer::Dismiss && stored_is<core::InsecureAutofillRequest>(state, item) &&
      (!hooks.shows_browsing_content(state) || !is_active_focused_item(state, item))) {
    return answers::kInvalidScope;
  }
  const core::Tab* tab = request_tab(state, item);
  if (!tab || !tab->page_request) return answers::kUnchanged;
  if (tab->page_request_serial != serial) return answers::kInvalidInput;
  const core::PageRequest& request = *tab->page_request;

  // Remembered before the question is taken, so a failed write leaves it on the tab to be answered
  // again. An external link without an origin has nothing to remember under and is simply opened
  // once. Downloads record their decision in answer_download_request_of, and other types treat
  // AlwaysAllow as a plain permission.
  if (answer == PageRequestAnswer::AlwaysAllow) {
    const auto profile = item_profile(state.tables, item);
    bool kept = true;
    if (std::holds_alternative<core::PopupRequest>(request)) {
      const auto site = site_origin_of_item(state, item);
      kept = profile && site && hooks.decisions(state).remember_popup_site(*profile, *site);
    } else if (const auto* external = std::get_if<core::ExternalAppRequest>(&request); external && external->origin) {
      kept = profile && external_link_allowed(external->link) &&
             hooks.decisions(state).remember_external_app(*profile, *external->origin, external->link.scheme());
    }
    if (!kept) return answers::kStoreRefused;
  }

  // `request` refers into the slot emptied here, so from this point the code must use `taken`.
  core::PageRequest taken = std::move(*core::items_take_page_request(state.tables.items, item));
  hooks.project_tab_view(state, item);
  const bool allows = answer != PageRequestAnswer::Dismiss;
  auto* engine = state.ports.engine.get();
  return std::visit(
      [&](auto& r) -> OperationAnswer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, core::ExternalAppRequest>) {
          if (!allows) return answers::kApplied;
          if (!external_link_allowed(r.link)) return answers::kInvalidInput;
          return open_link_externally(hooks.opener(), r.link) == 1 ? answers::kEngineRefused : answers::kApplied;
        } else if constexpr (std::is_same_v<R, core::PopupRequest>) {
          if (allows && r.target) return hooks.open_url_in_new_tab(state, *r.target);
          return answers::kApplied;
        } else if constexpr (std::is_same_v<R, core::HttpAuthRequest>) {
          // Whatever the button, this path refuses the sign-in, because it has no credentials to
          // pass.
          if (engine) static_cast<void>(engine->answer_http_auth_request(item, r.request_id, {}));
          return answers::kApplied;
        } else if constexpr (std::is_same_v<R, core::DownloadRequest>) {
          return answer_download_request_of(state, hooks, item, r, answer);
        } else if constexpr (std::is_same_v<R, core::InsecureAutofillRequest>) {
          if (!allows) return answers::kApplied;
          return engine && engine->fill_insecure_autofill(item) == 0 ? answers::kApplied : answers::kEngineRefused;
        } else if constexpr (std::is_same_v<R, core::SavePasswordRequest>) {
          // The offer is ended for every answer here; nothing in this branch saves a password.
          if (engine) static_cast<void>(engine->end_password_offer(item));
          return answers::kApplied;
        } else {
          if (!allows) {
            // Dismissing means "keep waiting": the stamp silences further reports for a while.
            // Choosing to end the page removes it.
            state.page_requests.unresponsive_waits[item] = requests_now(state);
            return answers::kApplied;
          }
          state.page_requests.unresponsive_waits.erase(item);
          return engine && engine->end_unresponsive_page(item) == 0 ? answers::kApplied : answers::kEngineRefused;
        }
      },
      taken);
}

// The id must match the stored sign-in, otherwise nothing is sent. Absent credentials are passed
// on as a refusal.
OperationAnswer answer_http_auth(ShellState& state, ShellModel& model, PageRequestHooks& hooks, ItemId item,
                                 std::uint32_t request_id, std::optional<HttpCredentials> credentials) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;  // the credentials are wiped on the way out
  const auto* stored = stored_request(state, item);
  const auto* auth = stored && *stored ? std::get_if<core::HttpAuthRequest>(&**stored) : nullptr;
  if (!auth || auth->request_id != request_id) return answers::kUnchanged;
  // This destroys what `auth` points to, which is why the engine call uses the request_id
  // argument.
  static_cast<void>(core::items_take_page_request(state.tables.items, item));
  hooks.project_tab_view(state, item);
  if (!state.ports.engine) return answers::kEngineRefused;
  // The engine keeps its own copy; the copy handed to it is wiped here like the credentials themselves.
  std::optional<std::pair<std::string, std::string>> handed;
  if (credentials) handed.emplace(credentials->user, credentials->password);
  const auto taken = state.ports.engine->answer_http_auth_request(item, request_id, handed);
  if (handed) {
    wipe_text(handed->first);
    wipe_text(handed->second);
  }
  return taken == 1 ? answers::kEngineRefused : answers::kApplied;
}

}  // namespace nomvel::app
