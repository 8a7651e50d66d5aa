/*
 * Names a page run phase by its numeric value, so the table must keep the enumerators' order; a
 * value past its end reads as "Uncertain".
 */
#include "nomvel/work_composition/seams/page_run_record.hpp"

#include <array>

namespace nomvel::work_composition::seams {

std::string_view page_run_phase_name(PageRunPhase phase) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "Attaching", "Constructing", "Loading", "NeedsReview", "Reviewing", "Ready",     "Acquiring",
      "Admitting", "Starting",     "Running", "Closing",     "Terminal",  "Uncertain", "Refused"};
  const auto index = static_cast<std::size_t>(phase);
  return index < kNames.size() ? kNames[index] : std::string_view("Uncertain");
}

}  // namespace nomvel::work_composition::seams
