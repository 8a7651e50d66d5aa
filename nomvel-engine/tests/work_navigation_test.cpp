#include "nomvel/engine/work_navigation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/engine_timeouts.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_navigation_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;

constexpr std::string_view kUrl = "https://shop.example/cart";
constexpr std::uint64_t kEngineNow = 1'000'000;

// The resource side of the step, scripted: the manual clock, a settable engine clock, the view's answers and the
// two deliveries.
struct ScriptedPort final : WorkNavigationPort {
  explicit ScriptedPort(nomvel::platform::ManualClock& clock) : clock(clock) {}

  nomvel::platform::Clock::time_point monotonic_now() override { return clock.now(); }
  EngineClockReading engine_now() override { return engine; }
  NativeTimerCallback watch_wake() override {
    return [this] { ++watch_wakes; };
  }
  bool page_accepts_navigation() override { return accepts_navigation; }
  bool page_checkable() override { return checkable; }
  bool navigate_view(const NavigationView&, std::string_view url) override {
    navigated.emplace_back(url);
    if (on_navigate) on_navigate();
    return navigate_succeeds;
  }
  std::optional<std::string> current_view_url(const NavigationView&) override { return live_url; }
  bool url_meets_scheme_rule(std::uint8_t, std::string_view url) override { return url.starts_with("https://"); }
  bool urls_match_by_rule(std::uint8_t, std::string_view expected, std::string_view landed) override {
    return expected == landed;
  }
  bool rule_reads_live_url(std::uint8_t rule) override { return rule == 5; }
  bool start_retry(WorkNavigation&, const NavigationRetry& retry) override {
    retries.push_back(retry.request);
    return retry_starts;
  }
  void complete_resource(NavigationLanded landed) override { landings.push_back(std::move(landed)); }
  void complete_owner(NavigationStepAnswer answer) override { owner_answers.push_back(std::move(answer)); }

  nomvel::platform::ManualClock& clock;
  EngineClockReading engine{true, kEngineNow};
  bool accepts_navigation = true;
  bool checkable = true;
  bool navigate_succeeds = true;
  bool retry_starts = true;
  std::function<void()> on_navigate;
  std::optional<std::string> live_url;
  int watch_wakes = 0;
  std::vector<std::string> navigated;
  std::vector<WorkNavigationRequest> retries;
  std::vector<NavigationLanded> landings;
  std::vector<NavigationStepAnswer> owner_answers;
};

// A Work navigation in its dispatch phase: the operation waits for exactly this navigation, the agent record holds
// the request admitted and armed with both counters one behind, and the watch is active for 15 s.
struct Fixture {
  TimerThread t;
  ScriptedPort port{t.clock};
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  WorkNavigation nav;

  Fixture() {
    t.clock.advance(100s);
    WorkNavigationIdentity identity;
    identity.url = std::string(kUrl);
    identity.wait.ids[0][0] = 7;
    identity.wait.values = {1, 2, 3};
    identity.wait.handle = std::make_shared<const int>(1);
    identity.wait.navigation_deadline = kEngineNow + 60'000;
    identity.scheme_rule = 3;
    identity.url_rule = 1;

    nav.operation = std::make_shared<EngineOperation>();
    nav.operation->page = page;
    set_operation_state(kOperationNavigationRequested);
    (void)nav.operation->state.with([&](OperationState& s) { s.navigation_wait = identity.wait; });

    nav.request = {identity, {5, 10}};
    nav.agent_navigation = std::make_shared<AgentNavigationRecord>();
    auto& a = nav.agent_navigation->state;
    a.kind = kAgentNavigationKind;
    a.state = kAgentNavigationAdmitted;
    a.armed = true;
    a.expected_url = std::string(kUrl);
    a.admitted = identity;
    a.counters = {4, 9};
    a.payload = "pending";

    nav.view = NavigationView{ViewKey{1, 2}, 42};
    nav.watch_deadline = t.clock.now() + 15s;
    nav.step_deadline_ms = kEngineNow + 120'000;
    nav.dispatch_allowed = true;
    nav.watch_timer.watching = true;
    nav.watch_timer.timer = arm_navigation_watch_timeout([] {});
    // The view starts the navigation as it is handed over.
    port.on_navigate = [this] { set_operation_state(kOperationNavigationStarted); };
  }

  void set_operation_state(std::uint8_t state) {
    (void)nav.operation->state.with([state](OperationState& s) { s.state = state; });
  }
  bool closing() {
    return nav.operation->state.recover([](OperationState& s, bool) { return s.failed; });
  }
  AgentNavigationState agent() {
    std::lock_guard lock(nav.agent_navigation->mutex);
    return nav.agent_navigation->state;
  }
  // The agent admits a further navigation of its own while the load is watched: the record can be claimed again.
  void readmit() {
    std::lock_guard lock(nav.agent_navigation->mutex);
    nav.agent_navigation->state.state = kAgentNavigationAdmitted;
    nav.agent_navigation->state.armed = true;
  }
  void step(bool abandon = false) { run_navigation_watch_step(nav, port, abandon); }
  // The load phase, the navigation handed over and started.
  void hand_over() {
    step();
    ASSERT_TRUE(nav.loading);
  }
  void land(std::array<std::uint64_t, 2> counters, std::string url = std::string(kUrl)) {
    std::lock_guard lock(nav.agent_navigation->mutex);
    nav.agent_navigation->state.landed = LandedPage{{nav.request.identity, counters}, std::move(url)};
  }
  // The single answer the owner received, as a refusal code (0 for anything else).
  int owner_code() {
    if (port.owner_answers.size() != 1) return -1;
    const auto* refused = std::get_if<NavigationRefused>(&port.owner_answers[0]);
    return refused ? refused->code : 0;
  }
  std::size_t deliveries() const { return port.owner_answers.size() + port.landings.size(); }
};

TEST(WorkNavigationStep, TheDispatchHandsTheRequestOverAndTheLandingGoesToTheResourceOnce) {
  on_ui_thread([] {
    Fixture f;
    f.step();
    ASSERT_EQ(f.port.navigated, std::vector<std::string>{std::string(kUrl)});
    EXPECT_TRUE(f.nav.loading);
    EXPECT_EQ(f.agent().state, kAgentNavigationTaken);
    EXPECT_EQ(f.agent().sub_state, kAgentNavigationTakenSubState);
    EXPECT_EQ(f.agent().counters, (std::array<std::uint64_t, 2>{5, 10}));
    EXPECT_EQ(f.deliveries(), 0u);

    // Not yet landed: the step waits.
    f.step();
    EXPECT_EQ(f.deliveries(), 0u);
    f.land({5, 10});
    f.step();
    ASSERT_EQ(f.port.landings.size(), 1u);
    EXPECT_EQ(f.port.landings[0].page.url, kUrl);
    EXPECT_TRUE(f.port.owner_answers.empty());
    EXPECT_FALSE(f.nav.watch_timer.watching);
    EXPECT_EQ(f.t.used_slots(0, kReservedTimerSlots), 0u) << "the watch timer is cancelled";
    EXPECT_TRUE(f.closing());
    EXPECT_EQ(f.agent().state, kAgentNavigationAbandoned);
    EXPECT_FALSE(f.agent().payload.has_value());

    // Late wake-ups find the operation closed and deliver nothing twice.
    f.step();
    f.step(true);
    EXPECT_EQ(f.deliveries(), 1u);
  });
}

TEST(WorkNavigationStep, AnExpiredLoadWatchWithAClaimableRecordIsExtendedByExactlyFifteenSecondsPerWakeUp) {
  on_ui_thread([] {
    Fixture f;
    f.hand_over();
    f.readmit();
    const auto old_timer = f.nav.watch_timer.timer;
    f.t.clock.advance(16s);
    const auto now = f.t.clock.now();
    f.step();
    EXPECT_EQ(f.agent().state, kAgentNavigationClaimed);
    EXPECT_EQ(f.nav.watch_deadline, now + 15s);
    ASSERT_TRUE(f.nav.watch_timer.timer.has_value());
    EXPECT_NE(f.nav.watch_timer.timer, old_timer);
    EXPECT_EQ(f.t.deadline_of(*f.nav.watch_timer.timer), now.time_since_epoch() + 15s);
    EXPECT_FALSE(f.t.deadline_of(*old_timer).has_value()) << "the old watch is cancelled";
    EXPECT_EQ(f.deliveries(), 0u) << "the claimed navigation awaits the agent's completion";

    // A second wake-up in the extension neither extends again nor answers.
    f.t.clock.advance(5s);
    f.step();
    EXPECT_EQ(f.nav.watch_deadline, now + 15s);
    EXPECT_EQ(f.deliveries(), 0u);

    // The extension expires: the claimed record cannot be claimed again, so the load phase ends.
    f.t.clock.advance(11s);
    f.step();
    EXPECT_EQ(f.owner_code(), kNavigationExpired);
    EXPECT_EQ(browser_failure_cause(), kNavigationLoadCause);
  });
}

TEST(WorkNavigationStep, AClaimWithoutAWatchRunsTheStepAndCancelsTheTimeoutItArmed) {
  on_ui_thread([] {
    Fixture f;
    f.hand_over();
    f.readmit();
    cancel_native_timer(*f.nav.watch_timer.timer);
    f.nav.watch_timer = {};
    f.t.clock.advance(16s);
    f.step();
    // The run inside found the phase expired with nothing left to claim and closed the step, silently: the step had
    // already answered.
    EXPECT_EQ(f.agent().state, kAgentNavigationAbandoned);
    EXPECT_EQ(f.t.used_slots(0, kNativeTimerSlots), 0u);
    EXPECT_EQ(f.deliveries(), 0u);
    EXPECT_TRUE(f.closing());
  });
}

TEST(WorkNavigationStep, AnExpiredPhaseRecordsItsNameAndTheNextExpiryOverwritesIt) {
  struct Case {
    const char* name;
    bool load_phase;
    std::function<void(Fixture&)> expire;
    std::string_view cause;  // empty: none recorded
  };
  const Case cases[] = {
      {"dispatch watch", false, [](Fixture& f) { f.t.clock.advance(15s); }, kNavigationDispatchCause},
      {"load watch", true, [](Fixture& f) { f.t.clock.advance(15s); }, kNavigationLoadCause},
      {"step deadline in dispatch", false, [](Fixture& f) { f.port.engine.millis = f.nav.step_deadline_ms; },
       kNavigationDispatchCause},
      {"step deadline in load", true, [](Fixture& f) { f.port.engine.millis = f.nav.step_deadline_ms + 1; },
       kNavigationLoadCause},
      {"engine clock unreadable", true, [](Fixture& f) { f.port.engine.valid = false; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Fixture f;
      if (c.load_phase) f.hand_over();
      record_browser_failure_cause("earlier");
      c.expire(f);
      f.step();
      EXPECT_EQ(f.owner_code(), kNavigationExpired);
      EXPECT_EQ(browser_failure_cause(), c.cause.empty() ? "earlier" : c.cause);
      EXPECT_TRUE(f.closing());
    });
  }
}

TEST(WorkNavigationStep, RefusalsCarryTheirCodes) {
  struct Case {
    const char* name;
    bool load_phase;
    std::function<void(Fixture&)> setup;
    bool abandon;
    int code;
  };
  const auto lock_agent = [](Fixture& f, auto change) {
    std::lock_guard lock(f.nav.agent_navigation->mutex);
    change(f.nav.agent_navigation->state);
  };
  const Case cases[] = {
      {"no view in dispatch", false, [](Fixture& f) { f.nav.view.reset(); }, false, kNavigationMismatch},
      {"no view in load", true, [](Fixture& f) { f.nav.view.reset(); }, false, kNavigationMismatch},
      {"abandon flag", false, nullptr, true, kNavigationAbandoned},
      {"operation closed", true, [](Fixture& f) { mark_operation_closing(*f.nav.operation); }, false,
       kNavigationAbandoned},
      {"navigate fails", false, [](Fixture& f) { f.port.navigate_succeeds = false; }, false, kNavigationAbandoned},
      {"page refuses the hand-over", false, [](Fixture& f) { f.port.accepts_navigation = false; }, false,
       kNavigationAbandoned},
      {"counters two behind", false,
       [&](Fixture& f) { lock_agent(f, [](AgentNavigationState& s) { s.counters = {3, 9}; }); }, false,
       kNavigationAbandoned},
      {"another request admitted", false,
       [&](Fixture& f) { lock_agent(f, [](AgentNavigationState& s) { s.admitted.url_rule = 2; }); }, false,
       kNavigationAbandoned},
      {"scheme rule not met", false,
       [](Fixture& f) {
         f.nav.request.identity.url = "http://shop.example/cart";
         std::lock_guard lock(f.nav.agent_navigation->mutex);
         f.nav.agent_navigation->state.admitted.url = f.nav.request.identity.url;
       },
       false, kNavigationAbandoned},
      {"agent record abandoned", true,
       [&](Fixture& f) { lock_agent(f, [](AgentNavigationState& s) { s.state = 8; }); }, false,
       kNavigationAbandoned},
      {"agent record ended", true,
       [&](Fixture& f) { lock_agent(f, [](AgentNavigationState& s) { s.state = 9; }); }, false,
       kNavigationAbandoned},
      {"no agent record in load", true, [](Fixture& f) { f.nav.agent_navigation.reset(); }, false,
       kNavigationAbandoned},
      {"operation waits for another navigation", true,
       [](Fixture& f) {
         (void)f.nav.operation->state.with([](OperationState& s) { s.navigation_wait->values[2] = 99; });
       },
       false, kNavigationExpired},
      {"landed counters off by two", true, [](Fixture& f) { f.land({7, 10}); }, false, kNavigationMismatch},
      {"landed counters off by one", true, [](Fixture& f) { f.land({5, 11}); }, false, kNavigationMismatch},
      {"landed elsewhere", true, [](Fixture& f) { f.land({5, 10}, "https://shop.example/cars"); }, false,
       kNavigationMismatch},
      {"live URL differs", true,
       [](Fixture& f) {
         f.nav.request.identity.url_rule = 5;
         f.land({5, 10});
         std::lock_guard lock(f.nav.agent_navigation->mutex);
         f.nav.agent_navigation->state.landed->request.identity.url_rule = 5;
         f.port.live_url = "https://shop.example/other";
       },
       false, kNavigationAbandoned},
      {"claimed navigation failed", true,
       [&](Fixture& f) {
         f.land({5, 10});
         lock_agent(f, [](AgentNavigationState& s) {
           s.state = kAgentNavigationClaimed;
           s.completion = AgentNavigationCompletion::Failed;
         });
       },
       false, kNavigationAbandoned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Fixture f;
      if (c.load_phase) f.hand_over();
      if (c.setup) c.setup(f);
      f.step(c.abandon);
      EXPECT_EQ(f.owner_code(), c.code);
      EXPECT_TRUE(f.port.landings.empty());
      EXPECT_TRUE(f.closing());
      EXPECT_FALSE(f.nav.watch_timer.watching);
      // Without a view the agent record is left as it was.
      if (f.nav.agent_navigation) EXPECT_EQ(f.agent().state == kAgentNavigationAbandoned, f.nav.view.has_value());
      f.step();
      EXPECT_EQ(f.deliveries(), 1u);
    });
  }
}

TEST(WorkNavigationStep, ALiveUrlEqualAfterParsingLands) {
  on_ui_thread([] {
    Fixture f;
    f.hand_over();
    f.nav.request.identity.url_rule = 5;
    f.land({5, 10});
    {
      std::lock_guard lock(f.nav.agent_navigation->mutex);
      f.nav.agent_navigation->state.landed->request.identity.url_rule = 5;
      f.nav.agent_navigation->state.state = kAgentNavigationClaimed;
      f.nav.agent_navigation->state.completion = AgentNavigationCompletion::GoOn;
    }
    f.port.live_url = "HTTPS://SHOP.example:443/cart";
    f.step();
    EXPECT_EQ(f.port.landings.size(), 1u);
  });
}

TEST(WorkNavigationStep, WaitingAnswersNothing) {
  struct Case {
    const char* name;
    bool load_phase;
    void (*setup)(Fixture&) = nullptr;
  };
  const Case cases[] = {
      {"dispatch not allowed", false, [](Fixture& f) { f.nav.dispatch_allowed = false; }},
      {"page not checkable", true, [](Fixture& f) {
         f.land({5, 10});
         f.port.checkable = false;
       }},
      {"claimed without completion", true, [](Fixture& f) {
         f.land({5, 10});
         std::lock_guard lock(f.nav.agent_navigation->mutex);
         f.nav.agent_navigation->state.state = kAgentNavigationClaimed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Fixture f;
      if (c.load_phase) f.hand_over();
      c.setup(f);
      f.step();
      EXPECT_EQ(f.deliveries(), 0u);
      EXPECT_FALSE(f.closing());
      EXPECT_TRUE(f.nav.watch_timer.watching);
      EXPECT_EQ(f.port.navigated.size(), c.load_phase ? 1u : 0u);
    });
  }
}

TEST(WorkNavigationStep, ARefusedLoadWithARetryArmsTheTimeLeftUpToThirtySeconds) {
  struct Case {
    std::uint64_t left_ms;
    std::chrono::nanoseconds armed;
  };
  const Case cases[] = {{45'000, 30s}, {30'000, 30s}, {12'500, 12s + 500'000'000ns}, {1, 1ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_ms);
    on_ui_thread([&c] {
      Fixture f;
      f.hand_over();
      f.land({5, 10}, "https://shop.example/elsewhere");
      f.nav.retry = NavigationRetry{f.nav.request, kEngineNow + c.left_ms};
      const auto now = f.t.clock.now();
      f.step();
      EXPECT_EQ(f.deliveries(), 0u);
      ASSERT_EQ(f.port.retries.size(), 1u);
      EXPECT_FALSE(f.nav.retry.has_value());
      ASSERT_TRUE(f.nav.watch_timer.timer.has_value());
      EXPECT_EQ(f.t.deadline_of(*f.nav.watch_timer.timer), now.time_since_epoch() + c.armed);
      EXPECT_EQ(f.nav.watch_deadline, now + c.armed);
      EXPECT_EQ(f.t.used_slots(0, kReservedTimerSlots), 1u) << "the earlier watch is cancelled";
      EXPECT_FALSE(f.closing());
      // The retry timeout wakes the runner.
      f.t.loop.advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.armed) + 10ms);
      EXPECT_EQ(f.port.watch_wakes, 1);
    });
  }
}

TEST(WorkNavigationStep, ARetryThatCannotStartIsDroppedAndTheRefusalDelivered) {
  struct Case {
    const char* name;
    void (*setup)(Fixture&) = nullptr;
  };
  const Case cases[] = {
      {"deadline reached", [](Fixture& f) { f.nav.retry->deadline_ms = kEngineNow; }},
      {"no URL", [](Fixture& f) { f.nav.retry->request.identity.url.clear(); }},
      {"runner cannot start it", [](Fixture& f) { f.port.retry_starts = false; }},
      {"operation moved on", [](Fixture& f) { f.nav.retry->request.identity.wait.values[0] = 9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Fixture f;
      f.hand_over();
      f.land({5, 10}, "https://shop.example/elsewhere");
      f.nav.retry = NavigationRetry{f.nav.request, kEngineNow + 10'000};
      c.setup(f);
      f.step();
      EXPECT_EQ(f.owner_code(), kNavigationMismatch);
      EXPECT_FALSE(f.nav.retry.has_value());
      EXPECT_EQ(f.t.used_slots(0, kNativeTimerSlots), 0u);
    });
  }
}

TEST(WorkNavigationStep, ARequestWithoutUrlClosesTheOperationFirst) {
  on_ui_thread([] {
    Fixture f;
    f.nav.request.identity.url.clear();
    f.step();
    EXPECT_EQ(f.owner_code(), kNavigationAbandoned);
    EXPECT_TRUE(f.port.navigated.empty());
  });
}

// ---- Native loads --------------------------------------------------------------------------------------------------

TEST(NativeNavigationLoad, ALoadIsRecordedOnlyForTheAdmittedRequestWithBothCountersOneAhead) {
  struct Case {
    const char* name;
    void (*setup)(Fixture&, NativeNavigationLoad&) = nullptr;
    NativeLoadRecord want;
  };
  const Case cases[] = {
      {"recorded", nullptr, NativeLoadRecord::Recorded},
      {"operation closed", [](Fixture& f, NativeNavigationLoad&) { mark_operation_closing(*f.nav.operation); },
       NativeLoadRecord::OperationClosed},
      {"another view's load", [](Fixture&, NativeNavigationLoad& l) { l.own_view = false; },
       NativeLoadRecord::OperationClosed},
      {"no view cell", [](Fixture&, NativeNavigationLoad& l) { l.names_view_cell = false; },
       NativeLoadRecord::OperationMismatch},
      {"operation not started", [](Fixture& f, NativeNavigationLoad&) { f.set_operation_state(3); },
       NativeLoadRecord::OperationMismatch},
      {"counter two ahead", [](Fixture&, NativeNavigationLoad& l) { l.landed.request.counters[1] = 11; },
       NativeLoadRecord::RecordMismatch},
      {"record not armed",
       [](Fixture& f, NativeNavigationLoad&) {
         std::lock_guard lock(f.nav.agent_navigation->mutex);
         f.nav.agent_navigation->state.armed = false;
       },
       NativeLoadRecord::RecordMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Fixture f;
      f.set_operation_state(kOperationNavigationStarted);
      NativeNavigationLoad load{f.nav.operation, f.nav.agent_navigation, true, true,
                                LandedPage{{f.nav.request.identity, {5, 10}}, std::string(kUrl)}};
      if (c.setup) c.setup(f, load);
      EXPECT_EQ(record_native_navigation_load(load, {true, kEngineNow}), c.want);
      const AgentNavigationState a = f.agent();
      if (c.want == NativeLoadRecord::Recorded) {
        EXPECT_EQ(a.state, kAgentNavigationTaken);
        EXPECT_FALSE(a.armed);
        EXPECT_EQ(a.attempts, 1u);
        EXPECT_EQ(a.counters, (std::array<std::uint64_t, 2>{5, 10}));
        EXPECT_EQ(a.landed, load.landed);
      } else {
        EXPECT_EQ(a.attempts, 0u);
        EXPECT_FALSE(a.landed.has_value());
      }
    });
  }
}

}  // namespace work_navigation_test

namespace work_navigation_test {

TEST(SettleMediaStep, SettlingHandsTheAnswerToTheStepOnceAndWithoutOneClosesTheOperationAndAbandonsTheNavigation) {
  // Each case on a thread of its own: a thread's timer table lives as long as the thread.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "an answer" : "no answer");
    on_ui_thread([answered] {
      Fixture f;
      WorkMediaRecord media;
      media.state = kMediaStepRunning;
      media.timer = arm_navigation_watch_timeout([] {});
      ASSERT_TRUE(media.timer);
      const std::size_t armed = f.t.used_slots(0, kReservedTimerSlots);
      std::vector<StepAnswer> heard;
      media.step = std::make_unique<PendingStep>(f.nav.operation, 2);
      media.step->reply = [&](StepAnswer a) { heard.push_back(std::move(a)); };

      settle_media_step(media, f.nav, answered ? std::optional<std::string>(std::string(kUrl)) : std::nullopt);
      EXPECT_EQ(media.state, kMediaStepIdle);
      EXPECT_FALSE(media.timer);
      EXPECT_EQ(f.t.used_slots(0, kReservedTimerSlots), armed - 1) << "the step's timer is cancelled";
      ASSERT_EQ(heard.size(), 1u);
      if (answered) {
        EXPECT_EQ(std::get<std::string>(heard[0]), kUrl);
        EXPECT_EQ(f.agent().state, kAgentNavigationAdmitted);
      } else {
        EXPECT_EQ(std::get<StepOutcome>(heard[0]).signal, 7);
        EXPECT_TRUE(f.closing());
        EXPECT_EQ(f.agent().state, kAgentNavigationAbandoned);
        EXPECT_FALSE(f.agent().payload.has_value());
      }
      // The step is answered once: a second settling has nothing to deliver.
      settle_media_step(media, f.nav, "again");
      EXPECT_EQ(heard.size(), 1u);
    });
  }
}

}  // namespace work_navigation_test
