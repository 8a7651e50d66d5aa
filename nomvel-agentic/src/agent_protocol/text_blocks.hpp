#pragma once
// What the model-facing text blocks share past the observation writers: a write whose refusal ends the block, the
// refusal of a block that contradicts itself, and the line count each block reports (65,536 lines or more are
// refused, since the count is kept in 16 bits).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"

#define NOMVEL_BLOCK_WRITE(expression)                                                        \
  do {                                                                                        \
    if (const auto written = (expression); !written) return std::unexpected(written.error()); \
  } while (false)

namespace nomvel::agentic::agent_protocol::text_blocks {

using Written = std::expected<void, ObservationTextError>;

inline std::unexpected<ObservationTextError> inconsistent() {
  return std::unexpected(ObservationTextError::Inconsistent);
}

inline std::optional<std::uint16_t> line_count(std::string_view text) {
  const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  if (lines > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(lines);
}

}  // namespace nomvel::agentic::agent_protocol::text_blocks
