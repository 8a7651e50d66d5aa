/*
 * Lists a tab's back and forward pages, jumps to one of them, and continues past or leaves a page
 * that failed to open. A list is asked of the engine and answered later: the request waits in the
 * shell state under its item and number until a report with the same pair arrives. The ways past a
 * failure first have the engine queue the permission and then navigate. Certificate exceptions are
 * also kept in the shell state by profile and site, where they can be looked up for a tab.
 */
#include "nomvel/app/shell/history_navigation.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/core/certificates.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

HistoryListRequests::HistoryListRequests() = default;
HistoryListRequests::~HistoryListRequests() = default;
HistoryListRequests::HistoryListRequests(HistoryListRequests&&) noexcept = default;
HistoryListRequests& HistoryListRequests::operator=(HistoryListRequests&&) noexcept = default;

namespace {

// The page the exception would be for: the one showing, else the one that failed to open.
const url::Url* site_url_of(const core::Tab& tab) {
  if (tab.url) return &*tab.url;
  return tab.failure ? &tab.failure->url : nullptr;
}

}  // namespace

// A tab that is out of scope, not a web page, without an open view or with nowhere to go gets an
// empty list at once. Otherwise the responder is kept until the engine reports.
void request_history_list(ShellState& state, ShellModel& model, ItemId item, HistoryListResponder responder) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (!model.item_fits_scope(state, item) || tab == nullptr || !tab->content.is_web() || !tab->view_open ||
      !(tab->can_go_back || tab->can_go_forward)) {
    responder.send({});
    return;
  }
  auto& requests = state.history_requests;
  // The oldest request makes room for the new one, and its responder gets an empty list so that
  // its caller is not left waiting.
  if (requests.pending.size() >= kMaxPendingHistoryLists) {
    requests.pending.front().responder.send({});
    requests.pending.pop_front();
  }
  const std::uint64_t id = ++requests.counter;
  // A true result from the engine counts as a refusal. The number was used up before the call, so
  // a later request cannot share it with a refused one.
  if (!state.ports.engine || state.ports.engine->request_history_list_engine(item, id)) {
    responder.send({});
    return;
  }
  // Queued only after the engine took the request; a report handled before this point would find
  // no match.
  requests.pending.push_back(PendingHistoryList{item, id, std::move(responder)});
}

namespace {

// Distances are signed: with the current page at 5, the entry at 3 gets -2 and the one at 7 gets
// 2. Both sides are cast before subtracting because 3 - 5 in std::size_t would wrap. The sign
// follows go_to_history_offset, where negative means back.
std::vector<HistoryListEntry> numbered_entries(std::vector<core::HistoryMenuEntry> entries, std::size_t current) {
  std::vector<HistoryListEntry> out;
  out.reserve(entries.size());
  // The menus look at most 50 entries either way, so every distance fits.
  for (core::HistoryMenuEntry& entry : entries) {
    out.push_back(HistoryListEntry{std::move(entry.title), std::move(entry.url),
                                   static_cast<std::int32_t>(static_cast<std::int64_t>(entry.index) -
                                                             static_cast<std::int64_t>(current))});
  }
  return out;
}

}  // namespace

HistoryListReply history_list_reply(std::span<const core::TabHistoryEntry> entries, std::size_t current) {
  core::HistoryMenus menus = core::history_menus(entries, current);
  return HistoryListReply{numbered_entries(std::move(menus.back), current),
                          numbered_entries(std::move(menus.forward), current)};
}

// Item and number must both match, so a report for a request that was already pushed out of the
// queue is dropped.
void take_navigation_history(ShellState& state, ItemId item, std::uint64_t request_id,
                             std::span<const core::TabHistoryEntry> entries, std::size_t current) {
  auto& pending = state.history_requests.pending;
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingHistoryList& request) {
    return request.item == item && request.request_id == request_id;
  });
  if (found == pending.end()) return;
  // The responder is moved out first because the erase destroys the entry that held it.
  HistoryListResponder responder = std::move(found->responder);
  pending.erase(found);
  responder.send(history_list_reply(entries, current));
}

// A report without a history record still goes on, with no entries, so the waiting responder is
// answered.
void take_navigation_history_report(ShellState& state, const engine::ViewReport& report) {
  std::vector<core::TabHistoryEntry> entries;
  std::size_t current = 0;
  if (const auto* history = report.record.get<engine::NavigationHistory>()) {
    entries.reserve(history->entries.size());
    for (const engine::HistoryEntry& entry : history->entries) entries.push_back({entry.title, entry.url});
    current = static_cast<std::size_t>(history->current_index);
  }
  take_navigation_history(state, report.view, report.serial, entries, current);
}

// The expected address travels to the engine along with the offset and has to be a public web
// address, or the jump is answered as having no history.
OperationAnswer go_to_history_offset(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ItemId item,
                                     std::int32_t offset, std::string_view expected_url) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  // Zero is the page already showing, so it is no jump. The sign then picks which of the tab's two
  // flags is checked.
  const bool in_range = offset != 0 && offset >= -kMaxHistoryOffset && offset <= kMaxHistoryOffset;
  if (!in_range || tab == nullptr || !tab->view_open || (offset < 0 ? !tab->can_go_back : !tab->can_go_forward) ||
      !core::is_public_web_url_text(expected_url)) {
    return answers::kNoHistory;
  }
  // A sleeping tab is only asked to wake. The jump itself is rejected and not stored here, so it
  // takes another call once the tab is awake.
  if (state.tabs.sleep_records.contains(item)) {
    static_cast<void>(request_wake(state, item));
    return {OperationOutcome::Rejected, OperationReason::HistoryUnavailable};
  }
  // The open prompt is cancelled only after the checks above, so a jump they reject leaves it in
  // place.
  note_tab_activity(state, item);
  hooks.cancel_prompt_of_item(state, item);
  if (!state.ports.engine) return answer_from_engine_byte(kEngineUnsupported);
  return answer_from_engine_byte(
      state.ports.engine->go_to_history_offset_engine(item, offset, std::string(expected_url)));
}

// Works only on a tab whose current failure is a refused certificate; any other state is answered
// as unchanged.
OperationAnswer continue_past_certificate(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->failure || tab->failure->reason != core::TabFailureKind::CertificateRefused) {
    return answers::kUnchanged;
  }
  const url::Url failed = tab->failure->url;
  const bool revoked = tab->failure->detail == static_cast<std::uint8_t>(core::TabCertificateProblem::Revoked);
  const auto profile = item_profile(state.tables, item);
  const auto site = core::site_key_of_url(failed);
  // A revoked certificate gets no exception. The profile and site are required because together
  // they form the key under which the exception is kept.
  if (revoked || !core::is_https_url_with_host(failed) || !profile || !site) {
    return answers::kInvalidInput;
  }
  const std::string text(failed.href());
  // The engine comes first: if it does not queue the exception, nothing is recorded, and
  // tab_has_certificate_exception does not report one that the engine turned down.
  if (!state.ports.engine || state.ports.engine->allow_certificate_exception(item, text) != kEngineQueued) {
    return answers::kEngineRefused;
  }
  ShellCertificateException exception{*profile, *site};
  auto& exceptions = state.certificate_exceptions;
  // Each profile and site pair is held once, however often the user continues on that site.
  if (std::find(exceptions.begin(), exceptions.end(), exception) == exceptions.end()) {
    exceptions.push_back(std::move(exception));
  }
  return navigate_tab(state, model, item, text);
}

// Ends in one of three ways: the tab stays on another page it already shows, goes back in its
// history, or is reset when it has neither.
OperationAnswer leave_blocked_page(ShellState& state, ShellModel& model, FaviconCache& cache, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->failure || (tab->failure->reason != core::TabFailureKind::CertificateRefused &&
                                          tab->failure->reason != core::TabFailureKind::Blocked)) {
    return answers::kUnchanged;
  }
  // A copy, because clearing the failure on the next line destroys the original, and the address
  // is still compared after that.
  const url::Url blocked = tab->failure->url;
  static_cast<void>(core::items_clear_failure(state.tables.items, item));
  // If the tab shows a.example and b.example was blocked, the tab has moved on and clearing the
  // failure is enough. If its address is still the blocked one, it has to go back or be reset.
  const bool moved_on = tab->url && *tab->url != blocked;
  const bool goes_back = !moved_on && tab->can_go_back;
  if (!moved_on && !goes_back) static_cast<void>(core::items_reset_title_and_url(state.tables.items, item));
  static_cast<void>(project_window_layout(state));
  project_tab_view(state, cache, item);
  return goes_back ? navigate_tab_history(state, model, item, 0) : answers::kApplied;
}

// Unlike a certificate exception, this permission leaves no record in the shell state; only the
// engine is told.
OperationAnswer continue_past_block(ShellState& state, ShellModel& model, ItemId item, std::string_view address) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->failure || tab->failure->reason != core::TabFailureKind::Blocked) {
    return answers::kUnchanged;
  }
  const auto given = url::parse(address);
  // The address must equal the one that is blocked now, so a click that belongs to an earlier
  // block page cannot open a different address. Both sides are parsed, so spelling differences
  // that parsing removes do not matter.
  if (!given || *given != tab->failure->url || !tab->failure->can_continue) return answers::kInvalidInput;
  const std::string text(given->href());
  if (!state.ports.engine || state.ports.engine->allow_blocked_address_once(item, text) != kEngineQueued) {
    return answers::kEngineRefused;
  }
  return navigate_tab(state, model, item, text);
}

// Looks at the page showing, or at the failed one if none is showing. A tab without a profile or a
// site key has no exception.
bool tab_has_certificate_exception(const ShellState& state, ItemId item) {
  if (state.certificate_exceptions.empty()) return false;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  const url::Url* url = tab != nullptr ? site_url_of(*tab) : nullptr;
  const auto profile = item_profile(state.tables, item);
  if (url == nullptr || !profile) return false;
  const auto site = core::site_key_of_url(*url);
  if (!site) return false;
  return std::find(state.certificate_exceptions.begin(), state.certificate_exceptions.end(),
                   ShellCertificateException{*profile, *site}) != state.certificate_exceptions.end();
}

}  // namespace nomvel::app
