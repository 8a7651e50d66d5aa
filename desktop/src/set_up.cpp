/*
 * Brings the desktop program up in one fixed sequence: data folder, storage, main window, engine,
 * content policy, application core and, last, the first real navigation. Later steps use what
 * earlier ones placed in the application's state, and a required step that fails ends the sequence
 * with a SetUpError. Until the shell has taken over, the store, engine and blocker are also held
 * by startup owners, from which take_startup_components can collect them for a shutdown. The
 * smaller functions build the window messages, fold engine reports into flags and guard the
 * shell's admission against a shutdown.
 */
#include "nomvel/desktop/tab_previews.hpp"
#include "nomvel/desktop/set_up.hpp"

#include <sys/stat.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/work_lead/skills.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/desktop/password_vault.hpp"
#include "nomvel/desktop/host_reveal.hpp"
#include "nomvel/desktop/import_reading.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/desktop/media_operations.hpp"
#include "nomvel/desktop/notes_host.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/native_text.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/privileged_runtime.hpp"
#include "nomvel/desktop/renderer_recovery.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

using Failed = std::unexpected<SetUpError>;

Failed fail(std::string text) { return Failed(SetUpError(std::move(text))); }

constexpr std::string_view kAbandonPrefix = "startup: failed to initialize Nomvel: ";
constexpr std::string_view kWorkerCleanupNotProven =
    "startup: application helper-worker cleanup was not proven after Shell construction failed";

// Empties the owner under its lock, so a component goes to one taker only. Null means that the
// owner is not registered, was not armed or has already been emptied.
template <class T>
std::shared_ptr<T> take_owner(host::Application& app) {
  const auto owner = app.state().try_state<StartupOwner<T>>();
  if (!owner) return nullptr;
  std::lock_guard lock(owner->mutex);
  return std::exchange(owner->held, nullptr);
}

// The abandon routines: the failure is logged, then a terminal shutdown stops what they are given.
void abandon_startup(SetUpServices& services, std::string_view text, StartupComponents components) {
  base::write_log_line(std::string(kAbandonPrefix) + std::string(text));
  services.begin_terminal_shutdown(std::move(components));
}

}  // namespace

// Turns physical pixels into logical ones: 1920 by 1080 at scale 1.5 is sent as 1280 by 720. A
// missing, zero or negative scale counts as 1, which also avoids dividing by zero, and a missing
// size is sent as 0 by 0.
app::ShellMessage window_size_message(const WindowState& state) {
  const double scale = state.scale.value_or(1.0) > 0 ? state.scale.value_or(1.0) : 1.0;
  const auto [width, height] = state.physical_size.value_or(std::pair{0.0, 0.0});
  return logical_window_size_message(width / scale, height / scale);
}

// The doubles travel as their bit patterns in 64-bit words, so the reader has to cast the bits
// back and not convert the number. A width of 1.0 is sent as 0x3FF0000000000000.
app::ShellMessage logical_window_size_message(double width, double height) {
  app::ShellMessage message(kShellWindowSize);
  message.set_word(kWindowWidthAt, std::bit_cast<std::uint64_t>(width));
  message.set_word(kWindowHeightAt, std::bit_cast<std::uint64_t>(height));
  return message;
}

// Takes the components out of their owners, so a second call finds nothing left unless an owner
// has been armed again.
StartupComponents take_startup_components(host::Application& app) {
  return StartupComponents{take_owner<SqliteStore>(app), take_owner<WebviewEngine>(app),
                           take_owner<ManagedBlocker>(app), nullptr};
}

// Bits are added and never cleared. Kind 1 picks its bit by outcome: flags 0x10 with outcome 1
// become 0x14. Kinds 2 and 3 set one bit whatever the outcome, and an unknown kind sets 0x01. With
// kNoEngineReport the flags come back unchanged, whatever the kind.
std::uint8_t fold_engine_report(std::uint8_t flags, std::uint8_t kind, std::uint8_t outcome) {
  if (outcome == kNoEngineReport) return flags;
  switch (kind) {
    case 1:
      return static_cast<std::uint8_t>(flags | (outcome == 0 ? 0x02 : outcome == 1 ? 0x04 : 0x08));
    case 2:
      return static_cast<std::uint8_t>(flags | 0x10);
    case 3:
      return static_cast<std::uint8_t>(flags | 0x20);
    default:
      return static_cast<std::uint8_t>(flags | 0x01);
  }
}

// Opens the shell's start gate at most once per coordinator. The shutdown test and the admission
// happen under admission_lock, so code that takes the same lock sees them as one step. The gate
// stays closed when a shutdown was requested or an earlier call was already admitted.
bool admit_shell_actor(ShutdownCoordinator& coordinator, const app::ShellActorHandle& shell) {
  std::lock_guard lock(coordinator.admission_lock);
  if (coordinator.shutdown_requested.load()) return false;
  if (coordinator.shell_admitted.exchange(true)) return false;
  (void)app::release_shell_start_gate(shell.gate());
  return true;
}

// Asks twice on purpose, since a shutdown can begin between the two reads. Answers of false and
// then true give the second message.
std::expected<void, SetUpError> check_shutdown_before_navigation(const std::function<bool()>& requested) {
  if (requested()) return fail("terminal shutdown started before trusted application navigation");
  if (requested()) return fail("terminal shutdown overtook privileged panel navigation");
  return {};
}

// Callbacks made here keep a reference to app and are used after this call returns, so app must
// outlive the engine and the launcher actions. The order of the steps matters throughout: state is
// placed before the code that looks it up.
std::expected<void, SetUpError> set_up_application(host::Application& app, const SetUpInputs& inputs,
                                                   SetUpServices& services,
                                                   std::span<const std::string> launch_arguments,
                                                   PendingLaunchUrls& pending) {
  auto& state = app.state();
  // Safety nets and folders.
  const auto coordinator = state.try_state<ShutdownCoordinator>();
  if (!coordinator) return fail("shutdown coordinator state is unavailable");
  // Comes before the steps that may hang or fail, so that the watchdog is ready for them.
  if (auto prepared = services.prepare_hard_exit_watchdog(); !prepared) return fail(prepared.error());
  services.register_session_end_save(kSessionEndReasonFallback, kSessionEndBudget);
  services.mount_event_registry();
  auto resolved = services.resolve_data_folder(kApplicationIdentifier);
  if (!resolved) return fail(resolved.error());
  const std::string folder = *resolved;
  {
    // A folder that already exists is not an error here; only a failure to create it stops set-up.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(fmt::format("{} (os error {})", error.message(), error.value()));
    (void)::chmod(folder.c_str(), 0700);
  }
  // Every run re-reads the person's skills under this folder, so it is known before the first run can start.
  app::work_lead::set_skills_root(folder);
  // A folder a test placed stays.
  static_cast<void>(state.manage<WorkSkillsFolder>(std::make_shared<ProgramWorkSkillsFolder>()));
  // Read once and passed on to prepare_settings, so both uses agree within one start.
  const bool updater_usable = services.updater_usable();
  if (updater_usable) services.clean_pending_update(folder + "/" + std::string(kPendingUpdateFile));
  services.hand_data_folder(folder);
  const auto& version = inputs.context->package.version;
  base::write_log_line(
      fmt::format("{} {}.{}.{} starting", kProgramName, version.major, version.minor, version.patch));

  // Storage.
  auto opened = services.open_store(folder);
  if (!opened) return fail(opened.error());
  std::shared_ptr<SqliteStore> store = std::move(*opened);
  state.manage(std::make_shared<MediaFolder>(MediaFolder{folder + "/" + std::string(kMediaFolderName)}));
  install_media_canvas(state);
  state.manage(std::make_shared<WorkFramesFolder>(WorkFramesFolder{folder + "/" + std::string(kWorkFramesFolderName)}));
  // Work is given the person's folders only, never the program's own data: the granted-folder layer's screening,
  // over the known folders as they stand at each request.
  state.manage(std::make_shared<WorkFolderScreening>());
  state.manage(desktop_file_manager_reveal());
  // From the moment this owner is armed, a shutdown started elsewhere can find the store and stop
  // it.
  const auto store_owner = state.try_state<StartupOwner<SqliteStore>>();
  if (!store_owner) return fail("startup storage cleanup owner is unavailable");
  // When arming fails, the owner does not hold this store, so it is passed to the shutdown
  // directly.
  if (!arm_startup_owner(*store_owner, store)) {
    constexpr std::string_view text = "startup storage cleanup owner is already armed";
    abandon_startup(services, text, StartupComponents{store, nullptr, nullptr, nullptr});
    return fail(std::string(text));
  }
  if (!services.process_store().set(store)) return fail("process-global application store is already installed");
  // The commands that read or write settings (the keymap, the settings reads, voice, the launcher, system commands)
  // find the store among the application's state.
  if (store->port) state.manage(store->port);

  // Settings-driven preparations.
  services.prepare_settings(*store, updater_usable);
  auto generation = services.open_privileged_generation(folder);
  if (!generation) return fail(generation.error());
  // A local copy that gathers bits from the generation's record, the uncovered-record flag and the
  // engine's report before it is stored on the engine. The inputs stay unchanged.
  std::uint8_t runtime_flags = inputs.runtime_flags;
  if (generation->retained_or_failed) runtime_flags |= kRuntimeRecordRetained;

  // Main window.
  if (inputs.context->windows.empty()) return fail("main window configuration is missing");
  // The first configured window is the main one, whatever others follow it.
  const WindowDefinition& definition = inputs.context->windows.front();
  const bool onboarding = services.onboarding_pending();
  // Resolved during onboarding as well, because the gate needs the trusted page beside the
  // onboarding document.
  const auto trusted = resolve_privileged_start_url(*inputs.context, definition.page);
  if (!trusted) return fail(trusted.error());
  std::optional<OnboardingDocuments> documents;
  if (onboarding) {
    // Served by the onboarding scheme, never by the application origin.
    const auto document = onboarding_page_url();
    if (!document) return fail(document.error());
    documents = OnboardingDocuments{*document, *trusted};
  }
  // The gate knows the documents the window is meant to reach. The window itself is configured
  // with kFirstDocument and is sent to the expected document only in the last step.
  const ReadinessGate gate(*trusted, std::move(documents));
  if (!url::parse(kFirstDocument)) return fail("relative URL without a base");
  if (auto configured = services.configure_main_window(definition, generation->main_user_data, kFirstDocument);
      !configured) {
    return fail(configured.error());
  }
  // A copy goes into the state. The local gate is still needed for building the window, for the
  // startup watchdog and for the final navigation.
  state.manage(std::make_shared<ReadinessGate>(gate));
  if (const auto onboarding_host = state.try_state<OnboardingHost>()) onboarding_host->watch_main_gate(gate);
  // From now on the privileged web views' navigations are checked against their gates.
  if (const auto policy = state.try_state<PrivilegedViewPolicy>(); policy && !policy->gates) {
    policy->gates = std::make_shared<ManagedReadinessGates>(app.manager());
  }
  state.manage(std::make_shared<RendererRecoveryState>());
  // Marked just before the window is built; fetch_or leaves the other progress bits as they are.
  inputs.set_up_progress->fetch_or(1);
  if (auto built = services.build_main_window(gate); !built) return fail(built.error());
  if (onboarding) {
    if (auto fixed = services.make_main_window_fixed(); !fixed) return fail(fixed.error());
  }
  if (auto watchdog = services.start_ui_startup_watchdog(gate); !watchdog) {
    return fail("could not start UI startup watchdog: " + watchdog.error());
  }
  if (auto handle = services.main_window_handle(); !handle) return fail(handle.error());

  // Engine.
  auto slot = std::make_shared<EngineCallbackSlot>();
  auto caption_pending = std::make_shared<std::atomic<bool>>(false);
  // Outlives set-up: it holds only the slot and the flag.
  auto caption_bar = [slot, caption_pending](std::uint8_t request) {
    // Before the engine exists, a request is remembered as a flag alone: its number is lost and
    // several requests become one. Once there is an engine without a caption handler, requests are
    // dropped.
    if (const auto engine = slot->get(); engine && engine->caption_bar) {
      engine->caption_bar(request);
    } else if (!engine) {
      caption_pending->store(true);
    }
  };
  if (auto caption = services.create_caption_bar(caption_bar); !caption) return fail(caption.error());
  EngineInstallation installation;
  installation.profile_root = folder + "/" + std::string(kEngineProfileFolder);
  installation.style_sheet = std::string(kScrollbarStyleSheet);
  // A privileged browser that starts uncovered by the generation's record leaves data that the next launch may not
  // clear: the engine is told as it is of a retained record.
  if (privileged_record_uncovered().load()) runtime_flags |= kRuntimeRecordRetained;
  installation.runtime_flags = runtime_flags;
  installation.post_to_main_thread = [&app](std::move_only_function<void()> task) {
    return app.post_to_main_thread(std::move(task));
  };
  installation.callback_slot = slot;
  installation.ingress = &services.engine_ingress();
  auto installed = services.install_engine(std::move(installation));
  if (!installed) return fail(installed.error());
  // The report is known only after installation, so the engine receives the complete flags here
  // and not through the installation record.
  runtime_flags = fold_engine_report(runtime_flags, installed->report_kind, installed->report_outcome);
  const std::shared_ptr<WebviewEngine> engine = installed->engine;
  engine->runtime_flags.store(runtime_flags);
  // A quit or a relaunch asks this engine whether a download is in progress.
  state.manage(std::make_shared<DownloadActivity>(DownloadActivity{[port = engine->port](auto answer) {
    return port && port->query_downloads_busy(std::move(answer));
  }}));
  if (!services.init_download_service(*engine)) return fail("download service initialization was not admitted");
  const auto engine_owner = state.try_state<StartupOwner<WebviewEngine>>();
  if (!engine_owner) return fail("startup engine cleanup owner is unavailable");
  if (!arm_startup_owner(*engine_owner, engine)) return fail("startup engine cleanup owner is already armed");
  // From here on callbacks holding the slot reach the engine. The slot takes one engine, and a
  // second set is an error.
  if (!slot->set(engine)) return fail("runtime engine callback slot already set");
  auto ledger = std::make_shared<PendingOperationLedger>();
  state.manage(ledger);
  state.manage(std::make_shared<TabMenuTarget>());
  state.manage(std::make_shared<HistoryMenuTarget>());
  state.manage(std::make_shared<Keymap>(services.build_keymap()));
  state.manage(std::make_shared<BrowserImportState>());
  import_reading::install_folder_browser_import(app);
  // Read back from the state because an entry placed earlier is kept. The snapshot is a copy, so
  // the menu handler and the launcher trigger below work from the same bindings.
  const auto keymap = state.try_state<Keymap>();
  const Keymap snapshot = keymap ? *keymap : Keymap{};
  services.install_menu_event_handler(snapshot);
  services.hand_app_handle_to_engine(*engine);
  services.hand_keymap_the_engine(*engine);
  state.manage(std::make_shared<NewTabSearchContextState>());

  // Content policy.
  auto events = services.make_shell_event_sink(ledger);
  auto desktop_host = services.make_desktop_host_port();
  // The native menus and dialogs speak the stored interface language (none stored: the system's) from here on.
  set_native_language(store->port ? store->port->read_application_setting(core::setting_key::kUiLanguage)
                                  : std::nullopt);
  auto started = services.start_content_policy(folder, *engine);
  if (!started) return fail("failed to start managed content-policy service: " + started.error());
  const std::shared_ptr<ManagedBlocker> blocker = *started;
  services.install_network_consent_gate(*blocker);
  const auto blocker_owner = state.try_state<StartupOwner<ManagedBlocker>>();
  if (!blocker_owner) return fail("startup blocker cleanup owner is unavailable");
  // The refused blocker is in no owner, so it is added by hand to whatever the owners still hold.
  // Otherwise the shutdown would not be told of it.
  if (!arm_startup_owner(*blocker_owner, blocker)) {
    constexpr std::string_view text = "startup blocker cleanup owner is already armed";
    auto held = take_startup_components(app);
    held.abandoned_blocker = blocker;
    abandon_startup(services, text, std::move(held));
    return fail(std::string(text));
  }

  // Application core.
  auto lifecycle = services.make_lifecycle_callback();
  // The ports are shared with the local handles, so the startup owners can be released later
  // without ending the components.
  auto shell = services.start_app_workers(app::CompositionPorts(engine->port, store->port, blocker->service,
                                                                std::move(lifecycle), std::move(desktop_host),
                                                                std::move(events)));
  if (!shell) {
    // Logged separately because the returned error speaks of the construction failure and not of
    // workers that may still be running.
    if (!shell.error().worker_cleanup_proven) base::write_log_line(std::string(kWorkerCleanupNotProven));
    return fail(shell.error().error.display());
  }
  // The managed entry keeps the first owner handle: a copy would be unregistered, and the owner's end closes the
  // shell's mailbox.
  const auto managed_services = std::make_shared<AppServices>(AppServices{std::move(*shell)});
  // A refusal means that a shell is already in the state; this one is then not used, and a
  // terminal shutdown is begun.
  if (!state.manage(managed_services)) {
    services.begin_terminal_shutdown({});
    return fail("shell cleanup state is already installed");
  }
  // A reference into the managed entry, not a copy, so no unregistered handle comes into being.
  const app::ShellActorHandle& core = managed_services->shell;
  // Another kind of engine port makes the cast null, and the vault is then started without an
  // engine.
  const auto desktop_engine = std::dynamic_pointer_cast<DesktopEnginePort>(engine->port);
  if (auto vault = start_password_vault(app, folder, core, desktop_engine ? desktop_engine->engine() : nullptr);
      !vault) {
    return fail(vault.error());
  }
  // Without its service the program runs on with every note call answered unavailable.
  start_program_notes(state, folder, core, store->port);
  // The panel's preview pictures are asked of this shell from now on.
  if (const auto previews = state.try_state<TabPreviewScheme>()) {
    // The weak pointer keeps the preview scheme from holding the shell alive. Once the services
    // are gone, the callback answers false and sends nothing.
    previews->serve_shell([services = std::weak_ptr<const AppServices>(managed_services)](app::ShellMessage message) {
      const auto held = services.lock();
      return held && app::try_send_to_shell_actor(held->shell, std::move(message));
    });
  }
  if (const auto media = state.try_state<MediaScheme>()) {
    media->serve(program_media_sources(app, managed_services, inputs.context->identifier));
  }
  state.manage(std::make_shared<WaitingLauncherEdits>());
  // The launcher's actions are assembled from what the state holds at this moment, so the tab
  // switcher panel must have been placed before this to be found.
  state.manage(shell_launcher_actions(
      managed_services, state.try_state<TabSwitcherPanel>(),
      [&app](std::uint64_t window, std::string_view id) { return dispatch_menu_event_for(app, window, id); },
      program_launcher_panel_hooks(app), program_search_sources(app, managed_services)));
  if (!services.install_work_product(*engine, *store)) {
    services.begin_terminal_shutdown({});
    return fail("Work product owner is already installed");
  }
  if (auto assistant = services.start_page_assistant(*engine, *store); !assistant) return fail(assistant.error());
  state.manage(std::make_shared<BrowserGateTable>());
  if (!services.install_tab_window_host()) return fail("tab window host could not be installed");
  // Comes after the tab window host is installed, so launch addresses are not handed over while
  // there is no host for their tabs.
  hand_over_launch_urls(app, launch_arguments, pending);
  services.hand_favicon_prober();
  services.start_memory_pressure_monitor();
  services.manage_web_extensions(folder + "/" + std::string(kWebExtensionFolderName));
  // The owners let go only now, with the shell running and holding the ports. If one no longer
  // holds its component, something else has taken it, and set-up stops instead of sharing it with
  // a shutdown.
  if (!release_startup_owner(*engine_owner, engine)) return fail("startup engine ownership did not transfer to the shell");
  if (!release_startup_owner(*blocker_owner, blocker)) {
    return fail("startup blocker ownership did not transfer to the shell");
  }
  if (!release_startup_owner(*store_owner, store)) return fail("startup storage ownership did not transfer to the shell");
  // Publishes a weak handle, so the engine's way in does not keep the shell alive.
  if (auto published = services.engine_ingress().publish(core.weak()); !published) {
    return fail(std::string(published.error()));
  }
  if (!services.admit_shell(*coordinator, core)) {
    return fail("terminal shutdown started before Shell actor admission, or admission was already consumed");
  }
  // Read again because a shutdown may be requested just after admission has succeeded.
  if (coordinator->shutdown_requested.load()) return fail("terminal shutdown overtook Shell actor admission");
  // Makes up for caption requests that came before the slot was filled. The exchange clears the
  // flag, so they are answered once, with request 0.
  if (caption_pending->exchange(false) && engine->caption_bar) engine->caption_bar(0);
  // The event handler is registered further down, so the present size and focus are sent by hand;
  // without this the shell would know neither until the next change. An unknown focus is sent as
  // not focused.
  const WindowState window = services.main_window_state();
  (void)app::try_send_to_shell_actor(core, window_size_message(window));
  app::ShellMessage focus(kShellWindowFocus);
  focus.set_byte(kWindowFocusAt, window.focused.value_or(false) ? 1 : 0);
  (void)app::try_send_to_shell_actor(core, std::move(focus));
  services.register_window_event_handler();
  services.install_system_activity_watch(core);

  // Panel and finishing touches.
  const auto panel = resolve_privileged_start_url(*inputs.context, ApplicationPath{"panel.html"});
  if (!panel) return fail(panel.error());
  services.create_panel_owner(std::string(panel->href()), generation->panel_user_data);
  state.manage(std::make_shared<LauncherTriggerState>());
  // An unbound, empty or default shortcut ends in the default constant. The view passed on points
  // into the snapshot, which lives until this function returns.
  const auto launcher = snapshot.binding(kLauncherToggle);
  services.register_launcher_trigger(launcher && !launcher->empty() && *launcher != kDefaultLauncherShortcut
                                         ? std::string_view(*launcher)
                                         : kDefaultLauncherShortcut);
  services.finishing_touches();
  // Without an installed store no setting is read, and the system appearance is used.
  const auto appearance = services.process_store().get() ? services.read_appearance() : std::nullopt;
  services.apply_theme(appearance ? std::string_view(*appearance) : kSystemAppearance);
  // The last look at the shutdown flag before the window leaves its first document, so a program
  // that is closing does not load the real page.
  if (auto clear = check_shutdown_before_navigation([&] { return coordinator->shutdown_requested.load(); }); !clear) {
    return clear;
  }
  // Kept for the end because the loaded page may call on the services placed above as soon as it
  // runs.
  if (auto navigated = services.navigate_main_window(std::string(gate.expected_document_url().href())); !navigated) {
    return fail(navigated.error());
  }
  return {};
}

}  // namespace nomvel::desktop
