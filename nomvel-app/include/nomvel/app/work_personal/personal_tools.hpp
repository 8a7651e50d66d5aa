#pragma once
// The personal tools as the lead's model is offered them: the person's memory, history, notes, tasks, day sources and
// open tabs. The descriptions and schemas are what the model is told, word for word; they are built afresh for every
// request.

#include <vector>

#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_personal {

// The eight tools for the lead's own surface outside a private run; none for any other caller or in a private run,
// where no page uses the person's sessions.
std::vector<work_lead::ToolSpec> personal_tools(work_lead::ToolCallerKind caller, bool private_run);

}  // namespace nomvel::app::work_personal
