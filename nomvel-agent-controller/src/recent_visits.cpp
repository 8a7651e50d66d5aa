/*
 * Holds a short queue of distinct visits, dropping the oldest when full, and refuses repeats and
 * notes beyond the limit with the caller's own fault.
 */
#include "nomvel/agent_controller/recent_visits.hpp"

#include <algorithm>

namespace nomvel::agent_controller {

ControllerResult<std::size_t> note_recent_visit(RecentVisits& recent, const RecentVisit& visit,
                                                const ControllerFaultKind& caller_fault) {
  const bool may_add = recent.notes < kRecentVisitNotesTaken;
  // Refused notes count as well; stopping at 255 keeps a byte-sized count from wrapping to 0.
  if (recent.notes < 255) ++recent.notes;
  if (!may_add || std::ranges::find(recent.visits, visit) != recent.visits.end()) {
    return std::unexpected(caller_fault);
  }
  if (recent.visits.size() >= kRecentVisitsHeld) recent.visits.pop_front();
  recent.visits.push_back(visit);
  return recent.visits.size() - 1;
}

}  // namespace nomvel::agent_controller
