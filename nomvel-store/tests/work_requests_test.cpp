// The Work request dispatcher on a real profile database, each request in its own transaction as the storage actor
// runs it: authoring commands applied once per command id and replayed from their receipts, the receipt bound, and
// every other kind handed to its operation.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/work/bodies.hpp"
#include "nomvel/store/hub/work_requests.hpp"
#include "work_run_fixture.hpp"

namespace nomvel::store {
namespace work_requests_test {

using namespace test_support::work_fixture;
using namespace test_support::work_run_fixture;
using test_support::WorkRunTest;
namespace work = core::work;
namespace req = core::work::store::request;
namespace ai = core::work::authoring_intent;
using work::store::WorkModelOrigin;
using work::store::WorkStoreRequest;
using work::store::WorkStoreRequestKind;

// Fixed ids, so that a test can send one command again under the same id or the same intent under
// another. They differ in their last character only.
const work::ids::WorkCommandId kFirst = *work::ids::WorkCommandId::parse_canonical("01J9ZQ0000000000000000CMD1");
const work::ids::WorkCommandId kSecond = *work::ids::WorkCommandId::parse_canonical("01J9ZQ0000000000000000CMD2");
const work::ids::WorkCommandId kThird = *work::ids::WorkCommandId::parse_canonical("01J9ZQ0000000000000000CMD3");

// The base fixture starts each test with one Work at revision 1. Counts include it: one creation
// makes two Works, and deleting the fixture's Work leaves none.
class WorkRequests : public WorkRunTest {
 public:
  // The default origin is the one that the direct calls of the last test pass too, so that the two
  // sides can be compared.
  WorkStoreResult<WorkStoreReply> serve(WorkStoreRequestKind kind, WorkModelOrigin origin = WorkModelOrigin::RunLoop) {
    const WorkStoreRequest request(origin, std::move(kind));
    return in_transaction([&] { return apply_work_authoring_command(db(), caller(5), request); });
  }
  // Passes a refusal on unchanged. A reply holding something other than an authoring outcome is
  // recorded as a test failure and returned as StorageFailure, so callers never dereference a null
  // outcome.
  WorkStoreResult<WorkAuthoringOutcome> author(work::ids::WorkCommandId command, work::WorkAuthoringIntent intent) {
    auto served = serve(req::Author{command, std::move(intent)});
    if (!served) return std::unexpected(served.error());
    const auto* outcome = std::get_if<WorkAuthoringOutcome>(&served->value);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // one.
    EXPECT_NE(outcome, nullptr);
    if (!outcome) return std::unexpected(WorkStoreRefusal::StorageFailure);
    return *outcome;
  }
  // Stores a receipt by hand under the digest of `intent`.
  void put_receipt(work::ids::WorkCommandId command, const work::WorkAuthoringIntent& intent,
                   const work::authoring::WorkAuthoringReceipt& receipt) {
    // The digest is taken from the command text of the intent, so a later request with that intent
    // matches it and gets past the Conflict check to the receipt's contents.
    const auto text = work::work_command_text(intent);
    ASSERT_TRUE(text.has_value());
    const Bytes digest(text->digest.begin(), text->digest.end());
    // The sequence is one more than the highest present. On an empty table max gives null and
    // coalesce turns it into 0, so the first receipt gets 1.
    exec("INSERT INTO work_authoring_commands(command_id, request_digest, body, sequence) "
         "VALUES (?1, ?2, ?3, (SELECT coalesce(max(sequence), 0) + 1 FROM work_authoring_commands))",
         {command.to_string(), digest, *encode_authoring_receipt_body(receipt)});
  }
  static work::ids::WorkId run_work() { return work_id(kRunWork); }
};

TEST_F(WorkRequests, TheSameCreateTwiceMakesOneWork) {
  const auto first = author(kFirst, ai::Create{"Plan a week in Lisbon"});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->receipt.command, kFirst);
  EXPECT_EQ(first->receipt.applied_revision, rev(1));
  EXPECT_FALSE(first->receipt.deleted);
  // The fixture's Work and the new one.
  EXPECT_EQ(count("works"), 2);

  const auto again = author(kFirst, ai::Create{"Plan a week in Lisbon"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->applied);
  // The whole receipt is compared, so a replay can't differ in Work or revision; only `applied`
  // tells it from the first answer.
  EXPECT_EQ(again->receipt, first->receipt);
  EXPECT_EQ(count("works"), 2);

  // The id is bound to its first command: another objective changes nothing.
  EXPECT_EQ(author(kFirst, ai::Create{"Plan a week in Porto"}), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(count("works"), 2);
  EXPECT_EQ(count("work_authoring_commands"), 1);
  // Reads the Work back to show that the refused second objective didn't overwrite the first.
  const auto created = read_work(db(), work_profile(), first->receipt.work);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->objective, "Plan a week in Lisbon");
}

TEST_F(WorkRequests, ADeleteReplayedAfterTheWorkIsGoneKeepsItsReceipt) {
  const ai::Delete remove{run_work(), rev(1)};
  const auto deleted = author(kFirst, remove);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->applied);
  EXPECT_TRUE(deleted->receipt.deleted);
  EXPECT_EQ(deleted->receipt.work, run_work());
  // Deleting doesn't raise the revision: the receipt names revision 1, the one the command
  // expected.
  EXPECT_EQ(deleted->receipt.applied_revision, rev(1));
  EXPECT_EQ(count("works"), 0);

  // The Work no longer exists, so this answer can only come from the receipt.
  const auto replay = author(kFirst, remove);
  ASSERT_TRUE(replay.has_value());
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(replay->receipt, deleted->receipt);
  // Under a new id there is no receipt to answer from; the command is really tried and finds no
  // Work.
  EXPECT_EQ(author(kSecond, remove), std::unexpected(WorkStoreRefusal::NotFound));
}

TEST_F(WorkRequests, AnEditIsAppliedOnceAndItsInnerRefusalStoresNothing) {
  const ai::Edit edit{run_work(), rev(1), work::user_edit::SetObjective{"Plan two weeks in Rome"}};
  const auto edited = author(kFirst, edit);
  ASSERT_TRUE(edited.has_value());
  // The edit expects revision 1 and leaves the Work at 2.
  EXPECT_EQ(edited->receipt.applied_revision, rev(2));
  EXPECT_EQ(edited->receipt.work, run_work());
  // The intent still names revision 1 although the Work is at 2. It succeeds because the receipt
  // answers before the revision is compared; the same intent under kSecond below has no receipt
  // and is refused.
  const auto replay = author(kFirst, edit);
  ASSERT_TRUE(replay.has_value());
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(revision(), 2);

  // The same edit under a new id now names a stale revision.
  EXPECT_EQ(author(kSecond, edit), std::unexpected(WorkStoreRefusal::Conflict));
  // The refused command left no receipt behind, so its id isn't bound to the failed attempt.
  EXPECT_EQ(count("work_authoring_commands"), 1);
  EXPECT_EQ(revision(), 2);
}

TEST_F(WorkRequests, RefusesWhatItDoesNotServeAndWhatCannotBeItsOwn) {
  const std::vector<std::uint8_t> png(100, 0x89);
  work::WorkRecordMediaRefV1 media;
  // Kinds that this dispatcher answers with Invalid. The strings are labels for the failure
  // message; the kinds labelled 6 and 9 to 21 that it does serve are compared with their
  // operations in the last test.
  const std::pair<const char*, WorkStoreRequestKind> foreign[] = {
      {"0", req::StoreRecordMedia{media, png}},
      {"1", req::ReadRecordMedia{media.work, {}, media}},
      {"2", req::Personal{work::personal::personal_request::ListMemories{std::nullopt, 20, std::nullopt}}},
      {"3", req::SiteAccess{std::nullopt}},
      {"4", req::ScreenshotSites{std::nullopt}},
      {"5", req::ContextLookup{{"notes", "trip"}}},
      {"8", req::Evidence{run_work(), {work::ids::WorkArtifactId::generate(), 0}}},
  };
  for (const auto& [name, kind] : foreign) {
    const auto served = serve(kind);
    ASSERT_FALSE(served.has_value()) << name;
    EXPECT_EQ(served.error(), WorkStoreRefusal::Invalid) << name;
  }

  // Measured before anything is looked up.
  EXPECT_EQ(author(kFirst, ai::Create{std::string(262'145, 'o')}), std::unexpected(WorkStoreRefusal::Capacity));

  // A stored receipt that answers another command, or names another Work than the intent.
  const ai::Delete remove{run_work(), rev(1)};
  // Filed under kSecond, but its body says it answers kThird. The digest fits the intent, so the
  // refusal is Invalid and not Conflict.
  put_receipt(kSecond, remove, {kThird, run_work(), rev(1), true});
  EXPECT_EQ(author(kSecond, remove), std::unexpected(WorkStoreRefusal::Invalid));
  // Here the command id is right and the Work is a fresh one, while the intent deletes the
  // fixture's Work.
  put_receipt(kThird, remove, {kThird, work::ids::WorkId::generate(), rev(1), true});
  EXPECT_EQ(author(kThird, remove), std::unexpected(WorkStoreRefusal::Invalid));
  // Neither mismatch fell through to running the delete: the Work is still there.
  EXPECT_EQ(count("works"), 1);
}

// The newest 4,095 receipts make room for the next one instead of the profile refusing every command for good.
TEST_F(WorkRequests, TheOldestReceiptsMakeRoomAtTheBound) {
  // 4,096 receipts older than any command id minted now.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
       "INSERT INTO work_authoring_commands(command_id, request_digest, body, sequence) "
       "SELECT printf('00000000000000000000%06d', i), randomblob(32), '{}', i FROM n",
       {});
  // The table starts exactly at its bound, so each of the four commands below has to push one
  // receipt out.
  ASSERT_EQ(count("work_authoring_commands"), 4096);
  std::vector<work::ids::WorkCommandId> commands;
  for (int i = 0; i < 4; ++i) {
    commands.push_back(work::ids::WorkCommandId::generate());
    const auto created = author(commands.back(), ai::Create{"Trip " + std::to_string(i)});
    ASSERT_TRUE(created.has_value()) << i;
    EXPECT_TRUE(created->applied);
  }
  EXPECT_EQ(count("work_authoring_commands"), 4096);
  // The ids are padded with zeros to one width, so comparing them as text orders them as numbers:
  // the receipts numbered 1 to 4 are gone, one for each new command.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_authoring_commands WHERE command_id <= '00000000000000000000000004'"),
            0);
  // The first of the new receipts outlived the three evictions after it, so its replay creates
  // nothing: the fixture's Work and four trips make five.
  const auto replay = author(commands.front(), ai::Create{"Trip 0"});
  ASSERT_TRUE(replay.has_value());
  EXPECT_FALSE(replay->applied);
  EXPECT_EQ(count("works"), 5);
}

// Command ids come from the sender's wall clock. After it stepped back, the receipt just written has the lowest id of
// all; it must still outlive every older receipt, or a resend of its command makes a second Work.
TEST_F(WorkRequests, AResendAfterTheWallClockSteppedBackMakesNoSecondWork) {
  // Mints an id from the fixture's clock, which the test can move. The time is split into whole
  // seconds and the nanoseconds left over: 1.5 seconds becomes 1 and 500,000,000.
  const auto minted = [&] {
    const auto since = clock.wall_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return work::ids::WorkCommandId::generate_at(core::file_time_from_unix(
        seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()));
  };
  // 4,095 receipts of commands sent a moment ago: their ids share the present's time prefix.
  const std::string present = minted().to_string().substr(0, 10);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4095) "
       "INSERT INTO work_authoring_commands(command_id, request_digest, body, sequence) "
       "SELECT ?1 || printf('%016d', i), randomblob(32), '{}', i FROM n",
       {present});

  // An hour earlier gives a smaller time prefix, so this id sorts below the 4,095 stored ones
  // although its receipt is written after them.
  clock.set_wall_now(clock.wall_now() - std::chrono::hours(1));
  const auto resent = minted();
  const ai::Create create{"Plan a week in Lisbon"};
  // Takes the last free place, the 4,096th, so nothing has to go yet.
  const auto first = author(resent, create);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->applied);

  // The clock is set right again; the next command finds the table full and makes room.
  clock.set_wall_now(clock.wall_now() + std::chrono::hours(1));
  // This is the command that forces a receipt out. Choosing the lowest id would remove the one of
  // `resent`; choosing the lowest sequence removes the first of the bulk rows.
  const auto other = author(minted(), ai::Create{"Plan a week in Porto"});
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->applied);
  EXPECT_EQ(count("work_authoring_commands"), 4096);

  // Had its receipt been dropped, this would run as a new command and leave four Works instead of
  // three.
  const auto again = author(resent, create);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->receipt, first->receipt);
  EXPECT_EQ(count("works"), 3);
  // The receipt that went was the one stored first.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_authoring_commands WHERE sequence = 1"), 0);
}

// What the dispatcher answers is what the kind's operation answers on the same state.
TEST_F(WorkRequests, EveryOtherKindReachesItsOperation) {
  const auto work = run_work();
  // The execution and attempt ids are freshly generated, so they match nothing stored; requests
  // that need them are compared by their refusal.
  const auto execution = work::ids::WorkExecutionId::generate();
  const auto attempt = work::ids::WorkAttemptId::generate();
  const auto space = core::ids::SpaceId::generate();
  const std::optional<work::context::WorkContextDisclosureV1> none;
  const std::optional<work::context::WorkContextDisclosureV1> disclosure = work::context::WorkContextDisclosureV1{};
  const work::runtime::WorkRuntimeIntent cancel = work::runtime::intent::Cancel{execution, std::nullopt};
  const work::runtime::WorkRuntimeIntent acknowledge = work::runtime::intent::AcknowledgeInterruption{execution};
  const work::environment::WorkEnvironmentCall list = work::environment::call::List{space, std::nullopt, 10};
  const WorkRunSettlement cancelled = settlement::CancelSettled{execution};
  using Answer = std::pair<std::size_t, std::optional<WorkStoreRefusal>>;
  // Reduces a result to the position of its alternative in the reply, or to 0 with the refusal.
  // The contents aren't compared, and the index passed in has to follow the order of the reply's
  // alternatives.
  const auto answer_of = [](const auto& result, std::size_t index) -> Answer {
    if (!result) return {0, result.error()};
    return {index, std::nullopt};
  };
  const auto origin = work::store::WorkRequestOrigin::RunLoop;

  // `direct` is a callable so that the operation runs only when its case is reached, after the
  // dispatcher has served the same request.
  struct Case {
    const char* name;
    WorkStoreRequestKind kind;
    std::function<Answer()> direct;
  };
  // Cases must leave the state unchanged, since the request is served first and the direct call
  // then runs on what it left. That is why the delete here names revision 2 while the Work is at
  // 1.
  const std::vector<Case> cases = {
      {"6", req::Environment{list, {true, false, false}},
       [&] { return answer_of(apply_work_environment_call(db(), work_profile(), list, {true, false, false}), 1); }},
      {"9", req::UpdateExecution{work, execution, attempt},
       [&] {
         return answer_of(settle_finished_agent_step(db(), caller(5), origin, work, rev(1), execution, attempt), 2);
       }},
      {"10", req::Projection{work},
       [&] { return answer_of(load_work_snapshot(db(), work_profile(), work, caller(5).session), 4); }},
      {"11", req::AcknowledgeInterruption{kFirst, work, rev(1), execution},
       [&] { return answer_of(apply_work_runtime_command(db(), caller(5), {work, rev(1), kFirst, none, acknowledge, true}), 3); }},
      {"12", req::Execute{kFirst, work, rev(1), cancel},
       [&] { return answer_of(apply_work_runtime_command(db(), caller(5), {work, rev(1), kFirst, none, cancel, false}), 3); }},
      // A context travels only with a start: with a cancel it is refused, which only the context can cause.
      {"13", req::Start{kFirst, work, rev(1), *disclosure, cancel},
       [&] { return answer_of(apply_work_runtime_command(db(), caller(5), {work, rev(1), kFirst, disclosure, cancel, false}), 3); }},
      {"14", req::Runtime{work, rev(1), cancelled},
       [&] { return answer_of(apply_work_settlement(db(), caller(5), origin, work, rev(1), cancelled), 2); }},
      {"15, stale", req::DeleteWork{work, rev(2)},
       [&] { return answer_of(delete_work(db(), work_profile(), work, rev(2)), 5); }},
      {"17", req::ReadWork{work}, [&] { return answer_of(read_work(db(), work_profile(), work), 6); }},
      {"19", req::PlanHistory{work},
       [&] { return answer_of(list_work_plan_revisions(db(), work_profile(), work), 7); }},
      {"20", req::Plan{work, rev(2)},
       [&] { return answer_of(read_work_plan_revision(db(), work_profile(), work, rev(2)), 8); }},
      {"21", req::List{std::nullopt, 10}, [&] { return answer_of(list_works_page(db(), std::nullopt, 10), 9); }},
  };
  for (const auto& c : cases) {
    const auto served = serve(c.kind);
    const Answer got = served ? Answer{served->value.index(), std::nullopt} : Answer{0, served.error()};
    EXPECT_EQ(got, c.direct()) << c.name;
    // Equality alone would also hold if both sides ignored the context, so this case is pinned to
    // the refusal itself.
    if (std::string_view(c.name) == "13") EXPECT_EQ(got.second, WorkStoreRefusal::Invalid);
  }

  // The writes: a creation, an edit at the expected revision by its author, and a deletion notice.
  const auto created = serve(req::CreateWork{work::ids::WorkId::generate(), "Plan Lisbon", work::WorkAuthor::User});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(std::get<work::WorkSnapshot>(created->value).objective, "Plan Lisbon");
  // Revision 1 is still current because the cases above wrote nothing to this Work. The author
  // sent with the event must end up as the objective's author.
  const auto edited = serve(req::WorkEvent{work, rev(1), work::work_event::EditObjective{"Plan Naples"},
                                           work::WorkAuthor::PrimaryAgent});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(std::get<work::WorkSnapshot>(edited->value).objective_author, work::WorkAuthor::PrimaryAgent);
  EXPECT_EQ(revision(), 2);
  // The same request as the stale case above, accepted now that the edit has brought the Work to
  // revision 2.
  const auto deleted = serve(req::DeleteWork{work, rev(2)});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(std::get<WorkDeletionNotice>(deleted->value).work, work);
}

}  // namespace work_requests_test
}  // namespace nomvel::store
