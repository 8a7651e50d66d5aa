// Blocked-request tallies in a fixed time zone on the manual clock: the counter the engine adds to, folded into seven
// local days, the new-tab page's question (message 139) through the production dispatch, the once-a-minute saves and
// the shutdown's forced save, against a store port that records loads and saves and answers as each case tells it.

#include "nomvel/app/shell/blocked_tallies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/time_zone.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace blocked_tallies_test {

using test_support::kProfileA;
using test_support::kProfileB;
using namespace std::chrono_literals;

enum class Saves : std::uint8_t { Stored, Refused, Failed, Pending };

struct Save {
  core::ids::ProfileId profile;
  BlockedTallyDays days;
  std::chrono::steady_clock::duration at{};
};

struct TallyStore : AppStorePort {
  explicit TallyStore(platform::ManualClock& clock) : clock_(clock) {}
  bool load_blocked_tallies(core::ids::ProfileId,
                            std::move_only_function<void(std::optional<BlockedTallyDays>)> done) override {
    ++loads;
    if (refuse_loads) return false;
    if (hold_loads) {
      held.push_back(std::move(done));
    } else {
      done(stored);
    }
    return true;
  }
  bool save_blocked_tallies(core::ids::ProfileId profile, const BlockedTallyDays& days,
                            std::shared_ptr<BlockedSaveTicket> ticket) override {
    attempts.push_back(clock_.now().time_since_epoch());
    if (saves == Saves::Refused) return false;
    saved.push_back({profile, days, clock_.now().time_since_epoch()});
    if (saves == Saves::Stored) ticket->finish(true);
    if (saves == Saves::Failed) ticket->finish(false);
    return true;
  }
  bool write_application_setting(std::string_view, std::string_view) override { return true; }

  Saves saves = Saves::Stored;
  bool refuse_loads = false;
  bool hold_loads = false;
  std::optional<BlockedTallyDays> stored = BlockedTallyDays{};
  std::vector<std::move_only_function<void(std::optional<BlockedTallyDays>)>> held;
  int loads = 0;
  std::vector<std::chrono::steady_clock::duration> attempts;
  std::vector<Save> saved;

 private:
  platform::ManualClock& clock_;
};

// Central European time, whose summer time begins on the last Sunday of March.
class Tallies : public ::testing::Test {
 private:
  platform::ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

struct Shell : test_support::ShellAreasRig {
  Shell() { state.ports.store = store; }
  std::int64_t today() { return core::local_day_number(clock.wall_now_ms()); }
  BlockedRequestCounter& counter(core::ids::ProfileId profile = kProfileA) {
    return *state.blocked_tallies.at(profile).counter;
  }
  void block(std::uint64_t requests) { counter().count.fetch_add(requests); }
  // Message 139 through the production dispatch; the reply as the front-end receives it.
  base::ReplyReceiver<ShellOptionalReply> ask(core::ids::ProfileId profile = kProfileA) {
    auto [sender, receiver] = base::make_reply<ShellOptionalReply>(clock);
    ShellMessage message(kBlockerStatsRequestKind);
    message.set_word(kBlockerStatsProfileAt, profile.value().hi).set_word(kBlockerStatsProfileAt + 8, profile.value().lo);
    message.attach(*shell_reply_at(kBlockerStatsRequestKind), std::move(sender));
    dispatch->handle_shell_message(state, std::move(message));
    return std::move(receiver);
  }
  void make_private() {
    const_cast<core::ProfileRecord*>(core::profiles_get(state.tables.profiles, kProfileA))->kind =
        core::ProfileKind::Incognito;
  }

  std::shared_ptr<TallyStore> store = std::make_shared<TallyStore>(clock);
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

// "none" as no value; a view as its JSON, read back.
std::optional<ipc::BlockerStatsView> view_of(base::ReplyReceiver<ShellOptionalReply>& reply) {
  auto answered = reply.try_recv();
  EXPECT_TRUE(answered.has_value()) << "no answer yet";
  if (!answered || !*answered) return std::nullopt;
  const std::string text(answered->value().begin(), answered->value().end());
  auto view = json::read<ipc::BlockerStatsView>(text, json::persisted);
  EXPECT_TRUE(view.has_value()) << text;
  return view ? std::optional(*view) : std::nullopt;
}

TEST_F(Tallies, LocalMidnightMovesTodayIntoTheWeek) {
  struct Case {
    const char* name;
    std::chrono::hours later;  // from 02:00 local time on the first day
    std::uint64_t today;       // after two more blocked requests
    std::uint64_t week;
  };
  // The store holds 1..7 for the days up to the first day; five requests are folded in on it.
  const Case cases[] = {
      {"same day", 21h, 7 + 5 + 2, 28 + 5 + 2},
      {"just after midnight", 22h, 2, 28 - 1 + 5 + 2},
      {"three days on", 22h + 48h, 2, (4 + 5 + 6 + 7 + 5) + 2},
      {"six days on", 22h + 120h, 2, 7 + 5 + 2},
      {"a week on", 22h + 144h, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.store->stored = BlockedTallyDays{shell.today(), {1, 2, 3, 4, 5, 6, 7}};
    ensure_blocked_tally(shell.state, kProfileA);
    shell.block(5);
    auto first = shell.ask();
    const auto start = view_of(first);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->today, 12u);
    EXPECT_EQ(start->last_7_days, 33u);
    EXPECT_EQ(start->days, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 12}));

    shell.clock.advance(c.later);
    shell.block(2);
    auto later = shell.ask();
    const auto moved = view_of(later);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->today, c.today);
    EXPECT_EQ(moved->last_7_days, c.week);
    EXPECT_EQ(moved->days.size(), 7u);
  }
}

TEST_F(Tallies, OnlyTheFocusedWindowsKnownProfileIsAnswered) {
  Shell shell;
  auto other = shell.ask(kProfileB);
  EXPECT_EQ(view_of(other), std::nullopt);
  EXPECT_EQ(shell.state.blocked_tallies.count(kProfileB), 0u);

  // A load storage refuses leaves the days unloaded: "none", and the next question asks again.
  shell.store->refuse_loads = true;
  auto refused = shell.ask();
  EXPECT_EQ(view_of(refused), std::nullopt);
  shell.store->refuse_loads = false;
  auto loaded = shell.ask();
  const auto view = view_of(loaded);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->today, 0u);
  EXPECT_EQ(shell.store->loads, 2);
}

TEST_F(Tallies, TwoQuestionsDuringAPendingLoad) {
  Shell shell;
  shell.store->hold_loads = true;
  shell.store->stored = BlockedTallyDays{shell.today(), {0, 0, 0, 0, 0, 0, 4}};
  auto first = shell.ask();
  EXPECT_EQ(first.try_recv().error(), base::ReplyError::Timeout);
  auto second = shell.ask();
  EXPECT_EQ(view_of(first), std::nullopt);
  EXPECT_EQ(second.try_recv().error(), base::ReplyError::Timeout);
  ASSERT_EQ(shell.store->held.size(), 1u);

  // Storage answers on its own thread; counts blocked meanwhile are folded in with it.
  shell.block(3);
  std::thread storage([&] { shell.store->held[0](shell.store->stored); });
  storage.join();
  const auto view = view_of(second);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->today, 7u);
  EXPECT_EQ(view->last_7_days, 7u);
  // What the load's completion folded is saved by the next tick.
  EXPECT_TRUE(shell.store->saved.empty());
  flush_blocked_tallies(shell.state);
  ASSERT_EQ(shell.store->saved.size(), 1u);
  EXPECT_EQ(shell.store->saved[0].days.days.back(), 7u);
}

TEST_F(Tallies, APrivateProfileShowsCountsButStoresNothing) {
  Shell shell;
  shell.make_private();
  ensure_blocked_tally(shell.state, kProfileA);
  for (int tick = 0; tick < 5; ++tick) {
    shell.block(2);
    flush_blocked_tallies(shell.state);
    shell.clock.advance(2min);
  }
  auto reply = shell.ask();
  const auto view = view_of(reply);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->today, 10u);
  EXPECT_TRUE(flush_blocked_tallies_for_shutdown(shell.state, shell.clock.now()));
  EXPECT_EQ(shell.store->loads, 0);
  EXPECT_TRUE(shell.store->attempts.empty());
}

TEST_F(Tallies, StorageHearsOfATallyAtMostOnceAMinute) {
  struct Case {
    const char* name;
    Saves saves;
    std::vector<int> attempts;  // seconds after the first tick
  };
  // A request is blocked on every tick up to 70 s; ticks run every 10 s up to 200 s. A stored save that saw every
  // count ends the saving; a refused or failed one is tried again a minute later, for as long as it fails.
  const Case cases[] = {
      {"stored", Saves::Stored, {0, 60, 120}},
      {"refused", Saves::Refused, {0, 60, 120, 180}},
      {"failed", Saves::Failed, {0, 60, 120, 180}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.store->saves = c.saves;
    ensure_blocked_tally(shell.state, kProfileA);
    const auto start = shell.clock.now().time_since_epoch();
    for (int second = 0; second <= 200; second += 10) {
      if (second <= 70) shell.block(1);
      flush_blocked_tallies(shell.state);
      shell.clock.advance(10s);
    }
    std::vector<int> attempts;
    for (const auto at : shell.store->attempts) {
      attempts.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(at - start).count()));
    }
    EXPECT_EQ(attempts, c.attempts);
    if (c.saves == Saves::Stored) EXPECT_EQ(shell.store->saved.back().days.days.back(), 8u);
  }
}

TEST_F(Tallies, ShutdownForcesTheSaveAndWaitsForIt) {
  struct Case {
    const char* name;
    Saves saves;
    bool proven;
  };
  const Case cases[] = {
      {"stored", Saves::Stored, true},
      {"refused", Saves::Refused, false},
      {"failed", Saves::Failed, false},
      {"unanswered at the deadline", Saves::Pending, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ensure_blocked_tally(shell.state, kProfileA);
    shell.block(1);
    flush_blocked_tallies(shell.state);  // saved
    shell.block(4);
    flush_blocked_tallies(shell.state);  // within the minute: not saved
    ASSERT_EQ(shell.store->attempts.size(), 1u);
    shell.store->saves = c.saves;
    EXPECT_EQ(flush_blocked_tallies_for_shutdown(shell.state, shell.clock.now()), c.proven);
    ASSERT_EQ(shell.store->attempts.size(), 2u);
    if (c.saves != Saves::Refused) EXPECT_EQ(shell.store->saved.back().days.days.back(), 5u);
  }
  // A save that was stored with every count, and not yet folded by a later tick: nothing is left to save, so the
  // shutdown is proven without a second save.
  Shell saved;
  ensure_blocked_tally(saved.state, kProfileA);
  saved.block(2);
  flush_blocked_tallies(saved.state);
  ASSERT_EQ(saved.store->attempts.size(), 1u);
  EXPECT_TRUE(flush_blocked_tallies_for_shutdown(saved.state, saved.clock.now()));
  EXPECT_EQ(saved.store->attempts.size(), 1u);
  // Nothing unsaved: nothing to wait for.
  Shell idle;
  ensure_blocked_tally(idle.state, kProfileA);
  EXPECT_TRUE(flush_blocked_tallies_for_shutdown(idle.state, idle.clock.now()));
  EXPECT_TRUE(idle.store->attempts.empty());
}

TEST_F(Tallies, AClearedHistoryStartsFromZeroAndARetiredTallyAnswersNothing) {
  Shell shell;
  shell.store->stored = BlockedTallyDays{shell.today(), {9, 9, 9, 9, 9, 9, 9}};
  ensure_blocked_tally(shell.state, kProfileA);
  shell.block(3);
  reset_blocked_tally(shell.state, kProfileA);
  auto reply = shell.ask();
  const auto view = view_of(reply);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->last_7_days, 0u);
  // The zeros replace the stored week, or it would come back with the next start.
  flush_blocked_tallies(shell.state);
  ASSERT_EQ(shell.store->saved.size(), 1u);
  EXPECT_EQ(shell.store->saved[0].days, (BlockedTallyDays{shell.today(), {}}));
  EXPECT_EQ(shell.store->loads, 1);

  retire_blocked_tally(shell.state, kProfileA);
  shell.block(2);
  auto retired = shell.ask();
  EXPECT_EQ(view_of(retired), std::nullopt);
  flush_blocked_tallies(shell.state);
  shell.clock.advance(2min);
  flush_blocked_tallies(shell.state);
  EXPECT_EQ(shell.store->saved.size(), 1u);
  EXPECT_EQ(shell.store->loads, 1);
}

}  // namespace blocked_tallies_test
}  // namespace nomvel::app
