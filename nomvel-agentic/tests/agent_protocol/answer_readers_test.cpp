#include "nomvel/agentic/agent_protocol/answer_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "observation/observation_builder.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace answer_readers_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;
using fake_agent_protocol::RecordingLedger;

const std::vector<NodeRow> kAnswerRows{{.role = SemanticRole::Document, .name = "Flights"},
                                       {.role = SemanticRole::Button, .parent = 0, .name = "Search",
                                        .operations = kOpClick}};

SemanticObservation answer_page(std::uint64_t generation = 8) {
  return single_frame_observation(kAnswerRows, initial_request(7, generation));
}

const AgentContextRecord kAnswerContext{.context_id = 9,
                                        .current_decision_index = 3,
                                        .wrap_up = false,
                                        .native_action_budget = 4,
                                        .per_call_input_token_limit = 200'000,
                                        .per_call_output_token_limit = 8'000};

class ScriptedAcceptance final : public AnswerAcceptance {
 public:
  std::vector<std::uint16_t> candidates{2, 5};
  std::optional<std::uint8_t> screenshot_refusal;
  mutable int screenshot_reads = 0;
  std::vector<std::uint16_t> target_candidates(const SemanticObservation&) const override { return candidates; }
  std::expected<ScreenshotAcceptance, std::uint8_t> accept_screenshot_turn_answer(const SemanticObservation&,
                                                                                 const PendingAnswer&) const override {
    ++screenshot_reads;
    if (screenshot_refusal) return std::unexpected(*screenshot_refusal);
    return ScreenshotAcceptance{.accepted = "plan"};
  }
};

// Everything a reader is given, each part changeable by a case.
struct ReaderInputs {
  RecordingLedger ledger;
  ScriptedAcceptance acceptance;
  SemanticObservation snapshot = answer_page();
  PendingAnswer pending;
  AgentContextRecord context = kAnswerContext;
  std::uint64_t decision_counter = 6;
  Digest decision_identity{1, 2, 3};
  std::vector<KnownDocument> documents;
  PageContextKey page = snapshot.header.context;
  std::uint8_t navigation_answer = kNavigationStateValid;
  TargetAnswer answer;

  ReaderInputs() {
    pending.request.route = turn_request_fixtures::responses_route();
    pending.request.body = *build_planning_request(
        pending.request.route,
        turn_request_fixtures::conversation_with(turn_request_fixtures::responses_step("c1", "ok")));
    pending.route = {.provider = "openai", .model_identity = pending.request.route.offer->identity_digest};
    pending.decision_counter = 6;
    pending.decision_identity = decision_identity;
    pending.page = snapshot.header.context;
    pending.document = {.document = snapshot.header.context, .generation = snapshot.header.generation};
    pending.observation = observation_ack_digest(snapshot);
    pending.observation_binding = {.owner_text = "owner", .count = 200};
    documents = {{.document = {}, .generation = 1}, pending.document};
    answer = {.refs = {5}, .observation_digest = pending.observation.digest, .decision_identity = decision_identity};
  }

  template <class Read>
  auto read(Read reader) {
    const NavigationStateCheck check = [answer = navigation_answer](const TurnPageRecord&) { return answer; };
    const AnswerPage current{.context = context,
                             .page = page,
                             .documents = documents,
                             .decision_counter = decision_counter,
                             .decision_identity = decision_identity,
                             .navigation_state_unchanged = check};
    return reader(std::move(pending), current, snapshot, std::move(answer), ledger, acceptance);
  }
  std::expected<AnsweredStep<TargetAnswer>, TurnFault> target() {
    return read([](auto&&... args) { return read_target_answer(std::forward<decltype(args)>(args)...); });
  }
  std::expected<AnsweredStep<ScreenshotAcceptance>, TurnFault> screenshot() {
    return read([](PendingAnswer p, const AnswerPage& page, const SemanticObservation& s, TargetAnswer,
                   RunBudgetLedger& l, const AnswerAcceptance& a) {
      return read_screenshot_turn_answer(std::move(p), page, s, l, a);
    });
  }
};

TEST(AnswerReaders, AcceptedAnswersComeBackAdmittedUnderTheirKind) {
  ReaderInputs target;
  const auto answered = target.target();
  ASSERT_TRUE(answered) << int(answered.error().fault_class) << "/" << int(answered.error().code);
  EXPECT_EQ(answered->admission.kind, kTargetAnswerKind);
  EXPECT_EQ(answered->result.refs, std::vector<std::uint16_t>{5});
  EXPECT_GT(answered->input.estimate.count, 0u);
  ASSERT_EQ(target.ledger.model_calls.size(), 1u);
  EXPECT_EQ(target.ledger.model_calls[0].observation, observation_ack_digest(target.snapshot));
  EXPECT_EQ(target.ledger.model_calls[0].usage.input_tokens, answered->input.estimate.count);
  // The target reader applies the budget notes again; the request it carries on has them.
  EXPECT_NE(answered->pending.request.body.find(kActionBudgetMarker), std::string::npos);

  ReaderInputs shot;
  const auto seen = shot.screenshot();
  ASSERT_TRUE(seen) << int(seen.error().fault_class) << "/" << int(seen.error().code);
  EXPECT_EQ(seen->admission.kind, kScreenshotAnswerKind);
  EXPECT_EQ(seen->result.accepted, "plan");
  EXPECT_EQ(seen->pending.request.body.find(kActionBudgetMarker), std::string::npos);
}

TEST(AnswerReaders, EachReaderRefusesAtTheStepThatNoLongerHolds) {
  enum Reader { Target, Screenshot };
  struct Case {
    std::string name;
    std::vector<Reader> readers;
    std::function<void(ReaderInputs&)> change;
    TurnFault fault;
  };
  const std::vector<Case> cases{
      {"ref fitting two candidates", {Target}, [](ReaderInputs& in) { in.acceptance.candidates = {5, 5}; },
       {6, 31}},
      {"ref fitting no candidate", {Target}, [](ReaderInputs& in) { in.answer.refs = {5, 3}; }, {6, 31}},
      {"answer of another observation", {Target}, [](ReaderInputs& in) { in.answer.observation_digest[0] ^= 1; },
       {6, 26}},
      {"answer of another decision", {Target}, [](ReaderInputs& in) { in.answer.decision_identity[5] = 9; },
       {6, 26}},
      {"page changed since the request (a new generation)", {Target, Screenshot},
       [](ReaderInputs& in) { in.snapshot = answer_page(9); }, {6, 26}},
      {"another decision counter", {Target, Screenshot}, [](ReaderInputs& in) { in.decision_counter = 7; }, {6, 21}},
      {"another decision identity", {Target, Screenshot}, [](ReaderInputs& in) { in.decision_identity[0] = 4; },
       {6, 21}},
      {"another page", {Target, Screenshot}, [](ReaderInputs& in) { in.page.counters[0] += 1; }, {6, 21}},
      {"document not among the page's", {Target, Screenshot}, [](ReaderInputs& in) { in.documents.pop_back(); },
       {6, 21}},
      {"navigation state moved", {Target, Screenshot}, [](ReaderInputs& in) { in.navigation_answer = 12; },
       {6, 12}},
      {"input past the context's limit", {Target, Screenshot},
       [](ReaderInputs& in) { in.context.per_call_input_token_limit = 20; }, {0, 6}},
      {"budget notes cannot be applied", {Target}, [](ReaderInputs& in) { in.pending.request.body = "{"; },
       body_fault(BodyFault::Unreadable)},
      {"screenshot answer refused", {Screenshot}, [](ReaderInputs& in) { in.acceptance.screenshot_refusal = 17; },
       {6, 17}},
      {"ledger refuses the call", {Target, Screenshot}, [](ReaderInputs& in) { in.ledger.call_refusal = 4; },
       {6, 4}},
  };
  for (const Case& c : cases) {
    for (const Reader reader : c.readers) {
      ReaderInputs inputs;
      c.change(inputs);
      std::optional<TurnFault> fault;
      if (reader == Target) {
        if (auto answered = inputs.target(); !answered) fault = answered.error();
      } else {
        if (auto answered = inputs.screenshot(); !answered) fault = answered.error();
      }
      const std::string name = c.name + (reader == Target ? " (target)" : " (screenshot)");
      EXPECT_EQ(fault, c.fault) << name;
      if (c.fault != TurnFault{6, 4}) EXPECT_TRUE(inputs.ledger.model_calls.empty()) << name;
    }
  }
}

TEST(AnswerReaders, AScreenshotAnswerAfterThePageChangedIsRefusedBeforeItIsRead) {
  ReaderInputs inputs;
  inputs.snapshot = answer_page(9);
  inputs.navigation_answer = 12;  // would refuse later in the order
  const auto answered = inputs.screenshot();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), (TurnFault{6, 26}));
  EXPECT_EQ(inputs.acceptance.screenshot_reads, 0);
}

}  // namespace answer_readers_test
