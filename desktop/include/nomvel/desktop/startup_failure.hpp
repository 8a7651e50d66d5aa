#pragma once
// Start-up failures: the problem an error text stands for, the native dialog that tells the person what happened
// and what to do, and the two ways of showing it (a blocking dialog before the host exists, and the host's dialog
// service afterwards, which shows only the first failure and then ends the program unsuccessfully).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

// In their fixed order, counted from 0: the failure kind bytes of start-up are these positions.
enum class StartupProblem : std::uint8_t {
  NewerProfile,
  DamagedProfile,
  UnsupportedSystem,
  RendererFailed,
  WebViewMissing,
  WebViewPreview,
  WebViewOutdated,
  WebViewOverride,
  DataFolderUnavailable,
  ProfileInUse,
  StillClosing,
  Other,
};
inline constexpr std::size_t kStartupProblemCount = 12;

struct StartupFailure {
  StartupProblem problem = StartupProblem::Other;
  std::string detail;
  friend bool operator==(const StartupFailure&, const StartupFailure&) = default;
};

// The problem's name, as diagnostics write it ("WebViewMissing").
std::string_view startup_problem_name(StartupProblem problem);
// The failure as diagnostics write it: StartupFailure { problem: WebViewMissing, detail: "the \"text\"" }, with
// quotes, backslashes and control characters of the detail escaped.
std::string startup_failure_text(const StartupFailure& failure);

// Where the Evergreen WebView2 Runtime is offered for download.
inline constexpr std::string_view kWebView2DownloadUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Case-sensitive substring tests on the whole text, the first that matches deciding; anything else is Other.
StartupProblem classify_startup_failure(std::string_view text);

// "Nomvel needs to restart" for RendererFailed, "Nomvel couldn't start" for every other problem.
std::string_view startup_failure_title(StartupProblem problem);
// DamagedProfile and Other point to the diagnostic log when its folder is known.
bool startup_problem_shows_log(StartupProblem problem);
// How the preview-message names the runtime: "the Beta version of WebView2 (130.0.2849.5)" for a version followed
// by a channel word, else "the preview version of WebView2 (<detail>)".
std::string preview_runtime_name(std::string_view detail);
// The dialog's message, with the log folder's line for the problems that point to it when `log_folder` is known.
std::string startup_failure_message(StartupProblem problem, std::string_view detail,
                                    const std::optional<std::string>& log_folder);

inline constexpr std::string_view kShowLogFolderLabel = "Show log folder";
inline constexpr std::string_view kCloseLabel = "Close";
// The error dialog of a problem: title, message and buttons ("Show log folder" and "Close" when the message points
// to a known log folder, else the single OK button).
host::MessageDialog startup_failure_dialog(StartupProblem problem, std::string_view detail,
                                           const std::optional<std::string>& log_folder);
// Whether the person chose "Show log folder" in that dialog (only a dialog that offered it can answer so).
bool chose_show_log_folder(const host::MessageDialog& dialog, const host::DialogAnswer& answer);

// A runtime version that cannot be used: WebViewPreview with the version as detail for a pre-release, else Other
// with "the WebView2 runtime reported a version Nomvel can't read (<version>): <reason>".
StartupFailure runtime_version_failure(std::string_view version, const core::WebView2VersionFailure& failure);

// ---- What start-up uses of the diagnostic log and the window chrome ------------------------------------------------

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // Registers the program as a browser of the desktop under `name`; whether it succeeded.
  virtual bool register_as_browser(std::string_view name) = 0;
  // Brings up the window that hosts the panel: un-minimised, shown, focused, the focus asked with `timestamp` (the
  // X server time of the person's act that launched the program; 0 when unknown). Failures are dropped.
  virtual void show_panel_host_window(host::Application& app, std::uint32_t timestamp) = 0;
  // Tells the desktop that the launch it announced under `startup_id` is done. Failures are dropped.
  virtual void complete_launch_startup(host::Application& app, std::string_view startup_id) = 0;
  // The browser window the panel serves; 1 while no window registry is installed.
  virtual std::uint64_t panel_host_window_id(host::Application& app) = 0;
  virtual void open_diagnostic_log(const std::string& folder) = 0;
  // `version` is the running program's, as the crash note names it.
  virtual void install_crash_hook(const std::string& folder, std::string_view version) = 0;
  // Known once the crash hook is installed.
  virtual std::optional<std::string> diagnostic_log_folder() const = 0;
  // Opens the log folder in the desktop's file manager; false while no folder is known or the opener did not start.
  virtual bool open_log_folder() = 0;
};

// Shows a dialog and waits for the person's answer.
using BlockingDialog = std::function<host::DialogAnswer(const host::MessageDialog&)>;

// The blocking dialog: returns when the person closed it, having opened the log folder when they chose so.
void show_blocking_startup_failure_dialog(StartupProblem problem, std::string_view detail, const BlockingDialog& show,
                                          DesktopPlatform& platform);

// The host-service dialog's progress, once per process: none, showing, closed.
class StartupDialogState {
 public:
  enum Value : std::uint8_t { NotShown = 0, Showing = 1, Closed = 2 };
  // The previous value; only the exchange from NotShown shows a dialog.
  Value begin_showing();
  void mark_closed() { value_.store(Closed); }
  Value value() const { return static_cast<Value>(value_.load()); }

 private:
  std::atomic<std::uint8_t> value_{NotShown};
};
StartupDialogState& process_startup_dialog_state();

// The host-service dialog; returns at once. Only the first failure is shown: while it shows, later ones are only
// logged by their callers; once it was closed, a further failure asks for the terminal shutdown at once. When the
// person closes it the log folder opens if they chose "Show log folder", and the terminal shutdown is posted to the
// UI loop. The desktop platform and the shutdown coordinator come from the host's managed state.
void show_startup_failure_dialog(host::Application& app, StartupProblem problem, std::string_view detail,
                                 StartupDialogState& state = process_startup_dialog_state());
// Classifies the text, logs "startup: failed to initialize Nomvel: <text>" and shows the host-service dialog.
void report_startup_failure_text(host::Application& app, std::string_view text,
                                 StartupDialogState& state = process_startup_dialog_state());

// ---- The least of the shutdown coordinator that start-up needs ------------------------------------------------------

// Kept in the host's managed state.
struct ShutdownCoordinator {
  // Set only under `admission_lock`, and never cleared.
  std::atomic<bool> shutdown_requested{false};
  // Latched by the first shutdown that starts the clean-up.
  std::atomic<bool> shutdown_begun{false};
  // Sticky: the process then exits with 1.
  std::atomic<bool> unsuccessful{false};
  // Set once, when the shell is admitted.
  std::atomic<bool> shell_admitted{false};
  // Held while the request is set and while an admission is decided.
  std::mutex admission_lock;
  // The code the coordinator asked the host for; -1 while none.
  std::atomic<int> exit_code{-1};
};

// UI loop only. An unsuccessful shutdown: with a shell it still saves the session within its deadline and the
// process exits with 1; without one the host's loop is asked at once to end with 1 (once).
void request_terminal_shutdown(host::Application& app);
// UI loop only. The person's quit (the main window closed): the graceful shutdown with the shell, or a terminal one
// when the shell does not exist yet. A quit while a shutdown is under way only drops its request.
void request_quit(host::Application& app);

}  // namespace nomvel::desktop
