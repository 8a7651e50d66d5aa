#pragma once
// Pages on hosted job-board services show their listings only after they load. A plain read of such a page gathers
// the open positions by default, and every page task on one is told to wait for the listings before it extracts.

#include <array>
#include <string_view>

#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_agent_reads {

// The hosted job-board services recognised, with any subdomain of each.
inline constexpr std::array<std::string_view, 6> kJobBoardHosts = {
    "boards.greenhouse.io",     "jobs.lever.co",     "jobs.ashbyhq.com", "apply.workable.com",
    "jobs.smartrecruiters.com", "myworkdayjobs.com",
};

inline constexpr std::string_view kJobBoardInstruction =
    "This page is a job board whose listings appear after it loads: wait until its list of open positions is shown, "
    "scrolling once if it is not, before extracting, then return one record per listed position with its title as "
    "the name, its location and its link.";
inline constexpr std::string_view kJobBoardCollectionTitle = "Open positions";
inline constexpr std::uint8_t kJobBoardMaxItems = 32;

// An https address whose host is a listed job-board host or a subdomain of one.
bool is_job_board_url(std::string_view address);
// "Open positions": each position's location and link, copied as shown, neither required.
core::work::collection::WorkBrowseCollection job_board_collection();
// A plain read of a job board (an address, no collection and no goal) gathers the open positions instead of its text;
// every other step stays as it is.
core::work::runtime::step_kind::Read apply_job_board_default(core::work::runtime::step_kind::Read step);

}  // namespace nomvel::app::work_agent_reads
