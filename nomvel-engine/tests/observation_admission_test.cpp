#include "nomvel/engine/observation_admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "agent_stubs.hpp"

namespace observation_admission_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using std::chrono::milliseconds;

const ViewKey kResource{0x4100, 1};
const ViewKey kOther{0x4100, 2};
const ViewKey kProfile{0x4100, 9};

using agent_stubs::PlacedWindow;

// The window, its rendering and the request's owner as each case sets them; what the admission asked of them.
class ScriptedNative final : public ObservationNative {
 public:
  bool blocked = false;
  ObservationSiteRule rule = ObservationSiteRule::Allowed;
  bool plan_ok = true;
  bool placed_already = false;
  bool rendered = true;
  bool renders = true;
  std::optional<std::uint8_t> failure;
  bool ticks = true;
  bool frame = true;
  bool source = true;
  std::vector<std::uint8_t> failed;
  std::vector<ViewKey> observed;
  int placements = 0;

  void fail_observation_request(const PendingObservation&, std::uint8_t code) override { failed.push_back(code); }
  bool profile_blocked(const ViewKey&) override { return blocked; }
  ObservationSiteRule site_rule(const WorkResource&) override { return rule; }
  bool plan_accepted(std::uint8_t) override { return plan_ok; }
  bool place_window(WorkResource&, const PendingObservation&) override {
    ++placements;
    return placed_already;
  }
  bool window_rendered(const WorkResource&) override { return rendered; }
  bool render_window(WorkResource&) override { return renders; }
  std::optional<std::uint8_t> rendering_failure(WorkResource&) override { return failure; }
  bool start_operation_tick(WorkResource&) override { return ticks; }
  bool frame_available(const WorkResource&) override { return frame; }
  bool frame_source_exists(const WorkResource&) override { return source; }
  void observe(const ViewKey& resource) override { observed.push_back(resource); }
};

bool closing(const SharedOperation& operation) {
  return operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false);
}

struct Rig {
  agent_stubs::InertObservation services;
  nomvel::platform::ManualClock clock;
  WorkResourceHost resources{services, clock};
  ScriptedNative native;
  ObservationAdmissionHost host{resources, native};
  EngineInstant origin = clock.now();
  bool clock_valid = true;
  SharedOperation operation = std::make_shared<EngineOperation>();

  Rig() {
    resources.engine_now = [this] {
      return clock_valid ? engine_clock_reading_at(origin, clock.now()) : EngineClockReading{};
    };
    clock.advance(10s);
    add(kResource, operation);
  }
  WorkResource& add(ViewKey key, SharedOperation op) {
    WorkResource& resource = resources.resources[key];
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{key});
    resource.profile = kProfile;
    resource.operation = std::move(op);
    resource.window = std::make_shared<PlacedWindow>();
    resource.status = 0;
    return resource;
  }
  WorkResource& resource() { return resources.resources.at(kResource); }
  std::uint64_t now_ms() { return engine_clock_reading_at(origin, clock.now()).millis; }
  PendingObservation request() {
    PendingObservation made;
    made.resource = kResource;
    made.operation = operation;
    made.plan_kind = 1;
    made.window_start_ms = now_ms() - 100;
    made.window_end_ms = now_ms() + 60'000;
    made.requested_ms = now_ms() - 50;
    made.identity.generation = 3;
    made.identity.serial = 1;
    return made;
  }
  void admit(std::optional<PendingObservation> pending,
             ObservationSlotState state = ObservationSlotState::Pending) {
    auto slot = std::make_shared<nomvel::base::PoisonableLock<ObservationSlot>>(ObservationSlot{state, pending});
    admit_work_observation_task(host, slot, operation);
  }
};

TEST(ObservationAdmission, EachFailedCheckRefusesWithItsCode) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&, PendingObservation&) = nullptr;
    std::uint8_t code;
  };
  const std::vector<Case> cases{
      {"missing resource", [](Rig&, PendingObservation& p) { p.resource = ViewKey{0x4100, 77}; }, 8},
      {"another operation record", [](Rig&, PendingObservation& p) { p.operation = std::make_shared<EngineOperation>(); },
       8},
      {"no engine clock", [](Rig& r, PendingObservation&) { r.clock_valid = false; }, 15},
      {"window not yet open", [](Rig& r, PendingObservation& p) { p.window_start_ms = r.now_ms() + 1; }, 8},
      {"window over", [](Rig& r, PendingObservation& p) { p.window_end_ms = r.now_ms(); }, 8},
      {"blocked profile", [](Rig& r, PendingObservation&) { r.native.blocked = true; }, 8},
      {"resource closing", [](Rig& r, PendingObservation&) { r.resource().closing_requested = true; }, 8},
      {"refused site", [](Rig& r, PendingObservation&) { r.native.rule = ObservationSiteRule::Refused; }, 8},
      {"the page must wait", [](Rig& r, PendingObservation&) { r.native.rule = ObservationSiteRule::MustWait; }, 6},
      {"not newer than the last observation",
       [](Rig& r, PendingObservation& p) { r.host.observations[kResource].last_requested_ms = p.requested_ms; }, 8},
      {"invalid plan", [](Rig& r, PendingObservation&) { r.native.plan_ok = false; }, 8},
      {"another resource's exclusive observation",
       [](Rig& r, PendingObservation& p) {
         PendingObservation other = p;
         other.resource = kOther;
         other.exclusive = true;
         r.host.observations[kOther].current = other;
       },
       6},
      {"closed resource", [](Rig& r, PendingObservation&) { r.resource().actions.closed = true; }, 12},
      {"no observation window", [](Rig& r, PendingObservation&) { r.resource().window.reset(); }, 10},
      {"render failure",
       [](Rig& r, PendingObservation&) {
         r.native.rendered = false;
         r.native.renders = false;
       },
       9},
      {"rendering state 5", [](Rig& r, PendingObservation&) { r.native.failure = 5; }, 6},
      {"rendering state 6", [](Rig& r, PendingObservation&) { r.native.failure = 6; }, 15},
      {"rendering state 3", [](Rig& r, PendingObservation&) { r.native.failure = 3; }, 13},
  };
  for (const Case& c : cases) {
    Rig r;
    PendingObservation pending = r.request();
    c.arrange(r, pending);
    r.admit(pending);
    EXPECT_EQ(r.native.failed, std::vector<std::uint8_t>{c.code}) << c.name;
    EXPECT_TRUE(r.native.observed.empty()) << c.name;
    EXPECT_NE(r.resource().status, kObservationAwaitingFrame) << c.name;
    EXPECT_FALSE(r.host.observations[kResource].current.has_value()) << c.name;
  }
}

TEST(ObservationAdmission, ATakenSlotEndsTheTaskAndAnEmptyOneClosesTheOperation) {
  {
    Rig r;
    r.admit(r.request(), ObservationSlotState::Taken);
    EXPECT_TRUE(r.native.failed.empty());
    EXPECT_TRUE(r.native.observed.empty());
    EXPECT_FALSE(closing(r.operation));
  }
  {
    Rig r;
    r.admit(std::nullopt, ObservationSlotState::Empty);
    EXPECT_TRUE(r.native.failed.empty());
    EXPECT_TRUE(r.native.observed.empty());
    EXPECT_TRUE(closing(r.operation));
  }
}

// The frame may take the time left in the window, at most 5 s for a window already placed for the observation and
// 15 s otherwise; the tick allowance is that time in 50 ms ticks, plus 4.
TEST(ObservationAdmission, TheFrameTimeIsCappedByTheWindowAndByWhetherItWasPlacedAlready) {
  struct Case {
    const char* name;
    bool placed_already;
    std::uint64_t left_ms;
    milliseconds allowed;
    std::uint16_t ticks;
  };
  for (const Case& c : std::vector<Case>{{"placed already", true, 60'000, 5s, 104},
                                         {"placed now", false, 60'000, 15s, 304},
                                         {"little time left", false, 2'000, 2s, 44},
                                         {"little time left, placed already", true, 1'000, 1s, 24}}) {
    Rig r;
    r.native.placed_already = c.placed_already;
    PendingObservation pending = r.request();
    pending.window_end_ms = r.now_ms() + c.left_ms;
    r.admit(pending);
    const ResourceObservation& record = r.host.observations.at(kResource);
    EXPECT_TRUE(r.native.failed.empty()) << c.name;
    EXPECT_EQ(record.frame_deadline, r.clock.now() + c.allowed) << c.name;
    EXPECT_EQ(record.tick_allowance, c.ticks) << c.name;
    EXPECT_EQ(record.last_requested_ms, pending.requested_ms) << c.name;
    EXPECT_EQ(r.resource().status, kObservationAwaitingFrame) << c.name;
    EXPECT_EQ(r.native.observed, std::vector<ViewKey>{kResource}) << c.name;
  }
}

TEST(ObservationAdmission, WithoutAFrameTheStatusSaysWhetherOneCanStillComeAndTheStepSettlesIt) {
  for (const bool source : {true, false}) {
    Rig r;
    r.native.frame = false;
    r.native.source = source;
    r.admit(r.request());
    EXPECT_EQ(r.resource().status, source ? kObservationPreconditions : kObservationTickLost);
    EXPECT_EQ(closing(r.operation), !source);
    EXPECT_EQ(r.native.observed, std::vector<ViewKey>{kResource});
  }
}

TEST(ObservationFrames, AFrameOfAnotherObservationClosesTheOperationAndOneOfItsOwnSetsTheStatus) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint8_t rendering_state;
    std::optional<std::uint8_t> status;  // none: dropped
  };
  const std::vector<Case> cases{{"older generation", 2, 5, std::nullopt},
                                {"rendering state 5", 3, 5, kObservationTimedOut},
                                {"rendering state 6", 3, 6, kObservationExpired},
                                {"rendering state 4", 3, 4, kObservationUnusable},
                                {"rendering state unknown", 3, 2, kObservationAwaitingFrame}};
  for (const Case& c : cases) {
    Rig r;
    const PendingObservation pending = r.request();
    r.admit(pending);
    ASSERT_EQ(r.resource().status, kObservationAwaitingFrame) << c.name;
    r.native.observed.clear();
    ObservationFrame frame{kResource, r.operation, pending.identity, c.rendering_state, {1, 2, 3}};
    frame.identity.generation = c.generation;
    accept_observation_frame(r.host, std::move(frame));
    const ResourceObservation& record = r.host.observations.at(kResource);
    if (!c.status) {
      EXPECT_TRUE(closing(r.operation)) << c.name;
      EXPECT_TRUE(r.native.observed.empty()) << c.name;
      EXPECT_FALSE(record.frame_ready) << c.name;
      EXPECT_EQ(r.resource().status, kObservationAwaitingFrame) << c.name;
      continue;
    }
    EXPECT_FALSE(closing(r.operation)) << c.name;
    EXPECT_EQ(r.resource().status, *c.status) << c.name;
    EXPECT_TRUE(record.frame_ready) << c.name;
    EXPECT_EQ(record.frame, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(r.native.observed, std::vector<ViewKey>{kResource}) << c.name;
  }
}

TEST(ObservationFrames, AFrameForAClosedOrUnknownResourceChangesNothing) {
  Rig r;
  const PendingObservation pending = r.request();
  r.admit(pending);
  r.native.observed.clear();
  r.resource().actions.closed = true;
  accept_observation_frame(r.host, ObservationFrame{kResource, r.operation, pending.identity, 5, {1}});
  accept_observation_frame(r.host, ObservationFrame{kOther, r.operation, pending.identity, 5, {1}});
  EXPECT_TRUE(r.native.observed.empty());
  EXPECT_FALSE(closing(r.operation));
  EXPECT_FALSE(r.host.observations.at(kResource).frame_ready);
  EXPECT_FALSE(r.host.observations.contains(kOther));
}

}  // namespace observation_admission_test
