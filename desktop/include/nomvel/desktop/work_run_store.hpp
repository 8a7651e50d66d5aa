#pragma once
// The answers of a Work run's store requests on the desktop: the storage port can answer only requesters it knows,
// so the run's road gets its requesters here. Each hands the store's reply on for the profile it was made for.

#include <memory>

#include "nomvel/app/work_runtime/store_road.hpp"

namespace nomvel::desktop {

std::shared_ptr<app::work_runtime::RunStoreAnswerPort> store_run_answers();

}  // namespace nomvel::desktop
