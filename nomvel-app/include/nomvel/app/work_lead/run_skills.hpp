#pragma once
// The profile's skills in the form the lead run's tools hand them over; apart from the skills themselves so that the
// Settings side of skills never takes in the run's seams.

#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/seams/lead_tools.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app::work_lead {

// The profile's skills as the lead run takes them: with `narrow`, only those offered for the request (`kept` in any
// case); the lead loads a skill's body by its name.
std::vector<seams::LeadSkill> lead_run_skills(core::ids::ProfileId profile, std::string_view request, bool narrow,
                                              std::optional<std::string_view> kept = std::nullopt);

}  // namespace nomvel::app::work_lead
