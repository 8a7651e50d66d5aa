/*
 * Keeps a run's budget going: it adds up usage, works out raised limits and asks the person before
 * applying them. Limits change in `hands` only after a yes and a successful commit.
 */
#include "nomvel/app/work_agent_reads/budget_top_up.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "nomvel/app/work_lead/keep_going.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_agent_reads {

namespace rt = core::work::runtime;

// With no earlier usage, the current value is returned as it is, even when empty. An unknown
// current value or a total beyond 32 bits makes the result unknown rather than too small.
std::optional<HandUsage> add_usage(const std::optional<HandUsage>& first, const std::optional<HandUsage>& current) {
  if (!first) return current;
  if (!current) return std::nullopt;
  const auto sum = [](std::uint64_t a, std::uint64_t b) -> std::optional<std::uint32_t> {
    const std::uint64_t total = a + b;
    if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(total);
  };
  const auto tokens = sum(first->tokens, current->tokens);
  const auto cost = sum(first->cost_micro_usd, current->cost_micro_usd);
  // Each side counts as at least one operation, so 0 and 3 add up to 4.
  const auto operations =
      sum(std::max<std::uint32_t>(first->operations, 1), std::max<std::uint32_t>(current->operations, 1));
  if (!tokens || !cost || !operations) return std::nullopt;
  return HandUsage{*tokens, *cost, *operations, first->may_have_been_charged || current->may_have_been_charged};
}

rt::WorkExecutionLimits topped_up_limits(const rt::WorkExecutionLimits& limits, const TopUpIncrements& increments) {
  const auto raise = [](std::uint32_t value, std::uint32_t by, std::uint32_t cap) {
    // Adding in 64 bits keeps the cap effective: 4294967000 plus 1000 would wrap to 704 in 32 bits
    // and slip under it.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{value} + by, cap));
  };
  rt::WorkExecutionLimits raised = limits;
  raised.model_tokens = raise(limits.model_tokens, increments.tokens, rt::kMaxModelTokens);
  raised.cost_micro_usd = raise(limits.cost_micro_usd, increments.cost_micro_usd, rt::kMaxCostMicroUsd);
  raised.operations = raise(limits.operations, increments.operations, rt::kMaxOperations);
  return raised;
}

// `Raised` tells the caller it can go on, `Spent` that the budget stays as it is, and `Ended`
// carries a code. Both arguments are references held across suspensions, so they must outlive the
// coroutine.
asio::awaitable<TopUpAnswer> ask_budget_top_up(PartHands& hands, BudgetTopUpRun& run) {
  const auto remaining = work_lead::remaining_hand_budget(hands);
  // Enough is left for another page, so nobody is asked and the limits stay unchanged. An unknown
  // remainder falls through to the question.
  if (remaining && remaining->operations >= kGoalPageMinOperations &&
      remaining->cost_micro_usd >= kGoalPageMinCostMicroUsd) {
    co_return TopUpAnswer{TopUpAnswer::Kind::Raised, {}};
  }
  const std::optional<TopUpIncrements> increments = run.top_up_increments();
  if (!increments) co_return TopUpAnswer{TopUpAnswer::Kind::Spent, {}};
  const rt::WorkExecutionLimits raised = topped_up_limits(hands.limits, *increments);
  // With cost and operations both at their caps, a yes would gain nothing, so the question is
  // skipped. Room in the token limit alone doesn't count.
  if (raised.cost_micro_usd == hands.limits.cost_micro_usd && raised.operations == hands.limits.operations) {
    co_return TopUpAnswer{TopUpAnswer::Kind::Spent, {}};
  }
  const work_lead::PersonAnswer answer = co_await run.ask(
      work_lead::RunQuestion{work_lead::used_cost_question(hands.usage.cost_micro_usd),
                             {std::string(work_lead::kKeepGoingChoice), std::string(work_lead::kStopChoice)},
                             rt::WorkAskPurposeV1::Budget});
  switch (answer.kind) {
    case work_lead::PersonAnswerKind::NotAsked:
      co_return TopUpAnswer{TopUpAnswer::Kind::Ended, {true, answer.code}};
    case work_lead::PersonAnswerKind::Unanswered:
      co_return TopUpAnswer{TopUpAnswer::Kind::Ended, {false, kTopUpUnanswered}};
    case work_lead::PersonAnswerKind::Answered:
      break;
  }
  const bool keep_going = work_lead::is_keep_going(core::utf8::trim_white_space(answer.text));
  // Reported for yes and no alike, and before the commit, so a yes is reported even if the commit
  // then fails.
  run.top_up_event(keep_going);
  if (!keep_going) co_return TopUpAnswer{TopUpAnswer::Kind::Spent, {}};
  if (const auto failed = co_await run.commit_limits(raised)) {
    co_return TopUpAnswer{TopUpAnswer::Kind::Ended, {true, *failed}};
  }
  // Kept after the commit so that a failure leaves the old limits in force.
  hands.limits = raised;
  co_return TopUpAnswer{TopUpAnswer::Kind::Raised, {}};
}

}  // namespace nomvel::app::work_agent_reads
