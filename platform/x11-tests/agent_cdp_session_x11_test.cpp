// The agent view's DevTools session on the real browser: the set-up chain opens its isolated world on a local page,
// a page runtime installed there proposes a click and an Enter key, and the relayed events reach the page's own
// listeners in its main world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace agent_cdp_session_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
namespace engine = nomvel::engine;
using Json = nlohmann::json;

// The button covers x 0 to 200 and y 0 to 100, so the runtime's mouse point at 50,50 lands on it,
// while the field starts at y 200 and is not under the pointer. Both handlers add to a counter on
// window instead of setting a flag, so an event delivered twice reads as 2 and fails the test.
constexpr std::string_view kFormPage =
    "<!doctype html><title>Relay</title>"
    "<button id=b style=\"position:fixed;left:0;top:0;width:200px;height:100px\" "
    "onclick=\"window.clicks=(window.clicks||0)+1\">press</button>"
    "<input id=field style=\"position:fixed;left:0;top:200px\">"
    "<script>field.addEventListener('keydown', (e) => { if (e.key === 'Enter') window.enters = "
    "(window.enters || 0) + 1; });</script>";

// The page runtime: a press and release on the button, then Enter down and up in the field, then its verdict.
constexpr std::string_view kRuntimeInstall =
    "function(){globalThis.__calvornSemanticRuntimeV1={nextCdpAction(attempt,index,abort){"
    "const m=(type,buttons)=>({k:'mouse',p:{type,button:'left',buttons,clickCount:1,x:50,y:50}});"
    "const steps=[m('mousePressed',1),m('mouseReleased',0),"
    "{k:'key',p:{type:'keyDown',key:'Enter',code:'Enter',windowsVirtualKeyCode:13,modifiers:0,text:'\\r',"
    "unmodifiedText:'\\r'}},"
    "{k:'key',p:{type:'keyUp',key:'Enter',code:'Enter',windowsVirtualKeyCode:13,modifiers:0}}];"
    "if(index>=steps.length)return 'P1:done';"
    "if(index===2)document.getElementById('field').focus();"
    "return 'P2:'+JSON.stringify({a:attempt,i:index,k:steps[index].k,p:steps[index].p});}};return true;}";

// Stands in for the page runtime's owner: it hands the session the functions to call and keeps
// what comes back for the test to compare.
struct PageRuntimeOwner final : engine::AgentCdpOwner {
  void notify_unread(Hr, const std::optional<std::string>&) override { ++unread; }
  void deliver_outcome(const engine::AgentCdpOutcome& outcome) override { outcomes.push_back(outcome); }
  // Step 4 installs the runtime object, and other steps get a function that answers 'ready'. The
  // context id is read from the session's cell for each request, so the call goes to the context
  // the session holds at that moment. returnByValue puts the plain result into the answer, where
  // the test reads it at /result/value.
  std::optional<engine::AgentCdpRequest> runtime_request(engine::AgentCdpSession& session, std::uint8_t step) override {
    const auto context = session.cell().try_borrow()->context_id;
    const std::string declaration = step == 4 ? std::string(kRuntimeInstall) : "function(){return 'ready';}";
    return engine::AgentCdpRequest{
        engine::AgentCdpMethod::CallFunctionOn,
        Json{{"functionDeclaration", declaration}, {"executionContextId", context}, {"returnByValue", true}}.dump()};
  }
  void runtime_answer(engine::AgentCdpSession&, std::string answer) override { started = std::move(answer); }
  bool install_record_media(engine::AgentCdpSession&) override { return true; }
  // The page returns "P1:done" once its index has passed the last step. That maps to 1, which
  // comes back as the last member of the expected outcome; other text maps to 0.
  std::uint8_t action_verdict_from_relay(std::uint8_t&, std::string_view value) override {
    return value == "P1:done" ? 1 : 0;
  }

  int unread = 0;
  std::vector<engine::AgentCdpOutcome> outcomes;
  std::optional<std::string> started;
};

using AgentCdpSessionX11 = RealView;

// The page is loaded before the session starts, because a later navigation would replace the
// document and the runtime installed in its global object.
TEST_F(AgentCdpSessionX11, RelayedMouseAndEnterEventsReachTheRealPage) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/form", std::string(kFormPage));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/form")));

  auto owner = std::make_shared<PageRuntimeOwner>();
  auto session = std::make_shared<engine::AgentCdpSession>(view, owner, "agent-relay");
  ASSERT_TRUE(engine::start_agent_cdp_session(session, 1));
  // Waiting for an outcome as well ends the wait early when set-up fails; the next assertion then
  // tells the two cases apart.
  ASSERT_TRUE(wait([&] { return owner->started.has_value() || !owner->outcomes.empty(); }));
  ASSERT_TRUE(owner->outcomes.empty());
  // The install function returns true, so 'ready' shows that this answer came from a step other
  // than 4.
  EXPECT_EQ(Json::parse(*owner->started, nullptr, false).value(Json::json_pointer("/result/value"), Json()),
            Json("ready"));

  // The attempt number 5 is arbitrary but has to match the one in the expected outcome below.
  ASSERT_TRUE(engine::start_agent_cdp_relay(session, 5, false));
  ASSERT_TRUE(wait([&] { return !owner->outcomes.empty(); }));
  EXPECT_EQ(owner->outcomes,
            (std::vector<engine::AgentCdpOutcome>{{engine::AgentCdpOutcomeKind::ActionVerdict, 5, 1}}));
  // Indexes 0 to 3 are the press, release, key down and key up; index 4 is the call that answered
  // "P1:done".
  EXPECT_EQ(session->cell().try_borrow()->action_index, 4U);
  // Press and release together make one click, and only the key down counts as an Enter, so four
  // relayed events give 1,1.
  EXPECT_TRUE(reads(*view, "[window.clicks, window.enters].join()", "\"1,1\""));
  EXPECT_EQ(owner->unread, 0);
}

}  // namespace agent_cdp_session_x11_test
