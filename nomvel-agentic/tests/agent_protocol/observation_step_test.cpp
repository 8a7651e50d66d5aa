#include "nomvel/agentic/agent_protocol/observation_step.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "observation/observation_builder.hpp"
#include "observation/snapshot_builder.hpp"

namespace observation_step_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using observation_testing::initial_request;
using observation_testing::single_frame_observation;
using snapshot_testing::NodeRow;

// A one-frame observation of the rows, each node under the runtime key the page gave it.
obs::SemanticObservation page(std::vector<NodeRow> rows, std::vector<std::uint64_t> keys, std::uint64_t invocation,
                              std::uint64_t generation) {
  auto observation = single_frame_observation(rows, initial_request(invocation, generation));
  auto& frame = observation.snapshot.frames.at(0);
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    frame.nodes[i].runtime_key = keys.at(i);
    frame.targets[i].runtime_key = keys.at(i);
  }
  return observation;
}

const NodeRow kDocument{.role = obs::SemanticRole::Document, .name = "Shop"};
const NodeRow kNavigation{.role = obs::SemanticRole::Landmark, .parent = 0, .landmark = obs::LandmarkKind::Navigation};
NodeRow paragraph(std::string name) {
  return NodeRow{.role = obs::SemanticRole::Paragraph, .parent = 0, .name = std::move(name)};
}

struct StepFixture {
  obs::SemanticObservation previous = page({kDocument, paragraph("a")}, {1, 2}, 7, 8);
  obs::SemanticObservation current = page({kDocument, kNavigation, paragraph("b")}, {1, 3, 2}, 9, 9);
  obs::ObservationAck ack = obs::observation_ack_digest(previous);
  StepSourcePolicy policy{.permitted = {1, 2, 3, 5}};
  ObservationStep step{.kind = 4,
                       .observation = ack.digest,
                       .target_refs = {1, 2},
                       .value = 10,
                       .lower = 5,
                       .upper = 20,
                       .sources = {.first = 1, .count = 3}};

  std::string outcome() const {
    const auto checked = check_observation_step(step, previous, ack, current, policy, 4, obs::kRetainedDiffLimit);
    if (checked) return "difference";
    if (const auto* code = std::get_if<std::uint8_t>(&checked.error())) return std::to_string(*code);
    return "diff refused " + std::to_string(static_cast<int>(std::get<obs::DiffRefusal>(checked.error())));
  }
};

TEST(ObservationStep, RefusesInOrder) {
  struct Case {
    std::string what;
    std::function<void(StepFixture&)> edit;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"the step as planned", [](StepFixture&) {}, "difference"},
      {"another kind", [](StepFixture& f) { f.step.kind = 5; }, "1"},
      {"another observation identity", [](StepFixture& f) { f.step.observation[31] ^= 1; }, "1"},
      {"a target ref 0", [](StepFixture& f) { f.step.target_refs = {0}; }, "1"},
      {"a target past the observation", [](StepFixture& f) { f.step.target_refs = {3}; }, "2"},
      {"an unacknowledged observation", [](StepFixture& f) { f.ack.generation += 1; }, "2"},
      {"a value at its lower bound", [](StepFixture& f) { f.step.value = 5; }, "difference"},
      {"a value at its upper bound", [](StepFixture& f) { f.step.value = 20; }, "difference"},
      {"a value below its bounds", [](StepFixture& f) { f.step.value = 4; }, "5"},
      {"a value above its bounds", [](StepFixture& f) { f.step.value = 21; }, "6"},
      {"a source outside the policy", [](StepFixture& f) { f.step.sources = {.first = 3, .count = 2}; }, "3"},
      {"a range wrapping past the last number",
       [](StepFixture& f) { f.step.sources = {.first = ~std::uint64_t{0}, .count = 2}; }, "3"},
      {"no source at all", [](StepFixture& f) { f.step.sources = {}; }, "difference"},
      {"the difference's own refusal", [](StepFixture& f) { f.current.header.scope = obs::ScopeKind::Region; },
       "diff refused " + std::to_string(static_cast<int>(obs::DiffRefusal::OtherScope))},
  };
  for (const Case& c : cases) {
    StepFixture fixture;
    c.edit(fixture);
    EXPECT_EQ(fixture.outcome(), c.outcome) << c.what;
  }
}

TEST(ObservationStep, AnswersTheDifferenceWithTheFirstKnownLandmark) {
  StepFixture fixture;
  const auto checked = check_observation_step(fixture.step, fixture.previous, fixture.ack, fixture.current,
                                              fixture.policy, 4, obs::kRetainedDiffLimit);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->landmark, "navigation");
  EXPECT_EQ(checked->difference.current_ack, obs::observation_ack_digest(fixture.current));
  EXPECT_FALSE(checked->difference.changes.empty());

  fixture.current = page({kDocument, paragraph("b")}, {1, 2}, 9, 9);
  const auto plain = check_observation_step(fixture.step, fixture.previous, fixture.ack, fixture.current,
                                            fixture.policy, 4, obs::kRetainedDiffLimit);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->landmark, std::nullopt);
}

TEST(StepObservation, RendersWithinTheLimitAndChecksTheLook) {
  const obs::SemanticObservation observation = page({kDocument, paragraph("a")}, {1, 2}, 7, 8);
  const auto folds = snapshot_testing::unfolded(observation.snapshot);
  const auto whole = render_observation_text(observation, folds, {});
  ASSERT_TRUE(whole.has_value());
  const auto stamp = make_look_stamp(40, "look text");
  ASSERT_TRUE(stamp.has_value());

  ObservationStep step{.sources = {.first = 2, .count = 1},
                       .text_limit = static_cast<std::uint32_t>(whole->text.size()),
                       .look = {.value = 40, .kind = 0}};
  const auto record = render_step_observation(step, observation, folds, *stamp, "look text");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, whole->text);
  EXPECT_EQ(record->ack, obs::observation_ack_digest(observation));
  EXPECT_EQ(record->sources, step.sources);

  const auto refusal = [&](const ObservationStep& s, std::string_view text) -> std::string {
    const auto r = render_step_observation(s, observation, folds, *stamp, text);
    if (r) return "rendered";
    if (const auto* code = std::get_if<std::uint8_t>(&r.error())) return "look " + std::to_string(*code);
    return "text " + std::to_string(static_cast<int>(std::get<ObservationTextError>(r.error())));
  };
  ObservationStep short_limit = step;
  short_limit.text_limit -= 1;
  ObservationStep older = step;
  older.look.value = 39;
  ObservationStep other_class = step;
  other_class.look.kind = 1;
  EXPECT_EQ(refusal(short_limit, "look text"), "text 4");
  EXPECT_EQ(refusal(step, "another look"), "look 8");
  EXPECT_EQ(refusal(older, "look text"), "look 9");
  EXPECT_EQ(refusal(other_class, "look text"), "look 7");
}

}  // namespace observation_step_test
