/*
 * Builds the final outcome of a page run from its counters, state, records and hold. The summary
 * of figures is made first; build_page_outcome then writes the outcome kind into that same summary
 * and copies it into the result.
 */
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"

#include <algorithm>
#include <limits>

namespace nomvel::work_composition::durable_runtime {

PageRunSummary page_run_summary(const PageRunCounters& counters, std::chrono::milliseconds elapsed, bool model_turn) {
  constexpr auto kMaxElapsed = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMaxCalls = std::numeric_limits<std::uint16_t>::max();
  // A negative duration counts as 0; without this, the unsigned conversion below would turn it
  // into the maximum.
  const auto elapsed_ms = std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0);
  const unsigned decided = std::min<unsigned>(unsigned{counters.decisions[0]} + counters.decisions[1], kMaxCalls);
  PageRunSummary summary;
  summary.elapsed_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms, kMaxElapsed));
  summary.model_tokens = counters.model_tokens;
  summary.cost_micro_usd = counters.cost_micro_usd;
  summary.decisions[0] = counters.decisions[0];
  summary.decisions[1] = counters.decisions[1];
  // Calls not explained by decisions: 10 calls with 3 and 4 decisions leave 3. If more decisions
  // than calls were counted, the result is 0 and does not wrap.
  summary.other_calls = counters.calls > decided ? static_cast<std::uint16_t>(counters.calls - decided) : 0;
  summary.actions = counters.actions;
  summary.effort = model_turn ? kEffortInFlight : counters.highest_effort;
  summary.resume_mode = counters.resume_mode;
  return summary;
}

// Missing and empty records are treated alike. Without records, only the no-findings and
// unknown-at-check states avoid being reported as a refused extraction, and none of these cases
// keeps its incoming state unless it was already Incomplete.
PageRunOutcome build_page_outcome(std::uint8_t state, std::optional<std::vector<PageWorkRecord>> records,
                                  const WorkUsage& usage, std::optional<PagePersonHold> hold,
                                  std::optional<std::string> text, PageRunSummary& summary, bool resumed) {
  namespace st = page_run_state;
  const bool no_records = !records || records->empty();
  if (!records) records.emplace();
  bool derive = true;
  if (no_records && state == st::kNoFindings && !text) {
    text = std::string(kNoFindingsSentence);
    state = st::kIncomplete;
  } else if (no_records && state != st::kNoFindings && state != st::kUnknownAtCheck) {
    summary.kind = kRefusedExtraction;
    state = st::kIncomplete;
    derive = false;
  } else if (no_records) {
    state = state == st::kUnknownAtCheck ? st::kOutcomeUnknown : st::kIncomplete;
  }
  if (derive) {
    // Uses the state as rewritten above, so the kind and the stored state agree.
    summary.kind = outcome_kind_for(state, hold ? std::optional(hold->kind) : std::nullopt);
    if (state == st::kComplete) text.reset();
  }
  return PageRunOutcome{.summary = summary,
                        .records = std::move(*records),
                        .text = std::move(text),
                        .redirect = std::nullopt,
                        .hold = std::move(hold),
                        .hold_resolution = std::nullopt,
                        .usage = usage,
                        .resumed = static_cast<std::uint8_t>(resumed ? 1 : 0),
                        .state = state};
}

}  // namespace nomvel::work_composition::durable_runtime
