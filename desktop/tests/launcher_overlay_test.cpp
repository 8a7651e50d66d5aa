#include "nomvel/desktop/launcher_overlay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/desktop/launcher_window.hpp"

namespace launcher_overlay_test {

using namespace nomvel;
using namespace nomvel::desktop;

// The launcher over a recorded panel, serving browser window 3, with the overlay's record following it as the
// program wires them: the panel's intents go through the overlay's surface, the tools' commands are recorded.
struct Overlay : ::testing::Test {
  std::shared_ptr<LauncherSession> session = std::make_shared<LauncherSession>();
  std::optional<NewTabSearchState::Scope> scope = NewTabSearchState::Scope{"3", "profile-a", "space-a"};
  int shown = 0;
  int hidden = 0;
  std::vector<std::pair<std::uint64_t, std::string>> commands;
  std::optional<PanelSurface::WindowSize> window_size;
  std::vector<double> resized;
  std::shared_ptr<OverlayState> overlay;
  std::shared_ptr<LauncherWindow> launcher;
  // The renderer's side of a suspension: whether it could be asked, and the answer it still owes.
  bool renderer_asked = true;
  int suspends = 0;
  int wakes = 0;
  LauncherOverlay::PanelWindow::SuspendDone suspend_done;
  std::vector<std::string> lines;
  // How many presentations the surface had shown each time the panel's readiness reached the window.
  std::vector<int> ready_after;

  Overlay() {
    LauncherWindow::Surface surface{[this](std::string) {
                                      ++shown;
                                      return true;
                                    },
                                    [this] { ++hidden; }};
    surface.followed = [this](std::optional<std::uint64_t> window, std::uint64_t generation) {
      follow_launcher_presentation(*overlay, window, generation);
    };
    launcher = std::make_shared<LauncherWindow>(session, [this] { return scope; }, std::move(surface));
    LauncherOverlay::PanelWindow window{[this] { return window_size; }, [this](double h) { resized.push_back(h); }};
    window.suspend = [this](LauncherOverlay::PanelWindow::SuspendDone done) {
      ++suspends;
      if (!renderer_asked) return false;
      suspend_done = std::move(done);
      return true;
    };
    window.wake = [this] { ++wakes; };
    window.log = [this](std::string_view line) { lines.emplace_back(line); };
    window.ready = [this] { ready_after.push_back(shown); };
    overlay = std::make_shared<OverlayState>(std::make_shared<LauncherOverlay>(
        launcher, [this](std::uint64_t window, std::string_view id) { commands.emplace_back(window, id); },
        std::move(window)));
  }
  void intent(ipc::PanelIntent chosen) { overlay->surface().apply_panel_intent(chosen); }
  const LauncherOverlay& surface() const { return static_cast<const LauncherOverlay&>(overlay->surface()); }
  ipc::panel_intent::Idle idle_now() const { return {launcher->panel_state().revision}; }
  ipc::PanelState panel() {
    return overlay->locked([](OverlayState::Fields& f) { return f.panel; });
  }
};

TEST_F(Overlay, SearchPresentsDismissHidesAndOpenHidesThenRunsTheToolForTheServedWindow) {
  intent(ipc::panel_intent::Search{});
  EXPECT_TRUE(launcher->presented());
  intent(ipc::panel_intent::Search{});  // already presented: shown once
  EXPECT_EQ(shown, 1);
  intent(ipc::panel_intent::Idle{"0000000000000001"});
  EXPECT_TRUE(launcher->presented());
  intent(ipc::panel_intent::Dismiss{});
  EXPECT_FALSE(launcher->presented());
  EXPECT_EQ(hidden, 1);

  struct Case {
    ipc::ToolKind tool;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {ipc::ToolKind::Notes, "browser.notes"},         {ipc::ToolKind::Tasks, "browser.tasks"},
      {ipc::ToolKind::Ai, "tool.ai"},                  {ipc::ToolKind::History, "browser.history"},
      {ipc::ToolKind::Downloads, "browser.downloads"}, {ipc::ToolKind::Bookmarks, std::nullopt},
      {ipc::ToolKind::Time, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tool));
    commands.clear();
    intent(ipc::panel_intent::Search{});
    intent(ipc::panel_intent::Open{c.tool});
    EXPECT_FALSE(launcher->presented());
    using Commands = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(commands, (c.command ? Commands{{3, *c.command}} : Commands{}));
  }
  // With no window served there is none to open the tool in.
  commands.clear();
  intent(ipc::panel_intent::Open{ipc::ToolKind::Notes});
  EXPECT_TRUE(commands.empty());
}

// While the unsaved-changes guard asks its question, nothing the person does through the launcher shows or puts it
// away: not the shortcut's toggle, not an edit, not one of the panel's intents; once answered, they act again. Each
// of them ends the tab switcher's session first.
TEST_F(Overlay, WhileTheUnsavedChangesQuestionIsOpenTheLaunchersTogglesEditsAndIntentsDoNothing) {
  bool asking = true;
  launcher->on_prompt_check([&] { return asking; });
  int switcher_ends = 0;
  launcher->on_switcher_end([&] { ++switcher_ends; });
  const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
      {"toggle", [&] { EXPECT_FALSE(launcher->toggle()); }},
      {"edit", [&] { EXPECT_FALSE(launcher->edit("01ARZ3NDEKTSV4RRFFQ69G5FAV", "https://a.test/")); }},
      {"search intent", [&] { intent(ipc::panel_intent::Search{}); }},
      {"open intent", [&] { intent(ipc::panel_intent::Open{ipc::ToolKind::Notes}); }},
  };
  for (const auto& [name, attempt] : attempts) {
    SCOPED_TRACE(name);
    attempt();
    EXPECT_FALSE(launcher->presented());
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(commands.empty());
  }
  // The switcher the panel may show ends all the same: each of them turns the panel away from it.
  EXPECT_EQ(switcher_ends, 4);
  intent(ipc::panel_intent::Idle{launcher->panel_state().revision});
  EXPECT_EQ(switcher_ends, 4) << "an idle report is no person's intent";
  asking = false;
  ASSERT_TRUE(launcher->toggle());
  EXPECT_EQ(switcher_ends, 5);
  // The guard puts a presented launcher away itself; a dismiss intent meanwhile leaves it to the guard.
  asking = true;
  intent(ipc::panel_intent::Dismiss{});
  EXPECT_TRUE(launcher->presented());
  launcher->dismiss();
  EXPECT_FALSE(launcher->presented());
  EXPECT_EQ(hidden, 1);
}

// The page's idle report suspends the hidden panel's renderer once, for the revision of the launcher's current state
// only; the renderer's answer (or a request that could not be made) ends the suspension exactly once, waking a
// launcher presented meanwhile.
TEST_F(Overlay, AnIdleReportOfTheCurrentHiddenRevisionSuspendsTheRendererOnceAndItsAnswerEndsIt) {
  ASSERT_TRUE(launcher->toggle());
  const ipc::panel_intent::Idle shown_revision = idle_now();
  intent(shown_revision);  // visible: nothing to suspend
  launcher->dismiss();
  intent(shown_revision);  // the revision before the dismissal: stale
  intent(ipc::panel_intent::Idle{"not-a-revision"});
  EXPECT_EQ(suspends, 0);

  bool asking = true;
  launcher->on_prompt_check([&] { return asking; });
  intent(idle_now());  // an open question of the unsaved-changes guard
  EXPECT_EQ(suspends, 0);
  asking = false;

  intent(idle_now());
  EXPECT_EQ(suspends, 1);
  EXPECT_TRUE(surface().suspending());
  intent(idle_now());  // under way: asked once
  EXPECT_EQ(suspends, 1);
  ASSERT_TRUE(suspend_done);
  std::exchange(suspend_done, nullptr)(std::nullopt);
  EXPECT_FALSE(surface().suspending());
  EXPECT_EQ(wakes, 0) << "still hidden: the renderer stays suspended";
  EXPECT_TRUE(lines.empty());

  struct Case {
    std::string_view name;
    bool asked;                       // the request could be made
    std::optional<std::string> answer;  // the renderer's refusal, when it answers
    bool present_meanwhile;
    int wakes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"refused", true, "0x00000000 (not suspended)", false, 0,
       {std::string(kLauncherSuspendRefused) + "0x00000000 (not suspended)"}},
      {"presented while it suspended", true, std::nullopt, true, 1, {}},
      {"could not be asked", false, std::nullopt, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    wakes = 0;
    renderer_asked = c.asked;
    const int before = suspends;
    intent(idle_now());
    EXPECT_EQ(suspends, before + 1);
    if (c.present_meanwhile) ASSERT_TRUE(launcher->toggle());
    if (suspend_done) std::exchange(suspend_done, nullptr)(c.answer);
    EXPECT_FALSE(surface().suspending()) << "the follow-up ran";
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(lines, c.lines);
    if (launcher->presented()) launcher->dismiss();
  }
}

TEST_F(Overlay, ThePanelsStateFollowsThePresentationWithANewRevisionEachTime) {
  EXPECT_FALSE(panel().visible);
  ASSERT_TRUE(launcher->toggle());
  ipc::PanelState state = panel();
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.window_id, "3");
  EXPECT_EQ(state.session_id, ipc::panel_counter_text(1));
  EXPECT_EQ(state.revision, ipc::panel_counter_text(1));
  launcher->dismiss();
  state = panel();
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.revision, ipc::panel_counter_text(2));

  // A panel that was not ready missed the presentation: once ready it is presented again, as a new session. What
  // else waited for the page (a switcher asked for since) is told after that presentation, so that it ends on top.
  overlay->surface().present_panel();
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(launcher->toggle());
  overlay->surface().present_panel();
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(panel().session_id, ipc::panel_counter_text(3));
  EXPECT_EQ(ready_after, (std::vector<int>{1, 3}));

  // The switcher shows in the panel until it ends; an end for a switcher not shown changes nothing.
  follow_panel_switcher(*overlay, 4, nullptr);
  EXPECT_EQ(panel().revision, ipc::panel_counter_text(4));
  ipc::TabSwitcherState switcher;
  follow_panel_switcher(*overlay, 4, &switcher);
  state = panel();
  EXPECT_TRUE(state.switcher.has_value());
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.window_id, "4");
  follow_panel_switcher(*overlay, 4, nullptr);
  EXPECT_FALSE(panel().switcher.has_value());
  EXPECT_FALSE(panel().visible);

  // A revision counter at its end leaves the panel hidden with its error, never wrapping around.
  overlay->locked([](OverlayState::Fields& f) { f.revision = std::numeric_limits<std::uint64_t>::max(); });
  launcher->dismiss();
  ASSERT_TRUE(launcher->toggle());
  state = panel();
  EXPECT_FALSE(state.visible);
  EXPECT_TRUE(state.error);
}

// A launcher counter at its end never wraps to a session or revision the panel has seen: the presentation is
// refused, the panel hidden with its error, and each later try refused the same way.
TEST(LauncherCounters, ACounterAtItsEndLeavesTheLauncherHiddenWithItsError) {
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    LauncherCounters from;
    bool first_shows;  // the presentation that takes the last value still shows
  };
  const Case cases[] = {
      {"the session at its end", {kEnd, 5}, false},
      {"the revision at its end", {5, kEnd}, false},
      {"the session one before its end", {kEnd - 1, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int shown = 0;
    std::vector<ipc::PanelState> posted;
    std::vector<std::string> ended;
    LauncherWindow::Surface surface{[&](std::string) { return ++shown > 0; }, [] {}};
    surface.post = [&](const ipc::PanelState& state) {
      posted.push_back(state);
      return true;
    };
    LauncherWindow launcher(
        std::make_shared<LauncherSession>(),
        [] { return std::optional<NewTabSearchState::Scope>(NewTabSearchState::Scope{"3", "profile-a", "space-a"}); },
        std::move(surface), c.from);
    launcher.on_session_end([&](std::uint64_t, std::string session) { ended.push_back(std::move(session)); });
    EXPECT_EQ(launcher.toggle(), c.first_shows);
    if (c.first_shows) {
      EXPECT_EQ(launcher.panel_state().session_id, ipc::panel_counter_text(kEnd));
      launcher.dismiss();
      EXPECT_EQ(ended, std::vector<std::string>{ipc::panel_counter_text(kEnd)});
      EXPECT_FALSE(launcher.toggle()) << "the next session would wrap";
    }
    const ipc::PanelState state = launcher.panel_state();
    EXPECT_FALSE(state.visible);
    EXPECT_TRUE(state.error);
    EXPECT_FALSE(launcher.presented());
    EXPECT_EQ(shown, c.first_shows ? 1 : 0);
    EXPECT_FALSE(launcher.toggle());
    EXPECT_EQ(launcher.panel_state().session_id, state.session_id) << "no wrap";
  }
}

TEST_F(Overlay, ThePanelWindowIsAskedItsSizeAndResizedThroughTheSurface) {
  EXPECT_EQ(overlay->surface().panel_window_size(), std::nullopt);
  window_size = PanelSurface::WindowSize{500, 2};
  const auto size = overlay->surface().panel_window_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->height, 500);
  EXPECT_EQ(size->scale, 2);
  overlay->surface().resize_panel_window(612);
  EXPECT_EQ(resized, std::vector<double>{612});
}

}  // namespace launcher_overlay_test
