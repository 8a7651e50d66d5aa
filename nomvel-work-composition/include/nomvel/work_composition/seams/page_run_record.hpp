#pragma once
// What site work reads of the shared page-run record: its events, taken one at a time off its queue, and the fields
// of its status snapshot the durable runtime checks. The product resources own the record and implement it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::work_composition::seams {

// Event kinds by number; every other kind is queued for other readers and counts for nothing here.
namespace page_event {
inline constexpr std::uint8_t kDecisionEvidence = 0;
inline constexpr std::uint8_t kDecisionOperation = 1;
inline constexpr std::uint8_t kModelTurnStarted = 5;
inline constexpr std::uint8_t kModelCall = 6;
inline constexpr std::uint8_t kDecisionWall = 7;
inline constexpr std::uint8_t kToolStep = 18;
inline constexpr std::uint8_t kInspectionRefused = 19;
inline constexpr std::uint8_t kNavigationRefused = 20;
inline constexpr std::uint8_t kActionRefused = 21;
inline constexpr std::uint8_t kAction = 23;
inline constexpr std::uint8_t kNone = 35;
}  // namespace page_event

inline constexpr std::uint8_t kToolSnapshot = 4;
inline constexpr std::uint8_t kToolExtraction = 10;
inline constexpr std::uint8_t kNoTool = 14;
inline constexpr std::uint8_t kNoRefusal = 24;

// One event with the fields of every kind that carries some; a kind reads only its own.
struct PageRunEvent {
  std::uint8_t kind = page_event::kNone;
  // Model call: two token counts, the cost in millionths of a US dollar, the reasoning effort.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  std::uint8_t effort = 0;
  // Decisions: which backend answered, 0 or 1.
  std::uint8_t backend = 0;
  // Tool step.
  std::uint8_t tool = kNoTool;
  // Action refusal: the code and its second byte.
  std::uint8_t refusal_code = kNoRefusal;
  std::uint8_t refusal_detail = 0;
};

enum class PageRunPhase : std::uint8_t {
  Attaching,
  Constructing,
  Loading,
  NeedsReview,
  Reviewing,
  Ready,
  Acquiring,
  Admitting,
  Starting,
  Running,
  Closing,
  Terminal,
  Uncertain,
  Refused,
};
std::string_view page_run_phase_name(PageRunPhase phase);

// The terminal state, 1-based; 0 is none.
namespace page_terminal {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kSucceeded = 6;
inline constexpr std::uint8_t kFailed = 10;
inline constexpr std::uint8_t kCancelled = 11;
inline constexpr std::uint8_t kWaitingForHuman = 12;
}  // namespace page_terminal

// The usage as the page run reports it. Its accounting byte has a third value, 2: a reservation not yet settled,
// which is never counted as spent and so never becomes a Work usage.
inline constexpr std::uint8_t kUsageReservation = 2;
struct PageRunUsage {
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  std::uint8_t accounting = 0;
  friend bool operator==(const PageRunUsage&, const PageRunUsage&) = default;
};

struct PageRunStatus {
  PageRunPhase phase = PageRunPhase::Attaching;
  // None: the run has no failure.
  std::optional<agent_controller::ControllerFaultKind> failure;
  std::optional<std::uint8_t> storage_verdict;
  std::uint8_t terminal = page_terminal::kNone;
  PageRunUsage usage;
};

}  // namespace nomvel::work_composition::seams
