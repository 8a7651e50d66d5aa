// Views a page opens, their offer to the shell and the profiles' popup allow-lists.

#include "nomvel/engine/new_window_views.hpp"

#include <atomic>
#include <optional>
#include <unordered_set>
#include <utility>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/webview_operations.hpp"

namespace nomvel::engine {

namespace new_window_views {

using DeferredRequest = webview_host::DeferredNewWindowRequest;

BorrowCell<ViewKeyMap<std::unordered_set<std::string>>>& popup_lists() {
  thread_local BorrowCell<ViewKeyMap<std::unordered_set<std::string>>> lists;
  return lists;
}

// The view a page opened, as long as the table holds it for the registration it was built under.
TaskView* offered_view(EngineHost& host, const ViewKey& view, const ViewLiveFlag& registration) {
  ViewTaskHost& tables = host.view_tasks();
  const auto found = tables.views.find(view);
  if (found == tables.views.end() || !found->second.target_cell || !found->second.target_cell->names(registration)) {
    return nullptr;
  }
  return &found->second;
}

// The shell adopted the tab: the page's window opens in the new view, which loads the request's address.
void answer_adopted(EngineHost& host, const ViewKey& view, const ViewLiveFlag& registration,
                    std::shared_ptr<DeferredRequest> request) {
  TaskView* entry = offered_view(host, view, registration);
  // A view closed before the answer came leaves the request to be refused as it goes.
  if (entry == nullptr || !entry->native.web_view || !request) return;
  webview_host::resolve_new_window_request(std::move(*request), webview_host::NewWindowUseView{entry->native.web_view});
}

// The shell let the offer go: the view goes with its registration, and the page's request is refused.
void withdraw_offer(EngineHost& host, const ViewKey& view, const ViewLiveFlag& registration) {
  if (offered_view(host, view, registration) != nullptr) {
    ViewTaskHost& tables = host.view_tasks();
    tables.create_tokens.erase(view);
    static_cast<void>(retire_task_view(tables, view));
  }
  if (const auto& registry = host.wiring().registry) remove_view_if_same(*registry, view, registration);
}

// The offer of event 45, shared by every copy of its reply handle. The page's request waits in it for the shell's
// answer; it is only ever touched on the UI thread, to which the answer, or the drop of the last handle on any
// thread, goes back through the main loop.
class OpenedViewOffer {
 public:
  OpenedViewOffer(std::shared_ptr<MainLoopDispatcher> loop, ViewKey view, ViewLiveFlag registration,
                  std::shared_ptr<DeferredRequest> request)
      : loop_(std::move(loop)), view_(view), registration_(std::move(registration)), request_(std::move(request)) {}
  OpenedViewOffer(const OpenedViewOffer&) = delete;
  OpenedViewOffer& operator=(const OpenedViewOffer&) = delete;
  ~OpenedViewOffer() {
    if (!answered_.exchange(true)) hand_back(false);
  }

  void adopt() {
    if (!answered_.exchange(true)) hand_back(true);
  }

 private:
  void hand_back(bool adopted) {
    if (!loop_) return;
    static_cast<void>(loop_->run_on_main_loop(
        [adopted, view = view_, registration = registration_, request = std::move(request_)]() mutable {
          static_cast<void>(post_to_engine_host(
              HostTaskClass::Ordinary, std::nullopt,
              [adopted, view, registration, request = std::move(request)](EngineHost& host) mutable {
                if (adopted) return answer_adopted(host, view, registration, std::move(request));
                withdraw_offer(host, view, registration);
              }));
        }));
  }

  std::shared_ptr<MainLoopDispatcher> loop_;
  ViewKey view_;
  ViewLiveFlag registration_;
  std::shared_ptr<DeferredRequest> request_;
  std::atomic<bool> answered_{false};
};

// Only a tab the person sees opens windows. Its browser window being the foreground window cannot be asked here:
// the browser shows the page's popup as a window of its own, which takes the activation, before the request
// reaches the view; a tab that is not shown in its window (a background tab, a parked view) is hidden.
bool opener_shown(const ViewHandlerState& opener) {
  const auto controller = opener.controller.lock();
  if (!controller) return false;
  const auto visible = controller->get_IsVisible();
  return visible && *visible;
}

// The opener's storage class as the host recorded it when its view was built.
ProfileStorageKind storage_of(const ViewConstructionTables& tables, const ViewKey& profile) {
  const auto known = tables.persistence.find(profile);
  const bool is_private = known != tables.persistence.end() && known->second;
  return ProfileStorageKind{static_cast<std::uint8_t>(is_private ? 2 : 1), 0};
}

}  // namespace new_window_views

std::uint8_t create_page_window_view(EngineHost& host, std::shared_ptr<MainLoopDispatcher> loop,
                                     PageWindowRequest request) {
  using namespace new_window_views;
  ViewTaskHost& tables = host.view_tasks();
  const SharedViewRegistry& registry = host.wiring().registry;
  if (tables.services == nullptr || tables.tables == nullptr || !registry || !request.request) {
    return kPageWindowRefused;
  }
  // 1: the opener is a live tab of this host, known by its registration and profile.
  const auto opener = tables.views.find(request.opener);
  const auto token = tables.create_tokens.find(request.opener);
  const auto profile = tables.view_profiles.find(request.opener);
  if (opener == tables.views.end() || token == tables.create_tokens.end() || profile == tables.view_profiles.end() ||
      !flag_reads_live(token->second) || !opener->second.target_cell ||
      !opener->second.target_cell->names(token->second) || !opener->second.events ||
      !view_event_target(*opener->second.events)) {
    return kPageWindowRefused;
  }
  const ViewLiveFlag opener_registration = token->second;
  const ViewKey profile_key = profile->second;
  const SharedViewCell opener_cell = opener->second.native.cell;
  const SharedViewEventTarget opener_events = opener->second.events;
  // 2, 3: a fresh id, registered beside the opener in its profile.
  const ViewKey view = key_of(core::new_ulid());
  const auto registration = register_sibling_view(*registry, request.opener, opener_registration, view, profile_key);
  if (!registration) return kPageWindowRefused;
  const auto unregister = [&] { remove_view_if_same(*registry, view, *registration); };
  // 6: in the opener's browser window.
  std::optional<std::uint64_t> window;
  if (const auto found = tables.view_windows.find(request.opener); found != tables.view_windows.end()) {
    window = found->second;
  }
  // 7: built in the opener's profile; the request's own navigation loads its first document.
  auto cell = std::make_shared<ViewTargetCell>();
  static_cast<void>(cell->bind(*registration));
  ViewConstructionRequest construction;
  construction.view = view;
  construction.profile = profile_key;
  construction.storage = storage_of(*tables.tables, profile_key);
  construction.initial_url = request.url;
  construction.mode = ConstructionMode::NewWindowRequest;
  construction.owner = *registration;
  auto native_profile = tables.services->native_profile_of(profile_key);
  construction.target_admits = [cell, native_profile](std::string_view target) {
    return cell->accepts(native_profile ? &*native_profile : nullptr, target);
  };
  // Built hidden in the opener's window, where its first document is decided for the window it will be shown in.
  if (window) tables.view_windows[view] = *window;
  const auto forget_window = [&] { tables.view_windows.erase(view); };
  const ViewBuildMark mark(tables, view);
  auto built = tables.services->build_view(std::move(construction));
  // 8
  if (!built) {
    forget_window();
    cell->close();
    unregister();
    return kPageWindowRefused;
  }
  // 9: kept only while the opener still shows the document that asked and both registrations stand.
  const auto again = tables.views.find(request.opener);
  const bool kept = flag_reads_live(*registration) && flag_reads_live(opener_registration) &&
                    again != tables.views.end() && again->second.native.cell == opener_cell && opener_cell &&
                    view_liveness_epoch(*opener_cell) == request.opener_document &&
                    view_event_target(*opener_events).has_value();
  if (!kept) {
    // 10
    discard_built_view(tables, view, std::move(*built), std::move(cell));
    forget_window();
    unregister();
    return kPageWindowRefused;
  }
  if (!enter_opened_view(tables, view, profile_key, std::move(*built), cell, *registration, window)) {
    forget_window();
    unregister();
    return kPageWindowRefused;
  }
  auto offer = std::make_shared<OpenedViewOffer>(std::move(loop), view, *registration, std::move(request.request));
  ViewReport report = view_report_for(request.opener);
  report.flags[0] = request.flag;
  report.new_item = view_report_for(view).view;
  report.record = EngineRecord::of(OpenedViewReply{[offer] { offer->adopt(); }});
  offer.reset();
  emit_view_event(*opener_events, EngineEvent::of<EngineEventKind::OpenedViewAdoption>(std::move(report)));
  return kPageWindowCreated;
}

bool set_popup_sites(const ViewKey& profile, std::vector<std::string> origins) {
  auto lists = new_window_views::popup_lists().try_borrow_mut();
  if (!lists) return false;
  (*lists)[profile] = std::unordered_set<std::string>(std::make_move_iterator(origins.begin()),
                                                      std::make_move_iterator(origins.end()));
  return true;
}

bool popup_site_listed(const ViewKey& profile, std::string_view origin) {
  const auto lists = new_window_views::popup_lists().try_borrow();
  if (!lists) return false;
  const auto found = lists->find(profile);
  return found != lists->end() && found->second.contains(std::string(origin));
}

bool HostNewWindowServices::popup_allowed(const ViewKey& profile, std::string_view site_origin) {
  return popup_site_listed(profile, site_origin);
}

// No outside handler applications are reached from here: a window for an address that is no page a tab may show
// is refused by the new view's target rule.
bool HostNewWindowServices::route_to_outside_handler(std::string_view) { return false; }

bool HostNewWindowServices::is_browser_or_extension_page(std::string_view) { return false; }

platform::Clock::time_point HostNewWindowServices::now() {
  return clock_ != nullptr ? clock_->now() : NewWindowServices::now();
}

std::uint8_t HostNewWindowServices::open_window_for_request(const ViewHandlerState& opener, std::string_view url,
                                                            platform::webview2::NewWindowRequestedEventArgs& request,
                                                            std::shared_ptr<platform::webview2::Deferral>& deferral) {
  const auto document = opener.cell ? view_liveness_epoch(*opener.cell) : std::nullopt;
  if (!opener.target || !view_event_target(*opener.target) || !document || !new_window_views::opener_shown(opener)) {
    return kNewWindowHandled;
  }
  PageWindowRequest page;
  page.opener = opener.view_key;
  page.opener_document = *document;
  page.url = std::string(url);
  page.request = std::make_shared<webview_host::DeferredNewWindowRequest>(
      std::static_pointer_cast<platform::webview2::NewWindowRequestedEventArgs>(request.shared_from_this()),
      std::move(deferral));
  // Settled at once when the host is free; a task queued behind a running one answers the page itself.
  auto outcome = std::make_shared<std::optional<std::uint8_t>>();
  const bool posted = post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt, [loop = loop_, page = std::move(page), outcome](EngineHost& host) mutable {
        *outcome = create_page_window_view(host, loop, std::move(page));
      });
  if (!posted) return kNewWindowHandled;
  return outcome->value_or(kPageWindowCreated);
}

}  // namespace nomvel::engine
