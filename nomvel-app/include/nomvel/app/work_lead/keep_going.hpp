#pragma once
// The question a run puts to the person when its budget runs low, shared by the lead's turns and a part's page reads.

#include <cstdint>
#include <string>
#include <string_view>

namespace nomvel::app::work_lead {

inline constexpr std::string_view kKeepGoingChoice = "Keep going";
inline constexpr std::string_view kStopChoice = "Stop";

// "Used $0.42. Keep going?"
std::string used_cost_question(std::uint32_t cost_used);
// The answer is "Keep going", ignoring the case of ASCII letters.
bool is_keep_going(std::string_view answer);

}  // namespace nomvel::app::work_lead
