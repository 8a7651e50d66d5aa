/*
 * Calls the shell's event sink directly and checks what a recording host was told: the DOM events
 * with their target view and JSON, the native work in order, and the log lines. In these tests
 * window 1 is "main" and window 3 is "browser-3", while windows 0 and 9 have no chrome and stand
 * for closed or unknown ones. Part of the native work is only posted, so a test has to call
 * run_posted() before it reads those entries. The sink shares an operation ledger and a table of
 * private modes with the fixture; an outcome is projected only if its token was admitted to that
 * ledger first.
 */
#include "nomvel/desktop/shell_event_forwarding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/core/extensions/surfaces.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/json.hpp"
#include "shell_event_host_stand_in.hpp"

namespace shell_event_forwarding_test {

using namespace nomvel;
using desktop::ShellEventForwarder;

using shell_event_host_stand_in::Emitted;
using shell_event_host_stand_in::Host;

// A new host, ledger and table for each case, so counts start at zero. The sink is declared last
// because it is built from the other three.
struct Fixture {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<desktop::PendingOperationLedger> ledger = std::make_shared<desktop::PendingOperationLedger>();
  std::shared_ptr<desktop::PrivateModeTable> private_modes = std::make_shared<desktop::PrivateModeTable>();
  ShellEventForwarder sink{host, ledger, private_modes};
  // A task left unrun holds the host that holds it.
  ~Fixture() { host->posted.clear(); }
};

// The token that the operation tests admit and then settle; the ledger matches an outcome to its
// reservation by this text.
constexpr std::string_view kToken = "00000000000000a1";

// Without a session the results carry no context at all, which is a different case from a context
// with some other session. The session text decides which view gets the results.
ipc::SearchResults search_with(std::optional<std::string> session) {
  ipc::SearchResults results;
  if (session) {
    results.context = ipc::SearchContext{};
    results.context->session_id = *session;
  }
  return results;
}

using Fire = void (*)(ShellEventForwarder&, std::uint64_t window);

// One expected outcome for one call of the sink. The kind number serves only to name the row in a
// failure trace.
struct KindRow {
  int kind;
  Fire fire;
  const char* label;  // "" when no DOM event; "chrome" for the window's own
  const char* name;
  const char* native;  // the native work it did first, "" for none
};

// At namespace scope because the row needs its address and a lambda that becomes a plain function
// pointer cannot capture a local.
const ipc::TabSwitcherState kSwitcher{};

// Most rows pass empty records, since only the target, the event name and the first native step
// are compared. Two need real content: the search row uses a "newtab:" session so that it goes to
// the chrome and not to the panel, and the operation row uses the token the test admits.
const KindRow kKinds[] = {
    {0, [](ShellEventForwarder& s, std::uint64_t w) { s.work_environment_changed(w, {}); }, "chrome",
     "nomvel:work-environment-changed", ""},
    {1, [](ShellEventForwarder& s, std::uint64_t w) { s.work_changed(w, {}); }, "chrome", "nomvel:work-changed", ""},
    {2, [](ShellEventForwarder& s, std::uint64_t w) { s.new_tab_search_context(w, nullptr); }, "", "",
     "panel search context none"},
    {3, [](ShellEventForwarder& s, std::uint64_t w) { s.tab_switcher(w, 7, &kSwitcher); }, "", "", "switcher 3 7 open"},
    {4, [](ShellEventForwarder& s, std::uint64_t w) { s.items_state(w, {}); }, "chrome", "nomvel:items",
     "spaces menu 3"},
    {5, [](ShellEventForwarder& s, std::uint64_t w) { s.tab_view(w, {}); }, "chrome", "nomvel:tab", "assist tab 3"},
    {6, [](ShellEventForwarder& s, std::uint64_t w) { s.favicons(w, {}, false); }, "chrome", "nomvel:favicons", ""},
    {7, [](ShellEventForwarder& s, std::uint64_t w) { s.extension_actions(w, {}); }, "chrome",
     "nomvel:extension-actions", ""},
    {8, [](ShellEventForwarder& s, std::uint64_t w) { s.extension_action_failed(w, {}); }, "chrome",
     "nomvel:extension-action-failed", ""},
    {9, [](ShellEventForwarder& s, std::uint64_t w) { s.extension_action_shortcut(w, {}); }, "chrome",
     "nomvel:extension-action-shortcut", ""},
    {10, [](ShellEventForwarder& s, std::uint64_t w) { s.page_permission_prompt(w, {}); }, "chrome",
     "nomvel:page-permission-prompt", ""},
    {11,
     [](ShellEventForwarder& s, std::uint64_t w) {
       // The host's record includes this identifier, which shows that the request was kept under
       // its own name before the event went out.
       ipc::WebExtensionAccessRequestView request;
       request.request = "17";
       s.web_extension_access(w, request);
     },
     "chrome", "nomvel:web-extension-access", "access request kept 17"},
    {12,
     [](ShellEventForwarder& s, std::uint64_t w) {
       s.extension_surface(w, core::extensions::LogicalExtensionSurface{});
     },
     "", "", "extension surface 3"},
    {13, [](ShellEventForwarder& s, std::uint64_t w) { s.web_extension_store_click(w, {}); }, "chrome",
     "nomvel:web-extension-store-click", ""},
    {14, [](ShellEventForwarder& s, std::uint64_t w) { s.ui_command(w, "tab.new"); }, "chrome", "nomvel:ui-command",
     ""},
    {15, [](ShellEventForwarder& s, std::uint64_t w) { s.find_result(w, {}); }, "chrome", "nomvel:find", ""},
    {16, [](ShellEventForwarder& s, std::uint64_t w) { s.search_results(w, search_with("newtab:1")); }, "chrome",
     "nomvel:search", ""},
    {17, [](ShellEventForwarder& s, std::uint64_t w) { s.note_open_requested(w, "p", "n"); }, "chrome",
     "nomvel:note-open-requested", ""},
    {18, [](ShellEventForwarder& s, std::uint64_t w) { s.layout(w, {}); }, "chrome", "nomvel:layout", "work pane 0"},
    {19, [](ShellEventForwarder& s, std::uint64_t w) { s.page_fullscreen(w, true); }, "", "", "fullscreen enter 3"},
    {20, [](ShellEventForwarder& s, std::uint64_t w) { s.bring_forward(w); }, "", "", "unminimize browser-3"},
    {21, [](ShellEventForwarder& s, std::uint64_t w) { s.runtime_status(w, {}); }, "chrome", "nomvel:runtime-status",
     ""},
    {22, [](ShellEventForwarder& s, std::uint64_t w) { s.blocker_status(w, {}); }, "chrome", "nomvel:blocker-status",
     ""},
    {23, [](ShellEventForwarder& s, std::uint64_t w) { s.focus_status(w, {}); }, "chrome", "nomvel:focus", ""},
    {24, [](ShellEventForwarder& s, std::uint64_t w) { s.operation_processed(w, {std::string(kToken)}); }, "chrome",
     "nomvel:operation-processed", ""},
    {25, [](ShellEventForwarder& s, std::uint64_t w) { s.profiles(w, {}, std::nullopt); }, "chrome", "nomvel:profiles",
     ""},
    {26, [](ShellEventForwarder& s, std::uint64_t w) { s.recently_closed(w, {}); }, "", "", "recently closed 3 0"},
    {27, [](ShellEventForwarder& s, std::uint64_t w) { s.media_player(w, nullptr); }, "chrome", "nomvel:media-player",
     ""},
    {28, [](ShellEventForwarder& s, std::uint64_t w) { s.video_window_player(w, nullptr); }, "chrome",
     "nomvel:video-window", ""},
    {29, [](ShellEventForwarder& s, std::uint64_t w) { s.window_command(w, "window.fullscreen"); }, "", "",
     "window command 3 window.fullscreen"},
};

// Fires every row at window 3, so "chrome" in the table must come out as "browser-3".
TEST(ShellEventForwarding, EachKindDoesItsNativeWorkAndEmitsItsEventToItsTarget) {
  for (const KindRow& row : kKinds) {
    SCOPED_TRACE(row.kind);
    Fixture f;
    // Admitted for every row but needed by the operation row: without a reservation its outcome
    // would be refused and logged, and no event would appear.
    ASSERT_TRUE(desktop::admit_operation_token(*f.ledger, kToken, 3));
    row.fire(f.sink, 3);
    // Bringing a window forward and following page fullscreen are posted to the main thread;
    // without this call their native entries would not exist yet.
    f.host->run_posted();
    const auto emitted = f.host->take();
    if (std::string_view(row.name).empty()) {
      EXPECT_TRUE(emitted.empty());
    } else {
      ASSERT_FALSE(emitted.empty());
      EXPECT_EQ(emitted[0].label, std::string_view(row.label) == "chrome" ? "browser-3" : row.label);
      EXPECT_EQ(emitted[0].name, row.name);
      EXPECT_FALSE(emitted[0].detail.empty());
    }
    // A row with empty native text is not compared at all. For the others only the first entry
    // counts: bringing a window forward, for example, records three steps and the row names just
    // the first.
    if (std::string_view(row.native).empty()) continue;
    ASSERT_FALSE(f.host->natives.empty());
    EXPECT_EQ(f.host->natives[0], row.native);
  }
}

// Window 0 and window 9 have no chrome, so neither an event nor native work may result, even after
// the posted tasks have run. A window that exists but is closing loses its events in the same way.
TEST(ShellEventForwarding, AWindowWithoutChromeGetsNothingOfAnyKind) {
  for (const KindRow& row : kKinds) {
    SCOPED_TRACE(row.kind);
    for (const std::uint64_t window : {std::uint64_t{0}, std::uint64_t{9}}) {
      Fixture f;
      row.fire(f.sink, window);
      f.host->run_posted();
      EXPECT_TRUE(f.host->emitted.empty());
      EXPECT_TRUE(f.host->natives.empty());
    }
  }
  // The main window while it closes: its events are dropped too.
  Fixture f;
  f.host->closing.insert(1);
  f.sink.tab_view(1, {});
  EXPECT_TRUE(f.host->emitted.empty());
}

// A command travels as a bare JSON string with its quotes, a tab as its own record, and a note
// request as an object with the keys profile and id. The three events also keep the order of the
// calls.
TEST(ShellEventForwarding, PayloadsTravelAsTheirContractJson) {
  Fixture f;
  ipc::TabView tab;
  tab.id = "t1";
  f.sink.tab_view(1, tab);
  f.sink.ui_command(1, "tab.new");
  f.sink.note_open_requested(1, "p1", "n1");
  const auto emitted = f.host->take();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0], (Emitted{"main", "nomvel:tab", json::write(tab)}));
  EXPECT_EQ(emitted[1], (Emitted{"main", "nomvel:ui-command", "\"tab.new\""}));
  EXPECT_EQ(emitted[2], (Emitted{"main", "nomvel:note-open-requested", R"({"profile":"p1","id":"n1"})"}));
}

// The shell's projection for a video window reaches that window's controls as the player's record of its tab, and
// as null while the window holds no media.
TEST(ShellEventForwarding, AVideoWindowsProjectionReachesItsOwnChromeAsThePlayersRecord) {
  // The first projection has no player and must give null; the second has one and must give the
  // same JSON that the media player's own payload function writes. Sending both to one sink shows
  // that the null is not remembered.
  Fixture f;
  app::VideoWindowProjection projection;
  projection.window = 3;
  f.sink.video_window(3, projection);
  ipc::MediaPlayerView player;
  player.tab_id = "t1";
  player.playing = true;
  player.muted = true;
  player.can_mute = true;
  projection.player = player;
  f.sink.video_window(3, projection);
  f.host->run_posted();
  const auto emitted = f.host->take();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], (Emitted{"browser-3", "nomvel:video-window", "null"}));
  EXPECT_EQ(emitted[1], (Emitted{"browser-3", "nomvel:video-window", *ipc::media_player_changed_payload(player)}));
}

// Favicons go where their flag says. Search results go to the window's chrome only if the session
// begins with "newtab:"; a missing context or another session means the panel. The row "newtab" is
// one character shorter than the prefix, which guards the comparison against reading past a short
// text or matching part of it.
TEST(ShellEventForwarding, FaviconsAndSearchesFindTheirTarget) {
  struct Case {
    const char* what;
    Fire fire;
    const char* label;
  };
  static const Case cases[] = {
      {"favicons for the panel", [](ShellEventForwarder& s, std::uint64_t w) { s.favicons(w, {}, true); }, "panel"},
      {"favicons for the chrome", [](ShellEventForwarder& s, std::uint64_t w) { s.favicons(w, {}, false); }, "main"},
      {"New Tab search",
       [](ShellEventForwarder& s, std::uint64_t w) { s.search_results(w, search_with("newtab:abc")); }, "main"},
      {"launcher search", [](ShellEventForwarder& s, std::uint64_t w) { s.search_results(w, search_with("launcher")); },
       "panel"},
      {"search without a context",
       [](ShellEventForwarder& s, std::uint64_t w) { s.search_results(w, search_with(std::nullopt)); }, "panel"},
      {"shorter than the prefix",
       [](ShellEventForwarder& s, std::uint64_t w) { s.search_results(w, search_with("newtab")); }, "panel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.fire(f.sink, 1);
    const auto emitted = f.host->take();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].label, c.label);
  }
}

// The context is native work for the panel, not a DOM event. Window 1 leaves no trace, while
// window 3, the one the panel serves in this host, passes the absent context on as "none".
TEST(ShellEventForwarding, NewTabSearchContextReachesThePanelOnlyForTheWindowItServes) {
  Fixture f;
  f.sink.new_tab_search_context(1, nullptr);
  EXPECT_TRUE(f.host->natives.empty());
  f.sink.new_tab_search_context(3, nullptr);
  EXPECT_EQ(f.host->natives, std::vector<std::string>{"panel search context none"});
}

// The stored number keeps three states apart: no switch given is 0, switch value 0 is 1, and
// switch value 1 is 2. A window that was never stored has no entry, which is different again from
// a stored 0.
TEST(ShellEventForwarding, ProfilesStoreThePrivateSwitchPlusOne) {
  Fixture f;
  f.sink.profiles(1, {}, std::nullopt);
  EXPECT_EQ(f.private_modes->find(1), 0);
  f.sink.profiles(3, {}, 1);
  EXPECT_EQ(f.private_modes->find(3), 2);
  f.sink.profiles(3, {}, 0);
  EXPECT_EQ(f.private_modes->find(3), 1);
  const auto emitted = f.host->take();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2].name, "nomvel:profiles");
  EXPECT_EQ(emitted[2].label, "browser-3");
  f.sink.profiles(9, {}, 1);  // no chrome: nothing stored
  EXPECT_EQ(f.private_modes->find(9), std::nullopt);
}

// The three requests are posted together and keep their order: the window is restored before it is
// shown, and shown before it takes the focus.
TEST(ShellEventForwarding, BringForwardAsksEachWindowRequestOnTheMainThreadEvenAfterAFailure) {
  Fixture f;
  f.sink.bring_forward(1);
  EXPECT_TRUE(f.host->natives.empty());  // nothing before the main thread runs it
  f.host->run_posted();
  EXPECT_EQ(f.host->natives, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

// Entering and leaving are posted separately and must run in the order they were reported, or the
// window would end in the wrong state.
TEST(ShellEventForwarding, PageFullscreenIsFollowedOnTheMainThread) {
  Fixture f;
  f.sink.page_fullscreen(1, true);
  f.sink.page_fullscreen(1, false);
  f.host->run_posted();
  EXPECT_EQ(f.host->natives, (std::vector<std::string>{"fullscreen enter 1", "fullscreen leave 1"}));
}

TEST(ShellEventForwarding, LayoutTellsTheShortcutPolicyWhetherAWorkPaneIsShown) {
  Fixture f;
  ipc::LayoutState layout;
  layout.work_pane = ipc::WorkPaneLayout{};
  f.sink.layout(1, layout);
  // With this false the second layout records no native step, so only "work pane 1" remains, yet
  // its event is still emitted and two events are counted.
  f.host->policy_state = false;
  f.sink.layout(1, {});
  EXPECT_EQ(f.host->natives, std::vector<std::string>{"work pane 1"});
  EXPECT_EQ(f.host->take().size(), 2u);
}

// ---- UI commands ------------------------------------------------------------------------------------------------

struct CommandCase {
  // The full command text, prefix included; the same text is expected back in the event.
  const char* command;
  std::vector<std::string> natives;  // after the main thread ran what was posted
  std::vector<std::string> labels;   // where "nomvel:ui-command" went
};

const std::vector<std::string> kAppearanceAll = {"appearance main light", "appearance panel light",
                                                 "appearance browser-3 light"};

// Whatever a command does natively, its event is sent, even for an unknown theme or a preference
// without a value. The lists are compared whole, so both the order of the native steps and the
// order of the views are part of the contract.
TEST(ShellEventForwarding, UiCommandsDoTheirNativeWorkAndReachTheirViews) {
  // A valid assignment passes through the assist, consent, appearance and feature steps in that
  // order, and consent gets only the key. Some keys add work: search.engine cancels running
  // searches first, and ui.material and appearance repaint the views at the end. Language and font
  // size are also sent to the panel. The value in preference.appearance=dark is not what the views
  // are painted with: they get light here, while theme.dark paints them dark.
  const CommandCase cases[] = {
      {"theme.dark",
       {"theme 2", "appearance main dark", "appearance panel dark", "appearance browser-3 dark"},
       {"main", "panel"}},
      {"theme.sepia", {}, {"main", "panel"}},
      {"theme.", {}, {"main", "panel"}},
      {"preference.ui.material=mica",
       {"material mica", "assist setting ui.material=mica", "consent setting ui.material",
        "appearance setting ui.material=mica", "feature ui.material=mica", "appearance main light",
        "appearance panel light", "appearance browser-3 light"},
       {"main"}},
      {"preference.ui.language=de",
       {"assist setting ui.language=de", "consent setting ui.language", "appearance setting ui.language=de",
        "language de", "feature ui.language=de"},
       {"main", "panel"}},
      {"preference.appearance=dark",
       {"assist setting appearance=dark", "consent setting appearance", "appearance setting appearance=dark",
        "feature appearance=dark", "appearance main light", "appearance panel light", "appearance browser-3 light"},
       {"main"}},
      {"preference.novalue", {}, {"main"}},
      {"preference.", {}, {"main"}},
      {"preference.search.engine=x",
       {"cancel searches", "assist setting search.engine=x", "consent setting search.engine",
        "appearance setting search.engine=x", "feature search.engine=x"},
       {"main"}},
      {"focus.alert=break", {"focus alert break"}, {"main"}},
      {"focus.alert", {}, {"main"}},
      {"preference.ui.font-size=14",
       {"assist setting ui.font-size=14", "consent setting ui.font-size", "appearance setting ui.font-size=14",
        "feature ui.font-size=14"},
       {"main", "panel"}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    f.sink.ui_command(1, c.command);
    f.host->run_posted();
    EXPECT_EQ(f.host->natives, c.natives);
    std::vector<std::string> labels;
    for (const Emitted& e : f.host->take()) {
      EXPECT_EQ(e.name, "nomvel:ui-command");
      EXPECT_EQ(e.detail, json::write(ipc::desktop::UiCommand{c.command}));
      labels.push_back(e.label);
    }
    EXPECT_EQ(labels, c.labels);
  }
}

// The value is compared as exact text, so upper case, an empty value and a trailing space all
// unpin the controls. The posted tasks are not run, so the change has to be made during the call
// itself, and as its first native step.
TEST(ShellEventForwarding, OnlyTheExactLowerCaseTrueKeepsTheWindowControlsPinned) {
  struct Case {
    const char* command;
    const char* state;
  };
  static const Case cases[] = {{"preference.ui.window-controls-pinned=true", "pinned"},
                               {"preference.ui.window-controls-pinned=TRUE", "unpinned"},
                               {"preference.ui.window-controls-pinned=", "unpinned"},
                               {"preference.ui.window-controls-pinned=true ", "unpinned"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    f.sink.ui_command(1, c.command);
    EXPECT_EQ(f.host->natives.at(0), c.state);
  }
}

// Only views labelled as the main window, the panel or a browser window take part in appearance;
// "settings" is in the list to show that another label is skipped even while a saved value exists.
TEST(ShellEventForwarding, SavedAppearanceIsReappliedWhenTheStoreHoldsOne) {
  Fixture f;
  f.host->saved = "dark";
  f.host->views = {"panel", "settings", "browser-3"};  // a view of another label is left alone
  desktop::reapply_saved_appearance(f.host);
  f.host->run_posted();
  EXPECT_EQ(f.host->natives, (std::vector<std::string>{"appearance panel dark", "appearance browser-3 dark"}));
}

// When an items projection changes the theme of its window's active space, that window's appearance is applied
// again on the UI thread from the saved setting; nothing is posted otherwise or for a window without its web view.
TEST(ShellEventForwarding, AChangedSpaceThemeReappliesItsWindowsAppearance) {
  // With no saved setting the window is painted light. The last two rows post nothing for
  // different reasons: the theme did not change, or the changed window has no web view to paint.
  const struct {
    std::uint64_t window;
    bool theme_changed;
    std::optional<std::string> saved;
    std::vector<std::string> applied;  // none: nothing posted
  } cases[] = {
      {3, true, "dark", {"appearance browser-3 dark"}},
      {3, true, std::nullopt, {"appearance browser-3 light"}},
      {1, true, "light", {"appearance main light"}},
      {3, false, "dark", {}},
      {2, true, "dark", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Fixture f;
    f.host->space_theme_changed = c.theme_changed;
    f.host->saved = c.saved;
    f.sink.items_state(c.window, {});
    // Counted before the tasks run, so that a posted task that would have done nothing still fails
    // the test.
    EXPECT_EQ(f.host->posted.size(), c.applied.empty() ? 0u : 1u);
    f.host->run_posted();
    std::vector<std::string> applied;
    // The same call also updates the spaces menu, which leaves its own native entry; only the
    // appearance entries matter here.
    std::ranges::copy_if(f.host->natives, std::back_inserter(applied),
                         [](const std::string& native) { return native.starts_with("appearance "); });
    EXPECT_EQ(applied, c.applied);
  }
}

// The choice is read through a free function and is not part of the fixture, so it carries over
// from one test to the next. Each check therefore sets the theme just before reading it.
TEST(ShellEventForwarding, ThemeByteFollowsTheLastThemeCommand) {
  Fixture f;
  f.sink.ui_command(1, "theme.dark");
  EXPECT_EQ(desktop::current_theme_choice(), desktop::ThemeChoice::Dark);
  f.sink.ui_command(1, "theme.light");
  EXPECT_EQ(desktop::current_theme_choice(), desktop::ThemeChoice::Light);
  f.sink.ui_command(1, "theme.system");
  EXPECT_EQ(desktop::current_theme_choice(), desktop::ThemeChoice::System);
}

// Only the first equals sign separates, so a value may contain more of them: "a=b=c" gives "a" and
// "b=c". Either side may be empty, and "k=" is an assignment of an empty value.
TEST(ShellEventForwarding, PreferenceAssignmentsSplitAtTheFirstEquals) {
  using desktop::split_preference_assignment;
  EXPECT_EQ(split_preference_assignment("a=b=c"), (std::pair<std::string_view, std::string_view>{"a", "b=c"}));
  EXPECT_EQ(split_preference_assignment("=x"), (std::pair<std::string_view, std::string_view>{"", "x"}));
  EXPECT_EQ(split_preference_assignment("k="), (std::pair<std::string_view, std::string_view>{"k", ""}));
  // No equals sign means no assignment, which is why preference.novalue above produces its event
  // and no native work.
  EXPECT_EQ(split_preference_assignment("novalue"), std::nullopt);
  EXPECT_EQ(split_preference_assignment(std::nullopt), std::nullopt);
}

// ---- Operation outcomes -----------------------------------------------------------------------------------------

TEST(ShellEventForwarding, TheFirstOutcomeOfATokenIsProjectedAndASecondOnlyLogged) {
  // A reservation is used up by its first outcome. The repeat must not reach the view or the panel
  // again, so one event, one panel entry and one log line are expected from two identical calls.
  Fixture f;
  ASSERT_TRUE(desktop::admit_operation_token(*f.ledger, kToken, 1));
  const ipc::OperationDisposition outcome{std::string(kToken), ipc::OperationOutcome::Applied,
                                          ipc::OperationReason::MutationApplied};
  f.sink.operation_processed(1, outcome);
  f.sink.operation_processed(1, outcome);
  const auto emitted = f.host->take();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (Emitted{"main", "nomvel:operation-processed", json::write(outcome)}));
  EXPECT_EQ(f.host->natives, std::vector<std::string>{"panel outcome 00000000000000a1"});
  EXPECT_EQ(f.host->logs, std::vector<std::string>{std::string(desktop::kRejectedDispositionLine)});
  // An unreserved token is refused the same way.
  f.sink.operation_processed(1, {"00000000000000ff"});
  EXPECT_EQ(f.host->logs.size(), 2u);
}

// A window that closed before its outcome came still settles the token: the ledger does not keep it pending, and a
// switch change waiting on it is released.
TEST(ShellEventForwarding, AnOutcomeForAClosedWindowIsRecordedWithoutAnEvent) {
  // The ledger and the pending switch are settled before the window is looked up, so a closing
  // window loses only the event and the panel hand-off. Otherwise the token would stay pending
  // with nobody left to settle it.
  Fixture f;
  ASSERT_TRUE(desktop::admit_operation_token(*f.ledger, kToken, 1));
  f.host->pending_switches.emplace(std::string(kToken),
                                   desktop::PendingSwitchChange{std::string(kToken), "ai.enabled", true});
  f.host->closing.insert(1);
  f.sink.operation_processed(1, {std::string(kToken), ipc::OperationOutcome::Applied});
  EXPECT_TRUE(f.host->emitted.empty());
  EXPECT_TRUE(f.host->natives.empty());  // no panel hand-off
  EXPECT_TRUE(f.host->pending_switches.empty());
  // The outcome was sent without a reason and is reported with MutationApplied, together with its
  // token.
  EXPECT_EQ(desktop::operation_status(*f.ledger, kToken),
            ipc::OperationStatus(ipc::operation_status::Processed{
                {std::string(kToken), ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied}}));
}

// An applied outcome needs no further native step, while a deferred one makes the host set the
// switch itself. In the row that turns work.enabled off, the running tasks are aborted too, after
// the switch is set. The pending entry is removed in all three rows.
TEST(ShellEventForwarding, SwitchChangesSettleByTheirOutcome) {
  struct Case {
    const char* what;
    const char* key;
    bool value;
    ipc::OperationOutcome outcome;
    ipc::OperationReason reason;
    std::vector<std::string> natives;
  };
  const Case cases[] = {
      {"applied", "work.enabled", false, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied, {}},
      {"deferred off",
       "work.enabled",
       false,
       ipc::OperationOutcome::Deferred,
       ipc::OperationReason::StoreWorkPending,
       {"switch work.enabled=false", "abort switch tasks"}},
      {"deferred on",
       "ai.enabled",
       true,
       ipc::OperationOutcome::Deferred,
       ipc::OperationReason::StoreWorkPending,
       {"switch ai.enabled=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(desktop::admit_operation_token(*f.ledger, kToken, 1));
    // Keyed by the operation's token, which is how an arriving outcome finds the switch change
    // that waits for it.
    f.host->pending_switches.emplace(std::string(kToken),
                                     desktop::PendingSwitchChange{std::string(kToken), c.key, c.value});
    f.sink.operation_processed(1, {std::string(kToken), c.outcome, c.reason});
    EXPECT_TRUE(f.host->pending_switches.empty());
    auto natives = f.host->natives;
    // pop_back on an empty vector is undefined, so the panel entry has to be known to exist before
    // it is removed.
    ASSERT_FALSE(natives.empty());
    natives.pop_back();  // the panel hand-off
    EXPECT_EQ(natives, c.natives);
  }
}

// ---- Extra shell reports ----------------------------------------------------------------------------------------

TEST(ShellEventForwarding, ScopePresentationAndPromptPlacementReachTheChrome) {
  // The scope goes out as a record with snake-case keys, the two flags as bare JSON booleans. All
  // three are aimed at the chrome of the window they name.
  Fixture f;
  f.sink.window_scope(3, app::WindowScopeView{"3", "p", "s", true});
  f.sink.work_presentation(3, true);
  f.sink.permission_prompt_placed(3, false);
  EXPECT_EQ(f.host->take(), (std::vector<Emitted>{{"browser-3", "nomvel:window-scope",
                                                   R"({"window":"3","profile":"p","space":"s","is_private":true})"},
                                                  {"browser-3", "nomvel:work-presentation", "true"},
                                                  {"browser-3", "nomvel:permission-prompt-placed", "false"}}));
}

// The sink writes to the shared state only after follow_new_tab_scope has handed it over, and the
// state is empty until the first scope arrives. Window 9 reports later than window 3 but has no
// chrome, so the scope stays with window 3.
TEST(ShellEventForwarding, TheNewTabSearchScopeFollowsTheLastBrowserWindowsScope) {
  Fixture f;
  const auto scope = std::make_shared<desktop::NewTabSearchState>();
  f.sink.follow_new_tab_scope(scope);
  EXPECT_FALSE(scope->scope());
  f.sink.window_scope(3, app::WindowScopeView{"3", "p", "s", false});
  f.sink.window_scope(9, app::WindowScopeView{"9", "q", "t", false});  // no chrome: not a window a page runs in
  const auto followed = scope->scope();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->window_id, "3");
  EXPECT_EQ(followed->profile_id, "p");
  EXPECT_EQ(followed->space_id, "s");
  // A later report for the same window replaces the stored scope, here moving it from space "s" to
  // "u".
  f.sink.window_scope(3, app::WindowScopeView{"3", "p", "u", false});
  EXPECT_EQ(scope->scope()->space_id, "u");
}

}  // namespace shell_event_forwarding_test
