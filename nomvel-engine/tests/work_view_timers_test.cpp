// The timed steps of a Work resource view on the thread's native timer table.

#include "nomvel/engine/work_view_timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "guard_policy_table.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_view_timers_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;

// The second call answers true although it arms nothing, so true means a retry is pending, not
// that this call started it. The unchanged handle and the count of one timer tell the two apart.
TEST(PlacementTimer, ArmsOneHundredMillisecondRetryOnceAndAgainAfterItFired) {
  on_ui_thread([] {
    TimerThread t;
    auto timer = std::make_shared<PlacementTimer>();
    int wakes = 0;
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_EQ(t.next_elapse(), 100ms);
    // Copied because arming again after the tick writes a new handle into the same timer object,
    // and the last check compares the two.
    const NativeTimerHandle first = timer->handle;
    // Armed: nothing more is armed.
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_EQ(timer->handle, first);
    EXPECT_EQ(t.timers(), 1u);
    t.clock.advance(100ms);
    t.tick(first.timer_id);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(timer->armed);
    ASSERT_TRUE(arm_placement_timer(timer, [&] { ++wakes; }));
    EXPECT_NE(timer->handle, first);
  });
}

TEST(PlacementTimer, AFullTableAnswersFalseAndLeavesTheRetryUnarmed) {
  on_ui_thread([] {
    TimerThread t;
    ASSERT_TRUE(timer_thread::fill_general_timer_pool());
    auto timer = std::make_shared<PlacementTimer>();
    EXPECT_FALSE(arm_placement_timer(timer, [] {}));
    EXPECT_FALSE(timer->armed);
    // The count is exactly the general pool, so the refusal came while the reserved slots were
    // still free, and the refused retry left no timer behind.
    EXPECT_EQ(t.timers(), kNativeTimerSlots - kReservedTimerSlots);
  });
}

// ---- observation frames -------------------------------------------------------------------------------------------

namespace wv2 = nomvel::platform::webview2;
using Time = nomvel::platform::Clock::time_point;

// A web view of the fake browser, opened under a window of the timer thread.
struct FakeView {
  // Declared first, so it is destroyed last, after the environment, controller and web view that
  // were opened from it have been released.
  wv2::fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;
  explicit FakeView(TimerThread& t) {
    const auto parent =
        t.windows.CreateWindowExW(0, u"Box", u"", 0, 0, 0, 100, 100, nomvel::platform::win32::kNoWindow);
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, "/profiles/frames", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = std::move(e); });
    // The completion handler runs while the world is drained, so the environment is looked at
    // after this and not straight after the call. The controller below follows the same pattern.
    world.run_until_idle();
    if (!environment) return;
    (void)environment->CreateCoreWebView2Controller(
        parent, [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); });
    world.run_until_idle();
    // When either creation step yields nothing, web_view stays null and the constructor reports no
    // failure. That is why tests assert on the web view before they rely on it.
    if (controller) web_view = *controller->get_CoreWebView2();
  }
  // Needs an opened web view, since the pointer is used without a check. On return the world is
  // idle, so the navigation has run as far as the fake browser takes it.
  void go(const std::string& url) {
    (void)web_view->Navigate(url);
    world.run_until_idle();
  }
};

// A view whose frame step runs against a guard on its committed page, a fake starter that completes at once and a
// wake that runs the step again, as the pump does.
struct FrameRig {
  // Member order matters here: the view is built from the timer thread and the guard from its
  // clock, so t has to come first.
  TimerThread t;
  FakeView view{t};
  AgentRequestGuard guard{std::make_shared<TablePolicy>(), t.clock};
  std::shared_ptr<ViewFrameCapture> frames = std::make_shared<ViewFrameCapture>();
  ViewFrameInputs inputs;
  std::vector<Time> captured;
  std::vector<std::uint64_t> serials;
  bool refuse_start = false;
  bool complete_at_once = true;
  int wakes = 0;

  FrameRig() {
    inputs.rendering = std::make_shared<WorkRendering>();
    inputs.web_view = view.web_view;
    // A raw pointer to this rig's own member, so a rig must not be copied or moved while its
    // inputs are in use.
    inputs.guard = &guard;
    (void)guard.lock().with([](AgentRequestGuardState& s) {
      // Gives the step a navigation to capture for. The value 41 is arbitrary but is checked again
      // in the starter, which shows that the identity handed to a capture comes from the guard.
      s.phase = GuardPhase::Committed;
      s.navigated = true;
      s.navigation_id = 41;
    });
  }
  ViewFrameStarter starter() {
    return [this](ViewFrameCaptureStart start) {
      // Refusal is answered before anything is recorded, so captured lists the starts that were
      // accepted and stays empty for a refused one.
      if (refuse_start) return false;
      captured.push_back(t.clock.now());
      serials.push_back(start.serial);
      EXPECT_EQ(start.navigation.navigation_id, 41u);
      // Clearing the flag stands for a finished capture. Left at 1 it would hold the next request,
      // as the row for a capture in flight shows further down.
      if (complete_at_once) start.in_flight->store(0);
      return true;
    };
  }
  // The wake passed here just counts. Running the step after a wake is left to wait(), so a test
  // decides when each step happens.
  void step() {
    capture_work_view_frame(
        frames, inputs, starter(), [this] { ++wakes; }, t.clock);
  }
  // Moves the clock by `by`, then fires the capture timer when one is armed and runs the step it wakes.
  void wait(std::chrono::nanoseconds by) {
    // The clock has to move before the tick, so that the timer is judged at the new time. The step
    // then runs whether or not a timer was armed, which lets a test use wait() simply to pass time
    // and step once.
    t.clock.advance(by);
    if (frames->timer) t.tick(frames->timer->timer_id);
    step();
  }
};

// Traced on the clock: capture at 0 ms, second request at 100 ms, so 250 - 100 = 150 ms remain on
// the timer. After 149,999,999 ns more the total is 249,999,999 ns and the request is held; one
// further nanosecond makes 250 ms and it captures.
TEST(ViewFrames, PostActionRequestsCaptureNoCloserThan250MillisecondsApart) {
  on_ui_thread([] {
    FrameRig r;
    ASSERT_TRUE(r.view.web_view);
    const Time start = r.t.clock.now();
    request_post_action_frame(*r.frames);
    r.step();
    ASSERT_EQ(r.captured.size(), 1u) << "the first request captures at once";
    r.wait(100ms);
    request_post_action_frame(*r.frames);
    r.step();
    EXPECT_EQ(r.captured.size(), 1u);
    ASSERT_TRUE(r.frames->timer);
    EXPECT_EQ(r.t.next_elapse(), 150ms);
    // 249,999,999 ns after the first capture is still too soon.
    r.wait(149'999'999ns);
    EXPECT_EQ(r.captured.size(), 1u);
    // A step that comes too soon must keep the request. If it were cleared here, the frame after
    // the action would be lost and not just late.
    EXPECT_TRUE(r.frames->due);
    r.wait(1ns);
    ASSERT_EQ(r.captured.size(), 2u);
    EXPECT_EQ(r.captured[1] - start, 250ms);
    EXPECT_EQ(r.serials, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(r.frames->due);
  });
}

TEST(ViewFrames, AnOpeningViewsFirstFrameWaitsOneHundredMilliseconds) {
  on_ui_thread([] {
    FrameRig r;
    const Time start = r.t.clock.now();
    start_opening_frame_capture(*r.frames, *r.inputs.rendering, start);
    // Compares the pointers, not the values: the rendering and the frame record share one flag, so
    // what the step later writes to it is seen through both.
    EXPECT_EQ(r.inputs.rendering->capture_requested, r.frames->requested);
    EXPECT_EQ(r.frames->requested->load(), 1);
    r.step();
    EXPECT_TRUE(r.captured.empty());
    EXPECT_EQ(r.t.next_elapse(), 100ms);
    r.wait(99ms);
    EXPECT_TRUE(r.captured.empty());
    r.wait(1ms);
    ASSERT_EQ(r.captured.size(), 1u);
    EXPECT_EQ(r.captured[0] - start, 100ms);
    // A tick inside the timer table's early window wakes the view before the deadline: the step only waits again.
    EXPECT_GE(r.wakes, 1);
  });
}

// Every row starts from an opening request that is due in 100 ms with the requested flag at 1,
// changes one condition and runs a single step. A dropped request ends with due false and no timer
// or deadline; a held one stays due for a later step.
TEST(ViewFrames, WhatDropsOrHoldsTheRequestAndWhatTheRequestedFlagBecomes) {
  enum class Change : std::uint8_t {
    closing,
    retire,
    confirmed_open,
    step_running,
    no_rendering,
    no_web_view,
    no_web_view_in_flight,
    no_navigation,
    in_flight,
    refused_start,
    full_table
  };
  const struct {
    const char* name;
    Change change;
    bool due_after;
    std::uint8_t requested_after;
  } cases[] = {
      // Dropped: the flag follows capture-in-flight (0 here).
      {"closing record", Change::closing, false, 0},
      {"retire item", Change::retire, false, 0},
      {"opening view already on its confirmed page", Change::confirmed_open, false, 0},
      {"no active rendering", Change::no_rendering, false, 0},
      {"no web view", Change::no_web_view, false, 0},
      {"no web view with a capture in flight", Change::no_web_view_in_flight, false, 1},
      {"no navigation identity", Change::no_navigation, false, 0},
      {"a start that is refused", Change::refused_start, false, 0},
      {"a timer that cannot be armed", Change::full_table, false, 0},
      // Held: still due.
      {"a step running", Change::step_running, true, 1},
      {"a capture in flight", Change::in_flight, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      FrameRig r;
      start_opening_frame_capture(*r.frames, *r.inputs.rendering, r.t.clock.now());
      switch (c.change) {
        case Change::closing:
          r.inputs.record_closing = true;
          break;
        case Change::retire:
          r.inputs.retire_pending = true;
          break;
        case Change::confirmed_open:
          // All three are set together because the row is about an open still pending whose view
          // already stands on the confirmed page with its port ready.
          r.inputs.open_pending = r.inputs.on_confirmed_page = r.inputs.port_ready = true;
          break;
        case Change::step_running:
          r.inputs.step_running = true;
          break;
        case Change::no_rendering:
          r.inputs.rendering.reset();
          break;
        case Change::no_web_view:
          r.inputs.web_view.reset();
          break;
        case Change::no_web_view_in_flight:
          r.inputs.web_view.reset();
          r.frames->in_flight->store(1);
          // Set to 0 beforehand so that the expected 1 can come from nowhere but the step, which
          // copies the in-flight state into the flag when it drops the request.
          r.frames->requested->store(0);
          break;
        case Change::no_navigation:
          (void)r.guard.lock().with([](AgentRequestGuardState& s) { s.phase = GuardPhase::HandOff; });
          r.frames->deadline.reset();
          break;
        case Change::in_flight:
          r.frames->in_flight->store(1);
          break;
        case Change::refused_start:
          r.refuse_start = true;
          // With the opening deadline in place the step would just arm its 100 ms timer and wait.
          // Without it the step goes on to the starter, whose refusal is what this row tests.
          r.frames->deadline.reset();
          break;
        case Change::full_table:
          // The deadline is kept in this row: the step has to wait 100 ms, needs a timer for that
          // and finds no free slot, so the request is dropped instead of waiting with nothing to
          // wake it.
          ASSERT_TRUE(timer_thread::fill_general_timer_pool());
          break;
      }
      r.step();
      EXPECT_EQ(r.frames->due, c.due_after);
      EXPECT_EQ(r.frames->requested->load(), c.requested_after);
      EXPECT_TRUE(r.captured.empty());
      if (!c.due_after) {
        EXPECT_FALSE(r.frames->timer) << "a dropped request leaves no timer";
        EXPECT_FALSE(r.frames->deadline);
      }
      // The step must leave the in-flight flag as it found it in every row, since no capture was
      // started. A cleared flag would let a second capture start beside the running one.
      const bool was_in_flight = c.change == Change::in_flight || c.change == Change::no_web_view_in_flight;
      EXPECT_EQ(r.frames->in_flight->load(), was_in_flight ? 1 : 0);
    });
  }
}

TEST(ViewFrames, AClosingRecordCancelsTheArmedCaptureTimer) {
  on_ui_thread([] {
    FrameRig r;
    start_opening_frame_capture(*r.frames, *r.inputs.rendering, r.t.clock.now());
    r.step();
    ASSERT_TRUE(r.frames->timer);
    // Copied before the cancelling step, so the timer table can be asked about this very timer. An
    // emptied frames->timer alone would not show that the native timer is gone.
    const NativeTimerHandle armed = *r.frames->timer;
    r.inputs.record_closing = true;
    r.step();
    EXPECT_FALSE(r.t.deadline_of(armed));
    EXPECT_EQ(r.t.timers(), 0u);
  });
}

TEST(ViewFrames, TheCaptureSerialSaturates) {
  on_ui_thread([] {
    FrameRig r;
    // One below the maximum: the first capture takes the maximum itself and the second stays
    // there, where a plain increment would wrap to 0.
    r.frames->serial = std::numeric_limits<std::uint64_t>::max() - 1;
    for (int i = 0; i < 2; ++i) {
      request_post_action_frame(*r.frames);
      // Passing 250 ms each time meets the minimum spacing, so both requests capture in the step
      // that wait() runs and neither needs a timer.
      r.wait(250ms);
    }
    EXPECT_EQ(r.serials, (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(),
                                                     std::numeric_limits<std::uint64_t>::max()}));
  });
}

// ---- URL confirmation ---------------------------------------------------------------------------------------------

struct ConfirmRig {
  // The timer thread comes first, because the view and the guard below are built from it.
  TimerThread t;
  FakeView view{t};
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();
  AgentRequestGuard guard{policy, t.clock};
  std::shared_ptr<UrlConfirmationCell> cell = std::make_shared<UrlConfirmationCell>();
  GuardNotifier notifier = std::make_shared<std::atomic<std::uint8_t>>(0);
  int wakes = 0;
  ConfirmRig() {
    (void)guard.lock().with([this](AgentRequestGuardState& s) {
      // DocumentReady is the phase in which a confirmation is armed. The identity and the notifier
      // set here are the two values the cases later change, to make the ready record differ from
      // the guard's current state.
      s.phase = GuardPhase::DocumentReady;
      s.kind = 2;
      s.target = AgentGateTarget{"https://shop.example/cart", std::nullopt};
      s.navigated = true;
      s.identity = {7, 8};
      s.notifier = notifier;
    });
  }
  UrlConfirmation confirm() {
    return confirm_view_url(cell, view.web_view, guard, [this] { ++wakes; });
  }
  GuardPhase phase() {
    return *guard.lock().with([](AgentRequestGuardState& s) { return s.phase; });
  }
  // The first call arms the timer; firing it hands the ready record over.
  void arm_and_fire() {
    ASSERT_EQ(confirm().state, UrlConfirmationState::Pending);
    ASSERT_TRUE(cell->timer);
    EXPECT_EQ(t.next_elapse(), 500ms);
    t.clock.advance(500ms);
    t.tick(cell->timer->timer_id);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(cell->slot);
  }
};

TEST(ViewUrlConfirmation, AReadyDocumentIsConfirmedAfterHalfASecondOrEndsTheGuard) {
  // The two mismatches end differently. A record from another notifier is ignored, so the answer
  // is Pending and the guard keeps its phase. A changed identity under the same notifier fails the
  // confirmation and ends the guard.
  const struct {
    const char* name;
    const char* url;
    bool other_notifier;
    bool identity_moved;
    UrlConfirmationState state;
    GuardPhase phase;
  } cases[] = {
      {"admitted", "https://shop.example/cart", false, false, UrlConfirmationState::Confirmed, GuardPhase::Settled},
      {"no longer admitted", "https://refused.example/", false, false, UrlConfirmationState::Failed, GuardPhase::Ended},
      {"another notifier", "https://shop.example/cart", true, false, UrlConfirmationState::Pending,
       GuardPhase::DocumentReady},
      {"the page moved on under the same notifier", "https://shop.example/cart", false, true,
       UrlConfirmationState::Failed, GuardPhase::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      ConfirmRig r;
      ASSERT_TRUE(r.view.web_view);
      // Moves the web view and leaves the guard's target alone. In the refused row the view
      // therefore stands on another address than the target when the verdict falls.
      r.view.go(c.url);
      r.arm_and_fire();
      if (c.other_notifier) {
        (void)r.guard.lock().with(
            [](AgentRequestGuardState& s) { s.notifier = std::make_shared<std::atomic<std::uint8_t>>(0); });
      }
      if (c.identity_moved) {
        (void)r.guard.lock().with([](AgentRequestGuardState& s) { s.identity = {9, 9}; });
      }
      const UrlConfirmation answer = r.confirm();
      EXPECT_EQ(answer.state, c.state);
      EXPECT_EQ(r.phase(), c.phase);
      if (c.state == UrlConfirmationState::Confirmed) {
        EXPECT_EQ(answer.url, c.url);
        // Confirming also makes the address the guard's committed one, so later comparisons
        // against the guard match it.
        EXPECT_TRUE(committed_url_matches(r.guard, c.url));
      }
    });
  }
}

TEST(ViewUrlConfirmation, ArmsOnlyInDocumentReadyOnceAndReportsAFullTable) {
  on_ui_thread([] {
    ConfirmRig r;
    EXPECT_EQ(r.confirm().state, UrlConfirmationState::Pending);
    ASSERT_TRUE(r.cell->timer);
    EXPECT_EQ(r.confirm().state, UrlConfirmationState::Pending);
    EXPECT_EQ(r.t.timers(), 1u) << "armed once";
  });
  on_ui_thread([] {
    ConfirmRig r;
    (void)r.guard.lock().with([](AgentRequestGuardState& s) { s.phase = GuardPhase::Committed; });
    EXPECT_EQ(r.confirm().state, UrlConfirmationState::Pending);
    EXPECT_FALSE(r.cell->timer) << "no ready record before the document is ready";
  });
  on_ui_thread([] {
    ConfirmRig r;
    ASSERT_TRUE(timer_thread::fill_general_timer_pool());
    // NotArmed is kept apart from Pending because no timer exists that would wake the view again;
    // a caller that took it for Pending would wait for a wake that does not come.
    EXPECT_EQ(r.confirm().state, UrlConfirmationState::NotArmed);
  });
  on_ui_thread([] {
    ConfirmRig r;
    r.arm_and_fire();
    // The record is already in the slot, so this call has to give a verdict. With no web view left
    // to ask, that verdict is Failed and not another Pending.
    EXPECT_EQ(confirm_view_url(r.cell, nullptr, r.guard, {}).state, UrlConfirmationState::Failed)
        << "the web view went while the timer ran";
  });
}

// ---- hand-off probe -----------------------------------------------------------------------------------------------

class RecordingProbePort final : public HandOffProbePort {
 public:
  // Keeps the probe before answering, so a refused one is recorded too. Nothing here completes a
  // probe, which is why the busy flag stays at 1 after a successful submission.
  bool submit_hand_off_probe(HandOffProbe probe) override {
    probes.push_back(std::move(probe));
    return accept;
  }
  bool accept = true;
  std::vector<HandOffProbe> probes;
};

// A guard in a hand-off whose person came back from the sign-in page and has not moved since.
struct ProbeRig {
  TimerThread t;
  FakeView view{t};
  AgentRequestGuard guard{std::make_shared<TablePolicy>(), t.clock};
  RecordingProbePort port;
  std::shared_ptr<HandOffSink> sink = std::make_shared<HandOffSink>();
  std::vector<std::uint8_t> received;
  HandOffProbeInputs inputs;
  ProbeRig() {
    (void)guard.lock().with([this](AgentRequestGuardState& s) { arrange_quiet_hand_off(s, t.clock.now() + 60s); });
    // The receiver writes into this rig, while the sink is shared with the submitted probes. It
    // must not be called once the rig is gone, even if a probe still holds the sink.
    sink->receiver = [this](std::uint8_t code) { received.push_back(code); };
    inputs.window_placed = true;
    inputs.first_presentation_due = true;
    inputs.sink = sink;
    inputs.web_view = view.web_view;
    inputs.guard = &guard;
    inputs.port = &port;
  }
  // Relies on the hand-off window that the constructor arranges; without it there would be nothing
  // to write the time to.
  void active_at(std::chrono::nanoseconds ago) {
    (void)guard.lock().with([&](AgentRequestGuardState& s) { s.window->last_activity = t.clock.now() - ago; });
  }
  std::optional<Time> last_activity() {
    return *guard.lock().with([](AgentRequestGuardState& s) { return s.window->last_activity; });
  }
};

// The quiet period is 300 ms and its end counts as quiet: activity exactly 300 ms ago allows a
// probe, one nanosecond less does not. A person who was never active counts as quiet. Each row
// changes one input of a rig that would otherwise probe.
TEST(HandOffProbe, OnlyAQuietPlacedHandOffWithItsFirstStepDueIsProbedOnceAtATime) {
  enum class Change : std::uint8_t { none, recent, quiet_enough, unplaced, not_due, no_sink, no_web_view, busy };
  const struct {
    const char* name;
    Change change;
    bool submitted;
  } cases[] = {
      {"never active", Change::none, true},
      {"active 299,999,999 ns ago", Change::recent, false},
      {"active 300 ms ago", Change::quiet_enough, true},
      {"window not placed", Change::unplaced, false},
      {"first presentation step not due", Change::not_due, false},
      {"no sink", Change::no_sink, false},
      {"no web view", Change::no_web_view, false},
      {"a probe in flight", Change::busy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      ProbeRig r;
      switch (c.change) {
        case Change::recent:
          r.active_at(299'999'999ns);
          break;
        case Change::quiet_enough:
          r.active_at(300ms);
          break;
        case Change::unplaced:
          r.inputs.window_placed = false;
          break;
        case Change::not_due:
          r.inputs.first_presentation_due = false;
          break;
        case Change::no_sink:
          r.inputs.sink.reset();
          break;
        case Change::no_web_view:
          r.inputs.web_view.reset();
          break;
        case Change::busy:
          r.sink->busy.store(1);
          break;
        default:
          break;
      }
      EXPECT_EQ(probe_quiet_hand_off(r.inputs, r.t.clock), c.submitted);
      EXPECT_EQ(r.port.probes.size(), c.submitted ? 1u : 0u);
      if (c.submitted) {
        EXPECT_EQ(r.sink->busy.load(), 1) << "the probe's completion clears it";
        // The window and the guard carry different identities, so a probe that swapped them or
        // used one for both would fail here.
        EXPECT_EQ(r.port.probes[0].identities.window, (GuardPageIdentity{3, 4}));
        EXPECT_EQ(r.port.probes[0].identities.guard, (GuardPageIdentity{1, 2}));
        EXPECT_EQ(r.port.probes[0].sink, r.sink);
      }
      EXPECT_TRUE(r.received.empty());
    });
  }
}

TEST(HandOffProbe, AProbeThatCannotBeSubmittedRestartsTheQuietWindowAndTellsTheReceiver) {
  for (const bool port_gone : {false, true}) {
    SCOPED_TRACE(port_gone ? "no port" : "port refuses");
    on_ui_thread([port_gone] {
      ProbeRig r;
      r.port.accept = false;
      if (port_gone) r.inputs.port = nullptr;
      EXPECT_FALSE(probe_quiet_hand_off(r.inputs, r.t.clock));
      EXPECT_EQ(r.received, std::vector<std::uint8_t>{2});
      // The flag has to be released on failure. Left at 1 it would look like a probe in flight and
      // block the later attempt in this test.
      EXPECT_EQ(r.sink->busy.load(), 0);
      // Counting the failure as activity spaces out the attempts: the next is refused at 299 ms
      // and goes through at 300 ms. Without the new time, each wake would try again at once.
      EXPECT_EQ(r.last_activity(), r.t.clock.now()) << "a person activity without input";
      EXPECT_EQ(*r.guard.lock().with([](AgentRequestGuardState& s) { return s.window->activity_level; }), 0);
      // The next wake inside the new quiet window probes nothing.
      r.port.accept = true;
      r.inputs.port = &r.port;
      r.t.clock.advance(299ms);
      EXPECT_FALSE(probe_quiet_hand_off(r.inputs, r.t.clock));
      r.t.clock.advance(1ms);
      EXPECT_TRUE(probe_quiet_hand_off(r.inputs, r.t.clock));
    });
  }
}

// ---- view timeout -------------------------------------------------------------------------------------------------

TEST(ViewTimeout, ArmsOneShotPeriodsFromTenMillisecondsAndNothingOutOfRange) {
  // An empty elapse means nothing may be armed. Short periods are raised to 10 ms, and fractions
  // round up so the timer does not fire early: 10.5 ms becomes 11. The 32-bit row is 4,294,967,296
  // ms, one more than a 32-bit period can hold.
  const struct {
    const char* name;
    std::chrono::nanoseconds duration;
    std::optional<std::chrono::milliseconds> elapse;
  } cases[] = {
      {"zero", 0ns, std::nullopt},
      {"3 ms", 3ms, 10ms},
      {"10.5 ms rounds up", 10'500'000ns, 11ms},
      {"one millisecond over 32 bits", std::chrono::milliseconds(std::uint64_t{1} << 32), std::nullopt},
      {"a deadline past the clock", std::chrono::nanoseconds::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      TimerThread t;
      auto owner = std::make_shared<EngineOperation>();
      int ran = 0;
      const auto armed = arm_view_timeout(
          owner, [&] { ++ran; }, c.duration);
      EXPECT_EQ(armed.has_value(), c.elapse.has_value());
      if (!armed) {
        EXPECT_EQ(t.timers(), 0u);
        return;
      }
      EXPECT_EQ(t.next_elapse(), *c.elapse);
      t.clock.advance(*c.elapse);
      t.tick(armed->timer_id);
      EXPECT_EQ(ran, 1);
      EXPECT_EQ(t.timers(), 0u) << "one shot";
    });
  }
}

TEST(ViewTimeout, AFullTableArmsNothingAndAGoneOwnerRunsNothing) {
  on_ui_thread([] {
    TimerThread t;
    ASSERT_TRUE(timer_thread::fill_general_timer_pool());
    EXPECT_FALSE(arm_view_timeout(
        std::make_shared<EngineOperation>(), [] {}, 1s));
    EXPECT_EQ(t.timers(), kNativeTimerSlots - kReservedTimerSlots) << "the refused timer was killed";
  });
  on_ui_thread([] {
    TimerThread t;
    auto owner = std::make_shared<EngineOperation>();
    int ran = 0;
    const auto armed = arm_view_timeout(
        owner, [&] { ++ran; }, 20ms);
    ASSERT_TRUE(armed);
    // Drops the last owner while the timer is still armed. The tick below is delivered all the
    // same but runs nothing, so the timer must not keep its owner alive; a strong reference there
    // would make ran 1.
    owner.reset();
    t.clock.advance(20ms);
    t.tick(armed->timer_id);
    EXPECT_EQ(ran, 0);
  });
}

}  // namespace work_view_timers_test
