#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/core/injection.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/supervisor_context.hpp"
#include "nomvel/engine/user_content_policy.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_failures.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_observer_targets.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace content_view_construction_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

ViewKey profile_n(std::uint64_t n) { return {0x9000, n}; }

std::uint32_t this_process() { return static_cast<std::uint32_t>(::getpid()); }

// The web-view host layer over the WebView2 fake: a real fake environment, controller and web view per build, with
// the hook calls, the process ids and the failures scripted per case.
class Builder final : public ContentViewBuilder {
 public:
  fake::FakeWorld world;
  int hook_calls = 1;
  std::optional<std::string> build_error;
  std::optional<BootstrapRefusal> bootstrap_refusal;
  std::function<void()> during_bootstrap;
  std::function<void()> during_build;
  std::uint32_t browser_process = this_process();
  std::uint32_t controller_process = this_process();
  std::optional<std::string> controller_error;
  bool navigation_fails = false;
  bool private_mismatch = false;  // the browser's profile mode is the opposite of the request's
  std::vector<std::string> bootstraps;  // the data paths the bootstrap ran for
  std::vector<std::string> built_paths;
  std::shared_ptr<wv::Environment> fixed_environment;
  ContentViewHandlers handlers;  // the handlers the last build was given
  std::vector<DocumentCreationScript> document_scripts;  // the scripts the last build was given
  bool admits_extensions = true;
  std::vector<std::string> admitted;  // the data paths the extension environment was admitted for
  std::vector<ViewKey> options_asked;  // the profiles whose browser options were asked for
  std::vector<std::shared_ptr<const ProfileEnvironmentOptions>> built_options;

  bool admit_extension_environment(const ViewConstructionRequest&, const std::string& data_path) override {
    admitted.push_back(data_path);
    return admits_extensions;
  }

  ProfileEnvironmentOptions environment_options(const ViewConstructionRequest& request) override {
    options_asked.push_back(request.profile);
    return {.browser_extensions = !request.storage.is_private()};
  }

  std::expected<BootstrapHold, BootstrapRefusal> run_native_extension_bootstrap(
      const ViewConstructionRequest&, const std::string& data_path) override {
    bootstraps.push_back(data_path);
    if (during_bootstrap) during_bootstrap();
    if (bootstrap_refusal) return std::unexpected(*bootstrap_refusal);
    return BootstrapHold{};
  }

  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    built_paths.push_back(build.data_path);
    built_options.push_back(build.options);
    handlers = build.handlers;
    document_scripts = build.document_scripts;
    if (during_build) during_build();
    auto environment = fixed_environment ? fixed_environment
                       : build.captured  ? build.captured
                                         : create_environment(build.data_path);
    for (int n = 0; n < hook_calls; ++n) build.hook(environment);
    if (build_error) return std::unexpected(*build_error);
    return fake_runtime::build_fake_content_view(world, environment, wv::HWND{7},
                                                 request.storage.is_private() != private_mismatch);
  }

  std::uint32_t environment_browser_process(wv::Environment&) override { return browser_process; }

  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView&) override {
    if (controller_error) return std::unexpected(*controller_error);
    return controller_process;
  }

  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    if (navigation_fails) return std::unexpected(std::string("E_ABORT"));
    if (view.web_view->Navigate(url) != wv::S_OK) return std::unexpected(std::string("navigate refused"));
    world.run_until_idle();
    return {};
  }

  std::shared_ptr<wv::Environment> create_environment(const std::string& folder) {
    std::shared_ptr<wv::Environment> environment;
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, folder, {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = std::move(e); }),
              wv::S_OK);
    world.run_until_idle();
    return environment;
  }

  std::size_t navigations() const {
    std::size_t count = 0;
    for (const auto& line : world.trace())
      if (line.find("NavigationStarting") != std::string::npos) ++count;
    return count;
  }
};

// The host tables with their two data roots, real private folders of a fresh temporary folder.
struct Tables : ViewConstructionTables {
  std::filesystem::path base;
  // The content blocker of a host, wired by `filter()`: without it views are built with no filter. The first
  // profile's site settings are applied, as the host applies them before any of its views is built, and pause
  // nothing, so its views are filtered from the start.
  std::shared_ptr<RequestBlockingHost> blocking = std::make_shared<RequestBlockingHost>();
  void filter() {
    request_blocking = blocking;
    set_profile_site_settings(*blocking, profile_n(1), std::make_shared<nomvel::core::blocker::PersonalSitePolicy>());
  }
  Tables() {
    std::string pattern = (std::filesystem::temp_directory_path() / "view-construction-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    private_data_root = (base / "private").string();
    persistent_data_root = (base / "profiles").string();
    std::filesystem::create_directory(private_data_root);
    std::filesystem::create_directory(persistent_data_root);
  }
  ~Tables() { std::filesystem::remove_all(base); }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
};

constexpr std::string_view kProfileOneFolder = "/00000000000090000000000000000001";

ViewConstructionRequest request_for(ViewKey profile, ConstructionMode mode = ConstructionMode::Events,
                                    ProfileStorageKind storage = {}) {
  return {{0x7000, profile.low}, profile, storage, "https://example.test/", mode, {}, {}};
}

struct Outcome {
  std::expected<ConstructedView, ConstructionRefused> answer;
  std::string lines;
};

Outcome construct(ViewConstructionTables& host, Builder& builder, const ViewConstructionRequest& request) {
  testing::internal::CaptureStderr();
  auto answer = construct_content_view(host, builder, request);
  return {std::move(answer), testing::internal::GetCapturedStderr()};
}

TEST(ConstructContentView, EachModeBuildsAViewAndOnlyTabsAndSparesNavigate) {
  struct Case {
    ConstructionMode mode;
    std::size_t navigations;
    ConstructionStateCell state;
  };
  for (const auto& c : std::vector<Case>{{ConstructionMode::Events, 1, {false, true}},
                                         {ConstructionMode::Spare, 1, {true, false}},
                                         {ConstructionMode::NewWindowRequest, 0, {false, false}}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Tables host;
    Builder builder;
    ScriptletHost scriptlets;
    scriptlets.loop = &builder.world.loop();
    scriptlets.sources[profile_n(1)] = ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, "window.s = 1;"};
    host.scriptlets = &scriptlets;
    auto built = construct(host, builder, request_for(profile_n(1), c.mode));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    EXPECT_EQ(built.lines, "");
    ASSERT_TRUE(built.answer->controller && built.answer->web_view);
    // Built hidden, with the fixed settings.
    EXPECT_EQ(built.answer->controller->get_IsVisible(), false);
    auto settings = *built.answer->web_view->get_Settings();
    EXPECT_EQ(settings->get_IsBuiltInErrorPageEnabled(), false);
    EXPECT_EQ(settings->get_AreDefaultContextMenusEnabled(), true);
    EXPECT_EQ(settings->get_AreDefaultScriptDialogsEnabled(), true);
    EXPECT_EQ(builder.navigations(), c.navigations);
    ASSERT_TRUE(built.answer->construction_state);
    EXPECT_EQ(built.answer->construction_state->spare, c.state.spare);
    EXPECT_EQ(built.answer->construction_state->events, c.state.events);
    // The profile's scriptlet program is on the view for its documents, whatever the mode, and its registration is
    // the view's.
    const auto scripts = builder.world.document_scripts(*built.answer->web_view);
    EXPECT_EQ(std::ranges::count_if(scripts, [](const std::string& s) { return s.find("window.s = 1;") != s.npos; }),
              1);
    EXPECT_EQ(built.answer->scriptlets->try_borrow()->state, ScriptletState::Registered);
    // The first document is begun on the cell (navigated or only provisional), the debt is settled and the
    // environment retained with this process as its browser.
    EXPECT_TRUE(current_document_epoch(*built.answer->cell).has_value());
    EXPECT_TRUE(host.construction_debt.empty());
    ASSERT_TRUE(host.captured_environments.contains(profile_n(1)));
    EXPECT_EQ(host.captured_environments[profile_n(1)].browser.pid, this_process());
    EXPECT_FALSE(profile_is_blocked(host, profile_n(1)));
  }
}

TEST(ConstructContentView, ABuiltViewReportsItsZoomThroughItsTargetUntilItIsDropped) {
  Tables host;
  std::vector<double> zooms;
  host.events = [&](EngineEvent event, std::optional<ViewLiveFlag> flag) {
    ASSERT_EQ(event.kind(), EngineEventKind::ZoomGesture);
    EXPECT_TRUE(flag && (*flag)->load());
    zooms.push_back(event.as<ViewReport>()->scale);
  };
  Builder builder;
  auto built = construct(host, builder, request_for(profile_n(1)));
  ASSERT_TRUE(built.answer.has_value()) << built.lines;
  // Routings (3), watch, process failures, keys, zoom, fullscreen, source and history.
  EXPECT_EQ(built.answer->registrations.size(), 9u);
  const auto controller = built.answer->controller;
  ASSERT_EQ(controller->put_ZoomFactor(2.0), wv::S_OK);
  builder.world.run_until_idle();
  EXPECT_EQ(built.answer->zoom->factor, 2.0);
  EXPECT_EQ(zooms, (std::vector<double>{2.0}));

  built.answer = std::unexpected(ConstructionRefused{});  // the view is dropped with its registrations
  ASSERT_EQ(controller->put_ZoomFactor(1.5), wv::S_OK);
  builder.world.run_until_idle();
  EXPECT_EQ(zooms, (std::vector<double>{2.0}));
}

// The host's window services as a view's close request asks them: no page is the browser's or an extension's.
class NoExtensionPages final : public NewWindowServices {
 public:
  bool popup_allowed(const ViewKey&, std::string_view) override { return false; }
  bool route_to_outside_handler(std::string_view) override { return false; }
  std::uint8_t open_window_for_request(const ViewHandlerState&, std::string_view, wv::NewWindowRequestedEventArgs&,
                                       std::shared_ptr<wv::Deferral>&) override {
    return kNewWindowHandled;
  }
  bool is_browser_or_extension_page(std::string_view) override { return false; }
};

TEST(ConstructContentView, OnlyAViewOpenedForANewWindowRequestAsksToCloseWhenItsPageCloses) {
  for (const auto mode : {ConstructionMode::NewWindowRequest, ConstructionMode::Events}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Tables host;
    std::vector<EngineEventKind> kinds;
    host.events = [&](EngineEvent event, std::optional<ViewLiveFlag>) { kinds.push_back(event.kind()); };
    host.new_windows = std::make_shared<NoExtensionPages>();
    Builder builder;
    auto built = construct(host, builder, request_for(profile_n(1), mode));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    ASSERT_TRUE(builder.handlers.close_requested);
    builder.handlers.close_requested();
    EXPECT_EQ(kinds, mode == ConstructionMode::NewWindowRequest
                         ? std::vector<EngineEventKind>{EngineEventKind::ViewCloseRequested}
                         : std::vector<EngineEventKind>{});
  }
  Tables without_services;
  Builder builder;
  ASSERT_TRUE(construct(without_services, builder, request_for(profile_n(1))).answer.has_value());
  EXPECT_FALSE(builder.handlers.close_requested);
}

TEST(ConstructContentView, TheDocumentRequestWatchNotesTheFirstNavigationAndARefusedOneIsNoRefusal) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    Tables host;
    Builder builder;
    if (refused) builder.world.fail_call("AddWebResourceRequestedFilter", 1, wv::E_FAIL, fake::FailAt::call);
    auto built = construct(host, builder, request_for(profile_n(1)));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    EXPECT_EQ(built.lines, "");
    ASSERT_EQ(built.answer->document_notes == nullptr, refused);
    if (!refused) {
      EXPECT_EQ(built.answer->document_notes->with([](NavigationNotes& notes) { return notes.web_seen; }), true);
    }
  }
}

// A script of the initialization list: an owner's world, its source, its run time and frame target.
nomvel::core::UserScriptEntry list_script(const nomvel::core::UserScriptOwner& owner, std::uint64_t id,
                                          std::string source, std::uint8_t frame_target,
                                          std::uint8_t run_at = kRunAtDocumentCreated) {
  return {owner, owner, std::make_shared<const std::string>(std::move(source)),
          nomvel::core::ids::ScriptId(nomvel::core::Ulid{0, id}), nomvel::core::all_urls_injection_grant(), run_at,
          frame_target};
}

// The process-wide scripts come first (the host's own, then each named owner's), then the scripts registered for
// the view's profile; each script run at document creation is given to the builder with its frame scope and
// registered in the view's documents with it: a main-frame-only one inside the guard that keeps it out of frames.
TEST(ConstructContentView, TheBuilderGetsTheProcessWideScriptsThenTheProfilesEachWithItsFrameScope) {
  using nomvel::core::UserScriptOwner;
  using nomvel::core::Ulid;
  Tables host;
  Builder builder;
  auto next_id = std::make_shared<int>(0);
  builder.world.cdp().on("Page.addScriptToEvaluateOnNewDocument",
                         [next_id](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                           return nlohmann::json{{"identifier", "script-" + std::to_string(++*next_id)}};
                         });
  const auto builtin = UserScriptOwner::builtin();
  const auto named = UserScriptOwner::userscript(nomvel::core::ids::UserscriptId(Ulid{5, 6}));
  auto process = new_user_content_table();
  const nomvel::core::UserStyleEntry style{builtin, std::make_shared<const std::string>("a{}"),
                                           nomvel::core::ids::ScriptId(Ulid{0, 2}),
                                           nomvel::core::all_urls_injection_grant()};
  nomvel::core::UserContentSet own{{list_script(builtin, 1, "own()", kEveryFrame)}, {style}};
  ASSERT_TRUE(charge_user_content(process, UserContentOwnerKey::global(), 1, own));
  // A named owner of the host's table: its second script runs at another time and is no document-creation script.
  ASSERT_TRUE(charge_user_content(process, UserContentOwnerKey::owner(0, 5), 1,
                                  {{list_script(named, 3, "named()", kMainFrameOnly),
                                    list_script(named, 4, "later()", kEveryFrame, 1)},
                                   {}}));
  UserContentScopes registered;
  const auto scope_of = [](ViewKey profile) {
    return UserContentScopeKey{Ulid{0, 7}, Ulid{profile.high, profile.low}};
  };
  ASSERT_TRUE(apply_user_content_policy(registered, scope_of(profile_n(1)), 1,
                                        {{list_script(named, 5, "mine()", kMainFrameOnly),
                                          list_script(named, 6, "all()", kEveryFrame)},
                                         {}})
                  .result);
  ASSERT_TRUE(apply_user_content_policy(registered, scope_of(profile_n(2)), 1,
                                        {{list_script(named, 7, "theirs()", kEveryFrame)}, {}})
                  .result);
  host.process_scripts = &process;
  host.user_scripts = &registered;

  auto built = construct(host, builder, request_for(profile_n(1)));
  ASSERT_TRUE(built.answer.has_value()) << built.lines;
  struct Row {
    std::string source;
    bool main_frame_only;
    std::uint8_t table;  // of the script's source: the host's own, a named owner of the host's, a profile's scope
    bool operator==(const Row&) const = default;
  };
  const std::vector<Row> expected{{"own()", false, 0},
                                  {style_injection_source("a{}"), false, 0},
                                  {"named()", true, 1},
                                  {"mine()", true, 2},
                                  {"all()", false, 2}};
  std::vector<Row> given;
  for (const auto& script : builder.document_scripts)
    given.push_back({*script.script.entry.source, script.main_frame_only, script.script.source.table});
  EXPECT_EQ(given, expected);

  // What the view registered for its documents, as the fake recorded it, in the owners' worlds.
  const auto guarded = [](std::string_view source) {
    return std::string(kMainFrameGuardHead) + std::string(source) + std::string(kMainFrameGuardTail);
  };
  const std::string own_world(kUserContentWorldPrefix);
  const std::string named_world = user_content_world(named);
  const std::vector<std::pair<std::string, std::string>> registered_scripts{
      {"own()", own_world},
      {style_injection_source("a{}"), own_world},
      {guarded("named()"), named_world},
      {guarded("mine()"), named_world},
      {"all()", named_world}};
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& call : builder.world.cdp().calls()) {
    if (call.view != builder.world.view_number(*built.answer->web_view) ||
        call.method != "Page.addScriptToEvaluateOnNewDocument" ||
        !call.params.value("worldName", "").starts_with(kUserContentWorldPrefix))
      continue;
    added.emplace_back(call.params.value("source", ""), call.params.value("worldName", ""));
  }
  EXPECT_EQ(added, registered_scripts);
  builder.world.run_until_idle();
  // The view keeps the browser's identifiers by source, so that a source's next revision replaces its scripts.
  ASSERT_TRUE(built.answer->user_content);
  EXPECT_EQ(built.answer->user_content->installed.size(), 3u);
}

TEST(ConstructContentView, ANinthProfileMeetsTheProcessGroupCeilingAndOneOfTheEightDoesNot) {
  // Seven profiles hold records of the host's tables and an eighth holds the environment its view was built in.
  Tables host;
  Builder builder;
  for (std::uint64_t n = 1; n <= 7; ++n) host.native_state[profile_n(n)] = 1;
  auto eighth = construct(host, builder, request_for(profile_n(8)));
  ASSERT_TRUE(eighth.answer.has_value()) << eighth.lines;
  eighth.answer = std::unexpected(ConstructionRefused{});  // the view goes; its profile's browser stays captured
  auto ninth = construct(host, builder, request_for(profile_n(9)));
  EXPECT_FALSE(ninth.answer.has_value());
  EXPECT_EQ(ninth.lines, "engine: WebView2 native profile process-group ceiling (8) reached\n");
  EXPECT_EQ(builder.built_paths.size(), 1u);
  for (const std::uint64_t known : {4, 8}) {
    auto again = construct(host, builder, request_for(profile_n(known)));
    EXPECT_TRUE(again.answer.has_value()) << again.lines;
  }
}

TEST(ConstructContentView, APrivateProfileSkipsTheBootstrapAndUsesThePrivateRoot) {
  Tables host;
  Builder builder;
  auto built = construct(host, builder, request_for(profile_n(1), ConstructionMode::Events, {2, 0}));
  ASSERT_TRUE(built.answer.has_value()) << built.lines;
  EXPECT_TRUE(builder.bootstraps.empty());
  EXPECT_TRUE(builder.admitted.empty());
  ASSERT_EQ(builder.built_paths.size(), 1u);
  EXPECT_EQ(builder.built_paths[0], host.private_data_root + std::string(kProfileOneFolder));
  EXPECT_EQ(std::filesystem::status(builder.built_paths[0]).permissions(), std::filesystem::perms::owner_all);
  // Code 2 with a flag word is persistent: bootstrapped, under the persistent root.
  auto persistent = construct(host, builder, request_for(profile_n(2), ConstructionMode::Events, {2, 1}));
  ASSERT_TRUE(persistent.answer.has_value()) << persistent.lines;
  ASSERT_EQ(builder.bootstraps.size(), 1u);
  EXPECT_EQ(builder.bootstraps[0], host.persistent_data_root + "/00000000000090000000000000000002");
  EXPECT_EQ(builder.admitted, builder.bootstraps);
}

// A persistent profile's view carries its agent-supervisor context record, made with the view and noting whether the
// process-wide supervisor registry was installed then; a private profile's view carries none.
TEST(ConstructContentView, APersistentProfilesViewCarriesASupervisorContextAndAPrivateOnesNone) {
  struct Case {
    const char* name;
    ProfileStorageKind storage;
    bool registry;
    bool record;
  };
  const std::vector<Case> cases{
      {"private", {2, 0}, true, false},
      {"persistent, no registry", {1, 0}, false, true},
      {"persistent, registry installed", {1, 0}, true, true},
      {"code 2 with a flag word, registry installed", {2, 1}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables host;
    Builder builder;
    const auto registry = c.registry ? install_supervisor_registry() : nullptr;
    ASSERT_EQ(supervisor_registry_set(), c.registry);
    auto built = construct(host, builder, request_for(profile_n(1), ConstructionMode::Events, c.storage));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    if (!c.record) {
      EXPECT_EQ(built.answer->supervisor, nullptr);
      continue;
    }
    ASSERT_NE(built.answer->supervisor, nullptr);
    const AgentSupervisorContext& context = *built.answer->supervisor;
    EXPECT_EQ(context.registry_set, c.registry);
    EXPECT_EQ(context.handler_state, built.answer->handler_state);
    EXPECT_NE(context.context_id, nomvel::core::Ulid{});
    EXPECT_NE(context.schedule_id, nomvel::core::Ulid{});
    EXPECT_NE(context.context_id, context.schedule_id);
  }
  EXPECT_FALSE(supervisor_registry_set()) << "each case's installation ended with it";
}

TEST(SupervisorRegistry, OneInstallationAtATimeHoldsItUntilItIsDropped) {
  auto first = install_supervisor_registry();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(supervisor_registry_set());
  EXPECT_EQ(install_supervisor_registry(), nullptr);
  EXPECT_TRUE(supervisor_registry_set()) << "a refused installation leaves the first in place";
  first.reset();
  EXPECT_FALSE(supervisor_registry_set());
  auto again = install_supervisor_registry();
  EXPECT_NE(again, nullptr);
}

TEST(ConstructContentView, AProfilesBrowserOptionsAreSettledByItsFirstConstructionAndKeptForTheRest) {
  Tables host;
  Builder builder;
  std::vector<ConstructedView> views;  // kept, so that each later view of a profile joins its browser
  for (const auto& [profile, storage] : std::vector<std::pair<std::uint64_t, ProfileStorageKind>>{
           {1, {}}, {2, {2, 0}}, {1, {}}, {2, {2, 0}}, {1, {}}}) {
    auto request = request_for(profile_n(profile), ConstructionMode::Events, storage);
    request.view.low = views.size() + 1;
    auto built = construct(host, builder, request);
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    views.push_back(std::move(*built.answer));
  }
  // Asked once per profile; every build of a profile was given that one record.
  EXPECT_EQ(builder.options_asked, (std::vector<ViewKey>{profile_n(1), profile_n(2)}));
  ASSERT_EQ(builder.built_options.size(), 5u);
  ASSERT_TRUE(builder.built_options[0] && builder.built_options[1]);
  EXPECT_TRUE(builder.built_options[0]->browser_extensions);
  EXPECT_FALSE(builder.built_options[1]->browser_extensions);
  for (const std::size_t later : {2, 4}) EXPECT_EQ(builder.built_options[later], builder.built_options[0]);
  EXPECT_EQ(builder.built_options[3], builder.built_options[1]);
}

// Each refusal: its scripted fault, its line, and whether the profile ends blocked. None leaves a debt entry.
TEST(ConstructContentView, EveryStepsRefusalWritesItsLineAndLeavesNoDebt) {
  struct Case {
    std::string name;
    std::function<void(ViewConstructionTables&, Builder&)> fault;
    std::string line;
    bool blocked;
  };
  const std::vector<Case> cases{
      {"persistence mismatch", [](auto& h, auto&) { h.persistence[profile_n(1)] = true; },
       "privacy: rejected profile persistence-class mismatch or capacity\n", false},
      {"persistence registry full",  // the profile would be the 65th
       [](auto& h, auto&) {
         for (std::uint64_t n = 2; n <= 65; ++n) h.persistence[profile_n(n)] = false;
       },
       "privacy: rejected profile persistence-class mismatch or capacity\n", false},
      {"data root moved", [](auto& h, auto&) {
         std::filesystem::create_directory_symlink(h.persistent_data_root, h.persistent_data_root + "-link");
         h.persistent_data_root += "-link";
       },
       "engine: cannot secure profile data directory: engine data root changed after startup\n", false},
      {"data folder a link", [](auto& h, auto&) {
         std::filesystem::create_directory_symlink(h.private_data_root,
                                                   h.persistent_data_root + std::string(kProfileOneFolder));
       },
       "engine: cannot secure profile data directory: profile data path is not an owned directory\n", false},
      {"data folder a file", [](auto& h, auto&) {
         std::FILE* file = std::fopen((h.persistent_data_root + std::string(kProfileOneFolder)).c_str(), "w");
         std::fclose(file);
       },
       "engine: cannot secure profile data directory: profile data path is not an owned directory\n", false},
      {"bootstrap busy", [](auto&, auto& b) { b.bootstrap_refusal = BootstrapRefusal::Busy; },
       "extensions: profile startup refused: Busy\n", false},
      {"bootstrap mismatch", [](auto&, auto& b) { b.bootstrap_refusal = BootstrapRefusal::Mismatch; },
       "extensions: profile startup refused: Mismatch\n", false},
      {"bootstrap construction", [](auto&, auto& b) { b.bootstrap_refusal = BootstrapRefusal::Construction; },
       "extensions: profile startup refused: Construction\n", false},
      // The extension runtime reports its own refusal.
      {"extension environment not admitted", [](auto&, auto& b) { b.admits_extensions = false; }, "", false},
      {"hook twice", [](auto&, auto& b) { b.hook_calls = 2; },
       "engine: WebView2 environment construction hook was not exactly once\n", true},
      {"no hook, no view", [](auto&, auto& b) { b.hook_calls = 0; b.build_error = "E_FAIL"; },
       "engine: WebView2 construction exposed no environment obligation\n", false},
      {"no browser process", [](auto&, auto& b) { b.browser_process = 0; },
       "engine: cannot retain early WebView2 process obligation: incomplete WebView2 browser-process provenance\n",
       true},
      {"build failed", [](auto&, auto& b) { b.build_error = "E_ACCESSDENIED"; },
       "engine: build_view failed: E_ACCESSDENIED\n", false},
      {"controller unreadable", [](auto&, auto& b) { b.controller_error = "E_NOINTERFACE"; },
       "engine: cannot cross-check WebView2 controller process: E_NOINTERFACE\n", true},
      {"controller mismatch", [](auto&, auto& b) { b.controller_process = this_process() + 1; },
       "engine: controller process did not match its captured environment\n", true},
      {"environment of another folder",
       [](auto&, auto& b) { b.fixed_environment = b.create_environment("/elsewhere"); },
       "security: content WebView2 environment attestation failed: cannot verify actual WebView2 user-data folder "
       "/elsewhere against <data>: No such file or directory (os error 2)\n",
       true},
      {"user-data folder unreadable", [](auto&, auto& b) { b.world.withhold(fake::Interface::Environment7); },
       "security: content WebView2 environment attestation failed: cannot verify actual WebView2 user-data folder "
       "WebView2 error: 0x80004002\n",
       true},
      {"profile mode differs", [](auto&, auto& b) { b.private_mismatch = true; },
       "security: content WebView2 controller hardening failed: WebView2 error: 0x80070005\n", false},
      {"settings refused",
       [](auto&, auto& b) { b.world.fail_call("put_IsBuiltInErrorPageEnabled", 1, wv::E_FAIL, fake::FailAt::call); },
       "", false},
      {"app-link routing refused",  // the hardening's cancelling handler is the first
       [](auto&, auto& b) {
         b.world.fail_call("add_LaunchingExternalUriScheme", 2, wv::E_FAIL, fake::FailAt::call);
       },
       "security: content WebView2 app-link routing failed: WebView2 error: 0x80004005\n", false},
      {"certificate routing refused",  // the hardening's cancelling handler is the first
       [](auto&, auto& b) {
         b.world.fail_call("add_ServerCertificateErrorDetected", 2, wv::E_FAIL, fake::FailAt::call);
       },
       "security: content WebView2 certificate routing failed: WebView2 error: 0x80004005\n", false},
      {"sign-in routing refused",  // the hardening's refusing handler is the first
       [](auto&, auto& b) { b.world.fail_call("add_BasicAuthenticationRequested", 2, wv::E_FAIL, fake::FailAt::call); },
       "security: content WebView2 sign-in routing failed: WebView2 error: 0x80004005\n", false},
      {"process-failure handler refused",
       [](auto&, auto& b) { b.world.fail_call("add_ProcessFailed", 1, wv::E_FAIL, fake::FailAt::call); },
       "engine: required WebView2 process-failure handler failed: WebView2 error: 0x80004005\n", false},
      {"zoom registration refused",
       [](auto&, auto& b) { b.world.fail_call("add_ZoomFactorChanged", 1, wv::E_FAIL, fake::FailAt::call); },
       "engine: required zoom registration failed: WebView2 error: 0x80004005\n", false},
      {"fullscreen observer refused",
       [](auto&, auto& b) {
         b.world.fail_call("add_ContainsFullScreenElementChanged", 1, wv::E_FAIL, fake::FailAt::call);
       },
       "engine: required fullscreen observer failed: WebView2 error: 0x80004005\n", false},
      {"navigation observer refused",
       [](auto&, auto& b) { b.world.fail_call("add_SourceChanged", 1, wv::E_FAIL, fake::FailAt::call); },
       "engine: required native navigation observer failed: WebView2 error: 0x80004005\n", false},
      {"content filter refused",  // the document-request watch's filter is the first
       [](auto&, auto& b) { b.world.fail_call("AddWebResourceRequestedFilter", 2, wv::E_FAIL, fake::FailAt::call); },
       "content blocker: native view policy installation failed: WebView2 error: 0x80004005\n", false},
      {"content filter unsupported", [](auto&, auto& b) { b.world.withhold(fake::Interface::WebView_22); },
       "content blocker: native view policy installation failed: WebView2 error: 0x80004002\n", false},
      {"debt taken meanwhile",
       [](auto& h, auto& b) { b.during_bootstrap = [&h] { h.construction_debt.insert(profile_n(1)); }; },
       "engine: concurrent WebView2 construction debt for one profile\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables host;
    host.filter();
    Builder builder;
    c.fault(static_cast<ViewConstructionTables&>(host), builder);
    auto refused = construct(host, builder, request_for(profile_n(1)));
    ASSERT_FALSE(refused.answer.has_value());
    EXPECT_FALSE(refused.answer.error().silent);
    // "<data>" stands for the profile's data folder, the one folder made in the data root.
    std::string line = c.line;
    if (const auto at = line.find("<data>"); at != std::string::npos) {
      const auto made = std::filesystem::directory_iterator(host.persistent_data_root);
      ASSERT_NE(made, std::filesystem::directory_iterator());
      line.replace(at, 6, made->path().string());
    }
    EXPECT_EQ(refused.lines, line);
    // Nothing of the refused view stays with the blocker.
    EXPECT_TRUE(host.blocking->views.empty());
    if (c.name != "debt taken meanwhile") EXPECT_TRUE(host.construction_debt.empty());
    EXPECT_EQ(profile_is_blocked(host, profile_n(1)), c.blocked);
    EXPECT_EQ(builder.navigations(), 0u);
  }
}

// The browser is given the data folder only in the one spelling the kernel reports for it, reached through no link;
// a system call that fails passes its own error on.
TEST(CanonicalUdfPath, OnlyTheExactPathOfARealFolderReachedThroughNoLinkIsProjected) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string base = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(base + "/root/profile");
  std::filesystem::create_directories(base + "/root/a\x01b");
  std::filesystem::create_directory_symlink(base + "/root", base + "/link");
  std::filesystem::create_directory_symlink(base + "/root/profile", base + "/root/linked");
  auto& fs = nomvel::platform::real_file_system();
  EXPECT_EQ(canonical_udf_path(fs, base + "/root/profile"), base + "/root/profile");
  for (const std::string& path :
       {std::string("root/profile"), "/" + base + "/root/profile", base + "//root/profile", base + "/root/profile/",
        base + "/root/./profile", base + "/root/../root/profile", base + "/root/a\x01b", base + "/link/profile",
        base + "/root/linked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(canonical_udf_path(fs, path), std::unexpected(std::string(kInexactUserDataPathText)));
  }
  const auto missing = canonical_udf_path(fs, base + "/root/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// The private root as a generation: its record lists the browsers started in it; the file system and the keys take
// the injected faults.
struct GenerationTables : Tables {
  nomvel::platform::ScratchDirectory state;
  nomvel::platform::registry::BootScopedKeyStore boot{state / "keys", "boot-a"};
  nomvel::platform::FaultInjectingKeyStore keys{boot};
  nomvel::platform::FaultInjectingFileSystem fs;
  nomvel::platform::ManualClock clock;
  nomvel::core::WebView2Platform platform{fs, keys, clock};
  std::string record = private_data_root + "/" + std::string(nomvel::core::kWebView2ProcessRecordFileName);
  GenerationTables() {
    private_generation = "generation-1";
    runtime_platform = &platform;
    EXPECT_TRUE(nomvel::core::create_webview2_process_record(private_data_root, platform));
  }
  // The record as it stands; none when it is gone or unreadable.
  std::optional<nomvel::core::WebView2ProcessRecord> record_now() {
    const auto read = nomvel::core::read_webview2_process_record(private_data_root, platform);
    if (!read || !*read) return std::nullopt;
    return **read;
  }
};

// The record entry of the browser the fake's builds report: this process.
nomvel::core::BrowserProcessIdentity this_browser() {
  const auto identity = nomvel::platform::read_process_identity(this_process());
  EXPECT_TRUE(identity.has_value());
  return identity ? nomvel::core::BrowserProcessIdentity{identity->pid, identity->start_time}
                  : nomvel::core::BrowserProcessIdentity{};
}

// A private profile's first browser is announced in its generation's record before it starts, and the announcement
// is resolved to that browser once its provenance is known, so that a later run can clear the data as soon as the
// browser has ended. When the announcement fails the record is invalidated (its data then waits for a reboot) and
// the browser starts with a line; when that fails too it does not start. A persistent profile and a profile whose
// browser runs already announce nothing.
TEST(ConstructContentView, APrivateProfilesFirstBrowserIsAnnouncedInItsGenerationOrDoesNotStart) {
  const auto disk_full = nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::storage_full, "disk full");
  const auto held = nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "held open");
  const auto no_keys = nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "no key store");
  enum class Fault { None, Announcement, AnnouncementAndInvalidation };
  struct Case {
    const char* name;
    Fault fault;
    bool built;
    std::string_view prefix;  // of the line written, none when empty
    std::optional<nomvel::core::WebView2ProcessRecord> record;
  };
  const Case cases[] = {
      {"announced and resolved", Fault::None, true, {}, nomvel::core::WebView2ProcessRecord{{this_browser()}, 0}},
      {"the record is invalidated", Fault::Announcement, true, kPrivateStartUnrecordedPrefix, std::nullopt},
      {"neither", Fault::AnnouncementAndInvalidation, false, kPrivateStartRefusedPrefix,
       nomvel::core::WebView2ProcessRecord{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTables host;
    Builder builder;
    if (c.fault != Fault::None) host.fs.fail(nomvel::platform::FsOperation::open_append_existing, host.record, disk_full);
    if (c.fault == Fault::AnnouncementAndInvalidation) {
      host.fs.fail(nomvel::platform::FsOperation::remove_file, host.record, held);
      host.keys.fail(nomvel::platform::KeyOperation::open_folder,
                     std::string(nomvel::core::webview2_generation_registry_key(
                         nomvel::core::WebView2GenerationKind::raw_private)),
                     no_keys);
    }
    auto first = construct(host, builder, request_for(profile_n(1), ConstructionMode::Events, {2, 0}));
    EXPECT_EQ(first.answer.has_value(), c.built) << first.lines;
    if (c.prefix.empty()) {
      EXPECT_EQ(first.lines, "");
    } else {
      EXPECT_TRUE(first.lines.starts_with(c.prefix)) << first.lines;
      EXPECT_NE(first.lines.find(c.fault == Fault::Announcement ? "disk full" : "no key store"), std::string::npos)
          << first.lines;
    }
    EXPECT_EQ(builder.built_paths.size(), c.built ? 1u : 0u);
    if (c.built) {
      auto second = construct(host, builder, request_for(profile_n(1), ConstructionMode::Events, {2, 0}));
      auto persistent = construct(host, builder, request_for(profile_n(2)));
      EXPECT_TRUE(second.answer.has_value() && persistent.answer.has_value()) << second.lines << persistent.lines;
    }
    EXPECT_EQ(host.record_now(), c.record);
  }
}

// The start rule on its own, over a real generation: outside the generation nothing is recorded; inside, the start
// is announced as "pending"; a full or malformed record is invalidated and the browser starts with its line; when the
// invalidation fails too the browser does not start, and the line names the invalidation's failure.
TEST(PrivateBrowserStartRule, AStartInsideThePrivateGenerationIsAnnouncedOrTheRecordInvalidatedOrTheStartRefused) {
  enum class Record { Fresh, Full, Malformed };
  struct Case {
    const char* name;
    bool inside;
    Record record;
    bool invalidation_fails;
    bool allowed;
    std::string_view prefix;  // of the line written, none when empty
    std::string_view names;   // what the line names after it
  };
  const Case cases[] = {
      {"outside the generation", false, Record::Full, false, true, {}, {}},
      {"announced", true, Record::Fresh, false, true, {}, {}},
      {"a full record", true, Record::Full, false, true, kPrivateStartUnrecordedPrefix, "full"},
      {"a malformed record", true, Record::Malformed, false, true, kPrivateStartUnrecordedPrefix, "malformed"},
      {"a full record that cannot be invalidated", true, Record::Full, true, false, kPrivateStartRefusedPrefix,
       "no key store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationTables host;
    const nomvel::core::WebView2GenerationAddress generation{host.private_data_root, host.private_generation,
                                                             nomvel::core::WebView2GenerationKind::raw_private};
    if (c.record == Record::Full) {
      for (std::uint64_t n = 0; n < nomvel::core::kWebView2ProcessRecordMaxEntries; ++n)
        ASSERT_TRUE(nomvel::core::add_webview2_process_to_record(generation, host.platform));
    }
    if (c.record == Record::Malformed) std::ofstream(host.record, std::ios::trunc) << "not a process record\n";
    if (c.invalidation_fails) {
      // Neither removed nor spoiled, nor its key marked.
      host.fs.fail(nomvel::platform::FsOperation::remove_file, host.record,
                   nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "held open"));
      host.fs.fail(nomvel::platform::FsOperation::open_append_existing, host.record,
                   nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::storage_full, "disk full"));
      host.keys.fail(nomvel::platform::KeyOperation::open_folder,
                     std::string(nomvel::core::webview2_generation_registry_key(
                         nomvel::core::WebView2GenerationKind::raw_private)),
                     nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "no key store"));
    }
    const auto before = host.record_now();
    const std::string folder = c.inside ? host.private_data_root + "/browser" : host.persistent_data_root + "/browser";
    testing::internal::CaptureStderr();
    EXPECT_EQ(private_browser_start_rule(host, folder), c.allowed);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.prefix.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_TRUE(lines.starts_with(c.prefix)) << lines;
      EXPECT_NE(lines.find(c.names), std::string::npos) << lines;
    }
    if (!c.inside) EXPECT_EQ(host.record_now(), before) << "nothing is recorded outside the generation";
    if (c.inside && c.record == Record::Fresh) {
      ASSERT_TRUE(before && host.record_now());
      EXPECT_EQ(host.record_now()->pending, before->pending + 1);
    }
    if (c.prefix == kPrivateStartUnrecordedPrefix) EXPECT_FALSE(host.record_now()) << "the record was invalidated";
  }
}

// An announced start whose resolution cannot be written invalidates the record, with the line, and keeps the view:
// its browser runs already.
TEST(ConstructContentView, AnUnresolvableBrowserStartInvalidatesTheRecordAndKeepsTheView) {
  GenerationTables host;
  Builder builder;
  // The start is announced before the build; the append that would resolve it fails.
  builder.during_build = [&host] {
    host.fs.fail(nomvel::platform::FsOperation::open_append_existing, host.record,
                 nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::storage_full, "disk full"));
  };
  auto built = construct(host, builder, request_for(profile_n(1), ConstructionMode::Events, {2, 0}));
  ASSERT_TRUE(built.answer.has_value()) << built.lines;
  EXPECT_TRUE(built.lines.starts_with(kPrivateProcessUnrecordedPrefix)) << built.lines;
  EXPECT_NE(built.lines.find("disk full"), std::string::npos) << built.lines;
  EXPECT_EQ(host.record_now(), std::nullopt);
}

TEST(ConstructContentView, ABlockedOrTombstonedProfileIsRefusedWithoutALine) {
  for (const bool tombstoned : {true, false}) {
    Tables host;
    Builder builder;
    if (tombstoned) host.tombstoned.insert(profile_n(1));
    else host.construction_debt.insert(profile_n(1));  // a first construction between hand-off and provenance
    auto refused = construct(host, builder, request_for(profile_n(1)));
    ASSERT_FALSE(refused.answer.has_value());
    EXPECT_EQ(refused.lines, "");
    EXPECT_TRUE(builder.bootstraps.empty() && builder.built_paths.empty());
  }
}

// A second construction for the profile while the first is inside its build, between the hand-off to the builder
// and the capture of its browser's provenance, is refused before it reaches the builder and writes nothing; once the
// first has its provenance the profile builds again.
TEST(ConstructContentView, ASecondConstructionDuringTheFirstsBuildIsRefusedWithoutALine) {
  Tables host;
  Builder builder;
  std::optional<std::expected<ConstructedView, ConstructionRefused>> nested;
  builder.during_build = [&] {
    if (!nested) nested = construct_content_view(host, builder, request_for(profile_n(1)));
  };
  auto first = construct(host, builder, request_for(profile_n(1)));
  ASSERT_TRUE(first.answer.has_value()) << first.lines;
  EXPECT_EQ(first.lines, "");
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->has_value());
  EXPECT_EQ(builder.built_paths.size(), 1u);
  EXPECT_FALSE(profile_is_blocked(host, profile_n(1)));
  EXPECT_TRUE(construct(host, builder, request_for(profile_n(1))).answer.has_value());
}

TEST(ConstructContentView, AControllerMismatchIsRecordedForTheProfile) {
  Tables host;
  Builder builder;
  builder.controller_process = this_process() + 5;
  static_cast<void>(construct(host, builder, request_for(profile_n(1))));
  EXPECT_EQ(host.process_mismatches[profile_n(1)], (std::vector<std::uint32_t>{this_process() + 5}));
}

TEST(ConstructContentView, ASecondViewOfAProfileIsBuiltInItsCapturedEnvironmentAndAnotherFailsItsProvenance) {
  Tables host;
  Builder builder;
  auto first = construct(host, builder, request_for(profile_n(1)));
  ASSERT_TRUE(first.answer.has_value());
  auto second = construct(host, builder, request_for(profile_n(1)));
  ASSERT_TRUE(second.answer.has_value()) << second.lines;
  EXPECT_EQ(host.captured_environments[profile_n(1)].environment,
            *(*second.answer->web_view->as_WebView_2())->get_Environment());
  builder.fixed_environment = builder.create_environment("/elsewhere");
  auto changed = construct(host, builder, request_for(profile_n(1)));
  EXPECT_FALSE(changed.answer.has_value());
  EXPECT_EQ(changed.lines,
            "engine: warning: WebView2 profile provenance failed: the environment changed\n"
            "engine: cannot retain early WebView2 process obligation: profile environment changed browser-process "
            "generation unexpectedly\n");
}

// The refused navigation's epoch is rolled back: the view's cell holds no document, though its epoch was begun.
TEST(ConstructContentView, AFailedInitialNavigationRollsItsEpochBackAndIsRefusedWithItsError) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Tables host;
    Builder builder;
    builder.navigation_fails = fails;
    auto request = request_for(profile_n(1));
    SharedViewCell cell;
    request.before_navigation = [&cell](ConstructedView& built) { cell = built.cell; };
    auto answer = construct(host, builder, request);
    ASSERT_TRUE(cell);
    const auto [latest, document] = cell->locked([](ViewCellState& state) {
      return std::pair{state.latest_epoch, state.document ? std::optional(state.document->url) : std::nullopt};
    });
    EXPECT_TRUE(latest.has_value());
    EXPECT_EQ(answer.answer.has_value(), !fails);
    EXPECT_EQ(answer.lines, fails ? "engine: initial navigation failed: E_ABORT\n" : "");
    EXPECT_EQ(document, fails ? std::nullopt : std::optional<std::string>("https://example.test/"));
  }
}

// The view's one content policy record starts at its first URL and is the one the blocker decides its requests by;
// each change of the pause turns the filters off or on again and is told as event 27, the blocked count saturated.
TEST(ConstructContentView, TheViewsContentPolicyIsTheBlockersAndItsListenerTellsOfEachPause) {
  struct Case {
    std::uint64_t blocked;
    std::uint64_t reported;
  };
  for (const auto& c : std::vector<Case>{{3, 3}, {(std::uint64_t{1} << 32) + 5, 4'294'967'295u}}) {
    SCOPED_TRACE(c.blocked);
    Tables host;
    host.filter();
    std::vector<std::pair<bool, std::uint64_t>> told;  // each event 27: the pause and the count
    host.events = [&](EngineEvent event, std::optional<ViewLiveFlag> flag) {
      ASSERT_EQ(event.kind(), EngineEventKind::ContentFilterReport);
      EXPECT_TRUE(flag && (*flag)->load());
      told.emplace_back(event.as<ViewReport>()->flags[1] != 0, event.as<ViewReport>()->amount);
    };
    Builder builder;
    auto built = construct(host, builder, request_for(profile_n(1)));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    ASSERT_TRUE(built.answer->content_policy);
    EXPECT_EQ(built.answer->content_policy->page_url, "https://example.test/");
    const BlockingView& entry = host.blocking->views.at(built.answer->view);
    EXPECT_EQ(entry.state->policy, built.answer->content_policy);
    EXPECT_EQ(entry.filters(), kProtectionFilterSlots);
    entry.state->blocked = c.blocked;

    const auto settings = [](bool paused) {
      auto made = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
      if (paused) made->sites["example.test"].paused = true;
      return made;
    };
    std::vector<std::size_t> filters;
    // The first setting changes nothing: the view started unpaused.
    for (const bool paused : {false, true, false}) {
      set_profile_site_settings(*host.blocking, profile_n(1), settings(paused));
      filters.push_back(host.blocking->views.at(built.answer->view).filters());
    }
    EXPECT_EQ(filters, (std::vector<std::size_t>{kProtectionFilterSlots, 0, kProtectionFilterSlots}));
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::uint64_t>>{{true, c.reported}, {false, c.reported}}));

    // The dropped view leaves the blocker.
    built.answer = std::unexpected(ConstructionRefused{});
    EXPECT_TRUE(host.blocking->views.empty());
  }
}

// The filters go back on as a pause ends, every slot or none, tried twice: refused twice the view stays unfiltered
// until its next resume and the log says so; refused once, the second try puts them back without a word.
TEST(ConstructContentView, FiltersRefusedTwiceAsAPauseEndsLeaveTheViewUnfilteredUntilItsNextResume) {
  Builder builder;
  const ViewKey profile = profile_n(1);
  const ViewKey view{0x7000, 1};
  auto built = fake_runtime::build_fake_content_view(builder.world, builder.create_environment("/profiles/p"),
                                                     wv::HWND{7}, false);
  ASSERT_TRUE(built.has_value()) << built.error();
  RequestBlockingHost host;
  set_profile_site_settings(host, profile, std::make_shared<nomvel::core::blocker::PersonalSitePolicy>());
  const auto policy = new_blocking_view_policy(host, profile, "https://example.test/");
  ASSERT_TRUE(watch_view_requests(host, view, profile, built->web_view, policy));
  ASSERT_EQ(host.views.at(view).filters(), kProtectionFilterSlots);
  // The filter adds the fake has counted so far: the slots and the refused-frame hold's two document filters.
  int adds = static_cast<int>(kProtectionFilterSlots + std::size(kRefusedFramePatterns));
  struct Resume {
    std::vector<int> refused;  // which adds of this resume fail, 1-based
    std::size_t filters;
    std::string lines;
  };
  const std::string unfiltered = std::string(kFiltersNotResumedPrefix) + wv::hr_text(wv::E_FAIL) + "\n";
  for (const Resume& resume : {Resume{{1, 2}, 0, unfiltered}, Resume{{1}, kProtectionFilterSlots, ""},
                               Resume{{}, kProtectionFilterSlots, ""}}) {
    SCOPED_TRACE(resume.refused.size());
    policy->paused->store(true);
    content_pause_tick(host, view);
    ASSERT_EQ(host.views.at(view).filters(), 0u);
    for (const int nth : resume.refused)
      builder.world.fail_call("AddWebResourceRequestedFilter", adds + nth, wv::E_FAIL, fake::FailAt::call);
    policy->paused->store(false);
    testing::internal::CaptureStderr();
    content_pause_tick(host, view);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), resume.lines);
    EXPECT_EQ(host.views.at(view).filters(), resume.filters);
    adds += static_cast<int>(resume.refused.size() + resume.filters);
  }
  unwatch_view_requests(host, view);
}

// A view whose page starts paused gets its handler and no filters; they come on as the pause ends. Slots that can be
// neither added back nor taken off again leave the view partly filtered, which the log says with their number, and
// the next pause takes them off.
TEST(ConstructContentView, APausedViewStartsUnfilteredAndAStuckResumeSaysHowManyFiltersItKept) {
  Builder builder;
  const ViewKey profile = profile_n(1);
  const ViewKey view{0x7000, 2};
  auto built = fake_runtime::build_fake_content_view(builder.world, builder.create_environment("/profiles/p"),
                                                     wv::HWND{7}, false);
  ASSERT_TRUE(built.has_value()) << built.error();
  RequestBlockingHost host;
  auto paused_here = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  paused_here->sites["example.test"].paused = true;
  set_profile_site_settings(host, profile, paused_here);
  const auto policy = new_blocking_view_policy(host, profile, "https://example.test/");
  ASSERT_TRUE(policy->paused->load());
  ASSERT_TRUE(watch_view_requests(host, view, profile, built->web_view, policy));
  EXPECT_TRUE(host.views.at(view).registration.handler);
  EXPECT_EQ(host.views.at(view).filters(), 0u);

  set_view_page_url(*policy, "https://elsewhere.test/");
  EXPECT_EQ(host.views.at(view).filters(), kProtectionFilterSlots);

  // Paused again: all 16 come off. On the resume five go on, the sixth is refused and the fifth will not come off;
  // the second try is refused at once and again cannot take the fifth off.
  set_view_page_url(*policy, "https://example.test/");
  ASSERT_EQ(host.views.at(view).filters(), 0u);
  // Adds so far: the hold's two document filters at the start, then the slots of the first resume.
  const int adds = static_cast<int>(kProtectionFilterSlots + std::size(kRefusedFramePatterns));
  const int removes = static_cast<int>(kProtectionFilterSlots);
  for (const int nth : {6, 7}) {
    builder.world.fail_call("AddWebResourceRequestedFilter", adds + nth, wv::E_FAIL, fake::FailAt::call);
  }
  for (const int nth : {1, 2}) {
    builder.world.fail_call("RemoveWebResourceRequestedFilter", removes + nth, wv::E_FAIL, fake::FailAt::call);
  }
  testing::internal::CaptureStderr();
  set_view_page_url(*policy, "https://elsewhere.test/");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      std::string(kFiltersPartlyResumedPrefix) + "5 of 16) until its next resume: " + wv::hr_text(wv::E_FAIL) + "\n");
  EXPECT_EQ(host.views.at(view).filters(), 5u);
  set_view_page_url(*policy, "https://example.test/");
  EXPECT_EQ(host.views.at(view).filters(), 0u);
  unwatch_view_requests(host, view);
}

// A pause that flips while each of four passes changes the filters is not followed: the view keeps all 16 filters
// and the log says so. A pause that flips during one pass only is followed by the next.
TEST(ConstructContentView, APauseThatKeepsChangingDuringTheFilterChangeKeepsAllFilters) {
  for (const int flips : {1, 4}) {
    SCOPED_TRACE(flips);
    Builder builder;
    const ViewKey profile = profile_n(1);
    const ViewKey view{0x7000, 3};
    auto built = fake_runtime::build_fake_content_view(builder.world, builder.create_environment("/profiles/p"),
                                                       wv::HWND{7}, false);
    ASSERT_TRUE(built.has_value()) << built.error();
    RequestBlockingHost host;
    set_profile_site_settings(host, profile, std::make_shared<nomvel::core::blocker::PersonalSitePolicy>());
    const auto policy = new_blocking_view_policy(host, profile, "https://example.test/");
    ASSERT_TRUE(watch_view_requests(host, view, profile, built->web_view, policy));
    ASSERT_EQ(host.views.at(view).filters(), kProtectionFilterSlots);
    // The pause flips at the first filter call of each pass, as a change raised meanwhile would.
    int left = flips;
    const auto flip = [&] {
      if (left > 0 && --left >= 0) policy->paused->store(!policy->paused->load());
    };
    builder.world.on_call("AddWebResourceRequestedFilter", flip);
    builder.world.on_call("RemoveWebResourceRequestedFilter", flip);
    policy->paused->store(true);
    testing::internal::CaptureStderr();
    content_pause_tick(host, view);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (flips == 4) {
      EXPECT_EQ(lines,
                "content blocker: pause kept changing during a filter change; keeping all 16 filters until the "
                "pause settles\n");
      EXPECT_EQ(host.views.at(view).filters(), kProtectionFilterSlots);
    } else {
      // Paused, flipped back during the removal: the second pass puts the one slot it took off back.
      EXPECT_EQ(lines, "");
      EXPECT_FALSE(policy->paused->load());
      EXPECT_EQ(host.views.at(view).filters(), kProtectionFilterSlots);
    }
    unwatch_view_requests(host, view);
  }
}

TEST(ConstructContentView, AnInvalidFirstUrlRefusesWithTheEpochLineSilentlyForANewWindow) {
  for (const auto mode : {ConstructionMode::Events, ConstructionMode::NewWindowRequest}) {
    Tables host;
    Builder builder;
    auto request = request_for(profile_n(1), mode);
    request.initial_url = "file:///etc/passwd";
    auto refused = construct(host, builder, request);
    ASSERT_FALSE(refused.answer.has_value());
    EXPECT_EQ(refused.lines, "engine: could not establish initial navigation epoch\n");
    EXPECT_EQ(refused.answer.error().silent, mode == ConstructionMode::NewWindowRequest);
  }
}

TEST(ConstructContentView, ATargetThatStopsAdmittingTheUrlGetsNoViewAndNoEvent) {
  // The target refuses from its n-th question on: before the navigation (1) or after it (2).
  for (const int refuse_from : {1, 2}) {
    for (const auto mode : {ConstructionMode::Events, ConstructionMode::NewWindowRequest}) {
      SCOPED_TRACE(testing::Message() << refuse_from << " " << static_cast<int>(mode));
      Tables host;
      Builder builder;
      auto request = request_for(profile_n(1), mode);
      int asked = 0;
      request.target_admits = [&](std::string_view url) {
        EXPECT_EQ(url, "https://example.test/");
        return ++asked < refuse_from;
      };
      auto refused = construct(host, builder, request);
      ASSERT_FALSE(refused.answer.has_value());
      EXPECT_TRUE(refused.answer.error().silent);
      EXPECT_EQ(refused.lines, "");
      EXPECT_EQ(asked, refuse_from);
      EXPECT_EQ(builder.navigations(), refuse_from == 2 && mode == ConstructionMode::Events ? 1u : 0u);
    }
  }
}

// The bracket over the real construction: the host's neighbours record the view-gone events and nothing else.
class BracketServices final : public ViewConstructionServices {
 public:
  explicit BracketServices(Builder& builder) : builder_(builder) {}
  std::vector<ViewKey> gone;
  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
    return std::vector<CleanupIncident>{};
  }
  void drain_completed_constructions() override {}
  void tear_down_host() override {}
  void emit_view_gone(const ViewKey& view) override { gone.push_back(view); }
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(
      ViewConstructionTables& host, const ViewConstructionRequest& request) override {
    return nomvel::engine::construct_content_view(host, builder_, request);
  }

 private:
  Builder& builder_;
};

TEST(ReserveViewConstructionOverTheFake, OnlyModeEventsEmitsOneViewGoneEventPerRefusal) {
  for (const auto mode : {ConstructionMode::Events, ConstructionMode::Spare, ConstructionMode::NewWindowRequest}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Tables host;
    Builder builder;
    BracketServices services(builder);
    for (std::uint64_t n = 1; n <= 8; ++n) host.native_state[profile_n(n)] = 1;
    testing::internal::CaptureStderr();
    auto refused = reserve_view_construction(host, services, request_for(profile_n(9), mode));
    auto built = reserve_view_construction(host, services, request_for(profile_n(2), mode));
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.has_value());
    ASSERT_TRUE(built.has_value()) << lines;
    EXPECT_EQ(lines, "engine: WebView2 native profile process-group ceiling (8) reached\n");
    EXPECT_EQ(services.gone.size(), mode == ConstructionMode::Events ? 1u : 0u);
    EXPECT_EQ((*built->reservation).reservation_class, mode == ConstructionMode::Spare ? 1 : 0);
    EXPECT_EQ(host.ledger.total(), 1u);
  }
}

// What a view is registered with after its content filter, in order: the process failures, the keys and the zoom,
// then the observers of its owner (the page's fullscreen, icon and sound, and its navigation: its document life,
// then its source and history). The same in every mode, the spare's before any tab owns it.
TEST(ConstructContentView, EveryModeRegistersTheRequiredHandlersAndObserversInTheirOrder) {
  const std::vector<std::string> order{
      "add_ProcessFailed",  "add_AcceleratorKeyPressed",  "add_ZoomFactorChanged",
      "add_ContainsFullScreenElementChanged", "add_FaviconChanged", "add_IsMutedChanged",
      "add_IsDocumentPlayingAudioChanged", "add_NavigationStarting", "add_ContentLoading",
      "add_NavigationCompleted", "add_SourceChanged", "add_HistoryChanged"};
  for (const auto mode : {ConstructionMode::Events, ConstructionMode::Spare, ConstructionMode::NewWindowRequest}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Tables host;
    Builder builder;
    auto built = construct(host, builder, request_for(profile_n(1), mode));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    const auto& calls = builder.world.calls();
    const auto from = std::ranges::find(calls, std::string("add_ProcessFailed"));
    ASSERT_NE(from, calls.end());
    std::vector<std::string> registered;
    std::copy_if(from, calls.end(), std::back_inserter(registered), [&order](const std::string& call) {
      return std::ranges::find(order, call) != order.end();
    });
    EXPECT_EQ(registered, order);
    EXPECT_TRUE(built.answer->observers && built.answer->audio && built.answer->favicon);
  }
}

// A view whose sound or icon observer is refused is built all the same, without them.
TEST(ConstructContentView, ARefusedSoundOrIconObserverLeavesTheViewWithoutIt) {
  for (const char* member : {"add_IsMutedChanged", "add_IsDocumentPlayingAudioChanged", "add_FaviconChanged"}) {
    SCOPED_TRACE(member);
    Tables host;
    Builder builder;
    builder.world.fail_call(member, 1, wv::E_FAIL, fake::FailAt::call);
    auto built = construct(host, builder, request_for(profile_n(1)));
    ASSERT_TRUE(built.answer.has_value()) << built.lines;
    EXPECT_EQ(built.lines, "");
    const bool icon = std::string_view(member) == "add_FaviconChanged";
    EXPECT_EQ(built.answer->favicon == nullptr, icon);
    EXPECT_EQ(built.answer->audio == nullptr, !icon);
  }
}

// Before an owner fills in where they go, the observers' reports reach no one; once it does, they go with the
// owner's flag, and a gone owner hears nothing more.
TEST(ConstructContentView, TheObserversReportOnlyOnceAnOwnerFilledInTheirRoute) {
  Tables host;
  std::vector<std::pair<EngineEventKind, std::optional<ViewLiveFlag>>> heard;
  host.events = [&](EngineEvent event, std::optional<ViewLiveFlag> flag) { heard.emplace_back(event.kind(), flag); };
  Builder builder;
  auto built = construct(host, builder, request_for(profile_n(1), ConstructionMode::Spare));
  ASSERT_TRUE(built.answer.has_value()) << built.lines;
  auto& view = *built.answer;
  const auto playing = [&](bool on) {
    builder.world.set_playing_audio(*view.web_view, on);
    builder.world.set_full_screen(*view.web_view, on);
    builder.world.run_until_idle();
  };
  heard.clear();
  playing(true);
  EXPECT_TRUE(heard.empty());
  const ViewLiveFlag owner = std::make_shared<std::atomic<bool>>(true);
  bool followed = false;
  view.observers->route = make_view_event_sink(host.events, view.view, owner);
  view.observers->fullscreen_changed = [&followed] { followed = true; };
  playing(false);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, EngineEventKind::MediaPlaybackChanged);
  EXPECT_EQ(heard[0].second, owner);
  EXPECT_TRUE(followed);
  owner->store(false);
  playing(true);
  EXPECT_EQ(heard.size(), 1u);
}

// Each required observer's refusal in the bracket: its line only, no view, no account and no debt left, and one
// view-gone event in mode `Events` only.
TEST(ReserveViewConstructionOverTheFake, ARefusedRequiredObserverLeavesNothingAndOneViewGoneEventOnlyForEvents) {
  struct Case {
    const char* member;
    const char* line;
  };
  const Case cases[] = {
      {"add_ContainsFullScreenElementChanged", "engine: required fullscreen observer failed: WebView2 error: 0x80004005\n"},
      {"add_ContentLoading", "engine: required native navigation observer failed: WebView2 error: 0x80004005\n"},
      {"add_SourceChanged", "engine: required native navigation observer failed: WebView2 error: 0x80004005\n"},
      {"add_HistoryChanged", "engine: required native navigation observer failed: WebView2 error: 0x80004005\n"},
  };
  for (const Case& c : cases) {
    for (const auto mode : {ConstructionMode::Events, ConstructionMode::Spare, ConstructionMode::NewWindowRequest}) {
      SCOPED_TRACE(std::string(c.member) + " in mode " + std::to_string(static_cast<int>(mode)));
      Tables host;
      host.filter();
      Builder builder;
      BracketServices services(builder);
      builder.world.fail_call(c.member, 1, wv::E_FAIL, fake::FailAt::call);
      testing::internal::CaptureStderr();
      auto refused = reserve_view_construction(host, services, request_for(profile_n(1), mode));
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(refused.has_value());
      EXPECT_EQ(lines, c.line);
      EXPECT_EQ(host.ledger.total(), 0u);
      EXPECT_TRUE(host.construction_debt.empty());
      EXPECT_TRUE(host.blocking->views.empty());
      const std::vector<ViewKey> gone =
          mode == ConstructionMode::Events ? std::vector<ViewKey>{ViewKey{0x7000, 1}} : std::vector<ViewKey>{};
      EXPECT_EQ(services.gone, gone);
    }
  }
}

}  // namespace content_view_construction_test
