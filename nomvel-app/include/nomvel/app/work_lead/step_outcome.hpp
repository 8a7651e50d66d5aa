#pragma once
// The text the model reads for one step the site hands ran: its state, what the person answered or decided on the
// way, and what the step gave (a search's results with source keys, a local step's outputs, a page task's records
// under their record keys, its result and outcome lines), each cut at its limit. Rendering never fails: what is missing is left out, and a step with
// nothing to say reads "Done" or "Failed".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
// An answered search: its answer cut to its bound, then its distinct sources, each with its source key.
std::string render_answered_search(WorkRunHandle& run, const seams::StoredSearch& search);
// "work: phase=page site=… task=… status=… wall_ms=… calls=… actions=… tokens=… records=… artifacts=… outcome=…".
std::string page_step_diagnostic_line(const seams::StepResult& result, std::string_view site);

inline constexpr std::size_t kPageRecordsShown = 32;

// A record's title with its note, link and photo lines; every address written joins the run's seen addresses.
std::string render_record_media_lines(WorkRunHandle& run, seams::PageRecordStore& records,
                                      const std::vector<seams::StoredPageMedia>& media,
                                      const seams::PageRecordEntry& record);
// One record group of a page: registered as the run's records, then written under the page's title and key.
std::string render_step_records(WorkRunHandle& run, seams::PageRecordStore& records, const seams::PageRecordGroup& group,
                                const std::vector<seams::StoredPageMedia>& media, std::string_view source_key,
                                std::string_view address);

// The outcome lines a page task's text ends with, as `outcome_lines_in_text` reads them.
class TextOutcomeLines final : public seams::StepOutcomeLines {
 public:
  std::vector<std::string> outcome_lines_in_text(std::string_view text) override;
};

StepOutcomeText render_step_outcome(WorkRunHandle& run, const seams::StepOutcomeState& state,
                                    const seams::StepResult& result, seams::StepOutcomeLines& lines,
                                    seams::PageRecordStore& records);

}  // namespace nomvel::app::work_lead
