#include <algorithm>
#include <span>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/recognisers.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_controller/settle_waits.hpp"

namespace nomvel::agent_controller {

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kChallengeFramePage = 1;
constexpr std::uint8_t kOrdinaryChallengePage = 2;
constexpr std::uint8_t kDecisionWait = 1;
constexpr std::uint8_t kDecisionDontWait = 0;
constexpr std::uint8_t kSixRecheckMode = 1;

bool challenge_holds_sign_in_field(const SemanticSnapshot& snapshot) {
  return std::ranges::any_of(
      snapshot.frames, [](const SnapshotFrame& frame) { return std::ranges::any_of(frame.nodes, is_sign_in_field); });
}

bool challenge_host_on_sign_in_page(const AgentRunRegistration& run) {
  if (!run.external_host) return false;
  const auto record = run.external_host->page_record();
  if (!record) return false;
  const auto address = url::parse(record->address);
  return address && is_sign_in_path(address->path());
}

}  // namespace

bool observation_retried_by_settling(const ControllerFaultKind& fault) {
  if (!fault.is(FaultKind::Observation)) return false;
  const auto* failure = std::get_if<ObservationFailure>(&fault.detail);
  return failure != nullptr &&
         (failure->fault == ObservationFault::NotReady || failure->fault == ObservationFault::Stale ||
          failure->fault == ObservationFault::DocumentReplaced);
}

ControllerResult<void> record_step_pause(StepWaitContext& wait, const PageObservation& observation, std::uint8_t kind) {
  if (auto state = current_page_state(wait.work); !state) return std::unexpected(state.error());
  WorkEventBody body{kStepPausedEvent};
  body.payload[0] = kind;
  if (auto logged = push_work_event(wait.journal, body); !logged) return logged;
  PendingStepOutcome outcome;
  outcome.tag = wait.run.external_host ? 1 : 0;
  if (wait.run.external_host) outcome.host_page = wait.run.external_host->page_record();
  outcome.summary = {observation.page_identity, observation.document_identity, frame_summaries(observation.snapshot)};
  outcome.observation_words = {observation.context_identity, observation.snapshot_generation};
  outcome.kind = kind;
  wait.work.pending_outcome = std::move(outcome);
  return {};
}

ControllerResult<bool> check_step_pause(StepWaitContext& wait, const PageObservation& observation) {
  std::uint8_t kind = wait.page.pause_verdict(observation);
  if (kind == kPauseVerdictNone) {
    if (challenge_host_on_sign_in_page(wait.run) && challenge_holds_sign_in_field(observation.snapshot)) {
      kind = kSignInOutcome;
    } else if (classify_page_substance(observation.snapshot) == kChallengeFramePage) {
      kind = kChallengeOutcome;
    } else {
      return false;
    }
  }
  if (auto recorded = record_step_pause(wait, observation, kind); !recorded) return std::unexpected(recorded.error());
  return true;
}

asio::awaitable<ControllerResult<bool>> decide_page_wait(StepWaitContext& wait, const PageObservation& observation) {
  BrowserContextState& work = wait.work;
  work.last_decision.reset();
  if (classify_page_substance(observation.snapshot) != kOrdinaryChallengePage) co_return true;
  if (work.stopped) co_return std::unexpected(contract_fault());
  const bool shows_wall = page_shows_bot_wall(observation.snapshot);
  if (!work.decisions || !work.decisions->enabled()) co_return shows_wall;
  if (auto valid = wait.page.sync_discovered_work(); !valid) co_return std::unexpected(valid.error());
  if (work.stopped) co_return std::unexpected(contract_fault());

  ChallengeDecisions& decisions = *work.decisions;
  auto request = decisions.supports_capability(kRichChallengeCapability)
                     ? decisions.build_rich_challenge_request(observation)
                     : decisions.build_challenge_request(observation);
  if (!request) co_return std::unexpected(contract_fault());
  if (work.stopped) co_return std::unexpected(contract_fault());

  ChallengeCall call = decisions.start_call(std::move(*request));
  auto answer = co_await race_with_run_events(std::move(call.call), call.cancellation.get(), wait.run, wait.events);
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return shows_wall;
  auto decision = decisions.read_challenge_decision(**answer);
  if (!decision) co_return std::unexpected(ControllerFaultKind::with(FaultKind::DecisionChallenge, decision.error()));
  work.last_decision = *decision;
  if (decision->wait == kDecisionWait) co_return true;
  if (decision->wait == kDecisionDontWait) co_return false;
  co_return shows_wall;
}

asio::awaitable<ControllerResult<ChallengeWaitResult>> wait_out_page_challenge(StepWaitContext& wait,
                                                                               PageObservation step_result) {
  ChallengeWaitResult result{std::move(step_result), false};
  if (!wait.page.settle_option()) co_return result;
  auto paused = check_step_pause(wait, result.observation);
  if (!paused) co_return std::unexpected(paused.error());
  if (*paused) {
    result.done = true;
    co_return result;
  }
  auto keep_waiting = co_await decide_page_wait(wait, result.observation);
  if (!keep_waiting) co_return std::unexpected(keep_waiting.error());
  if (!*keep_waiting) co_return result;
  if (wait.work.clock == nullptr) co_return std::unexpected(contract_fault());
  platform::Clock& clock = *wait.work.clock;

  const std::uint8_t substance = classify_page_substance(result.observation.snapshot);
  const bool extended_waits = wait.page.settle_mode() == kSixRecheckMode;
  for (const std::uint32_t delay_ms :
       page_settle_schedule(assess_bot_wall(result.observation.snapshot), extended_waits)) {
    const milliseconds delay{delay_ms};
    if (wait.run.deadline && clock.now() + delay >= *wait.run.deadline) break;
    if (auto slept = co_await sleep_watching_run_events(wait.run, wait.events, delay); !slept) {
      co_return std::unexpected(slept.error());
    }
    if (auto valid = wait.page.sync_discovered_work(); !valid) co_return std::unexpected(valid.error());
    auto look = co_await settle_and_observe(wait);
    if (!look && observation_retried_by_settling(look.error())) look = co_await observe_until_page_settles(wait);
    if (!look) co_return std::unexpected(look.error());
    if (auto encoded = wait.page.encode_initial_observation(*look); !encoded) {
      co_return std::unexpected(encoded.error());
    }
    result.observation = std::move(*look);
    if (substance == kOrdinaryChallengePage) {
      auto again = co_await decide_page_wait(wait, result.observation);
      if (!again) co_return std::unexpected(again.error());
      if (!*again) co_return result;
      continue;
    }
    const std::uint8_t now_substance = classify_page_substance(result.observation.snapshot);
    if (now_substance == kOrdinaryChallengePage && !page_shows_bot_wall(result.observation.snapshot)) {
      co_return result;
    }
    if (now_substance == kChallengeFramePage) break;
  }
  if (auto recorded = record_step_pause(wait, result.observation, kChallengeOutcome); !recorded) {
    co_return std::unexpected(recorded.error());
  }
  result.done = true;
  co_return result;
}

}  // namespace nomvel::agent_controller
