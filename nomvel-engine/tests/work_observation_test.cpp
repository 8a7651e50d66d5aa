#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/work_observation.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_observation_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;

const ViewKey kResource{0x4000, 1};

// The native observation window: its status and checks set by the case.
class Window final : public WorkObservationWindow {
 public:
  std::uint8_t state = kWindowReady;
  bool is_released = false;
  bool expired_deadline = false;
  bool completes = true;
  int reopened = 0;
  bool released() const override { return is_released; }
  std::uint8_t status() override { return state; }
  bool deadline_passed(nomvel::platform::Clock::time_point) override { return expired_deadline; }
  bool can_complete_now() override { return completes; }
  bool reopen() override {
    ++reopened;
    return true;
  }
};

struct Answer {
  bool completed = false;
  std::uint8_t status = 0;
  std::optional<ObservationCapture> capture;
};

// The page runtime and the Work's requests: preconditions as set, captures recorded and answered by the case.
class Services final : public WorkObservationServices {
 public:
  bool lease = true;
  bool url_allowed = true;
  bool document = true;
  bool others_yield = true;
  std::uint8_t capture_answer = 0;  // 12: the runtime is retired
  std::vector<nomvel::platform::Clock::time_point> capture_starts;
  std::vector<Answer> answers;
  nomvel::platform::Clock* clock = nullptr;

  bool observation_lease_valid(const WorkResource&) override { return lease; }
  bool work_view_url_allowed(const WorkResource&) override { return url_allowed; }
  bool page_committed_document(const WorkResource&) override { return document; }
  bool other_resources_yield(const ViewKey&) override { return others_yield; }
  std::uint8_t start_observation_capture(WorkResource&, ObservationCaptureRequest) override {
    capture_starts.push_back(clock->now());
    return capture_answer;
  }
  bool capture_reports_completion(const WorkResource&) override { return false; }
  std::uint8_t semantic_runtime_readiness(const WorkResource&) override { return 1; }
  void complete_work_request(const WorkObservationRequest&, ObservationCapture capture,
                             std::uint8_t status) override {
    answers.push_back({true, status, std::move(capture)});
  }
  void fail_work_request(const WorkObservationRequest&, std::uint8_t status) override {
    answers.push_back({false, status, std::nullopt});
  }
};

// One work resource on the UI thread with its real 50 ms ticks on the manual loop. A fired tick queues its wake, as
// the owner's task would be queued; `drive` runs queued wakes, lets ticks fire, and otherwise wakes the resource
// from outside (as the work-resource tasks do) until the request is answered.
struct Rig {
  TimerThread t;
  Services services;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  SharedAgentPort port = make_agent_port([](std::string_view) {});
  SharedOperation operation = std::make_shared<EngineOperation>();
  SharedWorkResourceRecord record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
  std::deque<PortAdmission> wakes;
  WorkResourceHost host{services, t.clock};
  nomvel::platform::Clock::time_point start = t.clock.now();
  // When the capture's answer arrives, from the start; none: never.
  std::optional<std::chrono::milliseconds> capture_after = 0ms;

  Rig() {
    services.clock = &t.clock;
    operation->port = port;
    operation->post_owner_wake = [this](PortAdmission admission) {
      wakes.push_back(std::move(admission));
      return true;
    };
    WorkResource resource;
    resource.native_record = record;
    resource.request = {5, "observe"};
    resource.pending_copy = ObservationCaptureRequest{5};
    resource.deadline = start + 2s;
    resource.window = window;
    resource.tick_state = kTickStopped;
    resource.max_attempts = 100;
    resource.operation = operation;
    host.resources.emplace(kResource, std::move(resource));
  }
  WorkResource& resource() { return host.resources.at(kResource); }
  void step() {
    if (capture_after && resource().capture_started && !resource().capture_result &&
        t.clock.now() - start >= *capture_after) {
      resource().capture_result = ObservationCapture{77, {1, 2, 3}};
    }
    observe_work_resource(host, record);
  }
  void drive(int rounds = 200) {
    step();
    for (int n = 0; n < rounds && services.answers.empty(); ++n) {
      if (!wakes.empty()) {
        release_port_admission(wakes.front());
        wakes.pop_front();
        step();
      } else if (t.timers() > 0) {
        t.loop.advance(50ms);
      } else {
        step();
      }
    }
  }
};

TEST(ObserveWorkResource, AReadyWindowIsCapturedNoEarlierThan100MsLaterAndTheCaptureAnswersTheRequest) {
  on_ui_thread([] {
    Rig rig;
    rig.drive();
    ASSERT_EQ(rig.services.capture_starts.size(), 1u);
    EXPECT_EQ(rig.services.capture_starts[0] - rig.start, 100ms);
    ASSERT_EQ(rig.services.answers.size(), 1u);
    EXPECT_TRUE(rig.services.answers[0].completed);
    EXPECT_EQ(rig.services.answers[0].status, kObservationUnusable) << "a capture ending in progress reports 13";
    EXPECT_EQ(rig.services.answers[0].capture, (ObservationCapture{77, {1, 2, 3}}));
    EXPECT_EQ(rig.resource().latest_observation, 77u);
    EXPECT_EQ(rig.resource().tick_state, kTickAbsent);
    EXPECT_EQ(rig.t.timers(), 0u);
    EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 0u) << "every tick gave its admission back";
    // A finished observation is left alone by any later wake.
    rig.step();
    EXPECT_EQ(rig.services.answers.size(), 1u);
  });
}

TEST(ObserveWorkResource, EveryEndingAnswersTheRequestOnceWithItsFinalStatus) {
  struct Case {
    const char* name;
    void (*setup)(Rig&) = nullptr;
    std::uint8_t status;
    bool completed = false;  // answered with a capture
  };
  const std::vector<Case> cases = {
      {"deadline before the capture started",
       [](Rig& r) {
         r.window->state = kWindowWaiting;
         r.resource().deadline = r.start + 120ms;
       },
       kObservationTimedOut},
      {"deadline after the capture started, its answer later",
       [](Rig& r) {
         r.capture_after = 400ms;
         r.resource().deadline = r.start + 300ms;
       },
       kObservationExpired, true},
      {"view navigated outside its site rule", [](Rig& r) { r.services.url_allowed = false; },
       kObservationPreconditions},
      {"observation lease lost", [](Rig& r) { r.services.lease = false; }, kObservationPreconditions},
      {"profile being retired", [](Rig& r) { r.host.retiring_profiles.insert(r.resource().profile); },
       kObservationPreconditions},
      {"engine clock unreadable", [](Rig& r) { r.host.engine_now = [] { return EngineClockReading{}; }; },
       kObservationPreconditions},
      {"window past its own deadline", [](Rig& r) { r.window->expired_deadline = true; },
       kObservationPreconditions},
      {"page went away", [](Rig& r) { r.resource().has_page = false; }, kObservationTimedOut},
      {"window failed", [](Rig& r) { r.window->state = kWindowFailed; }, kObservationTimedOut},
      {"window expired", [](Rig& r) { r.window->state = kWindowExpired; }, kObservationExpired},
      {"window in an unusable state", [](Rig& r) { r.window->state = 4; }, kObservationUnusable},
      {"no capture request", [](Rig& r) { r.resource().pending_copy.reset(); }, kObservationUnusable},
      {"semantic runtime retired", [](Rig& r) { r.services.capture_answer = kObservationNoView; },
       kObservationNoView},
      {"tick cannot be re-armed",
       [](Rig& r) {
         r.port->state.with([](AgentPortState& s) { s.failed = true; });
         r.window->state = kWindowWaiting;
       },
       kObservationTickLost},
      {"every tick used",
       [](Rig& r) {
         r.resource().max_attempts = 3;
         r.window->state = kWindowWaiting;
       },
       kObservationExpired},
  };
  for (const auto& c : cases) {
    on_ui_thread([&c] {
      SCOPED_TRACE(c.name);
      Rig rig;
      c.setup(rig);
      rig.drive();
      ASSERT_EQ(rig.services.answers.size(), 1u);
      EXPECT_EQ(rig.services.answers[0].completed, c.completed);
      EXPECT_EQ(rig.services.answers[0].status, c.status);
      EXPECT_EQ(rig.t.timers(), 0u);
      EXPECT_LE(rig.services.capture_starts.size(), 1u);
      rig.step();
      EXPECT_EQ(rig.services.answers.size(), 1u);
    });
  }
}

TEST(ObserveWorkResource, AReopenWaitsUntilEveryOtherResourceYields) {
  on_ui_thread([] {
    Rig rig;
    rig.resource().reset_pending = true;
    rig.services.others_yield = false;
    rig.step();
    rig.t.loop.advance(50ms);
    rig.drive(6);
    EXPECT_EQ(rig.window->reopened, 0);
    EXPECT_TRUE(rig.services.capture_starts.empty());
    rig.services.others_yield = true;
    const auto yielded = rig.t.clock.now();
    rig.drive();
    EXPECT_EQ(rig.window->reopened, 1);
    ASSERT_EQ(rig.services.capture_starts.size(), 1u);
    EXPECT_GE(rig.services.capture_starts[0] - yielded, 100ms);
    ASSERT_EQ(rig.services.answers.size(), 1u);
    EXPECT_TRUE(rig.services.answers[0].completed);
  });
}

TEST(ObserveWorkResource, AnUnknownOrReplacedRecordIsLeftAlone) {
  on_ui_thread([] {
    Rig rig;
    observe_work_resource(rig.host, std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource}));
    observe_work_resource(rig.host,
                          std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{ViewKey{9, 9}}));
    rig.resource().tick_state = kTickAbsent;
    rig.step();
    EXPECT_EQ(rig.resource().attempts, 0u);
    EXPECT_EQ(rig.t.timers(), 0u);
    EXPECT_TRUE(rig.services.answers.empty());
  });
}

TEST(RearmWorkResourceTimer, ArmsOnlyTheParkedTickOfTheRecordTheTableStillNames) {
  on_ui_thread([] {
    Rig rig;
    const auto stranger = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
    EXPECT_FALSE(rearm_work_resource_timer(rig.host, rig.record)) << "nothing parked";
    rig.resource().tick_parked = true;
    EXPECT_FALSE(rearm_work_resource_timer(rig.host, stranger));
    EXPECT_EQ(rig.t.timers(), 0u);
    EXPECT_TRUE(rearm_work_resource_timer(rig.host, rig.record));
    EXPECT_EQ(rig.resource().tick_state, kTickArmed);
    EXPECT_FALSE(rig.resource().tick_parked);
    EXPECT_EQ(rig.t.timers(), 1u);
    EXPECT_FALSE(rearm_work_resource_timer(rig.host, rig.record)) << "taken once";
    rig.t.loop.advance(50ms);
    EXPECT_EQ(rig.wakes.size(), 1u) << "the armed tick wakes the owner";
    release_port_admission(rig.wakes.front());
  });
}

TEST(ObservationFormats, OnlyTheTwoEngineFormatsAreAccepted) {
  struct Case {
    ObservationDescriptor descriptor;
    bool accepted;
  };
  const Case cases[] = {
      {{16384, 65536, 16384, 128, 1, 0}, true},
      {{16384, 65536, 16384, 128, 1, 0xff}, true},  // the flag byte is not compared
      {{32768, 131072, 16384, 320, 1, 0}, true},
      {{16384, 65536, 16384, 320, 1, 0}, false},
      {{32768, 131072, 16384, 128, 1, 0}, false},
      {{16384, 65536, 16384, 128, 0, 0}, false},
      {{16384, 65536, 8192, 128, 1, 0}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_accepted_observation_format(c.descriptor), c.accepted)
        << c.descriptor.first << " " << c.descriptor.fourth;
  }
}

}  // namespace work_observation_test
