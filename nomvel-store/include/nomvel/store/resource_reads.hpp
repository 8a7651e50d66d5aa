#pragma once
// The one entry of a profile's resource calls: the call is checked, the profile's database reached, and the reading
// calls served here (a record, a page of resources of one kind, a page of tasks in one of six views with counts and
// lists, the overview of counts and lists); writes go to the requests with receipts. Listings filter and order by
// the columns derived at write time, with keyset cursors (pinned flag and id for resources, eight ordering values
// for tasks) and one row read past the page to know whether another follows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/resource_requests.hpp"

namespace nomvel::store {

class HubProfileAccess;

inline constexpr std::string_view kResourceSummaryColumns =
    "id,revision,title,pinned,updated_at,completed,due_date,status,assignee,origin,context_url,context_title,"
    "sort_key,work,due_time";

// Refusals and failures are `Error` answers: an invalid call `Invalid`; an unregistered profile, an unusable
// database or a failure while reading `Unavailable`; a failure while writing `OutcomeUnknown`.
core::resources::ResourceResponse handle_resource_call(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                       const core::resources::ResourceCall& call,
                                                       const ResourceRequestContext& context);

// The live task lists' ids by title (ASCII letters without regard to case), then id.
StoreResult<std::vector<std::string>> list_live_task_list_ids(Connection& connection);
// The task counts of the day `today` (a date text).
StoreResult<core::resources::TaskCounts> count_tasks_by_view(Connection& connection, std::string_view today);
// A row of `kResourceSummaryColumns`, from column 0.
StoreResult<core::resources::ResourceSummary> read_resource_summary_row(const Row& row);

}  // namespace nomvel::store
