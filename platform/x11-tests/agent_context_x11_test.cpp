// An agent context on Debian's browser: built in a profile of its own under the engine's leases, with its request
// filter and its browser-process checks against the real browser, navigated to a local page and retired exactly;
// and driven through its operations: navigated, suspended (the page frozen), resumed and closed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"
#include "agent_stubs.hpp"

namespace agent_context_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
namespace x11_tests = nomvel::platform::x11_tests;

// The agent views on the real browser: the profile's environment on the data path construction chose, a view in a
// container of its own, its request filter, and its close as the retirement of what runs in it.
class RealAgentNative final : public AgentNative {
 public:
  // The browser is held by reference and has to outlive this object.
  explicit RealAgentNative(x11_tests::RealBrowser& browser) : browser_(browser) {}

  bool has_native_profile(const ViewKey&) override { return true; }
  // No extension work is done here. The call only records the data path that profile_environment
  // opens later, so it has to come first; otherwise the environment would be requested with an
  // empty path.
  std::expected<void, BootstrapRefusal> run_native_extension_bootstrap(const ViewKey&, std::uint64_t,
                                                                       const std::string& data_path, bool,
                                                                       bool) override {
    data_path_ = data_path;
    return {};
  }
  // The environment is created on the first call and reused afterwards. The key is ignored, so one
  // object of this class serves one profile: a second key would get the first profile's
  // environment.
  std::shared_ptr<Environment> profile_environment(const ViewKey&) override {
    if (environment_) return environment_;
    std::optional<Hr> hr;
    (void)browser_.loader().CreateCoreWebView2EnvironmentWithOptions(
        "", data_path_, EnvironmentOptions{}, [&](Hr result, std::shared_ptr<Environment> created) {
          hr = result;
          environment_ = std::move(created);
        });
    // hr stays empty until the completion handler has run, which separates no answer within 60 s
    // from an answered failure. Both give a null environment.
    if (!browser_.wait([&] { return hr.has_value(); }, 60s) || *hr != S_OK) return nullptr;
    return environment_;
  }
  // The list also holds renderer and helper processes, so the entry is picked by its kind. 0
  // stands for no process found, whether the interface, the list or the browser entry is absent.
  std::uint32_t environment_browser_process(Environment& environment) override {
    const auto eight = environment.as_Environment8();
    if (!eight) return 0;
    const auto infos = (*eight)->GetProcessInfos();
    if (!infos) return 0;
    for (const auto& info : *infos) {
      if (info.kind == ProcessKind::BROWSER) return static_cast<std::uint32_t>(info.process_id);
    }
    return 0;
  }
  std::expected<AgentNativeContext, std::uint8_t> build_agent_view(const NativeReservation&,
                                                                   const std::shared_ptr<Environment>& environment,
                                                                   const std::string&, std::uint64_t, std::uint8_t,
                                                                   const std::string& view_name) override {
    // The name is only recorded, not passed on to the controller options, so this list is where a
    // test sees which name construction chose.
    view_names.push_back(view_name);
    std::optional<Hr> hr;
    AgentNativeContext context;
    // The order of the conditions matters: hr is read only after the wait has reported a value. A
    // refused request, a timeout and a failed creation all end as error 0.
    if ((*environment->as_Environment10())
            ->CreateCoreWebView2ControllerWithOptions(browser_.container(), ControllerOptions{},
                                                      [&](Hr result, std::shared_ptr<Controller> created) {
                                                        hr = result;
                                                        context.controller = std::move(created);
                                                      }) != S_OK ||
        !browser_.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) {
      return std::unexpected(std::uint8_t{0});
    }
    context.web_view = *context.controller->get_CoreWebView2();
    return context;
  }
  // This asks the view itself, whereas environment_browser_process searches the environment's
  // process list, so the two ids are obtained independently.
  std::expected<std::uint32_t, std::string> read_controller_process(AgentNativeContext& context) override {
    auto process = context.web_view->get_BrowserProcessId();
    if (!process) return std::unexpected(std::string("no browser process"));
    return *process;
  }
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      AgentNativeContext& context) override {
    if (context.web_view->AddWebResourceRequestedFilter("*", WebResourceContext::ALL) != S_OK)
      return std::unexpected(std::uint8_t{1});
    // Removal later receives only the registration and not the context, so the view has to be
    // remembered here.
    filtered_ = context.web_view;
    return NativeFilterRegistration{{}, 1};
  }
  // The remembered view is taken out before the removal is tried, so a second call answers 0
  // without touching the view. Pattern and resource context have to equal those used when adding,
  // or the browser finds no such filter.
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override {
    auto view = std::exchange(filtered_, nullptr);
    return view && view->RemoveWebResourceRequestedFilter("*", WebResourceContext::ALL) == S_OK ? kFiltersRemoved : 0;
  }
  void report_registration_retirement_failure() override {}
  // Closing the controller ends everything that runs in the view. A context that never got a
  // controller answers false.
  bool retire_semantic_runtime(AgentNativeContext& context) override {
    return context.controller && context.controller->Close() == S_OK;
  }
  std::uint8_t semantic_runtime_readiness(const AgentNativeContext&) override { return 1; }
  // This answer and the ones below are fixed, so among the retirement steps of this class only the
  // filter removal and the controller's close depend on the real browser.
  std::optional<CleanupIncident> take_cleanup_debt(AgentNativeContext&) override { return std::nullopt; }
  void close_lifecycle_gate(AgentNativeContext&) override {}
  bool retire_navigation_exactly(AgentNativeContext&, const AgentPendingNavigation&) override { return true; }
  bool retire_recovery_exactly(AgentNativeContext&, const AgentPendingNavigation&) override { return true; }

  std::vector<std::string> view_names;

 private:
  x11_tests::RealBrowser& browser_;
  std::string data_path_;
  std::shared_ptr<Environment> environment_;
  std::shared_ptr<WebView> filtered_;
};

// The engine's two data roots below the case's own folder, which the rig removes.
void place_data_roots(ViewConstructionTables& tables, x11_tests::RealBrowser& browser) {
  // The folder has to exist before canonical is called, since that fails on a missing path. The
  // private root is the subfolder "p" of the persistent one.
  std::filesystem::create_directories(browser.folder("data"));
  const std::filesystem::path root = std::filesystem::canonical(browser.folder("data"));
  tables.persistent_data_root = root.string();
  tables.private_data_root = (root / "p").string();
  std::filesystem::create_directories(tables.private_data_root);
}

// Retires the entry directly through retire_agent_entry instead of a close operation, so that the
// full set of outcome bits can be compared.
TEST(RealAgentContext, IsBuiltInItsOwnProfileNavigatedAndRetiredWithEveryOutcomeBit) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/agent", "<title>agent page</title>");
  x11_tests::RealBrowser browser("agent-context", false);
  ViewConstructionTables tables;
  place_data_roots(tables, browser);
  agent_stubs::InertConstructionServices services;
  RealAgentNative native(browser);
  std::vector<std::string> faults;
  AgentHost host(tables, services, native, [&](std::string_view text) { faults.emplace_back(text); });

  AgentConstructionRequest request;
  request.identity = {0x5000, 1};
  // The two halves of the key are written as 16 hexadecimal digits each: 0x9000 gives
  // 0000000000009000 and 0x21 gives 0000000000000021. Joined, they name the profile's folder, and
  // with "agent-" in front, the view.
  request.profile = {0x9000, 0x21};
  const auto built = construct_agent_context(host, request, {});
  ASSERT_TRUE(built.has_value()) << int(built.error());
  EXPECT_EQ(native.view_names, std::vector<std::string>{"agent-00000000000090000000000000000021"});
  EXPECT_TRUE(std::filesystem::is_directory(tables.persistent_data_root + "/00000000000090000000000000000021"));
  AgentContextEntry& entry = host.agents.at(request.identity);
  EXPECT_EQ(tables.ledger.held(ReservationClass::AgentContext), 1u);

  bool done = false;
  WebView& view = *entry.native.web_view;
  // The handler is added before Navigate so that the completion cannot be missed, and removed
  // afterwards because it refers to the local done. It fires for failed navigations too, so the
  // title check is what proves that the page arrived.
  const auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
    done = true;
    return S_OK;
  });
  ASSERT_EQ(view.Navigate(server.url("/agent")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return done; }));
  (void)view.remove_NavigationCompleted(*token);
  // evaluate answers with JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(browser.evaluate(view, "document.title"), "\"agent page\"");

  // Retirement works on the entry in place, so the erase has to follow it; after the erase, both
  // entry and view refer to something that is gone.
  const std::uint32_t outcome = retire_agent_entry(host, entry, kAgentEndedCleanly);
  host.agents.erase(request.identity);
  EXPECT_EQ(outcome, kAgentRetiredCompletely);
  EXPECT_TRUE(report_agent_retirement(host, outcome));
  EXPECT_EQ(tables.ledger.total(), 0u);
  EXPECT_TRUE(faults.empty());
  EXPECT_FALSE(tables.failed);
}


// The page runtime of the agent view: a document world that always rotates, a context that may recover.
class ReadyPageRuntime final : public AgentPageRuntime {
 public:
  bool rotate_semantic_document(AgentNativeContext&) override { return true; }
  std::uint8_t check_native_state(AgentNativeContext&) override { return 3; }
};

// An agent context built on the real browser and driven through its operations, with its answers and notices kept.
struct OperatedAgent {
  // The callbacks set here capture this, so the object has to stay where it was built. Callers
  // check built before they use anything else.
  OperatedAgent(const char* name, ViewKey identity, ViewKey profile, std::shared_ptr<AgentScopeRules> rules = nullptr)
      : browser(name, false) {
    // Construction takes its folders from the tables, so the roots are placed first.
    place_data_roots(tables, browser);
    ops.post_notice = [this](const AgentStateNotice& notice, const AgentRuntimeSink&) {
      notices.push_back(notice);
      return true;
    };
    request.identity = identity;
    request.profile = profile;
    request.stamp.identity = request.identity;
    built = construct_agent_context(host, request, make_agent_port_handle(port)).has_value();
    // Without this return, the lookup below would look for an entry that a failed construction
    // never added.
    if (!built) return;
    // The gate cell with the scope rules is put in place before the view is watched. The rules may
    // be null, as in the test that navigates without a scope.
    host.agents.at(request.identity).native.gate_cell = std::make_shared<AgentGateCell>(std::move(rules));
    built = watch_agent_view(ops, request.identity);
    context.dispatcher = [](std::function<void()>) { return true; };
  }

  // Looks the entry up on each call, so it may be used only until the close operation has removed
  // the agent.
  AgentContextEntry& entry() { return host.agents.at(request.identity); }
  // Admits one operation under a fresh id, counted from 1, and has its terminal event appended to
  // answers. The tests use sub-kind 1 for navigation and 2 for lifecycle changes. EXPECT is used
  // because ASSERT cannot stand in a function that returns a value.
  SharedAgentOperation start(std::uint8_t sub_kind) {
    AgentOperationRequest operation;
    operation.sub_kind = sub_kind;
    operation.steps_recorded = sub_kind;
    operation.operation_id = ++operation_id;
    operation.state_byte = 2;
    operation.second_part = AgentRequestSecondPart{0, {}};
    SharedAgentOperation started;
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), operation,
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); },
                                              &started),
              kAgentSettled);
    return started;
  }
  // Builds the stamp for the next operation as increments on the admitted one. next(0, 1, 1, 0)
  // raises counters[1] and counters[3] by one; counters[2] is never raised. The admitted stamp is
  // read at the call, so build the stamp only after the previous operation has been answered.
  StoredAgentStamp next(std::uint64_t c1, std::uint64_t c2, std::uint64_t c4, std::uint64_t c5) {
    StoredAgentStamp stamp{entry().admitted_stamp, 0, 0};
    stamp.stamp.counters[0] += c1;
    stamp.stamp.counters[1] += c2;
    stamp.stamp.counters[3] += c4;
    stamp.stamp.counters[4] += c5;
    return stamp;
  }
  // Navigates the view through its operation and answers the navigation's one outcome, or none within 30 s.
  std::optional<AgentTerminalEvent> navigate(const std::string& target, std::optional<NavigationScope> scope) {
    // Counted before the start, so an answer that arrives during the call itself is also noticed.
    const std::size_t before = answers.size();
    AgentNavigateRequest navigate{0, next(0, 1, 1, 0), target, std::nullopt, std::move(scope)};
    begin_agent_navigation(ops, start(1), navigate);
    if (!browser.wait([&] { return answers.size() > before; }, 30s)) return std::nullopt;
    return answers.back();
  }

  // The order of these members matters: native, host and ops are built from members above them,
  // and destruction runs in reverse, so the browser goes last.
  x11_tests::RealBrowser browser;
  NativeTimerBinding timers{browser.windows()};
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  RealAgentNative native{browser};
  ReadyPageRuntime runtime;
  std::vector<std::string> faults;
  AgentHost host{tables, services, native, [this](std::string_view text) { faults.emplace_back(text); }};
  AgentOperations ops{host, runtime};
  std::vector<AgentStateNotice> notices;
  AgentConstructionRequest request;
  SharedAgentPort port = make_agent_port(nullptr);
  bool built = false;
  AgentContext context;
  std::vector<AgentTerminalEvent> answers;
  std::uint64_t operation_id = 0;
};

TEST(RealAgentContext, IsNavigatedSuspendedResumedAndClosedThroughItsOperations) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  // The listener leaves its mark on window, where it survives the suspension because the page is
  // not loaded again; it is read after the resume.
  server.page("/agent",
              "<title>agent page</title><script>document.addEventListener('freeze', () => { window.froze = true; "
              "});</script>");
  OperatedAgent agent("agent-operations", {0x5000, 2}, {0x9000, 0x22});
  ASSERT_TRUE(agent.built);
  x11_tests::RealBrowser& browser = agent.browser;
  ViewConstructionTables& tables = agent.tables;
  AgentHost& host = agent.host;
  AgentOperations& ops = agent.ops;
  const AgentConstructionRequest& request = agent.request;
  const std::vector<AgentTerminalEvent>& answers = agent.answers;
  const std::vector<AgentStateNotice>& notices = agent.notices;
  const std::vector<std::string>& faults = agent.faults;
  const SharedAgentPort& port = agent.port;
  AgentContextEntry& entry = agent.entry();
  const auto start = [&](std::uint8_t sub_kind) { return agent.start(sub_kind); };
  const auto next = [&](std::uint64_t c1, std::uint64_t c2, std::uint64_t c4, std::uint64_t c5) {
    return agent.next(c1, c2, c4, c5);
  };

  const std::string target = server.url("/agent");
  begin_agent_navigation(ops, start(1), AgentNavigateRequest{0, next(0, 1, 1, 0), target, std::nullopt});
  ASSERT_TRUE(browser.wait([&] { return answers.size() == 1; }, 30s));
  EXPECT_EQ(answers[0].outcome, kAgentAccepted);
  EXPECT_EQ(answers[0].text, target);
  // Comparing the whole list also proves that the navigation posted exactly one notice.
  EXPECT_EQ(notices, (std::vector<AgentStateNotice>{{request.identity, entry.native_stamp, target, false}}));

  ASSERT_EQ(entry.native.controller->put_IsVisible(false), S_OK);  // a shown view stays running
  // Suspension is answered only after the browser has done it, so the test waits; resume and close
  // below have to be answered by the time their calls return.
  run_agent_lifecycle(ops, start(2), AgentLifecycleRequest{kAgentLifecycleSuspend, next(1, 1, 1, 1)});
  ASSERT_TRUE(browser.wait([&] { return answers.size() == 2; }, 15s));
  EXPECT_EQ(answers[1].outcome, kAgentAccepted);
  EXPECT_EQ(entry.lifecycle.state, kAgentSuspended);

  run_agent_lifecycle(ops, start(2), AgentLifecycleRequest{kAgentLifecycleResume, next(1, 1, 1, 1)});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].outcome, kAgentAccepted);
  EXPECT_EQ(entry.lifecycle.state, kAgentActive);
  // The comparison with true gives a plain "false" when the freeze event never ran and the
  // property is undefined.
  EXPECT_EQ(browser.evaluate(*entry.native.web_view, "window.froze === true"), "true") << "the page was frozen";

  run_agent_lifecycle(ops, start(2), AgentLifecycleRequest{kAgentLifecycleClose, next(1, 1, 1, 1)});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].outcome, kAgentAccepted);
  // The close removed the entry, so the reference entry may not be used from here on.
  EXPECT_FALSE(host.agents.contains(request.identity));
  EXPECT_EQ(tables.ledger.total(), 0u);
  // None of the four operations may still occupy the port once all are answered.
  EXPECT_EQ(agent_port_capacity(port)->in_flight, 0u);
  EXPECT_TRUE(faults.empty());
  EXPECT_FALSE(tables.failed);
}

// The view's own navigation events decide its navigations: two redirects inside the navigation's scope are followed
// to the page they end on, with one outcome; the eighth redirect of a chain ends the navigation with 6 before the
// page it points to is asked for.
TEST(RealAgentContext, FollowsRedirectsInsideItsScopeToOneOutcomeAndStopsAChainAtItsEighthRedirect) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  const auto redirect = [&](const std::string& from, const std::string& to) {
    server.route(from, nomvel::platform::ServedRoute{302, {{"Location", to}}, "", false});
  };
  redirect("/r0", "/r1");
  redirect("/r1", "/landed");
  server.page("/landed", "<title>landed</title>");
  // The loop makes eight redirects, /c0 to /c1 up to /c7 to /c8. Asking for /c7 takes seven of
  // them, and its own answer is the eighth.
  for (int hop = 0; hop < 8; ++hop) redirect("/c" + std::to_string(hop), "/c" + std::to_string(hop + 1));
  server.page("/c8", "<title>too far</title>");
  OperatedAgent agent("agent-redirects", {0x5000, 3}, {0x9000, 0x23},
                      std::make_shared<agent_stubs::PrefixScopeRules>());
  ASSERT_TRUE(agent.built);
  // The scope is the server's root, and every path of this test lies below it, so the long chain
  // is stopped by its length and not by leaving the scope.
  const NavigationScope scope{{server.url("/")}};

  const auto landed = agent.navigate(server.url("/r0"), scope);
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->outcome, kAgentAccepted);
  EXPECT_EQ(landed->text, server.url("/landed"));
  WebView& view = *agent.entry().native.web_view;
  EXPECT_EQ(agent.browser.evaluate(view, "document.title"), "\"landed\"");

  // This runs on the same agent as the first navigation, which is why two answers are expected in
  // all.
  const auto chain = agent.navigate(server.url("/c0"), scope);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->outcome, kAgentNativeFailure);
  EXPECT_EQ(server.count("/c7"), 1) << "seven redirects were followed";
  EXPECT_EQ(server.count("/c8"), 0) << "the eighth was not";
  EXPECT_EQ(agent.answers.size(), 2u) << "one outcome per navigation";

  // The close also shows that a navigation ended by failure leaves the agent usable and holds
  // nothing back in the ledger.
  run_agent_lifecycle(agent.ops, agent.start(2), AgentLifecycleRequest{kAgentLifecycleClose, agent.next(1, 1, 1, 1)});
  ASSERT_EQ(agent.answers.size(), 3u);
  EXPECT_EQ(agent.answers[2].outcome, kAgentAccepted);
  EXPECT_EQ(agent.tables.ledger.total(), 0u);
  EXPECT_TRUE(agent.faults.empty());
  EXPECT_FALSE(agent.tables.failed);
}

}  // namespace agent_context_x11_test
