/*
 * Turns engine events into shell messages and, on the receiving side, decides what becomes of each
 * one. engine_event_message packs the event and copies its identity into fixed places, and
 * take_engine_event_message unpacks it and passes it to take_engine_event. There an event meets
 * the bootstrap check, the quarantine check and the view generation check in that order, then a
 * cleanup step. After that its row in kEngineEventRows sends it to the handlers here or to the
 * policy, tab and other owners. ShellState carries what must outlast one event: view generation
 * marks, the user-content ledger and the pages in fullscreen.
 */
#include "nomvel/app/shell/engine_intake.hpp"

#include <fmt/format.h>

#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using Kind = EngineEventKind;
using Scope = EngineEventScope;
using Route = EngineEventRoute;

// The three report types keep their item in different fields. A ProfileReport may carry no item,
// so callers must handle an empty answer even when the report type matches.
std::optional<ItemId> engine_event_item(const EngineEvent& event) {
  if (const auto* report = event.as<ViewReport>()) return report->view;
  if (const auto* report = event.as<SleepReport>()) return report->view;
  if (const auto* report = event.as<ProfileReport>()) return report->item;
  return std::nullopt;
}

namespace {

// Writes 16 bytes as two words, high half first. An id placed at 48 fills 48 to 63, so the next
// free place is 64.
void place_id(ShellMessage& message, std::size_t at, core::Ulid value) {
  message.set_word(at, value.hi);
  message.set_word(at + 8, value.lo);
}

// Where the mailbox's rules read a kind's identity: its view, or its profile, window or generations.
std::optional<std::size_t> view_place(Kind kind) {
  switch (kind) {
    case Kind::ExtensionPageCloseRequest:
    case Kind::TitleChanged:
    case Kind::UrlCommitted:
    case Kind::ZoomSettled:
    case Kind::PopupBlocked:
      return 48;
    case Kind::ExtensionPageUpdated:
    case Kind::DocumentCommitted:
    case Kind::DocumentCommittedAgain:
      return 64;
    case Kind::PageIconLoaded:
    case Kind::PageIconFailed:
    case Kind::FaviconCandidates:
    case Kind::PageFaviconImage:
      return 80;
    case Kind::NavigationSettled:
    case Kind::ZoomGesture:
    case Kind::NavigationActionFailed:
    case Kind::LoadingChanged:
    case Kind::MediaCaptureChanged:
    case Kind::ResponsivenessChanged:
    case Kind::MediaPlaybackChanged:
    case Kind::MediaSessionChanged:
    case Kind::PresentAloneRequested:
    case Kind::SleptViewEnded:
    case Kind::WakeSettled:
    case Kind::MemoryReport:
    case Kind::HistoryFlagsChanged:
    case Kind::ViewCreationFailed:
    case Kind::RendererGone:
      return 32;
    // A kind without a place here gets no view id written into the message. The id is still in the
    // attached event, so handling is unaffected; only a reader of the fixed places goes without
    // it.
    default:
      return std::nullopt;
  }
}

// Copies identity out of the event so that it can be read without detaching the record. The
// offsets depend on the kind or report type, so a reader has to know the kind before it interprets
// a place.
void place_identity(ShellMessage& message, const EngineEvent& event) {
  if (const auto at = view_place(event.kind()); at) {
    // An event without an item leaves its place unwritten.
    if (const auto item = engine_event_item(event)) place_id(message, *at, item->value());
  }
  if (const auto* report = event.as<ProfileReport>()) {
    // The serial fills 24 to 31 and the profile follows at 32 to 47. ToolbarActionsInvalidated
    // uses the same profile place but writes no serial.
    if (event.kind() == Kind::ContentPolicySettled) message.set_word(24, report->serial);
    if (event.kind() == Kind::ContentPolicySettled || event.kind() == Kind::ToolbarActionsInvalidated) {
      place_id(message, 32, report->profile.value());
    }
  } else if (const auto* settlement = event.as<UserContentSettlement>()) {
    message.set_word(64, settlement->generation);
    message.set_word(72, static_cast<std::uint64_t>(settlement->outcome.kind));
    // A settlement for the global scope has no profile, so 80 to 95 are left unwritten.
    if (settlement->scope) place_id(message, 80, settlement->scope->value());
  } else if (const auto* ended = event.as<ProfileViewsReport>()) {
    place_id(message, 48, ended->profile.value());
  } else if (const auto* split = event.as<SplitTreeReport>()) {
    message.set_word(24, split->window);
  }
}

}  // namespace

ShellMessage engine_event_message(EngineEvent event) {
  ShellMessage message(kShellEngineEvent);
  message.set_byte(kEngineEventKindAt, static_cast<std::uint8_t>(event.kind()));
  // The identity has to be read before the attach below, which moves the event away.
  place_identity(message, event);
  message.attach(kEngineEventRecordAt, std::move(event));
  return message;
}

namespace {

// Intake rows end in take_own_kind. Handed-over rows are offered to the policy hooks, then to the
// tab lifecycle, then to the remaining owners. The scope tells event_profile where to find the
// profile, and only Scope::View makes admit_view_report check the view's generation.
constexpr EngineEventRow intake_row(Kind kind, Scope scope) { return {kind, scope, Route::Intake}; }
constexpr EngineEventRow handed_row(Kind kind, Scope scope) { return {kind, scope, Route::HandedOver}; }

}  // namespace

// One row per kind, in kind order.
const std::array<EngineEventRow, kEngineEventKinds> kEngineEventRows = {{
    intake_row(Kind::RuntimeRestartRequired, Scope::None),
    intake_row(Kind::ProfileRestartRequired, Scope::Profile),
    handed_row(Kind::ContentPolicySettled, Scope::Profile),
    intake_row(Kind::UserContentSettled, Scope::UserContent),
    handed_row(Kind::ExtensionBrowserRequest, Scope::None),
    handed_row(Kind::OpenedTabNavigation, Scope::Profile),
    handed_row(Kind::ExtensionPageCloseRequest, Scope::None),
    intake_row(Kind::ExtensionPageUpdated, Scope::Profile),
    intake_row(Kind::ToolbarActionsRefreshed, Scope::Profile),
    intake_row(Kind::ToolbarActionSettled, Scope::Profile),
    intake_row(Kind::ToolbarActionsInvalidated, Scope::Profile),
    handed_row(Kind::ExtensionRuntimeReport, Scope::Profile),
    handed_row(Kind::WebExtensionAccessRequest, Scope::Profile),
    handed_row(Kind::WebExtensionDesktopRequest, Scope::Profile),
    handed_row(Kind::ExtensionDataRequest, Scope::None),
    handed_row(Kind::ExtensionDataSubscription, Scope::Profile),
    intake_row(Kind::ActionShortcutSettled, Scope::Profile),
    intake_row(Kind::TitleChanged, Scope::View),
    intake_row(Kind::UrlCommitted, Scope::View),
    handed_row(Kind::DocumentCommitted, Scope::View),
    handed_row(Kind::DocumentCommittedAgain, Scope::View),
    intake_row(Kind::NavigationSettled, Scope::View),
    intake_row(Kind::NavigationFailed, Scope::View),
    handed_row(Kind::ZoomSettled, Scope::View),
    handed_row(Kind::ZoomGesture, Scope::View),
    intake_row(Kind::NavigationActionFailed, Scope::View),
    intake_row(Kind::LoadingChanged, Scope::View),
    handed_row(Kind::ContentFilterReport, Scope::View),
    intake_row(Kind::MediaCaptureChanged, Scope::View),
    handed_row(Kind::ResponsivenessChanged, Scope::View),
    handed_row(Kind::MediaPlaybackChanged, Scope::View),
    handed_row(Kind::MediaSessionChanged, Scope::View),
    intake_row(Kind::PresentAloneRequested, Scope::View),
    handed_row(Kind::PageIconLoaded, Scope::View),
    handed_row(Kind::PageIconFailed, Scope::View),
    handed_row(Kind::FaviconCandidates, Scope::View),
    handed_row(Kind::PageFaviconImage, Scope::View),
    handed_row(Kind::SiteIconReport, Scope::Profile),
    handed_row(Kind::SleepSettled, Scope::View),
    handed_row(Kind::SleptViewEnded, Scope::Profile),
    handed_row(Kind::WakeSettled, Scope::Profile),
    handed_row(Kind::SleepRefused, Scope::Profile),
    handed_row(Kind::MemoryReport, Scope::Profile),
    intake_row(Kind::HistoryFlagsChanged, Scope::View),
    handed_row(Kind::NavigationHistoryReport, Scope::View),
    handed_row(Kind::OpenedViewAdoption, Scope::View),
    handed_row(Kind::ViewCloseRequested, Scope::View),
    handed_row(Kind::ViewFocusRequested, Scope::View),
    handed_row(Kind::PopupBlocked, Scope::View),
    handed_row(Kind::ExternalAppRequested, Scope::View),
    handed_row(Kind::FocusSiteShut, Scope::View),
    handed_row(Kind::SameDocumentNavigation, Scope::View),
    intake_row(Kind::BlankViewCloseRequested, Scope::View),
    handed_row(Kind::NewTabRequested, Scope::View),
    intake_row(Kind::PagePermissionRequest, Scope::Profile),
    handed_row(Kind::HttpAuthRequested, Scope::View),
    handed_row(Kind::HttpAuthEnded, Scope::View),
    handed_row(Kind::DownloadRequested, Scope::View),
    handed_row(Kind::DownloadRequestEnded, Scope::View),
    handed_row(Kind::InsecureAutofill, Scope::View),
    handed_row(Kind::PasswordSubmitted, Scope::View),
    {Kind::Unused61, Scope::View, Route::ReleasedOnly},
    handed_row(Kind::ViewCreationFailed, Scope::View),
    handed_row(Kind::ProfileViewsEnded, Scope::Profile),
    handed_row(Kind::RendererGone, Scope::View),
    {Kind::Unused65, Scope::View, Route::ReleasedOnly},
    handed_row(Kind::PageSourceReady, Scope::View),
    intake_row(Kind::FindResult, Scope::View),
    handed_row(Kind::ExtensionStoreClick, Scope::View),
    intake_row(Kind::SplitTreeReported, Scope::Window),
    {Kind::PageWindowCommand, Scope::View, Route::ReleasedOnly},
}};

// Keeps the newest settlement per scope and answers how the given one relates to it. The global
// scope is an ordinary entry whose key is the empty optional. The caller uses the answer to decide
// whether the runtime status needs sending again.
LedgerAnswer record_user_content_settlement(UserContentLedger& ledger, const UserContentSettlement& settlement) {
  // Being applied is not enough: the applied generation must be the one that was asked for. A
  // settlement for generation 5 with outcome Applied(4) counts as failed.
  const bool failed = !(settlement.outcome.kind == UserContentOutcomeKind::Applied &&
                        settlement.outcome.generation == settlement.generation);
  const auto found = ledger.entries.find(settlement.scope);
  if (found == ledger.entries.end()) {
    // The first scope past the limit sets the flag and answers OverCapacity. Later unknown scopes
    // answer Duplicate while the flag is set, so they do not emit the status or write the
    // contradiction line again.
    if (ledger.overflow) return LedgerAnswer::Duplicate;
    if (ledger.entries.size() >= kMaxUserContentScopes) {
      ledger.overflow = true;
      return LedgerAnswer::OverCapacity;
    }
    ledger.entries.emplace(settlement.scope, UserContentEntry{settlement.generation, failed});
    return LedgerAnswer::Fresh;
  }
  UserContentEntry& entry = found->second;
  // A newer generation replaces the entry whole, so an earlier failure or contradiction is
  // forgotten once a later generation settles.
  if (settlement.generation > entry.generation) {
    entry = UserContentEntry{settlement.generation, failed};
    return LedgerAnswer::Fresh;
  }
  if (settlement.generation < entry.generation) return LedgerAnswer::Stale;
  // From here both generations are equal, and only the result can differ.
  if (failed == entry.failed) return LedgerAnswer::Duplicate;
  // Failure wins whichever answer came first. With generation 7 applied and then retained, the
  // entry turns failed; with the two in reverse order it stays failed.
  entry.failed = true;
  return LedgerAnswer::Contradictory;
}

std::string user_content_scope_text(const std::optional<ProfileId>& scope) {
  return scope ? "Profile(" + scope->diagnostic() + ")" : std::string("Global");
}

std::string user_content_outcome_text(const UserContentOutcome& outcome) {
  switch (outcome.kind) {
    case UserContentOutcomeKind::Applied:
      return fmt::format("Applied({})", outcome.generation);
    case UserContentOutcomeKind::Retained:
      // Doubled braces are how fmt writes a literal brace, so the text reads like "Retained {
      // failure: ... }".
      return fmt::format("Retained {{ failure: {} }}", outcome.failure);
    case UserContentOutcomeKind::Unavailable:
      // Leaves the switch for the return below it, which also gives a value outside the listed
      // kinds a text.
      break;
  }
  return fmt::format("Unavailable {{ failure: {} }}", outcome.failure);
}

// The names are looked up by the enum's number, so their order must follow ActionRejection. A
// value past the last name reads as "InvalidRequest" instead of indexing outside the array.
std::string_view action_rejection_name(ActionRejection reason) {
  static constexpr std::string_view kNames[] = {
      "InvalidRequest",     "RuntimeUnavailable", "RuntimeSuperseded", "TabUnavailable", "TabDiscarded",
      "ActionUnavailable",  "ActionDisabled",     "CapacityExceeded",  "PopupUnavailable",
      "PopupCapacityExceeded", "NativeAdmissionFailed", "ShuttingDown", "UnsupportedPlatform"};
  const auto index = static_cast<std::size_t>(reason);
  return index < std::size(kNames) ? kNames[index] : std::string_view("InvalidRequest");
}

// The cause indexes the names directly, so it must be between 0 and 7, and a new PageLaneRefusal
// value needs its name added at the matching position.
void log_page_lane_refusal(PageLaneRefusal cause, const PageLaneCounters& n) {
  static constexpr std::string_view kCauses[] = {"Busy",       "GivenUp", "Stale",     "QueueFull",
                                                 "GroupStart", "Expired", "Discarded", "Unsettled"};
  base::write_work_diagnostic(fmt::format(
      "work: phase=page_lane event=refused cause={} live={} settled={} lost={} queued={} unsettled={} "
      "group_failed={} group_sealed={}",
      kCauses[static_cast<std::size_t>(cause)], n.live, n.settled, n.lost, n.queued, n.unsettled, n.group_failed,
      n.group_sealed));
}

namespace {

// Session-save tracking doubles as the sign that bootstrap is done. Until it is set,
// take_engine_event lets only a few kinds through.
bool intake_bootstrapped(const ShellState& state) { return state.session_save.tracking; }

// Finds the profile that the quarantine check applies to. An empty answer means that no quarantine
// check is made and the event goes on, as for Scope::None or a global user-content settlement.
std::optional<ProfileId> event_profile(const ShellState& state, const EngineEvent& event, Scope scope) {
  switch (scope) {
    case Scope::None:
      return std::nullopt;
    case Scope::Profile:
      if (const auto* report = event.as<ProfileReport>()) return report->profile;
      if (const auto* report = event.as<SleepReport>()) return report->profile;
      if (const auto* report = event.as<ProfileViewsReport>()) return report->profile;
      return std::nullopt;
    case Scope::View: {
      const auto item = engine_event_item(event);
      // View reports are resolved through the items table rather than through the event, so the
      // answer follows the profile the table gives for that item.
      return item ? item_profile(state.tables, *item) : std::nullopt;
    }
    case Scope::UserContent: {
      const auto* settlement = event.as<UserContentSettlement>();
      return settlement ? settlement->scope : std::nullopt;
    }
    case Scope::Window: {
      const auto* report = event.as<SplitTreeReport>();
      if (report == nullptr) return std::nullopt;
      // A split report names only a window, so the window records supply the profile. An unknown
      // window gives no profile and therefore skips the quarantine check.
      const auto found = state.tables.windows.records.find(report->window);
      if (found == state.tables.windows.records.end()) return std::nullopt;
      return found->second.profile;
    }
  }
  return std::nullopt;
}

// The kinds after which a view's leftovers are cleared. SleptViewEnded has profile scope in the
// table, so admit_view_report takes it without a generation check, while the other two can also
// come back as EndOnly.
bool ends_view(Kind kind) {
  return kind == Kind::SleptViewEnded || kind == Kind::ViewCreationFailed || kind == Kind::RendererGone;
}

// Withdraws prompts and other state the event has made obsolete, before any handler sees the
// event. It runs for handed-over kinds as well as for those handled here, and for an EndOnly event
// it is the last step.
void clean_up_before(ShellState& state, EngineEventOwners& owners, const EngineEvent& event) {
  const Kind kind = event.kind();
  if (const auto* report = event.as<ProfileReport>(); report && kind == Kind::ProfileRestartRequired) {
    owners.forget_profile_page_permissions(state, report->profile);
  }
  if (const auto* ended = event.as<ProfileViewsReport>()) {
    owners.forget_profile_page_permissions(state, ended->profile);
    // This report names its views in a list and has no single view of its own, so their
    // authentication requests are closed here; the code below is for reports about one view.
    for (const ItemId view : ended->views) owners.close_http_auth_request(state, view);
  }
  const auto* report = event.as<ViewReport>();
  const auto* sleep = event.as<SleepReport>();
  if (report == nullptr && sleep == nullptr) return;
  // At least one pointer is set after the return above, so the other branch can be read without a
  // check.
  const ItemId view = report ? report->view : sleep->view;
  if (report && (kind == Kind::DocumentCommitted || kind == Kind::DocumentCommittedAgain)) {
    // Uses the generation of the committed document, so decisions tied to that document can be
    // told from those of other pages in the same view.
    owners.forget_other_page_decisions(state, view, committed_view_generation(*report));
  }
  // For LoadingChanged, flags[0] tells start from stop: 1 cancels the item's prompt, 0 leaves it
  // open. Other kinds use the same flag for other things, hence the test of the kind.
  const bool loading_started = report && kind == Kind::LoadingChanged && report->flags[0] != 0;
  if (kind == Kind::NavigationSettled || kind == Kind::NavigationFailed || loading_started || ends_view(kind)) {
    owners.cancel_prompt_of_item(state, view);
  }
  if (ends_view(kind)) {
    // Marks the generation as ended first, so that a late report of the same view with view scope
    // is refused by admit_view_generation from now on.
    end_view_generation(state, view, report ? report->view_generation : sleep->view_generation);
    owners.close_http_auth_request(state, view);
    state.tabs.captures.erase(view);
    owners.forget_ended_view_media(state, view);
    auto& slot = state.window_layout.work_presentation_slot;
    // The slot may by now belong to another item, so it is emptied only when it still names the
    // view that ended.
    if (slot && slot->item == view) slot.reset();
  }
}

// Take runs both cleanup and routing, EndOnly stops after cleanup, and Drop does neither.
enum class ViewAdmission : std::uint8_t { Take, EndOnly, Drop };

// A report about one view is taken only from the item's current view: one about an item that is gone or a tab
// without a view is dropped without a line (a loading report keeps its own), one of an older or ended view is dropped
// and written once per kind. The end of a view the shell already let go still clears what that view left behind, as
// long as no newer view holds the tab.
ViewAdmission admit_view_report(ShellState& state, const EngineEvent& event, Scope scope) {
  if (scope != Scope::View) return ViewAdmission::Take;
  std::optional<std::uint64_t> generation;
  if (const auto* report = event.as<ViewReport>()) generation = report->view_generation;
  if (const auto* sleep = event.as<SleepReport>()) generation = sleep->view_generation;
  const auto item = engine_event_item(event);
  // Without both an item and a generation there is nothing to compare, so the event passes and its
  // handler has to cope with it.
  if (!generation || !item) return ViewAdmission::Take;
  const core::Item* found = core::items_get(state.tables.items, *item);
  const core::Tab* tab = core::items_tab(state.tables.items, *item);
  // An item that exists but is not a tab gets past this test and is judged by its generation
  // alone.
  if (found == nullptr || (tab != nullptr && !tab->view_open)) {
    if (event.kind() == Kind::LoadingChanged) base::write_log_line(engine_line::kUnknownLoadingView);
    // The item must still exist for the end to be useful; with the item gone the event is dropped
    // even if it ends a view.
    if (found != nullptr && ends_view(event.kind())) return ViewAdmission::EndOnly;
    return ViewAdmission::Drop;
  }
  // This call does more than ask: on success it records the generation as the item's current one,
  // so reports of older views are refused afterwards.
  if (admit_view_generation(state, *item, *generation)) return ViewAdmission::Take;
  const auto index = static_cast<std::size_t>(event.kind());
  // One bit per kind keeps a burst of late reports from filling the log.
  if (!state.intake.stale_kinds_logged.test(index)) {
    state.intake.stale_kinds_logged.set(index);
    base::write_log_line(fmt::format("{}{}", engine_line::kStaleViewEvent, index));
  }
  return ViewAdmission::Drop;
}

// Counts the failed scopes afresh from the ledger instead of adjusting a total, so it gives the
// right number after an insert, a replacement or an erase. It has to run before
// emit_runtime_status for the status to carry the new count.
void sync_degraded_scopes(ShellState& state) {
  const auto& ledger = state.intake.user_content_settlements;
  std::uint32_t failed = 0;
  for (const auto& [scope, entry] : ledger.entries) failed += entry.failed ? 1 : 0;
  state.projections.degraded_user_content_scopes = failed;
  state.projections.user_content_overflow = ledger.overflow;
}

void take_user_content_settlement(ShellState& state, const UserContentSettlement& settlement) {
  // Checked before the ledger is touched, so a profile that is gone cannot take up one of the
  // limited entries. The global scope has no profile to look up and passes.
  if (settlement.scope && core::profiles_get(state.tables.profiles, *settlement.scope) == nullptr) {
    base::write_log_line(engine_line::kUnknownUserContentProfile);
    return;
  }
  const LedgerAnswer answer = record_user_content_settlement(state.intake.user_content_settlements, settlement);
  // Stale and duplicate answers leave the ledger as it was, so there is nothing new to project or
  // send.
  if (answer == LedgerAnswer::Fresh || answer == LedgerAnswer::Contradictory ||
      answer == LedgerAnswer::OverCapacity) {
    sync_degraded_scopes(state);
    emit_runtime_status(state);
  }
  const auto& outcome = settlement.outcome;
  // The same test the ledger uses for a failure, made here regardless of the answer. A stale or
  // repeated failure is therefore still written to the log.
  if (!(outcome.kind == UserContentOutcomeKind::Applied && outcome.generation == settlement.generation)) {
    base::write_log_line(fmt::format("engine: user-content generation {} for {} was not applied: {}",
                                     settlement.generation, user_content_scope_text(settlement.scope),
                                     user_content_outcome_text(outcome)));
  }
  if (answer == LedgerAnswer::Contradictory || answer == LedgerAnswer::OverCapacity) {
    base::write_log_line(engine_line::kUserContentContradiction);
  }
}

// After these four reasons report_rejected_action asks for the toolbar actions again; after any
// other reason it only logs and reports the failure.
bool refreshes_after(ActionRejection reason) {
  return reason == ActionRejection::RuntimeUnavailable || reason == ActionRejection::RuntimeSuperseded ||
         reason == ActionRejection::ActionUnavailable || reason == ActionRejection::ActionDisabled;
}

void report_rejected_action(ShellState& state, EngineEventOwners& owners, ProfileId profile,
                            const ActionSettlementVerdict& verdict, std::string_view what) {
  base::write_log_line(
      fmt::format("extensions: {} rejected with typed reason {}", what, action_rejection_name(verdict.reason)));
  owners.report_action_failure(state, profile, verdict.tab, verdict.reason);
  if (refreshes_after(verdict.reason)) static_cast<void>(owners.refresh_toolbar_actions(state, profile));
}

// settle_action gives the verdict once, before the kind is looked at, and each kind acts only on
// the judgements it names. A judgement not named for a kind changes nothing further here.
void take_action_settlement(ShellState& state, EngineEventOwners& owners, const EngineEvent& event,
                            ProfileId profile) {
  const ActionSettlementVerdict verdict = owners.settle_action(state, event);
  using J = ActionSettlementJudgement;
  switch (event.kind()) {
    case Kind::ToolbarActionsRefreshed:
      if (verdict.judgement == J::Accepted) owners.project_toolbar_actions(state, profile);
      if (verdict.judgement == J::RefreshFailed) base::write_log_line(engine_line::kToolbarRefreshFailed);
      if (verdict.judgement == J::ContradictoryOrOverCapacity) base::write_log_line(engine_line::kToolbarContradiction);
      return;
    case Kind::ToolbarActionSettled:
      if (verdict.judgement == J::Rejected) report_rejected_action(state, owners, profile, verdict, "toolbar action");
      if (verdict.judgement == J::CrossedAuthority) base::write_log_line(engine_line::kToolbarCrossedAuthority);
      return;
    // take_profile_kind sends three kinds here, so the default branch is ActionShortcutSettled.
    default:
      if (verdict.judgement == J::Rejected) report_rejected_action(state, owners, profile, verdict, "action shortcut");
      if (verdict.judgement == J::Accepted) owners.report_action_shortcut(state, event);
      return;
  }
}

void take_actions_invalidated(ShellState& state, EngineEventOwners& owners, ProfileId profile) {
  switch (owners.refresh_toolbar_actions(state, profile)) {
    case ToolbarRefresh::NotAdmitted:
      base::write_log_line(engine_line::kInvalidationAwaitsRetry);
      return;
    case ToolbarRefresh::Unsupported:
      owners.project_toolbar_actions(state, profile);
      return;
    // Nothing is projected yet: that happens in take_action_settlement when a
    // ToolbarActionsRefreshed event is accepted.
    case ToolbarRefresh::Queued:
      return;
  }
}

// Indexed by flags[0] of a NavigationActionFailed report: 0 is "reload" and 3 is "forward". The
// handler logs nothing for a number of 4 or more.
constexpr std::string_view kNativeActionNames[] = {"reload", "hard reload", "back", "forward"};

bool item_has_live_view(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->view_open;
}

void take_profile_kind(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, EngineEvent& event,
                       ProfileReport& report) {
  switch (event.kind()) {
    case Kind::ProfileRestartRequired:
      state.projections.restart_required = true;
      // Insert tells whether the profile is new to the set. A repeated report for the same profile
      // sends no second status and redraws nothing.
      if (state.projections.restart_profiles.insert(report.profile).second) {
        emit_runtime_status(state);
        project_shell_views(state, cache);
      }
      return;
    case Kind::ExtensionPageUpdated:
      take_extension_page_update(state, owners, cache, report);
      return;
    case Kind::ToolbarActionsRefreshed:
    case Kind::ToolbarActionSettled:
    case Kind::ActionShortcutSettled:
      take_action_settlement(state, owners, event, report.profile);
      return;
    case Kind::ToolbarActionsInvalidated:
      take_actions_invalidated(state, owners, report.profile);
      return;
    case Kind::PagePermissionRequest:
      owners.open_page_permission_prompt(state, event);
      return;
    default:
      return;
  }
}

// The page entered or left fullscreen: its view is presented alone over the window, or goes back to its pane, and
// the window that holds it follows it. It leaves through the window it entered in, wherever the tab went since.
void take_page_fullscreen(ShellState& state, EngineEventOwners& owners, ItemId view, bool entered) {
  // Runs on every report, ahead of the checks below, so the presentation follows the page even
  // when no window event is sent.
  owners.present_work_item(state, view, entered);
  auto& pages = state.intake.fullscreen_pages;
  if (!entered) {
    end_page_fullscreen(state, view);
    return;
  }
  // A second report of entering keeps the window first recorded and sends nothing, which leaves
  // exactly one entry to end later.
  if (pages.contains(view) || core::items_get(state.tables.items, view) == nullptr) return;
  const auto window = window_of_item(state, view);
  if (!window) return;
  // Stores the window itself, because the item may belong to another window by the time
  // end_page_fullscreen needs it.
  pages.emplace(view, *window);
  if (state.ports.events) state.ports.events->page_fullscreen(*window, true);
}

void take_view_kind(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, EngineEvent& event,
                    ViewReport& report) {
  const ItemId view = report.view;
  switch (event.kind()) {
    case Kind::TitleChanged:
      take_title_change(state, owners, cache, view, report.text);
      return;
    case Kind::UrlCommitted:
      take_committed_url(state, owners, cache, view, report.text);
      return;
    case Kind::NavigationSettled:
      // The serial ties the report to one navigation. The tab is projected again only if the items
      // table answers true for that serial.
      if (core::items_take_pending_navigation(state.tables.items, view, report.serial)) {
        project_tab_view(state, cache, view);
      }
      return;
    case Kind::NavigationFailed:
      take_navigation_failure(state, owners, cache, report);
      return;
    case Kind::NavigationActionFailed:
      if (item_has_live_view(state, view) && report.flags[0] < std::size(kNativeActionNames)) {
        base::write_log_line(fmt::format("engine: native {} action failed", kNativeActionNames[report.flags[0]]));
      }
      return;
    case Kind::LoadingChanged:
      take_loading_change(state, owners, cache, view, report.flags[0] != 0);
      return;
    case Kind::PresentAloneRequested:
      take_page_fullscreen(state, owners, view, report.flags[0] != 0);
      return;
    case Kind::MediaCaptureChanged:
      take_media_capture_change(state, owners, cache, report);
      return;
    case Kind::HistoryFlagsChanged:
      // The answer is dropped on purpose here: the tab is projected below whether or not the call
      // reports success.
      static_cast<void>(
          core::items_set_history_availability(state.tables.items, view, report.flags[0] != 0, report.flags[1] != 0));
      project_tab_view(state, cache, view);
      return;
    case Kind::BlankViewCloseRequested:
      // Handed over only while the item is still about:blank, so a request that arrives after the
      // tab has moved on to a real page closes nothing. This goes straight to the owners, past the
      // policy hooks and the tab lifecycle.
      if (is_about_blank(core::items_get(state.tables.items, view))) owners.hand_over(state, event);
      return;
    case Kind::FindResult:
      // A result for a view that is no longer the find target is ignored.
      if (owners.find_target(state) == view) owners.hand_over(state, event);
      return;
    default:
      return;
  }
}

// Tells the events apart by the record they carry, except RuntimeRestartRequired, which is known
// by its kind alone and so is tested first.
void take_own_kind(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, EngineEvent& event) {
  if (event.kind() == Kind::RuntimeRestartRequired) {
    // The flag is shared with ProfileRestartRequired. If a profile has already set it, a runtime
    // restart report sends no further status.
    if (!state.projections.restart_required) {
      state.projections.restart_required = true;
      emit_runtime_status(state);
    }
  } else if (auto* settlement = event.as<UserContentSettlement>()) {
    take_user_content_settlement(state, *settlement);
  } else if (auto* split = event.as<SplitTreeReport>()) {
    // The split is moved out of the event, so nothing after this may read it from there.
    take_split_tree_report(state, split->window, std::move(split->split));
  } else if (auto* profile = event.as<ProfileReport>()) {
    take_profile_kind(state, owners, cache, event, *profile);
  } else if (auto* report = event.as<ViewReport>()) {
    take_view_kind(state, owners, cache, event, *report);
  }
}

}  // namespace

// Callable for a view that is not in fullscreen, where it does nothing. One entry yields one
// closing event, however often it is called.
void end_page_fullscreen(ShellState& state, ItemId view) {
  const auto found = state.intake.fullscreen_pages.find(view);
  if (found == state.intake.fullscreen_pages.end()) return;
  // Copied before the erase, which makes the iterator invalid.
  const std::uint64_t window = found->second;
  state.intake.fullscreen_pages.erase(found);
  if (state.ports.events) state.ports.events->page_fullscreen(window, false);
}

// Returns false, without sending a status, when the profile had no entry. The global entry has an
// empty key and cannot be removed this way, and the overflow flag is left as it is.
bool forget_user_content_scope(ShellState& state, ProfileId profile) {
  if (state.intake.user_content_settlements.entries.erase(std::optional<ProfileId>(profile)) == 0) return false;
  sync_degraded_scopes(state);
  emit_runtime_status(state);
  return true;
}

// Answers whether a report of this generation may be taken for the item, and if so makes it the
// current one. With current at 5, generation 4 is refused while 5 and 6 pass; once 5 has ended, 5
// is refused too and 6 passes.
bool admit_view_generation(ShellState& state, ItemId item, std::uint64_t generation) {
  if (core::items_get(state.tables.items, item) == nullptr) return false;
  auto& marks = state.intake.view_generations;
  // Items can leave the table by paths that do not tell the intake; their marks go before the table's bound is passed.
  if (marks.size() >= core::kMaxItems && !marks.contains(item)) {
    // This walks all the marks, so it runs only when the map is full and the item would need a new
    // entry.
    std::erase_if(marks, [&](const auto& entry) { return core::items_get(state.tables.items, entry.first) == nullptr; });
  }
  // Creates an empty mark for an item seen for the first time, and an empty mark refuses no
  // generation. The reference is taken after the sweep, which could otherwise have changed the map
  // beneath it.
  ViewGenerationMark& mark = marks[item];
  if ((mark.ended && generation <= *mark.ended) || (mark.current && generation < *mark.current)) return false;
  mark.current = generation;
  return true;
}

// Records that a view is over, so that its late reports are refused. Without a given generation it
// ends the current one: with current at 7, ended becomes 7 and only 8 or higher is admitted again.
void end_view_generation(ShellState& state, ItemId item, std::optional<std::uint64_t> generation) {
  auto& marks = state.intake.view_generations;
  const auto found = marks.find(item);
  // A mark has no use without its item, so it is removed instead of updated.
  if (core::items_get(state.tables.items, item) == nullptr) {
    if (found != marks.end()) marks.erase(found);
    return;
  }
  // With neither a given generation nor a current one there is nothing to end. Returning here also
  // keeps the read of mark.current below valid and avoids creating an empty mark.
  if (!generation && (found == marks.end() || !found->second.current)) return;
  ViewGenerationMark& mark = marks[item];
  const std::uint64_t ended = generation ? *generation : *mark.current;
  // Taking the larger value stops a late end of an older view from reopening a newer one: after 8
  // has ended, an end for 6 leaves the mark at 8.
  mark.ended = mark.ended ? std::max(*mark.ended, ended) : ended;
}

// The order of checks matters: bootstrap and quarantine come before admit_view_report, so an event
// they stop does not change the generation marks or trigger any cleanup. Both tabs and policy may
// be null, in which case their step is skipped.
void take_engine_event(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, EngineEvent event,
                       TabLifecycle* tabs, ContentPolicyHooks* policy) {
  const auto index = static_cast<std::size_t>(event.kind());
  // The kind is used as an index into the table, so a number past its end is dropped before the
  // lookup.
  if (index >= kEngineEventRows.size()) return;
  const EngineEventRow& row = kEngineEventRows[index];
  if (!intake_bootstrapped(state)) {
    switch (event.kind()) {
      case Kind::RuntimeRestartRequired:
        // The one kind that goes on to normal handling before bootstrap; it has no profile or view
        // to look up.
        break;
      case Kind::ExtensionBrowserRequest:
      case Kind::ExtensionPageCloseRequest:
      case Kind::ExtensionDataRequest:  // refused by its owner, which the engine waits for
        owners.hand_over(state, event);
        return;
      case Kind::PagePermissionRequest:
        // The request is denied instead of just dropped, so it still gets an answer although no
        // prompt can be opened yet.
        owners.deny_page_permission_request(state, event);
        return;
      default:
        base::write_log_line(engine_line::kBeforeBootstrap);
        return;
    }
  } else if (const auto profile = event_profile(state, event, row.scope);
             profile && owners.profile_quarantined(state, *profile)) {
    const auto* request = event.as<ProfileReport>();
    // A quarantined profile's permission request is still resolved through the engine port before
    // the event is dropped. It needs an item and a port, so without either only the log line is
    // written.
    if (event.kind() == Kind::PagePermissionRequest && request && request->item && state.ports.engine) {
      static_cast<void>(state.ports.engine->resolve_page_permission(*profile, *request->item, request->serial, true));
    }
    base::write_log_line(engine_line::kQuarantined);
    return;
  }
  // These kinds have no handler; the event is released when this function's own copy goes out of
  // scope.
  if (row.route == Route::ReleasedOnly) return;
  const ViewAdmission admission = admit_view_report(state, event, row.scope);
  if (admission == ViewAdmission::Drop) return;
  clean_up_before(state, owners, event);
  if (admission == ViewAdmission::EndOnly) return;
  if (row.route == Route::HandedOver) {
    // Each taker that answers true ends the chain, so the policy hooks see an event before the tab
    // lifecycle does, and hand_over receives only what neither of them took.
    if (policy != nullptr && take_policy_engine_event(state, *policy, event)) return;
    if (tabs == nullptr || !take_tab_engine_event(state, *tabs, event)) owners.hand_over(state, event);
    return;
  }
  take_own_kind(state, owners, cache, event);
}

// A message of another kind is left untouched for its own reader. For an engine event the record
// is detached and moved on, so a message whose record has already been taken does nothing.
void take_engine_event_message(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                               ShellMessage& message, TabLifecycle* tabs, ContentPolicyHooks* policy) {
  if (message.kind() != kShellEngineEvent) return;
  auto event = message.detach<EngineEvent>(kEngineEventRecordAt);
  if (event) take_engine_event(state, owners, cache, std::move(*event), tabs, policy);
}

}  // namespace nomvel::app
