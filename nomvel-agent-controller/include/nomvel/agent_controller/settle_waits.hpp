#pragma once
// A step never trusts its first look at a page: these waits look again under fixed schedules until the page has
// settled or a bound is reached, every pause raced against the run's event wait. They run on the agent runtime's
// thread inside the task run; a fault is the wait's answer, never a silent skip.

#include <asio/awaitable.hpp>
#include <chrono>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"

namespace nomvel::agent_controller {

inline constexpr std::chrono::milliseconds kSettleFirstSleep{50};
inline constexpr std::chrono::milliseconds kSettleLongestSleep{400};
inline constexpr std::chrono::milliseconds kSettleLoadingSleepStep{800};
inline constexpr std::uint32_t kSettleLoadingRetries = 4;
inline constexpr std::chrono::seconds kSettleWaitLimit{30};
inline constexpr std::chrono::seconds kPageSettleLimit{10};
inline constexpr std::array<std::chrono::milliseconds, 6> kPageSettleSchedule{
    std::chrono::milliseconds{250},   std::chrono::milliseconds{500},   std::chrono::milliseconds{1'000},
    std::chrono::milliseconds{2'000}, std::chrono::milliseconds{2'000}, std::chrono::milliseconds{2'000}};

// What every wait of a step reaches: the work, its run with the run's event port, the work's page port and the
// journal the step writes to. The caller keeps them alive for the wait.
struct StepWaitContext {
  BrowserContextState& work;
  AgentRunRegistration& run;
  RunEventPort& events;
  WorkPagePort& page;
  WorkEventJournal& journal;
};

// The port's page identity equals the one the run was registered for; Contract, with the field's own site, for the
// first that differs.
ControllerResult<void> check_page_identity(WorkPagePort& page, const AgentRunRegistration& run);
// Moves the run's pending events into its inbox, has the run check its registration and, for a run with an
// external host, the host confirm it. A missing port, answer or confirmation is Contract.
ControllerResult<void> verify_run_registration(AgentRunRegistration& run, RunEventPort* events);

// One settled look at the page: journals an inspection, then observes until a look succeeds, backing off while the
// page is not ready (50 ms doubling to 400 ms) or still loading its document (800, 1,600, 2,400 ms), retrying one
// time-out at once, for at most 30 s.
asio::awaitable<ObservationResult> settle_and_observe(StepWaitContext& wait);
// Looks again at 250, 500, 1,000 and three times 2,000 ms, within 10 s and the run's deadline, while the page is
// changing or loading; answers the last look of the same page, or the first look of another page.
asio::awaitable<ObservationResult> observe_until_page_settles(StepWaitContext& wait);

// An Observation fault of a page still settling (NotReady, Stale or DocumentReplaced): worth looking again under
// the retry schedule.
bool observation_retried_by_settling(const ControllerFaultKind& fault);

inline constexpr std::uint8_t kChallengeOutcome = 6;
inline constexpr std::uint8_t kSignInOutcome = 0;
inline constexpr std::uint8_t kStepPausedEvent = 32;

// Journals the pause (event 32 with its outcome kind) and leaves it in the work as its pending outcome, with the
// look's summary and the external host's page record, for the task's end.
ControllerResult<void> record_step_pause(StepWaitContext& wait, const PageObservation& observation, std::uint8_t kind);
// Whether the step must stop at the look and leave the page to the person: the port's verdict, else a sign-in page
// of the external host or a challenge frame. A pause is journalled and recorded as the work's pending outcome first.
ControllerResult<bool> check_step_pause(StepWaitContext& wait, const PageObservation& observation);
// Whether to keep waiting for a challenge to pass: always on a page that is not ordinary, else the model's decision
// when the work asks one, else the page's own bot-wall signs. The work's last decision is cleared first and holds
// the accepted one.
asio::awaitable<ControllerResult<bool>> decide_page_wait(StepWaitContext& wait, const PageObservation& observation);

struct ChallengeWaitResult {
  PageObservation observation;
  bool done = false;  // the step ends here: the work paused on the page
};
// Waits out a challenge page on a schedule chosen by its substance: 1 s twice (six times in the port's settle mode
// 1) for an interstitial, 2, 3 and 4 s for an ordinary page while the decision says wait, none for a challenge
// frame; a challenge still there at the end pauses the work with outcome 6.
asio::awaitable<ControllerResult<ChallengeWaitResult>> wait_out_page_challenge(StepWaitContext& wait,
                                                                               PageObservation step_result);

}  // namespace nomvel::agent_controller
