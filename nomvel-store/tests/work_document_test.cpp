// The Work document store over a real profile database: loads that refuse whole on any broken bound (made by
// direct SQL past the schema's checks), the event journal's invariant and capacity, the listing's pages and
// cursor, the revision compare-and-swap and its clock, stored bodies, and the refusal classes of failures.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/store/bounded_json.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_document_test {

using namespace test_support::work_fixture;
using test_support::WorkStoreTest;

// The three ids differ only in their last character, so they sort kW1, kW2, kW3, and the paging
// test depends on that order. Some SQL texts below spell these ids out, so a change here has to be
// repeated there.
constexpr const char* kW1 = "01J9ZQ0000000000000000WRK1";
constexpr const char* kW2 = "01J9ZQ0000000000000000WRK2";
constexpr const char* kW3 = "01J9ZQ0000000000000000WRK3";

// The helpers are public because the lambdas in kLoadCases are not members and reach them through
// a WorkDocument&.
class WorkDocument : public WorkStoreTest {
 public:
  // Writes what the schema's checks and references would refuse, as a damaged or tampered file holds it.
  void damage(std::string_view sql, std::initializer_list<Param> params = {}) {
    run(db(), "PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF;");
    exec(sql, params);
    run(db(), "PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON;");
  }
  // A Work at revision 2 waiting on `count` open questions at positions 0, 1, 2, ...
  void asking(std::size_t count) {
    // The status has to be needs_input: a load refuses a Work whose stored status does not agree
    // with its questions.
    put_work(kW1, 2, 1, "Plan a week in Rome", "needs_input");
    for (std::size_t i = 0; i < count; ++i) put_question(kW1, i, open_question("Question " + std::to_string(i)));
  }
  // A Work at revision 2 whose current plan, revision 2 with one node, has the given plan row.
  void planned_row(std::string_view plan_id, std::int64_t basis) {
    put_work(kW1, 2, 1, "Plan a week in Rome", "plan_ready");
    // Goes through damage() because some callers pass a lower-case plan id or a basis that does
    // not fit revision 2.
    damage("INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) VALUES (?1, 2, ?2, 'user', ?3)",
           {kW1, plan_id, basis});
    // The id column and the body come from the same node, so the node is consistent and a case
    // turns on the plan row alone.
    const auto node = plan_node("Pack");
    exec("INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) VALUES (?1, 2, ?2, 0, ?3)",
         {kW1, node.id.to_string(), json::write(node)});
    // Comes last, when the plan row and its node exist. There is no WHERE clause, so this relies
    // on kW1 being the only Work stored.
    exec("UPDATE works SET current_plan = 2", {});
  }
  // A Work at revision 2 whose current plan (revision 2) has `nodes` nodes.
  void planned(std::size_t nodes) {
    put_work(kW1, 2);
    put_current_plan(kW1, plan_of(nodes));
  }
};

// ---- Loading one Work ----

struct LoadCase {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing, and it lets the table
  // be constexpr.
  void (*arrange)(WorkDocument&);
  std::optional<WorkStoreRefusal> refusal;  // none: the Work loads
};

// Limits come in pairs, the largest size that loads and then one more, so a bound that shifts
// either way fails a case. Cases that write with exec() keep the schema's checks on: such a state
// gets past the schema, and the load has to catch it.
constexpr LoadCase kLoadCases[] = {
    {"an objective of 8,192 bytes", [](WorkDocument& t) { t.put_work(kW1, 1, 1, std::string(8192, 'a')); },
     std::nullopt},
    {"an objective of 8,193 bytes",
     [](WorkDocument& t) {
       t.put_work(kW1);
       t.damage("UPDATE works SET objective = ?1", {std::string(8193, 'a')});
     },
     WorkStoreRefusal::Invalid},
    {"no works row", [](WorkDocument&) {}, WorkStoreRefusal::NotFound},
    {"32 questions at positions 0 to 31", [](WorkDocument& t) { t.asking(32); }, std::nullopt},
    {"a 33rd question row",
     [](WorkDocument& t) {
       t.asking(32);
       const auto q = open_question("One more");
       // Position 32 continues the run 0 to 31, and the id column matches the body, so only the
       // number of rows is wrong.
       t.damage("INSERT INTO work_questions (work_id, question_id, position, body) VALUES (?1, ?2, 32, ?3)",
                {kW1, q.id.to_string(), json::write(q)});
     },
     WorkStoreRefusal::Invalid},
    {"questions at positions 0, 2, 3",
     [](WorkDocument& t) {
       t.put_work(kW1, 2, 1, "Plan a week in Rome", "needs_input");
       // Three questions have to sit at 0, 1 and 2; here position 1 is skipped.
       for (int position : {0, 2, 3}) t.put_question(kW1, position, open_question("Where?"));
     },
     WorkStoreRefusal::Invalid},
    {"a question body whose id differs from its column",
     [](WorkDocument& t) {
       t.asking(1);
       // The new body is a well-formed question with its own id, while the question_id column
       // keeps the old one.
       t.exec("UPDATE work_questions SET body = ?1", {json::write(open_question("Another"))});
     },
     WorkStoreRefusal::Invalid},
    {"a question body over the bounded JSON string limit",
     [](WorkDocument& t) {
       t.put_work(kW1, 2, 1, "Plan a week in Rome", "needs_input");
       // One character over the limit. The letter q needs no JSON escape, so the string's length
       // is the same in the stored text.
       t.put_question(kW1, 0, open_question(std::string(kRecordJsonStringLimit + 1, 'q')));
     },
     WorkStoreRefusal::Invalid},
    {"a stored status outside its enumeration",
     [](WorkDocument& t) {
       t.put_work(kW1);
       t.damage("UPDATE works SET status = 'Draft'");
     },
     WorkStoreRefusal::Invalid},
    {"a status the questions do not give",
     [](WorkDocument& t) {
       t.put_work(kW1, 2);
       // put_work was given no needs_input status, so an open question now contradicts the stored
       // one.
       t.put_question(kW1, 0, open_question("Where?"));
     },
     WorkStoreRefusal::Invalid},
    {"a plan of 64 nodes", [](WorkDocument& t) { t.planned(64); }, std::nullopt},
    {"a 65th plan node row",
     [](WorkDocument& t) {
       t.planned(64);
       const auto node = plan_node("One more");
       t.damage("INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) "
                "VALUES (?1, 2, ?2, 64, ?3)",
                {kW1, node.id.to_string(), json::write(node)});
     },
     WorkStoreRefusal::Invalid},
    {"a plan row as the store writes it", [](WorkDocument& t) { t.planned_row("01J9ZQ0000000000000000PAN1", 1); },
     std::nullopt},
    {"a plan whose revision is not its basis revision + 1",
     [](WorkDocument& t) { t.planned_row("01J9ZQ0000000000000000PAN1", 0); }, WorkStoreRefusal::Invalid},
    {"a lower-case plan id", [](WorkDocument& t) { t.planned_row("01j9zq0000000000000000pan1", 1); },
     WorkStoreRefusal::Invalid},
    {"a current plan without its row",
     [](WorkDocument& t) {
       t.put_work(kW1, 2);
       // The dangling plan pointer gives NotFound, the same refusal as a missing Work, and not
       // Invalid.
       t.damage("UPDATE works SET current_plan = 2, status = 'plan_ready'");
     },
     WorkStoreRefusal::NotFound},
    {"events 5 to 9 with floor 5 at revision 9",
     [](WorkDocument& t) { t.put_work(kW1, 9, 5); }, std::nullopt},
    {"events 5 to 9 with floor 4 at revision 9",
     [](WorkDocument& t) {
       t.put_work(kW1, 9, 5);
       // Floor 4 at revision 9 calls for six events, 4 to 9, but only the five from 5 to 9 are
       // stored.
       t.exec("UPDATE works SET event_floor = 4", {});
     },
     WorkStoreRefusal::Invalid},
    {"a missing event 7",
     [](WorkDocument& t) {
       t.put_work(kW1, 9, 5);
       // The first and last events still match the floor and the revision, so checking only the
       // two ends would miss this gap.
       t.exec("DELETE FROM work_events WHERE revision = 7", {});
     },
     WorkStoreRefusal::Invalid},
    {"an event past the Work's revision",
     [](WorkDocument& t) {
       t.put_work(kW1, 9, 5);
       t.put_events(kW1, 10, 10);
     },
     WorkStoreRefusal::Invalid},
};

TEST_F(WorkDocument, LoadsRefuseWholeOnAnyBrokenBound) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and reuse kW1, so each must start without the previous Work.
    // The plan pointer is cleared first so that no Work still refers to a plan when it is deleted.
    run(db(), "UPDATE works SET current_plan = NULL; DELETE FROM works;");
    c.arrange(*this);
    const auto loaded = load(kW1);
    if (c.refusal) {
      // An ASSERT ends the whole test, not just this case, because error() must not be read from a
      // result that holds a Work.
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), *c.refusal);
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is when the result
      // does hold an error.
      ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
    }
  }
}

TEST_F(WorkDocument, ALoadedWorkCarriesItsRowsQuestionsAndPlan) {
  put_work(kW1, 3, 1, "Plan a week in Rome", "plan_ready");
  // Three nodes on basis revision 2, so the plan has revision 3, the Work's own.
  const auto plan = plan_of(3, 2);
  put_current_plan(kW1, plan);
  const auto loaded = load(kW1);
  ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
  EXPECT_EQ(loaded->id, work_id(kW1));
  EXPECT_EQ(loaded->profile, work_profile());
  EXPECT_EQ(loaded->revision, rev(3));
  EXPECT_EQ(loaded->objective, "Plan a week in Rome");
  EXPECT_EQ(loaded->status, core::work::WorkAuthoringStatus::PlanReady);
  ASSERT_TRUE(loaded->plan.has_value());
  EXPECT_EQ(*loaded->plan, plan);

  const auto revision = load_work_plan_revision(db(), work_id(kW1), rev(3));
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ(*revision, plan);
  // Revision 2 was a revision of the Work but has no plan, and the lookup does not fall back to a
  // neighbouring one.
  EXPECT_EQ(load_work_plan_revision(db(), work_id(kW1), rev(2)).error(), WorkStoreRefusal::NotFound);
}

// ---- The journal ----

TEST_F(WorkDocument, TheJournalHolds2048EventsAndRefusesThe2049th) {
  put_work(kW1, 1);
  // put_work wrote event 1 and the recursive query adds 2 to 2048, which makes 2,048 rows. The
  // Work's revision moves to 2048 with them, since a load refuses events past the revision.
  run(db(),
      "WITH RECURSIVE n(r) AS (SELECT 2 UNION ALL SELECT r + 1 FROM n WHERE r < 2048)\n"
      "INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind)\n"
      "  SELECT '01J9ZQ0000000000000000WRK1', r, 'user', 10, 'runtime_changed' FROM n;\n"
      "UPDATE works SET revision = 2048;");
  ASSERT_TRUE(load(kW1).has_value());

  // Makes 2049 the Work's revision, so the new event is next in line and the full journal is the
  // reason left to refuse it.
  run(db(), "UPDATE works SET revision = 2049");
  const auto refused = record_work_event(db(), work_id(kW1), rev(2049), WorkEventKind::RuntimeChanged,
                                         core::work::WorkAuthor::User);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkStoreRefusal::Capacity);
}

// ---- Listing ----

TEST_F(WorkDocument, PagesFollowIdOrderAndACursorOutlivesItsWork) {
  // Inserted out of order, so the result shows sorting by id and not by insertion.
  put_work(kW3);
  put_work(kW1);
  put_work(kW2, 1, 1, "Find a flat");
  auto first = list_works_page(db(), std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->works.size(), 2u);
  EXPECT_EQ(first->works[0].id, work_id(kW1));
  EXPECT_EQ(first->works[1].id, work_id(kW2));
  EXPECT_EQ(first->works[1].objective, "Find a flat");
  // The cursor is the last id of the page returned, not the first of the page to come.
  EXPECT_EQ(first->next, work_id(kW2));

  auto second = list_works_page(db(), first->next, 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->works.size(), 1u);
  EXPECT_EQ(second->works[0].id, work_id(kW3));
  EXPECT_FALSE(second->next.has_value());

  // Deletes the very Work the cursor names. The next page still starts after that id, so a cursor
  // need not match a stored row.
  run(db(), "DELETE FROM works WHERE id = '01J9ZQ0000000000000000WRK2'");
  auto after_deleted = list_works_page(db(), first->next, 2);
  ASSERT_TRUE(after_deleted.has_value());
  ASSERT_EQ(after_deleted->works.size(), 1u);
  EXPECT_EQ(after_deleted->works[0].id, work_id(kW3));
}

TEST_F(WorkDocument, OneBrokenRowRefusesTheWholePage) {
  // In SQLite's printf, the precision of %c is a repeat count, so the first statement stores 8,193
  // letters, one over the objective's limit.
  const char* const kDamage[] = {
      "UPDATE works SET objective = printf('%.8193c', 'a') WHERE id = '01J9ZQ0000000000000000WRK2'",
      "UPDATE works SET id = lower(id) WHERE id = '01J9ZQ0000000000000000WRK2'",
      "UPDATE works SET lifecycle = 'deleted' WHERE id = '01J9ZQ0000000000000000WRK2'",
      "UPDATE works SET objective = ' ' WHERE id = '01J9ZQ0000000000000000WRK2'",
  };
  for (const char* sql : kDamage) {
    SCOPED_TRACE(sql);
    // Events are deleted explicitly because lowering the id with foreign keys off leaves that
    // Work's events under the old id, where the next put_work(kW2) would meet them.
    run(db(), "DELETE FROM work_events; DELETE FROM works;");
    put_work(kW1);
    put_work(kW2);
    damage(sql);
    // The limit of 32 exceeds the two rows, so the broken one falls on this page; the sound kW1 is
    // not returned without it.
    const auto page = list_works_page(db(), std::nullopt, 32);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), WorkStoreRefusal::Invalid);
  }
}

// ---- Revision and clock ----

TEST_F(WorkDocument, BumpingMovesOnlyTheCurrentRevisionAndNeverTurnsTheClockBack) {
  put_work(kW1, 3);
  platform::ManualClock clock;
  const std::int64_t start_ms = clock.wall_now_ms();

  const auto stale = bump_work_revision(db(), work_id(kW1), rev(2), core::work::WorkAuthor::User, clock);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), WorkStoreRefusal::Conflict);
  // Events 1 to 3 came from put_work, so the refused bump recorded nothing.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_events"), 3);

  const auto bumped = bump_work_revision(db(), work_id(kW1), rev(3), core::work::WorkAuthor::PrimaryAgent, clock);
  ASSERT_TRUE(bumped.has_value());
  EXPECT_EQ(*bumped, rev(4));
  EXPECT_EQ(scalar(db(), "SELECT updated_unix_ms FROM works"), start_ms);
  EXPECT_EQ(text(db(), "SELECT kind || ' ' || author || ' ' || recorded_unix_ms FROM work_events WHERE revision = 4"),
            "runtime_changed primary_agent " + std::to_string(start_ms));

  // The clock now reads 3,600,000 ms less than the stored update time. The bump still succeeds,
  // but both the Work and its event keep the earlier, larger time.
  clock.set_wall_now(clock.wall_now() - std::chrono::hours(1));
  ASSERT_TRUE(bump_work_revision(db(), work_id(kW1), rev(4), core::work::WorkAuthor::User, clock).has_value());
  EXPECT_EQ(scalar(db(), "SELECT updated_unix_ms FROM works"), start_ms);
  EXPECT_EQ(scalar(db(), "SELECT recorded_unix_ms FROM work_events WHERE revision = 5"), start_ms);
  ASSERT_TRUE(load(kW1).has_value());
}

TEST(WorkClock, UnixMillisecondsFromThePreciseClock) {
  struct Case {
    std::int64_t ticks;
    std::optional<std::int64_t> ms;  // none: StorageFailure
  };
  constexpr std::int64_t kEpoch = core::kFileTimeUnixEpochTicks;
  // A tick is 100 ns, so 10,000 make a millisecond and the remainder is dropped: 12,345,678 ticks
  // give 1234. The epoch tick itself is refused, while one tick later is accepted as 0 ms.
  constexpr Case kCases[] = {
      {0, std::nullopt},
      {kEpoch - 1, std::nullopt},
      {kEpoch, std::nullopt},
      {kEpoch + 1, 0},
      {kEpoch + 10'000, 1},
      {kEpoch + 12'345'678, 1234},
      {kEpoch + 17'672'256'000'000'000, 1'767'225'600'000},
  };
  for (const Case& c : kCases) {
    const auto ms = unix_ms_from_file_time(c.ticks);
    if (c.ms) {
      EXPECT_EQ(ms, *c.ms) << c.ticks;
    } else {
      EXPECT_EQ(ms, std::unexpected(WorkStoreRefusal::StorageFailure)) << c.ticks;
    }
  }
  platform::ManualClock clock;
  EXPECT_EQ(current_unix_ms(clock), 1'767'225'600'000);
  // A default time point has zero ticks, the first case of the table, so the refusal must also
  // come through current_unix_ms.
  clock.set_wall_now(platform::Clock::wall_time_point{});
  EXPECT_EQ(current_unix_ms(clock), std::unexpected(WorkStoreRefusal::StorageFailure));
}

// ---- Bodies and failure classes ----

TEST(WorkBodiesStored, ReceiptsRoundTripAndDamagedTextsAreInvalid) {
  core::work::authoring::WorkAuthoringReceipt receipt;
  receipt.command = core::work::ids::WorkCommandId::generate();
  receipt.work = work_id(kW1);
  receipt.applied_revision = rev(7);
  const auto body = encode_authoring_receipt_body(receipt);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(decode_authoring_receipt_body(*body), receipt);

  // Trailing spaces are legal JSON, so the first text is refused for its length and not its
  // syntax. The last one loses its closing brace.
  const std::string damaged[] = {
      *body + std::string(131072, ' '),
      R"({"command":")" + std::string(16385, 'A') + R"("})",
      body->substr(0, body->size() - 1),
  };
  for (const std::string& text : damaged) {
    EXPECT_EQ(decode_authoring_receipt_body(text), std::unexpected(WorkStoreRefusal::Invalid));
  }

  core::work::WorkQuestion question = open_question(std::string(8192, 'q'));
  // Eight options of 16,384 bytes come to 131,072, and the 8,192-byte prompt makes 139,264 before
  // any keys or quotes. The whole body is too large, and encoding reports that as Capacity, where
  // decoding an overlong text gives Invalid.
  question.options.assign(8, std::string(16384, 'o'));
  EXPECT_EQ(encode_work_question_body(question), std::unexpected(WorkStoreRefusal::Capacity));
}

TEST(WorkFailureClasses, CapacityTextsAreClassOneAndOtherFailuresFive) {
  using store_error::EngineFailure;
  // These texts are matched by work_write_refusal, so rewording a schema message without changing
  // both places would turn a capacity refusal into StorageFailure.
  const char* const kCapacity[] = {
      "Work capacity exceeded",           "Work plan capacity exceeded",
      "Work event capacity exceeded",     "Active Work capacity exceeded",
      "Work command capacity exceeded",   "Work execution capacity exceeded",
      "Work authoring command capacity exceeded", "CHECK constraint failed: work_payload_budget",
  };
  for (const char* message : kCapacity) {
    EXPECT_EQ(work_write_refusal(EngineFailure{19, 1811, std::string(message)}), WorkStoreRefusal::Capacity)
        << message;
  }
  // Carries the same SQLite codes as the capacity cases, 19 for a constraint and 1811 for one
  // raised by a trigger, so only the message can tell them apart.
  EXPECT_EQ(work_write_refusal(EngineFailure{19, 1811, std::string("Work events are immutable")}),
            WorkStoreRefusal::StorageFailure);
  EXPECT_EQ(work_write_refusal(EngineFailure{5, 5, std::string("database is locked")}),
            WorkStoreRefusal::StorageFailure);
  // Text that is not valid UTF-8 is bad content in a row, hence Invalid; a malformed database
  // image is a failure of the storage itself.
  EXPECT_EQ(work_read_refusal(store_error::TextEncoding{1, "invalid UTF-8"}), WorkStoreRefusal::Invalid);
  EXPECT_EQ(work_read_refusal(EngineFailure{11, 11, std::string("database disk image is malformed")}),
            WorkStoreRefusal::StorageFailure);
}

}  // namespace work_document_test
}  // namespace nomvel::store
