// Tabs moved into windows of their own and the compact video window, against the real items and window tables, a
// desktop host that keeps its completions, and the shell's mailbox that carries the creation answers.

#include "nomvel/app/shell/tab_windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace tab_windows_test {

using namespace test_support;
using ipc::OperationOutcome;
using ipc::OperationReason;
namespace video = ipc::video_window_action;

// A fixture of its own for each case of a table.
template <class Fixture>
struct Fresh : Fixture {
  void TestBody() override {}
};

constexpr OperationAnswer kApplied{};

// Window 1 shows tab 1 of tabs 1, 2 and 3, each live on its own https page; the desktop offers a tab-window host.
struct TabWindows : ShellAreasFixture {
  TabWindows() {
    for (std::uint64_t n : {1, 2, 3}) add_tab(n);
    state.tab_windows.host = host;
  }
  // The desktop answers its latest request; the answer reaches the shell through its mailbox.
  void answer(bool created) {
    ASSERT_FALSE(host->completions.empty());
    host->completions.back()(created);
    ShellMessage message = recv_shell_message(*shared);
    take_tab_window_message(state, model, hooks, message);
  }
  std::uint64_t detach_and_create(std::uint64_t n, bool compact) {
    const auto answer_now = compact ? detach_tab_to_video_window(state, model, hooks, item_id(n), "tok")
                                    : detach_tab(state, model, hooks, item_id(n), "tok");
    EXPECT_EQ(answer_now, answers::kNativePending);
    const std::uint64_t window = host->requests.back().window;
    answer(true);
    return window;
  }
  void add_window(std::uint64_t number) {
    state.tables.windows.records[number] = ShellWindowRecord{kProfileA, kSpaceA, std::nullopt, std::nullopt, number,
                                                             1200, 800, {}, std::nullopt};
    state.tables.windows.order.push_back(number);
  }
  void close(std::uint64_t window) {
    ShellMessage message(kWindowClosedKind);
    message.set_word(8, window);
    take_tab_window_message(state, model, hooks, message);
  }
  std::size_t windows() const { return state.tables.windows.records.size(); }

  std::shared_ptr<RecordingWindowHost> host = std::make_shared<RecordingWindowHost>();
  ModelStandIn model;
};

TEST_F(TabWindows, RefusalsChangeNothing) {
  enum class Setup { EightWindows, PrivateProfile, SplitLeaf, WorkPaneTab, PromptOpen, Unsettled, ToolView, NoHost };
  struct Case {
    const char* name;
    Setup setup;
    OperationAnswer answer;
  };
  static constexpr Case kCases[] = {
      {"eight windows", Setup::EightWindows, answers::kInvalidInput},
      {"private window", Setup::PrivateProfile, answers::kInvalidInput},
      {"split view leaf", Setup::SplitLeaf, answers::kInvalidInput},
      {"work pane tab", Setup::WorkPaneTab, answers::kInvalidInput},
      {"prompt open", Setup::PromptOpen, answers::kInvalidInput},
      {"page not settled", Setup::Unsettled, answers::kInvalidInput},
      {"tool view shown", Setup::ToolView, answers::kInvalidScope},
      {"no host", Setup::NoHost, {OperationOutcome::Rejected, OperationReason::UnsupportedCommand}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh<TabWindows> t;
    switch (c.setup) {
      case Setup::EightWindows:
        for (std::uint64_t n = 2; n <= kMaxBrowserWindows; ++n) t.add_window(n);
        break;
      case Setup::PrivateProfile:
        t.state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
        break;
      case Setup::SplitLeaf:
        t.window().split = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                                   core::SplitTree::leaf(item_id(2)));
        break;
      case Setup::WorkPaneTab:
        t.model.tool.work_pane_item = item_id(2);
        break;
      case Setup::PromptOpen:
        t.state.permission_prompt.prompt = PagePermissionPrompt{};
        break;
      case Setup::Unsettled:
        t.hooks.unsettled_pages.insert(item_id(2));
        break;
      case Setup::ToolView:
        t.state.tool_views.window = 1;
        t.state.tool_views.value = ToolView::Settings;
        break;
      case Setup::NoHost:
        t.state.tab_windows.host.reset();
        break;
    }
    const std::size_t before = t.windows();
    EXPECT_EQ(detach_tab(t.state, t.model, t.hooks, item_id(2)), c.answer);
    EXPECT_EQ(t.windows(), before);
    EXPECT_TRUE(t.host->requests.empty());
    EXPECT_TRUE(t.state.tab_windows.pending.empty());
    EXPECT_TRUE(t.state.tab_windows.secondary_windows.empty());
  }
}

TEST_F(TabWindows, MovingTheSameTabTwiceBeforeTheAnswerIsRefused) {
  EXPECT_EQ(detach_tab(state, model, hooks, item_id(2)), answers::kNativePending);
  EXPECT_EQ(detach_tab(state, model, hooks, item_id(2)), answers::kInvalidInput);
  EXPECT_EQ(host->requests.size(), 1U);
  // While the window is being created, closing that tab waits; closing another does not.
  EXPECT_TRUE(is_blocked_during_window_transition(state, {kCloseTabKind, item_id(2), false, {}}));
  EXPECT_FALSE(is_blocked_during_window_transition(state, {kCloseTabKind, item_id(3), false, {}}));
  EXPECT_TRUE(is_blocked_during_window_transition(state, {kShellOperation, std::nullopt, false, "window.newPrivate"}));
}

TEST_F(TabWindows, ACreatedWindowTakesTheTabAndTheSourceShowsItsNextTab) {
  add_tab(4, false);  // asleep: no view, still the source window's
  window().active_item = item_id(2);
  const std::uint64_t created = detach_and_create(2, false);
  EXPECT_EQ(created, 2U);
  const auto& request = host->requests.back();
  EXPECT_EQ(request.source_window, 1U);
  EXPECT_FALSE(request.compact);
  EXPECT_TRUE(request.had_live_view);
  EXPECT_TRUE(request.still_wanted->load());
  // The tab's view moves into the window made for it.
  EXPECT_EQ(engine->transfers, (std::vector{std::pair{item_id(2), created}}));
  const auto& record = state.tables.windows.records.at(created);
  EXPECT_EQ(record.active_item, item_id(2));
  EXPECT_EQ(record.width, 1200);
  EXPECT_EQ(state.tables.focused_window, 1U);
  EXPECT_EQ(window_of_item(state, item_id(2)), created);
  EXPECT_EQ(window().active_item, item_id(3));
  EXPECT_FALSE(item_in_focused_window(state, item_id(2)));
  EXPECT_TRUE(item_in_focused_window(state, item_id(3)));
  // The source window lists the tabs it kept, not the one that went, though both windows show the space.
  const auto listed = [&] {
    std::vector<std::string> ids;
    if (const auto layout = build_layout_state(state, hooks.favicon_cache())) {
      for (const auto& tab : layout->tabs) ids.push_back(tab.id);
    }
    return ids;
  };
  EXPECT_EQ(listed(), (std::vector{item_id(1).to_string(), item_id(3).to_string(), item_id(4).to_string()}));
  state.tables.focused_window = created;
  EXPECT_EQ(listed(), std::vector{item_id(2).to_string()});
  state.tables.focused_window = 1;
  EXPECT_EQ(host->fronts, std::vector<std::uint64_t>{created});
  ASSERT_EQ(sink->operations.size(), 1U);
  EXPECT_EQ(sink->operations[0], (ipc::OperationDisposition{"tok", kApplied.outcome, kApplied.reason}));
}

// The window a tab left shows the tab after it that is still its own, else the nearest one before it: the last tab
// of the list leaves the one before in front, and a tab after it that moved to another window is passed over.
TEST_F(TabWindows, TheSourceShowsItsOwnNextTabOrTheOneBeforeTheLastTabThatLeft) {
  window().active_item = item_id(3);
  const std::uint64_t first = detach_and_create(3, false);
  EXPECT_EQ(window().active_item, item_id(2));
  state.tables.focused_window = 1;
  window().active_item = item_id(2);
  add_tab(4);
  detach_and_create(2, false);
  EXPECT_EQ(window().active_item, item_id(4));
  EXPECT_NE(window_of_item(state, item_id(3)), std::optional<std::uint64_t>(1));
  EXPECT_EQ(window_of_item(state, item_id(3)), first);
}

TEST_F(TabWindows, ALateCreationAnswerRemovesTheWindowAgain) {
  enum class Meanwhile { Closed, MovedElsewhere, Nothing };
  struct Case {
    const char* name;
    bool created;
    Meanwhile meanwhile;
  };
  static constexpr Case kCases[] = {{"tab closed meanwhile", true, Meanwhile::Closed},
                                    {"tab moved to another window", true, Meanwhile::MovedElsewhere},
                                    {"not created", false, Meanwhile::Nothing}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh<TabWindows> t;
    ASSERT_EQ(detach_tab(t.state, t.model, t.hooks, item_id(2), "tok"), answers::kNativePending);
    const auto request = t.host->requests.back();
    if (c.meanwhile == Meanwhile::Closed) static_cast<void>(core::items_remove_many(t.state.tables.items, item_ids({2})));
    if (c.meanwhile == Meanwhile::MovedElsewhere) t.state.tab_windows.item_windows[item_id(2)] = 7;
    t.answer(c.created);
    EXPECT_EQ(t.windows(), 1U);
    EXPECT_FALSE(request.still_wanted->load());
    EXPECT_EQ(t.host->closed, std::vector<std::uint64_t>{request.window});
    EXPECT_TRUE(t.host->fronts.empty());
    ASSERT_EQ(t.sink->operations.size(), 1U);
    EXPECT_EQ(t.sink->operations[0].reason, answers::kNativeRefused.reason);
  }
}

TEST_F(TabWindows, ANewWindowOpensWithANewTabUnlessTheItemsTableIsFull) {
  EXPECT_EQ(open_new_window(state), answers::kNativePending);
  const ItemId created = host->requests.back().item;
  EXPECT_NE(core::items_get(state.tables.items, created), nullptr);
  answer(false);
  EXPECT_EQ(core::items_get(state.tables.items, created), nullptr);

  host->accept = false;
  EXPECT_EQ(open_new_window(state), answers::kNativeRefused);
  EXPECT_EQ(state.tables.items.size(), 3U);

  for (std::uint64_t n = 4; state.tables.items.size() < core::kMaxItems; ++n) add_tab(n, false);
  EXPECT_EQ(open_new_window(state), (OperationAnswer{OperationOutcome::Rejected, OperationReason::ItemLimitReached}));
}

// The new window is shown, and takes the focus, before the desktop reports it created: its tab, which has no view
// yet, still belongs to the source window until then, so the creation succeeds and the tab moves over.
TEST_F(TabWindows, ANewWindowThatTookTheFocusBeforeItsAnswerStillGetsItsTab) {
  EXPECT_EQ(open_new_window(state, "tok"), answers::kNativePending);
  const ItemId created = host->requests.back().item;
  const std::uint64_t window = host->requests.back().window;
  EXPECT_EQ(window_of_item(state, created), std::optional<std::uint64_t>(1));
  state.tables.focused_window = window;
  answer(true);
  EXPECT_NE(core::items_get(state.tables.items, created), nullptr);
  EXPECT_EQ(window_of_item(state, created), std::optional<std::uint64_t>(window));
  ASSERT_TRUE(state.tables.windows.records.contains(window));
  EXPECT_EQ(state.tables.windows.records.at(window).active_item, created);
  EXPECT_TRUE(state.tab_windows.records.contains(window));
}

// The new window has taken the focus by the time the answer comes: the source's next tab is still committed with the
// source in front, where it is laid out and shown, and the focus goes back to the new window.
TEST_F(TabWindows, ATabMovedOutOfItsWindowAfterTheNewWindowTookTheFocusLeavesTheSourceShowingItsNextTab) {
  window().active_item = item_id(1);
  ASSERT_EQ(detach_tab(state, model, hooks, item_id(1), "tok"), answers::kNativePending);
  const std::uint64_t created = host->requests.back().window;
  state.tables.focused_window = created;
  model.committed_in.clear();
  answer(true);
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(2));
  ASSERT_FALSE(model.committed_in.empty());
  EXPECT_EQ(model.committed_in.front(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(state.tables.focused_window, created);
  EXPECT_EQ(model.committed_in.back(), std::optional<std::uint64_t>(created));
  EXPECT_EQ(window_of_item(state, item_id(1)), created);
}

TEST_F(TabWindows, ClosingTheLastWindowDoesNothingAndASecondaryWindowClosesWithItsTabs) {
  close(1);
  EXPECT_EQ(windows(), 1U);
  const std::uint64_t created = detach_and_create(2, false);
  close(created);
  EXPECT_EQ(windows(), 1U);
  EXPECT_EQ(core::items_get(state.tables.items, item_id(2)), nullptr);
  EXPECT_NE(core::items_get(state.tables.items, item_id(3)), nullptr);
  EXPECT_EQ(hooks.side_state_dropped, item_ids({2}));
  EXPECT_EQ(host->closed, std::vector<std::uint64_t>{created});
  EXPECT_TRUE(state.tab_windows.records.empty());
  EXPECT_TRUE(state.tab_windows.secondary_windows.empty());
}

// A tab in a video window of window 1; the video window is focused for its own controls.
struct VideoWindows : TabWindows {
  VideoWindows() {
    video = detach_and_create(2, true);
    engine->media_commands.clear();
    state.tables.focused_window = video;
  }
  // As the command arrives: message 82.
  OperationAnswer act(ipc::VideoWindowAction action) {
    ShellMessage message(kVideoWindowActionKind);
    message.attach(8, std::move(action));
    const auto answer = take_video_window_message(state, model, hooks, message);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(OperationAnswer{});
  }
  std::vector<std::uint8_t> media_kinds() {
    std::vector<std::uint8_t> out;
    for (const auto& [item, command] : engine->media_commands) out.push_back(command.kind);
    return out;
  }
  std::uint64_t video = 0;
};

TEST_F(VideoWindows, AVideoWindowIsACompactChildWindowShowingTheTab) {
  const auto& record = state.tables.windows.records.at(video);
  EXPECT_EQ(record.width, kCompactWindowWidth);
  EXPECT_EQ(record.height, kCompactWindowHeight);
  EXPECT_TRUE(host->requests.back().compact);
  EXPECT_EQ(video_window_record(state, video)->parent, 1U);
  EXPECT_EQ(video_window_of_item(state, item_id(2)), video);
  ASSERT_FALSE(sink->video_windows.empty());
  EXPECT_EQ(sink->video_windows.back().item, item_id(2));
  // A video window cannot itself send a tab into another.
  EXPECT_EQ(detach_tab_to_video_window(state, model, hooks, item_id(2)), answers::kInvalidScope);
  // Nor, in front, does it take its parent's tabs.
  add_tab(4, false);
  pin_items_to_focused_window(state);
  EXPECT_FALSE(state.tab_windows.item_windows.contains(item_id(4)));
}

TEST_F(VideoWindows, ClosingTheFocusedVideoWindowHandsTheFocusBackToItsOwnWindow) {
  // Window 5 comes first in the order, yet the video window's own window takes the focus back; with that one gone
  // too, the order decides.
  add_window(5);
  std::erase(state.tables.windows.order, 5U);
  state.tables.windows.order.insert(state.tables.windows.order.begin(), 5U);
  close(video);
  EXPECT_EQ(state.tables.focused_window, 1U);
  EXPECT_FALSE(state.tables.windows.records.contains(video));
}

TEST_F(VideoWindows, SeekTakesOnlyAFiniteNumberThatIsNotNegative) {
  struct Case {
    double seconds;
    OperationAnswer answer;
  };
  static constexpr Case kCases[] = {{-1, answers::kInvalidInput},
                                    {std::numeric_limits<double>::infinity(), answers::kInvalidInput},
                                    {std::numeric_limits<double>::quiet_NaN(), answers::kInvalidInput},
                                    {0, kApplied},
                                    {-0.0, kApplied},
                                    {12.5, kApplied}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    const std::size_t sent = engine->media_commands.size();
    EXPECT_EQ(act(video::Seek{c.seconds}), c.answer);
    EXPECT_EQ(engine->media_commands.size(), sent + (c.answer == kApplied ? 1 : 0));
  }
  EXPECT_EQ(engine->media_commands.back().second, (MediaCommand{media_command_kind::kSeek, 12.5, false}));
  engine->media_byte = 1;
  EXPECT_EQ(act(video::Play{}), answers::kNativeRefused);
}

TEST_F(VideoWindows, AnActionWhileANormalWindowIsFocusedIsRefused) {
  state.tables.focused_window = 1;
  EXPECT_EQ(act(video::Pause{}), answers::kInvalidScope);
  EXPECT_TRUE(engine->media_commands.empty());
}

TEST_F(VideoWindows, BackFocusesTheWindowThatTookTheTabAndCloseLeavesTheFocusAfterPausing) {
  struct Case {
    bool back;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint64_t> fronts;
  };
  const Case cases[] = {{true, {media_command_kind::kVideoWindow}, {1}},
                        {false, {media_command_kind::kPause, media_command_kind::kVideoWindow}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back);
    Fresh<VideoWindows> t;
    t.host->fronts.clear();
    t.engine->transfers.clear();
    if (c.back) {
      EXPECT_EQ(t.act(video::Back{}), kApplied);
    } else {
      EXPECT_EQ(t.act(video::Close{}), kApplied);
    }
    EXPECT_EQ(t.media_kinds(), c.kinds);
    EXPECT_FALSE(t.engine->media_commands.back().second.on);
    EXPECT_EQ(t.host->fronts, c.fronts);
    EXPECT_EQ(t.host->closed, std::vector<std::uint64_t>{t.video});
    EXPECT_FALSE(t.state.tables.windows.records.contains(t.video));
    EXPECT_EQ(window_of_item(t.state, item_id(2)), 1U);
    // Its view goes back with it.
    EXPECT_EQ(t.engine->transfers, (std::vector{std::pair{item_id(2), std::uint64_t{1}}}));
    EXPECT_EQ(t.hooks.brought_forward, item_ids({2}));
    EXPECT_EQ(t.hooks.tool_view_signals, 1);
  }
}

TEST_F(VideoWindows, AVideoWindowWhoseTabWasClosedIsRemovedWithoutAMediaCommand) {
  static_cast<void>(core::items_remove_many(state.tables.items, item_ids({2})));
  close(video);
  EXPECT_FALSE(state.tables.windows.records.contains(video));
  EXPECT_TRUE(engine->media_commands.empty());
  EXPECT_EQ(engine->transfers.size(), 1u);  // only the move into the video window
  EXPECT_TRUE(hooks.brought_forward.empty());
  EXPECT_EQ(host->closed, std::vector<std::uint64_t>{video});
}

TEST_F(VideoWindows, MuteSetsTheTabsStateAndTheProjectionAdvancesAPlayingPosition) {
  core::MediaState media;
  media.playback.playing = true;
  media.playback.rate = 1;
  media.playback.position = 10;
  media.playback.duration_known = true;
  media.playback.duration = 100;
  media.reported_at = clock.now();
  hooks.media[item_id(2)] = media;
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(act(video::Mute{true}), kApplied);
  EXPECT_EQ(hooks.muted_tabs, (std::vector{std::pair{item_id(2), true}}));
  ASSERT_TRUE(sink->video_windows.back().position.has_value());
  EXPECT_DOUBLE_EQ(*sink->video_windows.back().position, 15.0);
  // The window's controls read the same state as the player's record of the held tab.
  const auto& player = sink->video_windows.back().player;
  ASSERT_TRUE(player.has_value());
  EXPECT_EQ(player->tab_id, item_id(2).to_string());
  EXPECT_TRUE(player->playing);
  EXPECT_DOUBLE_EQ(player->position, 15.0);
}

}  // namespace tab_windows_test
}  // namespace nomvel::app
