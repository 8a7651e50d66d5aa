#include "nomvel/engine/process_exits.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace process_exits {

core::Ulid ulid_of(ViewKey key) { return core::Ulid{key.high, key.low}; }

bool key_before(ViewKey a, ViewKey b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

}  // namespace process_exits

std::function<void(platform::webview2::ProcessFailedKind)> content_view_exit_reaction(ViewKey view,
                                                                                      const SharedViewCell& cell,
                                                                                      ViewKey profile,
                                                                                      std::uint64_t generation) {
  return [view, cell = std::weak_ptr<ViewCell>(cell), profile, generation](platform::webview2::ProcessFailedKind kind) {
    if (kind == platform::webview2::ProcessFailedKind::BROWSER_PROCESS_EXITED) {
      static_cast<void>(post_to_engine_host(
          HostTaskClass::ViewState, HostTaskKey::browser_process_exit(profile, generation),
          [profile, generation](EngineHost& host) { end_exited_browser(host.view_tasks(), profile, generation); }));
      return;
    }
    static_cast<void>(post_to_engine_host(HostTaskClass::ViewState,
                                          HostTaskKey::plain(HostTaskKeyKind::RetireView, view),
                                          [cell](EngineHost& host) { end_renderer_exited_view(host.view_tasks(), cell); }));
  };
}

void end_renderer_exited_view(ViewTaskHost& host, const std::weak_ptr<ViewCell>& cell) {
  const SharedViewCell ended = cell.lock();
  if (!ended) return;
  if (host.spare && host.spare->view.native.cell == ended) {
    drop_warm_spare(host);
    return;
  }
  const auto found = std::ranges::find_if(host.views, [&](const auto& entry) { return entry.second.native.cell == ended; });
  if (found == host.views.end()) return;
  const ViewKey key = found->first;
  base::write_engine_diagnostic(kRendererExitedLine);
  // Told before the retirement clears the view's live target, which the event travels with.
  if (found->second.events) {
    emit_view_event(*found->second.events, EngineEvent::of<EngineEventKind::RendererGone>(view_report_for(key)));
  }
  static_cast<void>(retire_task_view(host, key));
}

void end_exited_browser(ViewTaskHost& host, ViewKey profile, std::uint64_t generation) {
  if (host.tables == nullptr) return;
  ViewConstructionTables& tables = *host.tables;
  const auto dead = tables.captured_environments.find(profile);
  if (dead == tables.captured_environments.end() || dead->second.generation != generation) return;
  // A host shutting down lets its environments go itself; an erasing profile's browser is its erasure's to settle.
  if (tables.native_admission_closed) return;
  const std::uint32_t browser = dead->second.watched_process;
  if (settle_erasing_profile_exit(tables, profile, browser, generation)) return;
  // Records that name two processes cannot tell whose exit this is: nothing is taken from them.
  if (dead->second.browser.pid != browser) return;
  // Every view of the profile was built in this browser (a profile's views are built only in its captured one): they
  // go at once and are listed, and the shell hears of them only once the exit is proven.
  tables.releasing.insert(profile);
  if (host.spare && host.spare->profile.profile == profile) drop_warm_spare(host);
  std::vector<ViewKey> retired;
  for (const auto& [key, view] : host.views) {
    if (view.native.profile == profile) retired.push_back(key);
  }
  std::ranges::sort(retired, process_exits::key_before);
  for (const ViewKey& key : retired) static_cast<void>(retire_task_view(host, key));
  static_cast<void>(record_retired_views(tables, profile, retired));
  const BrowserExitState observed =
      dead->second.exit_record ? dead->second.exit_record->state() : BrowserExitState::pending;
  if (observed == BrowserExitState::invalid) {
    // The observer heard of another process's end: nothing proves this browser gone, so its records stay and the
    // profile is shut out, without a word to the shell.
    quarantine_profile(tables, profile);
    return;
  }
  // While the observer still waits (a view told of the end first), the environment's own report comes later.
  if (observed == BrowserExitState::exited) release_exited_profile(host, profile, browser, dead->second.environment);
}

void release_exited_profile(ViewTaskHost& host, const ViewKey& profile, std::uint32_t browser_process,
                            const std::shared_ptr<wv::Environment>& environment) {
  if (host.tables == nullptr) return;
  ViewConstructionTables& tables = *host.tables;
  const auto found = tables.captured_environments.find(profile);
  // Records that name another browser are another exit's to settle.
  if (found == tables.captured_environments.end() || found->second.environment != environment ||
      found->second.watched_process != browser_process) {
    return;
  }
  CapturedEnvironment& record = found->second;
  // The report alone proves nothing: the held process of that very browser must have ended too.
  if (!record.process || record.browser.pid != browser_process || !record.process->signalled()) {
    quarantine_profile(tables, profile);
    return;
  }
  // The ended browser announces no new runtime any more: its observer goes before its environment is let go.
  if (record.version_observer && record.environment) {
    static_cast<void>(record.environment->remove_NewBrowserVersionAvailable(*record.version_observer));
  }
  tables.captured_environments.erase(found);
  // A profile that only retired for this exit is free again; a quarantined one stays shut out.
  if (!tables.quarantined.contains(profile) && !tables.failed_builds.contains(profile)) tables.releasing.erase(profile);
  base::write_engine_diagnostic(kBrowserExitedLine);
  if (auto& early = tables.prestarted; early && early->profile == profile) early.reset();
  auto retired = tables.retired_views.extract(profile);
  if (retired.empty() || retired.mapped().empty() || tables.quarantined.contains(profile) || !host.events) return;
  ProfileViewsReport report{core::ids::ProfileId(process_exits::ulid_of(profile)), {}};
  for (const ViewKey& key : retired.mapped()) report.views.emplace_back(process_exits::ulid_of(key));
  host.events(EngineEvent::of<EngineEventKind::ProfileViewsEnded>(std::move(report)), std::nullopt);
}

wv::Result<wv::EventToken> watch_captured_browser_exit(ViewKey profile, const CapturedEnvironment& captured) {
  if (!captured.environment || !captured.exit_record) return std::unexpected(wv::E_POINTER);
  const auto environment5 = captured.environment->as_Environment5();
  if (!environment5 || *environment5 == nullptr) return std::unexpected(wv::E_POINTER);
  const BrowserExitObserver observer{captured.exit_record, captured.observer_generation, captured.watched_process};
  BrowserExitReportHandler handle = [profile, generation = captured.generation](EngineHost& host,
                                                                                 BrowserExitReport report) {
    // An event that named another process is no end of this browser.
    if (report.record && report.record->state() == BrowserExitState::exited) {
      end_exited_browser(host.view_tasks(), profile, generation);
    }
  };
  return (*environment5)->add_BrowserProcessExited(
      [observer, handle = std::move(handle)](wv::Environment&, wv::BrowserProcessExitedEventArgs& args) {
        return on_browser_exited(observer, args, handle);
      });
}

}  // namespace nomvel::engine
