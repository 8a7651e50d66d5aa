/*
 * Flattens the blocker limits into a list of words whose index order the consistency check relies
 * on, so both functions must change together.
 */
#include "nomvel/core/blocker/limits.hpp"

namespace nomvel::core::blocker {

CompileLimitWords compile_limit_words(const BlockerLimits& l) {
  // Clamping to zero avoids unsigned wraparound and makes the later sum check fail: total 10 with
  // source 40 gives 40 + 0, not 10.
  const std::uint64_t others = l.max_total_source_bytes >= l.max_source_bytes
                                   ? l.max_total_source_bytes - l.max_source_bytes
                                   : 0;
  return {l.max_total_source_bytes, l.max_source_bytes, others,           l.max_line_bytes,     l.max_physical_lines,
          l.max_rules,              l.max_webkit_rules, l.max_sources,    l.max_request_url_bytes};
}

bool compile_limit_words_consistent(const CompileLimitWords& w) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(w[1], w[2], &sum) || sum != w[0]) return false;
  if (w[1] < w[3]) return false;
  const std::uint64_t room = w[1] - w[3];
  return w[4] <= room && w[4] >= w[5] && w[4] >= w[6] && w[4] >= w[7] && room >= w[8];
}

bool blocker_limits_consistent(const BlockerLimits& limits) {
  return compile_limit_words_consistent(compile_limit_words(limits));
}

}  // namespace nomvel::core::blocker
