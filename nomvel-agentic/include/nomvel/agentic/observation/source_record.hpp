#pragma once
// Where content a page showed came from: the request it answered, the observation and capture place it was taken
// at, its address, which of its nodes it covers and how sensitive it is. The page model records one with each
// approval; the agent policy merges them into the sets a model call or an effect carries.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

// A request's source identity. Absent sorts first and equals absent, as the 256-bit form (tag word, then value)
// does.
using SourceKey = std::optional<unsigned __int128>;

struct CaptureLocator {
  std::array<std::uint64_t, 2> words{};
  friend bool operator==(const CaptureLocator&, const CaptureLocator&) = default;
};

inline constexpr std::uint8_t kPublicSource = 0;
inline constexpr std::uint8_t kSensitiveSource = 1;
inline constexpr std::uint8_t kForbiddenSource = 2;

struct SourceRecord {
  SourceKey source_key{};
  PageContextKey identity{};
  ObservationDigest ack_digest{};
  url::Url url;
  std::vector<std::uint16_t> references{};  // sorted, no duplicates
  CaptureLocator locator{};
  std::uint64_t captured_at_ms = 0;
  bool captured = false;
  std::uint8_t sensitivity = kPublicSource;
  friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

}  // namespace nomvel::agentic::observation
