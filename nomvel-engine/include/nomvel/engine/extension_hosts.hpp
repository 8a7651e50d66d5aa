#pragma once
// Browser extensions run inside the user's own WebView2 profile. For each running extension the engine keeps one
// hidden host view on a page of the extension ("chrome-extension://<id>/nomvel-windows-host/host.html"): through its
// messages the engine learns the state of the extension's toolbar action. Here: the admission of a profile's native
// extension environment, the start-up attestation of that environment, the host views with their installation and
// attestation, the host page's messages, the window-id lookup, the restart of a failed host and retirement. UI
// thread only; the waits for WebView2 answers pump the thread's loop, so other callbacks run inside them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/extensions/actions.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::base {
template <class T>
class ReplySender;
}  // namespace nomvel::base

namespace nomvel::platform {
class FileSystem;
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::platform::webview2 {
class BrowserExtension;
class Controller;
class Deferral;
class Environment;
class NewWindowRequestedEventArgs;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- Fixed texts -------------------------------------------------------------------------------------------------

inline constexpr std::string_view kExtensionViewCapacityText = "Extension view capacity is exhausted.";
inline constexpr std::string_view kNativeEnvironmentUnavailableText = "Native environment is unavailable.";
inline constexpr std::string_view kExtensionStartupUnavailableText = "Extension startup is unavailable.";
inline constexpr std::string_view kProcessObserverUnavailableText = "Extension browser process observer unavailable.";
inline constexpr std::string_view kControllerProcessMismatchText = "Extension controller process identity mismatch.";
inline constexpr std::string_view kEnvironmentAdmissionClosedText = "Extension environment admission is closed.";
inline constexpr std::string_view kEnvironmentCapacityText = "Extension environment capacity is exhausted.";
// "Native extension operation timed out." is `kExtensionOperationTimedOutText` (extension_windows.hpp).
inline constexpr std::string_view kExtensionCallbackLostText = "Native extension callback was lost.";
inline constexpr std::string_view kBrowserShuttingDownText = "The browser is shutting down.";
inline constexpr std::string_view kBrowserNotAnsweringText = "The browser process is not answering.";
inline constexpr std::string_view kNativeTabIdentityText = "Native tab identity is unavailable.";
inline constexpr std::string_view kExtensionIdentityMismatchText =
    "Native extension identity does not match the verified package.";

inline constexpr std::string_view kAddBrowserExtensionPrefix = "AddBrowserExtension: ";
inline constexpr std::string_view kExtensionProfilePrefix = "Extension profile: ";
inline constexpr std::string_view kEnableExtensionPrefix = "Enable extension: ";

inline constexpr std::string_view kUnexpectedHumanProfilePrefix = "extensions: unexpected native human profile ";
inline constexpr std::string_view kStartupAttestationFailedPrefix = "extensions: native startup attestation failed: ";
inline constexpr std::string_view kRecoveryNotScheduledPrefix = "extensions: could not schedule host recovery: ";
inline constexpr std::string_view kDisableFailedPrefix = "extensions: disable failed: ";
inline constexpr std::string_view kRetirementDisableFailedPrefix =
    "extensions: retirement could not disable its native worker: ";
inline constexpr std::string_view kRecoveryThreadName = "extension-host-recovery";

// ---- Limits ------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kExtensionEnvironmentCapacity = 64;
inline constexpr std::size_t kMaxHostMessageBytes = 32'768;
inline constexpr std::size_t kHostMessageIconBytes = core::extensions::kActionIconBytes;
inline constexpr std::chrono::milliseconds kWindowLookupWait{2'000};
inline constexpr std::chrono::milliseconds kInstallationWait{5'000};
inline constexpr std::chrono::milliseconds kRecoverySeriesLength{60'000};
// The delays of the restarts of one series; a fourth failure in the series restarts nothing.
inline constexpr std::array<std::chrono::milliseconds, 3> kRecoveryDelays{
    std::chrono::milliseconds(250), std::chrono::milliseconds(1'000), std::chrono::milliseconds(4'000)};

inline constexpr std::string_view kHostPackageFolder = "nomvel-windows-host";
inline constexpr std::string_view kHostPageName = "host.html";
// The WebView2 runtime's own component extensions: start-up attestation leaves them on.
inline constexpr std::array<std::string_view, 2> kComponentExtensionIds{"dgiklkfkllikcanfonkcabmbdfmgleag",
                                                                        "mhjfbmdgcfjbbpaeojofohoefgiehjai"};
// Whether the identifier is one of those two, exactly: a prefix or a longer text is no component extension.
constexpr bool is_builtin_extension(std::string_view id) {
  for (const std::string_view component : kComponentExtensionIds) {
    if (id == component) return true;
  }
  return false;
}

// The 48 bytes that name an extension package (its verified identity).
using ExtensionIdentity = std::array<std::uint8_t, core::extensions::kActionOwnerBytes>;

// ---- Environments and start-up attestation ---------------------------------------------------------------------

struct ExtensionEnvironmentRecord {
  std::string user_data_path;
  bool closed = false;
  // The profile's browser was started with this extension environment (by the native bootstrap).
  bool started = false;
};

// One per profile of an engine host, expecting the profile's own folder: one record for the host would expect one
// folder and refuse every other profile's views. Closed by its first refusal, for the life of the host.
struct StartupAttestationRecord {
  bool closed = false;
  std::string expected_user_data_path;
  // Held weakly: the record outlives the profile's browser, which its environment would keep from ending (and the
  // host's teardown from proving it ended). Once nothing holds it, that browser is gone, and the next environment is
  // a new start-up, attested afresh.
  std::weak_ptr<platform::webview2::Environment> attested_environment;
  bool attested = false;
};

// True when both paths name the same components ("/a//b/" and "/a/b" are one path).
bool same_path_components(std::string_view a, std::string_view b);

// ---- Runtimes --------------------------------------------------------------------------------------------------

struct ExtensionRuntimeKey {
  ViewKey profile;
  ViewKey extension;
  std::uint64_t generation = 0;
  friend bool operator==(const ExtensionRuntimeKey&, const ExtensionRuntimeKey&) = default;
};

// The host view of a runtime. Dropping it closes the controller and gives its account back.
struct ExtensionHostView {
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  ViewLiveFlag live;
  HeldReservation lease;
  std::optional<platform::webview2::EventToken> process_failed;
  // The web-view layer's record of the view; none when the builder keeps it itself.
  std::shared_ptr<void> host_record;
  // Whether the native teardown of the closed view is still pending (its account then becomes teardown debt).
  bool teardown_pending = false;
};

// Also the runtime's action record: the window and tab its action is bound to, whether it is switched on and ready,
// and the click last forwarded to the bridge page (until `pending_deadline`).
struct ExtensionHostState {
  std::optional<std::int64_t> window_id;
  std::optional<core::extensions::ExtensionActionState> action;
  std::optional<std::string> popup_url;
  std::optional<std::int64_t> tab_id;
  std::optional<platform::Clock::time_point> pending_deadline;
  bool enabled = false;
  std::optional<ViewKey> bound_tab;
  std::optional<ViewKey> bound_view;
  std::uint8_t ready_state = 0;
  std::uint8_t dispatch_state = 0;
  std::optional<ViewKey> dispatch_tab;
  // The shell's surface generation of the last refresh that bound the record.
  std::uint64_t refreshed_generation = 0;
};

struct ExtensionRecoveryState {
  bool scheduled = false;
  std::optional<platform::Clock::time_point> series_start;
  std::uint32_t restarts = 0;
};

// A browser window of the profile as the extensions see it: its window id, its native window, and whether it is the
// one in front.
struct ExtensionWindowEntry {
  std::int64_t window_id = 0;
  std::uint64_t native_window = 0;
  bool active = false;
};

// The step of a tab the extension opens: until its deadline, the window it opens in, and the step's state.
inline constexpr std::uint8_t kExtensionTabOpening = 8;
inline constexpr std::chrono::seconds kExtensionTabWait{5};
struct ExtensionTabStep {
  std::optional<platform::Clock::time_point> deadline;
  std::int64_t window_id = 0;
  std::uint64_t native_window = 0;
  std::uint8_t state = 0;
};

struct ExtensionRuntime {
  ExtensionRuntimeKey key;
  ExtensionHostView view;
  ExtensionIdentity identity{};
  std::string extension_id;
  // The installed native extension, for switching it off again.
  std::shared_ptr<platform::webview2::BrowserExtension> native;
  ExtensionHostState host;
  ExtensionRecoveryState recovery;
  // A navigation back to the host page is posted and not yet run.
  bool pending_navigation = false;
  std::optional<std::string> options_page;  // resolved inside the extension
  // The folder the extension was installed from, installed again when its host view restarts.
  std::string folder;
  // A tab the extension is to open, through its own script context, once a window of the profile is in front.
  std::optional<std::string> pending_tab_url;
  ExtensionTabStep tab_step;
};

// A profile's running extension ids (the navigation grants of its extensions), shared by reference with other
// threads.
struct RunningExtensionIds {
  base::PoisonableLock<std::set<std::string>> ids;
};
using SharedRunningExtensionIds = std::shared_ptr<RunningExtensionIds>;

// What a build of a host view is given and answers.
struct ExtensionHostViewBuild {
  std::shared_ptr<platform::webview2::Environment> environment;
  const ExtensionEnvironmentRecord* extension_environment = nullptr;
  std::string initial_url;
  double width = 1;
  double height = 1;
};

// The web-view layer and the profile bookkeeping as the host views use them.
class ExtensionHostNative {
 public:
  virtual ~ExtensionHostNative() = default;
  // A hidden view in the environment; its build error's text otherwise.
  virtual std::expected<BuiltContentView, std::string> build_host_view(const ExtensionHostViewBuild& build) = 0;
  // The observed browser process of the profile; none when the profile's browser is not observed.
  virtual std::optional<std::uint32_t> observed_browser_process(const ViewKey& profile) = 0;
  // Closes the popup of the extension when it is the open one (every popup of the profile without an extension).
  virtual void close_popup(const ViewKey& profile, const std::optional<ViewKey>& extension) = 0;
  // Opens a window a host page asked for as a tab of its profile; true when the request was taken over (its
  // deferral moved out of `deferral`). Without a tab of the profile to open it beside, nothing takes it.
  virtual bool open_host_page_window(const ViewKey&, std::string_view,
                                     platform::webview2::NewWindowRequestedEventArgs&,
                                     std::shared_ptr<platform::webview2::Deferral>&) {
    return false;
  }
};

// The extension host tables of one engine host.
struct ExtensionHostTables {
  ViewKeyMap<ExtensionEnvironmentRecord> environments;
  // Each profile's start-up attestation record, made by the bootstrap that admits its extension environment.
  ViewKeyMap<StartupAttestationRecord> attestations;
  std::map<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>>,
           ExtensionRuntime>
      runtimes;
  // The runtime being started, known before it is in the table.
  std::optional<ExtensionRuntimeKey> starting;
  ViewKeyMap<SharedRunningExtensionIds> running_ids;
  // Profiles whose extensions could not be switched off at retirement.
  ViewKeySet undisabled_profiles;
  EngineEventSink events;
  // Posts the restart of a runtime to the engine host; called on the recovery thread.
  std::function<void(const ExtensionRuntimeKey&)> post_restart;
  // The clock of the recovery series, and the one the recovery thread sleeps on.
  platform::Clock* clock = nullptr;
  platform::Clock* recovery_clock = nullptr;
  ExtensionHostNative* native = nullptr;
  // The recovery threads not yet joined, and how they are started.
  std::vector<base::Thread> recovery_threads;
  base::ThreadOptions recovery_thread_options;
  // The profile's browser windows as the extensions see them.
  ViewKeyMap<std::vector<ExtensionWindowEntry>> windows;
  // Raised by one for every started runtime; the new value is the runtime's generation.
  std::uint64_t extension_generation = 0;
};

platform::Clock& extension_clock(const ExtensionHostTables& tables);

// ---- Interfaces ------------------------------------------------------------------------------------------------

// The script that opens `url` as the active tab from inside the extension.
std::string extension_tab_script(std::string_view url);
// The extension's pending tab opens in the profile's window in front: the runtime's tab step waits for it (5 seconds,
// that window, state 8) and the extension's host view runs the tab script. Nothing without the runtime, a pending
// tab or a window in front; false then.
bool open_extension_tab_task(ExtensionHostTables& tables, const ViewKey& profile, std::string_view extension_id);

// The host page URL of an extension id.
std::string extension_host_page_url(std::string_view extension_id);

// The profile's record, reused when it is open and names the same folder; a new one unless 64 are admitted.
std::expected<ExtensionEnvironmentRecord*, std::string_view> admit_extension_environment(
    ExtensionHostTables& tables, const ViewKey& profile, std::string_view user_data_path);

// Whether the environment may run extensions: S_OK, else E_ACCESSDENIED (E_POINTER when the view shows no
// environment). The first success switches off every extension but the runtime's two component extensions.
platform::webview2::Hr attest_native_extension_startup(
    StartupAttestationRecord& record, const std::shared_ptr<platform::webview2::Environment>& environment,
    platform::webview2::WebView& view, platform::UiLoop& loop);

// Makes the profile's start-up attestation record, expecting `user_data_path`, unless it has one already (a closed
// record stays closed).
void expect_profile_extension_startup(ExtensionHostTables& tables, const ViewKey& profile,
                                      std::string_view user_data_path);
// `attest_native_extension_startup` against the profile's own record, on the environment's loop; a profile without
// a record is refused with E_ACCESSDENIED and the attestation's line.
platform::webview2::Hr attest_profile_extension_startup(
    ExtensionHostTables& tables, const ViewKey& profile,
    const std::shared_ptr<platform::webview2::Environment>& environment, platform::webview2::WebView& view);

// The navigation rule of a host view: its host page and "about:blank" only.
bool host_view_navigation_allowed(std::string_view host_page_url, std::string_view url);
// A host page's new-window request: refused at once while the engine host is closing, else handed to the engine
// host queue, where the runtime that asked, while it is still the one running, opens it through the native services.
// A request nothing takes is refused: it opens nothing, neither in the program nor as a window of the browser's own.
void host_view_new_window(const ExtensionRuntimeKey& key, platform::webview2::NewWindowRequestedEventArgs& request);

// `path` joined to the extension page `base_url`, when it stays inside the same extension and carries no
// credentials; none for an empty path.
std::optional<std::string> resolve_extension_page_url(std::string_view base_url, std::string_view path);

// A web message of the runtime's host page: "ready" and "action"; everything else is ignored.
void handle_host_page_message(ExtensionHostTables& tables, ExtensionRuntime& runtime, std::string_view source,
                              std::string_view message);

// Waits for a WebView2 answer: pumps the loop until `state` says the answer is there or its sender went away, a quit
// is pending (it stays pending for the outer loop) or `wait` has passed; the wait's text otherwise.
enum class ExtensionAnswerState : std::uint8_t { Pending, Answered, Lost };
std::expected<void, std::string_view> wait_for_extension_answer(platform::UiLoop& loop, std::chrono::milliseconds wait,
                                                                const std::function<ExtensionAnswerState()>& state);

// The browser window id of the host view: cached, or asked through "Browser.getWindowForTarget" for 2 seconds; a
// timeout makes the next 30 seconds fail at once.
std::expected<std::int64_t, std::string> extension_window_for_target(ExtensionRuntime& runtime, platform::UiLoop& loop);
// The completion of "Browser.getWindowForTarget": the answer goes to the waiting lookup and wakes it; with nobody
// waiting any more it is dropped.
void extension_window_answered(base::ReplySender<std::pair<platform::webview2::Hr, std::string>>& sender,
                               platform::webview2::Hr hr, std::string answer);
// The same question for any view, not cached (the same timeout and the same 30 seconds after it).
std::expected<std::int64_t, std::string> view_window_for_target(platform::webview2::WebView& web_view,
                                                                 platform::UiLoop& loop);

struct ExtensionInstallRequest {
  ExtensionRuntime* runtime = nullptr;
  std::string extension_folder;
  std::string expected_id;
  // Set when a failed installation could not switch the extension off again either.
  bool disable_failed = false;
};
std::expected<void, std::string> install_extension_in_host(ExtensionInstallRequest& request, platform::UiLoop& loop);
// The completion of adding an extension folder: the outcome goes to the waiting installation; when that gave up
// already, an added extension is switched off again (its failure dropped).
void extension_added_answered(
    base::ReplySender<std::pair<platform::webview2::Hr, std::shared_ptr<platform::webview2::BrowserExtension>>>& sender,
    platform::webview2::Hr hr, std::shared_ptr<platform::webview2::BrowserExtension> extension);

// Sends the runtime's host view back to its host page, unless the profile is blocked or the runtime is gone, closed
// or of another generation; a navigation that cannot start goes to the host's recovery.
void renavigate_extension_host_task(ExtensionHostTables& tables, const ExtensionRuntimeKey& key, bool profile_blocked);

// A profile lists at most this many installed extensions; a longer list is the failure E_FAIL.
inline constexpr std::size_t kMaxListedExtensions = 64;
// The installed extensions of the view's profile, waited for with the loop pumped; the failure's text otherwise.
std::expected<std::vector<std::shared_ptr<platform::webview2::BrowserExtension>>, std::string>
list_browser_extensions(platform::webview2::WebView& view, platform::UiLoop& loop);
// Removes an installed extension from its profile, waited for with the loop pumped; the failure's text otherwise.
std::expected<void, std::string> remove_browser_extension(platform::webview2::BrowserExtension& extension,
                                                          platform::UiLoop& loop);

// A new runtime's host view (class-4 account, built at "about:blank", attested), or a text.
std::expected<ExtensionHostView, std::string> open_extension_host_view(
    ExtensionHostTables& tables, ViewConstructionTables& host, ViewConstructionServices& services,
    const ExtensionRuntimeKey& key, std::string_view extension_id, const ExtensionIdentity& identity);
// Checks the view's browser process against the observed one and subscribes to its process failures.
std::expected<platform::webview2::EventToken, std::string> attest_extension_host_view(ExtensionHostTables& tables,
                                                                                      ExtensionHostView& view,
                                                                                      const ExtensionRuntimeKey& key);

ExtensionRuntime* find_extension_runtime(ExtensionHostTables& tables, const ViewKey& profile, const ViewKey& extension);
bool extension_runtime_is_known(const ExtensionHostTables& tables, const ExtensionRuntimeKey& key);
// Enters a started runtime, with its id in the profile's running-id set.
ExtensionRuntime& enter_extension_runtime(ExtensionHostTables& tables, ExtensionRuntime runtime);

class EngineHost;
// The restart post of the thread's engine host: the recovery thread hands the key to `loop`, which posts `land` to
// the engine host as an ordinary task. A closed loop or a closed host drops the restart. `loop` outlives the tables.
std::function<void(const ExtensionRuntimeKey&)> engine_host_restart_post(
    platform::UiLoop& loop, std::function<void(EngineHost&, const ExtensionRuntimeKey&)> land);

// A process failure of a runtime's host view: clears its host state and schedules the series' next restart.
void schedule_extension_host_recovery(ExtensionHostTables& tables, const ExtensionRuntimeKey& key);
// Where a posted restart lands: when the runtime still has that key and a restart scheduled, clears the scheduled
// flag and moves the runtime to its next generation (the failures of the old view no longer reach it); answers the
// new key, or none when the restart is stale.
std::optional<ExtensionRuntimeKey> begin_extension_host_restart(ExtensionHostTables& tables,
                                                                const ExtensionRuntimeKey& key);

SharedRunningExtensionIds profile_extension_ids(ExtensionHostTables& tables, const ViewKey& profile);
// Adds the id to the profile's grants; false when their lock is poisoned.
bool grant_extension_navigation(ExtensionHostTables& tables, const ViewKey& profile, const std::string& id);
// Tells the shell that the profile's extensions changed (`ToolbarActionsInvalidated`).
void send_actions_invalidated(const ExtensionHostTables& tables, const ViewKey& profile);
void remove_profile_extension_id(ExtensionHostTables& tables, const ViewKey& profile, std::string_view id);

void tear_down_extension_view(ViewConstructionTables& host, ViewConstructionServices& services, const ViewKey& profile,
                              ExtensionHostView& view);
void retire_extension_runtime(ExtensionHostTables& tables, ViewConstructionTables& host,
                              ViewConstructionServices& services, const ViewKey& profile, const ViewKey& extension,
                              platform::UiLoop& loop);
void retire_profile_extensions(ExtensionHostTables& tables, ViewConstructionTables& host,
                               ViewConstructionServices& services, const ViewKey& profile, platform::UiLoop& loop);

}  // namespace nomvel::engine
