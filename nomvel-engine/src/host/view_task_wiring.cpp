#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/engine/view_task_wiring.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/engine/element_picker.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/event_relays.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/find_task.hpp"
#include "nomvel/engine/automatic_pip.hpp"
#include "nomvel/engine/fullscreen_element_task.hpp"
#include "nomvel/engine/fullscreen_exit.hpp"
#include "nomvel/engine/generic_styles.hpp"
#include "nomvel/engine/history_entry_task.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/engine/sidebar_card.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/store_button.hpp"
#include "nomvel/engine/style_subscription.hpp"
#include "nomvel/engine/view_ending.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/engine/page_source.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/engine/view_observer_targets.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/engine/user_content_views.hpp"
#include "nomvel/engine/work_observation_checks.hpp"
#include "nomvel/engine/view_transfer.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_construction.hpp"
#include "nomvel/webview_host/webview_operations.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace nomvel::engine {

namespace view_task_wiring {

bool spare_would_hold_up(const ViewPresentation& presentation, const ViewTaskHost& tables, const ViewKey& profile);
void build_deferred_spare(EngineHost& host, const std::shared_ptr<ViewPresentation>& presentation);

namespace wv = platform::webview2;
namespace w32 = platform::win32;

constexpr std::u16string_view kParkingWindowClass = u"NomvelViewParking";

w32::LRESULT parking_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return webview_host::host_win32::DefWindowProcW(window, message, wparam, lparam);
}

// The live flag a view's own event target emits with, when it still has one.
std::optional<ViewLiveFlag> own_target(TaskView& view) {
  return view.events ? view_event_target(*view.events) : std::nullopt;
}

// A committed document a view may show: "about:blank", a public web page or an extension page.
bool shows_committed_page(std::string_view url) {
  return url == kBlankPageUrl || core::is_public_web_or_extension_url_text(url);
}

// The reports' neighbours over the view tasks' table. A report goes out through the view's own event target, so it
// travels with the flag of the view's registration, as the view tasks' other events do.
class TaskViewReportServices final : public ViewReportServices {
 public:
  explicit TaskViewReportServices(EngineHost& host) : host_(host) {}

  void emit_view_event(const ViewLiveFlag& target, EngineEvent event) override {
    if (!target) return;
    for (auto& [key, view] : host_.view_tasks().views) {
      if (const auto own = own_target(view); own && *own == target) {
        engine::emit_view_event(*view.events, std::move(event));
        return;
      }
    }
  }
  // A passing committed document becomes the checked one the reports may speak of. A failing one is not closed
  // here: the view tasks' own check decides that view's presentation.
  bool enforce_content_source_policy(ViewKey view, const ViewLiveFlag&, const SharedViewCell& cell,
                                     std::uint64_t epoch) override {
    auto committed = cell ? committed_document_url(*cell) : std::nullopt;
    if (!committed || committed->epoch != epoch || !shows_committed_page(committed->url)) return false;
    host_.reports().checked_committed_urls.insert_or_assign(view, std::move(committed->url));
    return true;
  }
  // The chain holds the view's own reference until it ends.
  void leave_page_fullscreen(wv::WebView& web_view) override {
    for (const auto& [key, entry] : host_.reports().views) {
      if (entry.web_view.get() == &web_view) return exit_page_fullscreen(entry.web_view);
    }
  }
  // The tab views built here register no request filters and no shared slot with the reports' table, so these have
  // nothing to act on.
  void clear_shared_slot(ViewKey) override {}
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return kFiltersRemoved; }

 private:
  EngineHost& host_;
};

// Where the probes' verdicts go: the shell hears whether its tab may be discarded (event 38, answering its request),
// through the view's own event target, so the answer travels with the view's registration. The shell decides which
// tabs it asks for; the engine adds that the view is still there and that no download is running, since the view
// it would end may be the one a download came from.
class TaskDiscardSteps final : public DiscardSteps {
 public:
  void finish_discard(ViewTaskHost& host, ViewKey view, std::uint64_t request, bool safe) override {
    answer(host, view, request, safe);
  }
  void refuse_discard(ViewTaskHost& host, ViewKey view, std::uint64_t request) override {
    answer(host, view, request, false);
  }
  bool discard_permitted(ViewTaskHost& host, ViewKey view) override {
    if (!host.views.contains(view)) return false;
    const auto& downloads = host.tables != nullptr ? host.tables->downloads : nullptr;
    return !downloads || downloads->download_counts().active == 0;
  }

 private:
  static void answer(ViewTaskHost& host, ViewKey view, std::uint64_t request, bool safe) {
    const auto found = host.views.find(view);
    if (found == host.views.end() || !found->second.events) return;
    SleepReport report;
    report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
    report.sleep_generation = request;
    report.ready = safe;
    engine::emit_view_event(*found->second.events, EngineEvent::of<EngineEventKind::SleepSettled>(std::move(report)));
  }
};

// The entry of the reports' table the task speaks of, while it still holds the task's cell and target.
template <typename Task>
ReportedView* reported_entry(ReportHost& reports, const Task& task) {
  const auto found = reports.views.find(task.view);
  if (found == reports.views.end() || found->second.cell != task.cell || found->second.live_target != task.target) {
    return nullptr;
  }
  return &found->second;
}

// The committed URL and the history flags that changed since the view's last report.
void emit_navigation_state(ReportHost& reports, ReportedView& entry, const LoadCompletedTask& task,
                           const std::string& url) {
  const HistoryFlags flags = agent_navigation_history(entry.web_view);
  for (auto& event : diff_navigation_state(task.view, entry.reported, url, flags.back, flags.forward)) {
    reports.services->emit_view_event(task.target, std::move(event));
  }
}

// After a load of the committed document completed: its URL becomes the checked one and the URL and history flags
// that changed since the last report are reported.
void report_completed_navigation(ReportHost& reports, const LoadCompletedTask& task) {
  auto* entry = reported_entry(reports, task);
  if (entry == nullptr || reports.services == nullptr || !entry->web_view || !task.cell) return;
  const auto committed = committed_document_url(*task.cell);
  if (!committed || committed->epoch != task.epoch ||
      !reports.services->enforce_content_source_policy(task.view, task.target, task.cell, task.epoch)) {
    return;
  }
  emit_navigation_state(reports, *entry, task, committed->url);
}

// A change of the view's source or history once its committed document's load was reported (a page's own history
// entry): the flags that changed since are reported. Before that the load's own report tells them.
void report_navigation_state_change(ReportHost& reports, const LoadCompletedTask& task) {
  auto* entry = reported_entry(reports, task);
  if (entry == nullptr || reports.services == nullptr || !entry->web_view || !task.cell) return;
  const auto committed = committed_document_url(*task.cell);
  const auto checked = reports.checked_committed_urls.find(task.view);
  if (!committed || committed->epoch != task.epoch || checked == reports.checked_committed_urls.end() ||
      checked->second != committed->url) {
    return;
  }
  emit_navigation_state(reports, *entry, task, committed->url);
}

bool stage_view(ViewPresentation& presentation, ViewKey view, TaskView& entry, std::uint64_t window, bool shown);

// What the security gates ask of the tab views' tables. A view closed for security goes the way of a user close.
// Withdrawing a tab's view from its targets hides it on its window's stage and forgets where it was shown; there is
// no pending presentation entry to settle.
class TaskViewGateServices final : public ViewGateServices {
 public:
  TaskViewGateServices(EngineHost& host, ViewPresentation& presentation) : host_(host), presentation_(presentation) {}
  // The view-gone event travels with the view's live target, which the retirement clears: it goes first, and the
  // gate's own event then finds the target ended, so the shell hears exactly one.
  void retire_closing_view(ViewKey view) override {
    ViewTaskHost& tables = host_.view_tasks();
    if (const auto found = tables.views.find(view); found != tables.views.end() && found->second.events) {
      engine::emit_view_event(*found->second.events,
                      EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(view)));
    }
    static_cast<void>(retire_task_view(tables, view));
  }
  // A view shown in a window is hidden there (its container and its controller); it then waits for its new
  // document to settle before a layout or an acknowledgement shows it again. False when it could not be hidden.
  bool withdraw_from_presentation_targets(ViewKey view) override {
    bool hidden = true;
    const auto target = presentation_.targets.view_targets.find(view);
    const auto entry = host_.view_tasks().views.find(view);
    if (presentation_.presented.contains(view) && presentation_.place &&
        target != presentation_.targets.view_targets.end() && entry != host_.view_tasks().views.end()) {
      if (const auto window = presentation_.targets.windows.find(target->second);
          window != presentation_.targets.windows.end()) {
        hidden = presentation_.place(entry->second, TabPlacement{window->second.handle, false});
        view_task_wiring::stage_view(presentation_, view, entry->second, target->second, false);
      }
    }
    presentation_.targets.view_targets.erase(view);
    presentation_.presented.erase(view);
    presentation_.settled.erase(view);
    return hidden;
  }
  void settle_pending_presentation(ViewKey) override {}
  // A newly committed document asks its page helper what it holds, which leads to its content styles.
  void reinspect_content_styles(ViewKey view) override { inspect_content_styles(host_.content_styles(), view); }

 private:
  EngineHost& host_;
  ViewPresentation& presentation_;
};

// The content blocker follows the view's committed document: its page URL decides the subresource requests, and
// the document gets its site's sheet.
void note_committed_content(EngineHost& host, ViewKey view, const SharedViewCell& cell) {
  const auto committed = cell ? committed_document_url(*cell) : std::nullopt;
  if (!committed) return;
  note_view_page(host.request_blocking(), view, committed->url);
  apply_view_site_styles(host.request_blocking(), host.content_styles(), view, committed->url, true);
}

// What a view's event 27 carries now: its program's and filters' drift from the scriptlet table, its pause and its
// blocked requests from the request blocker.
ViewContentState current_content_state(EngineHost& host, ViewKey view) {
  ViewContentState state;
  if (const auto found = host.scriptlets().views.find(view); found != host.scriptlets().views.end()) {
    const auto registration = found->second.registration->try_borrow();
    state.drift = (registration && registration->drifting) || found->second.filter_drift;
    state.stale_filters = found->second.stale_filters;
  }
  const RequestBlockingHost& blocking = host.request_blocking();
  if (const auto found = blocking.views.find(view); found != blocking.views.end() && found->second.state->policy) {
    state.paused = found->second.state->policy->paused->load();
    state.blocked_requests = found->second.state->blocked;
  }
  return state;
}

// A view's event 27 through its own target, with both readings as they stand.
void emit_content_state(EngineHost& host, ViewKey view, ViewContentState state) {
  const auto found = host.view_tasks().views.find(view);
  if (found == host.view_tasks().views.end() || !found->second.events) return;
  engine::emit_view_event(*found->second.events, view_content_state_event(view, state));
}

// The content blocker's part of a new tab view: its request handler and filters (a view without them still works,
// its requests undecided), and its entry in the style tables.
void admit_content_view(EngineHost& host, ViewKey view, TaskView& entry) {
  const auto profile = host.view_tasks().view_profiles.find(view);
  if (profile == host.view_tasks().view_profiles.end() || !entry.native.web_view) return;
  // A view whose filters went on before its first navigation keeps them.
  if (!watches_view_requests(host.request_blocking(), view, entry.native.web_view.get())) {
    static_cast<void>(watch_view_requests(host.request_blocking(), view, profile->second, entry.native.web_view,
                                          entry.native.content_policy, entry.native.cell, entry.native.navigation));
  }
  // The view's record starts at its first page, so the person's pause of that site is no change its listener would
  // tell: the tab hears of it once it owns the view. (Without the profile's site settings nothing is told yet.)
  if (const auto& policy = entry.native.content_policy; policy && policy->site_settings && policy->paused->load())
    emit_content_state(host, view, current_content_state(host, view));
  // The profile's scriptlet program is on the view before its later documents (the construction's wait).
  admit_scriptlet_view(host.scriptlets(), view, profile->second, entry.native.web_view,
                       own_target(entry).value_or(nullptr));
  // The profile's later policies reach the view: each replacement installs its registration beside the blocker's.
  FilteredView filtered;
  filtered.view = view;
  filtered.profile = profile->second;
  filtered.event_target = own_target(entry).value_or(nullptr);
  list_policy_view(host.content_policy(), std::move(filtered));
  StyleView styled;
  styled.profile = profile->second;
  styled.cell = entry.native.cell;
  styled.web_view = entry.native.web_view;
  // The page helper lives in a world of its own for each document, out of the page's reach.
  styled.world = make_content_style_world(entry.native.web_view, entry.native.cell);
  host.content_styles().views.insert_or_assign(view, std::move(styled));
}

// The first-paint task's side of the host: the view's entry, the gates' record of its committed document, and the
// stages it is placed on. A tab of a browser window is on its window's stage: its committed page gets the paint cover
// there until its first paint, and the stage shows the view once its window's layout presents it.
class HostFirstPaintPresentation final : public FirstPaintPresentation {
 public:
  HostFirstPaintPresentation(EngineHost& host, ViewPresentation& presentation, ViewLiveFlag target)
      : host_(host), presentation_(presentation), target_(std::move(target)) {}

  SharedViewCell view_cell(ViewKey view) override {
    const auto found = host_.views().find(view);
    return found == host_.views().end() ? nullptr : found->second.cell;
  }
  bool is_presentable_document(ViewKey view, std::uint64_t navigation) override {
    const SharedViewCell cell = view_cell(view);
    presentation_.gates.reports = &host_.reports();
    if (!view_gate_current(presentation_.gates, view, target_, cell, navigation)) return false;
    const auto committed = committed_document_url(*cell);
    return committed && committed->epoch == navigation && shows_committed_page(committed->url);
  }
  std::vector<StageRef> view_stages(ViewKey view) override {
    std::vector<StageRef> placed = registered_stages();
    std::erase_if(placed, [view](const StageRef& stage) { return !is_view_on_stage(stage, view); });
    return placed;
  }
  bool unstage_view(const StageRef& stage, ViewKey view) override { return revoke_view_presentation(stage, view); }
  void present_view_exactly(ViewKey view, std::uint64_t navigation) override {
    if (!is_presentable_document(view, navigation)) return;
    bool presented = true;
    for (const StageRef& stage : view_stages(view)) presented &= present_view_on_stage(stage, view);
    if (!presented) base::write_log_line("security: exact native presentation could not be applied");
  }
  std::optional<CoverSite> cover_site(ViewKey view) override {
    const auto found = host_.views().find(view);
    if (found == host_.views().end() || !found->second.controller || !found->second.web_view) return std::nullopt;
    const auto parent = found->second.controller->get_ParentWindow();
    if (!parent) return std::nullopt;
    return CoverSite{*parent, found->second.web_view};
  }
  void restage_view(ViewKey view) override {
    for (const StageRef& stage : view_stages(view)) request_stage_layout(stage);
  }
  void finish_first_paint(ViewKey view, std::uint64_t navigation) override {
    if (!is_presentable_document(view, navigation)) return;
    for (const StageRef& stage : view_stages(view)) static_cast<void>(present_view_on_stage(stage, view));
  }
  void pull_generic_styles(ViewKey view) override { engine::pull_generic_styles(host_.content_styles(), view); }

 private:
  EngineHost& host_;
  ViewPresentation& presentation_;
  ViewLiveFlag target_;
};

// What the navigation observer of a tab view posts. A commit first re-arms the presentation gate, which takes the
// view off screen until its new document settles, then goes through the content-source gate, which closes a view
// whose source escaped the URL policy and otherwise publishes the committed document (its URL, history flags and
// event 19, which the shell's presentation barrier waits for); the document is then reported with its URL and the
// title reports are armed for it. A completed load reports the navigation state and settles the view, which
// presents it again. The view's first load is kind 0: when it is given up before anything committed (refused by
// the view's navigation handler, stopped, a download) the view is retired and the shell hears 62; one that failed
// keeps the tab for its failure; every later navigation is kind 1 and leaves the view as it is. A navigation that
// ended after its document committed (an error page, a load stopped once it committed) settles that document as a
// completed load would.
class TabNavigationBodies final : public NavigationTaskBodies {
 public:
  explicit TabNavigationBodies(std::shared_ptr<ViewPresentation> presentation)
      : presentation_(std::move(presentation)) {}
  void presentation_rearm(EngineHost& host, PresentationRearmTask task) override {
    ReportHost& reports = host.reports();
    if (!flag_reads_live(task.target) || reports.services == nullptr || reported_entry(reports, task) == nullptr) {
      return;
    }
    presentation_->gates.reports = &reports;
    if (!rearm_presentation_gate(presentation_->gates, task.view, task.target, task.cell, task.epoch)) return;
    if (!enforce_content_source_policy(presentation_->gates, task.view, task.target, task.cell, task.epoch)) return;
    report_committed_url(reports, task.view, task.target, task.cell, task.epoch);
    arm_title_reports(reports, task.view, task.target, task.cell, task.epoch);
    note_committed_content(host, task.view, task.cell);
    // The document's site is counted for the view's profile once its gates let it stand.
    if (const TaskView* entry = table_view(host, task.view, task.cell); entry != nullptr && task.cell) {
      (void)record_site_presence(host.site_presence(), true, *task.cell, task.epoch, entry->native.profile);
    }
    post_first_paint(task);
  }
  void load_completed(EngineHost& host, LoadCompletedTask task) override {
    if (!flag_reads_live(task.target)) return;
    report_completed_navigation(host.reports(), task);
    settle_committed(host, task.view, task.cell, task.epoch);
  }
  void navigation_ended(EngineHost& host, NavigationEndedTask task) override {
    if (!flag_reads_live(task.target) || !task.cell) return;
    // The blocker took the navigation's page as the view's when the navigation was admitted; one that ended without
    // its document leaves the view on the document before, whose page decides its requests again.
    if (const auto committed = committed_document_url(*task.cell)) {
      note_view_page(host.request_blocking(), task.view, committed->url);
    }
    if (const auto committed = committed_document_state(*task.cell);
        committed.committed && committed.epoch == task.ended_epoch) {
      return settle_committed(host, task.view, task.cell, task.ended_epoch);
    }
    TaskView* entry = table_view(host, task.view, task.cell);
    const auto epoch = view_liveness_epoch(*task.cell);
    if (entry == nullptr || !epoch) return;
    // A first load that failed, rather than was given up, stands as the error document WebView2 would commit for
    // it, even where the browser commits none (a refused certificate on Debian's): the tab stays with the failure
    // its view reported, so the person sees it there and may continue past it, and its first load is over.
    if (task.expectation != kEndedAborted && kind_of(task.view) == kFirstLoadOfView) {
      presentation_->loaded.insert(task.view);
      return;
    }
    finish_first_load(host.view_tasks(),
                      FirstLoadCompletion{task.view, *epoch, entry->first_load_target, 0, 0, false, kind_of(task.view)});
  }

 private:
  // The tab view under the key while it still has the cell the task was posted for.
  static TaskView* table_view(EngineHost& host, ViewKey view, const SharedViewCell& cell) {
    ViewTaskHost& tables = host.view_tasks();
    const auto found = tables.views.find(view);
    if (tables.services == nullptr || found == tables.views.end() || found->second.native.cell != cell) return nullptr;
    return &found->second;
  }
  std::uint8_t kind_of(ViewKey view) const {
    return presentation_->loaded.contains(view) ? kFirstLoadOfLaterDocument : kFirstLoadOfView;
  }
  // A presented view stays; any other settles its committed document (presented again once it passes), and its
  // first load is over.
  void settle_committed(EngineHost& host, ViewKey view, const SharedViewCell& cell, std::uint64_t epoch) {
    if (presentation_->presented.contains(view) || table_view(host, view, cell) == nullptr) return;
    settle_first_load(host.view_tasks(), view, epoch, kind_of(view));
    if (table_view(host, view, cell) != nullptr) presentation_->loaded.insert(view);
  }

  // The committed page's first paint runs as a task of its own after the commit's gates, for that navigation only.
  void post_first_paint(const PresentationRearmTask& task) {
    const auto run = [presentation = std::weak_ptr(presentation_),
                      request = FirstPaintRequest{task.view, task.epoch, task.target}](EngineHost& host) {
      const auto shown = presentation.lock();
      if (!shown) return;
      HostFirstPaintPresentation side(host, *shown, request.wanted);
      first_paint_task(side, shown->first_paints, paint_cover_counter(), request);
      view_task_wiring::build_deferred_spare(host, shown);
    };
    // Never coalesced: a first paint of one navigation is not another's.
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, run));
  }

  std::shared_ptr<ViewPresentation> presentation_;
};

// Posts a title report for the view's committed document on each title change of its page; the report itself
// checks that the document is still the committed, checked and armed one.
void subscribe_title_reports(wv::WebView& web_view, ViewKey view, ViewLiveFlag target, SharedViewCell cell) {
  auto changed = [view, target = std::move(target), cell = std::move(cell)](wv::WebView&, wv::EmptyEventArgs&) {
    const auto report = [view, target, cell](EngineHost& host) {
      const auto committed = cell ? committed_document_state(*cell) : CommittedDocumentState{};
      if (committed.committed) report_title_change(host.reports(), view, target, cell, committed.epoch);
    };
    static_cast<void>(post_to_engine_host(HostTaskClass::PageUpkeep,
                                          HostTaskKey::plain(HostTaskKeyKind::TitleChange, view), report));
    return wv::S_OK;
  };
  // Without the subscription the view still works; only its later titles go unreported.
  static_cast<void>(web_view.add_DocumentTitleChanged(std::move(changed)));
}

// The stages follow the host's fullscreen view; without stages (no stage calls bound on the thread) nothing does.
void follow_fullscreen_on_stages(const ViewPresentation& presentation) {
  if (!presentation.stages.empty()) sync_stage_fullscreen(presentation.stages, presentation.fullscreen->current);
}

// A page entering or leaving fullscreen: the host's fullscreen state follows on the host queue, the shell hears
// that the view is presented alone, or no longer, and the stages follow the host's fullscreen view (a stage whose
// view entered or left puts up its fullscreen cover).
std::function<void()> fullscreen_follow(ViewKey view, ViewLiveFlag target, std::weak_ptr<ViewPresentation> weak) {
  return [view, target = std::move(target), weak = std::move(weak)] {
    const auto follow = [view, target, weak](EngineHost& host) {
      const auto presentation = weak.lock();
      if (!presentation) return;
      // A leave that waited while the page filled the screen is decided again once it no longer does.
      fullscreen_element_task(host, *presentation->fullscreen, view, target, automatic_pip_deferred_cell(host, view),
                              [&host](ViewKey left, std::string_view) { automatic_pip_decision(host, left, true); });
      follow_fullscreen_on_stages(*presentation);
    };
    static_cast<void>(post_to_engine_host(HostTaskClass::ViewState,
                                          HostTaskKey::plain(HostTaskKeyKind::AutomaticPip, view), follow));
  };
}

// A change of the view's source or history: while the tab is live its report follows on the host queue for the
// committed document.
std::function<void(std::uint64_t)> navigation_state_follow(ViewKey view, ViewLiveFlag target, SharedViewCell cell) {
  return [view, target = std::move(target), cell = std::move(cell)](std::uint64_t epoch) {
    if (!flag_reads_live(target)) return;
    const auto report = [task = LoadCompletedTask{target, cell, view, epoch}](EngineHost& host) {
      report_navigation_state_change(host.reports(), task);
    };
    static_cast<void>(post_to_engine_host(HostTaskClass::PageUpkeep,
                                          HostTaskKey::plain(HostTaskKeyKind::ContentSourcePolicy, view), report));
  };
}

// Parks a closed tab's view for the downloads that still come from it: hidden with its container, its scripts off,
// its load stopped and a blank page asked for, so that it shows and runs nothing while its browser finishes them.
// False when a step failed: the view is then closed as any other.
bool park_view(TaskView& view) {
  if (!view.native.controller || !view.native.web_view) return false;
  if (view.native.handler_state) *view.native.handler_state->foreground = false;
  // Its scripts stay off only from its next document on: the blank page it is asked for.
  if (view.native.navigation) view.native.navigation->parked = true;
  if (const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(view.native.host_record))
    static_cast<void>(webview_host::host_win32::ShowWindow(record->hosted.container, w32::SW_HIDE));
  if (view.native.controller->put_IsVisible(false).failed()) return false;
  const auto settings = view.native.web_view->get_Settings();
  if (!settings || !*settings || (*settings)->put_IsScriptEnabled(false).failed()) return false;
  return !view.native.web_view->Stop().failed() &&
         !view.native.web_view->Navigate(std::string(kBlankPageUrl)).failed();
}

// The placer of views built by the web-view layer: its container moves into the window, where the window's stage
// places, sizes and shows it. Its handlers (menus, permissions, the gesture gate) act only for the shown view of its
// window.
bool place_hosted_view(TaskView& view, const TabPlacement& placement) {
  auto record = std::static_pointer_cast<webview_host::WebViewRecord>(view.native.host_record);
  if (!record || !view.native.controller) return false;
  if (move_view_to_target(record->hosted, PresentationTarget{kWindowTargetKind, placement.window}) !=
      kTargetAnswerDone) {
    return false;
  }
  if (view.native.handler_state) *view.native.handler_state->foreground = placement.shown;
  return true;
}

// The view's shared state on the stage, while the stage holds the view's own controller; none otherwise (not
// placed there, placed with another controller, or the stage in use).
std::shared_ptr<ViewSharedState> staged_state(const StageRef& stage, ViewKey view,
                                              const std::shared_ptr<wv::Controller>& controller) {
  const auto s = stage->try_borrow();
  if (!s) return nullptr;
  const auto found = s->placements.find(view);
  if (found == s->placements.end() || found->second.controller != controller) return nullptr;
  return found->second.shared_state;
}

// The stage of a browser window by its number, when the window is registered and has one.
StageRef stage_of_window(const ViewPresentation& presentation, std::uint64_t window) {
  const auto target = presentation.targets.windows.find(window);
  if (target == presentation.targets.windows.end()) return nullptr;
  const auto stage = presentation.stages.find(target->second.handle);
  return stage == presentation.stages.end() ? nullptr : stage->second;
}

core::ids::ItemId item_of_view(ViewKey view) { return core::ids::ItemId(core::Ulid{view.high, view.low}); }

// Before its window's first content layout a shown view fills the window's client area.
void fill_window_with(const StageRef& stage, ViewKey view) {
  StageWindows* windows = bound_stage_windows();
  w32::HWND handle = w32::kNoWindow;
  if (const auto s = stage->try_borrow()) handle = s->window;
  w32::RECT client{};
  if (windows == nullptr || windows->GetClientRect(handle, &client) == w32::FALSE) return;
  const double scale = stage_scale(windows->GetDpiForWindow(handle));
  static_cast<void>(apply_window_content_layout(
      stage, WindowContentLayout{core::SplitTree::leaf(item_of_view(view)),
                                 StageFrame{0, 0, client.width() / scale, client.height() / scale}}));
}

// Puts a tab's view on its window's stage (taking it off any other stage it was on) and shows it there (`shown`:
// it may be presented) or takes its presentation away. Nothing without a stage for the window. False when the view
// could not be placed on the stage or its presentation could not be taken away.
bool stage_view(ViewPresentation& presentation, ViewKey view, TaskView& entry, std::uint64_t window, bool shown) {
  const StageRef stage = stage_of_window(presentation, window);
  if (!stage || !entry.native.controller) return true;
  for (const auto& [handle, other] : presentation.stages) {
    if (other != stage && is_view_on_stage(other, view)) remove_view_from_stage(other, view);
  }
  if (shown && !presentation.layouts.contains(window)) fill_window_with(stage, view);
  std::shared_ptr<ViewSharedState> shared = staged_state(stage, view, entry.native.controller);
  if (!shared) {
    shared = std::make_shared<ViewSharedState>();
    if (!place_view_on_stage(stage, view, entry.native.controller, own_target(entry).value_or(nullptr), shared)) {
      return false;
    }
  }
  if (!shown) return revoke_view_presentation(stage, view);
  static_cast<void>(shared->with([](ViewSharedFlags& flags) { flags.presentable = true; }));
  static_cast<void>(present_view_on_stage(stage, view));
  return true;
}

// Takes a view off every stage it is on.
void unstage_view_everywhere(ViewPresentation& presentation, ViewKey view) {
  for (const auto& [handle, stage] : presentation.stages) {
    if (is_view_on_stage(stage, view)) remove_view_from_stage(stage, view);
  }
}

// What a window's content layout gives its stage: the split tree and frame it was laid out from, or, without a
// tree, its one pane as a leaf that is the frame.
WindowContentLayout stage_layout_of(const ContentLayoutPanes& record, const std::vector<ViewKey>& views) {
  const auto frame_of = [](const core::SplitRect& rect) { return StageFrame{rect.x, rect.y, rect.width, rect.height}; };
  WindowContentLayout content;
  if (record.tree) {
    content.layout = core::split_tree_clone(*record.tree);
    if (record.frame) content.frame = frame_of(*record.frame);
  } else if (views.size() == 1 && record.panes.size() == 1) {
    content.layout = core::SplitTree::leaf(item_of_view(views.front()));
    content.frame = frame_of(record.panes.front());
  } else if (record.frame) {
    content.frame = frame_of(*record.frame);
  }
  return content;
}

// A tab's view whose placement failed past its retries goes as a view closed for security: the shell hears it gone.
void retire_failed_stage_view(EngineHost& host, ViewKey view, const ViewEventTargetRef&) {
  ViewTaskHost& tables = host.view_tasks();
  if (const auto found = tables.views.find(view); found != tables.views.end() && found->second.events) {
    engine::emit_view_event(*found->second.events,
                            EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(view)));
  }
  static_cast<void>(retire_task_view(tables, view));
}

// The host's caller fails with `text`: through its sink when it has one, else only its failure callback hears it.
void fail_wired_caller(const EngineWiring& wiring, std::string_view text) {
  if (wiring.sink && wiring.registry) {
    fail_caller_sink(wiring.sink, *wiring.registry, wiring.failure, text);
  } else if (wiring.failure) {
    wiring.failure(text);
  }
}

// A tab's view moved into another registered browser window, over the view tasks' table and the windows the
// bodies present in. Only a view the web-view layer built (its record holds the hosted view) can move.
class TaskViewTransferHost final : public ViewTransferHost {
 public:
  TaskViewTransferHost(EngineHost& host, ViewTaskHost& tables, ViewPresentation& presentation)
      : host_(host), tables_(tables), presentation_(presentation) {}

  PresentationTargets& targets() override { return presentation_.targets; }
  webview_host::HostedWebView* hosted_view(ViewKey view) override {
    TaskView* entry = task_view(view);
    if (entry == nullptr) return nullptr;
    auto record = std::static_pointer_cast<webview_host::WebViewRecord>(entry->native.host_record);
    return record ? &record->hosted : nullptr;
  }
  bool target_names(ViewKey view, const ViewLiveFlag& request) override {
    TaskView* entry = task_view(view);
    return entry != nullptr && entry->target_cell && entry->target_cell->names(request);
  }
  bool has_live_target(ViewKey view) override {
    TaskView* entry = task_view(view);
    return entry != nullptr && own_target(*entry).has_value();
  }
  // A controller that can no longer tell its parent window (closed under the view) cannot be given another.
  bool can_move(ViewKey view) override {
    TaskView* entry = task_view(view);
    return entry != nullptr && entry->native.controller && entry->native.controller->get_ParentWindow().has_value();
  }
  // A suspended view is woken, so that the move finds it running.
  void prepare_move(ViewKey view) override {
    if (const auto found = host_.views().find(view); found != host_.views().end()) resume_view(found->second);
  }
  // The stages follow the host's fullscreen view again: the moved view may have taken it to another window.
  void reapply_fullscreen_transitions() override {
    follow_fullscreen_on_stages(presentation_);
  }
  // The host takes no more work, and its caller hears why.
  void fail_host(std::string_view text) override {
    set_host_closed();
    fail_wired_caller(host_.wiring(), text);
  }

 private:
  TaskView* task_view(ViewKey view) {
    const auto found = tables_.views.find(view);
    return found == tables_.views.end() ? nullptr : &found->second;
  }

  EngineHost& host_;
  ViewTaskHost& tables_;
  ViewPresentation& presentation_;
};

// Places a settled view in its browser window by the window's latest layout: shown when the layout names it (its
// stage lays it out there), hidden when it does not or when a focus round covers the tab (a view never shown stays
// parked), over the window before its first layout. False only when the placer failed.
bool place_by_layout(ViewPresentation& presentation, const ViewTaskHost& tables, const ViewKey& view, TaskView& entry,
                     std::uint64_t window) {
  const auto target = presentation.targets.windows.find(window);
  if (target == presentation.targets.windows.end() || !presentation.place) return true;
  TabPlacement placement{target->second.handle, true};
  if (const auto layout = presentation.layouts.find(window); layout != presentation.layouts.end()) {
    placement.shown = std::ranges::find(layout->second, view) != layout->second.end();
  }
  if (tables.focus_covered.contains(view)) placement.shown = false;
  if (!placement.shown && !presentation.presented.contains(view)) return true;
  if (!presentation.place(entry, placement)) return false;
  stage_view(presentation, view, entry, window, placement.shown);
  presentation.targets.view_targets.insert_or_assign(view, window);
  if (placement.shown) presentation.presented.insert(view);
  else presentation.presented.erase(view);
  return true;
}

// The shell's acknowledgement that the chrome shows the tab of the committed document `document`: while the view
// under the key is still the caller's and shows that document, a settled view is placed again by its window's
// latest layout, as the exact presentation; a placement that fails closes the view for security. A view not settled
// yet is placed when its first load settles; an older document's acknowledgement changes nothing.
void reveal_acknowledged_view(ViewTaskHost& tables, ViewPresentation& presentation, const ViewKey& view,
                              std::uint64_t document, const ViewLiveFlag& registration) {
  const auto found = tables.views.find(view);
  const auto window = tables.view_windows.find(view);
  if (found == tables.views.end() || window == tables.view_windows.end() || !found->second.target_cell ||
      !found->second.target_cell->names(registration) || !found->second.native.cell ||
      committed_document_state(*found->second.native.cell) != CommittedDocumentState{true, document} ||
      !presentation.settled.contains(view)) {
    return;
  }
  TaskView& entry = found->second;
  const std::uint64_t number = window->second;
  static_cast<void>(apply_exact_presentation(presentation.gates, view, [&]() -> std::optional<std::uint8_t> {
    if (!place_by_layout(presentation, tables, view, entry, number)) return std::nullopt;
    return kTargetAnswerDone;
  }));
}

// A window's content layout: kept as the window's latest, then the window's settled views are placed by it, those
// it leaves out first (hidden before the others take their place), then the ones it names in its order. A layout
// naming a tab whose view is being built right now (the build waits in a nested loop where this task can run) waits
// as the window's pending layout until no view it names is being built: placing part of it would show a window the
// shell never asked for. A newer layout of the window replaces the pending one. The layout's stage is the
// registered browser window on the UI thread's window system: without that system bound there is no native stage
// to present in, and the caller hears it. A registered window that no longer exists is one being closed (its
// unregistration waits for its tabs' views to go), so its layout is dropped without a report. A view that cannot be
// placed (or is hidden) is no stage failure either: the next layout, acknowledgement or first load places it again.
enum class LayoutOutcome : std::uint8_t { Applied, Pending, WindowGone, StageFailed };

void resume_shown_password_captures(EngineHost& host, const ViewPresentation& presentation);

LayoutOutcome apply_window_layout(ViewTaskHost& tables, ViewPresentation& presentation, std::uint64_t window,
                                 WindowLayout layout, WindowContentLayout content) {
  presentation.pending_layouts.erase(window);
  presentation.pending_stage_layouts.erase(window);
  const auto building = [&](const ViewKey& view) { return tables.building_mutes.contains(view); };
  if (std::ranges::any_of(layout, building)) {
    presentation.pending_layouts.insert_or_assign(window, std::move(layout));
    presentation.pending_stage_layouts.insert_or_assign(window, std::move(content));
    return LayoutOutcome::Pending;
  }
  if (const auto target = presentation.targets.windows.find(window); target != presentation.targets.windows.end()) {
    w32::WindowSystem* windows = webview_host::host_windows();
    if (windows == nullptr) return LayoutOutcome::StageFailed;
    if (!windows->IsWindow(target->second.handle)) return LayoutOutcome::WindowGone;
  }
  const WindowLayout& kept = presentation.layouts[window] = std::move(layout);
  // The stage lays the window's views out by the layout's tree and frame; the views below are then shown or hidden
  // on it.
  // A stage in use right now (a nested call) keeps its layout until the window's next one.
  if (const StageRef stage = stage_of_window(presentation, window)) {
    static_cast<void>(apply_window_content_layout(stage, content));
  }
  const auto names = [&](const ViewKey& view) { return std::ranges::find(kept, view) != kept.end(); };
  const auto place_settled = [&](const ViewKey& view) {
    const auto in_window = tables.view_windows.find(view);
    const auto entry = tables.views.find(view);
    if (!presentation.settled.contains(view) || in_window == tables.view_windows.end() ||
        in_window->second != window || entry == tables.views.end()) {
      return;
    }
    static_cast<void>(place_by_layout(presentation, tables, view, entry->second, window));
  };
  std::vector<ViewKey> left_out;
  for (const ViewKey& view : presentation.settled) {
    if (!names(view)) left_out.push_back(view);
  }
  for (const ViewKey& view : left_out) place_settled(view);
  // A copy: a placement may run nested work that brings the window another layout.
  const std::vector<ViewKey> named = kept;
  for (const ViewKey& view : named) place_settled(view);
  return LayoutOutcome::Applied;
}

// The layout record of a content layout call, with what it gives the window's stage; a record whose panes do not
// match its views is none.
std::optional<std::pair<WindowLayout, WindowContentLayout>> window_layout_of(const PortCall& call) {
  const auto* record = call.payload.get<ContentLayoutPanes>();
  if (record == nullptr || record->panes.size() != call.views.size()) return std::nullopt;
  return std::pair(WindowLayout(call.views), stage_layout_of(*record, call.views));
}

// A view moved into another window goes onto that window's stage, where the window's latest layout places it; one
// whose first load is not over waits there hidden.
void restage_moved_view(ViewTaskHost& tables, ViewPresentation& presentation, ViewKey view, std::uint64_t window) {
  const auto found = tables.views.find(view);
  if (found == tables.views.end()) return;
  if (presentation.loaded.contains(view) || presentation.presented.contains(view)) {
    static_cast<void>(place_by_layout(presentation, tables, view, found->second, window));
    return;
  }
  stage_view(presentation, view, found->second, window, false);
}

// What follows a layout applied in a window: the password captures of the views it shows resume, the views it hides
// may be suspended, and a stage that could not be established ends the caller's session.
void settle_window_layout(EngineHost& host, ViewPresentation& presentation, LayoutOutcome outcome) {
  if (outcome == LayoutOutcome::StageFailed) fail_wired_caller(host.wiring(), kLayoutStageFailed);
  if (outcome != LayoutOutcome::Applied) return;
  resume_shown_password_captures(host, presentation);
  refresh_suspension_candidates(host.view_tasks(), host.view_tables().suspensions);
  // A tab left while still on screen hands its video over once a layout has hidden it.
  run_parked_automatic_pip_leaves(host);
}

// The pending layouts that no view's build holds back any more are applied, each once.
void apply_ready_pending_layouts(EngineHost& host, ViewPresentation& presentation) {
  const ViewTaskHost& tables = host.view_tasks();
  std::vector<std::uint64_t> ready;
  for (const auto& [window, layout] : presentation.pending_layouts) {
    if (std::ranges::none_of(layout, [&](const ViewKey& view) { return tables.building_mutes.contains(view); }))
      ready.push_back(window);
  }
  for (const std::uint64_t window : ready) {
    auto pending = presentation.pending_layouts.extract(window);
    auto content = presentation.pending_stage_layouts.extract(window);
    if (pending.empty()) continue;
    settle_window_layout(host, presentation,
                         apply_window_layout(host.view_tasks(), presentation, window, std::move(pending.mapped()),
                                             content.empty() ? WindowContentLayout{} : std::move(content.mapped())));
  }
}

// The observers the view was built with report for the tab from now on: its playing state as event 30 and its
// changed icons as event 36, with the flag of the view's registration; so do its sign-in prompts and its bound keys,
// which a spare the tab adopted would otherwise still tell as the spare's. False without the tab's own event target:
// they stay without an owner.
bool own_view_observers(ViewKey view, TaskView& entry) {
  const auto target = own_target(entry);
  if (!target || !entry.events || !entry.native.observers) return false;
  entry.native.observers->route = make_view_event_sink(entry.events->events, view, *target);
  if (entry.native.sign_in) entry.native.sign_in->route_to(*entry.native.observers->route);
  if (entry.native.keys) {
    entry.native.keys->view = view;
    entry.native.keys->target = entry.events;
  }
  return true;
}

// The route of a tab's find reports: the view's own event target, while it has one.
// The views a layout or an acknowledgement shows again have their password capture polled again, and the vault's
// page read each kept while it was not shown is read.
void resume_shown_password_captures(EngineHost& host, const ViewPresentation& presentation) {
  const auto now = std::chrono::steady_clock::now();
  for (const ViewKey& view : presentation.presented) {
    resume_password_capture(host, view);
    read_kept_password_fill_page(host, view, now);
  }
}

ViewEventSink find_route(ViewTaskHost& tables, ViewKey view) {
  const auto found = tables.views.find(view);
  if (found == tables.views.end() || !found->second.events) return {};
  const auto target = own_target(found->second);
  if (!target) return {};
  return make_view_event_sink(found->second.events->events, view, *target);
}

// The WebView2 Save As dialog of a tab the caller still wants. Only a view the web-view layer built carries the flag
// that lets the dialog the program opens through its own Save As handler; a failure is only written.
void show_save_as_task(ViewTaskHost& tables, ViewKey view, const ViewLiveFlag& token) {
  if (!flag_reads_live(token)) return;
  const auto found = tables.views.find(view);
  if (found == tables.views.end() || !found->second.native.web_view) return;
  const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(found->second.native.host_record);
  const auto shown = webview_host::show_save_as_dialog(*found->second.native.web_view,
                                                       record ? record->save_as_flag : nullptr);
  if (!shown) base::write_log_line(std::string(kSaveAsUnavailablePrefix) + wv::hr_text(shown.error()));
}

// Operations 11 and 12: the profile's engine profile through one of the host's views of it (a tab, or the warm
// spare, built for it when needed). 11 hands the access, with the view it lends, to the caller, whose letting go of
// it ends its use of the spare; 12 tells only whether there was one. The caller hears exactly once.
void lend_spare_profile(EngineHost& host, PortCall& call) {
  auto access = HostSpareViews(host).prepare_spare_view(call.profile);
  if (auto* reply = std::get_if<PayloadReply>(&call.reply); reply != nullptr && *reply) {
    (*reply)(access ? std::optional(PortPayload::of(std::move(*access))) : std::nullopt);
  } else if (auto* flag = std::get_if<FlagReply>(&call.reply); flag != nullptr && *flag) {
    (*flag)(access.has_value());
  }
}

// Whether a tab of the profile is behind its paint cover, or is shown or named by its window's layout while its page
// has not painted yet: built meanwhile, the spare (a view's creation and first load) competes with the page's showing,
// and at the launch with the chrome's own view and document, which then came later. A covered tab counts before its
// window's layout names it: its cover goes up at its commit, while the chrome's verdict on the committed address is
// still to come, and a spare built then held that verdict and the layout back by the whole build.
bool spare_would_hold_up(const ViewPresentation& presentation, const ViewTaskHost& tables, const ViewKey& profile) {
  const auto named = [](const ViewKey& view, const auto& layouts) {
    return std::ranges::any_of(layouts, [&](const auto& window) {
      return std::ranges::find(window.second, view) != window.second.end();
    });
  };
  return std::ranges::any_of(tables.view_profiles, [&](const auto& binding) {
    const ViewKey& view = binding.first;
    if (binding.second != profile || !tables.views.contains(view)) return false;
    const auto marks = presentation.first_paints.find(view);
    if (marks != presentation.first_paints.end()) {
      if (marks->second.cover_marked()) return true;
      if (marks->second.first_paint_done) return false;
    }
    return presentation.presented.contains(view) || named(view, presentation.layouts) ||
           named(view, presentation.pending_layouts);
  });
}

// A look again at a deferred spare one probe interval later, while a cover is up: a cover's removal tells nobody,
// and with no port task meanwhile the spare would wait for the next one. Bounded by the covers' deadline.
void recheck_deferred_spare(const std::shared_ptr<ViewPresentation>& shared) {
  ViewPresentation& presentation = *shared;
  if (presentation.spare_recheck_armed) return;
  const bool covered =
      std::ranges::any_of(presentation.first_paints, [](const auto& entry) { return entry.second.cover_marked(); });
  if (!covered) return;
  const auto armed = arm_native_timeout(
      NativeTimerPool::General, kPaintProbeInterval, [weak = std::weak_ptr<ViewPresentation>(shared)] {
        const auto held = weak.lock();
        if (!held) return;
        held->spare_recheck_armed = false;
        static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [weak](EngineHost& host) {
          if (const auto again = weak.lock()) build_deferred_spare(host, again);
        }));
      });
  presentation.spare_recheck_armed = armed.has_value();
}

// A spare put off for a tab waiting for its first paint is built, as a task of its own, once no tab waits.
void build_deferred_spare(EngineHost& host, const std::shared_ptr<ViewPresentation>& shared) {
  ViewPresentation& presentation = *shared;
  if (!presentation.deferred_spare || host.view_tasks().services == nullptr) return;
  if (spare_would_hold_up(presentation, host.view_tasks(), presentation.deferred_spare->profile)) {
    recheck_deferred_spare(shared);
    return;
  }
  static_cast<void>(post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [profile = *std::exchange(presentation.deferred_spare, std::nullopt)](EngineHost& later) {
        create_warm_spare_task(later.view_tasks(), profile);
      }));
}

}  // namespace view_task_wiring

// ---- The neighbours ----------------------------------------------------------------------------------------------

HostViewTaskServices::HostViewTaskServices(EngineHost& host, ContentViewBuilder& builder,
                                           platform::win32::HWND parking_window,
                                           std::shared_ptr<ViewPresentation> presentation,
                                           std::shared_ptr<NavigationTaskBodies> navigation)
    : host_(host), builder_(builder), parking_window_(parking_window),
      presentation_(presentation ? std::move(presentation) : std::make_shared<ViewPresentation>()),
      navigation_(std::move(navigation)) {}

void HostViewTaskServices::drain_completed_constructions() { engine::drain_completed_constructions(host_); }

std::optional<ConstructedView> HostViewTaskServices::build_view(ViewConstructionRequest request) {
  // The view is built in its presentation target, hidden: the browser window its tab opens in when that window is
  // registered, so that its first document already finds the window it is shown in (a permission that document asks
  // for is decided for that window, in front or not); a view of no registered window waits in the parking window.
  if (request.target_window == platform::win32::kNoWindow) {
    const auto& windows = host_.view_tasks().view_windows;
    if (const auto window = windows.find(request.view); window != windows.end()) {
      const auto& targets = presentation_->targets.windows;
      if (const auto found = targets.find(window->second);
          found != targets.end() && found->second.kind == kWindowTargetKind) {
        request.target_window = found->second.handle;
      }
    }
  }
  if (request.target_window == platform::win32::kNoWindow) request.target_window = parking_window_;
  const bool spare = request.mode == ConstructionMode::Spare;
  HostConstructionServices services(host_, builder_);
  auto built = reserve_view_construction(host_.view_construction(), services, std::move(request));
  // The construction put the profile's scriptlet program on the view; a tab's view is listed with that registration
  // so that later programs replace it. The spare is listed once a tab adopts it (`replace_scriptlet_program`), under
  // the tab's key: listed now, it would stay listed under its own.
  if (built && !spare && built->web_view) {
    admit_scriptlet_view(host_.scriptlets(), built->view, built->profile, built->web_view, nullptr, built->scriptlets);
  }
  return built;
}

std::optional<ViewTargetProfile> HostViewTaskServices::native_profile_of(const ViewKey& profile) {
  const ViewConstructionTables& tables = host_.view_construction();
  if (!tables.captured_environments.contains(profile) && !tables.native_state.contains(profile)) return std::nullopt;
  return ViewTargetProfile{{}, profile_extension_ids(host_.extension_hosts(), profile)};
}

bool HostViewTaskServices::replace_scriptlet_program(TaskView& view, const ViewKey& profile) {
  // An adopted spare takes its profile's program before its first page of the tab (the construction's wait); the
  // tab's registration hears of its drift once it owns the view (`admit_content_view`).
  if (view.native.web_view) {
    admit_scriptlet_view(host_.scriptlets(), view.native.view, profile, view.native.web_view, nullptr,
                         view.native.scriptlets);
  }
  return true;
}

std::expected<void, std::string> HostViewTaskServices::navigate_prepared_view(TaskView& view, const std::string& url) {
  if (!view.native.web_view) return std::unexpected(view_task_wiring::wv::hr_text(view_task_wiring::wv::E_POINTER));
  // The adopted spare's first page is decided by the content blocker too: the filter it was built with is the
  // tab's from now on, or goes on now.
  if (!rekey_view_requests(host_.request_blocking(), view.native.view, view.native.web_view.get())) {
    static_cast<void>(watch_view_requests(host_.request_blocking(), view.native.view, view.native.profile,
                                          view.native.web_view, view.native.content_policy, view.native.cell,
                                          view.native.navigation));
  }
  if (const auto hr = view.native.web_view->Navigate(url); hr.failed()) {
    return std::unexpected(view_task_wiring::wv::hr_text(hr));
  }
  return {};
}

bool HostViewTaskServices::catch_up_routing_state(const ViewKey& view, TaskView& entry) {
  // A registered window holding a tab's view, even a hidden one, is not given up while the view lives there.
  if (const auto window = host_.view_tasks().view_windows.find(view);
      window != host_.view_tasks().view_windows.end() && presentation_->targets.windows.contains(window->second)) {
    presentation_->targets.view_targets.insert_or_assign(view, window->second);
  }
  HostViewEntry hosted{entry.native.cell, entry.native.controller, entry.native.web_view};
  // The sound observers' record holds the page to the mute the person (or the engine) wants.
  if (view_task_wiring::own_view_observers(view, entry)) {
    hosted.audio = entry.native.audio;
    hosted.favicon = entry.native.favicon;
  }
  take_hold_of_built_view(host_, view, hosted);
  // The tab's page reader: its queries go to the page helper of the committed document. Work reads no page of a
  // private profile: its tabs get none, nor does a tab the supervisor's schedule refused.
  const auto& persistence = host_.view_construction().persistence;
  const auto known = persistence.find(entry.native.profile);
  PageAssistChannel assist;
  if (known == persistence.end() || !known->second) {
    if (auto made =
            create_page_query_channel(view, entry.native.web_view, entry.native.cell, host_.page_channel_schedule())) {
      assist = std::move(*made);
      hosted.page_reader = assist.channel;
    }
  }
  // A view adopted with its page already committed names that document now; later commits go through its observer.
  if (const auto committed = entry.native.cell ? committed_document_state(*entry.native.cell) : CommittedDocumentState{};
      assist.channel && committed.committed) {
    record_page_reader_owner(view, committed.epoch);
  }
  // Observed views keep the site record their observer writes at each navigation: a password fill reads it.
  const bool observed = navigation_ && presentation_->place && entry.native.web_view;
  if (observed) hosted.site_record = std::make_shared<CommittedSiteRecord>();
  const auto site_record = hosted.site_record;
  host_.views().insert_or_assign(view, std::move(hosted));
  // A tab of a registered window is on that window's stage from now on, hidden until its first document settles:
  // its first paint puts the view's cover there.
  bool caught_up = true;
  if (const auto window = host_.view_tasks().view_windows.find(view); window != host_.view_tasks().view_windows.end())
    caught_up = view_task_wiring::stage_view(*presentation_, view, entry, window->second, false);
  // The page's password capture is polled while the tab is shown in a window. An observed view's navigation
  // observer, registered when the view was built, asks the page being left before it begins the next document.
  const bool observer_asks_leaving = observed && entry.native.observers && entry.native.observers->navigation;
  if (const auto target = view_task_wiring::own_target(entry)) {
    static_cast<void>(start_password_capture(
        host_, view, entry.native.profile, make_view_event_sink(entry.events->events, view, *target),
        [presentation = std::weak_ptr(presentation_), view] {
          const auto shown = presentation.lock();
          return shown && shown->presented.contains(view);
        },
        !observer_asks_leaving));
  }
  watch_page_view(host_.view_tables().page_watches, view, entry.native.cell, entry.events, entry.native.web_view);
  ReportedView reported;
  reported.cell = entry.native.cell;
  reported.live_target = view_task_wiring::own_target(entry).value_or(nullptr);
  reported.controller = entry.native.controller;
  reported.web_view = entry.native.web_view;
  reported.title_mark = 1;  // a tab's titles are reported
  host_.reports().views.insert_or_assign(view, std::move(reported));
  view_task_wiring::admit_content_view(host_, view, entry);
  // Observed only where views are presented: the observer settles the first load that presents them, and its
  // commits and completed loads are what the view's reports follow.
  if (observed && entry.native.observers && entry.native.observers->navigation) {
    NavigationObserver& observer = *entry.native.observers->navigation;
    observer.view_key = view;
    observer.page_state = site_record;
    observer.target = entry.events;
    observer.tasks = navigation_;
    // The view's sign-in prompts accept the origins its navigations head for and commit.
    observer.auth_prompt_target = entry.native.sign_in;
    // Each commit names the page reader's new document.
    observer.agent_page = assist.runner;
    if (observer_asks_leaving) observer.leaving = password_capture_leaving(view);
    // The cell goes last: with it the view's navigation events drive the tab's document life.
    observer.cell = entry.native.cell;
    if (const auto target = view_task_wiring::own_target(entry)) {
      view_task_wiring::subscribe_title_reports(*entry.native.web_view, view, *target, entry.native.cell);
      entry.native.observers->fullscreen_changed =
          view_task_wiring::fullscreen_follow(view, *target, presentation_);
      entry.native.observers->navigation_state_changed =
          view_task_wiring::navigation_state_follow(view, *target, entry.native.cell);
    }
  }
  return caught_up;
}

bool HostViewTaskServices::release_native_parent(const ViewKey& view, TaskView& entry) {
  if (!host_.view_tasks().view_windows.contains(view) || !host_.views().contains(view)) return true;
  // A view the web-view layer did not build has no container of its own to move; one whose container went with its
  // window has nothing left to release.
  const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(entry.native.host_record);
  if (!record || webview_host::host_win32::IsWindow(record->hosted.container) == platform::win32::FALSE) return true;
  if (parking_window_ != platform::win32::kNoWindow &&
      move_view_to_target(record->hosted, PresentationTarget{kWindowTargetKind, parking_window_}) ==
          kTargetAnswerDone) {
    return true;
  }
  if (const auto& failure = host_.wiring().failure) failure(kParentReleaseFailedText);
  return false;
}

void HostViewTaskServices::retire_closing_view(const ViewKey& view, TaskView entry) {
  bool listed = false;
  // Only this view's own records go: a view that displaced it under the same key keeps its own.
  if (const auto found = host_.views().find(view); found != host_.views().end() && found->second.cell == entry.native.cell) {
    listed = true;
    // Its page reader answers what it still holds none and leaves the reader registries.
    if (const auto channel = found->second.page_reader; channel && channel->reader) {
      static_cast<void>(close_page_reader(*channel->reader));
    }
    host_.views().erase(found);
    // Its policy registration comes off while its web view is still there to take it.
    static_cast<void>(unlist_policy_view(host_.content_policy(), view));
    host_.content_styles().views.erase(view);
    host_.scriptlets().views.erase(view);
    host_.view_tables().page_watches.views.erase(view);
    presentation_->presented.erase(view);
    presentation_->settled.erase(view);
    presentation_->loaded.erase(view);
    // A later view under the key starts afresh, and the closed view's cover goes with it.
    if (const auto marks = presentation_->first_paints.find(view); marks != presentation_->first_paints.end()) {
      const PaintCoverRef cover = std::move(marks->second.cover);
      presentation_->first_paints.erase(marks);
      if (cover) remove_paint_cover(cover);
    }
    presentation_->targets.view_targets.erase(view);
    view_task_wiring::unstage_view_everywhere(*presentation_, view);
  }
  // Also a view that never reached the table (a refused adoption) leaves the blocker, but never another view's entry.
  unwatch_view_requests_of(host_.request_blocking(), view, entry.native.web_view.get());
  // An adopted spare is listed with the scriptlets under the tab's key before the adoption may still be refused.
  for (const ViewKey& key : {view, entry.native.view}) {
    if (const auto listed = host_.scriptlets().views.find(key);
        listed != host_.scriptlets().views.end() && listed->second.web_view == entry.native.web_view) {
      host_.scriptlets().views.erase(listed);
    }
  }
  auto& reported = host_.reports().views;
  if (const auto found = reported.find(view); found != reported.end() && found->second.cell == entry.native.cell) {
    // The host's fullscreen state forgets a view that closes in fullscreen; its registration has already ended,
    // so nothing is reported for it.
    static_cast<void>(fullscreen_element_changes(host_, *presentation_->fullscreen, view, false));
    view_task_wiring::follow_fullscreen_on_stages(*presentation_);
    reported.erase(found);
    host_.reports().checked_committed_urls.erase(view);
    // A later view under the key publishes its own documents.
    presentation_->gates.presentation.erase(view);
    presentation_->gates.published_sources.erase(view);
  }
  const auto& downloads = host_.view_construction().downloads;
  if (listed && downloads && !host_.view_construction().torn_down && downloads->closing_view_keeps_downloads(view) &&
      view_task_wiring::park_view(entry)) {
    const ViewKey profile = entry.native.profile;
    // The parked view keeps its account until the manager lets it go.
    downloads->keep_parked_view(
        ParkedDownloadView{view, [parked = std::make_unique<TaskView>(std::move(entry))]() mutable {
                             if (parked && parked->target_cell) parked->target_cell->clear();
                             parked.reset();
                             return true;
                           }});
    retire_profile_spare_view(host_.view_tasks(), profile);
    return;
  }
  // Dropping the view removes its registrations, closes its controller and gives its account back; from here it
  // loads nothing, not even the blank page.
  if (entry.target_cell) entry.target_cell->clear();
  const TaskView dropped = std::move(entry);
}

bool HostViewTaskServices::rearm_presentation_gate(const ViewKey& view, TaskView& entry) {
  const auto target = view_task_wiring::own_target(entry);
  const auto committed = entry.native.cell ? committed_document_state(*entry.native.cell) : CommittedDocumentState{};
  if (!target || !committed.committed) return false;
  presentation_->gates.reports = &host_.reports();
  return engine::rearm_presentation_gate(presentation_->gates, view, *target, entry.native.cell, committed.epoch);
}

bool HostViewTaskServices::enforce_content_source_policy(const ViewKey&, TaskView& entry, std::uint64_t) {
  const auto committed = entry.native.cell ? committed_document_url(*entry.native.cell) : std::nullopt;
  return committed && view_task_wiring::shows_committed_page(committed->url);
}

void HostViewTaskServices::apply_committed_presentation(const ViewKey& view, TaskView& entry) {
  const auto window = host_.view_tasks().view_windows.find(view);
  if (window == host_.view_tasks().view_windows.end() || !presentation_->place) return;
  presentation_->settled.insert(view);
  view_task_wiring::place_by_layout(*presentation_, host_.view_tasks(), view, entry, window->second);
  if (presentation_->presented.contains(view)) resume_password_capture(host_, view);
}

void HostViewTaskServices::place_settled_view(const ViewKey& view, TaskView& entry) {
  const auto window = host_.view_tasks().view_windows.find(view);
  if (window == host_.view_tasks().view_windows.end() || !presentation_->settled.contains(view)) return;
  view_task_wiring::place_by_layout(*presentation_, host_.view_tasks(), view, entry, window->second);
}

void HostViewTaskServices::view_build_ended(const ViewKey&) {
  if (presentation_ && !presentation_->pending_layouts.empty())
    view_task_wiring::apply_ready_pending_layouts(host_, *presentation_);
}

bool HostViewTaskServices::bring_spare_into_window(TaskView& spare, std::uint64_t window) {
  const auto target = presentation_->targets.windows.find(window);
  const auto record = std::static_pointer_cast<webview_host::WebViewRecord>(spare.native.host_record);
  if (target == presentation_->targets.windows.end() || !record || !spare.native.controller) return false;
  return move_view_to_target(record->hosted, target->second) == kTargetAnswerDone;
}

// ---- The routing -------------------------------------------------------------------------------------------------

ViewPortTaskBodies::ViewPortTaskBodies(std::shared_ptr<ContentViewBuilder> builder,
                                       platform::win32::HWND parking_window, std::shared_ptr<PortTaskBodies> others,
                                       ViewPlacer place)
    : builder_(std::move(builder)), parking_window_(parking_window), others_(std::move(others)),
      presentation_(std::make_shared<ViewPresentation>()),
      navigation_(std::make_shared<view_task_wiring::TabNavigationBodies>(presentation_)) {
  presentation_->place = std::move(place);
}

std::uint8_t ViewPortTaskBodies::register_window(std::uint64_t id, platform::win32::HWND window) {
  platform::win32::WindowSystem* windows = webview_host::host_windows();
  if (windows == nullptr) return kTargetAnswerRefused;
  const std::uint8_t answer = register_window_target(presentation_->targets, *windows, id, window);
  // The window's stage, where the thread's stage calls are bound: a view whose placement keeps failing there is
  // closed for security.
  if (answer == kTargetAnswerDone && bound_stage_windows() != nullptr) {
    static_cast<void>(stage_for_window(
        presentation_->stages, window, true,
        terminal_stage_failure_sink(view_task_wiring::retire_failed_stage_view,
                                    [](std::string_view text) { base::write_log_line(std::string(text)); })));
  }
  return answer;
}

std::uint8_t ViewPortTaskBodies::unregister_window(std::uint64_t id) {
  const auto target = presentation_->targets.windows.find(id);
  const platform::win32::HWND handle =
      target == presentation_->targets.windows.end() ? platform::win32::kNoWindow : target->second.handle;
  // A retired view leaves the target map with its other records, so every view still mapped there is live.
  const std::uint8_t answer = unregister_window_target(presentation_->targets, id, [](ViewKey) { return true; });
  if (answer == kTargetAnswerDone) {
    presentation_->layouts.erase(id);
    presentation_->pending_layouts.erase(id);
    presentation_->pending_stage_layouts.erase(id);
    // The stage goes with the window's place for tabs; the views it held stay hidden where they are.
    if (handle != platform::win32::kNoWindow) presentation_->stages.erase(handle);
  }
  return answer;
}

bool ViewPortTaskBodies::presented(const ViewKey& view) const { return presentation_->presented.contains(view); }

StageRef ViewPortTaskBodies::stage_of_window(std::uint64_t window) const {
  return view_task_wiring::stage_of_window(*presentation_, window);
}

bool ViewPortTaskBodies::first_painted(const ViewKey& view) const {
  const auto marks = presentation_->first_paints.find(view);
  return marks != presentation_->first_paints.end() && marks->second.first_paint_done;
}

bool ViewPortTaskBodies::routes(std::uint8_t operation) {
  switch (operation) {
    case 2:
    case 6:
    case 11:
    case 12:
    case 14:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 35:
    case 36:
    case 38:
    case 39:
    case 40:
    case 41:
    case 43:
    case 44:
    case 48:
    case 49:
    case 50:
    case 52:
    case 53:
    case 54:
    case 56:
    case 57:
    case 60:
    case 62:
    case 64:
    case 83:
    case 85:
    case 86:
    case 92:
    case 93: return true;
    default: return false;
  }
}

bool ViewPortTaskBodies::performs(std::uint8_t operation) const {
  return routes(operation) || (others_ && others_->performs(operation));
}

ViewTaskHost& ViewPortTaskBodies::bound_tables(EngineHost& host) {
  ViewTaskHost& tables = host.view_tasks();
  if (!services_ || &services_->host() != &host) {
    services_ = std::make_unique<HostViewTaskServices>(host, *builder_, parking_window_, presentation_, navigation_);
    report_services_ = std::make_unique<view_task_wiring::TaskViewReportServices>(host);
    gate_services_ = std::make_unique<view_task_wiring::TaskViewGateServices>(host, *presentation_);
  }
  tables.services = services_.get();
  // The style host asks the windows' stages, which present a view once its first content is shown.
  const std::weak_ptr<const ViewPresentation> windows = presentation_;
  host.content_styles().presented = [windows](ViewKey view) {
    const auto held = windows.lock();
    return held && std::ranges::any_of(held->stages, [view](const auto& entry) {
             return is_view_presented_on_stage(entry.second, view);
           });
  };
  // A tab of a registered browser window is built in it; the spare, which waits parked, serves it once moved there.
  tables.registered_windows.clear();
  for (const auto& [id, target] : presentation_->targets.windows) tables.registered_windows.insert(id);
  bind_content_tables(host);
  // Every view's navigation handler holds the one shut-site list from its construction on, so that a focus round
  // that begins later reaches the views built before it.
  if (!host.view_construction().work_block_list) {
    host.view_construction().work_block_list = std::make_shared<SharedWorkBlockList>();
  }
  if (scheme_applications_) host.view_construction().scheme_applications = scheme_applications_;
  host.view_construction().running_extensions = [&host](const ViewKey& profile) {
    return profile_extension_ids(host.extension_hosts(), profile);
  };
  if (window_services_ && !host.view_construction().new_windows) host.view_construction().new_windows = window_services_;
  host.reports().services = report_services_.get();
  presentation_->gates.reports = &host.reports();
  presentation_->gates.services = gate_services_.get();
  return tables;
}

void ViewPortTaskBodies::bind_agent_tasks(EngineHost& host) {
  if (host.agent_tasks() == nullptr && builder_) {
    host.install_agent_tasks(make_host_agent_tasks(host, builder_, parking_window_));
  }
}

void ViewPortTaskBodies::bind_work_resources(EngineHost& host) {
  // Agent contexts and Work resources share one key space: the agent side is there first.
  bind_agent_tasks(host);
  if (host.work_resources() == nullptr && builder_) {
    host.install_work_resources(make_host_work_resources(host, builder_, parking_window_));
  }
}

void ViewPortTaskBodies::run_port_task(EngineHost& host, PortTask& task) {
  run_task_body(host, task);
  view_task_wiring::build_deferred_spare(host, presentation_);
}

void ViewPortTaskBodies::run_task_body(EngineHost& host, PortTask& task) {
  if (!routes(task.operation)) {
    if (others_) others_->run_port_task(host, task);
    return;
  }
  if (task.operation == 93) {
    // The native clean-up at shutdown: the host's final teardown, whose worker tells the caller whether the end of
    // every browser was proven. The host's later take-down finds it closed and leaves it.
    FlagReply reply;
    if (auto* given = std::get_if<FlagReply>(&task.call.reply)) reply = std::move(*given);
    auto completion = std::make_shared<ShutdownCompletion>([reply = std::move(reply)](std::uint8_t outcome) mutable {
      if (reply) reply(outcome == kShutdownCleanOutcome);
    });
    run_host_shutdown_task(completion, host, shutdown_services_);
    return;
  }
  if (task.operation == 6) {
    // A request dropped here (another payload, none) fails its caller as it goes.
    if (auto* request = task.call.payload.get<PickerRequest>()) run_picker_request(host, std::move(*request));
    return;
  }
  if (task.operation == 60) {
    // The keymap's shortcut policy, replacing the last; any other payload changes nothing.
    if (auto* policy = task.call.payload.get<ShortcutPolicyEntries>()) {
      host.view_construction().shortcuts->replace(std::move(policy->entries));
    }
    return;
  }
  if (task.operation == 28) {
    // The shell's tab preview: the URL it believes the tab shows travels in the options; without them, none.
    PreviewReply reply;
    if (auto* given = std::get_if<PreviewReply>(&task.call.reply)) reply = std::move(*given);
    const auto* options = task.call.payload.get<TabPreviewOptions>();
    if (options == nullptr) {
      if (reply) reply(std::nullopt);
      return;
    }
    run_tab_preview_task(host, task.call.view, options->expected_url, std::move(reply));
    return;
  }
  if (task.operation == 92) {
    const auto* erasure = task.call.payload.get<SharedProfileErasure>();
    retire_agent_profile_state(host, task.call.profile, erasure != nullptr ? *erasure : nullptr);
    return;
  }
  if (!builder_) return;
  ViewTaskHost& tables = bound_tables(host);
  PortCall& call = task.call;
  // The operations that name a live view were checked against its registration's flag.
  const ViewLiveFlag registration = task.live_flag.value_or(nullptr);
  switch (task.operation) {
    case 14:
      if (auto* request = call.payload.get<BrowsingDataRequest>()) {
        run_browsing_data_task(tables, host.view_tables().browsing_data_view, std::move(*request));
      }
      return;
    case 16:
    case 17: {
      if (!registration || !call.text) return;
      ViewCreateRequest request;
      request.tab = call.view;
      request.profile.profile = call.profile;
      request.initial_url = std::move(*call.text);
      request.liveness = registration;
      if (const auto* options = call.payload.get<ViewCreateOptions>()) {
        request.profile.storage = options->storage;
        request.window = options->window;
        request.options = options->construction;
      }
      tables.create_tokens.insert_or_assign(call.view, registration);
      run_view_create_task(tables, std::move(request));
      // The tab's owner lets it navigate while the shell still wants it (gate 1 over the registration); no owner
      // sets a stricter gate yet.
      if (const auto made = tables.views.find(call.view);
          made != tables.views.end() && made->second.target_cell && made->second.target_cell->names(registration) &&
          !made->second.gate.permission) {
        made->second.gate.permission = registration;
      }
      return;
    }
    case 19: {
      if (!registration || !call.text) return;
      // The view under the key is this request's while its target cell names the registration; its own event
      // target then stands for the caller's, and any other view under the key is a replaced one.
      NavigateViewRequest request{call.view, std::move(*call.text), call.token, registration};
      if (const auto found = tables.views.find(call.view); found != tables.views.end()) {
        const auto& cell = found->second.target_cell;
        if (cell && cell->names(registration)) {
          if (auto own = view_task_wiring::own_target(found->second)) request.target = *own;
        }
      }
      navigate_view_task(tables, request);
      return;
    }
    case 18: {
      // The caller hears the outcome exactly once, also when the view is gone.
      auto slot = std::make_shared<CompletionSlot>();
      if (auto* reply = std::get_if<ByteReply>(&call.reply); reply != nullptr && *reply) {
        (void)slot->with([&](std::optional<CompletionCallback>& held) {
          held = [answer = std::move(*reply)](std::uint32_t outcome) mutable {
            answer(static_cast<std::uint8_t>(outcome));
          };
        });
      }
      view_task_wiring::TaskViewTransferHost transfer(host, tables, *presentation_);
      if (transfer_view_to_window(transfer, {call.view, call.window, registration, std::move(slot)}) ==
          kTransferDone) {
        // The view is the new window's: that window's layouts place it from now on, the old one's leave it be.
        tables.view_windows.insert_or_assign(call.view, call.window);
        view_task_wiring::restage_moved_view(tables, *presentation_, call.view, call.window);
      }
      return;
    }
    case 24: go_back_task(tables, call.view, registration); return;
    case 25: go_forward_task(tables, call.view, registration); return;
    case 21:
    case 22:
      if (flag_reads_live(registration) && tables.reports != nullptr) {
        native_reload_or_history(*tables.reports, call.view,
                                 task.operation == 21 ? ReloadKind::Reload : ReloadKind::HardReload);
      }
      return;
    case 11:
    case 12: view_task_wiring::lend_spare_profile(host, call); return;
    case 26: request_navigation_history_task(tables, call.view, call.token, registration); return;
    case 27:
      if (!flag_reads_live(registration) || !call.text) return;
      if (const auto found = tables.views.find(call.view); found != tables.views.end()) {
        // The call's word carries the signed distance from the current entry.
        go_to_history_entry_task(found->second.native.web_view, static_cast<std::int32_t>(call.value),
                                 std::move(*call.text));
      }
      return;
    case 29: {
      // The registration ended before the close was posted: the token the view was created with names it.
      const auto token = tables.create_tokens.extract(call.view);
      close_view_task(tables, call.view, token.empty() ? ViewLiveFlag{} : token.mapped());
      return;
    }
    case 20:
      view_task_wiring::reveal_acknowledged_view(tables, *presentation_, call.view, call.token, registration);
      view_task_wiring::resume_shown_password_captures(host, *presentation_);
      return;
    case 30:
      if (auto layout = view_task_wiring::window_layout_of(call)) {
        view_task_wiring::settle_window_layout(
            host, *presentation_,
            view_task_wiring::apply_window_layout(tables, *presentation_, call.window, std::move(layout->first),
                                                  std::move(layout->second)));
      }
      return;
    // The window operations reach the window's stage; a window without one (not registered, or no stage calls on
    // the thread) has nothing to show them on.
    case 31:
      if (const StageRef stage = view_task_wiring::stage_of_window(*presentation_, call.window)) {
        if (const auto* indicator = call.payload.get<std::optional<IndicatorRequest>>()) {
          request_stage_indicator(stage, *indicator);
        }
      }
      return;
    case 32:
      if (const StageRef stage = view_task_wiring::stage_of_window(*presentation_, call.window)) {
        if (const auto* guide = call.payload.get<SolidIndicator>()) request_stage_indicator(stage, *guide);
      }
      return;
    case 33:
      if (const auto target = presentation_->targets.windows.find(call.window);
          target != presentation_->targets.windows.end()) {
        if (const auto* card = call.payload.get<SidebarCardGeometry>()) {
          set_sidebar_card(card->left_inset, card->vertical_inset, card->width, card->height, target->second.handle,
                           call.action != 0, call.flag);
        }
      }
      return;
    case 48: discard_password_capture_task(host, call.view); return;
    // The person's mute (2) and the engine's own hold over a live tab (36): the page stays muted while either is set.
    case 2: set_view_mute_task(host, call.view, call.flag); return;
    case 36: hold_view_mute_task(host, call.view, call.flag, registration); return;
    case 85: automatic_pip_task(host, call.view, call.flag, registration, automatic_pip_); return;
    case 86: return_automatic_pip_everywhere(host); return;
    case 39:
      run_media_control(host, MediaControlRequest{call.action, call.flag, call.number, call.view, registration});
      return;
    case 40:
      start_find_task(host, FindRequest{std::move(call.text), call.flag, call.view, registration,
                                      view_task_wiring::find_route(tables, call.view)});
      return;
    case 41:
      if (auto* button = call.payload.get<StoreButtonRequest>()) {
        show_store_button_task(host, ShowStoreButtonRequest{call.view, std::move(*button), registration,
                                                            view_task_wiring::find_route(tables, call.view)});
      }
      return;
    case 43: save_page_html_task(tables, call.view, registration); return;
    case 44: view_task_wiring::show_save_as_task(tables, call.view, registration); return;
    case 50:
      if (!call.text) return;
      watch_favicon_task(host, FaviconWatchRequest{call.view, std::move(*call.text), registration,
                                                   view_task_wiring::find_route(tables, call.view)});
      return;
    // The page's icon links, watched until the page reports its final list (event 35 each time they change).
    case 49: cosmetic_pull_request_task(host.view_tables().page_watches, call.view, registration); return;
    // The page's main audio or video, watched while it keeps answering with media (event 31 each time it changes).
    case 38: watch_view_media_task(host.view_tables().page_watches, call.view, registration); return;
    case 23: stop_loading_task(tables, call.view, registration); return;
    case 35: set_view_zoom_task(tables, call.view, call.number, call.token, registration); return;
    case 56: show_print_dialog_task(tables, call.view, registration); return;
    case 57: open_devtools_task(tables, call.view, registration); return;
    case 83: end_unresponsive_view(tables, call.view, registration); return;
    case 52:
    case 53:
    case 54:
    case 64: {
      if (!discards_) {
        discards_ = std::make_shared<DiscardProbes>();
        discards_->steps = std::make_shared<view_task_wiring::TaskDiscardSteps>();
      }
      // 52 asks for the verdict (event 38), and 64 for each listed view under the one request; 54 withdraws it.
      if (task.operation == 64) {
        for (const ViewKey view : call.views) discard_tab_view(tables, discards_, view, call.token);
        return;
      }
      if (task.operation == 52) return discard_tab_view(tables, discards_, call.view, call.token);
      if (task.operation == 54) return cancel_tab_discard(discards_, call.view, call.token);
      // 53 is the last step, whose request the port registered with the view: the page is asked once more, and the
      // registration decides whether the request is still the current one. Events 39 and 40 are heard by the view's profile, as the view may be gone by then.
      const EngineWiring& wiring = host.wiring();
      FinalDiscardCompletion completion;
      if (wiring.events) {
        completion.events = [events = wiring.events](EngineEvent event) { events(std::move(event), std::nullopt); };
      }
      completion.sink = wiring.sink;
      completion.registry = wiring.registry;
      completion.failure = wiring.failure;
      completion.view = call.view;
      completion.request = call.token;
      final_discard_check_task(tables, discards_, std::move(completion));
      return;
    }
    case 62: {
      const ProfileIdentity profile{ProfileStorageKind{call.action, 0}, call.profile};
      // Built while a tab of the profile waits for its first paint, the spare would hold that paint's task (and the
      // tab's showing) up for its whole build (a view's creation and first load): it waits until no tab does.
      if (view_task_wiring::spare_would_hold_up(*presentation_, tables, profile.profile)) {
        presentation_->deferred_spare = profile;
        return;
      }
      presentation_->deferred_spare.reset();
      create_warm_spare_task(tables, profile);
      return;
    }
    default: return;
  }
}

void set_focus_shut_sites(EngineHost& host, std::vector<std::string> sites) {
  auto& list = host.view_construction().work_block_list;
  if (!list) list = std::make_shared<SharedWorkBlockList>();
  std::unique_lock lock(list->mutex);
  list->list.domains = std::move(sites);
  list->list.exceptions.clear();
}

void cover_tab_view(EngineHost& host, ViewKey view, bool covered) {
  ViewTaskHost& tables = host.view_tasks();
  const bool changed = covered ? tables.focus_covered.insert(view).second : tables.focus_covered.erase(view) > 0;
  if (!changed || tables.services == nullptr) return;
  if (const auto entry = tables.views.find(view); entry != tables.views.end()) {
    tables.services->place_settled_view(view, entry->second);
  }
}

void apply_suspension_candidates_task(EngineHost& host, const std::vector<SuspendableView>& views,
                                      std::uint64_t generation) {
  std::vector<ViewKey> keys;
  keys.reserve(views.size());
  for (const SuspendableView& listed : views) {
    if (!flag_reads_live(listed.token)) return;
    keys.push_back(listed.view);
  }
  apply_suspension_candidates(host.view_tasks(), host.view_tables().suspensions, keys, generation);
}

void bind_content_tables(EngineHost& host) {
  ScriptletHost& scriptlets = host.scriptlets();
  scriptlets.policy = &host.content_policy();
  // A new view's wait for its program serves the loop of the window system the views are built in.
  if (platform::win32::WindowSystem* windows = webview_host::host_windows()) scriptlets.loop = &windows->loop();
  if (!scriptlets.post) {
    scriptlets.post = [](ScriptletTask task) {
      return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                 [task = std::move(task)](EngineHost& at) mutable { task(at.scriptlets()); });
    };
  }
  if (!scriptlets.post_answer) {
    scriptlets.post_answer = [](platform::webview2::Hr result, std::string id, ScriptletAnswerTask task) {
      return relay_scriptlet_program_completion(
          result, std::move(id),
          [task = std::move(task)](EngineHost& at, std::optional<std::string> answer) mutable {
            task(at.scriptlets(), std::move(answer));
          });
    };
  }
  // A view's event 27 goes out through its own target, which speaks with its registration's flag; the drift the
  // scriptlet table reports goes with the pause and blocked count as they stand, and a pause change goes with the
  // drift as it stands. The tables are the host's own, so the host outlives the functions.
  if (!scriptlets.emit) {
    scriptlets.emit = [at = &host](const ViewLiveFlag& target, EngineEvent event) {
      const auto* report = event.as<ViewReport>();
      if (report == nullptr) return;
      for (auto& [key, view] : at->view_tasks().views) {
        if (const auto own = view_task_wiring::own_target(view); !own || *own != target) continue;
        ViewContentState state = view_task_wiring::current_content_state(*at, key);
        state.drift = report->flags[0] != 0;
        state.stale_filters = report->number;
        view_task_wiring::emit_content_state(*at, key, state);
        return;
      }
    };
  }
  RequestBlockingHost& blocking = host.request_blocking();
  if (!blocking.pause_changed) {
    blocking.pause_changed = [at = &host](ViewKey view) {
      view_task_wiring::emit_content_state(*at, view, view_task_wiring::current_content_state(*at, view));
    };
  }
  ContentStyleHost& styles = host.content_styles();
  // The "blocker-styles" worker hands its scripts back from its own thread, where no host is installed: its posts
  // reach the host through the UI loop first. A job takes the post as it stands when the job is made.
  if (!styles.post || styles.post_loop != scriptlets.loop) {
    platform::UiLoop* loop = scriptlets.loop;
    styles.post_loop = loop;
    styles.post = [loop](StyleTask task) {
      auto land = [task = std::move(task)]() mutable {
        return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                   [task = std::move(task)](EngineHost& at) mutable { task(at.content_styles()); });
      };
      if (loop == nullptr || loop->is_loop_thread()) return land();
      return loop->post([land = std::move(land)]() mutable { static_cast<void>(land()); });
    };
  }
  if (!styles.handle_answer) styles.handle_answer = handle_style_answer;
  if (!styles.subscription_job) styles.subscription_job = content_style_subscription_job;
}

platform::win32::HWND create_view_parking_window() {
  namespace host_win32 = webview_host::host_win32;
  // A class registered before stays as it is.
  (void)host_win32::RegisterClassW(
      platform::win32::WNDCLASSW{view_task_wiring::parking_window_proc, view_task_wiring::kParkingWindowClass});
  return host_win32::CreateWindowExW(0, view_task_wiring::kParkingWindowClass, platform::win32::WS_CLIPCHILDREN, 0, 0,
                                     800, 600, platform::win32::kNoWindow);
}

void retire_host_views(EngineHost& host) {
  ViewTaskHost& tasks = host.view_tasks();
  // A spare in its slot is bound to no request, so its close drops it without a word.
  if (tasks.spare) close_view_task(tasks, tasks.spare->view.native.view, {});
  tasks.spare_lease.reset();
  std::vector<ViewKey> keys;
  keys.reserve(tasks.views.size());
  for (const auto& [key, view] : tasks.views) keys.push_back(key);
  for (const ViewKey& key : keys) static_cast<void>(retire_task_view(tasks, key));
  tasks.create_tokens.clear();
  host.view_tables().browsing_data_view.reset();
  host.views().clear();
  host.reports().views.clear();
  host.view_tables().page_watches.views.clear();
}

void retire_views_and_tear_down(EngineHost& host) {
  // Whatever runs in a browser of its own goes first, as in the final teardown: an agent context left open would
  // otherwise keep its view, and through it its profile's browser, past the host.
  static_cast<void>(end_host_native_work(host));
  drain_completed_constructions(host);
  retire_host_views(host);
  // The parked views of closed tabs go with the host whose accounts they hold.
  if (const auto& downloads = host.view_construction().downloads)
    static_cast<void>(close_parked_views(downloads->take_parked_views()));
  host.view_construction().captured_environments.clear();
  tear_down_engine_host(host);
}

bool take_down_engine_host() {
  return post_to_engine_host(HostTaskClass::Closing, std::nullopt,
                             [](EngineHost& host) { retire_views_and_tear_down(host); });
}

ContentViewSupport::ContentViewSupport(platform::win32::WindowSystem& windows, platform::webview2::Loader& loader,
                                       bool browser_extensions, SharedMainLoopDispatcher ui,
                                       StageWindows::DarkModeReader dark_mode)
    : scope_(std::make_unique<webview_host::HostWindowsScope>(windows)),
      stage_windows_(std::make_unique<StageWindows>(windows, std::move(dark_mode))),
      stage_binding_(std::make_unique<StageWindowsBinding>(*stage_windows_)),
      placement_(std::make_unique<StagePlacement>()),
      placement_binding_(std::make_unique<PlacementApplierBinding>(*placement_)),
      builder_(make_webview_host_builder(loader, {}, browser_extensions)),
      parking_window_(create_view_parking_window()),
      scheme_applications_(std::make_shared<DesktopSchemeApplications>(std::move(ui))) {}

ContentViewSupport::~ContentViewSupport() {
  if (parking_window_ != platform::win32::kNoWindow) (void)webview_host::host_win32::DestroyWindow(parking_window_);
}

std::shared_ptr<ViewPortTaskBodies> ContentViewSupport::port_task_bodies(std::shared_ptr<PortTaskBodies> others) const {
  auto bodies = std::make_shared<ViewPortTaskBodies>(builder_, parking_window_, std::move(others),
                                                     view_task_wiring::place_hosted_view);
  // One registry for every body set, so that each scheme is asked of the desktop once.
  bodies->set_scheme_applications(scheme_applications_);
  return bodies;
}

}  // namespace nomvel::engine
