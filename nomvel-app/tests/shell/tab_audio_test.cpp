// Tab audio and the sidebar's media player as the program runs them: the engine's audio and media-session reports
// come in as engine events through the production dispatch, the audible linger ends through the timer's message on
// the manual clock, and muting and the player's actions are operations answered with their dispositions.

#include "nomvel/app/shell/tab_audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/ipc/media.hpp"
#include "model_stand_in.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace tab_audio_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using engine::EngineEvent;
using engine::EngineEventKind;
using engine::EngineRecord;
using engine::ViewReport;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// A second space of profile A, which window 1 does not show.
const core::ids::SpaceId kOtherSpace(core::Ulid{2, 9});

core::MediaReport media_report(bool playing, std::string title = "Song", double position = 5) {
  core::MediaPlayback media;
  media.duration_known = true;
  media.duration = 200;
  media.title = std::move(title);
  media.position = position;
  media.rate = 1;
  media.playing = playing;
  media.item_key = "ab";
  return core::MediaReport{"key", media};
}

// Window 1 shows tab 1 of Today tabs 1 to 3 (each at "https://tN.test/" with a view), tab 4 lives in another space
// of the same profile; the shell tracks its session, so the engine's reports are taken.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kOtherSpace, kProfileA, "Other", {}}));
    add_tab(1);
    add_tab(2);
    add_tab(3);
    add_tab_showing(4, "https://www.music.test/list");
    core::Item* four = const_cast<core::Item*>(core::items_get(state.tables.items, item_id(4)));
    four->placement = core::ItemPlacement::in_space(kOtherSpace, core::ItemSection::Today);
    state.session_save.tracking = true;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void audio(std::uint64_t n, bool playing) {
    ViewReport report;
    report.view = item_id(n);
    report.flags[0] = playing ? 1 : 0;
    send(engine_event_message(EngineEvent::of<EngineEventKind::MediaPlaybackChanged>(std::move(report))));
  }
  void session(std::uint64_t n, std::optional<core::MediaReport> media) {
    ViewReport report;
    report.view = item_id(n);
    if (media) report.record = EngineRecord::of(std::move(*media));
    send(engine_event_message(EngineEvent::of<EngineEventKind::MediaSessionChanged>(std::move(report))));
  }
  // The command as an operation; its disposition.
  ipc::OperationDisposition operate(ShellMessage command) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, std::move(command));
    operation.attach(16, std::string("op"));
    const std::size_t before = sink->operations.size();
    send(std::move(operation));
    EXPECT_EQ(sink->operations.size(), before + 1);
    return sink->operations.back();
  }
  OperationAnswer mute(std::uint64_t n, bool muted) {
    const auto d = operate(item_command_message(shell_kind::kTabMuted, item_id(n), muted));
    return {d.outcome, d.reason};
  }
  OperationAnswer act(std::uint64_t n, ipc::MediaPlayerAction action) {
    ShellMessage command = item_command_message(shell_kind::kMediaPlayerAction, item_id(n));
    command.attach(8, std::move(action));
    const auto d = operate(std::move(command));
    return {d.outcome, d.reason};
  }
  // The audio deadline the shell armed on the timer worker, if any.
  std::optional<platform::Clock::time_point> audio_deadline() {
    std::optional<platform::Clock::time_point> armed;
    shared->timer.recover([&](TimerDeadlines& d, bool) { armed = d.slot3; });
    return armed;
  }
  // What the timer worker does when its audio deadline passes: clears it and posts message 37.
  void fire_audio_deadline_at(platform::Clock::time_point when) {
    clock.advance(when - clock.now());
    shared->timer.recover([&](TimerDeadlines& d, bool) { d.slot3.reset(); });
    send(ShellMessage(kLifecycleDeadlineKind));
  }
  bool marked_audible(std::uint64_t n) {
    const auto* views = &sink->tabs;
    for (auto view = views->rbegin(); view != views->rend(); ++view) {
      if (view->id == item_id(n).to_string()) return view->audio.has_value();
    }
    return false;
  }
  std::optional<std::string> shown_player() {
    if (sink->players.empty() || !sink->players.back()) return std::nullopt;
    return sink->players.back()->tab_id;
  }

  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

TEST(TabAudio, AStoppedTabStaysAudibleTwoSecondsAndLosesTheMarkWithoutAnotherReport) {
  Shell shell;
  shell.audio(2, true);
  EXPECT_TRUE(shell.marked_audible(2));
  EXPECT_EQ(shell.engine->audio_started, std::vector{item_id(2)});
  EXPECT_FALSE(shell.audio_deadline());

  shell.clock.advance(1s);
  const auto stopped = shell.clock.now();
  shell.audio(2, false);
  EXPECT_TRUE(shell.marked_audible(2));
  EXPECT_EQ(shell.audio_deadline(), stopped + 2s);

  // A wake before the deadline changes nothing and arms the same deadline again.
  shell.fire_audio_deadline_at(stopped + 1999ms);
  EXPECT_TRUE(shell.tab(2).audio_stopped_at.has_value());
  EXPECT_EQ(shell.audio_deadline(), stopped + 2s);

  shell.fire_audio_deadline_at(stopped + 2s);
  EXPECT_FALSE(shell.tab(2).audio_stopped_at.has_value());
  EXPECT_FALSE(shell.marked_audible(2));
  EXPECT_TRUE(shell.state.audio.linger.empty());
  EXPECT_FALSE(shell.audio_deadline());
}

TEST(TabAudio, SoundRestartingWithinTheLingerLeavesNoGapAndEndsTheDeadline) {
  Shell shell;
  shell.audio(3, true);
  const auto stopped = shell.clock.now();
  shell.audio(3, false);
  shell.clock.advance(1500ms);
  const std::size_t projected = shell.sink->tabs.size();
  shell.audio(3, true);
  EXPECT_EQ(shell.sink->tabs.size(), projected);  // never lost the mark, so nothing to project
  EXPECT_TRUE(shell.tab(3).audible);
  EXPECT_FALSE(shell.tab(3).audio_stopped_at.has_value());

  shell.fire_audio_deadline_at(stopped + 2s);
  EXPECT_TRUE(shell.marked_audible(3));
  EXPECT_TRUE(shell.state.audio.linger.empty());
  EXPECT_FALSE(shell.audio_deadline());
  EXPECT_EQ(shell.sink->tabs.size(), projected);
}

// One deadline serves every lingering tab: each wake ends the marks that are due and wakes again for the next one.
TEST(TabAudio, TabsStoppedApartLoseTheirMarksEachOnItsOwnDeadline) {
  Shell shell;
  shell.audio(2, true);
  shell.audio(3, true);
  const auto first = shell.clock.now();
  shell.audio(2, false);
  shell.clock.advance(1s);
  shell.audio(3, false);
  EXPECT_EQ(shell.audio_deadline(), first + 2s);

  shell.fire_audio_deadline_at(first + 2s);
  EXPECT_FALSE(shell.marked_audible(2));
  EXPECT_TRUE(shell.marked_audible(3));
  EXPECT_EQ(shell.audio_deadline(), first + 3s);

  shell.fire_audio_deadline_at(first + 3s);
  EXPECT_FALSE(shell.marked_audible(3));
  EXPECT_FALSE(shell.audio_deadline());
}

// What extensions know of a tab follows its sound: the start, the end of the linger and a mute each project the
// tab's metadata, a stop that only starts the linger does not yet.
TEST(TabAudio, SoundAndMuteChangesReachTheTabsExtensionMetadata) {
  test_support::ShellAreasRig rig;
  rig.add_tab(1);
  rig.add_tab(2);
  test_support::ModelStandIn model;
  auto& projected = rig.hooks.metadata_projected;
  take_audio_state(rig.state, model, rig.hooks, item_id(2), true);
  EXPECT_EQ(projected, std::vector{item_id(2)});
  take_audio_state(rig.state, model, rig.hooks, item_id(2), false);
  EXPECT_EQ(projected.size(), 1u);
  rig.clock.advance(core::kAudioIndicatorLinger);
  expire_audio_linger(rig.state, model, rig.hooks);
  EXPECT_EQ(projected, (std::vector{item_id(2), item_id(2)}));
  EXPECT_EQ(set_tab_muted(rig.state, rig.hooks, item_id(1), true), answers::kApplied);
  EXPECT_EQ(projected.back(), item_id(1));
  EXPECT_EQ(set_tab_muted(rig.state, rig.hooks, item_id(1), true), answers::kUnchanged);
  EXPECT_EQ(projected.size(), 3u);
}

TEST(TabAudio, MutingAnswersByScopeAndReachesALiveView) {
  struct Case {
    const char* what;
    std::uint64_t tab;
    bool muted;
    OperationAnswer answer;
    std::size_t engine_mutes;  // after the case
  };
  const Case cases[] = {
      {"a tab of the shown space", 2, true, answers::kApplied, 1},
      {"the same again", 2, true, answers::kUnchanged, 1},
      {"a tab of another space that is not the player's", 4, true, answers::kInvalidScope, 1},
      {"an unknown item", 9, true, answers::kInvalidScope, 1},
      {"unmuting", 2, false, answers::kApplied, 2},
  };
  Shell shell;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell.mute(c.tab, c.muted), c.answer);
    EXPECT_EQ(shell.engine->mutes.size(), c.engine_mutes);
  }
  EXPECT_EQ(shell.engine->mutes.back(), std::pair(item_id(2), false));
  EXPECT_FALSE(shell.tab(2).muted);

  // The player's tab may be muted from another space.
  shell.session(4, media_report(true));
  ASSERT_EQ(shell.shown_player(), item_id(4).to_string());
  EXPECT_EQ(shell.mute(4, true), answers::kApplied);
  EXPECT_TRUE(shell.tab(4).muted);
  EXPECT_TRUE(shell.sink->players.back()->muted);

  // A tab without a view keeps the flag without an engine call; an engine that cannot mute refuses.
  shell.tab(3).view_open = false;
  const std::size_t sent = shell.engine->mutes.size();
  EXPECT_EQ(shell.mute(3, true), answers::kApplied);
  EXPECT_EQ(shell.engine->mutes.size(), sent);
  shell.engine->can_mute = false;
  EXPECT_EQ(shell.mute(2, true), answers::kUnsupported);
  shell.audio(2, true);
  ASSERT_TRUE(shell.sink->tabs.back().audio);
  EXPECT_FALSE(shell.sink->tabs.back().audio->can_mute);
}

TEST(MediaPlayer, ShowsTheLatestOffScreenSessionAndEmitsOnlyChanges) {
  Shell shell;
  // The active tab and a tab of the window's split never show in the player.
  shell.session(1, media_report(true));
  shell.window().split = core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                                 core::SplitTree::leaf(item_id(3)));
  ASSERT_TRUE(shell.window().split);
  shell.session(3, media_report(true));
  EXPECT_TRUE(shell.sink->players.empty());
  shell.session(3, std::nullopt);
  shell.window().split.reset();

  shell.session(2, media_report(true, "Live set"));
  ASSERT_EQ(shell.shown_player(), item_id(2).to_string());
  const ipc::MediaPlayerView& view = *shell.sink->players.back();
  EXPECT_EQ(view.title, "Live set");
  EXPECT_EQ(view.artist, "t2.test");  // the page named none: the site stands in
  EXPECT_EQ(view.duration, 200.0);
  EXPECT_TRUE(view.can_mute);

  // The same session reported later emits nothing; its position is advanced when something else changes.
  shell.clock.advance(3s);
  shell.session(2, media_report(true, "Live set"));
  EXPECT_EQ(shell.sink->players.size(), 1u);
  shell.session(2, media_report(true, "Next song"));
  ASSERT_EQ(shell.sink->players.size(), 2u);
  EXPECT_EQ(shell.sink->players.back()->title, "Next song");

  // The most recently started session wins; the site loses a leading "www.".
  shell.session(4, media_report(true, ""));
  ASSERT_EQ(shell.shown_player(), item_id(4).to_string());
  EXPECT_EQ(shell.sink->players.back()->artist, "music.test");
  EXPECT_EQ(shell.sink->players.back()->title, "New Tab");  // the tab's own title

  // Switching to the playing tab hides it; the next most recent one shows instead.
  shell.send(item_command_message(parked_kind::kActivate, item_id(2)));
  EXPECT_EQ(shell.shown_player(), item_id(4).to_string());
  shell.session(4, std::nullopt);
  EXPECT_EQ(shell.shown_player(), item_id(1).to_string());  // tab 1 left the screen
  shell.send(item_command_message(parked_kind::kActivate, item_id(1)));
  EXPECT_EQ(shell.shown_player(), item_id(2).to_string());
  shell.session(2, std::nullopt);
  EXPECT_EQ(shell.shown_player(), std::nullopt);
}

TEST(MediaPlayer, ActionsAnswerForThePlayersTabOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  namespace act = ipc::media_player_action;
  struct Case {
    const char* what;
    std::uint64_t tab;
    ipc::MediaPlayerAction action;
    OperationAnswer answer;
    std::optional<MediaCommand> sent;
  };
  const Case cases[] = {
      {"seek below zero", 2, act::Seek{-1}, answers::kInvalidInput, std::nullopt},
      {"seek to no number", 2, act::Seek{nan}, answers::kInvalidInput, std::nullopt},
      {"seek to infinity", 2, act::Seek{inf}, answers::kInvalidInput, std::nullopt},
      {"seek to the start", 2, act::Seek{0}, answers::kApplied, MediaCommand{media_command_kind::kSeek, 0, false}},
      {"pause", 2, act::Pause{}, answers::kApplied, MediaCommand{media_command_kind::kPause, 0, false}},
      {"play", 2, act::Play{}, answers::kApplied, MediaCommand{media_command_kind::kPlay, 0, false}},
      {"picture-in-picture", 2, act::PictureInPicture{}, answers::kApplied,
       MediaCommand{media_command_kind::kPictureInPicture, 0, false}},
      {"a tab that is not the player's", 3, act::Play{}, answers::kInvalidScope, std::nullopt},
      {"a video window for a tab that is not the player's", 3, act::VideoWindow{}, answers::kInvalidScope,
       std::nullopt},
  };
  Shell shell;
  shell.session(2, media_report(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell.engine->media_commands.clear();
    EXPECT_EQ(shell.act(c.tab, c.action), c.answer);
    if (c.sent) {
      ASSERT_EQ(shell.engine->media_commands.size(), 1u);
      EXPECT_EQ(shell.engine->media_commands[0], std::pair(item_id(c.tab), *c.sent));
    } else {
      EXPECT_TRUE(shell.engine->media_commands.empty());
    }
  }
  shell.engine->media_byte = kEngineNotAdmitted;
  EXPECT_EQ(shell.act(2, act::Play{}), answers::kNativeRefused);

  // Show brings the tab forward, which hides the player; the window's layout is posted for it, and the operation is
  // answered at once all the same (only a video window reports its operation later).
  EXPECT_EQ(shell.act(2, act::Show{}), answers::kNativePending);
  EXPECT_EQ(shell.window().active_item, item_id(2));
  EXPECT_EQ(shell.shown_player(), std::nullopt);

  // A video window for the player's tab is asked of the desktop; the window reports the operation once it exists.
  Shell other;
  other.session(2, media_report(true));
  auto host = std::make_shared<test_support::RecordingWindowHost>();
  other.state.tab_windows.host = host;
  other.state.view_lifecycle.view_created[item_id(2)] = other.clock.now();
  ShellMessage video = item_command_message(shell_kind::kMediaPlayerAction, item_id(2));
  video.attach(8, ipc::MediaPlayerAction(act::VideoWindow{}));
  ShellMessage operation(kShellOperation);
  operation.attach(8, std::move(video));
  operation.attach(16, std::string("video"));
  const std::size_t answered = other.sink->operations.size();
  other.send(std::move(operation));
  EXPECT_EQ(other.sink->operations.size(), answered);
  ASSERT_EQ(host->requests.size(), 1u);
  EXPECT_TRUE(host->requests[0].compact);
  EXPECT_EQ(host->requests[0].item, item_id(2));
}

TEST(MediaPlayer, CloseHidesThePlayerUntilTheTabPlaysAgain) {
  Shell shell;
  shell.session(2, media_report(true));
  ASSERT_EQ(shell.shown_player(), item_id(2).to_string());
  EXPECT_EQ(shell.act(2, ipc::media_player_action::Close{}), answers::kApplied);
  EXPECT_EQ(shell.shown_player(), std::nullopt);
  const std::size_t emitted = shell.sink->players.size();

  shell.session(2, media_report(true, "Song", 9));  // the same spell goes on
  shell.session(2, media_report(false));
  EXPECT_EQ(shell.sink->players.size(), emitted);
  shell.session(2, media_report(true));
  EXPECT_EQ(shell.shown_player(), item_id(2).to_string());

  // A closed tab takes its session with it.
  shell.send(item_command_message(parked_kind::kClose, item_id(2)));
  EXPECT_EQ(shell.shown_player(), std::nullopt);
  EXPECT_EQ(shell.state.audio.sessions.find(item_id(2)), nullptr);
}

// A profile on its way out shows no player, so its tab off screen can no longer be muted or driven from there.
TEST(MediaPlayer, AProfileBeingDeletedHasNoPlayer) {
  Shell shell;
  shell.session(4, media_report(true));
  ASSERT_TRUE(current_media_session(shell.state));
  shell.state.deletion.table.emplace(kProfileA, ProfileDeletion{});
  EXPECT_FALSE(current_media_session(shell.state));
  EXPECT_EQ(shell.mute(4, true), answers::kInvalidScope);
  EXPECT_EQ(shell.act(4, ipc::media_player_action::Pause{}), answers::kInvalidScope);
  EXPECT_TRUE(shell.engine->mutes.empty());

  shell.state.deletion.table.clear();
  ASSERT_TRUE(current_media_session(shell.state));
  EXPECT_EQ(current_media_session(shell.state)->first, item_id(4));
}

}  // namespace tab_audio_test
}  // namespace
}  // namespace nomvel::app
