#pragma once
// The record that a model was shown exactly one observation: kept beside every rendering a model reads, so that each
// later step can prove it still stands on what was shown.

#include <array>
#include <cstdint>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

using ObservationDigest = std::array<std::uint8_t, 32>;

// The record that a model was shown exactly this observation. Equal when key, digest, invocation and generation
// all are.
struct ObservationAck {
  PageContextKey key{};
  ObservationDigest digest{};
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const ObservationAck&, const ObservationAck&) = default;
};

// An acknowledgement together with the ref of the document node that opens the first frame.
struct TopFrameAck {
  ObservationAck ack{};
  std::uint16_t root_ref = 0;
  friend bool operator==(const TopFrameAck&, const TopFrameAck&) = default;
};

}  // namespace nomvel::agentic::observation
