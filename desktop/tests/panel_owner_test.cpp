#include "nomvel/desktop/panel_owner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/launcher_overlay.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"

namespace panel_owner_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace w32 = nomvel::platform::win32;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

w32::RECT rect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  return w32::RECT{left, top, left + width, top + height};
}

TEST(PanelPlacement, LauncherAndSwitcherFollowTheMonitorTheScaleAndTheContent) {
  struct Row {
    const char* name;
    w32::RECT monitor;
    double scale;
    double content;
    std::optional<std::size_t> entries;
    double x, y, width, height;
    std::int32_t window_x, window_y, view_height, window_height;
    std::uint32_t columns;
  };
  const Row rows[] = {
      {"launcher on 1920x1080", rect(0, 0, 1920, 1080), 1, 250, std::nullopt, 620, 216, 680, 600, 620, 216, 600, 250, 4},
      {"launcher at 1.5 on 1280x720", rect(0, 0, 1280, 720), 1.5, 250, std::nullopt, 86.67, 24, 680, 432, 130, 36, 648,
       375, 3},
      {"content lower than its floor", rect(0, 0, 1920, 1080), 1, 20, std::nullopt, 620, 216, 680, 600, 620, 216, 600,
       56, 4},
      {"content higher than the panel", rect(0, 0, 1920, 1080), 1, 900, std::nullopt, 620, 216, 680, 600, 620, 216, 600,
       600, 4},
      {"second monitor to the right", rect(1920, 0, 1920, 1080), 1, 250, std::nullopt, 620, 216, 680, 600, 2540, 216,
       600, 250, 4},
      {"switcher of 5 entries", rect(0, 0, 1920, 1080), 1, kInfinity, 5, 534, 370, 852, 340, 534, 370, 340, 340, 4},
      {"switcher of 12 entries shows three rows", rect(0, 0, 1920, 1080), 1, kInfinity, 12, 534, 270, 852, 540, 534,
       270, 540, 540, 4},
      {"switcher of 1 entry", rect(0, 0, 1920, 1080), 1, kInfinity, 1, 742, 450, 436, 180, 742, 450, 180, 180, 4},
      {"switcher on a narrow monitor", rect(0, 0, 500, 800), 1, kInfinity, 5, 32, 150, 436, 500, 32, 150, 500, 500, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto placed = compute_panel_placement(row.monitor, row.scale, row.content, row.entries);
    ASSERT_TRUE(placed);
    EXPECT_NEAR(placed->x, row.x, 0.01);
    EXPECT_NEAR(placed->y, row.y, 0.01);
    EXPECT_DOUBLE_EQ(placed->width, row.width);
    EXPECT_DOUBLE_EQ(placed->height, row.height);
    EXPECT_EQ(placed->window_x, row.window_x);
    EXPECT_EQ(placed->window_y, row.window_y);
    EXPECT_EQ(placed->view_width, std::lround(row.width * row.scale));
    EXPECT_EQ(placed->window_width, placed->view_width);
    EXPECT_EQ(placed->view_height, row.view_height);
    EXPECT_EQ(placed->window_height, row.window_height);
    EXPECT_EQ(placed->columns, row.columns);
  }
  for (const double scale : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), kInfinity}) {
    EXPECT_FALSE(compute_panel_placement(rect(0, 0, 1920, 1080), scale, 250, std::nullopt)) << scale;
  }
}

TEST(PanelPlacement, TheMonitorUnderThePointerComesFirstThenThePanelsThenThePrimary) {
  const std::vector<w32::NativeMonitor> monitors{{rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1040), false},
                                                 {rect(1920, 0, 1280, 1024), rect(1920, 0, 1280, 1024), true}};
  struct Row {
    const char* name;
    std::optional<w32::POINT> pointer;
    std::optional<std::size_t> current;
    std::optional<std::size_t> chosen;
  };
  const Row rows[] = {
      {"pointer on the second", w32::POINT{2000, 10}, 0, 1},
      {"pointer on the first's left edge", w32::POINT{0, 0}, 1, 0},
      {"right edge belongs to the next", w32::POINT{1920, 500}, 0, 1},
      {"pointer off every monitor", w32::POINT{-5, 10}, 0, 0},
      {"no pointer, the panel's own", std::nullopt, 0, 0},
      {"no pointer, no current: the primary", std::nullopt, std::nullopt, 1},
      {"a stale current index", std::nullopt, 7, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(choose_panel_monitor(monitors, row.pointer, row.current), row.chosen) << row.name;
  }
  EXPECT_FALSE(choose_panel_monitor({}, w32::POINT{0, 0}, 0));
  const std::vector<w32::NativeMonitor> no_primary{{rect(0, 0, 800, 600), rect(0, 0, 800, 600), false}};
  EXPECT_FALSE(choose_panel_monitor(no_primary, w32::POINT{900, 0}, std::nullopt));
}

// A UI thread whose posted tasks wait until the test runs them, over two monitors with the pointer on the second.
struct RecordingPlacementHost final : PanelPlacementHost {
  std::deque<std::function<void()>> posted;
  bool refuse_posts = false;
  std::vector<PanelPlacement> applied;
  std::function<void()> during_apply;
  std::optional<std::size_t> entries;

  bool post(std::function<void()> task) override {
    if (refuse_posts) return false;
    posted.push_back(std::move(task));
    return true;
  }
  std::vector<w32::NativeMonitor> monitors() override {
    return {{rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1080), true},
            {rect(1920, 0, 1920, 1080), rect(1920, 0, 1920, 1080), false}};
  }
  std::optional<w32::POINT> pointer() override { return w32::POINT{2500, 300}; }
  std::optional<std::size_t> current_monitor() override { return 0; }
  double scale() override { return 1; }
  std::optional<std::size_t> switcher_entries() override { return entries; }
  double content_height() override { return 250; }
  void apply(const PanelPlacement& placement) override {
    applied.push_back(placement);
    if (during_apply) std::exchange(during_apply, nullptr)();
  }
  void run_posted() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
};

TEST(PanelOwnerPlacement, ABurstOfRequestsPlacesOnceAndARequestDuringAPlacementPlacesOnceMore) {
  const auto owner = std::make_shared<PanelOwner>(std::nullopt, nullptr);
  const auto host = std::make_shared<RecordingPlacementHost>();
  owner->place_panel();
  EXPECT_EQ(owner->placement_generation(), 1u);
  EXPECT_TRUE(host->posted.empty()) << "no window, nothing to place";
  owner->attach_window({nullptr, nullptr, host});
  for (int i = 0; i < 3; ++i) owner->place_panel();
  EXPECT_EQ(owner->placement_generation(), 4u);
  ASSERT_EQ(host->posted.size(), 1u);
  EXPECT_TRUE(host->applied.empty()) << "the request answers at once; the placement runs on the UI thread";
  host->run_posted();
  ASSERT_EQ(host->applied.size(), 1u);
  // On the monitor under the pointer.
  EXPECT_EQ(host->applied[0].window_x, 1920 + 620);
  ASSERT_TRUE(owner->last_placement());
  EXPECT_DOUBLE_EQ(owner->last_placement()->width, 680);

  host->entries = 5;
  host->during_apply = [&] { owner->place_panel(); };
  owner->place_panel();
  host->run_posted();
  EXPECT_EQ(host->applied.size(), 3u);
  EXPECT_DOUBLE_EQ(host->applied.back().width, 852);
  owner->place_panel();
  EXPECT_EQ(host->posted.size(), 1u) << "nothing was left pending";
}

TEST(PanelOwnerPlacement, ARefusedPostLeavesNothingPendingAndAnOwnerGoneBeforeItsPlacementPlacesNothing) {
  auto owner = std::make_shared<PanelOwner>(std::nullopt, nullptr);
  const auto host = std::make_shared<RecordingPlacementHost>();
  owner->attach_window({nullptr, nullptr, host});
  host->refuse_posts = true;
  owner->place_panel();
  EXPECT_TRUE(host->posted.empty());
  host->refuse_posts = false;
  owner->place_panel();
  EXPECT_EQ(host->posted.size(), 1u);
  owner.reset();
  host->run_posted();
  EXPECT_TRUE(host->applied.empty());
}

TEST(PanelLayoutKey, TheLauncherHasItsOwnAndTheSwitcherCountsItsTilesOverTheColumns) {
  struct Row {
    const char* name;
    std::optional<std::size_t> entries;
    std::uint32_t columns;
    PanelLayoutKey key;
  };
  const Row rows[] = {
      {"the launcher", std::nullopt, 4, {}},
      {"a switcher without entries", 0, 4, {false, 1, 1, false}},
      {"5 entries over 4 columns", 5, 4, {false, 4, 2, false}},
      {"11 entries fill three rows", 11, 4, {false, 4, 3, false}},
      {"12 entries overflow", 12, 4, {false, 4, 3, true}},
      {"no columns counts as one", 2, 0, {false, 1, 3, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(panel_layout_key(row.entries, row.columns), row.key);
  }
}

// A panel on screen stays where it is while its layout is the same; a hidden one is placed each time it shows.
TEST(PanelOwnerPlacement, APanelOnScreenIsPlacedAgainOnlyWhenItsLayoutChanged) {
  const auto owner = std::make_shared<PanelOwner>(std::nullopt, nullptr);
  const auto host = std::make_shared<RecordingPlacementHost>();
  owner->attach_window({nullptr, nullptr, host});
  struct Step {
    const char* name;
    std::optional<std::size_t> entries;
    bool on_screen;
    bool placed;
  };
  const Step steps[] = {
      {"the launcher shown", std::nullopt, false, true},
      {"the launcher shown again while on screen", std::nullopt, true, false},
      {"the switcher replaces it on screen", 5, true, true},
      {"one more entry in the same two rows", 6, true, false},
      {"a third row", 8, true, true},
      {"the same layout while hidden", 8, false, true},
  };
  std::size_t applied = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    host->entries = step.entries;
    EXPECT_EQ(owner->place_for_layout(step.entries, step.on_screen), step.placed);
    host->run_posted();
    if (step.placed) ++applied;
    EXPECT_EQ(host->applied.size(), applied);
  }
}

// The check's answer to where the focus is, once the panel has held it since it was shown and the focus settled.
TEST(PanelFocusCheck, FocusOnTheServedWindowOrAnotherProgramPutsThePanelAwayAndElsewhereKeepsIt) {
  struct Row {
    const char* name;
    PanelFocusCheck::Focus focus;
    bool dismissed;
  };
  const Row rows[] = {
      {"on the panel", {true, false, false}, false},
      {"on the served window", {false, true, false}, true},
      {"on another program's window", {false, false, true}, true},
      {"on another window of this program", {false, false, false}, false},
      {"the panel and the served window both", {true, true, false}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ManualClock clock;
    platform::ManualLoop loop{clock};
    PanelFocusCheck::Focus focus{true, false, false};
    int dismissed = 0;
    const auto check = std::make_shared<PanelFocusCheck>(
        loop, PanelFocusCheck::Host{[] { return true; }, [] { return true; }, [&] { return focus; },
                                    [&] { ++dismissed; }});
    check->await_panel_focus();
    EXPECT_FALSE(check->awaiting_focus()) << "shown holding the focus";
    focus = row.focus;
    check->schedule();
    loop.advance(kPanelFocusSettle);
    EXPECT_EQ(dismissed, row.dismissed ? 1 : 0);
  }
}

// The panel takes the focus, then the person clicks into the window it serves.
void take_the_focus_then_leave(platform::ManualLoop& loop, PanelFocusCheck& check, PanelFocusCheck::Focus& focus,
                               const PanelFocusCheck::Focus& served) {
  focus = {true, false, false, 9};
  loop.advance(kPanelFocusSettle);
  EXPECT_FALSE(check.awaiting_focus());
  focus = served;
  check.schedule();
  loop.advance(kPanelFocusSettle);
}

// A panel just shown is not judged by where the focus still is: while the focus stays on the window that held it
// at the showing, it is looked at again each settle period, and only a move after that counts. A panel the focus
// never reached stops waiting when the wait runs out, without being put away then; the next change is judged.
TEST(PanelFocusCheck, AShownPanelIsJudgedOnlyOnceTheFocusMovedFromWhereItWasAtTheShowing) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  const PanelFocusCheck::Focus served{false, true, false, 7};
  PanelFocusCheck::Focus focus = served;
  int asked = 0;
  int dismissed = 0;
  const auto check = std::make_shared<PanelFocusCheck>(
      loop, PanelFocusCheck::Host{[] { return true; }, [] { return true; },
                                  [&] {
                                    ++asked;
                                    return focus;
                                  },
                                  [&] { ++dismissed; }});
  // The shortcut's key grab moved the focus as the panel was shown.
  check->schedule();
  check->await_panel_focus();
  for (int period = 0; period < 3; ++period) loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 0);
  EXPECT_EQ(asked, 4) << "once as it was shown, then each settle period";
  EXPECT_TRUE(check->awaiting_focus());
  focus = {true, false, false, 9};
  loop.advance(kPanelFocusSettle);
  EXPECT_FALSE(check->awaiting_focus());
  EXPECT_EQ(loop.pending_timers(), 0U) << "no more looks once it holds the focus";
  focus = served;
  check->schedule();
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 1);

  // Shown again; before the panel gets the focus, the person goes to another program.
  check->await_panel_focus();
  focus = {false, false, true, 12};
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 2);
  EXPECT_FALSE(check->awaiting_focus());

  // Shown again, and the window manager never gives it the focus.
  focus = served;
  check->await_panel_focus();
  loop.advance(kPanelFocusWait);
  loop.advance(kPanelFocusSettle);
  EXPECT_FALSE(check->awaiting_focus());
  EXPECT_EQ(dismissed, 2);
  EXPECT_EQ(loop.pending_timers(), 0U);
  check->schedule();
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 3);

  // Shown while a window the browser mapped for a moment holds the focus: the window manager gives it back to the
  // served window as that one goes, which is no leaving of a panel that never held the focus; the panel's own
  // activation comes after it.
  focus = {false, false, false, 15};
  check->await_panel_focus();
  focus = served;
  check->schedule();
  for (int period = 0; period < 3; ++period) loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 3);
  EXPECT_TRUE(check->awaiting_focus());
  take_the_focus_then_leave(loop, *check, focus, served);
  EXPECT_EQ(dismissed, 4);
}

// A burst of focus changes is checked once, after the last one settled, where the focus ended; a panel not ready or
// showing nothing is never put away; a check whose owner went does nothing.
TEST(PanelFocusCheck, ABurstIsCheckedOnceAfterItsLastChangeAndOnlyWhileThePanelShows) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  bool ready = true;
  bool visible = true;
  PanelFocusCheck::Focus focus{true, false, false};
  int asked = 0;
  int dismissed = 0;
  auto check = std::make_shared<PanelFocusCheck>(
      loop, PanelFocusCheck::Host{[&] { return ready; }, [&] { return visible; },
                                  [&] {
                                    ++asked;
                                    return focus;
                                  },
                                  [&] { ++dismissed; }});
  for (int change = 0; change < 4; ++change) {
    check->schedule();
    loop.advance(std::chrono::milliseconds(10));
  }
  focus = {false, false, true};
  EXPECT_EQ(asked, 0) << "35 ms after the first change the focus still moved";
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(check->focus_generation(), 4U);

  visible = false;
  check->schedule();
  loop.advance(kPanelFocusSettle);
  ready = false;
  visible = true;
  check->schedule();
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(loop.pending_timers(), 0U);

  ready = true;
  check->schedule();
  check.reset();
  loop.advance(kPanelFocusSettle);
  EXPECT_EQ(dismissed, 1);
}

// The shortcut pressed as a focus change of the start-up still waits to be checked: the presentation it starts has
// no panel on the screen yet (its page is still taking the presentation), and the check that runs meanwhile, with
// the focus still on the served window, leaves it. Once the panel shows, it is judged as any showing is.
TEST(PanelFocusCheck, APresentationWhosePanelIsNotShownYetIsNotPutAwayByAnEarlierFocusChange) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  auto overlay = std::make_shared<OverlayState>(nullptr);
  const PanelFocusCheck::Focus served{false, true, false, 7};
  PanelFocusCheck::Focus focus = served;
  int dismissed = 0;
  const auto check = std::make_shared<PanelFocusCheck>(
      loop, overlay_panel_focus_host([&] { return overlay; }, [&] { return focus; },
                                     [&] {
                                       ++dismissed;
                                       follow_launcher_presentation(*overlay, std::nullopt, 0);
                                     }));
  const auto shown = [&] { return overlay->locked([](OverlayState::Fields& fields) { return fields.panel_shown; }); };

  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "the page ready" : "the page still loading");
    dismissed = 0;
    focus = served;
    overlay->locked([&](OverlayState::Fields& fields) { fields.panel_ready = ready; });
    check->schedule();
    follow_launcher_presentation(*overlay, 1, 1);
    loop.advance(kPanelFocusSettle);
    EXPECT_EQ(dismissed, 0) << "the press was put away before its panel showed";
    // The page reports ready (when it was not) and the panel is shown; the key grab kept the focus where it was.
    overlay->locked([](OverlayState::Fields& fields) { fields.panel_ready = true; });
    note_panel_shown(*overlay);
    check->await_panel_focus();
    loop.advance(kPanelFocusSettle);
    EXPECT_EQ(dismissed, 0);
    // On the screen, the panel is put away once the person leaves it.
    take_the_focus_then_leave(loop, *check, focus, served);
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(shown());
  }

  // A hidden panel is never marked shown; a switcher that changes on the screen stays shown, one that comes up is
  // not shown until its own showing.
  note_panel_shown(*overlay);
  EXPECT_FALSE(shown());
  ipc::TabSwitcherState switcher;
  follow_panel_switcher(*overlay, 1, &switcher);
  EXPECT_FALSE(shown());
  note_panel_shown(*overlay);
  follow_panel_switcher(*overlay, 1, &switcher);
  EXPECT_TRUE(shown());
  follow_panel_switcher(*overlay, 1, nullptr);
  EXPECT_FALSE(shown());
}

TEST(PanelOwnerReload, AReloadClearsTheReadyMarkAndTheSeedAndAnswersTheTrustedDocument) {
  auto overlay = std::make_shared<OverlayState>(nullptr);
  overlay->locked([](OverlayState::Fields& fields) {
    fields.panel_ready = true;
    fields.panel.seed = "https://example.test/";
    fields.panel.seed_tab = "tab-1";
    fields.panel.visible = true;
  });
  const auto document = url::parse("http://nomvel-app.localhost/panel.html");
  ASSERT_TRUE(document);
  PanelOwner owner(*document, overlay);
  const auto reloaded = owner.reset_for_reload();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->href(), "http://nomvel-app.localhost/panel.html");
  overlay->locked([](OverlayState::Fields& fields) {
    EXPECT_FALSE(fields.panel_ready);
    EXPECT_FALSE(fields.panel.seed);
    EXPECT_FALSE(fields.panel.seed_tab);
    EXPECT_TRUE(fields.panel.visible) << "only the ready mark and the seed are the reload's";
  });

  // Without a trusted document there is nothing to load, and the presentation is left as it is.
  overlay->locked([](OverlayState::Fields& fields) { fields.panel_ready = true; });
  PanelOwner without(std::nullopt, overlay);
  EXPECT_FALSE(without.reset_for_reload());
  EXPECT_TRUE(overlay->locked([](OverlayState::Fields& fields) { return fields.panel_ready; }));
}

TEST(PanelOwnerReload, TheRecoveryStepHidesThePanelAndPutsTheLauncherAwayOrGivesUp) {
  const auto document = url::parse("http://nomvel-app.localhost/panel.html");
  ASSERT_TRUE(document);
  struct Row {
    const char* name;
    bool has_document;
    bool attached;
    bool hide_accepted;
    bool reloads;
    int hides, dismissals;
  };
  const Row rows[] = {
      {"hidden and put away", true, true, true, true, 1, 1},
      {"the host refused the hide", true, true, false, false, 1, 0},
      {"no trusted document", false, true, true, false, 0, 0},
      {"no window yet", true, false, true, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto overlay = std::make_shared<OverlayState>(nullptr);
    overlay->locked([](OverlayState::Fields& fields) { fields.panel_ready = true; });
    PanelOwner owner(row.has_document ? std::optional<url::Url>(*document) : std::nullopt, overlay);
    int hides = 0;
    int dismissals = 0;
    if (row.attached) {
      owner.attach_window({[&] {
                             ++hides;
                             return row.hide_accepted;
                           },
                           [&] { ++dismissals; }, nullptr});
    }
    EXPECT_EQ(reset_panel_for_reload(owner).has_value(), row.reloads);
    EXPECT_EQ(hides, row.hides);
    EXPECT_EQ(dismissals, row.dismissals);
    EXPECT_EQ(overlay->locked([](OverlayState::Fields& fields) { return fields.panel_ready; }), !row.has_document);
  }
}

// The stable viewport on a real window system over the in-memory display, below it the host's own handler as the
// host installs it first: the messages that handler still sees.
w32::WindowSystem* viewport_system = nullptr;
w32::LRESULT plain_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return viewport_system->DefWindowProcW(window, message, wparam, lparam);
}
w32::LRESULT host_fits_its_view(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                w32::UINT_PTR, w32::DWORD_PTR seen) {
  reinterpret_cast<std::vector<std::pair<w32::UINT, w32::WPARAM>>*>(seen)->emplace_back(message, wparam);
  return viewport_system->DefSubclassProc(window, message, wparam, lparam);
}

TEST(PanelViewport, ASizeChangeStopsBeforeTheHostWhileAMinimiseMovesAndTheWindowsEndGoOn) {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem ws{loop, display};
  viewport_system = &ws;
  ASSERT_NE(ws.RegisterClassW(w32::WNDCLASSW{plain_proc, u"Panel"}), 0);
  const w32::HWND panel = ws.CreateWindowExW(0, u"Panel", u"", 0, 0, 0, 680, 250, w32::kNoWindow);
  ASSERT_NE(panel, w32::kNoWindow);
  loop.run_until_idle();
  std::vector<std::pair<w32::UINT, w32::WPARAM>> seen;
  ASSERT_TRUE(ws.SetWindowSubclass(panel, host_fits_its_view, 1, reinterpret_cast<w32::DWORD_PTR>(&seen)));
  EXPECT_FALSE(install_panel_viewport(ws, w32::kNoWindow));
  ASSERT_TRUE(install_panel_viewport(ws, panel));
  const auto saw = [&seen](w32::UINT message) {
    return std::ranges::count_if(seen, [message](const auto& entry) { return entry.first == message; });
  };

  // The window follows the content; the host never hears of the new size, but of the move.
  ASSERT_TRUE(ws.SetWindowPos(panel, w32::kNoWindow, 620, 216, 680, 120, w32::SWP_NOZORDER | w32::SWP_NOACTIVATE));
  loop.run_until_idle();
  w32::RECT now{};
  ASSERT_TRUE(ws.GetWindowRect(panel, &now));
  EXPECT_EQ(now.height(), 120);
  EXPECT_EQ(saw(w32::WM_SIZE), 0);
  EXPECT_GE(saw(w32::WM_MOVE), 1);
  EXPECT_EQ(ws.SendMessageW(panel, w32::WM_SIZE, 0, 0), 0);
  EXPECT_EQ(saw(w32::WM_SIZE), 0);
  // A minimise still reaches it.
  (void)ws.SendMessageW(panel, w32::WM_SIZE, w32::SIZE_MINIMIZED, 0);
  EXPECT_EQ(saw(w32::WM_SIZE), 1);
  EXPECT_EQ(seen.back(), (std::pair<w32::UINT, w32::WPARAM>{w32::WM_SIZE, w32::SIZE_MINIMIZED}));

  // The window's end passes through it to the host.
  ASSERT_TRUE(ws.DestroyWindow(panel));
  loop.run_until_idle();
  EXPECT_EQ(saw(w32::WM_DESTROY), 1);
  EXPECT_EQ(saw(w32::WM_NCDESTROY), 1);
}

}  // namespace panel_owner_test
