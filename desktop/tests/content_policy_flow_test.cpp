// A profile's first content policy as the program runs it: the running shell's bootstrap starts the allow-all
// policy, the desktop's engine port posts it to the engine host, the host applies it, and the host's report comes
// back through the event router to the shell, which then holds the policy as in force. Views of the profile are
// built only from then on.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/blocked_counts.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/bootstrap.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/desktop/content_policy.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/desktop/filter_list_policy.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/fakes.hpp"

namespace content_policy_flow_test {

using namespace nomvel;

// The main loop is the test's thread, which also holds the host: a closure runs where it is handed.
class InlineLoop final : public engine::MainLoopDispatcher {
 public:
  bool run_on_main_loop(engine::MainLoopClosure closure) override {
    closure();
    return true;
  }
};

// A first run: no deletion journal entries and no stored session.
struct FirstRunStore final : app::AppStorePort {
  std::optional<std::vector<core::ids::ProfileId>> read_profile_deletion_journal() override {
    return std::vector<core::ids::ProfileId>{};
  }
  app::StoredSessionLoad load_authoritative_session() override {
    return app::StoredSessionLoad{app::StoredSessionKind::none, {}, std::nullopt, {}, std::nullopt};
  }
};

struct NoLinks final : app::ExternalLinkOpener {
  bool open(std::string_view) override { return false; }
};

// The web-view layer is not the subject: it counts the views construction asks it for and builds none.
class CountingBuilder final : public engine::ContentViewBuilder {
 public:
  std::expected<engine::BootstrapHold, engine::BootstrapRefusal> run_native_extension_bootstrap(
      const engine::ViewConstructionRequest&, const std::string&) override {
    return engine::BootstrapHold{};
  }
  std::expected<engine::BuiltContentView, std::string> build_view(const engine::ViewConstructionRequest&,
                                                                  const engine::ContentViewBuild&) override {
    ++builds;
    return std::unexpected(std::string("not built here"));
  }
  std::uint32_t environment_browser_process(platform::webview2::Environment&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<std::uint32_t, std::string> read_controller_process(engine::BuiltContentView&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<void, std::string> navigate_view(engine::BuiltContentView&, const std::string&) override {
    return {};
  }
  int builds = 0;
};

// The engine's side: a host on this thread with the program's task bodies (the tab views' over the counting
// builder, then the content-rule policy's), its port, and the router's events kept for the shell.
struct Engine {
  std::filesystem::path root;
  std::shared_ptr<CountingBuilder> builder = std::make_shared<CountingBuilder>();
  engine::EngineWiring wiring;
  std::shared_ptr<engine::EnginePort> port;
  std::vector<engine::EngineEvent> heard;
  std::vector<std::string> failures;

  Engine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "policy-flow-XXXXXX").string();
    root = std::filesystem::canonical(::mkdtemp(pattern.data()));
    std::filesystem::create_directory(root / "profiles");
    wiring.sink = engine::new_caller_sink();
    wiring.registry = engine::new_view_registry();
    wiring.events = engine::new_engine_event_router([this](engine::EngineEvent event) { heard.push_back(std::move(event)); },
                                                    wiring.sink, wiring.registry);
    wiring.failure = [this](std::string_view text) { failures.emplace_back(text); };
    engine::PreparedHostInputs inputs;
    inputs.profile_root = root.string();
    inputs.port_tasks = std::make_shared<engine::ViewPortTaskBodies>(
        builder, platform::win32::HWND{41}, std::make_shared<engine::ContentRulePolicyBodies>());
    inputs.wiring = wiring;
    EXPECT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    engine::EnginePortParts parts;
    parts.dispatcher = std::make_shared<InlineLoop>();
    parts.event_router = wiring.events;
    parts.registry = wiring.registry;
    parts.sink = wiring.sink;
    parts.failure = wiring.failure;
    port = std::make_shared<engine::EnginePort>(std::move(parts));
  }
  ~Engine() { std::filesystem::remove_all(root); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The profile's entry in the host's policy table, read on the host.
  std::optional<std::uint64_t> applied_revision(core::ids::ProfileId profile) {
    std::optional<std::uint64_t> revision;
    const auto read = [&](engine::EngineHost& host) {
      const auto found = host.content_policy().profiles.find(engine::key_of(profile.value()));
      if (found != host.content_policy().profiles.end()) revision = found->second.generation;
    };
    EXPECT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, read));
    return revision;
  }
};

// The shell's side: the running shell's dispatch over a first-run store, the desktop's port to the engine and the
// stand-in compiler.
struct Shell {
  explicit Shell(Engine& engine) {
    state.ports.engine = std::make_shared<desktop::DesktopEnginePort>(engine.port);
    state.ports.content_policy = std::make_shared<desktop::AllowAllContentPolicy>();
    state.ports.store = std::make_shared<FirstRunStore>();
    state.ports.events = std::make_shared<app::ShellEventSink>();
    state.actor_core = shared;
  }
  void hear(std::vector<engine::EngineEvent>& events) {
    for (auto& event : std::exchange(events, {})) {
      dispatch->handle_shell_message(state, app::engine_event_message(std::move(event)));
    }
  }
  core::ids::ProfileId first_profile() const { return state.tables.profiles.order.front(); }

  platform::ManualClock clock;
  std::shared_ptr<app::ShellSharedState> shared = std::make_shared<app::ShellSharedState>(clock);
  std::shared_ptr<app::ShellDispatch> dispatch = app::make_browser_shell_dispatch(std::make_unique<NoLinks>());
  app::ShellState state;
};

// A compiled blocker of one list: "ads.test" is blocked, ".ad" hidden on "one.test".
app::PolicyArtifact flow_blocker() {
  const std::vector<core::blocker::FilterSource> sources{{"own", "||ads.test^\none.test##.ad\n"}};
  auto lists = core::blocker::compile_filter_lists(sources, core::blocker::BlockerLimits{});
  EXPECT_TRUE(lists.has_value());
  return desktop::compiled_blocker_artifact(std::make_shared<const desktop::CompiledBlocker>(
      desktop::CompiledBlocker{lists ? std::move(*lists) : core::blocker::CompiledFilterLists{}}));
}

// Each run holds its host in a thread's cells of its own.
template <class Body>
void on_own_ui_thread(Body body) {
  std::thread(body).join();
}

TEST(ContentPolicyFlow, TheBootstrappedProfilesAllowAllPolicyIsInForceOnBothSidesBeforeItsViewsAreBuilt) {
  on_own_ui_thread([] {
    Engine engine;
    Shell shell(engine);
    ::testing::internal::CaptureStderr();
    shell.dispatch->handle_shell_message(shell.state, app::ShellMessage(app::shell_kind::kBootstrap));
    ASSERT_EQ(shell.state.tables.profiles.order.size(), 1u);
    const core::ids::ProfileId profile = shell.first_profile();
    const engine::ViewKey profile_key = engine::key_of(profile.value());

    // Handed over and applied by the host at once; the shell waits for the settlement.
    const app::ProfilePolicy* policy = app::profile_policy(shell.state, profile);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->status.phase, app::PolicyPhase::Installing);
    const std::uint64_t ticket = policy->status.ticket;
    EXPECT_EQ(engine.applied_revision(profile), ticket);
    EXPECT_FALSE(app::policy_admits_views(shell.state, profile));

    shell.hear(engine.heard);
    policy = app::profile_policy(shell.state, profile);
    EXPECT_EQ(policy->applied_enabled, 0);
    EXPECT_TRUE(app::policy_admits_views(shell.state, profile));
    // A new profile's blocker is on, as storage registers it: the enabled policy is asked for next. The stand-in
    // service has no compiler for it, so that one fails while the allow-all one stays in force on both sides.
    EXPECT_GT(policy->status.ticket, ticket);
    EXPECT_EQ(policy->status.phase, app::PolicyPhase::Failed);
    EXPECT_EQ(policy->status.failure, app::policy_failure::kCompilerUnavailable);
    EXPECT_EQ(policy->status.retained_generation, ticket);
    EXPECT_EQ(engine.applied_revision(profile), ticket);
    EXPECT_FALSE(policy->install.has_value());
    EXPECT_TRUE(app::policy_admits_views(shell.state, profile));

    // A tab of the profile now gets as far as being built; one of a profile without a policy is refused first.
    const engine::ViewKey tab = engine::key_of(core::ids::ItemId::generate().value());
    ASSERT_TRUE(engine.port->create_view(tab, profile_key, "https://one.test/", {}));
    EXPECT_EQ(engine.builder->builds, 1);
    const engine::ViewKey stranger = engine::key_of(core::ids::ProfileId::generate().value());
    ASSERT_TRUE(engine.port->create_view(engine::key_of(core::ids::ItemId::generate().value()), stranger,
                                         "https://two.test/", {}));
    EXPECT_EQ(engine.builder->builds, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(engine::kNoAppliedPolicyLine), log.rfind(engine::kNoAppliedPolicyLine)) << log;
    EXPECT_NE(log.find(engine::kNoAppliedPolicyLine), std::string::npos) << log;
    EXPECT_EQ(log.find(app::kBootstrapPolicyNotAdmitted), std::string::npos) << log;
    EXPECT_TRUE(engine.failures.empty());
  });
}

// Rules reach the engine only as the compiled blocker of the first artifact: a compilation that carries them any
// other way is answered as not supported and never reaches the host, which keeps the policy it had. The compiled
// blocker's rule engine and hide rules become the profile's.
TEST(ContentPolicyFlow, OnlyACompilationWithoutRulesOrWithTheCompiledBlockerIsPostedToTheEngine) {
  on_own_ui_thread([] {
    Engine engine;
    desktop::DesktopEnginePort port(engine.port);
    const core::ids::ProfileId profile = core::ids::ProfileId::generate();
    struct Case {
      const char* name;
      void (*shape)(app::PolicyCompilation&);
      std::uint8_t answer;
    };
    const Case cases[] = {
        {"accepted rules", [](app::PolicyCompilation& c) { c.coverage.accepted_rules = 1; }, app::kEngineUnsupported},
        {"blocking entries", [](app::PolicyCompilation& c) { c.coverage.blocking_rule_entries = 2; },
         app::kEngineUnsupported},
        {"an artifact", [](app::PolicyCompilation& c) { c.artifacts[1] = std::make_shared<int>(1); },
         app::kEngineUnsupported},
        {"rejected rules only", [](app::PolicyCompilation& c) { c.coverage.rejected_rules = 3; }, app::kEngineQueued},
        {"another artifact first", [](app::PolicyCompilation& c) { c.artifacts[0] = std::make_shared<int>(1); },
         app::kEngineUnsupported},
        {"the compiled blocker and another artifact",
         [](app::PolicyCompilation& c) {
           c.artifacts[0] = flow_blocker();
           c.artifacts[1] = std::make_shared<int>(1);
         },
         app::kEngineUnsupported},
        {"the compiled blocker",
         [](app::PolicyCompilation& c) {
           c.coverage.accepted_rules = 2;
           c.digest[0] = 7;  // a filter set of its own, not the one in force
           c.artifacts[0] = flow_blocker();
         },
         app::kEngineQueued},
    };
    std::uint64_t ticket = 0;
    std::optional<std::uint64_t> applied;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      app::PolicyCompilation compilation;
      c.shape(compilation);
      EXPECT_EQ(port.install_content_rule_policy(profile, ++ticket, compilation), c.answer);
      if (c.answer == app::kEngineQueued) applied = ticket;
      EXPECT_EQ(engine.applied_revision(profile), applied);
    }
    // The profile's requests and documents are decided by the blocker's lists.
    const auto read = [profile](engine::EngineHost& host) {
      const auto& blocking = host.request_blocking().profiles.at(engine::key_of(profile.value()));
      ASSERT_TRUE(blocking.requests && blocking.requests->first);
      EXPECT_TRUE(blocking.requests->first->blocks({"https://ads.test/a.png", "https://one.test/", "GET", true, 3}));
      EXPECT_FALSE(blocking.requests->first->blocks({"https://one.test/a.png", "https://one.test/", "GET", true, 3}));
      EXPECT_EQ(engine::site_style_sheet(host.request_blocking(), nullptr, engine::key_of(profile.value()),
                                         "https://one.test/"),
                ".ad{display:none!important}\n");
    };
    EXPECT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, read));
  });
}

// The person's site settings and the blocked-request counter go through the desktop's port to the host's content
// blocker: the settings are answered once the host applied them, the counts blocked before the counter came are
// handed to it with it, later ones go to it while it counts, and the hand-over job answers after it ran.
TEST(ContentPolicyFlow, SiteSettingsAndTheBlockedCounterReachTheHostsContentBlocker) {
  on_own_ui_thread([] {
    Engine engine;
    desktop::DesktopEnginePort port(engine.port);
    const core::ids::ProfileId profile = core::ids::ProfileId::generate();
    const engine::ViewKey key = engine::key_of(profile.value());
    const auto on_host = [](auto task) {
      EXPECT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, std::move(task)));
    };
    auto settings = std::make_shared<core::blocker::PersonalSitePolicy>();
    settings->sites["one.test"].paused = true;
    std::vector<bool> answers;
    port.install_site_cosmetic_policy(profile, settings, [&](bool installed) { answers.push_back(installed); });
    EXPECT_EQ(answers, std::vector{true});
    on_host([&](engine::EngineHost& host) {
      EXPECT_EQ(host.request_blocking().profiles[key].site_settings, settings);
      engine::count_blocked_request(*host.request_blocking().profiles[key].counts);
      engine::count_blocked_request(*host.request_blocking().profiles[key].counts);
    });
    auto counter = std::make_shared<app::BlockedRequestCounter>();
    port.register_blocked_counter(profile, counter);
    EXPECT_EQ(counter->count.load(), 2u);
    EXPECT_FALSE(counter->engine_holds.load());
    const auto count_one = [&](engine::EngineHost& host) {
      engine::count_blocked_request(*host.request_blocking().profiles[key].counts);
    };
    on_host(count_one);
    EXPECT_EQ(counter->count.load(), 3u);
    // A counter that stopped counting takes nothing more.
    counter->counting = false;
    on_host(count_one);
    EXPECT_EQ(counter->count.load(), 3u);
    bool handed = false;
    EXPECT_TRUE(port.post_blocked_count_job(profile, false, [&] { handed = true; }));
    EXPECT_TRUE(handed);
  });
}

}  // namespace content_policy_flow_test
