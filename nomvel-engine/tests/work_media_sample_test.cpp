#include "nomvel/engine/work_media_sample.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace work_media_sample_test {

using namespace nomvel::engine;

// The media step as each case sets it, with what the sample asked of it.
class ScriptedStep final : public WorkMediaStep {
 public:
  bool runs = true;
  bool current = true;
  std::optional<MediaSample> expected;
  bool admits = true;
  std::vector<std::string> calls;

  bool may_run() override { return runs; }
  bool bound_target_current() override { return current; }
  std::optional<MediaSample> expected_sample() override { return expected; }
  std::optional<RecordedMedia> admit_recorded_media(std::uint8_t kind, const MediaSample& sample) override {
    calls.push_back("admit " + std::to_string(kind));
    if (!admits) return std::nullopt;
    return RecordedMedia{kind, sample};
  }
  void fail() override { calls.emplace_back("fail"); }
  void run_next() override { calls.emplace_back("next"); }
};

MediaSample measured(std::uint8_t kind = kMediaSampleMeasured) {
  MediaSample sample;
  sample.kind = kind;
  for (std::size_t i = 0; i < sample.measurements.size(); ++i) sample.measurements[i] = static_cast<std::int64_t>(i * 7);
  sample.identity = {41, 42};
  return sample;
}

TEST(WorkMediaSample, EachKindChangesTheRunAsItsStateAndTheStepAllowAndTheStepRunsNext) {
  struct Case {
    const char* name;
    std::uint8_t state_before;
    MediaSample sample;
    std::function<void(ScriptedStep&)> arrange;
    std::uint8_t state_after;
    std::uint8_t phase_after;
    std::size_t records;
    std::vector<std::string> calls;
  };
  MediaSample to_five;
  to_five.kind = kMediaSampleState;
  to_five.state = 5;
  to_five.phase = 8;
  MediaSample phase_too_high = to_five;
  phase_too_high.phase = 9;
  MediaSample other_word = measured();
  other_word.identity[1] = 43;
  MediaSample other_measurement = measured();
  other_measurement.measurements[8] += 1;
  MediaSample failure;
  failure.kind = kMediaSampleFailure;
  const auto expecting = [](ScriptedStep& s) { s.expected = measured(); };
  const std::vector<Case> cases{
      {"a state moves", 3, to_five, [](ScriptedStep&) {}, 5, 8, 0, {"next"}},
      {"a phase above 8 is not kept", 3, phase_too_high, [](ScriptedStep&) {}, 5, 0, 0, {"next"}},
      {"a state after done changes nothing", kMediaStateDone, to_five, [](ScriptedStep&) {}, kMediaStateDone, 0, 0,
       {"next"}},
      {"a failure fails the step", 3, failure, [](ScriptedStep&) {}, 3, 0, 0, {"fail", "next"}},
      {"the expected sample is recorded", 3, measured(), expecting, kMediaStateRecorded, 0, 1, {"admit 2", "next"}},
      {"kind 1 too", 3, measured(kMediaSampleMeasuredAgain),
       [](ScriptedStep& s) { s.expected = measured(kMediaSampleMeasuredAgain); }, kMediaStateRecorded, 0, 1,
       {"admit 2", "next"}},
      {"recorded after done keeps done", kMediaStateDone, measured(), expecting, kMediaStateDone, 0, 1,
       {"admit 2", "next"}},
      {"another identity word", 3, other_word, expecting, 3, 0, 0, {"next"}},
      {"another measurement", 3, other_measurement, expecting, 3, 0, 0, {"next"}},
      {"no sample expected", 3, measured(), [](ScriptedStep&) {}, 3, 0, 0, {"next"}},
      {"the step may not run",
       3, measured(),
       [&](ScriptedStep& s) {
         expecting(s);
         s.runs = false;
       },
       3, 0, 0, {"next"}},
      {"the bound target moved on",
       3, measured(),
       [&](ScriptedStep& s) {
         expecting(s);
         s.current = false;
       },
       3, 0, 0, {"next"}},
      {"over the limit of its kind",
       3, measured(),
       [&](ScriptedStep& s) {
         expecting(s);
         s.admits = false;
       },
       3, 0, 0, {"admit 2", "next"}},
  };
  for (const Case& c : cases) {
    WorkMediaRun run;
    run.shared->state.store(c.state_before);
    ScriptedStep step;
    c.arrange(step);
    accept_media_sample(run, step, c.sample);
    EXPECT_EQ(run.shared->state.load(), c.state_after) << c.name;
    EXPECT_EQ(run.shared->phase.load(), c.phase_after) << c.name;
    EXPECT_EQ(run.records.size(), c.records) << c.name;
    EXPECT_EQ(step.calls, c.calls) << c.name;
  }
}

}  // namespace work_media_sample_test
