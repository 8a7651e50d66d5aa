#include "nomvel/engine/agent_navigation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_stubs.hpp"
#include "nomvel/engine/agent_operations.hpp"

namespace agent_navigation_gate_test {

using namespace nomvel::engine;
using Type = AgentGateEventType;
using Change = AgentGateChange;


const std::string kTarget = "https://shop.test/start";
const AgentGateTarget kExact{kTarget, std::nullopt};
const AgentGateTarget kScoped{kTarget, NavigationScope{{"https://shop.test/"}}};

AgentStampWords descriptor(std::uint64_t first, std::uint8_t tag = 0) {
  AgentStampWords words{};
  words[0] = first;
  words.back() = tag;
  return words;
}

AgentDeliveredFlag flag(std::uint8_t value = 0) { return std::make_shared<std::atomic<std::uint8_t>>(value); }

struct Gate {
  AgentNavigationGate gate{std::make_shared<agent_stubs::PrefixScopeRules>()};
  AgentDeliveredFlag delivered = flag();

  bool start(std::optional<AgentGateTarget> target, bool recovery = false, std::uint64_t who = 1) {
    delivered = flag();
    return start_gated_navigation(gate, descriptor(who), std::move(target), delivered, recovery);
  }
  AgentGateFeed feed(Type type, std::string url, std::uint64_t id = 7) {
    return feed_navigation_event(gate, AgentGateEvent{type, std::move(url), id});
  }
  AgentNavigationGateState state() {
    return gate.lock().recover([](AgentNavigationGateState& s, bool) { return s; });
  }
  void poison() {
    try {
      (void)gate.lock().with([](AgentNavigationGateState&) -> bool { throw 1; });
    } catch (int) {
    }
  }
};

TEST(AgentNavigationGateStart, IsRefusedUnlessTheGateIsOpenIdleInItsModeAndTheOperationLive) {
  struct Case {
    const char* name;
    std::function<void(Gate&)> before;
    bool recovery;
    bool started;
  };
  const std::vector<Case> cases = {
      {"open, idle gate", [](Gate&) {}, false, true},
      {"cancelled operation", [](Gate& g) { g.delivered->store(1); }, false, false},
      {"closed gate", [](Gate& g) { close_navigation_gate(g.gate); }, false, false},
      {"busy gate", [](Gate& g) { ASSERT_TRUE(g.start(kExact)); }, false, false},
      {"recovery flag off the gate's mode", [](Gate&) {}, true, false},
      {"recovery start in recovery mode", [](Gate& g) { ASSERT_EQ(enter_recovery_mode(g.gate), 0); }, true, true},
      {"ordinary start in recovery mode", [](Gate& g) { ASSERT_EQ(enter_recovery_mode(g.gate), 0); }, false, false},
      {"recovery wanted",
       [](Gate& g) { g.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.recovery_wanted = true; }); },
       false, false},
      {"recovery retried",
       [](Gate& g) { g.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.recovery_retried = true; }); },
       false, false},
      {"poisoned lock", [](Gate& g) { g.poison(); }, false, false},
  };
  for (const auto& c : cases) {
    Gate g;
    c.before(g);
    const AgentDeliveredFlag mine = g.delivered->load() == 0 ? flag() : g.delivered;
    EXPECT_EQ(start_gated_navigation(g.gate, descriptor(9), kExact, mine, c.recovery), c.started) << c.name;
  }
}

TEST(AgentNavigationGateStart, ClearsWhatTheLastNavigationLeftAndOwnershipFollowsTheDescriptor) {
  Gate g;
  ASSERT_TRUE(allow_blank_navigation(g.gate));
  g.gate.lock().recover([](AgentNavigationGateState& s, bool) {
    s.recoverable = true;
    s.redirects = 3;
    s.scope_admitted = true;
    s.pending_starting_id = 4;
    s.committed_url = "https://old.test/";
  });
  ASSERT_TRUE(g.start(kScoped, false, 5));
  const auto s = g.state();
  EXPECT_FALSE(s.blank_allowance || s.blank_waiting || s.recovery_mode || s.recoverable || s.scope_admitted);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.redirects, 0u);
  EXPECT_FALSE(s.pending_starting_id || s.committed_url);
  EXPECT_EQ(s.secondary_result, kAgentGateNoSecondary);
  EXPECT_EQ(s.target, std::optional(kScoped));
  EXPECT_EQ(s.delivered, g.delivered);

  EXPECT_TRUE(gate_owns(g.gate, descriptor(5), false));
  EXPECT_FALSE(gate_owns(g.gate, descriptor(5), true)) << "the flag must equal the gate's mode";
  EXPECT_FALSE(gate_owns(g.gate, descriptor(6), false));
  EXPECT_FALSE(gate_owns(g.gate, descriptor(0, kAgentGateAnyTag), false)) << "a busy gate of a named operation";
  ASSERT_TRUE(take_gate_outcome(g.gate, descriptor(5)));
  EXPECT_TRUE(gate_owns(g.gate, descriptor(0, kAgentGateAnyTag), false)) << "an idle gate";
  EXPECT_FALSE(gate_owns(g.gate, descriptor(5), false));
  ASSERT_TRUE(start_gated_navigation(g.gate, descriptor(0, kAgentGateAnyTag), kExact, flag(), false));
  EXPECT_TRUE(gate_owns(g.gate, descriptor(1, kAgentGateAnyTag), false)) << "a busy gate of tag 3";
}

// Each case starts a navigation to `kTarget`, feeds its events in order and expects the last feed's change and code.
TEST(AgentNavigationGateEvents, DeliverOneOutcomePerGatedNavigation) {
  struct Step {
    Type type;
    std::string url;
    std::uint64_t id = 7;
  };
  struct Case {
    const char* name;
    AgentGateTarget target;
    std::vector<Step> steps;
    Change change;
    std::optional<std::uint8_t> code;
    std::optional<std::string> committed;
  };
  const auto redirects = [](int n) {
    std::vector<Step> steps{{Type::Starting, kTarget}};
    for (int i = 0; i < n; ++i) steps.push_back({Type::Redirect, "https://shop.test/r" + std::to_string(i)});
    return steps;
  };
  auto seven = redirects(7);
  seven.push_back({Type::Completed, "https://shop.test/r6"});
  const std::vector<Case> cases = {
      {"a start of another page leaves the gate waiting", kExact,
       {{Type::Starting, "https://other.test/"}, {Type::Completed, kTarget}}, Change::NoChange, {}, {}},
      {"the target completes", kExact, {{Type::Starting, kTarget}, {Type::Completed, kTarget}}, Change::Outcome, 0,
       kTarget},
      {"a completion of another navigation id", kExact,
       {{Type::Starting, kTarget}, {Type::Completed, kTarget, 8}}, Change::NoChange, {}, {}},
      {"a completion elsewhere without redirects", kScoped,
       {{Type::Starting, kTarget}, {Type::Completed, "https://shop.test/other"}}, Change::Outcome, 6, {}},
      {"a redirect inside the scope, completed there", kScoped,
       {{Type::Starting, kTarget}, {Type::Redirect, "https://shop.test/a"}, {Type::Completed, "https://shop.test/a"}},
       Change::Outcome, 0, "https://shop.test/a"},
      {"a redirect out of an exact target", kExact,
       {{Type::Starting, kTarget}, {Type::Redirect, "https://shop.test/a"}}, Change::Delivered, 6, {}},
      {"a redirect out of the scope", kScoped, {{Type::Starting, kTarget}, {Type::Redirect, "https://evil.test/"}},
       Change::Delivered, 6, {}},
      {"seven redirects are let through", kScoped, seven, Change::Outcome, 0, "https://shop.test/r6"},
      {"the eighth redirect leaves the target", kScoped, redirects(8), Change::Delivered, 6, {}},
      {"an error completion", kExact, {{Type::Starting, kTarget}, {Type::Failed, kTarget}}, Change::Outcome, 6, {}},
      {"a cancelled navigation", kExact, {{Type::Starting, kTarget}, {Type::Cancelled, kTarget}}, Change::Outcome, 6,
       {}},
      {"a second completion", kExact,
       {{Type::Starting, kTarget}, {Type::Completed, kTarget}, {Type::Completed, kTarget}}, Change::NoChange, {}, {}},
      {"content before the completion", kExact, {{Type::Starting, kTarget}, {Type::Content, kTarget}},
       Change::Ignored, {}, {}},
      {"content at another URL than the committed one", kExact,
       {{Type::Starting, kTarget}, {Type::Completed, kTarget}, {Type::Content, "https://shop.test/x"}},
       Change::Ignored, {}, {}},
      {"content once", kExact,
       {{Type::Starting, kTarget}, {Type::Completed, kTarget}, {Type::Content, kTarget}, {Type::Content, kTarget}},
       Change::Ignored, {}, {}},
  };
  for (const auto& c : cases) {
    Gate g;
    ASSERT_TRUE(g.start(c.target)) << c.name;
    AgentGateFeed last;
    for (const auto& step : c.steps) last = g.feed(step.type, step.url, step.id);
    EXPECT_EQ(last.change, c.change) << c.name;
    if (c.code) {
      ASSERT_TRUE(last.outcome) << c.name;
      EXPECT_EQ(last.outcome->code, *c.code) << c.name;
      EXPECT_EQ(last.outcome->committed_url, c.committed) << c.name;
      EXPECT_EQ(last.outcome->descriptor, descriptor(1)) << c.name;
      EXPECT_EQ(g.delivered->load(), 1) << c.name;
    }
  }
}

TEST(AgentNavigationGateEvents, ContentAfterAnAcceptedCompletionMakesTheGateRecoverableAndMayStartARecovery) {
  Gate g;
  ASSERT_TRUE(g.start(kExact));
  g.feed(Type::Starting, kTarget);
  const auto completion = g.feed(Type::Completed, kTarget);
  ASSERT_TRUE(completion.outcome);
  EXPECT_TRUE(completion.outcome->admitted);
  EXPECT_EQ(note_location_change(g.gate), 0) << "not yet recoverable, and no scope admitted the page";
  g.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.recovery_wanted = true; });
  const auto content = g.feed(Type::Content, kTarget);
  EXPECT_EQ(content.change, Change::NoChange);
  EXPECT_TRUE(content.recovery_started) << "a wanted recovery starts with the content";
  EXPECT_TRUE(g.state().recoverable);

  EXPECT_EQ(next_recovery_step(g.gate, true), 0) << "the first retry";
  EXPECT_EQ(next_recovery_step(g.gate, true), 1) << "the second gives up";
  EXPECT_EQ(next_recovery_step(g.gate, false), 0);
  EXPECT_EQ(next_recovery_step(g.gate, false), 3) << "nothing runs any more";
  EXPECT_EQ(note_location_change(g.gate), 0) << "retried: the move is only wanted";
  EXPECT_TRUE(g.state().recovery_wanted);
  EXPECT_EQ(try_start_recovery(g.gate), 0) << "a retried gate starts no recovery";

  g.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.recovery_retried = false; });
  EXPECT_EQ(try_start_recovery(g.gate), 1);
  EXPECT_EQ(try_start_recovery(g.gate), 0) << "one runs already";
}

TEST(AgentNavigationGateEvents, ALocationChangeOfARecoverableGateStartsARecoveryOnce) {
  Gate g;
  g.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.recoverable = true; });
  EXPECT_EQ(note_location_change(g.gate), 1);
  EXPECT_EQ(note_location_change(g.gate), 0) << "one runs: the next is wanted";
  EXPECT_TRUE(g.state().recovery_wanted);

  Gate scoped;
  ASSERT_TRUE(scoped.start(kScoped));
  scoped.gate.lock().recover([](AgentNavigationGateState& s, bool) { s.scope_admitted = true; });
  EXPECT_EQ(note_location_change(scoped.gate), 0);
  EXPECT_TRUE(scoped.state().recovery_wanted) << "the gated navigation was admitted by scope and is still open";
}

TEST(AgentNavigationGateEvents, ASecondaryNavigationIsMarkedDeliveredOnceByItsContent) {
  Gate g;
  ASSERT_TRUE(enter_recovery_mode(g.gate) == 0);
  ASSERT_TRUE(g.start(kExact, true));
  g.feed(Type::Starting, kTarget, 11);
  g.feed(Type::Completed, kTarget, 11);
  ASSERT_TRUE(take_gate_outcome(g.gate, descriptor(1), true));
  const auto s = g.state();
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(s.secondary_id, std::optional<std::uint64_t>(11));
  EXPECT_TRUE(s.secondary_delivered) << "its outcome went out already";

  g.gate.lock().recover([](AgentNavigationGateState& st, bool) { st.secondary_delivered = false; });
  EXPECT_EQ(g.feed(Type::Content, kTarget, 11).secondary_result, std::optional<std::uint8_t>(1));
  EXPECT_FALSE(g.feed(Type::Content, kTarget, 11).secondary_result) << "once";

  ASSERT_TRUE(g.start(kExact, false, 2));
  g.feed(Type::Starting, kTarget, 12);
  ASSERT_TRUE(take_gate_outcome(g.gate, descriptor(2), false));
  EXPECT_TRUE(g.state().recovery_mode) << "a failed recovery leaves the gate in recovery mode";
  EXPECT_EQ(g.state().secondary_result, kAgentGateNoSecondary);
  EXPECT_FALSE(take_gate_outcome(g.gate, descriptor(3))) << "only its owner takes the outcome";
}

TEST(AgentNavigationGateEvents, TheBlankAllowanceLetsOneBlankStartPassAndDeliversItsOwnOutcome) {
  Gate g;
  EXPECT_FALSE(admit_navigation_start(g.gate, kAgentBlankUrl)) << "no allowance";
  ASSERT_TRUE(allow_blank_navigation(g.gate));
  EXPECT_FALSE(admit_navigation_start(g.gate, kTarget));
  EXPECT_TRUE(admit_navigation_start(g.gate, kAgentBlankUrl));
  EXPECT_FALSE(admit_navigation_start(g.gate, kAgentBlankUrl)) << "the allowance is used up";
  EXPECT_EQ(g.feed(Type::Starting, std::string(kAgentBlankUrl), 21).change, Change::NoChange);
  EXPECT_EQ(g.feed(Type::Completed, kTarget, 21).change, Change::Ignored) << "another page for that id";
  EXPECT_EQ(g.feed(Type::Completed, std::string(kAgentBlankUrl), 22).change, Change::NoChange) << "another id";
  const auto blank = g.feed(Type::Completed, std::string(kAgentBlankUrl), 21);
  EXPECT_EQ(blank.change, Change::Delivered);
  ASSERT_TRUE(blank.outcome);
  EXPECT_EQ(blank.outcome->code, 0);
  EXPECT_FALSE(g.state().blank_waiting);
}

TEST(AgentNavigationGateStart, APageStartPassesOnlyForTheGatedTargetOrItsScope) {
  struct Case {
    const char* name;
    std::optional<AgentGateTarget> target;
    bool delivered;
    std::string url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"the target", kExact, false, kTarget, true},
      {"another page of an exact target", kExact, false, "https://shop.test/a", false},
      {"a page of the scope", kScoped, false, "https://shop.test/a", true},
      {"a page outside the scope", kScoped, false, "https://evil.test/", false},
      {"the target once its outcome went out", kExact, true, kTarget, false},
      {"the blank page without a target", std::nullopt, false, std::string(kAgentBlankUrl), true},
      {"a page without a target", std::nullopt, false, kTarget, false},
  };
  for (const auto& c : cases) {
    Gate g;
    ASSERT_TRUE(g.start(c.target)) << c.name;
    if (c.delivered) g.delivered->store(1);
    EXPECT_EQ(admit_navigation_start(g.gate, c.url), c.admitted) << c.name;
  }
  Gate idle;
  EXPECT_FALSE(admit_navigation_start(idle.gate, kTarget)) << "an idle gate lets the page go nowhere";
}

TEST(AgentNavigationGateStart, TheViewsStartDecisionFollowsTheGate) {
  struct Case {
    const char* name;
    std::optional<std::optional<AgentGateTarget>> gated;  // none: the gate stays idle
    bool poisoned;
    std::string url;
    std::uint8_t answer;
  };
  const std::vector<Case> cases = {
      {"an idle gate leaves the page's own move to where it lands", std::nullopt, false, kTarget, 1},
      {"the gated target", kExact, false, kTarget, 1},
      {"another page while gated", kExact, false, "https://shop.test/a", 0},
      {"a page of the gated scope", kScoped, false, "https://shop.test/a", 1},
      {"a poisoned gate", kExact, true, kTarget, 0},
  };
  for (const auto& c : cases) {
    Gate g;
    if (c.gated) ASSERT_TRUE(g.start(*c.gated)) << c.name;
    if (c.poisoned) g.poison();
    EXPECT_EQ(decide_agent_navigation_start(g.gate, c.url), c.answer) << c.name;
  }
}

TEST(AgentNavigationGateRecovery, RendererLossMarksTheNavigationDeliveredSoItsLateCompletionChangesNothing) {
  Gate g;
  EXPECT_EQ(enter_recovery_mode(g.gate), 0) << "idle";
  EXPECT_EQ(enter_recovery_mode(g.gate), kAgentGateRefused) << "already in recovery mode";

  Gate busy;
  ASSERT_TRUE(busy.start(kExact));
  busy.feed(Type::Starting, kTarget);
  EXPECT_EQ(enter_recovery_mode(busy.gate), 1);
  EXPECT_EQ(busy.delivered->load(), 1);
  EXPECT_EQ(busy.feed(Type::Completed, kTarget).change, Change::NoChange);

  Gate poisoned;
  poisoned.poison();
  EXPECT_EQ(enter_recovery_mode(poisoned.gate), kAgentGateLockedOut);
  EXPECT_EQ(next_recovery_step(poisoned.gate, false), kAgentGateLockedOut);
  EXPECT_EQ(note_location_change(poisoned.gate), kAgentGateLockedOut);
  EXPECT_EQ(try_start_recovery(poisoned.gate), kAgentGateLockedOut);
  EXPECT_EQ(poisoned.feed(Type::Starting, kTarget).change, Change::LockedOut);
  EXPECT_FALSE(admit_navigation_start(poisoned.gate, kTarget));
}

TEST(AgentNavigationGateCheck, ACompletedUrlPassesByScopeOnlyAfterRedirects) {
  agent_stubs::PrefixScopeRules rules;
  EXPECT_EQ(check_completed_url(std::nullopt, kAgentBlankUrl, false, &rules).code, 0);
  EXPECT_FALSE(check_completed_url(std::nullopt, kAgentBlankUrl, false, &rules).url) << "the blank page is no URL";
  EXPECT_EQ(check_completed_url(std::nullopt, kTarget, false, &rules).code, kAgentGateLeftTarget);
  EXPECT_EQ(check_completed_url(kScoped, kTarget, false, &rules).url, std::optional(kTarget));
  EXPECT_EQ(check_completed_url(kScoped, "https://shop.test/b", false, &rules).code, kAgentGateLeftTarget);
  EXPECT_EQ(check_completed_url(kScoped, "https://shop.test/b", true, &rules).code, 0);
  EXPECT_EQ(check_completed_url(kExact, "https://shop.test/b", true, &rules).code, kAgentGateLeftTarget);
  EXPECT_TRUE(admit_redirect(kScoped, "https://shop.test/b", &rules));
  EXPECT_FALSE(admit_redirect(kScoped, "https://shop.test/b", nullptr)) << "without the site rules no scope admits";
}

// The owner's cancellation on its own thread and the view's completion race for the one outcome.
TEST(AgentNavigationGateThreads, ACancellationRacingTheCompletionLetsExactlyOneSideDeliver) {
  for (int round = 0; round < 200; ++round) {
    Gate g;
    ASSERT_TRUE(g.start(kExact));
    g.feed(Type::Starting, kTarget);
    std::atomic<bool> go{false};
    bool cancelled = false;
    std::thread owner([&] {
      while (!go.load()) {
      }
      std::uint8_t open = 0;
      cancelled = g.delivered->compare_exchange_strong(open, 1);
    });
    go.store(true);
    const bool completed = g.feed(Type::Completed, kTarget).change == Change::Outcome;
    owner.join();
    ASSERT_NE(cancelled, completed) << "round " << round;
  }
}

}  // namespace agent_navigation_gate_test
