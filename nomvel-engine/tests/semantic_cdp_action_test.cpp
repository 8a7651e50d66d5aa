/*
 * Checks how a page action becomes a single script call to the browser, or a refusal.
 * prepare_semantic_cdp_action asks the context whether the action may go out and how it is
 * encoded, and the state whether it is free to take it. A refusal is answered at once and sends
 * nothing. An accepted action moves the caller's reply into the state, which answers it later with
 * what the page returned.
 */
#include "nomvel/engine/semantic_cdp_action.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace semantic_cdp_action_test {

using namespace nomvel::engine;
using Json = nlohmann::json;

// Accepts everything by default, so a test changes just the one fact it is about.
struct FakeContext final : SemanticDispatchContext {
  bool is_retired = false;
  std::optional<std::string> encoding = std::string(R"({"o":"action_execute"})");
  bool still_valid = true;
  // Runs inside the validity check, which lets a test change the state between the first look at
  // it and the sending.
  std::function<void()> during_check;
  int checks = 0;
  bool retired() const override { return is_retired; }
  std::optional<std::string> encode_page_action(const SemanticCdpAction&) override { return encoding; }
  bool check_action_dispatch_still_valid(const SemanticCdpAction&, std::uint64_t) override {
    ++checks;
    if (during_check) during_check();
    return still_valid;
  }
};

struct FakeState final : SemanticActionState {
  SemanticStateFacts state{.ready = true, .context_unique_id = std::string("7.12.34")};
  std::vector<PendingSemanticCdpAction> pending;
  std::vector<AgentCdpRequest> sent;
  // Returns a copy, so a change made afterwards is seen only by asking again.
  SemanticStateFacts facts() const override { return state; }
  // Both lists grow together, so the same index gives a request and the operation waiting for its
  // answer.
  void send_prepared_action(PendingSemanticCdpAction operation, AgentCdpRequest call) override {
    pending.push_back(std::move(operation));
    sent.push_back(std::move(call));
  }
};

TEST(SemanticCdpAction, EachRefusalIsAnsweredOnceAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(SemanticCdpAction&, FakeContext&, FakeState&)> change;
    SemanticCdpAnswer expected;
  };
  // Every row spoils one thing in a setup that would otherwise be accepted. A state that is busy
  // from the start is refused with {0, 1}, but one that becomes busy during the validity check
  // gives {6, 0}, so the state has to be looked at again after that check. The two bytes outside
  // ASCII are far below the length limit and are refused for their content alone.
  const std::vector<Case> cases = {
      {"retired context", [](auto&, auto& c, auto&) { c.is_retired = true; }, SemanticCdpStatus{13}},
      {"no page action", [](auto& a, auto&, auto&) { a.kind = 5; }, SemanticCdpStatus{5}},
      {"no encoding", [](auto&, auto& c, auto&) { c.encoding.reset(); }, SemanticCdpStatus{12}},
      {"state borrowed", [](auto&, auto&, auto& s) { s.state.borrowed = true; }, SemanticCdpRefusal{0, 1}},
      {"operation pending", [](auto&, auto&, auto& s) { s.state.operation_pending = true; }, SemanticCdpRefusal{0, 1}},
      {"step not idle", [](auto&, auto&, auto& s) { s.state.step = 7; }, SemanticCdpRefusal{0, 1}},
      {"retired state", [](auto&, auto&, auto& s) { s.state.phase = 4; }, SemanticCdpRefusal{0, 3}},
      {"document changing", [](auto&, auto&, auto& s) { s.state.phase = 2; }, SemanticCdpRefusal{0, 0}},
      {"not marked ready", [](auto&, auto&, auto& s) { s.state.ready = false; }, SemanticCdpRefusal{0, 0}},
      {"no unique id", [](auto&, auto&, auto& s) { s.state.context_unique_id.reset(); }, SemanticCdpRefusal{0, 0}},
      {"operations spent", [](auto&, auto&, auto& s) { s.state.operations_done = 4'096; }, SemanticCdpRefusal{0, 2}},
      {"dispatch no longer valid", [](auto&, auto& c, auto&) { c.still_valid = false; }, SemanticCdpRefusal{1, 0}},
      {"2,049 bytes", [](auto&, auto& c, auto&) { c.encoding = std::string(2'049, 'a'); }, SemanticCdpRefusal{6, 0}},
      {"outside ASCII", [](auto&, auto& c, auto&) { c.encoding = "\xC3\xA9"; }, SemanticCdpRefusal{6, 0}},
      {"context id not a token", [](auto&, auto&, auto& s) { s.state.context_unique_id = "a b"; },
       SemanticCdpRefusal{6, 0}},
      {"busy meanwhile", [](auto&, auto& c, auto& s) { c.during_check = [&s] { s.state.operation_pending = true; }; },
       SemanticCdpRefusal{6, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticCdpAction action{.kind = 1, .number = 3};
    FakeContext context;
    FakeState state;
    c.change(action, context, state);
    std::vector<SemanticCdpAnswer> answers;
    prepare_semantic_cdp_action(action, 9, context, &state,
                                [&answers](SemanticCdpAnswer answer) { answers.push_back(std::move(answer)); });
    // Stops here when the count is wrong, since the next line reads the first answer.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.expected);
    EXPECT_TRUE(state.sent.empty());
  }
  // A view without a state is one whose state is not ready.
  FakeContext context;
  std::optional<SemanticCdpAnswer> answer;
  prepare_semantic_cdp_action({}, 1, context, nullptr, [&answer](SemanticCdpAnswer a) { answer = std::move(a); });
  EXPECT_EQ(answer, SemanticCdpAnswer(SemanticCdpRefusal{0, 0}));
}

// Both limits are met exactly: 4,095 operations done leaves room for one more, and the encoding is
// 2,048 bytes long. Its quote takes two bytes once escaped, so the limit must apply to the length
// before escaping.
TEST(SemanticCdpAction, AnAcceptedActionIsSentAsTheStatesStepWithItsReplyKept) {
  FakeContext context;
  context.encoding = std::string(2'047, 'a') + "\"";  // 2,048 bytes, escaped on the way
  FakeState state;
  state.state.operations_done = 4'095;
  int answered = 0;
  prepare_semantic_cdp_action(SemanticCdpAction{.kind = 4, .number = 11}, 21, context, &state,
                              [&answered](SemanticCdpAnswer) { ++answered; });
  // Acceptance is not reported to the caller; the reply stays silent until the page has answered.
  EXPECT_EQ(answered, 0);
  ASSERT_EQ(state.sent.size(), 1u);
  EXPECT_EQ(state.sent[0].method, AgentCdpMethod::CallFunctionOn);
  const Json params = Json::parse(state.sent[0].params);
  EXPECT_EQ(params["functionDeclaration"], kPrepareCdpActionDeclaration);
  // The encoding travels as an argument value and not as part of the function's source, so parsing
  // gives back exactly the same text, quote included.
  EXPECT_EQ(params["arguments"], Json::array({Json{{"value", *context.encoding}}}));
  EXPECT_EQ(params["uniqueContextId"], "7.12.34");
  // The call waits for the function's promise and returns its result as a value, not as a
  // reference to an object in the page.
  EXPECT_EQ(params["awaitPromise"], true);
  EXPECT_EQ(params["returnByValue"], true);
  EXPECT_EQ(params["silent"], true);
  EXPECT_EQ(params["userGesture"], false);
  EXPECT_EQ(params["generatePreview"], false);
  ASSERT_EQ(state.pending.size(), 1u);
  EXPECT_EQ(state.pending[0].action, (SemanticCdpAction{4, 11}));
  EXPECT_EQ(state.pending[0].serial, 21u);
  // The state answers the kept reply with the page's answer.
  state.pending[0].reply(SemanticCdpPageAnswer{"P2:{}"});
  EXPECT_EQ(answered, 1);
  // The validity check ran once for the whole action.
  EXPECT_EQ(context.checks, 1);
}

}  // namespace semantic_cdp_action_test
