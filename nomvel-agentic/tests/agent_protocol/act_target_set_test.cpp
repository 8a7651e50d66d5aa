/*
 * Checks how a set of allowed action targets is built from a page observation, used to judge
 * proposed actions, and carried on. The tests share one five-node page, and a later observation of
 * it is made by raising the generation. A set comes either from every node with operations or from
 * a declared list, and it stays bound to the digest and ids of the observation it was built from.
 * The last test fills the bounded list of refused pairs that the set holds.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent_protocol/page_checks_fake.hpp"
#include "nomvel/agentic/agent_protocol/act_target_set.hpp"
#include "observation/observation_builder.hpp"

namespace act_target_set_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;
using page_checks_testing::ScriptedPageChecks;

// Refs: 1 document, 2 button (click), 3 textbox (click, fill), 4 paragraph, 5 list (scroll).
const std::vector<NodeRow> kTargetRows{
    {.role = SemanticRole::Document, .name = "Search"},
    {.role = SemanticRole::Button, .parent = 0, .name = "Go", .operations = kOpClick},
    {.role = SemanticRole::Textbox, .parent = 0, .name = "Query", .operations = kOpClick | kOpFill},
    {.role = SemanticRole::Paragraph, .parent = 0, .text = "Results"},
    {.role = SemanticRole::List, .parent = 0, .operations = kOpScroll},
};

// Rows and the first request argument stay fixed, so calls with different generations give
// observations of the same content, and a set built from one must not fit the other.
SemanticObservation target_page(std::uint64_t generation = 8) {
  return single_frame_observation(kTargetRows, initial_request(7, generation));
}

TEST(ActTargetSet, AnObservationAdmitsEveryNodeWithOperations) {
  const SemanticObservation page = target_page();
  const ActTargetSet set = target_set_for_observation(page);
  // A ref is the row's position counted from one, so row index 2 is ref 3. The document (ref 1)
  // and the paragraph (ref 4) have no operations and get no entry.
  EXPECT_EQ(set.entries, (std::vector<ActTargetEntry>{{.ref = 2, .operations = kOpClick, .button = true},
                                                      {.ref = 3, .operations = kOpClick | kOpFill},
                                                      {.ref = 5, .operations = kOpScroll}}));
  EXPECT_EQ(set.effect, kAnyEffect);
  EXPECT_FALSE(set.carried_forward);
  EXPECT_TRUE(set.refused.empty());
  EXPECT_EQ(set.observation.digest, observation_ack_digest(page).digest);
  EXPECT_EQ(set.observation.ids[0], page.header.context.ids[0]);
  EXPECT_EQ(set.observation.ids[1], page.header.context.ids[1]);
}

TEST(ActTargetSet, DeclaredSetsRefuseWhatTheNodesDoNotAllow) {
  const SemanticObservation page = target_page();
  struct DeclaredCase {
    std::string name;
    std::vector<DeclaredTarget> declared;
    std::set<std::uint16_t> unresolved;
    bool built;
  };
  // Refs end at 5, so 6 is out of range, and one unusable target refuses the whole list. The
  // accepted case declares 5, 3, 2 to show that entries come back ordered by ref.
  const std::vector<DeclaredCase> cases{
      {"a repeated ref", {{3, kOpFill}, {3, kOpClick}}, {}, false},
      {"a ref beyond the observation", {{6, kOpClick}}, {}, false},
      {"a ref the controller cannot target", {{2, kOpClick}}, {2}, false},
      {"fill on a node that allows only click", {{2, kOpFill}}, {}, false},
      {"no operation", {{2, 0}}, {}, false},
      {"a bit past the action kinds", {{2, kOpClick | 0x20}}, {}, false},
      {"operations the nodes allow", {{5, kOpScroll}, {3, kOpFill}, {2, kOpClick}}, {}, true},
  };
  for (const DeclaredCase& c : cases) {
    ScriptedPageChecks checks;
    checks.unresolved_refs = c.unresolved;
    const auto set = declared_target_set(page, c.declared, checks);
    ASSERT_EQ(set.has_value(), c.built) << c.name;
    if (!set) continue;
    // Ref 3 holds only Fill although its node also allows Click: the entry takes the declared
    // operations, not the node's full mask.
    EXPECT_EQ(set->entries, (std::vector<ActTargetEntry>{{.ref = 2, .operations = kOpClick, .button = true},
                                                         {.ref = 3, .operations = kOpFill},
                                                         {.ref = 5, .operations = kOpScroll}}));
    EXPECT_TRUE(target_set_matches(*set, page));
  }
}

TEST(ActTargetSet, AdmissionNeedsTheObservationTheEffectAndTheKindsBit) {
  const SemanticObservation page = target_page();
  const SemanticObservation later = target_page(9);
  ActTargetSet any = target_set_for_observation(page);
  ActTargetSet local_write = any;
  local_write.effect = 1;
  struct AdmitCase {
    std::string name;
    const ActTargetSet* set;
    const SemanticObservation* observation;
    ProposedTarget action;
    bool admitted;
  };
  // The third value of an action is its effect. The unrestricted set takes 5, 1 and 0 alike, while
  // the set requiring 1 admits a fill with effect 1 and refuses the same fill with effect 2.
  const std::vector<AdmitCase> cases{
      {"click on the button", &any, &page, {2, ActOperation::Click, 5}, true},
      {"fill reads bit 1", &any, &page, {3, ActOperation::Fill, 1}, true},
      {"fill on the button", &any, &page, {2, ActOperation::Fill, 1}, false},
      {"select nowhere admitted", &any, &page, {3, ActOperation::Select, 1}, false},
      {"a ref without an entry", &any, &page, {4, ActOperation::Click, 0}, false},
      {"the required effect", &local_write, &page, {3, ActOperation::Fill, 1}, true},
      {"another effect than the required one", &local_write, &page, {3, ActOperation::Fill, 2}, false},
      {"a later observation", &any, &later, {2, ActOperation::Click, 0}, false},
  };
  for (const AdmitCase& c : cases) {
    EXPECT_EQ(target_set_admits(*c.set, *c.observation, c.action), c.admitted) << c.name;
  }
}

TEST(ActTargetSet, ASetIsCarriedOnlyToItsOwnObservation) {
  const SemanticObservation page = target_page();
  const ActTargetSet set = target_set_for_observation(page);
  const auto carried = carry_target_set(set, page);
  ASSERT_TRUE(carried);
  EXPECT_TRUE(carried->carried_forward);
  EXPECT_EQ(carried->entries, set.entries);
  EXPECT_FALSE(carry_target_set(set, target_page(9)));
  EXPECT_TRUE(recorded_observation_matches(set, observation_ack_digest(page)));
  EXPECT_FALSE(recorded_observation_matches(set, observation_ack_digest(target_page(9))));
}

TEST(ActTargetSet, TheRefusedPairsAreBoundedAndHeldOnce) {
  ActTargetSet set = target_set_for_observation(target_page());
  const auto ids = set.observation.ids;
  EXPECT_EQ(remember_refused_target(set, ids, 2, ActOperation::Click), kStepAccepted);
  EXPECT_EQ(remember_refused_target(set, ids, 2, ActOperation::Click), kStepAccepted);
  EXPECT_EQ(set.refused.size(), 1u);
  EXPECT_TRUE(target_refused(set, 2, ActOperation::Click));
  EXPECT_FALSE(target_refused(set, 2, ActOperation::Fill));

  // One flipped bit is enough to make the ids foreign, and that refusal must leave the held pairs
  // as they were.
  auto other = ids;
  other[1][7] ^= 1;
  EXPECT_EQ(remember_refused_target(set, other, 3, ActOperation::Click), kStepOtherObservation);
  EXPECT_EQ(set.refused.size(), 1u);

  // Refs start at 100 so they cannot repeat the held pair of ref 2, which would be accepted
  // without growing the list. With one pair already held, the loop adds kMaxRefusedTargets - 1 new
  // ones.
  for (std::uint16_t ref = 100; set.refused.size() < kMaxRefusedTargets; ++ref) {
    ASSERT_EQ(remember_refused_target(set, ids, ref, ActOperation::Press), kStepAccepted);
  }
  EXPECT_EQ(remember_refused_target(set, ids, 500, ActOperation::Press), kStepLimit);
  // A repeat is recognised before the limit is applied, so a full list still accepts it and does
  // not grow.
  EXPECT_EQ(remember_refused_target(set, ids, 2, ActOperation::Click), kStepAccepted) << "a held pair, not a new one";
  EXPECT_EQ(set.refused.size(), kMaxRefusedTargets);
}

}  // namespace act_target_set_test
