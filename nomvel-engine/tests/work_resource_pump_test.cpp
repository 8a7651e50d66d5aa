// The pump of a Work resource view on the fake browser, the thread's native timer table and the manual clock: real
// operation records and their steps, a real navigation guard, real renderings of the fake window system; the view's
// native side is recorded and refuses where a case needs it to.

#include "nomvel/engine/work_resource_pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "fake_world_view.hpp"
#include "guard_policy_table.hpp"
#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/work_media_batch.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_resource_pump_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;
namespace wv2 = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;

const ViewKey kView{0x7100, 1};
const ViewKey kOther{0x7100, 2};
const ViewKey kProfile{0x7200, 1};
constexpr const char* kPage = "https://shop.example/cart";

// A web view of the fake browser, and the window of the timer thread its renderings clip, under a parent.
struct FakeView {
  fake_world_view::FakeWorldView fake;
  std::shared_ptr<wv2::Controller>& controller = fake.controller;
  std::shared_ptr<wv2::WebView>& web_view = fake.web_view;
  w32::HWND parent = w32::kNoWindow;
  w32::HWND window = w32::kNoWindow;
  static w32::LRESULT quiet(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }
  explicit FakeView(TimerThread& t) {
    t.windows.RegisterClassW(w32::WNDCLASSW{quiet, u"PumpView"});
    parent = t.windows.CreateWindowExW(0, u"PumpView", u"", w32::WS_VISIBLE, 0, 0, 400, 300, w32::kNoWindow);
    window = t.windows.CreateWindowExW(0, u"PumpView", u"", w32::WS_CHILD, 0, 0, 400, 300, parent);
  }
  void go(const std::string& url) {
    (void)web_view->Navigate(url);
    fake.world.run_until_idle();
  }
};

class PumpNative final : public WorkResourceNative {
 public:
  PumpNative(TimerThread& t, FakeView& view) : t_(t), view_(view) {}

  bool has_native_profile(const ViewKey&) override { return true; }
  std::shared_ptr<void> build_resource_view(const WorkResourceRequest&) override { return nullptr; }
  bool start_operation_ticks(WorkResource&) override { return true; }
  std::optional<NativeTimerHandle> arm_wake(WorkResource&, EngineInstant) override {
    return NativeTimerHandle{1, ++next_timer};
  }
  void cancel_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(WorkResource&) override {}
  std::optional<std::string> current_view_url(WorkResource&) override {
    return view_.web_view ? nomvel::engine::current_view_url(*view_.web_view) : std::nullopt;
  }
  std::shared_ptr<wv2::WebView> resource_web_view(WorkResource&) override { return view_.web_view; }
  std::function<void()> view_wake(WorkResource&) override {
    return [this] { ++wakes; };
  }
  bool navigate_resource_view(WorkResource&, std::string_view url) override {
    navigated.emplace_back(url);
    if (!navigates) return false;
    view_.go(std::string(url));
    return true;
  }
  std::shared_ptr<WorkRendering> create_rendering(WorkResource&,
                                                  nomvel::platform::Clock::time_point deadline) override {
    ++renderings;
    if (!renders) return nullptr;
    return create_work_rendering(t_.windows, t_.clock, stages, view_.window, view_.controller, deadline).rendering;
  }
  bool set_resource_view_active(WorkResource&, bool active) override {
    activity.push_back(active);
    return activates;
  }

  bool navigates = true;
  bool renders = true;
  bool activates = true;
  int wakes = 0;
  int renderings = 0;
  std::uint64_t next_timer = 1;
  std::vector<std::string> navigated;
  std::vector<NativeTimerHandle> cancelled;
  std::vector<bool> activity;
  StagePresentationCounter stages;

 private:
  TimerThread& t_;
  FakeView& view_;
};

// One Work side: its record with a live page and port, and what each of its items heard.
struct Work {
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedAgentPort port = make_agent_port(nullptr);
  SharedOperation operation = [this] {
    auto made = std::make_shared<EngineOperation>();
    made->page = page;
    made->port = port;
    return made;
  }();
  struct Heard {
    std::vector<std::uint8_t> signals;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();

  WorkResourceRequest item(std::uint8_t kind) {
    WorkResourceRequest made;
    made.step = std::make_unique<PendingStep>(operation, kind);
    made.step->reply = [heard = heard](StepAnswer answer) {
      if (const auto* outcome = std::get_if<StepOutcome>(&answer)) heard->signals.push_back(outcome->signal);
      if (const auto* text = std::get_if<std::string>(&answer)) heard->texts.push_back(*text);
    };
    made.resource = kView;
    made.profile = kProfile;
    made.kind = kind;
    return made;
  }
  bool closing() {
    return operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false);
  }
  void set_state(std::uint8_t state) {
    (void)operation->state.with([state](OperationState& s) {
      s.state = state;
      s.fresh = false;
    });
  }
};

struct Rig {
  TimerThread t;
  FakeView view{t};
  PumpNative native{t, view};
  agent_stubs::InertObservation observation;
  WorkResourceHost host{observation, t.clock};
  Work work;
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();

  Rig() { host.native = &native; }

  // A view with its web view, open on `kPage` unguarded unless told otherwise.
  WorkResource& add(ViewKey key = kView, Work* owner = nullptr) {
    Work& w = owner != nullptr ? *owner : work;
    WorkResource resource;
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{key});
    resource.profile = kProfile;
    resource.operation = w.operation;
    resource.frames = std::make_shared<ViewFrameCapture>();
    resource.view_parts = std::make_shared<int>(1);
    resource.target_url = kPage;
    return host.resources.insert_or_assign(key, std::move(resource)).first->second;
  }
  WorkResource& resource(ViewKey key = kView) { return host.resources.at(key); }
  void queue(std::size_t slot, std::uint8_t kind, std::optional<std::uint8_t> deadline_kind = std::nullopt,
             std::chrono::milliseconds in = 5s) {
    resource().request_slots[slot] = work.item(kind);
    if (deadline_kind) {
      resource().wake_at = t.clock.now() + in;
      resource().waiting_kind = *deadline_kind;
      resource().wake_timer = NativeTimerHandle{1, 99};
    }
  }
  void guard(std::uint8_t kind = 2) {
    resource().guard = std::make_shared<AgentRequestGuard>(policy, t.clock);
    resource().navigation_kind = kind;
  }
  void pump(ViewKey key = kView) { pump_work_resource_view(host, key, work.operation); }
  // The view's observation window at (10, 20) 200 x 100 in its parent, prepared for 10 s and not shown yet.
  ObservationPlacement& place() {
    nomvel::webview_host::HostWindowsScope scope(t.windows);
    nomvel::webview_host::HostedWebView hosted;
    hosted.container = view.window;
    *hosted.parent.try_borrow_mut() = view.parent;
    hosted.controller = view.controller;
    resource().placement =
        prepare_observation_window(t.windows, t.clock, hosted, 10, 20, 200, 100, t.clock.now() + 10s);
    return *resource().placement;
  }
  // The record in a presentation step (state 6 or 7 the first, 8 the second) due for another minute.
  void present(std::uint8_t state) {
    work.set_state(state);
    (void)work.operation->state.with([](OperationState& s) { s.deadline = engine_clock_now_ms().millis + 60'000; });
  }
  GuardPhase phase() {
    return *resource().guard->lock().with([](AgentRequestGuardState& s) { return s.phase; });
  }
};

// ---- the items' answers -------------------------------------------------------------------------------------------

TEST(WorkResourcePump, EachPendingItemIsAnsweredWithItsOutcome) {
  const struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::vector<std::uint8_t> heard;
    bool removed = false;
    bool closing = false;
  } cases[] = {
      {"a retire item on a removable idle view",
       [](Rig& r) {
         r.work.set_state(kOperationReady);
         r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
       },
       {kRetireItemRemoved},
       true},
      {"a retire item on a view that may not be removed",
       [](Rig& r) {
         r.work.set_state(kOperationReady);
         r.resource().removable = false;
         r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
       },
       {kItemRefused},
       false,
       true},
      {"a retire item whose deadline passed",
       [](Rig& r) {
         r.work.set_state(kOperationReady);
         r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire, 0ms);
       },
       {kItemRefused},
       false,
       true},
      {"a retire item answers the open and wait items first",
       [](Rig& r) {
         r.queue(kOpenItemSlot, kWorkKindCreate);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot);
         r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
       },
       // The refused open item closes the record: the retire item waits for its deadline.
       {kItemRefused, kItemRefused},
       false,
       true},
      {"an open item on its confirmed page",
       [](Rig& r) {
         r.view.go(kPage);
         r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen);
       },
       {}},
      {"an open item whose view could not be activated",
       [](Rig& r) {
         r.view.go(kPage);
         r.native.activates = false;
         r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen);
       },
       {kItemRefused},
       false,
       true},
      {"an open item still on the blank page", [](Rig& r) { r.queue(kOpenItemSlot, kWorkKindCreate); }, {}},
      {"an open item whose record has no port",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.operation->port.reset();
         r.queue(kOpenItemSlot, kWorkKindCreate);
       },
       {}},
      {"an open item whose open deadline passed after its navigation was armed",
       [](Rig& r) {
         r.resource().navigation_armed = true;
         r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen, 0ms);
       },
       {kItemRefused},
       false,
       true},
      {"an open item whose record opened otherwise",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationReady);
         r.queue(kOpenItemSlot, kWorkKindCreate);
       },
       {kItemRefused},
       false,
       true},
      {"open and wait items of a record no longer live",
       [](Rig& r) {
         r.view.go(kPage);
         r.queue(kOpenItemSlot, kWorkKindCreate);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot);
         mark_operation_closing(*r.work.operation);
       },
       {kItemRefused, kItemRefused},
       false,
       true},
      {"a wait item once its record reached its wait",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationNavigationLate);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineWait);
       },
       {kWaitItemReady}},
      {"a wait item before its record reached its wait",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationReady);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineWait);
       },
       {}},
      {"a wait item while a media request is pending",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationNavigationLate);
         r.resource().actions.media_request.emplace();
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineWait);
       },
       {}},
      {"a wait item on a view that left its site",
       [](Rig& r) {
         r.resource().sites = {"shop.example"};
         r.view.go("https://elsewhere.example/");
         r.work.set_state(kOperationNavigationLate);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineWait);
       },
       {}},
      {"a wait item whose deadline passed",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationNavigationLate);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineWait, 0ms);
       },
       {kItemRefused},
       false,
       true},
      {"a deadline of no expiry",
       [](Rig& r) {
         r.view.go(kPage);
         r.work.set_state(kOperationReady);
         r.queue(kWaitItemSlot, kWorkKindSecondSlot, kViewDeadlineNoExpiry, 0ms);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig r;
      r.add();
      c.arrange(r);
      r.pump();
      EXPECT_EQ(r.work.heard->signals, c.heard) << c.name;
      EXPECT_EQ(!r.host.resources.contains(kView), c.removed) << c.name;
      EXPECT_EQ(r.work.closing(), c.closing) << c.name;
    });
  }
}

TEST(WorkResourcePump, AnOpenedViewHearsItsConfirmedUrlAndItsDeadlineGoes) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.view.go(kPage);
    r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen);
    r.pump();
    EXPECT_EQ(r.work.heard->texts, std::vector<std::string>{kPage});
    EXPECT_FALSE(r.resource().request_slots[kOpenItemSlot]);
    EXPECT_FALSE(r.resource().wake_at);
    EXPECT_EQ(r.native.cancelled.size(), 1u) << "the open deadline's timer";
    EXPECT_FALSE(r.work.closing()) << "the record opened";
  });
}

TEST(WorkResourcePump, APumpForAnotherRecordLeavesTheViewAlone) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.work.set_state(kOperationReady);
    r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire, 0ms);
    Work stranger;
    pump_work_resource_view(r.host, kView, stranger.operation);
    EXPECT_TRUE(r.work.heard->signals.empty());
    EXPECT_FALSE(r.resource().deadline_expired);
    EXPECT_TRUE(r.resource().has_view);
  });
}

TEST(WorkResourcePump, RetirementEndsTheObservationAndClosesTheWebViewOfAViewThatStays) {
  // The observation under a retired view ends with 16, or with 6 once its guard saw the page load.
  for (const bool page_loaded : {false, true}) {
    on_ui_thread([page_loaded] {
      Rig r;
      WorkResource& resource = r.add();
      r.work.set_state(kOperationReady);
      resource.observation_rendering = create_work_rendering(r.t.windows, r.t.clock, r.native.stages, r.view.window,
                                                             r.view.controller, r.t.clock.now() + 5s)
                                           .rendering;
      ASSERT_TRUE(resource.observation_rendering);
      resource.window = std::make_shared<agent_stubs::PlacedWindow>();
      resource.removable = false;
      r.guard();
      (void)resource.guard->lock().with([&](AgentRequestGuardState& s) { s.loaded = page_loaded ? 1 : 0; });
      r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
      r.pump();
      EXPECT_EQ(r.work.heard->signals, std::vector<std::uint8_t>{kItemRefused});
      EXPECT_FALSE(r.resource().has_view);
      EXPECT_FALSE(r.resource().view_parts);
      EXPECT_FALSE(r.resource().observation_rendering);
      EXPECT_EQ(r.resource().status, page_loaded ? kObservationTimedOut : kObservationClosedByRetirement);
    });
  }
}

TEST(WorkResourcePump, AnExpiredOpeningCancelsTheRecordsLinkedContextOnceAsItCloses) {
  on_ui_thread([] {
    Rig r;
    r.add();
    int cancelled = 0;
    r.work.operation->cancel_linked_context = [&cancelled] { ++cancelled; };
    r.resource().navigation_armed = true;
    r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen, 1s);
    r.pump();
    EXPECT_EQ(cancelled, 0);
    r.t.clock.advance(1s);
    r.pump();
    r.pump();
    EXPECT_TRUE(r.resource().deadline_expired);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(r.work.heard->signals, std::vector<std::uint8_t>{kItemRefused});
  });
}

TEST(WorkResourcePump, AViewWithAFrameInFlightKeepsItsWebViewThroughRetirement) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.work.set_state(kOperationReady);
    r.resource().frames->in_flight->store(1);
    r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
    r.pump();
    EXPECT_TRUE(r.resource().has_view);
    EXPECT_TRUE(r.resource().request_slots[kRetireItemSlot]) << "the retire item waits for the frame";
    EXPECT_EQ(r.resource().frames->requested->load(), 1) << "the requested flag follows the capture in flight";
    r.resource().frames->in_flight->store(0);
    r.pump();
    EXPECT_FALSE(r.host.resources.contains(kView));
    EXPECT_EQ(r.work.heard->signals, std::vector<std::uint8_t>{kRetireItemRemoved});
  });
}

TEST(WorkResourcePump, ARetirementTheRecordStillHoldsUpIsRefusedAtItsDeadline) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.work.set_state(kOperationReady);
    (void)r.work.operation->state.with([](OperationState& s) { s.dispatched = 1; });
    r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
    r.pump();
    EXPECT_FALSE(r.resource().has_view) << "the web view goes at once";
    EXPECT_TRUE(r.resource().request_slots[kRetireItemSlot]);
    EXPECT_TRUE(r.resource().wake_at) << "the retire item keeps its deadline";
    r.t.clock.advance(5s);
    r.pump();
    EXPECT_EQ(r.work.heard->signals, std::vector<std::uint8_t>{kItemRefused});
    EXPECT_TRUE(r.host.resources.contains(kView));
  });
}

// ---- the guarded opening ------------------------------------------------------------------------------------------

TEST(WorkResourcePump, TheGuardedOpeningArmsItsNavigationOnceOrEndsTheOpenItem) {
  const struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool navigated;
    bool refused;
  } cases[] = {
      {"every step holds", [](Rig&) {}, true, false},
      {"no agent port", [](Rig& r) { r.work.port->state.with([](AgentPortState& s) { s.failed = true; }); }, false,
       true},
      {"a target the kind refuses", [](Rig& r) { r.resource().target_url = "https://refused.example/"; }, false, true},
      {"the view refuses the navigation", [](Rig& r) { r.native.navigates = false; }, true, true},
      {"no rendering could be made", [](Rig& r) { r.native.renders = false; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig r;
      r.add();
      r.guard();
      r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen);
      c.arrange(r);
      r.pump();
      EXPECT_EQ(!r.native.navigated.empty(), c.navigated);
      EXPECT_EQ(r.work.heard->signals,
                c.refused ? std::vector<std::uint8_t>{kItemRefused} : std::vector<std::uint8_t>{});
      EXPECT_EQ(r.work.closing(), c.refused);
      if (c.refused) return;
      EXPECT_TRUE(r.resource().navigation_armed);
      EXPECT_EQ(r.phase(), GuardPhase::Armed);
      ASSERT_TRUE(r.resource().observation_rendering);
      EXPECT_EQ(r.resource().observation_rendering->state, kRenderingReady);
      r.pump();
      EXPECT_EQ(r.native.navigated.size(), 1u) << "armed once";
      EXPECT_EQ(r.native.renderings, 1);
    });
  }
}

TEST(WorkResourcePump, AReadyDocumentIsConfirmedAndTheOpenItemHearsItsUrl) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.guard();
    r.view.go(kPage);
    r.queue(kOpenItemSlot, kWorkKindCreate, kViewDeadlineOpen);
    GuardNotifier notifier = std::make_shared<std::atomic<std::uint8_t>>(0);
    r.resource().navigation_armed = true;
    (void)r.resource().guard->lock().with([&](AgentRequestGuardState& s) {
      s.phase = GuardPhase::DocumentReady;
      s.kind = 2;
      s.target = AgentGateTarget{kPage, std::nullopt};
      s.navigated = true;
      s.identity = {7, 8};
      s.notifier = notifier;
    });
    r.pump();
    ASSERT_TRUE(r.resource().url_confirmation && r.resource().url_confirmation->timer);
    EXPECT_TRUE(r.work.heard->texts.empty()) << "the confirmation waits its half second";
    r.t.clock.advance(500ms);
    r.t.tick(r.resource().url_confirmation->timer->timer_id);
    EXPECT_EQ(r.native.wakes, 1);
    r.pump();
    EXPECT_EQ(r.work.heard->texts, std::vector<std::string>{kPage});
    EXPECT_EQ(r.phase(), GuardPhase::Settled);
    EXPECT_TRUE(view_on_confirmed_page(r.host, r.resource()));
    EXPECT_FALSE(r.work.closing());
  });
}

TEST(WorkResourcePump, ACommittedPageThatNeverReportsReadyIsTakenAsReadyAfterItsLimit) {
  const struct Case {
    const char* name;
    bool open_item;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"with an open item, six seconds", true, 6s},
      {"without one once loaded, four seconds", false, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig r;
      r.add();
      r.guard(kWatchedNavigationKind);
      r.resource().navigation_armed = true;
      if (c.open_item) r.queue(kOpenItemSlot, kWorkKindCreate);
      const auto committed = r.t.clock.now();
      (void)r.resource().guard->lock().with([&](AgentRequestGuardState& s) {
        s.phase = GuardPhase::Committed;
        s.kind = kWatchedNavigationKind;
        s.navigated = true;
        s.loaded = c.open_item ? 0 : 1;
        s.commit_instant = committed;
      });
      r.t.clock.advance(1s);
      r.pump();
      ASSERT_TRUE(r.resource().loading_timer);
      EXPECT_EQ(r.t.next_elapse(), c.limit - 1s + kLoadingWatchSlack);
      const NativeTimerHandle first = *r.resource().loading_timer;
      r.pump();
      EXPECT_EQ(*r.resource().loading_timer, first) << "one timer at a time";
      r.t.clock.advance(c.limit - 1s - 1ms);
      r.pump();
      EXPECT_EQ(r.phase(), GuardPhase::Committed);
      r.t.clock.advance(1ms);
      r.pump();
      EXPECT_FALSE(r.resource().loading_timer);
      // The ready document's URL confirmation starts at once.
      EXPECT_EQ(r.phase(), GuardPhase::DocumentReady);
      ASSERT_TRUE(r.resource().url_confirmation);
      EXPECT_TRUE(r.resource().url_confirmation->timer);
    });
  }
}

// ---- presentation -------------------------------------------------------------------------------------------------

TEST(WorkResourcePump, OnlyOneViewPresentsAndTheOthersGiveTheirPostActionRenderingBack) {
  on_ui_thread([] {
    Rig r;
    Work other;
    r.add();
    WorkResource& second = r.add(kOther, &other);
    second.observation_rendering = std::make_shared<WorkRendering>();
    EXPECT_FALSE(no_other_view_presenting(r.host, kView)) << "the other view's opening rendering holds it";
    EXPECT_TRUE(no_other_view_presenting(r.host, kOther)) << "nothing else holds it";

    second.observation_rendering.reset();
    auto rendering = create_work_rendering(r.t.windows, r.t.clock, r.native.stages, r.view.window, r.view.controller,
                                           r.t.clock.now() + 5s)
                         .rendering;
    ASSERT_TRUE(rendering);
    ASSERT_EQ(prepare_work_rendering(*rendering), kRenderingReady);
    second.post_action_rendering = rendering;
    EXPECT_TRUE(view_is_presenting(second));
    auto pin = std::make_shared<RenderingPin>();
    pin->pinned = true;
    (void)pin_work_rendering(*rendering, pin);
    EXPECT_FALSE(no_other_view_presenting(r.host, kView)) << "a pinned rendering cannot be given back yet";
    EXPECT_TRUE(r.resource(kOther).presentation_poll) << "its release is polled";
    pin->pinned = false;
    EXPECT_TRUE(no_other_view_presenting(r.host, kView));
    EXPECT_FALSE(r.resource(kOther).post_action_rendering);
    EXPECT_FALSE(view_is_presenting(r.resource(kOther)));
  });
}

TEST(WorkResourcePump, ABusyViewIsOneWithAnyItemOrStepPending) {
  on_ui_thread([] {
    Rig r;
    WorkResource& resource = r.add();
    EXPECT_FALSE(view_is_busy(resource));
    const std::function<void(WorkResource&, bool)> marks[] = {
        [&](WorkResource& v, bool on) {
          if (on)
            v.request_slots[kWaitItemSlot] = r.work.item(kWorkKindSecondSlot);
          else
            v.request_slots[kWaitItemSlot].reset();
        },
        [](WorkResource& v, bool on) { v.action_busy = on; },
        [](WorkResource& v, bool on) {
          if (on)
            v.actions.media_request.emplace();
          else
            v.actions.media_request.reset();
        },
        [](WorkResource& v, bool on) { v.window = on ? std::make_shared<agent_stubs::PlacedWindow>() : nullptr; },
    };
    for (const auto& mark : marks) {
      mark(resource, true);
      EXPECT_TRUE(view_is_busy(resource));
      mark(resource, false);
    }
    EXPECT_FALSE(view_is_busy(resource));
  });
}

// ---- presentation -------------------------------------------------------------------------------------------------

TEST(WorkResourcePump, AnObservationWindowIsPlacedWhileAPresentationStepIsDueAndParkedOtherwise) {
  enum class Change : std::uint8_t { none, not_due, erasing, no_timer, dpi, resized, resized_tracked };
  const struct {
    const char* name;
    std::uint8_t state;
    Change change;
    bool kept;
  } cases[] = {
      {"the first step due", kOperationSignalAwaited, Change::none, true},
      {"the first step due, its signal received", kOperationSignalReceived, Change::none, true},
      {"the second step due", kOperationRepeatAwaited, Change::none, true},
      {"no presentation step due", kOperationReady, Change::not_due, false},
      {"the profile being erased", kOperationSignalAwaited, Change::erasing, false},
      {"a placement retry that cannot be armed", kOperationSignalAwaited, Change::no_timer, false},
      {"the owner's DPI changed since preparation", kOperationSignalAwaited, Change::dpi, false},
      {"the owner resized", kOperationSignalAwaited, Change::resized, false},
      {"the owner resized, its client rectangle followed", kOperationSignalAwaited, Change::resized_tracked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig r;
      r.add();
      r.view.go(kPage);
      r.present(c.state);
      r.place();
      ASSERT_TRUE(r.resource().placement);
      const std::shared_ptr<ObservationPlacement> held = r.resource().placement;
      ObservationPlacement& placement = *held;
      switch (c.change) {
        case Change::erasing:
          r.host.retiring_profiles.insert(kProfile);
          break;
        case Change::no_timer:
          ASSERT_TRUE(timer_thread::fill_general_timer_pool());
          break;
        case Change::dpi:
          r.t.display.set_dpi(144);
          break;
        case Change::resized_tracked:
          r.resource().track_client_rect = true;
          [[fallthrough]];
        case Change::resized:
          r.t.windows.SetWindowPos(r.view.parent, w32::kNoWindow, 0, 0, 500, 300, w32::SWP_NOACTIVATE);
          break;
        default:
          break;
      }
      r.pump();
      EXPECT_EQ(r.resource().placement != nullptr, c.kept);
      EXPECT_EQ(r.work.closing(), !c.kept);
      if (c.kept) {
        EXPECT_TRUE(placement.shown);
        EXPECT_TRUE(observation_window_placed(placement));
        EXPECT_TRUE(r.t.windows.IsWindowVisible(r.view.window));
        ASSERT_TRUE(r.resource().placement_timer);
        EXPECT_TRUE(r.resource().placement_timer->armed);
        EXPECT_TRUE(view_holds_presentation(r.resource()));
        EXPECT_EQ(view_is_presenting(r.resource()), c.change == Change::resized_tracked);
        EXPECT_TRUE(r.native.activity.empty());
      } else {
        EXPECT_TRUE(held->parked);
        EXPECT_FALSE(r.t.windows.IsWindowVisible(r.view.window));
        EXPECT_FALSE(r.t.windows.IsWindowEnabled(r.view.window));
        EXPECT_EQ(r.native.activity, std::vector<bool>{false}) << "the view waits hidden again";
        EXPECT_FALSE(r.resource().placement_timer && r.resource().placement_timer->armed);
      }
    });
  }
}

TEST(WorkResourcePump, APlacedWindowIsCheckedAgainAtEachPlacementRetryUntilItsStepEnds) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.view.go(kPage);
    r.present(kOperationSignalAwaited);
    r.place();
    const std::shared_ptr<ObservationPlacement> held = r.resource().placement;
    ObservationPlacement& placement = *held;
    r.pump();
    ASSERT_TRUE(r.resource().placement_timer && r.resource().placement_timer->armed);
    EXPECT_EQ(r.t.next_elapse(), 100ms);
    // The retry fires and wakes the view, whose next pass arms it again while the step is still due.
    r.t.loop.advance(100ms);
    EXPECT_EQ(r.native.wakes, 1);
    EXPECT_FALSE(r.resource().placement_timer->armed);
    r.pump();
    EXPECT_TRUE(r.resource().placement_timer->armed);
    EXPECT_TRUE(observation_window_placed(placement));
    // The step is over: the retry is cancelled and the window parked.
    r.work.set_state(kOperationReady);
    const std::size_t timers = r.t.timers();
    r.pump();
    EXPECT_FALSE(r.resource().placement);
    EXPECT_EQ(r.t.timers(), timers - 1);
    EXPECT_TRUE(placement.parked);
    EXPECT_TRUE(r.work.closing());
  });
}

TEST(WorkResourcePump, AHandOffSinkHearsWhetherItsPersonHoldsThePageAndItsActivityOnlyGrows) {
  const struct {
    const char* name;
    bool handing_off;
    std::chrono::seconds window_left;
    std::uint64_t activity_before;
    std::uint8_t live;
    std::uint64_t activity_after;
  } cases[] = {
      {"a hand-off within its window", true, 60s, 2, 1, 5},
      {"a hand-off past its window", true, 0s, 2, 0, 5},
      {"a hand-off whose sink counted further", true, 60s, 9, 1, 9},
      {"no hand-off", false, 60s, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig r;
      r.add();
      r.view.go(kPage);
      r.present(kOperationSignalAwaited);
      r.guard();
      (void)r.resource().guard->lock().with([&](AgentRequestGuardState& s) {
        s.phase = c.handing_off ? GuardPhase::HandOff : GuardPhase::Committed;
        HandOffWindow w;
        w.deadline = r.t.clock.now() + c.window_left;
        w.count = 5;
        // Still on the sign-in page: no probe is due.
        w.counts_activity = false;
        s.window = w;
      });
      auto sink = std::make_shared<HandOffSink>();
      std::vector<std::uint8_t> heard;
      sink->receiver = [&heard](std::uint8_t code) { heard.push_back(code); };
      sink->activity.store(c.activity_before);
      r.resource().hand_off = sink;
      r.place();
      r.pump();
      EXPECT_EQ(sink->live.load(), c.live);
      EXPECT_EQ(heard, std::vector<std::uint8_t>{c.live});
      EXPECT_EQ(sink->activity.load(), c.activity_after);
      EXPECT_EQ(r.resource().hand_off, sink) << "kept with its placed window";
    });
  }
}

TEST(WorkResourcePump, AQuietHandOffIsProbedWithItsFirstStepDueAndTheSinkGoesWithTheWindow) {
  struct RecordingProbePort final : HandOffProbePort {
    bool submit_hand_off_probe(HandOffProbe probe) override {
      probes.push_back(std::move(probe));
      return true;
    }
    std::vector<HandOffProbe> probes;
  };
  on_ui_thread([] {
    Rig r;
    r.add();
    r.view.go(kPage);
    r.present(kOperationSignalAwaited);
    r.guard(kGuardSignInKind);
    // The person came back from the sign-in page and has not moved since.
    (void)r.resource().guard->lock().with(
        [&](AgentRequestGuardState& s) { arrange_quiet_hand_off(s, r.t.clock.now() + 60s); });
    RecordingProbePort port;
    auto sink = std::make_shared<HandOffSink>();
    r.resource().hand_off = sink;
    r.resource().hand_off_port = &port;
    r.place();
    r.pump();
    ASSERT_EQ(port.probes.size(), 1u);
    EXPECT_EQ(port.probes[0].sink, sink);
    EXPECT_EQ(port.probes[0].record, r.work.operation);
    EXPECT_EQ(sink->busy.load(), 1) << "the probe's completion clears it";
    r.pump();
    EXPECT_EQ(port.probes.size(), 1u) << "one probe at a time";
    // The second step is no first step: nothing is probed, and at the step's end the sink goes with the window.
    sink->busy.store(0);
    r.present(kOperationRepeatAwaited);
    r.pump();
    EXPECT_EQ(port.probes.size(), 1u);
    r.work.set_state(kOperationFinishedBySignal);
    r.pump();
    EXPECT_FALSE(r.resource().hand_off);
    EXPECT_FALSE(r.resource().placement);
  });
}

TEST(WorkResourcePump, RetirementParksTheObservationWindow) {
  on_ui_thread([] {
    Rig r;
    r.add();
    r.present(kOperationSignalAwaited);
    r.place();
    const std::shared_ptr<ObservationPlacement> held = r.resource().placement;
    r.pump();
    ASSERT_TRUE(held->shown);
    r.resource().hand_off = std::make_shared<HandOffSink>();
    r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
    r.pump();
    EXPECT_TRUE(held->parked);
    EXPECT_FALSE(r.t.windows.IsWindowVisible(r.view.window));
  });
}

// ---- the media batch ----------------------------------------------------------------------------------------------

// The recorder's calls of the view, answered by hand.
struct HeldRecorder final : MediaCommandQueue {
  std::vector<std::string> texts;
  std::move_only_function<void(MediaRecorderAnswer)> sink;
  void queue_media_command(std::string text, bool, bool,
                           std::move_only_function<void(MediaRecorderAnswer)> answer) override {
    texts.push_back(std::move(text));
    sink = std::move(answer);
  }
};

TEST(WorkResourcePump, AMediaBatchRunsThroughThePumpOverARealRenderingAndLeavesTheSlot) {
  for (const bool retire : {false, true}) {
    on_ui_thread([retire] {
      Rig r;
      r.work.operation->post_owner_wake = [](PortAdmission) { return true; };
      WorkResource& resource = r.add();
      r.view.go(kPage);
      r.guard();
      static constexpr GuardPageIdentity kDocument{0x61, 0x62};
      (void)resource.guard->lock().with([](AgentRequestGuardState& s) {
        s.phase = GuardPhase::Settled;
        s.identity = kDocument;
        s.committed_url = kPage;
      });
      auto recorder = std::make_shared<HeldRecorder>();
      auto ends = nomvel::base::make_reply<std::vector<RecordedMediaItem>>();
      WorkMediaBatchParts parts;
      WorkMediaItemRequest request;
      request.node = MediaNodeRef{1, 1, 5, 6};
      request.target = kDocument;
      parts.requests.push_back(request);
      parts.deadline_ms = engine_clock_now_ms().millis + 5'000;
      std::vector<std::uint8_t> heard;
      parts.step = std::make_unique<PendingStep>(r.work.operation, 2);
      parts.step->reply = [&heard](StepAnswer a) { heard.push_back(std::get<StepOutcome>(a).signal); };
      parts.completion.emplace(std::move(ends.sender));
      parts.sender = recorder;
      ASSERT_TRUE(start_work_media_batch(r.host, resource, std::move(parts)));
      EXPECT_TRUE(resource.media_batch);
      r.pump();
      if (retire) {
        // A view retiring before the first call closes the batch: finished, its creator hears nothing, and the step
        // is completed as the view goes.
        r.queue(kRetireItemSlot, kWorkKindThirdSlot, kViewDeadlineRetire);
        r.pump();
        EXPECT_TRUE(recorder->texts.empty());
        EXPECT_EQ(ends.receiver.try_recv().error(), nomvel::base::ReplyError::Closed);
      } else {
        r.t.clock.advance(100ms);
        r.pump();
        ASSERT_EQ(recorder->texts.size(), 1U);
        EXPECT_EQ(recorder->texts[0], R"(M1:{"i":1,"g":1,"k":5,"n":6,"q":1500})");
        std::exchange(recorder->sink, nullptr)(std::string(R"({"s":"unavailable","r":7,"f":1})"));
        r.pump();
        const auto collected = ends.receiver.try_recv();
        ASSERT_TRUE(collected);
        EXPECT_TRUE(collected->empty());
        EXPECT_EQ(request.status->load(), 7);
      }
      EXPECT_EQ(heard, std::vector<std::uint8_t>{kMediaBatchStepDone}) << retire;
      if (r.host.resources.contains(kView)) EXPECT_FALSE(r.resource().media_batch);
    });
  }
}

TEST(WorkResourcePump, AMediaBatchIsRefusedOnABusyViewOrOffItsPage) {
  on_ui_thread([] {
    Rig r;
    WorkResource& resource = r.add();
    for (const bool busy : {true, false}) {
      resource.action_busy = busy;  // off its page too when not busy: the view is still blank
      std::vector<std::uint8_t> heard;
      WorkMediaBatchParts parts;
      parts.requests.emplace_back();
      parts.deadline_ms = engine_clock_now_ms().millis + 5'000;
      parts.step = std::make_unique<PendingStep>(r.work.operation, 2);
      parts.step->reply = [&heard](StepAnswer a) { heard.push_back(std::get<StepOutcome>(a).signal); };
      parts.sender = std::make_shared<HeldRecorder>();
      EXPECT_FALSE(start_work_media_batch(r.host, resource, std::move(parts)));
      EXPECT_EQ(heard, std::vector<std::uint8_t>{kMediaBatchStepFailed});
      EXPECT_FALSE(resource.media_batch);
    }
  });
}
}  // namespace work_resource_pump_test
