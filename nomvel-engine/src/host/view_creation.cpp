#include "nomvel/engine/view_creation.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_failure.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_suspension.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

// ---- Target cell, document check, gate -------------------------------------------------------------------------

bool ViewTargetCell::bind(ViewLiveFlag owner) {
  const std::lock_guard lock(mutex_);
  if (state_ != State::Unbound || !owner) return false;
  state_ = State::Bound;
  owner_ = std::move(owner);
  return true;
}

void ViewTargetCell::close() {
  const std::lock_guard lock(mutex_);
  if (state_ != State::Cleared) state_ = State::Closing;
  owner_.reset();
}

void ViewTargetCell::clear() {
  const std::lock_guard lock(mutex_);
  state_ = State::Cleared;
  owner_.reset();
}

bool ViewTargetCell::bound() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Bound;
}

bool ViewTargetCell::closed() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Closing || state_ == State::Cleared;
}

bool ViewTargetCell::cleared() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Cleared;
}

bool ViewTargetCell::names(const ViewLiveFlag& owner) const {
  const std::lock_guard lock(mutex_);
  return state_ == State::Bound && owner_ == owner;
}

namespace {

bool profile_lists_extension_of(const ViewTargetProfile* profile, std::string_view url_text) {
  if (profile == nullptr || !core::is_public_web_or_extension_url_text(url_text)) return false;
  const auto parsed = url::parse(url_text);
  if (!parsed) return false;
  const auto id = core::extension_id_of_url(*parsed);
  if (!id) return false;
  if (std::ranges::find(profile->extension_ids, *id) != profile->extension_ids.end()) return true;
  if (!profile->running) return false;
  // A poisoned set admits nothing.
  return profile->running->ids.with([&](const std::set<std::string>& ids) { return ids.contains(*id); }).value_or(false);
}

}  // namespace

bool ViewTargetCell::accepts(const ViewTargetProfile* profile, std::string_view url) const {
  if (!core::is_public_web_url_text(url) && !profile_lists_extension_of(profile, url)) return false;
  const std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Bound: return flag_reads_live(owner_);
    case State::Unbound:
    case State::Closing:
      return url == kBlankPageUrl;
    case State::Cleared:
      return false;
  }
  return false;
}

std::uint8_t check_initial_document(const DocumentCheckRecords* records, std::string_view url) {
  if (records == nullptr || url.size() > kDocumentCheckUrlLimit) return kDocumentLoadsDirectly;
  const auto parsed = url::parse(url);
  if (parsed) {
    if (parsed->href().size() > kDocumentCheckUrlLimit) return kDocumentLoadsDirectly;
    if (records->exempt_hosts.contains(core::utf8::ascii_lower(parsed->host()))) return kDocumentLoadsDirectly;
  }
  if (std::ranges::find(records->exempt_urls, url) != records->exempt_urls.end()) return kDocumentLoadsDirectly;
  if (records->first && records->first->matches_top_level_document(url)) return kDocumentFirstMatcher;
  if (records->second && records->second->matches_top_level_document(url)) return kDocumentSecondMatcher;
  return kDocumentLoadsDirectly;
}

bool view_admits_navigation(const ViewNavigationGate& gate, std::string_view url) {
  if (!core::is_public_web_or_extension_url_text(url)) return false;
  switch (gate.state) {
    case 0:
    case 2: return url == kBlankPageUrl;
    case 1: return flag_reads_live(gate.permission);
    default: return false;
  }
}

// ---- The create task ---------------------------------------------------------------------------------------------

namespace {

void write_task_line(std::string_view line) { base::write_engine_diagnostic(line); }

void emit_create_failed(ViewTaskHost& host, const ViewCreateRequest& request) {
  if (host.events) {
    host.events(EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(request.tab)),
                request.liveness);
  }
}

void refuse(ViewTaskHost& host, const ViewCreateRequest& request, std::string_view line) {
  if (!line.empty()) write_task_line(line);
  emit_create_failed(host, request);
}

// Retires a view that never reached the table (a spare taken out of its slot, a build no longer wanted).
void retire_detached(ViewTaskHost& host, const ViewKey& key, TaskView view) {
  if (view.native.cell) retire_view_cell(*view.native.cell);
  if (view.target_cell) view.target_cell->close();
  if (view.events) {
    const std::lock_guard lock(view.events->mutex);
    if (view.events->flag && *view.events->flag) (*view.events->flag)->store(false, std::memory_order_release);
    view.events->flag.reset();
  }
  if (host.services != nullptr) host.services->retire_closing_view(key, std::move(view));
}

// How a built view's entry into the tables ended: kept; retired because the shell closed its tab meanwhile (nobody
// waits to hear of it); or retired because it could not be brought up to the routing state (the shell is told).
enum class ViewEntryOutcome : std::uint8_t { Kept, TabClosed, Failed };

// Records the binding and puts the view into the table, retiring the one it displaces, then brings it up to the
// routing state.
[[nodiscard]] ViewEntryOutcome insert_created_view(ViewTaskHost& host, const ViewCreateRequest& request,
                                                   TaskView view) {
  host.view_profiles[request.tab] = request.profile.profile;
  auto displaced = host.views.extract(request.tab);
  auto [entry, inserted] = host.views.emplace(request.tab, std::move(view));
  if (!displaced.empty()) retire_detached(host, request.tab, std::move(displaced.mapped()));
  const bool caught_up = host.services->catch_up_routing_state(request.tab, entry->second);
  if (!flag_reads_live(request.liveness)) {
    static_cast<void>(retire_task_view(host, request.tab));
    return ViewEntryOutcome::TabClosed;
  }
  if (caught_up) return ViewEntryOutcome::Kept;
  write_task_line(kRoutingCatchUpLine);
  static_cast<void>(retire_task_view(host, request.tab));
  return ViewEntryOutcome::Failed;
}

// The view's own live target, live until the view is retired: a close that comes after the request's
// registration ended must still find it. Its events travel with the request's flag, the one the event router
// knows the registration by, so that they stop once either the view is retired or the registration ended.
SharedViewEventTarget new_event_target(const ViewTaskHost& host, const ViewLiveFlag& request) {
  auto target = std::make_shared<ViewEventTarget>();
  target->flag = std::make_shared<std::atomic<bool>>(true);
  target->events = registration_event_sink(host.events, request);
  return target;
}

// Whether the spare can serve the request: its profile, its blank page loaded, and a tab whose window is either
// not registered with the host or one the spare could be moved into.
bool spare_serves(ViewTaskHost& host, const ViewCreateRequest& request) {
  if (!host.spare || !(host.spare->profile == request.profile)) return false;
  if (host.spare->view.blank_loaded && !*host.spare->view.blank_loaded) return false;
  const auto window = host.view_windows.find(request.tab);
  if (window == host.view_windows.end() || !host.registered_windows.contains(window->second)) return true;
  return host.services->bring_spare_into_window(host.spare->view, window->second);
}

void adopt_spare(ViewTaskHost& host, const ViewCreateRequest& request, const std::string& url,
                 const std::optional<ViewTargetProfile>& native_profile, TaskView spare) {
  TaskView view = std::move(spare);
  const ViewKey spare_key = view.native.view;
  const auto give_up = [&](std::string_view line) {
    refuse(host, request, line);
    retire_detached(host, spare_key, std::move(view));
  };
  // 11.1: the account moves from the spare class to the tab class.
  std::expected<void, ReservationError> moved =
      std::unexpected(ReservationError{ReservationError::Kind::AccountingInvariant, ReservationClass::Tab});
  if (view.native.reservation && !view.native.reservation->failed) {
    moved = host.tables->ledger.move_reservation(*view.native.reservation, ReservationClass::Tab);
  }
  if (!moved) {
    if (moved.error().kind == ReservationError::Kind::AccountingInvariant) host.tables->failed = true;
    give_up(std::string(kSpareTransferPrefix) + reservation_error_text(moved.error()));
    return;
  }
  // 11.2: the spare becomes the tab's.
  take_view_for(view.native, request.tab);
  if (!view.target_cell || !view.target_cell->bind(request.liveness)) {
    give_up(kSpareAlreadyBoundLine);
    return;
  }
  // 11.3
  const auto epoch = view.native.cell ? begin_navigation_epoch(*view.native.cell, url, std::nullopt) : std::nullopt;
  if (!epoch) {
    give_up(kAdoptedEpochLine);
    return;
  }
  // 11.4: the URL is checked before the scriptlet program goes in and again before the navigation.
  const ViewTargetProfile* profile = native_profile ? &*native_profile : nullptr;
  view.first_load_mark = false;
  if (!view.target_cell->accepts(profile, url) || !host.services->replace_scriptlet_program(view, request.profile.profile) ||
      !view.target_cell->accepts(profile, url)) {
    retire_detached(host, spare_key, std::move(view));
    return;
  }
  if (auto navigated = host.services->navigate_prepared_view(view, url); !navigated) {
    write_task_line(std::string(kSpareNavigationPrefix) + navigated.error());
    roll_back_provisional_document(*view.native.cell, *epoch);
    emit_create_failed(host, request);
    retire_detached(host, spare_key, std::move(view));
    return;
  }
  // 11.5: the navigation may have run handlers that changed the request or the profile.
  if (!view.target_cell->names(request.liveness)) {
    retire_detached(host, spare_key, std::move(view));
    return;
  }
  host.services->drain_completed_constructions();
  if (profile_is_blocked(*host.tables, request.profile.profile)) {
    retire_detached(host, spare_key, std::move(view));
    host.services->drain_completed_constructions();
    emit_create_failed(host, request);
    return;
  }
  view.events = new_event_target(host, request.liveness);
  // What construction registered on the spare now speaks for the tab's registration too.
  if (view.native.target) {
    const std::lock_guard lock(view.native.target->mutex);
    view.native.target->events = registration_event_sink(host.events, request.liveness);
  }
  if (insert_created_view(host, request, std::move(view)) == ViewEntryOutcome::Failed) {
    emit_create_failed(host, request);
  }
}

void build_new_view(ViewTaskHost& host, const ViewCreateRequest& request, const std::string& url,
                    SharedViewTargetCell cell, std::optional<ViewTargetProfile> native_profile) {
  ViewConstructionRequest construction;
  construction.view = request.tab;
  construction.profile = request.profile.profile;
  construction.storage = request.profile.storage;
  construction.initial_url = url;
  construction.mode = ConstructionMode::Events;
  construction.bounds = view_bounds_of_options(request.options);
  construction.owner = request.liveness;
  construction.target_admits = [cell, native_profile = std::move(native_profile)](std::string_view target) {
    return cell->accepts(native_profile ? &*native_profile : nullptr, target);
  };
  // The content blocker's filter goes on in the construction, before the first navigation, and off with a view
  // that is not kept.
  auto built = host.services->build_view(std::move(construction));
  if (!built) {
    write_task_line(kNoNativeViewLine);
    emit_create_failed(host, request);
    return;
  }
  TaskView view;
  view.native = std::move(*built);
  view.target_cell = cell;
  view.events = new_event_target(host, request.liveness);
  if (!flag_reads_live(request.liveness) || !cell->names(request.liveness)) {
    retire_detached(host, request.tab, std::move(view));
    return;
  }
  if (insert_created_view(host, request, std::move(view)) == ViewEntryOutcome::Failed) {
    emit_create_failed(host, request);
  }
}

bool has_applied_policy(const ViewTaskHost& host, const ViewKey& profile) {
  if (host.content_policy == nullptr) return false;
  const auto entry = host.content_policy->profiles.find(profile);
  return entry != host.content_policy->profiles.end() && entry->second.generation.has_value();
}

}  // namespace

void run_view_create_task(ViewTaskHost& host, ViewCreateRequest request) {
  const ViewKey profile = request.profile.profile;
  if (request.window) host.view_windows[request.tab] = *request.window;                             // 1
  if (!flag_reads_live(request.liveness)) return;                                                  // 2
  if (host.tables->tombstoned.contains(profile)) return refuse(host, request, kTombstonedCreateLine);  // 3
  if (!has_applied_policy(host, profile)) return refuse(host, request, kNoAppliedPolicyLine);        // 4
  host.services->drain_completed_constructions();                                                   // 5
  if (profile_is_blocked(*host.tables, profile)) return refuse(host, request, {});
  if (!register_profile_persistence(*host.tables, request.profile.storage, profile)) {               // 6
    return refuse(host, request, kPersistenceMismatchLine);
  }
  if (host.views.contains(request.tab)) return refuse(host, request, kDuplicateTabLine);            // 7
  auto cell = std::make_shared<ViewTargetCell>();                                                   // 8
  static_cast<void>(cell->bind(request.liveness));
  auto native_profile = host.services->native_profile_of(profile);
  if (!cell->accepts(native_profile ? &*native_profile : nullptr, request.initial_url)) {
    cell->close();
    return refuse(host, request, kInvalidViewTargetLine);
  }
  const auto found = host.document_records.find(profile);                                          // 9
  const std::uint8_t answer = check_initial_document(
      found == host.document_records.end() ? nullptr : &found->second, request.initial_url);
  std::string url = request.initial_url;
  if (answer != kDocumentLoadsDirectly) {
    auto report = view_report_for(request.tab);
    report.flags = {answer, 1, 0};
    report.text = request.initial_url;
    if (host.events) {
      host.events(EngineEvent::of<EngineEventKind::SameDocumentNavigation>(std::move(report)), request.liveness);
    }
    url = std::string(kBlankPageUrl);
  } else if (host.request_blocking != nullptr) {
    // A first document the content blocker refuses is never requested: the view starts blank, and the tab shows the
    // page as blocked.
    InitialViewUrl first = first_view_url(*host.request_blocking, profile, std::move(url));
    if (first.decision != kRequestAllowed && host.events) {
      host.events(blocked_navigation_event(request.tab, request.initial_url, kBlockedByFilterLists), request.liveness);
    }
    url = std::move(first.url);
  }
  // From here the tab's view is on its way, whether it is the spare or one of its own.
  const ViewBuildMark mark(host, request.tab);
  if (spare_serves(host, request)) {                                                                // 10, 11
    TaskView spare = std::move(host.spare->view);
    host.spare.reset();
    // The tab lists the view under its own key once it owns it.
    if (host.content_policy != nullptr) static_cast<void>(unlist_policy_view(*host.content_policy, spare.native.view));
    cell->close();
    return adopt_spare(host, request, url, native_profile, std::move(spare));
  }
  build_new_view(host, request, url, std::move(cell), std::move(native_profile));                  // 12
}

ViewBuildMark::ViewBuildMark(ViewTaskHost& host, const ViewKey& tab) : host_(host), tab_(tab) {
  host_.building_mutes.insert_or_assign(tab_, BuildingMute{});
}

ViewBuildMark::~ViewBuildMark() {
  host_.building_mutes.erase(tab_);
  if (host_.services != nullptr) host_.services->view_build_ended(tab_);
}

bool enter_opened_view(ViewTaskHost& host, const ViewKey& view, const ViewKey& profile, ConstructedView native,
                       SharedViewTargetCell cell, const ViewLiveFlag& liveness, std::optional<std::uint64_t> window) {
  ViewCreateRequest request;
  request.tab = view;
  request.profile.profile = profile;
  request.liveness = liveness;
  if (window) host.view_windows[view] = *window;
  TaskView entry;
  entry.native = std::move(native);
  entry.target_cell = std::move(cell);
  entry.events = new_event_target(host, liveness);
  entry.gate.permission = liveness;
  host.create_tokens.insert_or_assign(view, liveness);
  if (insert_created_view(host, request, std::move(entry)) == ViewEntryOutcome::Kept) return true;
  host.create_tokens.erase(view);
  return false;
}

void discard_built_view(ViewTaskHost& host, const ViewKey& view, ConstructedView native, SharedViewTargetCell cell) {
  TaskView entry;
  entry.native = std::move(native);
  entry.target_cell = std::move(cell);
  retire_detached(host, view, std::move(entry));
}

bool retire_task_view(ViewTaskHost& host, const ViewKey& view) {
  const auto found = host.views.find(view);
  if (found == host.views.end()) return false;
  // Out of its browser window first: a view that lives on (parked for a download) must not go with the window.
  if (host.services != nullptr && !host.services->release_native_parent(view, found->second)) return false;
  auto entry = host.views.extract(found);
  host.view_windows.erase(view);
  host.view_profiles.erase(view);
  keep_out_of_inspection(host, view, false);
  retire_detached(host, view, std::move(entry.mapped()));
  return true;
}

// ---- First load ------------------------------------------------------------------------------------------------

namespace {

// The committed document's navigation id, when the current document committed.
std::optional<std::uint64_t> committed_navigation(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) -> std::optional<std::uint64_t> {
    if (state.retired || !state.document || state.document->phase != DocumentPhase::Committed) return std::nullopt;
    return state.document->native_navigation;
  });
}

bool committed_any(ViewCell& cell) { return committed_document_state(cell).committed; }

// Settles a kind-2 first load that waits for the navigation, delivering its held events in order.
void release_held_events(TaskView& view, std::uint64_t navigation) {
  FirstLoadTarget& target = *view.first_load_target;
  if (target.closed || target.settled || target.navigation != navigation || target.pending != 2) return;
  target.settled = true;
  auto held = std::exchange(target.held, {});
  for (auto& event : held) {
    if (view.events) emit_view_event(*view.events, std::move(event));
  }
}

}  // namespace

void emit_or_hold_view_event(TaskView& view, EngineEvent event) {
  auto& target = *view.first_load_target;
  if (target.pending == 2 && !target.settled && !target.closed) {
    target.held.push_back(std::move(event));
    return;
  }
  if (view.events) emit_view_event(*view.events, std::move(event));
}

void finish_first_load(ViewTaskHost& host, const FirstLoadCompletion& completion) {
  const auto found = host.views.find(completion.view);
  if (found == host.views.end()) return;
  TaskView& view = found->second;
  if (!view.native.cell || view_liveness_epoch(*view.native.cell) != completion.epoch ||
      view.first_load_target != completion.target) {
    return;
  }
  ViewCell& cell = *view.native.cell;
  const auto committed = committed_navigation(cell);
  const bool this_committed = committed == completion.completed_navigation;
  if (completion.success && completion.completed_navigation == completion.expected_navigation && this_committed) {
    if (!host.services->rearm_presentation_gate(completion.view, view) ||
        !host.services->enforce_content_source_policy(completion.view, view, completion.completed_navigation)) {
      return;
    }
    host.services->apply_committed_presentation(completion.view, view);
    // A kind-2 first load waiting for this navigation settles as well: its held events would otherwise never go
    // out. The neighbours may have changed the table, so the view is looked up again.
    const auto again = host.views.find(completion.view);
    if (completion.kind == 2 && again != host.views.end() && again->second.first_load_target == completion.target) {
      release_held_events(again->second, completion.completed_navigation);
    }
    return;
  }
  const bool agrees = completion.success ? this_committed : !committed_any(cell);
  if (!agrees) return;
  if (completion.kind == 2 && completion.success) {
    release_held_events(view, completion.completed_navigation);
    return;
  }
  if (completion.success && (!view.first_load || committed != view.first_load)) {
    if (host.services->enforce_content_source_policy(completion.view, view, completion.completed_navigation)) {
      host.services->apply_committed_presentation(completion.view, view);
    }
    return;
  }
  if (completion.success && view.first_load_mark) return;
  if (completion.kind == 1) return;
  write_task_line(kFirstLoadFailedLine);
  // Reported before the retirement clears the view's live target, which the event travels with.
  if (view.events) {
    emit_view_event(*view.events, EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(completion.view)));
  }
  retire_task_view(host, completion.view);
}

void settle_first_load(ViewTaskHost& host, const ViewKey& view, std::uint64_t document_epoch, std::uint8_t kind) {
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.native.cell) return;
  TaskView& entry = found->second;
  const auto navigation = entry.native.cell->locked([&](ViewCellState& state) -> std::optional<std::uint64_t> {
    if (state.retired || !state.document || state.document->epoch != document_epoch ||
        state.document->phase != DocumentPhase::Committed) {
      return std::nullopt;
    }
    return state.document->native_navigation;
  });
  const auto epoch = view_liveness_epoch(*entry.native.cell);
  if (!navigation || !epoch) return;
  finish_first_load(host,
                    FirstLoadCompletion{view, *epoch, entry.first_load_target, *navigation, *navigation, true, kind});
}

// ---- Close -----------------------------------------------------------------------------------------------------

void close_view_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness) {
  const bool spare_holds = host.spare && host.spare->view.native.view == view;
  const auto entry = host.views.find(view);
  if (spare_holds) {
    // A spare is the request's when it is still unbound (nobody else can own it) or bound to this request.
    const auto& cell = host.spare->view.target_cell;
    if (!cell || !cell->bound() || cell->names(liveness)) return drop_warm_spare(host);
  }
  if (entry == host.views.end()) return;
  if (!entry->second.target_cell || !entry->second.target_cell->names(liveness)) return;
  if (!entry->second.events || !view_event_target(*entry->second.events)) return;
  emit_view_event(*entry->second.events, EngineEvent::of<EngineEventKind::RendererGone>(view_report_for(view)));
  retire_task_view(host, view);
}

// ---- Warm spare --------------------------------------------------------------------------------------------------

namespace {

// Spare keys never collide with tab ids, whose high word is a time stamp.
constexpr std::uint64_t kSpareKeyWord = 0x5370'6172'6500'0000;

// Follows the spare's blank load from before its first navigation starts (the browser can finish "about:blank"
// before the navigation call returns): `ended` is set once that navigation completes, whatever the outcome, as no
// load of its own is in flight any more. The handler holds only the marks and goes with the view's registrations.
struct BlankLoad {
  std::shared_ptr<bool> followed = std::make_shared<bool>(false);
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

void follow_blank_load(ConstructedView& built, const BlankLoad& load) {
  if (!built.web_view) return;
  const auto token = built.web_view->add_NavigationCompleted(
      [ended = load.ended](platform::webview2::WebView&, platform::webview2::NavigationCompletedEventArgs&) {
        *ended = true;
        return platform::webview2::S_OK;
      });
  if (!token) return;
  *load.followed = true;
  built.registrations.add([web_view = built.web_view, token = *token] {
    static_cast<void>(web_view->remove_NavigationCompleted(token));
  });
}

}  // namespace

bool ViewTaskServices::bring_spare_into_window(TaskView&, std::uint64_t) { return false; }
bool ViewTaskServices::release_native_parent(const ViewKey&, TaskView&) { return true; }
void ViewTaskServices::place_settled_view(const ViewKey&, TaskView&) {}
void ViewTaskServices::view_build_ended(const ViewKey&) {}

bool profile_has_views(const ViewTaskHost& host, const ViewKey& profile) {
  return std::ranges::any_of(host.view_profiles, [&](const auto& binding) {
    return binding.second == profile && host.views.contains(binding.first);
  });
}

std::optional<TaskView> build_spare_view(ViewTaskHost& host, const ProfileIdentity& profile,
                                         ViewTargetProfile native_profile) {
  auto cell = std::make_shared<ViewTargetCell>();
  ViewConstructionRequest construction;
  construction.view = ViewKey{kSpareKeyWord, ++host.spare_serial};
  construction.profile = profile.profile;
  construction.storage = profile.storage;
  construction.initial_url = std::string(kBlankPageUrl);
  construction.mode = ConstructionMode::Spare;
  construction.target_admits = [cell, native_profile = std::move(native_profile)](std::string_view target) {
    return cell->accepts(&native_profile, target);
  };
  const BlankLoad load;
  construction.before_navigation = [load](ConstructedView& built) { follow_blank_load(built, load); };
  auto built = host.services->build_view(std::move(construction));
  if (!built) return std::nullopt;
  TaskView view;
  view.native = std::move(*built);
  view.target_cell = std::move(cell);
  if (*load.followed) view.blank_loaded = load.ended;
  return view;
}

WarmSpare& keep_warm_spare(ViewTaskHost& host, ProfileIdentity profile, TaskView view) {
  drop_warm_spare(host);
  platform::Clock& clock = host.clock != nullptr ? *host.clock : platform::real_clock();
  WarmSpare& spare = host.spare.emplace();
  spare.profile = profile;
  spare.view = std::move(view);
  spare.made_at = std::make_shared<const platform::Clock::time_point>(clock.now());
  // A policy the profile takes while the spare waits reaches it too.
  if (host.content_policy != nullptr) {
    FilteredView filtered;
    filtered.view = spare.view.native.view;
    filtered.profile = profile.profile;
    list_special_policy_view(*host.content_policy, std::move(filtered));
  }
  return spare;
}

void drop_warm_spare(ViewTaskHost& host) {
  if (!host.spare) return;
  TaskView spare = std::move(host.spare->view);
  host.spare.reset();
  const ViewKey key = spare.native.view;
  if (host.content_policy != nullptr) static_cast<void>(unlist_policy_view(*host.content_policy, key));
  retire_detached(host, key, std::move(spare));
}

void create_warm_spare_task(ViewTaskHost& host, ProfileIdentity profile) {
  if (host_closed()) return;                                                            // 1
  if (!profile_has_views(host, profile.profile)) return;                                // 2
  if (profile_is_blocked(*host.tables, profile.profile)) return;
  if (!register_profile_persistence(*host.tables, profile.storage, profile.profile)) {  // 3
    write_task_line(kSparePersistenceLine);
    return;
  }
  if (profile.storage.is_private() || host.spare || host.spare_off != 0) return;        // 4
  auto native_profile = host.services->native_profile_of(profile.profile);              // 5
  if (!native_profile) return;
  auto built = build_spare_view(host, profile, std::move(*native_profile));             // 6
  if (!built) return;
  keep_warm_spare(host, profile, std::move(*built));                                    // 7
}

// ---- Temporary page release --------------------------------------------------------------------------------------

void release_temporary_page_tick(ViewKey page, HostTaskFn release) {
  const bool posted = post_to_engine_host(HostTaskClass::ViewState,
                                          HostTaskKey::plain(HostTaskKeyKind::RetireRegistration, page),
                                          std::move(release));
  if (!posted && !host_closed()) write_task_line(kTemporaryReleaseUnreachedLine);
}

std::move_only_function<void()> temporary_page_release_task(ViewKey page, HostTaskFn release) {
  return [page, release = std::move(release)]() mutable { release_temporary_page_tick(page, std::move(release)); };
}

}  // namespace nomvel::engine
