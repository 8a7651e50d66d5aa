#pragma once
// The work's memory of the nodes its actions kept going back to: at most 16 visits, oldest first, so that a step
// can tell the model it has been there before. Only the first two notes of a work may add to it; from then on, and
// for a visit already held, the caller's own fault stands.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

inline constexpr std::size_t kRecentVisitsHeld = 16;
inline constexpr std::uint8_t kRecentVisitNotesTaken = 2;

struct RecentVisit {
  std::uint8_t kind = 0;
  std::uint8_t value = 0;
  std::uint64_t key = 0;
  friend bool operator==(const RecentVisit&, const RecentVisit&) = default;
};

struct RecentVisits {
  std::deque<RecentVisit> visits;
  std::uint8_t notes = 0;  // saturating
};

// Counts the note; on the first two a visit not yet held is appended (the oldest dropped when 16 are held) and its
// position answered. A visit already held, or any later note, answers `caller_fault` unchanged.
ControllerResult<std::size_t> note_recent_visit(RecentVisits& recent, const RecentVisit& visit,
                                                const ControllerFaultKind& caller_fault);

}  // namespace nomvel::agent_controller
