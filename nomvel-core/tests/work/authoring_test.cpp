/*
 * Tests the rules for plan drafts and the state machine that applies events to a work snapshot.
 * Small builders make nodes of an exact byte size, so that a limit can be met and then passed by
 * one byte. A fixture feeds events through `apply_work_event` one after another and keeps the
 * newest snapshot, so a test reads as a history in which each accepted event builds on the one
 * before. Other tests take valid data, change one aspect per row and compare the verdict, which
 * separates invalid input from input that is merely too large.
 */
#include "nomvel/core/work/authoring.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "work/repeat.hpp"

namespace work_authoring_test {

using namespace nomvel::core::work;
using testing_util::repeat;
using NodeId = ids::WorkPlanNodeId;

// A node whose objective and outputs hold exactly `bytes` bytes (at least 3): the objective takes up to 8,192 of
// them and the rest is shared evenly by as few outputs ("a", "b", ...) as fit 2,048 bytes each.
WorkPlanNode sized_node(std::size_t bytes) {
  WorkPlanNode n;
  n.id = NodeId::generate();
  // Holds back two bytes for one output, a one-letter name and a one-byte description. That is why
  // `bytes` must be at least 3: for 40 the objective gets 38, and for 3 it gets 1.
  const std::size_t objective = std::min<std::size_t>(8192, bytes - 2);
  n.objective = repeat("o", objective);
  const std::size_t rest = bytes - objective;
  // Rounds up. For 16,384 bytes the rest is 8,192 and makes 4 outputs of 2,048; one byte more
  // makes 5.
  const std::size_t count = (rest + 2047) / 2048;
  for (std::size_t i = 0; i < count; ++i) {
    // The first `rest % count` outputs take one extra byte, so the shares add up exactly. With a
    // rest of 8,193 over 5 outputs, three get 1,639 and two get 1,638.
    const std::size_t share = rest / count + (i < rest % count ? 1 : 0);
    // The name uses one byte of the share, hence `share - 1` for the description. Names run from
    // "a" upwards because two outputs of one node may not share a name.
    n.outputs.push_back(
        {std::string(1, static_cast<char>('a' + i)), repeat("d", share - 1), WorkOutputReview::UserAcceptance});
  }
  return n;
}

WorkPlanNode node_with_outputs(std::size_t count) {
  // Borrows an id and a one-byte objective, then replaces the outputs. Everything but their number
  // stays valid, so a refusal can only come from the count.
  WorkPlanNode n = sized_node(3);
  n.outputs.clear();
  for (std::size_t i = 0; i < count; ++i) {
    n.outputs.push_back({std::string(1, static_cast<char>('a' + i)), "d", WorkOutputReview::Mechanical});
  }
  return n;
}

TEST(WorkPlanDraft, Rules) {
  // The lambdas in the table capture this one draft by reference, and the loop at the end refills
  // it before each row.
  WorkPlanDraft d;
  const auto node = [] { return sized_node(40); };
  const auto nodes_of = [&](std::size_t n) {
    std::vector<WorkPlanNode> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(node());
    return out;
  };
  const struct {
    const char* name;
    std::function<void()> apply;
    WorkCheck expected;
  } cases[] = {
      {"two nodes", [] {}, kAccepted},
      {"no nodes", [&] { d.nodes.clear(); }, kInvalid},
      {"64 nodes", [&] { d.nodes = nodes_of(64); }, kAccepted},
      {"65 nodes", [&] { d.nodes = nodes_of(65); }, kInvalid},
      {"same id twice", [&] { d.nodes[1].id = d.nodes[0].id; }, kInvalid},
      {"a dependency", [&] { d.nodes[1].dependencies = {d.nodes[0].id}; }, kAccepted},
      {"depends on itself", [&] { d.nodes[0].dependencies = {d.nodes[0].id}; }, kInvalid},
      {"depends on an unknown node", [&] { d.nodes[0].dependencies = {NodeId::generate()}; }, kInvalid},
      {"a dependency twice",
       [&] {
         d.nodes[1].dependencies = {d.nodes[0].id, d.nodes[0].id};
       },
       kInvalid},
      {"depends back",
       [&] {
         // Both ids are known and neither node names itself, so only a search for cycles can
         // refuse this.
         d.nodes[0].dependencies = {d.nodes[1].id};
         d.nodes[1].dependencies = {d.nodes[0].id};
       },
       kInvalid},
      {"three-node cycle",
       [&] {
         // Closes the ring 0 to 2 to 1 to 0. A check that compared only pairs of nodes would miss
         // it.
         d.nodes.push_back(node());
         d.nodes[0].dependencies = {d.nodes[2].id};
         d.nodes[1].dependencies = {d.nodes[0].id};
         d.nodes[2].dependencies = {d.nodes[1].id};
       },
       kInvalid},
      {"17 dependencies",
       [&] {
         // Takes 18 nodes to give the first one 17 different, existing dependencies. The others
         // depend on nothing, so there is no cycle or duplicate, and the count alone is at fault.
         d.nodes = nodes_of(18);
         for (std::size_t i = 1; i < 18; ++i) d.nodes[0].dependencies.push_back(d.nodes[i].id);
       },
       kInvalid},
      {"8 outputs", [&] { d.nodes[0] = node_with_outputs(8); }, kAccepted},
      {"9 outputs", [&] { d.nodes[0] = node_with_outputs(9); }, kInvalid},
      {"no outputs", [&] { d.nodes[0].outputs.clear(); }, kInvalid},
      {"two outputs of one name", [&] { d.nodes[0].outputs.push_back(d.nodes[0].outputs[0]); }, kInvalid},
      {"blank objective", [&] { d.nodes[0].objective = " "; }, kInvalid},
      {"node of 16,384 bytes", [&] { d.nodes[0] = sized_node(16384); }, kAccepted},
      {"node of 16,385 bytes", [&] { d.nodes[0] = sized_node(16385); }, kCapacity},
      {"plan of 131,072 bytes",
       [&] {
         d.nodes = {};
         // 8 times 16,384 is exactly 131,072, with each node at its own limit as well.
         for (int i = 0; i < 8; ++i) d.nodes.push_back(sized_node(16384));
       },
       kAccepted},
      {"plan of 131,073 bytes",
       [&] {
         d.nodes = {};
         for (int i = 0; i < 7; ++i) d.nodes.push_back(sized_node(16384));
         // 7 times 16,384 plus 16,382 plus 3 is 131,073. No node passes its own limit, so the
         // refusal comes from the total for the plan.
         d.nodes.push_back(sized_node(16382));
         d.nodes.push_back(sized_node(3));
       },
       kCapacity},
  };
  for (const auto& c : cases) {
    // Starts every row from two fresh nodes, so that one row's changes cannot reach the next.
    d = {ids::WorkPlanId::generate(), nodes_of(2)};
    c.apply();
    EXPECT_EQ(plan_draft_is_valid(d), c.expected) << c.name;
  }
}

TEST(WorkPlanDraft, NodeOutputsSize) {
  const std::vector<WorkExpectedOutput> outputs = {{"summary", "A short summary", WorkOutputReview::Mechanical}};
  // The size is the objective plus each output's name and description, here 13, 7 and 15 bytes.
  // The review kind adds nothing.
  EXPECT_EQ(node_outputs_size("Plan the trip", outputs), 13u + 7u + 15u);
  EXPECT_EQ(node_outputs_size("", outputs).error(), WorkRefusal::Invalid);
  EXPECT_EQ(node_outputs_size("Plan", {}).error(), WorkRefusal::Invalid);
  EXPECT_EQ(node_outputs_size("Plan", {{repeat("n", 129), "d", WorkOutputReview::Mechanical}}).error(),
            WorkRefusal::Invalid);
}

// ---- Authoring state ------------------------------------------------------------------------------------------

using S = WorkAuthoringStatus;
using QuestionId = ids::WorkQuestionId;
namespace ev = work_event;

// The result is dereferenced without a check, so `v` has to be a value that `from_value` accepts.
WorkRevision rev(std::int64_t v) { return *WorkRevision::from_value(v); }

// Each call generates new plan and node ids, so two small drafts are never equal by id.
WorkPlanDraft small_draft() { return {ids::WorkPlanId::generate(), {sized_node(40)}}; }

// Applies events in turn, each expected to succeed, and keeps the latest snapshot.
struct Authoring {
  WorkSnapshot w = *new_work(ids::WorkId::generate(), nomvel::core::ids::ProfileId::generate(), "Plan a trip");

  // Passes the snapshot's own revision, so a conflict seen through this helper is never about a
  // stale caller. It leaves `w` alone, which lets a test probe several refusals in a row against
  // the same state.
  std::expected<WorkEventResult, WorkRefusal> try_apply(const WorkEvent& e, WorkAuthor by = WorkAuthor::User) const {
    return apply_work_event(w, w.revision, e, by);
  }
  // Stores the new snapshot only on success. A refusal fails the test but does not stop it: `w`
  // stays as it was, and the returned `Archived` is just a filler.
  WorkChangeKind apply(const WorkEvent& e, WorkAuthor by = WorkAuthor::User) {
    auto r = try_apply(e, by);
    EXPECT_TRUE(r) << "refused: " << (r ? "" : to_string(r.error()));
    if (!r) return WorkChangeKind::Archived;
    w = std::move(r->snapshot);
    return r->change;
  }
  // Always acts as the user. If the event is accepted after all, the test is marked as failed and
  // `Invalid` stands in for the missing error.
  WorkRefusal refusal(const WorkEvent& e) const {
    const auto r = try_apply(e);
    EXPECT_FALSE(r);
    return r ? WorkRefusal::Invalid : r.error();
  }
};

TEST(WorkAuthoring, NewWork) {
  const Authoring a;
  EXPECT_EQ(a.w.status, S::Draft);
  EXPECT_EQ(a.w.lifecycle, WorkLifecycle::Active);
  EXPECT_EQ(a.w.schema_version, 2);
  // All three revisions begin at 1. Later the work's own revision rises with events, while the
  // objective and context revisions record when those last changed.
  EXPECT_EQ(a.w.revision.value(), 1);
  EXPECT_EQ(a.w.objective_revision.value(), 1);
  EXPECT_EQ(a.w.context_revision.value(), 1);
  EXPECT_EQ(a.w.objective_author, WorkAuthor::User);
  EXPECT_FALSE(a.w.plan);
  EXPECT_TRUE(a.w.questions.empty());
  EXPECT_EQ(work_snapshot_is_valid(a.w), kAccepted);
  const auto profile = nomvel::core::ids::ProfileId::generate();
  EXPECT_EQ(new_work(ids::WorkId::generate(), profile, " \n").error(), WorkRefusal::Invalid);
  EXPECT_EQ(new_work(ids::WorkId::generate(), profile, repeat("o", 8'193)).error(), WorkRefusal::Invalid);
  EXPECT_TRUE(new_work(ids::WorkId::generate(), profile, repeat("o", 8'192)));
}

// Follows one work through revisions 1 to 9, one step per accepted event. Refused events in
// between use up no revision, which the exact numbers below rely on.
TEST(WorkAuthoring, QuestionsAndPlan) {
  Authoring a;
  const auto draft = small_draft();
  EXPECT_EQ(a.apply(ev::ReplaceDraft{draft}, WorkAuthor::PrimaryAgent), WorkChangeKind::DraftReplaced);
  EXPECT_EQ(a.w.status, S::PlanReady);

  const QuestionId q1 = QuestionId::generate(), q2 = QuestionId::generate();
  EXPECT_EQ(a.apply(ev::OpenQuestion{q1, "Which dates?", {"May", "June"}}, WorkAuthor::PrimaryAgent),
            WorkChangeKind::QuestionOpened);
  // Opening a question takes back a finished plan: the status falls from `PlanReady` to
  // `NeedsInput` and the draft is gone.
  EXPECT_EQ(a.w.status, S::NeedsInput);
  EXPECT_FALSE(a.w.plan);
  EXPECT_EQ(a.w.revision.value(), 3);
  EXPECT_EQ(a.w.context_revision.value(), 3);
  // Refers into `a.w`, which the next `apply` replaces, so it may be read only up to that point.
  const WorkQuestion& asked = a.w.questions[0];
  EXPECT_EQ(asked.state, WorkQuestionState::Active);
  EXPECT_EQ(asked.author, WorkAuthor::PrimaryAgent);
  // A question's basis is the revision its author saw, not the one it creates: asked at 2, it is
  // stored in revision 3.
  EXPECT_EQ(asked.basis_revision, rev(2));
  EXPECT_EQ(asked.objective_revision, rev(1));

  a.apply(ev::OpenQuestion{q2, "Budget?", {}}, WorkAuthor::PrimaryAgent);
  // No draft is accepted while a question is still active.
  EXPECT_EQ(a.refusal(ev::ReplaceDraft{draft}), WorkRefusal::Conflict);
  EXPECT_EQ(a.apply(ev::AnswerQuestion{q1, "June"}), WorkChangeKind::QuestionAnswered);
  // One question is answered but the other is open, and a single open question is enough to keep
  // this status.
  EXPECT_EQ(a.w.status, S::NeedsInput);
  a.apply(ev::AnswerQuestion{q2, "Modest"});
  // Answering drops no plan into being: the last answer leaves a draft.
  EXPECT_EQ(a.w.status, S::Draft);
  EXPECT_EQ(a.w.questions[1].answer_author, WorkAuthor::User);

  a.apply(ev::ReplaceDraft{draft}, WorkAuthor::PrimaryAgent);
  EXPECT_EQ(a.w.status, S::PlanReady);
  ASSERT_TRUE(a.w.plan);
  // The two answers made revisions 5 and 6, so the draft builds on 6 and becomes 7. A plan's
  // revision is its basis plus one.
  EXPECT_EQ(a.w.plan->basis_revision, rev(6));
  EXPECT_EQ(a.w.plan->revision, rev(7));
  EXPECT_EQ(a.w.plan->author, WorkAuthor::PrimaryAgent);
  EXPECT_EQ(a.w.revision, rev(7));

  // Dismissing drops the plan; an answer may be changed while the question is current.
  EXPECT_EQ(a.apply(ev::DismissQuestion{q1}), WorkChangeKind::QuestionDismissed);
  EXPECT_FALSE(a.w.plan);
  EXPECT_EQ(a.w.context_revision, rev(8));
  // A known question that has already been dismissed gives `Conflict`; an id the work does not
  // hold gives `NotFound`.
  EXPECT_EQ(a.refusal(ev::DismissQuestion{q1}), WorkRefusal::Conflict);
  EXPECT_EQ(a.refusal(ev::AnswerQuestion{q1, "July"}), WorkRefusal::Conflict);
  EXPECT_EQ(a.refusal(ev::DismissQuestion{QuestionId::generate()}), WorkRefusal::NotFound);
  EXPECT_EQ(a.refusal(ev::AnswerQuestion{QuestionId::generate(), "x"}), WorkRefusal::NotFound);
  a.apply(ev::AnswerQuestion{q2, "Generous"});
  EXPECT_EQ(a.w.questions[1].answer, "Generous");
}

TEST(WorkAuthoring, ObjectiveAndHistory) {
  Authoring a;
  const QuestionId q1 = QuestionId::generate(), q2 = QuestionId::generate(), q3 = QuestionId::generate();
  // Leaves q1 and q2 answered and q3 dismissed, so that the objective edit below meets both kinds
  // of closed question as well as a plan.
  a.apply(ev::OpenQuestion{q1, "Dates?", {}});
  a.apply(ev::AnswerQuestion{q1, "June"});
  a.apply(ev::OpenQuestion{q2, "Budget?", {}});
  a.apply(ev::OpenQuestion{q3, "Hotel?", {}});
  a.apply(ev::DismissQuestion{q3});
  a.apply(ev::AnswerQuestion{q2, "Low"});
  a.apply(ev::ReplaceDraft{small_draft()});
  const auto before = a.w.revision;

  EXPECT_EQ(a.apply(ev::EditObjective{"Plan a longer trip"}, WorkAuthor::PrimaryAgent),
            WorkChangeKind::ObjectiveEdited);
  EXPECT_EQ(a.w.objective, "Plan a longer trip");
  EXPECT_EQ(a.w.objective_author, WorkAuthor::PrimaryAgent);
  // Editing the objective moves the objective and context revisions together to the new revision.
  EXPECT_EQ(a.w.objective_revision, *before.next());
  EXPECT_EQ(a.w.context_revision, *before.next());
  EXPECT_FALSE(a.w.plan);
  EXPECT_EQ(a.w.status, S::Draft);
  ASSERT_EQ(a.w.questions.size(), 3u);
  // Answers given for the old objective are superseded, whereas a question already dismissed keeps
  // its state.
  EXPECT_EQ(a.w.questions[0].state, WorkQuestionState::Superseded);
  EXPECT_EQ(a.w.questions[1].state, WorkQuestionState::Superseded);
  EXPECT_EQ(a.w.questions[2].state, WorkQuestionState::Dismissed);

  const QuestionId q4 = QuestionId::generate();
  a.apply(ev::OpenQuestion{q4, "Who travels?", {}});
  EXPECT_EQ(a.apply(ev::CompactHistory{}), WorkChangeKind::HistoryCompacted);
  // Compacting removes superseded and dismissed questions and keeps the active one, so the status
  // does not change.
  ASSERT_EQ(a.w.questions.size(), 1u);
  EXPECT_EQ(a.w.questions[0].id, q4);
  EXPECT_EQ(a.w.status, S::NeedsInput);
}

TEST(WorkAuthoring, ArchiveRevisionsAndLimits) {
  Authoring a;
  EXPECT_EQ(a.refusal(ev::Restore{}), WorkRefusal::Conflict);
  EXPECT_EQ(a.apply(ev::Archive{}), WorkChangeKind::Archived);
  EXPECT_EQ(a.w.lifecycle, WorkLifecycle::Archived);
  EXPECT_EQ(a.refusal(ev::OpenQuestion{QuestionId::generate(), "Why?", {}}), WorkRefusal::Conflict);
  EXPECT_EQ(a.refusal(ev::Archive{}), WorkRefusal::Conflict);
  EXPECT_EQ(a.refusal(ev::EditObjective{"New"}), WorkRefusal::Conflict);
  // Compacting is still allowed on archived work, unlike the edits refused just above.
  EXPECT_EQ(a.apply(ev::CompactHistory{}), WorkChangeKind::HistoryCompacted);
  EXPECT_EQ(a.apply(ev::Restore{}), WorkChangeKind::Restored);
  EXPECT_EQ(a.w.lifecycle, WorkLifecycle::Active);

  // A caller holding an older revision must read the Work again.
  const auto stale = apply_work_event(a.w, rev(1), ev::Archive{}, WorkAuthor::User);
  EXPECT_EQ(stale.error(), WorkRefusal::Conflict);

  const QuestionId first = QuestionId::generate();
  a.apply(ev::OpenQuestion{first, "Q", {}});
  // A question id cannot be used again, even with another prompt.
  EXPECT_EQ(a.refusal(ev::OpenQuestion{first, "Again", {}}), WorkRefusal::Conflict);
  // Counts from 1 because `first` is already open: 31 more make 32, and the next one is refused
  // for capacity.
  for (int i = 1; i < 32; ++i) a.apply(ev::OpenQuestion{QuestionId::generate(), "Q", {}});
  EXPECT_EQ(a.w.questions.size(), 32u);
  EXPECT_EQ(a.refusal(ev::OpenQuestion{QuestionId::generate(), "Q", {}}), WorkRefusal::Capacity);

  // The event's own texts are checked before the state is looked at.
  EXPECT_EQ(a.refusal(ev::OpenQuestion{QuestionId::generate(), " ", {}}), WorkRefusal::Invalid);
  // Questions are still open here, so a sound draft would get `Conflict`. `Invalid` shows that the
  // empty draft was judged first.
  EXPECT_EQ(a.refusal(ev::ReplaceDraft{WorkPlanDraft{}}), WorkRefusal::Invalid);
}

// `check_work_event` sees the event without any snapshot. It therefore accepts the dismissal of an
// id no work holds; that turns into `NotFound` only when the event is applied.
TEST(WorkAuthoring, EventChecks) {
  // Numbers the options so that they all differ, since equal options are refused for a reason of
  // their own.
  const auto options = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("option " + std::to_string(i));
    return out;
  };
  const QuestionId q = QuestionId::generate();
  context::WorkContextDisclosureV1 no_context;  // no items, no tabs, no blocks
  const struct {
    const char* name;
    WorkEvent event;
    WorkCheck expected;
  } cases[] = {
      {"8 options", ev::OpenQuestion{q, "Pick", options(8)}, kAccepted},
      {"9 options", ev::OpenQuestion{q, "Pick", options(9)}, kInvalid},
      {"options alike", ev::OpenQuestion{q, "Pick", {"a", "a"}}, kInvalid},
      {"option of 513 bytes", ev::OpenQuestion{q, "Pick", {repeat("o", 513)}}, kInvalid},
      {"blank option", ev::OpenQuestion{q, "Pick", {""}}, kInvalid},
      {"prompt of 8,193 bytes", ev::OpenQuestion{q, repeat("p", 8'193), {}}, kInvalid},
      {"blank answer", ev::AnswerQuestion{q, "  "}, kInvalid},
      {"answer of 8,192 bytes", ev::AnswerQuestion{q, repeat("a", 8'192)}, kAccepted},
      {"objective with a carriage return", ev::EditObjective{"a\rb"}, kInvalid},
      {"draft of a large node", ev::ReplaceDraft{{ids::WorkPlanId::generate(), {sized_node(16'385)}}}, kCapacity},
      {"draft with an empty context", ev::ReplaceDraftWithContext{small_draft(), no_context}, kInvalid},
      {"dismissal of any id", ev::DismissQuestion{q}, kAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(check_work_event(c.event), c.expected) << c.name;
}

TEST(WorkAuthoring, StoredQuestions) {
  // The valid starting point. An answer and its author go together, and the objective revision may
  // equal the basis but not pass it: 2 against 4 is fine, and so is 4, but 5 is not.
  WorkQuestion base;
  base.id = QuestionId::generate();
  base.prompt = "Which dates?";
  base.state = WorkQuestionState::Answered;
  base.answer = "June";
  base.answer_author = WorkAuthor::User;
  base.basis_revision = rev(4);
  base.objective_revision = rev(2);
  const struct {
    const char* name;
    std::function<void(WorkQuestion&)> edit;
    WorkCheck expected;
  } cases[] = {
      {"answered", [](auto&) {}, kAccepted},
      {"answer without its author", [](auto& q) { q.answer_author.reset(); }, kInvalid},
      {"author without an answer", [](auto& q) { q.answer.reset(); }, kInvalid},
      {"active with an answer", [](auto& q) { q.state = WorkQuestionState::Active; }, kInvalid},
      {"asked about a later objective", [](auto& q) { q.objective_revision = rev(5); }, kInvalid},
      {"asked about its own revision", [](auto& q) { q.objective_revision = rev(4); }, kAccepted},
      {"only a basis", [](auto& q) { q.objective_revision.reset(); }, kInvalid},
      {"legacy history",
       [](auto& q) {
         // A question may lack both revisions only as closed history by `LegacyUnknown`. The two
         // rows after this one each break one half of that rule.
         q.basis_revision.reset();
         q.objective_revision.reset();
         q.state = WorkQuestionState::Superseded;
         q.author = WorkAuthor::LegacyUnknown;
       },
       kAccepted},
      {"legacy but active",
       [](auto& q) {
         q.basis_revision.reset();
         q.objective_revision.reset();
         q.state = WorkQuestionState::Active;
         // The answer has to go as well, or the row would be refused for being active with an
         // answer and prove nothing about legacy questions.
         q.answer.reset();
         q.answer_author.reset();
         q.author = WorkAuthor::LegacyUnknown;
       },
       kInvalid},
      {"legacy by a known author",
       [](auto& q) {
         // Leaves the author as in `base`, which is what this row is about.
         q.basis_revision.reset();
         q.objective_revision.reset();
         q.state = WorkQuestionState::Dismissed;
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    WorkQuestion q = base;
    c.edit(q);
    EXPECT_EQ(question_is_valid(q), c.expected) << c.name;
  }
}

TEST(WorkAuthoring, StoredSnapshots) {
  // The three events bring the work to revision 4, with a question asked at 1 and a plan of basis
  // 3 and revision 4.
  Authoring a;
  const QuestionId q = QuestionId::generate();
  a.apply(ev::OpenQuestion{q, "Dates?", {}});
  a.apply(ev::AnswerQuestion{q, "June"});
  a.apply(ev::ReplaceDraft{small_draft()});
  // Every row below changes this snapshot, so their verdicts mean something only if it is valid to
  // begin with.
  ASSERT_EQ(work_snapshot_is_valid(a.w), kAccepted);
  const struct {
    const char* name;
    std::function<void(WorkSnapshot&)> edit;
    WorkCheck expected;
  } cases[] = {
      {"status not derived", [](auto& w) { w.status = S::Draft; }, kInvalid},
      {"schema 1", [](auto& w) { w.schema_version = 1; }, kInvalid},
      {"context after the revision", [](auto& w) { w.context_revision = *w.revision.next(); }, kInvalid},
      {"objective after the context", [](auto& w) { w.objective_revision = *w.context_revision.next(); }, kInvalid},
      {"plan from before the context",
       [](auto& w) {
         // Moves both numbers to keep the plan one above its basis; only its age is wrong.
         w.plan->basis_revision = rev(1);
         w.plan->revision = rev(2);
       },
       kInvalid},
      {"plan two above its basis", [](auto& w) { w.plan->revision = *w.plan->revision.next(); }, kInvalid},
      {"plan whose basis cannot grow", [](auto& w) { w.plan->basis_revision = rev(WorkRevision::kMax); }, kCapacity},
      {"question asked at the current revision", [](auto& w) { w.questions[0].basis_revision = w.revision; },
       kInvalid},
      {"answered about an older objective",
       [](auto& w) {
         // Objective 2 and context 3 are in proper order, but the answered question still belongs
         // to objective 1 and should have been superseded.
         w.objective_revision = rev(2);
         w.context_revision = rev(3);
       },
       kInvalid},
      {"two questions of one id", [](auto& w) { w.questions.push_back(w.questions[0]); }, kInvalid},
      {"an active question beside a plan",
       [](auto& w) {
         // Makes the question properly active and sets the matching status, so that the plan
         // beside it is the only contradiction left.
         w.questions[0].state = WorkQuestionState::Active;
         w.questions[0].answer.reset();
         w.questions[0].answer_author.reset();
         w.status = S::NeedsInput;
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    WorkSnapshot w = a.w;
    c.edit(w);
    EXPECT_EQ(work_snapshot_is_valid(w), c.expected) << c.name;
  }
  // A refused change leaves the caller with the stored snapshot's own refusal.
  WorkSnapshot broken = a.w;
  // The revision matches and archiving active work is allowed, so the refusal can come only from
  // the stored snapshot itself.
  broken.status = S::Draft;
  EXPECT_EQ(apply_work_event(broken, broken.revision, ev::Archive{}, WorkAuthor::User).error(), WorkRefusal::Invalid);
}

TEST(WorkAuthoring, ChangeTexts) {
  // The array takes its length from its rows, so a new change kind goes untested until a row is
  // added for it.
  const std::pair<WorkChangeKind, std::string_view> cases[] = {
      {WorkChangeKind::Archived, "archived"},
      {WorkChangeKind::Restored, "restored"},
      {WorkChangeKind::HistoryCompacted, "history_compacted"},
      {WorkChangeKind::QuestionDismissed, "question_dismissed"},
      {WorkChangeKind::ObjectiveEdited, "objective_edited"},
      {WorkChangeKind::QuestionOpened, "question_opened"},
      {WorkChangeKind::QuestionAnswered, "question_answered"},
      {WorkChangeKind::DraftReplaced, "draft_replaced"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(to_string(kind), text);
}

}  // namespace
