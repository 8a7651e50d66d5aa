#include "nomvel/agent_controller/conditional_wait.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

using std::chrono::milliseconds;

bool condition_not_ready(const ControllerFaultKind& fault) {
  if (!fault.is(FaultKind::Observation)) return false;
  const auto* failure = std::get_if<ObservationFailure>(&fault.detail);
  return failure != nullptr && failure->fault == ObservationFault::NotReady;
}

// The next back-off: doubled, but 1,000 ms once the doubled value would pass 999 or has wrapped.
std::int32_t condition_next_backoff(std::int32_t backoff) {
  const std::int64_t doubled = static_cast<std::int64_t>(backoff) * 2;
  if (doubled > 999 || doubled < 0) return static_cast<std::int32_t>(kConditionLongestPause.count());
  return static_cast<std::int32_t>(doubled);
}

}  // namespace

asio::awaitable<ControllerResult<StepOutcome>> wait_for_page_condition(StepWaitContext& wait, ConditionalWaitPort& port,
                                                                       bool enabled, const WaitProposal& proposal,
                                                                       const PageObservation& observation) {
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  if (!enabled || wait.work.clock == nullptr) co_return std::unexpected(contract_fault());
  platform::Clock& clock = *wait.work.clock;

  const auto now = clock.now();
  std::optional<platform::Clock::time_point> deadline = wait.run.deadline;
  const auto requested = milliseconds(proposal.duration_ms);
  if (now <= platform::Clock::time_point::max() - requested) {
    deadline = deadline ? std::min(*deadline, now + requested) : now + requested;
  }
  if (!deadline) co_return std::unexpected(contract_fault());
  const auto condition = port.build_wait_condition(proposal, observation);
  if (!condition) co_return port.outcome_without_condition(proposal);

  std::int32_t backoff = static_cast<std::int32_t>(kConditionFirstPause.count());
  std::uint16_t attempts = 0;
  PageObservation latest = observation;
  bool met = false;
  for (;;) {
    auto look = co_await wait.page.observe_page_for_step();
    if (look) {
      latest = std::move(*look);
      if (port.check_wait_condition(*condition, latest)) {
        met = true;
        break;
      }
    } else if (!condition_not_ready(look.error())) {
      co_return std::unexpected(look.error());
    }
    const auto before = clock.now();
    if (before >= *deadline) break;
    const auto pause = std::min(milliseconds(backoff), std::chrono::duration_cast<milliseconds>(*deadline - before));
    if (auto slept = co_await sleep_watching_run_events(wait.run, wait.events, pause); !slept) {
      co_return std::unexpected(slept.error());
    }
    backoff = condition_next_backoff(backoff);
    if (attempts < std::numeric_limits<std::uint16_t>::max()) ++attempts;
    if (auto state = current_page_state(wait.work); !state) co_return std::unexpected(state.error());
    if (auto logged = push_work_event(wait.journal, WorkEventBody{work_event_kind::kInspection}); !logged) {
      co_return std::unexpected(logged.error());
    }
  }

  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) co_return std::unexpected(valid.error());
  if (auto synced = wait.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
  if (wait.page.navigation_pending()) co_return std::unexpected(contract_fault());
  if (auto read = read_work_clock(wait.work); !read) co_return std::unexpected(read.error());
  co_return co_await race_with_run_events(port.post_wait_turn(latest, met), nullptr, wait.run, wait.events);
}

}  // namespace nomvel::agent_controller
