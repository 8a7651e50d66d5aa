#pragma once
// The text the model reads for one step the site hands ran: its state, what the person answered or decided on the
// way, and what the step gave (a search's results with source keys, a local step's outputs, a page task's result
// and outcome lines), each cut at its limit. Rendering never fails: what is missing is left out, and a step with
// nothing to say reads "Done" or "Failed".

#include <cstddef>
#include <string>
#include <string_view>

#include "nomvel/app/work_lead/seams/step_results.hpp"

namespace nomvel::app::work_lead {

class WorkRunHandle;

inline constexpr std::size_t kSearchResultsShown = 8;
inline constexpr std::size_t kSearchSourcesShown = 8;
inline constexpr std::size_t kSearchAnswerChars = 2'400;
inline constexpr std::size_t kSearchResultTitleBytes = 120;
inline constexpr std::size_t kSearchSnippetBytes = 300;
inline constexpr std::size_t kSearchSourceTitleBytes = 90;
inline constexpr std::size_t kLocalOutputBytes = 6'144;
inline constexpr std::uint8_t kNoMeasuresOutcome = 20;

struct StepOutcomeText {
  std::string text;
  bool failed = false;
  friend bool operator==(const StepOutcomeText&, const StepOutcomeText&) = default;
};

// A results-page search: the engine's order, each result with its source key.
std::string render_search_results(WorkRunHandle& run, const seams::StoredSearch& search);
// "work: phase=page site=… task=… status=… wall_ms=… calls=… actions=… tokens=… records=… artifacts=… outcome=…".
std::string page_step_diagnostic_line(const seams::StepResult& result, std::string_view site);

// Page tasks' record groups are not rendered here yet: their registration as native records belongs to the run's
// record store, which the page reads bring.
StepOutcomeText render_step_outcome(WorkRunHandle& run, const seams::StepOutcomeState& state,
                                    const seams::StepResult& result, seams::StepOutcomeLines& lines);

}  // namespace nomvel::app::work_lead
