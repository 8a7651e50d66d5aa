/*
 * Exercises two state machines: a batch that records action results in order, and a coordinator
 * that holds running executions until they finish. A batch goes from begin_action_batch through
 * check_batch_action and record_batch_outcome to finish_action_batch. An execution is registered
 * from a request and its approval, found by its key, and removed when it completes. The fixtures
 * build facts that agree with each other, so a test can disturb one of them and see which refusal
 * answers.
 */
#include <gtest/gtest.h>

#include <array>
#include <variant>
#include <vector>

#include "action_records.hpp"
#include "nomvel/agentic/observation/semantic_action_batch_result.hpp"
#include "nomvel/agentic/observation/semantic_execute_coordinator.hpp"

namespace {

using namespace nomvel::agentic::observation;
using nomvel::agentic::wires::ActionEffect;
namespace policy = nomvel::agentic::policy;

// A batch of `count` actions on page context 1; action p carries digest byte p.
struct BatchFixture {
  // Positions count from 1, so digests[p - 1] belongs to position p. A count of 0 gives the empty
  // list that begin_action_batch refuses.
  explicit BatchFixture(std::size_t count) {
    for (std::size_t p = 1; p <= count; ++p) digests.push_back(action_testing::action_identity(1, p).digest);
  }
  PreparedBatchFacts facts() const {
    return PreparedBatchFacts{.digests = digests,
                              .page = action_testing::action_identity(1).page,
                              .action_number = 77,
                              .invocation = 3,
                              .generation = 5,
                              .effect = ActionEffect::Read};
  }
  // The numbers 77, 3 and 5 and the effect repeat those in facts(). Change them in both places,
  // because a batch answers OtherBatch to an action with another action number or effect.
  static BatchAction action(std::uint8_t position) {
    return BatchAction{.identity = action_testing::action_identity(1, position),
                       .action_number = 77,
                       .invocation = 3,
                       .generation = 5,
                       .position = position,
                       .effect = ActionEffect::Read};
  }
  // The outcome of the action at `position` that settled with its wait met.
  static BatchOutcome outcome(std::uint8_t position, std::uint8_t kind = 3, std::uint64_t instant = 0) {
    const auto a = action(position);
    // The entry is made with 100 + position, and the same number goes into wait_id and result_id.
    // For position 2 it is 102 in all three places, and the settle evidence must agree with the
    // outcome it comes with.
    auto entry = action_testing::settle_entry(1, 100 + position, 200 + position);
    entry.action = a.identity;
    entry.wait_id = 100 + position;
    entry.status = SettleCode::QuietMet;
    entry.settled_at = 40;
    // An instant of 0 means the default of 1,000 + position, so outcomes 1 and 2 get 1,001 and
    // 1,002 and are recorded in rising order. The kind is written twice, in the part and in the
    // settle.
    return BatchOutcome{.position = position,
                        .digest = a.identity.digest,
                        .part = OutcomePart{.result_id = 100u + position,
                                            .instant = instant ? instant : 1'000u + position,
                                            .kind = kind,
                                            .page = a.identity.page},
                        .settle = OutcomeSettle{.entry = entry, .effect = ActionEffect::Read, .kind = kind}};
  }
  std::vector<ActionDigest> digests;
};

// NextAction stands for "no refusal", the code check_batch_action gives an action it accepts. An
// outcome that is wrongly taken therefore shows up as a mismatch with the expected code.
BatchCode batch_refusal_of(const BatchStep& step) {
  const auto* refused = std::get_if<OutcomeRefusal>(&step);
  return refused ? refused->code : BatchCode::NextAction;
}

TEST(ActionBatch, BeginsWithOneToEightActions) {
  EXPECT_TRUE(begin_action_batch(BatchFixture(8).facts()));
  // Too few and too many share one code, and eight is the largest count taken.
  EXPECT_EQ(begin_action_batch(BatchFixture(0).facts()).error(), BatchCode::BadCount);
  EXPECT_EQ(begin_action_batch(BatchFixture(9).facts()).error(), BatchCode::BadCount);
}

TEST(ActionBatch, AdmitsOnlyTheNextUnchangedActionOfTheBatch) {
  const BatchFixture fixture(4);
  auto batch = *begin_action_batch(fixture.facts());
  // One recorded result makes position 2 the one that is due. The cases below are read against
  // that state, so position 3 comes too early and position 1 too late, both answered with
  // OutOfOrder.
  ASSERT_TRUE(std::holds_alternative<BatchContinue>(record_batch_outcome(batch, fixture.action(1), fixture.outcome(1))));

  auto changed = fixture.action(2);
  // Flipping a bit alters the byte whatever it held. Position and numbers stay right, so the
  // digest prepared for position 2 is what no longer matches.
  changed.identity.digest[5] ^= 1;
  auto other_number = fixture.action(2);
  other_number.action_number = 78;
  auto other_effect = fixture.action(2);
  other_effect.effect = ActionEffect::LocalWrite;
  struct Case {
    const char* what;
    BatchAction action;
    BatchCode code;
  };
  const Case cases[] = {
      {"the next action", fixture.action(2), BatchCode::NextAction},
      {"the third while one result is recorded", fixture.action(3), BatchCode::OutOfOrder},
      {"the first again", fixture.action(1), BatchCode::OutOfOrder},
      {"changed since preparation", changed, BatchCode::ActionChanged},
      {"another action number", other_number, BatchCode::OtherBatch},
      {"another effect", other_effect, BatchCode::OtherBatch},
  };
  for (const auto& c : cases) EXPECT_EQ(check_batch_action(batch, c.action), c.code) << c.what;
}

TEST(ActionBatch, RefusesOutcomesThatDoNotBelongAndKeepsTheBatchUnchanged) {
  const BatchFixture fixture(4);
  auto batch = *begin_action_batch(fixture.facts());
  ASSERT_TRUE(std::holds_alternative<BatchContinue>(record_batch_outcome(batch, fixture.action(1), fixture.outcome(1))));

  // The identifier of the first result, 101, is put in all three places. Part and settle still
  // agree with each other, which leaves the repetition as the reason for the refusal.
  auto repeated = fixture.outcome(2);
  repeated.part.result_id = 101;
  repeated.settle->entry.first_id = 101;
  repeated.settle->entry.wait_id = 101;
  // 500 is earlier than the 1,001 recorded for the first outcome.
  auto older = fixture.outcome(2, 3, 500);
  // Here second_mark is left empty. The same kind with both marks, (7, true, 0), is recorded in
  // the test of outcome kinds.
  auto hand_over = fixture.outcome(2, kOutcomeKindHandOver);
  hand_over.part.first_mark = true;
  // Only the outcome's own digest changes; the action named inside the settle entry keeps the
  // right one.
  auto wrong_digest = fixture.outcome(2);
  wrong_digest.digest[0] ^= 1;
  auto unsettled = fixture.outcome(2);
  unsettled.settle->entry.status = SettleCode::DeadlineReached;
  auto flagged = fixture.outcome(2);
  flagged.settle->flagged = true;
  // The settle names the same page and digest but another runtime key, so it is evidence about a
  // different element.
  auto other_target = fixture.outcome(2);
  other_target.settle->entry.action.target.runtime_key += 1;
  auto no_settle = fixture.outcome(2);
  no_settle.settle.reset();
  struct Case {
    const char* what;
    BatchOutcome outcome;
    BatchCode code;
  };
  const Case cases[] = {
      {"a repeated result identifier", repeated, BatchCode::ResultRecorded},
      {"an older instant", older, BatchCode::OutcomeOlder},
      {"kind 7 with one mark", hand_over, BatchCode::OutcomeDiffers},
      {"another action digest", wrong_digest, BatchCode::OutcomeDiffers},
      {"a settle that reached its deadline", unsettled, BatchCode::SettleDiffers},
      {"a flagged settle", flagged, BatchCode::SettleDiffers},
      {"a settle of another target", other_target, BatchCode::SettleDiffers},
      {"no settle evidence", no_settle, BatchCode::SettleDiffers},
  };
  // All cases use the one batch, so a refusal that left something behind would also disturb the
  // cases after it. The state must stay at one result, the one with identifier 101.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(batch_refusal_of(record_batch_outcome(batch, fixture.action(2), c.outcome)), c.code);
    EXPECT_EQ(batch.done, 1);
    EXPECT_EQ(batch.results.size(), 1u);
    EXPECT_EQ(batch.latest->result_id, 101u);
  }
}

TEST(ActionBatch, OutcomeKindsDecideWhetherTheBatchGoesOn) {
  // The status is that of the batch after one record, and 4 is the running one. Kinds 0, 1 and 8
  // stop it with 1, and kind 7 with 0. Kind 3 goes on unless the page moved or the second mark is
  // 1, which both stop it with 2; a second mark of 2 lets it run.
  struct Case {
    std::uint8_t kind;
    bool first_mark;
    std::optional<std::uint8_t> second_mark;
    bool page_moved;
    std::uint8_t status;
  };
  const Case cases[] = {
      {0, false, {}, false, 1}, {1, false, {}, false, 1}, {8, false, {}, false, 1},
      {7, true, 0, false, 0},   {3, false, {}, false, 4}, {3, false, {}, true, 2},
      {3, true, 1, false, 2},   {3, true, 2, false, 4},
  };
  const BatchFixture fixture(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " mark " << c.first_mark);
    auto batch = *begin_action_batch(fixture.facts());
    auto outcome = fixture.outcome(1, c.kind);
    outcome.part.first_mark = c.first_mark;
    outcome.part.second_mark = c.second_mark;
    // One step of a page counter is enough to count as a move. The settle entry keeps the page the
    // action was prepared on, so the outcome is still accepted and the batch stops rather than
    // refusing.
    if (c.page_moved) outcome.part.page.counters[1] += 1;
    const auto step = record_batch_outcome(batch, fixture.action(1), outcome);
    EXPECT_EQ(batch.status, c.status);
    // The recorded mark is the second one when both are present, as 2 for (3, true, 2). Otherwise
    // it is 9, which stands for no mark.
    EXPECT_EQ(batch.results.back().mark, c.first_mark && c.second_mark ? *c.second_mark : 9);
    if (c.status == kBatchRunning) {
      EXPECT_EQ(std::get<BatchContinue>(step).next_position, 2);
      // A summary exists only for a batch that has ended, so a running one is refused instead of
      // being summed up halfway.
      EXPECT_EQ(finish_action_batch(batch).error(), BatchCode::Unfinished);
      continue;
    }
    EXPECT_EQ(std::get<BatchStopped>(step).status, c.status);
    // Position 2 would be next in order, yet a stopped batch takes no further action.
    EXPECT_EQ(check_batch_action(batch, fixture.action(2)), BatchCode::Stopped);
    const auto summary = finish_action_batch(batch);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->completion, kBatchEndedEarly);
    EXPECT_EQ(summary->stop_status, c.status);
    EXPECT_EQ(summary->done, 1);
    // The action that stopped the batch counts as done: 3 prepared less 1 done leaves 2 not run.
    EXPECT_EQ(summary->not_run, 2);
  }
}

TEST(ActionBatch, CompletesWhenEveryActionHasAResult) {
  const BatchFixture fixture(2);
  auto batch = *begin_action_batch(fixture.facts());
  EXPECT_TRUE(std::holds_alternative<BatchContinue>(record_batch_outcome(batch, fixture.action(1), fixture.outcome(1))));
  // The last result completes the batch whatever its kind says about going on.
  EXPECT_TRUE(std::holds_alternative<BatchComplete>(record_batch_outcome(batch, fixture.action(2), fixture.outcome(2, 0))));
  // Once the batch is full the answer is AllRecorded, not OutOfOrder, even for a position that was
  // already recorded.
  EXPECT_EQ(check_batch_action(batch, fixture.action(2)), BatchCode::AllRecorded);
  const auto summary = *finish_action_batch(batch);
  // A stop by kind 7 also has status 0, so stop_status must be read together with completion to
  // tell a full batch from a stopped one.
  EXPECT_EQ(summary, (BatchSummary{.completion = kBatchCompleted,
                                   .stop_status = 0,
                                   .latest = fixture.outcome(2, 0).part,
                                   .done = 2,
                                   .not_run = 0,
                                   .count = 2,
                                   .effect = ActionEffect::Read,
                                   .action_number = 77}));

  // A stopped status without any recorded result is a state that recording never produces, and
  // finishing it is refused.
  auto never_recorded = *begin_action_batch(fixture.facts());
  never_recorded.status = 1;
  EXPECT_EQ(finish_action_batch(never_recorded).error(), BatchCode::BadCount);
}

TEST(ActionBatch, SettleClassesAndTheirCategories) {
  // Up to 16 a code is its own class.
  for (std::uint8_t code = 0; code <= 16; ++code) EXPECT_EQ(settle_class_of_code(code), code);
  struct Case {
    std::uint8_t code;
    std::uint8_t settle_class;
  };
  // Above 16 several codes share a class: 19 and 20 both give 7, and 24 and 25 both give 0. Codes
  // 17, 21 to 23, 28, 30, 31 and 255 fall into 13, so a high code still gets a class.
  const Case reduced[] = {{18, 18}, {19, 7},  {20, 7},  {24, 0},  {25, 0},  {26, 1},  {27, 3},  {29, 15},
                          {17, 13}, {21, 13}, {22, 13}, {23, 13}, {28, 13}, {30, 13}, {31, 13}, {255, 13}};
  for (const auto& c : reduced) EXPECT_EQ(settle_class_of_code(c.code), c.settle_class) << int{c.code};
  // Indexed by class, not by code: code 27 has class 3, which has category 2. There are 19
  // classes, 0 to 18, so class 19 has no category.
  const std::array<std::uint8_t, 19> categories = {1, 1, 1, 2, 1, 3, 0, 0, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 0};
  for (std::uint8_t c = 0; c < categories.size(); ++c) EXPECT_EQ(settle_class_category(c), categories[c]) << int{c};
  EXPECT_FALSE(settle_class_category(19));
}

TEST(ActionBatch, SettledActionsCarryEvidenceThatFitsTheirCode) {
  const BatchFixture fixture(2);
  const auto batch = *begin_action_batch(fixture.facts());
  const auto action = fixture.action(1);
  // Builds a result whose expected class equals its own class, so the code and the time of
  // observation are what the table varies.
  const auto settle_result = [&](std::uint8_t code, std::uint64_t observed_at) {
    auto entry = action_testing::settle_entry(1, 101, 201);
    entry.action = action.identity;
    entry.wait_id = 101;
    // The entry starts at 10, settles at 40 and has its deadline at 5,000. The settle time
    // reported further down is 40 - 10 = 30.
    entry.started_at = 10;
    entry.status = SettleCode::QuietMet;
    entry.settled_at = 40;
    entry.deadline = 5'000;
    entry.evidence = SettleEvidence{.marked = true, .code = code, .window_start = 10, .observed_at = observed_at};
    const auto settle_class = settle_class_of_code(code);
    return SettleResult{.effect = ActionEffect::Read,
                        .digest = action.identity.digest,
                        .ready = true,
                        .settle_class = settle_class,
                        .expected_class = settle_class,
                        .result_id = 101,
                        .entry = entry};
  };
  struct Case {
    std::uint8_t code;
    std::uint64_t observed_at;
    bool accepted;
  };
  // The code fixes when the evidence may have been observed. Code 21 needs a time before the
  // settle at 40, code 22 one after the deadline of 5,000, and code 18 one from 40 to 5,000 with
  // both ends included. Code 30 is refused at 5,001 although it shares class 13 with 22.
  const Case cases[] = {
      {21, 39, true}, {21, 40, false}, {22, 5'001, true}, {22, 5'000, false},
      {18, 40, true}, {18, 5'000, true}, {18, 39, false}, {30, 5'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.code} << " at " << c.observed_at);
    // The batch is const and nothing is recorded in it, so position 1 stays due for every case.
    const auto settled = settle_batch_action(batch, action, settle_result(c.code, c.observed_at));
    ASSERT_EQ(settled.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(settled.error().code, BatchCode::SettleDiffers);
      continue;
    }
    EXPECT_EQ(settled->verification_code, c.code);
    EXPECT_EQ(settled->settle_millis, 30u);
    EXPECT_TRUE(settled->settled_after_start);
    EXPECT_EQ(settled->category, *settle_class_category(settle_class_of_code(c.code)));
  }

  // Code 18 observed at 40 is accepted in the table above, so the one field changed in each of
  // these three is what refuses it.
  auto unmarked = settle_result(18, 40);
  unmarked.entry->evidence.marked = false;
  auto class_mismatch = settle_result(18, 40);
  class_mismatch.expected_class = 7;
  auto not_ready = settle_result(18, 40);
  not_ready.ready = false;
  for (const auto& refused : {unmarked, class_mismatch, not_ready}) {
    EXPECT_EQ(settle_batch_action(batch, action, refused).error().code, BatchCode::SettleDiffers);
  }
  // Class 6 is accepted with no entry at all. The verification code then becomes
  // kNoSettleEvidence, while the category still comes from the class.
  auto bare = settle_result(18, 40);
  bare.entry.reset();
  bare.settle_class = bare.expected_class = 6;
  const auto without_entry = settle_batch_action(batch, action, bare);
  ASSERT_TRUE(without_entry);
  EXPECT_EQ(without_entry->verification_code, kNoSettleEvidence);
  EXPECT_EQ(without_entry->category, 0);
  // Settling recorded no result, so position 2 is still ahead of its turn.
  EXPECT_EQ(settle_batch_action(batch, fixture.action(2), bare).error().code, BatchCode::OutOfOrder);
}

// --- executions ---------------------------------------------------------------------------------------------------

ApprovalFacts execution_approval_on(std::uint8_t context) {
  // The context number goes into the action, the page identity and the approval digest, so
  // approvals on different contexts never share a digest.
  ApprovalFacts approval{.action = action_testing::action_identity(context),
                         .bound_identity = snapshot_testing::page_identity(1, "https://shop.test/", context)};
  approval.approval_digest.fill(context);
  approval.effect = ActionEffect::ExternalWrite;
  approval.target_rect = NodeRect{.x = 4, .y = 8, .w = 120, .h = 30};
  // This lies above the 5,000 cap, so the cap decides the deadlines in these tests: a start at
  // 1,000 gives 6,000.
  approval.settle_millis = 9'000;
  return approval;
}

// Digest and effect are copied from the approval because registration compares both. The permit
// digest is the same for all requests made here, so the identifiers and the approval tell them
// apart.
policy::ExecutionRequest execution_request_for(const ApprovalFacts& approval, std::uint64_t first, std::uint64_t second) {
  policy::ExecutionRequest request;
  request.approval_digest = approval.approval_digest;
  request.effect_permit_digest.fill(0xEE);
  request.effect = approval.effect;
  request.first_id = first;
  request.second_id = second;
  return request;
}

TEST(ExecuteCoordinator, RegistrationRefusals) {
  ExecuteCoordinator coordinator;
  // Four executions on contexts 1 to 4, with identifiers 1 to 4 and 11 to 14, fill the
  // coordinator.
  for (std::uint8_t i = 1; i <= 4; ++i) {
    const auto approval = execution_approval_on(i);
    const auto summary = register_execution(coordinator, execution_request_for(approval, i, 10 + i), approval, 1'000);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->deadline, 6'000u) << "settle time capped at 5,000";
  }
  const auto fifth = execution_approval_on(5);
  // Context 5 and identifiers 5 and 15 are new, so the lack of room is the reason.
  EXPECT_EQ(register_execution(coordinator, execution_request_for(fifth, 5, 15), fifth, 0).error().second,
            ExecuteCode::ExecutionsFull);
  // Leaves three entries, so the refusals below cannot come from a full coordinator. Contexts 1 to
  // 3 and their identifiers remain taken.
  coordinator.entries.pop_back();

  auto other_digest = execution_request_for(fifth, 5, 15);
  other_digest.approval_digest[3] ^= 1;
  auto other_effect = execution_request_for(fifth, 5, 15);
  other_effect.effect = ActionEffect::Read;
  auto no_rect = fifth;
  no_rect.target_rect.reset();
  auto flat = fifth;
  // A rectangle without width is answered like a missing one, since it covers no area.
  flat.target_rect->w = 0;
  struct Case {
    const char* what;
    policy::ExecutionRequest request;
    ApprovalFacts approval;
    ExecuteCode code;
  };
  const Case cases[] = {
      {"the page context of a running one, new identifiers", execution_request_for(execution_approval_on(1), 50, 60), execution_approval_on(1),
       ExecuteCode::PageContextBusy},
      {"a shared identifier", execution_request_for(fifth, 1, 15), fifth, ExecuteCode::IdentifierTaken},
      {"another approval digest", other_digest, fifth, ExecuteCode::NotTheApproval},
      {"another effect", other_effect, fifth, ExecuteCode::NotTheApproval},
      {"no rectangle", execution_request_for(no_rect, 5, 15), no_rect, ExecuteCode::NoRectangle},
      {"width 0", execution_request_for(flat, 5, 15), flat, ExecuteCode::NoRectangle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = register_execution(coordinator, c.request, c.approval, 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().second, c.code);
    // The request comes back with the refusal, so the caller still has it, and the number of
    // entries does not change.
    EXPECT_EQ(answer.error().first, c.request);
    EXPECT_EQ(coordinator.entries.size(), 3u);
  }
  // The start is the largest 64-bit value less 10. Adding 5,000 would wrap round to an early
  // deadline, so building the entry is refused instead.
  EXPECT_EQ(policy::build_execution_entry(execution_request_for(fifth, 5, 15), fifth, ~std::uint64_t{0} - 10).error().second, 2);
  // The coordinator has room for this request again, so being closed is what turns it away.
  coordinator.closed = true;
  EXPECT_EQ(register_execution(coordinator, execution_request_for(fifth, 5, 15), fifth, 0).error().second, ExecuteCode::Closed);
}

TEST(ExecuteCoordinator, FindsTakesAndFinishesExactlyTheEntryNamed) {
  ExecuteCoordinator coordinator;
  const auto approval = execution_approval_on(1);
  const auto key = register_execution(coordinator, execution_request_for(approval, 1, 2), approval, 0)->key;
  // A copy, so it can still be compared with the finished entry after the coordinator has let go
  // of its own.
  const auto held = coordinator.entries.front();

  EXPECT_EQ(find_execution(coordinator, key), 0u);
  // Matching identifiers with another permit digest give OtherIdentity; identifiers that nobody
  // holds give NoExecution.
  auto other = key;
  other.effect_permit_digest[0] ^= 1;
  EXPECT_EQ(find_execution(coordinator, other).error(), ExecuteCode::OtherIdentity);
  auto none = key;
  none.first_id = 8;
  none.second_id = 9;
  EXPECT_EQ(find_execution(coordinator, none).error(), ExecuteCode::NoExecution);

  // Being current means equality in more than the key: one step of the deadline or one bit of the
  // manifest digest makes the copy stale.
  EXPECT_TRUE(execution_is_current(coordinator, held));
  auto drifted = held;
  drifted.deadline += 1;
  EXPECT_FALSE(execution_is_current(coordinator, drifted));
  drifted = held;
  drifted.request.manifest_digest[0] ^= 1;
  EXPECT_FALSE(execution_is_current(coordinator, drifted));

  // Kind 11 does not finish an execution. The call succeeds with an empty value and the entry
  // stays, which is different from the error for an unknown key.
  const auto kept = finish_execution(coordinator, key, 11);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(coordinator.entries.size(), 1u);
  EXPECT_EQ(finish_execution(coordinator, none, 11).error(), ExecuteCode::NoExecution);

  // Kind 11 is absent because it has no code. Kinds 13 and 200 both give 5, the same as kind 0.
  const std::pair<std::uint8_t, std::uint8_t> codes[] = {{0, 5},  {1, 15}, {2, 16}, {3, 16},  {4, 16},
                                                         {5, 16}, {6, 16}, {7, 14}, {8, 12},  {9, 0},
                                                         {10, 16}, {12, 0}, {13, 5}, {200, 5}};
  for (const auto& [kind, code] : codes) EXPECT_EQ(execution_finish_code(kind), code) << int{kind};
  const auto finished = finish_execution(coordinator, key, 7);
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ((*finished)->code, 14);
  EXPECT_EQ((*finished)->entry, held);
  EXPECT_TRUE(coordinator.entries.empty());
}

TEST(ExecuteCoordinator, CompletionsBelongToTheirEntryAndItsWindow) {
  const auto approval = execution_approval_on(1);
  const auto target = approval.action.target.identity;
  // The deadline is the start of 100 plus the capped 5,000. A fresh entry is built on every call,
  // so no case sees the result of another.
  const auto entry_at = [&] { return *policy::build_execution_entry(execution_request_for(approval, 1, 2), approval, 100); };
  // Request and target come from an equal entry and the identifiers are its 1 and 2, so the
  // outcome belongs to the entry and the cases differ in how it ended.
  const auto outcome = [&](std::variant<policy::ExecutionFailure, policy::ExecutionVerdict> end) {
    const auto entry = entry_at();
    return policy::ExecutionOutcome{.request = entry.request,
                                    .target = entry.target,
                                    .first_id = 1,
                                    .second_id = 2,
                                    .end = end};
  };
  using F = policy::ExecutionFailure;
  using V = policy::ExecutionVerdict;
  // Lateness ends an execution with 12, whether a verdict or a failure arrives at 5,101. Times
  // before the start, times out of order and an unknown verdict kind are rejected instead. A
  // timeout, failure 9, counts from 5,100 on and is rejected at 5,099. Failure numbers are not the
  // kinds of execution_finish_code: 7 gives 8 here and 14 there.
  struct Case {
    const char* what;
    policy::ExecutionOutcome outcome;
    int completed;  // verdict kind, or -1
    int ended;      // code, or -1; both -1: rejected
  };
  // The entry's window is 100..5,100.
  const Case cases[] = {
      {"a verdict in the window", outcome(V{1, 200, 300}), 1, -1},
      {"a verdict past the deadline", outcome(V{0, 200, 5'101}), -1, 12},
      {"a verdict out of order", outcome(V{0, 300, 200}), -1, -1},
      {"a verdict before the start", outcome(V{0, 99, 200}), -1, -1},
      {"an unknown verdict kind", outcome(V{3, 200, 300}), -1, -1},
      {"failure 4", outcome(F{4, 200}), -1, 4},
      {"failure 7", outcome(F{7, 200}), -1, 8},
      {"failure 8", outcome(F{8, 200}), -1, 11},
      {"failure 10", outcome(F{10, 200}), -1, 14},
      {"failure 11", outcome(F{11, 200}), -1, 15},
      {"failure 13", outcome(F{13, 200}), -1, 16},
      {"timeout at the deadline", outcome(F{9, 5'100}), -1, 12},
      {"timeout before the deadline", outcome(F{9, 5'099}), -1, -1},
      {"a failure past the deadline", outcome(F{2, 5'101}), -1, 12},
      {"a failure before the start", outcome(F{2, 99}), -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto completion = policy::build_execution_completion(entry_at(), target, c.outcome);
    // std::get throws when the variant holds another alternative, so a completion of the wrong
    // sort fails the test too.
    if (c.completed >= 0) {
      EXPECT_EQ(std::get<policy::ExecutionCompleted>(completion).verdict_kind, c.completed);
    } else if (c.ended >= 0) {
      EXPECT_EQ(std::get<policy::ExecutionEnded>(completion).code, c.ended);
    } else {
      EXPECT_TRUE(std::holds_alternative<policy::ExecutionRejected>(completion));
    }
  }

  auto stranger = outcome(V{1, 200, 300});
  stranger.second_id = 3;
  EXPECT_TRUE(std::holds_alternative<policy::ExecutionRejected>(
      policy::build_execution_completion(entry_at(), target, stranger)));
  // The verdict is inside the window, but the page counter has moved since the entry was built.
  // The execution ends with code 0 and is not completed.
  auto moved = target;
  moved.key.counters[1] += 1;
  EXPECT_EQ(std::get<policy::ExecutionEnded>(
                policy::build_execution_completion(entry_at(), moved, outcome(V{1, 200, 300})))
                .code,
            0);

  ExecuteCoordinator coordinator;
  ASSERT_TRUE(register_execution(coordinator, execution_request_for(approval, 1, 2), approval, 100));
  auto held = coordinator.entries.front();
  // The key is the same and only the start differs. The refusal must leave the entry in place,
  // because the next call completes it.
  auto stale = held;
  stale.started_at = 1;
  EXPECT_EQ(complete_execution(coordinator, target, stale, outcome(V{1, 200, 300})).error(), ExecuteCode::OtherIdentity);
  EXPECT_TRUE(std::holds_alternative<policy::ExecutionCompleted>(
      *complete_execution(coordinator, target, held, outcome(V{1, 200, 300}))));
  // Completion removed the entry, so the same outcome cannot be counted twice.
  EXPECT_EQ(complete_execution(coordinator, target, held, outcome(V{1, 200, 300})).error(), ExecuteCode::NoExecution);
}

}  // namespace
