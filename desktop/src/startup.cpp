/*
 * Takes the process from launch to exit. run_startup builds the host context, checks the WebView2
 * runtime, assembles the host application and runs its loop, and finish_process_exit turns a
 * StartupExit into the end of the process after update, log and relaunch work. Addresses from
 * second launches go to the shell, or wait in PendingLaunchUrls while no shell exists. The async
 * runtime, the blocking pool, the pending addresses and the start-up instant are process-wide and
 * created on first use.
 */
#include "nomvel/desktop/tab_previews.hpp"
#include "nomvel/desktop/startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "nomvel/base/fatal.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/import_job_slot.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/report_commands.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/desktop/updater.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/platform/host/single_instance.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

constexpr std::string_view kQueryFailurePrefix = "cannot query the selected WebView2 runtime: ";
// The code a version query fails with when the runtime is not installed, as the error text shows it.
constexpr std::string_view kRuntimeMissingCode = "0x80070002";

// check_webview2_runtime searches error texts for kRuntimeMissingCode, so a change to this format
// can turn a missing runtime into StartupProblem::Other.
std::string hresult_text(platform::webview2::Hr hr) { return fmt::format("HRESULT(0x{:08X})", hr.value); }

// The source revision the build was configured from; empty outside a checkout.
#ifdef NOMVEL_SOURCE_REVISION
constexpr std::string_view kStartupSourceRevision = NOMVEL_SOURCE_REVISION;
#else
constexpr std::string_view kStartupSourceRevision;
#endif

}  // namespace

// Gives 40 characters in either case. A revision that is shortened, carries a suffix or has
// uppercase digits does not count as full and is replaced by 40 zeros.
std::string build_commit() {
  const bool full = kStartupSourceRevision.size() == 40 &&
                    kStartupSourceRevision.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  return full ? std::string(kStartupSourceRevision) : std::string(40, '0');
}

std::string work_session_started_line() { return "work: event=session_started build=" + build_commit(); }

// The first call fixes the instant and later calls return the same one, so run_startup calls it
// early. Without that call the instant would be that of the first reader.
std::chrono::steady_clock::time_point startup_instant() {
  static const auto instant = std::chrono::steady_clock::now();
  return instant;
}

// ---- The WebView2 runtime check ----------------------------------------------------------------------------------

std::uint8_t compose_runtime_flags(const core::WebView2VersionAssessment& assessment) {
  std::uint8_t flags = 0;
  if (assessment.expiry_reached) flags |= kRuntimeExpiryReached;
  if (assessment.below_minimum) flags |= kRuntimeBelowMinimum;
  if (assessment.newer_major) flags |= kRuntimeNewerMajor;
  return flags;
}

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null character, which getenv
    // requires. A variable that is set but empty gives an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<std::string, std::string> query_webview2_runtime_version(platform::webview2::Loader& loader) {
  auto version = loader.GetAvailableCoreWebView2BrowserVersionString("");
  if (!version) return std::unexpected("the WebView2 loader found no usable runtime: " + hresult_text(version.error()));
  // The version text is made valid UTF-8 here, so the length check, the log and the assessment all
  // see the repaired text.
  return core::utf8::to_valid_lossy(*version);
}

std::string webview2_override_message(std::string_view value) {
  return fmt::format("the WebView2 environment override {} is set", value);
}

// Refuses the launch for an override variable, a failed query or a version that the assessment
// rejects; otherwise gives the runtime flags. A flag such as below-minimum does not refuse by
// itself: it travels in the result.
std::expected<std::uint8_t, StartupFailure> check_webview2_runtime(const EnvironmentLookup& environment,
                                                                   const RuntimeVersionQuery& query,
                                                                   std::int64_t launch_unix_seconds) {
  for (const auto name : kWebView2OverrideVariables) {
    // The test is whether the variable exists, so an override set to an empty value refuses the
    // launch too. The query has not run yet at this point.
    if (environment(name)) return std::unexpected(StartupFailure{StartupProblem::WebViewOverride, std::string(name)});
  }
  auto version = query();
  if (version && version->size() > kRuntimeVersionMaxBytes) {
    // An overlong version is turned into a query error, so the branch below reports it like a
    // failed query. Its code is not the missing-runtime one, which makes it StartupProblem::Other.
    version = std::unexpected(fmt::format("the runtime's version text is longer than {} bytes: {}",
                                          kRuntimeVersionMaxBytes, hresult_text(platform::webview2::E_INVALIDARG)));
  }
  if (!version) {
    const bool missing = core::utf8::ascii_lower(version.error()).find(kRuntimeMissingCode) != std::string::npos;
    return std::unexpected(StartupFailure{missing ? StartupProblem::WebViewMissing : StartupProblem::Other,
                                          std::string(kQueryFailurePrefix) + version.error()});
  }
  // Written before the assessment, so the log names the version even when that version is then
  // refused.
  base::write_log_line("startup: WebView2 runtime selected at launch: " + *version);
  const auto assessment = core::assess_webview2_runtime_version(*version, launch_unix_seconds);
  if (!assessment) return std::unexpected(runtime_version_failure(*version, assessment.error()));
  return compose_runtime_flags(*assessment);
}

// ---- Second launches -----------------------------------------------------------------------------------------------

app::ShellMessage open_launch_addresses_message(std::uint64_t window, std::vector<std::string> addresses) {
  // The address list goes into an inner message, and the envelope around it names the window it is
  // for.
  app::ShellMessage inner(kShellOpenLaunchAddresses);
  inner.attach(kLaunchListAt, std::move(addresses));
  return app::ShellMessage::envelope(window, std::move(inner));
}

// Keeps the texts that parse as public web URLs, in their normalized form, with the pending ones
// ahead of the new arguments. Duplicates stay.
std::vector<std::string> launch_addresses(std::vector<std::string> pending, std::span<const std::string> arguments) {
  std::vector<std::string> addresses;
  const auto keep = [&addresses](std::string_view text) {
    // The limit counts kept addresses, so a rejected argument uses no place. Pending addresses
    // come first and can fill the list before any new argument is looked at.
    if (addresses.size() == kMaxLaunchArguments) return;
    if (const auto url = core::parse_public_web_url_text(text)) addresses.emplace_back(url->href());
  };
  for (const std::string& entry : pending) keep(entry);
  for (const std::string& argument : arguments) keep(argument);
  return addresses;
}

void PendingLaunchUrls::append(std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  for (auto& argument : arguments) {
    // What is already waiting stays and the surplus of the new arguments is dropped: with two
    // places left and three arriving, the first two are kept.
    if (arguments_.size() == kMaxLaunchArguments) break;
    arguments_.push_back(std::move(argument));
  }
}

std::vector<std::string> PendingLaunchUrls::drain() {
  std::lock_guard lock(mutex_);
  // The list is taken and emptied under one lock, so each waiting entry is handed out once, even
  // with an append on another thread.
  return std::exchange(arguments_, {});
}

std::size_t PendingLaunchUrls::size() const {
  std::lock_guard lock(mutex_);
  return arguments_.size();
}

PendingLaunchUrls& process_pending_launch_urls() {
  static PendingLaunchUrls pending;
  return pending;
}

namespace {

// Where a launch's addresses went.
enum class LaunchHandOver : std::uint8_t { Dropped, Sent, Kept };

LaunchHandOver hand_over_addresses(host::Application& app, std::vector<std::string> addresses,
                                   PendingLaunchUrls& pending) {
  // The order of the checks decides the outcome: an empty list is dropped first, a requested
  // shutdown drops addresses even when no shell exists, and only after that may they be kept for
  // later.
  if (addresses.empty()) return LaunchHandOver::Dropped;
  // A launch during the terminal shutdown opens nothing.
  if (const auto coordinator = app.state().try_state<ShutdownCoordinator>();
      coordinator && coordinator->shutdown_requested.load()) {
    return LaunchHandOver::Dropped;
  }
  const auto services = app.state().try_state<AppServices>();
  if (!services) {
    // The addresses stay in `pending` until hand_over_launch_urls drains it.
    pending.append(std::move(addresses));
    return LaunchHandOver::Kept;
  }
  const auto platform = app.state().try_state<DesktopPlatform>();
  const std::uint64_t window = platform ? platform->panel_host_window_id(app) : 1;
  // A message the mailbox hands back is dropped: the shell is closing.
  return app::try_send_to_shell_actor(services->shell, open_launch_addresses_message(window, std::move(addresses)))
             ? LaunchHandOver::Sent
             : LaunchHandOver::Dropped;
}

}  // namespace

// Brings the window forward, hands over the addresses and then completes the launch notice. The
// unnamed parameter, the other launch's folder, is ignored.
void forward_second_launch(host::Application& app, std::vector<std::string> arguments, std::string,
                           std::string startup_id, PendingLaunchUrls& pending) {
  const auto platform = app.state().try_state<DesktopPlatform>();
  // A window manager that prevents focus stealing lets the window come forward for the act that launched it.
  const std::uint32_t timestamp = host::startup_id_timestamp(startup_id);
  if (platform) platform->show_panel_host_window(app, timestamp);
  if (!arguments.empty()) {
    // The first argument is the program itself and is skipped. subspan(1) needs at least one
    // element, which the test above ensures.
    auto forwarded = launch_addresses({}, std::span<const std::string>(arguments).subspan(1));
    // The window is shown a second time only when the shell took the addresses. For kept or
    // dropped ones the first showing is all that happens.
    if (hand_over_addresses(app, std::move(forwarded), pending) == LaunchHandOver::Sent && platform) {
      platform->show_panel_host_window(app, timestamp);
    }
  }
  // The launcher shows this launch as starting until it hears otherwise, whatever the launch opened.
  if (platform && !startup_id.empty()) platform->complete_launch_startup(app, startup_id);
}

// drain() has released the lock by the time hand_over_addresses runs, so that function can append
// the addresses again when there is still no shell. The empty case is tested because subspan(1) on
// an empty span is undefined.
void hand_over_launch_urls(host::Application& app, std::span<const std::string> own, PendingLaunchUrls& pending) {
  (void)hand_over_addresses(app, launch_addresses(pending.drain(), own.empty() ? own : own.subspan(1)), pending);
}

// ---- Menu events ---------------------------------------------------------------------------------------------------

ipc::OperationAdmission dispatch_menu_event(host::Application& app, std::string_view id) {
  const auto platform = app.state().try_state<DesktopPlatform>();
  // Without a platform the event goes to window 1, the same fallback that hand_over_addresses
  // uses.
  return dispatch_menu_event_for(app, platform ? platform->panel_host_window_id(app) : 1, id);
}

ipc::OperationAdmission dispatch_menu_event_for(host::Application& app, std::uint64_t window, std::string_view id) {
  const auto dispatch = app.state().try_state<UiCommandDispatch>();
  // Both a missing dispatcher and one whose `run` is not set yet give a default admission and a
  // log line.
  if (!dispatch || !dispatch->run) {
    base::write_log_line("chrome: the menu command " + std::string(id) + " has no dispatcher yet");
    return ipc::OperationAdmission{};
  }
  return dispatch->run(app, window, id);
}

// ---- The async runtime -------------------------------------------------------------------------------------------

class AsyncRuntime {
 public:
  // The work guard keeps context_.run() from returning while nothing is queued. Without it the
  // workers would end as soon as they started.
  AsyncRuntime() : guard_(asio::make_work_guard(context_)) {}
  // stop() makes run() return without working through what is still queued, and the joins then
  // wait without a limit. The workers use context_, so they must have ended before the members are
  // destroyed.
  ~AsyncRuntime() {
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) (void)worker.join_until(platform::Clock::time_point::max());
  }
  // Stops at the first thread that cannot be started. Those already running stay in workers_, and
  // the destructor ends them when the caller drops the runtime.
  bool start(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = base::Thread::start(
          "nomvel-async-worker-" + std::to_string(i + 1), [this] { context_.run(); },
          base::ThreadOptions{kAsyncWorkerStackBytes});
      if (!worker) return false;
      workers_.push_back(std::move(*worker));
    }
    return true;
  }
  asio::io_context& context() { return context_; }

 private:
  // Must stay declared before guard_, which is initialized from it; members are initialized in the
  // order of declaration.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<base::Thread> workers_;
};

namespace {
std::unique_ptr<AsyncRuntime>& async_runtime_slot() {
  static std::unique_ptr<AsyncRuntime> runtime;
  return runtime;
}
}  // namespace

// A repeated call returns the runtime already installed. After a failure the slot stays empty, so
// a later call tries again. The slot is tested and filled without a lock.
AsyncRuntime* install_async_runtime() {
  auto& slot = async_runtime_slot();
  if (slot) return slot.get();
  static_cast<void>(process_blocking_pool());
  auto runtime = std::make_unique<AsyncRuntime>();
  // hardware_concurrency() may answer 0 when the number is unknown, which becomes 1 worker; 4
  // stays 4, and 16 becomes 8.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (!runtime->start(workers)) {
    base::write_log_line("startup: async runtime stack configuration unavailable");
    return nullptr;
  }
  slot = std::move(runtime);
  return slot.get();
}

// Null until install_async_runtime has succeeded, so callers must test it before async_context.
AsyncRuntime* process_async_runtime() { return async_runtime_slot().get(); }

asio::io_context& async_context(AsyncRuntime& runtime) { return runtime.context(); }

asio::thread_pool& process_blocking_pool() {
  static asio::thread_pool pool(kBlockingPoolThreads);
  return pool;
}

// ---- Set-up ------------------------------------------------------------------------------------------------------

std::shared_ptr<const ipc::InvokeDispatcher> stub_invoke_dispatcher() {
  // One shared dispatcher that returns false for every command and leaves the resolver untouched.
  static const auto dispatcher = std::make_shared<const ipc::InvokeDispatcher>(
      [](std::string_view, const ipc::FrontEndInvocation&, const platform::host::InvokeBody&,
         const platform::host::InvokeResolver&) { return false; });
  return dispatcher;
}

// Runs the set-up and shows its failure in a dialog. An unset hook counts as success.
std::expected<void, std::string> run_set_up_hook(host::Application& app, const SetUpApplication& set_up,
                                                 const SetUpInputs& inputs, StartupDialogState& state) {
  auto result = set_up ? set_up(app, inputs) : std::expected<void, SetUpError>{};
  if (!result) {
    StartupFailure failure;
    if (auto* known = std::get_if<StartupFailure>(&result.error())) {
      failure = std::move(*known);
    } else {
      auto& text = std::get<std::string>(result.error());
      // Braced initializers are evaluated from left to right, so the text is classified before it
      // is moved away.
      failure = StartupFailure{classify_startup_failure(text), std::move(text)};
    }
    base::write_log_line("startup: failed to initialize Nomvel: " + failure.detail);
    show_startup_failure_dialog(app, failure.problem, failure.detail, state);
  }
  // The failure was reported here: the host must not report it a second time.
  return {};
}

namespace {

std::optional<std::string> create_application_folder(const std::optional<std::string>& root,
                                                     std::string_view identifier) {
  // Only an absolute root is accepted, since a relative one would depend on the working folder.
  if (!root || root->empty() || root->front() != '/') return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(*root) / std::string(identifier);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // chmod also narrows a folder that already existed to its owner. If that fails, the folder is
  // not used at all.
  if (error || ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder.string();
}

}  // namespace

// The steps run in a fixed order and each early return skips the rest. The second value of a
// StartupExit is its `plain` flag: finish_process_exit then ends the process without the update
// and relaunch steps.
StartupExit run_startup(StartupSeams& seams) {
  // 1. The async runtime, then the start-up instant the first reveal is measured from.
  if (seams.async_runtime) install_async_runtime();
  (void)startup_instant();

  // 2. The host context, on a thread with a deep stack.
  std::optional<HostContext> built;
  {
    auto builder = base::Thread::start(
        "nomvel-host-context", [&] { built = seams.build_host_context(); },
        base::ThreadOptions{kHostContextStackBytes});
    if (!builder) base::fail_fatally("unable to create thread with 8MiB stack");
    // `built` is written by the other thread through a reference, so it may be read only after the
    // join. A thread that ended without a context is treated like a failed join.
    if (!builder->join_until(platform::Clock::time_point::max()) || !built) {
      base::write_log_line("startup: the generated host context failed during creation");
      return StartupExit{kExitHostContextFailed, true};
    }
  }
  const auto context = std::make_shared<const HostContext>(std::move(*built));

  // 3. The application user model id has no counterpart here. 4. The registration name.
  const std::string registration_name = context->product_name.empty() ? "Nomvel" : context->product_name;

  // 5. The one command-line action.
  if (is_register_browser_action(seams.arguments)) {
    // Ends the run before the folder, the log and the runtime check, so registering works without
    // a usable WebView2 runtime.
    return StartupExit{seams.platform->register_as_browser(registration_name) ? kExitClean : kExitUnsuccessful, true};
  }

  // 6. The per-application folder and the diagnostic log.
  const auto folder = create_application_folder(
      seams.application_data_root ? seams.application_data_root() : std::nullopt, context->identifier);
  // Without a folder the launch goes on, but with neither the diagnostic log nor the crash hook.
  if (folder) {
    seams.platform->open_diagnostic_log(*folder);
    seams.platform->install_crash_hook(*folder, version_text(context->package.version));
  }

  // 7. The launch time. 8. The runtime check.
  const std::int64_t launch = seams.launch_unix_seconds ? seams.launch_unix_seconds() : 0;
  const auto flags = check_webview2_runtime(seams.environment, seams.query_runtime_version, launch);
  if (!flags) {
    base::write_log_line("security: " + flags.error().detail);
    show_blocking_startup_failure_dialog(flags.error().problem, flags.error().detail, seams.blocking_dialog,
                                         *seams.platform);
    return StartupExit{kExitRuntimeRefused, false};
  }

  // 9. The typed IPC. 10. The set-up progress.
  auto typed = std::make_shared<ipc::TypedCommandBuilder>(
      ipc::build_typed_commands(seams.dispatcher, ipc::signatures::collect_command_signatures));
  auto progress = std::make_shared<std::atomic<std::uint8_t>>(0);

  // 11. The host builder.
  SetUpInputs inputs{context, typed, progress, *flags, folder};
  // One policy object is shared by the navigation plugin, the media scheme and the application
  // state, so a change made through the state reaches all three.
  auto policy = std::make_shared<PrivilegedViewPolicy>();
  auto onboarding = std::make_shared<OnboardingHost>(context, onboarding_runtime_runner());
  auto previews = std::make_shared<TabPreviewScheme>(tab_preview_blocking_runner());
  auto media = std::make_shared<MediaScheme>(policy, tab_preview_blocking_runner());
  auto presence = std::make_shared<ApplicationPresence>();
  host::Builder builder;
  builder
      .plugin(host::Plugin{"ui-navigation-lock",
                           [policy](std::string_view label, std::string_view target) {
                             return admit_privileged_navigation_text(*policy, label, target);
                           }})
      .manage(policy)
      .manage(std::make_shared<TabSwitcherState>())
      .manage(previews)
      .register_asynchronous_uri_scheme_protocol(std::string(kPreviewScheme), tab_preview_scheme_handler(previews))
      .manage(media)
      .register_asynchronous_uri_scheme_protocol(std::string(kMediaScheme), media_scheme_handler(media))
      .plugin(host::Plugin{"dialog", {}})
      .plugin(host::Plugin{"updater", {}})
      .single_instance(
          [](host::Application& app, std::vector<std::string> arguments, std::string folder, std::string startup_id) {
            forward_second_launch(app, std::move(arguments), std::move(folder), std::move(startup_id));
          })
      .plugin(host::Plugin{"global-shortcut", {}})
      .manage(onboarding)
      .register_asynchronous_uri_scheme_protocol(std::string(kOnboardingScheme), onboarding_scheme_handler(onboarding))
      .invoke_dispatcher([typed](host::Invoke invoke) {
        return typed->invoke(invoke.command, invoke.context, invoke.body, invoke.resolver);
      })
      .capability([context](std::string_view label, std::string_view page_url, std::string_view command) {
        const auto page = url::parse(page_url);
        // A page address that does not parse is refused before the capabilities are consulted.
        return page && capability_allows(*context, label, *page, command);
      })
      .manage(std::make_shared<ShutdownCoordinator>())
      .manage(presence)
      .manage([&context] {
        // The lambda is called on the spot, so holding `context` by reference is enough.
        auto updates = std::make_shared<Updates>();
        updates->running_version = version_text(context->package.version);
        configure_updates(*updates, context->updater.json());
        return updates;
      }())
      .manage(std::make_shared<DiagnosticIdentity>(
          DiagnosticIdentity{version_text(context->package.version), version_text(context->package.version),
                             std::string(kStartupSourceRevision), startup_instant()}))
      .manage(std::make_shared<ImportJobSlot>())
      .manage(std::make_shared<StartupOwner<SqliteStore>>())
      .manage(std::make_shared<StartupOwner<WebviewEngine>>())
      .manage(std::make_shared<StartupOwner<ManagedBlocker>>())
      .manage<DesktopPlatform>(seams.platform)
      .setup([set_up = seams.set_up_application, inputs](host::Application& app) {
        std::vector<std::string> events;
        for (const auto& row : ipc::typed_events()) {
          // Mounts only events that the typed commands also know; a row missing from that set is
          // left out.
          if (inputs.typed->events().contains(row.name)) events.emplace_back(row.name);
        }
        app.mount_events(std::move(events));
        return run_set_up_hook(app, set_up, inputs);
      });

  // 12. The host application.
  auto outcome = builder.build(host::BuildContext{
      *seams.loop, seams.watch_loop, seams.dialogs, context->identifier, seams.runtime_folder, seams.arguments,
      seams.working_folder,
      host::launch_startup_id(seams.environment("DESKTOP_STARTUP_ID"), seams.environment("XDG_ACTIVATION_TOKEN"))});
  if (!outcome) {
    base::write_log_line("startup: failed to build Nomvel: " + outcome.error());
    show_blocking_startup_failure_dialog(classify_startup_failure(outcome.error()), outcome.error(),
                                         seams.blocking_dialog, *seams.platform);
    return StartupExit{kExitUnsuccessful, false};
  }
  // A running instance has taken over this launch, so the process ends cleanly, and plainly,
  // without running a loop of its own.
  if (std::holds_alternative<host::ForwardedToRunningInstance>(*outcome)) return StartupExit{kExitClean, true};
  // `app` refers into `outcome`, which must therefore live until the loop has ended and the
  // presence is withdrawn.
  auto& app = *std::get<std::unique_ptr<host::Application>>(*outcome);
  presence->arrive(app);
  if (seams.on_built) seams.on_built(app);

  // 13. The loop. Only an exit that was asked for ends the process with its code; a loop that returns on its own
  // ends it unsuccessfully.
  bool exit_requested = false;
  // Set on the first admitted exit, so that further exit requests do not finish the browsers
  // again.
  bool browsers_finished = false;
  bool browsers_gone_unproven = false;
  std::optional<int> finished;
  app.run([&](host::Application& running, const host::RunEvent& event) {
    if (event.kind == host::RunEventKind::ExitRequested) {
      // Only the coordinator's own code ends the loop; any other request is held back and becomes a quit.
      if (!on_exit_requested(running, event)) return;
      exit_requested = true;
      // The browsers end while the loop still serves their answers: once it has ended nothing reaches it.
      if (seams.finish_privileged_browsers && !std::exchange(browsers_finished, true)) {
        // The wait ends at the earlier of two times: a session end due in 2 seconds cuts a longer
        // kPrivilegedBrowserExitWait down to those 2 seconds.
        auto deadline = running.loop().clock().now() + kPrivilegedBrowserExitWait;
        const auto hook = running.state().try_state<SessionEndHook>();
        if (const auto session_end = hook ? hook->deadline() : std::nullopt; session_end && *session_end < deadline) {
          deadline = *session_end;
        }
        if (!seams.finish_privileged_browsers(running, deadline)) {
          base::write_log_line("shutdown: the privileged browsers were not proven gone in time");
          // The exit still goes ahead; the flag only makes its code unsuccessful below.
          browsers_gone_unproven = true;
        }
      }
      return;
    }
    // Events before an admitted exit change nothing. After it each event sets `finished` anew, so
    // the last one decides.
    if (!exit_requested) return;
    const auto coordinator = running.state().try_state<ShutdownCoordinator>();
    // A session end whose budget ran out was not saved in time.
    const auto hook = running.state().try_state<SessionEndHook>();
    const auto session_end = hook ? hook->deadline() : std::nullopt;
    const bool budget_passed = session_end && running.loop().clock().now() > *session_end;
    const bool unsuccessful =
        (coordinator && coordinator->unsuccessful.load()) || browsers_gone_unproven || budget_passed;
    // Success needs both the clean code and no sign of failure; every other code ends as
    // kExitUnsuccessful.
    finished = event.code == kExitClean && !unsuccessful ? kExitClean : kExitUnsuccessful;
  });
  // The application goes with this frame while the core's threads may still report (a shell that did not stop in
  // time): from here on they find it withdrawn.
  presence->withdraw();
  return StartupExit{finished.value_or(kExitUnsuccessful), false};
}

[[noreturn]] void exit_process(int code) {
  // _Exit runs no destructors or exit handlers and need not flush streams, so the buffers are
  // written out first. A log that cannot be drained in time makes even a clean code unsuccessful.
  std::fflush(nullptr);
  if (!drain_diagnostic_log(std::chrono::steady_clock::now() + kDiagnosticLogDrainLimit)) code = kExitUnsuccessful;
  std::_Exit(code);
}

[[noreturn]] void finish_process_exit(const StartupExit& exit, const ExitFinish& finish) {
  if (exit.plain) {
    // A plain exit keeps its code; what the log holds is still written.
    std::fflush(nullptr);
    (void)drain_diagnostic_log(std::chrono::steady_clock::now() + kDiagnosticLogDrainLimit);
    std::_Exit(exit.code);
  }
  const bool clean = exit.code == kExitClean;
  // The update step gets the loop's own result, and it runs before the drain, so its log lines are
  // still written.
  resume_pending_update(clean, finish.installer, finish.dialog);
  // The log is written out and its folder let go before a new instance may start, which then writes its own lines
  // there: opened while this process still held it, it would find it in use and its lines would go nowhere. What
  // this process writes from here on goes to standard error as it led before the log was opened.
  std::fflush(nullptr);
  const bool written = drain_diagnostic_log(std::chrono::steady_clock::now() + kDiagnosticLogDrainLimit);
  if (finish.relaunch) finish.relaunch(clean);
  // exit_process drains the log once more, which covers lines written during the relaunch. A
  // failure of the earlier drain is carried over in the code.
  exit_process(written ? exit.code : kExitUnsuccessful);
}

}  // namespace nomvel::desktop
