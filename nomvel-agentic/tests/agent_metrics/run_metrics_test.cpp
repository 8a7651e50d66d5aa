/*
 * Checks the run's central accounting: model calls, page actions, navigations and the charge on a
 * context's budget. Tests open metrics from a manifest with a small budget for kA and a large one
 * for kB, apply settled records, and read the totals. Refusals are checked by comparing the whole
 * metrics object with a copy, so that a failed call may not leave part of its amounts behind.
 * Limits are reached with exact sums, which makes the default amounts in the helpers part of what
 * the tests depend on.
 */
#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "metrics_fixture.hpp"

namespace nomvel::agentic::agent_metrics {
namespace run_metrics_test {

using E = AccountingError;
namespace sv = agent_supervisor;

using metrics_fixture::kA;
using metrics_fixture::kB;
using metrics_fixture::key;
using metrics_fixture::kRun;
using metrics_fixture::supervisor;

// The grants are listed with kB first so that opening has something to sort. kB has far more
// tokens than the run allows, which lets tests reach run limits through it, while kA stops at
// 1'000 tokens.
MetricsManifest manifest() {
  MetricsManifest m{kRun, {}, 10'000, 10'000, 50};
  m.grants.push_back({kB, 5, 1'000'000, 1'000'000, 1'000, {}});
  m.grants.push_back({kA, 6, 1'000, 1'000, 100, {}});
  return m;
}

RunMetrics opened() {
  auto metrics = open_run_metrics(manifest(), supervisor());
  EXPECT_TRUE(metrics);
  return *metrics;
}

// By default a call uses 10 + 5 = 15 tokens and costs 3, measured from source 1. The limits chosen
// in the refusal rows are worked out from these amounts.
SettledModelCall call(std::uint64_t receipt, std::uint64_t input = 10, std::uint64_t output = 5,
                      const ContextKey& context = kA) {
  SettledModelCall c;
  c.run = kRun;
  c.receipt = receipt;
  c.context = context;
  c.source = 1;
  c.measured = true;
  c.input_tokens = input;
  c.output_tokens = output;
  c.cost = 3;
  return c;
}

// Different versions also get different schedule bytes, so each version counts as a schedule of
// its own.
PricingReference schedule(std::uint8_t version) {
  PricingReference p{1, 2, version, {}, {}};
  p.schedule.fill(version);
  return p;
}

template <class T>
E error_of(const std::expected<T, E>& result) {
  EXPECT_FALSE(result.has_value());
  // An unexpected success is turned into the accepted value, because reading error() from a result
  // that holds a value is undefined. The caller's comparison then fails with a readable
  // difference.
  return result ? static_cast<E>(kAccountingAccepted) : result.error();
}

TEST(RunMetrics, Opening) {
  EXPECT_EQ(opened().budgets.front().key, kA) << "budgets sorted by key";
  EXPECT_EQ(error_of(open_run_metrics(manifest(), supervisor({key(9), key(2, 0xE0), key(3, 0xE0)}))), E::Authority);
  auto started = supervisor();
  ASSERT_TRUE(sv::start_node_attempt(started, started.nodes.front().id, 1));
  EXPECT_EQ(error_of(open_run_metrics(manifest(), started)), E::StartState);
  MetricsManifest crowded = manifest();
  crowded.grants.resize(65);
  // Too many grants are reported as Invariant here, whereas the progress opening has a separate
  // Capacity error.
  EXPECT_EQ(error_of(open_run_metrics(crowded, supervisor())), E::Invariant);
}

TEST(RunMetrics, ModelCallRefusalsChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(RunMetrics&, SettledModelCall&)> setup;
    E expected;
  };
  // Every row starts after one accepted call on kA with 15 tokens and cost 3. For the context's
  // limit, the input is 1'000 - 15 - 4 = 981; with the output of 5 and the earlier 15 the sum is
  // 1'001, one past what kA may use.
  const Row rows[] = {
      {"a receipt counted before",
       [](auto&, auto& c) {
         // Context, tokens and cost all differ from the first call, so the repeated receipt alone
         // must cause the refusal.
         c = call(1, 1, 1, kB);
         c.cost = 0;
       },
       E::ReceiptReplay},
      {"another run", [](auto&, auto& c) { c.run[2] = key(9); }, E::Authority},
      {"a context without budget", [](auto&, auto& c) { c.context = key(9); }, E::Authority},
      {"basis 1 not from the reservation", [](auto&, auto& c) { c.basis = 1; }, E::Invariant},
      {"from the reservation at basis 0", [](auto&, auto& c) { c.source = 2; }, E::Invariant},
      {"measured without source 1", [](auto&, auto& c) { c.source = 0; }, E::Invariant},
      {"input below the cache amounts",
       [](auto&, auto& c) {
         // Each cache amount fits into the input of 10, but together they are 12. The check must
         // use their sum.
         c.cache_read_tokens = 6;
         c.cache_write_tokens = 6;
       },
       E::Invariant},
      {"output below reasoning", [](auto&, auto& c) { c.reasoning_tokens = 6; }, E::Invariant},
      {"one token past the context's limit", [](auto&, auto& c) { c.input_tokens = 1'000 - 15 - 4; }, E::Budget},
      {"the run's token limit",
       [](auto& m, auto& c) {
         // 15 + 15 = 30 exceeds 20. The second call goes to kB, which has used nothing yet, so the
         // limit has to be summed over the contexts of the run.
         m.run_token_limit = 20;
         c.context = kB;
       },
       E::Budget},
      {"the run's cost limit",
       [](auto& m, auto& c) {
         // The two calls cost 3 + 3 = 6, one above the limit, again split over two contexts.
         m.run_cost_limit = 5;
         c.context = kB;
       },
       E::Budget},
      {"the run's operation limit", [](auto& m, auto&) { m.run_operation_limit = 1; }, E::Budget},
      {"a known schedule of another identity",
       [](auto&, auto& c) {
         // The schedule is the one already recorded by the first call, but its model differs. A
         // known schedule may not return under another identity.
         c.pricing = schedule(1);
         c.pricing->model[0] = 1;
       },
       E::Invariant},
      {"a sum at its maximum",
       [](auto& m, auto& c) {
         // One reasoning token stays within the output of 5, so the call itself is valid and just
         // the running total overflows.
         m.reasoning_tokens = std::numeric_limits<std::uint64_t>::max();
         c.reasoning_tokens = 1;
       },
       E::Overflow},
  };
  for (const auto& row : rows) {
    RunMetrics metrics = opened();
    SettledModelCall first = call(1);
    first.pricing = schedule(1);
    ASSERT_TRUE(account_model_call(metrics, first)) << row.name;
    SettledModelCall next = call(2);
    row.setup(metrics, next);
    // Some rows change the metrics in their setup, so the copy has to be taken after it.
    const RunMetrics before = metrics;
    EXPECT_EQ(error_of(account_model_call(metrics, next)), row.expected) << row.name;
    EXPECT_EQ(metrics, before) << row.name;
  }
}

TEST(RunMetrics, ModelCallsCountedToTheLimitAndBySchedule) {
  RunMetrics metrics = opened();
  ASSERT_TRUE(account_model_call(metrics, call(1, 990, 10)));
  EXPECT_EQ(metrics.budgets.front().tokens_used, 1'000u) << "exactly at the limit is counted";
  const RunMetrics at_limit = metrics;
  // A single further token is refused, which shows that the limit is inclusive.
  EXPECT_EQ(error_of(account_model_call(metrics, call(2, 1, 0))), E::Budget);
  EXPECT_EQ(metrics, at_limit);

  RunMetrics priced = opened();
  // Eight different schedules fill the table. The small calls on kB keep the budgets from
  // interfering.
  for (std::uint8_t v = 1; v <= 8; ++v) {
    SettledModelCall c = call(v, 1, 1, kB);
    c.pricing = schedule(v);
    ASSERT_TRUE(account_model_call(priced, c)) << int(v);
  }
  SettledModelCall ninth = call(9, 1, 1, kB);
  ninth.pricing = schedule(9);
  EXPECT_EQ(error_of(account_model_call(priced, ninth)), E::PricingScheduleLimit);
  // The same receipt may be used again, because the refused call recorded nothing. Schedule 4 is
  // known already and needs no new entry, so its call is added to index 3.
  ninth.pricing = schedule(4);
  ASSERT_TRUE(account_model_call(priced, ninth));
  EXPECT_EQ(priced.pricing.size(), 8u);
  EXPECT_EQ(priced.pricing[3].calls, 2u);
  EXPECT_EQ(priced.calls, 9u);
  EXPECT_EQ(priced.model_receipts.size(), 9u);

  // Usage taken from the reservation adds no cache or reasoning amounts.
  SettledModelCall reserved = call(10, 4, 4, kB);
  reserved.basis = 1;
  reserved.source = 2;
  reserved.measured = false;
  // Nine reasoning tokens against an output of 4 would be refused in a measured call. Here the
  // amount is ignored, which the zero total below confirms.
  reserved.reasoning_tokens = 9;
  ASSERT_TRUE(account_model_call(priced, reserved));
  EXPECT_EQ(priced.reasoning_tokens, 0u);
  EXPECT_EQ(priced.calls_by_basis[1], 1u);
}

// Effect and attempt numbers both derive from the id, as with 1 and 1'001, so different ids never
// collide by accident.
PageActionReport action(std::uint64_t id, std::uint8_t kind, bool failed = false, std::uint8_t effect_class = 2) {
  return {kRun, id, 1'000 + id, kB, effect_class, kind, failed};
}

TEST(RunMetrics, PageActions) {
  RunMetrics metrics = opened();
  for (std::uint8_t kind = 0; kind <= 10; ++kind) {
    const auto before = metrics.action_counters;
    ASSERT_TRUE(account_page_action(metrics, action(kind + 1, kind)));
    // Kinds 0 and 1 go to counters 8 and 9, kinds 2 to 9 move down by two to 0 to 7, and kind 10
    // stays at 10.
    const std::size_t expected_counter = std::array<std::size_t, 11>{8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 10}[kind];
    EXPECT_EQ(metrics.action_counters[kKindCountersAt + expected_counter],
              before[kKindCountersAt + expected_counter] + 1)
        << int(kind);
  }
  // A failed action of kind 4 must reach counter 15, whereas the same kind raised counter 2 in the
  // loop when it had not failed.
  ASSERT_TRUE(account_page_action(metrics, action(50, 4, true, 5)));
  EXPECT_EQ(metrics.action_counters[kKindCountersAt + 15], 1u);
  // Each effect class has three counters. For class 5 the failed one is at 3 * 5 + 2 = 17, and for
  // class 2 the one for actions that did not fail is at 3 * 2 + 1 = 7.
  EXPECT_EQ(metrics.action_counters[kClassCountersAt + 3 * 5 + 2], 1u);
  EXPECT_EQ(metrics.action_counters[kActionsFailed], 1u);
  EXPECT_EQ(metrics.action_counters[kActionsNotFailed], 11u);
  EXPECT_EQ(metrics.action_counters[kClassCountersAt + 3 * 2 + 1], 11u);
  EXPECT_EQ(metrics.action_counters[kActionsAll], 12u);

  const RunMetrics before = metrics;
  PageActionReport same_effect = action(1, 0);
  // Either number alone makes a replay. This report pairs the known effect 1 with a new attempt,
  // and the next one pairs a new effect with the known attempt 1'001.
  same_effect.attempt_id = 9'999;
  EXPECT_EQ(error_of(account_page_action(metrics, same_effect)), E::ReceiptReplay);
  PageActionReport same_attempt = action(77, 0);
  same_attempt.attempt_id = 1'001;
  EXPECT_EQ(error_of(account_page_action(metrics, same_attempt)), E::ReceiptReplay);
  EXPECT_EQ(metrics, before);
}

// Each destination equals the origin of the next ordinal, so consecutive navigations form an
// unbroken chain.
NavigationSlot navigation(std::uint8_t ordinal, std::uint8_t result = kNavigationFinished) {
  NavigationSlot n{kRun, kA, ordinal, result, {}, {}};
  n.origin.fill(ordinal);
  n.destination.fill(ordinal + 1);
  return n;
}

TEST(RunMetrics, NavigationsFillTheirSlotsInOrder) {
  struct Row {
    const char* name;
    std::function<void(NavigationSlot& first, NavigationSlot& second)> change;
    E expected;
  };
  const Row rows[] = {
      {"in order", [](auto&, auto&) {}, static_cast<E>(kAccountingAccepted)},
      {"slot 0 not finished", [](auto& first, auto&) { first.result = 3; }, E::ReceiptReplay},
      {"another context", [](auto&, auto& second) { second.context = kB; }, E::ReceiptReplay},
      {"not from where slot 0 went", [](auto&, auto& second) { second.origin[0] ^= 1; }, E::ReceiptReplay},
  };
  for (const auto& row : rows) {
    RunMetrics metrics = opened();
    NavigationSlot first = navigation(0);
    NavigationSlot second = navigation(1);
    row.change(first, second);
    // The first navigation is accepted in all rows, even with result 3. What it leaves in slot 0
    // decides whether the second may follow.
    ASSERT_TRUE(account_navigation(metrics, first)) << row.name;
    const auto got = account_navigation(metrics, second);
    EXPECT_EQ(got ? static_cast<E>(kAccountingAccepted) : got.error(), row.expected) << row.name;
    EXPECT_EQ(navigation_count(metrics), got ? 2u : 1u) << row.name;
  }

  RunMetrics metrics = opened();
  // Ordinal 1 cannot go first, because slot 0 is still empty. The refusal leaves the metrics
  // usable for the full chain that follows.
  EXPECT_EQ(error_of(account_navigation(metrics, navigation(1))), E::ReceiptReplay);
  for (std::uint8_t n = 0; n < 16; ++n) ASSERT_TRUE(account_navigation(metrics, navigation(n))) << int(n);
  EXPECT_EQ(navigation_count(metrics), 16u);
  // Ordinals 0 to 15 fill the sixteen slots, so 16 has no slot even though it continues the chain.
  EXPECT_EQ(error_of(account_navigation(metrics, navigation(16))), E::ReceiptReplay);

  RunMetrics limited = opened();
  // Navigations count towards the run's operations, so the second one is refused although it
  // continues the chain correctly.
  limited.run_operation_limit = 1;
  ASSERT_TRUE(account_navigation(limited, navigation(0)));
  EXPECT_EQ(error_of(account_navigation(limited, navigation(1))), E::Budget);
}

TEST(RunMetrics, ChargingAContext) {
  ContextBudget budget{kA, 0, 0, 1, 1, 0, 10, 10, 2, {}};
  // The charge returns a new budget and leaves its argument as it was. That is why the result can
  // be charged again to reach the limit of 2, and the original can be reused below.
  const auto charged = charge_context_operation(budget);
  ASSERT_TRUE(charged);
  EXPECT_EQ(charged->operations, 2u);
  EXPECT_EQ(error_of(charge_context_operation(*charged)), E::Budget);
  // The context's own operations are still 1 of 2, so the limit would allow the charge. The
  // separate counter at its maximum is what stops it.
  budget.operations_counted = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(error_of(charge_context_operation(budget)), E::Overflow);
  EXPECT_EQ(error_of(find_context_budget(opened(), key(5))), E::Authority);
}

}  // namespace run_metrics_test
}  // namespace nomvel::agentic::agent_metrics
