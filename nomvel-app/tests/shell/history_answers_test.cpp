// History calls through the production dispatch: the store side runs as jobs on the store reader's command lane,
// which the test runs by hand against a history port and whose results come back as store read results; clearing a
// range clears the shell's own closed tabs of that range first.

#include "nomvel/app/shell/history_answers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_lane.hpp"
#include "history_port.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/blocked_tallies.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/clock.hpp"
#include "model_stand_in.hpp"
#include "page_requests_stand_in.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace history_answers_test {

using ipc::HistoryResponse;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
namespace call = ipc::history_call;
namespace response = ipc::history_response;

// The shell's own port: it clears tracked time when told to (or refuses), and lists two zoom levels of profile A,
// one set two hours ago and one ten minutes ago.
struct ClearingStore : AppStorePort {
  explicit ClearingStore(std::int64_t now) : now(now) {}
  bool clear_time_records(core::ids::ProfileId profile, std::optional<std::int64_t> from_hour) override {
    time_clears.emplace_back(profile, from_hour);
    return clear_time;
  }
  std::optional<std::vector<StoredSiteZoom>> list_site_zoom_levels(core::ids::ProfileId profile) override {
    if (profile != kProfileA) return std::vector<StoredSiteZoom>{};
    return std::vector<StoredSiteZoom>{{"old.test", 150, now - 7'200}, {"t1.test", 80, now - 600}};
  }
  bool update_history_title(core::ids::ProfileId, std::string_view url, std::string_view title) override {
    titles.push_back(std::string(url) + " " + std::string(title));
    return true;
  }
  std::int64_t now;
  bool clear_time = true;
  std::vector<std::string> titles;
  std::vector<std::pair<core::ids::ProfileId, std::optional<std::int64_t>>> time_clears;
};

// Window 1 of profile A with its store reader's lanes (no reader thread: the test runs the jobs) and
// its own store port.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    state.read_lanes = std::make_shared<StoreReaderQueue>(clock);
    state.ports.store = own;
  }
  // Sends the call for profile A; its answers, as JSON, land in `answers` in order.
  void ask(ipc::HistoryCall call) {
    std::move_only_function<void(HistoryResponse)> reply(
        [answers = answers](HistoryResponse r) { answers->push_back(json::write(r)); });
    dispatch->handle_shell_message(state, data_call_message(shell_kind::kHistoryCall, std::move(call),
                                                            std::move(reply), kProfileA));
  }
  std::size_t queued() { return test_support::queued_command_jobs(*state.read_lanes); }
  // Runs the oldest queued job as the reader would and hands its result to the shell.
  void run_one_job() {
    auto result = test_support::run_oldest_command_job(*state.read_lanes, store);
    ASSERT_TRUE(result);
    dispatch->handle_shell_message(state, std::move(*result));
  }

  // A closed tab of the profile, closed `ago` before now.
  void closed(core::ids::ProfileId profile, std::string url, std::chrono::seconds ago) {
    core::BoundedClosedTab tab;
    tab.profile = profile;
    tab.space = kSpaceA;
    tab.url = std::move(url);
    tab.session_id = core::ids::ClosedSessionId::generate();
    tab.closed_at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch() - ago).count());
    state.tables.recently_closed.push_back(std::move(tab));
  }
  std::vector<std::string> closed_urls() const {
    std::vector<std::string> urls;
    for (const auto& tab : state.tables.recently_closed) urls.push_back(tab.url);
    return urls;
  }

  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
  test_support::HistoryPort store{30};
  std::shared_ptr<ClearingStore> own = std::make_shared<ClearingStore>(platform::now_unix_seconds(clock));
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

const call::Page kPage{"", ipc::HistoryRange::Everything, std::nullopt, 2};

TEST(HistoryJobs, AnAdmittedCallWaitsForItsJobAndANinthIsRefusedForCapacity) {
  Shell shell;
  for (int n = 0; n < 8; ++n) shell.ask(kPage);
  EXPECT_TRUE(shell.answers->empty());
  EXPECT_EQ(shell.queued(), 8u);
  shell.ask(kPage);
  EXPECT_EQ(*shell.answers,
            std::vector<std::string>{json::write(HistoryResponse(response::Error{ipc::HistoryError::Capacity}))});
  EXPECT_EQ(shell.queued(), 8u);  // a refused call queues nothing
  // A refused clear touches none of the shell's own records either.
  shell.closed(kProfileA, "https://recent.test/", std::chrono::minutes(10));
  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  EXPECT_EQ(shell.answers->back(), json::write(HistoryResponse(response::Error{ipc::HistoryError::Capacity})));
  EXPECT_EQ(shell.closed_urls(), std::vector<std::string>{"https://recent.test/"});
  EXPECT_TRUE(shell.own->time_clears.empty());
  EXPECT_TRUE(shell.engine->profile_restoration_erasures.empty());
  shell.answers->pop_back();

  // The first job's result answers the first caller with its page; a result nobody waits for is dropped.
  shell.run_one_job();
  ASSERT_EQ(shell.answers->size(), 2u);
  const response::Page page{{{30, "https://a.example/", "A", 30, std::nullopt},
                             {29, "https://a.example/", "A", 29, std::nullopt}},
                            "29"};
  EXPECT_EQ(shell.answers->back(), json::write(HistoryResponse(page)));
  ShellMessage stale(kStoreReadResult);
  stale.set_word(kReadKindAt, kHistoryAnswerResult).set_word(24, 99);
  shell.dispatch->handle_shell_message(shell.state, std::move(stale));
  EXPECT_EQ(shell.answers->size(), 2u);
  EXPECT_EQ(shell.state.history_jobs.pending.size(), 7u);
}

// A tab's title that arrived within the title delay of its visit is written before a history page is read, so the
// page lists the visit by its title; a removal leaves it to the delay.
TEST(HistoryJobs, AHistoryPageIsReadAfterTheTitlesTheShellStillHoldsBack) {
  Shell shell;
  ASSERT_TRUE(core::items_set_title(shell.state.tables.items, item_id(1), "Blue page"));
  shell.state.intake.visits.last_visits[item_id(1)] = {"https://t1.test/", shell.clock.now()};
  shell.state.intake.visits.recent_title_views.insert(item_id(1));
  shell.ask(call::Forget{{"https://other.test/"}});
  EXPECT_TRUE(shell.own->titles.empty());
  shell.ask(kPage);
  EXPECT_EQ(shell.own->titles, std::vector<std::string>{"https://t1.test/ Blue page"});
  EXPECT_EQ(shell.queued(), 2u);
  EXPECT_TRUE(shell.state.intake.visits.recent_title_views.empty());
}

TEST(HistoryJobs, CallsTheShellCannotTakeAreAnsweredAtOnce) {
  struct Case {
    const char* what;
    core::ids::ProfileId profile;
    ipc::HistoryCall call;
    bool lanes;
    bool deleting;
    ipc::HistoryError error;
  };
  const Case cases[] = {
      {"another profile than the focused window's", kProfileB, kPage, true, false, ipc::HistoryError::Invalid},
      {"a page of no results", kProfileA, call::Page{"", ipc::HistoryRange::Day, std::nullopt, 0}, true, false,
       ipc::HistoryError::Invalid},
      {"no store reader", kProfileA, kPage, false, false, ipc::HistoryError::Unavailable},
      {"a profile being deleted keeps its history closed", kProfileA, call::Forget{{"https://a.example/"}}, true, true,
       ipc::HistoryError::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shell shell;
    if (!c.lanes) shell.state.read_lanes.reset();
    if (c.deleting) shell.state.deletion.table.emplace(kProfileA, ProfileDeletion{});
    std::move_only_function<void(HistoryResponse)> reply(
        [answers = shell.answers](HistoryResponse r) { answers->push_back(json::write(r)); });
    shell.dispatch->handle_shell_message(
        shell.state, data_call_message(shell_kind::kHistoryCall, c.call, std::move(reply), c.profile));
    EXPECT_EQ(*shell.answers, std::vector<std::string>{json::write(HistoryResponse(response::Error{c.error}))});
    EXPECT_TRUE(shell.state.history_jobs.pending.empty());
    EXPECT_TRUE(shell.engine->profile_restoration_erasures.empty());
  }
}

TEST(HistoryJobs, ClearingTheLastHourForgetsOnlyTheTabsClosedWithinIt) {
  Shell shell;
  shell.state.session_save.tracking = true;
  set_extension_data_subscription(shell.state, kProfileA, {false, false, true});
  const auto revision = shell.state.session_save.revision;
  shell.closed(kProfileA, "https://old.test/", std::chrono::hours(2));
  shell.closed(kProfileA, "https://recent.test/", std::chrono::minutes(10));
  shell.closed(kProfileB, "https://other.test/", std::chrono::minutes(5));
  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  EXPECT_EQ(shell.closed_urls(), (std::vector<std::string>{"https://old.test/", "https://other.test/"}));
  ASSERT_EQ(shell.sink->closed_menus.size(), 1u);
  EXPECT_EQ(shell.queued(), 1u);
  EXPECT_EQ(shell.engine->profile_restoration_erasures, std::vector{kProfileA});
  // The shortened list is saved with the session and told to the extensions that follow closed tabs.
  EXPECT_GT(shell.state.session_save.revision, revision);
  EXPECT_TRUE(shell.state.session_save.first_unsaved);
  const std::vector closed_change{std::pair(kProfileA, ExtensionDataChange{ExtensionChangeKind::closed_tabs, {}})};
  EXPECT_EQ(shell.engine->data_changes, closed_change);

  // Nothing more within the hour: the menu is not sent again, nor the change; the store side still runs.
  const auto after_first = shell.state.session_save.revision;
  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  EXPECT_EQ(shell.sink->closed_menus.size(), 1u);
  EXPECT_EQ(shell.state.session_save.revision, after_first);
  EXPECT_EQ(shell.engine->data_changes, closed_change);
  EXPECT_EQ(shell.queued(), 2u);

  // Forgetting addresses leaves the closed tabs alone; clearing everything takes all of the profile's.
  shell.ask(call::Forget{{"https://old.test/"}});
  EXPECT_EQ(shell.closed_urls().size(), 2u);
  shell.ask(call::Clear{ipc::HistoryRange::Everything});
  EXPECT_EQ(shell.closed_urls(), std::vector<std::string>{"https://other.test/"});
  EXPECT_EQ(shell.engine->profile_restoration_erasures.size(), 4u);
  EXPECT_TRUE(shell.answers->empty());
}

TEST(HistoryJobs, ClearingARangeClearsTheProfilesTimeAndZoomLevelsFromItsStart) {
  Shell shell;
  const std::int64_t now = shell.own->now;
  auto& own = shell.own;
  const auto zoom_levels = [&shell] {
    auto answers = std::make_shared<std::vector<std::string>>();
    std::move_only_function<void(ipc::zoom::ZoomResponse)> reply(
        [answers](ipc::zoom::ZoomResponse r) { answers->push_back(json::write(r)); });
    shell.dispatch->handle_shell_message(shell.state, data_call_message(shell_kind::kZoomCall,
                                                                        ipc::zoom::ZoomCall(ipc::zoom::zoom_call::Levels{}),
                                                                        std::move(reply), kProfileA));
    return *answers;
  };
  const auto levels = [](std::vector<ipc::zoom::ZoomLevelView> views) {
    return std::vector{json::write(ipc::zoom::ZoomResponse(ipc::zoom::zoom_response::Levels{std::move(views)}))};
  };
  ASSERT_EQ(zoom_levels(), levels({{"old.test", 150}, {"t1.test", 80}}));

  // The last hour: storage clears the time from the local hour an hour ago on, and the level set within the hour
  // goes (the store drops it with the history); the tab of that site is zoomed back to the default.
  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  ASSERT_EQ(own->time_clears.size(), 1u);
  EXPECT_EQ(own->time_clears[0], std::pair(kProfileA, std::optional(core::local_hour_number((now - 3'600) * 1'000))));
  EXPECT_EQ(zoom_levels(), levels({{"old.test", 150}}));
  EXPECT_EQ(shell.queued(), 1u);

  // Forgetting addresses clears no time; clearing everything clears it all, and every level.
  shell.ask(call::Forget{{"https://old.test/"}});
  EXPECT_EQ(own->time_clears.size(), 1u);
  shell.ask(call::Clear{ipc::HistoryRange::Everything});
  ASSERT_EQ(own->time_clears.size(), 2u);
  EXPECT_EQ(own->time_clears[1], std::pair(kProfileA, std::optional<std::int64_t>()));
  EXPECT_EQ(zoom_levels(), levels({}));
  EXPECT_EQ(shell.queued(), 3u);

  // Time storage will not clear stops the clearing: nothing else of the range goes and no job is queued.
  own->clear_time = false;
  shell.closed(kProfileA, "https://recent.test/", std::chrono::minutes(5));
  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  EXPECT_EQ(*shell.answers,
            std::vector<std::string>{json::write(HistoryResponse(response::Error{ipc::HistoryError::Unavailable}))});
  EXPECT_EQ(shell.closed_urls(), std::vector<std::string>{"https://recent.test/"});
  EXPECT_EQ(shell.queued(), 3u);
}

// Clearing history starts the profile's blocked-request counts again from zero, in the shell and in the engine;
// forgetting addresses leaves them.
TEST(HistoryJobs, ClearingHistoryStartsTheBlockedCountsAgain) {
  Shell shell;
  ensure_blocked_tally(shell.state, kProfileA);
  const auto tally = [&shell] { return shell.state.blocked_tallies.at(kProfileA); };
  tally().counter->count.store(5);
  shell.ask(call::Forget{{"https://old.test/"}});
  EXPECT_EQ(tally().counter->count.load(), 5u);
  EXPECT_FALSE(tally().tally->state.loaded) << "the store refused the load";

  shell.ask(call::Clear{ipc::HistoryRange::Hour});
  EXPECT_EQ(tally().counter->count.load(), 0u);
  EXPECT_TRUE(tally().tally->state.loaded);
  EXPECT_EQ(tally().tally->state.days.days, (std::array<std::uint64_t, 7>{}));
  EXPECT_TRUE(tally().tally->state.dirty) << "the zeros are saved over the stored week";
}

// Forgetting and clearing stored history is a change the profile's subscribed extensions hear of; a page read, or a
// removal the store failed, is none.
TEST(HistoryJobs, ARemovalIsAHistoryChangeForSubscribedExtensions) {
  Shell shell;
  set_extension_data_subscription(shell.state, kProfileA, {true, false, false});
  struct RemovingPort : AppStorePort {
    std::optional<std::uint64_t> forget_history_urls(core::ids::ProfileId, const std::vector<std::string>&) override {
      return forgets ? std::optional<std::uint64_t>(2) : std::nullopt;
    }
    std::optional<std::uint64_t> remove_history_visits(core::ids::ProfileId, std::optional<std::int64_t>) override {
      return 5;
    }
    bool forgets = true;
  } store;
  struct Case {
    const char* what;
    ipc::HistoryCall call;
    bool forgets;
    bool change;
  };
  const Case cases[] = {
      {"a page", kPage, true, false},
      {"forgetting addresses", call::Forget{{"https://a.example/"}}, true, true},
      {"forgetting the store failed", call::Forget{{"https://a.example/"}}, false, false},
      {"clearing the last day", call::Clear{ipc::HistoryRange::Day}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.forgets = c.forgets;
    shell.ask(c.call);
    auto output = test_support::run_oldest_command_job_whole(*shell.state.read_lanes, store);
    ASSERT_TRUE(output && output->result);
    shell.dispatch->handle_shell_message(shell.state, std::move(*output->result));
    ASSERT_EQ(output->change.has_value(), c.change);
    if (!c.change) continue;
    EXPECT_EQ(output->change->kind, StoreChangeKind::history);
    const std::size_t pushed = shell.engine->data_changes.size();
    shell.dispatch->handle_shell_message(shell.state, std::move(output->change->message));
    ASSERT_EQ(shell.engine->data_changes.size(), pushed + 1);
    EXPECT_EQ(shell.engine->data_changes.back(),
              std::pair(kProfileA, ExtensionDataChange{ExtensionChangeKind::address, {}}));
  }
}

// The rows name the icons the panel's cache holds; the answers' deliveries are sent.
TEST(HistoryJobs, VisitsAndClosedTabsCarryThePanelsCachedIcons) {
  Shell shell;
  test_support::ModelStandIn model;
  test_support::RecordingFaviconCache cache;
  cache.focused_profile = kProfileA;
  cache.icons[{kProfileA, "https://a.example"}] = "r1";
  const ipc::IconRef icon{"https://a.example", "r1"};
  std::vector<HistoryResponse> got;
  const auto ask = [&](ipc::HistoryCall c) {
    answer_history_call(shell.state, model, cache, kProfileA, c, [&got](HistoryResponse r) { got.push_back(r); });
  };

  ask(kPage);
  auto result = test_support::run_oldest_command_job(*shell.state.read_lanes, shell.store);
  ASSERT_TRUE(result);
  ASSERT_TRUE(take_history_job_result(shell.state, cache, *result));
  ASSERT_EQ(got.size(), 1u);
  const auto* page = std::get_if<response::Page>(&got[0]);
  ASSERT_TRUE(page && !page->visits.empty());
  EXPECT_EQ(page->visits[0].icon, icon);

  shell.closed(kProfileA, "https://a.example/closed", std::chrono::minutes(1));
  shell.closed(kProfileA, "https://b.example/", std::chrono::minutes(1));
  const int flushes = cache.flushes;
  ask(call::ClosedTabs{});
  ASSERT_EQ(got.size(), 2u);
  const auto* closed = std::get_if<response::ClosedTabs>(&got[1]);
  ASSERT_TRUE(closed && closed->tabs.size() == 2u);
  EXPECT_EQ(closed->tabs[0].icon, std::nullopt);  // newest first: b.example has none cached
  EXPECT_EQ(closed->tabs[1].icon, icon);
  EXPECT_GT(cache.flushes, flushes);
}

}  // namespace history_answers_test
}  // namespace
}  // namespace nomvel::app
