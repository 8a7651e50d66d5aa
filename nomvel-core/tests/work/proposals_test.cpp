/*
 * Checks plan proposals and user edits before they become drafts and events. Small builders make
 * nodes that refer to one another by numeric key; validate_plan_proposal judges them and
 * plan_from_proposal replaces the keys with generated identifiers. The same proposals are then
 * wrapped in user edits, to show that the edit check, the authoring request check and the
 * conversion to an event keep the same rules. Two refusals are told apart throughout: Capacity for
 * too much text and Invalid for a broken rule.
 */
#include "nomvel/core/work/proposals.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "work/repeat.hpp"

namespace work_proposals_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::proposal;
using testing_util::repeat;

// Builds a node that breaks no rule by itself, with an objective made from its key and one output.
// The keys in deps are taken as given, so a case can name an absent key, a repeated one or the
// node itself.
WorkNodeProposal node(std::uint8_t key, std::vector<std::uint8_t> deps = {}) {
  return {key, "node " + std::to_string(key), std::move(deps), {{"out", "what it gives", WorkOutputReview::Mechanical}}};
}

// A node of exactly 16,384 text bytes, the most one node may hold: an 8,192-byte objective and four outputs of
// one-byte names and 2,047-byte descriptions.
WorkNodeProposal full_node(std::uint8_t key) {
  // The sum is 8,192 + 4 × (1 + 2,047) = 16,384, so eight of these nodes reach 131,072 exactly.
  // Changing any length here moves the boundary cases that rely on it.
  WorkNodeProposal n{key, repeat("o", 8192), {}, {}};
  for (char name : std::string("abcd")) n.outputs.push_back({std::string(1, name), repeat("d", 2047), {}});
  return n;
}

// Calls make with the keys 0 to count - 1, so the nodes have distinct keys. The cast to one byte
// would wrap from 256 nodes on and repeat keys; the largest count used is 65.
WorkPlanProposal of_nodes(std::size_t count, const std::function<WorkNodeProposal(std::uint8_t)>& make) {
  WorkPlanProposal p;
  for (std::size_t i = 0; i < count; ++i) p.nodes.push_back(make(static_cast<std::uint8_t>(i)));
  return p;
}

struct ProposalCase {
  const char* name;
  WorkPlanProposal proposal;
  // One verdict serves both the check and the conversion, which have to agree on each case.
  WorkCheck expected;
};

TEST(PlanProposal, Check) {
  const auto plain = [](std::uint8_t k) { return node(k); };
  const std::vector<std::uint8_t> seventeen(17, 0);
  // These two start from an acceptable node and spoil a single member, so nothing else can be the
  // cause of the refusal.
  WorkNodeProposal blank_objective = node(0);
  blank_objective.objective = " ";
  WorkNodeProposal no_outputs = node(0);
  no_outputs.outputs.clear();

  // Keys run from 0 to 63 and need not follow list order: in the chain, 5 depends on 2 and 2 on
  // 63, each listed before the node it needs. In the cycle 0 needs 2, 2 needs 1 and 1 needs 0, so
  // no node could come first.
  const ProposalCase cases[] = {
      {"one node", {{node(0)}}, kAccepted},
      {"a chain in any order", {{node(5, {2}), node(2, {63}), node(63)}}, kAccepted},
      {"64 nodes", of_nodes(64, plain), kAccepted},
      {"no nodes", {}, kInvalid},
      {"65 nodes", of_nodes(65, plain), kInvalid},
      {"17 dependencies", {{node(0), node(1, seventeen)}}, kInvalid},
      {"key used twice", {{node(3), node(3)}}, kInvalid},
      {"key 64", {{node(64)}}, kInvalid},
      {"dependency on an absent key", {{node(0, {9})}}, kInvalid},
      {"dependency on a key above 63", {{node(0, {200})}}, kInvalid},
      {"the same dependency twice", {{node(0), node(1, {0, 0})}}, kInvalid},
      {"a node depending on itself", {{node(4, {4})}}, kInvalid},
      {"a cycle of three", {{node(0, {2}), node(1, {0}), node(2, {1})}}, kInvalid},
      {"a blank objective", {{blank_objective}}, kInvalid},
      {"a node without outputs", {{no_outputs}}, kInvalid},
      {"exactly 131,072 text bytes", of_nodes(8, full_node), kAccepted},
      {"over 131,072 text bytes", of_nodes(9, full_node), kCapacity},
      // The size is judged before the keys.
      {"over the size with a bad key", [] {
         // Nine full nodes hold 9 × 16,384 = 147,456 bytes, over the limit. Key 64 alone would
         // give Invalid, so the expected Capacity proves which check comes first.
         auto p = of_nodes(9, full_node);
         p.nodes[0].key = 64;
         return p;
       }(), kCapacity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_plan_proposal(c.proposal), c.expected) << c.name;
    const auto draft = plan_from_proposal(c.proposal);
    // A draft counts as accepted and an error is turned back into a WorkCheck, so both functions
    // can be compared with the same expected value.
    EXPECT_EQ(draft ? kAccepted : WorkCheck::refused(draft.error()), c.expected) << c.name;
  }
}

TEST(PlanProposal, DraftGetsFreshIdentifiersInProposalOrder) {
  const WorkPlanProposal p{{node(7, {3}), node(3), node(9, {7, 3})}};
  // The same proposal is converted twice, because only a second draft can show that identifiers
  // are generated anew and not derived from the keys.
  const auto first = plan_from_proposal(p);
  const auto second = plan_from_proposal(p);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->nodes.size(), 3u);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(plan_draft_is_valid(*first), kAccepted);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(first->nodes[i].id, second->nodes[i].id);
    EXPECT_EQ(first->nodes[i].objective, p.nodes[i].objective);
    EXPECT_EQ(first->nodes[i].outputs, p.nodes[i].outputs);
  }
  // Dependencies change from keys to the identifiers of the same draft. Key 3 is the second node,
  // so the first node, which listed {3}, now lists n[1].id. The last node listed {7, 3} and gets
  // n[0].id and n[1].id in that order, not sorted by key.
  for (const auto& draft : {*first, *second}) {
    const auto& n = draft.nodes;
    EXPECT_EQ(n[0].dependencies, std::vector{n[1].id});
    EXPECT_TRUE(n[1].dependencies.empty());
    EXPECT_EQ(n[2].dependencies, (std::vector{n[0].id, n[1].id}));
  }
}

TEST(PlanProposal, RefusalIsPassedOn) {
  EXPECT_EQ(plan_from_proposal(of_nodes(9, full_node)).error(), WorkRefusal::Capacity);
  EXPECT_EQ(plan_from_proposal({{node(1, {1})}}).error(), WorkRefusal::Invalid);
}

TEST(UserEdit, ChecksAndEvents) {
  // Nine different one-letter options, a to i, so the refusal is due to their number and not to
  // equal options.
  std::vector<std::string> nine;
  for (char c = 'a'; c < 'j'; ++c) nine.emplace_back(1, c);
  const auto question = ids::WorkQuestionId::generate();
  struct Case {
    const char* name;
    WorkUserEdit edit;
    WorkCheck expected;
  };
  const Case cases[] = {
      {"a new objective", user_edit::SetObjective{"Plan a trip"}, kAccepted},
      {"a blank objective", user_edit::SetObjective{"  "}, kInvalid},
      {"an objective of 8,193 bytes", user_edit::SetObjective{repeat("o", 8193)}, kInvalid},
      {"a question with two options", user_edit::OpenQuestion{"When?", {"May", "June"}}, kAccepted},
      {"a question with nine options", user_edit::OpenQuestion{"When?", nine}, kInvalid},
      {"a question with equal options", user_edit::OpenQuestion{"When?", {"May", "May"}}, kInvalid},
      {"an answer", user_edit::AnswerQuestion{question, "May"}, kAccepted},
      {"a blank answer", user_edit::AnswerQuestion{question, ""}, kInvalid},
      {"a dismissal", user_edit::DismissQuestion{question}, kAccepted},
      {"a proposal", user_edit::ReplaceDraft{{{node(0)}}}, kAccepted},
      {"a cyclic proposal", user_edit::ReplaceDraft{{{node(0, {1}), node(1, {0})}}}, kInvalid},
      {"an oversized proposal", user_edit::ReplaceDraft{of_nodes(9, full_node)}, kCapacity},
      {"archive", user_edit::Archive{}, kAccepted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_edit_is_valid(c.edit), c.expected) << c.name;
    // The other two members of the Edit are left at their defaults and the verdict stays the same,
    // so the request check here depends on the edit alone.
    EXPECT_EQ(author_request_is_valid(authoring_intent::Edit{{}, {}, c.edit}), c.expected) << c.name;
  }

  const auto opened = user_edit_to_event(user_edit::OpenQuestion{"When?", {"May"}});
  ASSERT_TRUE(opened);
  const auto& open = std::get<work_event::OpenQuestion>(*opened);
  // The edit carries no question identifier; the conversion generates one, which must differ from
  // the default value.
  EXPECT_NE(open.question, ids::WorkQuestionId{});
  EXPECT_EQ(open.prompt, "When?");
  // Dismissing refers to an existing question, so its identifier has to pass through unchanged.
  EXPECT_EQ(std::get<work_event::DismissQuestion>(*user_edit_to_event(user_edit::DismissQuestion{question})).question,
            question);
  const auto replaced = user_edit_to_event(user_edit::ReplaceDraft{{{node(2), node(5, {2})}}});
  ASSERT_TRUE(replaced);
  const auto& draft = std::get<work_event::ReplaceDraft>(*replaced).draft;
  ASSERT_EQ(draft.nodes.size(), 2u);
  EXPECT_EQ(draft.nodes[1].dependencies, std::vector{draft.nodes[0].id});
  // The conversion refuses an empty proposal by itself, even though the caller did not run
  // user_edit_is_valid first.
  EXPECT_EQ(user_edit_to_event(user_edit::ReplaceDraft{{}}).error(), WorkRefusal::Invalid);
  EXPECT_TRUE(std::holds_alternative<work_event::CompactHistory>(*user_edit_to_event(user_edit::CompactHistory{})));
}

// Creating keeps the objective rules of an edit: blank text and 8,193 bytes are both refused.
// Deleting is accepted even with default members, so this check does not look at whether they name
// anything.
TEST(UserEdit, CreateAndDeleteIntents) {
  EXPECT_EQ(author_request_is_valid(authoring_intent::Create{"Find a flat"}), kAccepted);
  EXPECT_EQ(author_request_is_valid(authoring_intent::Create{""}), kInvalid);
  EXPECT_EQ(author_request_is_valid(authoring_intent::Create{repeat("o", 8193)}), kInvalid);
  EXPECT_EQ(author_request_is_valid(authoring_intent::Delete{{}, {}}), kAccepted);
}

}  // namespace
