#include "nomvel/engine/agent_view_callbacks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "guard_policy_table.hpp"
#include "nomvel/platform/fakes.hpp"

namespace agent_view_callbacks_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using Type = AgentGateEventType;
using Kind = AgentContinuationKind;

const std::string kTarget = "https://app.example/start";
const NavigationScope kScope{{"app.example", "www.app.example"}};

class FakeSemantic final : public AgentSemanticMarks {
 public:
  std::uint8_t phase = 1;
  bool ended = true;
  bool can_begin = true;
  std::uint8_t semantic_phase() override { return phase; }
  void set_semantic_phase(std::uint8_t p) override { phase = p; }
  bool semantic_end_check() override { return ended; }
  bool can_begin_document() override { return can_begin; }
};

template <class State>
void poison(nomvel::base::PoisonableLock<State>& lock) {
  EXPECT_THROW((void)lock.with([](State&) -> int { throw std::runtime_error("poisoned"); }), std::runtime_error);
}

AgentDeliveredFlag flag() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

// One agent view's records and its owner, reachable in each of the three ways.
struct Rig {
  nomvel::platform::ManualClock clock;
  std::shared_ptr<AgentNavigationGate> gate =
      std::make_shared<AgentNavigationGate>(std::make_shared<agent_stubs::PrefixScopeRules>());
  std::shared_ptr<AgentRequestGuard> guard;
  std::shared_ptr<FakeSemantic> semantic = std::make_shared<FakeSemantic>();
  std::optional<std::string> url = kTarget;
  AgentDeliveredFlag delivered = flag();

  std::vector<GuardPage> pages;
  std::vector<AgentContinuation> continued;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> post_kinds;
  bool accept_posts = true;
  SharedAgentPort port = make_agent_port(nullptr);
  SharedAgentPort operation_port = make_agent_port(nullptr);
  SharedOperation operation = std::make_shared<EngineOperation>();
  int wakes = 0;

  Rig() {
    operation->port = operation_port;
    operation->post_owner_wake = [this](PortAdmission admission) {
      ++wakes;
      release_port_admission(admission);
      take_scheduled_wake(*operation);
      return true;
    };
  }
  void with_guard() {
    guard = std::make_shared<AgentRequestGuard>(std::make_shared<nomvel::engine::TablePolicy>(), clock);
  }
  AgentViewCallbacks callbacks(AgentOwnerWait wait) {
    AgentViewCallbacks c;
    c.semantic = semantic;
    c.gate = gate;
    c.guard = guard;
    c.callback = [this](const GuardPage& page) { pages.push_back(page); };
    c.read_url = [this] { return url; };
    if (wait == AgentOwnerWait::Operation) c.operation = operation;
    if (wait == AgentOwnerWait::EngineTask) {
      c.port = port;
      c.continuation = [this](AgentContinuation next) { continued.push_back(std::move(next)); };
      c.post = [this](std::uint8_t kind, std::uint8_t task_class, std::function<void()> task) {
        post_kinds.emplace_back(kind, task_class);
        if (!accept_posts) return false;
        task();
        return true;
      };
    }
    return c;
  }
  // A gated navigation to the target, started in the view.
  void navigating(std::optional<AgentGateTarget> target = AgentGateTarget{kTarget, std::nullopt}) {
    delivered = flag();
    ASSERT_TRUE(start_gated_navigation(*gate, AgentStampWords{1}, std::move(target), delivered, false));
    feed(Type::Starting, kTarget);
  }
  void feed(Type type, const std::string& at) { (void)feed_navigation_event(*gate, AgentGateEvent{type, at, 7}); }
  // A Work resource view's guard with its navigation committed and settled at the target (kind 3, observed).
  void settled_guard(std::uint8_t kind = 3) {
    with_guard();
    ASSERT_EQ(arm_guarded_navigation(*guard, kind, kTarget, kScope), 0);
    ASSERT_TRUE(admit_guarded_start(*guard, kTarget).allowed);
    guard_feed(Type::Starting, kTarget);
    guard_feed(Type::Completed, kTarget);
    guard_feed(Type::Content, kTarget);
  }
  void guard_feed(Type type, const std::string& at, std::uint64_t id = 7) {
    (void)feed_guarded_event(*guard, AgentGateEvent{type, at, id});
  }
  bool port_failed() {
    return port->state.recover([](AgentPortState& s, bool) { return s.failed; });
  }
  bool closing() {
    return operation->state.recover([](OperationState& s, bool) { return s.failed; });
  }
};

// ---- Start decisions ----------------------------------------------------------------------------------------------

TEST(AgentViewStartDecision, FollowsTheGateWithoutAGuardAndTheGuardWithOne) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> prepare;
    std::string uri;
    std::uint8_t answer;
    std::function<void(Rig&)> check = [](Rig&) {};
  };
  const auto reload_marked = [](Rig& r) {
    r.with_guard();
    ASSERT_EQ(arm_guarded_navigation(*r.guard, 1, kTarget, kScope), 0);
    (void)r.guard->lock().with([](AgentRequestGuardState& s) { s.reload_needed = true; });
  };
  const auto hand_off = [](Rig& r) {
    r.settled_guard(kGuardSignInKind);
    ASSERT_TRUE(settle_guarded_page(*r.guard, GuardPage{kTarget, {1, 2}}));
    const auto settled = take_settled_page(*r.guard);
    ASSERT_TRUE(settled.has_value());
    ASSERT_TRUE(arm_hand_off(*r.guard, settled->pending, r.clock.now() + 60s, {9, 9}, true));
    ASSERT_TRUE(hand_off_open(*r.guard));
  };
  const auto guard_ended_now = [](Rig& r) { EXPECT_TRUE(guard_ended(*r.guard)); };
  const auto guard_not_ended = [](Rig& r) { EXPECT_FALSE(guard_ended(*r.guard)); };
  const std::vector<Case> cases = {
      {"no guard: an idle gate's blank allowance passes one blank page",
       [](Rig& r) { ASSERT_TRUE(allow_blank_navigation(*r.gate)); }, std::string(kAgentBlankUrl), 1},
      {"no guard: the gated target", [](Rig& r) { r.navigating(); }, kTarget, 1},
      {"no guard: another page while gated", [](Rig& r) { r.navigating(); }, "https://app.example/other", 0},
      {"no guard: a page of the gated scope",
       [](Rig& r) {
         r.navigating(AgentGateTarget{kTarget, NavigationScope{{"https://app.example/"}}});
       },
       "https://app.example/other", 1},
      {"no guard: nothing once the outcome went out",
       [](Rig& r) {
         r.navigating();
         r.delivered->store(1);
       },
       kTarget, 0},
      {"no guard: only the blank page without a target", [](Rig& r) { r.navigating(std::nullopt); }, kTarget, 0},
      {"guard: a refused start hands its captured page to the owner",
       [](Rig& r) {
         r.settled_guard(3);
         set_observation_target(*r.guard, nullptr, 0, 0);
       },
       "https://news.example/story", 0,
       [](Rig& r) {
         ASSERT_EQ(r.pages.size(), 1u);
         EXPECT_EQ(r.pages[0].url, "https://news.example/story");
       }},
      {"guard: a refused start without a captured page", [](Rig& r) { r.with_guard(); }, kTarget, 0,
       [](Rig& r) { EXPECT_TRUE(r.pages.empty()); }},
      {"guard: the armed target",
       [](Rig& r) {
         r.with_guard();
         ASSERT_EQ(arm_guarded_navigation(*r.guard, 1, kTarget, kScope), 0);
       },
       kTarget, 1},
      {"guard: a reload the semantic state agrees to end ends the guard", reload_marked, kTarget, 0, guard_ended_now},
      {"guard: a reload the semantic state does not agree to end goes on",
       [&](Rig& r) {
         reload_marked(r);
         r.semantic->ended = false;
       },
       kTarget, 1,
       [](Rig& r) {
         EXPECT_FALSE(guard_ended(*r.guard));
         EXPECT_FALSE(take_reload_needed(*r.guard)) << "the mark was taken";
       }},
      {"guard: a semantic state that is gone agrees",
       [&](Rig& r) {
         reload_marked(r);
         r.semantic.reset();
       },
       kTarget, 0, guard_ended_now},
      {"guard: the hand-off window's first start elsewhere applies the reload check", hand_off,
       "https://www.app.example/next", 0, guard_ended_now},
      {"guard: the hand-off window's own target goes on", hand_off, kTarget, 1, guard_not_ended},
      {"guard: a poisoned guard refuses",
       [](Rig& r) {
         r.with_guard();
         poison(r.guard->lock());
       },
       kTarget, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.prepare(r);
    if (::testing::Test::HasFatalFailure()) return;
    int released = 0;
    const AgentViewCallbacks callbacks = r.callbacks(AgentOwnerWait::Callback);
    EXPECT_EQ(decide_agent_navigation_start(callbacks, AgentEventText(c.uri, [&] { ++released; })), c.answer);
    EXPECT_EQ(released, 1) << "the URI text is released once";
    c.check(r);
  }
}

// ---- Callbacks over the three owner kinds ---------------------------------------------------------------------------

enum class Effect : std::uint8_t { None, Continue, Fail };
enum class Callback : std::uint8_t { LocationChange, NavigationEvent, ProcessExit };

struct OwnerCase {
  const char* name;
  std::function<void(Rig&)> prepare;
  Callback callback;
  // The navigation event fed, or the process exit's kind.
  AgentGateEvent event{};
  std::uint8_t exit_kind = 0;
  Effect effect = Effect::None;
  std::optional<Kind> continued{};
  std::optional<std::uint8_t> phase{};
  // For the wake owner where it differs from the post owner.
  std::optional<Effect> wake_effect{};
};

void run(Rig& r, const OwnerCase& c, AgentOwnerWait wait) {
  const AgentViewCallbacks callbacks = r.callbacks(wait);
  switch (c.callback) {
    case Callback::LocationChange:
      if (wait == AgentOwnerWait::Callback) (void)on_agent_view_changed(callbacks);
      if (wait == AgentOwnerWait::Operation) (void)on_agent_view_changed_wake(callbacks);
      if (wait == AgentOwnerWait::EngineTask) (void)on_agent_view_changed_post(callbacks);
      return;
    case Callback::NavigationEvent:
      if (wait == AgentOwnerWait::Callback) on_agent_navigation_event_quiet(callbacks, c.event);
      if (wait == AgentOwnerWait::Operation) on_agent_navigation_event_wake(callbacks, c.event);
      if (wait == AgentOwnerWait::EngineTask) on_agent_navigation_event(callbacks, c.event);
      return;
    case Callback::ProcessExit:
      on_agent_process_failed(callbacks, c.exit_kind);
      return;
  }
}

TEST(AgentViewCallbacks, EachOwnerIsContinuedOrFailedAsItWaits) {
  const auto recoverable = [](Rig& r) {
    (void)r.gate->lock().with([](AgentNavigationGateState& s) { s.recoverable = true; });
  };
  const auto poisoned_gate = [](Rig& r) { poison(r.gate->lock()); };
  const auto out_of_scope = [](Rig& r) {
    r.settled_guard(3);
    r.url = "https://elsewhere.example/";
  };
  const std::vector<OwnerCase> cases = {
      {"a location change that starts a recovery",
       recoverable,
       Callback::LocationChange,
       {},
       0,
       Effect::Continue,
       Kind::Changed},
      {"a location change that changes nothing", [](Rig&) {}, Callback::LocationChange, {}, 0, Effect::None},
      {"a location change on a locked gate", poisoned_gate, Callback::LocationChange, {}, 0, Effect::Fail},
      {"a guarded location that cannot be read moves the document on",
       [](Rig& r) {
         r.settled_guard();
         r.url.reset();
       },
       Callback::LocationChange,
       {},
       0,
       Effect::Continue,
       Kind::Changed,
       kSemanticMovedOn},
      {"a guarded location out of scope ends the guard and moves the document on",
       out_of_scope,
       Callback::LocationChange,
       {},
       0,
       Effect::Continue,
       Kind::Changed,
       kSemanticMovedOn},
      {"a retired semantic state keeps its phase",
       [&](Rig& r) {
         out_of_scope(r);
         r.semantic->phase = kSemanticRetired;
       },
       Callback::LocationChange,
       {},
       0,
       Effect::Continue,
       Kind::Changed,
       kSemanticRetired},
      {"the gated navigation's outcome", [](Rig& r) { r.navigating(); }, Callback::NavigationEvent,
       AgentGateEvent{Type::Completed, kTarget, 7}, 0, Effect::Continue, Kind::Outcome},
      {"an outcome that commits while no document can begin",
       [](Rig& r) {
         r.navigating();
         r.semantic->can_begin = false;
       },
       Callback::NavigationEvent, AgentGateEvent{Type::Completed, kTarget, 7}, 0, Effect::Fail},
      {"a completion of another navigation", [](Rig& r) { r.navigating(); }, Callback::NavigationEvent,
       AgentGateEvent{Type::Completed, kTarget, 8}, 0, Effect::None},
      {"an event on a locked gate", poisoned_gate, Callback::NavigationEvent,
       AgentGateEvent{Type::Completed, kTarget, 7}, 0, Effect::Fail},
      {"a guarded change", [](Rig& r) { r.settled_guard(); }, Callback::NavigationEvent,
       AgentGateEvent{Type::Starting, "https://other.example/", 9}, 0, Effect::None},
      {"a guarded change while no document can begin",
       [](Rig& r) {
         r.with_guard();
         ASSERT_EQ(arm_guarded_navigation(*r.guard, 1, kTarget, kScope), 0);
         r.semantic->can_begin = false;
       },
       Callback::NavigationEvent, AgentGateEvent{Type::Starting, kTarget, 7}, 0, Effect::Fail},
      {"a guarded start of the armed target",
       [](Rig& r) {
         r.with_guard();
         ASSERT_EQ(arm_guarded_navigation(*r.guard, 1, kTarget, kScope), 0);
       },
       Callback::NavigationEvent, AgentGateEvent{Type::Starting, kTarget, 7}, 0, Effect::Continue, Kind::Changed},
      {"an event on a locked guard",
       [](Rig& r) {
         r.with_guard();
         poison(r.guard->lock());
       },
       Callback::NavigationEvent, AgentGateEvent{Type::Starting, kTarget, 7}, 0, Effect::Fail},
      {"an event after the guard ended without a sign-in page",
       [](Rig& r) {
         r.settled_guard();
         end_guarded_navigation(*r.guard);
       },
       Callback::NavigationEvent, AgentGateEvent{Type::Content, kTarget, 7}, 0, Effect::Fail},
      {"a browser-process exit",
       [](Rig& r) { r.navigating(); },
       Callback::ProcessExit,
       {},
       kAgentBrowserProcessExited,
       Effect::Continue,
       Kind::ProcessExit,
       kSemanticDocumentChanging},
      {"a render-process exit of an idle gate",
       [](Rig&) {},
       Callback::ProcessExit,
       {},
       kAgentRenderProcessExited,
       Effect::None,
       {},
       std::uint8_t{1}},
      {"a render-process exit during a navigation",
       [](Rig& r) { r.navigating(); },
       Callback::ProcessExit,
       {},
       kAgentRenderProcessExited,
       Effect::Continue,
       Kind::RendererLoss,
       kSemanticDocumentChanging},
      {"a render-process exit on a locked gate",
       poisoned_gate,
       Callback::ProcessExit,
       {},
       kAgentRenderProcessExited,
       Effect::Fail},
  };
  for (const auto& c : cases) {
    for (const AgentOwnerWait wait :
         {AgentOwnerWait::Callback, AgentOwnerWait::Operation, AgentOwnerWait::EngineTask}) {
      SCOPED_TRACE(std::string(c.name) + ", owner kind " + std::to_string(static_cast<int>(wait)));
      Rig r;
      c.prepare(r);
      if (::testing::Test::HasFatalFailure()) return;
      run(r, c, wait);
      if (c.phase) EXPECT_EQ(r.semantic->phase, *c.phase);
      const Effect effect = wait == AgentOwnerWait::Callback ? Effect::None : c.effect;
      if (wait == AgentOwnerWait::Operation) {
        EXPECT_EQ(r.wakes, effect == Effect::None ? 0 : 1);
        EXPECT_EQ(r.closing(), effect == Effect::Fail);
      } else {
        EXPECT_EQ(r.wakes, 0);
      }
      if (wait == AgentOwnerWait::EngineTask) {
        EXPECT_EQ(r.port_failed(), effect == Effect::Fail);
        ASSERT_EQ(r.continued.size(), effect == Effect::Continue ? 1u : 0u);
        if (effect == Effect::Continue) {
          EXPECT_EQ(r.continued[0].kind, *c.continued);
          EXPECT_EQ(r.post_kinds[0], std::make_pair(std::uint8_t{5}, std::uint8_t{17}));
        }
      } else {
        EXPECT_TRUE(r.continued.empty());
      }
    }
  }
}

TEST(AgentViewCallbacks, AnOutcomePostedCarriesItsCodeAndARefusedPostFailsThePortOnce) {
  Rig r;
  r.navigating();
  on_agent_navigation_event(r.callbacks(AgentOwnerWait::EngineTask),
                            AgentGateEvent{Type::Redirect, "https://evil.example/", 7});
  ASSERT_EQ(r.continued.size(), 1u);
  ASSERT_TRUE(r.continued[0].outcome);
  EXPECT_EQ(r.continued[0].outcome->code, kAgentGateLeftTarget);

  int reports = 0;
  Rig refusing;
  refusing.port = make_agent_port([&](std::string_view) { ++reports; });
  refusing.accept_posts = false;
  (void)refusing.gate->lock().with([](AgentNavigationGateState& s) { s.recoverable = true; });
  const AgentViewCallbacks callbacks = refusing.callbacks(AgentOwnerWait::EngineTask);
  EXPECT_EQ(on_agent_view_changed_post(callbacks), 1);
  EXPECT_TRUE(refusing.port_failed());
  EXPECT_TRUE(refusing.continued.empty());
  on_agent_process_failed(callbacks, kAgentBrowserProcessExited);
  EXPECT_EQ(refusing.post_kinds.size(), 2u);
  EXPECT_TRUE(refusing.port_failed());
  EXPECT_EQ(reports, 1) << "the port is failed once, by the first refusal";
}

TEST(AgentViewCallbacks, ASecondaryNavigationsContentPostsItsResult) {
  Rig r;
  ASSERT_EQ(enter_recovery_mode(*r.gate), 0);
  r.delivered = flag();
  ASSERT_TRUE(
      start_gated_navigation(*r.gate, AgentStampWords{1}, AgentGateTarget{kTarget, std::nullopt}, r.delivered, true));
  (void)r.gate->lock().with([](AgentNavigationGateState& s) { s.recovery_mode = false; });
  r.feed(Type::Starting, kTarget);
  r.feed(Type::Completed, kTarget);
  ASSERT_TRUE(take_gate_outcome(*r.gate, AgentStampWords{1}, true));
  (void)r.gate->lock().with([](AgentNavigationGateState& s) { s.secondary_delivered = false; });
  on_agent_navigation_event(r.callbacks(AgentOwnerWait::EngineTask), AgentGateEvent{Type::Content, kTarget, 7});
  ASSERT_EQ(r.continued.size(), 1u);
  EXPECT_EQ(r.continued[0].kind, Kind::Secondary);
  EXPECT_EQ(r.continued[0].secondary_result, std::optional<std::uint8_t>(1));
}

TEST(AgentViewCallbacks, SmallFormsHandTheUrlOnAndReleaseTheirText) {
  Rig r;
  deliver_agent_url(r.callbacks(AgentOwnerWait::Callback), "https://app.example/here");
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].url, "https://app.example/here");

  int released = 0;
  fail_agent_port_on_event(r.port, AgentEventText("late", [&] { ++released; }));
  EXPECT_TRUE(r.port_failed());
  drop_event_text(AgentEventText("unneeded", [&] { ++released; }));
  EXPECT_EQ(released, 2);
}

}  // namespace agent_view_callbacks_test
