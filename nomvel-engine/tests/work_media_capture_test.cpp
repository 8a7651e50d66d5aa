// The capture road of a Work resource's media step. The capture step, the resource's admission, its page-call budget
// and its runner are recorded stand-ins (the media step they belong to is not in the engine yet); the resource table,
// the operation records and the tick slot are the real ones.

#include "nomvel/engine/work_media_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "agent_stubs.hpp"

namespace work_media_capture_test {

using namespace nomvel::engine;

const ViewKey kResource{0x7300, 1};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Services final : public MediaCaptureServices, public MediaStepServices {
 public:
  bool admitted = true;
  bool budget = true;
  bool starts = true;
  std::uint64_t now = 4'000;
  std::vector<std::uint8_t> outcomes;
  std::vector<MediaCaptureRequest> started;
  std::vector<std::uint64_t> started_at;
  std::vector<std::uint64_t> budget_asked_at;
  int frames = 0;
  double frame_x = 0;
  double frame_y = 0;
  int steps = 0;
  std::vector<std::uint8_t> step_failures;
  std::vector<std::pair<std::uint8_t, std::chrono::milliseconds>> messages;

  bool resource_admitted(const ViewKey& resource) override { return admitted && resource == kResource; }
  bool page_call_budget_allows(const ViewKey&, std::uint64_t now_ms) override {
    budget_asked_at.push_back(now_ms);
    return budget;
  }
  std::uint64_t now_ms() override { return now; }
  bool start_capture(MediaCaptureRequest request, std::uint64_t started_ms) override {
    if (!starts) return false;
    started.push_back(request);
    started_at.push_back(started_ms);
    return true;
  }
  void deliver_capture_outcome(const ViewKey& resource, std::uint8_t code) override {
    EXPECT_EQ(resource, kResource);
    outcomes.push_back(code);
  }
  void hand_captured_frame(const ViewKey&, std::shared_ptr<const void> frame, double x, double y) override {
    EXPECT_TRUE(frame);
    ++frames;
    frame_x = x;
    frame_y = y;
  }
  void work_media_step(const ViewKey&) override { ++steps; }
  void run_media_message(const ViewKey&, WorkMediaMessage, std::uint8_t attempts,
                         std::chrono::milliseconds limit) override {
    messages.emplace_back(attempts, limit);
  }
  void fail_media_step(const ViewKey&, std::uint8_t code) override { step_failures.push_back(code); }
};

CaptureGeometry stored_geometry() { return {0x1234, {10.5, 20, 300, 400}, 1, 0, 1}; }

TEST(CaptureGeometry, TheAnswerReachesTheRunnerOnlyAsTheStepExpects) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::uint8_t expectation;
    CaptureGeometry answer;
    bool holds_result;
    bool running;
    bool admitted;
    bool budget;
    bool starts;
    std::optional<std::uint8_t> outcome;  // none: the capture started, or the runner reports
    bool started;
  };
  const CaptureGeometry stored = stored_geometry();
  const auto changed = [&](auto&& change) {
    CaptureGeometry g = stored;
    change(g);
    return g;
  };
  const CaptureGeometry nan_x = changed([](CaptureGeometry& g) { g.coordinates[0] = kNaN; });
  const CaptureGeometry other_window = changed([](CaptureGeometry& g) { g.window = 0x99; });
  const CaptureGeometry other_flag = changed([](CaptureGeometry& g) { g.second_flag = 0; });
  const CaptureGeometry replacing = changed([](CaptureGeometry& g) { g.first_flag = 1; });
  const CaptureGeometry anything{7, {kNaN, 1, 2, 3}, 2, 0, 0};
  const Case cases[] = {
      {"status 0", 0, kExpectStoredGeometry, stored, false, false, true, true, true, kCaptureGeometryDiffers, false},
      {"status 2", 2, kExpectStoredGeometry, stored, false, false, true, true, true, kCaptureGeometryDiffers, false},
      {"nothing expected", 1, kExpectNothing, stored, false, false, true, true, true, kCaptureGeometryDiffers, false},
      {"a NaN coordinate", 1, kExpectStoredGeometry, nan_x, false, false, true, true, true, kCaptureGeometryDiffers,
       false},
      {"another window", 1, kExpectStoredGeometry, other_window, false, false, true, true, true,
       kCaptureGeometryDiffers, false},
      {"another flag", 1, kExpectStoredGeometry, other_flag, false, false, true, true, true, kCaptureGeometryDiffers,
       false},
      {"the stored geometry", 1, kExpectStoredGeometry, stored, false, false, true, true, true, std::nullopt, true},
      {"any geometry", 3, kExpectAnyGeometry, anything, false, false, true, true, true, std::nullopt, true},
      {"a held result kept", 1, kExpectAnyGeometry, stored, true, false, true, true, true, kCaptureResultKept, false},
      {"a held result replaced", 1, kExpectAnyGeometry, replacing, true, false, true, true, true, std::nullopt, true},
      {"a capture running", 1, kExpectAnyGeometry, stored, false, true, true, true, true, kCaptureNotAdmitted, false},
      {"not admitted", 1, kExpectAnyGeometry, stored, false, false, false, true, true, kCaptureNotAdmitted, false},
      {"budget refuses", 1, kExpectAnyGeometry, stored, false, false, true, false, true, kCaptureBudgetRefused, false},
      {"not started, result pending", 1, kExpectAnyGeometry, replacing, true, false, true, true, false,
       kCaptureNotStarted, false},
      {"not started, nothing pending", 1, kExpectAnyGeometry, stored, false, false, true, true, false, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    services.admitted = c.admitted;
    services.budget = c.budget;
    services.starts = c.starts;
    MediaStepRecord step{kResource, {c.expectation, stored}};
    step.presenter->holds_result = c.holds_result;
    step.presenter->running = c.running;
    capture_geometry_answer(services, step, c.status, c.answer);
    EXPECT_EQ(services.outcomes, c.outcome ? std::vector<std::uint8_t>{*c.outcome} : std::vector<std::uint8_t>{});
    ASSERT_EQ(services.started.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(services.started[0].resource, kResource);
      EXPECT_EQ(services.started[0].geometry.window, c.answer.window);
      EXPECT_EQ(services.started[0].geometry.first_flag, c.answer.first_flag);
      EXPECT_EQ(services.started_at, std::vector<std::uint64_t>{4'000});
      EXPECT_EQ(services.budget_asked_at, std::vector<std::uint64_t>{4'000});
    }
  }
}

TEST(CaptureGeometry, TheReCheckHandsOnTheFrameOnlyForTheSameGeometry) {
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<CaptureGeometry> stored;
    std::optional<CaptureGeometry> answer;
    std::optional<std::uint8_t> outcome;
  };
  const CaptureGeometry stored = stored_geometry();
  CaptureGeometry moved = stored;
  moved.coordinates[3] = 401;
  CaptureGeometry nan = stored;
  nan.coordinates[1] = kNaN;
  const Case cases[] = {
      {"cancelled", true, stored, stored, kCaptureNotAdmitted},
      {"the same geometry", false, stored, stored, std::nullopt},
      {"both without geometry", false, std::nullopt, std::nullopt, std::nullopt},
      {"moved", false, stored, moved, kCaptureGeometryDiffers},
      {"a NaN", false, nan, nan, kCaptureGeometryDiffers},
      {"geometry gone", false, stored, std::nullopt, kCaptureGeometryDiffers},
      {"geometry appeared", false, std::nullopt, stored, kCaptureGeometryDiffers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    const auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    const SemanticCaptureRecord capture{kResource, c.stored, cancel, std::make_shared<int>(1)};
    pixel_geometry_answer(services, capture, c.answer);
    EXPECT_EQ(services.outcomes, c.outcome ? std::vector<std::uint8_t>{*c.outcome} : std::vector<std::uint8_t>{});
    EXPECT_EQ(services.frames, c.outcome ? 0 : 1);
    if (!c.outcome && c.answer) {
      EXPECT_EQ(services.frame_x, 10.5);
      EXPECT_EQ(services.frame_y, 20);
    }
  }
}

TEST(MediaStep, WithoutAMessageTheStepRunsAgainInStateNine) {
  for (const std::uint8_t before : {std::uint8_t{0}, std::uint8_t{4}, kMediaStepRerun}) {
    SCOPED_TRACE(static_cast<int>(before));
    Services services;
    std::atomic<std::uint8_t> state{before};
    media_step_closure(services, kResource, state, std::nullopt);
    EXPECT_EQ(state.load(), kMediaStepRerun);
    EXPECT_EQ(services.steps, 1);
    EXPECT_TRUE(services.messages.empty());
  }
}

TEST(MediaStep, AMessageGetsOneAttemptOfOneAndAHalfSecondsWhileAdmitted) {
  for (const bool admitted : {true, false}) {
    SCOPED_TRACE(admitted);
    Services services;
    services.admitted = admitted;
    std::atomic<std::uint8_t> state{4};
    media_step_closure(services, kResource, state, WorkMediaMessage{"frame", nullptr});
    EXPECT_EQ(state.load(), 4) << "a message leaves the state byte";
    EXPECT_EQ(services.steps, 0);
    if (admitted) {
      EXPECT_EQ(services.messages, (std::vector<std::pair<std::uint8_t, std::chrono::milliseconds>>{
                                       {1, std::chrono::milliseconds(1'500)}}));
      EXPECT_TRUE(services.step_failures.empty());
    } else {
      EXPECT_TRUE(services.messages.empty());
      EXPECT_EQ(services.step_failures, std::vector<std::uint8_t>{1});
    }
  }
}

using MediaNative = agent_stubs::RecordingMediaNative;

TEST(MediaStep, TheSettleTimerStopsOnlyForTheResourcesOwnRecord) {
  struct Case {
    const char* name;
    bool own_record;
    bool armed;
    bool presented;
  };
  const Case cases[] = {
      {"armed", true, true, true},
      {"not armed", true, false, true},
      {"another record", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_stubs::InertObservation observation;
    nomvel::platform::ManualClock clock;
    MediaNative native;
    WorkResourceHost host{observation, clock};
    host.native = &native;
    WorkResource& resource = host.resources[kResource];
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
    if (c.armed) resource.actions.media_timer.native = NativeTimerHandle{0x61, 2};
    const auto record = c.own_record ? resource.native_record
                                     : std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
    stop_media_timer_task(host, record);
    EXPECT_EQ(native.presented, c.presented ? 1 : 0);
    const bool cancels = c.own_record && c.armed;
    const std::vector<NativeTimerHandle> expected_cancels =
        cancels ? std::vector<NativeTimerHandle>{{0x61, 2}} : std::vector<NativeTimerHandle>{};
    EXPECT_EQ(native.cancelled, expected_cancels);
    EXPECT_EQ(resource.actions.media_timer.native.has_value(), c.armed && !c.own_record);
  }
}

TEST(MediaStep, TheTickCallbackAndTheWakeClosureReleaseWhatTheyHold) {
  // The tick's wake closure is dropped unrun, and its captures with it.
  OperationTickSlot slot;
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  bool ran = false;
  slot.wake = [held = std::move(held), &ran] { ran = true; };
  release_tick_callback(slot);
  EXPECT_FALSE(slot.wake);
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(ran);
  release_tick_callback(slot);  // nothing left: nothing happens

  // The wake closure lets its record go before the wake, and wakes once. An operation without an agent port cannot
  // be admitted to wake its owner, so the wake closes it instead: that is what shows the wake was scheduled.
  auto operation = std::make_shared<EngineOperation>();
  auto record = std::make_shared<int>(2);
  const std::weak_ptr<int> record_watched = record;
  auto wake = wake_operation_closure(operation, std::move(record));
  EXPECT_FALSE(record_watched.expired()) << "held until it runs";
  const auto closing = [&] {
    return operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false);
  };
  EXPECT_FALSE(closing());
  wake();
  EXPECT_TRUE(record_watched.expired());
  EXPECT_TRUE(closing());
  EXPECT_EQ(operation.use_count(), 1) << "the closure let the operation go as well";
  wake();  // a second run has nothing left to wake
  EXPECT_EQ(operation.use_count(), 1);
}

}  // namespace work_media_capture_test
