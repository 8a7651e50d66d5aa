#pragma once
// The rules the durable page runtime applies to what it reads off the page-run record: events become counters and
// usage, the usage of a run is settled against its budget, a resumed run gets what is left of it, a closing run is
// given up, the engine clock says whether a deadline still holds, a finished run gets its outcome kind, a changed
// failure cause gets one log line, a person hold gets its guidance sentence, and the collected records with a
// picture that can be fetched are picked out.
//
// Counters and sums saturate at their type's maximum instead of wrapping.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/connections.hpp"
#include "nomvel/work_composition/seams/engine.hpp"
#include "nomvel/work_composition/seams/extraction.hpp"
#include "nomvel/work_composition/seams/page_run_record.hpp"

namespace nomvel::work_composition::durable_runtime {

using core::work::runtime::WorkExecutionLimits;
using core::work::runtime::WorkUsage;

struct PageRunCounters {
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint16_t calls = 0;
  // By the decision backend's index.
  std::uint16_t decisions[2] = {0, 0};
  std::uint16_t actions = 0;
  // The resume's own; 3 is unset.
  std::uint8_t resume_mode = 3;
  std::uint8_t highest_effort = 0;
  friend bool operator==(const PageRunCounters&, const PageRunCounters&) = default;
};

struct PageRunFailures {
  std::uint16_t snapshots = 0;
  std::uint16_t inspection_refusals = 0;
  std::uint16_t navigation_refusals = 0;
  std::uint16_t action_refusals = 0;
  // The last refused action's code and its second byte, as the refusal event carried them.
  std::optional<std::uint8_t> last_action_refusal;
  std::uint8_t last_action_refusal_detail = 0;
  // The failure cause of the last snapshot logged against; none is no failure.
  std::optional<agent_controller::ControllerFaultKind> logged_cause;
  std::optional<std::uint8_t> last_tool;
};

// Updates the four in place; kinds it does not count change nothing.
void count_page_event(const seams::PageRunEvent& event, PageRunCounters& counters, PageRunFailures& failures,
                      WorkUsage& usage, bool& model_turn);

// A usage for a run whose own figures cannot be taken: the whole budget while a model turn is in flight (its usage is
// unknown; no cost under `no_usage_charge`), the counted usage when within the limits (at least one operation), else
// the counted usage capped at the limits.
WorkUsage settle_page_usage(const WorkUsage& counted, bool model_turn, const WorkExecutionLimits& limits,
                            bool no_usage_charge);

// What the finish knows of the run's usage.
struct FinalUsageInputs {
  // Carried over from before the latest resume.
  WorkUsage spent;
  // The final status snapshot's.
  seams::PageRunUsage reported;
  // The final snapshot's terminal record is the one kept at the latest resume: its usage is already spent.
  bool terminal_kept_at_resume = false;
  // Kept by `count_page_event`.
  WorkUsage counted;
  bool model_turn = false;
  bool has_site_steward = false;
  // The run ended by the deadline fault with no terminal state and no model turn in flight.
  bool ended_by_deadline = false;
  bool no_usage_charge = false;
};
WorkUsage final_page_usage(const FinalUsageInputs& inputs, const WorkExecutionLimits& limits);

struct RemainingPageLimits {
  WorkExecutionLimits limits;
  std::uint8_t steps = 0;
  std::uint32_t second_count = 0;
  friend bool operator==(const RemainingPageLimits&, const RemainingPageLimits&) = default;
};
// Windows of 40 steps and 60 for the second count for site work, 16 and 8 otherwise. `Capacity` when anything is
// used up (one step must remain; the second count may use its window exactly); `Invalid` when a remainder or a limit
// lies outside the ranges of a Work budget, so a remainder of 0 is invalid, not used up.
std::expected<RemainingPageLimits, core::work::WorkRefusal> remaining_page_limits(const WorkExecutionLimits& limits,
                                                                                  const WorkUsage& usage,
                                                                                  std::uint32_t steps_used,
                                                                                  std::uint32_t second_count,
                                                                                  bool site_work);

inline constexpr std::chrono::seconds kCloseGrace{3};
using Instant = std::chrono::steady_clock::time_point;
// Whether a closing page run may be given up at `now`.
bool close_window_expired(Instant now, std::optional<Instant> close_deadline, std::optional<Instant> closed_mark,
                          std::uint8_t terminal, bool outcome_data);

struct EngineDeadline {
  std::uint64_t now_ms = 0;
  std::uint64_t deadline_ms = 0;
  friend bool operator==(const EngineDeadline&, const EngineDeadline&) = default;
};
// The engine clock's time and the deadline on it, or "clock" when the clock cannot be read, "deadline" when the
// deadline cannot be expressed on it or is not in the future (by the engine clock or by `present`).
std::expected<EngineDeadline, std::string_view> check_engine_deadline(Instant deadline, Instant present,
                                                                      seams::Engine& engine);

// Outcome kinds: 0 to 7 refused at a stage, 8 completed to 19 outcome unknown, 20 none.
namespace outcome_kind {
inline constexpr std::uint8_t kRefusedAdmission = 0;
inline constexpr std::uint8_t kRefusedObservation = 1;
inline constexpr std::uint8_t kRefusedNative = 5;
inline constexpr std::uint8_t kRefusedStorage = 6;
inline constexpr std::uint8_t kRefusedRuntime = 7;
inline constexpr std::uint8_t kCompleted = 8;
inline constexpr std::uint8_t kIncomplete = 9;
inline constexpr std::uint8_t kNeedsSignIn = 10;
inline constexpr std::uint8_t kNeedsCheck = 11;
inline constexpr std::uint8_t kNeedsApproval = 12;
inline constexpr std::uint8_t kNeedsInteraction = 13;
inline constexpr std::uint8_t kTooManySteps = 14;
inline constexpr std::uint8_t kRedirected = 15;
inline constexpr std::uint8_t kCancelled = 18;
inline constexpr std::uint8_t kOutcomeUnknown = 19;
inline constexpr std::uint8_t kNone = 20;
}  // namespace outcome_kind

using PageHoldKind = core::work::runtime::WorkInterventionKindV1;

// By the outcome's state (1 completed, 3 cancelled, 4 unknown), else by its hold, else incomplete.
std::uint8_t outcome_kind_for(std::uint8_t state, std::optional<PageHoldKind> hold);

// The closing fault as one byte: 88 for none, a browser fault 13 onwards in its declared order (0 to 12 are the
// native browser codes, which no controller fault carries), any other kind 50 plus its declared position.
inline constexpr std::uint8_t kNoFault = 88;
std::uint8_t closing_fault_byte(const std::optional<agent_controller::ControllerFaultKind>& fault);

// A kind of none is taken from the state and hold; an incomplete one is refined by the closing fault. Any other kind
// is left.
std::uint8_t derive_outcome_kind(std::uint8_t kind, std::uint8_t state, std::optional<PageHoldKind> hold,
                                 std::uint8_t closing_fault);

// Writes the browser-failure line when the snapshot's cause differs from the last one seen, and remembers it.
void log_browser_failure(PageRunFailures& failures, const seams::PageRunStatus& status, const PageRunCounters& counters,
                         seams::Engine& engine, seams::WorkLogObserver& log);

// "<name> asks for a human check; its page was skipped" with the display name of the page's site, else "The page
// asks for a human check; it was skipped".
std::string human_check_guidance(std::optional<std::string_view> page_address, const seams::Connections& connections);
// "<name> needs you to continue", else "The page needs you to continue".
std::string person_guidance(std::optional<std::string_view> page_address, const seams::Connections& connections);

// The numbers (from 0) of the first output's records, at most the collection's limit of them, that hold a value named
// like one of the collection's image fields, of the image address kind and passing the Work address check: their
// pictures can be fetched from public addresses. None when the first output is missing or holds no records.
std::vector<std::uint16_t> public_picture_records(const open_objective::SiteCollectionSpec& spec,
                                                  const seams::ExtractionResult& extraction);

}  // namespace nomvel::work_composition::durable_runtime
