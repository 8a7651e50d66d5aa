#pragma once
// What the durable page runtime hands back for one page task: the run's figures ending in the outcome kind, the Work
// records the page gave (one sheet of collected records, or findings objects), the sentence for the person and the
// Work lead, the first person hold, the settled usage and the run's stored state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"

namespace nomvel::work_composition::durable_runtime {

// The stored run states, and the two the outcome check may hand over besides, which the builder maps onto them.
namespace page_run_state {
inline constexpr std::uint8_t kComplete = 1;
inline constexpr std::uint8_t kIncomplete = 2;
inline constexpr std::uint8_t kCancelled = 3;
inline constexpr std::uint8_t kOutcomeUnknown = 4;
inline constexpr std::uint8_t kNoFindings = 5;
inline constexpr std::uint8_t kUnknownAtCheck = 7;
}  // namespace page_run_state

// Refused at the extraction stage.
inline constexpr std::uint8_t kRefusedExtraction = 4;

struct PageRunSummary {
  // Absent in every outcome this runtime builds.
  std::optional<std::uint64_t> value;
  std::uint32_t elapsed_ms = 0;
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint16_t decisions[2] = {0, 0};
  std::uint16_t other_calls = 0;
  std::uint16_t actions = 0;
  std::uint8_t fixed = 2;
  std::uint8_t effort = 0;
  std::uint8_t resume_mode = 3;
  std::uint8_t kind = outcome_kind::kNone;
  friend bool operator==(const PageRunSummary&, const PageRunSummary&) = default;
};

// The effort a model turn still in flight is counted at.
inline constexpr std::uint8_t kEffortInFlight = 2;
// The figures of a run `elapsed` after it started, its kind not derived yet.
PageRunSummary page_run_summary(const PageRunCounters& counters, std::chrono::milliseconds elapsed, bool model_turn);

// One Work object the page gave, with the identifier of the step source entry it came from.
struct PageWorkRecord {
  std::string source;
  std::variant<core::work::WorkComparisonMatrixData, core::work::WorkFindingsData> data;
  friend bool operator==(const PageWorkRecord&, const PageWorkRecord&) = default;
};

struct PagePersonHold {
  // The page's address when the hold began.
  std::optional<std::string> address;
  PageHoldKind kind = PageHoldKind::HumanTakeover;
  friend bool operator==(const PagePersonHold&, const PagePersonHold&) = default;
};

// A page redirect noted after the run; the builder never sets one.
struct PageRedirect {
  std::string target;
  friend bool operator==(const PageRedirect&, const PageRedirect&) = default;
};

struct PageRunOutcome {
  PageRunSummary summary;
  std::vector<PageWorkRecord> records;
  std::optional<std::string> text;
  std::optional<PageRedirect> redirect;
  std::optional<PagePersonHold> hold;
  // How the task's hand-over hold was resolved: 0 or 1; none when it has none or it was left open.
  std::optional<std::uint8_t> hold_resolution;
  WorkUsage usage;
  std::uint8_t resumed = 0;
  std::uint8_t state = page_run_state::kIncomplete;
  friend bool operator==(const PageRunOutcome&, const PageRunOutcome&) = default;
};

inline constexpr std::string_view kNoFindingsSentence = "The page produced no source-backed findings for this request";

// Writes the outcome kind into `summary` and packs the outcome. Without records (none, or an empty list) a run
// expecting findings becomes incomplete with the no-findings sentence unless it has its own, an unknown one is stored
// as unknown, and any other state is refused at extraction and stored incomplete, whatever its hold; a complete run
// carries no sentence.
PageRunOutcome build_page_outcome(std::uint8_t state, std::optional<std::vector<PageWorkRecord>> records,
                                  const WorkUsage& usage, std::optional<PagePersonHold> hold,
                                  std::optional<std::string> text, PageRunSummary& summary, bool resumed);

}  // namespace nomvel::work_composition::durable_runtime
