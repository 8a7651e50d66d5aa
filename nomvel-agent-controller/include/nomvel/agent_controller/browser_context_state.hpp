#pragma once
// The state a work's task run keeps while it drives its page, as far as the checks that many steps share read it:
// whether the work must stop, and the run clock with the last time it accepted. The task run owns it and adds the
// rest of its state here.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/challenge_decisions.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

class ChallengeDecisions;
class NavigationAdmission;
class PageStateSource;

// What a step that paused the work leaves for the task's end: why, on which page and look.
struct PendingStepOutcome {
  std::uint8_t tag = 0;  // 1 when the run has an external host
  std::optional<ExternalPageRecord> host_page;
  ObservedPageRecord summary;
  std::array<std::uint64_t, 2> observation_words{};  // the look's context identity and snapshot generation
  std::uint8_t kind = 0;                             // 0 sign-in required, 6 challenge, else the work port's verdict
  friend bool operator==(const PendingStepOutcome&, const PendingStepOutcome&) = default;
};

// The run's time window in run-clock milliseconds, both bounds inclusive.
struct RunTimeWindow {
  std::uint64_t lower_ms = 0;
  std::uint64_t upper_ms = 0;
};

struct BrowserContextState {
  platform::Clock* clock = nullptr;  // monotonic time, for the deadline
  std::optional<BrowserFaultKind> sticky_fault;
  bool stopped = false;
  std::shared_ptr<const std::atomic<bool>> cancellation;  // shared with the work's agent context
  std::optional<platform::Clock::time_point> deadline;
  std::shared_ptr<RunClock> clock_source;
  RunTimeWindow window;
  std::optional<std::uint64_t> last_clock_ms;
  std::shared_ptr<PageStateSource> page_states;
  std::shared_ptr<NavigationAdmission> navigation;
  std::shared_ptr<ChallengeDecisions> decisions;  // none: the work asks no model about challenges
  std::optional<ChallengeDecision> last_decision;
  std::optional<PendingStepOutcome> pending_outcome;
  bool visual_evidence = false;  // the work may take screenshots and keep visual evidence
};

// Why the work must stop now, in this order: the sticky fault, the stop flag (Cancelled), the cancellation shared
// with the agent context (Cancelled), the deadline reached (Deadline); none while it may go on.
std::optional<BrowserFaultKind> check_work_liveness(const BrowserContextState& state);

// The run clock's time, accepted only when it does not go back and lies within the run's window; a failed read and
// a refused time are Browser(Clock) and leave the last accepted time as it was.
ControllerResult<std::uint64_t> read_work_clock(BrowserContextState& state);

}  // namespace nomvel::agent_controller
