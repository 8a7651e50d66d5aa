// The program as it runs on the desktop: the process's own command line and environment, GTK's dialogs, Debian's
// browser as the web-view runtime, the web-view host's labelled windows, and the least set-up that shows the main
// window with the front-end.

#include <pwd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/appearance_migration.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/work/data_roots.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_files/recovery.hpp"
#include "nomvel/app/work_models/models_state.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/log_line_clock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/browser_caption.hpp"
#include "nomvel/desktop/browser_registration.hpp"
#include "nomvel/desktop/browser_window_gate.hpp"
#include "nomvel/desktop/browser_window_set_up.hpp"
#include "nomvel/desktop/builtin_filter_lists.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/desktop_integration.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/display_power.hpp"
#include "nomvel/desktop/download_records.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/engine_installation.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/desktop/extension_repository_cleanup.hpp"
#include "nomvel/desktop/extension_store.hpp"
#include "nomvel/desktop/extension_updates.hpp"
#include "nomvel/desktop/favicon_probe.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/handoff_work.hpp"
#include "nomvel/desktop/hard_exit.hpp"
#include "nomvel/desktop/host_reveal.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_overlay.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/log_redaction.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/desktop/memory_pressure_monitor.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/native_text.hpp"
#include "nomvel/desktop/network_consent_gate.hpp"
#include "nomvel/desktop/notifications.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/desktop/page_context_menu_host.hpp"
#include "nomvel/desktop/page_menu_action.hpp"
#include "nomvel/desktop/page_style_store.hpp"
#include "nomvel/desktop/panel_owner.hpp"
#include "nomvel/desktop/pending_update.hpp"
#include "nomvel/desktop/privileged_checks.hpp"
#include "nomvel/desktop/privileged_runtime.hpp"
#include "nomvel/desktop/privileged_windows.hpp"
#include "nomvel/desktop/program_store.hpp"
#include "nomvel/desktop/report_commands.hpp"
#include "nomvel/desktop/reputation_preference.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/session_lock.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/sidebar_tracking.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/desktop/system_activity.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/desktop/ui_command_host.hpp"
#include "nomvel/desktop/updater.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/desktop/video_window.hpp"
#include "nomvel/desktop/voice_platform.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/desktop/webview_visibility.hpp"
#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/desktop/window_events.hpp"
#include "nomvel/desktop/window_fullscreen.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/browser_pages.hpp"
#include "nomvel/desktop/work_attention.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/desktop/work_connections.hpp"
#include "nomvel/desktop/work_context_media.hpp"
#include "nomvel/desktop/work_context_previews.hpp"
#include "nomvel/desktop/work_enablement.hpp"
#include "nomvel/desktop/work_hand_over_registry.hpp"
#include "nomvel/desktop/work_lead_activity.hpp"
#include "nomvel/desktop/work_lead_runner.hpp"
#include "nomvel/desktop/work_models_hooks.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/desktop/work_page_reader.hpp"
#include "nomvel/desktop/work_signed_in_hints.hpp"
#include "nomvel/engine/automatic_pip.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/new_window_views.hpp"
#include "nomvel/engine/overlay_composition.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/posting_closures.hpp"
#include "nomvel/engine/privileged_environments.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/store_button.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/user_content_policy.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/desktop_opener.hpp"
#include "nomvel/platform/host/gtk_ui.hpp"
#include "nomvel/platform/host/page_context_menus.hpp"
#include "nomvel/platform/host/shutdown_delay.hpp"
#include "nomvel/platform/host/single_instance.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host/x11_global_shortcuts.hpp"
#include "nomvel/platform/memory_pressure.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/webview2/editing_commands.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

// Last: Xlib defines names as macros.
#include <X11/Xlib.h>

namespace nomvel::desktop {

namespace {

namespace w32 = platform::win32;
namespace wv = platform::webview2;

// Runs a script of the program's own (an event, a command) in a chrome's web view. A command the chrome carries out
// by copying (Copy Link) leaves the text selected in a field it marks, which the view's own editing copy then puts on
// the clipboard: the browser lets the chrome's script write it only while the chrome has the keyboard, which a native
// menu, the launcher or a key typed into a page leaves elsewhere. The copy follows the script, once that has run.
bool run_chrome_script(const std::shared_ptr<wv::WebView>& view, std::string script) {
  if (!view) return false;
  script += "\n;document.activeElement?.hasAttribute('data-nomvel-copy') === true";
  return view
      ->ExecuteScript(std::move(script),
                      [weak = std::weak_ptr<wv::WebView>(view)](wv::Hr hr, const std::string& copying) {
                        const auto held = weak.lock();
                        if (held && hr.succeeded() && copying == "true") {
                          static_cast<void>(wv::run_editing_command(*held, "copy"));
                        }
                      })
      .succeeded();
}

// The launcher beside the program, which later launches go through (a desktop entry, a relaunch); the program
// itself where there is none.
std::string own_executable() {
  if (auto launcher = beside_own_executable(kLauncherFileName, true); !launcher.empty()) return launcher;
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::string> data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return std::nullopt;
}

// Where no display can be opened the dialogs are their texts on standard error, answered with Cancel.
host::DialogAnswer dialog_on_standard_error(const host::MessageDialog& dialog) {
  base::write_log_line("startup: " + dialog.title + ": " + dialog.message);
  return host::DialogAnswer{};
}

class StandardErrorDialogs final : public host::DialogService {
 public:
  void show_message(host::MessageDialog dialog, host::DialogCompletion completion) override {
    completion(dialog_on_standard_error(dialog));
  }
};

class LinuxDesktopPlatform final : public DesktopPlatform {
 public:
  bool register_as_browser(std::string_view name) override {
    BrowserRegistration registration;
    registration.data_home = data_home().value_or("");
    registration.program = own_executable();
    const auto registered = desktop::register_as_browser(browser_registration_name(name), registration);
    if (!registered) base::write_log_line("startup: could not register Nomvel as a browser: " + registered.error());
    return registered.has_value();
  }
  void show_panel_host_window(host::Application&, std::uint32_t timestamp) override {
    std::function<void(std::uint32_t)> raise;
    {
      std::lock_guard lock(mutex_);
      raise = raise_main_window_;
    }
    if (raise) raise(timestamp);
  }
  // Through the main window's display, once it is open.
  void complete_launch_startup(host::Application& app, std::string_view startup_id) override;
  // The panel serves the window focused last; the main window until a browser window exists.
  std::uint64_t panel_host_window_id(host::Application& app) override {
    return desktop::panel_host_window_id(app.state());
  }
  // A log that cannot be opened has nowhere to say so: standard error leads nowhere, which is why it was opened.
  void open_diagnostic_log(const std::string& folder) override { (void)desktop::open_diagnostic_log(folder); }
  void install_crash_hook(const std::string& folder, std::string_view version) override {
    if (!desktop::install_crash_hook(folder, version)) {
      base::write_log_line("startup: the crash hook could not be installed");
    }
  }
  std::optional<std::string> diagnostic_log_folder() const override { return desktop::diagnostic_log_folder(); }
  // The file manager outlives the opener.
  bool open_log_folder() override { return open_diagnostic_folder(folder_opener_); }
  void set_raise_main_window(std::function<void(std::uint32_t)> raise) {
    std::lock_guard lock(mutex_);
    raise_main_window_ = std::move(raise);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(std::uint32_t)> raise_main_window_;
  platform::DesktopOpener folder_opener_;
};

// ---- The main window -----------------------------------------------------------------------------------------------

// What set-up builds, held in managed state for the process's life.

struct MainWindow {
  // The main window's user-data folder, which its web view's environment must report.
  std::string user_data;
  std::unique_ptr<w32::X11Display> display;
  // The launcher's global shortcut on the display's root window; given back before the display closes.
  std::shared_ptr<host::X11GlobalShortcuts> global_shortcuts;
  std::unique_ptr<w32::WindowSystem> windows;
  // The UI thread's pointer watch, and where the pointer is against the edge of a window whose sidebar is hidden
  // (the watch's client, destroyed first); both before the window system they use.
  std::unique_ptr<w32::PointerWatch> pointer_watch;
  std::shared_ptr<w32::SidebarEdge> sidebar_edge;
  // The windows' caption bars (each owned by its window) and the labels whose window is to get one once it is made;
  // before the host, whose windows end first.
  w32::CaptionBars caption_bars;
  std::set<std::string> caption_requested;
  // The drawings over page windows (page glows, card shadows), on overlay windows of the loop's thread; without a
  // compositing manager composition is unavailable and they are not drawn.
  std::unique_ptr<engine::OverlayComposition> composition;
  std::optional<engine::composition::CompositionPlatformBinding> bind_composition;
  // The engine's delayed actions (a sign-in prompt's expiry among them) run on the loop's timers; without them every
  // arming is refused and no sign-in prompt is shown. Bound on the loop's thread where the engine is installed.
  std::optional<engine::NativeTimerBinding> bind_timers;
  // Before the loader, which shows its page menus with it, so that it goes after the loader.
  std::shared_ptr<host::GtkUi> gtk;
  std::unique_ptr<wv::Loader> loader;
  std::shared_ptr<wv::Environment> environment;
  // The exit of the environment's browser, watched from its start: a browser that ended on its own (the system's
  // shutdown reaches it too) is proven gone by it, and its folders are then removed without it.
  std::optional<engine::PrivilegedExitWatch> exit_watch;
  std::unique_ptr<host::HostWindows> host;
  // The theme the person chose ("appearance"), read before the host is made, which takes it once it is.
  host::ThemeSetting theme = host::ThemeSetting::System;
  // The labels of the program's windows that hold the input focus, as their focus events tell it, on the UI thread.
  std::set<std::string> focused_windows;
  // The engine's content views: their own browsers (downloads allowed, nothing disposable), the web-view layer's
  // window system and the parking window they are built in.
  std::unique_ptr<wv::Loader> content_loader;
  std::unique_ptr<engine::ContentViewSupport> content_views;
  // The engine's view bodies over them: the main window is registered with them as the tabs' browser window.
  std::shared_ptr<engine::ViewPortTaskBodies> view_bodies;
  // The document the window opens on: the trusted one once set-up navigated it there.
  std::string start_url;
  // The window's readiness gate: the window is shown by its reveal, once its document is ready.
  std::optional<ReadinessGate> gate;
  // The browser windows beside the main one, once the tab-window host is installed, and the environment each one's
  // chrome runs in (its own browser, in its own folder of the privileged generation), by label, on the UI thread.
  std::shared_ptr<BrowserWindowRegistry> browser_windows;
  std::map<std::string, std::shared_ptr<wv::Environment>, std::less<>> browser_environments;
  // Each browser window's profile, kept from its web view's start: the window's browser is ended through it, also
  // once the window and its web view are gone.
  std::map<std::string, std::shared_ptr<wv::Profile>, std::less<>> browser_profiles;
  // Set once a browser window's browser was ended (its profile disposed of), by label.
  std::map<std::string, std::shared_ptr<bool>, std::less<>> browser_ends;
  // Each browser window's browser's exit watch, kept from its start: a browser that ended on its own leaves its
  // folders, which go once its exit is proven.
  std::map<std::string, engine::PrivilegedExitWatch, std::less<>> browser_exit_watches;
  // Read by the core's threads: the window was made and its closing was not asked for.
  std::atomic<bool> chrome_open{false};
  // Which of "main" and "panel" set-up started to build: with the browser windows reserved in the privileged window
  // registry, the labels whose browsers the program's end must prove gone.
  std::shared_ptr<std::atomic<std::uint8_t>> set_up_progress;
  // The launcher panel's document and folder, once set-up resolved them: the panel is built once something asked for
  // it and both they and the host are there, once, in a browser of its own in that folder, kept and ended as a browser
  // window's is. A person who never opens the launcher or the switcher never pays for that browser.
  std::string panel_url;
  std::string panel_user_data;
  bool panel_asked = false;
  bool panel_built = false;
  // The panel's page took a presentation once: a presentation that finds no page after that is one the panel lost.
  bool panel_page_seen = false;
  // The switcher's state asked to be shown before the panel's page could take it, shown once the page is ready.
  std::optional<std::string> switcher_waiting;
  // The panel's browser: asked for and not yet answered, then its environment and the exit watch kept from its
  // start. The program's end disposes of its profile and waits for the proof, as for the main window's browser.
  bool panel_browser_pending = false;
  std::shared_ptr<wv::Environment> panel_environment;
  std::optional<engine::PrivilegedExitWatch> panel_exit_watch;
  // The panel's build asked for its stable viewport: it is installed on the panel's window once that is made.
  bool panel_viewport = false;
  // While onboarding runs the window keeps its size: it is made neither resizable nor maximizable, until the
  // handover's reveal allows both again.
  bool fixed = false;
};

void LinuxDesktopPlatform::complete_launch_startup(host::Application& app, std::string_view startup_id) {
  const auto main = app.state().try_state<MainWindow>();
  if (main && main->display) (void)main->display->complete_startup(startup_id);
}

host::WindowConfig main_window_config(const WindowDefinition& definition, std::string start_url) {
  auto config = configure_privileged_webview(definition, {}, std::move(start_url)).window;
  // The window manager's frame stands in for the custom caption bar until the caption bar exists: without either
  // the person could not move or close the window.
  config.decorations = true;
  return config;
}

// The engine watches a privileged browser's exit from the moment its environment is there; the program's end reads
// that proof for every label it expects. The system's browser is updated with the system, so a new runtime version
// asks nothing of the program.
void watch_privileged_browser(std::string label, const std::shared_ptr<wv::Environment>& environment) {
  const auto registered = engine::register_privileged_environment(label, environment, [] {});
  if (!registered) {
    base::write_log_line("desktop: the privileged browser of " + label + " is not watched for its exit: " +
                         std::string(registered.error().message));
  }
}

// A privileged window is used only once its web view passed the set-up check; a failed one is a start-up failure.
// Its browser process is recorded by the first document's page-load hook, as for every privileged browser.
void install_privileged_set_up(host::Application& app, host::WindowConfig& config, std::string expected_user_data) {
  BrowserWindowSetUpRequest request;
  request.label = config.label;
  request.expected_user_data = std::move(expected_user_data);
  if (const auto origin = url::parse(kApplicationOrigin)) request.asset_host = std::string(origin->host());
  request.register_environment =
      [label = config.label](const std::shared_ptr<wv::Environment>& environment) -> std::expected<void, std::string> {
    auto registered = engine::register_privileged_environment(label, environment, [] {});
    if (!registered) return std::unexpected(std::string(registered.error().message));
    return {};
  };
  request.apply_reputation = [](wv::WebView& view) { engine::apply_reputation_setting(view); };
  request.log = [](std::string_view line) { base::write_log_line(line); };
  install_browser_window_set_up(config, std::move(request), [&app](const StartupFailure& failure) {
    base::write_log_line("startup: failed to initialize Nomvel: " + failure.detail);
    show_startup_failure_dialog(app, failure.problem, failure.detail);
  });
}

// The exit watch of a privileged browser the program ends itself (`what` names it in the log line); none when the
// exit cannot be watched, which the end's proof then lacks.
std::optional<engine::PrivilegedExitWatch> watch_browser_exit(const std::shared_ptr<wv::Environment>& environment,
                                                              std::string_view what) {
  auto watch = engine::observe_privileged_browser_exit(environment);
  if (watch) return std::move(*watch);
  base::write_log_line("shutdown: " + std::string(what) + "'s exit is not watched (" +
                       std::to_string(watch.error().value) + ")");
  return std::nullopt;
}

wv::EnvironmentOptions privileged_environment() {
  wv::EnvironmentOptions options;
  options.additional_browser_arguments = std::string(kPrivilegedBrowserArguments);
  return options;
}

// The host's windows over the started browser, and the main window in them.
// The shell numbers the main window 1: its tabs' views are presented in it, at the panes of its content layout.
// Called when either the view bodies or the main window appeared; only once both are there does it register.
void register_main_window_for_views(const MainWindow& main, std::string_view label) {
  constexpr std::uint64_t kMainBrowserWindow = 1;
  if (!main.view_bodies || !main.host) return;
  const auto window = main.host->window(label);
  if (!window) return;
  if (main.view_bodies->register_window(kMainBrowserWindow, window->handle()) != engine::kTargetAnswerDone) {
    base::write_log_line("desktop: the main window could not take the tabs' views; they stay hidden");
  }
}

// What can be read of the main window now: its inner size and scale; nothing while it is not made.
WindowState main_window_state_of(const host::HostWindow* window) {
  WindowState state;
  if (window == nullptr) return state;
  if (const auto size = window->inner_size()) state.physical_size = std::pair<double, double>(size->first, size->second);
  state.scale = window->scale_factor();
  return state;
}

// The shell lays the tabs' views out in the main window's logical size: it hears the size when the window is made
// and whenever it changes. Before the core runs there is nobody to tell; set-up's own report reads the window then.
void report_main_window_size(host::Application& app, const host::HostWindow& window) {
  const auto services = app.state().try_state<AppServices>();
  if (!services) return;
  (void)app::try_send_to_shell_actor(services->shell, window_size_message(main_window_state_of(&window)));
}

DesktopWindowEvent main_window_event(WindowEventType kind) {
  DesktopWindowEvent event;
  event.kind = kind;
  return event;
}

// The shell restores the session and opens the launch's addresses while the chrome's document still loads: the
// window is shown only once that document is ready, and the pages would otherwise start loading only then. Asked
// again by the front-end once it is ready, the shell sends it everything anew. A window that shows onboarding first
// opens no tabs until the person is done with it.
void bootstrap_shell_beside_the_chrome(host::Application& app, const MainWindow& main) {
  if (main.gate && main.gate->onboarding_documents()) return;
  const auto services = app.state().try_state<AppServices>();
  if (!services) return;
  (void)app::try_send_to_shell_actor(services->shell, app::ShellMessage(app::shell_kind::kBootstrap));
}

// The main window's events as the desktop's handlers read them; the close request is handled on its own.
std::optional<WindowEventType> desktop_event_kind(host::WindowEventKind kind) {
  switch (kind) {
    case host::WindowEventKind::Resized: return WindowEventType::Resized;
    case host::WindowEventKind::Moved: return WindowEventType::Moved;
    case host::WindowEventKind::ScaleChanged: return WindowEventType::ScaleChanged;
    case host::WindowEventKind::Focused: return WindowEventType::FocusGained;
    case host::WindowEventKind::Unfocused: return WindowEventType::FocusLost;
    case host::WindowEventKind::Destroyed: return WindowEventType::Destroyed;
    case host::WindowEventKind::ThemeChanged: return WindowEventType::ThemeChanged;
    case host::WindowEventKind::CloseRequested: return std::nullopt;
  }
  return std::nullopt;
}

// What the windows' handlers reach in the program: the host's windows and web views, and the panel's placement
// through its owner. The neighbours they also name (the chrome's minimized state, voice capture, the appearance
// table) are not part of the program yet, so those calls do nothing; the host's web
// views already follow the desktop's colour scheme themselves.
void open_browser_window_chrome(host::Application& app, const std::shared_ptr<MainWindow>& main,
                                std::uint64_t window);

// How often, and how far apart, a closed window's unregistration is tried again while a tab's view is still shown
// there (its close, asked by the shell just before, has not run yet).
constexpr int kUnregistrationTries = 50;
constexpr std::chrono::milliseconds kUnregistrationRetry{100};

// The engine stops presenting tabs in the closed window `window`; a view still shown there is waited for a while.
// `done` hears the engine's last answer (kWindowRequestNotTaken when there was no engine to ask).
void unregister_window_for_views(host::Application& app, std::weak_ptr<MainWindow> weak, std::uint64_t window,
                                 std::function<void(std::uint8_t)> done = {}, int tries_left = kUnregistrationTries) {
  const auto answer = [&done](std::uint8_t status) {
    if (done) done(status);
  };
  const auto main = weak.lock();
  if (!main || !main->view_bodies) return answer(kWindowRequestNotTaken);
  const std::uint8_t status = main->view_bodies->unregister_window(window);
  if (status != engine::kTargetAnswerBusy || tries_left == 0) return answer(status);
  (void)app.loop().start_timer(kUnregistrationRetry,
                               [&app, weak = std::move(weak), window, done = std::move(done), tries_left]() mutable {
                                 unregister_window_for_views(app, std::move(weak), window, std::move(done),
                                                             tries_left - 1);
                               });
}

// The shell closed the main window while another browser window took over: "main" is no longer a window of the
// shell's or a caller of commands, the engine stops presenting tabs there and the window is put away. Its chrome's
// browser goes on, hidden, until the program's end, which ends it with the privileged generation.
void hand_over_main_window(host::Application& app, const std::shared_ptr<MainWindow>& main) {
  if (!main->browser_windows) return;
  main->browser_windows->set_main_closing(true);
  unregister_window_for_views(app, main, 1);
  const auto window = main->host ? main->host->window(kMainLabel) : nullptr;
  if (window && window->hide() != 0) base::write_log_line("desktop: the closed main window could not be hidden");
}

// The panel put away, whatever it presented: the launcher's presentation, or the switcher's session.
void put_panel_away(host::Application& app, const std::shared_ptr<MainWindow>& main) {
  if (const auto launcher = app.state().try_state<LauncherWindow>()) launcher->dismiss();
  const auto switcher = app.state().try_state<TabSwitcherPanel>();
  const auto services = app.state().try_state<AppServices>();
  if (switcher && services) switcher->cancel(shell_tab_switcher_messages(services->shell));
  const auto panel = main && main->host ? main->host->window(kPanelWebviewLabel) : nullptr;
  if (panel) (void)panel->hide();
}

class ProgramWindowEvents final : public WindowEventHost {
 public:
  explicit ProgramWindowEvents(std::weak_ptr<MainWindow> main, host::Application* app = nullptr)
      : main_(std::move(main)), app_(app) {}
  std::optional<bool> minimized(std::string_view label) override {
    const auto window = find(label);
    return window ? window->minimized() : std::nullopt;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    return readings().inner_size(label);
  }
  std::optional<double> scale_factor(std::string_view label) override { return readings().scale_factor(label); }
  std::optional<bool> focused(std::string_view label) override { return readings().focused(label); }
  // A minimized window's web view draws nothing and asks for little memory until it is restored.
  void set_chrome_minimized(std::string_view label, bool minimized) override {
    const auto window = find(label);
    const auto table = app_ ? app_->state().try_state<WebViewVisibility>() : nullptr;
    if (window && window->controller() && table) table->set_minimized(label, *window->controller(), minimized);
  }
  bool has_webview(std::string_view label) override { return readings().has_webview(label); }
  void evaluate_script(std::string_view label, std::string script) override {
    const auto window = find(label);
    if (window) static_cast<void>(run_chrome_script(window->webview(), std::move(script)));
  }
  // A host that is closed takes no more polls.
  void rearm_page_polls() override {
    static_cast<void>(engine::post_entry_closure(engine::EntryClosure::PagePollsRearm, engine::ViewKey{},
                                                 [](engine::EngineHost& host) { engine::rearm_page_polls_task(host); }));
  }
  // Whether one of the program's windows holds the input focus: the shell charges time to the page in front only
  // while one does. Told unscoped, as no window's command.
  void report_application_focus() override {
    const auto main = main_.lock();
    const auto services = app_ ? app_->state().try_state<AppServices>() : nullptr;
    if (!main || !services) return;
    app::ShellMessage report(app::shell_kind::kChromeShown);
    report.set_byte(app::kCommandFlagAt, main->focused_windows.empty() ? 0 : 1);
    (void)app::try_send_to_shell_actor(services->shell, std::move(report));
  }
  // A take that listens while the person is in another window would record what was not meant for it.
  void cancel_voice_capture() override {
    if (!app_) return;
    const auto session = app_->state().try_state<VoiceSession>();
    const auto host = app_->state().try_state<VoiceTakeHost>();
    if (session && host) static_cast<void>(session->stop_listening_take(*host));
  }
  // The engine's registry answers whether the observer is gone; one it could not remove now (busy, or refused) is
  // what the handlers call reentrant, and the registry removes it at the end.
  bool remove_update_observer(std::string_view label) override {
    return !engine::remove_privileged_update_observer(label);
  }
  void forget_browser_gate(std::string_view label) override {
    const auto table = app_ ? app_->state().try_state<BrowserGateTable>() : nullptr;
    if (table) table->forget(label);
  }
  bool theme_choice_is_system() override { return false; }
  void apply_system_appearance() override {}
  void place_panel() override {
    if (const auto owner = app_ ? app_->state().try_state<PanelOwner>() : nullptr) owner->place_panel();
  }
  // The panel put away ends what it presented: the launcher's presentation, or the switcher's session.
  void hide_panel() override {
    if (app_) put_panel_away(*app_, main_.lock());
  }
  void lay_out_panel() override {}
  // A destroyed panel presents nothing any more; the host forgets its label, so nothing finds it again.
  void mark_panel_destroyed() override {
    if (const auto launcher = app_ ? app_->state().try_state<LauncherWindow>() : nullptr) launcher->dismiss();
  }
  void schedule_focus_check() override {
    if (const auto check = app_ ? app_->state().try_state<PanelFocusCheck>() : nullptr) check->schedule();
  }
  // The tabs' views leave with the window: the shell closes them when it tears the window down, and the engine
  // stops presenting tabs there.
  void release_native_window(std::uint64_t window, std::function<void(std::uint8_t)> done) override {
    if (app_ == nullptr) return done(kWindowRequestNotTaken);
    unregister_window_for_views(*app_, main_, window, std::move(done));
  }
  void destroy_browser_window(std::uint64_t window) override {
    if (const auto found = find(browser_window_label(window))) found->close();
  }
  void post_open_follow_up(std::uint64_t window) override {
    if (app_ == nullptr) return;
    (void)app_->post_to_main_thread([app = app_, weak = main_, window] {
      if (const auto main = weak.lock()) open_browser_window_chrome(*app, main, window);
    });
  }
  void log_line(std::string_view line) override { base::write_log_line(std::string(line)); }

 private:
  std::shared_ptr<host::HostWindow> find(std::string_view label) const {
    const auto main = main_.lock();
    return main && main->host ? main->host->window(label) : nullptr;
  }
  HostWindowReadings readings() const {
    const auto main = main_.lock();
    return HostWindowReadings(main ? main->host.get() : nullptr);
  }
  std::weak_ptr<MainWindow> main_;
  host::Application* app_;
};

// A browser window's caption reaches the shell through the window's own mailbox, the stage through the engine's
// caption inset, and the log.
BrowserCaptionPorts browser_caption_ports(host::Application& app, std::string label, bool resizable) {
  BrowserCaptionPorts ports;
  ports.report_band = [&app, label](double band) {
    const auto shell = scoped_services_of_webview(app.state(), label);
    return shell && app::try_send_to_shell_actor(*shell, app::caption_band_message(band));
  };
  ports.stage_inset = [](w32::HWND window, double inset, bool animating) {
    engine::set_stage_caption_inset(window, inset, animating);
  };
  ports.forget_stage = [](w32::HWND window) { engine::forget_caption_inset(window); };
  ports.log = [](std::string_view line) { base::write_log_line(std::string(line)); };
  ports.resizable = resizable;
  ports.maximizable = resizable;
  return ports;
}

SingleAssignment<SqliteStore>& program_store();

// The caption bar of a window just made, when its build asked for one: pinned as the preference was last applied,
// else as the store holds it.
void attach_caption_bar(host::Application& app, MainWindow& main, const std::shared_ptr<host::HostWindow>& window,
                        bool resizable) {
  if (!window || main.caption_requested.erase(window->label()) == 0) return;
  const auto store = program_store().get();
  const auto port = store ? store->port : nullptr;
  const bool pinned = caption_pinned_preference(main.caption_bars.applied_pinned(), port != nullptr, [&port] {
    return port->read_application_setting(core::setting_key::kUiWindowControlsPinned);
  });
  static_cast<void>(create_caption_bar(main.caption_bars, main.pointer_watch.get(), window,
                                       browser_caption_ports(app, window->label(), resizable), pinned));
}

// The sidebar commands' native side over the main window's web views: the edge events go to the window's front-end.
void install_sidebar_tracking(host::Application& app, const std::shared_ptr<MainWindow>& main) {
  const std::weak_ptr<MainWindow> weak = main;
  const auto find = [weak](std::string_view label) -> std::shared_ptr<host::HostWindow> {
    const auto held = weak.lock();
    return held && held->host ? held->host->window(label) : nullptr;
  };
  main->pointer_watch = std::make_unique<w32::PointerWatch>(*main->windows);
  // caption_replay finds the caller's caption bar through its window.
  app.state().manage(std::shared_ptr<CaptionBars>(std::make_shared<HostCaptionBars>([weak] {
    const auto held = weak.lock();
    return held ? held->host.get() : nullptr;
  })));
  main->sidebar_edge =
      std::make_shared<w32::SidebarEdge>(*main->windows, *main->pointer_watch,
                                         [&state = app.state()](std::string_view label, w32::SidebarEdgeFlags flags) {
                                           ManagedStateProjectionHost host(state);
                                           static_cast<void>(project_sidebar_edge(host, label, flags));
                                         });
  app.state().manage(std::shared_ptr<SidebarPointerTracking>(
      std::make_shared<WindowSidebarTracking>(main->sidebar_edge, [find](std::string_view label) {
        const auto window = find(label);
        return window ? window->handle() : w32::kNoWindow;
      })));
}

// The privileged browser of a window is running once its first document starts: its process goes into the
// generation's record, once.
void record_browser_once(bool& recorded, host::HostWindow& window) {
  if (std::exchange(recorded, true) || !window.webview()) return;
  if (const auto pid = window.webview()->get_BrowserProcessId()) {
    record_privileged_browser_process(process_privileged_runtime(), *pid, system_process_identity_reader(),
                                      [](std::string_view line) { base::write_log_line(line); });
  }
}

// A privileged chrome's page-load hook over its readiness gate (the main window's or a browser window's).
host::PageLoadHook chrome_page_load_hook(host::Application& app, const std::shared_ptr<MainWindow>& main,
                                         ReadinessGate gate) {
  return [&app, weak = std::weak_ptr<MainWindow>(main), gate = std::move(gate),
          recorded = std::make_shared<bool>(false)](host::HostWindow& window, host::PageLoad event,
                                                    const std::string& url) {
    record_browser_once(*recorded, window);
    const auto held = weak.lock();
    const auto reveal = app.state().try_state<RevealContext>();
    if (!held || !held->host || !reveal) return;
    // The document's load may be what reveals the window.
    const auto view = host_privileged_view(*held->host, held->host->window(window.label()));
    if (!view) return;
    privileged_page_load_hook(*reveal, gate, *view, url,
                              event == host::PageLoad::Started ? PageLoadEvent::Started : PageLoadEvent::Finished);
  };
}

std::shared_ptr<wv::Profile> profile_of(const host::HostWindow& window);

// The panel's placement on the display: over the monitor under the pointer, as high as the overlay's content.
class ProgramPanelPlacement final : public PanelPlacementHost {
 public:
  ProgramPanelPlacement(host::Application& app, std::weak_ptr<MainWindow> main, std::weak_ptr<OverlayState> overlay)
      : app_(app), main_(std::move(main)), overlay_(std::move(overlay)) {}
  bool post(std::function<void()> task) override { return app_.post_to_main_thread(std::move(task)); }
  std::vector<w32::NativeMonitor> monitors() override {
    const auto main = main_.lock();
    return main && main->display ? main->display->monitors() : std::vector<w32::NativeMonitor>{};
  }
  std::optional<w32::POINT> pointer() override {
    const auto main = main_.lock();
    if (!main || !main->windows) return std::nullopt;
    w32::POINT point;
    if (main->windows->GetCursorPos(&point) == w32::FALSE) return std::nullopt;
    return point;
  }
  // The monitor that holds the panel window's centre.
  std::optional<std::size_t> current_monitor() override {
    const auto main = main_.lock();
    const auto window = main && main->host ? main->host->window(kPanelWebviewLabel) : nullptr;
    w32::RECT rect;
    if (!window || main->windows->GetWindowRect(window->handle(), &rect) == w32::FALSE) return std::nullopt;
    const auto all = monitors();
    const w32::POINT centre{rect.left + rect.width() / 2, rect.top + rect.height() / 2};
    for (std::size_t index = 0; index < all.size(); ++index) {
      const auto& bounds = all[index].bounds;
      if (centre.x >= bounds.left && centre.x < bounds.right && centre.y >= bounds.top && centre.y < bounds.bottom) {
        return index;
      }
    }
    return std::nullopt;
  }
  double scale() override {
    const auto main = main_.lock();
    const w32::UINT dpi = main && main->display ? main->display->dpi() : 0;
    return dpi == 0 ? 1.0 : static_cast<double>(dpi) / 96.0;
  }
  std::optional<std::size_t> switcher_entries() override {
    const auto overlay = overlay_.lock();
    if (!overlay) return std::nullopt;
    return overlay->locked([](OverlayState::Fields& fields) -> std::optional<std::size_t> {
      if (!fields.panel.switcher) return std::nullopt;
      return fields.panel.switcher->entries.size();
    });
  }
  double content_height() override {
    const auto overlay = overlay_.lock();
    return overlay ? overlay->locked([](OverlayState::Fields& fields) { return fields.panel_height; })
                   : static_cast<double>(kPanelHeight);
  }
  // The web view and the child holding it take the full height first; the window then takes the content's height,
  // its stable viewport keeping the host from fitting the view to it.
  void apply(const PanelPlacement& placement) override {
    const auto main = main_.lock();
    const auto window = main && main->host ? main->host->window(kPanelWebviewLabel) : nullptr;
    if (!window) return;
    (void)main->windows->SetWindowPos(window->container(), w32::kNoWindow, 0, 0, placement.view_width,
                                      placement.view_height, w32::SWP_NOMOVE | w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
    if (window->controller()) {
      (void)window->controller()->put_Bounds(w32::RECT{0, 0, placement.view_width, placement.view_height});
    }
    if (main->windows->SetWindowPos(window->handle(), w32::kNoWindow, placement.window_x, placement.window_y,
                                    placement.window_width, placement.window_height,
                                    w32::SWP_NOZORDER | w32::SWP_NOACTIVATE) == w32::FALSE) {
      base::write_log_line("launcher: the panel could not be placed");
    }
  }

 private:
  host::Application& app_;
  std::weak_ptr<MainWindow> main_;
  std::weak_ptr<OverlayState> overlay_;
};

// What the panel's privileged build reaches in the program: a browser of its own in the panel's folder, the window
// in it once that browser is there, and the owner over the launcher's overlay.
class ProgramPanelViewHost final : public PanelViewHost {
 public:
  ProgramPanelViewHost(host::Application& app, std::shared_ptr<MainWindow> main)
      : app_(app), main_(std::move(main)) {}
  bool main_webview_exists() override {
    const auto window = main_->host ? main_->host->window(kMainLabel) : nullptr;
    return window && !window->closed();
  }
  bool shutdown_requested() override {
    const auto coordinator = app_.state().try_state<ShutdownCoordinator>();
    return coordinator && coordinator->shutdown_requested.load();
  }
  // The shadow is the window manager's on this desktop; above the others and off the taskbar and the pager are asked
  // of it as window states.
  std::expected<void, std::string> build(PanelViewBuild build) override {
    if (!main_->loader || !main_->host) return std::unexpected(std::string("the privileged browser is not running"));
    auto config = std::make_shared<host::WindowConfig>(std::move(build.view.window));
    config->resizable = build.resizable;
    config->maximizable = build.maximizable;
    config->always_on_top = build.always_on_top;
    config->skip_taskbar = build.skip_taskbar;
    // The panel's windows are found by this title; it never shows, the panel having no frame and no taskbar entry.
    config->title = "Nomvel Launcher";
    install_privileged_set_up(app_, *config, build.view.user_data);
    config->on_process_failed = [&app = app_](host::HostWindow& window, wv::ProcessFailedKind kind) {
      on_privileged_process_failed(app, window.label(), kind);
    };
    config->on_page_load = [recorded = std::make_shared<bool>(false)](host::HostWindow& window, host::PageLoad,
                                                                      const std::string&) {
      record_browser_once(*recorded, window);
    };
    // The owner loads the trusted document once the web view is there.
    config->on_ready = [&app = app_, weak = std::weak_ptr<MainWindow>(main_)](host::HostWindow& window) {
      const auto main = weak.lock();
      if (main) {
        if (auto profile = profile_of(window)) main->browser_profiles[window.label()] = std::move(profile);
      }
      const auto owner = app.state().try_state<PanelOwner>();
      if (!owner || !owner->trusted_document() || !window.webview()) return;
      if (window.webview()->Navigate(std::string(owner->trusted_document()->href())).failed()) {
        report_startup_failure_text(app, "could not load trusted panel document: the navigation was refused");
      }
    };
    // The window is made even when the shutdown began meanwhile: its view is what the browser is ended through.
    // Its entry of the run's process record is reserved only now, so that a run that never started it leaves a
    // complete record for the next start's clean-up.
    reserve_panel_browser(process_privileged_runtime(),
                          [](std::string_view line) { base::write_log_line(std::string(line)); });
    main_->panel_browser_pending = true;
    const wv::Hr asked = main_->loader->CreateCoreWebView2EnvironmentWithOptions(
        "", build.view.user_data, build.view.environment,
        [main = main_, config](wv::Hr result, std::shared_ptr<wv::Environment> environment) {
          main->panel_browser_pending = false;
          if (result.failed() || !environment || !main->host) {
            return base::write_log_line("launcher: the panel's browser did not start (" + std::to_string(result.value) +
                                        ")");
          }
          main->panel_environment = environment;
          watch_privileged_browser(std::string(kPanelWebviewLabel), environment);
          main->panel_exit_watch = watch_browser_exit(environment, "the panel's browser");
          config->environment = std::move(environment);
          const auto made = main->host->create(std::move(*config));
          if (!made) {
            return base::write_log_line("launcher: the panel was not made: " + made.error());
          }
          // Before anything places the window, so that no size change reaches its web view.
          if (main->panel_viewport && !install_panel_viewport(*main->windows, (*made)->handle())) {
            base::write_log_line(std::string(kStableViewportFailed));
          }
        });
    if (asked.failed()) {
      main_->panel_browser_pending = false;
      return std::unexpected("the panel's browser was refused (" + std::to_string(asked.value) + ")");
    }
    return {};
  }
  // The set-up check went into the window's configuration with its build: it runs once the web view arrives.
  std::expected<void, std::string> set_up_browser_window() override { return {}; }
  // The panel follows the application's theme with the host's other windows.
  void apply_window_appearance() override {}
  void create_panel_owner() override {
    const auto overlay = app_.state().try_state<OverlayState>();
    auto document = url::parse(main_->panel_url);
    owner_ = std::make_shared<PanelOwner>(document ? std::optional<url::Url>(std::move(*document)) : std::nullopt,
                                          overlay);
    const auto panel = [weak = std::weak_ptr<MainWindow>(main_)]() -> std::shared_ptr<host::HostWindow> {
      const auto held = weak.lock();
      return held && held->host ? held->host->window(kPanelWebviewLabel) : nullptr;
    };
    owner_->attach_window(
        {[panel] {
           const auto window = panel();
           return window && window->hide() == 0;
         },
         [&state = app_.state()] {
           if (const auto launcher = state.try_state<LauncherWindow>()) launcher->dismiss();
         },
         std::make_shared<ProgramPanelPlacement>(app_, main_, overlay)});
  }
  // The panel's window is made once its browser started, which is usually later: the viewport is installed then.
  bool install_stable_viewport() override {
    main_->panel_viewport = true;
    const auto window = main_->host ? main_->host->window(kPanelWebviewLabel) : nullptr;
    return !window || install_panel_viewport(*main_->windows, window->handle());
  }
  // The panel's window events are handled with the main window's, by label, from the host's start.
  void register_panel_event_handlers() override {}
  void manage_panel_owner() override {
    if (!owner_) return;
    app_.state().manage(owner_);
    app_.state().manage(std::make_shared<PanelFocusCheck>(app_.loop(), panel_focus_host()));
  }
  std::optional<std::string> read_appearance() override { return std::nullopt; }
  void apply_theme(std::string_view) override {}
  void log_line(std::string_view text) override { base::write_log_line(std::string(text)); }

 private:
  // The overlay's record as the check reads it, and where the keyboard focus is, read from the server as the check
  // runs: inside the panel, inside the browser window it serves, or in a window of another program (the window
  // manager's own included). The focused window's top-level window stands for the foreground one; the active
  // window only when nothing holds the focus.
  PanelFocusCheck::Host panel_focus_host() {
    const auto overlay_fields = [&state = app_.state()](auto read) {
      const auto overlay = state.try_state<OverlayState>();
      return overlay ? std::optional(overlay->locked([&](OverlayState::Fields& fields) { return read(fields); }))
                     : std::nullopt;
    };
    const auto focus = [overlay_fields, weak = std::weak_ptr<MainWindow>(main_)] {
      PanelFocusCheck::Focus focus;
      const auto main = weak.lock();
      if (!main || !main->host || !main->windows) return focus;
      auto& windows = *main->windows;
      const w32::HWND focused = windows.GetFocus();
      const auto holds = [&](const std::shared_ptr<host::HostWindow>& window) {
        return focused != w32::kNoWindow && window &&
               (window->handle() == focused || windows.IsChild(window->handle(), focused) != w32::FALSE);
      };
      focus.window = static_cast<std::uint64_t>(focused);
      focus.panel = holds(main->host->window(kPanelWebviewLabel));
      const auto served = overlay_fields([](const OverlayState::Fields& fields) {
        return served_window_number(fields.panel.window_id.value_or(""));
      });
      focus.served_window = served && holds(main->host->window(browser_window_label(*served)));
      if (!focus.panel && !focus.served_window) {
        const w32::HWND top = focused == w32::kNoWindow ? windows.GetForegroundWindow()
                                                        : windows.GetAncestor(focused, w32::GA_ROOT);
        w32::DWORD owner = 0;
        if (top != w32::kNoWindow) (void)windows.GetWindowThreadProcessId(top, &owner);
        focus.foreign = top != w32::kNoWindow && owner != static_cast<w32::DWORD>(::getpid());
      }
      return focus;
    };
    return overlay_panel_focus_host(
        [&state = app_.state()] { return state.try_state<OverlayState>(); }, focus,
        [&app = app_, weak = std::weak_ptr<MainWindow>(main_)] { put_panel_away(app, weak.lock()); });
  }

  host::Application& app_;
  std::shared_ptr<MainWindow> main_;
  std::shared_ptr<PanelOwner> owner_;
};

// The launcher's panel: built once through the privileged panel builder, on the UI thread, once something asked for
// it and the main window, the panel's document and its folder are all there.
void build_launcher_panel(host::Application& app, const std::shared_ptr<MainWindow>& main) {
  if (!main->panel_asked || main->panel_built || !main->host || main->panel_url.empty() ||
      main->panel_user_data.empty() || !main->set_up_progress) {
    return;
  }
  main->panel_built = true;
  ProgramPanelViewHost host(app, main);
  if (auto built = build_privileged_panel_view(host, main->panel_user_data, *main->set_up_progress); !built) {
    report_startup_failure_text(
        app, abandon_panel_construction(app.state().try_state<PendingPanelIntents>().get(),
                                        app.state().try_state<WaitingLauncherEdits>().get(), built.error()));
    main->switcher_waiting.reset();
  }
}

bool program_shutdown_requested(host::Application& app) {
  const auto coordinator = app.state().try_state<ShutdownCoordinator>();
  return coordinator && coordinator->shutdown_requested.load();
}

// The first use of the launcher or the switcher, on the UI thread: the panel is built now, or as soon as the main
// window and the panel's document are there. Nothing is built while the program ends: what waited is dropped.
void ask_for_launcher_panel(host::Application& app, const std::shared_ptr<MainWindow>& main) {
  if (std::exchange(main->panel_asked, true)) return;
  if (program_shutdown_requested(app)) {
    if (const auto pending = app.state().try_state<PendingPanelIntents>()) static_cast<void>(pending->take_all());
    main->switcher_waiting.reset();
    return;
  }
  build_launcher_panel(app, main);
}

constexpr std::string_view kSwitcherEvent = "nomvel:tab-switcher";

// The panel told of a presentation (`event` with `detail`), then shown and given the keyboard; on the UI thread.
// Before the panel's page is there, the presentation asks for the panel and waits for its page: the launcher's is
// made again once the page reports ready (it missed it), the switcher's last one is kept and shown then.
void show_in_panel(host::Application& app, const std::weak_ptr<MainWindow>& main, std::string_view event,
                   std::string_view detail) {
  const auto panel = [main]() -> std::shared_ptr<host::HostWindow> {
    const auto held = main.lock();
    return held && held->host ? held->host->window(kPanelWebviewLabel) : nullptr;
  };
  const auto window = panel();
  const auto held = main.lock();
  if (!window || !window->webview()) {
    if (!held) return;
    // The presentation asked last is the one shown: a launcher asked after a switcher puts that switcher aside.
    held->switcher_waiting = event == kSwitcherEvent ? std::optional(std::string(detail)) : std::nullopt;
    // While the panel is built, its browser starts or its page first loads, the presentation waits for the page.
    if (!held->panel_built || held->panel_browser_pending || (window && !held->panel_page_seen)) {
      return ask_for_launcher_panel(app, held);
    }
    return base::write_log_line("launcher: the panel is not ready");
  }
  if (held) {
    held->panel_page_seen = true;
    held->switcher_waiting.reset();
  }
  // A page suspended while the panel was hidden runs again before it is told what to show.
  wake_panel_page(*window);
  // The panel is shown and given the keyboard once its page has taken the presentation, which empties the field:
  // what the person types as soon as it shows is never erased by a presentation that reached the page after the keys.
  const auto present = [&app, main, panel] {
    const auto window = panel();
    if (!window) return;
    // The panel is placed before it is shown: the placement it posts runs first. One already on screen stays where
    // it is while its layout is the same.
    const auto owner = app.state().try_state<PanelOwner>();
    if (!owner) return (void)window->set_focus();
    const auto overlay = app.state().try_state<OverlayState>();
    const auto entries = overlay ? overlay->locked([](OverlayState::Fields& fields) {
      return fields.panel.switcher ? std::optional(fields.panel.switcher->entries.size()) : std::nullopt;
    })
                                 : std::nullopt;
    const auto held = main.lock();
    const bool on_screen = held && held->windows && held->windows->IsWindowVisible(window->handle()) != w32::FALSE;
    (void)owner->place_for_layout(entries, on_screen);
    (void)app.post_to_main_thread([&app, panel] {
      const auto shown = panel();
      if (!shown) return;
      if (const auto overlay = app.state().try_state<OverlayState>()) note_panel_shown(*overlay);
      (void)shown->set_focus();
      if (const auto check = app.state().try_state<PanelFocusCheck>()) check->await_panel_focus();
    });
  };
  // A script the page never ran (a crashed renderer answers with a failure) still shows the panel.
  const auto ran = [present](wv::Hr, std::string) { present(); };
  if (window->webview()->ExecuteScript(dispatch_event_script(event, detail), ran).failed()) present();
}

// The panel's page reported ready: a switcher that asked to be shown before it is shown now.
void show_waiting_switcher(host::Application& app, const std::weak_ptr<MainWindow>& main) {
  const auto held = main.lock();
  if (!held) return;
  held->panel_page_seen = true;
  if (auto waiting = std::exchange(held->switcher_waiting, std::nullopt)) {
    show_in_panel(app, main, kSwitcherEvent, *waiting);
  }
}

// What the launcher window shows and hides: the panel told of its presentation, shown and given the keyboard; both
// on the UI thread.
LauncherWindow::Surface launcher_panel_surface(host::Application& app, std::weak_ptr<MainWindow> main,
                                               std::string_view event = "nomvel:launcher") {
  return {[&app, main, event = std::string(event)](std::string detail) {
            return app.post_to_main_thread(
                [&app, main, event, detail = std::move(detail)] { show_in_panel(app, main, event, detail); });
          },
          [&app, main, switcher = event == kSwitcherEvent] {
            (void)app.post_to_main_thread([main, switcher] {
              const auto held = main.lock();
              if (!held) return;
              // A switcher put away before the panel could show it is never shown.
              if (switcher) held->switcher_waiting.reset();
              if (const auto window = held->host ? held->host->window(kPanelWebviewLabel) : nullptr) {
                (void)window->hide();
              }
            });
          },
          [&app](const ipc::PanelState& state) {
            ManagedStateProjectionHost host(app.state());
            return project_panel_state(host, kPanelWebviewLabel, ipc::events::kPanelStatePage, state);
          }};
}

// The trigger's hold on the display's shortcuts: once they are given back with the display, nothing registers.
class DisplayShortcuts final : public host::GlobalShortcuts {
 public:
  explicit DisplayShortcuts(std::weak_ptr<host::X11GlobalShortcuts> shortcuts) : shortcuts_(std::move(shortcuts)) {}
  std::expected<host::ShortcutId, host::ShortcutRefusal> register_shortcut(const host::Accelerator& accelerator,
                                                                         std::function<void()> on_pressed) override {
    const auto held = shortcuts_.lock();
    if (!held) return std::unexpected(host::ShortcutRefusal::Unavailable);
    return held->register_shortcut(accelerator, std::move(on_pressed));
  }
  bool unregister_shortcut(host::ShortcutId id) override {
    const auto held = shortcuts_.lock();
    return held && held->unregister_shortcut(id);
  }

 private:
  std::weak_ptr<host::X11GlobalShortcuts> shortcuts_;
};

void open_main_window(host::Application& app, const std::shared_ptr<MainWindow>& main,
                      const std::shared_ptr<const HostContext>& context, const std::string& start_url) {
  main->host = std::make_unique<host::HostWindows>(app, *main->windows, *main->environment,
                                                   front_end_host_options(context));
  main->host->set_theme(main->theme);
  // The pages follow the desktop's colour scheme as GTK reads it (the settings portal where one answers, else GTK's
  // own preference), and its changes while the program runs.
  if (main->gtk) {
    main->host->system_theme_changed(main->gtk->system_theme());
    main->gtk->watch_system_theme([weak = std::weak_ptr<MainWindow>(main)](host::Theme theme) {
      if (const auto held = weak.lock(); held && held->host) held->host->system_theme_changed(theme);
    });
  }
  // First of the windows' handlers, so that the focus every later one reports is the window's new one.
  main->host->on_window_event([weak = std::weak_ptr<MainWindow>(main)](const host::WindowEvent& event) {
    const auto held = weak.lock();
    if (!held) return;
    if (event.kind == host::WindowEventKind::Focused) held->focused_windows.insert(event.label);
    if (event.kind == host::WindowEventKind::Unfocused || event.kind == host::WindowEventKind::Destroyed) {
      held->focused_windows.erase(event.label);
    }
  });
  const std::string label = context->windows.front().label;
  // The registry of browser windows comes with the tab-window host, after the window's handler is in place.
  const auto registry = [weak = std::weak_ptr<MainWindow>(main)] {
    const auto held = weak.lock();
    return held ? held->browser_windows : nullptr;
  };
  // The main window's focus changes reach the panel's placement and its focus check through a host of their own,
  // which the main window's other handlers do not share.
  main->host->on_window_event([&app, label, registry, windows = std::make_shared<ProgramWindowEvents>(main, &app),
                               panel_focus = std::make_shared<ProgramWindowEvents>(main, &app)](
                                  const host::WindowEvent& event) {
    if (event.label != label) return;
    if (event.kind == host::WindowEventKind::CloseRequested) {
      // Closing the main window hands it over to another browser window, or quits through the guard: it stays
      // until the shell or the shutdown takes it, which runs from the loop rather than inside its own message.
      event.prevent_close = true;
      (void)app.post_to_main_thread([&app, windows, label, registry] {
        const auto services = app.state().try_state<AppServices>();
        if (!services) return request_quit(app);
        (void)handle_main_window_event(MainWindowContext{&app, services->shell, windows, registry(), label},
                                       main_window_event(WindowEventType::CloseRequested));
      });
      return;
    }
    const auto kind = desktop_event_kind(event.kind);
    const auto services = app.state().try_state<AppServices>();
    if (!kind || !services) return;
    const auto browser_windows = registry();
    if (browser_windows) note_main_window_focus(*browser_windows, main_window_event(*kind));
    handle_panel_focus_event(*panel_focus, main_window_event(*kind));
    (void)handle_main_window_event(MainWindowContext{&app, services->shell, windows, browser_windows, label},
                                   main_window_event(*kind));
  });
  // The launcher's panel: closing it only puts it away, unless the program is shutting down.
  // A label is free again once its window is gone: what hid its web view goes with it.
  main->host->on_window_event([&app](const host::WindowEvent& event) {
    if (event.kind != host::WindowEventKind::Destroyed) return;
    if (const auto table = app.state().try_state<WebViewVisibility>()) table->forget(event.label);
  });
  main->host->on_window_event([&app, panel = std::make_shared<ProgramWindowEvents>(main, &app)](
                                  const host::WindowEvent& event) {
    if (event.label != kPanelWebviewLabel) return;
    if (event.kind == host::WindowEventKind::CloseRequested) {
      const auto decision = handle_panel_window_event(app, *panel, main_window_event(WindowEventType::CloseRequested));
      event.prevent_close = decision == CloseDecision::Hold;
      return;
    }
    if (const auto kind = desktop_event_kind(event.kind)) {
      (void)handle_panel_window_event(app, *panel, main_window_event(*kind));
    }
  });
  auto config = main_window_config(context->windows.front(), start_url);
  config.refuse_new_windows = true;
  config.resizable = !main->fixed;
  config.maximizable = !main->fixed;
  config.on_process_failed = [&app, registry](host::HostWindow& window, wv::ProcessFailedKind kind) {
    // A main window handed over to another window is not shown again: its chrome is not recovered.
    if (const auto browser_windows = registry(); browser_windows && browser_windows->main_window_closing()) return;
    on_privileged_process_failed(app, window.label(), kind);
  };
  if (main->gate) config.on_page_load = chrome_page_load_hook(app, main, *main->gate);
  install_privileged_set_up(app, config, main->user_data);
  const auto made = main->host->create(std::move(config));
  if (!made) {
    report_startup_failure_text(app, "the main window could not be created: " + made.error());
    return;
  }
  main->chrome_open.store(true);
  attach_caption_bar(app, *main, *made, !main->fixed);
  register_main_window_for_views(*main, context->windows.front().label);
  report_main_window_size(app, **made);
  bootstrap_shell_beside_the_chrome(app, *main);
  ProgramWindowEvents(main, &app).report_application_focus();
  build_launcher_panel(app, main);
}

// What the unsaved-changes guard reaches of the program: the host's web views, reached on the UI thread, and the
// shared panel through its owner. The program has no translations, so texts are shown as written.
class ProgramResourceCloseHost final : public ResourceCloseHost {
 public:
  ProgramResourceCloseHost(host::Application& app, std::shared_ptr<MainWindow> main)
      : app_(app), main_(std::move(main)), projection_(app.state()) {}
  bool webview_exists(std::string_view label) override {
    const auto look = [main = main_, label = std::string(label)] {
      // The main window handed over to another window takes no more commands, so it cannot answer.
      if (label == kMainLabel && main->browser_windows && main->browser_windows->main_window_closing()) return false;
      const auto window = main->host ? main->host->window(label) : nullptr;
      return window && window->webview() != nullptr;
    };
    if (app_.loop().is_loop_thread()) return look();
    // From the waiting task: asked on the UI thread, and a loop that does not answer soon counts as no web view.
    auto ends = base::make_reply<bool>();
    if (!app_.post_to_main_thread([look, sender = std::make_shared<base::ReplySender<bool>>(std::move(ends.sender))] {
          (void)sender->send(look());
        })) {
      return false;
    }
    return ends.receiver.recv_until(platform::real_clock().now() + std::chrono::seconds(2)).value_or(false);
  }
  // The guard asks from its waiting task too: its events take the managed state's road to the UI thread, where
  // the web view is looked up again.
  bool has_privileged_webview(std::string_view label) override { return projection_.has_privileged_webview(label); }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    return projection_.accept_script(label, std::move(script));
  }
  void log_line(std::string_view line) override { projection_.log_line(line); }
  bool has_panel_owner() override { return app_.state().try_state<PanelOwner>() != nullptr; }
  void dismiss_launcher_panel() override {
    if (const auto owner = app_.state().try_state<PanelOwner>()) owner->dismiss_launcher_panel();
  }
  // The panel shows the launcher unless it shows the tab switcher.
  bool panel_shows_launcher() override {
    const auto overlay = app_.state().try_state<OverlayState>();
    return overlay && !overlay->locked([](OverlayState::Fields& fields) { return fields.panel.switcher.has_value(); });
  }
  // The guard may ask from its waiting task: the window is hidden on the UI thread.
  void hide_panel() override {
    if (const auto owner = app_.state().try_state<PanelOwner>()) {
      (void)app_.post_to_main_thread([owner] { (void)owner->hide_window(); });
    }
  }
  std::string localize_native_text(std::string_view text) override { return desktop::localize_native_text(text); }
  std::string localize_native_key(std::string_view key, std::string_view english) override {
    return lookup_native_text(key, english);
  }
  bool spawn(std::function<void()> task) override {
    // The wait blocks for up to 15 s: it takes a thread of the blocking pool, not one of the runtime's.
    asio::post(process_blocking_pool(), std::move(task));
    return true;
  }

 private:
  host::Application& app_;
  std::shared_ptr<MainWindow> main_;
  ManagedStateProjectionHost projection_;
};

// The privileged checks in the main window's chrome: their scripts run in its web view, and the return to the
// browser waits for its verdict on the async runtime.
class ProgramChromeChecks final : public PrivilegedCheckHost {
 public:
  explicit ProgramChromeChecks(std::shared_ptr<MainWindow> main) : main_(std::move(main)) {}
  bool evaluate_with_result(std::string_view label, std::string script, ScriptResultCallback callback) override {
    const auto window = main_->host ? main_->host->window(label) : nullptr;
    if (!window || !window->webview()) return false;
    return window->webview()
        ->ExecuteScript(std::move(script),
                        [callback = std::move(callback)](wv::Hr hr, std::string result) {
                          callback(hr.succeeded() ? ScriptResult(std::move(result))
                                                  : ScriptResult(std::unexpected("the script did not run")));
                        })
        .succeeded();
  }
  bool spawn_task(std::function<void()> task) override {
    AsyncRuntime* runtime = process_async_runtime();
    if (runtime == nullptr) return false;
    asio::post(async_context(*runtime), std::move(task));
    return true;
  }
  platform::Clock& clock() override { return platform::real_clock(); }
  void log_line(std::string_view line) override { base::write_log_line(std::string(line)); }

 private:
  std::shared_ptr<MainWindow> main_;
};

// The program's windows as the desktop host port reaches them: only the main window exists. Its caption bar is not
// part of the program yet, so a layout is taken without effect.
// The materials the window appearance routine applied, by the window's chrome label.
class ProgramWindowMaterials final : public WindowMaterials {
 public:
  explicit ProgramWindowMaterials(std::shared_ptr<ChromeWindowHost> windows) : windows_(std::move(windows)) {}
  std::optional<Material> window_material(std::uint64_t window) const override {
    const auto label = windows_->webview_label_for_window(window);
    return label ? applied_materials().material(*label) : std::nullopt;
  }

 private:
  std::shared_ptr<ChromeWindowHost> windows_;
};

class ProgramChromeWindows final : public ChromeWindowHost {
 public:
  ProgramChromeWindows(host::Application& app, std::shared_ptr<MainWindow> main, std::string label)
      : app_(app), main_(std::move(main)), label_(std::move(label)) {}
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    if (!main_->chrome_open.load()) return std::nullopt;
    const auto& browser_windows = main_->browser_windows;
    if (window == 1) {
      if (browser_windows && browser_windows->main_window_closing()) return std::nullopt;
      return label_;
    }
    if (!browser_windows || !browser_windows->holds_open_window(window)) return std::nullopt;
    return browser_window_label(window);
  }
  std::vector<std::uint64_t> chrome_windows() override {
    std::vector<std::uint64_t> windows;
    if (webview_label_for_window(1)) windows.push_back(1);
    if (!main_->browser_windows) return windows;
    for (const std::uint64_t window : main_->browser_windows->open_windows()) {
      if (window != 1 && webview_label_for_window(window)) windows.push_back(window);
    }
    return windows;
  }
  bool post_to_main_thread(std::function<void()> task) override { return app_.post_to_main_thread(std::move(task)); }
  void apply_caption_layout(std::string_view, const CaptionLayout&) override {}
  std::uint8_t project_browser_return(std::string_view label, std::uint64_t request, const ipc::ItemsState& layout,
                                      app::ReturnLayoutCompletion completion) override {
    return desktop::project_browser_return(checks_, label, request, layout, std::move(completion));
  }
  std::uint8_t evaluate_tab_presentation(std::string_view label, const app::PresentationRequest& request,
                                         app::PresentationCallback completion) override {
    return desktop::evaluate_tab_presentation(checks_, label, request, std::move(completion));
  }
  void set_application_theme(host::ThemeSetting theme) override {
    main_->theme = theme;
    if (main_->host) main_->host->set_theme(theme);
  }
  void give_keyboard_to(std::string_view label) override {
    const auto window = main_->host ? main_->host->window(label) : nullptr;
    if (window && window->controller())
      static_cast<void>(window->controller()->MoveFocus(wv::MoveFocusReason::PROGRAMMATIC));
  }
  bool request_window(std::string_view label, WindowRequest request) override {
    const auto window = main_->host ? main_->host->window(label) : nullptr;
    if (!window) return false;
    switch (request) {
      case WindowRequest::Unminimize:
        return window->unminimize() == 0;
      case WindowRequest::Show:
        return window->show() == 0;
      case WindowRequest::Focus:
        return window->set_focus() == 0;
    }
    return false;
  }

 private:
  host::Application& app_;
  std::shared_ptr<MainWindow> main_;
  std::string label_;
  ProgramChromeChecks checks_{main_};
};

// The profile of a web view; none when it cannot be read.
std::shared_ptr<wv::Profile> profile_of(const host::HostWindow& window) {
  if (!window.webview()) return nullptr;
  auto with_profile = window.webview()->as_WebView_13();
  if (!with_profile) return nullptr;
  auto held = (*with_profile)->get_Profile();
  return held && *held ? *held : nullptr;
}

// A browser that ended without being asked leaves its folders as they were, links among them (its singleton lock)
// that the runtime's removal refuses to follow; once its exit is proven they are removed here as its disposal would
// have removed them. Folders already gone count as removed.
bool remove_folders_left_by_proven_exit(const std::shared_ptr<wv::Environment>& environment) {
  const auto folder_of = environment->as_Environment7();
  if (!folder_of || *folder_of == nullptr) return false;
  const auto folder = (*folder_of)->get_UserDataFolder();
  return folder && platform::cdp::remove_ended_browser_folders(*folder);
}

// Ends a privileged browser by disposing of its profile (the browser closes, its user-data folder goes), serving
// the loop until that finished or the deadline passed. A browser that already ended is not asked: its proven exit
// is enough, and the folders it left are removed here. `find_profile` answers the profile of one of the browser's
// views, none while there is none yet.
// The clearing of a privileged browser's data through its view's profile, asked for and answered (true when it
// succeeded) once the answer came; none when it could not be asked.
using BrowserClearing = std::shared_ptr<std::optional<bool>>;

BrowserClearing ask_clearing(wv::Profile& profile) {
  auto clearing = profile.as_Profile2();
  if (!clearing) return nullptr;
  auto outcome = std::make_shared<std::optional<bool>>();
  const wv::Hr asked = (*clearing)->ClearBrowsingDataAll(
      [outcome](wv::Hr hr, wv::ClearBrowsingDataOutcome) { *outcome = hr.succeeded(); });
  return asked.failed() ? nullptr : outcome;
}

// Where a privileged browser is ended: its environment, the watch proving its exit and its view's profile.
struct PrivilegedBrowser {
  std::shared_ptr<wv::Environment> environment;
  const std::optional<engine::PrivilegedExitWatch>* exit_watch = nullptr;
  std::function<std::shared_ptr<wv::Profile>()> find_profile;
  bool proven_gone() const { return exit_watch != nullptr && *exit_watch && (*exit_watch)->proven(); }
};

// The clearing asked at once, without waiting for a view still being made: the browsers' clearings then run side
// by side within the one deadline. None when there is nothing to ask it of yet.
BrowserClearing start_clearing(const PrivilegedBrowser& browser) {
  if (!browser.environment || browser.proven_gone()) return nullptr;
  const auto profile = browser.find_profile();
  return profile ? ask_clearing(*profile) : nullptr;
}

// Ends a privileged browser through its view's profile (the clearing `started` already, or asked for here), or
// proves that it ended on its own; only then are its folders removed.
bool finish_privileged_browser(const PrivilegedBrowser& browser, BrowserClearing started, platform::UiLoop& loop,
                               platform::Clock::time_point deadline) {
  if (!browser.environment) return true;
  const auto proven_gone = [&browser] { return browser.proven_gone(); };
  const auto left_by_proven_exit = [&browser] { return remove_folders_left_by_proven_exit(browser.environment); };
  if (proven_gone()) return left_by_proven_exit();
  // A browser that is ending on its own has no view left to clear through: its exit may still be proven in time.
  const auto await_proof = [&] {
    return browser.exit_watch != nullptr && *browser.exit_watch &&
           engine::wait_for_browser_exit(loop, **browser.exit_watch, deadline) && left_by_proven_exit();
  };
  BrowserClearing outcome = std::move(started);
  if (!outcome) {
    std::shared_ptr<wv::Profile> profile;
    const auto found = [&] { return (profile = browser.find_profile()) != nullptr; };
    // An end asked for just after the start can come while the view is still being made: it is waited for.
    if (!found()) (void)loop.run_until([&] { return found() || proven_gone(); }, deadline);
    if (!profile) {
      if (proven_gone()) return left_by_proven_exit();
      base::write_log_line("shutdown: the privileged browser has no view left to end it through");
      return await_proof();
    }
    outcome = ask_clearing(*profile);
    if (!outcome) return await_proof();
  }
  (void)loop.run_until([&outcome, &proven_gone] { return outcome->has_value() || proven_gone(); }, deadline);
  if (outcome->value_or(false)) return true;
  return await_proof();
}

// The main window's browser, through the view of any of its windows: a browser window's view and the panel's
// belong to browsers of their own.
PrivilegedBrowser main_browser(MainWindow& main) {
  return {main.environment, &main.exit_watch, [&main]() -> std::shared_ptr<wv::Profile> {
            if (!main.host) return nullptr;
            for (const auto& label : main.host->labels()) {
              if (browser_label_window(label) || label == kPanelWebviewLabel) continue;
              const auto window = main.host->window(label);
              if (auto profile = window ? profile_of(*window) : nullptr) return profile;
            }
            return nullptr;
          }};
}

// The panel's browser, ended through the panel's view, kept from the view's start.
PrivilegedBrowser panel_browser(MainWindow& main) {
  return {main.panel_environment, &main.panel_exit_watch, [&main]() -> std::shared_ptr<wv::Profile> {
            if (const auto kept = main.browser_profiles.find(kPanelWebviewLabel); kept != main.browser_profiles.end()) {
              return kept->second;
            }
            const auto window = main.host ? main.host->window(kPanelWebviewLabel) : nullptr;
            return window ? profile_of(*window) : nullptr;
          }};
}

// The main window's browser and the panel's, their clearings asked of both before either is waited for. A panel
// browser asked for and not answered yet is waited for, so that a browser starting while the program ends is ended
// too.
bool finish_main_and_panel_browsers(MainWindow& main, platform::UiLoop& loop, platform::Clock::time_point deadline) {
  const PrivilegedBrowser main_one = main_browser(main);
  BrowserClearing main_clearing = start_clearing(main_one);
  BrowserClearing panel_clearing = main.panel_browser_pending ? nullptr : start_clearing(panel_browser(main));
  if (!finish_privileged_browser(main_one, std::move(main_clearing), loop, deadline)) return false;
  if (main.panel_browser_pending) (void)loop.run_until([&main] { return !main.panel_browser_pending; }, deadline);
  // Taken again: the panel's browser may have come meanwhile.
  return finish_privileged_browser(panel_browser(main), std::move(panel_clearing), loop, deadline);
}

// ---- Browser windows beside the main window ------------------------------------------------------------------------

// What the handlers of browser window `window` reach; none before the core runs.
std::optional<BrowserWindowContext> browser_window_context(host::Application& app,
                                                           const std::shared_ptr<MainWindow>& main,
                                                           std::uint64_t window) {
  const auto services = app.state().try_state<AppServices>();
  if (!services || !main->browser_windows) return std::nullopt;
  return BrowserWindowContext{&app, services->shell, std::make_shared<ProgramWindowEvents>(main, &app),
                              main->browser_windows, window};
}

// The shell took the registered window: its chrome goes to its trusted document, whose readiness answers the
// opening (the reveal marks the chrome initialized).
void open_browser_window_chrome(host::Application& app, const std::shared_ptr<MainWindow>& main,
                                std::uint64_t window) {
  const auto context = browser_window_context(app, main, window);
  if (!context) return;
  const std::string label = browser_window_label(window);
  const auto shown = main->host ? main->host->window(label) : nullptr;
  const auto table = app.state().try_state<BrowserGateTable>();
  const auto gate = table ? table->gate(label) : std::nullopt;
  if (!gate) base::write_log_line("desktop: browser readiness gate is missing");
  if (!shown || !shown->webview() || !gate ||
      shown->webview()->Navigate(std::string(gate->expected_document_url().href())).failed()) {
    abandon_browser_window_opening(*context);
  }
}

// Ends a browser window's browser by disposing of its profile: the browser closes and its folder in the privileged
// generation goes. `ended` is set once that finished (or could not be asked).
void end_browser_window_browser(MainWindow& main, std::string_view label) {
  const auto ended = main.browser_ends.try_emplace(std::string(label), std::make_shared<bool>(false)).first->second;
  const auto found = main.browser_profiles.find(label);
  const std::shared_ptr<wv::Profile> profile = found != main.browser_profiles.end() ? found->second : nullptr;
  if (!profile) {
    *ended = true;
    return;
  }
  auto clearing = profile->as_Profile2();
  if (!clearing ||
      (*clearing)->ClearBrowsingDataAll([ended](wv::Hr, wv::ClearBrowsingDataOutcome) { *ended = true; }).failed()) {
    *ended = true;
  }
}

// A browser window's build on the host: its own environment first (a browser of its own in the window's folder),
// then the window in it, framed by the window manager as the main window is until the caption bar exists. Once its
// web view is ready the window is registered with the engine as the place of its tabs, and the opening goes on
// with the engine's answer.
class ProgramBrowserWindowHost final : public BrowserWindowHost {
 public:
  ProgramBrowserWindowHost(host::Application& app, std::shared_ptr<MainWindow> main, std::uint64_t window)
      : app_(app), main_(std::move(main)), window_(window) {}
  std::expected<void, std::string> build(PrivilegedViewBuild build) override {
    if (!main_->loader || !main_->host) return std::unexpected(std::string("the privileged browser is not running"));
    auto config = std::make_shared<host::WindowConfig>(std::move(build.window));
    config->decorations = true;
    install_privileged_set_up(app_, *config, build.user_data);
    const wv::Hr asked = main_->loader->CreateCoreWebView2EnvironmentWithOptions(
        "", build.user_data, build.environment,
        [&app = app_, main = main_, window = window_, config](wv::Hr result,
                                                              std::shared_ptr<wv::Environment> environment) {
          const auto context = browser_window_context(app, main, window);
          if (!context) return;
          const auto given_up = [&](const std::string& why) {
            base::write_log_line("desktop: the browser window " + config->label + " was not made: " + why);
            if (const auto table = app.state().try_state<BrowserGateTable>()) table->forget(config->label);
            continue_browser_window_opening(*context, engine::kTargetAnswerRefused);
          };
          if (result.failed() || !environment || !main->host) {
            return given_up("its browser did not start (" + std::to_string(result.value) + ")");
          }
          main->browser_environments[config->label] = environment;
          watch_privileged_browser(config->label, environment);
          if (auto watch = watch_browser_exit(environment, config->label + "'s browser")) {
            main->browser_exit_watches.insert_or_assign(config->label, std::move(*watch));
          }
          config->environment = std::move(environment);
          const auto record = main->browser_windows->snapshot(window);
          const bool video = record && record->video;
          if (video) make_video_window_config(*config);
          // Its chrome's renderer is brought back as the main window's is; its own browser's end is not.
          config->on_process_failed = [&app](host::HostWindow& shown, wv::ProcessFailedKind kind) {
            if (kind == wv::ProcessFailedKind::RENDER_PROCESS_EXITED) {
              on_privileged_process_failed(app, shown.label(), kind);
            }
          };
          config->on_ready = [&app, main, window](host::HostWindow& shown) {
            if (auto profile = profile_of(shown)) main->browser_profiles[shown.label()] = std::move(profile);
            const auto ready = browser_window_context(app, main, window);
            if (!ready) return;
            continue_browser_window_opening(*ready, main->view_bodies
                                                        ? main->view_bodies->register_window(window, shown.handle())
                                                        : engine::kTargetAnswerRefused);
          };
          const bool resizable = config->resizable;
          const auto made = main->host->create(std::move(*config));
          if (!made) return given_up(made.error());
          attach_caption_bar(app, *main, *made, resizable);
          if (video) {
            HostVideoWindowPlacement placement(main->host->window_system(), (*made)->handle());
            place_video_window(placement);
          }
        });
    if (asked.failed()) return std::unexpected("its browser was refused (" + std::to_string(asked.value) + ")");
    return {};
  }
  // The window's handlers: its events go to the shell, and its gate goes when it is destroyed.
  void register_environment_release(std::string_view label) override {
    main_->host->on_window_event([&app = app_, weak = std::weak_ptr<MainWindow>(main_), label = std::string(label),
                                  window = window_](const host::WindowEvent& event) {
      const auto main = weak.lock();
      if (event.label != label || !main) return;
      if (event.kind == host::WindowEventKind::CloseRequested) {
        // Asked of the shell from the loop rather than inside the window's own message.
        event.prevent_close = true;
        (void)app.post_to_main_thread([&app, weak, window] {
          const auto held = weak.lock();
          const auto context = held ? browser_window_context(app, held, window) : std::nullopt;
          if (context) (void)handle_browser_window_event(*context, main_window_event(WindowEventType::CloseRequested));
        });
        return;
      }
      const auto kind = desktop_event_kind(event.kind);
      const auto context = browser_window_context(app, main, window);
      if (!kind || !context) return;
      if (*kind == WindowEventType::Destroyed) {
        release_browser_environment(*context->host, label, main_window_event(*kind));
        forget_window_appearance(label, main_window_event(*kind));
        forget_renderer_recovery(app, label);
      }
      (void)handle_browser_window_event(*context, main_window_event(*kind));
    });
  }
  // The window is made once its browser runs: its caption bar is made with it.
  std::expected<void, std::string> create_caption_bar(std::string_view label,
                                                      std::function<void(std::uint8_t)>) override {
    main_->caption_requested.insert(std::string(label));
    return {};
  }
  void close(std::string_view label) override {
    if (const auto window = main_->host->window(label)) window->close();
  }

 private:
  host::Application& app_;
  std::shared_ptr<MainWindow> main_;
  std::uint64_t window_;
};

// The browser windows' browsers end before the privileged data goes: the profile of each window still open is
// disposed of, and every end asked for is waited for until the deadline. A browser that had ended on its own is
// marked ended without its folders going: they go once its exit is proven, as the panel's do.
void finish_browser_windows(MainWindow& main, platform::UiLoop& loop, platform::Clock::time_point deadline) {
  for (const auto& [label, environment] : main.browser_environments) {
    if (!main.browser_ends.contains(label)) end_browser_window_browser(main, label);
  }
  const auto all_ended = [&main] {
    return std::ranges::all_of(main.browser_ends, [](const auto& end) { return *end.second; });
  };
  if (!all_ended() && !loop.run_until(all_ended, deadline)) {
    base::write_log_line("shutdown: a browser window's browser did not end in time");
  }
  for (const auto& [label, environment] : main.browser_environments) {
    const auto watch = main.browser_exit_watches.find(label);
    if (watch == main.browser_exit_watches.end()) continue;
    if (engine::wait_for_browser_exit(loop, watch->second, deadline) &&
        !remove_folders_left_by_proven_exit(environment)) {
      base::write_log_line("shutdown: the folders of " + label + "'s ended browser could not be removed");
    }
  }
}

// Every privileged browser this run started, as set-up's progress and the privileged window registry name them
// (each label once), is proven ended by the exit watch the engine kept from its start.
bool privileged_browsers_proven_gone(const MainWindow& main, platform::UiLoop& loop,
                                     platform::Clock::time_point deadline) {
  auto labels = privileged_view_labels(main.set_up_progress ? main.set_up_progress->load() : 0);
  std::ranges::copy(process_privileged_windows().snapshot(), std::back_inserter(labels));
  std::ranges::sort(labels);
  labels.erase(std::ranges::unique(labels).begin(), labels.end());
  return engine::finish_privileged_webview2(loop, labels, deadline).proven;
}

// The shell's tab-window host: each request becomes a browser window "browser-<n>", created on the UI thread
// through the browser-window gate and the privileged builder; the opening is answered once its chrome is there.
class ProgramTabWindowHost final : public app::TabWindowHost {
 public:
  ProgramTabWindowHost(host::Application& app, std::shared_ptr<MainWindow> main,
                       std::shared_ptr<const HostContext> context)
      : app_(app), main_(std::move(main)), context_(std::move(context)) {}
  bool create_window(const app::TabWindowRequest& request, app::TabWindowCompletion completion) override {
    auto reply = std::make_shared<app::TabWindowCompletion>(std::move(completion));
    return app_.post_to_main_thread([&app = app_, main = main_, context = context_, number = request.window,
                                     open = request.still_wanted, video = request.compact, reply] {
      const auto answer = [reply](bool created) {
        if (*reply) std::exchange(*reply, nullptr)(created);
      };
      // Once shutdown has begun no window is built, even while the shell still asks.
      const auto coordinator = app.state().try_state<ShutdownCoordinator>();
      if ((coordinator && coordinator->shutdown_requested.load()) || (open && !open->load())) return answer(false);
      BrowserWindowRegistry::Record record;
      record.pending_open_reply = answer;
      record.video = video;
      if (open) record.open = open;
      if (!main->browser_windows->admit_opening(number, std::move(record))) return answer(false);
      if (const auto watched = browser_window_context(app, main, number)) {
        watch_browser_window_opening(app.loop(), *watched);
      }
      const std::string label = browser_window_label(number);
      const auto built = create_browser_window(
          app, label, BrowserWindowRequest{}, *context, nullptr,
          [&main, number](host::Application& app, const PreparedBrowserWindow& prepared,
                          const std::shared_ptr<WebviewEngine>&) {
            ProgramBrowserWindowHost host(app, main, number);
            return build_privileged_browser_window(
                process_privileged_windows(), process_privileged_runtime(),
                BrowserWindowBuildRequest{prepared.label, prepared.definition,
                                          chrome_page_load_hook(app, main, prepared.gate), {}},
                host);
          });
      if (built) return;
      base::write_log_line("browser window: construction refused: " + built.error());
      if (auto answer = main->browser_windows->take_pending_open_reply(number)) answer(false);
      main->browser_windows->forget(number);
    });
  }
  void bring_to_front(std::uint64_t window) override {
    (void)app_.post_to_main_thread([main = main_, window] {
      const auto shown = main->host ? main->host->window(browser_window_label(window)) : nullptr;
      if (shown) bring_host_window_forward(*shown);
    });
  }
  // The shell tore the window down with its tabs: its browser ends and the window goes. A window still being built
  // stays in the registry, closing, so that its registration closes it.
  void window_closed(std::uint64_t window) override {
    (void)app_.post_to_main_thread([&app = app_, main = main_, window] {
      if (window == 1) return hand_over_main_window(app, main);
      const auto context = browser_window_context(app, main, window);
      if (!context) return;
      if (auto reply = main->browser_windows->order_close(window)) reply(false);
      // Commands still pending for the window will never be answered to its chrome, which is gone: their room in
      // the ledger goes back now rather than never.
      if (const auto ledger = app.state().try_state<PendingOperationLedger>()) {
        (void)retire_window_operations(*ledger, window);
      }
      end_browser_window_browser(*main, browser_window_label(window));
      // Retired once the engine let go of the window's views; until then it stays in the registry, closing.
      close_browser_window_now(*context);
    });
  }

 private:
  host::Application& app_;
  std::shared_ptr<MainWindow> main_;
  std::shared_ptr<const HostContext> context_;
};

// No built-in page script runs in the engine's views yet, so none of their scopes is reserved.
class NoBuiltInPageScripts final : public engine::ReservedScopeCheck {
 public:
  std::vector<engine::ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const core::UserScriptEntry>, std::span<const core::UserStyleEntry>) override {
    return {};
  }
};

sigset_t session_end_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// The login manager's delay lock on the system's shutdown, held from set-up until the program's end. Its
// announcement raises the SIGTERM the session's end is read from, so that both reach the one hook on the loop.
std::unique_ptr<host::ShutdownDelayLock>& program_shutdown_delay() {
  static std::unique_ptr<host::ShutdownDelayLock> lock;
  return lock;
}

// The page assistant's model: the "page" role's route of the Work models when the application holds them; without
// them no model is set up.
class ProgramPageModels final : public PageAssistModelPort {
 public:
  explicit ProgramPageModels(host::Application& app) : app_(app) {}
  asio::awaitable<bool> has_page_model(std::string profile) override {
    const auto models = app_.state().try_state<WorkModelRoutes>();
    const auto id = core::ids::ProfileId::read_text(profile);
    if (!models || !id) co_return false;
    const auto routes = co_await run_blocking_job([models, id = *id] { return models->resolve_role_routes(id); });
    co_return routes && routes->page;
  }
  asio::awaitable<PageAssistModelFor> model_for_reply(std::string profile) override {
    co_return co_await page_assist_work_model(app::work_models::process_work_models(), std::move(profile));
  }

 private:
  host::Application& app_;
};

// Set-up's services on this desktop. What the program has for real: the application folder, the privileged
// browser's user-data folder, the store, the main window on the web-view host and its trusted document, the engine
// host installed on this thread with its port, the application core's threads, its lifecycle callback and its
// window operations on the main window, the content blocker on its filter lists, and the shell's events in the main
// window's chrome. The steps without a service here do nothing.
// The process's one store, kept past set-up so that the program's end can stop it.
SingleAssignment<SqliteStore>& program_store() {
  static SingleAssignment<SqliteStore> store;
  return store;
}

// The profile whose space the session shows: the session's first tab opens there. None for a first run, a session
// that cannot be read, a private profile or one whose deletion has begun.
std::optional<engine::ViewKey> session_profile(app::AppStorePort& store) {
  const auto deleting = store.read_profile_deletion_journal();
  if (!deleting) return std::nullopt;
  const app::StoredSessionLoad saved = store.load_authoritative_session();
  if (saved.kind != app::StoredSessionKind::session) return std::nullopt;
  const auto& session = saved.session;
  std::optional<core::ids::ProfileId> profile;
  for (const auto& space : session.spaces) {
    if (space.id == session.active_space) profile = space.profile;
  }
  if (!profile && !session.profiles.empty()) profile = session.profiles.front().id;
  if (!profile || std::ranges::find(*deleting, *profile) != deleting->end()) return std::nullopt;
  for (const auto& record : session.profiles) {
    if (record.id == profile && record.kind != core::ProfileKind::Incognito) return engine::key_of(profile->value());
  }
  return std::nullopt;
}

// The page browser of the session's profile starts beside the privileged ones rather than at the session's first
// page. It starts with the proxy the stored settings name, as the shell's boot sets it before any page.
void start_page_browser(app::EnginePort& engine, std::shared_ptr<engine::ContentViewBuilder> builder) {
  const auto store = program_store().get();
  if (!store || !store->port || !builder) return;
  const auto profile = session_profile(*store->port);
  if (!profile) return;
  const auto proxy = store->port->read_application_setting(core::setting_key::kNetworkProxy);
  const auto address = store->port->read_application_setting(core::setting_key::kNetworkProxyAddress);
  engine.apply_proxy_settings(core::parse_proxy_address(proxy.value_or(""), address.value_or("")));
  auto start = [builder = std::move(builder), profile = *profile](engine::EngineHost& host) {
    engine::start_profile_browser(host.view_construction(), *builder, profile);
  };
  static_cast<void>(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, std::move(start)));
}

// The diagnostic report's parts as this program has them: the browser's version the launch check read, the X
// server's monitors (read on the UI thread, which owns the display connection), the content blocker's state and
// the end of the log.
class ProgramReportSources final : public DiagnosticSources {
 public:
  ProgramReportSources(host::Application& app, std::optional<std::string> engine_version)
      : app_(app), engine_version_(std::move(engine_version)) {}
  std::optional<std::optional<std::string>> web_engine_version() override {
    return std::optional<std::optional<std::string>>(engine_version_);
  }
  std::optional<std::vector<ReportDisplay>> displays() override {
    auto ends = base::make_reply<std::vector<ReportDisplay>>();
    auto sender = std::make_shared<base::ReplySender<std::vector<ReportDisplay>>>(std::move(ends.sender));
    const bool posted = app_.post_to_main_thread([&app = app_, sender] {
      const auto main = app.state().try_state<MainWindow>();
      if (!main || !main->display) return;
      std::vector<ReportDisplay> displays;
      // The X server's monitors have no scale of their own: the desktop scales the whole screen alike.
      for (const auto& monitor : main->display->monitors()) {
        displays.push_back({static_cast<std::uint32_t>(std::max(0, monitor.bounds.right - monitor.bounds.left)),
                            static_cast<std::uint32_t>(std::max(0, monitor.bounds.bottom - monitor.bounds.top)), 1.0});
      }
      static_cast<void>(sender->send(std::move(displays)));
    });
    if (!posted) return std::nullopt;
    auto displays = ends.receiver.recv_until(platform::real_clock().now() + kReportJobLimit);
    return displays ? std::optional<std::vector<ReportDisplay>>(std::move(*displays)) : std::nullopt;
  }
  // The focused profile's blocker as the shell projects it, asked as the settings' blocker status is.
  std::optional<std::pair<std::uint8_t, std::optional<std::uint8_t>>> blocker_state() override {
    const auto services = app_.state().try_state<AppServices>();
    if (!services) return std::nullopt;
    auto receiver = app::request_shell_kind_140(services->shell);
    const auto reply = receiver.recv_until(platform::real_clock().now() + kReportJobLimit);
    if (!reply || !reply->status) return std::nullopt;
    const auto& bytes = *reply->status;
    const auto status = json::read<ipc::BlockerStatusView>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), json::persisted);
    if (!status) return std::nullopt;
    return report_blocker_state(*status);
  }
  std::optional<std::vector<ReportRow>> extra_rows() override {
    const auto store = program_store().get();
    if (!store || !store->port) return std::nullopt;
    ReportSources sources;
    if (const auto extensions = app_.state().try_state<WebExtensions>()) {
      std::vector<ExtensionCatalogCount> catalogs;
      for (const auto profile : extensions->catalog_profiles()) {
        const auto [installed, enabled] = webext::count_enabled_entries(extensions->load_catalog(profile));
        catalogs.push_back({installed, enabled});
      }
      sources.extension_catalogs = std::move(catalogs);
    }
    sources.feature_enabled = [&](std::string_view feature) { return app::feature_switch_enabled(*store->port, feature); };
    sources.setting = [&](std::string_view key) { return store->port->read_application_setting(key); };
    std::vector<ReportRow> rows;
    for (auto& section : environment_sections(sources)) rows.push_back({std::move(section.title), std::move(section.text)});
    return rows;
  }
  std::optional<ReportSections> sections() override {
    const auto identity = app_.state().try_state<DiagnosticIdentity>();
    auto context = build_redaction_context(
        [](std::string_view name) -> std::optional<std::string> {
          const char* value = std::getenv(std::string(name).c_str());
          return value ? std::optional<std::string>(value) : std::nullopt;
        },
        passwd_home(), identity ? std::string_view(identity->commit) : std::string_view());
    return gather_report_sections(diagnostic_log_folder(), context, std::chrono::system_clock::now());
  }

 private:
  static std::optional<std::string> passwd_home() {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }

  host::Application& app_;
  std::optional<std::string> engine_version_;
};

// The release feed's check for the update commands and the automatic checks, which start only with a configured
// updater (the shipped configuration has none).
void install_program_update_checks(host::Application& app, const std::shared_ptr<Updates>& updates) {
  const auto store = [] { return program_store().get() ? program_store().get()->port : nullptr; };
  auto checker = std::make_shared<ReleaseFeedChecker>(ReleaseFeedParts{
      updates,
      [store](std::string_view key, std::string_view value) {
        if (const auto port = store()) (void)port->write_application_setting(key, value);
      },
      {}});
  app.state().manage(std::static_pointer_cast<UpdateChecker>(checker));
  if (updates->updater_public_key.empty()) return;
  const bool started = start_automatic_update_checks(AutomaticUpdateChecks{
      checker,
      [store] {
        const auto port = store();
        return port != nullptr && app::read_consented_switch(*port, core::setting_key::kUpdatesAutoCheck);
      },
      [&app] {
        const auto coordinator = app.state().try_state<ShutdownCoordinator>();
        return coordinator && coordinator->shutdown_requested.load();
      },
      [&app] {
        const auto overlay = app.state().try_state<OverlayState>();
        const auto served = overlay ? overlay->locked([](OverlayState::Fields& fields) {
          return served_window_number(fields.panel.window_id.value_or(""));
        })
                                    : std::nullopt;
        if (served) (void)dispatch_menu_event_for(app, *served, kUpdatesChangedCommand);
      },
      &platform::real_clock()});
  if (!started) base::write_log_line(std::string(kUpdateLogPrefix) + "the automatic checks did not start");
}

class ProgramSetUpServices final : public SetUpServices {
 public:
  ProgramSetUpServices(host::Application& app, const SetUpInputs& inputs, platform::PollLoop& loop,
                       LinuxDesktopPlatform& platform, std::shared_ptr<host::GtkUi> gtk)
      : app_(app), inputs_(inputs), loop_(loop), platform_(platform), gtk_(std::move(gtk)) {}

  std::expected<void, std::string> prepare_hard_exit_watchdog() override {
    auto watchdog = HardExitWatchdog::create(platform::real_clock(), [](int code) { exit_process(code); });
    if (auto prepared = watchdog->prepare(); !prepared) return prepared;
    app_.state().manage(std::make_shared<HardExitArming>(HardExitArming{[watchdog] { return watchdog->arm(); }}));
    return {};
  }
  // The desktop session's end reaches the program as SIGTERM, blocked in every thread since the start and read here
  // on the loop: the first one begins the session end, which saves within its budget. The system's shutdown is also
  // announced by the login manager, which waits for the save while the program holds its delay lock.
  void register_session_end_save(std::string_view reason, std::chrono::seconds budget) override {
    auto hook = std::make_shared<SessionEndHook>();
    hook->register_save(std::string(reason), budget, [&app = app_] { on_session_end(app); });
    app_.state().manage(hook);
    const sigset_t signals = session_end_signals();
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
      base::write_log_line("shutdown: the session end cannot be watched: " + std::string(std::strerror(errno)));
      return;
    }
    (void)loop_.watch(platform::PollLoop::Source{fd, [fd, hook, &clock = loop_.clock()] {
                                                   signalfd_siginfo info{};
                                                   while (::read(fd, &info, sizeof info) == sizeof info) {
                                                   }
                                                   (void)hook->begin(clock);
                                                 },
                                                 {}});
    // The same login manager tells of the system's sleep, one of the reasons the machine is not in use.
    auto lock = host::ShutdownDelayLock::take(
        "Nomvel", std::string(reason), [] { (void)::kill(::getpid(), SIGTERM); }, {}, [](bool going) {
          if (going) {
            system_activity().set_reason(InactivityReason::Suspended);
          } else {
            system_activity().clear_reason(InactivityReason::Suspended);
          }
        });
    if (!lock) {
      base::write_log_line("shutdown: the system's shutdown does not wait for the session to be saved: " + lock.error());
      return;
    }
    program_shutdown_delay() = std::move(*lock);
  }
  void mount_event_registry() override {}
  std::expected<std::string, std::string> resolve_data_folder(std::string_view) override {
    if (!inputs_.application_folder) return std::unexpected(std::string("the application folder is not available"));
    std::error_code error;
    folder_ = std::filesystem::canonical(*inputs_.application_folder, error).string();
    if (error) return std::unexpected(error.message() + " (os error " + std::to_string(error.value()) + ")");
    return folder_;
  }
  bool updater_usable() override {
    const auto updates = app_.state().try_state<Updates>();
    return updates && !updates->updater_public_key.empty();
  }
  void clean_pending_update(const std::string& path) override {
    const auto updates = app_.state().try_state<Updates>();
    if (!updates) return;
    clean_installed_retained_update(path, updates->running_version);
    std::lock_guard lock(updates->retained_mutex);
    updates->retained_location = path;
  }
  void hand_data_folder(const std::string& folder) override {
    app::work_roots::set_work_lead_data_root(folder);
    (void)app::work_roots::set_work_files_private_root(folder);
    // Receipts of recoverable file changes are kept below the program's data folder, never where a tool reaches.
    app::work_files::set_recovery_root(folder);
  }
  // No native storage identity is known to the program yet: the agent-work records stay in the registry's own
  // tables until one is.
  std::expected<std::shared_ptr<SqliteStore>, std::string> open_store(const std::string& folder) override {
    auto client = open_program_store(folder, store::WorkStorageChoice{});
    if (!client) return std::unexpected(client.error().display_text());
    return std::make_shared<SqliteStore>(SqliteStore{std::make_shared<StoreClientPort>(std::move(*client))});
  }
  SingleAssignment<SqliteStore>& process_store() override { return program_store(); }
  // The appearance settings' older forms are rewritten before any window reads them.
  void prepare_settings(const SqliteStore& store, bool) override {
    if (store.port) app::migrate_appearance_settings(*store.port);
  }
  std::expected<PrivilegedGeneration, std::string> open_privileged_generation(const std::string& folder) override {
    auto& slot = process_privileged_runtime();
    auto folders = desktop::open_privileged_generation(folder, *leftover_processes_, slot,
                                                       [](std::string_view line) { base::write_log_line(line); });
    if (!folders) return std::unexpected(std::move(folders.error()));
    const auto& report = slot.get()->report;
    const bool kept = !report.kept_not_ended.empty() || !report.kept_unchecked.empty() || report.first_note;
    return PrivilegedGeneration{std::move(folders->main), std::move(folders->panel), kept};
  }
  bool onboarding_pending() override {
    const auto store = program_store().get();
    if (!store || !store->port) return false;
    const bool pending = desktop::onboarding_pending_at_start(*store->port);
    desktop::carry_network_consent(*store->port);
    return pending;
  }
  std::expected<void, std::string> configure_main_window(const WindowDefinition&, const std::string& user_data,
                                                         std::string_view) override {
    user_data_ = user_data;
    return {};
  }
  // The display, the window stand-ins and the browser's environment; the window itself is made once the
  // environment is there, on the document set-up navigates it to by then.
  std::expected<void, std::string> build_main_window(const ReadinessGate& gate) override {
    main_ = std::make_shared<MainWindow>();
    main_->gate.emplace(gate);
    main_->set_up_progress = inputs_.set_up_progress;
    auto reveal = std::make_shared<RevealContext>();
    reveal->services = std::make_shared<HostRevealServices>(
        app_,
        [weak = std::weak_ptr<MainWindow>(main_)] {
          const auto held = weak.lock();
          return held ? held->host.get() : nullptr;
        },
        [] {
          const auto store = program_store().get();
          return store ? store->port : nullptr;
        });
    reveal->startup_instant = startup_instant();
    install_renderer_recovery(app_, reveal->services);
    // The onboarding commands ask the same gate and the same web views.
    app_.state().manage(std::shared_ptr<OnboardingHostState>(std::make_shared<GateOnboardingState>(gate)));
    app_.state().manage(std::shared_ptr<WebviewAddresses>(std::make_shared<RevealWebviewAddresses>(reveal->services)));
    app_.state().manage(reveal);
    {
      const std::string product =
          inputs_.context && !inputs_.context->product_name.empty() ? inputs_.context->product_name : "Nomvel";
      auto integration = std::make_shared<DesktopIntegration>(
          desktop_integration_from_environment(own_executable(), browser_registration_name(product)));
      integration->register_browser = [&platform = platform_, product] { return platform.register_as_browser(product); };
      // Notifications go out under the desktop entry the program registers as a browser.
      static_cast<void>(process_toast_cell()->set_identity(integration->registration_name));
      app_.state().manage(integration);
    }
    auto display = w32::X11Display::open(loop_);
    if (!display) return std::unexpected("cannot open the display: " + display.error());
    main_->display = std::move(*display);
    main_->windows = std::make_unique<w32::WindowSystem>(loop_, *main_->display);
    install_sidebar_tracking(app_, main_);
    main_->composition = std::make_unique<engine::OverlayComposition>(
        *main_->windows, loop_, [display = main_->display.get()] { return display->composites(); });
    main_->bind_composition.emplace(*main_->composition);
    platform::webview2::chromium::LoaderOptions options;
    options.display = main_->display.get();
    options.deny_downloads = true;
    // Every view of the program's own windows is private: each browser opens its first page there.
    options.first_page_in_private = true;
    // The privileged browser's data lives for one run: disposing of its profile at exit ends it and removes the data.
    options.disposable_root = folder_;
    // The page menus and save choosers the views leave to the layer are the program's own, on the GTK the dialogs
    // use; without it the menus are not shown and such saves are cancelled.
    if (gtk_) {
      main_->gtk = gtk_;
      // The popups take the palette of the theme the windows show: the applied appearance, or the system's.
      gtk_->set_menu_dark([weak = std::weak_ptr<MainWindow>(main_)] {
        const auto main = weak.lock();
        return main && main->host && main->host->theme() == host::Theme::Dark;
      });
      options.context_menu_presenter = host::page_context_menu_presenter(*main_->gtk);
      options.save_dialog = host::page_save_dialog(*main_->gtk);
      // The commands that ask the person for a file wait for the chooser on the blocking pool.
      const auto chooser = host::main_thread_file_chooser(*main_->gtk, loop_);
      app_.state().manage(chooser);
      app_.state().manage(chooser_save_dialog(chooser));
      app_.state().manage(chooser_folder_picker(chooser));
    } else {
      base::write_log_line("desktop: page menus and save choosers are unavailable: GTK did not start");
    }
    main_->loader = platform::webview2::chromium::make_loader(loop_, options);
    const auto hr = main_->loader->CreateCoreWebView2EnvironmentWithOptions(
        "", user_data_, privileged_environment(),
        [&app = app_, main = main_, context = inputs_.context, user_data = user_data_](
            wv::Hr result, std::shared_ptr<wv::Environment> environment) {
          if (result.failed() || !environment) {
            report_startup_failure_text(app,
                                        "the browser engine did not start (" + std::to_string(result.value) + ")");
            return;
          }
          main->environment = std::move(environment);
          main->user_data = user_data;
          watch_privileged_browser(std::string(kMainLabel), main->environment);
          if (auto watch = engine::observe_privileged_browser_exit(main->environment)) {
            main->exit_watch.emplace(std::move(*watch));
          } else {
            base::write_log_line("shutdown: the privileged browser's exit is not watched (" +
                                 std::to_string(watch.error().value) + ")");
          }
          open_main_window(app, main, context, main->start_url.empty() ? std::string(kFirstDocument)
                                                                       : main->start_url);
        });
    if (hr.failed()) return std::unexpected(std::string("the browser engine was refused"));
    // The browsers take a while to start, and the main window's set-up reads the theme first thing once they have.
    if (gtk_) (void)loop_.post([gtk = gtk_] { gtk->prepare_system_theme(); });
    // A second launch raises the window the panel serves: the main window until it was handed over.
    platform_.set_raise_main_window([&app = app_, main = main_](std::uint32_t timestamp) {
      if (main->host) raise_browser_window(app.state(), *main->host, timestamp);
    });
    app_.state().manage(main_);
    app_.state().manage(std::make_shared<WebViewVisibility>());
    const auto store = program_store().get();
    const auto close_window = resource_close_window_from(
        store && store->port ? store->port->read_application_setting(kResourceCloseSecondsKey) : std::nullopt);
    app_.state().manage(
        std::make_shared<ResourceCloseGuard>(std::make_shared<ProgramResourceCloseHost>(app_, main_), close_window));
    // The front-end's relaunch is a guarded quit that starts the program again once it ended cleanly.
    app_.state().manage(std::make_shared<AppRelaunchStarter>(AppRelaunchStarter{
        [&app = app_] { request_resource_close(app, ResourceCloseKind::Relaunch, app_relaunch_action(app)); }}));
    app_.state().manage(std::make_shared<WindowHiding>(WindowHiding{[main = main_] {
      // The shutdown has taken the window's close: the core's threads project nothing into it any more.
      main->chrome_open.store(false);
      std::vector<HideFailure> failures;
      if (!main->host) return failures;
      for (const auto& label : main->host->labels()) {
        const auto window = main->host->window(label);
        if (!window) continue;
        if (const auto error = window->hide(); error != 0) failures.push_back({label, "error " + std::to_string(error)});
      }
      return failures;
    }}));
    return {};
  }
  // The window is made once the privileged browser has started, so this usually only marks it to be made fixed.
  std::expected<void, std::string> make_main_window_fixed() override {
    main_->fixed = true;
    const auto window = main_->host ? main_->host->window(inputs_.context->windows.front().label) : nullptr;
    if (!window) return {};
    for (const w32::DWORD error : {window->set_resizable(false), window->set_maximizable(false)}) {
      if (error == 0) continue;
      return std::unexpected("the main window could not be fixed (error " + std::to_string(error) + ")");
    }
    return {};
  }
  std::expected<void, std::string> start_ui_startup_watchdog(const ReadinessGate& gate) override {
    const auto reveal = app_.state().try_state<RevealContext>();
    if (!reveal) return std::unexpected(std::string("the reveal is not installed"));
    return desktop::start_ui_startup_watchdog(*reveal, gate);
  }
  std::expected<std::uint64_t, std::string> main_window_handle() override { return 0; }
  // The main window is made once its browser runs: its caption bar is made with it.
  std::expected<void, std::string> create_caption_bar(std::function<void(std::uint8_t)>) override {
    if (!main_ || !inputs_.context || inputs_.context->windows.empty()) {
      return std::unexpected(std::string("the main window is not being built"));
    }
    main_->caption_requested.insert(inputs_.context->windows.front().label);
    return {};
  }
  // Set-up runs on the loop's thread, so the host is installed on the UI thread. Its port's view operations are
  // carried out over content views of their own loader on the main window's display.
  // The profiles' content-rule policies, then the scopes' user-content policies.
  std::shared_ptr<engine::PortTaskBodies> policy_bodies() {
    return std::make_shared<engine::ContentRulePolicyBodies>(
        std::make_shared<engine::UserContentPolicyBodies>(nullptr, &reserved_scopes_));
  }

  // The download manager over the program's store; downloads of a profile without a folder of its own go to the
  // system's Downloads folder, made when the home has none.
  std::shared_ptr<engine::DownloadManager> program_download_manager() {
    engine::DownloadManagerOptions options;
    const auto store = program_store().get();
    if (auto* port = store ? dynamic_cast<StoreClientPort*>(store->port.get()) : nullptr) {
      options.store = std::make_shared<StoreDownloadRecords>(port->client());
    }
    options.default_directory = made_system_downloads_folder;
    options.file_actions = std::make_shared<DesktopDownloadFileActions>();
    if (main_ && main_->gtk) {
      options.save_dialog = std::make_shared<NativeDownloadSaveDialog>(*main_->gtk);
      options.folder_picker = std::make_shared<NativeDownloadFolderPicker>(*main_->gtk);
    }
    // The front-end hears of each change to a profile's downloads, whichever window started them.
    options.changed = [events = std::make_shared<ProgramWindowEvents>(main_)](engine::ViewKey profile) {
      static_cast<void>(notify_downloads_changed(*events, core::ids::ProfileId(core::Ulid{profile.high, profile.low})));
    };
    return engine::DownloadManager::create(std::move(options));
  }

  std::expected<InstalledEngine, std::string> install_engine(EngineInstallation installation) override {
    EngineBuildParts parts;
    auto dispatcher = std::make_shared<engine::UiLoopDispatcher>(loop_);
    if (main_ && main_->display && main_->windows) {
      platform::webview2::chromium::LoaderOptions options;
      options.display = main_->display.get();
      if (main_->gtk) {
        options.context_menu_presenter = host::page_context_menu_presenter(*main_->gtk);
        options.save_dialog = host::page_save_dialog(*main_->gtk);
        options.open_dialog = host::page_open_dialog(*main_->gtk);
      }
      main_->content_loader = platform::webview2::chromium::make_loader(loop_, options);
      // Persistent profiles' browsers allow extensions: the extension runtimes install theirs there.
      // The browser windows' stages draw their covers in the theme the windows show.
      main_->content_views = std::make_unique<engine::ContentViewSupport>(
          *main_->windows, *main_->content_loader, true, dispatcher,
          [weak = std::weak_ptr<MainWindow>(main_)](w32::HWND) -> std::optional<bool> {
            const auto main = weak.lock();
            if (!main || !main->host) return std::nullopt;
            return main->host->theme() == host::Theme::Dark;
          });
      main_->bind_timers.emplace(*main_->windows);
      main_->view_bodies = main_->content_views->port_task_bodies(policy_bodies());
      // A page's context menu is the program's native one, its own items carried out for the window that showed it.
      if (main_->gtk) {
        engine::install_windows_menu_handler(native_page_context_menus(
            *main_->gtk, *main_->windows,
            program_page_menu_actions(app_, [main = main_]() -> const host::HostWindows* { return main->host.get(); })));
      }
      // A page's window opens as a tab beside it; the shell's answer comes back through the loop.
      main_->view_bodies->set_window_services(std::make_shared<engine::HostNewWindowServices>(dispatcher));
      // A playing video follows the person out of a tab they leave, and back when they return.
      main_->view_bodies->set_automatic_pip_decider(engine::automatic_pip_switch_decider());
      // Only prepared packages of the program's own extension folder are installed.
      const std::string store_root =
          folder_.empty() ? std::string()
                          : folder_ + "/" + std::string(kWebExtensionFolderName) + "/" +
                                std::string(kExtensionPackagesFolderName);
      parts.port_tasks = std::make_shared<engine::ExtensionPortBodies>(
          main_->content_views->builder(), main_->content_views->parking_window(), store_root, main_->view_bodies);
      register_main_window_for_views(*main_, inputs_.context->windows.front().label);
    }
    if (!parts.port_tasks) parts.port_tasks = policy_bodies();
    auto downloads = program_download_manager();
    // The engine's teardown waits for the manager to settle and store every download still live at quit.
    if (main_ && main_->view_bodies) {
      engine::HostShutdownServices shutdown;
      shutdown.downloads = downloads.get();
      main_->view_bodies->set_shutdown_services(std::move(shutdown));
    }
    parts.port_tasks = std::make_shared<engine::DownloadPortBodies>(downloads, parts.port_tasks);
    parts.dispatcher = std::move(dispatcher);
    parts.failure = engine_failure_callback(app_);
    parts.links = std::make_shared<engine::DesktopLinkLauncher>();
    parts.leftover_processes = leftover_processes_.get();
    parts.reserved_scopes = &reserved_scopes_;
    parts.platform = &core::system_webview2_platform();
    auto installed = install_webview_engine(std::move(installation), std::move(parts));
    if (installed && main_ && main_->content_views) {
      start_page_browser(*installed->engine->port, main_->content_views->builder());
    }
    // The host is taken down on this thread, from the loop, when the terminal clean-up asks.
    if (installed) {
      app_.state().manage(std::make_shared<EngineTeardown>(EngineTeardown{[&loop = loop_](std::function<void()> done) {
        return loop.post([done = std::move(done)] {
          static_cast<void>(engine::take_down_engine_host());
          done();
        });
      }}));
    }
    return installed;
  }
  bool init_download_service(const WebviewEngine&) override { return true; }
  // The person's bindings and feature switches as the store holds them.
  Keymap build_keymap() override {
    const auto store = program_store().get();
    return load_keymap(store ? store->port.get() : nullptr);
  }
  // The menu items' ids reach the UI command dispatch, which forwards to the main window's chrome through its
  // web view and queues the shell's operations.
  // The menu commands pop their menus up through GTK over the host's windows; a chosen item goes to the dispatch
  // for the window that showed the menu.
  void install_menu_event_handler(const Keymap&) override {
    if (!main_) return;
    auto checks = std::make_shared<ProgramChromeChecks>(main_);
    const ChromeScriptRunner run_script = [checks](std::string_view label, std::string script) {
      return checks->evaluate_with_result(label, std::move(script), [](ScriptResult) {});
    };
    // The menus' and keys' commands may leave a text for the chrome's view to copy (run_chrome_script).
    const ChromeScriptRunner run_command = [main = main_](std::string_view label, std::string script) {
      const auto window = main->host ? main->host->window(label) : nullptr;
      return window && run_chrome_script(window->webview(), std::move(script));
    };
    app_.state().manage(
        std::make_shared<UiCommandDispatch>(program_ui_command_dispatch(chrome_windows(), run_command)));
    app_.state().manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{run_script}));
    app_.state().manage(std::make_shared<WindowCommandRunner>(WindowCommandRunner{
        [&app = app_](std::uint64_t window, std::string_view id) { return dispatch_menu_event_for(app, window, id); }}));
    app_.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{
        [&app = app_](std::move_only_function<void()> task) { return app.post_to_main_thread(std::move(task)); }}));
    // The first intent that waits for the panel asks for it.
    auto pending_intents = std::make_shared<PendingPanelIntents>();
    pending_intents->set_waiter([&app = app_, main = std::weak_ptr<MainWindow>(main_)] {
      (void)app.post_to_main_thread([&app, main] {
        if (const auto held = main.lock()) ask_for_launcher_panel(app, held);
      });
    });
    app_.state().manage(std::move(pending_intents));
    // The spaces menu shows the spaces of the window the panel serves, as the shell's events last told them.
    auto spaces = std::make_shared<WindowSpacesTable>();
    app_.state().manage(spaces);
    // The application menu's window check items and Recently Closed submenu are that window's as well.
    auto modes = std::make_shared<WindowModeTable>();
    app_.state().manage(modes);
    app_.state().manage(
        program_chrome_menus(spaces, modes, &process_recently_closed_cache(),
                             [&state = app_.state()] { return desktop::panel_host_window_id(state); }));
    if (!gtk_) return;
    // The Edit menu's entries act on the view that holds the keyboard focus: the chrome's, or a page's.
    auto editing = [main = main_](std::string_view command) {
      for (auto* loader : {main->loader.get(), main->content_loader.get()}) {
        if (loader != nullptr && platform::webview2::chromium::run_editing_command_in_focused_view(*loader, command)) {
          return true;
        }
      }
      return false;
    };
    auto windows = host::host_window_menus([main = main_]() -> const host::HostWindows* { return main->host.get(); },
                                           gtk_, std::move(editing));
    app_.state().manage(std::make_shared<NativeMenuPopups>(NativeMenuPopups{std::move(windows), program_menu_choice(app_)}));
  }
  // The engine gets the reputation preference of this launch, and the notice it gives once should a policy manage
  // the setting reaches the main web view through the script runner.
  void hand_app_handle_to_engine(const WebviewEngine&) override {
    // The cells live in managed state, where the command that reports a managed setting reads them.
    auto cells = app_.state().try_state<ReputationCells>();
    if (!cells) {
      cells = std::make_shared<ReputationCells>();
      cells->engine = &engine::process_reputation_preference();
      app_.state().manage(cells);
    }
    const ReputationStart start{cells->launch, cells->notifier, *cells->engine, platform::real_clock(),
                                [](std::string_view line) { base::write_log_line(line); }};
    const auto store = program_store().get();
    start_reputation_preference(
        start,
        [&app = app_] {
          ManagedStateProjectionHost host(app.state());
          static_cast<void>(notify_reputation_managed(host));
        },
        store ? store->port : nullptr);
  }
  // The keymap hands the engine its shortcut policy now and whenever the bindings, the features or the recording
  // change.
  void hand_keymap_the_engine(const WebviewEngine& engine) override {
    const auto keymap = app_.state().try_state<Keymap>();
    const auto port = std::dynamic_pointer_cast<DesktopEnginePort>(engine.port);
    if (!keymap || !port) return;
    keymap->set_policy_hook([weak = std::weak_ptr<DesktopEnginePort>(port)](const Keymap& state) {
      if (const auto live = weak.lock()) live->set_shortcut_policy(shortcut_policy_of(state));
    });
    keymap->apply_shortcut_policy();
  }
  // The windows' frames and materials over the host's windows, the front-end told through the chrome checks.
  ChromeAppearance program_appearance(const std::shared_ptr<ProgramChromeChecks>& checks) {
    return {host_window_appearance([main = main_]() -> host::HostWindows* { return main->host.get(); },
                                   [checks](std::string_view label, std::string script) {
                                     static_cast<void>(
                                         checks->evaluate_with_result(label, std::move(script), [](ScriptResult) {}));
                                   }),
            [] {
              const auto store = program_store().get();
              return store ? store->port : nullptr;
            }};
  }
  // The shell's events reach the main window's chrome as its DOM events, evaluated in its web view on this thread.
  std::shared_ptr<app::ShellEventSink> make_shell_event_sink(std::shared_ptr<PendingOperationLedger> ledger) override {
    if (!main_) return std::make_shared<app::ShellEventSink>();
    auto checks = std::make_shared<ProgramChromeChecks>(main_);
    auto host = std::make_shared<ChromeEventHost>(
        chrome_windows(),
        [checks](std::string_view label, std::string script) {
          return checks->evaluate_with_result(label, std::move(script), [](ScriptResult) {});
        },
        [&state = app_.state()] { return state.try_state<WorkEnablementState>(); },
        app_.state().try_state<WindowSpacesTable>(), program_appearance(checks));
    app_.state().manage(std::shared_ptr<WindowMaterials>(std::make_shared<ProgramWindowMaterials>(chrome_windows())));
    host->set_page_assist([&state = app_.state()] { return state.try_state<PageAssistDesktop>(); });
    // A focus round's notification waits while the person is looking at the program.
    host->set_app_focus([main = std::weak_ptr<MainWindow>(main_)] {
      const auto held = main.lock();
      return held && (held->focused_windows.contains("main") || held->focused_windows.contains("panel"));
    });
    host->set_window_controls_pinner([&app = app_, main = std::weak_ptr<MainWindow>(main_)](bool pinned) {
      // On the UI thread, where the caption bars live; a post the loop does not take is dropped.
      static_cast<void>(app.post_to_main_thread([main, pinned] {
        if (const auto held = main.lock()) held->caption_bars.apply_window_controls_pinned(pinned);
      }));
    });
    host->set_menu_state(app_.state().try_state<WindowModeTable>(),
                         [&state = app_.state()] { return state.try_state<Keymap>(); });
    // The tab switcher the shell reports is shown in the panel, over the same surface as the launcher.
    auto switcher = std::make_shared<TabSwitcherPanel>(launcher_panel_surface(app_, main_, kSwitcherEvent));
    app_.state().manage(switcher);
    host->set_tab_switcher_follower([switcher, &state = app_.state()](std::uint64_t window, std::uint64_t session,
                                                                      const ipc::TabSwitcherState* shown) {
      const auto services = state.try_state<AppServices>();
      if (services) switcher->follow(shell_tab_switcher_messages(services->shell), window, session, shown);
      if (const auto overlay = state.try_state<OverlayState>()) follow_panel_switcher(*overlay, window, shown);
    });
    // The keyboard's switcher follows Ctrl as the display reports it.
    app_.state().manage(std::make_shared<SwitcherKeys>(SwitcherKeys{[main = std::weak_ptr<MainWindow>(main_)] {
      const auto held = main.lock();
      return held && held->display && held->display->control_held();
    }}));
    // The launcher's run ends its presentation once the shell processed it.
    host->set_panel_owner([&state = app_.state()](std::string_view operation_id, ipc::OperationOutcome outcome) {
      const auto launcher = state.try_state<LauncherWindow>();
      return launcher && launcher->operation_processed(operation_id, outcome);
    });
    // A changed search setting stops every running search's sources: none answers under the old setting.
    host->set_search_provider_cancel([&state = app_.state()] {
      if (const auto actions = state.try_state<LauncherActions>()) actions->cancel_all_provider_searches();
    });
    // The dispatch reads which windows' full screen their pages hold.
    auto page_fullscreen = std::make_shared<PageFullscreenTable>();
    app_.state().manage(page_fullscreen);
    host->set_page_fullscreen_table(std::move(page_fullscreen), window_fullscreen()->host);
    // A command typed into a page that the shell has none for runs as the window's menu command would.
    host->set_window_command_runner([&app = app_](std::uint64_t window, std::string_view id) {
      static_cast<void>(dispatch_menu_event_for(app, window, id));
    });
    // An extension's access request is answered from Settings; the answer grants only what was kept here.
    host->set_access_request_keeper([&state = app_.state()](const ipc::WebExtensionAccessRequestView& request) {
      if (const auto extensions = state.try_state<WebExtensions>()) extensions->note_access_request(request);
    });
    auto forwarder = std::make_shared<ShellEventForwarder>(std::move(host), std::move(ledger),
                                                           std::make_shared<PrivateModeTable>());
    // The new-tab page's search context names the scope of the window the shell reported last.
    auto new_tab_scope = std::make_shared<NewTabSearchState>();
    app_.state().manage(new_tab_scope);
    forwarder->follow_new_tab_scope(std::move(new_tab_scope));
    return forwarder;
  }
  std::shared_ptr<app::DesktopHostPort> make_desktop_host_port() override {
    if (!main_) return std::make_shared<app::DesktopHostPort>();
    return std::make_shared<WindowChromePort>(chrome_windows());
  }
  std::expected<std::shared_ptr<ManagedBlocker>, std::string> start_content_policy(const std::string& folder,
                                                                                   const WebviewEngine&) override {
    // The built-in lists, checked against their manifests, with the lists of the program's folder over them. Their
    // compiled form is kept beside them, so a start on unchanged lists does not compile them again.
    auto started = start_builtin_blocker_service(folder);
    if (!started) return std::unexpected(started.error());
    return std::make_shared<ManagedBlocker>(ManagedBlocker{std::move(*started)});
  }
  void install_network_consent_gate(const ManagedBlocker& blocker) override {
    process_network_consent_gate().install(blocker.service);
  }
  std::shared_ptr<app::LifecycleCallback> make_lifecycle_callback() override {
    BlockingDialog dialog = dialog_on_standard_error;
    if (gtk_) dialog = [gtk = gtk_](const host::MessageDialog& shown) { return gtk->show_message_blocking(shown); };
    return std::make_shared<TerminalLifecycle>(app_, std::move(dialog));
  }
  std::expected<app::ShellActorHandle, app::SpawnFailure> start_app_workers(app::CompositionPorts ports) override {
    app::AppWorkerRuntime runtime;
    // One Work screenshots switch for the process: `setting_set` hands out its tickets, the shell settles them.
    auto screenshots = std::make_shared<app::work_page::WorkScreenshotsSwitch>();
    if (!app_.state().manage(screenshots)) screenshots = app_.state().try_state<app::work_page::WorkScreenshotsSwitch>();
    // Screenshots stay off until the stored preference is known; without a store nothing can be read back either.
    if (ports.store) {
      const auto stored = ports.store->read_application_setting(core::setting_key::kWorkScreenshots);
      screenshots->apply_at_start(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
    }
    runtime.shell = app::make_shell_thread_body(app::make_browser_shell_dispatch(
        std::make_unique<app::DesktopLinkOpener>(), std::move(screenshots), work_operations(),
        std::make_unique<HandoffWorkRecord>(handoff_work_, platform::real_clock()), work_agents()));
    return app::start_app_workers(std::move(ports), std::move(runtime));
  }
  void begin_terminal_shutdown(StartupComponents components) override {
    desktop::begin_terminal_shutdown(app_, std::move(components));
  }
  // The Work enablement record starts from the stored switches (on unless stored "false"); the shell event sink
  // settles its changes as their outcomes come.
  bool install_work_product(const WebviewEngine& engine, const SqliteStore& store) override {
    // Read as the shell reads its switches: only a missing setting is on; a read that fails or times out is what
    // this process last read, and off before any read answered, so a slow store never switches on what the person
    // switched off.
    const auto stored_on = [&](std::string_view feature) {
      return store.port && app::feature_switch_enabled(*store.port, feature);
    };
    // Work's operations are admitted from here on: the product and its routes are in place.
    work_operations()->set_ready();
    // The Work pane's runs reach the lead through the shell's store road.
    // Its own pages come through the page reader; a custom engine's template is read as each run starts.
    if (const auto services = app_.state().try_state<AppServices>()) {
      // A website part's pages with a goal are worked on by a page agent in Work's own agent contexts.
      WorkLeadPages pages{make_work_page_reader(),
                          [&state = app_.state()] {
                            const auto store = state.try_state<app::AppStorePort>();
                            if (!store) return std::string();
                            return store->read_application_setting(core::setting_key::kSearchCustomUrl).value_or("");
                          },
                          std::make_shared<work_agent_task::WorkBrowserPages>(work_agent_task::WorkBrowserPages::Inputs{
                              .contexts = work_agents(),
                              .ui = std::make_shared<engine::UiLoopDispatcher>(loop_),
                              .clock = &platform::real_clock(),
                              .admit = work_agent_task::public_page_address,
                              .limits = {},
                              .looks = nullptr,
                              .shots = nullptr})};
      // The Work pane's activity poll reads what the live runs do from one registry.
      auto activity = std::make_shared<work_activity::WorkActivityRegistry>(std::nullopt, platform::real_clock());
      (void)app_.state().manage(registry_activity_collectors(activity));
      // The frames it keeps are the pictures the media scheme's frame route shows.
      if (const auto media = app_.state().try_state<MediaScheme>()) {
        media->serve_work_frames(work_frame_reader(activity));
      }
      (void)app_.state().manage<WorkLeadRunner>(
          store_work_lead_runner(services->shell, platform::real_clock(), std::move(pages), std::move(activity)));
      (void)app_.state().manage<WorkContextPreviews>(store_context_previews(services->shell));
    }
    if (const auto port = std::dynamic_pointer_cast<DesktopEnginePort>(engine.port)) {
      static_cast<void>(work_agents()->attach(port->engine()));
    }
    // The session's runs learn which of their sites the person is signed in to from the engine, on the UI thread.
    install_signed_in_hints(
        [&app = app_](platform::LoopClosure task) { return app.post_to_main_thread(std::move(task)); });
    // Attached files reach a run's context as their stored text, read from the profile's media folder.
    if (const auto folder = app_.state().try_state<MediaFolder>()) install_context_media(folder->path);
    base::write_log_line(work_session_started_line());
    install_work_attention();
    return app_.state().manage(std::make_shared<WorkEnablementState>(stored_on("ai"), stored_on("work")));
  }
  // The pages waiting for the person: their count on the main window's icon, a notice for each new one while the
  // person is not looking at the program. Everything runs on the UI thread, where the windows and their focus are.
  void install_work_attention() {
    const std::weak_ptr<MainWindow> main = main_;
    const WindowIcon icon = inputs_.context ? inputs_.context->default_window_icon : WindowIcon{};
    const auto main_window = [main]() -> std::shared_ptr<host::HostWindow> {
      const auto held = main.lock();
      return held && held->host ? held->host->window(kMainLabel) : nullptr;
    };
    auto attention = std::make_shared<WorkAttention>(WorkAttentionHost{
        .chrome_focused =
            [main] {
              const auto held = main.lock();
              return held && (held->focused_windows.contains("main") || held->focused_windows.contains("panel"));
            },
        .set_badge = [main_window, icon](const std::optional<WorkBadgePixels>& badge) -> std::optional<std::string> {
          const auto window = main_window();
          if (!window) return std::nullopt;
          const auto error = window->set_icon(badged_window_icon(icon, badge));
          if (error == w32::ERROR_SUCCESS) return std::nullopt;
          return "error " + std::to_string(error);
        },
        .toast = [](std::string_view tag, std::string_view title,
                    std::string_view body) { static_cast<void>(show_toast(tag, title, body)); },
        .request_attention =
            [main_window] {
              if (const auto window = main_window()) static_cast<void>(window->request_attention());
            },
        .report = {}});
    static_cast<void>(
        app_.state().manage(std::make_shared<WorkAttentionSink>(WorkAttentionSink{[&app = app_, attention] {
          static_cast<void>(app.post_to_main_thread([&app, attention] {
            const auto registry = app.state().try_state<app::work_resources::HandOverRegistry>();
            const auto pages = registry ? waiting_work_pages(*registry) : std::vector<WorkWaitingPage>{};
            attention->pages_changed(pages);
          }));
        }})));
  }
  // The page assistant reaches the pages through the engine host's tasks on this loop; its hooks there follow AI's
  // stored switch, and the shell's projections and preference changes reach it through the event sink.
  // Its conversations are the store's saved chats and its model the Work models' page role; Work takes a hand-off
  // while AI is on: the card becomes a stored Work of the profile, started on the lead's run.
  std::expected<void, std::string> start_page_assistant(const WebviewEngine&, const SqliteStore& store) override {
    auto engine = std::make_shared<engine::HostPageEngine>(std::make_shared<engine::UiLoopDispatcher>(loop_));
    auto handoffs = std::make_shared<HandoffWorkStart>(
        [&app = app_] {
          const auto enablement = app.state().try_state<WorkEnablementState>();
          return enablement && enablement->ai_enabled();
        },
        std::make_shared<ProgramHandoffWorkCommands>());
    PageAssistConversationPorts conversations{std::make_shared<StoredChatConversations>(store.port), handoffs,
                                              std::make_shared<ProgramPageModels>(app_), page_assist_changes(),
                                              &platform::real_clock()};
    const auto style_engine = engine;
    auto assist = std::make_shared<PageAssistDesktop>(std::move(engine), app::work_commands::sensitive_site_hosts(),
                                                      std::move(conversations));
    // The host holds the hand-offs' start: it knows the host's tab mirror only weakly.
    const std::weak_ptr<PageAssistDesktop> mirrors = assist;
    handoffs->set_sources(program_handoff_sources(
        [&app = app_]() -> std::optional<app::ShellActorHandle> {
          const auto services = app.state().try_state<AppServices>();
          if (!services) return std::nullopt;
          return services->shell;
        },
        [mirrors](std::string_view profile, std::string tab) -> std::optional<MirroredTabAddress> {
          const auto held = mirrors.lock();
          return held ? held->mirror().item_address_for_profile(profile, std::move(tab)) : std::nullopt;
        }));
    // The browser operations read the settings store and send the shell its tab messages; a tab the assistant opens
    // is the shell's open-address request, answered with the new tab.
    PageAssistSettingRead settings;
    if (store.port) {
      settings = [port = store.port](std::string_view key) { return port->read_application_setting(key); };
    }
    static_cast<void>(assist->install_browser(PageAssistBrowserServices{
        settings,
        [&app = app_](std::string_view tab, std::string_view url) {
          const auto services = app.state().try_state<AppServices>();
          const auto item = core::parse_identifier_text(tab);
          return services && item &&
                 app::try_send_to_shell_actor(
                     services->shell, app::item_text_command_message(app::parked_kind::kNavigate,
                                                                     core::ids::ItemId(*item), std::string(url)));
        },
        page_assist_shell_open([&app = app_](app::ShellMessage message) {
          const auto services = app.state().try_state<AppServices>();
          return services && app::try_send_to_shell_actor(services->shell, std::move(message));
        })}));
    const bool ai_on = page_assist_ai_available(store.port.get());
    auto slot = std::make_shared<PageAssistHostSlot>();
    // The approved styles live in the settings store; the assistant's mirror names a tab's site, and the engine's
    // per-profile sheets restyle the site's pages.
    auto styles = std::make_shared<PageStyleHost>(
        std::make_shared<SettingsPageStyleStore>(page_style_settings(store.port), &validate_stored_site_stylesheet,
                                                 platform::real_clock()),
        assistant_style_pages(mirrors, style_engine), style_id_clock(platform::real_clock()));
    // An approved proposal in the panel is stored in the same styles that the style menu and Settings change; the
    // mirrors tell the host which tabs went or changed their page.
    if (!app_.state().manage(assist) || !app_.state().manage(slot) || !slot->install(assist) ||
        !app_.state().manage(styles) || !assist->install_site_styles(styles) ||
        !assist->install_mirror_listener(page_assist_mirror_host(assist))) {
      return std::unexpected(std::string("page assistant is already installed"));
    }
    // The page indicators keep their motion down from the first page on when the stored setting asks for it.
    if (const auto motion =
            store.port ? store.port->read_application_setting(core::setting_key::kUiReduceMotion) : std::nullopt) {
      assist->apply_preference(core::setting_key::kUiReduceMotion, *motion);
    }
    assist->start(ai_on);
    return {};
  }
  // The shell gets the host that makes its further browser windows; the invoke admission and the shell's events
  // find those windows in the registry.
  bool install_tab_window_host() override {
    if (!main_) return true;
    const auto services = app_.state().try_state<AppServices>();
    const auto policy = app_.state().try_state<PrivilegedViewPolicy>();
    if (!services || !policy) return false;
    main_->browser_windows = std::make_shared<BrowserWindowRegistry>();
    if (!app_.state().manage(main_->browser_windows)) return false;
    // The video window's commands ask the same table which windows hold one video tab.
    if (!app_.state().manage(std::shared_ptr<VideoWindowDirectory>(main_->browser_windows))) return false;
    policy->windows = main_->browser_windows;
    sign_up_window_tables(app_.state(), *main_->browser_windows);
    app::ShellMessage message(app::shell_kind::kTabWindowHost);
    message.attach(8, std::static_pointer_cast<app::TabWindowHost>(
                          std::make_shared<ProgramTabWindowHost>(app_, main_, inputs_.context)));
    return app::try_send_to_shell_actor(services->shell, std::move(message));
  }
  void hand_favicon_prober() override {
    if (const auto services = app_.state().try_state<AppServices>()) install_favicon_prober(services->shell);
  }
  // The monitor holds the shell only weakly: the managed entry is the owner whose end closes the shell's mailbox.
  void start_memory_pressure_monitor() override {
    const auto services = app_.state().try_state<AppServices>();
    if (!services) return;
    auto monitor = MemoryPressureMonitor::start(
        [] { return platform::read_memory_pressure(); },
        [weak = std::weak_ptr<const AppServices>(services)](std::uint8_t level) {
          const auto held = weak.lock();
          return held && app::try_send_to_shell_actor(held->shell, app::memory_pressure_message(level));
        });
    // Dropped with the managed state at exit, which stops and joins the thread.
    if (monitor) app_.state().manage(std::shared_ptr<MemoryPressureMonitor>(std::move(monitor)));
  }
  // The profiles' prepared extensions are handed to the shell, which starts those that may run once it booted.
  void manage_web_extensions(const std::string& folder) override {
    auto store = std::make_shared<const ExtensionStore>(default_store_configuration());
    auto extensions = std::make_shared<WebExtensions>(folder, store);
    app_.state().manage(extensions);
    // The folder an earlier build kept goes on a thread of its own; the managed state waits for it at exit.
    if (auto cleanup = start_previous_repository_cleanup(
            folder, [](std::string_view line) { base::write_log_line(line); })) {
      app_.state().manage(std::make_shared<PreviousRepositoryCleanup>(PreviousRepositoryCleanup{std::move(cleanup)}));
    }
    const auto services = app_.state().try_state<AppServices>();
    if (!services) return;
    for (const core::ids::ProfileId profile : extensions->catalog_profiles()) {
      static_cast<void>(extensions->prepare_and_commit_profile(services->shell, profile));
    }
    extensions->mark_initial_load_done();
    // What no catalog names any more is removed once the profiles' sets went out.
    if (auto cleanup = start_extension_package_cleanup(
            extensions, [](std::string_view line) { base::write_log_line(line); })) {
      app_.state().manage(std::make_shared<ExtensionPackageCleanup>(ExtensionPackageCleanup{std::move(cleanup)}));
    }
    // Store extensions are kept current in the background; the checker goes with the managed state at exit.
    ExtensionUpdatePorts ports{
        [weak = std::weak_ptr<app::AppStorePort>(app_.state().try_state<app::AppStorePort>())] {
          const auto settings = weak.lock();
          return settings && app::network_use_allowed(*settings, kExtensionUpdatesNetworkUse);
        },
        [](std::string_view line) { base::write_log_line(line); }};
    if (auto checker = ExtensionUpdateChecker::start(extensions, store, services->shell, std::move(ports))) {
      app_.state().manage(std::shared_ptr<ExtensionUpdateChecker>(std::move(checker)));
    }
  }
  EngineIngressCell& engine_ingress() override {
    static EngineIngressCell ingress;
    return ingress;
  }
  // The window is made once the browser's environment is there, which is mostly after set-up: until then nothing
  // can be read of it, and the window reports its size itself when it is made.
  WindowState main_window_state() override {
    return main_window_state_of(main_ && main_->host ? main_->host->window(inputs_.context->windows.front().label).get()
                                                     : nullptr);
  }
  bool admit_shell(ShutdownCoordinator& coordinator, const app::ShellActorHandle& shell) override {
    return admit_shell_actor(coordinator, shell);
  }
  void register_window_event_handler() override {}
  void install_system_activity_watch(const app::ShellActorHandle& shell) override {
    if (!system_activity().attach(shell.weak())) return;
    display_power_ = std::make_shared<DisplayPowerWatch>(loop_, x11_display_off_reader(), system_activity());
    display_power_->start();
    session_lock_ = std::make_unique<SessionLockWatch>(logind_session_source(), system_activity());
    session_lock_->start();
  }
  // The launcher window over the panel, serving the window the shell reported last; the panel itself is built on
  // the UI thread at its first use, in a browser of its own in the panel's folder.
  void create_panel_owner(const std::string& url, const std::string& user_data) override {
    if (!main_) return;
    auto session = std::make_shared<LauncherSession>();
    const auto scopes = app_.state().try_state<NewTabSearchState>();
    auto surface = launcher_panel_surface(app_, main_);
    // The overlay's record follows the presentation, for the panel's own commands.
    surface.followed = [&state = app_.state()](std::optional<std::uint64_t> window, std::uint64_t generation) {
      if (const auto overlay = state.try_state<OverlayState>()) follow_launcher_presentation(*overlay, window, generation);
    };
    auto launcher = std::make_shared<LauncherWindow>(
        session, [scopes] { return scopes ? scopes->scope() : std::nullopt; }, std::move(surface));
    auto panel_window = host_panel_window(
        [main = std::weak_ptr<MainWindow>(main_)]() -> std::shared_ptr<host::HostWindow> {
          const auto held = main.lock();
          return held && held->host ? held->host->window(kPanelWebviewLabel) : nullptr;
        },
        [&app = app_](std::move_only_function<void()> task) { return app.post_to_main_thread(std::move(task)); });
    // After the launcher's presentation made again, which is posted too: the switcher waiting was asked later.
    panel_window.ready = [&app = app_, main = std::weak_ptr<MainWindow>(main_)] {
      (void)app.post_to_main_thread([&app, main] { show_waiting_switcher(app, main); });
    };
    auto overlay = std::make_shared<OverlayState>(std::make_shared<LauncherOverlay>(
        launcher,
        [&app = app_](std::uint64_t window, std::string_view id) { (void)dispatch_menu_event_for(app, window, id); },
        std::move(panel_window)));
    // A presentation that ends stops its searches' sources and the shell's search of it.
    launcher->on_session_end([&state = app_.state()](std::uint64_t window, std::string session_id) {
      const auto actions = state.try_state<LauncherActions>();
      if (!actions) return;
      actions->cancel_provider_search(session_id);
      static_cast<void>(actions->send_cancel_search(window, session_id));
    });
    // The unsaved-changes guard's question is never covered by the launcher.
    launcher->on_prompt_check([&state = app_.state()] { return resource_close_busy(state); });
    launcher->on_switcher_end([&state = app_.state()] {
      const auto switcher = state.try_state<TabSwitcherPanel>();
      const auto services = state.try_state<AppServices>();
      if (switcher && services) switcher->cancel(shell_tab_switcher_messages(services->shell));
    });
    app_.state().manage(std::move(session));
    app_.state().manage(std::static_pointer_cast<PanelHostWindow>(launcher));
    app_.state().manage(std::move(launcher));
    app_.state().manage(overlay);
    // The panel's intents that came before the overlay are applied to it, in their order, until the program ends.
    if (const auto pending = app_.state().try_state<PendingPanelIntents>()) {
      (void)app_.post_to_main_thread([&app = app_, pending, overlay] {
        for (const auto& intent : pending->take_all()) {
          if (program_shutdown_requested(app)) return;
          overlay->surface().apply_panel_intent(intent);
        }
      });
    }
    (void)app_.post_to_main_thread([&app = app_, main = main_, url, user_data] {
      main->panel_url = url;
      main->panel_user_data = user_data;
      build_launcher_panel(app, main);
      // The edits asked for before the launcher was there are presented now, in their order.
      const auto waiting = app.state().try_state<WaitingLauncherEdits>();
      const auto launcher = app.state().try_state<LauncherWindow>();
      if (!waiting || !launcher) return;
      for (auto& edit : waiting->take()) (void)launcher->edit(std::move(edit.tab_id), std::move(edit.url));
    });
  }
  // The launcher's shortcut as a grab on the display's root window, as the person saved it; each press runs the
  // launcher's toggle for the window the panel serves, as the menus' commands run.
  void register_launcher_trigger(std::string_view fallback) override {
    if (!main_) return;
    (void)app_.post_to_main_thread([&app = app_, main = main_, fallback = std::string(fallback)] {
      if (!main->display || main->global_shortcuts) return;
      main->global_shortcuts = std::make_shared<host::X11GlobalShortcuts>(*main->display);
      auto trigger = std::make_shared<launcher_trigger::LauncherTriggerState>(
          std::make_shared<DisplayShortcuts>(main->global_shortcuts), [&app] {
            // A press the launcher does not take is said so: the person saw nothing come of it.
            if (!dispatch_menu_event(app, kLauncherToggle).accepted) {
              base::write_log_line(std::string(launcher_trigger::kLauncherPressRefused));
            }
          });
      if (!app.state().manage(trigger)) return;
      const auto store = app.state().try_state<app::AppStorePort>();
      static_cast<void>(launcher_trigger::install_launcher_trigger(*trigger, store.get(), fallback));
    });
  }
  void finishing_touches() override {}
  std::optional<std::string> read_appearance() override {
    const auto store = program_store().get();
    return store && store->port ? store->port->read_application_setting(kAppearanceSetting) : std::nullopt;
  }
  // The main window is not made yet: its host takes the theme when it is.
  void apply_theme(std::string_view theme) override {
    if (main_) main_->theme = host_theme_setting(theme_choice_of(theme));
  }
  std::expected<void, std::string> navigate_main_window(const std::string& url) override {
    if (!main_) return std::unexpected(std::string("the main window was not built"));
    main_->start_url = url;
    return {};
  }

 private:
  host::Application& app_;
  const SetUpInputs& inputs_;
  platform::PollLoop& loop_;
  // The display's power state, read on the loop while the program runs.
  std::shared_ptr<DisplayPowerWatch> display_power_;
  std::unique_ptr<SessionLockWatch> session_lock_;
  LinuxDesktopPlatform& platform_;
  std::shared_ptr<host::GtkUi> gtk_;
  std::string folder_;
  std::string user_data_;
  std::shared_ptr<MainWindow> main_;
  // The windows' full screen, asked of the window manager through the host's window of each chrome; one for the
  // process, in managed state for the UI commands.
  std::shared_ptr<WindowFullscreen> window_fullscreen() {
    if (auto made = app_.state().try_state<WindowFullscreen>()) return made;
    auto host = std::make_shared<HostWindowFullscreen>(
        [main = main_, windows = chrome_windows()](std::uint64_t window) -> std::shared_ptr<host::HostWindow> {
          const auto label = windows->webview_label_for_window(window);
          return label && main->host ? main->host->window(*label) : nullptr;
        });
    // The caption bar of a window in full screen stays away until it leaves it; on the UI thread, where the bars
    // live.
    host->set_caption_suppression([&app = app_, main = std::weak_ptr<MainWindow>(main_), windows = chrome_windows()](
                                      std::uint64_t window, std::uint8_t reason, bool set) {
      static_cast<void>(app.post_to_main_thread([main, windows, window, reason, set] {
        const auto held = main.lock();
        const auto label = windows->webview_label_for_window(window);
        const auto shown = label && held && held->host ? held->host->window(*label) : nullptr;
        if (!shown || !held->windows) return;
        if (auto* bar = w32::CaptionBar::of(*held->windows, shown->handle())) bar->set_caption_suppression(reason, set);
      }));
    });
    auto made = std::make_shared<WindowFullscreen>(WindowFullscreen{std::move(host)});
    app_.state().manage(made);
    return made;
  }
  // One view of the main window's chrome for the desktop host port and the UI command dispatch.
  // A conversation's change reaches the chrome of the browser window showing its Space, in that window's web view
  // on this thread; a window closed meanwhile names no web view and hears nothing.
  PageAssistChangeSink page_assist_changes() {
    if (!main_) return {};
    auto checks = std::make_shared<ProgramChromeChecks>(main_);
    return [windows = chrome_windows(), checks](std::uint64_t window,
                                                const ipc::page_assist::PageAssistChangedV1& change) {
      const auto label = windows->webview_label_for_window(window);
      if (!label) return;
      ChromeEventHost chrome(windows, [checks](std::string_view target, std::string script) {
        return checks->evaluate_with_result(target, std::move(script), [](ScriptResult) {});
      });
      static_cast<void>(project_page_assist_changed(chrome, *label,
                                                    ipc::page_assist::events::kPageAssistChanged.name, change));
    };
  }
  std::shared_ptr<ProgramChromeWindows> chrome_windows() {
    if (!chrome_windows_) {
      chrome_windows_ = std::make_shared<ProgramChromeWindows>(app_, main_, inputs_.context->windows.front().label);
    }
    return chrome_windows_;
  }
  std::shared_ptr<ProgramChromeWindows> chrome_windows_;
  // The registry of Work's running operations, which a quit cancels and awaits before the shell saves; the shell
  // marks it closing when it shuts down.
  std::shared_ptr<WorkOperationRegistry> work_operations() {
    if (!work_operations_) {
      work_operations_ = std::make_shared<WorkOperationRegistry>();
      (void)app_.state().manage<WorkOperations>(work_operations_);
      (void)app_.state().manage(work_operations_);
      // The relaunch guard's `work_running` asks the registry; hiding the Work pane gives the person's pages back.
      (void)app_.state().manage(registry_work_host(work_operations_, install_hand_over_registry(app_.state())));
    }
    return work_operations_;
  }
  std::shared_ptr<WorkOperationRegistry> work_operations_;
  // Work's agent contexts, the shell's agent browser lifecycle owner from its start; they open on the engine once it
  // is installed.
  std::shared_ptr<WorkAgentContexts> work_agents() {
    if (!work_agents_) {
      work_agents_ = std::make_shared<WorkAgentContexts>(platform::real_clock());
      (void)app_.state().manage(work_agents_);
    }
    return work_agents_;
  }
  std::shared_ptr<WorkAgentContexts> work_agents_;
  // The hand-off runs as the shell's Work resource record sees them: attached once the page assistant starts them.
  std::shared_ptr<HandoffWorkLink> handoff_work_ = std::make_shared<HandoffWorkLink>();
  std::unique_ptr<core::BrowserProcessChecker> leftover_processes_ = engine::leftover_process_checker();
  NoBuiltInPageScripts reserved_scopes_;
};

// Once the shutdown coordinator let the shell save and stop, the storage actor is stopped, so that the writes it
// still buffers reach the disk before `deadline`; whether that was proven. The storage actor answers a second stop as
// the first, so a shell that stopped it already changes nothing.
bool finish_application_core(platform::Clock::time_point deadline) {
  const auto store = program_store().get();
  if (store && store->port && !store->port->stop_storage_actor(deadline)) {
    base::write_log_line(app::kStorageCleanupNotProven);
    return false;
  }
  return true;
}

}  // namespace

[[noreturn]] void run_desktop() {
  // Before the first line: every line of the run carries its time and the run's session, and the Work run's lines
  // are diagnostic lines like any other.
  base::install_log_line_clock(base::system_log_line_clock);
  base::install_work_diagnostic_sink([](std::string_view line) { base::write_log_line(line); });
  // Before any thread starts, so that each inherits the block and the session end is only read on the loop.
  const sigset_t session_end = session_end_signals();
  ::pthread_sigmask(SIG_BLOCK, &session_end, nullptr);
  // The window stand-ins speak to the display from the main thread while GTK keeps a connection of its own.
  XInitThreads();
  auto loop = platform::PollLoop::create();
  if (!loop) {
    base::write_log_line("startup: the event loop could not be created");
    exit_process(kExitUnsuccessful);
  }
  platform::PollLoop& poll = **loop;
  auto platform = std::make_shared<LinuxDesktopPlatform>();
  std::shared_ptr<host::GtkUi> gtk;
  if (auto started = host::GtkUi::start(poll)) {
    gtk = std::move(*started);
  } else {
    base::write_log_line("startup: dialogs are shown on standard error: " + started.error());
  }

  StartupSeams seams;
  seams.arguments = launch_arguments();
  seams.working_folder = launch_working_folder();
  seams.application_data_root = data_home;
  seams.launch_unix_seconds = [] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(seconds.count(), 0);
  };
  seams.build_host_context = [] { return generated_host_context(embedded_asset_table()); };
  seams.dispatcher = make_command_dispatcher(runtime_spawner());
  seams.platform = platform;
  if (gtk) {
    seams.blocking_dialog = [gtk](const host::MessageDialog& dialog) { return gtk->show_message_blocking(dialog); };
    seams.dialogs = gtk;
  } else {
    seams.blocking_dialog = dialog_on_standard_error;
    seams.dialogs = std::make_shared<StandardErrorDialogs>();
  }
  // The browser's version as the launch check read it, for the diagnostic report.
  const auto engine_version = std::make_shared<std::optional<std::string>>();
  seams.query_runtime_version = [&poll, engine_version] {
    platform::webview2::chromium::LoaderOptions options;
    // The record names the browser's program file by device, inode, size and change times, so it holds across
    // sessions as well as within one: kept in the program's own data folder (made private before this check), the
    // first start after a log-in no longer runs the browser once only to read its version. Without that folder, the
    // single-instance guard's private one keeps it for the session.
    const std::string identifier(kApplicationIdentifier);
    if (const auto root = data_home(); root && ::access((*root + "/" + identifier).c_str(), W_OK) == 0) {
      options.version_record_folder = *root + "/" + identifier;
    } else if (auto folder = host::single_instance_folder(host::default_runtime_folder(identifier), identifier)) {
      options.version_record_folder = std::move(*folder);
    }
    const auto loader = platform::webview2::chromium::make_loader(poll, std::move(options));
    auto version = query_webview2_runtime_version(*loader);
    if (version) *engine_version = *version;
    return version;
  };
  seams.loop = &poll;
  seams.watch_loop = &poll;
  seams.set_up_application = [&poll, platform, gtk, engine_version, arguments = seams.arguments](
                                  host::Application& app, const SetUpInputs& inputs) {
    ProgramSetUpServices services(app, inputs, poll, *platform, gtk);
    app.state().manage(std::static_pointer_cast<DiagnosticSources>(
        std::make_shared<ProgramReportSources>(app, *engine_version)));
    VoiceInputParts voice;
    voice.scripts = [&app] { return app.state().try_state<WebviewScriptRunner>(); };
    voice.main_thread = [&app] { return app.state().try_state<MainThreadRunner>(); };
    voice.store = [&app] { return app.state().try_state<app::AppStorePort>(); };
    install_voice_input(app.state(), std::move(voice));
    // The relaunch to update over the update state: the release is retained, and the system's package manager,
    // which owns the installation, is left to install it.
    if (const auto updates = app.state().try_state<Updates>()) {
      app.state().manage(std::shared_ptr<UpdateRelaunchHost>(std::make_shared<UpdaterRelaunch>(UpdaterRelaunch::Parts{
          &app, updates, std::make_shared<RetainingInstallJob>(updates, std::make_shared<PackageManagedInstaller>()),
          [&app](base::ReplySender<bool> answer) { return ask_download_activity(app.state(), std::move(answer)); },
          {}, &start_detached_thread})));
      install_program_update_checks(app, updates);
      app.state().manage(std::make_shared<UpdateRelaunchStarter>(UpdateRelaunchStarter{[&app](ReadyUpdateStatus saved) {
        return start_detached_thread("nomvel-update-relaunch",
                                     [&app, saved = std::move(saved)]() mutable { confirm_update_relaunch(app, saved); });
      }}));
    }
    // Before anything that keeps secrets starts: the store is chosen once for the whole run.
    install_credential_store(app.state(), [](std::string_view line) { base::write_log_line(line); });
    // The connection commands keep their servers' secrets in that store.
    app.state().manage(make_program_connection_services(app.state()));
    install_work_models(app.state(), []() -> std::shared_ptr<app::AppStorePort> {
      const auto store = program_store().get();
      return store ? store->port : nullptr;
    });
    return set_up_application(app, inputs, services, arguments);
  };
  seams.finish_privileged_browsers = [&poll](host::Application& app, platform::Clock::time_point deadline) {
    const bool core = finish_application_core(deadline);
    // The engine's views and their browsers go before the privileged ones; a host closed already is left as it is.
    static_cast<void>(engine::take_down_engine_host());
    const auto main = app.state().try_state<MainWindow>();
    if (main) finish_browser_windows(*main, poll, deadline);
    // Only data whose browsers are proven gone is removed; a removal that fails makes the exit unclean.
    if (main && !finish_main_and_panel_browsers(*main, poll, deadline)) return false;
    if (main && !privileged_browsers_proven_gone(*main, poll, deadline)) return false;
    return remove_privileged_runtime_data(process_privileged_runtime(),
                                          [](std::string_view line) { base::write_log_line(line); }) &&
           core;
  };
  const auto exit = run_startup(seams);
  // The settings reader reads through the application's state, which is gone by now.
  app::work_models::install_work_settings_reader(nullptr);
  // The session is saved or given up by now: a shutdown waiting for it goes on.
  program_shutdown_delay().reset();
  PackageManagedInstaller installer;
  finish_process_exit(exit, ExitFinish{installer, seams.blocking_dialog, [&seams](bool clean) {
                                         // The application is gone by now, and with it its hold on the single
                                         // instance the new one takes.
                                         static_cast<void>(relaunch_application(clean, own_executable(),
                                                                                seams.arguments));
                                       }});
}

NetworkConsentGate& process_network_consent_gate() {
  static NetworkConsentGate gate(
      []() -> std::shared_ptr<app::AppStorePort> {
        const auto store = program_store().get();
        return store ? store->port : nullptr;
      },
      [](std::move_only_function<void()> job) {
        asio::post(process_blocking_pool(), std::move(job));
        return true;
      });
  return gate;
}

}  // namespace nomvel::desktop
