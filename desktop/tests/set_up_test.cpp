/*
 * Runs set_up_application against recorded services and checks the order of its steps, the text of
 * each scripted failure and who owns the store, the engine and the blocker afterwards.
 * SetUpFixture builds an application over a manual loop, RecordingServices logs named steps and
 * can fail or interrupt them, and RecordingDispatch notes what reaches the shell's thread.
 * Components wait in start-up owners until a late step hands them to the shell. A test that runs
 * set-up more than once must call TearDown, renew the coordinator and call SetUp in between. Later
 * tests put the real engine build behind the engine step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/engine_installation.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/privileged_runtime.hpp"
#include "nomvel/desktop/renderer_recovery.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/vault/password_service.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace nomvel::desktop {
namespace set_up_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell's own dispatch is not this component's: this one records the kinds and the launch arguments it is
// handed and acknowledges the orderly shutdown, as the shell's thread expects.
class RecordingDispatch final : public app::ShellDispatch {
 public:
  void begin(app::ShellState&) override {}
  void handle_shell_message(app::ShellState& state, app::ShellMessage message) override {
    // This runs on the shell's thread while the test reads the same vectors from its own, so both
    // sides take the mutex.
    std::lock_guard lock(mutex);
    kinds.push_back(message.kind());
    // A message that wraps launch addresses is recorded twice, first under its outer kind and then
    // under the inner one. The window number is read from the envelope and the list from the
    // message inside it.
    if (const app::ShellMessage* inner = message.envelope_inner();
        inner != nullptr && inner->kind() == kShellOpenLaunchAddresses) {
      kinds.push_back(inner->kind());
      launch_windows.push_back(message.word(kLaunchWindowAt));
      if (auto* list = inner->attached<std::vector<std::string>>(kLaunchListAt)) launch_lists.push_back(*list);
    }
    if (message.kind() == kShellWindowSize) {
      // Width and height travel as the bit pattern of a double in an integer word; bit_cast
      // restores them, while a numeric conversion would give a wrong size.
      sizes.emplace_back(std::bit_cast<double>(message.word(kWindowWidthAt)),
                         std::bit_cast<double>(message.word(kWindowHeightAt)));
    }
    if (message.kind() == kShellWindowFocus) focus.push_back(message.byte(kWindowFocusAt) != 0);
    // Detaching takes the reply sender out of the message, and the byte sent through it answers
    // the shutdown request that TearDown makes and waits for.
    if (message.kind() == app::kShellShutdown) {
      state.phase = 0;
      message.detach<base::ReplySender<std::uint8_t>>(24)->send(1);
    }
    // Wakes await after each message, whatever its kind; the waiter counts again and goes back to
    // sleep if its own kind has not come often enough.
    seen.notify_all();
  }
  // The clean-up questions are answered with true at once, so ending the shell does not wait for
  // work that does not exist here.
  bool stop_agent_contexts(app::ShellState&, platform::Clock::time_point) override { return true; }
  bool stop_content_policy_compiler(app::ShellState&, platform::Clock::time_point) override { return true; }
  bool clean_up_native_engine(app::ShellState&, platform::Clock::time_point) override { return true; }

  // Waits for the shell to have handled `count` messages of `kind`.
  bool await(std::uint8_t kind, std::size_t count = 1) {
    // Messages that arrived before the call count too. After ten seconds without enough of them
    // the answer is false, so a lost message fails the test instead of hanging it.
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, 10s, [&] { return std::ranges::count(kinds, kind) >= static_cast<long>(count); });
  }

  std::mutex mutex;
  std::condition_variable seen;
  std::vector<std::uint8_t> kinds;
  std::vector<std::vector<std::string>> launch_lists;
  std::vector<std::uint64_t> launch_windows;
  std::vector<std::pair<double, double>> sizes;
  std::vector<bool> focus;
};

// Every service set-up calls, recorded in order; a step named in `failures` fails with that text, a hook named in
// `hooks` runs when its step is reached (to change the world behind set-up's back).
class RecordingServices final : public SetUpServices {
 public:
  RecordingServices(fs::path folder, std::shared_ptr<std::atomic<std::uint8_t>> progress)
      : folder_(std::move(folder)), progress_(std::move(progress)) {
    // The recorded engine writes into the same list as the steps, which lets a test see between
    // which steps a caption-bar call fell.
    engine->caption_bar = [this](std::uint8_t request) {
      calls.push_back("engine caption bar " + std::to_string(request));
    };
  }

  // The order matters: the name is logged first, then the hook runs, and only then is a failure
  // answered. A failing step therefore still shows in calls, and a step can have both a hook and a
  // failure.
  std::expected<void, std::string> step(const std::string& name) {
    calls.push_back(name);
    if (const auto hook = hooks.find(name); hook != hooks.end()) hook->second();
    if (const auto failure = failures.find(name); failure != failures.end()) return std::unexpected(failure->second);
    return {};
  }

  std::expected<void, std::string> prepare_hard_exit_watchdog() override { return step("hard-exit watchdog"); }
  void register_session_end_save(std::string_view reason, std::chrono::seconds budget) override {
    (void)step("session-end save");
    session_reason = std::string(reason);
    session_budget = budget;
  }
  // Here and in the other methods that discard the result, an entry in failures has no effect on
  // set-up, but the step is still logged and its hook still runs.
  void mount_event_registry() override { (void)step("event registry"); }
  // Only composes the path. The folder does not exist yet, so a test that finds it afterwards
  // knows that set-up created it.
  std::expected<std::string, std::string> resolve_data_folder(std::string_view identifier) override {
    resolved_identifier = std::string(identifier);
    if (auto done = step("data folder"); !done) return std::unexpected(done.error());
    return (folder_ / identifier).string();
  }
  bool updater_usable() override { return usable_updater; }
  // The path is part of the logged name, so a test can check the step and its argument with one
  // comparison.
  void clean_pending_update(const std::string& path) override { (void)step("pending update " + path); }
  void hand_data_folder(const std::string&) override { (void)step("data folder handed"); }
  std::expected<std::shared_ptr<SqliteStore>, std::string> open_store(const std::string&) override {
    if (auto done = step("store"); !done) return std::unexpected(done.error());
    return store;
  }
  // Set-up treats this cell as global to the process. Here it belongs to the services object, so
  // each new RecordingServices starts with an unset one and repeated runs do not collide.
  SingleAssignment<SqliteStore>& process_store() override { return global_store; }
  void prepare_settings(const SqliteStore&, bool start_update_check) override {
    (void)step(start_update_check ? "settings with update check" : "settings");
  }
  std::expected<PrivilegedGeneration, std::string> open_privileged_generation(const std::string& folder) override {
    if (auto done = step("privileged generation"); !done) return std::unexpected(done.error());
    return PrivilegedGeneration{folder + "/main", folder + "/panel", retained_generation};
  }
  bool onboarding_pending() override { return onboarding; }
  std::expected<void, std::string> configure_main_window(const WindowDefinition& definition,
                                                         const std::string& user_data,
                                                         std::string_view first_url) override {
    configured_label = definition.label;
    configured_user_data = user_data;
    configured_first_url = std::string(first_url);
    return step("configure main window");
  }
  std::expected<void, std::string> build_main_window(const ReadinessGate& gate) override {
    // Copied at this moment because the progress byte is shared and may have changed by the time
    // the test looks at it.
    progress_at_build = progress_->load();
    built_gate = gate;
    return step("build main window");
  }
  std::expected<void, std::string> make_main_window_fixed() override { return step("main window fixed"); }
  std::expected<void, std::string> start_ui_startup_watchdog(const ReadinessGate&) override {
    return step("ui watchdog");
  }
  std::expected<std::uint64_t, std::string> main_window_handle() override {
    if (auto done = step("window handle"); !done) return std::unexpected(done.error());
    return 0x400001;
  }
  std::expected<void, std::string> create_caption_bar(std::function<void(std::uint8_t)> request) override {
    // Kept so that a test can play a caption-bar press itself, both before the engine is installed
    // and after set-up has finished.
    caption_request = std::move(request);
    return step("caption bar");
  }
  std::expected<InstalledEngine, std::string> install_engine(EngineInstallation given) override {
    // Stored before the step runs, so that a hook on "engine installed" can already reach the
    // callback slot in it. When engine_builder is set the record is moved on into the real build,
    // and its content should not be read from here afterwards.
    installation = std::move(given);
    // A caption-bar request before the engine sits in its slot is only remembered.
    if (caption_before_engine && caption_request) caption_request(7);
    if (auto done = step("engine installed"); !done) return std::unexpected(done.error());
    if (engine_builder) return engine_builder(std::move(installation));
    return InstalledEngine{engine, report_kind, report_outcome};
  }
  // Steps that answer a bool lose the scripted text, which is why their rows in the failure table
  // expect a text that set-up supplies itself.
  bool init_download_service(const WebviewEngine&) override { return step("download service").has_value(); }
  Keymap build_keymap() override {
    (void)step("keymap");
    return keymap;
  }
  void install_menu_event_handler(const Keymap&) override { (void)step("menu handler"); }
  void hand_app_handle_to_engine(const WebviewEngine&) override { (void)step("app handle to engine"); }
  void hand_keymap_the_engine(const WebviewEngine&) override { (void)step("keymap to engine"); }
  std::shared_ptr<app::ShellEventSink> make_shell_event_sink(std::shared_ptr<PendingOperationLedger> given) override {
    (void)step("shell event sink");
    ledger = std::move(given);
    return events;
  }
  std::shared_ptr<app::DesktopHostPort> make_desktop_host_port() override {
    (void)step("desktop host port");
    return desktop_host;
  }
  std::expected<std::shared_ptr<ManagedBlocker>, std::string> start_content_policy(const std::string&,
                                                                                   const WebviewEngine&) override {
    if (auto done = step("content policy"); !done) return std::unexpected(done.error());
    return blocker;
  }
  void install_network_consent_gate(const ManagedBlocker&) override { (void)step("consent gate"); }
  std::shared_ptr<app::LifecycleCallback> make_lifecycle_callback() override {
    (void)step("lifecycle callback");
    return lifecycle;
  }
  std::expected<app::ShellActorHandle, app::SpawnFailure> start_app_workers(app::CompositionPorts given) override {
    if (auto done = step("app workers"); !done) {
      // The scripted failure carries the flag that says whether the helper workers were cleaned
      // up; set-up logs an extra line when it is false.
      return std::unexpected(app::SpawnFailure{{app::AppWorkerStartError::Variant::Timer, 11, done.error()},
                                               worker_cleanup_proven});
    }
    // The plain addresses are taken before the ports are moved into the core, in the order the
    // main test compares them.
    handed = {given.engine.get(), given.store.get(), given.content_policy.get(), given.lifecycle.get(),
              given.desktop_host.get(), given.events.get()};
    // The core really starts, with a shell thread whose messages end in the recording dispatch.
    // That is why TearDown has to end the shell.
    app::AppWorkerRuntime runtime;
    runtime.shell = app::make_shell_thread_body(dispatch);
    return app::start_app_workers(std::move(given), std::move(runtime));
  }
  // Records the components and ends nothing. It bypasses step, so it can be neither failed nor
  // hooked.
  void begin_terminal_shutdown(StartupComponents components) override {
    calls.push_back("terminal shutdown");
    shutdowns.push_back(std::move(components));
  }
  bool install_work_product(const WebviewEngine&, const SqliteStore&) override {
    return step("work product").has_value();
  }
  std::expected<void, std::string> start_page_assistant(const WebviewEngine&, const SqliteStore&) override {
    return step("page assistant");
  }
  bool install_tab_window_host() override { return step("tab window host").has_value(); }
  void hand_favicon_prober() override { (void)step("favicon prober"); }
  void manage_web_extensions(const std::string&) override { (void)step("web extensions"); }
  EngineIngressCell& engine_ingress() override { return ingress; }
  bool admit_shell(ShutdownCoordinator& coordinator, const app::ShellActorHandle& shell) override {
    // A hook of this step runs once the coordinator has answered, as a shutdown racing the admission would.
    const bool admitted = admit_shell_actor(coordinator, shell);
    (void)step("admission");
    return admitted;
  }
  WindowState main_window_state() override {
    (void)step("window state");
    return window;
  }
  void register_window_event_handler() override { (void)step("window events"); }
  void install_system_activity_watch(const app::ShellActorHandle&) override { (void)step("system activity watch"); }
  void create_panel_owner(const std::string& url, const std::string&) override {
    (void)step("panel owner");
    panel_url = url;
  }
  void register_launcher_trigger(std::string_view shortcut) override {
    (void)step("launcher");
    launcher_shortcut = std::string(shortcut);
  }
  void finishing_touches() override { (void)step("finishing touches"); }
  std::optional<std::string> read_appearance() override { return appearance; }
  void apply_theme(std::string_view text) override {
    (void)step("theme");
    applied_theme = std::string(text);
  }
  std::expected<void, std::string> navigate_main_window(const std::string& url) override {
    // Noted before the step is asked, so a refused navigation still leaves its address here.
    navigated = url;
    return step("navigate");
  }

  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
  std::map<std::string, std::function<void()>> hooks;
  bool usable_updater = false;
  bool retained_generation = false;
  bool onboarding = false;
  bool caption_before_engine = false;
  bool worker_cleanup_proven = true;
  std::uint8_t report_kind = 0;
  std::uint8_t report_outcome = kNoEngineReport;
  Keymap keymap;
  std::optional<std::string> appearance;
  WindowState window{std::pair{2400.0, 1600.0}, 2.0, true};

  std::shared_ptr<RecordingDispatch> dispatch = std::make_shared<RecordingDispatch>();
  // The ports of the store and the engine are real but plain objects, so tests can recognise them
  // by address after they have been handed on.
  std::shared_ptr<SqliteStore> store = std::make_shared<SqliteStore>(SqliteStore{std::make_shared<app::AppStorePort>()});
  std::shared_ptr<WebviewEngine> engine = [] {
    auto made = std::make_shared<WebviewEngine>();
    made->port = std::make_shared<app::EnginePort>();
    return made;
  }();
  std::shared_ptr<ManagedBlocker> blocker =
      std::make_shared<ManagedBlocker>(ManagedBlocker{std::make_shared<AllowAllContentPolicy>()});
  std::shared_ptr<app::ShellEventSink> events = std::make_shared<app::ShellEventSink>();
  std::shared_ptr<app::DesktopHostPort> desktop_host = std::make_shared<app::DesktopHostPort>();
  std::shared_ptr<app::LifecycleCallback> lifecycle = std::make_shared<app::LifecycleCallback>();
  SingleAssignment<SqliteStore> global_store;
  EngineIngressCell ingress;

  std::string resolved_identifier, session_reason, configured_label, configured_user_data, configured_first_url;
  std::chrono::seconds session_budget{0};
  std::uint8_t progress_at_build = 0;
  std::optional<ReadinessGate> built_gate;
  std::function<void(std::uint8_t)> caption_request;
  EngineInstallation installation;
  // The engine's real build in place of the recorded engine.
  std::function<std::expected<InstalledEngine, std::string>(EngineInstallation)> engine_builder;
  std::shared_ptr<PendingOperationLedger> ledger;
  std::vector<const void*> handed;
  std::vector<StartupComponents> shutdowns;
  std::string panel_url, launcher_shortcut, applied_theme, navigated;

 private:
  fs::path folder_;
  std::shared_ptr<std::atomic<std::uint8_t>> progress_;
};

// The coordinator and the three owners are shared pointers that build also gives to the
// application. A test can therefore prepare them before a run, or change them from a hook during
// it, and set-up sees the change.
struct SetUpFixture : ::testing::Test {
  platform::ManualClock clock;
  // The loop refers to the clock, so the clock has to be declared before it.
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<StartupOwner<SqliteStore>> store_owner = std::make_shared<StartupOwner<SqliteStore>>();
  std::shared_ptr<StartupOwner<WebviewEngine>> engine_owner = std::make_shared<StartupOwner<WebviewEngine>>();
  std::shared_ptr<StartupOwner<ManagedBlocker>> blocker_owner = std::make_shared<StartupOwner<ManagedBlocker>>();
  std::unique_ptr<host::Application> app;
  // The process id keeps test programs that run at the same time out of each other's folder.
  fs::path folder = fs::path(::testing::TempDir()) / ("set-up-" + std::to_string(::getpid()));
  SetUpInputs inputs;
  std::unique_ptr<RecordingServices> services;
  PendingLaunchUrls pending;
  std::vector<std::string> own_arguments{"/usr/bin/nomvel"};

  // Also called by tests between two runs. It clears the folder and renews the inputs and the
  // services, but not the coordinator or the owners, which the caller replaces where needed.
  // inputs and services share one progress byte.
  void SetUp() override {
    fs::remove_all(folder);
    inputs.context = std::make_shared<const HostContext>(generated_host_context(embedded_asset_table()));
    inputs.set_up_progress = std::make_shared<std::atomic<std::uint8_t>>(0);
    inputs.runtime_flags = 0x01;
    services = std::make_unique<RecordingServices>(folder, inputs.set_up_progress);
  }
  void TearDown() override {
    // The shell is asked to end and joined before its dispatch goes.
    if (app) {
      // AppServices is present only if set-up got as far as managing it; a run that failed earlier
      // has no shell to end from here.
      if (const auto held = app->state().try_state<AppServices>()) {
        (void)app::await_shell_shutdown(app::request_shell_shutdown(held->shell));
      }
    }
    // The application goes before the folder it worked in. A second call finds no application and
    // merely removes the folder again, so tests may call TearDown themselves.
    app.reset();
    fs::remove_all(folder);
  }
  void build(bool with_coordinator = true) {
    host::Builder builder;
    // Left out for one row of the failure table, where set-up has to notice that no coordinator is
    // managed.
    if (with_coordinator) builder.manage(coordinator);
    builder.manage(store_owner).manage(engine_owner).manage(blocker_owner);
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    ASSERT_TRUE(built);
    app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
  std::expected<void, SetUpError> run() {
    // Builds the application only if the test has not done so, which lets a test call build first
    // and manage more state before set-up looks for it.
    if (!app) build();
    return set_up_application(*app, inputs, *services, own_arguments, pending);
  }
  static std::string text_of(const std::expected<void, SetUpError>& result) {
    if (result) return "success";
    const auto* text = std::get_if<std::string>(&result.error());
    // The error is either a text or another kind of start-up failure. The latter is reduced to one
    // phrase, which makes a comparison with an expected text fail readably.
    return text ? *text : "a start-up failure";
  }
  std::string held() {
    const auto held = take_startup_components(*app);
    // One letter per component in the order store, engine, blocker, with a dash for an empty one:
    // "S-B" means that the engine is gone and the other two were still held.
    return std::string(held.store ? "S" : "-") + (held.engine ? "E" : "-") + (held.blocker ? "B" : "-");
  }
};

TEST_F(SetUpFixture, RunsItsStepsInOrderAndHandsTheSixPortsToTheCore) {
  ::testing::internal::CaptureStderr();
  const auto result = run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(text_of(result), "success");
  EXPECT_NE(log.find("nomvel 1.0.8 starting\n"), std::string::npos) << log;

  const std::vector<std::string> expected{
      "hard-exit watchdog", "session-end save", "event registry", "data folder", "data folder handed", "store",
      "settings", "privileged generation", "configure main window", "build main window", "ui watchdog",
      "window handle", "caption bar", "engine installed", "download service", "keymap", "menu handler",
      "app handle to engine", "keymap to engine", "shell event sink", "desktop host port", "content policy",
      "consent gate", "lifecycle callback", "app workers", "work product", "page assistant", "tab window host",
      "favicon prober", "web extensions", "admission", "window state", "window events", "system activity watch",
      "panel owner", "launcher", "finishing touches", "theme", "navigate"};
  // The whole list is compared, so an added, dropped or swapped step fails. "main window fixed" is
  // not in it because onboarding is off, and no "pending update" step because the updater is
  // unusable by default.
  EXPECT_EQ(services->calls, expected);
  EXPECT_EQ(services->session_reason, "Saving your browsing session");
  EXPECT_EQ(services->session_budget, 8s);
  EXPECT_EQ(services->resolved_identifier, "app.nomvel");
  const fs::path data = folder / "app.nomvel";
  ASSERT_TRUE(fs::is_directory(data));
  struct stat info{};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // Masked to the permission bits: the owner has full access to the data folder, group and others
  // have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Bit 0 of the progress was set before the main window was built; it starts on the blank page.
  EXPECT_EQ(services->progress_at_build & 1, 1);
  EXPECT_EQ(services->configured_label, "main");
  EXPECT_EQ(services->configured_user_data, (data / "main").string());
  EXPECT_EQ(services->configured_first_url, "about:blank");
  const auto gate = app->state().try_state<ReadinessGate>();
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->expected_document_url().href(), "http://nomvel-app.localhost/browser.html");
  EXPECT_FALSE(gate->onboarding_documents());
  EXPECT_TRUE(app->state().try_state<RendererRecoveryState>());
  EXPECT_EQ(app->state().try_state<MediaFolder>()->path, (data / "media").string());
  // The settings commands reach the process's store through the application's state.
  ASSERT_TRUE(services->process_store().get());
  // Compares addresses: the application's state must hold the very port of the process's store,
  // not a second one.
  EXPECT_EQ(app->state().try_state<app::AppStorePort>(), services->process_store().get()->port);
  EXPECT_EQ(app->state().try_state<WorkFramesFolder>()->path, (data / "work-frames").string());
  // Work's folders are screened against the home folder, and the program's own data is never one of them.
  const auto screening = app->state().try_state<WorkFolderScreening>();
  ASSERT_TRUE(screening);
  // The media folder lies inside the program's own data folder, so it has to be refused as a work
  // folder.
  EXPECT_EQ(screening->admit((data / "media").string()), ipc::WorkFolderAdmitV1{ipc::work_folder_admit::Refused{}});

  // The engine installation's records.
  EXPECT_EQ(services->installation.profile_root, (data / "web-content").string());
  EXPECT_EQ(services->installation.style_sheet, kScrollbarStyleSheet);
  EXPECT_EQ(services->installation.runtime_flags, 0x01);
  EXPECT_EQ(services->installation.ingress, &services->ingress);
  // The slot was handed over with the installation and must be filled with the installed engine by
  // the time set-up returns.
  EXPECT_EQ(services->installation.callback_slot->get(), services->engine);
  bool posted = false;
  // The posted task is accepted now but waits in the manual loop; it runs when the loop is drained
  // on the next line.
  EXPECT_TRUE(services->installation.post_to_main_thread([&posted] { posted = true; }));
  loop.run_until_idle();
  EXPECT_TRUE(posted);

  // The six ports in their order, and the ledger the shell event sink was built over is the managed one.
  const std::vector<const void*> ports{services->engine->port.get(), services->store->port.get(),
                                       services->blocker->service.get(), services->lifecycle.get(),
                                       services->desktop_host.get(), services->events.get()};
  EXPECT_EQ(services->handed, ports);
  EXPECT_EQ(services->ledger, app->state().try_state<PendingOperationLedger>());
  EXPECT_EQ(services->global_store.get(), services->store);

  // The shell owns the three components now: the owners are empty, the ingress holds the shell, the coordinator
  // admitted it, and the main window goes to its trusted document.
  EXPECT_EQ(held(), "---");
  ASSERT_NE(services->ingress.handle(), nullptr);
  // The ingress keeps a weak handle. It can be locked here because the shell is still running,
  // held by AppServices in the application's state.
  EXPECT_TRUE(services->ingress.handle()->lock());
  EXPECT_TRUE(coordinator->shell_admitted.load());
  ASSERT_TRUE(app->state().try_state<AppServices>());
  // The vault's thread runs on its own folder, and its command finds the service.
  EXPECT_TRUE(fs::is_directory(data / "passwords"));
  EXPECT_TRUE(app->state().try_state<vault::PasswordService>());
  EXPECT_EQ(services->panel_url, "http://nomvel-app.localhost/panel.html");
  EXPECT_EQ(services->navigated, "http://nomvel-app.localhost/browser.html");
  EXPECT_EQ(services->applied_theme, "system");

  // The shell takes the vault's port as its focus listener and the notes service, and hears the window's state;
  // nothing restores the session (no bootstrap message, kind 48 or 164).
  ASSERT_TRUE(services->dispatch->await(kShellWindowFocus));
  std::lock_guard lock(services->dispatch->mutex);
  // Exact equality also shows that nothing else was sent: without launch arguments there is no
  // launch message either.
  EXPECT_EQ(services->dispatch->kinds,
            (std::vector<std::uint8_t>{app::shell_kind::kFocusListener, app::shell_kind::kStartNotesService,
                                       kShellWindowSize, kShellWindowFocus}));
}

// One row per failing step: the text set-up answers and which components the start-up owners still hold for the
// shutdown path ("S" store, "E" engine, "B" content-policy service).
struct FailureRow {
  std::string step;  // the service step that fails, or a preparation of the world named below
  std::string text;
  std::string held;
};

TEST_F(SetUpFixture, EachFailingStepAnswersItsTextAndLeavesTheOwnersToTheShutdownPath) {
  // The rows follow set-up's own order, so the last column shows ownership grow from "---" over
  // "S--" and "SE-" to "SEB" and drop back to "---" when the shell has taken over. "blocker owner
  // armed" departs from this because there the terminal shutdown has already collected the
  // components.
  const std::vector<FailureRow> rows{
      {"no coordinator", "shutdown coordinator state is unavailable", "---"},
      {"hard-exit watchdog", "could not start thread nomvel-hard-exit", "---"},
      {"data folder", "no roaming application-data folder", "---"},
      {"folder is a file", "Not a directory (os error 20)", "---"},
      {"store", "storage: the stores could not be opened", "---"},
      {"store owner armed", "startup storage cleanup owner is already armed", "S--"},
      {"global store set", "process-global application store is already installed", "S--"},
      {"privileged generation", "privileged runtime generation is in use", "S--"},
      {"no window", "main window configuration is missing", "S--"},
      {"configure main window", "builder refused", "S--"},
      {"build main window", "the window could not be built", "S--"},
      {"ui watchdog", "could not start UI startup watchdog: Resource temporarily unavailable", "S--"},
      {"window handle", "no native handle", "S--"},
      {"caption bar", "caption bar refused", "S--"},
      {"engine installed", "engine host refused", "S--"},
      {"download service", "download service initialization was not admitted", "S--"},
      {"engine owner armed", "startup engine cleanup owner is already armed", "SE-"},
      {"slot set", "runtime engine callback slot already set", "SE-"},
      {"content policy", "failed to start managed content-policy service: filter assets missing", "SE-"},
      {"blocker owner armed", "startup blocker cleanup owner is already armed", "---"},
      {"app workers", "could not start shell timer: Resource temporarily unavailable", "SEB"},
      {"services managed", "shell cleanup state is already installed", "SEB"},
      {"vault folder is a file", "password vault: Permission denied (os error 13)", "SEB"},
      {"work product", "Work product owner is already installed", "SEB"},
      {"page assistant", "vault: the key could not be read", "SEB"},
      {"tab window host", "tab window host could not be installed", "SEB"},
      {"engine taken", "startup engine ownership did not transfer to the shell", "S-B"},
      {"blocker taken", "startup blocker ownership did not transfer to the shell", "S--"},
      {"store taken", "startup storage ownership did not transfer to the shell", "---"},
      {"ingress published", "native engine callback ingress is already published", "---"},
      {"shutdown before admission",
       "terminal shutdown started before Shell actor admission, or admission was already consumed", "---"},
      {"admitted already",
       "terminal shutdown started before Shell actor admission, or admission was already consumed", "---"},
      {"shutdown during admission", "terminal shutdown overtook Shell actor admission", "---"},
      {"shutdown before navigation", "terminal shutdown started before trusted application navigation", "---"},
      {"navigate", "navigation refused", "---"},
  };
  // What the service answers, as opposed to what set-up reports. Some texts pass unchanged and
  // others get a prefix: "Resource temporarily unavailable" from the ui watchdog becomes "could
  // not start UI startup watchdog: Resource temporarily unavailable". Steps that are not listed
  // are prepared by the conditions in the loop.
  const std::map<std::string, std::string> service_errors{
      {"hard-exit watchdog", "could not start thread nomvel-hard-exit"},
      {"data folder", "no roaming application-data folder"},
      {"store", "storage: the stores could not be opened"},
      {"privileged generation", "privileged runtime generation is in use"},
      {"configure main window", "builder refused"},
      {"build main window", "the window could not be built"},
      {"ui watchdog", "Resource temporarily unavailable"},
      {"window handle", "no native handle"},
      {"caption bar", "caption bar refused"},
      {"engine installed", "engine host refused"},
      {"download service", "refused"},
      {"content policy", "filter assets missing"},
      {"app workers", "Resource temporarily unavailable"},
      {"work product", "refused"},
      {"page assistant", "vault: the key could not be read"},
      {"tab window host", "refused"},
      {"navigate", "navigation refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // Ends the shell and the application of the previous row before their coordinator and owners
    // are replaced. Fresh ones are needed because an earlier row may have left a component armed
    // or a shutdown requested.
    TearDown();
    app.reset();
    coordinator = std::make_shared<ShutdownCoordinator>();
    store_owner = std::make_shared<StartupOwner<SqliteStore>>();
    engine_owner = std::make_shared<StartupOwner<WebviewEngine>>();
    blocker_owner = std::make_shared<StartupOwner<ManagedBlocker>>();
    SetUp();
    // inputs holds the context as const, so a row that changes it works on this copy, which is put
    // back into inputs just before the run.
    auto context = std::make_shared<HostContext>(*inputs.context);
    build(row.step != "no coordinator");
    auto& s = *services;
    if (const auto error = service_errors.find(row.step); error != service_errors.end()) {
      s.failures[row.step] = error->second;
    }
    const auto other_store = std::make_shared<SqliteStore>();
    const auto other_engine = std::make_shared<WebviewEngine>();
    const auto other_blocker = std::make_shared<ManagedBlocker>();
    // A plain file stands where the parent of the data folder should be, so creating the folder
    // below it fails with the system's own text.
    if (row.step == "folder is a file") std::ofstream(folder) << "x";
    // The data folder itself is fine, so set-up gets as far as the vault, by which time the three
    // components are armed.
    if (row.step == "vault folder is a file") {
      fs::create_directories(folder / "app.nomvel");
      std::ofstream(folder / "app.nomvel" / "passwords") << "x";
    }
    // An owner accepts one component. Filled beforehand with a different one, it refuses the
    // component that set-up brings.
    if (row.step == "store owner armed") ASSERT_TRUE(arm_startup_owner(*store_owner, other_store));
    if (row.step == "global store set") ASSERT_TRUE(s.global_store.set(other_store));
    if (row.step == "no window") context->windows.clear();
    if (row.step == "engine owner armed") ASSERT_TRUE(arm_startup_owner(*engine_owner, other_engine));
    // The hook runs inside install_engine, after the installation was stored and before set-up
    // fills the slot, so set-up finds it taken.
    if (row.step == "slot set") s.hooks["engine installed"] = [&s] { (void)s.installation.callback_slot->set(s.engine); };
    if (row.step == "blocker owner armed") ASSERT_TRUE(arm_startup_owner(*blocker_owner, other_blocker));
    if (row.step == "services managed") {
      // Another core's handle is managed already.
      s.hooks["lifecycle callback"] = [this] {
        // Starts a second core without ports and puts its handle into the application's state, so
        // that set-up's own attempt to manage AppServices is refused. The handle in the state is
        // also the one TearDown then ends.
        app::AppWorkerRuntime runtime;
        runtime.shell = app::make_shell_thread_body(services->dispatch);
        auto other = app::start_app_workers(app::CompositionPorts(), std::move(runtime));
        ASSERT_TRUE(other);
        app->state().manage(std::make_shared<AppServices>(AppServices{std::move(*other)}));
      };
    }
    // The shutdown path took a component out of its owner while set-up ran.
    if (row.step == "engine taken") s.hooks["web extensions"] = [this] { engine_owner->held.reset(); };
    if (row.step == "blocker taken") s.hooks["web extensions"] = [this] { blocker_owner->held.reset(); };
    if (row.step == "store taken") s.hooks["web extensions"] = [this] { store_owner->held.reset(); };
    if (row.step == "ingress published") ASSERT_TRUE(s.ingress.publish(app::WeakShellActorHandle()));
    if (row.step == "shutdown before admission") {
      s.hooks["web extensions"] = [this] { coordinator->shutdown_requested.store(true); };
    }
    // No shutdown is requested in this row; an admission that was already used up gives the same
    // text as a request that came first.
    if (row.step == "admitted already") coordinator->shell_admitted.store(true);
    if (row.step == "shutdown during admission") {
      // admit_shell runs this hook after the coordinator has answered, so the admission succeeds
      // and the request is seen only afterwards, which gives the "overtook" text.
      s.hooks["admission"] = [this] { coordinator->shutdown_requested.store(true); };
    }
    if (row.step == "shutdown before navigation") {
      // "theme" is the last step before the navigation, so the request falls between the admission
      // and the check made just before navigating.
      s.hooks["theme"] = [this] { coordinator->shutdown_requested.store(true); };
    }
    inputs.context = context;
    ::testing::internal::CaptureStderr();
    const auto result = run();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_of(result), row.text);
    // Whatever fails, the main window must not have been sent to its document; only a failure of
    // the navigation itself comes after the address was noted.
    EXPECT_TRUE(s.navigated.empty() || row.step == "navigate");

    // The abandon routines log the failure and begin a terminal shutdown with what they hold; the core's failure
    // logs its own line only when the workers' clean-up was not proven.
    if (row.step == "store owner armed") {
      EXPECT_NE(log.find("startup: failed to initialize Nomvel: startup storage cleanup owner is already armed\n"),
                std::string::npos);
      // Set-up's store found no place in the owner, so it goes to the terminal shutdown directly.
      // The store that was there first stays in the owner, and that is the "S" of this row.
      ASSERT_EQ(s.shutdowns.size(), 1u);
      EXPECT_EQ(s.shutdowns[0].store, s.store);
      EXPECT_EQ(store_owner->held, other_store);
    } else if (row.step == "blocker owner armed") {
      EXPECT_NE(log.find("startup: failed to initialize Nomvel: startup blocker cleanup owner is already armed\n"),
                std::string::npos);
      ASSERT_EQ(s.shutdowns.size(), 1u);
      EXPECT_EQ(s.shutdowns[0].store, s.store);
      EXPECT_EQ(s.shutdowns[0].engine, s.engine);
      // The shutdown gets what the owners held, including the blocker that was armed first.
      // Set-up's own blocker, which could not be armed, travels separately as abandoned_blocker.
      EXPECT_EQ(s.shutdowns[0].blocker, other_blocker);
      EXPECT_EQ(s.shutdowns[0].abandoned_blocker, s.blocker);
    } else if (row.step == "services managed" || row.step == "work product") {
      // Here a shutdown begins with an empty set of components: store, engine and blocker are
      // still in their owners, as the "SEB" of these rows says.
      ASSERT_EQ(s.shutdowns.size(), 1u);
      EXPECT_FALSE(s.shutdowns[0].store || s.shutdowns[0].engine || s.shutdowns[0].blocker);
    } else {
      // Other failures only return their text; none of them begins a terminal shutdown from inside
      // set-up.
      EXPECT_TRUE(s.shutdowns.empty());
    }
    // worker_cleanup_proven is true in this test, so the extra log line must not appear, not even
    // for "app workers".
    EXPECT_EQ(log.find("helper-worker cleanup"), std::string::npos);
    // The "E" of this row is the engine that was armed first; the refused one must not have
    // replaced it.
    if (row.step == "engine owner armed") EXPECT_EQ(engine_owner->held, other_engine);
    EXPECT_EQ(held(), row.held);
  }
}

// The two reads of the coordinator's request just before the navigation: the set-up's own reads are back to back,
// so the request that lands between them is scripted here.
TEST_F(SetUpFixture, AShutdownSeenAtEitherReadBeforeTheNavigationEndsSetUpWithItsOwnText) {
  const struct {
    std::vector<bool> reads;
    std::string text;
    std::size_t reads_taken;
  } cases[] = {
      {{false, false}, "success", 2},
      {{true, true}, "terminal shutdown started before trusted application navigation", 1},
      {{false, true}, "terminal shutdown overtook privileged panel navigation", 2},
  };
  for (const auto& c : cases) {
    std::size_t taken = 0;
    // Each call of the reader consumes one scripted answer, and at() would throw on a read too
    // many. A first answer of true ends the check after one read; the second read is made only
    // after a first false and has its own text.
    const auto result = check_shutdown_before_navigation([&] { return c.reads.at(taken++); });
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_EQ(taken, c.reads_taken) << c.text;
  }
}

TEST_F(SetUpFixture, ACoreThatCouldNotProveItsCleanUpIsLoggedFirst) {
  services->failures["app workers"] = "Resource temporarily unavailable";
  // The flag adds a log line and nothing else: the returned text and the components still held are
  // the same as for a proven clean-up.
  services->worker_cleanup_proven = false;
  ::testing::internal::CaptureStderr();
  const auto result = run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(result), "could not start shell timer: Resource temporarily unavailable");
  EXPECT_NE(log.find("startup: application helper-worker cleanup was not proven after Shell construction failed\n"),
            std::string::npos);
  EXPECT_EQ(held(), "SEB");
}

TEST_F(SetUpFixture, TheEngineKeepsTheRuntimeFlagsWithTheInstallationsReportFolded) {
  struct Row {
    std::uint8_t kind, outcome, folded;
  };
  // Kind 1 maps the outcomes 0, 1 and 2 to separate bits, the unknown kinds 0 and 9 give 0x01, and
  // outcome 3 adds nothing for the kinds tried.
  for (const Row row : {Row{1, 0, 0x02}, Row{1, 1, 0x04}, Row{1, 2, 0x08}, Row{2, 0, 0x10}, Row{3, 1, 0x20},
                        Row{0, 0, 0x01}, Row{9, 2, 0x01}, Row{1, 3, 0x00}, Row{2, 3, 0x00}}) {
    SCOPED_TRACE(testing::Message() << int(row.kind) << "/" << int(row.outcome));
    // 0x40 belongs to none of the folded results, so it shows that bits which were already set are
    // kept.
    EXPECT_EQ(fold_engine_report(0x40, row.kind, row.outcome), 0x40 | row.folded);
  }
  // The retained privileged record adds 0x20 before the installation sees the byte; the report after it.
  inputs.runtime_flags = 0x08;
  services->retained_generation = true;
  services->report_kind = 2;
  services->report_outcome = 0;
  ASSERT_EQ(text_of(run()), "success");
  // 0x08 with 0x20 for the retained record gives 0x28 before the installation. The report of kind
  // 2 and outcome 0 then adds 0x10, so the engine ends with 0x38.
  EXPECT_EQ(services->installation.runtime_flags, 0x28);
  EXPECT_EQ(services->engine->runtime_flags.load(), 0x38);
}

TEST_F(SetUpFixture, ABrowserUncoveredByThePrivilegedRecordIsToldToTheEngineAsARetainedRecord) {
  inputs.runtime_flags = 0x01;
  privileged_record_uncovered().store(true);
  const auto outcome = text_of(run());
  // The flag is shared by the whole process, so it is cleared before the first assertion: a failed
  // ASSERT leaves the test at once and would otherwise leave it set for later tests.
  privileged_record_uncovered().store(false);
  ASSERT_EQ(outcome, "success");
  // retained_generation is false here, so the 0x20 on top of the given 0x01 comes from the
  // process-wide flag alone.
  EXPECT_EQ(services->installation.runtime_flags, 0x21);
}

TEST_F(SetUpFixture, OnboardingBuildsAFixedWindowAndEndsOnTheOnboardingDocument) {
  services->onboarding = true;
  build();
  // The onboarding scheme watches the main gate that set-up builds: once its handover starts it serves nothing.
  auto onboarding_host = std::make_shared<OnboardingHost>(inputs.context, [](std::move_only_function<void()> task) {
    task();
    return true;
  });
  // Managed before the run, because set-up has to find the host in the application's state to
  // connect it with the gate it builds.
  app->state().manage(onboarding_host);
  ASSERT_EQ(text_of(run()), "success");
  // The host was given an executor that runs tasks on the spot, so the response has arrived when
  // handle returns and the status can be read directly. A response that never came would show as
  // 0.
  const auto status = [&onboarding_host] {
    int answered = 0;
    onboarding_host->handle(host::SchemeRequest{"main", std::string(kOnboardingDocument)},
                            [&answered](host::SchemeResponse response) { answered = response.status; });
    return answered;
  };
  EXPECT_EQ(status(), 200);
  // Changing the managed gate is enough to turn the answer from 200 into 404, which shows that the
  // host looks at this gate and not at a copy of its state.
  app->state().try_state<ReadinessGate>()->handover_started().store(true);
  EXPECT_EQ(status(), 404);
  const auto& calls = services->calls;
  const auto built = std::ranges::find(calls, "build main window");
  ASSERT_NE(built, calls.end());
  // The window has to be fixed directly after it is built, before the watchdog or another step can
  // come between.
  EXPECT_EQ(*(built + 1), "main window fixed");
  ASSERT_TRUE(services->built_gate);
  const auto& documents = services->built_gate->onboarding_documents();
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->onboarding.href(), "http://nomvel-onboarding.localhost/onboarding.html");
  EXPECT_EQ(documents->browser.href(), "http://nomvel-app.localhost/browser.html");
  EXPECT_EQ(services->built_gate->expected_document_url().href(),
            "http://nomvel-onboarding.localhost/onboarding.html");
  EXPECT_EQ(services->navigated, "http://nomvel-onboarding.localhost/onboarding.html");
}

TEST_F(SetUpFixture, SettingsDecideTheLauncherTheThemeAndTheUpdater) {
  struct Row {
    std::optional<std::string> binding;
    std::string registered;
  };
  // No override and an empty one both lead to the default shortcut; another value is registered as
  // written.
  const std::vector<Row> rows{{std::nullopt, "CmdOrCtrl+Shift+Space"},
                              {"", "CmdOrCtrl+Shift+Space"},
                              {"CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space"},
                              {"Alt+Space", "Alt+Space"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.binding.value_or("<none>"));
    TearDown();
    // The owners are not renewed, because a successful run leaves them empty. The coordinator has
    // to be, since it stays marked as having admitted a shell and would refuse the next one.
    coordinator = std::make_shared<ShutdownCoordinator>();
    SetUp();
    if (row.binding) {
      // The unrelated "tab.new" entry comes first, so the launcher's shortcut has to be found by
      // its name and not by position.
      services->keymap = Keymap(core::KeymapOverrides{{"tab.new", "CmdOrCtrl+T"}, {"launcher.toggle", *row.binding}});
    }
    // Tied to the binding to cover both theme cases in the same rows: a stored appearance is
    // applied as it is, none becomes "system".
    services->appearance = row.binding ? std::optional<std::string>("dark") : std::nullopt;
    ASSERT_EQ(text_of(run()), "success");
    EXPECT_EQ(services->launcher_shortcut, row.registered);
    EXPECT_EQ(services->applied_theme, row.binding ? "dark" : "system");
    // With the blank public key the updater is unusable: no pending-update clean-up and no update check.
    EXPECT_EQ(std::ranges::count_if(services->calls, [](const std::string& c) { return c.starts_with("pending"); }), 0);
    EXPECT_EQ(std::ranges::count(services->calls, "settings"), 1);
  }
  TearDown();
  coordinator = std::make_shared<ShutdownCoordinator>();
  SetUp();
  services->usable_updater = true;
  ASSERT_EQ(text_of(run()), "success");
  // With a usable updater the clean-up step gets a path inside the data folder, and the settings
  // are prepared with the update check switched on.
  EXPECT_EQ(std::ranges::count(services->calls, "pending update " + (folder / "app.nomvel/pending-update").string()), 1);
  EXPECT_EQ(std::ranges::count(services->calls, "settings with update check"), 1);
}

TEST_F(SetUpFixture, LaunchArgumentsGatheredDuringStartUpGoAheadOfTheOwnInOneMessage) {
  pending.append({"https://a.example/"});
  own_arguments = {"/usr/bin/nomvel", "https://b.example/x", "/home/u/file.txt"};
  ASSERT_EQ(text_of(run()), "success");
  ASSERT_TRUE(services->dispatch->await(kShellWindowFocus));
  std::lock_guard lock(services->dispatch->mutex);
  // The address gathered earlier comes first, followed by the program's own. Neither the program
  // path nor the local file path is forwarded.
  EXPECT_EQ(services->dispatch->launch_lists,
            (std::vector<std::vector<std::string>>{{"https://a.example/", "https://b.example/x"}}));
  EXPECT_EQ(std::ranges::count(services->dispatch->kinds, kShellOpenLaunchAddresses), 1);
  // Without a platform the panel's window is the first one.
  EXPECT_EQ(services->dispatch->launch_windows, std::vector<std::uint64_t>{1});
  // Set-up takes the gathered addresses out of the list, so they cannot be opened a second time.
  EXPECT_EQ(pending.size(), 0u);
}

TEST_F(SetUpFixture, AtMostSixteenOwnAddressesAreForwardedAndNoneOnceAShutdownWasRequested) {
  own_arguments.push_back("--new-window");  // no address: it takes no place among the sixteen
  // Twenty addresses numbered from 0. With sixteen places the last one forwarded is number 15, and
  // the option before them must not have used up a place.
  for (int i = 0; i < 20; ++i) own_arguments.push_back("https://own.example/" + std::to_string(i));
  ASSERT_EQ(text_of(run()), "success");
  ASSERT_TRUE(services->dispatch->await(kShellWindowFocus));
  {
    // The lock is confined to this block because TearDown joins the shell's thread, which needs
    // the same mutex to record the shutdown message; holding it longer would block both.
    std::lock_guard lock(services->dispatch->mutex);
    ASSERT_EQ(services->dispatch->launch_lists.size(), 1u);
    EXPECT_EQ(services->dispatch->launch_lists[0].size(), kMaxLaunchArguments);
    EXPECT_EQ(services->dispatch->launch_lists[0].front(), "https://own.example/0");
    EXPECT_EQ(services->dispatch->launch_lists[0].back(), "https://own.example/15");
  }
  TearDown();
  coordinator = std::make_shared<ShutdownCoordinator>();
  SetUp();
  own_arguments = {"/usr/bin/nomvel", "https://own.example/"};
  // A shutdown requested while the arguments would go (and withdrawn after, so that the shell runs and can be asked
  // what it got): nothing is sent.
  services->hooks["tab window host"] = [this] { coordinator->shutdown_requested.store(true); };
  services->hooks["favicon prober"] = [this] { coordinator->shutdown_requested.store(false); };
  ASSERT_EQ(text_of(run()), "success");
  ASSERT_TRUE(services->dispatch->await(kShellWindowFocus));
  {
    std::lock_guard lock(services->dispatch->mutex);
    EXPECT_TRUE(services->dispatch->launch_lists.empty());
  }
  EXPECT_EQ(pending.size(), 0u);
}

TEST_F(SetUpFixture, TheShellHearsTheWindowsLogicalSizeAndFocus) {
  struct Row {
    WindowState state;
    std::pair<double, double> size;
    bool focus;
  };
  // The logical size is the physical size divided by the scale: 1500 by 900 at 1.5 gives 1000 by
  // 600. An unknown size is sent as 0 by 0, an unknown scale counts as 1, and an unknown focus as
  // not focused.
  const std::vector<Row> rows{
      {{std::pair{2400.0, 1600.0}, 2.0, true}, {1200, 800}, true},
      {{std::pair{1500.0, 900.0}, 1.5, false}, {1000, 600}, false},
      {{std::nullopt, 2.0, true}, {0, 0}, true},
      {{std::pair{1300.0, 700.0}, std::nullopt, std::nullopt}, {1300, 700}, false},
  };
  for (const auto& row : rows) {
    TearDown();
    coordinator = std::make_shared<ShutdownCoordinator>();
    SetUp();
    services->window = row.state;
    ASSERT_EQ(text_of(run()), "success");
    ASSERT_TRUE(services->dispatch->await(kShellWindowFocus));
    // Released at the end of each round, before the next TearDown waits for the shell's thread.
    std::lock_guard lock(services->dispatch->mutex);
    EXPECT_EQ(services->dispatch->sizes, (std::vector<std::pair<double, double>>{row.size}));
    EXPECT_EQ(services->dispatch->focus, std::vector<bool>{row.focus});
  }
}

TEST_F(SetUpFixture, ACaptionBarRequestBeforeTheEngineIsDeliveredOnceAfterAdmission) {
  services->caption_before_engine = true;
  ASSERT_EQ(text_of(run()), "success");
  const auto& calls = services->calls;
  // The early request 7 is not replayed with its number: after the admission the engine gets a
  // single call with 0 in its place.
  EXPECT_EQ(std::ranges::count(calls, "engine caption bar 7"), 0);
  const auto deferred = std::ranges::find(calls, "engine caption bar 0");
  ASSERT_NE(deferred, calls.end());
  // The deferred call comes directly after the admission, with no other step between them.
  EXPECT_EQ(*(deferred - 1), "admission");
  // Once the engine sits in its slot, requests go straight to it.
  services->caption_request(5);
  EXPECT_EQ(services->calls.back(), "engine caption bar 5");
}

TEST(StartupOwners, ArmingAndReleasingKeepTheHeldComponent) {
  StartupOwner<SqliteStore> owner;
  const auto first = std::make_shared<SqliteStore>();
  const auto second = std::make_shared<SqliteStore>();
  EXPECT_TRUE(arm_startup_owner(owner, first));
  EXPECT_FALSE(arm_startup_owner(owner, second));
  // Even the component that is already held is refused: what counts is that the owner is occupied,
  // not by whom.
  EXPECT_FALSE(arm_startup_owner(owner, first));
  EXPECT_EQ(owner.held, first);
  EXPECT_EQ(second.use_count(), 1);  // the refused reference was dropped
  // Releasing works only with the component that is held. A different one, or an owner that is
  // already empty, gives false and changes nothing.
  EXPECT_FALSE(release_startup_owner(owner, second));
  EXPECT_EQ(owner.held, first);
  EXPECT_TRUE(release_startup_owner(owner, first));
  EXPECT_EQ(owner.held, nullptr);
  EXPECT_FALSE(release_startup_owner(owner, first));

  SingleAssignment<SqliteStore> cell;
  EXPECT_TRUE(cell.set(first));
  // The first value stays; a later set is refused and does not overwrite it.
  EXPECT_FALSE(cell.set(second));
  EXPECT_EQ(cell.get(), first);
}

TEST_F(SetUpFixture, AnExitBeforeTheStoreIsOpenedFindsEveryOwnerEmpty) {
  services->hooks["data folder"] = [this] { coordinator->shutdown_requested.store(true); };
  // The same step has a hook and a failure. The hook runs first, so the shutdown request is
  // already in place when set-up gets the failure, and the step's own text is still what it
  // answers.
  services->failures["data folder"] = "the exit came first";
  EXPECT_EQ(text_of(run()), "the exit came first");
  const auto held = take_startup_components(*app);
  EXPECT_FALSE(held.store || held.engine || held.blocker);
}

// The engine's real build behind the engine step: a scratch key store and a clock that moves only when slept.
class NoLeftoverBrowsers final : public core::BrowserProcessChecker {
 public:
  // Whatever process is asked about is reported as gone, so the engine build depends on no browser
  // that really runs on the machine.
  core::BrowserProcessState check(const core::BrowserProcessIdentity&) override {
    return core::BrowserProcessState::exited;
  }
  bool end(const core::BrowserProcessIdentity&) override { return true; }
};
class NoReservedScopes final : public engine::ReservedScopeCheck {
 public:
  std::vector<engine::ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const core::UserScriptEntry>, std::span<const core::UserStyleEntry>) override {
    // An empty list means that no problem was found, whatever scripts and styles are passed in.
    return {};
  }
};
// parts() hands out plain pointers to members and a callback that captures this, so the sandbox
// must outlive the use of the parts. The platform is built from the key store and the clock, which
// therefore come before it.
struct EngineSandbox {
  platform::ScratchDirectory dir;
  platform::registry::BootScopedKeyStore keys{dir / "state/nomvel", "boot-a"};
  platform::ManualClock clock;
  core::WebView2Platform platform{platform::real_file_system(), keys, clock};
  NoLeftoverBrowsers leftovers;
  NoReservedScopes scopes;
  std::vector<std::string> failures;

  EngineBuildParts parts() {
    EngineBuildParts parts;
    parts.failure = [this](std::string_view text) { failures.emplace_back(text); };
    parts.leftover_processes = &leftovers;
    parts.reserved_scopes = &scopes;
    parts.platform = &platform;
    return parts;
  }
};

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself and does not follow a link. If it fails, the expectation
  // reports the path and the zeroed record gives mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask includes the set-id and sticky bits, so a comparison with 0700 also requires those to
  // be clear.
  return st.st_mode & 07777;
}

// The engine host lives in its thread's cells: each run installs it on a thread of its own, as the UI thread.
template <class Body>
void on_own_ui_thread(Body body) {
  // join waits for the body, so the body may capture the test's locals by reference. An ASSERT
  // that fails inside it leaves only the body, and the test goes on after the join.
  std::thread(body).join();
}

// Task bodies that only are: the host is shown to run the ones it was given.
class HandedBodies final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask&) override {}
};

TEST_F(SetUpFixture, TheBuiltEngineIsInstalledOnTheUiThreadAndItsPortGoesToTheCore) {
  EngineSandbox sandbox;
  std::optional<std::thread::id> built_on;
  const auto bodies = std::make_shared<HandedBodies>();
  services->engine_builder = [&](EngineInstallation installation) {
    // Noted inside the builder and compared later, to show that set-up calls the installation on
    // its own thread and not on a worker.
    built_on = std::this_thread::get_id();
    EngineBuildParts parts = sandbox.parts();
    parts.port_tasks = bodies;
    return install_webview_engine(std::move(installation), std::move(parts));
  };
  on_own_ui_thread([&] {
    ASSERT_EQ(text_of(run()), "success");
    EXPECT_EQ(built_on, std::this_thread::get_id());
    // The profile root and the host's folders were secured.
    const fs::path root = folder / "app.nomvel" / "web-content";
    // The empty entry stands for the profile root itself; the others are folders the installation
    // made below it.
    for (const char* below : {"", "/profiles", "/private-runtime", "/private"}) {
      EXPECT_EQ(mode_of(root.string() + below), 0700u) << below;
    }
    // The core was handed the desktop's port over the built engine, which the engine's owner no longer holds.
    ASSERT_EQ(services->handed.size(), 6u);
    // The address was recorded as a void pointer, so it is first cast back to the interface type,
    // from which dynamic_cast can tell which class it really is.
    const auto* port = static_cast<const app::EnginePort*>(services->handed[0]);
    EXPECT_NE(dynamic_cast<const DesktopEnginePort*>(port), nullptr);
    EXPECT_EQ(held(), "---");
    EXPECT_TRUE(sandbox.failures.empty());
    // The host runs the port's tasks with the bodies the build was given.
    const engine::PortTaskBodies* installed = nullptr;
    // Its content views' page-query channels register with the supervisor's schedule.
    engine::PageChannelSchedule schedule;
    ASSERT_TRUE(
        engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, [&](engine::EngineHost& host) {
          installed = host.port_tasks();
          schedule = host.page_channel_schedule();
        }));
    EXPECT_EQ(installed, bodies.get());
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule(engine::PageChannelRegistration{{1, 2}, {}, {}}), engine::kPageChannelScheduled);
  });
}

// Each channel is scheduled afresh: one shared schedule would refuse the same view again (15) and a ninth view (13),
// and with them every later tab's page reader.
TEST(SupervisorPageChannelSchedule, EveryViewsChannelIsAdmittedInAScheduleOfItsOwn) {
  const engine::PageChannelSchedule schedule = supervisor_page_channel_schedule();
  ASSERT_TRUE(schedule);
  // Nine different views followed by view 1 again, so a limit on the number of views and a check
  // for repeated ones would both show.
  for (const std::uint64_t view : {1, 2, 3, 4, 5, 6, 7, 8, 9, 1}) {
    SCOPED_TRACE(view);
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(schedule(engine::PageChannelRegistration{{0x7000, view}, now, now}), engine::kPageChannelScheduled);
  }
}

TEST_F(SetUpFixture, AnEngineThatCannotBeInstalledFailsSetUpWithTheInstallationsText) {
  EngineSandbox sandbox;
  std::string installation_text;
  services->engine_builder = [&](EngineInstallation installation) {
    auto installed = install_webview_engine(std::move(installation), sandbox.parts());
    // The text is kept instead of being spelled out in the test, so the check is that set-up
    // passes it on unchanged, whatever its wording.
    if (!installed) installation_text = installed.error();
    return installed;
  };
  // A file where the profile root goes.
  fs::create_directories(folder / "app.nomvel");
  std::ofstream(folder / "app.nomvel" / "web-content") << "not a folder";
  on_own_ui_thread([&] {
    const auto result = run();
    ASSERT_FALSE(installation_text.empty());
    EXPECT_EQ(text_of(result), installation_text);
    // Only the store is armed by then: the shutdown path finds it, and no engine.
    EXPECT_EQ(held(), "S--");
    // The failure came before the core was started, so there is no shell for TearDown to end.
    EXPECT_FALSE(app->state().try_state<AppServices>());
  });
}

TEST(EngineFailureCallback, LogsTheTextAndAsksTheLoopForATerminalShutdown) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  auto coordinator = std::make_shared<ShutdownCoordinator>();
  host::Builder builder;
  builder.manage(coordinator);
  auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                "app.nomvel", std::nullopt, {}, {}});
  ASSERT_TRUE(built);
  auto& app = *std::get<std::unique_ptr<host::Application>>(*built);
  const auto failure = engine_failure_callback(app);
  ::testing::internal::CaptureStderr();
  // Called from a thread of its own, as an engine failure may be. The join comes before the log is
  // read, so the line is complete by then.
  std::thread([&] { failure("engine: the host is gone"); }).join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("security: terminal native lifecycle failure: engine: the host is gone\n"), std::string::npos)
      << log;
  // Marked on the failing thread; the exit itself is asked of the loop.
  EXPECT_TRUE(coordinator->shutdown_requested.load());
  EXPECT_TRUE(coordinator->unsuccessful.load());
  // No exit code is pending until the loop runs, so the failing thread itself does not end the
  // application. Draining the loop then sets the code to 1, in line with the unsuccessful mark.
  EXPECT_EQ(loop.pending_quit(), std::nullopt);
  loop.run_until_idle();
  EXPECT_EQ(loop.pending_quit(), 1);
}

}  // namespace set_up_test
}  // namespace nomvel::desktop
