// Admitting Work resource actions and the media tasks, over real operation records and the real engine clock
// arithmetic driven by a manual clock; the action runner, the deadline timers and the media step are recorded, and
// fail where a case needs them to.

#include "nomvel/engine/work_resource_action.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/fakes.hpp"
#include "agent_stubs.hpp"

namespace work_resource_action_test {

using namespace nomvel::engine;
using std::chrono::milliseconds;

const ViewKey kResource{0x7100, 1};
const ViewKey kOther{0x7100, 2};
const ViewKey kProfile{0x7200, 1};

class Native final : public WorkResourceNative, public WorkActionNative {
 public:
  bool ticks = true;
  bool page_ready = true;
  bool creates = true;
  bool rearms = true;
  int ticks_started = 0;
  int media = 0;
  std::vector<NativeTimerHandle> cancelled;
  std::vector<nomvel::platform::Clock::time_point> created_due;
  std::vector<nomvel::platform::Clock::time_point> rearmed_due;
  std::vector<WorkActionParameters> ran;
  std::vector<PendingWorkAction> handed;

  bool has_native_profile(const ViewKey&) override { return true; }
  std::shared_ptr<void> build_resource_view(const WorkResourceRequest&) override { return nullptr; }
  bool start_operation_ticks(WorkResource&) override {
    ++ticks_started;
    return ticks;
  }
  std::optional<NativeTimerHandle> arm_wake(WorkResource&, EngineInstant) override { return std::nullopt; }
  void cancel_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(WorkResource&) override { ++media; }

  bool page_ready_for_action(const WorkResource&, const WorkActionParameters&) override { return page_ready; }
  std::optional<NativeTimerHandle> create_deadline_timer(WorkResource&, nomvel::platform::Clock::time_point due)
      override {
    if (!creates) return std::nullopt;
    created_due.push_back(due);
    return NativeTimerHandle{0x51, created_due.size()};
  }
  bool rearm_deadline_timer(WorkResource&, const NativeTimerHandle&, nomvel::platform::Clock::time_point due)
      override {
    if (!rearms) return false;
    rearmed_due.push_back(due);
    return true;
  }
  void run_work_resource_action(WorkResource& resource, PendingWorkAction action) override {
    ran.push_back(resource.actions.running->parameters);
    handed.push_back(std::move(action));
  }
};

RunningWorkAction exclusive_action() {
  RunningWorkAction running;
  running.parameters.exclusive = true;
  return running;
}

bool closing(const SharedOperation& operation) {
  return operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false);
}

struct Rig {
  agent_stubs::InertObservation observation;
  Native native;
  nomvel::platform::ManualClock clock;
  WorkResourceHost host{observation, clock};
  EngineInstant origin = clock.now();
  bool clock_valid = true;
  std::vector<WorkActionRefusal> refusals;
  SharedOperation operation = std::make_shared<EngineOperation>();

  Rig() {
    observation.url_allowed = true;
    host.native = &native;
    host.action_native = &native;
    host.engine_now = [this] {
      return clock_valid ? engine_clock_reading_at(origin, clock.now()) : EngineClockReading{};
    };
    clock.advance(milliseconds(10'000));
    add_resource(kResource, operation);
  }
  std::uint64_t now_ms() { return engine_clock_reading_at(origin, clock.now()).millis; }
  WorkResource& add_resource(ViewKey key, SharedOperation op) {
    WorkResource& resource = host.resources[key];
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{key});
    resource.profile = kProfile;
    resource.operation = std::move(op);
    resource.actions.generation = 7;
    return resource;
  }
  WorkResource& resource() { return host.resources.at(kResource); }
  PendingWorkAction action() {
    PendingWorkAction made;
    made.complete = [this](WorkActionRefusal refusal) { refusals.push_back(refusal); };
    made.resource = kResource;
    made.operation = operation;
    made.parameters = {.kind = 2, .page_request = "click #go", .exclusive = true};
    made.first_generation = 7;
    made.second_generation = 7;
    made.window_start_ms = now_ms() - 100;
    made.window_end_ms = now_ms() + 2'000;
    made.attempt = 1;
    made.captured_ms = now_ms() - 300;
    return made;
  }
  void admit(PendingWorkAction action) {
    auto slot = std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>(
        std::optional<PendingWorkAction>(std::move(action)));
    admit_work_resource_action(host, slot);
    EXPECT_FALSE(slot->with([](std::optional<PendingWorkAction>& held) { return held.has_value(); }).value_or(true))
        << "the slot is left empty";
  }
};

TEST(WorkResourceAction, EachFailedCheckRefusesWithItsCode) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    void (*arrange)(Rig&, PendingWorkAction&) = nullptr;
    std::optional<std::uint8_t> refusal;  // none: admitted
  };
  const Case cases[] = {
      {"every check holds", [](Rig&, PendingWorkAction&) {}, std::nullopt},
      {"window ends at this millisecond", [](Rig& r, PendingWorkAction& a) { a.window_end_ms = r.now_ms(); }, 0},
      {"window starts at this millisecond", [](Rig& r, PendingWorkAction& a) { a.window_start_ms = r.now_ms(); },
       std::nullopt},
      {"window starts a millisecond later", [](Rig& r, PendingWorkAction& a) { a.window_start_ms = r.now_ms() + 1; },
       0},
      {"resource gone", [](Rig&, PendingWorkAction& a) { a.resource = ViewKey{0x7100, 9}; }, 0},
      {"another operation", [](Rig&, PendingWorkAction& a) { a.operation = std::make_shared<EngineOperation>(); }, 0},
      {"generation moved on", [](Rig& r, PendingWorkAction&) { r.resource().actions.generation = 8; }, 0},
      {"second generation differs", [](Rig&, PendingWorkAction& a) { a.second_generation = 6; }, 0},
      {"profile tombstoned", [](Rig& r, PendingWorkAction&) { r.host.retiring_profiles.insert(kProfile); }, 0},
      {"resource closing", [](Rig& r, PendingWorkAction&) { r.resource().closing_requested = true; }, 0},
      {"site rule refuses the page", [](Rig& r, PendingWorkAction&) { r.observation.url_allowed = false; }, 0},
      {"page not ready", [](Rig& r, PendingWorkAction&) { r.native.page_ready = false; }, 0},
      {"no page: readiness is not asked",
       [](Rig& r, PendingWorkAction&) {
         r.resource().has_page = false;
         r.native.page_ready = false;
       },
       std::nullopt},
      {"another resource runs an exclusive action",
       [](Rig& r, PendingWorkAction&) {
         r.add_resource(kOther, std::make_shared<EngineOperation>()).actions.running =
             exclusive_action();
       },
       4},
      {"another resource runs a shared action",
       [](Rig& r, PendingWorkAction&) {
         r.add_resource(kOther, std::make_shared<EngineOperation>()).actions.running = RunningWorkAction{};
       },
       std::nullopt},
      {"this resource allows a parallel action",
       [](Rig& r, PendingWorkAction&) {
         r.add_resource(kOther, std::make_shared<EngineOperation>()).actions.running =
             exclusive_action();
         r.resource().actions.allows_parallel = true;
       },
       std::nullopt},
      {"its own exclusive action is no obstacle",
       [](Rig& r, PendingWorkAction&) {
         r.resource().actions.running = exclusive_action();
       },
       std::nullopt},
      {"resource closed", [](Rig& r, PendingWorkAction&) { r.resource().actions.closed = true; }, 13},
      {"stale beats closed",
       [](Rig& r, PendingWorkAction& a) {
         r.resource().actions.closed = true;
         a.second_generation = 1;
       },
       0},
      {"clock unavailable", [](Rig& r, PendingWorkAction&) { r.clock_valid = false; }, 9},
      {"deadline overflows the clock", [](Rig&, PendingWorkAction& a) { a.window_end_ms = kMax; }, 9},
      {"deadline timer cannot be armed", [](Rig& r, PendingWorkAction&) { r.native.creates = false; }, 4},
      {"no native side", [](Rig& r, PendingWorkAction&) { r.host.action_native = nullptr; }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    PendingWorkAction action = rig.action();
    c.arrange(rig, action);
    rig.admit(std::move(action));
    if (c.refusal) {
      ASSERT_EQ(rig.refusals.size(), 1u);
      EXPECT_EQ(rig.refusals[0].code, *c.refusal);
      EXPECT_TRUE(rig.native.ran.empty());
      EXPECT_FALSE(rig.resource().actions.running && rig.resource().actions.running->parameters.kind == 2);
      EXPECT_FALSE(closing(rig.operation)) << "a refusal that was heard leaves the operation open";
    } else {
      EXPECT_TRUE(rig.refusals.empty());
      EXPECT_EQ(rig.native.ran.size(), 1u);
    }
  }
}

TEST(WorkResourceAction, ARefusalCarriesTheClockTimeAndNoReplyClosesTheOperation) {
  Rig rig;
  PendingWorkAction action = rig.action();
  action.second_generation = 1;
  rig.admit(std::move(action));
  ASSERT_EQ(rig.refusals.size(), 1u);
  EXPECT_EQ(rig.refusals[0], (WorkActionRefusal{0, 10'000}));

  Rig unclocked;
  unclocked.clock_valid = false;
  unclocked.admit(unclocked.action());
  ASSERT_EQ(unclocked.refusals.size(), 1u);
  EXPECT_EQ(unclocked.refusals[0], (WorkActionRefusal{kWorkActionClockUnavailable, 9'700}))
      << "without a reading the refusal carries the time the action was made";

  Rig unheard;
  PendingWorkAction silent = unheard.action();
  silent.complete = nullptr;
  silent.second_generation = 1;
  unheard.admit(std::move(silent));
  EXPECT_TRUE(closing(unheard.operation));

  Rig withdrawn;
  PendingWorkAction taken_back = withdrawn.action();
  taken_back.withdrawn = true;
  withdrawn.admit(std::move(taken_back));
  EXPECT_TRUE(withdrawn.refusals.empty());
  EXPECT_TRUE(withdrawn.native.ran.empty());
  EXPECT_TRUE(closing(withdrawn.operation));

  Rig empty;
  auto slot = std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>();
  admit_work_resource_action(empty.host, slot);
  EXPECT_FALSE(closing(empty.operation));
  EXPECT_TRUE(empty.native.ran.empty());
}

TEST(WorkResourceAction, AFailedRearmKeepsThePreviousTimer) {
  Rig rig;
  const WorkActionDeadlineTimer previous{NativeTimerHandle{0x44, 3}, rig.clock.now() + milliseconds(500)};
  rig.resource().actions.deadline_timer = previous;
  rig.native.rearms = false;
  rig.admit(rig.action());
  ASSERT_EQ(rig.refusals.size(), 1u);
  EXPECT_EQ(rig.refusals[0].code, kWorkActionBusy);
  EXPECT_EQ(rig.resource().actions.deadline_timer, previous);
  EXPECT_TRUE(rig.native.created_due.empty());
}

TEST(WorkResourceAction, AnAdmittedActionArmsItsTimersAndIsStoredRunning) {
  Rig rig;
  PendingWorkAction action = rig.action();
  action.page_read_granted = true;
  action.attempt = 2;
  const auto now = rig.clock.now();
  rig.admit(std::move(action));
  ASSERT_EQ(rig.native.ran.size(), 1u);
  EXPECT_EQ(rig.native.ticks_started, 1);
  const WorkResourceActionState& state = rig.resource().actions;
  ASSERT_TRUE(state.running);
  EXPECT_EQ(state.running->parameters.page_request, "click #go");
  EXPECT_EQ(state.running->deadline, now + milliseconds(2'000));
  EXPECT_EQ(state.running->started, now - milliseconds(100));
  EXPECT_TRUE(state.running->page_read_granted);
  EXPECT_TRUE(state.running->retried);
  EXPECT_FALSE(state.running->finishing);
  ASSERT_EQ(rig.native.created_due.size(), 1u);
  EXPECT_EQ(rig.native.created_due[0], now + milliseconds(2'000));
  ASSERT_TRUE(state.deadline_timer);
  EXPECT_EQ(state.deadline_timer->timer, state.running->deadline_timer);
  EXPECT_FALSE(closing(rig.operation));
  ASSERT_EQ(rig.native.handed.size(), 1u);
  EXPECT_TRUE(rig.native.handed[0].complete) << "the runner answers the action";

  // A second action re-arms the same timer rather than making another.
  rig.resource().actions.running.reset();
  rig.admit(rig.action());
  EXPECT_EQ(rig.native.created_due.size(), 1u);
  EXPECT_EQ(rig.native.rearmed_due.size(), 1u);
  EXPECT_EQ(rig.native.ran.size(), 2u);
}

TEST(WorkResourceAction, ASettledReplyRunsTheActionOnlyToWindItDown) {
  Rig rig;
  PendingWorkAction action = rig.action();
  action.reply_state->store(kWorkReplySettled);
  rig.admit(std::move(action));
  ASSERT_EQ(rig.native.ran.size(), 1u);
  EXPECT_TRUE(rig.resource().actions.running->finishing);
  EXPECT_TRUE(closing(rig.operation));

  Rig no_ticks;
  no_ticks.native.ticks = false;
  no_ticks.admit(no_ticks.action());
  EXPECT_EQ(no_ticks.native.ran.size(), 1u);
  EXPECT_TRUE(closing(no_ticks.operation)) << "nothing would wake the operation";
}

TEST(WorkResourceAction, MediaTimerTaskRunsOnlyForTheStoredIdentity) {
  const MediaTimerIdentity stored{{1, 2, 3}};
  struct Case {
    const char* name;
    MediaTimerIdentity carried;
    bool taken;
    bool keep_record_elsewhere;
    bool ran;
    bool closes;
  };
  const Case cases[] = {
      {"matching identity, record still shared", stored, false, true, true, false},
      {"matching identity, last reference released", stored, false, false, true, true},
      {"older identity", MediaTimerIdentity{{1, 2, 2}}, false, true, false, false},
      {"timer already taken", stored, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    MediaSettleTimer& timer = rig.resource().actions.media_timer;
    timer.identity = stored;
    timer.native = NativeTimerHandle{0x60, 4};
    timer.taken = c.taken;
    auto record = std::make_shared<int>(5);
    timer.settle_record = record;
    if (!c.keep_record_elsewhere) record.reset();
    work_media_timer_task(rig.host, rig.resource().native_record, c.carried);
    EXPECT_EQ(rig.native.media, c.ran ? 1 : 0);
    EXPECT_EQ(closing(rig.operation), c.closes);
    if (c.ran) {
      EXPECT_EQ(rig.native.cancelled, (std::vector<NativeTimerHandle>{{0x60, 4}}));
      EXPECT_EQ(timer.identity, MediaTimerIdentity::none());
      EXPECT_FALSE(timer.settle_record);
    } else {
      EXPECT_TRUE(rig.native.cancelled.empty());
      EXPECT_EQ(timer.identity, stored);
      EXPECT_EQ(timer.native, (NativeTimerHandle{0x60, 4}));
      EXPECT_EQ(timer.taken, c.taken);
    }
  }

  Rig replaced;
  const SharedWorkResourceRecord old_record =
      std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kResource});
  replaced.resource().actions.media_timer.identity = stored;
  work_media_timer_task(replaced.host, old_record, stored);
  EXPECT_EQ(replaced.native.media, 0) << "the key now names another resource";

  Rig retired;
  retired.resource().actions.media_timer.identity = MediaTimerIdentity::retired();
  work_media_timer_task(retired.host, retired.resource().native_record, MediaTimerIdentity::retired());
  EXPECT_TRUE(closing(retired.operation));
}

TEST(WorkResourceAction, AMediaAnswerAfterFiveSecondsIsATimeout) {
  using std::chrono::nanoseconds;
  const auto started = nomvel::platform::Clock::time_point(std::chrono::seconds(40));
  struct Case {
    const char* name;
    nanoseconds after;
    std::optional<WorkMediaOutcome> answer;
    WorkMediaOutcome heard;
  };
  const Case cases[] = {
      {"at once", nanoseconds(0), WorkMediaOutcome{"frame", 0}, {"frame", 0}},
      {"exactly five seconds", std::chrono::seconds(5), WorkMediaOutcome{"frame", 1}, {"frame", 1}},
      {"a nanosecond later", std::chrono::seconds(5) + nanoseconds(1), WorkMediaOutcome{"frame", 1}, {"", 4}},
      {"no answer", nanoseconds(10), std::nullopt, {"", 6}},
      {"no answer, late", std::chrono::seconds(9), std::nullopt, {"", 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WorkMediaOutcome> heard;
    auto callback = std::make_shared<nomvel::base::OneShotSlot<WorkMediaOutcome>>(
        [&](WorkMediaOutcome outcome) { heard.push_back(std::move(outcome)); });
    deliver_work_media_answer(callback, started, started + c.after, c.answer);
    deliver_work_media_answer(callback, started, started + c.after, c.answer);
    EXPECT_EQ(heard, std::vector<WorkMediaOutcome>{c.heard}) << "answered exactly once";
  }
}

TEST(WorkResourceAction, AMediaMessageForAGoneResourceAnswersNotLive) {
  class Sink final : public WorkMediaSink {
   public:
    std::vector<std::string> sent;
    void send(WorkMediaMessage message) override { sent.push_back(message.request); }
  };
  std::vector<WorkMediaOutcome> heard;
  auto callback = std::make_shared<nomvel::base::OneShotSlot<WorkMediaOutcome>>(
      [&](WorkMediaOutcome outcome) { heard.push_back(std::move(outcome)); });
  auto sink = std::make_shared<Sink>();
  std::weak_ptr<WorkMediaSink> weak = sink;
  forward_work_media_message(weak, WorkMediaMessage{"snapshot", callback});
  EXPECT_EQ(sink->sent, std::vector<std::string>{"snapshot"});
  EXPECT_TRUE(heard.empty());
  sink.reset();
  forward_work_media_message(weak, WorkMediaMessage{"snapshot", callback});
  EXPECT_EQ(heard, (std::vector<WorkMediaOutcome>{{"", kMediaResourceGone}}));
}

TEST(WorkResourceAction, ARefusedMediaRequestPostClosesTheOperation) {
  std::thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    const SharedOperation operation = std::make_shared<EngineOperation>();
    bool ran = false;
    EXPECT_TRUE(post_work_media_request(operation, [&ran](EngineHost&) { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(closing(operation));
    set_host_closed();
    EXPECT_FALSE(post_work_media_request(operation, [](EngineHost&) {}));
    EXPECT_TRUE(closing(operation));
  }).join();
}

}  // namespace work_resource_action_test
