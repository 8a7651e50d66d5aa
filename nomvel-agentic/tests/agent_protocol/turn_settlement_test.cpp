/*
 * Puts prepared calls through settlement and abandonment against a recording ledger and checks
 * which commit, which are refused with a fault and which come back unsettled. One builder makes a
 * call whose numbers agree with each other; the tests then spoil a value of the call or an answer
 * of the ledger, so a changed result points to that value. The calls are moved into the functions
 * under test, so what must be watched afterwards is captured first. The last two tests cover the
 * view of a turn's context and the record of a pending call.
 */
#include "nomvel/agentic/agent_protocol/turn_settlement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider_transport/fake_agent_protocol.hpp"
#include "agent_protocol/turn_request_fixtures.hpp"

namespace turn_settlement_test {

using namespace nomvel::agentic::agent_protocol;
namespace transport = nomvel::agentic::provider_transport;

using SettlingLedger = fake_agent_protocol::RecordingLedger;

// The reservation 17, the step counter 11 and the 120 output tokens are looked for again after
// settling. The estimate of 900 stands both in the admission and in the turn; changing one of them
// alone makes the disagreement that a later test expects to stay unsettled.
PreparedCall prepared_call(std::uint8_t variant, std::uint8_t call_phase = 0) {
  PreparedCall call;
  call.variant = variant;
  call.call_phase = call_phase;
  call.turn.admission = {.turn = {.run_id = 1, .context_id = 2, .decision_index = 3, .grant_id = 4},
                         .reservation = 17,
                         .estimated_tokens = 900};
  call.turn.estimate = {.owner_text = "owner", .count = 900};
  call.turn.observation = {.owner_text = "owner", .count = 300};
  call.turn.body = std::string(2'000, 'b');
  call.turn.route = turn_request_fixtures::responses_route();
  call.turn.state.conversation.observation = std::string(5'000, 'o');
  call.turn.state.page_position.step_counter = 11;
  call.usage = {.input_tokens = 870, .output_tokens = 120};
  return call;
}

TEST(TurnSettlement, EachVariantCommitsUnderItsKindAndMovesToItsPhase) {
  struct Case {
    std::uint8_t variant;
    std::uint8_t call_phase;
    std::uint8_t kind;
    std::uint8_t phase;
  };
  // Read a row as variant, call phase, ledger kind, resulting phase. Variant 2 appears twice
  // because its result follows the call phase: 6 gives 6 and 2 gives 2, both under kind 5. The
  // others are given call phase 0 and still reach their own phase.
  const std::vector<Case> cases{{0, 0, 0, 2}, {1, 0, 1, 3}, {2, 6, 5, 6}, {2, 2, 5, 2},
                                {3, 0, 2, 5}, {4, 0, 3, 6}, {5, 0, 4, 7}};
  for (const Case& c : cases) {
    // The ledger is new for each case, since the check below compares the whole list of settled
    // kinds with a single entry.
    SettlingLedger ledger;
    const auto settled = settle_prepared_turn(prepared_call(c.variant, c.call_phase), ledger);
    ASSERT_TRUE(settled) << int(c.variant);
    EXPECT_EQ(ledger.settled_kinds, std::vector<std::uint8_t>{c.kind});
    EXPECT_EQ(settled->phase, c.phase);
    EXPECT_EQ(settled->settlement, kCallSettled);
    EXPECT_EQ(settled->entry.kind, c.kind);
    EXPECT_EQ(settled->entry.admission.reservation, 17u);
    EXPECT_EQ(settled->state.page_position.step_counter, 11u);
    EXPECT_EQ(settled->usage.output_tokens, 120u);
    EXPECT_EQ(prepared_call_ledger_kind(c.variant), c.kind);
  }
  // Variant 6 is the first past the table. It has no ledger kind, and settling it fails before the
  // ledger records anything.
  EXPECT_EQ(prepared_call_ledger_kind(6), std::nullopt);
  SettlingLedger ledger;
  EXPECT_EQ(settle_prepared_turn(prepared_call(6), ledger).error(), (TurnFault{5, 0}));
  EXPECT_TRUE(ledger.settled_kinds.empty());
}

TEST(TurnSettlement, RefusalsAndDisagreementsNeverHalfSettle) {
  for (const std::uint8_t refusal : {transport::kAdmissionUnknown, transport::kAdmissionMismatch}) {
    SettlingLedger ledger;
    // The ledger's refusal code comes back unchanged as the second number of the fault, beside 6.
    ledger.settle_refusal = refusal;
    EXPECT_EQ(settle_prepared_turn(prepared_call(0), ledger).error(), (TurnFault{6, refusal}));
  }
  {
    // This ledger is not told to refuse: the pending status of the call itself leads to the fault.
    SettlingLedger ledger;
    PreparedCall pending = prepared_call(3);
    pending.status = kCallStatusPending;
    EXPECT_EQ(settle_prepared_turn(std::move(pending), ledger).error(), (TurnFault{6, 40}));
  }
  struct Case {
    std::string name;
    PreparedCall call;
    std::optional<std::uint64_t> committed_reservation;
  };
  std::vector<Case> cases;
  cases.push_back({"another reservation committed", prepared_call(0), 18});
  PreparedCall estimate = prepared_call(1);
  estimate.turn.estimate.count = 901;
  cases.push_back({"estimate differs from the admission", std::move(estimate), std::nullopt});
  // Variant 2 carries its phase in the call. The test above settles it with 6 and 2; 4 is not
  // accepted.
  cases.push_back({"call record phase unknown", prepared_call(2, 4), std::nullopt});
  for (Case& c : cases) {
    SettlingLedger ledger;
    ledger.committed_reservation = c.committed_reservation;
    const auto settled = settle_prepared_turn(std::move(c.call), ledger);
    // A disagreement is a value and not an error, so a caller that tests only for success would
    // miss it. The settlement field tells the two apart, and the entry stays at its defaults.
    ASSERT_TRUE(settled) << c.name;
    EXPECT_EQ(settled->settlement, kCallUnsettled) << c.name;
    EXPECT_EQ(settled->entry, SettledAdmission{}) << c.name;
  }
}

TEST(TurnSettlement, AbandoningReleasesAndDropsWhatTheCallOwned) {
  struct Case {
    std::uint8_t answer;
    bool quiet;
    AbandonOutcome outcome;
    std::optional<TurnFault> fault;
  };
  // The quiet form changes the outcome of a release only. The last row is quiet and is still
  // Refused, with its fault.
  const std::vector<Case> cases{
      {transport::kAdmissionReleased, false, AbandonOutcome::Released, std::nullopt},
      {transport::kAdmissionReleased, true, AbandonOutcome::Quiet, std::nullopt},
      {transport::kAdmissionUnknown, false, AbandonOutcome::Refused, TurnFault{6, 19}},
      {transport::kAdmissionMismatch, true, AbandonOutcome::Refused, TurnFault{6, 35}},
  };
  for (const Case& c : cases) {
    SettlingLedger ledger;
    ledger.release_answer = c.answer;
    PreparedCall call = prepared_call(0);
    // The weak pointer is taken before the call is moved away, and it does not keep the offer
    // alive, so it can show that abandoning dropped it.
    const std::weak_ptr<const ModelOffer> offer = call.turn.route.offer;
    const std::shared_ptr<const std::string> objective = std::make_shared<const std::string>("goal");
    call.turn.state.conversation.objective = objective;
    const std::weak_ptr<const std::string> objective_seen = objective;
    const AbandonedCall abandoned = c.quiet ? abandon_prepared_turn_quietly(std::move(call), ledger)
                                            : abandon_prepared_turn(std::move(call), ledger);
    EXPECT_EQ(abandoned.outcome, c.outcome);
    EXPECT_EQ(abandoned.fault, c.fault);
    // The ledger is asked exactly once, also in the rows where it refuses.
    ASSERT_EQ(ledger.released_admissions.size(), 1u);
    EXPECT_EQ(ledger.released_admissions[0].reservation, 17u);
    // Only the test still holds the objective; the route's offer was the call's alone.
    EXPECT_EQ(objective.use_count(), 1);
    EXPECT_TRUE(offer.expired());
  }
}

TEST(TurnSettlement, ContextViewFollowsItsTruthTable) {
  // Rows are B, columns A, both 0-5; 1 admits.
  constexpr int kAdmits[6][6] = {
      {1, 1, 0, 0, 1, 0},  // B = 0
      {1, 1, 0, 1, 1, 1},  // B = 1
      {0, 0, 0, 0, 1, 0},  // B = 2
      {0, 0, 0, 0, 1, 0},  // B = 3
      {1, 1, 0, 0, 0, 0},  // B = 4
      {1, 1, 0, 1, 1, 1},  // B = 5
  };
  TurnContextState state{.context_id = 77, .decision_index = 5, .call_count = 2};
  // Bytes 0 and 47 are marked so that a view which cut the reference short or shifted it would
  // compare unequal.
  state.call_reference[0] = 0xAB;
  state.call_reference[47] = 0xCD;
  for (std::uint8_t b = 0; b < 6; ++b) {
    for (std::uint8_t a = 0; a < 6; ++a) {
      state.a = a;
      state.b = b;
      const auto view = turn_context_view(state);
      // The row is b and the column is a. The table is not symmetric: b = 1 with a = 3 admits,
      // while b = 3 with a = 1 does not, so swapping the indexes would break the test.
      ASSERT_EQ(view.has_value(), kAdmits[b][a] == 1) << "A=" << int(a) << " B=" << int(b);
      if (view) {
        EXPECT_EQ(*view, (TurnContextView{.context_id = 77, .decision_index = 5, .call_count = 2,
                                          .call_reference = state.call_reference}));
      } else {
        EXPECT_EQ(view.error(), kTurnContextRefused);
      }
    }
  }
}

TEST(TurnSettlement, APendingCallKeepsTheRequestAndDropsTheObservation) {
  PreparedBoundedRequest prepared;
  prepared.state.page_position.step_counter = 4;
  prepared.request.body = "{\"model\":\"m\"}";
  prepared.request.route = turn_request_fixtures::responses_route();
  prepared.admission.reservation = 9;
  prepared.observation = std::string(40'000, 'o');
  const PendingCallRecord record = record_pending_call(std::move(prepared));
  // Neither number is set on the prepared request above; recording the call supplies them.
  EXPECT_EQ(record.status, 5);
  EXPECT_EQ(record.phase, 3);
  EXPECT_EQ(record.state.page_position.step_counter, 4u);
  EXPECT_EQ(record.body, "{\"model\":\"m\"}");
  EXPECT_EQ(record.admission.reservation, 9u);
}

}  // namespace turn_settlement_test
