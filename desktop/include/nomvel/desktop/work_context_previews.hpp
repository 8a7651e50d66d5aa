#pragma once
// The program's context preview: the same admission a run's start makes, over the run's store road, so that what the
// person is shown before dispatch is what the run will receive.

#include <memory>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/work_product.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

// Each preview runs on the process's asynchronous runtime; without one its reply is dropped, which the command
// answers as no result.
std::shared_ptr<WorkContextPreviews> store_context_previews(app::ShellActorHandle shell,
                                                            platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::desktop
