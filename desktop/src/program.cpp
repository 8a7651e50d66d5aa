// The program as it runs on the desktop: the process's own command line and environment, the X server's dialogs,
// Debian's browser as the web-view runtime, and the least set-up that shows the main window with the front-end.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "message_box.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/host/gtk_ui.hpp"
#include "nomvel/platform/host/page_context_menus.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

// Last: Xlib defines names as macros.
#include <X11/Xlib.h>

extern char** environ;

namespace nomvel::desktop {

namespace {

namespace w32 = platform::win32;
namespace wv = platform::webview2;

// At most this much of the process's own command line is read.
constexpr std::size_t kCommandLineMaxBytes = 1 << 20;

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

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::string> data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return std::nullopt;
}

class LinuxDesktopPlatform final : public DesktopPlatform {
 public:
  bool register_as_browser(std::string_view) override {
    base::write_log_line("startup: registering as the desktop's browser is not available on this system yet");
    return false;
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
    // Standard error is already a valid stream here: the log is what the process writes there.
    std::lock_guard lock(mutex_);
    if (!log_folder_) log_folder_ = folder;
  }
  void install_crash_hook(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    if (!crash_folder_) crash_folder_ = folder;
  }
  std::optional<std::string> diagnostic_log_folder() const override {
    std::lock_guard lock(mutex_);
    return log_folder_;
  }
  bool open_log_folder() override {
    const auto folder = diagnostic_log_folder();
    if (!folder) return false;
    // An argument vector, never a shell: the folder's name is data.
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(folder->c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Reaped in the background: the opener may stay until the file manager is up.
    auto reaper = base::Thread::start("nomvel-open-log-folder", [pid] { ::waitpid(pid, nullptr, 0); });
    return true;
  }
  void set_raise_main_window(std::function<void()> raise) {
    std::lock_guard lock(mutex_);
    raise_main_window_ = std::move(raise);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> log_folder_;
  std::optional<std::string> crash_folder_;
  std::function<void()> raise_main_window_;
};

// ---- The main window -----------------------------------------------------------------------------------------------

struct MainWindow {
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> windows;
  // Before the loader, which shows its page menus with it, so that it goes after the loader.
  std::unique_ptr<host::GtkUi> gtk;
  std::unique_ptr<wv::Loader> loader;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;
  w32::HWND window = w32::kNoWindow;
  host::Application* app = nullptr;
};

MainWindow* main_window = nullptr;

w32::LRESULT main_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  // Closing the main window quits: the window stays until the process ends through its shutdown path.
  if (message == w32::WM_CLOSE && main_window != nullptr && main_window->app != nullptr) {
    request_quit(*main_window->app);
    return 0;
  }
  if (message == w32::WM_SIZE && main_window != nullptr && main_window->controller) {
    w32::RECT client{};
    main_window->windows->GetClientRect(window, &client);
    main_window->controller->put_Bounds(client);
  }
  return main_window->windows->DefWindowProcW(window, message, wparam, lparam);
}

// The view answers the made-up hosts from the embedded front-end (front_end_requests.hpp), then opens the start page.
void open_front_end(host::Application& app, const std::shared_ptr<const HostContext>& context,
                    const std::shared_ptr<wv::Environment>& environment, wv::WebView& view,
                    const std::string& start_url) {
  if (serve_front_end(context, environment, view).failed()) {
    report_startup_failure_text(app, "the main window cannot serve its front-end");
    return;
  }
  if (view.Navigate(start_url).failed()) report_startup_failure_text(app, "the main window could not open its page");
}

void show_front_end(host::Application& app, const std::shared_ptr<MainWindow>& main,
                    const std::shared_ptr<const HostContext>& context, std::string start_url) {
  const auto created = main->environment->CreateCoreWebView2Controller(
      main->window, [&app, main, context, start_url](wv::Hr hr, std::shared_ptr<wv::Controller> controller) {
        if (hr.failed() || !controller) {
          report_startup_failure_text(app, "the main window's web view could not be created (" +
                                               std::to_string(hr.value) + ")");
          return;
        }
        main->controller = std::move(controller);
        w32::RECT client{};
        main->windows->GetClientRect(main->window, &client);
        main->controller->put_Bounds(client);
        auto view = main->controller->get_CoreWebView2();
        if (!view) {
          report_startup_failure_text(app, "the main window has no web view");
          return;
        }
        open_front_end(app, context, main->environment, **view, start_url);
      });
  if (created.failed()) report_startup_failure_text(app, "the main window's web view was refused");
}

std::expected<void, SetUpError> set_up_main_window(host::Application& app, const SetUpInputs& inputs,
                                                   platform::PollLoop& loop, LinuxDesktopPlatform& platform) {
  auto folder = inputs.application_folder;
  if (!folder) return std::unexpected(SetUpError(std::string("the application folder is not available")));
  const auto& definition = inputs.context->windows.front();
  const auto start = resolve_privileged_start_url(*inputs.context, definition.page);
  if (!start) return std::unexpected(SetUpError(start.error()));

  auto main = std::make_shared<MainWindow>();
  auto display = w32::X11Display::open(loop);
  if (!display) return std::unexpected(SetUpError("cannot open the display: " + display.error()));
  main->display = std::move(*display);
  main->windows = std::make_unique<w32::WindowSystem>(loop, *main->display);
  main->app = &app;
  main_window = main.get();
  if (main->windows->RegisterClassW(w32::WNDCLASSW{main_window_proc, u"NomvelMainWindow"}) == 0)
    return std::unexpected(SetUpError(std::string("the main window's class could not be registered")));
  inputs.set_up_progress->fetch_or(1);
  main->window = main->windows->CreateWindowExW(
      0, u"NomvelMainWindow", u"Nomvel", w32::WS_VISIBLE, 0, 0, static_cast<std::int32_t>(definition.inner_size.width),
      static_cast<std::int32_t>(definition.inner_size.height), w32::kNoWindow);
  if (main->window == w32::kNoWindow)
    return std::unexpected(SetUpError(std::string("the main window could not be created")));
  auto* native = static_cast<::Display*>(main->display->native());
  XStoreName(native, static_cast<::Window>(main->window), definition.title.c_str());
  XFlush(native);

  platform::webview2::chromium::LoaderOptions options;
  options.display = main->display.get();
  // The page menus and save choosers the views leave to the layer are the program's own; without GTK the menus are
  // not shown and such saves are cancelled.
  if (auto gtk = host::GtkUi::start(loop)) {
    main->gtk = std::move(*gtk);
    options.context_menu_presenter = host::page_context_menu_presenter(*main->gtk);
    options.save_dialog = host::page_save_dialog(*main->gtk);
  } else {
    base::write_log_line("desktop: page menus and save choosers are unavailable: " + gtk.error());
  }
  main->loader = platform::webview2::chromium::make_loader(loop, options);
  // Short on purpose: the browser's singleton socket lives below this folder's private home, and a socket path may
  // not exceed 107 bytes.
  const std::string user_data = *folder + "/wv";
  std::error_code error;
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
        show_front_end(app, main, context, start_url);
      });
  if (hr.failed()) return std::unexpected(SetUpError(std::string("the browser engine was refused")));
  platform.set_raise_main_window([main] {
    main->windows->ShowWindow(main->window, w32::SW_SHOW);
    main->windows->SetForegroundWindow(main->window);
  });
  app.state().manage(main);
  return {};
}

}  // namespace

[[noreturn]] void run_desktop() {
  // The dialogs open display connections of their own on their own threads.
  XInitThreads();
  auto loop = platform::PollLoop::create();
  if (!loop) {
    base::write_log_line("startup: the event loop could not be created");
    exit_process(kExitUnsuccessful);
  }
  platform::PollLoop& poll = **loop;
  auto platform = std::make_shared<LinuxDesktopPlatform>();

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
  seams.blocking_dialog = show_message_box;
  seams.query_runtime_version = [&poll] {
    const auto loader = platform::webview2::chromium::make_loader(poll, {});
    return query_webview2_runtime_version(*loader);
  };
  seams.loop = &poll;
  seams.watch_loop = &poll;
  seams.dialogs = std::make_shared<MessageBoxDialogService>();
  seams.set_up_application = [&poll, platform](host::Application& app, const SetUpInputs& inputs) {
    return set_up_main_window(app, inputs, poll, *platform);
  };
  const auto exit = run_startup(seams);
  if (exit.plain) {
    std::fflush(nullptr);
    std::_Exit(exit.code);
  }
  exit_process(exit.code);
}

}  // namespace nomvel::desktop
