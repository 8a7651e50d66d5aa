#include "nomvel/platform/webview2/chromium/loader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "nomvel/platform/cdp/browser_arguments.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/process_job.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/webview2/factories.hpp"
#include "downloads.hpp"
#include "permissions.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/navigation_args.hpp"
#include "process_failures.hpp"
#include "version_cache.hpp"
#include "version_watch.hpp"
#include "profile_preferences.hpp"
#include "view_background.hpp"
#include "views.hpp"

extern char** environ;

namespace nomvel::platform::webview2::chromium {
namespace {

constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;

std::string default_downloads_folder(const LoaderOptions& loader) {
  if (!loader.downloads_folder.empty()) return loader.downloads_folder;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/Downloads";
}

class ExitArgs final : public BrowserProcessExitedEventArgs {
 public:
  ExitArgs(BrowserProcessExitKind kind, std::uint32_t pid) : kind_(kind), pid_(pid) {}
  Result<BrowserProcessExitKind> get_BrowserProcessExitKind() override { return kind_; }
  Result<std::uint32_t> get_BrowserProcessId() override { return pid_; }

 private:
  BrowserProcessExitKind kind_;
  std::uint32_t pid_;
};

class ChromiumEnvironment final : public Environment,
                                  public Environment5,
                                  public Environment7,
                                  public Environment8,
                                  public Environment10,
                                  public Environment13,
                                  public EnvironmentFind,
                                  public std::enable_shared_from_this<ChromiumEnvironment> {
 public:
  ChromiumEnvironment(UiLoop& loop, cdp::CanonicalFolder folder, EnvironmentOptions options)
      : loop_(loop), folder_(std::move(folder)), options_(std::move(options)) {}
  // Loop thread. The last holder let go while the browser ran: the browser is ended here, and its exit handlers hear
  // of that end as they do of one it came to on its own, so that whoever must prove the end before deleting the
  // browser's data is not left waiting for an event that never comes.
  ~ChromiumEnvironment() override {
    if (!process_ || process_->exited() || !outcome_ || outcome_->failed() || exit_handlers_.empty()) return;
    if (gpu_watch_) gpu_watch_->stop();
    if (version_watch_) version_watch_->stop();
    const auto pid = static_cast<std::uint32_t>(process_->pid());
    const cdp::BrowserExitKind kind = process_->end();
    ExitArgs args(kind == cdp::BrowserExitKind::normal ? BrowserProcessExitKind::NORMAL : BrowserProcessExitKind::FAILED,
                  pid);
    auto handlers = std::move(exit_handlers_);
    exit_handlers_.clear();
    for (auto& [token, handler] : handlers) handler(*this, args);
  }

  // Loop thread. The editing command in the view of this browser that holds the keyboard focus (views.hpp).
  bool run_focused_editing_command(std::string_view command) {
    return views_ && views_->run_focused_editing_command(command);
  }

  // Loop thread. Starts the browser; every completion waiting for this environment runs once it answered or failed.
  bool start(const LoaderOptions& loader, std::string private_home) {
    cdp::LaunchOptions launch;
    launch.folder = folder_;
    launch.private_home = std::move(private_home);
    auto temporary = cdp::ShortTemporaryLink::make(launch.private_home, folder_.identity);
    if (!temporary) return false;
    temporary_ = std::move(*temporary);
    launch.temporary_folder = temporary_->path();
    launch.additional_arguments = options_.additional_browser_arguments;
    // The caller's own autoplay switch wins over the one the kept settings choose.
    if (launch.additional_arguments.find("--autoplay-policy") == std::string::npos) {
      if (auto autoplay = kept_autoplay_switch(permissions_folder(launch.private_home))) {
        launch.additional_arguments += (launch.additional_arguments.empty() ? "" : " ") + *autoplay;
      }
    }
    launch.language = options_.language.empty()
                          ? cdp::locale_language(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"))
                          : options_.language;
    // The first page carries the title its window is found by from the start.
    const std::string bootstrap_token = bootstrap_window_token();
    launch.bootstrap_url = titled_bootstrap_url(loader.bootstrap_url, bootstrap_token);
    launch.extensions_enabled = options_.are_browser_extensions_enabled;
    launch.running_as_root = ::geteuid() == 0;
    auto argv = cdp::browser_command_line(launch);
    argv.front() = loader.binary;
    // The switch goes before the first page's address, the command line's last argument.
    if (loader.first_page_in_private) argv.insert(argv.end() - 1, "--incognito");
    // Read by the browser as it loads the profile; a failure shows in the settings' read-back.
    (void)seed_profile_preferences(folder_.path + "/" + profile_directory(""));
    std::weak_ptr<ChromiumEnvironment> weak = weak_from_this();
    auto process = cdp::BrowserProcess::launch(
        loop_, argv, cdp::browser_environment(launch, environ), launch.private_home + "/browser.log",
        [weak](std::expected<cdp::BrowserInfo, cdp::LaunchFailure> result) {
          if (auto self = weak.lock()) self->started(std::move(result));
        });
    if (!process) return false;
    process_ = std::move(*process);
    views_ = std::make_shared<Views>(loop_, process_->connection(), process_->pid(), loader.display);
    views_->set_owner(weak_from_this());
    views_->set_default_bootstrap_token(bootstrap_token);
    if (loader.first_page_in_private) views_->set_first_profile(ProfileKey{"", true});
    if (loader.overlay_views) views_->use_overlays();
    views_->set_creation_steps(loader.creation_steps);
    views_->set_profile_starter(std::make_unique<ProfileStarter>(argv, cdp::browser_environment(launch, environ),
                                                                 launch.private_home + "/profile-start.log"),
                                loader.bootstrap_url);
    views_->set_downloads(std::make_shared<Downloads>(loop_, process_->connection(), launch.private_home + "/downloads",
                                                      default_downloads_folder(loader), loader.deny_downloads));
    views_->set_permissions_folder(permissions_folder(launch.private_home));
    views_->set_saving(loader.save_dialog, default_downloads_folder(loader));
    views_->set_opening(loader.open_dialog);
    views_->set_context_menus(loader.context_menu_presenter, loader.deny_downloads);
    ProfileServices services{folder_.path, weak, nullptr};
    if (below(folder_.path, loader.disposable_root)) {
      services.dispose = [weak](ClearBrowsingDataCompleted completed) {
        auto self = weak.lock();
        return self ? self->dispose(std::move(completed)) : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      };
    }
    views_->set_profile_services(std::move(services));
    process_->connection().subscribe("", [weak](std::string_view method, std::string_view params) {
      if (auto self = weak.lock()) self->views_->on_browser_event(method, params);
    });
    views_->hold_made_up_hosts();
    // Nobody holds the environment before its first completion: it keeps itself alive until the start is decided.
    keep_alive_ = shared_from_this();
    process_->on_exit([weak](pid_t pid, cdp::BrowserExitKind kind) {
      if (auto self = weak.lock()) self->exited(pid, kind);
    });
    static_assert(kGpuCheckInterval == kProbeInterval, "the GPU watch joins the views' probe tick");
    gpu_watch_ = std::make_shared<GpuProcessWatch>(views_->liveness_tick(), process_->pid(), [weak] {
      if (auto self = weak.lock()) self->views_->process_failed_everywhere(ProcessFailedKind::GPU_PROCESS_EXITED);
    });
    gpu_watch_->start();
    version_watch_ = BrowserVersionWatch::start(loop_, loader.binary, [weak] {
      if (auto self = weak.lock()) self->new_version();
    });
    return true;
  }

  void when_ready(CreateEnvironmentCompleted completed) {
    if (outcome_) {
      const Hr hr = *outcome_;
      auto self = hr.succeeded() ? shared_from_this() : nullptr;
      loop_.post([completed = std::move(completed), hr, self]() mutable { completed(hr, self); });
      return;
    }
    waiting_.push_back(std::move(completed));
  }

  bool same_options(const EnvironmentOptions& options) const { return options == options_; }
  // The loader that made this environment is going before its browser answered: nobody waits for the answer any
  // longer, and the hold the start keeps on the environment is handed to the caller, whose drop ends the browser
  // and its connection while the loop they post to is still there. Null when the start was already decided.
  std::shared_ptr<ChromiumEnvironment> abandon_start() {
    if (outcome_) return nullptr;
    waiting_.clear();
    return std::move(keep_alive_);
  }
  // A failed start, or a browser that has ended, serves no further creation.
  bool usable() const { return !(outcome_ && outcome_->failed()) && process_ && !process_->exited(); }

  // Environment.
  Hr CreateCoreWebView2Controller(HWND parent, CreateControllerCompleted completed) override {
    if (!usable()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return views_->create(parent, std::move(completed));
  }
  Result<WebResourceResponse> CreateWebResourceResponse(std::optional<std::string> content, int status_code,
                                                        std::string reason_phrase, std::string headers) override {
    return make_web_resource_response(std::move(content), status_code, std::move(reason_phrase), std::move(headers));
  }
  Result<WebResourceRequest> CreateWebResourceRequest(std::string uri, std::string method,
                                                      std::optional<std::string> content,
                                                      std::string headers) override {
    return make_web_resource_request(std::move(uri), std::move(method), std::move(content), std::move(headers));
  }
  Result<std::string> get_BrowserVersionString() override { return info_.version; }
  Result<EventToken> add_NewBrowserVersionAvailable(EventHandler<Environment, EmptyEventArgs> handler) override {
    return version_handlers_.add(std::move(handler));
  }
  Hr remove_NewBrowserVersionAvailable(EventToken token) override { return version_handlers_.remove(token); }
  Result<Environment5*> as_Environment5() override { return static_cast<Environment5*>(this); }
  Result<Environment7*> as_Environment7() override { return static_cast<Environment7*>(this); }
  Result<Environment8*> as_Environment8() override { return static_cast<Environment8*>(this); }
  Result<Environment10*> as_Environment10() override { return static_cast<Environment10*>(this); }
  Result<EnvironmentFind*> as_EnvironmentFind() override { return static_cast<EnvironmentFind*>(this); }
  Result<Environment13*> as_Environment13() override { return static_cast<Environment13*>(this); }
  UiLoop& loop() override { return loop_; }

  // Environment5.
  Result<EventToken> add_BrowserProcessExited(EventHandler<Environment, BrowserProcessExitedEventArgs> handler) override {
    const EventToken token{next_token_++};
    exit_handlers_.emplace(token.value, std::move(handler));
    return token;
  }
  Hr remove_BrowserProcessExited(EventToken token) override {
    return exit_handlers_.erase(token.value) != 0 ? S_OK : E_INVALIDARG;
  }
  // Environment7.
  Result<std::string> get_UserDataFolder() override { return folder_.path; }
  // Environment8: the browser and every process below it.
  Result<std::vector<ProcessInfo>> GetProcessInfos() override {
    if (!process_ || process_->exited()) return std::vector<ProcessInfo>{};
    return list_browser_processes(process_->pid());
  }
  // Environment13: the same processes, each renderer with the frames of our views it serves.
  Hr GetProcessExtendedInfos(GetProcessExtendedInfosCompleted completed) override {
    if (!completed) return E_POINTER;
    if (!process_ || process_->exited()) {
      loop_.post([completed = std::move(completed)]() mutable { completed(S_OK, {}); });
      return S_OK;
    }
    return views_->process_extended_infos(std::move(completed));
  }
  // Environment10.
  Result<ControllerOptions> CreateCoreWebView2ControllerOptions() override { return ControllerOptions{}; }
  // A profile by name, in private mode or not.
  Hr CreateCoreWebView2ControllerWithOptions(HWND parent, ControllerOptions options,
                                             CreateControllerCompleted completed) override {
    if (const Hr checked = check_controller_options(options); checked.failed()) return checked;
    if (!usable()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (options.default_background_color) {
      completed = with_default_background(*options.default_background_color, std::move(completed));
    }
    return views_->create(parent, ProfileKey{options.profile_name, options.is_in_private_mode_enabled},
                          std::move(completed));
  }
  // EnvironmentFind.
  Result<FindOptions> CreateFindOptions() override { return FindOptions{}; }

  // Ends the browser, then deletes the user-data folder and the browser's private home; `completed` runs after.
  Hr dispose(ClearBrowsingDataCompleted completed) {
    if (!process_ || process_->exited()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    disposals_.push_back(std::move(completed));
    if (disposals_.size() == 1) process_->close();
    return S_OK;
  }

  std::optional<pid_t> browser_pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
  }

 private:
  void started(std::expected<cdp::BrowserInfo, cdp::LaunchFailure> result) {
    if (result) {
      info_ = std::move(*result);
      outcome_ = S_OK;
    } else {
      switch (result.error()) {
        case cdp::LaunchFailure::folder_in_use:
          outcome_ = HRESULT_FROM_WIN32(kFolderInUseError);
          break;
        case cdp::LaunchFailure::too_old:
        case cdp::LaunchFailure::spawn_failed:
          // WebView2's answer when no runtime of a usable version is found.
          outcome_ = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
          break;
        case cdp::LaunchFailure::no_answer:
          outcome_ = E_FAIL;
          break;
      }
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& completed : waiting) when_ready(std::move(completed));
    keep_alive_.reset();
  }

  void new_version() {
    auto self = shared_from_this();
    NoEventArgs args;
    version_handlers_.raise(*self, args);
  }

  void exited(pid_t pid, cdp::BrowserExitKind kind) {
    if (gpu_watch_) gpu_watch_->stop();
    if (version_watch_) version_watch_->stop();
    if (!outcome_ || outcome_->failed()) return;  // a start that failed was answered as such; no exit event
    // Each view first, then the environment.
    views_->browser_exited();
    ExitArgs args(kind == cdp::BrowserExitKind::normal ? BrowserProcessExitKind::NORMAL : BrowserProcessExitKind::FAILED,
                  static_cast<std::uint32_t>(pid));
    auto self = shared_from_this();
    auto handlers = exit_handlers_;  // a handler may remove itself
    for (auto& [token, handler] : handlers) handler(*self, args);
    if (disposals_.empty()) return;
    const bool removed = cdp::remove_ended_browser_folders(folder_.path);
    auto disposals = std::move(disposals_);
    disposals_.clear();
    for (auto& completed : disposals) completed(removed ? S_OK : E_FAIL, ClearBrowsingDataOutcome{});
  }

  // Whether `folder` lies below `root` (both canonical).
  static bool below(const std::string& folder, const std::string& root) {
    if (root.empty()) return false;
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return folder.size() > prefix.size() && folder.starts_with(prefix);
  }

  UiLoop& loop_;
  cdp::CanonicalFolder folder_;
  EnvironmentOptions options_;
  // Outlives the browser process, which is given it as its temporary folder.
  std::optional<cdp::ShortTemporaryLink> temporary_;
  std::unique_ptr<cdp::BrowserProcess> process_;
  std::shared_ptr<Views> views_;
  cdp::BrowserInfo info_;
  std::optional<Hr> outcome_;
  std::shared_ptr<ChromiumEnvironment> keep_alive_;
  std::vector<CreateEnvironmentCompleted> waiting_;
  std::map<std::int64_t, EventHandler<Environment, BrowserProcessExitedEventArgs>> exit_handlers_;
  HandlerList<Environment, EmptyEventArgs> version_handlers_;
  std::shared_ptr<GpuProcessWatch> gpu_watch_;
  std::shared_ptr<BrowserVersionWatch> version_watch_;
  std::int64_t next_token_ = 1;
  std::vector<ClearBrowsingDataCompleted> disposals_;
};

// Runs `binary --version` and answers what it printed, at most 257 bytes.
std::optional<std::string> version_text_of(const std::string& binary) {
  const std::string argv[] = {binary, "--version"};
  CommandSetup setup;
  setup.discard_errors = true;
  auto started = start_command_job(argv, setup);
  if (!started) return std::nullopt;
  std::string text;
  char buffer[512];
  // One more byte than the longest text taken, so that a longer one is seen as such.
  while (text.size() <= cdp::kMaxVersionTextBytes) {
    pollfd p{started->output.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(started->output.fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Dropping the job ends whatever of the command still runs, and waits for it.
  return text;
}

class ChromiumLoader final : public Loader {
 public:
  ChromiumLoader(UiLoop& loop, LoaderOptions options) : loop_(loop), options_(std::move(options)) {
    if (options_.binary.empty()) options_.binary = std::string(cdp::kBrowserBinary);
    // Compared with canonical user-data folders.
    if (const auto root = cdp::canonical_user_data_folder(options_.disposable_root)) options_.disposable_root = root->path;
  }
  // An environment still starting holds itself alive for its answer; left so, its connection's reader thread would
  // outlive the loop it posts the browser's messages to (the loop usually goes soon after its loader).
  ~ChromiumLoader() override {
    for (const auto& [folder, weak] : environments_) {
      if (const auto environment = weak.lock()) (void)environment->abandon_start();
    }
  }

  Hr CreateCoreWebView2EnvironmentWithOptions(std::string, std::string user_data_folder, EnvironmentOptions options,
                                              CreateEnvironmentCompleted completed) override {
    const auto fail = [&](Hr hr) {
      loop_.post([completed = std::move(completed), hr]() mutable { completed(hr, nullptr); });
      return S_OK;
    };
    const auto folder = cdp::canonical_user_data_folder(user_data_folder);
    if (!folder) return fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    // One browser per folder: a second creation shares it, with the same options only.
    if (const auto found = environments_.find(folder->identity); found != environments_.end()) {
      if (auto existing = found->second.lock(); existing && existing->usable()) {
        if (!existing->same_options(options)) return fail(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        existing->when_ready(std::move(completed));
        return S_OK;
      }
      environments_.erase(found);
    }
    if (cdp::clear_stale_singleton_lock(folder->path) != cdp::LockState::free) {
      return fail(HRESULT_FROM_WIN32(kFolderInUseError));
    }
    const auto home = cdp::prepare_private_home(*folder);
    if (!home) return fail(E_ACCESSDENIED);
    auto environment = std::make_shared<ChromiumEnvironment>(loop_, *folder, std::move(options));
    if (!environment->start(options_, *home)) return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    environments_.insert_or_assign(folder->identity, environment);
    environment->when_ready(std::move(completed));
    return S_OK;
  }

  Result<std::string> GetAvailableCoreWebView2BrowserVersionString(std::string) override {
    if (::access(options_.binary.c_str(), X_OK) != 0) return std::unexpected(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    if (const auto kept = kept_version_text(options_.version_record_folder, options_.binary)) {
      if (const auto version = cdp::version_of_version_text(*kept)) return *version;
    }
    const auto key = version_record_key(options_.binary);
    const auto text = version_text_of(options_.binary);
    if (!text) return std::unexpected(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    const auto version = cdp::version_of_version_text(*text);
    if (!version) return std::unexpected(E_FAIL);
    if (key) keep_version_text(options_.version_record_folder, options_.binary, *key, *text);
    return *version;
  }

  bool run_focused_editing_command(std::string_view command) {
    for (const auto& [folder, weak] : environments_) {
      if (const auto environment = weak.lock(); environment && environment->run_focused_editing_command(command)) {
        return true;
      }
    }
    return false;
  }

 private:
  UiLoop& loop_;
  LoaderOptions options_;
  // Environments that may still be alive, by folder: the registry does not keep them alive.
  std::map<cdp::FolderIdentity, std::weak_ptr<ChromiumEnvironment>> environments_;
};

}  // namespace

std::unique_ptr<Loader> make_loader(UiLoop& loop, LoaderOptions options) {
  return std::make_unique<ChromiumLoader>(loop, std::move(options));
}

bool run_editing_command_in_focused_view(Loader& loader, std::string_view command) {
  auto* chromium = dynamic_cast<ChromiumLoader*>(&loader);
  return chromium != nullptr && chromium->run_focused_editing_command(command);
}

}  // namespace nomvel::platform::webview2::chromium
