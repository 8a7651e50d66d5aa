// The answers of a Work resource's media steps against a recording media runner and real operation records: which
// answers are recorded, which fail the step and wake its owner, how long a step may wait, and how a media request is
// taken into its resource.

#include "nomvel/engine/work_media_answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_media_answers_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using Kind = WorkMediaOutcomeKind;

constexpr std::uint64_t kNow = 50'000;
const ViewKey kResource{0x7300, 1};
const ViewKey kProfile{0x7400, 1};

// The media runner as the step sees it: what each operation was asked, and the clock it reads.
struct RecordingRunner final : WorkMediaStepRunner {
  EngineClockReading now() override { return clock; }
  bool step_ready(WorkMediaStepRecord&) override { return ready; }
  void next_step(const SharedWorkMediaStep&) override { ++next_steps; }
  std::optional<RecordedMedia> admit_recorded_media(WorkMediaStepRecord&, std::string_view answer) override {
    admitted.emplace_back(answer);
    if (!admits) return std::nullopt;
    return RecordedMedia{};
  }
  void capture_media(const SharedWorkMediaStep&, WorkMediaOutcomeKind kind, std::string items) override {
    captured.emplace_back(kind, std::move(items));
  }
  void deliver_after(const SharedWorkMediaStep&, std::chrono::milliseconds delay, WorkMediaStepOutcome) override {
    delays.push_back(delay);
  }
  std::optional<std::string> build_page_call(WorkMediaStepRecord&, std::uint64_t now_ms,
                                             std::uint64_t deadline_ms) override {
    call_windows.emplace_back(now_ms, deadline_ms);
    if (!builds) return std::nullopt;
    return std::string("call");
  }
  void follow_up_step(const SharedWorkMediaStep&, std::chrono::milliseconds limit) override {
    follow_ups.push_back(limit);
  }

  EngineClockReading clock{true, kNow};
  bool ready = true;
  bool admits = true;
  bool builds = true;
  int next_steps = 0;
  std::vector<std::string> admitted;
  std::vector<std::pair<WorkMediaOutcomeKind, std::string>> captured;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> call_windows;
  std::vector<std::chrono::milliseconds> follow_ups;
};

// A step whose operation has an owner that keeps every wake it is handed.
struct Step {
  SharedAgentPort port = make_agent_port([](std::string_view) {});
  SharedWorkMediaStep step = std::make_shared<WorkMediaStepRecord>();
  int wakes = 0;
  Step() {
    step->marker = "media:7";
    step->deadline_ms = kNow + 1'000;
    step->operation = std::make_shared<EngineOperation>();
    step->operation->port = port;
    step->operation->post_owner_wake = [this](PortAdmission) {
      ++wakes;
      return true;
    };
  }
  bool operation_failed() {
    return step->operation->state.recover([](OperationState& s, bool) { return s.failed; });
  }
  std::uint8_t run_state() { return step->run.shared->state.load(); }
};

TEST(WorkMediaAnswer, OnlyTheMarkerAnsweredInTimeIsRecordedAndNoAnswerFailsTheStep) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::string answer;
    void (*arrange)(RecordingRunner&, Step&);
    bool recorded;
    bool failed;
  };
  const auto nothing = [](RecordingRunner&, Step&) {};
  const Case cases[] = {
      {"the marker", kMediaCallText, "media:7", nothing, true, false},
      {"another text", kMediaCallText, "media:8", nothing, false, false},
      {"the marker with a trailing space", kMediaCallText, "media:7 ", nothing, false, false},
      {"the marker as an empty answer", 0, "media:7", nothing, false, false},
      {"the marker at the deadline", kMediaCallText, "media:7",
       [](RecordingRunner& r, Step&) { r.clock.millis = kNow + 1'000; }, false, false},
      {"the marker without a clock", kMediaCallText, "media:7", [](RecordingRunner& r, Step&) { r.clock = {}; },
       false, false},
      {"the marker for a step that may not run", kMediaCallText, "media:7",
       [](RecordingRunner& r, Step&) { r.ready = false; }, false, false},
      {"the marker over its kind's limit", kMediaCallText, "media:7",
       [](RecordingRunner& r, Step&) { r.admits = false; }, false, false},
      {"the marker when the run is done", kMediaCallText, "media:7",
       [](RecordingRunner&, Step& s) { s.step->run.shared->state = kMediaStateDone; }, true, false},
      {"no answer", kMediaCallNoAnswer, "", nothing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    Step s;
    c.arrange(runner, s);
    const std::uint8_t before = s.run_state();
    work_media_answer(runner, s.step, c.status, c.answer);
    EXPECT_EQ(s.step->run.records.size(), c.recorded ? 1u : 0u);
    // A record moves the run to 12, except a run that is done already.
    EXPECT_EQ(s.run_state(), c.recorded && before != kMediaStateDone ? kMediaStateRecorded : before);
    EXPECT_EQ(s.step->failed, c.failed);
    EXPECT_EQ(s.operation_failed(), c.failed);
    EXPECT_EQ(s.wakes, c.failed ? 1 : 0);
    // Every answer but none at all runs the next step.
    EXPECT_EQ(runner.next_steps, c.failed ? 0 : 1);
  }
}

WorkMediaStepOutcome of(Kind kind, std::string data = {}) {
  WorkMediaStepOutcome outcome;
  outcome.kind = kind;
  outcome.data = std::move(data);
  return outcome;
}
WorkMediaStepOutcome timed(WorkMediaStepOutcome outcome) {
  outcome.timed = true;
  return outcome;
}
WorkMediaStepOutcome state_update(std::uint8_t state, std::uint8_t step) {
  WorkMediaStepOutcome outcome = of(Kind::StateUpdate);
  outcome.state = state;
  outcome.step = step;
  return outcome;
}

TEST(WorkMediaStepOutcome, EachOutcomeEndsInTheNextStepAFailedStepOrAWake) {
  struct Case {
    const char* name;
    WorkMediaStepOutcome outcome;
    void (*arrange)(RecordingRunner&, Step&);
    int next_steps;
    bool failed;
    int wakes;
  };
  const auto nothing = [](RecordingRunner&, Step&) {};
  const Case cases[] = {
      {"none", of(Kind::None), nothing, 0, true, 1},
      {"none for a step that may no longer run", of(Kind::None), [](RecordingRunner& r, Step&) { r.ready = false; }, 0,
       false, 1},
      {"media items for a step that may no longer run", of(Kind::MediaItems, "items"),
       [](RecordingRunner& r, Step&) { r.ready = false; }, 0, true, 1},
      {"media items", of(Kind::MediaItems, "items"), nothing, 0, false, 0},
      {"a timed step past its settle time", timed(of(Kind::MediaItems, "items")),
       [](RecordingRunner&, Step& s) { s.step->settle_ms = kNow; }, 1, false, 0},
      {"a state update", state_update(5, 3), nothing, 1, false, 0},
      {"a recorded item", of(Kind::RecordedMedia, "item"), nothing, 1, false, 0},
      {"a recorded item refused", of(Kind::RecordedMedia, "item"),
       [](RecordingRunner& r, Step&) { r.admits = false; }, 0, false, 0},
      {"a page call", of(Kind::PageCall), [](RecordingRunner&, Step& s) { s.step->settle_ms = kNow + 200; }, 0, false,
       1},
      {"a page call with no time left", of(Kind::PageCall), [](RecordingRunner&, Step& s) { s.step->settle_ms = kNow; },
       1, false, 0},
      {"a page call that cannot be built", of(Kind::PageCall),
       [](RecordingRunner& r, Step& s) {
         s.step->settle_ms = kNow + 200;
         r.builds = false;
       },
       1, false, 0},
      {"a settle wait before both marks hold", of(Kind::Settle),
       [](RecordingRunner&, Step& s) { s.step->first_ready = true; }, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    Step s;
    c.arrange(runner, s);
    work_media_step_outcome(runner, s.step, c.outcome);
    EXPECT_EQ(runner.next_steps, c.next_steps);
    EXPECT_EQ(s.step->failed, c.failed);
    EXPECT_EQ(s.operation_failed(), c.failed);
    EXPECT_EQ(s.wakes, c.wakes);
  }
}

TEST(WorkMediaStepOutcome, SettleAndPageCallWaitsAreCappedAtOneAndAHalfSeconds) {
  // The settle wait runs once per step, for the time left to the settle time but never longer than 1.5 s.
  for (const auto& [left, waited] : {std::pair{400ms, 400ms}, std::pair{1'500ms, 1'500ms}, std::pair{9'000ms, 1'500ms}}) {
    RecordingRunner runner;
    Step s;
    s.step->first_ready = s.step->second_ready = true;
    s.step->settle_ms = kNow + static_cast<std::uint64_t>(left.count());
    work_media_step_outcome(runner, s.step, of(Kind::Settle));
    EXPECT_EQ(runner.delays, std::vector{waited}) << left.count();
    work_media_step_outcome(runner, s.step, of(Kind::Settle));
    EXPECT_EQ(runner.delays.size(), 1u) << "once per step";
    EXPECT_EQ(runner.next_steps, 1);
  }
  // A page call is built to answer within the same bound, and left for the owner, whom it wakes.
  RecordingRunner runner;
  Step s;
  s.step->settle_ms = kNow + 60'000;
  work_media_step_outcome(runner, s.step, of(Kind::PageCall));
  EXPECT_EQ(runner.call_windows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kNow, kNow + 1'500}}));
  EXPECT_EQ(s.step->pending_call, "call");
  EXPECT_EQ(s.wakes, 1);
  // A recorded item over its limit goes to a new step of the same bound.
  runner.admits = false;
  work_media_step_outcome(runner, s.step, of(Kind::RecordedMedia, "item"));
  EXPECT_EQ(runner.follow_ups, std::vector{1'500ms});
}

TEST(WorkMediaStepOutcome, AStateUpdateMovesTheRunUnlessItIsDoneAndKeepsOnlyStepsUpToEight) {
  RecordingRunner runner;
  Step s;
  work_media_step_outcome(runner, s.step, state_update(5, 8));
  EXPECT_EQ(s.run_state(), 5);
  EXPECT_EQ(s.step->run.shared->phase.load(), 8);
  work_media_step_outcome(runner, s.step, state_update(6, 9));
  EXPECT_EQ(s.run_state(), 6);
  EXPECT_EQ(s.step->run.shared->phase.load(), 8);
  s.step->run.shared->state = kMediaStateDone;
  work_media_step_outcome(runner, s.step, state_update(4, 1));
  EXPECT_EQ(s.run_state(), kMediaStateDone);
}

// ---- the media request ---------------------------------------------------------------------------------------------

struct RequestRig {
  using Native = agent_stubs::RecordingMediaNative;

  agent_stubs::InertObservation observation;
  nomvel::platform::ManualClock clock;
  WorkResourceHost host{observation, clock};
  Native native;
  ViewConstructionTables tables;
  EngineClockReading now{true, kNow};
  SharedOperation operation = std::make_shared<EngineOperation>();
  std::vector<std::chrono::milliseconds> armed;
  bool arms = true;
  std::vector<std::uint8_t> refusals;

  RequestRig() {
    host.native = &native;
    host.tables = &tables;
    host.engine_now = [this] { return now; };
    WorkResource& resource = host.resources[kResource];
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
    resource.profile = kProfile;
    resource.operation = operation;
  }
  WorkResource& resource() { return host.resources.at(kResource); }
  WorkMediaRequest request(std::uint64_t deadline_ms) {
    return WorkMediaRequest{kResource, operation, kNow + 100, deadline_ms, "media",
                            [this](std::uint8_t code) { refusals.push_back(code); }};
  }
  void run(WorkMediaRequestSlot& slot) {
    work_media_deadline_task(host, slot, [this](WorkResource&, std::chrono::milliseconds delay, MediaTimerIdentity) {
      armed.push_back(delay);
      return arms ? std::optional(NativeTimerHandle{0x61, armed.size()}) : std::nullopt;
    });
  }
  void run(WorkMediaRequest request) {
    WorkMediaRequestSlot slot;
    slot.request = std::move(request);
    slot.operation = operation;
    run(slot);
    EXPECT_EQ(slot.state, WorkMediaSlotState::Taken);
  }
};

TEST(WorkMediaDeadline, AStaleOrClosingResourceAnswersNineAndNoClockEight) {
  struct Case {
    const char* name;
    void (*arrange)(RequestRig&);
    std::uint8_t code;
  };
  const Case cases[] = {
      {"a resource that is gone", [](RequestRig& r) { r.host.resources.clear(); }, kMediaRequestRefused},
      {"another operation's resource",
       [](RequestRig& r) { r.resource().operation = std::make_shared<EngineOperation>(); }, kMediaRequestRefused},
      {"a resource closing", [](RequestRig& r) { r.resource().closing_requested = true; }, kMediaRequestRefused},
      {"closed actions", [](RequestRig& r) { r.resource().actions.closed = true; }, kMediaRequestRefused},
      {"a profile under erasure", [](RequestRig& r) { r.tables.tombstoned.insert(kProfile); }, kMediaRequestRefused},
      {"a profile retiring", [](RequestRig& r) { r.host.retiring_profiles.insert(kProfile); }, kMediaRequestRefused},
      {"no page yet", [](RequestRig& r) { r.resource().has_page = false; }, kMediaRequestRefused},
      {"a request past its window", [](RequestRig& r) { r.now.millis = kNow + 100; }, kMediaRequestRefused},
      {"no clock", [](RequestRig& r) { r.now = {}; }, kMediaRequestNoClock},
      {"no timer", [](RequestRig& r) { r.arms = false; }, kMediaRequestNoClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRig rig;
    c.arrange(rig);
    rig.run(rig.request(kNow + 5'000));
    EXPECT_EQ(rig.refusals, std::vector{c.code});
    EXPECT_EQ(rig.native.presented, 0);
    if (const auto found = rig.host.resources.find(kResource); found != rig.host.resources.end()) {
      EXPECT_FALSE(found->second.actions.media_request);
      EXPECT_FALSE(found->second.actions.media_timer.native);
    }
  }
}

TEST(WorkMediaDeadline, ATakenRequestArmsItsTimerAtMostThirtySecondsAheadAndReplacesTheLastOne) {
  RequestRig rig;
  rig.run(rig.request(kNow + 5'000));
  rig.run(rig.request(kNow + 90'000));
  rig.run(rig.request(kNow - 1));
  EXPECT_EQ(rig.armed, (std::vector<std::chrono::milliseconds>{5'000ms, 30'000ms, 0ms}));
  // Each replaced request hears 9 once; the stored one is the last, under the last timer.
  EXPECT_EQ(rig.refusals, (std::vector<std::uint8_t>{kMediaRequestRefused, kMediaRequestRefused}));
  EXPECT_EQ(rig.native.cancelled, (std::vector<NativeTimerHandle>{{0x61, 1}, {0x61, 2}}));
  const WorkResource& resource = rig.resource();
  ASSERT_TRUE(resource.actions.media_request);
  EXPECT_EQ(resource.actions.media_request->deadline_ms, kNow - 1);
  EXPECT_EQ(resource.actions.media_timer.native, (NativeTimerHandle{0x61, 3}));
  EXPECT_NE(resource.actions.media_timer.identity, MediaTimerIdentity::none());
  EXPECT_NE(resource.actions.media_timer.identity, MediaTimerIdentity::retired());
  EXPECT_EQ(rig.native.presented, 3);
}

TEST(WorkMediaDeadline, ASlotIsTakenOnceAndAWithdrawnRequestClosesItsOperation) {
  RequestRig rig;
  WorkMediaRequestSlot slot;
  slot.request = rig.request(kNow + 5'000);
  slot.operation = rig.operation;
  rig.run(slot);
  rig.run(slot);
  EXPECT_EQ(rig.armed.size(), 1u);
  EXPECT_TRUE(rig.refusals.empty());

  WorkMediaRequestSlot withdrawn;
  withdrawn.state = WorkMediaSlotState::Cancelled;
  withdrawn.operation = rig.operation;
  rig.run(withdrawn);
  EXPECT_EQ(withdrawn.state, WorkMediaSlotState::Taken);
  EXPECT_TRUE(rig.operation->state.recover([](OperationState& s, bool) { return s.failed; }));
  EXPECT_EQ(rig.armed.size(), 1u);
}

TEST(WorkObservationForward, ARecordPassesAndAnythingElseIsTheEmptyObservation) {
  std::vector<std::pair<std::optional<ObservationCapture>, std::uint8_t>> heard;
  const WorkObservationCallback callback = [&](std::optional<ObservationCapture> record, std::uint8_t kind) {
    heard.emplace_back(std::move(record), kind);
  };
  forward_work_observation(ObservationCapture{9, {1, 2}}, callback);
  forward_work_observation(std::nullopt, callback);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], (std::pair{std::optional(ObservationCapture{9, {1, 2}}), kWorkObservationRecord}));
  EXPECT_EQ(heard[1], (std::pair{std::optional<ObservationCapture>{}, kObservationUnusable}));
}

}  // namespace work_media_answers_test
