// The presentation barrier against the real items table, the mailbox and timer table of a shell on the manual
// clock, a scripted engine and a desktop that keeps the chrome's callbacks for the test to answer.

#include "nomvel/app/shell/chrome_presentation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/view_events.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/url/url.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace chrome_presentation_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

constexpr std::uint64_t kGeneration = 5;

struct Barrier : test_support::ShellAreasFixture {
  Barrier() { add_tab_showing(1, "https://active.test/"); }
  // Tab 2 in the background, committed at the address.
  void commit(std::string address, std::uint64_t generation = kGeneration) {
    if (core::items_get(state.tables.items, item_id(2)) == nullptr) add_tab_showing(2, address);
    ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(2), *url::parse(address)) ||
                core::items_tab(state.tables.items, item_id(2))->url->href() == address);
    on_committed_url(state, hooks, item_id(2), generation, address);
  }
  // Tab 2 gone with every presentation record of it, for the next case.
  void forget_tab() {
    clear_presentation_state(state, item_id(2));
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item_id(2)}));
  }
  const PresentationBarrier* barrier() const {
    const auto& barriers = state.chrome_presentation.presentation_barriers;
    const auto found = barriers.find(item_id(2));
    return found == barriers.end() ? nullptr : &found->second;
  }
  std::optional<TimerDeadlines::Kind150Entry> retry_entry() {
    std::optional<TimerDeadlines::Kind150Entry> out;
    shared->timer.recover([&](TimerDeadlines& d, bool) {
      const auto found = d.table2.find(timer_key_of(item_id(2).value()));
      if (found != d.table2.end()) out = found->second;
    });
    return out;
  }
  // The chrome answers the latest dispatch; the verdict comes back through the mailbox.
  void answer(std::uint8_t verdict) {
    ASSERT_FALSE(desktop->callbacks.empty());
    desktop->callbacks.back()(verdict);
    ShellMessage message = recv_shell_message(*shared);
    ASSERT_EQ(message.kind(), kPresentationVerdictKind);
    take_presentation_message(state, hooks, message);
  }
  // The timer reaches the retry moment and posts message 150.
  void fire_retry() {
    TimerFiring firing;
    shared->timer.recover([&](TimerDeadlines& d, bool) {
      const auto found = d.table2.find(timer_key_of(item_id(2).value()));
      ASSERT_NE(found, d.table2.end());
      firing = TimerFiring{TimerSource::table2, found->second.deadline, found->first, found->second.sequence, 0,
                           found->second.second, {}};
      d.table2.erase(found);
    });
    if (firing.deadline > clock.now()) clock.advance(firing.deadline - clock.now());
    ShellMessage message = timer_message(firing);
    take_presentation_message(state, hooks, message);
  }

};

TEST_F(Barrier, OnlyPublicAndExtensionPagesThatTheTabShowsStartABarrier) {
  const struct {
    const char* committed;
    const char* shown;
    bool starts;
  } cases[] = {
      {"about:blank", "about:blank", true},
      {"https://a.test/", "https://a.test/", true},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html",
       "chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html", true},
      {"about:settings", "about:settings", false},
      {"myapp://open/x", "myapp://open/x", false},
      {"https://a.test/", "https://a.test/x", false},
  };
  std::uint64_t n = 10;
  for (const auto& c : cases) {
    add_tab_showing(++n, c.shown);
    on_committed_url(state, hooks, item_id(n), kGeneration, c.committed);
    EXPECT_EQ(state.chrome_presentation.presentation_barriers.contains(item_id(n)), c.starts) << c.committed;
  }
  EXPECT_EQ(desktop->presented.size(), 3u);
  const PresentationRequest& request = desktop->presented[1].second;
  EXPECT_EQ(request.committed_url, "https://a.test/");
  EXPECT_EQ(request.projection.url, "https://a.test/");
  EXPECT_EQ(request.focused_active_item, item_id(1));
  EXPECT_EQ(desktop->presented[1].first, 1u);

  ::testing::internal::CaptureStderr();
  on_committed_url(state, hooks, item_id(11), kGeneration, "https://exa mple.test/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "engine: rejected malformed native presentation URL\n");
}

TEST_F(Barrier, ANavigationInsideARevealedViewOnlyUpdatesItsUrl) {
  add_tab_showing(2, "https://a.test/b");
  state.chrome_presentation.presented_views[item_id(2)] = PresentedView{kGeneration, "https://a.test/"};
  on_committed_url(state, hooks, item_id(2), kGeneration, "https://a.test/b");
  EXPECT_EQ(barrier(), nullptr);
  EXPECT_EQ(state.chrome_presentation.presented_views.at(item_id(2)).url, "https://a.test/b");
  on_committed_url(state, hooks, item_id(2), kGeneration + 1, "https://a.test/b");
  EXPECT_NE(barrier(), nullptr);
}

TEST_F(Barrier, ACommittedDocumentReportIsMatchedToTheDocumentItNames) {
  // As the engine sends it: the document's navigation epoch in `serial`, the view generation left at 0.
  const struct {
    std::optional<std::uint64_t> presented;  // epoch of the document the tab last revealed
    std::uint64_t committed;
    std::optional<std::uint64_t> barrier;  // the generation the barrier waits to reveal, none for no barrier
    const char* presented_url;
  } cases[] = {
      {std::nullopt, kGeneration, kGeneration, nullptr},
      {kGeneration, kGeneration, std::nullopt, "https://a.test/b"},  // the same document reported again
      {kGeneration, kGeneration + 1, kGeneration + 1, "https://a.test/"},
      {kGeneration, kGeneration - 1, std::nullopt, "https://a.test/"},  // a late report of an older document
  };
  std::uint64_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.committed);
    const ItemId item = item_id(++n);
    add_tab_showing(n, "https://a.test/b");
    if (c.presented) state.chrome_presentation.presented_views[item] = PresentedView{*c.presented, "https://a.test/"};
    ViewReport report;
    report.view = item;
    report.serial = c.committed;
    report.text = "https://a.test/b";
    EngineEvent event = EngineEvent::of<EngineEventKind::DocumentCommittedAgain>(std::move(report));
    ASSERT_TRUE(take_view_event(state, hooks, event));
    const auto& barriers = state.chrome_presentation.presentation_barriers;
    const auto found = barriers.find(item);
    EXPECT_EQ(found == barriers.end() ? std::nullopt : std::optional(found->second.view_generation), c.barrier);
    const auto& presented = state.chrome_presentation.presented_views;
    EXPECT_EQ(presented.contains(item) ? std::optional(presented.at(item).url) : std::nullopt,
              c.presented_url ? std::optional<std::string>(c.presented_url) : std::nullopt);
  }
}

TEST_F(Barrier, ALateCommitOfAnOlderViewIsIgnored) {
  // Generation 5 was revealed; a commit of generation 4 arrives afterwards, and another while 6 waits to be shown.
  add_tab_showing(2, "https://a.test/");
  state.chrome_presentation.presented_views[item_id(2)] = PresentedView{kGeneration, "https://a.test/"};
  on_committed_url(state, hooks, item_id(2), kGeneration - 1, "https://a.test/");
  EXPECT_EQ(barrier(), nullptr);
  EXPECT_TRUE(desktop->presented.empty());
  EXPECT_EQ(presented_generation_of(state, item_id(2)), kGeneration);

  commit("https://a.test/", kGeneration + 1);
  ASSERT_NE(barrier(), nullptr);
  on_committed_url(state, hooks, item_id(2), kGeneration, "https://a.test/");
  EXPECT_EQ(barrier()->view_generation, kGeneration + 1);
  EXPECT_EQ(desktop->presented.size(), 1u);
}

TEST_F(Barrier, ARecommitKeepsTheFirstDeadline) {
  commit("https://a.test/");
  const MonotonicInstant first = barrier()->deadline;
  EXPECT_EQ(first, clock.now() + 10s);
  clock.advance(8s);
  commit("https://a.test/next");
  EXPECT_EQ(barrier()->deadline, first);
  EXPECT_EQ(retry_entry()->second, first);

  // Unanswered dispatches run into the deadline 2 seconds later.
  ::testing::internal::CaptureStderr();
  while (barrier() != nullptr && retry_entry()) fire_retry();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.now(), first);
  EXPECT_EQ(lines, "engine: exact presentation barrier exceeded its hard deadline; retiring exact hidden view\n");
  EXPECT_FALSE(core::items_tab(state.tables.items, item_id(2))->view_open);
}

TEST_F(Barrier, RejectionsRetryWithAGrowingBackoff) {
  commit("https://a.test/");
  const std::chrono::milliseconds expected[] = {25ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s};
  for (const auto wait : expected) {
    answer(0);
    ASSERT_TRUE(retry_entry().has_value());
    EXPECT_EQ(retry_entry()->deadline - clock.now(), wait);
    fire_retry();
  }
  EXPECT_EQ(barrier()->attempts, 8u);
  EXPECT_EQ(desktop->presented.size(), 9u);
}

TEST_F(Barrier, StaleVerdictsAreIgnored) {
  commit("https://a.test/");
  // A newer projection of the tab makes the dispatched one stale.
  ASSERT_TRUE(core::items_set_title(state.tables.items, item_id(2), "Renamed"));
  project_tab_view(state, hooks.cache, item_id(2));
  answer(1);
  EXPECT_TRUE(engine->reveals.empty());
  EXPECT_FALSE(barrier()->verified);

  // So does a change of the focused window's active tab meanwhile.
  fire_retry();
  state.tables.windows.records.at(1).active_item = item_id(2);
  answer(1);
  EXPECT_TRUE(engine->reveals.empty());

  state.tables.windows.records.at(1).active_item = item_id(1);
  fire_retry();
  state.projections.hidden_exact_views.insert(item_id(2));
  answer(1);
  EXPECT_EQ(engine->reveals, (std::vector{std::pair(item_id(2), kGeneration)}));
  EXPECT_EQ(barrier(), nullptr);
  EXPECT_FALSE(retry_entry().has_value());
  EXPECT_FALSE(state.projections.hidden_exact_views.contains(item_id(2)));
  EXPECT_EQ(state.chrome_presentation.presented_views.at(item_id(2)).url, "https://a.test/");
}

// The chrome's ask for everything anew presents the held tab at once: a refused dispatch is not left to its retry
// moment, an awaited one (its verdict made stale by the projections sent anew) is counted as unanswered, and a
// verified tab whose reveal waits for the engine is not dispatched again.
TEST_F(Barrier, TheChromesAskForEverythingAnewPresentsAHeldTabAtOnce) {
  const struct {
    const char* name;
    std::optional<std::uint8_t> first_verdict;  // none: the first dispatch is still awaited
    std::uint8_t reveal;
    std::size_t dispatches;  // after the ask
    std::uint8_t attempts;
    std::chrono::milliseconds next_retry;
  } cases[] = {
      {"refused", 0, kEngineQueued, 2, 1, 50ms},
      {"awaited", std::nullopt, kEngineQueued, 2, 1, 50ms},
      {"verified, its reveal not admitted", 1, kEngineNotAdmitted, 1, 1, 25ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_tab();
    desktop->presented.clear();
    desktop->callbacks.clear();
    engine->reveals.clear();
    engine->reveal_byte = c.reveal;
    commit("https://a.test/");
    if (c.first_verdict) answer(*c.first_verdict);
    const auto before = clock.now();
    retry_presentations_now(state, hooks);
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(desktop->presented.size(), c.dispatches);
    ASSERT_NE(barrier(), nullptr);
    EXPECT_EQ(barrier()->attempts, c.attempts);
    // The next retry keeps to the backoff.
    ASSERT_TRUE(retry_entry().has_value());
    EXPECT_EQ(retry_entry()->deadline - clock.now(), c.next_retry);
    if (c.dispatches == 2) {
      answer(1);
      EXPECT_EQ(engine->reveals, (std::vector{std::pair(item_id(2), kGeneration)}));
    }
  }
}

TEST_F(Barrier, TheTwentiethUnansweredDispatchRetires) {
  commit("https://a.test/");
  state.chrome_presentation.presentation_barriers.at(item_id(2)).attempts = 18;
  fire_retry();
  EXPECT_EQ(barrier()->attempts, 19u);
  ::testing::internal::CaptureStderr();
  fire_retry();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "engine: privileged chrome presentation callback remained unavailable; retiring exact hidden view\n");
  EXPECT_EQ(barrier(), nullptr);
  // A background tab quietly loses its view.
  EXPECT_FALSE(core::items_tab(state.tables.items, item_id(2))->view_open);
  EXPECT_EQ(engine->calls.back(), std::pair(std::string("close_view"), item_id(2)));
  EXPECT_EQ(sink->tabs.back().id, item_id(2).to_string());
}

TEST_F(Barrier, TheEngineAndTheHostDecideHowTheRevealGoes) {
  const struct {
    const char* name;
    std::uint8_t host;
    std::uint8_t reveal;
    bool revealed;
    const char* line;
  } cases[] = {
      {"host takes it at once", kPresentedNow, kEngineQueued, true, ""},
      {"reveal unsupported", kPresentedNow, kEngineUnsupported, false,
       "engine: gated native presentation acknowledgement is unsupported; retiring exact hidden view\n"},
      {"reveal not admitted", kPresentedNow, kEngineNotAdmitted, false, ""},
  };
  for (const auto& c : cases) {
    desktop->present_byte = c.host;
    engine->reveal_byte = c.reveal;
    sink->tabs.clear();
    forget_tab();
    ::testing::internal::CaptureStderr();
    commit("https://a.test/");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_EQ(state.chrome_presentation.presented_views.contains(item_id(2)), c.revealed) << c.name;
    ASSERT_FALSE(sink->tabs.empty()) << c.name;  // the host does not emit the projection itself
    EXPECT_EQ(sink->tabs.front().url, "https://a.test/") << c.name;
  }
  // The dispatcher stayed unavailable: retried, not retired.
  ASSERT_NE(barrier(), nullptr);
  EXPECT_TRUE(barrier()->verified);
  EXPECT_EQ(retry_entry()->deadline - clock.now(), 25ms);
}

// The active tab's first committed view is held hidden, so its window's layout gives it no pane; once the chrome
// verified the document, the layout that goes ahead of the reveal does, and later layouts keep it. A rejected
// document keeps the tab without a pane.
TEST_F(Barrier, TheLayoutAheadOfAVerifiedRevealGivesTheHeldTabItsPane) {
  const struct {
    const char* name;
    std::uint8_t verdict;
    bool pane_after;
  } cases[] = {{"accepted", 1, true}, {"rejected", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_tab();
    engine->placed.clear();
    engine->reveals.clear();
    desktop->present_byte = kPresentationFollows;
    add_tab_showing(2, "https://a.test/");
    window().active_item = item_id(2);
    state.projections.hidden_exact_views.insert(item_id(2));
    const auto panes_of_tab = [&] {
      EXPECT_FALSE(engine->placed.empty());
      if (engine->placed.empty()) return false;
      const auto& panes = engine->placed.back().first;
      return std::ranges::any_of(panes, [](const core::SplitPane& pane) { return pane.item == item_id(2); });
    };
    static_cast<void>(project_window_layout(state));
    EXPECT_FALSE(panes_of_tab());
    commit("https://a.test/");
    ::testing::internal::CaptureStderr();
    answer(c.verdict);
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(panes_of_tab(), c.pane_after);
    EXPECT_EQ(engine->reveals.size(), c.pane_after ? 1u : 0u);
    // The next layout (a resize, say) keeps what the reveal decided.
    window_resized(state, 1000, 700);
    EXPECT_EQ(panes_of_tab(), c.pane_after);
  }
}

TEST_F(Barrier, AShownTabThatRetiresGoesToViewFailureRecovery) {
  add_tab_showing(2, "https://a.test/");
  state.tables.windows.records.at(1).active_item = item_id(2);
  engine->reveal_byte = kEngineUnsupported;
  desktop->present_byte = kPresentedNow;
  ::testing::internal::CaptureStderr();
  commit("https://a.test/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "engine: gated native presentation acknowledgement is unsupported; retiring exact hidden view\n"
            "view-create: native failure or presentation retirement\n");
  EXPECT_EQ(hooks.blocker_dropped, std::vector{item_id(2)});
  EXPECT_EQ(barrier(), nullptr);
}

TEST_F(Barrier, MessagesForAnotherGenerationOrDeadlineChangeNothing) {
  commit("https://a.test/");
  const auto entry = *retry_entry();
  on_presentation_retry_due(state, hooks, item_id(2), kGeneration + 1, *entry.second);
  on_presentation_retry_due(state, hooks, item_id(2), kGeneration, *entry.second + 1ms);
  EXPECT_EQ(barrier()->attempts, 0u);
  EXPECT_TRUE(barrier()->awaiting_verdict);
  // A tab whose view went away loses every presentation record.
  ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(2)));
  on_presentation_retry_due(state, hooks, item_id(2), kGeneration, *entry.second);
  EXPECT_EQ(barrier(), nullptr);
  EXPECT_FALSE(retry_entry().has_value());
}

TEST(PresentationInstants, NeverPassTheDeadlineNorOverflow) {
  const MonotonicInstant t{std::chrono::seconds(100)};
  EXPECT_EQ(presentation_retry_moment(t, 0, t + 10s), t + 25ms);
  EXPECT_EQ(presentation_retry_moment(t, 200, t + 10s), t + 1s);
  EXPECT_EQ(presentation_retry_moment(t, 6, t + 500ms), t + 500ms);
  const MonotonicInstant end = MonotonicInstant::max() - 1ms;
  EXPECT_EQ(presentation_retry_moment(end, 0, MonotonicInstant::max()), end);
  EXPECT_EQ(presentation_barrier_deadline(t), t + 10s);
  EXPECT_EQ(presentation_barrier_deadline(end), end);
}

}  // namespace chrome_presentation_test
}  // namespace nomvel::app
