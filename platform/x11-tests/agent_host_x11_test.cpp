// The agent side of the engine port on Debian's browser, as the program wires it: the engine built over the tab
// views' content-view support, the agent context opened at the port's slot, and its operations carried to the host's
// own agent tasks: a context built in a profile of its own, navigated to a loopback page whose title it then reads,
// and closed, with nothing closed for want of a host.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "agent_stubs.hpp"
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
  const auto context = open_agent_context(build.port->agent_context_slot());
  ASSERT_TRUE(context.has_value());
  const SharedAgentPort port = make_agent_port(nullptr);

  std::vector<AgentTerminalEvent> answers;
  std::uint64_t operation_id = 0;
  const auto start = [&](std::uint8_t sub_kind, AgentEngineRequest engine) {
    AgentOperationRequest request = agent_stubs::agent_operation_request(0, sub_kind, ++operation_id);
    request.task = std::make_shared<AgentRequestSlot>(AgentTaskRequest{kAgentTaskEngine, std::move(engine), {}, {}});
    const std::size_t before = answers.size();
    EXPECT_EQ(admit_and_start_agent_operation(**context, make_agent_port_handle(port), std::move(request),
                                              [&](AgentTerminalEvent e) { answers.push_back(std::move(e)); }),
              kAgentSettled);
    return browser.wait([&] { return answers.size() > before; }, 60s);
  };
  // The host's own record of the context, read in a host task of its own.
  const auto agent = [&] {
    AgentContextEntry* found = nullptr;
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      if (AgentTaskHost* tasks = host.agent_tasks()) {
        auto& agents = tasks->ops.host.agents;
        if (const auto entry = agents.find(kAgent); entry != agents.end()) found = &entry->second;
      }
    }));
    return found;
  };

  AgentEngineRequest construct;
  construct.sub_kind = 0;
  construct.construct = AgentConstructionRequest{};
  construct.construct->identity = kAgent;
  construct.construct->profile = kProfile;
  construct.construct->stamp.identity = kAgent;
  ASSERT_TRUE(start(0, std::move(construct)));
  EXPECT_FALSE(answers[0].flags[0]) << "the construction was refused with " << int{answers[0].outcome};
  AgentContextEntry* entry = agent();
  ASSERT_NE(entry, nullptr);

  StoredAgentStamp stamp{entry->admitted_stamp, 0, 0};
  stamp.stamp.counters[1] += 1;
  stamp.stamp.counters[3] += 1;
  AgentEngineRequest navigate;
  navigate.sub_kind = 1;
  navigate.navigate = AgentNavigateRequest{0, stamp, server.url("/agent"), std::nullopt};
  ASSERT_TRUE(start(1, std::move(navigate)));
  EXPECT_EQ(answers[1].outcome, kAgentAccepted);
  EXPECT_EQ(answers[1].text, server.url("/agent"));
  entry = agent();
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->native.web_view);
  EXPECT_EQ(entry->native.web_view->get_DocumentTitle().value_or(""), "agent host page");
  EXPECT_EQ(browser.evaluate(*entry->native.web_view, "document.title"), "\"agent host page\"");

  StoredAgentStamp next{entry->admitted_stamp, 0, 0};
  for (const std::size_t n : {0, 1, 3, 4}) next.stamp.counters[n] += 1;
  AgentEngineRequest close;
  close.sub_kind = 2;
  close.control = AgentLifecycleRequest{kAgentLifecycleClose, next};
  ASSERT_TRUE(start(2, std::move(close)));
  EXPECT_EQ(answers[2].outcome, kAgentAccepted);
  EXPECT_EQ(agent(), nullptr);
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
  const auto context = open_agent_context(build.port->agent_context_slot());
  ASSERT_TRUE(context.has_value());
  const SharedAgentPort port = make_agent_port(nullptr);
  std::vector<AgentTerminalEvent> answers;
  std::uint64_t operation_id = 0;
  const auto start = [&](std::uint8_t kind, std::uint8_t sub_kind, AgentTaskRequest task) {
    AgentOperationRequest request = agent_stubs::agent_operation_request(kind, sub_kind, ++operation_id);
    request.task = std::make_shared<AgentRequestSlot>(std::move(task));
    const std::size_t before = answers.size();
    EXPECT_EQ(admit_and_start_agent_operation(**context, make_agent_port_handle(port), std::move(request),
                                              [&](AgentTerminalEvent e) { answers.push_back(std::move(e)); }),
              kAgentSettled);
    return browser.wait([&] { return answers.size() > before; }, 60s);
  };
  AgentEngineRequest construct;
  construct.construct = AgentConstructionRequest{};
  construct.construct->identity = kAgent;
  construct.construct->profile = kProfile;
  construct.construct->stamp.identity = kAgent;
  ASSERT_TRUE(start(0, 0, AgentTaskRequest{kAgentTaskEngine, std::move(construct), {}, {}}));
  ASSERT_FALSE(answers[0].flags[0]) << "the construction was refused with " << int{answers[0].outcome};
  std::shared_ptr<wv::CookieManager> agent;
  AgentLifecycleStamp admitted;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    auto& agents = host.agent_tasks()->ops.host.agents;
    if (const auto entry = agents.find(kAgent); entry != agents.end() && entry->second.native.web_view) {
      agent = cookie_manager_of(*entry->second.native.web_view);
      admitted = entry->second.admitted_stamp;
    }
  }));
  ASSERT_TRUE(agent);
  StoredAgentStamp stamp{admitted, 0, 0};
  stamp.stamp.counters[1] += 1;
  stamp.stamp.counters[3] += 1;
  AgentEngineRequest navigate;
  navigate.sub_kind = 1;
  navigate.navigate = AgentNavigateRequest{0, stamp, server.url("/agent"), std::nullopt};
  ASSERT_TRUE(start(0, 1, AgentTaskRequest{kAgentTaskEngine, std::move(navigate), {}, {}}));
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
  ASSERT_TRUE(start(1, 0, std::move(copy)));
  EXPECT_EQ(answers[2].type, kAgentCookieRefusalResult);
  EXPECT_TRUE(answers[2].flags[0]) << "words " << answers[2].words[0] << " " << answers[2].words[1];
  EXPECT_EQ(answers[2].words[0], kCookieOutcomeSuccess);
  EXPECT_EQ(names_listed(browser, *agent, server.url("/")), seeded);
  EXPECT_EQ(names_listed(browser, *person, server.url("/")), seeded);
  std::size_t running = 1;
  ASSERT_TRUE(on_host([&](EngineHost& host) { running = host.agent_tasks()->transfers.size(); }));
  EXPECT_EQ(running, 0u);

  // The context is closed as the agent side closes it: a context left open keeps its browser past the host.
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    auto& agents = host.agent_tasks()->ops.host.agents;
    if (const auto entry = agents.find(kAgent); entry != agents.end()) admitted = entry->second.admitted_stamp;
  }));
  StoredAgentStamp next{admitted, 0, 0};
  for (const std::size_t n : {0, 1, 3, 4}) next.stamp.counters[n] += 1;
  AgentEngineRequest close;
  close.sub_kind = 2;
  close.control = AgentLifecycleRequest{kAgentLifecycleClose, next};
  ASSERT_TRUE(start(0, 2, AgentTaskRequest{kAgentTaskEngine, std::move(close), {}, {}}));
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
