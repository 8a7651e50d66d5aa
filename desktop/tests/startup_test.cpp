/*
 * Runs the program's start-up on a manual loop with its outside dependencies replaced by recording
 * seams, and checks exit codes, dialogs, log lines and the order of steps. A run goes from the
 * command-line action over the environment and runtime checks to the host and its set-up hook, and
 * most tests act from inside that hook by posting work that ends the loop. A second group builds a
 * bare host and feeds it later launches or failures. Failure classification, message texts and
 * address filtering are checked as plain functions. The two groups share the recording platform
 * and dialog service, so order and counts can be read after a run.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include <nlohmann/json.hpp>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/engine_installation.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace startup_test {

namespace fs = std::filesystem;
using host::DialogAnswer;
using host::MessageDialog;

// The chrome and the diagnostic log as start-up sees them, recording every call.
class RecordingPlatform final : public DesktopPlatform {
 public:
  // The name is recorded whether or not registration is set to succeed, so a failed attempt counts
  // as well.
  bool register_as_browser(std::string_view name) override {
    registered.emplace_back(name);
    return registration_succeeds;
  }
  // Raises and completed launches go into one list, which is what lets a test check that the
  // completion comes after the raises.
  void show_panel_host_window(host::Application&, std::uint32_t timestamp) override {
    ++panel_shown;
    launch_calls.push_back("raise " + std::to_string(timestamp));
  }
  void complete_launch_startup(host::Application&, std::string_view startup_id) override {
    launch_calls.push_back("complete " + std::string(startup_id));
  }
  // The tests look for this 7 as the target window in the shell's envelope and in the menu
  // dispatch.
  std::uint64_t panel_host_window_id(host::Application&) override { return 7; }
  void open_diagnostic_log(const std::string& folder) override { log_folder = folder; }
  void install_crash_hook(const std::string& folder, std::string_view) override { crash_folder = folder; }
  // Empty until start-up opens the log or a test sets the folder, and so stands for a log folder
  // that is not known yet.
  std::optional<std::string> diagnostic_log_folder() const override { return log_folder; }
  // Counts the request even without a folder, so a test also notices a call that should not have
  // been made.
  bool open_log_folder() override {
    ++log_folder_opened;
    return log_folder.has_value();
  }

  bool registration_succeeds = true;
  std::vector<std::string> registered;
  int panel_shown = 0;
  // The raises with their times and the launches told done, in order.
  std::vector<std::string> launch_calls;
  std::optional<std::string> log_folder;
  std::optional<std::string> crash_folder;
  int log_folder_opened = 0;
};

HostContext test_context() { return generated_host_context(embedded_asset_table()); }

// A whole start-up on the manual loop, with every seam recorded.
struct StartupFixture : ::testing::Test {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  std::shared_ptr<host::RecordingDialogService> dialogs = std::make_shared<host::RecordingDialogService>();
  // Dialogs shown through the blocking seam, apart from those the host's dialog service records in
  // dialogs.
  std::vector<MessageDialog> blocking;
  DialogAnswer blocking_answer{DialogAnswer::Kind::Ok, {}};
  std::map<std::string, std::string> environment;
  // The same text as the table's minimum version, so a start-up that changes nothing passes the
  // runtime check without flags.
  std::expected<std::string, std::string> version = "157.0.4341.42";
  fs::path root;
  StartupSeams seams;

  void SetUp() override {
    // The process ID keeps test processes that run at the same time apart, and what an earlier
    // process with the same ID left behind is removed first.
    root = fs::temp_directory_path() / ("nomvel-startup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "runtime");
    ::chmod((root / "runtime").c_str(), 0700);
    seams.arguments = {"/usr/bin/nomvel"};
    seams.working_folder = "/";
    // Only the map is asked, never the real environment. A name mapped to an empty text is still
    // found, which the override test needs: set but empty differs from not set.
    seams.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(std::string(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    seams.application_data_root = [this]() -> std::optional<std::string> { return (root / "data").string(); };
    // Earlier than the 1'800'144'000 at which the runtime table first reports the minimum version
    // as expired, so no expiry flag appears in these runs.
    seams.launch_unix_seconds = [] { return std::int64_t{1'700'000'000}; };
    seams.build_host_context = test_context;
    seams.platform = platform;
    // The seams capture the fixture, not copies, so a test may change the answer, the version or
    // the environment right up to the run.
    seams.blocking_dialog = [this](const MessageDialog& dialog) {
      blocking.push_back(dialog);
      return blocking_answer;
    };
    seams.query_runtime_version = [this] { return version; };
    seams.loop = &loop;
    seams.dialogs = dialogs;
    seams.runtime_folder = (root / "runtime").string();
    seams.async_runtime = false;
  }
  void TearDown() override { fs::remove_all(root); }

  // The host closes its loop when it returns: a further start-up in the same test runs on a loop of its own.
  std::list<platform::ManualLoop> later_loops;
  // Adds a loop on the shared clock and points the seams at it. A list keeps its elements in place
  // as it grows, so the pointer in the seams and a reference a test holds stay valid.
  platform::UiLoop& next_loop() {
    seams.loop = &later_loops.emplace_back(clock);
    return *seams.loop;
  }

  // Set-up that ends the loop with `code` the way the program asks for an exit.
  void exit_from_set_up(int code) {
    // The code is copied into the hook because the hook runs after this function has returned. It
    // posts the exit instead of asking for it directly, so set-up first reports success and the
    // loop is running when the exit comes.
    seams.set_up_application = [code](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
      app.post_to_main_thread([&app, code] { exit_on_main_thread(app, code); });
      return {};
    };
  }
};

// ---- The async runtime ---------------------------------------------------------------------------------------------

TEST(AsyncRuntime, InstalledOnceItsWorkersRunJobsOnDeepStacks) {
  AsyncRuntime* runtime = install_async_runtime();
  ASSERT_NE(runtime, nullptr);
  // The runtime belongs to the process: a second installation gives back the first one.
  EXPECT_EQ(install_async_runtime(), runtime);
  EXPECT_EQ(process_async_runtime(), runtime);
  // The job fills the promise from a worker thread, and the wait on its future keeps the locals it
  // refers to alive until then.
  std::promise<std::pair<std::string, std::size_t>> seen;
  asio::post(async_context(*runtime), [&] {
    // Stays 0 if the thread's attributes cannot be read, so the size check below fails instead of
    // passing unmeasured.
    std::size_t stack = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    seen.set_value({base::current_thread_name(), stack});
  });
  const auto [name, stack] = seen.get_future().get();
  EXPECT_TRUE(name.starts_with("nomvel-async-worker-")) << name;
  EXPECT_GE(stack, kAsyncWorkerStackBytes);
}

// ---- The command-line action -------------------------------------------------------------------------------------

TEST_F(StartupFixture, RegisterBrowserOnlyAsTheOneFurtherArgument) {
  struct ArgumentCase {
    std::vector<std::string> arguments;
    bool registers;
  };
  // The option counts only as an exact match and only when it is the one argument after the
  // program's name. A trailing space, other letter case or a further argument all give a normal
  // launch.
  const ArgumentCase cases[] = {
      {{"p", "--register-browser"}, true},
      {{"p", "--register-browser", "x"}, false},
      {{"p", "x", "--register-browser"}, false},
      {{"p", "--register-browser "}, false},
      {{"p", "--REGISTER-BROWSER"}, false},
      {{"p"}, false},
  };
  // With no override variable reported as set, the launcher's answer depends on the arguments
  // alone.
  const auto nothing_set = [](std::string_view) { return false; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    EXPECT_EQ(is_register_browser_action(c.arguments), c.registers);
    // The launcher leaves the action to the program, whatever runs; every other launch it may hand over itself.
    EXPECT_EQ(launcher_hands_over(c.arguments, nothing_set), !c.registers);
  }
  // A launch the program refuses for an override variable is the program's to refuse, even while an instance runs.
  for (const auto name : kWebView2OverrideVariables) {
    // The arguments hold a web address that the launcher could otherwise hand over, and just one
    // variable is reported as set, so each name must be enough by itself.
    SCOPED_TRACE(name);
    EXPECT_FALSE(launcher_hands_over(std::vector<std::string>{"p", "https://example.org/"},
                                     [name](std::string_view asked) { return asked == name; }));
  }
  // Set when a host is built, which separates a run that ended early from a normal one.
  bool built = false;
  seams.on_built = [&](host::Application&) { built = true; };
  for (const bool succeeds : {true, false}) {
    platform->registration_succeeds = succeeds;
    seams.arguments = {"p", "--register-browser"};
    // The second field, plain, is true after the registration action whether it worked or not;
    // only the code tells success from failure.
    EXPECT_EQ(run_startup(seams), (StartupExit{succeeds ? 0 : 1, true}));
    EXPECT_FALSE(built);  // no host, no window
  }
  EXPECT_EQ(platform->registered, (std::vector<std::string>{"Nomvel", "Nomvel"}));

  // Followed by anything, it starts normally.
  seams.arguments = {"p", "--register-browser", "x"};
  // The normal start would otherwise leave the loop without an end.
  exit_from_set_up(0);
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  EXPECT_TRUE(built);
  EXPECT_EQ(platform->registered.size(), 2u);
}

// ---- The runtime check -------------------------------------------------------------------------------------------

struct RuntimeCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> environment;
  std::expected<std::string, std::string> version;
  std::int64_t launch;
  std::optional<std::uint8_t> flags;  // none: refused
  // Compared only for refused rows, so accepted rows leave the problem and the detail at their
  // defaults.
  StartupProblem problem;
  std::string detail;
};

TEST(RuntimeCheck, ARefusedOverrideSaysWhichValueIsSet) {
  EXPECT_EQ(webview2_override_message("x"), "the WebView2 environment override x is set");
  // An empty name is not replaced by anything, which leaves two spaces in a row.
  EXPECT_EQ(webview2_override_message(""), "the WebView2 environment override  is set");
}

TEST(RuntimeCheck, OverridesQueriesAndVersionsInOneTable) {
  // Six characters, 58 zeros and one digit make 65 bytes, one more than the version parser takes.
  const std::string sixty_five = "1.2.3." + std::string(58, '0') + "4";
  // One byte over the 256 that a reported version may have. This is refused as a failed query,
  // before the parser's own limit of 64 is reached.
  const std::string over_limit(257, '1');
  // The flags combine by bits: 0x08 for an older version and 0x01 for an expired one give 0x09 in
  // the row with both. Versions compare part by part from the left, so 156.0.8078.149 is older
  // than 157.0.4341.42 despite its larger third part. Expiry for the minimum version begins at the
  // second 1'800'144'000 itself. In the row with two overrides the later name in the alphabet
  // wins, because the order of the program's list decides.
  const RuntimeCase cases[] = {
      {"empty override",
       {{"WEBVIEW2_USER_DATA_FOLDER", ""}},
       "157.0.4341.42",
       0,
       std::nullopt,
       StartupProblem::WebViewOverride,
       "WEBVIEW2_USER_DATA_FOLDER"},
      {"the first name in order wins",
       {{"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "1"}, {"WEBVIEW2_RELEASE_CHANNELS", "x"}},
       "157.0.4341.42",
       0,
       std::nullopt,
       StartupProblem::WebViewOverride,
       "WEBVIEW2_RELEASE_CHANNELS"},
      {"older", {}, "157.0.4341.41", 0, 0x08, {}, {}},
      {"the minimum", {}, "157.0.4341.42", 0, 0x00, {}, {}},
      {"newer major", {}, "158.0.0.0", 0, 0x10, {}, {}},
      {"not yet expired", {}, "157.0.4341.42", 1'800'143'999, 0x00, {}, {}},
      {"expired", {}, "157.0.4341.42", 1'800'144'000, 0x01, {}, {}},
      {"Debian's browser", {}, "156.0.8078.149", 1'800'144'000, 0x09, {}, {}},
      {"not installed",
       {},
       std::unexpected("no runtime: HRESULT(0X80070002)"),
       0,
       std::nullopt,
       StartupProblem::WebViewMissing,
       "cannot query the selected WebView2 runtime: no runtime: HRESULT(0X80070002)"},
      {"another query error",
       {},
       std::unexpected("HRESULT(0x80004005)"),
       0,
       std::nullopt,
       StartupProblem::Other,
       "cannot query the selected WebView2 runtime: HRESULT(0x80004005)"},
      {"65 bytes",
       {},
       sixty_five,
       0,
       std::nullopt,
       StartupProblem::Other,
       "the WebView2 runtime reported a version Nomvel can't read (" + sixty_five +
           "): invalid reported version: version is longer than 64 bytes"},
      {"over 256 bytes",
       {},
       over_limit,
       0,
       std::nullopt,
       StartupProblem::Other,
       "cannot query the selected WebView2 runtime: the runtime's version text is longer than 256 bytes: "
       "HRESULT(0x80070057)"},
      {"preview", {}, "130.0.2849.5 beta", 0, std::nullopt, StartupProblem::WebViewPreview, "130.0.2849.5 beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env(c.environment.begin(), c.environment.end());
    std::vector<std::string> looked_up;
    const auto result = check_webview2_runtime(
        [&](std::string_view name) -> std::optional<std::string> {
          // Noted before the search, so names that are not set are counted as looked up too.
          looked_up.emplace_back(name);
          const auto found = env.find(std::string(name));
          return found == env.end() ? std::nullopt : std::optional(found->second);
        },
        [&] { return c.version; }, c.launch);
    if (c.flags) {
      ASSERT_TRUE(result) << result.error().detail;
      EXPECT_EQ(*result, *c.flags);
      // Every name is looked up, in the Part's order.
      EXPECT_EQ(looked_up, std::vector<std::string>(kWebView2OverrideVariables.begin(), kWebView2OverrideVariables.end()));
    } else {
      ASSERT_FALSE(result);
      // Problem and detail are compared together, since the detail is also what the person gets to
      // read in some dialogs.
      EXPECT_EQ(result.error(), (StartupFailure{c.problem, c.detail}));
    }
  }
}

TEST_F(StartupFixture, AnOverrideVariableRefusesWithItsDialogAndExit78) {
  environment["WEBVIEW2_USER_DATA_FOLDER"] = "";
  // Stays false only if the environment is checked first; an override must refuse the start before
  // the runtime is asked at all.
  bool queried = false;
  seams.query_runtime_version = [&]() -> std::expected<std::string, std::string> {
    queried = true;
    return "157.0.4341.42";
  };
  ::testing::internal::CaptureStderr();
  const auto exit = run_startup(seams);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit, (StartupExit{78, false}));
  EXPECT_FALSE(queried);
  EXPECT_NE(log.find("security: WEBVIEW2_USER_DATA_FOLDER\n"), std::string::npos);
  ASSERT_EQ(blocking.size(), 1u);
  EXPECT_EQ(blocking[0].title, "Nomvel couldn't start");
  EXPECT_NE(blocking[0].message.find("(WEBVIEW2_USER_DATA_FOLDER)"), std::string::npos);
  EXPECT_EQ(blocking[0].kind, host::MessageKind::Error);
  // Without the two labels the dialog has no log folder button, even though the log folder is
  // known by now.
  EXPECT_FALSE(blocking[0].ok_cancel_labels);
  // The folder and the log were set up before the check.
  EXPECT_EQ(platform->log_folder, (root / "data" / "app.nomvel").string());
  struct stat status{};
  ASSERT_EQ(::stat((root / "data" / "app.nomvel").c_str(), &status), 0);
  // The mask drops the file type that st_mode also holds. What remains must give access to the
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(StartupFixture, AnAcceptedRuntimeIsLoggedAndItsFlagsReachSetUp) {
  // An older version is accepted with a flag and not refused, so the run goes on to set-up.
  version = "156.0.8078.149";
  // Left empty if set-up is never reached, and then the comparison with 0x08 fails.
  std::optional<std::uint8_t> flags;
  seams.set_up_application = [&](host::Application& app, const SetUpInputs& inputs) -> std::expected<void, SetUpError> {
    flags = inputs.runtime_flags;
    app.post_to_main_thread([&app] { exit_on_main_thread(app, 0); });
    return {};
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("startup: WebView2 runtime selected at launch: 156.0.8078.149\n"), std::string::npos);
  EXPECT_EQ(flags, 0x08);
}

// ---- Typed IPC -----------------------------------------------------------------------------------------------------

TEST_F(StartupFixture, TheHostMountsTheTypedEventsAndReachesEveryCollectedCommand) {
  // Shared between the test and the dispatcher, which keeps its own copy of the pointer inside the
  // seams.
  auto reached = std::make_shared<std::vector<std::string>>();
  seams.dispatcher = std::make_shared<const ipc::InvokeDispatcher>(
      [reached](std::string_view command, const ipc::FrontEndInvocation&, const host::InvokeBody&,
                const host::InvokeResolver& resolver) {
        // The name is noted and the invoke answered at once; returning true marks the command as
        // handled.
        reached->emplace_back(command);
        resolver.resolve("null");
        return true;
      });
  std::vector<std::string> collected;
  std::vector<std::string> mounted;
  std::vector<std::string> plugins;
  std::vector<std::string> schemes;
  seams.set_up_application = [&](host::Application& app, const SetUpInputs& inputs) -> std::expected<void, SetUpError> {
    mounted = app.mounted_events();
    // The navigation lock is the privileged views' check: the application origin only.
    EXPECT_TRUE(app.admit_navigation("main", "http://nomvel-app.localhost/browser.html"));
    EXPECT_FALSE(app.admit_navigation("main", "https://example.org/"));
    EXPECT_FALSE(app.admit_navigation("main", "not a url"));
    plugins = app.plugin_names();
    schemes = app.scheme_names();
    const host::InvokeContext context("main", nullptr, app.manager(), nullptr, 0);
    // The names come from the program's collected commands, so a new command is covered without a
    // change here. The answer is read right after the dispatch, which relies on the dispatcher
    // above resolving before it returns.
    for (const auto& command : inputs.typed->commands()) {
      collected.push_back(command.name);
      std::optional<host::InvokeAnswer> answer;
      app.dispatch(host::Invoke{command.name, context, host::InvokeBody{std::string("{}")},
                                host::InvokeResolver([&answer](host::InvokeAnswer a) { answer = std::move(a); }), ""});
      EXPECT_EQ(answer, (host::InvokeAnswer{true, "null"})) << command.name;
    }
    app.post_to_main_thread([&app] { exit_on_main_thread(app, 0); });
    return {};
  };
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  std::vector<std::string> typed_names;
  for (const auto& row : ipc::typed_events()) typed_names.emplace_back(row.name);
  EXPECT_EQ(mounted, typed_names);
  // The comparison above would still hold if an event vanished from the common list. The fixed
  // count notices that, and has to be changed along with the list.
  EXPECT_EQ(mounted.size(), 34u);
  // Two empty lists would be equal, and the end of this test takes the first element.
  EXPECT_FALSE(collected.empty());
  EXPECT_EQ(*reached, collected);
  EXPECT_EQ(plugins, (std::vector<std::string>{"ui-navigation-lock", "dialog", "updater", "single-instance",
                                               "global-shortcut"}));
  EXPECT_EQ(schemes, (std::vector<std::string>{"nomvel-preview", "nomvel-media", "nomvel-onboarding"}));
  // Until the commands land, the stub handles none of them.
  const host::InvokeContext context("main", nullptr, nullptr, nullptr, 0);
  const host::InvokeResolver resolver([](host::InvokeAnswer) {});
  EXPECT_FALSE(ipc::build_typed_commands(stub_invoke_dispatcher(), ipc::signatures::collect_command_signatures)
                   .invoke(collected.front(), context, host::InvokeBody{}, resolver));
}

// ---- Second launches -----------------------------------------------------------------------------------------------

struct SecondLaunch : ::testing::Test {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::unique_ptr<host::Application> app;
  // A list of the test's own, so nothing is left in the pending list of the process for a later
  // test.
  PendingLaunchUrls pending;

  void SetUp() override {
    host::Builder builder;
    // The platform is managed under its interface type, the type by which the program's code can
    // look it up.
    builder.manage<DesktopPlatform>(platform).manage(coordinator);
    // No core services are managed yet, so the host stands for a program whose core is not running
    // until run_core adds them.
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    ASSERT_TRUE(built);
    app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
  // The core's services in managed state: the shell's mailbox, for the test to read.
  std::shared_ptr<app::ShellSharedState> run_core() {
    // Gives back the shared state that the shell's handle posts to, which lets the test read the
    // mailbox without a running shell.
    auto state = std::make_shared<app::ShellSharedState>(clock);
    auto workers = std::make_shared<app::AppWorkerSet>(clock);
    auto gate = std::make_shared<app::ShellStartGate>(clock);
    app->state().manage(std::make_shared<AppServices>(AppServices{app::ShellActorHandle::owner(state, workers, gate)}));
    return state;
  }
  static std::vector<std::string> launch(std::size_t count, const std::string& prefix) {
    std::vector<std::string> arguments{"/usr/bin/nomvel"};
    for (std::size_t i = 0; i < count; ++i) arguments.push_back(prefix + std::to_string(i));
    return arguments;
  }
};

TEST_F(SecondLaunch, TheFirstSixteenReachTheShellAsOneMessage) {
  auto state = run_core();
  forward_second_launch(*app, launch(20, "https://example.org/"), "/", "", pending);
  // Closing the mailbox hands back what was queued, so it comes after the last launch that is
  // meant to reach the shell.
  auto queued = app::close_shell_mailbox(*state);
  ASSERT_EQ(queued.size(), 1u);
  // The window's envelope, around the shell's own kind 123 with the list where the shell reads it.
  EXPECT_EQ(queued[0].kind(), app::kShellEnvelope);
  EXPECT_EQ(queued[0].word(kLaunchWindowAt), 7u);
  const app::ShellMessage* inner = queued[0].envelope_inner();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), kShellOpenLaunchAddresses);
  const auto* list = inner->attached<std::vector<std::string>>(app::kUrlListAt);
  ASSERT_NE(list, nullptr);
  const auto expected = launch(16, "https://example.org/");
  // The expected list leaves out the program's path at the front; of the twenty addresses those
  // numbered 0 to 15 remain.
  EXPECT_EQ(*list, std::vector<std::string>(expected.begin() + 1, expected.end()));
  EXPECT_EQ(platform->panel_shown, 2);  // before, and again once the shell took it
  EXPECT_EQ(pending.size(), 0u);
}

TEST_F(SecondLaunch, BeforeTheCoreRunsTheyWaitUpToSixteenAndAfterShutdownTheyAreDropped) {
  forward_second_launch(*app, launch(10, "https://a.example/"), "/", "", pending);
  // Ten are waiting already, so six of these ten fit: the entries numbered 0 to 5, at positions 10
  // to 15.
  forward_second_launch(*app, launch(10, "HTTPS://B.example/"), "/", "", pending);
  EXPECT_EQ(pending.size(), 16u);
  forward_second_launch(*app, launch(0, ""), "/", "", pending);              // only the program path: nothing to keep
  forward_second_launch(*app, launch(3, "/home/u/file"), "/", "", pending);  // no addresses: nothing to keep
  // Draining also empties the list. The size of 0 after the shutdown below therefore shows that
  // the last three addresses were not added.
  auto kept = pending.drain();
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept[9], "https://a.example/9");
  EXPECT_EQ(kept[10], "https://b.example/0");  // in its normalised text
  EXPECT_EQ(kept[15], "https://b.example/5");

  coordinator->shutdown_requested.store(true);
  forward_second_launch(*app, launch(3, "https://c.example/"), "/", "", pending);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(platform->panel_shown, 5);  // the window comes up for every launch, even one with nothing to open
  EXPECT_EQ(platform->launch_calls, std::vector<std::string>(5, "raise 0"));  // no startup ID: no time, nothing told
}

// The launch's startup ID times each raise and is told done once, after them, whatever the launch opened.
TEST_F(SecondLaunch, ItsStartupIdTimesTheRaisesAndIsToldDoneOnce) {
  auto state = run_core();
  forward_second_launch(*app, launch(1, "https://example.org/"), "/", "host-3-nomvel-8_TIME90210", pending);
  // The digits after _TIME become the time of both raises, while the completion gets the startup
  // ID in full.
  EXPECT_EQ(platform->launch_calls,
            (std::vector<std::string>{"raise 90210", "raise 90210", "complete host-3-nomvel-8_TIME90210"}));
  platform->launch_calls.clear();
  // This ID has no _TIME part, so the raise carries 0, yet the launch is still reported as
  // complete.
  forward_second_launch(*app, launch(0, ""), "/", "f81d4fae-7dec-11d0-a765-00a0c91e6bf6", pending);
  EXPECT_EQ(platform->launch_calls,
            (std::vector<std::string>{"raise 0", "complete f81d4fae-7dec-11d0-a765-00a0c91e6bf6"}));
  // Only the first launch had an address, so the second leaves no message behind.
  EXPECT_EQ(app::close_shell_mailbox(*state).size(), 1u);
}

// Set-up's hand-over, each row on a program of its own: whether the core runs, whether a shutdown was requested,
// what earlier launches left and this launch's own command line.
TEST_F(SecondLaunch, SetUpHandsThePendingAddressesOverFirstOrKeepsThemForTheCore) {
  // One below the limit of sixteen, so in the last row the first of the launch's own two addresses
  // fits and the second does not.
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back("https://p.example/" + std::to_string(i));
  const struct {
    const char* name;
    bool core;
    bool shutdown;
    std::vector<std::string> pending;
    std::vector<std::string> own;
    // Empty when no message may reach the shell. The list after it is what must still be pending
    // after the hand-over.
    std::optional<std::vector<std::string>> sent;
    std::vector<std::string> kept;
  } cases[] = {
      {"pending first, the path left out",
       true,
       false,
       {"https://a.example/"},
       {"/usr/bin/nomvel", "https://b.example/x", "/home/u/file.txt"},
       std::vector<std::string>{"https://a.example/", "https://b.example/x"},
       {}},
      {"nothing survives", true, false, {"notes.txt"}, {"/usr/bin/nomvel", "--incognito"}, std::nullopt, {}},
      {"a shutdown was requested", true, true, {"https://a.example/"}, {"/usr/bin/nomvel"}, std::nullopt, {}},
      {"no core: back to the list, which keeps sixteen",
       false,
       false,
       fifteen,
       {"/usr/bin/nomvel", "https://b.example/x", "https://c.example/"},
       std::nullopt,
       [&] {
         auto kept = fifteen;
         kept.push_back("https://b.example/x");
         return kept;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new program, and SetUp puts the current coordinator into the host it
    // builds. The coordinator must therefore be replaced first.
    coordinator = std::make_shared<ShutdownCoordinator>();
    SetUp();
    coordinator->shutdown_requested.store(c.shutdown);
    // Made in the rows without a core too, where no handle leads to it and its mailbox has to stay
    // empty.
    auto state = std::make_shared<app::ShellSharedState>(clock);
    auto workers = std::make_shared<app::AppWorkerSet>(clock);
    auto gate = std::make_shared<app::ShellStartGate>(clock);
    if (c.core) {
      app->state().manage(
          std::make_shared<AppServices>(AppServices{app::ShellActorHandle::owner(state, workers, gate)}));
    }
    PendingLaunchUrls list;
    list.append(c.pending);
    hand_over_launch_urls(*app, c.own, list);
    auto queued = app::close_shell_mailbox(*state);
    if (!c.sent) {
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].word(kLaunchWindowAt), 7u);  // the window the panel serves
      const app::ShellMessage* inner = queued[0].envelope_inner();
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->kind(), kShellOpenLaunchAddresses);
      const auto* addresses = inner->attached<std::vector<std::string>>(kLaunchListAt);
      ASSERT_NE(addresses, nullptr);
      EXPECT_EQ(*addresses, *c.sent);
    }
    // The list keeps addresses only when there is no core. With a core it ends up empty, also when
    // nothing survived the filter or a shutdown was requested.
    EXPECT_EQ(list.drain(), c.kept);
    EXPECT_EQ(platform->panel_shown, 0);  // set-up's own launch raises nothing
  }
}

TEST(LaunchAddresses, OnlyPublicWebAddressesSurviveNormalisedAndAtMostSixteen) {
  std::vector<std::string> twenty;
  // Twenty valid addresses, of which the last row expects the first sixteen in their order.
  for (int i = 0; i < 20; ++i) twenty.push_back("https://example.org/" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> pending;
    std::vector<std::string> arguments;
    std::vector<std::string> addresses;
  } cases[] = {
      {"pending first, the path left out",
       {"https://a.example/"},
       {"https://b.example/x", "/home/u/file.txt"},
       {"https://a.example/", "https://b.example/x"}},
      {"normalised text", {}, {"  HTTP://Example.ORG:80/a/../b  "}, {"http://example.org/b"}},
      {"other schemes and switches", {"file:///etc/passwd"}, {"--incognito", "javascript:alert(1)", "about:blank"}, {}},
      {"a pending entry that is no address", {"notes.txt"}, {"https://b.example/"}, {"https://b.example/"}},
      {"an address over the length limit", {}, {"https://example.org/" + std::string(8200, 'a')}, {}},
      {"twenty", {}, twenty, {twenty.begin(), twenty.begin() + 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The normalised row shows the steps together: surrounding spaces go, scheme and host become
    // lower case, the default port 80 is dropped, and /a/../b shortens to /b. Entries that are no
    // web address disappear without an error, and so does one with 8200 letters in its path.
    EXPECT_EQ(launch_addresses(c.pending, c.arguments), c.addresses);
  }
}

// ---- Classifier, messages and dialogs -----------------------------------------------------------------------------

TEST(StartupFailureText, ClassifierTable) {
  struct ClassifyCase {
    const char* text;
    StartupProblem problem;
  };
  // The error number alone does not decide. Number 33 gives three results: a locked database is a
  // profile in use, a lifecycle lock means the program is still closing, and any other lock stays
  // Other. Where a text fits two problems, as with a malformed database that is also locked,
  // damage wins over the lock.
  static constexpr ClassifyCase kCases[] = {
      {"store: database is locked (os error 33)", StartupProblem::ProfileInUse},
      {"cannot lock the folder (os error 33)", StartupProblem::Other},
      {"privileged runtime lifecycle lock: busy (os error 33)", StartupProblem::StillClosing},
      {"private runtime lifecycle lock: busy (os error 33)", StartupProblem::StillClosing},
      {"sharing violation (os error 32)", StartupProblem::StillClosing},
      {"write failed (os error 112)", StartupProblem::DataFolderUnavailable},
      {"denied (os error 5)", StartupProblem::DataFolderUnavailable},
      {"file is not a database", StartupProblem::DamagedProfile},
      {"database disk image is malformed; database is locked", StartupProblem::DamagedProfile},
      {"schema 9 is newer than supported version 8", StartupProblem::NewerProfile},
      {"Database Is Locked", StartupProblem::Other},  // case-sensitive
      {"", StartupProblem::Other},
  };
  for (const auto& c : kCases) EXPECT_EQ(classify_startup_failure(c.text), c.problem) << c.text;
}

TEST(StartupFailureText, TheDiagnosticTextNamesTheProblemAndQuotesTheDetail) {
  const std::vector<std::string_view> names{"NewerProfile",    "DamagedProfile",  "UnsupportedSystem",
                                            "RendererFailed",  "WebViewMissing",  "WebViewPreview",
                                            "WebViewOutdated", "WebViewOverride", "DataFolderUnavailable",
                                            "ProfileInUse",    "StillClosing",    "Other"};
  // The names stand in the order of the enumeration's values, because the loop turns each index
  // into a problem. A new problem needs its name at the matching place.
  ASSERT_EQ(names.size(), kStartupProblemCount);
  for (std::size_t at = 0; at < names.size(); ++at) {
    EXPECT_EQ(startup_problem_name(static_cast<StartupProblem>(at)), names[at]);
  }
  struct Case {
    StartupFailure failure;
    const char* text;
  };
  // The detail is quoted with escapes: quotes, backslashes, line breaks, tabs and control
  // characters are written out, while a letter such as é stays readable. The last detail is built
  // with an explicit length, since it starts with a zero byte that would otherwise end the text at
  // once.
  const Case cases[] = {
      {{StartupProblem::WebViewMissing, "plain"}, R"(StartupFailure { problem: WebViewMissing, detail: "plain" })"},
      {{StartupProblem::Other, "say \"hi\" \\ now"},
       R"(StartupFailure { problem: Other, detail: "say \"hi\" \\ now" })"},
      {{StartupProblem::UnsupportedSystem, "a\nb\tc\rd"},
       R"(StartupFailure { problem: UnsupportedSystem, detail: "a\nb\tc\rd" })"},
      {{StartupProblem::ProfileInUse, std::string("\0\x1b\x7f\xc3\xa9", 5)},
       R"(StartupFailure { problem: ProfileInUse, detail: "\0\u{1b}\u{7f}é" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(startup_failure_text(c.failure), c.text);
}

TEST(StartupFailureText, MessagesTitlesAndButtons) {
  struct PreviewCase {
    const char* detail;
    const char* name;
  };
  // The word after the version names the channel and gets a capital first letter; without such a
  // word the name falls back to preview and quotes the whole detail, including a trailing space.
  // The last detail is split into two literals because the e of eta is a hexadecimal digit and
  // would be read as part of the escape before it.
  static constexpr PreviewCase kPreviews[] = {
      {"130.0.2849.5 beta", "the Beta version of WebView2 (130.0.2849.5)"},
      {"130.0.2849.5 ", "the preview version of WebView2 (130.0.2849.5 )"},
      {"130.0.2849.5", "the preview version of WebView2 (130.0.2849.5)"},
      {"1.2.3.4 \xC3\x9F" "eta", "the SSeta version of WebView2 (1.2.3.4)"},  // the full upper-case mapping
  };
  for (const auto& c : kPreviews) EXPECT_EQ(preview_runtime_name(c.detail), c.name) << c.detail;
  EXPECT_NE(startup_failure_message(StartupProblem::WebViewPreview, "130.0.2849.5 beta", std::nullopt)
                .find("Nomvel can't run on the Beta version of WebView2 (130.0.2849.5). It needs"),
            std::string::npos);

  // Goes through the whole enumeration, so a new problem is held to the same rules for title and
  // log folder.
  for (std::size_t value = 0; value < kStartupProblemCount; ++value) {
    const auto problem = static_cast<StartupProblem>(value);
    EXPECT_EQ(startup_failure_title(problem),
              problem == StartupProblem::RendererFailed ? "Nomvel needs to restart" : "Nomvel couldn't start");
    const auto with_folder = startup_failure_dialog(problem, "boom", "/logs");
    const auto without = startup_failure_dialog(problem, "boom", std::nullopt);
    // Just these two problems offer the log. The button and the paragraph with the folder must
    // appear together, and without a known folder neither appears.
    const bool shows_log = problem == StartupProblem::DamagedProfile || problem == StartupProblem::Other;
    EXPECT_EQ(with_folder.ok_cancel_labels.has_value(), shows_log) << value;
    EXPECT_FALSE(without.ok_cancel_labels) << value;
    EXPECT_EQ(with_folder.message.ends_with("\n\nA log of what happened is kept in:\n/logs"), shows_log) << value;
    EXPECT_EQ(without.message.find("A log of what happened"), std::string::npos) << value;
  }
  // The first label replaces OK and the second Cancel, so a plain OK answer to this dialog means
  // that the log folder was chosen.
  EXPECT_EQ(startup_failure_dialog(StartupProblem::Other, "boom", "/logs").ok_cancel_labels,
            (std::pair<std::string, std::string>{"Show log folder", "Close"}));
  EXPECT_EQ(startup_failure_message(StartupProblem::Other, "boom", std::nullopt),
            "Something went wrong while starting Nomvel. Try opening it again.\n\nDetails: boom");
}

TEST(StartupFailureText, TheBlockingDialogOpensTheLogFolderOnlyWhenChosen) {
  struct BlockingCase {
    StartupProblem problem;
    bool folder_known;
    DialogAnswer answer;
    int opened;
  };
  // Both forms of the answer open the folder: a plain OK and the custom answer with the button's
  // label. An OK opens nothing when no folder is known or when the problem does not offer the log.
  const BlockingCase cases[] = {
      {StartupProblem::Other, true, {DialogAnswer::Kind::Ok, {}}, 1},
      {StartupProblem::Other, true, {DialogAnswer::Kind::Custom, "Show log folder"}, 1},
      {StartupProblem::Other, true, {DialogAnswer::Kind::Cancel, {}}, 0},
      {StartupProblem::Other, false, {DialogAnswer::Kind::Ok, {}}, 0},
      {StartupProblem::WebViewOverride, true, {DialogAnswer::Kind::Ok, {}}, 0},
  };
  for (const auto& c : cases) {
    // A new platform for each row, so the count of opened folders starts at 0.
    RecordingPlatform platform;
    if (c.folder_known) platform.log_folder = "/logs";
    show_blocking_startup_failure_dialog(c.problem, "d", [&](const MessageDialog&) { return c.answer; }, platform);
    EXPECT_EQ(platform.log_folder_opened, c.opened);
  }
}

// Builds the host with a dialog service that the test keeps, so that it can answer a shown dialog
// later and from a thread of its choice. The override replaces the base class's SetUp completely
// and therefore has to manage the platform and the coordinator again.
struct HostDialog : SecondLaunch {
  std::shared_ptr<host::RecordingDialogService> dialogs = std::make_shared<host::RecordingDialogService>();
  // Remembers whether a failure dialog is showing or closed, and is passed to each report so that
  // a second failure sees the first one.
  StartupDialogState state;
  void SetUp() override {
    host::Builder builder;
    builder.manage<DesktopPlatform>(platform).manage(coordinator);
    auto built = builder.build(host::BuildContext{loop, nullptr, dialogs, "app.nomvel", std::nullopt, {}, {}});
    ASSERT_TRUE(built);
    app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
};

TEST_F(HostDialog, OnlyTheFirstFailureIsShownAndClosingItEndsTheProgram) {
  ::testing::internal::CaptureStderr();
  // The state links the two reports: both write their log line, but only the first one gets a
  // dialog.
  report_startup_failure_text(*app, "file is not a database", state);
  report_startup_failure_text(*app, "database is locked", state);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("startup: failed to initialize Nomvel: file is not a database\n"), std::string::npos);
  EXPECT_NE(log.find("startup: failed to initialize Nomvel: database is locked\n"), std::string::npos);
  ASSERT_EQ(dialogs->dialogs().size(), 1u);
  EXPECT_NE(dialogs->dialogs()[0].message.find("it may be damaged"), std::string::npos);
  EXPECT_EQ(state.value(), StartupDialogState::Showing);

  // Closed on the service's own thread: only the shutdown goes back to the loop.
  std::thread service([&] { dialogs->answer(0, DialogAnswer{DialogAnswer::Kind::Ok, {}}); });
  // Once the thread has ended, its answer is complete and its changes are visible here. The loop
  // has not turned yet, so the shutdown may not have been requested at this point.
  service.join();
  EXPECT_EQ(state.value(), StartupDialogState::Closed);
  EXPECT_FALSE(coordinator->shutdown_requested.load());
  loop.run_until_idle();
  EXPECT_TRUE(coordinator->shutdown_requested.load());
  EXPECT_TRUE(coordinator->unsuccessful.load());
  EXPECT_EQ(loop.pending_quit(), 1);
  EXPECT_EQ(platform->log_folder_opened, 0);  // no folder known: no "Show log folder" to choose

  // A failure after the dialog closed asks for the terminal shutdown at once, without a dialog.
  coordinator->shutdown_requested.store(false);
  show_startup_failure_dialog(*app, StartupProblem::Other, "late", state);
  EXPECT_TRUE(coordinator->shutdown_requested.load());
  EXPECT_EQ(dialogs->dialogs().size(), 1u);
}

// A plain OK of a dialog that offered no "Show log folder" opens nothing; the offered button does.
TEST_F(HostDialog, TheLogFolderOpensOnlyWhenItsButtonWasOfferedAndChosen) {
  platform->log_folder = "/logs";
  // The folder is known, but a profile in use does not offer the log. The OK below is then no more
  // than a confirmation.
  show_startup_failure_dialog(*app, StartupProblem::ProfileInUse, "database is locked", state);
  ASSERT_TRUE(dialogs->answer(0, DialogAnswer{DialogAnswer::Kind::Ok, {}}));
  EXPECT_EQ(platform->log_folder_opened, 0);

  // The first state has seen its dialog close, and with it a further failure would ask for the
  // shutdown without showing a dialog.
  StartupDialogState second;
  show_startup_failure_dialog(*app, StartupProblem::Other, "boom", second);
  ASSERT_EQ(dialogs->dialogs().size(), 2u);
  EXPECT_TRUE(dialogs->dialogs()[1].ok_cancel_labels);
  // The service counts its dialogs from 0, so 1 is the dialog of the second failure.
  ASSERT_TRUE(dialogs->answer(1, DialogAnswer{DialogAnswer::Kind::Ok, {}}));
  EXPECT_EQ(platform->log_folder_opened, 1);
}

TEST_F(HostDialog, ASetUpFailureIsLoggedShownAndTheHostToldOfSuccess) {
  struct SetUpCase {
    SetUpError error;
    StartupProblem shown_as;
  };
  // A plain text goes through the classifier, which reads this one as an unavailable data folder.
  // A failure that already names its problem keeps it, whatever its detail says.
  const SetUpCase cases[] = {
      {SetUpError(std::string("unable to open database file")), StartupProblem::DataFolderUnavailable},
      {SetUpError(StartupFailure{StartupProblem::RendererFailed, "renderer gone"}), StartupProblem::RendererFailed},
  };
  for (const auto& c : cases) {
    // Each row gets its own state and dialog service, otherwise the first row's dialog would
    // suppress the second.
    StartupDialogState fresh;
    auto service = std::make_shared<host::RecordingDialogService>();
    host::Builder builder;
    builder.manage<DesktopPlatform>(platform);
    auto built = builder.build(host::BuildContext{loop, nullptr, service, "app.nomvel", std::nullopt, {}, {}});
    ASSERT_TRUE(built);
    auto& here = *std::get<std::unique_ptr<host::Application>>(*built);
    ::testing::internal::CaptureStderr();
    const auto answered = run_set_up_hook(
        here, [&](host::Application&, const SetUpInputs&) -> std::expected<void, SetUpError> {
          return std::unexpected(c.error);
        },
        SetUpInputs{}, fresh);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The hook answers with success although set-up failed; the person learns of the failure
    // through the log line and the dialog.
    EXPECT_TRUE(answered);
    EXPECT_NE(log.find("startup: failed to initialize Nomvel: "), std::string::npos);
    ASSERT_EQ(service->dialogs().size(), 1u);
    EXPECT_EQ(service->dialogs()[0].title, startup_failure_title(c.shown_as));
    // The expected message is built from the raw text or from the failure's detail, depending on
    // which of the two the error holds.
    EXPECT_EQ(service->dialogs()[0].message, startup_failure_message(c.shown_as, std::holds_alternative<std::string>(c.error)
                                                                                ? std::get<std::string>(c.error)
                                                                                : std::get<StartupFailure>(c.error).detail,
                                                                      std::nullopt));
  }
}

// ---- Exits ---------------------------------------------------------------------------------------------------------

// The core's threads are not joined before the application goes: a shell that stopped late reports its end while
// the program is already past its loop, and so may the engine's threads report a terminal failure. Each report
// reaches the application while it runs and, once start-up returned (and the application with it), finds it
// withdrawn instead of the freed one.
TEST_F(StartupFixture, TheShellsEndReportReachesTheApplicationOnlyWhileItIsThere) {
  // Reports from a thread of its own, as the core would. The thread is joined before the captured
  // text is read, so the log is complete.
  const auto report_from_core_thread = [](TerminalLifecycle& lifecycle) {
    ::testing::internal::CaptureStderr();
    std::thread([&lifecycle] { lifecycle.shell_ended(app::kShellEndedUnexpectedly); }).join();
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string reported = std::string(kTerminalShellFailure) + terminal_failure_text(app::kShellEndedUnexpectedly);
  // Atomic, since the arming is called from the threads that report as well as by the program
  // itself.
  std::atomic<int> armings{0};
  std::shared_ptr<TerminalLifecycle> running;
  // Made while the application still exists but first used after start-up has returned, like a
  // shell that stops late.
  std::shared_ptr<TerminalLifecycle> late;
  engine::EngineFailureCallback engine_failure;
  std::string log_while_running;
  seams.set_up_application = [&](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
    // Counts an arming and answers true each time, without a real watchdog that could end the test
    // process.
    app.state().manage(std::make_shared<HardExitArming>(HardExitArming{[&armings] { return ++armings > 0; }}));
    running = std::make_shared<TerminalLifecycle>(app, seams.blocking_dialog);
    late = std::make_shared<TerminalLifecycle>(app, seams.blocking_dialog);
    engine_failure = engine_failure_callback(app);
    // Posted, so the first report arrives while the loop runs and the application is certainly
    // there.
    app.post_to_main_thread([&] { log_while_running = report_from_core_thread(*running); });
    return {};
  };
  // While it runs the report begins the terminal shutdown, which ends unsuccessfully.
  EXPECT_EQ(run_startup(seams), (StartupExit{1, false}));
  EXPECT_NE(log_while_running.find(reported), std::string::npos) << log_while_running;
  // The shutdown may arm more than once during the run, so the count is taken as a base and each
  // late report must add exactly one to it.
  const int armed_while_running = armings.load();
  EXPECT_GE(armed_while_running, 1);
  // Afterwards the watchdog the callback holds is still armed and the cause written down.
  const std::string log_after = report_from_core_thread(*late);
  EXPECT_NE(log_after.find(reported), std::string::npos) << log_after;
  EXPECT_EQ(armings.load(), armed_while_running + 1);
  ::testing::internal::CaptureStderr();
  // The engine's callback was also made during set-up and must behave in the same way after the
  // application has ended.
  std::thread([&engine_failure] { engine_failure("a browser ended"); }).join();
  const std::string engine_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(engine_log.find(std::string(kTerminalEngineFailure) + "a browser ended"), std::string::npos) << engine_log;
  EXPECT_EQ(armings.load(), armed_while_running + 2);
}

TEST_F(StartupFixture, ExitCodesOfTheLoopAndTheHost) {
  // A clean exit request: 0. A terminal shutdown: 1.
  exit_from_set_up(0);
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  seams.set_up_application = [](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
    app.post_to_main_thread([&app] { request_terminal_shutdown(app); });
    return {};
  };
  // Each further run needs a new loop, because the host closed the one before it when it returned.
  next_loop();
  EXPECT_EQ(run_startup(seams), (StartupExit{1, false}));
  // The person's quit before the shell exists is a terminal shutdown, whatever failure comes before or after it while
  // the loop still runs (the quit with a shell is the shutdown coordinator's own test).
  struct QuitCase {
    bool failure_before;
    bool failure_after;
    int code;
  };
  // The rows put a terminal shutdown before the quit, after it or nowhere. The code has to be 1
  // each time, so the order of the requests does not matter.
  static constexpr QuitCase kQuits[] = {{false, false, 1}, {true, false, 1}, {false, true, 1}};
  for (const auto& c : kQuits) {
    // The row is copied into the hook and again into the posted work, so neither depends on the
    // loop variable.
    seams.set_up_application = [c](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
      app.post_to_main_thread([&app, c] {
        if (c.failure_before) request_terminal_shutdown(app);
        request_quit(app);
        request_quit(app);  // a second close of the window changes nothing
        if (c.failure_after) request_terminal_shutdown(app);
      });
      return {};
    };
    next_loop();
    EXPECT_EQ(run_startup(seams), (StartupExit{c.code, false})) << c.failure_before << c.failure_after;
  }
  // A loop that returns without an exit being asked for: 1.
  platform::UiLoop& idle = next_loop();
  seams.set_up_application = [&idle](host::Application&, const SetUpInputs&) -> std::expected<void, SetUpError> {
    // The loop itself quits with 0, and the run still ends with 1: the loop's own code does not
    // count as a requested exit.
    idle.post_quit(0);
    return {};
  };
  EXPECT_EQ(run_startup(seams), (StartupExit{1, false}));
  next_loop();

  // A host that cannot be built: logged, shown blocking, 1.
  fs::create_directories(root / "open" / "app.nomvel");
  ::chmod((root / "open" / "app.nomvel").c_str(), 0755);
  // The program's folder under this runtime folder already exists and is open to other users. The
  // single-instance step refuses it, and so the host cannot be built.
  seams.runtime_folder = (root / "open").string();
  bool built = false;
  seams.on_built = [&](host::Application&) { built = true; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_startup(seams), (StartupExit{1, false}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(built);
  EXPECT_NE(log.find("startup: failed to build Nomvel: single instance: "), std::string::npos);
  // The list has collected since the start of the test, so this also shows that none of the runs
  // above opened a blocking dialog.
  ASSERT_EQ(blocking.size(), 1u);
  EXPECT_NE(blocking[0].message.find("Details: single instance: "), std::string::npos);
}

TEST_F(StartupFixture, TheExitWaitsForThePrivilegedBrowsersWithinTwoSeconds) {
  // The browsers are ended as the exit is let through, once, with the loop still serving; unproven, the exit is 1.
  struct BrowserCase {
    int requested;
    bool gone;
    int code;
  };
  // A requested 0 stays 0 only if the browsers are proven to have ended, and becomes 1 otherwise.
  // A requested 1 is not improved by browsers that ended in time.
  static constexpr BrowserCase kCases[] = {{0, true, 0}, {0, false, 1}, {1, true, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.requested) + (c.gone ? " gone" : " lingering"));
    std::vector<platform::Clock::time_point> deadlines;
    bool posted_ran = false;
    seams.finish_privileged_browsers = [&](host::Application& app, platform::Clock::time_point deadline) {
      // Noted on each call, so a second ending of the browsers would show as a second deadline.
      deadlines.push_back(deadline);
      // The loop still serves while the browsers end: a post made now runs before the wait gives its answer.
      EXPECT_TRUE(app.post_to_main_thread([&posted_ran] { posted_ran = true; }));
      (void)app.loop().run_until([&posted_ran] { return posted_ran; }, deadline);
      return c.gone;
    };
    // The manual clock moves only when it is told to, so the difference to the deadline can be
    // compared exactly with the allowed wait.
    const platform::Clock::time_point asked_at = clock.now();
    seams.set_up_application = [&c](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
      app.post_to_main_thread([&app, &c] {
        // The coordinator's own request, twice: the second does not end them again.
        app.state().try_state<ShutdownCoordinator>()->exit_code.store(c.requested);
        // The same code is asked for twice within one piece of posted work, so the second request
        // arrives before the loop can act on anything else.
        app.request_exit(c.requested);
        app.request_exit(c.requested);
      });
      return {};
    };
    next_loop();
    EXPECT_EQ(run_startup(seams), (StartupExit{c.code, false}));
    ASSERT_EQ(deadlines.size(), 1u);
    EXPECT_EQ(deadlines[0] - asked_at, kPrivilegedBrowserExitWait);
    EXPECT_TRUE(posted_ran);
  }
}

TEST_F(StartupFixture, AMenuItemIsAUiCommandForTheWindowThatHostsThePanel) {
  std::vector<std::pair<std::uint64_t, std::string>> dispatched;
  std::optional<ipc::OperationAdmission> without, with;
  seams.set_up_application = [&](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
    // Asked before the dispatcher is managed and then again afterwards, which gives both answers
    // in a single run.
    without = dispatch_menu_event(app, "tab.new");
    app.state().manage(std::make_shared<UiCommandDispatch>(UiCommandDispatch{
        [&dispatched](host::Application&, std::uint64_t window, std::string_view id) {
          dispatched.emplace_back(window, std::string(id));
          return ipc::OperationAdmission{std::nullopt, true};
        }}));
    with = dispatch_menu_event(app, "settings.about");
    app.post_to_main_thread([&app] { exit_on_main_thread(app, 0); });
    return {};
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Before the native dispatch exists the item is refused and logged.
  EXPECT_EQ(without, ipc::OperationAdmission{});
  EXPECT_NE(log.find("chrome: the menu command tab.new has no dispatcher yet"), std::string::npos) << log;
  // The platform's panel host is window 7.
  EXPECT_EQ(with, (ipc::OperationAdmission{std::nullopt, true}));
  // Holds only the second command, so the refused first one was not kept and delivered later.
  EXPECT_EQ(dispatched, (std::vector<std::pair<std::uint64_t, std::string>>{{7, "settings.about"}}));
}

// The later launch of the test below, run as a process of its own (this binary again, on this case alone).
constexpr const char* kLaterLaunchFolder = "NOMVEL_TEST_LATER_LAUNCH_RUNTIME";

TEST(StartupLaterLaunch, ProcessBody) {
  const char* runtime = std::getenv(kLaterLaunchFolder);
  // An ordinary test run has no such variable and skips the case; only the child process started
  // by the next test sets it.
  if (runtime == nullptr) GTEST_SKIP() << "run by ALaterLaunchHandsOverAndEndsSuccessfully";
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  StartupSeams later;
  later.arguments = {"/usr/bin/nomvel", "https://example.org/"};
  later.working_folder = "/";
  later.environment = [](std::string_view name) -> std::optional<std::string> {
    // Both variables are offered. The test that starts this process expects the startup ID to be
    // the one handed over, not the activation token.
    if (name == "DESKTOP_STARTUP_ID") return "launcher-9_TIME31337";
    if (name == "XDG_ACTIVATION_TOKEN") return "token-of-another-kind";
    return std::nullopt;
  };
  later.build_host_context = test_context;
  later.platform = std::make_shared<RecordingPlatform>();
  later.query_runtime_version = [] { return std::expected<std::string, std::string>("157.0.4341.42"); };
  later.loop = &loop;
  later.dialogs = std::make_shared<host::RecordingDialogService>();
  // The folder of the running program, which is how this process finds the instance to hand over
  // to.
  later.runtime_folder = runtime;
  later.async_runtime = false;
  const auto exit = run_startup(later);
  // The result goes to the parent as the exit status: 0 only for a hand-over that ended plainly
  // with success. Ending at once also skips the test framework's own result, which would otherwise
  // decide the status.
  std::_Exit(exit == StartupExit{0, true} ? 0 : 1);
}

TEST_F(StartupFixture, ALaterLaunchHandsOverAndEndsSuccessfully) {
  seams.set_up_application = [&](host::Application& app, const SetUpInputs&) -> std::expected<void, SetUpError> {
    // A later launch of the same user, from another process.
    const std::string runtime = *seams.runtime_folder;
    // The child replaces itself with a new run of this binary right after the fork, so the later
    // launch starts with a clean memory image. The variable is set in the child only and does not
    // reach the parent's environment.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kLaterLaunchFolder, runtime.c_str(), 1);
      // The filter limits the new run to the one case that plays the later launch.
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=StartupLaterLaunch.ProcessBody", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    int status = 0;
    // Waits inside set-up until the child has ended, so the launch must be able to finish although
    // the parent's loop is not being served.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What it handed over waits at the socket until the loop takes it.
    app.take_second_launches();
    app.post_to_main_thread([&app] { exit_on_main_thread(app, 0); });
    return {};
  };
  EXPECT_EQ(run_startup(seams), (StartupExit{0, false}));
  // Before the core runs, the arguments wait in the process's pending list.
  const auto pending = process_pending_launch_urls().drain();
  EXPECT_EQ(pending, std::vector<std::string>{"https://example.org/"});
  // Its startup ID came with it: the raise carries the launcher's time, and the launch is told done.
  EXPECT_EQ(platform->launch_calls, (std::vector<std::string>{"raise 31337", "complete launcher-9_TIME31337"}));
}

TEST(StartupExitDeathTest, AFailingHostContextBuilderExitsWith101) {
  // In this style the test binary is started again for the child, which avoids a fork of a process
  // in which earlier tests may have left worker threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StartupSeams seams;
        seams.async_runtime = false;
        seams.build_host_context = []() -> HostContext { throw std::runtime_error("broken build"); };
        const auto exit = run_startup(seams);
        if (exit.plain) std::_Exit(exit.code);
        exit_process(exit.code);
      },
      ::testing::ExitedWithCode(101), "startup: the generated host context failed during creation");
}

}  // namespace startup_test
}  // namespace nomvel::desktop
