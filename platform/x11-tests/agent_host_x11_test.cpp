// The agent side of the engine port on Debian's browser, as the program wires it: the engine built over the tab
// views' content-view support, the agent context opened at the port's slot, and its operations carried to the host's
// own agent tasks: a context built in a profile of its own, navigated to a loopback page whose title it then reads,
// and closed, with nothing closed for want of a host; a context left open when the program's end takes the host
// down, which goes with its browser before the host does; and a context whose browser is killed under it, which ends
// what it had pending and is failed until it is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_stubs.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "program_engine.hpp"
#include "real_browser.hpp"

namespace agent_host_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace win32 = nomvel::platform::win32;
using nomvel::platform::x11_tests::RealBrowser;

const ViewKey kAgent{0x5000, 0xB1};
const ViewKey kProfile{0x9000, 0xB1};

// The agent side of the port as the Work runtime holds it: its context at the port's slot, each operation started
// there and waited for until it answers, and the host's record of the context read in a host task of its own.
struct AgentSession {
  AgentSession(RealBrowser& on, const EngineBuild& build)
      : browser(on), context(open_agent_context(build.port->agent_context_slot())) {}

  // The operation started; its answer comes later.
  bool begin(std::uint8_t kind, std::uint8_t sub_kind, AgentTaskRequest task) {
    if (!context) return false;
    AgentOperationRequest request = agent_stubs::agent_operation_request(kind, sub_kind, ++operation_id);
    request.task = std::make_shared<AgentRequestSlot>(std::move(task));
    return admit_and_start_agent_operation(**context, make_agent_port_handle(port), std::move(request),
                                           [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); }) ==
           kAgentSettled;
  }
  bool answered_beyond(std::size_t count) {
    return browser.wait([&] { return answers.size() > count; }, 60s);
  }
  bool start(std::uint8_t kind, std::uint8_t sub_kind, AgentTaskRequest task) {
    const std::size_t before = answers.size();
    EXPECT_TRUE(begin(kind, sub_kind, std::move(task)));
    return answered_beyond(before);
  }
  bool engine_step(std::uint8_t sub_kind, AgentEngineRequest engine) {
    return start(0, sub_kind, AgentTaskRequest{kAgentTaskEngine, std::move(engine), {}, {}});
  }
  // The context built in a profile of its own; false when it was refused or never answered.
  bool construct() {
    AgentEngineRequest construct;
    construct.construct = AgentConstructionRequest{};
    construct.construct->identity = kAgent;
    construct.construct->profile = kProfile;
    construct.construct->stamp.identity = kAgent;
    if (!engine_step(0, std::move(construct))) return false;
    EXPECT_FALSE(answers.back().flags[0]) << "the construction was refused with " << int{answers.back().outcome};
    return !answers.back().flags[0];
  }
  // The host's entry of the context, read and handed to `read` in a host task; false without one.
  bool on_entry(const std::function<void(AgentContextEntry&)>& read) {
    bool found = false;
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      if (AgentTaskHost* tasks = host.agent_tasks()) {
        auto& agents = tasks->ops.host.agents;
        if (const auto entry = agents.find(kAgent); entry != agents.end()) {
          found = true;
          read(entry->second);
        }
      }
    }));
    return found;
  }
  std::optional<AgentLifecycleStamp> admitted() {
    std::optional<AgentLifecycleStamp> stamp;
    on_entry([&](AgentContextEntry& entry) { stamp = entry.admitted_stamp; });
    return stamp;
  }
  AgentTaskRequest navigation(const std::string& url) {
    StoredAgentStamp stamp{admitted().value_or(AgentLifecycleStamp{}), 0, 0};
    stamp.stamp.counters[1] += 1;
    stamp.stamp.counters[3] += 1;
    AgentEngineRequest navigate;
    navigate.sub_kind = 1;
    navigate.navigate = AgentNavigateRequest{0, stamp, url, std::nullopt};
    return AgentTaskRequest{kAgentTaskEngine, std::move(navigate), {}, {}};
  }
  bool navigate(const std::string& url) { return start(0, 1, navigation(url)); }
  bool close() {
    const auto admitted_stamp = admitted();
    if (!admitted_stamp) return false;
    StoredAgentStamp next{*admitted_stamp, 0, 0};
    for (const std::size_t n : {0, 1, 3, 4}) next.stamp.counters[n] += 1;
    AgentEngineRequest close;
    close.sub_kind = 2;
    close.control = AgentLifecycleRequest{kAgentLifecycleClose, next};
    return engine_step(2, std::move(close));
  }

  RealBrowser& browser;
  std::optional<SharedAgentContext> context;
  SharedAgentPort port = make_agent_port(nullptr);
  std::vector<AgentTerminalEvent> answers;
  std::uint64_t operation_id = 0;
};

// On a thread of its own: the thread keeps the engine host it installs for the rest of its life.
void build_navigate_and_close(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("agent-host", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  // The program binds the thread's timers to its windows: the operations' timeouts are armed there.
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  const std::vector<std::string>& failures = engine.failures;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  AgentSession agent(browser, build);
  ASSERT_TRUE(agent.context.has_value());
  const std::vector<AgentTerminalEvent>& answers = agent.answers;
  ASSERT_TRUE(agent.construct());

  ASSERT_TRUE(agent.navigate(server.url("/agent")));
  EXPECT_EQ(answers[1].outcome, kAgentAccepted);
  EXPECT_EQ(answers[1].text, server.url("/agent"));
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_TRUE(agent.on_entry([&](AgentContextEntry& entry) { web_view = entry.native.web_view; }));
  ASSERT_TRUE(web_view);
  EXPECT_EQ(web_view->get_DocumentTitle().value_or(""), "agent host page");
  EXPECT_EQ(browser.evaluate(*web_view, "document.title"), "\"agent host page\"");
  web_view.reset();

  ASSERT_TRUE(agent.close());
  EXPECT_EQ(answers[2].outcome, kAgentAccepted);
  EXPECT_FALSE(agent.on_entry([](AgentContextEntry&) {}));
  std::uint32_t held = 1;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                  [&](EngineHost& host) { held = host.view_construction().ledger.total(); }));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(failures.empty()) << failures.front();
  (void)take_down_engine_host();
}

TEST(RealAgentHost, AnAgentOperationOfThePortBuildsAContextNavigatesItAndReadsThePageTitle) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/agent", "<title>agent host page</title>");
  std::thread([&] { build_navigate_and_close(server); }).join();
}

// A context still open, with a navigation still pending, when the program's end takes the host down.
void take_the_host_down_with_the_context_open(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("agent-down", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  AgentSession agent(browser, build);
  ASSERT_TRUE(agent.context.has_value());
  const std::vector<AgentTerminalEvent>& answers = agent.answers;
  ASSERT_TRUE(agent.construct());
  ASSERT_TRUE(agent.navigate(server.url("/agent")));
  ASSERT_EQ(answers[1].outcome, kAgentAccepted);

  std::weak_ptr<wv::WebView> view;
  ASSERT_TRUE(agent.on_entry([&](AgentContextEntry& entry) { view = entry.native.web_view; }));
  ASSERT_FALSE(view.expired());
  std::optional<nomvel::platform::ProcessIdentity> agent_browser;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    const auto& captured = host.view_construction().captured_environments;
    if (const auto found = captured.find(kProfile); found != captured.end()) agent_browser = found->second.browser;
  }));
  ASSERT_TRUE(agent_browser.has_value());
  ASSERT_EQ(nomvel::platform::probe_process(*agent_browser), nomvel::platform::ProcessState::running);
  // The page the next navigation asks for is held back, so that the navigation is still pending at the end.
  ASSERT_TRUE(agent.begin(0, 1, agent.navigation(server.url("/held"))));
  ASSERT_TRUE(browser.wait([&] { return server.count("/held") > 0; }, 30s));
  ASSERT_EQ(answers.size(), 2u);

  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(view.expired()) << "the agent view went with the host";
  EXPECT_EQ(nomvel::platform::probe_process(*agent_browser), nomvel::platform::ProcessState::exited)
      << "the agent profile's browser ended before the host went";
  ASSERT_TRUE(agent.answered_beyond(2)) << "the pending navigation was lost";
  EXPECT_EQ(answers[2].outcome, kAgentShutdownReason);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  server.release();
}

TEST(RealAgentHost, TakingTheHostDownWithAContextOpenEndsItsBrowserAndAnswersItsPendingNavigation) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/agent", "<title>agent host page</title>");
  server.hold("/held", "<title>held page</title>");
  // The host goes with the thread that installed it: a context it left open would outlive its browser there.
  std::thread([&] { take_the_host_down_with_the_context_open(server); }).join();
}

// The profile's browser dies with its agent context closed, and the next construction of the profile runs before
// that exit has reached the host as a task of its own: the construction waits for the browser's own exit event
// against its pidfd, lets the dead browser's records go and builds the context in a new browser of the profile,
// which it proves afresh instead of refusing it as a changed one.
void build_again_after_the_browser_died() {
  RealBrowser browser("agent-exit", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  AgentSession agent(browser, build);
  ASSERT_TRUE(agent.context.has_value());
  ASSERT_TRUE(agent.construct());
  ASSERT_TRUE(agent.close());

  const ViewKey next{0x5000, 0xB3};
  std::optional<nomvel::platform::ProcessIdentity> killed;
  std::optional<nomvel::platform::ProcessIdentity> rebuilt;
  std::optional<std::expected<std::uint8_t, std::uint8_t>> answer;
  bool quarantined = true;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    ViewConstructionTables& tables = host.view_construction();
    const auto found = tables.captured_environments.find(kProfile);
    AgentTaskHost* tasks = host.agent_tasks();
    if (found == tables.captured_environments.end() || !found->second.process || tasks == nullptr) return;
    killed = found->second.browser;
    const SharedProcessHandle process = found->second.process;
    if (!process->kill() || !process->signalled(20s)) return;
    AgentConstructionRequest request;
    request.identity = next;
    request.profile = kProfile;
    request.stamp.identity = next;
    answer = construct_agent_context(tasks->ops.host, request, {});
    if (const auto renewed = tables.captured_environments.find(kProfile); renewed != tables.captured_environments.end())
      rebuilt = renewed->second.browser;
    quarantined = tables.failed_builds.contains(kProfile);
    static_cast<void>(retire_agent_entries(tasks->ops.host, kAgentEndedCleanly));
  }));
  ASSERT_TRUE(killed.has_value()) << "the closed context's profile kept its browser";
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << "refused with " << int{answer->error()};
  EXPECT_FALSE(quarantined);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(*rebuilt, *killed);
  EXPECT_EQ(nomvel::platform::probe_process(*rebuilt), nomvel::platform::ProcessState::running);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)take_down_engine_host();
}

TEST(RealAgentHost, AConstructionAfterTheProfilesBrowserDiedLetsItsRecordsGoOnceItsExitIsProven) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  std::thread(build_again_after_the_browser_died).join();
}

// The agent view's browser is killed while a navigation of its context waits for a page: the navigation ends with 6
// at once, the context is marked lost with its browser, a later navigation is stale and a recovery fails at once
// without going anywhere, and the context still closes.
void kill_the_agent_views_browser(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("agent-killed", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  AgentSession agent(browser, build);
  ASSERT_TRUE(agent.context.has_value());
  const std::vector<AgentTerminalEvent>& answers = agent.answers;
  ASSERT_TRUE(agent.construct());
  ASSERT_TRUE(agent.navigate(server.url("/agent")));
  ASSERT_EQ(answers[1].outcome, kAgentAccepted);
  ASSERT_TRUE(agent.begin(0, 1, agent.navigation(server.url("/held"))));
  ASSERT_TRUE(browser.wait([&] { return server.count("/held") > 0; }, 30s));
  ASSERT_EQ(answers.size(), 2u);

  SharedProcessHandle process;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    const auto& captured = host.view_construction().captured_environments;
    if (const auto found = captured.find(kProfile); found != captured.end()) process = found->second.process;
  }));
  ASSERT_TRUE(process);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(process->kill());
  ASSERT_TRUE(agent.answered_beyond(2)) << "the pending navigation was lost";
  EXPECT_EQ(answers[2].outcome, kAgentNativeFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 20s) << "the navigation waited for its timeout";
  ASSERT_TRUE(browser.wait(
      [&] {
        bool ended = false;
        agent.on_entry([&](AgentContextEntry& entry) { ended = entry.flags.browser_exited; });
        return ended;
      },
      20s))
      << "the context never heard of its browser's end";
  bool lost = false;
  ASSERT_TRUE(agent.on_entry([&](AgentContextEntry& entry) {
    lost = entry.flags.renderer_lost && entry.flags.renderer_loss_delivered && !entry.pending_navigation;
  }));
  EXPECT_TRUE(lost);

  ASSERT_TRUE(agent.navigate(server.url("/agent")));
  EXPECT_EQ(answers.back().outcome, kAgentStale);
  StoredAgentStamp recovery{agent.admitted().value_or(AgentLifecycleStamp{}), 0, 0};
  for (const std::size_t n : {0, 1, 3, 4}) recovery.stamp.counters[n] += 2;
  AgentEngineRequest recover;
  recover.sub_kind = 2;
  recover.control = AgentLifecycleRequest{kAgentLifecycleRecover, recovery};
  const std::size_t visits = server.count("/agent");
  const auto asked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.engine_step(2, std::move(recover)));
  EXPECT_EQ(answers.back().outcome, kAgentNativeFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 20s) << "the recovery waited for its timeout";
  EXPECT_EQ(server.count("/agent"), visits) << "the recovery went to the page again";

  ASSERT_TRUE(agent.close());
  EXPECT_FALSE(agent.on_entry([](AgentContextEntry&) {})) << "the context outlived its close";
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)take_down_engine_host();
  server.release();
}

TEST(RealAgentHost, AContextWhoseBrowserWasKilledEndsItsNavigationAndIsFailedUntilItCloses) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/agent", "<title>agent host page</title>");
  server.hold("/held", "<title>held page</title>");
  std::thread([&] { kill_the_agent_views_browser(server); }).join();
}

const ViewKey kSourceProfile{0x9000, 0xB2};
const ViewKey kSourceTab{0x6000, 0xB2};

// The names `cookies` lists for `url` (all its cookies for none), sorted, once GetCookies answered.
std::optional<std::vector<std::string>> names_listed(RealBrowser& browser, wv::CookieManager& cookies,
                                                     const std::string& url) {
  std::optional<wv::Hr> hr;
  std::vector<std::string> names;
  if (cookies.GetCookies(url, [&](wv::Hr result, std::vector<wv::Cookie> listed) {
        hr = result;
        for (const wv::Cookie& cookie : listed) names.push_back(cookie.name);
      }) != wv::S_OK) {
    return std::nullopt;
  }
  if (!browser.wait([&] { return hr.has_value(); }, 20s) || hr->failed()) return std::nullopt;
  std::ranges::sort(names);
  return names;
}

void copy_a_profiles_cookies(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("agent-cookies", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  const auto on_host = [](auto body) { return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, body); };

  // The person's tab, whose page leaves its cookies in the profile.
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kSourceProfile].generation = 1; }));
  ASSERT_TRUE(build.port->create_view(kSourceTab, kSourceProfile, server.url("/cookie"), {}));
  std::shared_ptr<wv::CookieManager> person;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kSourceTab); found != host.views().end() && found->second.web_view) {
      person = cookie_manager_of(*found->second.web_view);
    }
  }));
  ASSERT_TRUE(person);
  const std::vector<std::string> seeded{"account", "preferences"};
  ASSERT_TRUE(browser.wait([&] { return names_listed(browser, *person, server.url("/")) == seeded; }, 30s));

  // The agent's context in a profile of its own, on the site.
  AgentSession session(browser, build);
  ASSERT_TRUE(session.context.has_value());
  const std::vector<AgentTerminalEvent>& answers = session.answers;
  ASSERT_TRUE(session.construct());
  std::shared_ptr<wv::CookieManager> agent;
  ASSERT_TRUE(session.on_entry([&](AgentContextEntry& entry) {
    if (entry.native.web_view) agent = cookie_manager_of(*entry.native.web_view);
  }));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(session.navigate(server.url("/agent")));
  ASSERT_EQ(answers[1].outcome, kAgentAccepted);
  ASSERT_EQ(names_listed(browser, *agent, ""), std::vector<std::string>{});

  // The agent asks for the site's cookies: they are copied into its context, and the person's stay.
  AgentTaskRequest copy;
  copy.kind = kAgentTaskCookie;
  copy.cookie = AgentCookieRequest{};
  copy.cookie->transfer = 1;
  copy.cookie->agent = kAgent;
  copy.cookie->source_profile = kSourceProfile;
  copy.cookie->deadline_ms = 30'000;
  copy.cookie->submitted = std::chrono::steady_clock::now();
  copy.cookie->options = cookie_copy_options({server.url("/cookie")});
  ASSERT_TRUE(session.start(1, 0, std::move(copy)));
  EXPECT_EQ(answers[2].type, kAgentCookieRefusalResult);
  EXPECT_TRUE(answers[2].flags[0]) << "words " << answers[2].words[0] << " " << answers[2].words[1];
  EXPECT_EQ(answers[2].words[0], kCookieOutcomeSuccess);
  EXPECT_EQ(names_listed(browser, *agent, server.url("/")), seeded);
  EXPECT_EQ(names_listed(browser, *person, server.url("/")), seeded);
  std::size_t running = 1;
  ASSERT_TRUE(on_host([&](EngineHost& host) { running = host.agent_tasks()->transfers.size(); }));
  EXPECT_EQ(running, 0u);

  // The context is closed as the agent side closes it.
  ASSERT_TRUE(session.close());
  EXPECT_EQ(answers[3].outcome, kAgentAccepted);
  EXPECT_EQ(build.port->close_view(kSourceTab), PortAnswer::Handed);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)take_down_engine_host();
}

TEST(RealAgentHost, ACookieRequestOfThePortCopiesAProfilesCookiesIntoTheAgentContext) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/agent", "<title>agent host page</title>");
  server.page("/cookie",
              "<title>Cookie</title><script>document.cookie='account=1; max-age=3600';"
              "document.cookie='preferences=2; max-age=3600'</script>");
  std::thread([&] { copy_a_profiles_cookies(server); }).join();
}

}  // namespace agent_host_x11_test
