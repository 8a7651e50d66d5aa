// The site zoom in the running shell: the zoom commands through the program's dispatch reach the engine, and the
// engine's settlement and the page's own zoom come back as engine events that set the tab and the site's level.

#include <gtest/gtest.h>

#include <functional>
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
#include "nomvel/ipc/time.hpp"
#include "nomvel/json/json.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace shell_site_zoom_test {

using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;

// Gives every profile the same `levels` and logs each save without applying it: after a save,
// `levels` still reads as the test set it. A test therefore checks `saved` for what the shell
// asked.
struct LevelStore : AppStorePort {
  std::optional<std::vector<StoredSiteZoom>> list_site_zoom_levels(core::ids::ProfileId) override { return levels; }
  bool save_site_zoom_level(core::ids::ProfileId, std::string_view site, std::optional<std::uint16_t> percent,
                            std::int64_t) override {
    // Logged before the verdict, so a save that is refused appears in `saved` as well.
    saved.emplace_back(site, percent);
    return !refuse_saves;
  }
  std::vector<StoredSiteZoom> levels;
  std::vector<std::pair<std::string, std::optional<std::uint16_t>>> saved;
  bool refuse_saves = false;
};

// A shell with two live tabs, the first one active, so the zoom commands act on tab 1 and tab 2
// shows what must stay untouched.
struct ZoomShell : test_support::ShellAreasRig {
  ZoomShell() {
    add_tab(1);
    add_tab(2);
    window().active_item = item_id(1);
    // Member initialisers run before the constructor body, so `store` exists here, and the shell
    // and the test share one object.
    state.ports.store = store;
    // Engine events are taken once the session was bootstrapped.
    state.session_save.tracking = true;
  }
  // Handed straight to the dispatch without the mailbox; its effects are there when the call
  // returns.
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
    // `of` takes the kind as a template argument, so the run-time value has to be mapped by hand.
    // Any kind other than `ZoomSettled` is built as a gesture.
    auto event = kind == EngineEventKind::ZoomSettled ? EngineEvent::of<EngineEventKind::ZoomSettled>(report)
                                                      : EngineEvent::of<EngineEventKind::ZoomGesture>(report);
    ASSERT_TRUE(shell_mailbox_push(*shared, engine_event_message(std::move(event))).has_value());
    // Takes one message and handles it on the test's own thread, so the event's effects can be
    // checked right after this helper.
    dispatch->handle_shell_message(state, recv_shell_message(*shared));
  }

  // A zoom call as the desktop's `zoom_call` sends it, through the mailbox; the answers the front-end gets.
  std::vector<std::string> zoom_call(ipc::zoom::ZoomCall call, core::ids::ProfileId profile = kProfileA) {
    // Shared with the reply function, which moves into the message, so the list lives as long as
    // either needs it. It is a list and not one string so that a missing or a second answer shows
    // in the comparison.
    auto answers = std::make_shared<std::vector<std::string>>();
    std::move_only_function<void(ipc::zoom::ZoomResponse)> reply(
        [answers](ipc::zoom::ZoomResponse response) { answers->push_back(json::write(response)); });
    // `EXPECT` and not `ASSERT`, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(shell_mailbox_push(*shared, data_call_message(shell_kind::kZoomCall, std::move(call),
                                                              std::move(reply), profile))
                    .has_value());
    dispatch->handle_shell_message(state, recv_shell_message(*shared));
    return *answers;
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

  // Passes the request's own number back, as the engine's settlement names the request it belongs
  // to.
  shell.engine_event(EngineEventKind::ZoomSettled, 1, request.factor, request.number);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.1);
  // The factor 1.1 is stored as the whole percentage 110, under the site of the tab's address.
  EXPECT_EQ(shell.store->saved, (std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{{"t1.test", 110}}));
  EXPECT_DOUBLE_EQ(shell.tab(2).zoom, 1.0);  // another site

  shell.command("zoom.reset");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 2u);
  const auto reset = shell.engine->zoom_requests.back();
  shell.engine_event(EngineEventKind::ZoomSettled, 1, reset.factor, reset.number);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.0);
  // Back at the default the site is saved with no level, not with 100, so the store keeps no entry
  // for it.
  EXPECT_EQ(shell.store->saved.back(), (std::pair<std::string, std::optional<std::uint16_t>>{"t1.test", std::nullopt}));
}

TEST(ShellSiteZoom, APageZoomSetsTheTabAndItsSite) {
  ZoomShell shell;
  shell.engine_event(EngineEventKind::ZoomGesture, 1, 1.75);
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.75);
  // No command came before the gesture, yet the site's level is saved: 1.75 becomes 175.
  EXPECT_EQ(shell.store->saved, (std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{{"t1.test", 175}}));
  shell.engine_event(EngineEventKind::ZoomGesture, 1, 4.0);
  // A reported scale of 4.0 is not taken over; the tab keeps the last accepted one.
  EXPECT_DOUBLE_EQ(shell.tab(1).zoom, 1.75);
  // Zooming out steps from what the page shows.
  shell.command("zoom.out");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 1u);
  // The step down from 1.75 goes to 1.5. Had the shell counted from the default of 1.0, the factor
  // would be below 1.
  EXPECT_DOUBLE_EQ(shell.engine->zoom_requests[0].factor, 1.5);
}

TEST(ShellSiteZoom, AZoomCallIsAnsweredFromTheProfilesStoredLevels) {
  namespace call = ipc::zoom::zoom_call;
  using ipc::zoom::ZoomError;
  using Saved = std::vector<std::pair<std::string, std::optional<std::uint16_t>>>;
  // Expected answers go through the same JSON writer as the real ones, so whole texts can be
  // compared without spelling out the format here.
  const auto levels = [](std::vector<ipc::zoom::ZoomLevelView> views) {
    return json::write(ipc::zoom::ZoomResponse(ipc::zoom::zoom_response::Levels{std::move(views)}));
  };
  const auto error = [](ZoomError code) {
    return json::write(ipc::zoom::ZoomResponse(ipc::zoom::zoom_response::Error{code}));
  };
  struct Case {
    const char* name;
    ipc::zoom::ZoomCall call;
    core::ids::ProfileId profile;
    bool refuse_saves;
    std::string answer;
    Saved saved;  // what the store was asked after the two stored levels were read
  };
  // 253 bytes is the longest site accepted: this one is valid but not stored, so the levels come
  // back unchanged and nothing is saved, while 254 bytes is refused as invalid.
  const std::string longest(253, 'a');
  const Case cases[] = {
      {"levels, sorted by site", call::Levels{}, kProfileA, false,
       levels({{"a.test", 150}, {"t1.test", 80}}), {}},
      {"another profile than the window's", call::Levels{}, test_support::kProfileB, false,
       error(ZoomError::Invalid), {}},
      {"forget one", call::Forget{"t1.test"}, kProfileA, false, levels({{"a.test", 150}}),
       {{"t1.test", std::nullopt}}},
      {"forget a site not stored", call::Forget{longest}, kProfileA, false,
       levels({{"a.test", 150}, {"t1.test", 80}}), {}},
      {"forget a site of 254 bytes", call::Forget{std::string(254, 'a')}, kProfileA, false,
       error(ZoomError::Invalid), {}},
      {"forget an empty site", call::Forget{""}, kProfileA, false, error(ZoomError::Invalid), {}},
      {"forget refused by the store", call::Forget{"a.test"}, kProfileA, true, error(ZoomError::Unavailable),
       {{"a.test", std::nullopt}}},
      {"forget all", call::ForgetAll{}, kProfileA, false, levels({}),
       {{"a.test", std::nullopt}, {"t1.test", std::nullopt}}},
      {"forget all refused", call::ForgetAll{}, kProfileA, true, error(ZoomError::Unavailable),
       {{"a.test", std::nullopt}, {"t1.test", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each case, so neither the saves nor the levels of one case reach the next.
    ZoomShell shell;
    // Stored with t1.test first, while the answers list a.test first, so the order must come from
    // sorting.
    shell.store->levels = {{"t1.test", 80, 10}, {"a.test", 150, 20}};
    shell.store->refuse_saves = c.refuse_saves;
    EXPECT_EQ(shell.zoom_call(c.call, c.profile), std::vector<std::string>{c.answer});
    EXPECT_EQ(shell.store->saved, c.saved);
  }
  // A forgotten site's tab goes back to the default zoom.
  ZoomShell shell;
  shell.store->levels = {{"t1.test", 80, 10}};
  shell.command("zoom.in");
  ASSERT_EQ(shell.engine->zoom_requests.size(), 1u);
  // The step starts from the tab's own zoom of 1.0, not from the stored 80 percent.
  EXPECT_DOUBLE_EQ(shell.engine->zoom_requests[0].factor, 1.1);
  // Settles the tab at 1.1 first; without that it would already stand at the default and
  // forgetting the site would have nothing to reset.
  shell.engine_event(EngineEventKind::ZoomSettled, 1, 1.1, shell.engine->zoom_requests[0].number);
  EXPECT_EQ(shell.zoom_call(call::Forget{"t1.test"}), std::vector<std::string>{levels({})});
  ASSERT_EQ(shell.engine->zoom_requests.size(), 2u);
  // Forgetting reaches the engine as a second request, back to factor 1.0.
  EXPECT_DOUBLE_EQ(shell.engine->zoom_requests[1].factor, 1.0);
}

}  // namespace shell_site_zoom_test
}  // namespace nomvel::app
