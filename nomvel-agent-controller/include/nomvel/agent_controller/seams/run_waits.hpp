#pragma once
// What the controller's waits need of the run and of the work's page, on the agent runtime's thread: the run's
// event wait with the events it holds back, the runtime's timer, one look at the page for a step, and the work
// port's page readings. The agent context and the work port implement them; every wait is an Asio coroutine on
// the runtime's single-threaded executor, so an abandoned wait is simply destroyed.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

using ObservationResult = ControllerResult<PageObservation>;

inline constexpr std::uint8_t kPauseVerdictNone = 7;

class RunEventPort {
 public:
  virtual ~RunEventPort() = default;
  // The run's next event, or the fault that ends the run (Deadline, Cancelled, Shutdown, ContextLost and the
  // like). Abandoning the wait loses no event.
  virtual asio::awaitable<ControllerResult<AgentRuntimeEvent>> next_run_event() = 0;
  // An event that has arrived and not been waited for; none when there is none.
  virtual std::optional<AgentRuntimeEvent> take_pending_event() = 0;
  // The run's own answer on whether its registration still holds; none when the run cannot answer.
  virtual std::optional<ControllerResult<void>> check_registration(const AgentRunRegistration& run) = 0;
  virtual asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) = 0;
};

// The cancellation flag a raced operation shares with its transport: raising it stops the transport's work.
class RunCancellationSignal {
 public:
  virtual ~RunCancellationSignal() = default;
  virtual void signal_run_cancellation() = 0;
};

class WorkPagePort {
 public:
  virtual ~WorkPagePort() = default;
  // One look at the work's page for the current step.
  virtual asio::awaitable<ObservationResult> observe_page_for_step() = 0;
  virtual PageIdentityRecord page_identity() = 0;
  // Whether the page changed since the port's previous look at it.
  virtual bool page_changed(const PageObservation& current) = 0;
  // A navigation request of the work is open.
  virtual bool navigation_pending() = 0;
  // The run is still valid for its work: the discovered work was synchronised with it.
  virtual ControllerResult<void> sync_discovered_work() = 0;
  // The work lets its steps wait for a page to settle or a challenge to pass.
  virtual bool settle_option() = 0;
  // 1 when a near-empty interstitial page is given six re-checks instead of two.
  virtual std::uint8_t settle_mode() = 0;
  // The port's verdict on pausing at the look: kPauseVerdictNone leaves it to the controller's own signs, any
  // other value is the outcome kind.
  virtual std::uint8_t pause_verdict(const PageObservation& observation) = 0;
  // Encodes the look as the step's initial observation, for the model's next turn.
  virtual ControllerResult<void> encode_initial_observation(const PageObservation& observation) = 0;
};

}  // namespace nomvel::agent_controller
