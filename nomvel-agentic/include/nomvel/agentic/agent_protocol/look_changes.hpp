#pragma once
// The "CDIFF" block a model is shown in place of a whole page when it acts on the same page again: the frames
// involved, one line per added, removed, changed or moved node, and one per node that only got a new ref, in the
// words of the full observation text. A difference that contradicts itself is refused rather than shown.

#include <cstdint>
#include <expected>
#include <string>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_diff.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kLookChangesInitialBytes = 8'192;
inline constexpr std::size_t kMaxLookChangeFrames = 255;

struct RenderedLookChanges {
  std::string text;
  std::uint32_t length = 0;
  std::uint16_t lines = 0;
  std::uint16_t entries = 0;
  std::uint16_t rebases = 0;
  std::uint8_t frames = 0;
  std::uint16_t secret_nodes = 0;  // added or changed nodes whose sensitivity is secret
};

// `OverBudget` when the text would pass `limit`; `Inconsistent` when the declared counts differ from the lists, an
// entry contradicts its kind or names a frame not listed, or past 255 frames or 65,535 lines.
std::expected<RenderedLookChanges, ObservationTextError> render_look_changes(const observation::SemanticDiff& diff,
                                                                             std::uint32_t limit);

}  // namespace nomvel::agentic::agent_protocol
