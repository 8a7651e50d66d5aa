// The site zoom in the running shell: the zoom commands through the program's dispatch reach the engine, and the
// engine's settlement and the page's own zoom come back as engine events that set the tab and the site's level.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace shell_site_zoom_test {

using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;

struct LevelStore : AppStorePort {
  std::optional<std::vector<StoredSiteZoom>> list_site_zoom_levels(core::ids::ProfileId) override { return levels; }
  bool save_site_zoom_level(core::ids::ProfileId, std::string_view site, std::optional<std::uint16_t> percent,
                            std::int64_t) override {
    saved.emplace_back(site, percent);
    return true;
  }
  std::vector<StoredSiteZoom> levels;
  std::vector<std::pair<std::string, std::optional<std::uint16_t>>> saved;
};

struct ZoomShell : test_support::ShellAreasRig {
  ZoomShell() {
    add_tab(1);
    add_tab(2);
    window().active_item = item_id(1);
    state.ports.store = store;
    // Engine events are taken once the session was bootstrapped.
    state.session_save.tracking = true;
  }
  void command(std::string id) { dispatch->handle_shell_message(state, text_command_message(kCommandIdKind, std::move(id))); }
  // Through the mailbox, as the desktop forwards the engine's events.
  void engine_event(EngineEventKind kind, std::uint64_t tab, double scale, std::uint64_t request = 0,
                    bool applied = true) {
    ViewReport report;
    report.view = item_id(tab);
    report.view_generation = 1;
    report.scale = scale;
    report.serial = request;
    report.flags[0] = applied ? 1 : 0;
    auto event = kind == EngineEventKind::ZoomSettled ? EngineEvent::of<EngineEventKind::ZoomSettled>(report)
                                                      : EngineEvent::of<EngineEventKind::ZoomGesture>(report);
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(event))).has_value());
    dispatch->handle_shell_message(state, recv_shell_message(*shared));
  }

  std::shared_ptr<LevelStore> store = std::make_shared<LevelStore>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

TEST(ShellSiteZoom, ZoomInSettlesAndSavesTheSite) {
  ZoomShell shell;
  shell.command("zoom.in");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 1u);
  const auto request = shell.engine->zoom_requests[0];
  EXPECT_EQ(request.item, item_id(1));
  EXPECT_DOUBLE_EQ(request.factor, 1.1);

  shell.engine_event(EngineEventKind::ZoomSettled, 1, request.factor, request.number);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.1);
  EXPECT_EQ(shell.store->saved, (std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{{"t1.test", 110}}));
  EXPECT_DOUBLE_EQ(shell.tab(2).zoom, 1.0);  // another site

  shell.command("zoom.reset");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 2u);
  const auto reset = shell.engine->zoom_requests.back();
  shell.engine_event(EngineEventKind::ZoomSettled, 1, reset.factor, reset.number);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.0);
  EXPECT_EQ(shell.store->saved.back(), (std::pair<std::string, std::optional<std::uint16_t>>{"t1.test", std::nullopt}));
}

TEST(ShellSiteZoom, APageZoomSetsTheTabAndItsSite) {
  ZoomShell shell;
  shell.engine_event(EngineEventKind::ZoomGesture, 1, 1.75);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.75);
  EXPECT_EQ(shell.store->saved, (std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{{"t1.test", 175}}));
  shell.engine_event(EngineEventKind::ZoomGesture, 1, 4.0);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.75);
  // Zooming out steps from what the page shows.
  shell.command("zoom.out");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 1u);
  EXPECT_DOUBLE_EQ(shell.engine->zoom_requests[0].factor, 1.5);
}

}  // namespace shell_site_zoom_test
}  // namespace nomvel::app
