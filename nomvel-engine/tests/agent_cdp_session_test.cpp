#include "nomvel/engine/agent_cdp_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "relay_event_params.hpp"

namespace agent_cdp_session_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;

constexpr std::uint64_t kRun = 41;
constexpr std::uint8_t kPublicVerdict = 5;

// The owner the agent context would be: it records what reaches it and answers the parts of the exchange it owns.
struct RecordingOwner final : AgentCdpOwner {
  void notify_unread(wv2::Hr error, const std::optional<std::string>& answer) override {
    unread.emplace_back(error, answer);
  }
  void deliver_outcome(const AgentCdpOutcome& outcome) override { outcomes.push_back(outcome); }
  std::optional<AgentCdpRequest> runtime_request(AgentCdpSession&, std::uint8_t step) override {
    const Json params{{"functionDeclaration", step == 4 ? "function(){/*install*/}" : "function(){/*start*/}"}};
    return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, params.dump()};
  }
  void runtime_answer(AgentCdpSession&, std::string answer) override { runtime_answers.push_back(std::move(answer)); }
  bool install_record_media(AgentCdpSession&) override {
    ++record_media_installs;
    return true;
  }
  std::uint8_t action_verdict_from_relay(std::uint8_t& state, std::string_view value) override {
    verdict_values.emplace_back(value);
    ++state;
    return value == "P1:public" ? kPublicVerdict : 0;
  }

  std::vector<std::pair<wv2::Hr, std::optional<std::string>>> unread;
  std::vector<AgentCdpOutcome> outcomes;
  std::vector<std::string> runtime_answers;
  std::vector<std::string> verdict_values;
  int record_media_installs = 0;
};

Json string_result(const std::string& value) { return Json{{"result", {{"type", "string"}, {"value", value}}}}; }

using namespace relay_event_params;

// An agent view on the fake browser at a page; the session's runtime calls are answered by `runtime_answer_for`,
// the relay's questions from `proposals` (then the runtime's public verdict), every Input call with an empty object.
class AgentCdpSessionTest : public fake::FakeWorldTest {
 protected:
  void SetUp() override {
    world.web().add(fake::Route::page("https://shop.test/", "<p>shop</p>"));
    opened = open_view("/profiles/agent", nomvel::platform::win32::HWND{9});
    ASSERT_TRUE(opened.controller);
    web_view = *opened.controller->get_CoreWebView2();
    ASSERT_EQ(web_view->Navigate("https://shop.test/"), wv2::S_OK);
    world.run_until_idle();
    world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration != kNextCdpActionFunction) return runtime_answer_for(declaration);
      asked.push_back(call.params);
      if (proposals.empty()) return string_result("P1:public");
      Json next = std::move(proposals.front());
      proposals.pop_front();
      return next;
    });
    for (const char* method : {"Input.dispatchMouseEvent", "Input.dispatchKeyEvent", "Input.insertText"})
      world.cdp().on(method,
                     [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> { return Json::object(); });
    fresh_session();
  }

  // A new session (and owner) on the same view; the calls of earlier ones are no longer looked at.
  void fresh_session() {
    owner = std::make_shared<RecordingOwner>();
    session = std::make_shared<AgentCdpSession>(web_view, owner, "agent-world");
    asked.clear();
    first_call = world.cdp().calls().size();
  }

  // Runs the set-up chain through to the runtime's start.
  void set_up_session() {
    ASSERT_TRUE(start_agent_cdp_session(session, kRun));
    world.run_until_idle();
    ASSERT_EQ(owner->runtime_answers.size(), 1U);
    ASSERT_TRUE(owner->outcomes.empty());
  }
  std::vector<fake::CdpCall> input_calls() {
    std::vector<fake::CdpCall> inputs;
    const auto& calls = world.cdp().calls();
    for (std::size_t i = first_call; i < calls.size(); ++i)
      if (calls[i].method.starts_with("Input.")) inputs.push_back(calls[i]);
    return inputs;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    const auto& calls = world.cdp().calls();
    for (std::size_t i = first_call; i < calls.size(); ++i) names.push_back(calls[i].method);
    return names;
  }
  AgentCdpSessionState snapshot() { return *session->cell().try_borrow(); }

  std::function<std::expected<Json, fake::CdpError>(const std::string&)> runtime_answer_for =
      [](const std::string&) -> std::expected<Json, fake::CdpError> {
    return Json{{"result", {{"type", "undefined"}}}};
  };
  std::deque<Json> proposals;
  std::size_t first_call = 0;
  std::vector<Json> asked;
  OpenedView opened;
  std::shared_ptr<wv2::WebView> web_view;
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<AgentCdpSession> session;
};

TEST_F(AgentCdpSessionTest, TheSetUpChainOpensANamedWorldAndStartsTheRuntimeThere) {
  set_up_session();
  const std::vector<std::string> expected{"Page.getFrameTree", "Runtime.enable",         "Page.createIsolatedWorld",
                                          "Runtime.disable",   "Runtime.callFunctionOn", "Runtime.callFunctionOn"};
  EXPECT_EQ(methods(), expected);
  const auto& world_call = world.cdp().calls().at(first_call + 2);
  // The protocol's own spelling of the member; the correct spelling would be ignored and grant nothing either way.
  EXPECT_EQ(world_call.params,
            (Json{{"frameId", snapshot().frame_id}, {"worldName", "agent-world"}, {"grantUniveralAccess", false}}));
  EXPECT_FALSE(snapshot().frame_id.empty());
  EXPECT_GT(snapshot().context_id, 0);
  EXPECT_EQ(owner->record_media_installs, 1);
  EXPECT_EQ(snapshot().pending_step, kAgentCdpIdle);
  EXPECT_EQ(snapshot().state, AgentCdpState::Running);
}

TEST_F(AgentCdpSessionTest, ASetUpAnswerThatCannotBeUsedFailsTheSessionOnceAndClosesIt) {
  runtime_answer_for = [](const std::string&) -> std::expected<Json, fake::CdpError> {
    return Json{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "boom"}}}};
  };
  ASSERT_TRUE(start_agent_cdp_session(session, kRun));
  world.run_until_idle();
  ASSERT_EQ(owner->outcomes, (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::SessionFailed, 0, 0}}));
  EXPECT_TRUE(owner->runtime_answers.empty());
  const auto names = methods();
  EXPECT_EQ(names.back(), "Runtime.disable");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Runtime.disable"), 2);  // the chain's and the closing one
  EXPECT_EQ(snapshot().state, AgentCdpState::Failed);
  EXPECT_TRUE(snapshot().closed);
  fail_agent_cdp_session(session);
  world.run_until_idle();
  EXPECT_EQ(owner->outcomes.size(), 1U);
  EXPECT_EQ(methods().size(), names.size());
}

TEST_F(AgentCdpSessionTest, TheRelayDispatchesOnlyTheFixedEventsAndRefusesEverythingElseWithoutSending) {
  const std::vector<RelayRow> rows = relay_rule_rows();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_session();
    set_up_session();
    proposals = {string_result(row.value)};
    ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, false));
    world.run_until_idle();
    const auto inputs = input_calls();
    if (!row.method) {
      EXPECT_TRUE(inputs.empty());
      EXPECT_EQ(owner->outcomes, (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionFailed, kAttempt, 0}}));
      EXPECT_EQ(asked.size(), 1U);  // the runtime is not asked again for the attempt
      continue;
    }
    ASSERT_EQ(inputs.size(), 1U);
    EXPECT_EQ(inputs[0].method, agent_cdp_method_name(*row.method));
    // The parameters go to the Input method as the runtime wrote them.
    EXPECT_EQ(inputs[0].params, Json::parse(row.value.substr(3))["p"]);
    // After the event the runtime is asked for the next one, with the index counted on; it ends with its verdict.
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[1]["arguments"], (Json::array({{{"value", kAttempt}}, {{"value", 1}}, {{"value", false}}})));
    EXPECT_EQ(owner->verdict_values, std::vector<std::string>{"P1:public"});
    EXPECT_EQ(owner->outcomes,
              (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionVerdict, kAttempt, kPublicVerdict}}));
  }
}

TEST_F(AgentCdpSessionTest, AValueWithoutTheActionPrefixEndsTheRelayThroughTheVerdictMapping) {
  set_up_session();
  ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, true));
  world.run_until_idle();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0]["executionContextId"], snapshot().context_id);
  EXPECT_EQ(asked[0]["arguments"], (Json::array({{{"value", kAttempt}}, {{"value", 0}}, {{"value", true}}})));
  EXPECT_TRUE(input_calls().empty());
  EXPECT_EQ(owner->verdict_values, std::vector<std::string>{"P1:public"});
  EXPECT_EQ(snapshot().verdict_state, 1);
  EXPECT_EQ(owner->outcomes,
            (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionVerdict, kAttempt, kPublicVerdict}}));
  EXPECT_FALSE(snapshot().relaying);
}

TEST_F(AgentCdpSessionTest, AnswersTheRelayCannotReadFailTheAction) {
  const std::vector<std::pair<const char*, Json>> answers{
      {"exception", with(string_result("P1:public"), [](Json& a) { a["exceptionDetails"] = Json::object(); })},
      {"a number", Json{{"result", {{"type", "number"}, {"value", 1}}}}},
      {"a subtype", Json{{"result", {{"type", "string"}, {"subtype", "x"}, {"value", "P1:public"}}}}},
      {"a verdict too long", string_result(std::string(513, 'v'))},
      {"an answer over the limit", string_result(std::string(kAgentCdpAnswerLimit, 'v'))},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    fresh_session();
    set_up_session();
    proposals = {answer};
    ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, false));
    world.run_until_idle();
    EXPECT_TRUE(owner->verdict_values.empty());
    EXPECT_EQ(owner->outcomes, (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionFailed, kAttempt, 0}}));
  }
}

TEST_F(AgentCdpSessionTest, TheEventAfterTheLastOneAnAttemptMayDispatchIsRefused) {
  set_up_session();
  world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
    const auto index = call.params["arguments"][1]["value"].get<std::uint32_t>();
    asked.push_back(Json(index));
    return string_result(proposal("text", Json{{"text", "a"}}, kAttempt, index));
  });
  ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, false));
  world.run_until_idle();
  EXPECT_EQ(input_calls().size(), kMaxRelayActions);
  ASSERT_EQ(asked.size(), kMaxRelayActions + 1);
  EXPECT_EQ(asked.back(), Json(kMaxRelayActions));
  EXPECT_EQ(owner->outcomes, (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionFailed, kAttempt, 0}}));
}

TEST_F(AgentCdpSessionTest, AnAnswerForAnotherStepOrRunGoesToTheOwnerAndLeavesTheSessionAsItWas) {
  set_up_session();
  ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, false));       // step 8 pending, not yet answered
  EXPECT_FALSE(start_agent_cdp_relay(session, kAttempt + 1, false));  // one call at a time
  const auto before = snapshot();
  ASSERT_EQ(before.pending_step, 8);
  ASSERT_EQ(before.attempt, kAttempt);
  const std::string answer = string_result(proposal("text", Json{{"text", "a"}})).dump();
  on_agent_cdp_reply(session, kRun, 9, wv2::S_OK, answer);      // another step
  on_agent_cdp_reply(session, kRun + 1, 8, wv2::S_OK, answer);  // another run
  on_agent_cdp_reply(session, kRun, 4, wv2::E_FAIL, std::nullopt);
  ASSERT_EQ(owner->unread.size(), 3U);
  EXPECT_EQ(owner->unread[0].second, answer);
  EXPECT_EQ(owner->unread[1].second, answer);
  EXPECT_EQ(owner->unread[2], (std::pair<wv2::Hr, std::optional<std::string>>{wv2::E_FAIL, std::nullopt}));
  const auto after = snapshot();
  EXPECT_EQ(after.pending_step, before.pending_step);
  EXPECT_EQ(after.pending_request, before.pending_request);
  EXPECT_EQ(after.action_index, before.action_index);
  EXPECT_TRUE(after.relaying);
  EXPECT_TRUE(input_calls().empty());
  EXPECT_TRUE(owner->outcomes.empty());
  // The true answer is still read when it comes.
  world.run_until_idle();
  EXPECT_EQ(owner->outcomes,
            (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::ActionVerdict, kAttempt, kPublicVerdict}}));
}

TEST_F(AgentCdpSessionTest, AReplyWhileTheSessionIsBorrowedNotifiesTheOwnerInsteadOfBeingRead) {
  set_up_session();
  ASSERT_TRUE(start_agent_cdp_relay(session, kAttempt, false));
  const std::string answer = string_result(proposal("text", Json{{"text", "a"}})).dump();
  {
    auto borrowed = session->cell().try_borrow();
    ASSERT_TRUE(borrowed);
    on_agent_cdp_reply(session, kRun, 8, wv2::S_OK, answer);
  }
  ASSERT_EQ(owner->unread.size(), 1U);
  EXPECT_EQ(owner->unread[0].second, answer);
  EXPECT_EQ(snapshot().pending_step, 8);
  EXPECT_TRUE(input_calls().empty());
}

TEST_F(AgentCdpSessionTest, EveryRequestOfTheSessionIsReadWithinTheSameAnswerLimit) {
  EXPECT_EQ(AgentCdpRequest{}.answer_limit, 524'288U);
  // An answer one byte over the limit is dropped as a failed call: the set-up fails at its first step.
  world.cdp().on("Page.getFrameTree", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
    Json answer{{"frameTree", {{"frame", {{"id", "f"}}}}}, {"pad", ""}};
    answer["pad"] = std::string(kAgentCdpAnswerLimit + 1 - answer.dump().size(), ' ');
    return answer;
  });
  ASSERT_TRUE(start_agent_cdp_session(session, kRun));
  world.run_until_idle();
  EXPECT_EQ(owner->outcomes, (std::vector<AgentCdpOutcome>{{AgentCdpOutcomeKind::SessionFailed, 0, 0}}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"Page.getFrameTree", "Runtime.disable"}));
}

}  // namespace agent_cdp_session_test
