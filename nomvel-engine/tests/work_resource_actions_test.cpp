// The running action of a Work resource view on the fake browser and the manual clock: actions admitted by the real
// admission task over real operation records, a real navigation guard and real renderings of the fake window system;
// the view's semantic-runtime state, its ticks and its agent port's verdicts are recorded and refuse where a case
// needs them to.

#include "nomvel/engine/work_resource_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_stubs.hpp"
#include "fake_world_view.hpp"
#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_action.hpp"
#include "nomvel/engine/work_resource_pump.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace work_resource_actions_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using timer_thread::TimerThread;
using ui_thread::on_ui_thread;
namespace wv2 = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;

const ViewKey kView{0x7300, 1};
const ViewKey kOther{0x7300, 2};
const ViewKey kProfile{0x7400, 1};
constexpr const char* kPage = "https://shop.example/cart";
constexpr GuardPageIdentity kPageId{41, 42};

// The view's semantic-runtime state: ready, or busy when told; it keeps what it was sent.
class FakeState final : public SemanticActionState {
 public:
  bool busy = false;
  std::vector<PendingSemanticCdpAction> sent;
  SemanticStateFacts facts() const override {
    SemanticStateFacts made;
    made.ready = true;
    made.context_unique_id = "ctx-1";
    made.operation_pending = busy;
    return made;
  }
  void send_prepared_action(PendingSemanticCdpAction pending, AgentCdpRequest) override {
    sent.push_back(std::move(pending));
  }
};

class Native final : public WorkResourceNative, public WorkActionNative {
 public:
  Native(TimerThread& t, fake_world_view::FakeWorldView& fake, w32::HWND window)
      : t_(t), fake_(fake), window_(window) {}

  // The view's side.
  bool has_native_profile(const ViewKey&) override { return true; }
  std::shared_ptr<void> build_resource_view(const WorkResourceRequest&) override { return nullptr; }
  bool start_operation_ticks(WorkResource&) override { return true; }
  std::optional<NativeTimerHandle> arm_wake(WorkResource&, EngineInstant) override { return std::nullopt; }
  void cancel_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(WorkResource&) override {}
  std::optional<std::string> current_view_url(WorkResource&) override {
    return web_view ? nomvel::engine::current_view_url(*web_view) : std::nullopt;
  }
  std::shared_ptr<wv2::WebView> resource_web_view(WorkResource&) override { return web_view; }
  std::function<void()> view_wake(WorkResource&) override {
    return [this] { ++wakes; };
  }
  std::shared_ptr<WorkRendering> create_rendering(WorkResource&, nomvel::platform::Clock::time_point due) override {
    return create_work_rendering(t_.windows, t_.clock, stages, window_, fake_.controller, due).rendering;
  }

  // The action's side.
  bool page_ready_for_action(const WorkResource&, const WorkActionParameters&) override { return true; }
  std::optional<NativeTimerHandle> create_deadline_timer(WorkResource&, nomvel::platform::Clock::time_point) override {
    return NativeTimerHandle{3, 1};
  }
  bool rearm_deadline_timer(WorkResource&, const NativeTimerHandle&, nomvel::platform::Clock::time_point) override {
    return true;
  }
  void run_work_resource_action(WorkResource& resource, PendingWorkAction action) override {
    fill_work_action_cell(*host, resource, std::move(action));
  }
  bool page_runtime_available(WorkResource&) override { return runtime; }
  SemanticActionState* semantic_action_state(WorkResource&) override { return &state; }
  std::optional<NativeTimerHandle> arm_action_tick(WorkResource&, std::shared_ptr<std::atomic<bool>>) override {
    if (!ticks) return std::nullopt;
    return NativeTimerHandle{2, ++ticks_armed};
  }
  bool port_settle_verdict(WorkResource&, std::uint64_t) override { return false; }
  void mark_port_entry_settled(WorkResource&, std::uint64_t serial) override { entries_settled.push_back(serial); }
  void abandon_port_entry(WorkResource&, std::uint8_t first, std::uint8_t second) override {
    abandoned.emplace_back(first, second);
  }

  WorkResourceHost* host = nullptr;
  std::shared_ptr<wv2::WebView> web_view;
  FakeState state;
  StagePresentationCounter stages;
  bool runtime = true;
  bool ticks = true;
  std::uint64_t ticks_armed = 0;
  int wakes = 0;
  std::vector<NativeTimerHandle> cancelled;
  std::vector<std::uint64_t> entries_settled;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> abandoned;

 private:
  TimerThread& t_;
  fake_world_view::FakeWorldView& fake_;
  w32::HWND window_;
};

// What the requester heard: refusal codes and outcomes.
struct Heard {
  std::vector<std::uint8_t> codes;
  std::vector<WorkActionOutcome> outcomes;
  std::size_t answers() const { return codes.size() + outcomes.size(); }
};

struct Rig {
  TimerThread t;
  fake_world_view::FakeWorldView fake;
  w32::HWND parent = w32::kNoWindow;
  w32::HWND window = w32::kNoWindow;
  std::unique_ptr<Native> native;
  agent_stubs::InertObservation observation;
  WorkResourceHost host{observation, t.clock};
  EngineInstant origin = t.clock.now();
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedAgentPort port = make_agent_port(nullptr);
  SharedOperation operation = std::make_shared<EngineOperation>();
  std::shared_ptr<AgentRequestGuard> guard = std::make_shared<AgentRequestGuard>(nullptr, t.clock);
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<std::atomic<std::uint8_t>> reply_state;

  static w32::LRESULT quiet(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

  Rig() {
    t.windows.RegisterClassW(w32::WNDCLASSW{quiet, u"ActionView"});
    parent = t.windows.CreateWindowExW(0, u"ActionView", u"", w32::WS_VISIBLE, 0, 0, 400, 300, w32::kNoWindow);
    window = t.windows.CreateWindowExW(0, u"ActionView", u"", w32::WS_CHILD, 0, 0, 400, 300, parent);
    native = std::make_unique<Native>(t, fake, window);
    native->host = &host;
    native->web_view = fake.web_view;
    observation.url_allowed = true;
    host.native = native.get();
    host.action_native = native.get();
    host.engine_now = [this] { return engine_clock_reading_at(origin, t.clock.now()); };
    t.clock.advance(10s);
    operation->page = page;
    operation->port = port;
    operation->post_owner_wake = [](PortAdmission) { return true; };
    (void)fake.web_view->Navigate(kPage);
    fake.world.run_until_idle();
    // The view settled on its page, which has loaded.
    (void)guard->lock().with([](AgentRequestGuardState& s) {
      s.phase = GuardPhase::Settled;
      s.identity = kPageId;
      s.committed_url = kPage;
      s.loaded = 1;
    });
    WorkResource& resource = host.resources[kView];
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kView});
    resource.profile = kProfile;
    resource.operation = operation;
    resource.frames = std::make_shared<ViewFrameCapture>();
    resource.target_url = kPage;
    resource.guard = guard;
  }
  std::uint64_t now_ms() { return engine_clock_reading_at(origin, t.clock.now()).millis; }
  WorkResource& resource() { return host.resources.at(kView); }
  RunningWorkAction& action() { return *resource().actions.running; }
  bool running() { return host.resources.contains(kView) && resource().actions.running.has_value(); }

  // Admits an action of `kind` whose window closes two seconds from now.
  void start(std::uint8_t kind = 1, std::string request = "A1:click#go") {
    PendingWorkAction made;
    made.complete = [heard = heard](WorkActionRefusal refusal) { heard->codes.push_back(refusal.code); };
    made.outcome = [heard = heard](WorkActionOutcome outcome) { heard->outcomes.push_back(std::move(outcome)); };
    made.resource = kView;
    made.operation = operation;
    made.parameters = {.kind = kind, .page_request = std::move(request), .exclusive = false};
    made.window_start_ms = now_ms() - 100;
    made.window_end_ms = now_ms() + 2'000;
    made.attempt = 1;
    made.captured_ms = now_ms() - 100;
    reply_state = made.reply_state;
    admit_work_resource_action(host, std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>(
                                         std::optional<PendingWorkAction>(std::move(made))));
  }
  void run() { run_work_resource_action(host, kView, operation); }
  bool closing() {
    return operation->state.with([](OperationState& s) { return s.failed; }).value_or(false);
  }
  void guard_phase(GuardPhase phase) {
    (void)guard->lock().with([phase](AgentRequestGuardState& s) { s.phase = phase; });
  }
  void guard_loaded(std::uint8_t value) {
    (void)guard->lock().with([value](AgentRequestGuardState& s) { s.loaded = value; });
  }
  // Another view holding the presentation with its opening rendering.
  void other_presents() {
    WorkResource& other = host.resources[kOther];
    other.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{kOther});
    other.operation = std::make_shared<EngineOperation>();
    other.observation_rendering = std::make_shared<WorkRendering>();
  }
};

// ---- dispatch and completion --------------------------------------------------------------------------------------

TEST(WorkResourceActions, ASettledActionAnswersItsEvidenceAndRequestsOnePostActionFrame) {
  on_ui_thread([] {
    Rig r;
    r.start();
    ASSERT_TRUE(r.running());
    ASSERT_EQ(r.native->state.sent.size(), 1u) << "the ready rendering lets the action go at once";
    EXPECT_EQ(r.native->state.sent[0].action, (SemanticCdpAction{1, r.action().serial}));
    EXPECT_TRUE(r.action().dispatched);
    EXPECT_TRUE(view_holds_presentation(r.resource()));

    // The page takes the action, later: its answer wakes the view, and the action waits for the settling.
    r.native->state.sent[0].reply(SemanticCdpPageAnswer{"P2:{\"a\":1}"});
    EXPECT_EQ(r.native->wakes, 1);
    r.run();
    ASSERT_TRUE(r.running());
    EXPECT_EQ(r.heard->answers(), 0u);

    note_work_action_settled(r.host, kView, r.action().serial, "settled:1");
    r.run();
    EXPECT_FALSE(r.running());
    ASSERT_EQ(r.heard->outcomes.size(), 1u);
    EXPECT_EQ(r.heard->outcomes[0], (WorkActionOutcome{WorkActionOutcomeKind::Settled, 0, 0, "settled:1"}));
    EXPECT_TRUE(r.heard->codes.empty());
    EXPECT_TRUE(r.resource().post_action_rendering) << "the action's rendering presents the frame";
    EXPECT_TRUE(r.resource().frames->due);
    EXPECT_EQ(r.resource().frames->requested->load(), 1);
    EXPECT_FALSE(r.closing());
    r.run();
    EXPECT_EQ(r.heard->answers(), 1u) << "answered once";
  });
}

TEST(WorkResourceActions, ASettledActionWithARetireItemPendingRequestsNoFrame) {
  on_ui_thread([] {
    Rig r;
    r.start();
    ASSERT_EQ(r.native->state.sent.size(), 1u);
    note_work_action_settled(r.host, kView, r.action().serial, "settled:2");
    WorkResourceRequest retire;
    retire.step = std::make_unique<PendingStep>(r.operation, kWorkKindThirdSlot);
    r.resource().request_slots[kRetireItemSlot] = std::move(retire);
    r.run();
    EXPECT_FALSE(r.running());
    ASSERT_EQ(r.heard->outcomes.size(), 1u);
    EXPECT_EQ(r.heard->outcomes[0].text, "settled:2");
    EXPECT_FALSE(r.resource().post_action_rendering);
    EXPECT_FALSE(r.resource().frames->due);
  });
}

TEST(WorkResourceActions, APreparationThatDoesNotReachThePageIsTheActionsOutcome) {
  const struct Case {
    const char* name;
    std::uint8_t kind;
    std::string request;
    bool busy;
    WorkActionOutcome outcome;
  } cases[] = {
      {"a busy runtime", 1, "A1:click#go", true, {WorkActionOutcomeKind::Refused, kRefusedByState, kStateBusy, {}}},
      {"no page action",
       5,
       "A1:click#go",
       false,
       {WorkActionOutcomeKind::Status, kSemanticActionUnknownKind, *fault_outcome_class(5), {}}},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig r;
      r.native->state.busy = c.busy;
      r.start(c.kind, c.request);
      EXPECT_FALSE(r.running()) << c.name;
      ASSERT_EQ(r.heard->outcomes.size(), 1u) << c.name;
      EXPECT_EQ(r.heard->outcomes[0], c.outcome) << c.name;
      EXPECT_EQ(r.native->abandoned, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{3, 9}}))
          << c.name << ": the loaded page's port entry is abandoned";
      EXPECT_FALSE(r.closing()) << c.name;
    });
  }
}

TEST(WorkResourceActions, AnActionIsRefusedWhereTheViewCannotActOrPresent) {
  const struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::uint8_t code;
  } cases[] = {
      {"no page runtime in the view", [](Rig& r) { r.native->runtime = false; }, kWorkActionClosed},
      {"no web view", [](Rig& r) { r.native->web_view = nullptr; }, kWorkActionClosed},
      {"no rendering for the view", [](Rig& r) { r.t.windows.DestroyWindow(r.window); }, kWorkActionBusy},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig r;
      c.arrange(r);
      r.start();
      EXPECT_FALSE(r.running()) << c.name;
      EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{c.code}) << c.name;
      EXPECT_TRUE(r.native->state.sent.empty()) << c.name;
    });
  }
}

TEST(WorkResourceActions, TheProgramsViewsHaveNoPageRuntimeAndRefuseActionsWith13) {
  on_ui_thread([] {
    Rig r;
    // The default of the native side is the program's: a Work resource view has no page runtime yet.
    struct Program final : WorkActionNative {
      bool page_ready_for_action(const WorkResource&, const WorkActionParameters&) override { return true; }
      std::optional<NativeTimerHandle> create_deadline_timer(WorkResource&,
                                                             nomvel::platform::Clock::time_point) override {
        return NativeTimerHandle{3, 1};
      }
      bool rearm_deadline_timer(WorkResource&, const NativeTimerHandle&, nomvel::platform::Clock::time_point) override {
        return true;
      }
      void run_work_resource_action(WorkResource& resource, PendingWorkAction action) override {
        fill_work_action_cell(*host, resource, std::move(action));
      }
      WorkResourceHost* host = nullptr;
    } program;
    program.host = &r.host;
    r.host.action_native = &program;
    r.start();
    EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{kWorkActionClosed});
    EXPECT_FALSE(r.running());
  });
}

TEST(WorkResourceActions, AnotherViewPresentingKeepsTheActionFromPreparingUntilItGivesWay) {
  on_ui_thread([] {
    Rig r;
    r.other_presents();
    r.start();
    ASSERT_TRUE(r.running());
    EXPECT_TRUE(r.action().needs_prepare);
    EXPECT_TRUE(r.native->state.sent.empty());
    EXPECT_FALSE(view_holds_presentation(r.resource()));
    r.host.resources.at(kOther).observation_rendering.reset();
    pump_work_resource_view(r.host, kView, r.operation);
    EXPECT_EQ(r.native->state.sent.size(), 1u) << "the pump's action phase dispatches it";
  });
}

// ---- expiry -------------------------------------------------------------------------------------------------------

TEST(WorkResourceActions, AnExpiredActionRecordsItsPhaseAndIsAnswered) {
  const struct Case {
    const char* name;
    bool dispatch;                     // false: another view keeps it from preparing
    std::function<void(Rig&)> before;  // while still before its expiry
    std::function<void(Rig&)> at;      // once past it
    std::string_view phase;
    bool entry_settled;
    std::optional<std::string> outcome;  // none: code 10
  } cases[] = {
      {"never dispatched", false, {}, {}, kActionPhaseDispatch, false, std::nullopt},
      {"dispatched on a page still moving",
       true,
       {},
       [](Rig& r) { r.guard_phase(GuardPhase::Committed); },
       kActionPhaseNavigation,
       true,
       std::nullopt},
      {"dispatched on its settled page", true, {}, {}, kActionPhasePage, true, std::nullopt},
      {"dispatched, its web view gone",
       true,
       {},
       [](Rig& r) { r.native->web_view = nullptr; },
       kActionPhasePage,
       true,
       std::nullopt},
      {"dispatched and settling",
       true,
       [](Rig& r) { note_work_action_settled(r.host, kView, r.action().serial, "settling", r.t.clock.now() + 10s); },
       {},
       kActionPhaseSettle,
       false,
       "settling"},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig r;
      if (!c.dispatch) r.other_presents();
      r.start();
      ASSERT_TRUE(r.running()) << c.name;
      ASSERT_EQ(r.native->state.sent.size(), c.dispatch ? 1u : 0u) << c.name;
      if (c.before) {
        c.before(r);
        r.run();
        ASSERT_TRUE(r.running()) << c.name;
      }
      r.t.clock.advance(2'001ms);
      if (c.at) c.at(r);
      r.run();
      EXPECT_EQ(last_expired_action_phase(), c.phase) << c.name;
      EXPECT_EQ(r.native->entries_settled.size(), c.entry_settled ? 1u : 0u) << c.name;
      EXPECT_FALSE(r.running()) << c.name;
      if (c.outcome) {
        ASSERT_EQ(r.heard->outcomes.size(), 1u) << c.name;
        EXPECT_EQ(r.heard->outcomes[0].text, *c.outcome) << c.name;
      } else {
        EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{kWorkActionNoOutcome}) << c.name;
      }
    });
  }
  // Diagnostics read the slot from their own thread.
  std::string seen;
  std::thread reader([&seen] { seen = last_expired_action_phase(); });
  reader.join();
  EXPECT_EQ(seen, kActionPhaseSettle);
}

// ---- ticks and the record -----------------------------------------------------------------------------------------

TEST(WorkResourceActions, ThePagesSilenceEndsTheActionAtItsHundredAndFourthTick) {
  on_ui_thread([] {
    Rig r;
    r.start();
    ASSERT_EQ(r.native->state.sent.size(), 1u);
    while (r.running() && r.action().ticks < kActionTickBudget) r.run();
    ASSERT_TRUE(r.running());
    // The start's own tick, and 104 more.
    EXPECT_EQ(r.native->ticks_armed, kActionTickBudget + 1u);
    EXPECT_FALSE(r.closing());
    EXPECT_TRUE(r.heard->codes.empty());
    r.run();
    EXPECT_FALSE(r.running());
    EXPECT_TRUE(r.closing());
    EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{kWorkActionNoOutcome});
    EXPECT_EQ(r.native->ticks_armed, kActionTickBudget + 1u) << "no tick past the budget";
  });
}

TEST(WorkResourceActions, ATickThatCannotStartEndsTheActionAndClosesTheRecord) {
  on_ui_thread([] {
    Rig r;
    r.start();
    ASSERT_TRUE(r.running());
    r.native->ticks = false;
    r.run();
    ASSERT_TRUE(r.running());
    EXPECT_EQ(r.action().ticks, kActionTickBudget);
    EXPECT_TRUE(r.action().finishing);
    EXPECT_TRUE(r.closing());
    EXPECT_TRUE(r.operation->state.with([](OperationState& s) { return s.wake_scheduled; }).value_or(false));
    r.run();
    EXPECT_FALSE(r.running());
    EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{kWorkActionNoOutcome});
  });
}

TEST(WorkResourceActions, AFailedRenderingClosesTheRecord) {
  on_ui_thread([] {
    Rig r;
    r.other_presents();
    r.start();
    ASSERT_TRUE(r.running());
    r.action().rendering->state = kRenderingFailed;
    r.run();
    EXPECT_TRUE(r.closing());
    EXPECT_FALSE(r.running());
    EXPECT_EQ(r.heard->codes, std::vector<std::uint8_t>{kWorkActionNoOutcome});
  });
}

TEST(WorkResourceActions, FinishingADispatchedActionClosesOrAbandonsByThePagesLoad) {
  const struct Case {
    const char* name;
    std::uint8_t loaded;
    bool settle_record;
    bool closing;
    std::size_t abandoned;
  } cases[] = {
      {"a page that never loaded", 0, false, true, 0},
      {"a loaded page that never settled", 1, false, false, 1},
      {"a loaded page that settled", 1, true, false, 0},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig r;
      r.start();
      ASSERT_TRUE(r.action().dispatched) << c.name;
      r.guard_loaded(c.loaded);
      if (c.settle_record) r.action().settle_record = "settled";
      finish_work_resource_action(r.host, r.resource());
      EXPECT_TRUE(r.action().finishing) << c.name;
      EXPECT_EQ(r.action().tick, WorkActionTick::Stopped) << c.name;
      EXPECT_EQ(r.closing(), c.closing) << c.name;
      EXPECT_EQ(r.native->abandoned.size(), c.abandoned) << c.name;
    });
  }
}

TEST(WorkResourceActions, ADispatchNoLongerValidClosesTheRecord) {
  const struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    bool valid;
  } cases[] = {
      {"nothing changed", [](Rig&) {}, true},
      {"its expiry passed", [](Rig& r) { r.t.clock.advance(2'001ms); }, false},
      {"its rendering went", [](Rig& r) { r.t.windows.DestroyWindow(r.window); }, false},
      {"the Work side stopped waiting", [](Rig& r) { r.reply_state->store(kWorkReplySettled); }, false},
      {"the page moved on",
       [](Rig& r) { (void)r.guard->lock().with([](AgentRequestGuardState& s) {
                      s.identity = {7, 7};
                    }); }, false},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig r;
      r.start();
      ASSERT_TRUE(r.running()) << c.name;
      const WorkActionDispatch dispatch(r.host, kView, r.action(), r.operation, false);
      c.change(r);
      EXPECT_EQ(check_action_dispatch_still_valid(dispatch), c.valid) << c.name;
      EXPECT_EQ(r.closing(), !c.valid) << c.name;
    });
  }
}

TEST(WorkResourceActions, ARequestDroppedUnansweredHearsTen) {
  Heard heard;
  {
    PendingWorkAction action;
    action.complete = [&heard](WorkActionRefusal refusal) { heard.codes.push_back(refusal.code); };
    WorkActionReply reply(std::move(action));
  }
  EXPECT_EQ(heard.codes, std::vector<std::uint8_t>{kWorkActionNoOutcome});
}

}  // namespace work_resource_actions_test
