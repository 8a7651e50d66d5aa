#pragma once
// The content blocker's compile limits: the one definition of their defaults, and the consistency check that a
// blocker artifact runs on the copy it keeps.

#include <array>
#include <cstdint>

namespace nomvel::core::blocker {

struct BlockerLimits {
  std::uint64_t max_sources = 32;
  std::uint64_t max_source_bytes = 16'777'216;
  std::uint64_t max_total_source_bytes = 33'554'432;
  std::uint64_t max_line_bytes = 65'536;
  std::uint64_t max_rules = 250'000;
  std::uint64_t max_physical_lines = 500'000;
  std::uint64_t max_webkit_rules = 140'000;
  std::uint64_t max_webkit_json_bytes = 33'554'432;
  std::uint64_t max_request_url_bytes = 32'768;
  std::uint64_t max_source_url_bytes = 32'768;

  friend bool operator==(const BlockerLimits&, const BlockerLimits&) = default;
};

// The nine words L0 to L8 that the consistency check reads, in the blocker's own reading of its limits:
//   L0 all source bytes together            L1 one source's bytes          L2 what the other sources may hold
//   L3 one line's bytes                      L4 physical lines              L5 rules
//   L6 WebKit rules                          L7 sources                     L8 a request URL's bytes
// L2 is L0 less L1 (0 when L1 is the larger), so "L1 + L2 = L0" says one source fits the total.
using CompileLimitWords = std::array<std::uint64_t, 9>;
CompileLimitWords compile_limit_words(const BlockerLimits& limits);

// L1 + L2 does not overflow and equals L0; L1 ≥ L3; L4 ≤ L1 − L3; L4 ≥ L5, L6 and L7; L1 − L3 ≥ L8.
bool compile_limit_words_consistent(const CompileLimitWords& words);
bool blocker_limits_consistent(const BlockerLimits& limits);

}  // namespace nomvel::core::blocker
