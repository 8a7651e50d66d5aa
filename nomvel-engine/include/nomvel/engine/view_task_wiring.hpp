#pragma once
// The tab view tasks as the running engine reaches them: the engine port's create, navigate, back, forward,
// history, DevTools, close and warm-spare operations routed to their task bodies over the host's own tables, and
// the neighbours those bodies call, over the real content-view construction. The host runs these bodies for every
// port task; operations they do not take go on to the bodies they were given for the rest.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/first_paint_task.hpp"
#include "nomvel/engine/fullscreen_element_task.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/tab_suspension.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/presentation_targets.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_gates.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}
namespace nomvel::webview_host {
class HostWindowsScope;
}

namespace nomvel::engine {

class EngineHost;
class StagePlacement;

// The engine host's tables of its tab views: the profiles' content policies, the views as reload and history reach
// them, and the view tasks' own tables over both.
struct HostViewTables {
  ContentPolicyHost content_policy;
  ReportHost reports;
  ViewTaskHost tasks;
  // The hidden view browsing data is cleared through when no tab of the profile is open.
  std::optional<BrowsingDataView> browsing_data_view;
  // The content blocker's part of the tab views, and the profiles' site style sets.
  RequestBlockingHost request_blocking;
  ContentStyleHost content_styles;
  ScriptletHost scriptlets;
  // The tab views' icon link and media watches, their scripts evaluated over each view's DevTools protocol.
  PageWatchHost page_watches{{}, &page_watch_scripts};
  DevToolsPageWatches page_watch_scripts{page_watches};
  // The hidden tabs the shell offered for suspension, their probes, refusals and retries.
  TabSuspensions suspensions;
};

// A focus round's hold on the tab views. The sites it shuts replace the list every tab's navigation handler asks
// before a page is requested: a listed site and its subdomains are refused there (the shell hears view event 50
// with the address) and never reach the network. The shell leaves the sites it lets through for a while out of the
// list, so the list has no exceptions of its own; an empty list shuts nothing.
void set_focus_shut_sites(EngineHost& host, std::vector<std::string> sites);
// Covers a tab (its page is hidden in its window, whatever the window's layout says) or lifts the cover (the tab is
// placed again by that layout). A cover given before the tab's view is built or settled holds once it is.
void cover_tab_view(EngineHost& host, ViewKey view, bool covered);
// The shell's suspendable tabs under their list's generation: each view is taken only while it still lives under
// the registration it was listed with; a list naming one that ended is dropped whole.
void apply_suspension_candidates_task(EngineHost& host, const std::vector<SuspendableView>& views,
                                      std::uint64_t generation);

// Binds the content tables' neighbours to the host: their tasks are posted to the thread's host, the scriptlet
// settlements report to its content policies, its drift events go out through the views' own targets, a new
// view's wait for its program serves the bound window system's loop, and style answers go to their handlers.
void bind_content_tables(EngineHost& host);

// What a create request's options record may carry beyond the port's arguments: the profile's persistence class,
// the browser window the tab opens in and the construction options. A request without one is for a persistent
// profile, in no window.
struct ViewCreateOptions {
  ProfileStorageKind storage;
  std::optional<std::uint64_t> window;
  std::array<std::uint8_t, 32> construction{};
};

// The placement record of a window's content layout: the pane of each view the layout names, in the layout's
// order, in the window's client coordinates (DIPs), and the split tree and content frame the panes were laid out
// from, which the window's stage lays its views out by. A tree may hold views the panes leave out: they stay hidden
// in their place. Without a tree a layout names at most one pane, which is then the frame.
struct ContentLayoutPanes {
  std::vector<core::SplitRect> panes;
  std::optional<core::SplitTree> tree;
  std::optional<core::SplitRect> frame;
};

// The sidebar card's geometry a chrome stacking call carries, in the browser window's DIPs: its left and vertical
// insets, its width and the height the shell gives it.
struct SidebarCardGeometry {
  double left_inset = 0;
  double vertical_inset = 0;
  double width = 0;
  double height = 0;
};

// The views a window's content layout names, in the layout's order (where they go is the stage's).
using WindowLayout = std::vector<ViewKey>;

// Which browser window a settled view goes into, shown or hidden. The window's stage lays the view out (by the
// window's content layout, or over its client area before the first) and shows or hides it; the placer only brings
// it into the window.
struct TabPlacement {
  platform::win32::HWND window = platform::win32::kNoWindow;
  bool shown = true;
};

// How a settled view is brought into a browser window: moved out of the parking window into the placement's
// window, where the window's stage places it. False when it could not be moved there.
using ViewPlacer = std::function<bool(TaskView& view, const TabPlacement& placement)>;

// Where the tab views are presented: the browser windows registered as targets (by the window numbers the create
// requests carry), the latest content layout of each window (the views it shows), the views whose first load
// settled, the views shown in a window, and the placer that shows them. Until a window's first layout its settled
// views fill it; afterwards only the views its layout names are shown, where its stage lays them out. The security
// gates' records of the views (`gates`) sit beside them: a committed document is published through them, and a
// reveal the shell acknowledges is applied through them.
struct ViewPresentation {
  PresentationTargets targets;
  std::unordered_map<std::uint64_t, WindowLayout> layouts;
  // A window's newest layout while a view it names is still being built; applied once none is.
  std::unordered_map<std::uint64_t, WindowLayout> pending_layouts;
  ViewKeySet settled;
  ViewKeySet presented;
  // The views whose first load is over: a document of theirs committed and settled.
  ViewKeySet loaded;
  ViewPlacer place;
  // The registered browser windows' stages by window handle (made where the thread's stage calls are bound): the
  // tab views of a window are placed on its stage, which lays them out by the window's content layout and shows
  // them, with their paint covers and fullscreen transitions.
  StageMap stages;
  // The stage layout of a window's pending layout, applied with it.
  std::unordered_map<std::uint64_t, WindowContentLayout> pending_stage_layouts;
  ViewGateHost gates;
  // Which of the views holds a page in fullscreen, as their fullscreen reports left it. Shared with the reports'
  // tasks, which may outlive the presentation's owner.
  std::shared_ptr<HostFullscreenState> fullscreen = std::make_shared<HostFullscreenState>();
  // What each view's first paint left: whether it had one, and its cover.
  FirstPaintTable first_paints;
  // The warm spare asked for while a tab of its profile waited for its first paint or behind its paint cover.
  std::optional<ProfileIdentity> deferred_spare;
  // A look again at the deferred spare is armed for when a cover may have gone.
  bool spare_recheck_armed = false;
};

// The view tasks' neighbours in the engine host. Views are built through the reservation bracket over `builder`,
// as children of `parking_window` (the views stay hidden until presentation places them); a built view is entered
// into the host's view table and report table, and leaves both when it is retired, its native objects and account
// going with it. Where a placer is given, a view's navigation and title changes are observed, and once its first
// load settled it is presented in its browser window when that window is registered; it stays parked otherwise.
class HostViewTaskServices final : public ViewTaskServices {
 public:
  HostViewTaskServices(EngineHost& host, ContentViewBuilder& builder, platform::win32::HWND parking_window,
                       std::shared_ptr<ViewPresentation> presentation = {},
                       std::shared_ptr<NavigationTaskBodies> navigation = {});
  EngineHost& host() const { return host_; }

  void drain_completed_constructions() override;
  std::optional<ConstructedView> build_view(ViewConstructionRequest request) override;
  // A profile running a browser of its own (a captured environment or native records) has a record, whose
  // extensions are its shared set of running ones.
  std::optional<ViewTargetProfile> native_profile_of(const ViewKey& profile) override;
  // No profile has a scriptlet program yet, so there is nothing to install.
  bool replace_scriptlet_program(TaskView& view, const ViewKey& profile) override;
  std::expected<void, std::string> navigate_prepared_view(TaskView& view, const std::string& url) override;
  bool catch_up_routing_state(const ViewKey& view, TaskView& entry) override;
  // A tab's view leaves its browser window for the parking window; a failure is reported and refuses the retirement.
  bool release_native_parent(const ViewKey& view, TaskView& entry) override;
  // A closed tab that downloads still come from leaves every table but keeps its view, parked in the download
  // manager until they settle; any other view is dropped.
  void retire_closing_view(const ViewKey& view, TaskView entry) override;
  // The presentation gate's stand-in: a view that still sends events is re-armed; its content source passes when
  // the committed document is a page a view may show ("about:blank", public web or an extension page).
  bool rearm_presentation_gate(const ViewKey& view, TaskView& entry) override;
  bool enforce_content_source_policy(const ViewKey& view, TaskView& entry, std::uint64_t navigation) override;
  void apply_committed_presentation(const ViewKey& view, TaskView& entry) override;
  // Only a spare the web-view layer built (its record holds the hosted view) moves, hidden as it waited.
  bool bring_spare_into_window(TaskView& spare, std::uint64_t window) override;
  void place_settled_view(const ViewKey& view, TaskView& entry) override;
  // A window's layout that waited for this view's build is applied now, unless another build still holds it.
  void view_build_ended(const ViewKey& view) override;

 private:
  EngineHost& host_;
  ContentViewBuilder& builder_;
  platform::win32::HWND parking_window_;
  std::shared_ptr<ViewPresentation> presentation_;
  std::shared_ptr<NavigationTaskBodies> navigation_;
};

// The port task bodies of the tab views: operations 2 and 36 (mute), 14 (browsing data), 16 and 17 (create), 18
// (moving a tab's view into another registered browser window, answered with the move's outcome), 19 (navigate), 20
// (the shell's acknowledgement that the chrome shows the tab of a committed document: the settled view is placed
// again by its window's latest layout, and a placement that fails closes it), 23 (stop loading), 24 and 25 (back,
// forward), 26 (history), 29 (close), 30 (a window's content layout: its settled views on its stage), 35 (zoom),
// 48 (giving up what a tab's password capture holds),
// 39 (media control), 40 (find in page), 56 (print), 57 (DevTools), 62 (warm spare), 83 (ending a page that stopped
// responding), 92 (a profile erasure: its agent contexts, then `erase_profile_on_host`) and 93 (the native clean-up
// at shutdown: `run_host_shutdown_task`).
// The first task a host runs binds the host's view tables to its neighbours. Every other operation goes to `others` (none: it is not carried out). A view's first
// completed load settles it (`settle_first_load`), which presents it through `place` (none: views stay parked).
// Where views are presented, the first task also gives the host's reports their neighbours: a view's title, its
// committed URL and its history flags then go to the shell with the flag of the view's registration.
struct DiscardProbes;

class ViewPortTaskBodies final : public PortTaskBodies {
 public:
  ViewPortTaskBodies(std::shared_ptr<ContentViewBuilder> builder, platform::win32::HWND parking_window,
                     std::shared_ptr<PortTaskBodies> others = {}, ViewPlacer place = {});
  void run_port_task(EngineHost& host, PortTask& task) override;
  bool performs(std::uint8_t operation) const override;
  // The host's agent tasks, whose agent views this builder makes in the parking window.
  void bind_agent_tasks(EngineHost& host) override;
  // The host's Work resources, whose views this builder makes in the parking window too.
  void bind_work_resources(EngineHost& host) override;
  // Whether the bodies carry the operation out themselves.
  static bool routes(std::uint8_t operation);
  // UI thread: the browser window that tabs of window number `id` are presented in (the target answers: 5 done, 1
  // refused), with its stage where the thread's stage calls are bound.
  std::uint8_t register_window(std::uint64_t id, platform::win32::HWND window);
  // UI thread: the browser window of number `id` is no longer a place for tabs; its latest layout and its stage go
  // with it (5 done, also for an id never registered; 4 while a tab view is still
  // presented there, and nothing changes).
  std::uint8_t unregister_window(std::uint64_t id);
  // Whether the view was presented in a browser window.
  bool presented(const ViewKey& view) const;
  // Whether the view's committed page has had its first paint.
  bool first_painted(const ViewKey& view) const;
  // The stage of the browser window of number `window`, while it is registered and has one.
  StageRef stage_of_window(std::uint64_t window) const;
  // The desktop's applications by scheme, which the views' refused navigations are offered to.
  void set_scheme_applications(std::shared_ptr<SchemeApplications> applications) {
    scheme_applications_ = std::move(applications);
  }
  // What operation 93's teardown is given beyond the host (its worker's start and clock).
  void set_shutdown_services(HostShutdownServices services) { shutdown_services_ = std::move(services); }
  // The window services the host's views are built with from the first task on: their pages' new-window and
  // close requests are answered through them. Without them a page opens no window and cannot close its own.
  void set_window_services(std::shared_ptr<NewWindowServices> services) { window_services_ = std::move(services); }
  // The page's automatic picture-in-picture decision that operation 85 hands a tab's leave or return to; without
  // one the operation does nothing.
  void set_automatic_pip_decider(AutomaticPipDecider decide) { automatic_pip_ = std::move(decide); }

 private:
  ViewTaskHost& bound_tables(EngineHost& host);
  void run_task_body(EngineHost& host, PortTask& task);

  std::shared_ptr<ContentViewBuilder> builder_;
  platform::win32::HWND parking_window_;
  std::shared_ptr<PortTaskBodies> others_;
  std::shared_ptr<ViewPresentation> presentation_;
  std::shared_ptr<NavigationTaskBodies> navigation_;
  std::unique_ptr<HostViewTaskServices> services_;
  std::unique_ptr<ViewReportServices> report_services_;
  std::unique_ptr<ViewGateServices> gate_services_;
  HostShutdownServices shutdown_services_;
  std::shared_ptr<SchemeApplications> scheme_applications_;
  std::shared_ptr<NewWindowServices> window_services_;
  // The tabs' discard probing, made at the first discard request.
  std::shared_ptr<DiscardProbes> discards_;
  AutomaticPipDecider automatic_pip_;
};

// A hidden top-level window of the bound host window system for views no browser window holds; none when it could
// not be made.
platform::win32::HWND create_view_parking_window();

// Retires the warm spare and every tab view of the host with the views' own tables (the final teardown's views).
void retire_host_views(EngineHost& host);
// Ends the host's extension runtimes, Work resources, cookie transfers and agent contexts (`end_host_native_work`),
// then retires the warm spare and every tab view of the host, drops the profiles' browsers and ends the host
// (`tear_down_engine_host`): the host takes no more work, and no browser it started is held past it.
void retire_views_and_tear_down(EngineHost& host);
// The program's end on the UI thread: the closing task of the calling thread's host that does the above. False when
// the host had closed already or none is installed here.
bool take_down_engine_host();

// What the program builds its content views with on the UI thread: the window system bound as the web-view layer's
// and as the thread's stage calls (with the stage's placement applier) for the support's life (the views' handlers
// ask them which window is in front), the parking window in it, and the builder over the loader (which must outlive
// it); with `browser_extensions` persistent profiles' browsers allow extensions.
class ContentViewSupport {
 public:
  // `ui` is the UI thread's loop, through which the desktop's scheme lookups answer.
  // `dark_mode` answers whether a browser window shows the dark theme (its stage's covers and indicator follow it);
  // without it every window counts as dark.
  ContentViewSupport(platform::win32::WindowSystem& windows, platform::webview2::Loader& loader,
                     bool browser_extensions = false, SharedMainLoopDispatcher ui = {},
                     StageWindows::DarkModeReader dark_mode = {});
  ~ContentViewSupport();
  ContentViewSupport(const ContentViewSupport&) = delete;
  ContentViewSupport& operator=(const ContentViewSupport&) = delete;

  platform::win32::HWND parking_window() const { return parking_window_; }
  const std::shared_ptr<ContentViewBuilder>& builder() const { return builder_; }
  // The port task bodies over this support's builder and parking window.
  std::shared_ptr<ViewPortTaskBodies> port_task_bodies(std::shared_ptr<PortTaskBodies> others = {}) const;

 private:
  std::unique_ptr<webview_host::HostWindowsScope> scope_;
  std::unique_ptr<StageWindows> stage_windows_;
  std::unique_ptr<StageWindowsBinding> stage_binding_;
  std::unique_ptr<StagePlacement> placement_;
  std::unique_ptr<PlacementApplierBinding> placement_binding_;
  std::shared_ptr<ContentViewBuilder> builder_;
  platform::win32::HWND parking_window_ = platform::win32::kNoWindow;
  std::shared_ptr<SchemeApplications> scheme_applications_;
};

}  // namespace nomvel::engine
