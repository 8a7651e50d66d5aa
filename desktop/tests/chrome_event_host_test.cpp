// The shell event sink over the chrome event host, called from a thread of its own as the shell calls it: each
// event's script reaches the chrome web view of its window only from the UI queue, in the order the events came,
// and a window without a chrome (or a loop that takes no more work) gets nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/recently_closed.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/privileged_checks.hpp"
#include "nomvel/ipc/layout.hpp"
#include "recording_window_host.hpp"

namespace nomvel::desktop {
namespace chrome_event_host_test {

using QueuedWindows = recording_window_host::RecordingWindowHost;

ipc::TabView tab(std::string id, std::string title) {
  ipc::TabView view;
  view.id = std::move(id);
  view.title = std::move(title);
  view.url = "https://red.test/";
  return view;
}

struct Scene {
  std::shared_ptr<QueuedWindows> windows = std::make_shared<QueuedWindows>();
  std::vector<std::pair<std::string, std::string>> evaluated;  // label, script
  ShellEventForwarder sink{std::make_shared<ChromeEventHost>(windows,
                                                             [this](std::string_view label, std::string script) {
                                                               evaluated.emplace_back(std::string(label),
                                                                                      std::move(script));
                                                               return true;
                                                             }),
                           std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>()};
};

TEST(ChromeEventHost, EachWindowsEventsReachItsChromeFromTheUiQueueInTheirOrder) {
  const struct {
    const char* name;
    std::uint64_t window;
    bool loop_open;
    std::vector<std::string> labels;  // the web views the scripts reached, in order
  } cases[] = {
      {"the main window", 1, true, {"main", "main"}},
      {"a browser window", 3, true, {"browser-3", "browser-3"}},
      {"a closing window", 2, true, {}},
      {"a loop that takes no more work", 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.windows->loop_open = c.loop_open;
    std::thread([&] {
      ipc::ItemsState items;
      items.tabs.push_back(tab("01JTABRED", "Red page"));
      items.active = "01JTABRED";
      scene.sink.items_state(c.window, items);
      scene.sink.tab_view(c.window, tab("01JTABRED", "Red page again"));
    }).join();
    EXPECT_TRUE(scene.evaluated.empty());  // nothing touched a web view off the UI thread
    scene.windows->run_ui();
    std::vector<std::string> labels;
    for (const auto& [label, script] : scene.evaluated) labels.push_back(label);
    EXPECT_EQ(labels, c.labels);
    if (scene.evaluated.size() != 2) continue;
    const std::string& items = scene.evaluated[0].second;
    EXPECT_NE(items.find("\"nomvel:items\""), std::string::npos) << items;
    EXPECT_NE(items.find("\"Red page\""), std::string::npos) << items;
    EXPECT_NE(items.find("\"active\":\"01JTABRED\""), std::string::npos) << items;
    const std::string& tab_script = scene.evaluated[1].second;
    EXPECT_NE(tab_script.find("\"nomvel:tab\""), std::string::npos) << tab_script;
    EXPECT_NE(tab_script.find("\"Red page again\""), std::string::npos) << tab_script;
  }
}

// A window brought forward (its tab chosen from the player, from a video window) comes back from the task bar, is
// shown and takes the focus, on the UI thread: each request is made though the one before was refused.
TEST(ChromeEventHost, AWindowBroughtForwardIsAskedToComeBackShowAndTakeTheFocus) {
  Scene scene;
  std::thread([&] { scene.sink.bring_forward(3); }).join();
  EXPECT_TRUE(scene.windows->requests.empty());
  scene.windows->run_ui();
  EXPECT_EQ(scene.windows->requests,
            (std::vector<std::string>{"browser-3 unminimize", "browser-3 show", "browser-3 focus"}));
  scene.windows->requests.clear();
  scene.sink.bring_forward(2);  // closing: no chrome
  scene.windows->run_ui();
  EXPECT_TRUE(scene.windows->requests.empty());
}

// The theme the person picks (the menu's, the settings' own) becomes the application's, which the chromes' colours
// follow, on the UI thread; a theme the program does not know changes nothing.
TEST(ChromeEventHost, APickedThemeBecomesTheApplicationsOnTheUiQueue) {
  Scene scene;
  std::thread([&] {
    for (const char* command : {"theme.dark", "theme.sepia", "theme.light", "theme.system"}) {
      scene.sink.ui_command(1, command);
    }
  }).join();
  EXPECT_TRUE(scene.windows->themes.empty());
  scene.windows->run_ui();
  EXPECT_EQ(scene.windows->themes, (std::vector<std::string>{"dark", "light", "system"}));
}

// Each items projection the shell sends replaces its window's spaces snapshot for the spaces menu, from the shell's
// thread; a window without a chrome keeps none.
TEST(ChromeEventHost, ItemsProjectionsReplaceTheirWindowsSpacesSnapshot) {
  auto windows = std::make_shared<QueuedWindows>();
  auto spaces = std::make_shared<WindowSpacesTable>();
  ShellEventForwarder sink{std::make_shared<ChromeEventHost>(
                               windows, [](std::string_view, std::string) { return true; }, WorkEnablementLookup{},
                               spaces),
                           std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>()};
  const auto projection = [](std::vector<std::string> names, std::optional<std::string> active, bool incognito) {
    ipc::ItemsState items;
    for (std::string& name : names) {
      ipc::SpaceView space;
      space.id = "id-" + name;
      space.name = std::move(name);
      items.spaces.push_back(std::move(space));
    }
    items.active_space_id = std::move(active);
    if (incognito) items.profile = ipc::ProfileView{"p", "Private", ipc::ProfileKindView::Incognito};
    return items;
  };
  using Snapshot = WindowSpacesSnapshot;
  std::thread([&] {
    sink.items_state(1, projection({"Home", "Work"}, "id-Work", false));
    sink.items_state(3, projection({"Old"}, std::nullopt, false));
    sink.items_state(3, projection({"New"}, "id-New", true));
    sink.items_state(2, projection({"Closing"}, std::nullopt, false));
  }).join();
  EXPECT_EQ(spaces->snapshot(1), (Snapshot{{{"id-Home", "Home"}, {"id-Work", "Work"}}, "id-Work", false}));
  EXPECT_EQ(spaces->snapshot(3), (Snapshot{{{"id-New", "New"}}, "id-New", true}));
  EXPECT_EQ(spaces->snapshot(2), Snapshot{});
  spaces->retire(1);
  EXPECT_EQ(spaces->snapshot(1), Snapshot{});
}

// A projection tells whether the theme of its window's active space changed: only a change of that theme counts, not
// names, other spaces' themes or another window's projections.
TEST(ChromeEventHost, OnlyAChangeOfTheActiveSpacesThemeCounts) {
  namespace theme = ipc::space_theme_view;
  using Theme = std::optional<ipc::SpaceThemeView>;
  const auto projection = [](std::string first_name, Theme first, Theme second, std::optional<std::string> active) {
    ipc::ItemsState items;
    for (auto [id, name, look] : {std::tuple{"A", first_name, first}, std::tuple{"B", std::string("Work"), second}}) {
      ipc::SpaceView space;
      space.id = id;
      space.name = std::move(name);
      space.theme = std::move(look);
      items.spaces.push_back(std::move(space));
    }
    items.active_space_id = std::move(active);
    return items;
  };
  const Theme ocean = theme::Preset{"ocean"};
  const Theme forest = theme::Preset{"forest"};
  const Theme custom = theme::Custom{"#336699"};
  const struct {
    const char* what;
    std::uint64_t window;
    ipc::ItemsState items;
    bool changed;
  } steps[] = {
      {"first projection, its active space themed", 1, projection("Home", ocean, std::nullopt, "A"), true},
      {"the same again", 1, projection("Home", ocean, std::nullopt, "A"), false},
      {"only a name changed", 1, projection("House", ocean, std::nullopt, "A"), false},
      {"another space's theme changed", 1, projection("House", ocean, forest, "A"), false},
      {"another window, no theme", 2, projection("Home", std::nullopt, forest, "A"), false},
      {"switched to a space of another theme", 1, projection("House", ocean, forest, "B"), true},
      {"the preset became a custom theme", 1, projection("House", ocean, custom, "B"), true},
      {"the custom colour changed", 1, projection("House", ocean, theme::Custom{"#000000"}, "B"), true},
      {"the active space is gone", 1, projection("House", ocean, custom, "C"), true},
      {"none active, still no theme", 1, projection("House", ocean, custom, std::nullopt), false},
  };
  WindowSpacesTable table;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(table.record(step.window, step.items), step.changed);
  }
  // Retired, the window starts again with no theme.
  table.retire(1);
  EXPECT_TRUE(table.record(1, projection("Home", ocean, std::nullopt, "A")));
}

// What the menus read of the shell's events: each window's mode from its profiles projections, its recently closed
// tabs, and the feature switches of the settings, which reach the keymap state while one is given.
TEST(ChromeEventHost, ProfilesClosedTabsAndFeatureSettingsReachTheMenusState) {
  auto windows = std::make_shared<QueuedWindows>();
  auto host = std::make_shared<ChromeEventHost>(windows, [](std::string_view, std::string) { return true; });
  auto modes = std::make_shared<WindowModeTable>();
  auto keymap = std::make_shared<Keymap>();
  std::shared_ptr<Keymap> installed;
  host->set_menu_state(modes, [&installed] { return installed; });
  ShellEventForwarder sink{host, std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>()};
  ipc::ProfilesView with_private;
  with_private.private_tabs = 1;
  with_private.is_private = true;
  core::BoundedClosedTab closed;
  closed.title = "Closed & gone";
  closed.url = "https://closed.test/";
  closed.session_id = *core::ids::ClosedSessionId::read_text("01C00000000000000000000042");
  std::thread([&] {
    sink.profiles(3, with_private, std::nullopt);
    sink.profiles(2, with_private, std::nullopt);  // a closing window: nothing kept
    sink.recently_closed(3, {closed});
    sink.preference(1, "preference.notes.enabled=false");  // before the keymap state: reaches nothing
  }).join();
  EXPECT_EQ(modes->mode(3), WindowMode::Private);
  EXPECT_EQ(modes->mode(2), WindowMode::NoPrivateWindow);
  EXPECT_EQ(*process_recently_closed_cache().list(3),
            (RecentlyClosedList{{"01C00000000000000000000042", "Closed && gone"}}));
  EXPECT_TRUE(keymap->feature_enabled("notes"));
  installed = keymap;
  std::thread([&] {
    sink.profiles(3, ipc::ProfilesView{}, std::nullopt);
    sink.preference(1, "preference.notes.enabled=false");
    sink.preference(1, "preference.time.enabled=no");
  }).join();
  EXPECT_EQ(modes->mode(3), WindowMode::NoPrivateWindow);
  EXPECT_FALSE(keymap->feature_enabled("notes"));
  EXPECT_TRUE(keymap->feature_enabled("time"));

  // A layout with the Work pane gives its commands their keys; one without takes them back.
  int policies = 0;
  keymap->set_policy_hook([&policies](const Keymap&) { ++policies; });
  ipc::LayoutState with_pane;
  with_pane.work_pane.emplace();
  std::thread([&] {
    sink.layout(3, with_pane);
    sink.layout(3, with_pane);
  }).join();
  EXPECT_TRUE(keymap->work_pane_open());
  std::thread([&] { sink.layout(3, ipc::LayoutState{}); }).join();
  EXPECT_FALSE(keymap->work_pane_open());
  EXPECT_EQ(policies, 2);
}

// A page's full-screen request puts its window in the table, from the UI queue, and giving it up takes it out; a
// window without a chrome is not followed.
TEST(ChromeEventHost, PageFullScreenRequestsFillTheTableOnTheUiQueue) {
  auto windows = std::make_shared<QueuedWindows>();
  auto host = std::make_shared<ChromeEventHost>(windows, [](std::string_view, std::string) { return true; });
  auto table = std::make_shared<PageFullscreenTable>();
  host->set_page_fullscreen_table(table);
  ShellEventForwarder sink{host, std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>()};
  std::thread([&] {
    sink.page_fullscreen(1, true);
    sink.page_fullscreen(3, true);
    sink.page_fullscreen(2, true);  // closing: no chrome
  }).join();
  EXPECT_FALSE(table->follows_page(1));  // not before the UI thread's turn
  windows->run_ui();
  EXPECT_TRUE(table->follows_page(1));
  EXPECT_TRUE(table->follows_page(3));
  EXPECT_FALSE(table->follows_page(2));
  std::thread([&] {
    sink.page_fullscreen(3, false);
    sink.page_fullscreen(3, false);
  }).join();
  windows->run_ui();
  EXPECT_TRUE(table->follows_page(1));
  EXPECT_FALSE(table->follows_page(3));
}

// A page's full screen takes its window into full screen and gives it back when the page leaves it; a window in
// full screen before keeps it, and a refusal of the window manager is logged.
TEST(ChromeEventHost, APagesFullScreenTakesItsWindowAlongUnlessTheWindowWasInItBefore) {
  using Requests = std::vector<std::pair<std::uint64_t, bool>>;
  struct Case {
    std::string_view name;
    bool before;
    bool grants;
    Requests requests;
    bool after;
    std::string_view line;
  };
  const Case cases[] = {
      {"windowed", false, true, {{1, true}, {1, false}}, false, ""},
      {"in full screen before", true, true, {}, true, ""},
      {"refused", false, false, {{1, true}, {1, false}}, false, "fullscreen: the window could not follow its page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto windows = std::make_shared<QueuedWindows>();
    auto host = std::make_shared<ChromeEventHost>(windows, [](std::string_view, std::string) { return true; });
    auto table = std::make_shared<PageFullscreenTable>();
    auto screen = std::make_shared<recording_window_host::RecordingFullscreen>();
    screen->grants = c.grants;
    if (c.before) screen->fullscreen.insert(1);
    host->set_page_fullscreen_table(table, screen);
    ShellEventForwarder sink{host, std::make_shared<PendingOperationLedger>(), std::make_shared<PrivateModeTable>()};
    testing::internal::CaptureStderr();
    sink.page_fullscreen(1, true);
    sink.page_fullscreen(1, true);  // once in, a second request changes nothing
    windows->run_ui();
    EXPECT_TRUE(table->follows_page(1));
    EXPECT_EQ(screen->fullscreen.contains(1), c.before || c.grants);
    EXPECT_TRUE(screen->hidden.contains(1));
    sink.page_fullscreen(1, false);
    windows->run_ui();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(table->follows_page(1));
    EXPECT_EQ(screen->requests, c.requests);
    EXPECT_EQ(screen->fullscreen.contains(1), c.after);
    EXPECT_EQ(screen->hidden.contains(1), c.after);
    if (c.line.empty()) {
      EXPECT_EQ(log.find("fullscreen:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

TEST(ChromeEventHost, ALabelNamesItsBrowserWindowOnlyWhileTheWindowGivesIt) {
  auto windows = std::make_shared<QueuedWindows>();
  ChromeEventHost host(windows, {});
  const struct {
    const char* label;
    std::optional<std::uint64_t> window;
  } cases[] = {{"main", 1},        {"browser-3", 3},      {"browser-2", std::nullopt}, {"browser-", std::nullopt},
               {"browser-3x", std::nullopt}, {"panel", std::nullopt}, {"browser-1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(host.browser_window_for_label(c.label), c.window) << c.label;
  EXPECT_EQ(host.webview_labels(), (std::vector<std::string>{"main", "browser-3", "panel"}));
  EXPECT_TRUE(host.has_browser_webview(3));
  EXPECT_FALSE(host.has_browser_webview(2));
}

// A label names a window only byte for byte as the window's own label reads: no leading zero, no other case, no
// blank, no number missing; a closing window (2) has none.
TEST(ChromeEventHost, LabelsResolveOnlyByteForByte) {
  const auto windows = std::make_shared<QueuedWindows>();
  ChromeEventHost host(windows, [](std::string_view, std::string) { return true; });
  const struct {
    std::string_view label;
    std::optional<std::uint64_t> window;
  } cases[] = {
      {"main", 1},
      {"browser-3", 3},
      {"browser-03", std::nullopt},
      {"Browser-3", std::nullopt},
      {"browser-3 ", std::nullopt},
      {"browser-", std::nullopt},
      {"browser-2", std::nullopt},  // closing
      {"browser-+3", std::nullopt},
      {"panel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host.browser_window_for_label(c.label), c.window);
    EXPECT_EQ(host.has_privileged_webview(c.label), c.window.has_value() || c.label == "panel");
    if (c.window) EXPECT_EQ(host.webview_label_for_window(*c.window), std::string(c.label));
  }
}

}  // namespace chrome_event_host_test
}  // namespace nomvel::desktop
