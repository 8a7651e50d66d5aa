#pragma once
// The desktop program's start-up on the main thread: the async runtime, the host context (built on a thread of its
// own with an 8 MiB stack), the one command-line action "--register-browser", the per-application folder with the
// diagnostic log, the refusal of a WebView2 runtime that cannot be trusted, the typed IPC, the host with its plugins,
// schemes, managed state and set-up hook, and the event loop. Every exit code of the program is decided here or in
// the run-event handler: 0 after a clean shutdown, 1 after an unsuccessful one, a host that could not be built or a
// loop that returned, 78 when the runtime check refuses, 101 when the host context cannot be built.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/launch_front.hpp"
#include "nomvel/desktop/pending_update.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/typed_events.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace asio {
class io_context;
class thread_pool;
}
namespace nomvel::platform {
class PollLoop;
}
namespace nomvel::platform::webview2 {
class Loader;
}

namespace nomvel::desktop {

// ---- Exit codes -----------------------------------------------------------------------------------------------------

inline constexpr int kExitClean = 0;
inline constexpr int kExitUnsuccessful = 1;
inline constexpr int kExitRuntimeRefused = 78;
inline constexpr int kExitHostContextFailed = 101;

// Ends the process with `code` after giving the diagnostic log at most 1 second to drain; with 1 whatever the code
// when the log could not be drained in time.
[[noreturn]] void exit_process(int code);
inline constexpr std::chrono::seconds kDiagnosticLogDrainLimit{1};

// ---- Command line -------------------------------------------------------------------------------------------------

// The register action (kRegisterBrowserArgument, is_register_browser_action) is the launcher's too.

// ---- The WebView2 runtime check ----------------------------------------------------------------------------------

// The override variables (kWebView2OverrideVariables) are the launcher's too.

// What a refused override says of itself: "the WebView2 environment override <value> is set".
std::string webview2_override_message(std::string_view value);

// The runtime flags byte handed to set-up.
inline constexpr std::uint8_t kRuntimeExpiryReached = 0x01;  // launched 2027-01-17 00:00:00 UTC or later
inline constexpr std::uint8_t kRuntimeBelowMinimum = 0x08;   // older than 157.0.4341.42
inline constexpr std::uint8_t kRuntimeNewerMajor = 0x10;     // a major version above 157
std::uint8_t compose_runtime_flags(const core::WebView2VersionAssessment& assessment);

// The value of an environment variable; none when it is not set (an empty value is set).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentLookup process_environment();
// The installed runtime's version text, or the query's error text.
using RuntimeVersionQuery = std::function<std::expected<std::string, std::string>()>;

// Version texts longer than this (in bytes) count as a failed query with an invalid-argument error.
inline constexpr std::size_t kRuntimeVersionMaxBytes = 256;
// The loader's version query: text that is not UTF-8 is mended with U+FFFD; an error is written with its code
// ("... HRESULT(0x80070002)").
std::expected<std::string, std::string> query_webview2_runtime_version(platform::webview2::Loader& loader);

// Override variables, then the version query, then the version itself; logs "startup: WebView2 runtime selected at
// launch: <version>" once the query answered. A refusal carries its problem (WebViewOverride with the variable's
// name, WebViewMissing or Other for a failed query, WebViewPreview or Other for an unusable version).
std::expected<std::uint8_t, StartupFailure> check_webview2_runtime(const EnvironmentLookup& environment,
                                                                   const RuntimeVersionQuery& query,
                                                                   std::int64_t launch_unix_seconds);

// ---- Second launches -----------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxLaunchArguments = 16;
// Shell message: open the launch addresses in a window. The shell's kind 123 owns the argument list at 8 and opens it
// in the focused window, so the message goes inside the window envelope (kind 0: the window at bytes 8-15, the
// inner message owned at 16), which makes that window the focused one first.
inline constexpr std::uint8_t kShellOpenLaunchAddresses = 123;
inline constexpr std::size_t kLaunchWindowAt = 8;
inline constexpr std::size_t kLaunchListAt = 8;
app::ShellMessage open_launch_addresses_message(std::uint64_t window, std::vector<std::string> addresses);

// The web addresses of a launch, in order: the earlier launches' pending entries first, then `arguments` (without
// the program path). Each element survives only as a public web address, written in its normalised text; paths,
// switches and other schemes are left out without a word, and only the first 16 survivors are kept.
std::vector<std::string> launch_addresses(std::vector<std::string> pending, std::span<const std::string> arguments);

// Addresses of launches that arrived before the application core ran; at most 16 are kept, the rest dropped.
class PendingLaunchUrls {
 public:
  void append(std::vector<std::string> arguments);
  std::vector<std::string> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> arguments_;
};
PendingLaunchUrls& process_pending_launch_urls();

// The application core's services handle, placed in managed state by set-up.
struct AppServices {
  app::ShellActorHandle shell;
};

// The single-instance callback: brings up the panel's window, with the time its startup ID carries, and hands the
// launch's web addresses (`launch_addresses`) to the shell, or keeps them pending while the core does not run yet;
// after a shutdown request they are dropped. A launch with a startup ID is then told done. The platform, the
// coordinator and the services come from managed state.
void forward_second_launch(host::Application& app, std::vector<std::string> arguments, std::string working_folder,
                           std::string startup_id, PendingLaunchUrls& pending = process_pending_launch_urls());

// Set-up's hand-over once the core's services exist: the pending addresses, then those of this process's own
// command line (`own`, the program path first), as one message for the window the panel serves. Dropped once a
// shutdown was requested; without the services they go back to `pending`, which keeps at most 16.
void hand_over_launch_urls(host::Application& app, std::span<const std::string> own,
                           PendingLaunchUrls& pending = process_pending_launch_urls());

// ---- Menu events ---------------------------------------------------------------------------------------------------

// Carries out a dotted command id ("tab.new") for a browser window: natively, as a shell operation, or forwarded to
// the window's chrome. Placed in managed state by set-up once the native command dispatch exists.
struct UiCommandDispatch {
  std::function<ipc::OperationAdmission(host::Application&, std::uint64_t window, std::string_view id)> run;
};

// The application-wide handler of native menu items: the item's id goes to the UI command dispatch for the window
// that hosts the panel. Refused (not accepted) while no dispatch is managed.
ipc::OperationAdmission dispatch_menu_event(host::Application& app, std::string_view id);
// The same for a menu whose window is known: the one that showed it.
ipc::OperationAdmission dispatch_menu_event_for(host::Application& app, std::uint64_t window, std::string_view id);

// ---- The async runtime -------------------------------------------------------------------------------------------

inline constexpr std::size_t kAsyncWorkerStackBytes = std::size_t{16} << 20;
inline constexpr std::size_t kHostContextStackBytes = std::size_t{8} << 20;
// How long the privileged browsers may take to be gone once the loop's exit is let through.
inline constexpr std::chrono::seconds kPrivilegedBrowserExitWait{2};

class AsyncRuntime;
// Builds the multi-thread runtime with 16 MiB worker stacks; none (after the log line "startup: async runtime stack
// configuration unavailable") when a worker cannot start. Installed once as the process's runtime.
AsyncRuntime* install_async_runtime();
AsyncRuntime* process_async_runtime();
// Where asynchronous work is posted; its workers run it.
asio::io_context& async_context(AsyncRuntime& runtime);
// Where bodies run blocking operating-system work (dialogs, folders and files, other browsers' data), so that it never
// holds a worker: a pool of its own, built with the runtime, or at first use in a process that installs none.
inline constexpr std::size_t kBlockingPoolThreads = 8;
asio::thread_pool& process_blocking_pool();

// ---- Start-up ------------------------------------------------------------------------------------------------------

// The instant start-up began, on the monotonic clock: taken once the async runtime is configured.
std::chrono::steady_clock::time_point startup_instant();

// The source commit the build was configured from: 40 lower-case hexadecimal digits, 40 zeros outside a checkout.
std::string build_commit();
// "work: event=session_started build=" and the build's commit: the line a session's Work starts with.
std::string work_session_started_line();

// The start-up owners: each holds one start-up component until the shell has taken it over.
struct SqliteStore;
struct WebviewEngine;
struct ManagedBlocker;
template <class T>
struct StartupOwner {
  std::mutex mutex;
  std::shared_ptr<T> held;
};
// Stores `component` in an empty owner; an owner that holds one already keeps it, drops `component` and answers false.
template <class T>
bool arm_startup_owner(StartupOwner<T>& owner, std::shared_ptr<T> component) {
  std::lock_guard lock(owner.mutex);
  if (owner.held) return false;
  owner.held = std::move(component);
  return true;
}
// Takes the component out only when the owner holds that very object; otherwise changes nothing and answers false.
template <class T>
bool release_startup_owner(StartupOwner<T>& owner, const std::shared_ptr<T>& component) {
  std::lock_guard lock(owner.mutex);
  if (!owner.held || owner.held != component) return false;
  owner.held.reset();
  return true;
}
// Managed empty at start and used by their commands once those land.
struct TabSwitcherState {};

// What set-up receives from start-up.
struct SetUpInputs {
  std::shared_ptr<const HostContext> context;
  std::shared_ptr<ipc::TypedCommandBuilder> typed;
  std::shared_ptr<std::atomic<std::uint8_t>> set_up_progress;
  std::uint8_t runtime_flags = 0;
  std::optional<std::string> application_folder;
};
// Set-up: a start-up failure with its problem, or a plain error text.
using SetUpError = std::variant<StartupFailure, std::string>;
using SetUpApplication = std::function<std::expected<void, SetUpError>(host::Application&, const SetUpInputs&)>;

// The set-up hook's body: set-up, and on failure the log line "startup: failed to initialize Nomvel: <text>" and the
// host-side dialog. Always answers success to the host.
std::expected<void, std::string> run_set_up_hook(host::Application& app, const SetUpApplication& set_up,
                                                 const SetUpInputs& inputs,
                                                 StartupDialogState& state = process_startup_dialog_state());

// The invoke dispatcher until the commands land: it handles nothing.
std::shared_ptr<const ipc::InvokeDispatcher> stub_invoke_dispatcher();

// Everything start-up takes from the process, so that tests can hand in their own.
struct StartupSeams {
  std::vector<std::string> arguments;  // the program path first
  std::string working_folder;
  EnvironmentLookup environment = process_environment();
  // The folder the per-application folder goes into ($XDG_DATA_HOME, else ~/.local/share); none when unknown.
  std::function<std::optional<std::string>()> application_data_root;
  std::function<std::int64_t()> launch_unix_seconds;
  std::function<HostContext()> build_host_context;  // may fail by an exception
  std::shared_ptr<DesktopPlatform> platform;
  BlockingDialog blocking_dialog;
  RuntimeVersionQuery query_runtime_version;
  std::shared_ptr<const ipc::InvokeDispatcher> dispatcher = stub_invoke_dispatcher();
  platform::UiLoop* loop = nullptr;
  platform::PollLoop* watch_loop = nullptr;
  std::shared_ptr<host::DialogService> dialogs;
  std::optional<std::string> runtime_folder;  // of the single-instance guard
  SetUpApplication set_up_application;
  bool async_runtime = true;
  // Called with the application once it is built (tests inspect it before the loop runs).
  std::function<void(host::Application&)> on_built;
  // As the loop's exit is let through: ends the privileged browsers, serving the loop until they are proven gone
  // and their data removed, or until the deadline; whether they were. Without one there is nothing to wait for.
  std::function<bool(host::Application&, platform::Clock::time_point deadline)> finish_privileged_browsers;
};

struct StartupExit {
  int code = kExitUnsuccessful;
  // A plain process exit (the host context and the registration action); otherwise through exit_process.
  bool plain = false;
  friend bool operator==(const StartupExit&, const StartupExit&) = default;
};

// The whole start-up and the loop; answers how the process ends.
StartupExit run_startup(StartupSeams& seams);

// What a coordinated end does once the loop has returned and before the process goes.
struct ExitFinish {
  UpdateInstaller& installer;
  BlockingDialog dialog;
  // Starts the program again when a relaunch was asked for and the end was clean.
  std::function<void(bool clean)> relaunch;
};
// Ends the process as `exit` says. A plain exit keeps its code; a coordinated one first settles the handed-over update
// (installed only after a clean end) and the relaunch, then goes through exit_process.
[[noreturn]] void finish_process_exit(const StartupExit& exit, const ExitFinish& finish);

// The program's life: called by its entry point with no arguments (it reads its own command line); never returns.
[[noreturn]] void run_desktop();

}  // namespace nomvel::desktop
