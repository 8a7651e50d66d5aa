#pragma once
// A part's budget before a page with a goal: when too little is left, the person may top it up by the run's
// increments. The question is asked only when the run allows a top-up and the increments would change what the page
// needs; the raised limits take effect only once the Work store holds them.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "nomvel/app/work_agent_reads/page_reads.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/work/limits.hpp"

namespace nomvel::app::work_agent_reads {

// What a question that ended without an answer ends the reads with.
inline constexpr std::uint8_t kTopUpUnanswered = 3;

// The usage of a page's two attempts: the current one when there was no first, nothing without a current one; each
// side's operations count as at least one, and a sum that overflows is nothing.
std::optional<HandUsage> add_usage(const std::optional<HandUsage>& first, const std::optional<HandUsage>& current);

struct TopUpIncrements {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
};
// The limits plus the increments, each capped at its bound; seconds and workers unchanged.
core::work::runtime::WorkExecutionLimits topped_up_limits(const core::work::runtime::WorkExecutionLimits& limits,
                                                          const TopUpIncrements& increments);

// The run as the top-up reads and changes it; each call takes what lock it needs.
class BudgetTopUpRun {
 public:
  virtual ~BudgetTopUpRun() = default;
  // Whether the run allows a top-up, and by how much.
  virtual std::optional<TopUpIncrements> top_up_increments() = 0;
  // The person's question, asked and waited for (`work_lead::ask_person_and_wait`).
  virtual asio::awaitable<work_lead::PersonAnswer> ask(work_lead::RunQuestion question) = 0;
  // Stores the run's limits raised for the part, whose own raised limits are `limits`; the store's failure code.
  virtual asio::awaitable<std::optional<std::uint8_t>> commit_limits(
      core::work::runtime::WorkExecutionLimits limits) = 0;
  // Run event 21: whether the person kept the run going.
  virtual void top_up_event(bool granted) = 0;
};

// Raised: the page goes on (the part's limits replaced when they were raised). Spent: the page is dropped with the
// budget note, which the caller adds. Ended: the question ended the reads.
asio::awaitable<TopUpAnswer> ask_budget_top_up(PartHands& hands, BudgetTopUpRun& run);

}  // namespace nomvel::app::work_agent_reads
