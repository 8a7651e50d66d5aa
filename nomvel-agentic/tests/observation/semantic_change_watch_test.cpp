#include "nomvel/agentic/observation/semantic_change_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "observation/observation_builder.hpp"

namespace {

using namespace nomvel::agentic::observation;
using observation_testing::initial_request;
using observation_testing::single_frame_observation;
using snapshot_testing::NodeRow;

std::vector<NodeRow> watch_form_rows(std::uint8_t box_states = 0, std::string note = "short") {
  return {
      {.role = SemanticRole::Document, .name = "Form"},
      {.role = SemanticRole::Checkbox, .parent = 0, .name = "Agree", .states = box_states, .operations = kOpClick},
      {.role = SemanticRole::Textbox, .parent = 0, .name = "Note", .value = note, .operations = kOpFill},
  };
}

// The look of command 7 and the looks after it, one generation apart.
SemanticObservation watch_look(int step, std::vector<NodeRow> rows = watch_form_rows()) {
  return single_frame_observation(rows, initial_request(7 + 2 * step, 8 + step));
}

constexpr std::uint64_t watch_target_state(std::uint16_t ref, std::uint8_t state_index, bool present) {
  return kWaitTargetState | (std::uint64_t{state_index} << 8) | (std::uint64_t{present ? 1u : 0u} << 16) |
         (std::uint64_t{ref} << 32);
}

TEST(ChangeWatch, StartRefusals) {
  const auto first = watch_look(0);
  const auto ack = observation_ack_digest(first);
  auto stale = ack;
  stale.generation += 1;
  auto truncated = first;
  truncated.snapshot.frames[0].completeness = Completeness::TruncatedText;
  auto scoped = first;
  scoped.header.scope = ScopeKind::Region;
  EXPECT_EQ(start_change_watch(kWaitSemanticChange, first, stale).error(), WatchRefusal::NotWatchable);
  EXPECT_EQ(start_change_watch(kWaitSemanticChange, truncated, observation_ack_digest(truncated)).error(),
            WatchRefusal::NotWatchable);
  EXPECT_EQ(start_change_watch(kWaitSemanticChange, scoped, observation_ack_digest(scoped)).error(),
            WatchRefusal::NotWatchable);
  EXPECT_EQ(start_change_watch(watch_target_state(9, 0, true), first, ack).error(), WatchRefusal::NoNode);
  for (const std::uint8_t condition : {kWaitImmediate, kWaitNavigationCommitted, kWaitMutationQuiet}) {
    EXPECT_EQ(start_change_watch(condition, first, ack).error(), WatchRefusal::Condition) << int{condition};
  }
}

TEST(ChangeWatch, ANodeWatchWaitsForItsStateBit) {
  const auto first = watch_look(0);
  const auto watch = start_change_watch(watch_target_state(2, 0, true), first, observation_ack_digest(first));
  ASSERT_TRUE(watch);
  EXPECT_EQ(check_change_watch(*watch, watch_look(1, watch_form_rows(0, "edited"))), WatchAnswer::NotYet);
  EXPECT_EQ(check_change_watch(*watch, watch_look(1, watch_form_rows(kStateChecked))), WatchAnswer::Met);

  // The same key under another role is not the watched node.
  auto rows = watch_form_rows(kStateChecked);
  rows[1].role = SemanticRole::Radio;
  auto other_role = watch_look(1, rows);
  EXPECT_EQ(check_change_watch(*watch, other_role), WatchAnswer::NotCheckable) << "the diff refuses a role change";
}

TEST(ChangeWatch, APlainWatchIsMetByAnyChange) {
  const auto first = watch_look(0);
  const auto watch = start_change_watch(kWaitSemanticChange, first, observation_ack_digest(first));
  ASSERT_TRUE(watch);
  EXPECT_EQ(check_change_watch(*watch, watch_look(1)), WatchAnswer::NotYet);
  auto renamed = watch_form_rows();
  renamed[1].name = "Agree to terms";
  EXPECT_EQ(check_change_watch(*watch, watch_look(1, renamed)), WatchAnswer::Met);
  auto incomplete = watch_look(1, renamed);
  incomplete.snapshot.frames[0].completeness = Completeness::TruncatedNodes;
  EXPECT_EQ(check_change_watch(*watch, incomplete), WatchAnswer::NotCheckable);
  EXPECT_EQ(check_change_watch(*watch, watch_look(2, renamed)), WatchAnswer::NotCheckable) << "not the next look";

  // An edit far into a long value, of the same length, is a change.
  std::string long_note(3'000, 'n');
  const auto before = watch_look(0, watch_form_rows(0, long_note));
  const auto long_watch = start_change_watch(kWaitSemanticChange, before, observation_ack_digest(before));
  ASSERT_TRUE(long_watch);
  long_note[2'500] = 'm';
  EXPECT_EQ(check_change_watch(*long_watch, watch_look(1, watch_form_rows(0, long_note))), WatchAnswer::Met);
}

}  // namespace
