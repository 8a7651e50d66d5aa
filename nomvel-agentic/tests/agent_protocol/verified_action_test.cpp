/*
 * Checks the turn prepared after a verified action: the guidance text, where the fresh observation
 * is placed, and the conditions under which no turn is made. The guidance is tested directly as a
 * function of operation, choices and focus. The other tests go through `VerifiedInputs`, change it
 * before `build`, and then read the prepared state and body or the fault and the ledger. The text
 * is pinned by length and SHA-256, so any change of wording means new values in the table.
 */
#include "nomvel/agentic/agent_protocol/verified_action.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/verified_action_fixtures.hpp"

namespace verified_action_test {

using namespace verified_action_fixtures;
using agent_protocol_testing::hex;
using agent_protocol_testing::sha256;
using nlohmann::json;

// Consecutive refs: `refs_from(31, 2)` gives @a31 and @a32.
std::vector<std::string> refs_from(int first, int count) {
  std::vector<std::string> refs;
  for (int i = 0; i < count; ++i) refs.push_back("@a" + std::to_string(first + i));
  return refs;
}

TEST(VerifiedAction, TheGuidanceFollowsWhatTheActionDid) {
  constexpr std::string_view kG1 = "e1498c044c22f2fcc2cc4954c2258c3a88141033207e4556e79097657ca2df97";
  constexpr std::string_view kG2 = "caec649f202665e3bf7e2574c250ba5b2a4b190d246cd29d10672301455add01";
  constexpr std::string_view kG3 = "0af6dcef6d18061ec99b738d1fbd03f749117d5536b51c1fc8962ba107a4d53f";
  constexpr std::string_view kG4 = "0158c31b6fccaabb5ad012efa4e0fe26c4840f3d781add2ef9fbdde96da909de";
  struct Case {
    // Printed when a row fails, since all the rows share the same two expectations.
    std::string name;
    ActOperation operation;
    std::vector<std::string> choices;
    std::optional<std::string> focused;
    std::size_t bytes;
    std::string_view sha256;
  };
  // The last four rows share one digest although their choices and focus differ. That shows the
  // text ignores choices outside a fill, and ignores focus for select, press and scroll.
  const std::vector<Case> cases{
      {"fill with two choices", ActOperation::Fill, {"@a31", "@a32"}, std::nullopt, 526, kG1},
      {"fill without choices", ActOperation::Fill, {}, "@a7", 498, kG2},
      {"click that focused a searchbox", ActOperation::Click, {}, "@a7", 308, kG3},
      {"click with nothing focused", ActOperation::Click, {"@a31"}, std::nullopt, 270, kG4},
      {"select", ActOperation::Select, {"@a31"}, "@a7", 270, kG4},
      {"press", ActOperation::Press, {"@a31"}, "@a7", 270, kG4},
      {"scroll", ActOperation::Scroll, {"@a31"}, "@a7", 270, kG4},
  };
  for (const Case& c : cases) {
    const std::string text = verified_action_guidance(c.operation, c.choices, c.focused);
    // The length is compared as well because a digest mismatch alone says nothing about how far
    // the text has moved.
    EXPECT_EQ(text.size(), c.bytes) << c.name;
    EXPECT_EQ(hex(sha256(text)), c.sha256) << c.name;
  }
  // The digests cannot show where the refs stand, so the list is looked for in its written form.
  EXPECT_NE(verified_action_guidance(ActOperation::Fill, refs_from(31, 2), std::nullopt).find("(@a31, @a32)"),
            std::string::npos);
  // Twelve refs are listed at most: with @a1 to @a13 the list closes after @a12 and the thirteenth
  // is left out.
  const std::string thirteen = verified_action_guidance(ActOperation::Fill, refs_from(1, 13), std::nullopt);
  EXPECT_NE(thirteen.find("(@a1, @a2, @a3, @a4, @a5, @a6, @a7, @a8, @a9, @a10, @a11, @a12)"), std::string::npos);
  EXPECT_EQ(thirteen.find("@a13"), std::string::npos);
}

TEST(VerifiedAction, TheFreshObservationTravelsOnceInsideTheActResult) {
  VerifiedInputs inputs;
  inputs.operation = ActOperation::Click;
  // The scripted answer has to reach the guidance, which is compared below with a direct call
  // using the same ref.
  inputs.page.focused = "@a2";
  const auto prepared = inputs.build();
  ASSERT_TRUE(prepared) << int(prepared.error().fault_class) << "/" << int(prepared.error().code);
  const PlanningConversation& conversation = prepared->state.conversation;
  // The observation slot holds a note in place of the page, because the page itself travels in the
  // act result.
  EXPECT_EQ(conversation.observation, kVerifiedObservationSlotNote);
  EXPECT_FALSE(conversation.checkpoint);
  ASSERT_TRUE(conversation.action_progress);
  EXPECT_NE(conversation.action_progress->find("NOMVEL_HOST_ACTION_PROGRESS_V1"), std::string::npos);
  // The history is kept, and this step joins it with the acknowledgement of the observation now delivered.
  ASSERT_EQ(prepared->state.step_history.size(), 2u);
  EXPECT_EQ(prepared->state.step_history[0].text, "earlier step");
  EXPECT_EQ(prepared->state.step_history[1].recorded, observation_ack_digest(*inputs.fresh));
  // The last step is now the pending act call with its result, no longer the step `c1` that the
  // fixture's conversation started with.
  EXPECT_EQ(conversation.last_step.call.call_id, "call_act");
  const json result = json::parse(conversation.last_step.output);
  // Compared as a whole string first, so the exact serialisation is pinned and not just the parsed
  // fields.
  EXPECT_EQ(conversation.last_step.output,
            verified_action_result(verified_action_guidance(ActOperation::Click, {}, "@a2"), "CSEM3 fresh page"));
  EXPECT_EQ(result.at("observation"), "CSEM3 fresh page");
  EXPECT_EQ(result.at("status"), "verified");
  EXPECT_EQ(result.at("update"), "replace_observation");
  std::vector<std::string> keys;
  // nlohmann's `json` keeps object keys sorted, so this list is alphabetical whatever order the
  // result was written in. Comparing the full list also catches an added key.
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"guidance", "observation", "status", "update"}));
  // Once in the whole body.
  const std::size_t first = prepared->body.find("CSEM3 fresh page");
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit finds a second copy anywhere later in the body, for
  // example in the observation slot.
  EXPECT_EQ(prepared->body.find("CSEM3 fresh page", first + 1), std::string::npos);
}

TEST(VerifiedAction, AFillOffersTheChoicesThePageShows) {
  VerifiedInputs inputs;
  inputs.operation = ActOperation::Fill;
  // The fixture leaves `focused` empty, so the expected guidance is built with no focus.
  inputs.page.choices = {"@a31", "@a32"};
  const auto prepared = inputs.build();
  ASSERT_TRUE(prepared);
  const json result = json::parse(prepared->state.conversation.last_step.output);
  EXPECT_EQ(result.at("guidance"), verified_action_guidance(ActOperation::Fill, inputs.page.choices, std::nullopt));
}

// Each row breaks one condition of an input set that is otherwise accepted. All of them give the
// same fault, so the row name is what tells them apart on failure.
TEST(VerifiedAction, EveryPreconditionRefusesWithNothingSent) {
  struct Case {
    std::string name;
    // Applied before `build`, so values derived there follow the change.
    std::function<void(VerifiedInputs&)> change;
  };
  const std::vector<Case> cases{
      {"no post-action snapshot", [](VerifiedInputs& in) { in.fresh = nullptr; }},
      {"no wait outcome while one is needed", [](VerifiedInputs& in) { in.phases.needs_wait = true; }},
      {"changed route", [](VerifiedInputs& in) { in.route.output_token_limit += 1; }},
      {"not awaiting a verified action", [](VerifiedInputs& in) { in.phases.awaiting = false; }},
      {"another frame generation in the step state",
       [](VerifiedInputs& in) {
         // Starts from the page's own identity so that one field differs. Being no longer the
         // default, it is not overwritten by `build`.
         in.state.recorded = *snapshot_page_identity(*in.fresh);
         in.state.recorded.frame_generation += 1;
       }},
      {"another document in the action",
       [](VerifiedInputs& in) {
         StepPageIdentity other = *snapshot_page_identity(*in.fresh);
         other.page.counters[0] += 1;
         in.recorded_override = other;
       }},
      {"another frame in the action",
       [](VerifiedInputs& in) {
         StepPageIdentity other = *snapshot_page_identity(*in.fresh);
         other.frame_number += 1;
         in.recorded_override = other;
       }},
      {"capture counter not above the action's", [](VerifiedInputs& in) { in.capture = 109; }},
      {"incomplete capture",
       [](VerifiedInputs& in) {
         // The snapshots are shared as const, so a changed one is made from a copy.
         auto partial = std::make_shared<SemanticObservation>(*in.fresh);
         partial->snapshot.frames.front().completeness = Completeness::TruncatedNodes;
         in.fresh = partial;
         // Follows the altered snapshot, so that the incomplete frame and not a stale rendering is
         // what differs.
         in.rendered_ack = observation_ack_digest(*partial);
       }},
      {"decision not newer than the last", [](VerifiedInputs& in) { in.decision_sequence = 4; }},
      {"decision of another document",
       [](VerifiedInputs& in) {
         PageContextKey other = in.fresh->header.context;
         other.counters[1] += 1;
         in.decision_document = other;
       }},
      {"observation rendered from another snapshot",
       [](VerifiedInputs& in) { in.rendered_ack = observation_ack_digest(*in.issued); }},
      {"observation not rendered for a model", [](VerifiedInputs& in) { in.rendered_ack.reset(); }},
      {"progress assessment declined", [](VerifiedInputs& in) { in.issued = in.fresh; }},
      {"observation over 32,768 bytes", [](VerifiedInputs& in) { in.observation_text = std::string(32'769, 'o'); }},
  };
  for (const Case& c : cases) {
    // New inputs for each row, since `build` consumes the state and the ledger counts requests.
    VerifiedInputs inputs;
    c.change(inputs);
    const auto prepared = inputs.build();
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), (TurnFault{6, 21})) << c.name;
    // The refusal has to come before admission is asked for, so a refused step leaves no request
    // in the ledger.
    EXPECT_EQ(inputs.ledger.admission_requests, 0) << c.name;
  }
  // The limit is inclusive: 32,768 bytes pass, while the row with 32,769 was refused.
  VerifiedInputs exact;
  exact.observation_text = std::string(32'768, 'o');
  EXPECT_TRUE(exact.build());
  VerifiedInputs waited;
  waited.phases.needs_wait = true;
  // A needed wait is satisfied by an outcome that carries the fresh page's acknowledgement.
  waited.wait = PostActionWait{.ack = observation_ack_digest(*waited.fresh)};
  EXPECT_TRUE(waited.build());
}

}  // namespace verified_action_test
