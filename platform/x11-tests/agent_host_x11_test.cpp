// The agent side of the engine port on Debian's browser, as the program wires it: the engine built over the tab
// views' content-view support, the agent context opened at the port's slot, and its operations carried to the host's
// own agent tasks: a context built in a profile of its own, navigated to a loopback page whose title it then reads,
// and closed, with nothing closed for want of a host.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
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

}  // namespace agent_host_x11_test
