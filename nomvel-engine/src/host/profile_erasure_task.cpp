#include "nomvel/engine/profile_erasure_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/certificates.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/erasure_outcome.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_data_clear.hpp"
#include "nomvel/platform/browser_home.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::engine {

namespace profile_erasure_task {

// What became of a folder: gone (or never made), refused by the checks (nothing is removed), or still there.
enum class FolderRemoval : std::uint8_t { Gone, Refused, Remains };

FolderRemoval remove_folder(platform::FileSystem& fs, const std::string& folder) {
  const auto entry = fs.status_no_follow(folder);
  if (!entry) return entry.error().kind == platform::FsErrorKind::not_found ? FolderRemoval::Gone : FolderRemoval::Refused;
  // A link or a file in the folder's place is never followed or removed.
  if (entry->type != platform::FileType::directory) return FolderRemoval::Refused;
  // The tree goes with its inner links removed as links; only the folder's absence afterwards counts.
  static_cast<void>(fs.remove_tree(folder));
  const auto after = fs.status_no_follow(folder);
  return !after && after.error().kind == platform::FsErrorKind::not_found ? FolderRemoval::Gone : FolderRemoval::Remains;
}

// Removes the profile's folder under `root` and its browser's home beside it, each tried `attempts` times with
// `pause` between tries while it remains; true when both are gone or were never made.
bool remove_profile_folder(platform::FileSystem& fs, const std::string& root, const ViewKey& profile, int attempts,
                           const std::function<void()>& pause) {
  if (root.empty()) return true;
  if (auto final_root = fs.directory_final_path(root); !final_root || *final_root != root) return false;
  const auto id = (static_cast<unsigned __int128>(profile.high) << 64) | profile.low;
  const std::string path = root + "/" + core::fixed_hex_lower(id, 32);
  // The profile's browser keeps its home beside its data folder: both go.
  bool removed = true;
  for (const std::string& folder : {path, platform::browser_home_path(path)}) {
    FolderRemoval outcome = remove_folder(fs, folder);
    for (int tried = 1; outcome == FolderRemoval::Remains && tried < attempts; ++tried) {
      if (pause) pause();
      outcome = remove_folder(fs, folder);
    }
    removed = removed && outcome == FolderRemoval::Gone;
  }
  return removed;
}

}  // namespace profile_erasure_task

namespace {

// How long the host waits for a released profile's browser it had to end itself.
constexpr std::chrono::milliseconds kReleasedBrowserEndWait{1000};

// The profile's tab views, a spare made for it and the hidden view its data was cleared through go, and its captured
// browser environment is let go: dropping the last holder ends the profile's browser.
void retire_profile_views(EngineHost& host, const ViewKey& profile) {
  ViewTaskHost& tasks = host.view_tasks();
  std::vector<ViewKey> views;
  for (const auto& [view, owner] : tasks.view_profiles) {
    if (owner == profile && tasks.views.contains(view)) views.push_back(view);
  }
  for (const ViewKey& view : views) {
    static_cast<void>(retire_task_view(tasks, view));
    tasks.create_tokens.erase(view);
  }
  // A spare made for the profile is bound to no request, so its close drops it without a word.
  if (tasks.spare && tasks.spare->profile.profile == profile) close_view_task(tasks, tasks.spare->view.native.view, {});
  if (auto& hidden = host.view_tables().browsing_data_view; hidden && hidden->profile == profile) hidden.reset();
  host.view_construction().captured_environments.erase(profile);
  if (auto& early = host.view_construction().prestarted; early && early->profile == profile) early.reset();
}


// Once its data is gone the profile's class and content tables are forgotten: the tables are bounded or grow with
// each profile, and a run that erases many profiles (each private session's, say) must still register and filter
// new ones. The caller keeps the erased id refused, and the policy table keeps it tombstoned.
void settle_erasure(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure, bool removed) {
  ViewConstructionTables& tables = host.view_construction();
  if (removed) {
    tables.persistence.erase(profile);
    forget_erased_profile_content(host, profile);
  }
  tables.erasures.end();
  tables.erasing.erase(profile);
  if (const auto request = tables.erasure_requests.find(profile);
      request != tables.erasure_requests.end() && request->second == erasure)
    tables.erasure_requests.erase(request);
  if (erasure) erasure->complete(removed ? kErasureOutcomeErased : kErasureOutcomeNotErased);
}

// The worker's answer, on the worker's thread: the host is reached only from its own thread, so the answer goes
// through the main loop and then to the host, which settles the erasure. A refused hop leaves the erasure unproven.
void answer_from_worker(const ViewKey& profile, const SharedProfileErasure& erasure, bool failed) {
  const SharedMainLoopDispatcher& loop = erasure->main_loop();
  const bool hopped = loop && loop->run_on_main_loop([profile, erasure, failed] {
    const bool posted = post_to_engine_host(HostTaskClass::ProfileErasure, std::nullopt,
                                            [profile, erasure, failed](EngineHost& host) {
                                              settle_erasure(host, profile, erasure, !failed);
                                            });
    if (!posted) erasure->complete(kErasureOutcomeNotErased);
  });
  if (!hopped) erasure->complete(kErasureOutcomeNotErased);
}

// The erasure worker of a released profile: it deletes the folders once the held handle proves the browser gone.
void start_deletion_worker(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure,
                           SharedProcessHandle browser) {
  ViewConstructionTables& tables = host.view_construction();
  ProfileDataClear clear;
  clear.process_id = static_cast<std::uint32_t>(browser->identity().pid);
  clear.handle = std::move(browser);
  clear.data_paths = {tables.persistent_data_root, tables.private_data_root};
  // The roots are checked again on the worker, just before anything under them is removed.
  clear.remove_data_paths = [fs = &construction_file_system(tables), profile](const std::vector<std::string>& roots) {
    // On the worker a folder still in use is tried again for about two seconds.
    return remove_profile_folders(*fs, roots, profile, kFolderRemovalAttempts,
                                  [] { std::this_thread::sleep_for(kFolderRemovalPause); });
  };
  clear.complete =
      make_bool_completion([profile, erasure](bool failed) { answer_from_worker(profile, erasure, failed); });
  auto worker = start_erasure_worker_task(std::move(clear), erasure);
  std::erase_if(tables.erasure_workers, [](const base::Thread& thread) { return thread.ended(); });
  if (worker) tables.erasure_workers.push_back(std::move(*worker));
}

// The order to delete an erased profile's folders once its browser's end is proven. Run, it hands its erasure to
// the worker; let go unrun (a second order, an exit the observer found to be another process's, an end never
// observed) it answers the erasure 1, since none of the folders went.
struct DeletionOrder {
  ViewKey profile;
  SharedProfileErasure erasure;
  SharedProcessHandle browser;

  DeletionOrder(ViewKey profile, SharedProfileErasure erasure, SharedProcessHandle browser)
      : profile(profile), erasure(std::move(erasure)), browser(std::move(browser)) {}
  DeletionOrder(const DeletionOrder&) = delete;
  DeletionOrder& operator=(const DeletionOrder&) = delete;
  ~DeletionOrder() {
    if (erasure) erasure->complete(kErasureOutcomeNotErased);
  }
  void run(EngineHost& host) {
    if (const SharedProfileErasure taken = std::exchange(erasure, nullptr))
      start_deletion_worker(host, profile, taken, browser);
  }
};

// The order as the exit observer runs it, inside the browser's exit event: the worker is started from the host.
BrowserExitRecord::ExitAction observed_deletion(const std::shared_ptr<DeletionOrder>& order) {
  return [order] {
    static_cast<void>(post_to_engine_host(HostTaskClass::ProfileErasure, std::nullopt,
                                          [order](EngineHost& host) { order->run(host); }));
  };
}

// The step after the profile's clear, on the host: the deletion is armed on the exit observer of the profile's
// browser, then the views and the environment go, which ends the browser. The observer's report of the end runs the
// order; so does the held handle once it proves the end of a browser the host let go of itself, whose environment
// no longer reports anything. A browser some other holder keeps alive is ended through the handle; one that outlives
// even that keeps the order armed until its exit is observed. An exit observed already runs the order at once; a
// second order, or an observer that heard another process end, is dropped and the data stays.
void delete_released_profile(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure,
                             SharedProcessHandle browser) {
  ViewConstructionTables& tables = host.view_construction();
  auto order = std::make_shared<DeletionOrder>(profile, erasure, browser);
  SharedBrowserExitRecord observer;
  if (const auto captured = tables.captured_environments.find(profile);
      captured != tables.captured_environments.end() &&
      captured->second.watched_process == static_cast<std::uint32_t>(browser->identity().pid)) {
    observer = captured->second.exit_record;
  }
  DeletionArming arming = DeletionArming::run_now;
  if (observer) {
    BrowserExitRecord::ExitAction action = observed_deletion(order);
    arming = observer->arm_deletion(action);
  }
  if (arming == DeletionArming::dropped) {
    retire_profile_views(host, profile);
    // Beside an armed order this one is let go (answering 1), the first settles the profile's erasure; after an end
    // the observer found to be another process's nothing proves this browser gone, and the data stays.
    if (observer->state() == BrowserExitState::invalid) {
      quarantine_profile(tables, profile);
      settle_erasure(host, profile, std::exchange(order->erasure, nullptr), false);
    }
    return;
  }
  retire_profile_views(host, profile);
  // A browser some other holder keeps alive is ended through the held handle: the folders must not stay behind.
  if (!browser->signalled()) {
    static_cast<void>(browser->kill());
    static_cast<void>(browser->signalled(kReleasedBrowserEndWait));
  }
  if (arming == DeletionArming::run_now) {
    order->run(host);
    return;
  }
  // The host ended the browser itself: its handle is the proof, and the observer will not report that end.
  if (browser->signalled() && observer->take_armed_deletion()) order->run(host);
}

// A view the profile's data can be cleared through, without building one: its tab view, else the hidden view.
std::optional<ProfileViewLease> profile_view_to_clear(EngineHost& host, const ViewKey& profile) {
  for (const auto& [key, view] : host.view_tasks().views) {
    if (view.native.profile == profile && view.native.web_view) return ProfileViewLease{view.native.web_view, {}};
  }
  const auto& hidden = host.view_tables().browsing_data_view;
  if (hidden && hidden->profile == profile && hidden->view.web_view) {
    return ProfileViewLease{hidden->view.web_view, hidden->in_use};
  }
  return std::nullopt;
}

// The road of a profile whose browser runs: its data is cleared through the browser, then the browser is ended and
// the folders deleted once its exit is proven. False (nothing done) when the browser cannot be held.
bool erase_through_browser(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure) {
  ViewConstructionTables& tables = host.view_construction();
  const auto captured = tables.captured_environments.find(profile);
  if (captured == tables.captured_environments.end() || !erasure || !erasure->main_loop()) return false;
  // A browser reported as this very process cannot be ended apart from it: only the folders go then.
  if (captured->second.browser.pid == static_cast<std::uint32_t>(::getpid())) return false;
  auto opened = platform::ProcessHandle::open(captured->second.browser);
  if (!opened) return false;
  auto browser = std::make_shared<const platform::ProcessHandle>(std::move(*opened));
  auto lease = profile_view_to_clear(host, profile);
  ErasureStep next = [browser](EngineHost& on_host, ViewKey erased, SharedProfileErasure held) {
    delete_released_profile(on_host, erased, held, browser);
  };
  // The lease's in-use marker is held until the clear completes.
  SharedBoolCompletion cleared = make_bool_completion(
      [profile, erasure, next = std::move(next), use = lease ? lease->use : nullptr](bool succeeded) mutable {
        finish_profile_clear(!succeeded, [profile, erasure, next = std::move(next)]() mutable {
          static_cast<void>(profile_clear_completed(true, profile, erasure, std::move(next)));
        });
      });
  // Without a view, or without its clear interface, there is nothing to clear through: the deletion alone goes on;
  // a clear that cannot start leaves the deletion to go on as well.
  std::optional<ProfileClearInterface> clear;
  if (lease) {
    auto found = webview_profile_clear_interface(*lease->web_view);
    if (found) {
      clear = std::move(*found);
    } else {
      base::write_engine_diagnostic(std::string(kNoProfileClearInterfacePrefix) +
                                    platform::webview2::hr_text(found.error()));
    }
  }
  if (!clear) {
    static_cast<void>(cleared->deliver(true));
  } else if (start_profile_browsing_data_clear(*clear, cleared).failed()) {
    base::write_engine_diagnostic(kProfileClearNotStartedLine);
    static_cast<void>(cleared->deliver(true));
  }
  return true;
}

// The user's accepted exceptions go (unless their list is in use, which its user then settles), then the decisions
// the browser remembered, through the profile's first view. Without a view no browser of the profile is asked: its
// decisions live in the folder the erasure deletes.
void forget_certificate_decisions(EngineHost& host, const ViewKey& profile) {
  ViewConstructionTables& tables = host.view_construction();
  if (const auto found = tables.certificate_exceptions.find(profile); found != tables.certificate_exceptions.end()) {
    SharedCertificateExceptions list = std::move(found->second);
    tables.certificate_exceptions.erase(found);
    if (list) {
      if (auto held = list->try_borrow_mut()) core::clear_certificate_exceptions(*held);
    }
  }
  std::shared_ptr<platform::webview2::WebView> view;
  for (const auto& [key, entry] : host.view_tasks().views) {
    if (entry.native.profile == profile && entry.native.web_view) {
      view = entry.native.web_view;
      break;
    }
  }
  if (!view) return;
  const auto fourteen = view->as_WebView_14();
  const bool started = fourteen && *fourteen != nullptr &&
                       (*fourteen)
                           ->ClearServerCertificateErrorActions([](platform::webview2::Hr hr) {
                             if (hr.failed()) base::write_engine_diagnostic(kCertificateDecisionsKeptLine);
                           })
                           .succeeded();
  if (!started) base::write_engine_diagnostic(kCertificateDecisionsKeptLine);
}

// The erasure waits for the profile's downloads while the manager has not released them; true while it waits. A
// release that is immediate lets the erasure go on at once.
bool wait_for_profile_downloads(ViewConstructionTables& tables, const ViewKey& profile,
                                const SharedProfileErasure& erasure) {
  if (!tables.downloads) return false;
  struct Waiting {
    bool asking = true;
    bool released = false;
  };
  auto waiting = std::make_shared<Waiting>();
  const bool deferred = tables.downloads->defer_profile_erasure(profile, [waiting, profile, erasure] {
    if (waiting->asking) {
      waiting->released = true;
      return;
    }
    const bool posted =
        post_to_engine_host(HostTaskClass::ProfileErasure, std::nullopt,
                            [profile, erasure](EngineHost& host) { erase_profile_on_host(host, profile, erasure); });
    if (!posted && erasure) erasure->complete(kErasureOutcomeNotErased);
  });
  waiting->asking = false;
  return deferred && !waiting->released;
}

// One erasure per profile, 64 at once: the profile's pending request is the one its erasure answers.
bool admit_erasure(ViewConstructionTables& tables, const ViewKey& profile, const SharedProfileErasure& erasure) {
  if (const auto known = tables.erasure_requests.find(profile); known != tables.erasure_requests.end()) {
    if (known->second != erasure && (!known->second || known->second->pending())) return false;
  }
  if (!tables.erasing.contains(profile) && tables.erasing.size() >= kErasureCapacity) return false;
  if (!tables.erasure_requests.contains(profile) && tables.erasure_requests.size() >= kErasureCapacity) return false;
  tables.erasure_requests[profile] = erasure;
  return true;
}

// Whether nothing contradicts the end of the profile's browser. Records that disagree (a browser without its
// environment, a process id the observer does not watch, an environment without its browser) quarantine the
// profile first. A quarantined, refused or waited-for profile, one with a teardown debt left after three sweeps, or
// a torn-down host keeps the folder: a browser may still write to it.
bool profile_folder_may_go(EngineHost& host, const ViewKey& profile) {
  ViewConstructionTables& tables = host.view_construction();
  if (const auto captured = tables.captured_environments.find(profile);
      captured != tables.captured_environments.end()) {
    const CapturedEnvironment& record = captured->second;
    const bool browser = record.process != nullptr;
    const bool environment = record.environment != nullptr;
    if (browser != environment || (browser && record.watched_process != record.browser.pid))
      quarantine_profile(tables, profile);
  }
  settle_view_constructions(host, 3);
  const bool debt = std::ranges::any_of(tables.pending_teardowns,
                                        [&profile](const PendingTeardown& owed) { return owed.profile == profile; });
  return !tables.torn_down && !tables.quarantined.contains(profile) && !tables.failed_builds.contains(profile) &&
         !tables.provenance_waiters.contains(profile) && !debt;
}

}  // namespace

bool remove_profile_folders(platform::FileSystem& fs, const std::vector<std::string>& roots, const ViewKey& profile,
                            int attempts, const std::function<void()>& pause) {
  bool removed = true;
  for (const std::string& root : roots) {
    removed = profile_erasure_task::remove_profile_folder(fs, root, profile, attempts, pause) && removed;
  }
  return removed;
}

void erase_profile_on_host(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure) {
  ViewConstructionTables& tables = host.view_construction();
  forget_certificate_decisions(host, profile);
  if (wait_for_profile_downloads(tables, profile, erasure)) return;
  if (erasure && !erasure->pending()) return;
  if (!admit_erasure(tables, profile, erasure)) {
    if (erasure) erasure->complete(kErasureOutcomeNotErased);
    return;
  }
  tables.erasures.begin();
  // Until it settles, the profile's browser and records are the erasure's: no exit check releases them meanwhile.
  // An answer that never reaches the host leaves the profile held, which only keeps its records longer.
  tables.erasing.insert(profile);
  if (!profile_folder_may_go(host, profile)) {
    // The views go; the data stays, and the caller hears that it was not erased.
    retire_profile_views(host, profile);
    settle_erasure(host, profile, erasure, false);
    return;
  }
  if (erase_through_browser(host, profile, erasure)) return;
  retire_profile_views(host, profile);
  const std::vector<std::string> roots{tables.persistent_data_root, tables.private_data_root};
  // No browser of the profile runs, so nothing holds its folders: one try, on the host's thread.
  const bool removed = remove_profile_folders(construction_file_system(tables), roots, profile, 1, {});
  settle_erasure(host, profile, erasure, removed);
}

}  // namespace nomvel::engine
