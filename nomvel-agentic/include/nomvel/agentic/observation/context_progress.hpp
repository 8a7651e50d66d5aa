#pragma once
// Where the supervisor expects a watched agent context's page to be: every report of the context must name exactly
// that page context key, and every completed step moves the key on by fixed amounts. The expected key never keeps
// its third counter, which always restarts at 1 on a step. A step that would run a counter past its maximum fails
// the context rather than wrapping onto a key an old report could name.

#include <array>
#include <cstdint>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::uint8_t kProgressMatched = 12;
inline constexpr std::uint8_t kProgressOtherPosition = 0;
inline constexpr std::uint8_t kProgressOtherAnswer = 1;
inline constexpr std::uint8_t kProgressFailed = 10;
inline constexpr std::uint8_t kProgressNoAnswer = 12;
inline constexpr std::uint8_t kProgressPhaseFailed = 13;

// The supervised context record's fields these steps read and write.
struct ContextProgress {
  std::array<Id128, 3> ids{};
  std::uint8_t kind = 0;
  // Counters 1, 2, 4 and 5 of the expected key.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t fourth = 0;
  std::uint64_t fifth = 0;
  std::uint8_t pending_kind = kProgressNoAnswer;
  std::uint64_t pending_value = 0;
  std::array<std::uint8_t, 5> status{};
  std::uint8_t phase = 0;
  bool started = false;
  std::uint8_t mode = 0;
};

struct ProgressReport {
  PageContextKey position{};
  std::uint8_t kind = 0;
  std::uint64_t value = 0;
};

// 12 when the position is the expected key with counter 3 equal to 1, else 0.
std::uint8_t progress_position_matches(const ContextProgress& record, const PageContextKey& position);
// 0 for another position; 12 when the report answers the pending question of `kind` with its value; else 1.
std::uint8_t progress_answer_matches(const ContextProgress& record, const ProgressReport& report, std::uint8_t kind);
// The five status bytes, the pending kind (or 1 started, 12 not, with none pending), the phase and a zero byte.
std::uint64_t pack_progress_status(const ContextProgress& record);
// 12 when the key moved on (counter 1 by `first_step`, 0 or 1; counters 2 and 4 by one; counter 5 by one when
// `fifth_step`); 10 with the record failed when a counter was at its maximum.
std::uint8_t advance_progress_position(ContextProgress& record, std::uint8_t first_step, bool fifth_step);

}  // namespace nomvel::agentic::observation
