// Settling a discovery call from its reported usage on a real run ledger: the ticket must verify (no fall-back
// otherwise), every other mismatch of route, schedule, window or cache counters falls back to the reservation with
// the ledger untouched, and a covered report is applied as measured by the provider.

#include "nomvel/agentic/agent_manifest_discovery/settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"

namespace nomvel::agentic::agent_manifest_discovery {
namespace settlement_test {

using namespace ledger_fixture;
using agent_policy::PolicyRefusal;
// Given both when the call is admitted and when its sources are taken, so the two steps speak of
// the same payload.
const agent_policy::PolicyDigest kPayload{0x5D};

// A schedule of the default tier over two sorted model names and 10 to 1,000 input tokens, at one price unit per
// million tokens so that a small call stays within its reservation.
DiscoveryRoute route(std::string owner = "reported:m-1") {
  // The owner is part of the schedule, so another owner gives a route that no longer equals the
  // admitted one; the changed-route case relies on that. The names are handed over out of order.
  auto schedule = agent_protocol::pricing_schedule_identity(agent_protocol::WireFamily::Responses, "m-1",
                                                            {"m-2", "m-1"}, agent_protocol::ServiceTier::Default, 0,
                                                            std::move(owner), {0, 10, 1'000}, {1, 1, 1, 1});
  return {*schedule, false};
}

// The ticket in the call was issued by this very ledger, so the two have to be used together.
struct Admitted {
  agent_policy::RunBudgetLedger ledger;
  PendingDiscoveryCall call;
};
// Admits one call with a reservation of 200 input tokens, 100 output tokens and a cost of 5, then
// takes its sources, the step that makes the ticket verifiable. Without that step the call is
// admitted but cannot be settled.
Admitted admitted(bool take_sources = true) {
  Admitted a{open_ledger(), {}};
  const agent_policy::ModelCallRequest request{.observation = page_identity(),
                                               .context_id = kFirstContext,
                                               .sequence = 1,
                                               .now_ms = 1'500'000,
                                               .observed_at_ms = 1'490'000,
                                               .reserved_cost = 5,
                                               .reserved_output = 100};
  a.call.ticket = *agent_policy::admit_model_call(a.ledger, request, page_identity(), agent_policy::kExtractionCall,
                                                  kPayload, {record({1})}, 200);
  if (take_sources) {
    EXPECT_TRUE(agent_policy::take_call_sources(a.ledger, a.call.ticket, agent_policy::kExtractionCall, kPayload));
  }
  a.call.route = route();
  // A report that fits: 150 and 60 tokens lie within the reserved 200 and 100, the cache counters
  // add up to 50 of the 150 input tokens, and the model is one of the two listed. The spoiling
  // cases each break one of these facts or another match with the route.
  a.call.usage = {
      .input_tokens = 150, .output_tokens = 60, .cache_read_tokens = 20, .cache_write_tokens = 30, .model = "m-2"};
  a.call.value = 3;
  return a;
}

TEST(DiscoverySettlement, AnUnverifiedTicketIsRefusedWithItsAnswerAndNoFallBack) {
  auto [ledger, call] = admitted(/*take_sources=*/false);
  const auto before = ledger;
  // The call's own route is passed as the current one, so the ticket is the only thing that can be
  // wrong.
  const auto settled = settle_reported_usage(call, ledger, call.route);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, SettlementRefusalKind::ticket);
  EXPECT_EQ(settled.error().answer, PolicyRefusal::BudgetAdmissionMismatch);
  // The refusal hands the call back, so the caller still holds its ticket.
  EXPECT_EQ(settled.error().call.ticket, call.ticket);
  EXPECT_EQ(ledger, before);
}

TEST(DiscoverySettlement, AReportTheScheduleDoesNotCoverFallsBackToTheReservation) {
  struct Case {
    const char* what;
    // Gets the call and the current route, because a mismatch can come from the report or from a
    // route that changed after admission.
    void (*spoil)(PendingDiscoveryCall&, DiscoveryRoute& now);
  };
  // Limits are missed by one where there is a number: 9 and 1,001 tokens around the window of 10
  // to 1,000, and 151 cache reads against 150 input tokens. In the last case 20 reads and 131
  // writes would each fit alone, but together make 151.
  const std::vector<Case> cases = {
      {"a changed route", [](PendingDiscoveryCall&, DiscoveryRoute& now) { now = route("reported:m-9"); }},
      {"another leading flag", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.leading = true; }},
      {"a tier the schedule does not cover", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.tier = 1; }},
      {"an unknown tier", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.tier = 3; }},
      {"global with default", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.global = true; }},
      {"a model outside the list", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.model = "m-3"; }},
      {"input below the window", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.input_tokens = 9; }},
      {"input above the window", [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.input_tokens = 1'001; }},
      {"cache reads above the input",
       [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.cache_read_tokens = 151; }},
      {"cache counters together above the input",
       [](PendingDiscoveryCall& c, DiscoveryRoute&) { c.usage.cache_write_tokens = 131; }},
  };
  for (const Case& c : cases) {
    auto [ledger, call] = admitted();
    DiscoveryRoute now = call.route;
    c.spoil(call, now);
    // Taken after the spoiling and compared before the reservation is settled, since that later
    // step works on the same ledger.
    const auto before = ledger;
    const auto settled = settle_reported_usage(call, ledger, now);
    ASSERT_FALSE(settled) << c.what;
    EXPECT_EQ(settled.error().kind, SettlementRefusalKind::fall_back) << c.what;
    EXPECT_EQ(ledger, before) << c.what;
    // Settles the call returned in the refusal. The result carries the reserved 200, 100 and 5 and
    // not the reported counts, and its source says so.
    const auto reserved = settle_at_reservation(settled.error().call, ledger);
    ASSERT_TRUE(reserved) << c.what;
    EXPECT_EQ(reserved->usage,
              (agent_policy::ModelCallUsage{
                  .input_tokens = 200, .output_tokens = 100, .cost = 5, .source = agent_policy::kReservedUsage}))
        << c.what;
  }
}

TEST(DiscoverySettlement, ACoveredReportIsAppliedAsMeasuredWithTheProviderDetails) {
  // With 10 input tokens the 4 cache reads and 6 cache writes set below use up the whole input, so
  // their sum may equal it.
  for (const std::uint64_t input : {10u, 150u}) {  // the window's lower bound is inclusive
    auto [ledger, call] = admitted();
    call.usage.input_tokens = input;
    call.usage.cache_read_tokens = 4;
    call.usage.cache_write_tokens = 6;
    // A newly built route equals the admitted one by value, so it need not be the same object.
    const auto settled = settle_reported_usage(call, ledger, route());
    ASSERT_TRUE(settled) << input;
    // 70 or 210 tokens at one unit per million are far below one unit, and the cost is still 1, so
    // a small call is rounded up and not counted as free.
    EXPECT_EQ(settled->usage, (agent_policy::ModelCallUsage{.input_tokens = input,
                                                            .output_tokens = 60,
                                                            .cost = 1,
                                                            .details = agent_policy::ProviderUsageDetails{4, 6, 0},
                                                            .source = agent_policy::kMeasuredUsage}));
    EXPECT_EQ(settled->admission, call.ticket);
    // Settling removes the call from the pending ones and books the reported tokens, 70 or 210, in
    // place of the reservation.
    EXPECT_TRUE(ledger.pending_calls.empty());
    EXPECT_EQ(ledger.tokens_used, input + 60);
  }
}

}  // namespace settlement_test
}  // namespace nomvel::agentic::agent_manifest_discovery
