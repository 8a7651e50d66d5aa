// Work environments over a real profile database, each call inside a transaction that is committed on a value and
// rolled back on a refusal: the stored form with its neutral body view, commands and checkpoints answered from their
// receipts, the bounds of the tables, listing with summaries and the selection, and what a placed reference needs.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/environment_checks.hpp"
#include "nomvel/store/hub/work_environments.hpp"
#include "nomvel/store/transaction.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_environments_test {

using namespace test_support::work_fixture;
using test_support::WorkStoreTest;
namespace env = core::work::environment;
using core::work::ids::WorkCommandId;
using core::work::ids::WorkEnvironmentId;
using env::WorkEnvironmentCall;
using env::WorkEnvironmentSnapshot;

// Sends commands, checkpoints, opens, reads and lists through one entry point and compares the
// replies with the rows they leave behind. An environment carries two counters: edits raise its
// revision, checkpoints raise only its view revision, and each call names the one it expects.
// Accepted commands and checkpoints leave receipts, from which a repeat is answered without a
// second change. Tables are filled directly with SQL where a bound would take thousands of calls
// to reach, so the expected counts include the rows the fixture's own creations add.
constexpr const char* kSpace = "01J9ZQ0000000000000000SPC1";
// The flags admit, in order, the space, a folder reference and a resource reference. By default
// only the space is admitted; the tests on listing and placing vary the flags.
constexpr WorkEnvironmentAdmission kAdmitted{true, false, false};

core::ids::SpaceId space() { return *core::ids::SpaceId::parse_canonical(kSpace); }

// Starts from the neutral view, so two views made with the same arguments are equal and a
// checkpoint can be repeated exactly.
env::WorkEnvironmentView view_at(std::int64_t revision, std::int32_t x = 0) {
  env::WorkEnvironmentView view = env::neutral_work_environment_view();
  view.revision = rev(revision);
  view.x = x;
  return view;
}

class WorkEnvironments : public WorkStoreTest {
 public:
  // Plays the part of the request's transaction: whatever a refused call wrote is rolled back,
  // which the counts after refusals depend on. The checks are EXPECTs because a fatal assertion
  // cannot be used in a function that returns a value.
  WorkStoreResult<WorkEnvironmentOutcome> call(const WorkEnvironmentCall& c,
                                               WorkEnvironmentAdmission admission = kAdmitted) {
    auto transaction = begin_store_transaction(db());
    EXPECT_TRUE(transaction.has_value());
    auto outcome = apply_work_environment_call(db(), work_profile(), c, admission);
    if (outcome) {
      EXPECT_TRUE(transaction->commit().has_value());
    } else {
      EXPECT_TRUE(transaction->rollback().has_value());
    }
    return outcome;
  }
  // The default id is generated anew at every call, so two calls are separate commands unless the
  // test passes the same id twice.
  WorkStoreResult<WorkEnvironmentOutcome> command(const env::WorkEnvironmentIntent& intent,
                                                  WorkCommandId id = WorkCommandId::generate(),
                                                  WorkEnvironmentAdmission admission = kAdmitted) {
    return call(env::call::Command{id, intent}, admission);
  }
  // A new environment in the space.
  WorkEnvironmentSnapshot created(std::string title = "Trip") {
    auto outcome = command(env::intent::Create{space(), std::move(title)});
    EXPECT_TRUE(outcome.has_value()) << (outcome ? 0 : static_cast<int>(outcome.error()));
    return outcome ? std::get<env::reply::Applied>(outcome->reply).snapshot : WorkEnvironmentSnapshot{};
  }
  // The expected revision is taken from the snapshot. After an accepted edit the old snapshot is
  // stale, and a further edit needs the one from the reply or a fresh load.
  WorkStoreResult<WorkEnvironmentOutcome> edit(const WorkEnvironmentSnapshot& e, env::WorkEnvironmentEdit change,
                                               WorkEnvironmentAdmission admission = kAdmitted) {
    return command(env::intent::Edit{e.id, e.revision, std::move(change)}, WorkCommandId::generate(), admission);
  }
  // `expected` goes in both as the expected view revision and as the revision inside the view. The
  // snapshot supplies only the id, so one snapshot serves for a whole run of checkpoints. Changing
  // `x` makes a different checkpoint at the same revision.
  WorkStoreResult<WorkEnvironmentOutcome> checkpoint(const WorkEnvironmentSnapshot& e, std::int64_t expected,
                                                     std::int32_t x = 7) {
    return call(env::call::Checkpoint{e.id, rev(expected), view_at(expected, x)});
  }
  WorkStoreResult<WorkEnvironmentSnapshot> load(WorkEnvironmentId id) {
    return load_work_environment(db(), work_profile(), id);
  }
  std::int64_t count(std::string_view table) { return scalar(db(), "SELECT count(*) FROM " + std::string(table)); }
};

TEST_F(WorkEnvironments, TheBodyKeepsTheNeutralViewAndTheRowRepeatsItsRevisions) {
  const WorkEnvironmentSnapshot e = created();
  ASSERT_TRUE(checkpoint(e, 1, 40).has_value());
  // The checkpoint moved the view to x 40, yet the body still holds the neutral view at revision
  // 1. The moved view is kept apart from the body.
  EXPECT_NE(text(db(), "SELECT body FROM work_environments")
                .find(R"("view":{"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[]})"),
            std::string::npos);
  // The checkpoint raised the view revision to 2 and left the environment's revision at 1.
  EXPECT_EQ(text(db(), "SELECT revision || ' ' || view_revision || ' ' || space_id FROM work_environments"),
            std::string("1 2 ") + kSpace);
  auto loaded = load(e.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->view.x, 40);
  EXPECT_EQ(loaded->view.revision, rev(2));
}

// `sql` damages a stored row, and `refusal` is what loading that row must then return.
struct DamageCase {
  const char* name;
  const char* sql;
  WorkStoreRefusal refusal;
};

// The first three break the body or its agreement with the row and count as storage failures. The
// last writes 65,537 spaces, since a precision on SQLite's `%c` repeats the character, and is
// refused for its size instead.
constexpr DamageCase kDamageCases[] = {
    {"a body naming another profile",
     "UPDATE work_environments SET body = replace(body, '01J9ZQ00000000000000000PRF', '01J9ZQ00000000000000000PRG')",
     WorkStoreRefusal::StorageFailure},
    {"a body whose revision is not the row's", "UPDATE work_environments SET revision = 2",
     WorkStoreRefusal::StorageFailure},
    {"a body that does not read", "UPDATE work_environments SET body = '{'", WorkStoreRefusal::StorageFailure},
    {"a view over its bound", "UPDATE work_environments SET view = printf('%.65537c', ' ')",
     WorkStoreRefusal::Capacity},
};

TEST_F(WorkEnvironments, ADamagedRowIsRefusedOnLoad) {
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    // The damaging statements have no WHERE clause, so the table must hold only the row under
    // test.
    run(db(), "DELETE FROM work_environments");
    const WorkEnvironmentSnapshot e = created();
    // CHECK constraints are suspended so that the schema cannot reject the damage before the load
    // sees it. The setting belongs to the connection, so it is switched back at once.
    run(db(), std::string("PRAGMA ignore_check_constraints = ON;") + c.sql + ";PRAGMA ignore_check_constraints = OFF;");
    EXPECT_EQ(load(e.id), std::unexpected(c.refusal));
  }
}

TEST_F(WorkEnvironments, ARepeatedCommandIsAnsweredFromItsReceipt) {
  const WorkEnvironmentSnapshot e = created();
  const WorkCommandId id = WorkCommandId::generate();
  // The intent names revision 1 and is sent again when the environment is already at 3. Only a
  // receipt looked up before the revision is compared can answer it; otherwise it would be a
  // conflict.
  const env::WorkEnvironmentIntent rename = env::intent::Edit{e.id, rev(1), env::edit::Rename{"Rome"}};
  auto first = command(rename, id);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->changed);
  // The environment moves on; the copy still answers with the revisions the command produced.
  ASSERT_TRUE(edit(*load(e.id), env::edit::Rename{"Rome in May"}).has_value());
  auto again = command(rename, id);
  ASSERT_TRUE(again.has_value());
  const auto& applied = std::get<env::reply::Applied>(again->reply);
  EXPECT_TRUE(applied.replayed);
  EXPECT_FALSE(again->changed);
  // The first rename took the revision from 1 to 2, and the reply repeats that 2, while the
  // snapshot beside it is the current one with the later title.
  EXPECT_EQ(applied.applied_revision, rev(2));
  EXPECT_EQ(applied.applied_view_revision, rev(1));
  EXPECT_EQ(applied.snapshot.title, "Rome in May");

  // The same id with any other byte is a conflict, and so is an edit one revision behind.
  EXPECT_EQ(command(env::intent::Edit{e.id, rev(1), env::edit::Rename{"Rome!"}}, id),
            std::unexpected(WorkStoreRefusal::Conflict));
  // Counted before the refused edit, which expects revision 2 while 3 is stored, to show that a
  // refusal leaves no receipt.
  const std::int64_t receipts = count("work_environment_commands");
  EXPECT_EQ(command(env::intent::Edit{e.id, rev(2), env::edit::Rename{"Paris"}}),
            std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(count("work_environment_commands"), receipts);
  EXPECT_EQ(load(e.id)->title, "Rome in May");
}

TEST_F(WorkEnvironments, AFullReceiptTableGivesUpItsOldestReceipts) {
  const WorkEnvironmentSnapshot e = created();
  // The table one short of full, written directly after the creation's receipt; every receipt is older than the
  // commands that follow.
  run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8190) "
            "INSERT INTO work_environment_commands (command_id, digest, environment_id, revision, view_revision, "
            "sequence) SELECT printf('00000000000000000000%06d', i), zeroblob(32), '" +
                e.id.to_string() + "', 1, 1, i + 1 FROM n");
  ASSERT_EQ(count("work_environment_commands"), 8191);
  for (int i = 0; i < 9; ++i) {
    // Each rename raises the revision, so the environment is loaded again before the next one.
    auto current = load(e.id);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(edit(*current, env::edit::Rename{"Trip " + std::to_string(i)}).has_value()) << i;
  }
  // Eight went, oldest stored first: the creation's receipt and the first seven written here.
  EXPECT_EQ(count("work_environment_commands"), 8192);
  // The comparison picks out the rows written above, whose ids begin with zeros. Of 8190, seven
  // went, which leaves 8183; with the creation's receipt the sequences 1 to 8 are gone and 9 is
  // the lowest.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_environment_commands WHERE command_id < '01'"), 8183);
  EXPECT_EQ(scalar(db(), "SELECT min(sequence) FROM work_environment_commands"), 9);
}

TEST_F(WorkEnvironments, CheckpointsAreReplayedWithinTheirWindow) {
  const WorkEnvironmentSnapshot e = created();
  // Each accepted checkpoint raises the view revision by one, so the five of them take it from 1
  // to 6.
  for (std::int64_t r = 1; r <= 5; ++r) ASSERT_TRUE(checkpoint(e, r).has_value()) << r;
  auto again = checkpoint(e, 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::get<env::reply::Checkpointed>(again->reply).replayed);
  EXPECT_EQ(std::get<env::reply::Checkpointed>(again->reply).applied_view_revision, rev(6));
  // At revision 5 a receipt exists, but for x 7 and not 8, so this is no repeat. The next call
  // expects 7 while 6 is stored, so a revision ahead is refused as well.
  EXPECT_EQ(checkpoint(e, 5, 8), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(checkpoint(e, 7), std::unexpected(WorkStoreRefusal::Conflict));

  for (std::int64_t r = 6; r <= 70; ++r) ASSERT_TRUE(checkpoint(e, r).has_value()) << r;
  EXPECT_EQ(count("work_environment_checkpoints"), 64);
  // Checkpoints 1 to 70 were accepted and the newest 64 receipts stay, those that expected 7 to
  // 70.
  EXPECT_EQ(scalar(db(), "SELECT min(expected_revision) FROM work_environment_checkpoints"), 7);
  // A checkpoint whose receipt left the window is stale.
  EXPECT_EQ(checkpoint(e, 6), std::unexpected(WorkStoreRefusal::Conflict));
  // No revision follows INT64_MAX, so the call is refused as capacity and not as the conflict that
  // the stored 71 would otherwise make it.
  EXPECT_EQ(call(env::call::Checkpoint{e.id, rev(INT64_MAX), view_at(INT64_MAX)}),
            std::unexpected(WorkStoreRefusal::Capacity));
}

TEST_F(WorkEnvironments, AnArchivedEnvironmentCanBeReadButNotOpenedOrCheckpointed) {
  const WorkEnvironmentSnapshot e = created();
  EXPECT_EQ(count("work_environment_selection"), 1);
  ASSERT_TRUE(edit(e, env::edit::SetLifecycle{core::work::WorkLifecycle::Archived}).has_value());
  EXPECT_EQ(count("work_environment_selection"), 0);
  EXPECT_EQ(call(env::call::Open{e.id}), std::unexpected(WorkStoreRefusal::Conflict));
  // View revision 1 is still the stored one, because archiving raised only the environment's
  // revision. The refusal is therefore due to the lifecycle.
  EXPECT_EQ(checkpoint(e, 1), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(count("work_environment_checkpoints"), 0);
  auto read = call(env::call::Read{e.id});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->changed);
}

TEST_F(WorkEnvironments, TheFiveHundredThirteenthEnvironmentIsOverCapacity) {
  const WorkEnvironmentSnapshot e = created();
  // The body and view are copied from the single row already there. The join relies on that: with
  // two rows each generated id would come up twice.
  run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 511) "
            "INSERT INTO work_environments (id, space_id, revision, view_revision, body, view) "
            "SELECT printf('00000000000000000000%06d', i), space_id, 1, 1, body, view FROM n, work_environments");
  ASSERT_EQ(count("work_environments"), 512);
  EXPECT_EQ(command(env::intent::Create{space(), "One more"}), std::unexpected(WorkStoreRefusal::Capacity));
  EXPECT_EQ(count("work_environments"), 512);
}

TEST_F(WorkEnvironments, AListPagesThroughTheSpaceAndNamesItsSelection) {
  std::vector<WorkEnvironmentId> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(created("Trip " + std::to_string(i)).id);
  // Pages follow the order of the ids, which need not be the order of creation, so the expected
  // ids are sorted first.
  std::ranges::sort(ids);
  EXPECT_EQ(call(env::call::List{space(), std::nullopt, 33}), std::unexpected(WorkStoreRefusal::Invalid));
  // Empty admission flags make the space look missing; the reply does not tell an unadmitted space
  // from one that does not exist.
  EXPECT_EQ(call(env::call::List{space(), std::nullopt, 10}, {}), std::unexpected(WorkStoreRefusal::NotFound));
  auto page = call(env::call::List{space(), std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  const auto& first = std::get<env::reply::Page>(page->reply);
  ASSERT_EQ(first.works.size(), 10u);
  // The cursor is the last id on the page, and the next page begins after it: ids 0 to 9 come
  // first, and ids[10] is left for the second page.
  EXPECT_EQ(first.next, ids[9]);
  ASSERT_TRUE(first.selected.has_value());
  auto rest = call(env::call::List{space(), first.next, 10});
  ASSERT_TRUE(rest.has_value());
  const auto& second = std::get<env::reply::Page>(rest->reply);
  ASSERT_EQ(second.works.size(), 1u);
  EXPECT_EQ(second.works.front().id, ids[10]);
  EXPECT_FALSE(second.next.has_value());
}

TEST_F(WorkEnvironments, ASummaryNamesTheRequestsOfItsWorks) {
  put_work("01J9ZQ0000000000000000WRK1", 1, 1, "Plan   a week\nin Rome");
  put_work("01J9ZQ0000000000000000WRK2", 1, 1, "Plan a week in Rome");
  const WorkEnvironmentSnapshot e = created();
  auto placed = edit(e, env::edit::Add{env::reference::Objective{work_id("01J9ZQ0000000000000000WRK1")}, {}});
  ASSERT_TRUE(placed.has_value());
  // The second placement must name the revision that the first one produced, so it starts from the
  // snapshot in that reply.
  const WorkEnvironmentSnapshot once = std::get<env::reply::Applied>(placed->reply).snapshot;
  ASSERT_TRUE(edit(once, env::edit::Add{env::reference::Objective{work_id("01J9ZQ0000000000000000WRK2")}, {}}));
  auto page = call(env::call::List{space(), std::nullopt, 1});
  ASSERT_TRUE(page.has_value());
  const env::WorkEnvironmentSummary& summary = std::get<env::reply::Page>(page->reply).works.front();
  // Both objectives read the same once their white space is collapsed.
  EXPECT_EQ(summary.requests, std::vector<std::string>{"Plan a week in Rome"});
  EXPECT_FALSE(summary.empty);
  EXPECT_EQ(summary.touched_ms, 10u);
}

// Adds one request to a prepared list; `last` shows whether the new one was appended or the old
// end stayed.
struct RequestCase {
  const char* name;
  std::size_t listed;  // requests already listed, "r0", "r1", ...
  const char* request;
  std::size_t size;  // of the list afterwards
  const char* last;
};

constexpr RequestCase kRequestCases[] = {
    {"white space collapses", 0, "  Plan\t a  week \n", 1, "Plan a week"},
    {"a repeat is left out", 2, "r0", 2, "r1"},
    {"a blank request is left out", 1, " \n ", 1, "r0"},
    {"at most sixteen", 16, "one more", 16, "r15"},
};

TEST_F(WorkEnvironments, SummaryRequestsAreShortDistinctLines) {
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < c.listed; ++i) requests.push_back("r" + std::to_string(i));
    add_summary_request(requests, c.request);
    // Fatal, so that `back()` is not called on a list that came out empty.
    ASSERT_EQ(requests.size(), c.size);
    EXPECT_EQ(requests.back(), c.last);
  }
  std::vector<std::string> requests;
  add_summary_request(requests, std::string(200, 'x'));
  EXPECT_EQ(requests, std::vector<std::string>{std::string(160, 'x')});
  // The cut counts characters, never splitting one.
  std::string accented;
  for (int i = 0; i < 170; ++i) accented += "\u00e9";
  requests.clear();
  add_summary_request(requests, accented);
  ASSERT_EQ(requests.size(), 1u);
  // Each of the 170 characters takes two bytes in UTF-8. The cut at 160 characters gives 160 * 2 =
  // 320 bytes, where a cut at 160 bytes would keep only 80 characters.
  EXPECT_EQ(requests.front().size(), 320u);
}

TEST_F(WorkEnvironments, APlacedReferenceMustExistAndAFolderMustBeAdmitted) {
  const WorkEnvironmentSnapshot e = created();
  const env::WorkEnvironmentReference folder = env::reference::Folder{"/home/me/trip", "trip"};
  EXPECT_EQ(edit(e, env::edit::Add{folder, {}}), std::unexpected(WorkStoreRefusal::NotFound));
  EXPECT_EQ(edit(e, env::edit::Add{env::reference::Objective{work_id("01J9ZQ0000000000000000WRK9")}, {}}),
            std::unexpected(WorkStoreRefusal::NotFound));
  const env::WorkEnvironmentReference resource = env::reference::Resource{core::ids::ResourceId::generate()};
  EXPECT_EQ(edit(e, env::edit::Add{resource, {}}), std::unexpected(WorkStoreRefusal::NotFound));
  // Only the creation's receipt is there. The three refused edits left none, and the environment
  // is still at revision 1, so `e` can be used again below.
  EXPECT_EQ(count("work_environment_commands"), 1);
  // The same folder that was refused above is accepted once the second flag is set; the third flag
  // does the same for the resource.
  auto placed = edit(e, env::edit::Add{folder, {}}, {true, true, false});
  ASSERT_TRUE(placed.has_value());
  const WorkEnvironmentSnapshot after = std::get<env::reply::Applied>(placed->reply).snapshot;
  ASSERT_TRUE(edit(after, env::edit::Add{resource, {}}, {true, false, true}).has_value());
  // A missing area is written as an explicit null, not left out of the body.
  EXPECT_NE(text(db(), "SELECT body FROM work_environments").find(R"("area":null)"), std::string::npos);
}

}  // namespace work_environments_test
}  // namespace nomvel::store
