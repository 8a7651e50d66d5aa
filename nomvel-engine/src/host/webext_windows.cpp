// Extension window requests: the adoption decision and the backoff of native extension operations.

#include <algorithm>
#include <utility>

#include "host/thread_cells.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

namespace {

// One value per thread: a backoff set on one thread is not seen on another, and empty means none
// is set.
thread_local std::optional<platform::Clock::time_point> t_extension_backoff;

// The same object, whichever of its interfaces either pointer shows: ownership decides, as COM identity does.
bool same_object(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  // Ownership order is compared, not addresses, so two pointers sharing one control block match
  // even when they point at different interfaces. An empty pointer matches nothing, not even
  // another empty one.
  return a && b && !a.owner_before(b) && !b.owner_before(a);
}

// An entry whose listed flag is off counts the same as a missing tab, and so does a profile
// without a tab list.
bool tab_listed(const ExtensionWindowRecords& records, ViewKey profile, ViewKey tab) {
  const auto tabs = records.profile_tabs.find(profile);
  if (tabs == records.profile_tabs.end()) return false;
  return std::any_of(tabs->second.begin(), tabs->second.end(),
                     [&](const ProfileTab& entry) { return entry.listed && entry.view == tab; });
}

bool admitted(EngineHost& host, ExtensionWindowRecords& records, const ExtensionWindowRequest& request,
              ExtensionWindowServices& services) {
  const ViewKey profile = request.key.profile;
  if (!request.adoption_allowed) return false;
  if (services.profile_is_blocked(host, profile) || records.no_adoption_profiles.contains(profile)) return false;
  const auto extension = records.hosts.find(request.key.host_words());
  // The host words only find the record. The full key is compared too, so a record filed under the
  // same words for a different key is turned down.
  if (extension == records.hosts.end() || extension->second.key != request.key) return false;
  const auto environment = records.profile_environments.find(profile);
  return environment != records.profile_environments.end() &&
         same_object(environment->second, request.environment);
}

// Gives the front record's target only while that record is live and matches the request's key,
// its web view and the window now in the foreground. It changes nothing, so asking costs no grant.
std::optional<ViewKey> front_target(const ExtensionWindowRecords& records, const ExtensionWindowRequest& request,
                                    platform::win32::HWND foreground) {
  if (!records.front) return std::nullopt;
  const FrontExtensionRecord& front = *records.front;
  if (front.key != request.key || !flag_reads_live(front.live) || front.web_view != request.web_view ||
      front.window != foreground) {
    return std::nullopt;
  }
  return front.target;
}

// The fallback when the front record gives no target: a limited, expiring grant kept on the
// extension's own record. The target must still be a listed tab, staged in the foreground window.
std::optional<ViewKey> granted_target(EngineHost& host, ExtensionWindowRecords& records,
                                      const ExtensionWindowRequest& request, platform::win32::HWND foreground,
                                      ExtensionWindowServices& services) {
  auto extension = records.hosts.find(request.key.host_words());
  if (extension == records.hosts.end()) return std::nullopt;
  ExtensionHostRecord& record = extension->second;
  if (!flag_reads_live(record.live) || record.web_view != request.web_view) return std::nullopt;
  // A grant already borrowed elsewhere declines the request instead of waiting for it.
  auto grant = record.front_grant.try_borrow_mut();
  if (!grant) return std::nullopt;
  // A request exactly at the expiry is still within the grant.
  if (!grant->expiry || services.now() > *grant->expiry || grant->remaining_uses == 0) return std::nullopt;
  if (!tab_listed(records, request.key.profile, grant->target)) return std::nullopt;
  if (services.stage_window_of(host, grant->target) != foreground) return std::nullopt;
  // A use is spent only once the checks above have passed: with one use left the count drops to 0,
  // and the next request stops at the zero test. The use stays spent if the caller's later checks
  // decline.
  --grant->remaining_uses;
  return grant->target;
}

}  // namespace

// Picks a target tab, checks it again against the tab tables and the view itself, and only then
// hands the request to adoption. An empty outcome means the request was declined.
ExtensionWindowOutcome decide_extension_window(EngineHost& host, ExtensionWindowRequest request,
                                               ExtensionWindowServices& services) {
  ExtensionWindowRecords& records = services.records(host);
  if (!admitted(host, records, request, services)) return std::nullopt;
  // Read once, so that both target lookups and the adoption work with the same window.
  const platform::win32::HWND foreground = services.foreground_window();
  std::optional<ViewKey> target = front_target(records, request, foreground);
  if (!target) target = granted_target(host, records, request, foreground, services);
  if (!target) return std::nullopt;

  const ViewKey profile = request.key.profile;
  // The target came from a front record or a grant, either of which may be older than the tables,
  // so its owner and its listing are checked here for both routes.
  const auto owner = records.tab_profiles.find(*target);
  if (owner == records.tab_profiles.end() || owner->second != profile) return std::nullopt;
  if (!tab_listed(records, profile, *target)) return std::nullopt;
  const auto view = host.views().find(*target);
  if (view == host.views().end()) return std::nullopt;
  if (!services.view_accepts_uri(host, *target, request.uri)) return std::nullopt;
  // A view without a cell has no epoch and is declined like one that is not ready.
  const auto epoch = view->second.cell ? view_liveness_epoch(*view->second.cell) : std::nullopt;
  if (!epoch || !services.view_ready(host, *target)) return std::nullopt;
  // Copied out first because the same call moves the request, and the order in which arguments are
  // evaluated is not fixed.
  const ExtensionKey key = request.key;
  return services.adopt_extension_window(host, *target, key, *epoch, std::move(request), foreground);
}

ExtensionWindowOutcome route_extension_window_request(ExtensionWindowRequest request,
                                                      ExtensionWindowServices& services) {
  if (host_cells::torn_down) return std::nullopt;
  // The borrow lasts for the whole decision. A request arriving while the host is already borrowed
  // gets no borrow and is declined.
  auto cell = host_cells::host().try_borrow_mut();
  if (!cell || !cell->has_value()) return std::nullopt;
  // The request is moved into the decision: a decline lets go of its references as the decision returns.
  return decide_extension_window(**cell, std::move(request), services);
}

ExtensionWindowOutcome enter_extension_window_request(ExtensionWindowRequest request,
                                                      ExtensionWindowServices& services) {
  if (host_closed() || host_installing()) return std::nullopt;
  return route_extension_window_request(std::move(request), services);
}

void set_extension_backoff(std::optional<platform::Clock::time_point> until) { t_extension_backoff = until; }

// The end is exclusive: with a backoff until 500, a reading of 499 is inside it and 500 is not.
bool extension_backoff_active(platform::Clock::time_point now) {
  return t_extension_backoff && now < *t_extension_backoff;
}

// Does nothing unless the context still owes a cleanup. Completion 0 settles the debt on the spot;
// other values go to the main loop, which posts the task to the engine host, and leave the flag
// set here.
void dispatch_tab_adoption_cleanup(const std::shared_ptr<TabAdoptionContext>& context, std::uint8_t completion,
                                   MainLoopDispatcher& runner, TabAdoptionCleanupTask task) {
  if (!context || !context->cleanup_owed || !context->cleanup_owed->load()) return;
  if (completion == 0) {
    context->cleanup_owed->store(false);
    return;
  }
  const bool handed = runner.run_on_main_loop([cleanup = TabAdoptionCleanup{context, completion}, task]() mutable {
    post_tab_adoption_cleanup(std::move(cleanup), std::move(task));
  });
  if (!handed && context->failure) context->failure(kTabAdoptionCleanupDispatchRejectedText);
}

void post_tab_adoption_cleanup(TabAdoptionCleanup cleanup, TabAdoptionCleanupTask task) {
  // Kept aside before the cleanup is moved into the task, so that a rejected post can still report
  // through the context's failure callback.
  const std::shared_ptr<TabAdoptionContext> context = cleanup.context;
  auto run = [cleanup = std::move(cleanup), task = std::move(task)](EngineHost& host) mutable {
    if (task) task(host, cleanup);
  };
  const bool posted = post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, std::move(run));
  if (!posted && context && context->failure) context->failure(kTabAdoptionCleanupRejectedText);
}

}  // namespace nomvel::engine
