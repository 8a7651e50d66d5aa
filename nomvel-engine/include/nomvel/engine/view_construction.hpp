#pragma once
// The one road by which a content view (a tab, the warm spare, or a view for another page's new-window request)
// comes into being on the UI thread. `reserve_view_construction` brackets the construction with accounts of the
// reservation ledger and settles the clean-up incidents the web-view layer recorded; the construction itself is
// handed to `ViewConstructionServices::construct_content_view`. The host tables here decide which profiles may
// build at all: the persistence registry, the construction debt, the block sets and the process-group ceiling.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/user_content_views.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_hardening.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {
class ContextMenuRequestedEventArgs;
class Controller;
class Deferral;
class Environment;
class Loader;
class NewWindowRequestedEventArgs;
class PermissionRequestedEventArgs;
class WebView;
}

namespace nomvel::webview_host {
struct NewWindowRequest;
}

namespace nomvel::platform {
class FileSystem;
}

namespace nomvel::core {
struct WebView2Platform;
}

namespace nomvel::base {
template <class T>
class PoisonableLock;
}

namespace nomvel::engine {

class BasicAuthPrompts;
class ProfileErasure;
class DownloadIntakeHost;
class NewWindowServices;
class SchemeApplications;
struct RunningExtensionIds;
struct ContentNavigationContext;
struct RequestBlockingHost;
struct ViewContentPolicy;
struct NavigationNotes;
struct SharedWorkBlockList;
struct ViewEventTarget;
struct ViewHandlerState;
struct ViewObserverTargets;
struct ViewZoomRecord;
struct AudioRegistration;
class FaviconRegistration;

inline constexpr std::size_t kPersistenceRegistryCapacity = 64;
inline constexpr std::size_t kProcessGroupCeiling = 8;
// The order of view keys in which a profile's views are retired.
inline bool view_key_before(ViewKey a, ViewKey b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// With more outstanding teardown debts than this across all profiles, the next one tears the host down instead.
inline constexpr std::size_t kOutstandingConstructionLimit = 7;

inline constexpr std::string_view kReservationInvariantLine = "view-create: native reservation accounting invariant";
inline constexpr std::string_view kReservationRefusedPrefix = "view-create: native reservation refused: ";
inline constexpr std::string_view kPriorAccountingFailureLine = "view-create: prior resource accounting failure";
inline constexpr std::string_view kTransferRejectedPrefix = "engine: rejected constructed native-resource transfer: ";
inline constexpr std::string_view kProcessGroupCeilingLine =
    "engine: WebView2 native profile process-group ceiling (8) reached";
inline constexpr std::string_view kPersistenceMismatchLine =
    "privacy: rejected profile persistence-class mismatch or capacity";
inline constexpr std::string_view kProfileDataPrefix = "engine: cannot secure profile data directory: ";
inline constexpr std::string_view kDataRootChangedText = "engine data root changed after startup";
inline constexpr std::string_view kNotOwnedDirectoryText = "profile data path is not an owned directory";
inline constexpr std::string_view kEscapedRootText = "profile data escaped its owned root";
inline constexpr std::string_view kBootstrapRefusedPrefix = "extensions: profile startup refused: ";
inline constexpr std::string_view kConcurrentDebtLine = "engine: concurrent WebView2 construction debt for one profile";
inline constexpr std::string_view kHookNotOnceLine =
    "engine: WebView2 environment construction hook was not exactly once";
inline constexpr std::string_view kNoObligationLine = "engine: WebView2 construction exposed no environment obligation";
inline constexpr std::string_view kProvenancePrefix = "engine: cannot retain early WebView2 process obligation: ";
inline constexpr std::string_view kBuildFailedPrefix = "engine: build_view failed: ";
inline constexpr std::string_view kControllerProcessPrefix = "engine: cannot cross-check WebView2 controller process: ";
inline constexpr std::string_view kControllerMismatchLine =
    "engine: controller process did not match its captured environment";
inline constexpr std::string_view kNoEpochLine = "engine: could not establish initial navigation epoch";
inline constexpr std::string_view kInitialNavigationPrefix = "engine: initial navigation failed: ";
inline constexpr std::string_view kAttestationPrefix = "security: content WebView2 environment attestation failed: ";
inline constexpr std::string_view kEnvironmentDisappearedText =
    "captured WebView2 environment disappeared before attestation";
inline constexpr std::string_view kHardeningPrefix = "security: content WebView2 controller hardening failed: ";
inline constexpr std::string_view kSignInRoutingPrefix = "security: content WebView2 sign-in routing failed: ";
inline constexpr std::string_view kAppLinkRoutingPrefix = "security: content WebView2 app-link routing failed: ";
inline constexpr std::string_view kCertificateRoutingPrefix = "security: content WebView2 certificate routing failed: ";
inline constexpr std::string_view kProcessFailureHandlerPrefix =
    "engine: required WebView2 process-failure handler failed: ";
inline constexpr std::string_view kZoomRegistrationPrefix = "engine: required zoom registration failed: ";
inline constexpr std::string_view kFullscreenObserverPrefix = "engine: required fullscreen observer failed: ";
inline constexpr std::string_view kNavigationObserverPrefix = "engine: required native navigation observer failed: ";
inline constexpr std::string_view kViewPolicyInstallationPrefix =
    "content blocker: native view policy installation failed: ";
inline constexpr std::string_view kDownloadIntakePrefix = "engine: download intake registration failed: ";
inline constexpr std::string_view kUserDataProjectionPrefix = "engine: native user-data path projection refused: ";
inline constexpr std::string_view kPrivateStartRefusedPrefix =
    "privacy: a private WebView2 browser was not started, since its data could be cleared while it runs: ";
inline constexpr std::string_view kPrivateStartUnrecordedPrefix =
    "privacy: a private WebView2 browser starts unexpected, so its data waits for a reboot after an unclean quit: ";

// A profile's storage: persistent (code 1) or private (code 2 with a zero flag word; any other word is persistent).
struct ProfileStorageKind {
  std::uint8_t class_code = 1;
  std::uint64_t flag_word = 0;
  bool is_private() const { return class_code == 2 && flag_word == 0; }
};

enum class ConstructionMode : std::uint8_t { NewWindowRequest = 0, Events = 1, Spare = 2 };

// A view's initial placement in its target window, in logical units.
using ViewBounds = core::SplitRect;
// The bounds a create request's 32 option bytes carry: four 64-bit floating-point values (x, y, width, height) in
// the machine's byte order, as the caller wrote them. None when they are all zero (the view fills its target), or
// when a value is not finite or the size is not positive.
std::optional<ViewBounds> view_bounds_of_options(const std::array<std::uint8_t, 32>& options);
std::array<std::uint8_t, 32> view_bounds_options(const ViewBounds& bounds);

struct AgentSupervisorContext;
struct ConstructedView;

// What a construction knows of its view from the start: whether it is the warm spare and whether its refusals are
// told as view-gone events. Made with the view and kept by it.
struct ConstructionStateCell {
  bool spare = false;
  bool events = false;
};

struct ViewConstructionRequest {
  ViewKey view;
  ViewKey profile;
  ProfileStorageKind storage;
  std::string initial_url;
  ConstructionMode mode = ConstructionMode::Events;
  // Where the view is first placed in its target window; none fills the window.
  std::optional<ViewBounds> bounds;
  // The view's target admission: whether its target still accepts the URL. Stands in for the owner record with the
  // profile's running extensions until those records exist; none admits every URL.
  std::function<bool(std::string_view url)> target_admits;
  // A new-window request's two WebView2 objects (the request and its deferral), released in order at the end.
  std::array<std::shared_ptr<void>, 2> new_window_objects{};
  // The window of the view's presentation target, the parent of the new view; a target that is no window makes the
  // build fail.
  platform::win32::HWND target_window = platform::win32::kNoWindow;
  // The live flag the event router knows the requesting registration by: the view's events travel with it. None
  // (the spare, which no registration owns yet): with the view's own flag.
  ViewLiveFlag owner{};
  // Runs on the built view right before its first navigation (what must be in place for the first document).
  std::function<void(ConstructedView& view)> before_navigation{};
  // The account the finished view is kept in; none: by its mode (the warm spare's for `Spare`, a tab's otherwise).
  // A hidden view of the engine's own is built as quietly as the spare, without taking the one spare account.
  std::optional<ReservationClass> account{};
  // The profile's shared set of running extension ids, whose pages the view's navigation handler loads in place.
  // `reserve_view_construction` puts the profile's own set here (none without the host's extension runtime), so
  // that every view of the profile shares one set, whatever the caller passed.
  std::shared_ptr<RunningExtensionIds> running_extensions{};
};

// The host's sink as a view's event target emits through it once a registration owns the view: every event goes
// with `owner`, whatever flag the target hands it.
EngineEventSink registration_event_sink(EngineEventSink events, ViewLiveFlag owner);

// What construction registered on a built view, each with its removal; dropping the record removes them, the latest
// first (the view may be closed already, so the answers are ignored).
class ViewRegistrations {
 public:
  ViewRegistrations() = default;
  ViewRegistrations(ViewRegistrations&& other) noexcept : removals_(std::exchange(other.removals_, {})) {}
  ViewRegistrations& operator=(ViewRegistrations&& other) noexcept;
  ViewRegistrations(const ViewRegistrations&) = delete;
  ViewRegistrations& operator=(const ViewRegistrations&) = delete;
  ~ViewRegistrations() { remove_all(); }
  void add(std::function<void()> removal) { removals_.push_back(std::move(removal)); }
  std::size_t size() const { return removals_.size(); }

 private:
  void remove_all();
  std::vector<std::function<void()>> removals_;
};

// A finished content view. Dropping it releases every WebView2 object it holds and gives its account back.
struct ConstructedView {
  ViewKey view;
  ViewKey profile;
  SharedViewCell cell;
  // The web-view layer's own record of the view (its container window); dropping it closes the controller and
  // destroys the container, after every registration below is removed.
  std::shared_ptr<void> host_record;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  // The view's event target (its live flag set) and the state its handlers share.
  std::shared_ptr<ViewEventTarget> target;
  std::shared_ptr<ViewHandlerState> handler_state;
  // The view's zoom, starting at 1.0.
  std::shared_ptr<ViewZoomRecord> zoom;
  // The view's sign-in prompts, which its sign-in routing holds weakly.
  std::shared_ptr<BasicAuthPrompts> sign_in;
  // What its key handler turns a bound key into the page's command with: the view and the target it reports to.
  std::shared_ptr<ViewKeyHandlerState> keys;
  // The key its download intake gives the downloads the view starts.
  std::shared_ptr<ViewKey> download_key;
  // What the view's navigation handler decides each navigation by (its page state carries the navigation mode).
  std::shared_ptr<ContentNavigationContext> navigation;
  // The view's content policy record, starting at its first URL: the one the content blocker decides the view's
  // requests by, whose listener tells of each change of the pause.
  std::shared_ptr<ViewContentPolicy> content_policy;
  // What the document-request watch noted of the view's top-level documents; none when the watch could not be
  // installed (the view goes on without it).
  std::shared_ptr<base::PoisonableLock<NavigationNotes>> document_notes;
  // The hardened controller's handler registrations; removed when the view is dropped.
  std::optional<ViewHardening> hardening;
  // The user content registered with the view for its documents; none before it was given any.
  std::shared_ptr<ViewUserContent> user_content;
  std::shared_ptr<const ConstructionStateCell> construction_state;
  // The agent supervisor's context record of a persistent profile's view; none for a private profile's. It is the
  // view's, not its key's: a spare a tab adopts keeps its record.
  std::shared_ptr<AgentSupervisorContext> supervisor;
  // The view's registration of its profile's scriptlet program, in place before anything loads in the view.
  SharedScriptletRegistration scriptlets = std::make_shared<BorrowCell<ScriptletRegistration>>();
  // Where the observers registered at construction report: filled in by the tab that takes the view.
  std::shared_ptr<ViewObserverTargets> observers;
  // The view's sound observers with its mute wish, and its icon observer; none where they were refused.
  std::shared_ptr<AudioRegistration> audio;
  std::shared_ptr<FaviconRegistration> favicon;
  // The routings, the document-request watch and the required observers; removed when the view is dropped.
  ViewRegistrations registrations;
  HeldReservation reservation;
};

// A construction's refusal: its lines are written; `silent` when no view-gone event is owed for it (the target
// stopped admitting the URL, or a new-window view could not record its location).
struct ConstructionRefused {
  bool silent = false;
};

// A WebView2 construction clean-up incident of the web-view layer: a construction whose watchdog fired or whose
// native clean-up is still owed, kept alive here until the host settles it.
struct CleanupIncident {
  std::uint64_t id = 0;
  std::shared_ptr<void> retained;
  // Whether the incident's container window still carries its identity; none for an incident without a window of
  // its own, which cannot lose it.
  std::function<bool()> container_held{};
};

// A clean-up debt accepted into the host, with its teardown-debt account when it got one. `settled` is false when
// the account could not be moved into the teardown-debt class: its native resources are then unaccounted.
struct PendingTeardown {
  ViewKey profile;
  CleanupIncident incident;
  HeldReservation reservation;
  bool settled = true;
};

// A quarantined profile's list of retired views holds at most this many keys; past it the list starts again.
inline constexpr std::size_t kRetiredViewListLimit = 1024;

class BrowserExitRecord;

// An environment the construction's hook took, with the browser process that serves it: the profile's browser
// record (the process held open by its identity), its exit observer and its runtime-version observer.
struct CapturedEnvironment {
  std::shared_ptr<platform::webview2::Environment> environment;
  platform::ProcessIdentity browser;
  // The profile's generation when the environment was captured (`native_generations`).
  std::uint64_t generation = 0;
  // The browser held open: signalled once that exact process has ended. None while the record is incomplete.
  std::shared_ptr<const platform::ProcessHandle> process{};
  // The exit observer: its shared record (pending, exited, invalid), its generation, the process it watches and
  // its handler's registration.
  std::shared_ptr<BrowserExitRecord> exit_record{};
  std::uint64_t observer_generation = 0;
  std::uint32_t watched_process = 0;
  platform::webview2::EventToken exit_token{};
  // The registration of the environment's new-runtime-version event; none when it could not be made.
  std::optional<platform::webview2::EventToken> version_observer{};
};

// The host's account of profile erasures: how many began and how many ended. A counter that reaches its maximum
// closes the record for good, since the account can no longer tell whether every erasure ended; the host's final
// teardown counts native content as gone only over an open record with nothing outstanding.
struct ErasureBookkeeping {
  std::uint16_t begun = 0;
  std::uint16_t ended = 0;
  bool closed = false;

  void begin();
  void end();
  bool settled() const { return !closed && begun == ended; }
};

// The options a profile's browser is started with. They are settled by the profile's first construction and kept for
// every later one: a browser serving a data folder refuses a second environment for it with other options, so a
// profile whose views asked with differing options would lose its later views.
struct ProfileEnvironmentOptions {
  // The browser runs with extensions allowed, so that the profile's extensions reach its tabs.
  bool browser_extensions = false;
  friend bool operator==(const ProfileEnvironmentOptions&, const ProfileEnvironmentOptions&) = default;
};

// The host tables view construction reads and writes.
// A profile's browser started ahead of its first view; `environment` is set once the browser answered.
struct PrestartedBrowser {
  ViewKey profile;
  std::shared_ptr<platform::webview2::Environment> environment;
};

struct ViewConstructionTables {
  ViewConstructionTables() = default;
  // Closes the parked views the download manager still keeps, whose accounts are in this ledger: the manager may
  // outlive the tables.
  ~ViewConstructionTables();
  ViewConstructionTables(const ViewConstructionTables&) = delete;
  ViewConstructionTables& operator=(const ViewConstructionTables&) = delete;

  ReservationLedger ledger;
  // Profile id to its private flag.
  std::unordered_map<ViewKey, bool, ViewKeyHash> persistence;
  std::unordered_set<ViewKey, ViewKeyHash> tombstoned;
  // The two further block sets: profiles whose native build failed, and profiles being released.
  std::unordered_set<ViewKey, ViewKeyHash> failed_builds;
  std::unordered_set<ViewKey, ViewKeyHash> releasing;
  std::unordered_map<ViewKey, std::uint32_t, ViewKeyHash> holds;
  // Profiles between builder hand-off and browser-process provenance capture.
  std::unordered_set<ViewKey, ViewKeyHash> construction_debt;
  // Per profile, how many records of the host's native tables (views, environments, agent and extension contexts)
  // it holds; a profile with none is absent.
  std::unordered_map<ViewKey, std::uint32_t, ViewKeyHash> native_state;
  std::vector<PendingTeardown> pending_teardowns;
  // Profiles that were sent the profile quarantine events (runtime restart, then profile restart): their views were
  // retired when they entered it, and a later debt of theirs retires and sends nothing. Every one is also in
  // `releasing`, the retiring set, until its browser has exited.
  std::unordered_set<ViewKey, ViewKeyHash> quarantined;
  // Per quarantined profile, the views retired for it, sorted, at most `kRetiredViewListLimit`.
  std::unordered_map<ViewKey, std::vector<ViewKey>, ViewKeyHash> retired_views;
  std::unordered_map<ViewKey, CapturedEnvironment, ViewKeyHash> captured_environments;
  // Per profile, the callers waiting for its browser-process provenance (`add_provenance_waiter`); a profile with
  // none is absent.
  std::unordered_map<ViewKey, std::vector<ProvenanceWaiter>, ViewKeyHash> provenance_waiters;
  // The erasure workers still deleting released profiles' folders (finished ones are pruned at each start).
  std::vector<base::Thread> erasure_workers;
  // Per profile, the generation of its native record: counted up each time a new environment is captured for it.
  std::unordered_map<ViewKey, std::uint64_t, ViewKeyHash> native_generations;
  // Per profile, the controller processes that did not match its captured environment.
  std::unordered_map<ViewKey, std::vector<std::uint32_t>, ViewKeyHash> process_mismatches;
  // The two data roots, as their final paths when the host started.
  std::string private_data_root;
  std::string persistent_data_root;
  // The identifier of the private generation the private data root is, whose record lists the browsers started in
  // it; empty when the root is no generation (nothing is recorded then).
  std::string private_generation;
  // What the generation's record and keys are reached through; the system's when none is set.
  const core::WebView2Platform* runtime_platform = nullptr;
  // The host's event sink, which the views' event targets emit through.
  EngineEventSink events;
  // The rest of the engine as the views' window handlers ask it; without it a view's close request is left alone.
  std::shared_ptr<NewWindowServices> new_windows;
  // The person's shortcuts, which every view's key handler runs.
  std::shared_ptr<ShortcutPolicy> shortcuts = std::make_shared<ShortcutPolicy>();
  // The Work site block list every view's navigation handler asks; none blocks no site.
  std::shared_ptr<SharedWorkBlockList> work_block_list;
  // The desktop's applications by URL scheme, which a view's refused navigations may be offered to; none names no
  // application.
  std::shared_ptr<SchemeApplications> scheme_applications;
  // A profile's running extensions, whose pages its views' navigation handlers load in place; none: no view loads
  // an extension's page.
  std::function<std::shared_ptr<RunningExtensionIds>(const ViewKey& profile)> running_extensions;
  // The browser of the session's profile, started beside the program's own at start-up before any view asked for it
  // (`start_profile_browser`); held until the first construction ends, that profile's erasure begins or the host is
  // torn down, so that the session's first page does not wait for its browser to start.
  std::shared_ptr<PrestartedBrowser> prestarted;
  // Each profile's browser options, settled by its first construction (`profile_environment_options`).
  std::unordered_map<ViewKey, std::shared_ptr<const ProfileEnvironmentOptions>, ViewKeyHash> environment_options;
  // Each profile's remembered certificate exceptions (`profile_certificate_exceptions`), which its views' certificate
  // routing reads.
  std::unordered_map<ViewKey, SharedCertificateExceptions, ViewKeyHash> certificate_exceptions;
  // The content blocker, whose filter every view is built with; none (tables without a host) builds views without.
  std::weak_ptr<RequestBlockingHost> request_blocking;
  // The download manager the views' download intake hands downloads to; without it no view takes in a download.
  std::shared_ptr<DownloadIntakeHost> downloads;
  // The scriptlet programs the views' registrations follow; none registers no program.
  ScriptletHost* scriptlets = nullptr;
  // The process-wide scripts and the user scripts registered per profile a new view starts with; none: no scripts.
  const UserContentTable* process_scripts = nullptr;
  const UserContentScopes* user_scripts = nullptr;
  // The file system the data directories live on; the real one when none is set.
  platform::FileSystem* file_system = nullptr;
  ErasureBookkeeping erasures;
  // Profiles whose erasure began and has not settled: their browser and records are the erasure's to end.
  std::unordered_set<ViewKey, ViewKeyHash> erasing;
  // The request each erasing profile's erasure answers; a second request while it is pending is refused.
  std::unordered_map<ViewKey, std::shared_ptr<ProfileErasure>, ViewKeyHash> erasure_requests;
  bool native_admission_closed = false;
  bool failed = false;
  bool torn_down = false;
};

// The file system the tables' data directories live on: theirs when set, else the real one.
platform::FileSystem& construction_file_system(const ViewConstructionTables& tables);

// The host's neighbours that the bracket calls.
class ViewConstructionServices {
 public:
  virtual ~ViewConstructionServices() = default;
  // Every clean-up incident recorded on this thread; none when the thread's list was already borrowed.
  virtual std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() = 0;
  // Takes the thread's finished constructions into the host.
  virtual void drain_completed_constructions() = 0;
  // Retires every view and registration of the host and clears its active-view slot; called once per host.
  virtual void tear_down_host() = 0;
  // What the host runs for a newly quarantined profile is retired: its extension worker, then its views in sorted
  // key order (answered in that order), its active-view slot when it holds one of them, and its content-rule entry.
  virtual std::vector<ViewKey> retire_profile(const ViewKey& /*profile*/) { return {}; }
  // The profiles of the host's views and of its active-view slot, which tear-down quarantines.
  virtual std::vector<ViewKey> view_profiles() { return {}; }
  // The view-gone event (kind 62) for the view.
  virtual void emit_view_gone(const ViewKey& view) = 0;
  // The construction proper; the answer holds no account yet.
  virtual std::expected<ConstructedView, ConstructionRefused> construct_content_view(
      ViewConstructionTables& host, const ViewConstructionRequest& request) = 0;
};

enum class BootstrapRefusal : std::uint8_t { Busy, Mismatch, Construction };
const char* bootstrap_refusal_name(BootstrapRefusal refusal);

// What the web-view host layer built: the controller and web view, and the environment they run in.
struct BuiltContentView {
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  std::shared_ptr<platform::webview2::Environment> environment;
  // The layer's record that owns the view's native resources; none when the builder keeps them itself.
  std::shared_ptr<void> host_record;
};
// What a bootstrap hands construction to hold until the new view's browser process has been cross-checked, so that
// the browser cannot end between the two builds; none when the profile's browser was ready already.
using BootstrapHold = std::shared_ptr<void>;

// Called by the build with every environment it is given; construction requires exactly one call.
using EnvironmentHook = std::function<void(std::shared_ptr<platform::webview2::Environment>)>;

// The view's handlers the builder installs, closures over the view's handler state.
struct ContentViewHandlers {
  // True lets WebView2 show its filtered menu.
  std::function<bool(platform::webview2::ContextMenuRequestedEventArgs&)> context_menu;
  // The `PermissionDecision` byte for an engine permission kind.
  std::function<std::uint8_t(std::uint8_t kind)> permission;
  // A request to ask the person about: the engine kind, the requesting page's address, and what answers the page.
  std::function<bool(std::uint8_t kind, std::string_view uri,
                     std::shared_ptr<platform::webview2::PermissionRequestedEventArgs>,
                     std::shared_ptr<platform::webview2::Deferral>)>
      permission_prompt;
  // The page asked to close its window; none when the host has no window services.
  std::function<void()> close_requested;
  // Asked before each navigation of the view starts: true lets it go, false cancels it.
  std::function<bool(std::string_view url)> navigation;
  // A navigation of the view failed: the web-view layer's failure code, and the address when the layer showed an
  // error page for it.
  std::function<void(std::uint8_t code, std::optional<std::string> address)> navigation_failure;
  // The page asked for a new window: its target URL, the request and the deferral the layer took (the handler
  // answers both); none when the host has no window services.
  using NewWindow = std::function<void(std::string_view uri,
                                       std::shared_ptr<platform::webview2::NewWindowRequestedEventArgs> request,
                                       std::shared_ptr<platform::webview2::Deferral> deferral)>;
  NewWindow new_window;
  // Asked with the view's environment and web view before the view is initialised, when its profile's extension
  // environment was admitted: whether that environment may run the profile's extensions; a failure ends the build.
  std::function<platform::webview2::Hr(platform::webview2::Environment&, platform::webview2::WebView&)>
      extension_environment;
};

// The web-view layer's new-window callback over the handler: the request leaves the layer's record (which would
// refuse it when dropped) and goes on with its deferral.
std::function<void(webview_host::NewWindowRequest)> layer_new_window_callback(ContentViewHandlers::NewWindow handler);

// What the build is given: the checked data folder, the environment already captured for the profile (the view is
// built in it when set), the environment hook and the handlers.
struct ContentViewBuild {
  std::string data_path;
  std::shared_ptr<platform::webview2::Environment> captured;
  // The profile's browser options; none: the builder's own for the request.
  std::shared_ptr<const ProfileEnvironmentOptions> options;
  EnvironmentHook hook;
  ContentViewHandlers handlers;
  // The scripts the view runs when each document is created, in order, with their frame scope; the construction
  // registers them with the built view before its first navigation.
  std::vector<DocumentCreationScript> document_scripts;
  // The construction gives the built view the download intake. Every other view refuses its pages' downloads: no
  // agent, Work resource or extension page saves a file nobody decided about.
  bool takes_downloads = false;
};

// Whether a view's environment may run its profile's extensions: S_OK, or the refusal that ends its build.
using ExtensionEnvironmentAttestation = std::function<platform::webview2::Hr(
    const std::shared_ptr<platform::webview2::Environment>&, platform::webview2::WebView&)>;

// The web-view host layer and the extension runtime as construction uses them.
class ContentViewBuilder {
 public:
  virtual ~ContentViewBuilder() = default;
  virtual std::expected<BootstrapHold, BootstrapRefusal> run_native_extension_bootstrap(
      const ViewConstructionRequest& request, const std::string& data_path) = 0;
  // Admits the profile's native extension environment for the data folder once its bootstrap ran; false ends the
  // construction (the refusal is the extension runtime's to report).
  virtual bool admit_extension_environment(const ViewConstructionRequest&, const std::string&) { return true; }
  // How the views of a profile whose extension environment was admitted attest it; none attests nothing.
  virtual ExtensionEnvironmentAttestation extension_environment_attestation(const ViewConstructionRequest&) {
    return {};
  }
  // The options a profile's browser starts with when this builder starts it; asked once per profile.
  virtual ProfileEnvironmentOptions environment_options(const ViewConstructionRequest&) { return {}; }
  virtual std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                                  const ContentViewBuild& build) = 0;
  // The id of the browser process that serves the environment; 0 when it cannot tell.
  virtual std::uint32_t environment_browser_process(platform::webview2::Environment& environment) = 0;
  // The controller's browser process id (`read_controller_process`).
  virtual std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView& view) = 0;
  virtual std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) = 0;
  // The profile's browser environment in the data folder, started as the builds of `request`'s views start it, for
  // a view that must know its environment before it is built; the failure's text otherwise.
  virtual std::expected<std::shared_ptr<platform::webview2::Environment>, std::string> start_environment(
      const ViewConstructionRequest&, const std::string&) {
    return std::unexpected(std::string("the builder starts no environment of its own"));
  }
  // The same browser started without waiting for it: `started` runs on the loop with the environment once it
  // answered (null when it failed). False when nothing was started.
  using EnvironmentStarted = std::move_only_function<void(std::shared_ptr<platform::webview2::Environment>)>;
  virtual bool prestart_environment(const ViewConstructionRequest&, const std::string&, EnvironmentStarted) {
    return false;
  }
};

// A builder that hands every call to another; a builder that differs in a few calls replaces only those.
class ForwardingContentViewBuilder : public ContentViewBuilder {
 public:
  explicit ForwardingContentViewBuilder(ContentViewBuilder& to) : to_(to) {}
  std::expected<BootstrapHold, BootstrapRefusal> run_native_extension_bootstrap(
      const ViewConstructionRequest& request, const std::string& data_path) override {
    return to_.run_native_extension_bootstrap(request, data_path);
  }
  bool admit_extension_environment(const ViewConstructionRequest& request, const std::string& data_path) override {
    return to_.admit_extension_environment(request, data_path);
  }
  ExtensionEnvironmentAttestation extension_environment_attestation(const ViewConstructionRequest& request) override {
    return to_.extension_environment_attestation(request);
  }
  ProfileEnvironmentOptions environment_options(const ViewConstructionRequest& request) override {
    return to_.environment_options(request);
  }
  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    return to_.build_view(request, build);
  }
  std::uint32_t environment_browser_process(platform::webview2::Environment& environment) override {
    return to_.environment_browser_process(environment);
  }
  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView& view) override {
    return to_.read_controller_process(view);
  }
  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    return to_.navigate_view(view, url);
  }
  std::expected<std::shared_ptr<platform::webview2::Environment>, std::string> start_environment(
      const ViewConstructionRequest& request, const std::string& data_path) override {
    return to_.start_environment(request, data_path);
  }
  bool prestart_environment(const ViewConstructionRequest& request, const std::string& data_path,
                            EnvironmentStarted started) override {
    return to_.prestart_environment(request, data_path, std::move(started));
  }

 protected:
  ContentViewBuilder& to_;
};

// Starts the browser of the persistent `profile` through `builder` as its views' builds would start it, unless the
// profile has a browser or is blocked, and keeps it in the tables' `prestarted` without waiting for it. UI thread.
void start_profile_browser(ViewConstructionTables& host, ContentViewBuilder& builder, const ViewKey& profile);

// The profile's data directory inside the data root (its 32 hexadecimal digits), created when missing, owned by the
// user with the private mode, reached through no link and still inside the root; the failure texts above.
std::expected<std::string, std::string> check_profile_data_path(platform::FileSystem& fs, const std::string& data_root,
                                                                const ViewKey& profile);
// The profile's browser options: the ones its first construction settled, or `make`'s, kept for the profile now.
std::shared_ptr<const ProfileEnvironmentOptions> profile_environment_options(
    ViewConstructionTables& host, const ViewKey& profile, const std::function<ProfileEnvironmentOptions()>& make);
// Whether a browser may start for the data path. One inside the private generation is first announced in the
// generation's record, so that after an unclean quit its data is not cleared while that browser may still run; when
// the announcement fails the record is invalidated instead (the data then waits for a reboot) and the browser starts
// with a line, and when that fails too it does not start. Writes its own lines.
bool private_browser_start_rule(const ViewConstructionTables& host, const std::string& data_path);
// The construction proper, for `ViewConstructionServices::construct_content_view`.
std::expected<ConstructedView, ConstructionRefused> construct_content_view(ViewConstructionTables& host,
                                                                           ContentViewBuilder& builder,
                                                                           const ViewConstructionRequest& request);
// The built view is `key`'s from now on (a spare a tab adopts): the handlers' reports and the page requests they
// hold name it, so that the shell, which knows only the tab, can find and answer them.
void take_view_for(ConstructedView& view, ViewKey key);

// The builder over the web-view host layer: each view is built with `loader` as a hidden child of the request's
// target window, in the profile's data folder (the captured environment when there is one), and navigated with
// `Navigate`. The extension bootstrap is `bootstrap`; none starts no extensions and succeeds. With
// `browser_extensions` a persistent profile's browser is started with extensions allowed.
using ExtensionBootstrap = std::function<std::expected<BootstrapHold, BootstrapRefusal>(
    const ViewConstructionRequest&, const std::string& data_path)>;
std::unique_ptr<ContentViewBuilder> make_webview_host_builder(platform::webview2::Loader& loader,
                                                              ExtensionBootstrap bootstrap = {},
                                                              bool browser_extensions = false);

class EngineHost;

// The bracket's neighbours in the engine host: the web-view layer's clean-up registry, the host's hand-off list and
// teardown, its event sink, and `construct_content_view` over `builder`.
class HostConstructionServices final : public ViewConstructionServices {
 public:
  HostConstructionServices(EngineHost& host, ContentViewBuilder& builder);
  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override;
  void drain_completed_constructions() override;
  void tear_down_host() override;
  std::vector<ViewKey> retire_profile(const ViewKey& profile) override;
  std::vector<ViewKey> view_profiles() override;
  void emit_view_gone(const ViewKey& view) override;
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(
      ViewConstructionTables& host, const ViewConstructionRequest& request) override;

 private:
  EngineHost& host_;
  ContentViewBuilder& builder_;
};

// Installs the document-request watch on the built view (the spare's watch notes the blank document too): its
// notes go into `document_notes`, the removal of its handlers into `registrations`. False when it was refused, with
// nothing left registered.
bool watch_document_requests(ConstructedView& view, bool spare);

// The blocker-state event (kind 27) of a view's content policy listener, in the layout of every event 27
// (`view_content_state_event`): no drift, the pause flag and the blocked-request count, which saturates at the
// largest 32-bit value.
EngineEvent blocker_state_event(const ViewKey& view, bool paused, std::uint64_t blocked_requests);

// True when the profile is in any block set or the hold map, or the host is torn down or failed, or the ledger is
// poisoned.
bool profile_is_blocked(const ViewConstructionTables& host, const ViewKey& profile);
// Records a new profile's private flag while fewer than 64 are known, and checks a known one's; false otherwise.
bool register_profile_persistence(ViewConstructionTables& host, ProfileStorageKind storage, const ViewKey& profile);
// False while native admission is closed (the host shuts down). Otherwise the exits of erasing profiles are settled
// first (`settle_erasing_profile_exit` for each captured environment), then: true when the profile already holds
// native state or fewer than 8 profiles do. A profile holds native state when it has records in `native_state`, a
// captured environment, provenance waiters, a teardown debt or a construction under way, or is in the retiring,
// quarantined or refused sets: each may still have, or soon get, a browser process group of its own.
bool check_process_group_ceiling(ViewConstructionTables& host, const ViewKey& profile);
// The exit of `browser_process` of the environment of `generation`, for a profile being erased: false (nothing done)
// for a profile not being erased. An erasing profile answers true, and its exit is settled only when its captured
// record names that process and generation and its exit observer has settled: an exit the observer found invalid,
// or one the held process contradicts for another process, or one without the held process (outside shutdown),
// quarantines the profile; one the held process proves releases it (its runtime-version observer removed). Either
// way the captured record goes and the profile leaves the retiring set. While the observer waits, or the held
// process of the same browser still runs, nothing changes.
bool settle_erasing_profile_exit(ViewConstructionTables& host, const ViewKey& profile, std::uint32_t browser_process,
                                 std::uint64_t generation);
// After a failed native build: drops the profile's pending records and blocks it.
void clear_profile_pending_state(ViewConstructionTables& host, const ViewKey& profile);
// The one-way stop of the host's native work, once: every profile it knows (of its views and active-view slot, of
// its native table and of its debts) enters the quarantined and retiring sets without events, then every view is
// retired and the active-view slot cleared.
void tear_down_engine_host(ViewConstructionTables& host, ViewConstructionServices& services);
// Takes a clean-up debt into the host. A debt whose container lost its identity is dropped (closing what it holds);
// an unsettled one sets the failed flag and tears the host down first; with more than 7 outstanding the host is
// torn down and the debt dropped. Otherwise it is kept under its profile, which enters the quarantined and retiring
// sets: the first time, its native work is retired and the two quarantine events are sent.
void accept_completed_construction(ViewConstructionTables& host, ViewConstructionServices& services,
                                   PendingTeardown debt);
// Adds the retired views to the profile's sorted list; false when the list then held more than its limit and
// started again, empty.
bool record_retired_views(ViewConstructionTables& host, const ViewKey& profile, std::span<const ViewKey> retired);
// Quarantines the profile at once: it enters the quarantined and retiring sets and, the first time only, its native
// work is retired (`retire_profile`), the retired views join its sorted list and the two quarantine events are sent.
void quarantine_profile_now(ViewConstructionTables& host, ViewConstructionServices& services, const ViewKey& profile);
// Tear-down's block: the given profiles, those of the native table and those of the debts enter the quarantined and
// retiring sets, without events.
void block_known_profiles(ViewConstructionTables& host, std::span<const ViewKey> view_profiles);
// `rounds` sweeps of the outstanding debts: each drops the debts whose container lost its identity.
void sweep_construction_debts(ViewConstructionTables& host, std::size_t rounds);

// Files each clean-up incident as a teardown debt with a class-2 account; `takeover` is a failed construction's own
// account, which the first incident takes instead of opening a new one.
void file_construction_cleanup_incidents(ViewConstructionTables& host, ViewConstructionServices& services,
                                         const ViewKey& profile, std::vector<CleanupIncident> incidents,
                                         HeldReservation takeover);

// The bracket: the built view with its account in class 0 (class 1 for the spare), or none once its lines are
// written and, in mode `Events`, its view-gone event emitted.
std::optional<ConstructedView> reserve_view_construction(ViewConstructionTables& host,
                                                         ViewConstructionServices& services,
                                                         ViewConstructionRequest request);

}  // namespace nomvel::engine
