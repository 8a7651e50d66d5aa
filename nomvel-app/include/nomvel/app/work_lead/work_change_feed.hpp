#pragma once
// The lead's change feed over the process's Work change channels. A wait ends at the Work's next change, and at the
// latest once `longest` has passed: the waits that use it also check their own deadlines and the run's stop between
// looks, and a Work whose changes nobody announces is then still looked at as often as without a feed.

#include <chrono>
#include <memory>

#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_lead {

// Subscribes at once: a change after this call and before the first wait ends that wait at once.
std::unique_ptr<seams::WorkChangeSubscription> work_change_feed(core::work::ids::WorkId work,
                                                                std::chrono::steady_clock::duration longest);

}  // namespace nomvel::app::work_lead
