#pragma once
// The model's memory of what it has already done on the current document: every action whose outcome was verified
// in a newer observation of that document is entered once, under fixed limits, and rendered as the host note the
// next turn carries and as the one-line results the observation continuation shows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::string_view kActionProgressMarker = "NOMVEL_HOST_ACTION_PROGRESS_V1";
inline constexpr std::string_view kActionProgressHeading =
    "My own steps on this page so far, oldest first (their refs are retired; use only the latest look's refs):";
inline constexpr std::size_t kMaxActionProgressMarkerBytes = 6144;
inline constexpr std::size_t kActionProgressRecentEntries = 8;
inline constexpr std::size_t kActionProgressResultLines = 12;
inline constexpr std::size_t kActionResultLineCut = 400;

// Records the verified outcome of the turn's act call: the turn with its extended ledger (or, for an outcome
// recorded already, its ledger unchanged), its inspection progress discarded. A refusal consumes the turn: 7 when
// the outcome does not belong to the pending action, is not newer than the observation it was issued against,
// belongs to another document than the ledger or repeats an entry with another result; 9 past a limit.
std::expected<DecidedTurn, std::uint8_t> assess_action_progress(DecidedTurn turn,
                                                                const VerifiedActionOutcome& outcome);

}  // namespace nomvel::agentic::agent_protocol
