#pragma once
// The host's set-up hook: in one fixed order it builds the shutdown safety nets, the application-data folder, the
// storage actor, the main window and its readiness gate, the page engine on the UI thread and the content-policy
// service, then starts the application core with its six ports and navigates the main window to its trusted
// document. Until the shell has taken them, the store, the engine and the content-policy service are also held by
// their start-up owners, so that a failure or an early quit still stops them through the shutdown path.
//
// Each service set-up reaches beyond the desktop's own records is one call of `SetUpServices`: the program hands in
// the real ones, tests a recording fake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/window_reveal.hpp"

namespace nomvel::app {
class ShellEventSink;
}

namespace nomvel::desktop {

class ManagedContentPolicy;
class PendingOperationLedger;

// ---- The three start-up components ----------------------------------------------------------------------------------

// The application store: the storage actor's client, as the application core's store port.
struct SqliteStore {
  std::shared_ptr<app::AppStorePort> port;
};
// The page engine installed on the UI thread, as the application core's engine port.
struct WebviewEngine {
  std::shared_ptr<app::EnginePort> port;
  // The runtime flags byte, with the installation's report folded in.
  std::atomic<std::uint8_t> runtime_flags{0};
  // The engine's caption-bar entry: one request of the main window's caption bar.
  std::function<void(std::uint8_t)> caption_bar;
};
// The managed content-policy service.
struct ManagedBlocker {
  std::shared_ptr<ManagedContentPolicy> service;
};

// What the shutdown path finds in the start-up owners (or is handed by an abandoned set-up) and stops.
struct StartupComponents {
  std::shared_ptr<SqliteStore> store;
  std::shared_ptr<WebviewEngine> engine;
  std::shared_ptr<ManagedBlocker> blocker;
  // The service an abandoned set-up could not arm its owner with.
  std::shared_ptr<ManagedBlocker> abandoned_blocker;
};
// Empties the three owners managed by `app` and answers what they held; a missing owner contributes nothing.
StartupComponents take_startup_components(host::Application& app);

// ---- Single-assignment cells ----------------------------------------------------------------------------------------

// Holds one value from its first assignment on; a second assignment is refused and drops the value it was given.
template <class T>
class SingleAssignment {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The runtime engine callback slot: receives the engine once, after its start-up owner was armed.
using EngineCallbackSlot = SingleAssignment<WebviewEngine>;

// ---- The runtime flags byte ---------------------------------------------------------------------------------------

inline constexpr std::uint8_t kRuntimeRecordRetained = 0x20;
// The installation's report: kind 1 with outcome 0, 1 or 2 → 0x02, 0x04, 0x08; kind 2 → 0x10; kind 3 → 0x20; any
// other kind → 0x01; outcome 3 means no report and adds nothing.
inline constexpr std::uint8_t kNoEngineReport = 3;
std::uint8_t fold_engine_report(std::uint8_t flags, std::uint8_t kind, std::uint8_t outcome);

// ---- What set-up hands on and places in managed state ---------------------------------------------------------------

class RendererRecoveryState;  // renderer_recovery.hpp
struct MediaFolder {
  std::string path;
};
struct WorkFramesFolder {
  std::string path;
};
struct BrowserImportState {};
struct NewTabSearchContextState {};
struct LauncherTriggerState {};

inline constexpr std::string_view kProgramName = "nomvel";
inline constexpr std::string_view kSessionEndReasonKey = "shutdown_saving_session";
inline constexpr std::string_view kSessionEndReasonFallback = "Saving your browsing session";
inline constexpr auto kSessionEndBudget = std::chrono::seconds(8);
inline constexpr std::string_view kEngineProfileFolder = "web-content";
inline constexpr std::string_view kMediaFolderName = "media";
inline constexpr std::string_view kWorkFramesFolderName = "work-frames";
inline constexpr std::string_view kWebExtensionFolderName = "webext";
inline constexpr std::string_view kPendingUpdateFile = "pending-update";
inline constexpr std::string_view kLauncherToggle = "launcher.toggle";
inline constexpr std::string_view kDefaultLauncherShortcut = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view kSystemAppearance = "system";
inline constexpr std::string_view kFirstDocument = "about:blank";
// The one style sheet every page of the engine gets: slim, translucent scroll bars.
inline constexpr std::string_view kScrollbarStyleSheet =
    "::-webkit-scrollbar{width:10px;height:10px;background:transparent}::-webkit-scrollbar-thumb{background:rgba(140,"
    "140,150,.45);border-radius:8px;border:2px solid transparent;background-clip:padding-box}::-webkit-scrollbar-"
    "thumb:hover{background:rgba(140,140,150,.75);background-clip:padding-box}::-webkit-scrollbar-track{background:"
    "transparent}::-webkit-scrollbar-button{display:none}::-webkit-scrollbar-corner{background:transparent}";
static_assert(kScrollbarStyleSheet.size() == 432);

// Shell messages set-up sends: the main window's inner size in logical pixels (64-bit floats at 8 and 16), then
// whether it has the focus (byte 8).
inline constexpr std::uint8_t kShellWindowSize = 76;
inline constexpr std::uint8_t kShellWindowFocus = 78;
inline constexpr std::size_t kWindowWidthAt = 8;
inline constexpr std::size_t kWindowHeightAt = 16;
inline constexpr std::size_t kWindowFocusAt = 8;

// ---- The services set-up calls --------------------------------------------------------------------------------------

// The privileged runtime generation of this run: the user-data folders of the main window and of the panel, and
// whether the earlier run's record kept an entry or its clean-up failed.
struct PrivilegedGeneration {
  std::string main_user_data;
  std::string panel_user_data;
  bool retained_or_failed = false;
};

// What the engine installation is given.
struct EngineInstallation {
  std::string profile_root;
  std::string style_sheet;
  std::uint8_t runtime_flags = 0;
  std::function<bool(std::move_only_function<void()>)> post_to_main_thread;
  std::shared_ptr<EngineCallbackSlot> callback_slot;
  EngineIngressCell* ingress = nullptr;  // the shell's future engine callback ingress
};
struct InstalledEngine {
  std::shared_ptr<WebviewEngine> engine;
  std::uint8_t report_kind = 0;
  std::uint8_t report_outcome = kNoEngineReport;
};

struct WindowState {
  std::optional<std::pair<double, double>> physical_size;
  std::optional<double> scale;
  std::optional<bool> focused;
};
// Message 76 for that state: an unreadable size is 0x0, an unreadable or non-positive scale 1.
app::ShellMessage window_size_message(const WindowState& state);
// Message 76 for a size already in logical pixels.
app::ShellMessage logical_window_size_message(double width, double height);

class SetUpServices {
 public:
  virtual ~SetUpServices() = default;
  // Safety nets and folders.
  virtual std::expected<void, std::string> prepare_hard_exit_watchdog() = 0;
  virtual void register_session_end_save(std::string_view reason, std::chrono::seconds budget) = 0;
  virtual void mount_event_registry() = 0;
  virtual std::expected<std::string, std::string> resolve_data_folder(std::string_view identifier) = 0;
  virtual bool updater_usable() = 0;
  virtual void clean_pending_update(const std::string& path) = 0;
  virtual void hand_data_folder(const std::string& folder) = 0;
  // Storage (the native storage profile, the stores and the actor's start).
  virtual std::expected<std::shared_ptr<SqliteStore>, std::string> open_store(const std::string& folder) = 0;
  virtual SingleAssignment<SqliteStore>& process_store() = 0;
  virtual void prepare_settings(const SqliteStore& store, bool start_update_check) = 0;
  virtual std::expected<PrivilegedGeneration, std::string> open_privileged_generation(const std::string& folder) = 0;
  // Main window.
  virtual bool onboarding_pending() = 0;
  virtual std::expected<void, std::string> configure_main_window(const WindowDefinition& definition,
                                                                 const std::string& user_data,
                                                                 std::string_view first_url) = 0;
  virtual std::expected<void, std::string> build_main_window(const ReadinessGate& gate) = 0;
  virtual std::expected<void, std::string> make_main_window_fixed() = 0;
  virtual std::expected<void, std::string> start_ui_startup_watchdog(const ReadinessGate& gate) = 0;
  virtual std::expected<std::uint64_t, std::string> main_window_handle() = 0;
  // Engine.
  virtual std::expected<void, std::string> create_caption_bar(std::function<void(std::uint8_t)> request) = 0;
  virtual std::expected<InstalledEngine, std::string> install_engine(EngineInstallation installation) = 0;
  virtual bool init_download_service(const WebviewEngine& engine) = 0;
  virtual Keymap build_keymap() = 0;
  virtual void install_menu_event_handler(const Keymap& snapshot) = 0;
  virtual void hand_app_handle_to_engine(const WebviewEngine& engine) = 0;
  virtual void hand_keymap_the_engine(const WebviewEngine& engine) = 0;
  // Content policy.
  virtual std::shared_ptr<app::ShellEventSink> make_shell_event_sink(std::shared_ptr<PendingOperationLedger> ledger) = 0;
  virtual std::shared_ptr<app::DesktopHostPort> make_desktop_host_port() = 0;
  virtual std::expected<std::shared_ptr<ManagedBlocker>, std::string> start_content_policy(
      const std::string& folder, const WebviewEngine& engine) = 0;
  virtual void install_network_consent_gate(const ManagedBlocker& blocker) = 0;
  // Application core.
  virtual std::shared_ptr<app::LifecycleCallback> make_lifecycle_callback() = 0;
  virtual std::expected<app::ShellActorHandle, app::SpawnFailure> start_app_workers(app::CompositionPorts ports) = 0;
  // A terminal shutdown with what set-up hands it; the shutdown coordinator stops each component.
  virtual void begin_terminal_shutdown(StartupComponents components) = 0;
  virtual bool install_work_product(const WebviewEngine& engine, const SqliteStore& store) = 0;
  virtual std::expected<void, std::string> start_page_assistant(const WebviewEngine& engine,
                                                                const SqliteStore& store) = 0;
  virtual bool install_tab_window_host() = 0;
  virtual void hand_favicon_prober() = 0;
  // The watch of the system's memory level, which tells the shell of each change until the application ends. A
  // set-up without one (the tests' own) goes without memory levels.
  virtual void start_memory_pressure_monitor() {}
  virtual void manage_web_extensions(const std::string& folder) = 0;
  virtual EngineIngressCell& engine_ingress() = 0;
  // The coordinator's admission of the shell (`admit_shell_actor`), which lets the shell's thread go on.
  virtual bool admit_shell(ShutdownCoordinator& coordinator, const app::ShellActorHandle& shell) = 0;
  virtual WindowState main_window_state() = 0;
  virtual void register_window_event_handler() = 0;
  // Lets the system's sleep, wake and the like reach the admitted shell from here on.
  virtual void install_system_activity_watch(const app::ShellActorHandle& shell) = 0;
  // Panel and finishing touches.
  virtual void create_panel_owner(const std::string& url, const std::string& user_data) = 0;
  // The launcher trigger from the saved settings; `fallback` is the keymap's binding of its toggle, or the default.
  virtual void register_launcher_trigger(std::string_view fallback) = 0;
  virtual void finishing_touches() = 0;
  virtual std::optional<std::string> read_appearance() = 0;
  virtual void apply_theme(std::string_view appearance) = 0;
  virtual std::expected<void, std::string> navigate_main_window(const std::string& url) = 0;
};

// The coordinator's admission of the shell: refused once a terminal shutdown was requested or when the shell was
// admitted already; an admitted shell's start gate is released.
bool admit_shell_actor(ShutdownCoordinator& coordinator, const app::ShellActorHandle& shell);

// The last check before the main window's navigation. `requested` reads the coordinator's request and is asked twice:
// a request seen at the first read came before the navigation, one seen only at the second overtook the panel's.
std::expected<void, SetUpError> check_shutdown_before_navigation(const std::function<bool()>& requested);

// The set-up itself; `launch_arguments` are this process's own, the program path first.
std::expected<void, SetUpError> set_up_application(host::Application& app, const SetUpInputs& inputs,
                                                   SetUpServices& services,
                                                   std::span<const std::string> launch_arguments,
                                                   PendingLaunchUrls& pending = process_pending_launch_urls());

}  // namespace nomvel::desktop
