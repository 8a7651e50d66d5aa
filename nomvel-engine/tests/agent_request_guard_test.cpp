#include "nomvel/engine/agent_request_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "guard_policy_table.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {
namespace {

using namespace std::chrono_literals;
using Ev = AgentGateEventType;

constexpr std::string_view kGuardTarget = "https://app.example/start";
const NavigationScope kGuardScope{{"app.example", "www.app.example", "consent.app.example"}};

struct GuardFixture {
  platform::ManualClock clock;
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();
  AgentRequestGuard guard{policy, clock};

  AgentRequestGuardState state() {
    return *guard.lock().with([](AgentRequestGuardState& s) { return s; });
  }
  GuardPhase phase() { return state().phase; }
  GuardFeed feed(Ev type, std::string_view url, std::uint64_t id) {
    return feed_guarded_event(guard, AgentGateEvent{type, std::string(url), id});
  }
  // Arms `kind` and drives its navigation through start, completion and content.
  void commit(std::uint8_t kind, std::string_view url = kGuardTarget) {
    ASSERT_EQ(arm_guarded_navigation(guard, kind, kGuardTarget, kGuardScope), 0);
    ASSERT_TRUE(admit_guarded_start(guard, kGuardTarget).allowed);
    ASSERT_EQ(feed(Ev::Starting, kGuardTarget, 7), GuardFeed::Changed);
    ASSERT_EQ(feed(Ev::Completed, url, 7), GuardFeed::Changed);
    ASSERT_EQ(feed(Ev::Content, url, 7), GuardFeed::Changed);
  }
  // A settled page of `kind` (kind 0 settles on its content; others through the Work resource operation).
  void settle(std::uint8_t kind, std::string_view url = kGuardTarget) {
    commit(kind, url);
    if (kind != 0) {
      ASSERT_TRUE(settle_guarded_page(guard, GuardPage{std::string(url), {1, 2}}));
      ASSERT_TRUE(take_settled_page(guard).has_value());
    }
    ASSERT_EQ(phase(), GuardPhase::Settled);
  }
  void poison() {
    EXPECT_THROW((void)guard.lock().with([](AgentRequestGuardState&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }
};

TEST(AgentRequestGuard, ArmingAnswersZeroRefusedTargetOneAndNeverTwice) {
  GuardFixture f;
  EXPECT_EQ(arm_guarded_navigation(f.guard, 1, "https://refused.example/"), 1);
  EXPECT_FALSE(f.state().target.has_value()) << "a refused target is dropped";
  EXPECT_TRUE(blank_start_allowed(f.guard));
  EXPECT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget), 0);
  const auto armed = f.state();
  EXPECT_EQ(armed.phase, GuardPhase::Armed);
  EXPECT_FALSE(armed.blank_allowance);
  EXPECT_EQ(armed.generation, 1u);
  EXPECT_EQ(arm_guarded_navigation(f.guard, 2, "https://app.example/other"), 1);
  EXPECT_EQ(f.state().target->url, kGuardTarget);
  EXPECT_EQ(f.state().kind, 1);
  EXPECT_EQ(f.state().generation, 1u);
}

// Each row: a kind, then events fed in order, with the phase after each.
struct GuardEventStep {
  Ev type;
  std::string_view url;
  std::uint64_t id;
  GuardFeed answer;
  GuardPhase phase;
};
struct GuardPhaseRow {
  const char* name;
  std::uint8_t kind;
  std::vector<GuardEventStep> steps;
};

TEST(AgentRequestGuard, PhasesFollowTheArmedNavigation) {
  const std::string_view in_scope = "https://www.app.example/start";
  const std::vector<GuardPhaseRow> rows = {
      {"kind 0 settles on content",
       0,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Completed, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Committed},
        {Ev::Content, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Settled}}},
      {"kind 1 becomes ready on content",
       1,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Completed, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Committed},
        {Ev::Content, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::DocumentReady}}},
      {"below kind 5 the start must be the target's text",
       4,
       {{Ev::Starting, in_scope, 7, GuardFeed::Unchanged, GuardPhase::Armed}}},
      {"kind 5 starts anywhere in its scope",
       5,
       {{Ev::Starting, in_scope, 7, GuardFeed::Changed, GuardPhase::Started}}},
      {"kind 3 does not accept a redirect",
       3,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Redirect, in_scope, 7, GuardFeed::Unchanged, GuardPhase::Started}}},
      {"kind 5 accepts a redirect",
       5,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Redirect, in_scope, 7, GuardFeed::Changed, GuardPhase::Started}}},
      {"a completion outside what the kind admits changes nothing",
       2,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Completed, "https://refused.example/", 7, GuardFeed::Unchanged, GuardPhase::Started}}},
      {"events of another id change nothing",
       1,
       {{Ev::Starting, kGuardTarget, 7, GuardFeed::Changed, GuardPhase::Started},
        {Ev::Completed, kGuardTarget, 8, GuardFeed::Unchanged, GuardPhase::Started},
        {Ev::Starting, kGuardTarget, 9, GuardFeed::Unchanged, GuardPhase::Started}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GuardFixture f;
    ASSERT_EQ(arm_guarded_navigation(f.guard, row.kind, kGuardTarget, kGuardScope), 0);
    for (const auto& step : row.steps) {
      EXPECT_EQ(f.feed(step.type, step.url, step.id), step.answer);
      EXPECT_EQ(f.phase(), step.phase);
    }
  }
}

TEST(AgentRequestGuard, CommitStoresItsInstantAndSignInKindReportsCrossSiteMoves) {
  GuardFixture f;
  f.clock.advance(5s);
  ASSERT_EQ(arm_guarded_navigation(f.guard, 6, kGuardTarget, NavigationScope{{"app.example", "other.example"}}), 0);
  ASSERT_EQ(f.feed(Ev::Starting, kGuardTarget, 3), GuardFeed::Changed);
  ASSERT_EQ(f.feed(Ev::Completed, "https://other.example/landing", 3), GuardFeed::Changed);
  const auto s = f.state();
  EXPECT_EQ(s.commit_instant, f.clock.now());
  EXPECT_EQ(s.committed_url, "https://other.example/landing");
  ASSERT_EQ(f.policy->moves.size(), 1u);
  EXPECT_EQ(f.policy->moves[0], (std::pair<std::string, std::string>{"app.example", "other.example"}));
}

TEST(AgentRequestGuard, PendingObservationDropsOnAnyEventOfItsIdButAStart) {
  GuardFixture f;
  ASSERT_TRUE(f.guard.lock().with([](AgentRequestGuardState& s) { s.observation_wanted = true; }));
  ASSERT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget), 0);
  ASSERT_EQ(f.feed(Ev::Starting, kGuardTarget, 4), GuardFeed::Changed);
  EXPECT_EQ(f.state().pending_observation_id, 4u);
  (void)f.feed(Ev::Starting, kGuardTarget, 4);
  EXPECT_EQ(f.state().pending_observation_id, 4u);
  (void)f.feed(Ev::Failed, kGuardTarget, 4);
  EXPECT_FALSE(f.state().pending_observation_id.has_value());
}

TEST(AgentRequestGuard, EndedRetiredAndPoisonedGuards) {
  for (GuardPhase final_phase : {GuardPhase::Ended, GuardPhase::Retired}) {
    GuardFixture f;
    ASSERT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget), 0);
    ASSERT_TRUE(f.guard.lock().with([&](AgentRequestGuardState& s) { s.phase = final_phase; }));
    EXPECT_EQ(f.feed(Ev::Starting, kGuardTarget, 1), GuardFeed::Unchanged);
    EXPECT_EQ(f.phase(), final_phase);
    EXPECT_FALSE(admit_guarded_start(f.guard, kGuardTarget).allowed);
    EXPECT_TRUE(guard_ended(f.guard));
  }
  GuardFixture f;
  f.poison();
  EXPECT_EQ(f.feed(Ev::Starting, kGuardTarget, 1), GuardFeed::LockedOut);
  EXPECT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget), 2);
  EXPECT_EQ(note_guarded_location(f.guard, kGuardTarget), 2);
  EXPECT_FALSE(admit_guarded_start(f.guard, kAgentBlankUrl).allowed);
  EXPECT_TRUE(guard_ended(f.guard));
}

// Start decisions: each row prepares a guard, then asks about one start.
struct GuardStartRow {
  const char* name;
  std::function<void(GuardFixture&)> prepare;
  std::string url;
  GuardStartDecision expected;
  std::optional<GuardPhase> phase_after;
};

TEST(AgentRequestGuard, StartDecisionsTakeTheFirstRuleThatApplies) {
  const GuardStartDecision allowed{true, GuardHandedTo::Nobody};
  const GuardStartDecision refused{};
  const std::string in_scope = "https://www.app.example/next";
  const std::vector<GuardStartRow> rows = {
      {"one blank page while fresh", [](GuardFixture&) {}, "about:blank", allowed, GuardPhase::Fresh},
      {"a second blank page is refused",
       [](GuardFixture& f) { ASSERT_TRUE(admit_guarded_start(f.guard, "about:blank").allowed); }, "about:blank",
       refused, GuardPhase::Fresh},
      {"anything else while fresh", [](GuardFixture&) {}, std::string(kGuardTarget), refused, GuardPhase::Fresh},
      {"the exact target once when armed",
       [](GuardFixture& f) { ASSERT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget, kGuardScope), 0); },
       std::string(kGuardTarget), allowed, GuardPhase::Armed},
      {"the exact target not twice",
       [](GuardFixture& f) {
         ASSERT_EQ(arm_guarded_navigation(f.guard, 1, kGuardTarget, kGuardScope), 0);
         ASSERT_TRUE(admit_guarded_start(f.guard, kGuardTarget).allowed);
       },
       std::string(kGuardTarget), refused, GuardPhase::Armed},
      {"kind 6 may change the committed page's query",
       [](GuardFixture& f) { f.commit(6, "https://app.example/start?step=1"); }, "https://app.example/start?step=2",
       allowed, GuardPhase::DocumentReady},
      {"kind 6 without a query in the new URL goes on to the scope rules",
       [](GuardFixture& f) { f.commit(6, "https://app.example/start?step=1"); }, "https://app.example/start", allowed,
       GuardPhase::Armed},
      {"kind 1 never passes the reload rule: a re-arm is refused", [](GuardFixture& f) { f.commit(1); },
       std::string(kGuardTarget), refused, GuardPhase::DocumentReady},
      {"kind 4 reloads its target within 20 s of the commit", [](GuardFixture& f) { f.commit(4); },
       std::string(kGuardTarget), allowed, GuardPhase::Armed},
      {"kind 4 after 20 s does not",
       [](GuardFixture& f) {
         f.commit(4);
         f.clock.advance(20s + 1ms);
       },
       std::string(kGuardTarget), refused, GuardPhase::DocumentReady},
      {"kind 4 to another page of its scope is not a reload", [](GuardFixture& f) { f.commit(4); }, in_scope, refused,
       GuardPhase::DocumentReady},
      {"kind 5 re-arms for any page of its scope", [](GuardFixture& f) { f.commit(5); }, in_scope, allowed,
       GuardPhase::Armed},
      {"kind 5 outside its scope is refused", [](GuardFixture& f) { f.commit(5); }, "https://elsewhere.example/",
       refused, GuardPhase::DocumentReady},
      {"kind 5 in phase 2 once navigated",
       [](GuardFixture& f) {
         ASSERT_EQ(arm_guarded_navigation(f.guard, 5, kGuardTarget, kGuardScope), 0);
         ASSERT_EQ(f.feed(Ev::Starting, kGuardTarget, 1), GuardFeed::Changed);
       },
       in_scope, allowed, GuardPhase::Started},
      {"kind 5 settled: the same page within 20 s re-arms", [](GuardFixture& f) { f.settle(5); },
       std::string(kGuardTarget), allowed, GuardPhase::Armed},
      {"kind 5 settled: another page is the observation's, with no observation target refused",
       [](GuardFixture& f) { f.settle(5); }, in_scope, refused, GuardPhase::Settled},
      {"kind 6 settled with a hand-off notifier hands a scoped start to the hand-off owner",
       [](GuardFixture& f) {
         f.settle(6);
         f.clock.advance(21s);
         set_observation_target(f.guard, std::make_shared<std::atomic<std::uint8_t>>(0), 0, 0);
       },
       in_scope, GuardStartDecision{false, GuardHandedTo::HandOffOwner}, GuardPhase::Settled},
      {"kind 3 observed: a start to another admitted URL captures it and ends the guard",
       [](GuardFixture& f) {
         f.commit(3);
         set_observation_target(f.guard, nullptr, 0, 0);
       },
       "https://news.example/story", refused, GuardPhase::Ended},
      {"kind 3 observed: a URL the kind refuses is only refused",
       [](GuardFixture& f) {
         f.commit(3);
         set_observation_target(f.guard, nullptr, 0, 0);
       },
       "https://refused.example/", refused, GuardPhase::DocumentReady},
      {"settled observed page on a consent host: one re-arm",
       [](GuardFixture& f) {
         f.settle(1, "https://consent.app.example/ask");
         set_observation_target(f.guard, nullptr, 0, 0);
       },
       in_scope, allowed, GuardPhase::Armed},
      {"settled observed page: the committed URL itself re-arms",
       [](GuardFixture& f) {
         f.settle(1);
         set_observation_target(f.guard, nullptr, 0, 0);
       },
       std::string(kGuardTarget), allowed, GuardPhase::Armed},
      {"settled observed page: another scoped URL goes to the observation target",
       [](GuardFixture& f) {
         f.settle(1);
         set_observation_target(f.guard, nullptr, 0, 0);
       },
       in_scope, GuardStartDecision{false, GuardHandedTo::ObservationTarget}, GuardPhase::Settled},
      {"an observation mode that allows moves re-arms once",
       [](GuardFixture& f) {
         f.settle(1);
         set_observation_target(f.guard, nullptr, kObservationModeAllowsMoves, 0);
       },
       in_scope, allowed, GuardPhase::Armed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GuardFixture f;
    row.prepare(f);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(admit_guarded_start(f.guard, row.url), row.expected);
    if (row.phase_after) EXPECT_EQ(f.phase(), *row.phase_after);
  }
}

TEST(AgentRequestGuard, CapturedPageIsTakenOnceAndReArmsStopAtFive) {
  GuardFixture f;
  f.commit(3);
  set_observation_target(f.guard, nullptr, 0, 0);
  ASSERT_FALSE(admit_guarded_start(f.guard, "https://news.example/story").allowed);
  EXPECT_EQ(peek_captured_page(f.guard)->url, "https://news.example/story");
  EXPECT_EQ(take_captured_page(f.guard)->url, "https://news.example/story");
  EXPECT_FALSE(take_captured_page(f.guard).has_value());

  GuardFixture g;
  g.commit(5);
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(admit_guarded_start(g.guard, kGuardTarget).allowed) << "re-arm " << i;
    ASSERT_EQ(g.phase(), GuardPhase::Armed);
    ASSERT_TRUE(admit_guarded_start(g.guard, kGuardTarget).allowed) << "the re-armed target " << i;
    ASSERT_EQ(g.feed(Ev::Starting, kGuardTarget, 20 + i), GuardFeed::Changed);
    ASSERT_EQ(g.feed(Ev::Completed, kGuardTarget, 20 + i), GuardFeed::Changed);
    ASSERT_EQ(g.feed(Ev::Content, kGuardTarget, 20 + i), GuardFeed::Changed);
  }
  EXPECT_FALSE(admit_guarded_start(g.guard, kGuardTarget).allowed) << "a sixth re-arm";
}

TEST(AgentRequestGuard, NavigationKeyDropsOnlyHarmlessBareQueries) {
  GuardFixture f;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://h.example/p?ref", "https://h.example/p"},
      {"https://h.example/p?k=v", "https://h.example/p?k=v"},
      {"https://h.example/p?a%20b", "https://h.example/p?a%20b"},
      {"https://h.example/p?login", "https://h.example/p?login"},
      {"https://h.example/p?step.2FA", "https://h.example/p?step.2FA"},
      {"https://h.example/p?secret", "https://h.example/p?secret"},
      {"https://h.example/p", "https://h.example/p"},
  };
  for (const auto& [url, key] : rows) EXPECT_EQ(guard_navigation_key(url, *f.policy), key) << url;
}

TEST(AgentRequestGuard, SettledLocationKeepsCommittedPageMovesInScopeOrEnds) {
  struct Row {
    std::uint8_t kind;
    std::string url;
    std::uint8_t answer;
    GuardPhase phase;
    bool moved;
  };
  const std::vector<Row> rows = {
      {1, std::string(kGuardTarget), 0, GuardPhase::Settled, false},
      {1, "https://www.app.example/x", 1, GuardPhase::Ended, false},
      {4, "https://www.app.example/x", 1, GuardPhase::Settled, true},
      {6, "https://www.app.example/x", 1, GuardPhase::Settled, true},
      {5, "https://elsewhere.example/", 1, GuardPhase::Ended, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.kind) << " " << row.url);
    GuardFixture f;
    f.settle(row.kind);
    const auto before = f.state().generation;
    EXPECT_EQ(note_guarded_location(f.guard, row.url), row.answer);
    EXPECT_EQ(f.phase(), row.phase);
    if (row.moved) {
      EXPECT_EQ(f.state().committed_url, row.url);
      EXPECT_GT(f.state().generation, before);
    }
  }
}

// A kind-6 page settled and handed to the person, with the window's navigation driven to an idle, content-seen
// page at `returned_url`.
void open_hand_off_window(GuardFixture& f, bool visible, std::string_view returned_url = "https://app.example/home") {
  f.settle(6);
  const auto page = f.state().committed_page;
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(arm_hand_off(f.guard, *page, f.clock.now() + 60s, {9, 9}, visible));
  ASSERT_TRUE(hand_off_open(f.guard));
  ASSERT_TRUE(admit_guarded_start(f.guard, returned_url).allowed);
  ASSERT_EQ(f.feed(Ev::Starting, returned_url, 50), GuardFeed::Unchanged);
  ASSERT_EQ(f.feed(Ev::Completed, returned_url, 50), GuardFeed::Changed);
  ASSERT_EQ(f.feed(Ev::Content, returned_url, 50), GuardFeed::Unchanged);
  ASSERT_FALSE(hand_off_open(f.guard));
}

TEST(AgentRequestGuard, HandOffDeadlineIsAtMost540SecondsAhead) {
  for (auto [ahead, accepted] : {std::pair{541s, false}, std::pair{540s, true}, std::pair{0s, false}}) {
    GuardFixture f;
    f.settle(6);
    EXPECT_EQ(arm_hand_off(f.guard, *f.state().committed_page, f.clock.now() + ahead, {1, 1}, true), accepted)
        << ahead.count();
  }
}

TEST(AgentRequestGuard, HandOffReadinessNeedsRecentRepeatedActivityAfterTheReturn) {
  GuardFixture f;
  open_hand_off_window(f, /*visible=*/false);
  if (testing::Test::HasFatalFailure()) return;
  int wakes = 0;
  bool last_ready = false;
  set_hand_off_waker(f.guard, [&](bool ready) {
    ++wakes;
    last_ready = ready;
  });
  EXPECT_TRUE(hand_off_quiet(f.guard).has_value()) << "never active";
  note_person_activity(f.guard, {9, 9}, false, true);
  note_person_activity(f.guard, {9, 9}, false, true);
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(hand_off_ready(f.guard)) << "neither visible nor typed";
  note_person_activity(f.guard, {9, 9}, true, true);
  EXPECT_TRUE(last_ready);
  EXPECT_TRUE(hand_off_ready(f.guard));
  f.clock.advance(std::chrono::nanoseconds(299'999'999));
  EXPECT_FALSE(hand_off_quiet(f.guard).has_value()) << "299,999,999 ns counts as recent";
  f.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(hand_off_quiet(f.guard).has_value());
  f.clock.advance(2500ms - 300ms);
  EXPECT_FALSE(hand_off_ready(f.guard)) << "active 2.5 s ago";
  note_person_activity(f.guard, {1, 1}, true, true);
  EXPECT_FALSE(hand_off_ready(f.guard)) << "another identity is not this window's";
  f.clock.advance(60s);
  note_person_activity(f.guard, {9, 9}, true, true);
  EXPECT_EQ(wakes, 3) << "activity after the deadline is ignored";
}

TEST(AgentRequestGuard, ReturnFromSignInRefusesIdentityProviderAndSignInPagesOfOtherOrigins) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://app.example/home", true},
      {"https://app.example/login", true},  // the target's own origin may carry a sign-in path
      {"https://accounts.idp.example/done", false},
      {"https://other.example/oauth/callback", false},
      {"https://other.example/welcome", true},
  };
  for (const auto& [url, returned] : rows) {
    SCOPED_TRACE(url);
    GuardFixture f;
    f.policy->hand_over_hosts.insert("app.example");
    open_hand_off_window(f, true, url);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(hand_off_quiet(f.guard).has_value(), returned);
  }
}

TEST(AgentRequestGuard, CompleteHandOffNeedsTheSameIdentityAndUrl) {
  GuardFixture f;
  open_hand_off_window(f, true, "https://app.example/home?ref");
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(complete_hand_off(f.guard, {9, 8}, "https://app.example/home?ref"));
  EXPECT_FALSE(complete_hand_off(f.guard, {9, 9}, "https://app.example/home"));
  EXPECT_TRUE(complete_hand_off(f.guard, {9, 9}, "https://app.example/home?ref"));
  const auto s = f.state();
  EXPECT_EQ(s.phase, GuardPhase::Settled);
  EXPECT_EQ(s.committed_url, "https://app.example/home");
  EXPECT_EQ(s.target->url, "https://app.example/home");
  EXPECT_FALSE(s.window.has_value());
}

TEST(AgentRequestGuard, HandOffWindowEndsTheGuardOnAnUnadmittedPageOrAfterItsDeadline) {
  GuardFixture f;
  open_hand_off_window(f, true);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(admit_guarded_start(f.guard, "https://elsewhere.example/").allowed);
  EXPECT_EQ(note_guarded_location(f.guard, "https://app.example/home"), 0);
  EXPECT_EQ(note_guarded_location(f.guard, "https://www.app.example/next"), 1);
  EXPECT_EQ(f.phase(), GuardPhase::HandOff);
  EXPECT_EQ(f.state().window->count, 1u);
  EXPECT_EQ(f.feed(Ev::Starting, "https://elsewhere.example/", 60), GuardFeed::Changed);
  EXPECT_EQ(f.phase(), GuardPhase::Ended);

  GuardFixture g;
  open_hand_off_window(g, true);
  if (testing::Test::HasFatalFailure()) return;
  g.clock.advance(61s);
  EXPECT_FALSE(admit_guarded_start(g.guard, "https://app.example/home").allowed);
  EXPECT_EQ(note_guarded_location(g.guard, "https://www.app.example/next"), 1);
  EXPECT_EQ(g.phase(), GuardPhase::Ended);
}

}  // namespace
}  // namespace nomvel::engine
