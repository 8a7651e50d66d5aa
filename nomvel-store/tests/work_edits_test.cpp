// Creating, editing, deleting and reading Works on a real profile database, as the actor's request transaction runs
// them: revisions by compare-and-swap, the archive rules, live executions, plan capacity and compaction, the event
// floor, capacities on create, and what a deletion leaves behind.

#include <gtest/gtest.h>

#include <string>

#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_edits_test {

using namespace test_support::work_fixture;
using test_support::WorkStoreTest;
namespace ev = core::work::work_event;
using core::work::WorkAuthor;
using core::work::WorkEvent;

// Runs the Work store's create, edit, delete, list and read calls against one seeded Work, then
// reads the tables with plain SQL, so that both the replies and the stored rows are checked. An
// accepted edit raises the Work's revision by one, and plans and events are stored under the
// revision that produced them, so expected values are counted from revision 1, where the fixture
// leaves the Work. Tests bump the Work to a wanted revision, then edit at an explicit expected
// revision or at the stored one. Steps within a test build on each other and cannot be reordered
// freely.
constexpr const char* kWork = "01J9ZQ0000000000000000WRK1";

class WorkEdits : public WorkStoreTest {
 protected:
  // The Work made here counts in the tests' totals: it is one of the 256 active Works and one of
  // the forty listed ones, and its `created` event is the first row of the journal.
  void SetUp() override {
    WorkStoreTest::SetUp();
    ASSERT_TRUE(create(kWork).has_value());
  }
  WorkStoreResult<core::work::WorkSnapshot> create(std::string_view id, std::string_view objective = "Plan Rome") {
    return create_work(db(), work_profile(), work_id(id), objective, WorkAuthor::User, clock);
  }
  WorkStoreResult<core::work::WorkSnapshot> edit(std::int64_t expected, const WorkEvent& e) {
    return edit_work(db(), work_profile(), work_id(kWork), rev(expected), e, WorkAuthor::User, clock);
  }
  // There is no WHERE clause, so the result is meaningful only while the database holds a single
  // Work. A test that adds others has to pass the expected revision itself.
  std::int64_t revision() { return scalar(db(), "SELECT revision FROM works"); }
  // Edits at the stored revision.
  WorkStoreResult<core::work::WorkSnapshot> edit(const WorkEvent& e) { return edit(revision(), e); }
  // Static, so that its address fits `EditCase::edit` beside the captureless lambdas. The plan has
  // one node, which the node count after a compaction relies on.
  static WorkEvent draft() { return ev::ReplaceDraft{plan_of(1).draft}; }
  // Does nothing when the Work is already at or past `target`. A failed ASSERT leaves only this
  // helper, not the calling test, which would then go on at a lower revision.
  void bump_to(std::int64_t target) {
    for (std::int64_t r = revision(); r < target; ++r) {
      ASSERT_TRUE(bump_work_revision(db(), work_id(kWork), rev(r), WorkAuthor::User, clock).has_value());
    }
  }

  platform::ManualClock clock;
};

TEST_F(WorkEdits, CreateJournalsRevisionOneAndRefusesAnExistingId) {
  EXPECT_EQ(text(db(), "SELECT revision || ' ' || event_floor || ' ' || status || ' ' || lifecycle FROM works"),
            "1 1 draft active");
  EXPECT_EQ(text(db(), "SELECT revision || ' ' || kind || ' ' || author FROM work_events"), "1 created user");
  // The objective is the same as the stored one, and still the second create is refused: an
  // existing id is a conflict, not a repeat to be answered.
  EXPECT_EQ(create(kWork), std::unexpected(WorkStoreRefusal::Conflict));
  // The id is new, so the refusal can only come from the blank objective.
  EXPECT_EQ(create("01J9ZQ0000000000000000WRK2", " "), std::unexpected(WorkStoreRefusal::Invalid));
  const auto read = read_work(db(), work_profile(), work_id(kWork));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->objective, "Plan Rome");
}

// One step of a table of edits; an empty `refusal` means that the edit must be accepted.
struct EditCase {
  const char* name;
  // A function rather than a stored event, so the event is built when the step runs and the tables
  // can stay constexpr.
  WorkEvent (*edit)();
  std::optional<WorkStoreRefusal> refusal;
};

TEST_F(WorkEdits, RevisionsAndTheArchiveRules) {
  bump_to(3);
  EXPECT_EQ(edit(2, ev::EditObjective{"Plan Milan"}), std::unexpected(WorkStoreRefusal::Conflict));
  auto edited = edit(3, ev::EditObjective{"Plan Milan"});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->revision, rev(4));
  EXPECT_EQ(text(db(), "SELECT objective FROM works"), "Plan Milan");

  // In sequence, each at the stored revision.
  constexpr EditCase kSequence[] = {
      {"restore an active Work", [] -> WorkEvent { return ev::Restore{}; }, WorkStoreRefusal::Conflict},
      {"archive", [] -> WorkEvent { return ev::Archive{}; }, std::nullopt},
      {"archive twice", [] -> WorkEvent { return ev::Archive{}; }, WorkStoreRefusal::Conflict},
      {"edit an archived objective", [] -> WorkEvent { return ev::EditObjective{"Plan Turin"}; },
       WorkStoreRefusal::Conflict},
      {"compact an archived Work", [] -> WorkEvent { return ev::CompactHistory{}; }, std::nullopt},
      {"restore", [] -> WorkEvent { return ev::Restore{}; }, std::nullopt},
      {"open a question", [] -> WorkEvent { return ev::OpenQuestion{core::work::ids::WorkQuestionId::generate(),
                                                                    "Which dates?", {}}; },
       std::nullopt},
      {"replace the draft while asking", &WorkEdits::draft, WorkStoreRefusal::Conflict},
  };
  // The Work enters at revision 4. Archive makes it 5, compaction 6, restore 7 and the question 8,
  // while the four refused steps leave the number alone. Each step needs the lifecycle and the
  // open question left by those before it.
  for (const EditCase& c : kSequence) {
    const std::int64_t before = revision();
    const auto result = edit(c.edit());
    if (c.refusal) {
      EXPECT_EQ(result, std::unexpected(*c.refusal)) << c.name;
      EXPECT_EQ(revision(), before) << c.name;
    } else {
      // Fatal, unlike the checks on refusals, because the later steps make no sense once an
      // accepted edit is missing.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << static_cast<int>(result.error());
      EXPECT_EQ(revision(), before + 1) << c.name;
      // What was written loads back as the reply.
      EXPECT_EQ(read_work(db(), work_profile(), work_id(kWork)), *result) << c.name;
    }
  }
}

TEST_F(WorkEdits, WhileAnExecutionIsLiveOnlyCompactionIsAccepted) {
  ASSERT_TRUE(edit(draft()).has_value());
  bump_to(3);
  // The draft was accepted at revision 1 and so is stored under 2; the bump to 3 adds no plan of
  // its own.
  const auto plan = load_work_plan_revision(db(), work_id(kWork), rev(2));
  ASSERT_TRUE(plan.has_value());
  put_execution(kWork, approved_execution(*plan, 3));

  constexpr EditCase kRefused[] = {
      {"archive", [] -> WorkEvent { return ev::Archive{}; }, WorkStoreRefusal::Conflict},
      {"objective", [] -> WorkEvent { return ev::EditObjective{"Plan Turin"}; }, WorkStoreRefusal::Conflict},
      {"draft", &WorkEdits::draft, WorkStoreRefusal::Conflict},
  };
  for (const EditCase& c : kRefused) EXPECT_EQ(edit(c.edit()), std::unexpected(*c.refusal)) << c.name;
  // Deleting at the stored revision rules out a stale number as the cause, which leaves the live
  // execution.
  EXPECT_EQ(delete_work(db(), work_profile(), work_id(kWork), rev(revision())),
            std::unexpected(WorkStoreRefusal::Conflict));

  auto compacted = edit(ev::CompactHistory{});
  ASSERT_TRUE(compacted.has_value()) << static_cast<int>(compacted.error());
  // The plan the execution was approved for survives.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plans WHERE revision = 2"), 1);
}

TEST_F(WorkEdits, ThirtyTwoPlanRevisionsNeedACompactionBeforeTheNextDraft) {
  // The drafts are stored under revisions 2 to 33, one plan each, so the loop stops exactly at the
  // bound and the next draft is the first one refused.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(edit(draft()).has_value()) << i;
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plans"), 32);
  EXPECT_EQ(edit(draft()), std::unexpected(WorkStoreRefusal::Capacity));
  ASSERT_TRUE(edit(ev::CompactHistory{}).has_value());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plans"), 1);
  // Nodes have a table of their own; one row left shows that the nodes of the dropped plans went
  // with them.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plan_nodes"), 1);
  ASSERT_TRUE(edit(draft()).has_value());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plans"), 2);
}

TEST_F(WorkEdits, CompactionKeepsTheLatestEventsAndRaisesTheFloor) {
  struct Case {
    std::int64_t at;
    std::int64_t floor;
  };
  // At 10 the journal is short and nothing is dropped. At 100 the events 37 to 100, which are 64,
  // stay, and the compaction adds its own at 101, so 101 - 37 + 1 = 65 rows remain.
  constexpr Case kCases[] = {{10, 1}, {100, 37}};
  for (const Case& c : kCases) {
    bump_to(c.at);
    ASSERT_TRUE(edit(ev::CompactHistory{}).has_value()) << c.at;
    EXPECT_EQ(scalar(db(), "SELECT event_floor FROM works"), c.floor) << c.at;
    EXPECT_EQ(scalar(db(), "SELECT min(revision) FROM work_events"), c.floor) << c.at;
    EXPECT_EQ(scalar(db(), "SELECT max(revision) FROM work_events"), c.at + 1) << c.at;
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_events"), c.at + 1 - c.floor + 1) << c.at;
  }
  // Questions survive a compaction in their order, the superseded ones dropped.
  const auto first = core::work::ids::WorkQuestionId::generate();
  const auto second = core::work::ids::WorkQuestionId::generate();
  ASSERT_TRUE(edit(ev::OpenQuestion{first, "Dates?", {}}).has_value());
  // The objective edit comes between the two questions, so the first one belongs to an objective
  // that no longer stands when the history is compacted.
  ASSERT_TRUE(edit(ev::EditObjective{"Plan Milan"}).has_value());
  ASSERT_TRUE(edit(ev::OpenQuestion{second, "Budget?", {}}).has_value());
  ASSERT_TRUE(edit(ev::CompactHistory{}).has_value());
  // One entry is expected, at position 0, although the surviving question was the second to be
  // opened.
  EXPECT_EQ(text(db(), "SELECT group_concat(question_id || ':' || position) FROM work_questions"),
            second.to_string() + ":0");
  EXPECT_TRUE(read_work(db(), work_profile(), work_id(kWork)).has_value());
}

TEST_F(WorkEdits, ThePlanListingNamesEachRevision) {
  ASSERT_TRUE(edit(draft()).has_value());
  bump_to(4);
  ASSERT_TRUE(edit(draft()).has_value());
  bump_to(8);
  ASSERT_TRUE(edit(draft()).has_value());
  bump_to(12);
  const auto listed = list_work_plan_revisions(db(), work_profile(), work_id(kWork));
  ASSERT_TRUE(listed.has_value());
  // Each draft is stored one past the revision it was made at: 1 gives 2, 4 gives 5 and 8 gives 9.
  // The bumps between them leave gaps.
  EXPECT_EQ(*listed, (std::vector{rev(2), rev(5), rev(9)}));
  EXPECT_TRUE(read_work_plan_revision(db(), work_profile(), work_id(kWork), rev(5)).has_value());
  // A lookup needs the exact revision; 6 does not fall back to the plan of 5 that was current
  // then.
  EXPECT_EQ(read_work_plan_revision(db(), work_profile(), work_id(kWork), rev(6)),
            std::unexpected(WorkStoreRefusal::NotFound));
}

TEST_F(WorkEdits, DeletionTakesEverythingButTheAuthoringReceipts) {
  ASSERT_TRUE(edit(ev::OpenQuestion{core::work::ids::WorkQuestionId::generate(), "Dates?", {}}).has_value());
  // The question has to be answered before the draft below, since a draft is refused while a
  // question is open. This takes the Work to revision 3 and the draft to 4.
  ASSERT_TRUE(edit(ev::AnswerQuestion{*core::work::ids::WorkQuestionId::parse_canonical(
                                          text(db(), "SELECT question_id FROM work_questions")),
                                      "May"})
                  .has_value());
  ASSERT_TRUE(edit(draft()).has_value());
  bump_to(5);
  auto fact = approved_execution(*load_work_plan_revision(db(), work_id(kWork), rev(4)), 5);
  // A live execution would refuse the deletion, so this one is already over.
  fact.status = core::work::runtime::WorkExecutionStatus::Cancelled;
  put_execution(kWork, fact);
  exec("INSERT INTO work_commands (work_id, command_id, request_digest, body) VALUES (?1, ?2, zeroblob(32), '{}')",
       {kWork, "01J9ZQ0000000000000000CMD1"});
  exec("INSERT INTO work_authoring_commands (command_id, request_digest, body, sequence) "
       "VALUES (?1, zeroblob(32), '{}', 1)",
       {"01J9ZQ0000000000000000CMD2"});

  EXPECT_EQ(delete_work(db(), work_profile(), work_id(kWork), rev(4)), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(delete_work(db(), work_profile(), work_id(kWork), rev(5)), work_id(kWork));
  // Each of these tables had at least one row for the Work before the deletion, so a zero count
  // means that the row was removed.
  for (const char* table : {"works", "work_plans", "work_plan_nodes", "work_questions", "work_events",
                            "work_executions", "work_commands"}) {
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_authoring_commands"), 1);
  EXPECT_EQ(delete_work(db(), work_profile(), work_id(kWork), rev(5)), std::unexpected(WorkStoreRefusal::NotFound));
}

TEST_F(WorkEdits, CreateIsBoundedBy512WorksAnd256ActiveOnes) {
  // 255 rows and the fixture's Work make 256 active ones. The total is still far from 512, so the
  // first refusal comes from the active bound alone.
  run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 255)\n"
            "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
            "lifecycle, objective_revision, context_revision, objective_author)\n"
            "  SELECT printf('01J9ZQ0000000000000000%04d', i), 2, 1, 'draft', 'o', 1, 1, 'active', 1, 1, 'user' "
            "FROM n;");
  EXPECT_EQ(create("01J9ZQ0000000000000001WRK1"), std::unexpected(WorkStoreRefusal::Capacity));
  // With every Work archived the active bound no longer applies, and the rows 256 to 511 bring the
  // total to 256 + 256 = 512. Starting at 256 keeps the ids apart from the first batch.
  run(db(), "UPDATE works SET lifecycle = 'archived';"
            "WITH RECURSIVE n(i) AS (SELECT 256 UNION ALL SELECT i + 1 FROM n WHERE i < 511)\n"
            "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
            "lifecycle, objective_revision, context_revision, objective_author)\n"
            "  SELECT printf('01J9ZQ0000000000000000%04d', i), 2, 1, 'draft', 'o', 1, 1, 'archived', 1, 1, 'user' "
            "FROM n;");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works"), 512);
  EXPECT_EQ(create("01J9ZQ0000000000000001WRK1"), std::unexpected(WorkStoreRefusal::Capacity));
}

TEST_F(WorkEdits, FortyWorksListInAPageOf32AndOneOf8) {
  for (int i = 2; i <= 40; ++i) {
    // Adding 100 keeps the suffix at three digits, from 102 to 140, so that every id has the same
    // length.
    ASSERT_TRUE(create("01J9ZQ00000000000000000" + std::to_string(100 + i)).has_value()) << i;
  }
  auto first = list_works_page(db(), std::nullopt, 32);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->works.size(), 32u);
  ASSERT_TRUE(first->next.has_value());
  // The cursor of the first page is handed back unchanged; the 40 - 32 = 8 Works left over end the
  // listing, hence no further cursor.
  auto second = list_works_page(db(), first->next, 32);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->works.size(), 8u);
  EXPECT_FALSE(second->next.has_value());
}

}  // namespace work_edits_test
}  // namespace nomvel::store
