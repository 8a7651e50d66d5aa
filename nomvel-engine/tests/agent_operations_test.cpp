/*
 * Drives agent operations (navigate, suspend, resume, recover, close, cancel, cookie refusal)
 * against a fake WebView2 world and checks how they end. Each case builds a fresh Rig on the UI
 * thread, starts operations on its port and moves the fake loop and clock by hand. Results come
 * back on four recorded paths: terminal answers, state notices, runtime failures and host faults.
 * Admission hangs on stamps: the helpers derive the next stamp from a given one, and a case that
 * has already run an operation must start from the entry's current admitted stamp, because
 * operations move it on.
 */
#include "nomvel/engine/agent_operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "nomvel/engine/agent_action_channel.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace agent_operations_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
namespace win32 = nomvel::platform::win32;
using ui_thread::on_ui_thread;

// The Rig's single entry is keyed by this in host.agents, and stamp_with puts it into each stamp,
// so entry and stamps agree unless a case alters a record on purpose.
const ViewKey kIdentity{0x5000, 1};

// What the host needs of the agent view's neighbours once the entry exists: gates closed are counted, the runtime's
// readiness is set by the case.
class StubNative final : public agent_stubs::InertAgentNative {
 public:
  int closed_gates = 0;
  // With 1 a suspend may go ahead; a case that sets 0 gets its suspend refused with 1, the same
  // code as for a busy context.
  std::uint8_t readiness = 1;
  bool has_native_profile(const ViewKey&) override { return true; }
  std::uint8_t semantic_runtime_readiness(const AgentNativeContext&) override { return readiness; }
  void close_lifecycle_gate(AgentNativeContext&) override { ++closed_gates; }
};

// The defaults let navigations and recoveries go ahead. A case changes a field before it starts
// its operation: rotates = false ends a navigation with 6 and a host fault before its gate opens,
// and native_state = 1 makes a recovery answer 4 without a fault.
class ScriptedRuntime final : public AgentPageRuntime {
 public:
  bool rotates = true;
  std::uint8_t native_state = 3;
  bool rotate_semantic_document(AgentNativeContext&) override { return rotates; }
  std::uint8_t check_native_state(AgentNativeContext&) override { return native_state; }
};

// Identity, generation and mode are the same in each stamp built here, so two stamps differ in
// their counters alone. A case that needs another generation or identity alters a copy of the
// record afterwards.
AgentLifecycleStamp stamp_with(std::array<std::uint64_t, 5> counters) {
  AgentLifecycleStamp s;
  s.identity = kIdentity;
  s.generation = {ViewKey{1, 2}, ViewKey{3, 4}};
  s.mode = 1;
  s.counters = counters;
  return s;
}
// The counters lie ten apart, so a step of one or two never makes one counter equal to another. A
// check that compared the wrong pair would therefore show up as a wrong answer.
const AgentLifecycleStamp kBase = stamp_with({10, 20, 30, 40, 50});

// 77 is the owner the Rig gives its entry; the failure words expected by the loss cases are built
// from the same number.
StoredAgentStamp stored(const AgentLifecycleStamp& s) { return StoredAgentStamp{s, 77, 0}; }
// The step that suspend, resume, close and cancel are accepted with: {10, 20, 30, 40, 50} becomes
// {11, 21, 30, 41, 51}. The third counter is written as 30 and not copied from `s`, which holds
// only because each stamp here descends from kBase.
StoredAgentStamp by_one(const AgentLifecycleStamp& s) {
  return stored(stamp_with({s.counters[0] + 1, s.counters[1] + 1, 30, s.counters[3] + 1, s.counters[4] + 1}));
}
// The step a recovery needs: {10, 20, 30, 40, 50} becomes {12, 22, 30, 42, 52}. The other
// operations use it as a stamp that does not follow.
StoredAgentStamp by_two(const AgentLifecycleStamp& s) {
  return stored(stamp_with({s.counters[0] + 2, s.counters[1] + 2, 30, s.counters[3] + 2, s.counters[4] + 2}));
}
// A navigation moves the second and fourth counters only: {10, 20, 30, 40, 50} becomes {10, 21,
// 30, 41, 50}. The first and fifth stay, which is why by_one is refused for a navigation.
StoredAgentStamp navigation_next(const AgentLifecycleStamp& s) {
  return stored(stamp_with({s.counters[0], s.counters[1] + 1, 30, s.counters[3] + 1, s.counters[4]}));
}

// One agent context on a WebView2 fake view, its timers on the fake world's loop and clock, its notices posted to a
// real host queue, its answers and the runtime's notices and failures recorded.
struct Rig {
  // Declared first and so destroyed last: display, windows and binding are built on the world's
  // loop. Each later member takes the ones above it, so a change of the member order changes what
  // exists when a constructor runs.
  fake::FakeWorld world;
  win32::FakeDisplay display{world.loop()};
  win32::WindowSystem windows{world.loop(), display};
  NativeTimerBinding binding{windows};
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  StubNative native;
  ScriptedRuntime runtime;
  std::vector<std::string> faults;
  // The fault callback writes to `faults` through `this`, so that vector is declared above the
  // host and outlives it. The captured `this` is also why a Rig can be neither copied nor moved.
  AgentHost host{tables, services, native, [this](std::string_view text) { faults.emplace_back(text); }};
  AgentOperations ops{host, runtime};
  SharedAgentPort port = make_agent_port(nullptr);
  AgentContext context;
  std::vector<AgentTerminalEvent> answers;
  std::vector<AgentStateNotice> notices;
  std::vector<AgentPortFailure> failures;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> view;
  std::uint64_t next_operation = 1;

  Rig() {
    // Setup is checked with EXPECT because the ASSERT macros return from the function, which
    // GoogleTest cannot do in a constructor. A failed step is reported, but the constructor goes
    // on.
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    // Claims to take the work but drops the function it is given, so nothing a case observes can
    // come through this dispatcher.
    context.dispatcher = [](std::function<void()>) { return true; };
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/agents", {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = std::move(e); }),
              wv::S_OK);
    // The creation callback runs from the loop, so `environment` is null until here. The
    // controller below needs the same turn of the loop before it can be asked for its view.
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = std::move(c); }),
              wv::S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
    EXPECT_EQ(controller->put_IsVisible(false), wv::S_OK);  // a hidden agent view suspends
    AgentContextEntry entry;
    entry.identity = kIdentity;
    entry.native.controller = controller;
    entry.native.web_view = view;
    // Both stamps start out equal but have separate uses: admission compares a request with the
    // admitted stamp and moves it on, while the notice of a landing and the report of a loss carry
    // the native one.
    entry.admitted_stamp = kBase;
    entry.native_stamp = kBase;
    entry.owner = 77;
    // The entry answers through the same port that start() admits operations on, so in_flight()
    // counts all of them and must fall back to 0 once they are answered.
    entry.answer_sink = make_agent_port_handle(port);
    entry.runtime_sink.result = [this](const AgentStateNotice& n) { notices.push_back(n); };
    entry.runtime_sink.failure = [this](const AgentPortFailure& f) { failures.push_back(f); };
    host.agents.emplace(kIdentity, std::move(entry));
    // Comes after the emplace because it is given only the identity and has to reach the entry
    // through host.agents. From here on the view's own events, such as a self-navigation or a
    // crash, reach the operations.
    EXPECT_TRUE(watch_agent_view(ops, kIdentity));
  }
  // Completions still queued on the loop may refer to the host, the entry or the vectors, so they
  // are run while all the members are alive.
  ~Rig() { world.run_until_idle(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Use it only while the entry exists. Cases that clear or close the entry look at host.agents
  // instead.
  AgentContextEntry& entry() { return host.agents.at(kIdentity); }
  // An operation of `sub_kind` (1 navigate, 2 lifecycle, 3 cancel) on the port, its tail well formed unless told.
  SharedAgentOperation start(std::uint8_t sub_kind, bool well_formed = true) {
    // The request is admitted on the port before the operation itself is checked. Even an
    // operation refused by its first check thus has a started request that must be answered and
    // taken out of flight.
    AgentOperationRequest request;
    request.kind = 0;
    request.sub_kind = sub_kind;
    request.steps_recorded = sub_kind;
    // Each operation of a Rig gets its own number, so several can be in flight on one port, as
    // when a cancel meets a pending navigation.
    request.operation_id = next_operation++;
    request.state_byte = well_formed ? 2 : 1;
    request.second_part = AgentRequestSecondPart{0, {1, 2}};
    // Turns the outcome code into the text of the terminal. The cookie refusal cases leave this
    // function out to get a request that cannot be answered.
    request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
    SharedAgentOperation operation;
    // EXPECT and not ASSERT, since the function returns a value and ASSERT can only leave a void
    // function. The answer callback records into `answers` in order of delivery, and the cases
    // rely on that order.
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), request,
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    return operation;
  }
  void navigate(const StoredAgentStamp& stamp, std::string target, std::uint64_t reserved = 0) {
    // start(1) runs as an argument, so the operation is already on the port when the navigation
    // begins. A refusal, or a failure before the page load starts, is answered inside this call,
    // without a turn of the loop.
    begin_agent_navigation(ops, start(1), AgentNavigateRequest{reserved, stamp, std::move(target), std::nullopt});
  }
  void lifecycle(std::uint8_t sub_kind, const StoredAgentStamp& stamp, bool well_formed = true) {
    run_agent_lifecycle(ops, start(2, well_formed), AgentLifecycleRequest{sub_kind, stamp});
  }
  void cancel(const StoredAgentStamp& stamp) { run_agent_cancel(ops, start(3), stamp); }
  void page(std::string url) { world.web().add(fake::Route::page(std::move(url), "<p>agent</p>")); }
  // Navigates to `url` and lets it land: the entry then holds it as its committed location.
  void land(std::string url) {
    // The route has to exist before the navigation asks for it. `url` is copied into both calls
    // because both need it.
    page(url);
    // Builds on the entry's current stamp and not on kBase, so it can follow other operations. The
    // landing leaves one answer and one notice behind; cases that count later ones clear `notices`
    // or start their count at one.
    navigate(navigation_next(entry().admitted_stamp), url);
    world.run_until_idle();
  }
  // 0xff means that nothing was answered yet; no case expects it as a code, so a comparison fails
  // instead of reading the back of an empty vector.
  std::uint8_t last_code() const { return answers.empty() ? 0xff : answers.back().outcome; }
  // Ask only while the port works: a failed port has no capacity to give, and the cases that
  // expect a failed port test has_value() instead.
  std::size_t in_flight() { return agent_port_capacity(port)->in_flight; }
};

// ---- Admission ----------------------------------------------------------------------------------------------------

TEST(AgentOperationAdmission, EachOperationAnswersTheFirstCheckThatFails) {
  using Setup = std::function<void(Rig&)>;
  using Run = std::function<void(Rig&)>;
  const Setup none = [](Rig&) {};
  // Only the entry's record is set and no native suspend is started, so no completion arrives to
  // clear it and the context stays busy for the whole case.
  const auto suspend_pending = [](Rig& r) { r.entry().pending_suspend = AgentPendingSuspend{}; };
  const auto lost = [](Rig& r) { r.entry().flags.renderer_lost = true; };
  // The gate cell keeps a loss mark of its own beside the entry's two flags. A loss that is to
  // count as delivered sets all three, as the real loss path would leave them.
  const auto lost_and_told = [](Rig& r) {
    r.entry().flags.renderer_lost = true;
    r.entry().flags.renderer_loss_delivered = true;
    (void)r.entry().native.gate_cell->mark_renderer_lost();
  };
  // Captures by value because the returned Run is called long after the parameters of this call
  // are gone.
  const auto nav = [](StoredAgentStamp s, std::uint64_t reserved = 0) {
    return Run([=](Rig& r) { r.navigate(s, "https://a.test/", reserved); });
  };
  const auto life = [](std::uint8_t sub, StoredAgentStamp s) { return Run([=](Rig& r) { r.lifecycle(sub, s); }); };
  struct Case {
    const char* name;
    Setup setup;
    Run run;
    std::uint8_t code;
  };
  // A plain row breaks one condition. A row named "before" or "after" breaks two, and the code
  // tells which check came first. For example, a suspend without its capability also brings
  // by_two, which alone gives 9; the expected 0 shows that the capability is checked before the
  // stamp. A recovery while busy also has a live renderer, which alone gives 9; the expected 1
  // puts busy first. Moving a check in the operations changes these codes.
  const std::vector<Case> cases = {
      {"navigation while a suspend is pending", suspend_pending, nav(navigation_next(kBase)), 1},
      {"navigation of an absent entry", [](Rig& r) { r.host.agents.clear(); }, nav(navigation_next(kBase)), 9},
      {"navigation with a nonzero reserved word", none, nav(navigation_next(kBase), 1), 0},
      {"navigation after renderer loss, before busy",
       [=](Rig& r) {
         // Both conditions hold. The pending suspend alone would give 1, so the expected 9 shows
         // that the loss is looked at first.
         lost(r);
         suspend_pending(r);
       },
       nav(navigation_next(kBase)), 9},
      {"navigation of an occupied identity", [](Rig& r) { r.entry().flags.identity_occupied = true; },
       nav(navigation_next(kBase)), 5},
      {"navigation of a suspended context, before the capability",
       [](Rig& r) {
         // The absent capability alone would give 0, so the expected 6 shows that the suspended
         // state is checked before it.
         r.entry().lifecycle.state = kAgentSuspended;
         r.entry().capabilities = 0;
       },
       nav(navigation_next(kBase)), 6},
      {"navigation without its capability, before the stamp", [](Rig& r) { r.entry().capabilities = 0; },
       nav(by_one(kBase)), 0},
      {"navigation whose stamp does not follow", none, nav(by_one(kBase)), 9},
      {"suspend without its capability, before the stamp", [](Rig& r) { r.entry().capabilities = 1; },
       life(kAgentLifecycleSuspend, by_two(kBase)), 0},
      {"suspend whose stamp does not follow, before busy", suspend_pending,
       life(kAgentLifecycleSuspend, by_two(kBase)), 9},
      {"suspend after renderer loss", lost, life(kAgentLifecycleSuspend, by_one(kBase)), 9},
      {"suspend while busy", suspend_pending, life(kAgentLifecycleSuspend, by_one(kBase)), 1},
      {"suspend with the cookie slot in use", [](Rig& r) { r.entry().cookie_callback = std::make_shared<int>(1); },
       life(kAgentLifecycleSuspend, by_one(kBase)), 6},
      {"suspend while the page runtime is busy", [](Rig& r) { r.native.readiness = 0; },
       life(kAgentLifecycleSuspend, by_one(kBase)), 1},
      {"resume of an active context", none, life(kAgentLifecycleResume, by_one(kBase)), 6},
      {"resume whose stamp does not follow", [](Rig& r) { r.entry().lifecycle.state = kAgentSuspended; },
       life(kAgentLifecycleResume, by_two(kBase)), 9},
      {"recovery while busy, before the loss checks", suspend_pending, life(kAgentLifecycleRecover, by_two(kBase)),
       1},
      {"recovery of a live renderer", none, life(kAgentLifecycleRecover, by_two(kBase)), 9},
      {"recovery before the loss was delivered", lost, life(kAgentLifecycleRecover, by_two(kBase)), 9},
      {"recovery without its capability, after the loss checks",
       [=](Rig& r) {
         // The loss checks pass here, and by_one is a stamp that a recovery refuses with 9. The
         // answer 0 therefore places the capability check between the two.
         lost_and_told(r);
         r.entry().capabilities = 1;
       },
       life(kAgentLifecycleRecover, by_one(kBase)), 0},
      {"recovery whose stamp follows by one only", lost_and_told, life(kAgentLifecycleRecover, by_one(kBase)), 9},
      {"recovery whose native state refuses with 1",
       [=](Rig& r) {
         // Everything up to the native state passes: the loss was delivered and the stamp is two
         // ahead. The 4 can then only come from check_native_state.
         lost_and_told(r);
         r.runtime.native_state = 1;
       },
       life(kAgentLifecycleRecover, by_two(kBase)), 4},
      {"close whose stamp is two ahead without a delivered loss", none, life(kAgentLifecycleClose, by_two(kBase)),
       9},
      {"close during a cookie transfer",
       [](Rig& r) { r.entry().cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(0); },
       life(kAgentLifecycleClose, by_one(kBase)), 1},
      {"an unsupported lifecycle kind", none, life(6, by_one(kBase)), 0},
      {"cancel of an absent entry", [](Rig& r) { r.host.agents.clear(); }, [](Rig& r) { r.cancel(by_one(kBase)); },
       9},
      {"cancel with nothing pending", none, [](Rig& r) { r.cancel(by_one(kBase)); }, 11},
      {"cancel whose stamp is two ahead without a delivered loss", none, [](Rig& r) { r.cancel(by_two(kBase)); }, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      c.setup(rig);
      c.run(rig);
      rig.world.run_until_idle();
      // A failed ASSERT returns from the lambda and not from the test, so the remaining rows still
      // run.
      ASSERT_EQ(rig.answers.size(), 1u) << "answered exactly once";
      EXPECT_EQ(rig.last_code(), c.code);
      EXPECT_EQ(rig.in_flight(), 0u);
      // A refusal is an ordinary answer to the caller. A fault reports a contradiction in the host
      // itself, so no refused row may leave one.
      if (c.code != kAgentAccepted) EXPECT_TRUE(rig.faults.empty());
    });
  }
}

TEST(AgentOperationAdmission, ARefusedSuspendStillAdvancesTheAdmittedStamp) {
  on_ui_thread([] {
    Rig rig;
    // An empty pending recovery makes the context busy without any native work. The suspend below
    // has a valid stamp {11, 21, 30, 41, 51}, so busy is the only ground for refusing it.
    rig.entry().pending_recovery = AgentPendingNavigation{};
    const StoredAgentStamp first = by_one(kBase);
    rig.lifecycle(kAgentLifecycleSuspend, first);
    EXPECT_EQ(rig.last_code(), kAgentBusy);
    EXPECT_EQ(rig.entry().admitted_stamp, first.stamp);
    // Without this the third suspend would be refused as busy too. The second is refused for its
    // stamp, which is checked before busy.
    rig.entry().pending_recovery.reset();

    // The next suspend must follow the stamp the refused one left.
    rig.lifecycle(kAgentLifecycleSuspend, by_one(kBase));
    EXPECT_EQ(rig.last_code(), kAgentStale);
    // The admitted stamp is {11, 21, 30, 41, 51} by now, so the one that follows is {12, 22, 30,
    // 42, 52}. The resume further down goes one step on, to {13, 23, 30, 43, 53}.
    rig.lifecycle(kAgentLifecycleSuspend, by_one(first.stamp));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.last_code(), kAgentAccepted);
    EXPECT_EQ(rig.entry().lifecycle.state, kAgentSuspended);
    EXPECT_EQ(rig.answers.size(), 3u);

    // Resume: the view runs again and the context is Active.
    rig.lifecycle(kAgentLifecycleResume, by_one(by_one(first.stamp).stamp));
    EXPECT_EQ(rig.last_code(), kAgentAccepted);
    EXPECT_EQ(rig.entry().lifecycle.state, kAgentActive);
    EXPECT_EQ(*(*rig.view->as_WebView_3())->get_IsSuspended(), false);
    EXPECT_TRUE(rig.faults.empty());
  });
}

// ---- Navigation ---------------------------------------------------------------------------------------------------

TEST(AgentNavigation, TheTerminalAnswersOnceWithTheCommittedTargetOrSix) {
  struct Case {
    const char* name;
    fake::Route route;
    std::chrono::milliseconds wait;
    std::uint8_t code;
    std::vector<std::string> faults;
  };
  // In the last row the page takes 45 s and the navigation gives up at 30 s, so both the timeout
  // and a late completion fall within the wait.
  const std::vector<Case> cases = {
      {"lands on its target", fake::Route::page("https://a.test/one", "<p>one</p>"), 0ms, 11, {}},
      // Without a scope the navigation leaves its target at the redirect: answered, not a contradiction.
      {"redirected elsewhere", fake::Route::redirect("https://a.test/one", "https://a.test/two"), 0ms, 6, {}},
      {"no answer within 30 s", fake::Route::page("https://a.test/one", "<p>one</p>").delayed(45s), 45s, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.world.web().add(c.route);
      rig.world.web().add(fake::Route::page("https://a.test/two", "<p>two</p>"));
      rig.navigate(navigation_next(kBase), "https://a.test/one");
      rig.world.run_until_idle();
      if (c.wait > 0ms) {
        // Running the loop until idle does not move the clock, so time has to be advanced. 29,999
        // ms stops one millisecond short of the timeout; the next step adds 45,000 - 29,999 =
        // 15,001 ms, which passes the timeout and then the late load.
        rig.world.advance(29'999ms);
        EXPECT_TRUE(rig.answers.empty()) << "nothing before 30 s";
        rig.world.advance(c.wait - 29'999ms);
        rig.world.run_until_idle();
      }
      ASSERT_EQ(rig.answers.size(), 1u) << "answered exactly once, a late completion included";
      EXPECT_EQ(rig.last_code(), c.code);
      EXPECT_EQ(rig.faults, c.faults);
      EXPECT_EQ(rig.tables.failed, !c.faults.empty());
      EXPECT_FALSE(rig.entry().pending_navigation.has_value());
      EXPECT_EQ(rig.in_flight(), 0u);
      if (c.code == kAgentAccepted) {
        EXPECT_EQ(rig.answers[0].type, kAgentNavigationResult);
        EXPECT_EQ(rig.answers[0].text, "https://a.test/one");
        // Published: one state notice with the native stamp and the committed location.
        EXPECT_EQ(rig.notices, (std::vector<AgentStateNotice>{{kIdentity, kBase, "https://a.test/one", false}}));
      }
    });
  }
}


// The view's own navigation events go through its navigation gate: redirects inside the scope are followed to the
// page they end on, the eighth or one outside ends the navigation with 6, and the page never loads what it was
// redirected to then.
TEST(AgentNavigation, RedirectsInsideTheScopeLandWhileTheEighthOrOneOutsideItAnswersSix) {
  struct Case {
    const char* name;
    int hops;
    std::string last;  // where the last hop goes
    bool scoped;
    std::uint8_t code;
  };
  // The hop count is the number of redirects and not of pages: seven are followed and the eighth
  // is refused. The address in the last row lies inside the scope but is 15 + 8,200 = 8,215 units
  // long, so only its length can end that navigation.
  const std::vector<Case> cases = {
      {"two redirects inside the scope", 2, "https://a.test/end", true, kAgentAccepted},
      {"seven redirects", 7, "https://a.test/end", true, kAgentAccepted},
      {"eight redirects", 8, "https://a.test/end", true, kAgentNativeFailure},
      {"a redirect out of the scope", 1, "https://b.test/end", true, kAgentNativeFailure},
      {"a redirect without a scope", 1, "https://a.test/end", false, kAgentNativeFailure},
      {"a redirect to an address over 8,192 units", 1, "https://a.test/" + std::string(8'200, 'x'), true,
       kAgentNativeFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      // Set before the navigation begins, so that the gate it opens judges each redirect by these
      // prefix rules.
      rig.entry().native.gate_cell =
          std::make_shared<AgentGateCell>(std::make_shared<agent_stubs::PrefixScopeRules>());
      // Builds a chain that starts at hop0. With two hops, hop0 leads to hop1 and hop1 to `last`;
      // with one, hop0 leads straight to `last`.
      for (int hop = 0; hop < c.hops; ++hop) {
        const std::string to = hop + 1 == c.hops ? c.last : "https://a.test/hop" + std::to_string(hop + 1);
        rig.world.web().add(fake::Route::redirect("https://a.test/hop" + std::to_string(hop), to));
      }
      rig.world.web().add(fake::Route::page(c.last, "<p>end</p>"));
      AgentNavigateRequest request{0, navigation_next(kBase), "https://a.test/hop0", std::nullopt};
      // Without a scope the request names no place that a redirect may go to, so even one within
      // the same origin ends the navigation.
      if (c.scoped) request.scope = NavigationScope{{"https://a.test/"}};
      begin_agent_navigation(rig.ops, rig.start(1), request);
      rig.world.run_until_idle();
      // Goes past the 30 s timeout, so a timer left over from the navigation would show up as a
      // second answer.
      rig.world.advance(31s);
      ASSERT_EQ(rig.answers.size(), 1u) << "one outcome";
      EXPECT_EQ(rig.last_code(), c.code);
      EXPECT_TRUE(rig.faults.empty());
      EXPECT_FALSE(rig.tables.failed);
      if (c.code == kAgentAccepted) {
        EXPECT_EQ(rig.answers[0].text, c.last);
        EXPECT_EQ(*rig.view->get_Source(), c.last);
      } else {
        EXPECT_NE(*rig.view->get_Source(), c.last) << "the page it was redirected to is not loaded";
      }
      // A gate cell holds one open navigation at a time, so opening another succeeds only if the
      // finished one was closed. A gate left open would make the next navigation fail with a host
      // fault.
      EXPECT_TRUE(rig.entry().native.gate_cell->open_navigation({}, std::nullopt)) << "the gate retired";
    });
  }
}

TEST(AgentNavigation, AFailureBeforeTheGateOpensAnswersSixAndLeavesNoTimer) {
  struct Case {
    const char* name;
    void (*setup)(Rig&) = nullptr;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"semantic document cannot rotate", [](Rig& r) { r.runtime.rotates = false; },
       {std::string(kAgentNavigationRotateText)}},
      {"gate still open", [](Rig& r) { (void)r.entry().native.gate_cell->open_navigation({}, std::nullopt); },
       {std::string(kAgentNavigationGateText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      c.setup(rig);
      rig.navigate(navigation_next(kBase), "https://a.test/");
      // The loop was not run since the call, so the answer must have been given inside it. A timer
      // armed before the failing step would still be counted below.
      ASSERT_EQ(rig.answers.size(), 1u);
      EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
      EXPECT_EQ(rig.faults, c.faults);
      EXPECT_EQ(rig.world.loop().pending_timers(), 0u);
    });
  }
}

TEST(AgentPublication, ANoticeTheHostQueueRefusesFailsThePort) {
  on_ui_thread([] {
    Rig rig;
    std::vector<AgentStateNotice> offered;
    // post_notice is the step that hands a notice to the host queue. Returning false plays a queue
    // that takes nothing, while `offered` shows that the notice was tried once and not again.
    rig.ops.post_notice = [&offered](const AgentStateNotice& notice, const AgentRuntimeSink&) {
      offered.push_back(notice);
      return false;
    };
    rig.land("https://a.test/one");
    // The navigation's own answer still gets through as accepted, although the port fails over the
    // refused notice.
    EXPECT_EQ(rig.last_code(), kAgentAccepted);
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_TRUE(rig.notices.empty());
    EXPECT_FALSE(agent_port_capacity(rig.port).has_value()) << "the port failed";
  });
}

TEST(AgentSuspendCallback, ASecondCompletionIsAHostFaultAndChangesNothing) {
  on_ui_thread([] {
    Rig rig;
    rig.lifecycle(kAgentLifecycleSuspend, by_one(kBase));
    // A copy, taken before the loop runs the real completion, because the record is needed again
    // afterwards. The callback cell is a shared pointer, so the copy sees the state that the first
    // completion leaves in it.
    const AgentPendingSuspend pending = *rig.entry().pending_suspend;
    rig.world.run_until_idle();
    ASSERT_EQ(rig.last_code(), kAgentAccepted);
    // Repeats the completion with the same record and the same cell. Only the spent cell tells it
    // from the first one.
    settle_agent_suspend_callback(rig.ops, kIdentity, pending.record, pending.callback_cell, true);
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentSuspendTwiceText)});
    EXPECT_TRUE(rig.tables.failed) << "the host is failed";
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.entry().lifecycle.state, kAgentSuspended);
  });
}

// A completion whose suspend record differs from the pending one in a single generation word is dropped: the
// pending suspend stays for its own completion, and nothing is answered or reported meanwhile.
TEST(AgentSuspendCallback, ACompletionDifferingInOneGenerationWordIsDropped) {
  for (int word = 0; word < 4; ++word) {
    on_ui_thread([word] {
      Rig rig;
      rig.lifecycle(kAgentLifecycleSuspend, by_one(kBase));
      ASSERT_TRUE(rig.entry().pending_suspend.has_value());
      StoredAgentStamp other = rig.entry().pending_suspend->record;
      // word / 2 picks the generation key and word % 2 its half, so word 3 is the low half of the
      // second key. Flipping the lowest bit always changes the value, whatever it was.
      ViewKey& generation = other.stamp.generation[static_cast<std::size_t>(word / 2)];
      (word % 2 == 0 ? generation.high : generation.low) ^= 1;
      // The fresh cell has not been used by any completion, so the call can only be dropped
      // because of the differing record, not as a second completion.
      settle_agent_suspend_callback(rig.ops, kIdentity, other, std::make_shared<std::atomic<std::uint8_t>>(0), true);
      EXPECT_TRUE(rig.answers.empty()) << word;
      EXPECT_TRUE(rig.faults.empty()) << word;
      EXPECT_TRUE(rig.entry().pending_suspend.has_value()) << word;
      rig.world.run_until_idle();
      EXPECT_EQ(rig.last_code(), kAgentAccepted) << "the request's own completion settles it, word " << word;
      EXPECT_EQ(rig.answers.size(), 1u) << word;
    });
  }
}

TEST(AgentNavigation, ACompletionOfAnotherIdentityOrKindIsAHostFaultAndSettlesNothing) {
  struct Case {
    const char* name;
    bool other_identity;
    std::uint8_t kind;
    std::vector<std::string> faults;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"its own navigation", false, 1, {}, 1},
      {"another context's record", true, 1, {std::string(kAgentCallbackIdentityText)}, 0},
      {"a suspend's kind", false, kAgentLifecycleSuspend, {std::string(kAgentPageLoadKindText)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      // The delay keeps the view's own completion away, so the call made by hand below is the only
      // one that this case sees.
      rig.world.web().add(fake::Route::page("https://a.test/slow", "<p>slow</p>").delayed(5s));
      rig.navigate(navigation_next(kBase), "https://a.test/slow");
      StoredAgentStamp record = rig.entry().pending_navigation->record;
      if (c.other_identity) record.stamp.identity.low = 2;
      run_agent_navigation_completed(rig.ops, kIdentity, c.kind, record, {false, 0, "https://a.test/slow"});
      EXPECT_EQ(rig.faults, c.faults);
      EXPECT_EQ(rig.tables.failed, !c.faults.empty());
      EXPECT_EQ(rig.answers.size(), c.answers);
      // A rejected completion must leave the pending navigation where it is, and an accepted one
      // must clear it. The row's count of answers tells which of the two applies.
      EXPECT_EQ(rig.entry().pending_navigation.has_value(), c.answers == 0);
    });
  }
}

TEST(AgentNavigation, ANavigateCallRefusedAtOnceSettlesItsTerminalOnceAndCancelsTheTimeout) {
  on_ui_thread([] {
    Rig rig;
    // Makes the first Navigate call itself return an error instead of failing later through an
    // event. No completion will follow, so the navigation has to undo its pending record, gate and
    // timer before it returns.
    rig.world.fail_call("Navigate", 1, wv::E_FAIL, fake::FailAt::call);
    rig.navigate(navigation_next(kBase), "https://a.test/");
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    EXPECT_TRUE(rig.answers[0].flags[0]) << "answered as a failed navigation";
    EXPECT_FALSE(rig.entry().pending_navigation.has_value());
    EXPECT_EQ(rig.world.loop().pending_timers(), 0u);
    EXPECT_TRUE(rig.entry().native.gate_cell->open_navigation({}, std::nullopt)) << "the gate retired";
    // One second past the 30 s timeout: a timer that was not cancelled would answer a second time
    // here.
    rig.world.advance(31s);
    EXPECT_EQ(rig.answers.size(), 1u);
  });
}

// ---- Self-navigation and the rejoin -------------------------------------------------------------------------------

TEST(AgentReplacement, ASameOriginSelfNavigationIsNoticedOnceAndTheNextStrictOperationMustRejoinIt) {
  struct Case {
    const char* name;
    std::function<StoredAgentStamp(const AgentLifecycleStamp& kept)> next;
    std::uint8_t code;
    std::vector<std::string> faults;
    bool navigation = false;  // the next operation is a navigation (c1 and c5 then stay) instead of a suspend
  };
  // c1 to c5 are counters[0] to counters[4]. The self-navigation uses up one step of c2 and c4
  // that no operation asked for, so the next operation adds its own step to that. From {10, 21,
  // 30, 41, 50} a navigation must bring {10, 23, 30, 43, 50} and a suspend {11, 23, 30, 43, 51};
  // any other stamp in these rows contradicts the rejoin and ends with 6 and a fault.
  const auto two_ahead = [](const AgentLifecycleStamp& k, std::uint64_t side) {
    return stored(
        stamp_with({k.counters[0] + side, k.counters[1] + 2, 30, k.counters[3] + 2, k.counters[4] + side}));
  };
  const std::vector<Case> cases = {
      {"navigation: c2 and c4 two ahead, c1 and c5 equal", [=](const AgentLifecycleStamp& k) { return two_ahead(k, 0); },
       11, {}, true},
      {"navigation: c1 and c5 one ahead", [=](const AgentLifecycleStamp& k) { return two_ahead(k, 1); }, 6,
       {std::string(kAgentRejoinContradictedText)}, true},
      {"c2 and c4 two ahead, c1 and c5 one ahead",
       [](const AgentLifecycleStamp& k) {
         return stored(stamp_with({k.counters[0] + 1, k.counters[1] + 2, 30, k.counters[3] + 2, k.counters[4] + 1}));
       },
       11, {}},
      {"all one ahead", [](const AgentLifecycleStamp& k) { return by_one(k); }, 6,
       {std::string(kAgentRejoinContradictedText)}},
      {"c5 two ahead",
       [](const AgentLifecycleStamp& k) {
         return stored(stamp_with({k.counters[0] + 1, k.counters[1] + 2, 30, k.counters[3] + 2, k.counters[4] + 2}));
       },
       6, {std::string(kAgentRejoinContradictedText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.land("https://a.test/one");
      ASSERT_EQ(rig.last_code(), kAgentAccepted);
      rig.notices.clear();
      // Copied and not referenced, because the expected notice and the next stamp are both built
      // from the value held before the self-navigation.
      const AgentLifecycleStamp kept = rig.entry().admitted_stamp;

      rig.page("https://a.test/two");
      // Goes straight to the view and past begin_agent_navigation, so no pending navigation claims
      // the completion and it counts as the page's own move.
      ASSERT_EQ(rig.view->Navigate("https://a.test/two"), wv::S_OK);  // the page moves on by itself
      rig.world.run_until_idle();
      // The last field is true for a replacement; the notices of a requested landing and of a
      // recovery have false there.
      EXPECT_EQ(rig.notices, (std::vector<AgentStateNotice>{{kIdentity, kept, "https://a.test/two", true}}));
      EXPECT_TRUE(rig.entry().flags.replacement_pending);

      if (c.navigation) {
        rig.page("https://a.test/three");
        rig.navigate(c.next(kept), "https://a.test/three");
      } else {
        rig.lifecycle(kAgentLifecycleSuspend, c.next(kept));
      }
      rig.world.run_until_idle();
      EXPECT_EQ(rig.answers.size(), 2u);
      EXPECT_EQ(rig.last_code(), c.code);
      EXPECT_EQ(rig.faults, c.faults);
      // Only an accepted rejoin clears the flag. After a contradicted one the replacement stays
      // open.
      EXPECT_EQ(rig.entry().flags.replacement_pending, c.code != kAgentAccepted);
    });
  }
}

TEST(AgentReplacement, ACrossOriginSelfNavigationEscapesItsTarget) {
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    rig.notices.clear();
    rig.page("https://b.test/");
    ASSERT_EQ(rig.view->Navigate("https://b.test/"), wv::S_OK);
    rig.world.run_until_idle();
    EXPECT_TRUE(rig.notices.empty());
    // Leaving the origin is no replacement: the runtime gets no notice, and the host is failed
    // instead of waiting for a rejoin.
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentLocationEscapedText)});
    EXPECT_TRUE(rig.tables.failed);
    EXPECT_FALSE(rig.entry().flags.replacement_pending);
  });
}

// ---- Renderer loss ------------------------------------------------------------------------------------------------

TEST(AgentRendererLoss, ANavigationAndACookieTransferPendingAreAnsweredAndTheStateIsNotRetired) {
  on_ui_thread([] {
    Rig rig;
    rig.world.web().add(fake::Route::page("https://a.test/slow", "<p>slow</p>").delayed(5s));
    rig.navigate(navigation_next(kBase), "https://a.test/slow");
    // Set after the navigation was admitted, so it has no part in that admission.
    rig.entry().cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Holds on to the shared cell, because the loss may take it out of the entry and its final
    // value is checked below.
    const AgentStateCell transfer = rig.entry().cookie_transfer;
    rig.host.admitted_cookie_requests.insert(kIdentity);
    rig.world.crash_renderer(*rig.view);
    rig.world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    // A renderer loss in the middle of a navigation is reported as a host fault, unlike a browser
    // exit in the same situation, which leaves `faults` empty.
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentLossNavigationText)});
    EXPECT_TRUE(rig.tables.failed);
    EXPECT_EQ(transfer->load(), kAgentCellCancelled);
    EXPECT_FALSE(rig.host.admitted_cookie_requests.contains(kIdentity));
    EXPECT_TRUE(rig.entry().flags.renderer_lost);
    // 40 s covers both the page load at 5 s and the navigation's timeout at 30 s.
    rig.world.advance(40s);
    EXPECT_EQ(rig.answers.size(), 1u) << "neither the late load nor the timeout answers again";
  });
}

TEST(AgentRendererLoss, ADeliveredLossIsRecoveredToTheRecordedLocation) {
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    rig.notices.clear();
    rig.world.crash_renderer(*rig.view);
    rig.world.run_until_idle();
    // The runtime hears of the loss once, with the native stamp.
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].words, agent_stamp_words(StoredAgentStamp{kBase, 77, 0}));
    EXPECT_TRUE(rig.entry().flags.renderer_loss_delivered);

    // Two steps on from the admitted stamp; a recovery that follows by one only is refused as
    // stale even after a delivered loss. The request names no address, so the target comes from
    // the location that the entry recorded at the landing.
    const StoredAgentStamp recovery = by_two(rig.entry().admitted_stamp);
    rig.lifecycle(kAgentLifecycleRecover, recovery);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.last_code(), kAgentAccepted);
    EXPECT_FALSE(rig.entry().flags.renderer_lost);
    EXPECT_EQ(*rig.view->get_Source(), "https://a.test/one");
    EXPECT_EQ(rig.notices, (std::vector<AgentStateNotice>{{kIdentity, kBase, "https://a.test/one", false}}));
    EXPECT_TRUE(rig.faults.empty());
  });
}

// The recovery's navigation gate stops the redirect before the page lands elsewhere: the recovery ends with 6, as a
// navigation that left its target, not as a contradiction.
TEST(AgentRendererLoss, ARecoveryRedirectedElsewhereEndsWithSixAndLeavesTheLossInPlace) {
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    rig.world.crash_renderer(*rig.view);
    rig.world.run_until_idle();
    // The address served a page for the landing and now redirects. The change has to come before
    // the recovery, which loads the recorded address again.
    rig.world.web().add(fake::Route::redirect("https://a.test/one", "https://a.test/moved"));
    rig.page("https://a.test/moved");
    rig.lifecycle(kAgentLifecycleRecover, by_two(rig.entry().admitted_stamp));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    EXPECT_TRUE(rig.faults.empty());
    EXPECT_FALSE(rig.tables.failed);
    EXPECT_NE(*rig.view->get_Source(), "https://a.test/moved");
    // The loss flag goes only with a recovery that lands, so after this one the context still
    // counts as lost and is not busy any more.
    EXPECT_TRUE(rig.entry().flags.renderer_lost);
    EXPECT_FALSE(rig.entry().pending_recovery.has_value());
  });
}

TEST(AgentRendererLoss, ALossDuringAReplacementWaitsForTheRejoinAndRecoveryBeforeThatIsStale) {
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    rig.page("https://a.test/two");
    ASSERT_EQ(rig.view->Navigate("https://a.test/two"), wv::S_OK);
    rig.world.run_until_idle();
    ASSERT_TRUE(rig.entry().flags.replacement_pending);
    const AgentLifecycleStamp kept = rig.entry().admitted_stamp;
    rig.world.crash_renderer(*rig.view);
    rig.world.run_until_idle();
    EXPECT_TRUE(rig.failures.empty());
    // The runtime still holds stamps from before the replacement, so the report waits and only the
    // deferred flag records the loss. A recovery needs a delivered loss and is therefore stale
    // until the rejoin.
    EXPECT_TRUE(rig.entry().flags.renderer_loss_deferred);

    rig.lifecycle(kAgentLifecycleRecover, by_two(kept));
    EXPECT_EQ(rig.last_code(), kAgentStale);

    // A strict operation rejoins and tells the runtime of the loss.
    rig.cancel(stored(stamp_with({kept.counters[0] + 1, kept.counters[1] + 2, 30, kept.counters[3] + 2,
                                  kept.counters[4] + 1})));
    // The cancel itself answers stale, yet its stamp is taken as the rejoin: the deferred failure
    // goes out once and no contradiction is reported.
    EXPECT_EQ(rig.last_code(), kAgentStale);
    EXPECT_EQ(rig.failures.size(), 1u);
    EXPECT_TRUE(rig.entry().flags.renderer_loss_delivered);
    EXPECT_TRUE(rig.faults.empty());
  });
}

// ---- Browser exit -------------------------------------------------------------------------------------------------

// However the view stood when its browser ended, what it had pending ends with 6 once, and the runtime hears of the
// loss once in all: a loss it was told of already, or a recovery it is waiting for, is not told again.
TEST(AgentBrowserExit, WhatWasPendingEndsWithSixAndTheRuntimeHearsOfTheLossOnce) {
  struct Case {
    const char* name;
    void (*before)(Rig&) = nullptr;
  };
  const Case cases[] = {
      {"idle", [](Rig&) {}},
      {"navigating",
       [](Rig& r) {
         r.world.web().add(fake::Route::page("https://a.test/slow", "<p>slow</p>").delayed(5s));
         r.navigate(navigation_next(r.entry().admitted_stamp), "https://a.test/slow");
       }},
      {"renderer lost and told",
       [](Rig& r) {
         r.world.crash_renderer(*r.view);
         r.world.run_until_idle();
       }},
      {"recovering",
       [](Rig& r) {
         r.world.crash_renderer(*r.view);
         r.world.run_until_idle();
         r.world.web().add(fake::Route::page("https://a.test/one", "<p>again</p>").delayed(5s));
         r.lifecycle(kAgentLifecycleRecover, by_two(r.entry().admitted_stamp));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      Rig rig;
      rig.land("https://a.test/one");
      c.before(rig);
      // The landing's answer alone. It confirms that the row's own operation, if it started one,
      // is still waiting when the browser ends.
      ASSERT_EQ(rig.answers.size(), 1u);
      // Read before the exit, because the exit clears both records. A pending navigation or
      // recovery adds one answer to the landing's, so the total is 2; otherwise it stays 1.
      const bool pending = rig.entry().pending_navigation || rig.entry().pending_recovery;
      const std::size_t answered = pending ? 2 : 1;
      rig.world.exit_browser(*rig.environment, wv::BrowserProcessExitKind::FAILED);
      rig.world.run_until_idle();
      ASSERT_EQ(rig.answers.size(), answered);
      EXPECT_EQ(rig.last_code(), pending ? kAgentNativeFailure : kAgentAccepted);
      // Counted over the whole case. In the rows with a crash, the one report was already made
      // before the browser ended.
      ASSERT_EQ(rig.failures.size(), 1u);
      EXPECT_EQ(rig.failures[0].words, agent_stamp_words(StoredAgentStamp{kBase, 77, 0}));
      EXPECT_TRUE(rig.entry().flags.renderer_lost);
      EXPECT_TRUE(rig.entry().flags.browser_exited);
      EXPECT_TRUE(rig.entry().native.gate_cell->snapshot().value().renderer_lost);
      EXPECT_FALSE(rig.entry().pending_navigation || rig.entry().pending_recovery);
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(rig.faults.empty()) << rig.faults.front();
      // A second word of the same end, or a late renderer loss, changes nothing.
      handle_agent_browser_exit(rig.ops, kIdentity, kBase);
      handle_agent_renderer_loss(rig.ops, kIdentity, kBase);
      EXPECT_EQ(rig.failures.size(), 1u);
      rig.world.advance(40s);
      EXPECT_EQ(rig.answers.size(), answered) << "no timeout answers again";
    });
  }
}

// The view went with its browser: a semantic request out on its page is answered, none is admitted again, a
// navigation is stale, a recovery fails at once without going anywhere, and the context can still be closed.
TEST(AgentBrowserExit, TheContextIsFailedForGoodAndOnlyItsCloseSucceeds) {
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    // The channel belongs to the entry, so this reference must not be used after the close at the
    // end of the case erases it.
    AgentCdpChannel& channel = *rig.entry().native.action_channel;
    // The channel has to be activated and then signalled ready before it takes an action.
    // begin_semantic_action returns nothing when it admits the request and a code when it refuses.
    ASSERT_TRUE(activate_agent_cdp_channel(channel).has_value());
    signal_agent_cdp_channel_ready(channel);
    std::vector<std::uint8_t> semantic;
    ASSERT_FALSE(begin_semantic_action(channel, SemanticActionRequest{1, SemanticVariant::Invocation},
                                       [&](std::uint8_t code) { semantic.push_back(code); }));
    rig.world.exit_browser(*rig.environment, wv::BrowserProcessExitKind::FAILED);
    rig.world.run_until_idle();
    EXPECT_EQ(semantic, std::vector<std::uint8_t>{kActionFailed});
    // The refusal comes back as the return value, so the request needs no callback.
    EXPECT_EQ(begin_semantic_action(channel, SemanticActionRequest{2, SemanticVariant::Invocation}, {}), kActionFailed);

    rig.navigate(navigation_next(rig.entry().admitted_stamp), "https://a.test/one");
    EXPECT_EQ(rig.last_code(), kAgentStale);
    // Counted just before the recovery and compared without running the loop, which proves that
    // the recovery ends inside the call and does not wait for its 30 s timeout.
    const std::size_t before = rig.answers.size();
    rig.lifecycle(kAgentLifecycleRecover, by_two(rig.entry().admitted_stamp));
    ASSERT_EQ(rig.answers.size(), before + 1) << "the recovery is answered at once";
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    EXPECT_FALSE(rig.entry().pending_recovery.has_value());
    EXPECT_EQ(channel.cell.try_borrow()->phase, kActionChannelFailed) << "no new document was begun";

    // A close needs nothing from the view, so it follows the admitted stamp by one as usual and
    // still succeeds.
    rig.lifecycle(kAgentLifecycleClose, by_one(rig.entry().admitted_stamp));
    EXPECT_EQ(rig.last_code(), kAgentAccepted);
    EXPECT_FALSE(rig.host.agents.contains(kIdentity));
    EXPECT_TRUE(rig.faults.empty()) << rig.faults.front();
  });
}

// ---- Cancel, close and timeouts -----------------------------------------------------------------------------------

TEST(AgentCancellation, APendingOperationEndsWithSevenAndItsLateAnswerIsDropped) {
  struct Case {
    const char* name;
    void (*start)(Rig&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"navigation",
       [](Rig& r) {
         r.world.web().add(fake::Route::page("https://a.test/slow", "<p>slow</p>").delayed(5s));
         r.navigate(navigation_next(kBase), "https://a.test/slow");
       }},
      {"suspend", [](Rig& r) { r.lifecycle(kAgentLifecycleSuspend, by_one(kBase)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      c.start(rig);  // its native completion is still queued on the loop
      ASSERT_TRUE(rig.answers.empty());
      // The pending operation has already moved the admitted stamp on, so the cancel builds on the
      // entry's stamp and not on kBase.
      rig.cancel(by_one(rig.entry().admitted_stamp));
      ASSERT_EQ(rig.answers.size(), 2u);
      // The order matters: the cancelled operation is answered first, with 7, and the cancel's own
      // result comes after it.
      EXPECT_EQ(rig.answers[0].outcome, kAgentEndedCleanly);
      EXPECT_EQ(rig.answers[1].type, kAgentCancelResult);
      EXPECT_EQ(rig.answers[1].outcome, kAgentAccepted);
      // Long enough for each late event to arrive: the load at 5 s, the suspend timeout at 10 s
      // and the navigation timeout at 30 s.
      rig.world.advance(40s);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.answers.size(), 2u);
      EXPECT_EQ(rig.in_flight(), 0u);
      EXPECT_TRUE(rig.faults.empty());
      // Cancelling does not take back the native suspend that is already under way. When it
      // completes after the cancel, the view has to be resumed, or the context would be active on
      // a suspended view.
      EXPECT_EQ(rig.entry().lifecycle.state, kAgentActive) << "a late suspend completion puts the view back";
      EXPECT_EQ(*(*rig.view->as_WebView_3())->get_IsSuspended(), false);
    });
  }
}

TEST(AgentTimeouts, ASuspendWithoutAnAnswerEndsAtTenSecondsAndARecoveryAtThirty) {
  on_ui_thread([] {
    Rig rig;
    // The first TrySuspend never reports back, so only the timer can end the operation: 9,999 ms
    // are too early and 1 ms more makes the 10 s.
    rig.world.drop_completion("TrySuspend", 1);
    rig.lifecycle(kAgentLifecycleSuspend, by_one(kBase));
    rig.world.advance(9'999ms);
    EXPECT_TRUE(rig.answers.empty());
    rig.world.advance(1ms);
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    EXPECT_EQ(rig.entry().lifecycle.state, kAgentActive);
    EXPECT_FALSE(rig.entry().pending_suspend.has_value());
  });
  on_ui_thread([] {
    Rig rig;
    rig.land("https://a.test/one");
    rig.world.crash_renderer(*rig.view);
    rig.world.run_until_idle();
    rig.world.web().add(fake::Route::page("https://a.test/one", "<p>one</p>").delayed(45s));
    rig.lifecycle(kAgentLifecycleRecover, by_two(rig.entry().admitted_stamp));
    rig.world.advance(29'999ms);
    // The single answer is the landing's; the recovery adds the second one at 29,999 + 1 = 30,000
    // ms.
    EXPECT_EQ(rig.answers.size(), 1u);
    rig.world.advance(1ms);
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.last_code(), kAgentNativeFailure);
    EXPECT_TRUE(rig.entry().flags.renderer_lost) << "a failed recovery leaves the loss in place";
    // Brings the time since the recovery began to 50 s, past the page load at 45 s, which must not
    // answer again or bring the context back.
    rig.world.advance(20s);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), 2u);
  });
}

TEST(AgentClose, ClosingRetiresTheEntryAndAnswersItsPendingNavigationOnce) {
  on_ui_thread([] {
    Rig rig;
    rig.world.web().add(fake::Route::page("https://a.test/slow", "<p>slow</p>").delayed(5s));
    rig.navigate(navigation_next(kBase), "https://a.test/slow");
    rig.lifecycle(kAgentLifecycleClose, by_one(rig.entry().admitted_stamp));
    // Both answers arrive without a turn of the loop: first the navigation with 7, then the close.
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.answers[0].outcome, kAgentEndedCleanly);
    EXPECT_EQ(rig.answers[1].type, kAgentLifecycleResult);
    EXPECT_EQ(rig.answers[1].outcome, kAgentAccepted);
    EXPECT_FALSE(rig.host.agents.contains(kIdentity));
    rig.world.advance(40s);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.in_flight(), 0u);
  });
  // A close whose tail cannot carry a result reports its contract and is closed with 6 (its port failing).
  on_ui_thread([] {
    Rig rig;
    // `false` makes start() write a state byte of 1. The entry goes all the same, so a result that
    // cannot be delivered does not keep a context open.
    rig.lifecycle(kAgentLifecycleClose, by_one(kBase), false);
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCloseContractText)});
    EXPECT_FALSE(rig.host.agents.contains(kIdentity));
  });
}

// ---- Cookie refusal -----------------------------------------------------------------------------------------------

TEST(AgentCookieRefusal, OnlyAnAdmittedCookieRequestTakesAKindSixRefusal) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    bool settles;
    std::uint8_t code;
    std::optional<std::uint8_t> type;  // of the answer, when one is delivered
    std::uint8_t outcome;
    std::vector<std::string> faults;
  };
  // Code 8 reaches the caller as outcome 6, while 7, the code of a request ended by close, stays
  // 7. The third row is still answered but also reports a fault, since its operation is of kind 2
  // and not a cookie request.
  const std::vector<Case> cases = {
      {"a cookie request", 1, true, 8, kAgentCookieRefusalResult, 6, {}},
      {"a cookie request ended by close", 1, true, 7, kAgentCookieRefusalResult, 7, {}},
      {"another kind of operation", 2, true, 8, 7, 6, {std::string(kAgentCookieRefusalRequestText)}},
      {"a refusal that cannot be built", 1, false, 8, std::nullopt, 0,
       {std::string(kAgentCookieRefusalContractText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      AgentOperationRequest request;
      request.kind = c.kind;
      request.key = 42;
      // Left empty, the request has no way to build its terminal text, which is what makes a
      // refusal impossible to deliver.
      if (c.settles) request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
      SharedAgentOperation operation;
      ASSERT_EQ(admit_and_start_agent_operation(rig.context, make_agent_port_handle(rig.port), request,
                                                [&rig](AgentTerminalEvent e) { rig.answers.push_back(std::move(e)); },
                                                &operation),
                kAgentSettled);
      refuse_agent_cookie_request(rig.ops, *operation, c.code);
      EXPECT_EQ(rig.faults, c.faults);
      // An answer is expected exactly when the row names a type. The row without one must end with
      // a failed port, so in_flight() is asked only in the other branch.
      ASSERT_EQ(rig.answers.size(), c.type ? 1u : 0u);
      if (c.type) {
        EXPECT_EQ(rig.answers[0].type, *c.type);
        EXPECT_EQ(rig.answers[0].outcome, c.outcome);
        EXPECT_EQ(rig.in_flight(), 0u);
      } else {
        EXPECT_FALSE(agent_port_capacity(rig.port).has_value()) << "an unanswerable request fails its port";
      }
    });
  }
}

}  // namespace agent_operations_test
