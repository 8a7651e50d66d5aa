/*
 * Drives the native page context menu from a right-click to its answer, against in-memory windows
 * and scripted menus. The fixture builds the display, a window and the handler; right_click_link
 * then stores a pending engine request and has the handler show it. A test answers the recorded
 * popup and looks in two places: `decision` for what goes back to the engine, `own` and `sources`
 * for what the program's callback was given. The pending request is kept outside the fixture, so
 * it has to be emptied between tests.
 */
#include "nomvel/desktop/page_context_menu_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/context_menu.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace page_context_menu_host_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace w32 = platform::win32;
namespace wv = platform::webview2;

// A window procedure is a plain function and can capture nothing, so it finds the window system
// through this pointer. SetUp sets it before a window exists, since creating one can already call
// the procedure.
w32::WindowSystem* system_in_test = nullptr;
w32::LRESULT plain_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

// A browser window at (100, 50) on the in-memory display, the host's scripted menus, and a right-click on a link
// whose request the engine keeps pending, answered through the page engine's own arguments.
struct PageMenus : ::testing::Test {
  // Declaration order matters here: the loop refers to the clock, the display to the loop, and the
  // window system to both loop and display.
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem ws{loop, display};
  platform::host::ScriptedNativeUi ui;
  w32::HWND main = w32::kNoWindow;
  std::optional<wv::ContextMenuDecision> decision;
  std::vector<std::pair<w32::HWND, OwnPageMenuItem>> own;
  std::vector<core::ids::ItemId> sources;
  std::shared_ptr<engine::WindowsMenuHandler> handler;

  void SetUp() override {
    system_in_test = &ws;
    ASSERT_NE(ws.RegisterClassW(w32::WNDCLASSW{plain_proc, u"Plain"}), 0);
    main = ws.CreateWindowExW(0, u"Plain", u"", w32::WS_VISIBLE, 100, 50, 800, 600, w32::kNoWindow);
    loop.run_until_idle();
    handler = native_page_context_menus(
        ui, ws, [this](core::ids::ItemId source, w32::HWND window, OwnPageMenuItem item, const PageMenuRequest&) {
          sources.push_back(source);
          own.emplace_back(window, item);
        });
  }
  // Clears a request that a failed test left behind, which the next test's handler would otherwise
  // find.
  void TearDown() override { static_cast<void>(engine::take_pending_windows_menu()); }

  // The request of a right-click on a link, pending as the engine's filter leaves it, and shown.
  bool right_click_link() {
    wv::ContextMenuHit hit;
    hit.link_uri = "https://example.test/next";
    hit.inspectable = false;
    // Steps run at once on the calling thread, so `decision` is filled by the time answer_menu
    // returns.
    auto args = std::make_shared<wv::ContextMenuArgs>(
        hit, [](std::move_only_function<void()> step) { step(); },
        [this](wv::ContextMenuDecision made) { decision = std::move(made); });
    (void)args->put_Handled(true);
    // The deferral is taken before handlers_done, so the request stays open after the handlers
    // return and `decision` stays empty until the menu is answered.
    auto deferral = args->GetDeferral();
    if (!deferral) return false;
    engine::PendingWindowsMenu record;
    record.args = args;
    record.deferral = *deferral;
    static_cast<void>(engine::store_pending_windows_menu(std::move(record)));
    args->handlers_done();
    engine::ContextMenuTargetDetails details;
    details.link_uri = hit.link_uri;
    // The two halves of the view key come back in the callback as ItemId(Ulid{7, 9}); the point is
    // in screen coordinates.
    return handler->show_windows_menu(engine::ViewKey{7, 9}, details, main, w32::POINT{130, 90});
  }
  std::vector<std::string> labels(std::size_t popup) const {
    std::vector<std::string> shown;
    for (const auto& item : ui.popup(popup).items) shown.push_back(item.separator ? "-" : item.label);
    return shown;
  }
  // The id of the shown entry labelled `label`.
  std::string id_of(std::size_t popup, std::string_view label) const {
    for (const auto& item : ui.popup(popup).items) {
      if (item.label == label) return item.id;
    }
    return {};
  }
};

TEST_F(PageMenus, TheProgramsMenuIsShownAtTheClickAndAnEngineCommandGoesBackAsTheSelectedCommand) {
  ASSERT_TRUE(right_click_link());
  ASSERT_EQ(ui.popups(), 1u);
  EXPECT_EQ(ui.popup(0).window, main);
  // Relative to the window: 130 - 100 = 30 across and 90 - 50 = 40 down.
  EXPECT_EQ(ui.popup(0).x, 30);
  EXPECT_EQ(ui.popup(0).y, 40);
  EXPECT_EQ(labels(0), (std::vector<std::string>{"Open Link in New Tab", "Open Link in New Window",
                                                 "Open Link in Private Window", "Open Link in Split View", "-",
                                                 "Save Link As…", "Copy Link Address", "-", "Hide Elements…"}));
  // Nothing is answered while the menu is up.
  EXPECT_FALSE(decision);
  ASSERT_TRUE(ui.answer_menu(0, id_of(0, "Copy Link Address")));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->handled);
  ASSERT_TRUE(decision->selected_command);
  const wv::ContextMenuCommand* chosen = wv::context_menu_command(*decision->selected_command);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name, "copyLinkLocation");
  EXPECT_TRUE(own.empty());
}

TEST_F(PageMenus, AnOwnItemGoesToTheProgramAndADismissedMenuChoosesNothing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> label;  // none: dismissed
    std::vector<OwnPageMenuItem> own;
  };
  const Case cases[] = {
      {"own item", "Open Link in Private Window", {OwnPageMenuItem::OpenLinkInPrivateWindow}},
      {"dismissed", std::nullopt, {}},
      {"an id the menu never had", "no such entry", {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    decision.reset();
    own.clear();
    ASSERT_TRUE(right_click_link());
    // The scripted menus pile up across the cases, so case i answers popup i.
    ASSERT_EQ(ui.popups(), i + 1);
    // No label becomes no id, a dismissal. For a label the menu lacks, id_of returns an empty
    // string, and "99" takes its place as an id that matches no entry.
    const std::optional<std::string> id =
        !c.label ? std::nullopt : std::optional<std::string>(id_of(i, *c.label).empty() ? "99" : id_of(i, *c.label));
    ASSERT_TRUE(ui.answer_menu(i, id));
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->handled);
    // To the engine an own item looks the same as a dismissal, handled with no command; the two
    // differ in what the callback was given.
    EXPECT_FALSE(decision->selected_command);
    std::vector<OwnPageMenuItem> chosen;
    for (const auto& [window, item] : own) {
      EXPECT_EQ(window, main);
      chosen.push_back(item);
    }
    EXPECT_EQ(chosen, c.own);
    // The choice names the page the menu was opened on.
    for (const auto& source : sources) EXPECT_EQ(source, core::ids::ItemId(core::Ulid{7, 9}));
    sources.clear();
  }
}

// A menu the host cannot show answers no choice; without a pending request the handler takes nothing.
TEST_F(PageMenus, AMenuThatCannotBeShownAnswersNoChoice) {
  ui.refuse_menus = true;
  EXPECT_TRUE(right_click_link());
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->handled);
  EXPECT_FALSE(decision->selected_command);
  // The call above used up the pending request, so there is nothing left to take.
  EXPECT_FALSE(handler->show_windows_menu({}, {}, main, w32::POINT{0, 0}));
}

}  // namespace page_context_menu_host_test
