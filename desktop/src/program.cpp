// The program as it runs on the desktop: the process's own command line and environment, GTK's dialogs, Debian's
// browser as the web-view runtime, the web-view host's labelled windows, and the least set-up that shows the main
// window with the front-end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/browser_registration.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/desktop_opener.hpp"
#include "nomvel/platform/host/gtk_ui.hpp"
#include "nomvel/platform/host/page_context_menus.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

// Last: Xlib defines names as macros.
#include <X11/Xlib.h>

namespace nomvel::desktop {

namespace {

namespace w32 = platform::win32;
namespace wv = platform::webview2;

// At most this much of the process's own command line is read.
constexpr std::size_t kCommandLineMaxBytes = 1 << 20;
// The privileged browser's user-data folder inside the application folder. Short on purpose: the browser's singleton
// socket lives below the folder's private home beside it, and a socket path may not exceed 107 bytes.
constexpr std::string_view kMainUserDataFolder = "wv";

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text;
  text.resize(kCommandLineMaxBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\0', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string current_folder() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

std::string own_executable() {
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
  void show_panel_host_window(host::Application&) override {
    std::function<void()> raise;
    {
      std::lock_guard lock(mutex_);
      raise = raise_main_window_;
    }
    if (raise) raise();
  }
  std::uint64_t panel_host_window_id(host::Application&) override { return 1; }
  void open_diagnostic_log(const std::string& folder) override {
    const auto opened = desktop::open_diagnostic_log(folder);
    if (!opened) base::write_log_line("startup: the diagnostic log could not be opened: " + opened.error());
  }
  void install_crash_hook(const std::string& folder) override {
    if (!desktop::install_crash_hook(folder)) base::write_log_line("startup: the crash hook could not be installed");
  }
  std::optional<std::string> diagnostic_log_folder() const override { return desktop::diagnostic_log_folder(); }
  bool open_log_folder() override {
    const auto folder = diagnostic_log_folder();
    if (!folder) return false;
    // The folder's name is one argument, never a shell command line; the file manager outlives the opener.
    return folder_opener_.open(*folder);
  }
  void set_raise_main_window(std::function<void()> raise) {
    std::lock_guard lock(mutex_);
    raise_main_window_ = std::move(raise);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> raise_main_window_;
  platform::DesktopOpener folder_opener_;
};

// ---- The main window -----------------------------------------------------------------------------------------------

// What set-up builds, held in managed state for the process's life.
struct MainWindow {
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> windows;
  // Before the loader, which shows its page menus with it, so that it goes after the loader.
  std::shared_ptr<host::GtkUi> gtk;
  std::unique_ptr<wv::Loader> loader;
  std::shared_ptr<wv::Environment> environment;
  std::unique_ptr<host::HostWindows> host;
};

host::WindowConfig main_window_config(const WindowDefinition& definition, std::string start_url) {
  host::WindowConfig config;
  config.label = definition.label;
  config.title = definition.title;
  config.width = static_cast<std::int32_t>(definition.inner_size.width);
  config.height = static_cast<std::int32_t>(definition.inner_size.height);
  config.min_size = std::pair{static_cast<std::int32_t>(definition.min_inner_size.width),
                              static_cast<std::int32_t>(definition.min_inner_size.height)};
  // The window manager's frame stands in for the custom caption bar until the caption bar exists: without either
  // the person could not move or close the window.
  config.decorations = true;
  config.visible = true;
  config.url = std::move(start_url);
  return config;
}

// The host's windows over the started browser, and the main window in them.
void open_main_window(host::Application& app, const std::shared_ptr<MainWindow>& main,
                      const std::shared_ptr<const HostContext>& context, const std::string& start_url) {
  main->host = std::make_unique<host::HostWindows>(app, *main->windows, *main->environment,
                                                   front_end_host_options(context));
  // The pages follow the desktop's colour scheme as GTK reads it (the settings portal where one answers, else GTK's
  // own preference), and its changes while the program runs.
  if (main->gtk) {
    main->host->system_theme_changed(main->gtk->system_theme());
    main->gtk->watch_system_theme([weak = std::weak_ptr<MainWindow>(main)](host::Theme theme) {
      if (const auto held = weak.lock(); held && held->host) held->host->system_theme_changed(theme);
    });
  }
  const std::string label = context->windows.front().label;
  main->host->on_window_event([&app, label](const host::WindowEvent& event) {
    // Closing the main window quits: it stays until the process ends through its shutdown path, which runs from the
    // loop rather than inside the window's own message.
    if (event.kind == host::WindowEventKind::CloseRequested && event.label == label) {
      event.prevent_close = true;
      (void)app.post_to_main_thread([&app] { request_quit(app); });
    }
  });
  const auto made = main->host->create(main_window_config(context->windows.front(), start_url));
  if (!made) report_startup_failure_text(app, "the main window could not be created: " + made.error());
}

// Ends the main window's browser by disposing of its profile (the browser closes, its user-data folder goes), serving
// the loop until that finished or the deadline passed.
bool finish_main_browser(MainWindow& main, platform::UiLoop& loop, platform::Clock::time_point deadline) {
  if (!main.environment) return true;
  std::shared_ptr<wv::Profile> profile;
  if (main.host) {
    for (const auto& label : main.host->labels()) {
      const auto window = main.host->window(label);
      if (!window || !window->webview()) continue;
      if (auto with_profile = window->webview()->as_WebView_13()) {
        if (auto held = (*with_profile)->get_Profile(); held && *held) profile = *held;
      }
      if (profile) break;
    }
  }
  if (!profile) {
    base::write_log_line("shutdown: the privileged browser has no view left to end it through");
    return false;
  }
  auto clearing = profile->as_Profile2();
  if (!clearing) return false;
  auto outcome = std::make_shared<std::optional<bool>>();
  const wv::Hr asked = (*clearing)->ClearBrowsingDataAll(
      [outcome](wv::Hr hr, wv::ClearBrowsingDataOutcome) { *outcome = hr.succeeded(); });
  if (asked.failed()) return false;
  (void)loop.run_until([&outcome] { return outcome->has_value(); }, deadline);
  return outcome->value_or(false);
}

std::expected<void, SetUpError> set_up_main_window(host::Application& app, const SetUpInputs& inputs,
                                                   platform::PollLoop& loop, LinuxDesktopPlatform& platform,
                                                   const std::shared_ptr<host::GtkUi>& gtk) {
  auto folder = inputs.application_folder;
  if (!folder) return std::unexpected(SetUpError(std::string("the application folder is not available")));
  std::error_code error;
  const std::string application_folder = std::filesystem::canonical(*folder, error).string();
  if (error) return std::unexpected(SetUpError(error.message() + " (os error " + std::to_string(error.value()) + ")"));
  const auto& definition = inputs.context->windows.front();
  const auto start = resolve_privileged_start_url(*inputs.context, definition.page);
  if (!start) return std::unexpected(SetUpError(start.error()));

  auto main = std::make_shared<MainWindow>();
  auto display = w32::X11Display::open(loop);
  if (!display) return std::unexpected(SetUpError("cannot open the display: " + display.error()));
  main->display = std::move(*display);
  main->windows = std::make_unique<w32::WindowSystem>(loop, *main->display);
  inputs.set_up_progress->fetch_or(1);

  platform::webview2::chromium::LoaderOptions options;
  options.display = main->display.get();
  options.deny_downloads = true;
  // The privileged browser's data lives for one run: disposing of its profile at exit ends it and removes the data.
  options.disposable_root = application_folder;
  // The page menus and save choosers the views leave to the layer are the program's own, on the GTK the dialogs use;
  // without it the menus are not shown and such saves are cancelled.
  if (gtk) {
    main->gtk = gtk;
    options.context_menu_presenter = host::page_context_menu_presenter(*main->gtk);
    options.save_dialog = host::page_save_dialog(*main->gtk);
  } else {
    base::write_log_line("desktop: page menus and save choosers are unavailable: GTK did not start");
  }
  main->loader = platform::webview2::chromium::make_loader(loop, options);
  const std::string user_data = application_folder + "/" + std::string(kMainUserDataFolder);
  std::filesystem::create_directories(user_data, error);
  if (error) return std::unexpected(SetUpError(error.message() + " (os error " + std::to_string(error.value()) + ")"));
  const std::string start_url(start->href());
  const auto hr = main->loader->CreateCoreWebView2EnvironmentWithOptions(
      "", user_data, wv::EnvironmentOptions{},
      [&app, main, context = inputs.context, start_url](wv::Hr result, std::shared_ptr<wv::Environment> environment) {
        if (result.failed() || !environment) {
          report_startup_failure_text(app, "the browser engine did not start (" + std::to_string(result.value) + ")");
          return;
        }
        main->environment = std::move(environment);
        open_main_window(app, main, context, start_url);
      });
  if (hr.failed()) return std::unexpected(SetUpError(std::string("the browser engine was refused")));
  const std::string label = definition.label;
  platform.set_raise_main_window([main, label] {
    const auto window = main->host ? main->host->window(label) : nullptr;
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
  app.state().manage(main);
  return {};
}

}  // namespace

[[noreturn]] void run_desktop() {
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
  seams.arguments = own_arguments();
  seams.working_folder = current_folder();
  seams.application_data_root = data_home;
  seams.launch_unix_seconds = [] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(seconds.count(), 0);
  };
  seams.build_host_context = [] { return generated_host_context(embedded_asset_table()); };
  seams.platform = platform;
  if (gtk) {
    seams.blocking_dialog = [gtk](const host::MessageDialog& dialog) { return gtk->show_message_blocking(dialog); };
    seams.dialogs = gtk;
  } else {
    seams.blocking_dialog = dialog_on_standard_error;
    seams.dialogs = std::make_shared<StandardErrorDialogs>();
  }
  seams.query_runtime_version = [&poll] {
    const auto loader = platform::webview2::chromium::make_loader(poll, {});
    return query_webview2_runtime_version(*loader);
  };
  seams.loop = &poll;
  seams.watch_loop = &poll;
  seams.set_up_application = [&poll, platform, gtk](host::Application& app, const SetUpInputs& inputs) {
    return set_up_main_window(app, inputs, poll, *platform, gtk);
  };
  seams.finish_privileged_browsers = [&poll](host::Application& app, platform::Clock::time_point deadline) {
    const auto main = app.state().try_state<MainWindow>();
    return !main || finish_main_browser(*main, poll, deadline);
  };
  const auto exit = run_startup(seams);
  if (exit.plain) {
    // A plain exit keeps its code; what the log holds is still written.
    std::fflush(nullptr);
    (void)drain_diagnostic_log(std::chrono::steady_clock::now() + kDiagnosticLogDrainLimit);
    std::_Exit(exit.code);
  }
  exit_process(exit.code);
}

}  // namespace nomvel::desktop
