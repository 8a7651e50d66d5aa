#pragma once
// Writing the actor's buffered visits into each profile's history: one transaction per profile, every visit of a
// flush stamped with the flush's Unix second, and the history kept to its newest 50,000 rows once every 256 visits
// of a profile and within its byte budget at every write.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

// A profile's count prune runs once this many of its visits were written since the last one.
inline constexpr std::uint32_t kVisitCountPruneInterval = 256;

// Visits written per profile since its last count prune, saturating.
using VisitPruneCounters = std::map<core::ids::ProfileId, std::uint32_t>;

// One outcome per visit, in order. In session recovery every visit is held (it may be written once the recovery
// ends); a visit of a profile that is not registered, or is degraded, or of a URL that is not public web is dropped;
// a profile whose write fails logs "store: record_visits failed for profile <id>: <error>" and its visits are
// retried, while the other profiles' groups are still written.
std::vector<DeferredWrite> write_visit_groups(StoreHubState& hub, std::span<const PendingVisit> visits,
                                              VisitPruneCounters& counters);

}  // namespace nomvel::store
