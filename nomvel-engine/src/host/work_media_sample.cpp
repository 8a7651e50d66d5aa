/*
 * Applies one media sample to a run's shared state or its list of records, then lets the step
 * continue; that last call is reached for every kind, including failures and rejected samples. The
 * done state is final: the exchange loop does not overwrite it.
 */
#include "nomvel/engine/work_media_sample.hpp"

namespace nomvel::engine {

void move_media_state_unless_done(std::atomic<std::uint8_t>& state, std::uint8_t next) {
  std::uint8_t seen = state.load();
  while (seen != kMediaStateDone && !state.compare_exchange_weak(seen, next)) {
  }
}

void accept_media_sample(WorkMediaRun& run, WorkMediaStep& step, const MediaSample& sample) {
  switch (sample.kind) {
    case kMediaSampleState:
      if (run.shared && run.shared->state.load() != kMediaStateDone) {
        move_media_state_unless_done(run.shared->state, sample.state);
        if (sample.phase <= kMaxMediaPhase) run.shared->phase.store(sample.phase);
      }
      break;
    case kMediaSampleFailure: step.fail(); break;
    case kMediaSampleMeasured:
    case kMediaSampleMeasuredAgain: {
      // A measured sample is recorded only if it equals the one the step expects; a stale one is
      // passed over without failing the step.
      if (!step.may_run() || !step.bound_target_current() || step.expected_sample() != sample) break;
      std::optional<RecordedMedia> recorded = step.admit_recorded_media(kRecordedMediaSample, sample);
      if (!recorded) break;
      if (run.shared) move_media_state_unless_done(run.shared->state, kMediaStateRecorded);
      run.records.push_back(std::move(*recorded));
      break;
    }
    default: break;
  }
  step.run_next();
}

}  // namespace nomvel::engine
