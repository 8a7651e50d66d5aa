#include "nomvel/desktop/launcher_overlay.hpp"

#include <gtest/gtest.h>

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
    overlay = std::make_shared<OverlayState>(std::make_shared<LauncherOverlay>(
        launcher, [this](std::uint64_t window, std::string_view id) { commands.emplace_back(window, id); },
        LauncherOverlay::PanelWindow{[this] { return window_size; }, [this](double h) { resized.push_back(h); }}));
  }
  void intent(ipc::PanelIntent chosen) { overlay->surface().apply_panel_intent(chosen); }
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

  // A panel that was not ready missed the presentation: once ready it is presented again, as a new session.
  overlay->surface().present_panel();
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(launcher->toggle());
  overlay->surface().present_panel();
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(panel().session_id, ipc::panel_counter_text(3));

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
