#pragma once
// The program's Work lead runner: each run gets its services over the Work store's run road and the lead's model
// route, runs the lead to its terminal record, and answers the Work as the store then holds it.

#include <memory>

#include "nomvel/desktop/work_lead_run.hpp"

namespace nomvel::desktop {

std::shared_ptr<WorkLeadRunner> store_work_lead_runner(app::ShellActorHandle shell,
                                                       platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::desktop
