/*
 * Sends command ids through dispatch_ui_command and builds native menus against a host that
 * records instead of acting. An id can end in the shell's queue, in the window's chrome, in a
 * direct call on the host or in a refusal, and the tests tell these apart by which record was
 * filled and whether the answer carries an operation id. The host's switches have to be set before
 * the dispatch, since its overrides read them when called. Nearly every table row builds its own
 * host, so no record carries over from one row to the next.
 */
#include "nomvel/desktop/ui_command_dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace ui_command_dispatch_test {

using namespace nomvel;
using namespace nomvel::desktop;

// A host that records what the dispatch asked of it, over a real ledger and a real shell mailbox.
class RecordingHost final : public UiCommandHost {
 public:
  // ---- What the test sets
  bool shutdown = false;
  // When false, app_services_shell answers null, which is how a test takes the shell away while
  // the ledger stays reachable.
  bool has_services = true;
  bool switcher_open = false;
  bool page_fullscreen = false;
  bool post_succeeds = true;
  bool popup_succeeds = true;
  std::optional<std::string> failing_item;  // the id whose menu item the host cannot build
  // Holds whole feature names such as "time", not command ids. Which ids belong to a feature is
  // decided by the code under test, so the fake cannot hide a wrong grouping.
  std::set<std::string> switched_off;
  // The windows that have a chrome. Window 4 is "browser-4" and window 1 is "main", so a label
  // cannot simply be derived from the number, and a number not listed here, such as 9, stands for
  // a window without chrome.
  std::map<std::uint64_t, std::string> labels{{1, "main"}, {4, "browser-4"}};
  core::KeymapOverrides overrides;

  // ---- What the dispatch did
  std::vector<int> exits;
  std::vector<std::pair<std::string, std::string>> projected;  // label, command
  // Filled only when the post succeeds, so an entry means a toggle that was really handed over,
  // not one merely attempted.
  std::vector<std::uint64_t> fullscreen_toggles;
  std::vector<std::pair<std::string, std::vector<NativeMenuItem>>> popups;
  std::vector<std::string> menu_calls;  // "tab:<item>", "history:<item>", "space:<id>", "recent:<dir>", "launcher"

  admission_stand_ins::Shell shell;
  PendingOperationLedger ledger;

  // The brackets make localisation visible: an expected label of "[Browse]" proves that the text
  // went through this call, and a bare "Browse" would fail the comparison.
  std::string localize_native_text(std::string_view text) override { return "[" + std::string(text) + "]"; }
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override {
    // The error names the item, so a test can check that the very message of the host reaches the
    // caller.
    if (failing_item && item.id == *failing_item) return std::unexpected("the host cannot build " + item.id);
    return item;
  }
  std::string help_menu_identifier() override { return "reserved-help"; }

  void request_exit(int code) override { exits.push_back(code); }
  bool shutdown_requested() override { return shutdown; }
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    const auto found = labels.find(window);
    if (found == labels.end()) return std::nullopt;
    return found->second;
  }
  // Recorded only when the switcher takes the close. A question answered with false leaves no
  // trace, so menu_calls shows handled closes and not mere queries.
  bool tab_switcher_takes_close(std::uint64_t) override {
    if (switcher_open) menu_calls.push_back("switcher:close");
    return switcher_open;
  }
  // Accepted without an operation id, like the other menu paths here: the host has done the work
  // itself and nothing is left pending in the ledger.
  ipc::OperationAdmission step_recent_tab_switcher(std::uint64_t, bool forward) override {
    menu_calls.push_back(forward ? "recent:next" : "recent:previous");
    return ipc::OperationAdmission{std::nullopt, true};
  }
  bool command_feature_enabled(std::string_view feature) override {
    return !switched_off.contains(std::string(feature));
  }
  bool project_ui_command(std::string_view label, std::string_view command) override {
    projected.emplace_back(label, command);
    return true;
  }
  bool window_in_page_fullscreen(std::uint64_t) override { return page_fullscreen; }
  bool post_fullscreen_toggle(std::uint64_t window) override {
    if (post_succeeds) fullscreen_toggles.push_back(window);
    return post_succeeds;
  }
  // A failed popup is not recorded, so popups lists only menus that were shown. The items are
  // moved in and can be compared whole afterwards.
  bool popup_menu(std::string_view label, std::vector<NativeMenuItem> items) override {
    if (!popup_succeeds) return false;
    popups.emplace_back(label, std::move(items));
    return true;
  }
  core::KeymapOverrides keymap_overrides() override { return overrides; }
  bool toggle_launcher() override {
    menu_calls.push_back("launcher");
    return true;
  }
  ipc::OperationAdmission run_tab_menu_item(std::uint64_t, std::string_view item) override {
    menu_calls.push_back("tab:" + std::string(item));
    return ipc::OperationAdmission{std::nullopt, true};
  }
  ipc::OperationAdmission run_history_menu_item(std::uint64_t, std::string_view item) override {
    menu_calls.push_back("history:" + std::string(item));
    return ipc::OperationAdmission{std::nullopt, true};
  }
  // An empty answer means "not a space command", which differs from an admission that refuses.
  // With "space.new" the id is recorded in full, prefix included, while the tab and history calls
  // receive only what follows their prefix.
  std::optional<ipc::OperationAdmission> handle_spaces_menu_item(std::uint64_t, std::string_view id) override {
    if (!id.starts_with("space.")) return std::nullopt;
    menu_calls.push_back("space:" + std::string(id));
    return ipc::OperationAdmission{std::nullopt, true};
  }
  const app::ShellActorHandle* app_services_shell() override { return has_services ? &shell.owner : nullptr; }
  PendingOperationLedger* operation_ledger() override { return &ledger; }

  std::vector<std::string> take_queued() { return shell.take_queued_operations(); }
};

using Projected = std::vector<std::pair<std::string, std::string>>;

// Acceptance and the token are separate expectations: "tool.bookmarks" is accepted but only
// projected, so it has no operation id, while "tab.new" is queued and has one. Queued lines start
// with the window number, as in "4 run tab.new".
struct DispatchCase {
  std::string_view id;
  bool accepted;
  bool queued_with_token;
  Projected projected;
  std::vector<std::string> queued;
  std::vector<std::string> menu_calls = {};
};

TEST(UiCommandDispatch, EachIdEndsInItsOwnPathForTheWindowsChrome) {
  // Some ids take two paths at once: "settings.focus" projects "settings.section.focus" to the
  // chrome and also queues surface 1. Others are renamed on the way, as "nav.reload.alt" runs
  // "nav.reload" and "settings.clearData" opens the privacy section. The near misses matter as
  // much: "settings.connectionsX" is refused because only a dot may follow "settings.connections",
  // "Tab.New" because case counts, and "theme." because nothing follows the dot.
  const std::vector<DispatchCase> cases = {
      {"nav.reload", true, true, {}, {"4 run nav.reload"}},
      {"nav.reload.alt", true, true, {}, {"4 run nav.reload"}},
      {"settings.focus", true, true, {{"browser-4", "settings.section.focus"}}, {"4 surface 1"}},
      {"settings.about", true, true, {{"browser-4", "settings.section.about"}}, {"4 surface 1"}},
      {"settings.clearData", true, true, {{"browser-4", "settings.section.privacy"}}, {"4 surface 1"}},
      {"settings.connections.x.y", true, true, {{"browser-4", "settings.section.connections.x.y"}}, {"4 surface 1"}},
      {"settings.connections", true, true, {{"browser-4", "settings.section.connections"}}, {"4 surface 1"}},
      {"settings.connectionsX", false, false, {}, {}},
      {"help.diagnostics", true, true, {{"browser-4", "settings.section.about"}}, {"4 surface 1"}},
      {"tool.bookmarks", true, false, {{"browser-4", "tool.bookmarks"}}, {}},
      {"extension.action=abc", true, false, {{"browser-4", "extension.action=abc"}}, {}},
      {"view.pageOnly", true, false, {{"browser-4", "view.pageOnly"}}, {}},
      {"bookmarkmenu.removeFolder", true, false, {{"browser-4", "bookmark.menu.removeFolder"}}, {}},
      {"bookmarkmenu.other", false, false, {}, {}},
      {"browser.settings", true, true, {}, {"4 surface 1"}},
      {"browser.return", true, true, {}, {"4 surface 9"}},
      {"browser.time", true, true, {}, {"4 surface 7"}},
      {"mode.work", true, true, {}, {"4 surface 0"}},
      {"mode.browse", true, true, {}, {"4 surface 9"}},
      {"browser.source", false, false, {}, {}},
      {"browser.", false, false, {}, {}},
      {"theme.dark", true, true, {}, {"4 set appearance=dark"}},
      {"theme.system", true, true, {}, {"4 set appearance=system"}},
      {"theme.x", false, false, {}, {}},
      {"theme.", false, false, {}, {}},
      {"tab.reopen=01ARZ3NDEKTSV4RRFFQ69G5FAV", true, true, {}, {"4 run tab.reopen=01ARZ3NDEKTSV4RRFFQ69G5FAV"}},
      {"tab.new", true, true, {}, {"4 run tab.new"}},
      {"Tab.New", false, false, {}, {}},
      {"no.such.command", false, false, {}, {}},
      {"launcher.toggle", true, false, {}, {}, {"launcher"}},
      {"tabmenu.pin", true, false, {}, {}, {"tab:pin"}},
      {"historymenu.clear", true, false, {}, {}, {"history:clear"}},
      {"space.new", true, false, {}, {}, {"space:space.new"}},
      {"tab.recent.next", true, false, {}, {}, {"recent:next"}},
      {"tab.recent.previous", true, false, {}, {}, {"recent:previous"}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    RecordingHost host;
    const ipc::OperationAdmission answer = dispatch_ui_command(host, 4, c.id);
    EXPECT_EQ(answer.accepted, c.accepted);
    EXPECT_EQ(answer.operation_id.has_value(), c.queued_with_token);
    EXPECT_EQ(host.projected, c.projected);
    EXPECT_EQ(host.take_queued(), c.queued);
    EXPECT_EQ(host.menu_calls, c.menu_calls);
    // A token handed back is pending in the ledger until the shell reports it.
    if (answer.operation_id) {
      EXPECT_EQ(operation_status(host.ledger, *answer.operation_id), ipc::OperationStatus{ipc::operation_status::Pending{}});
    }
  }
}

TEST(UiCommandDispatch, RefusalsComeBeforeAnyHandling) {
  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the rows cannot capture and must make their
    // changes through the host they are given.
    void (*arrange)(RecordingHost&) = nullptr;
    std::string_view id;
    // Window 1 has a chrome by default, so a row that leaves this out is refused for its arranged
    // reason and not for a missing window.
    std::uint64_t window = 1;
  };
  const std::vector<Case> cases = {
      {"a window without chrome", [](RecordingHost&) {}, "tool.bookmarks", 9},
      {"shut down", [](RecordingHost& h) { h.shutdown = true; }, "tab.new"},
      {"shut down, forwarded id", [](RecordingHost& h) { h.shutdown = true; }, "tool.bookmarks"},
      {"no services for the shell", [](RecordingHost& h) { h.has_services = false; }, "tab.new"},
      {"no services for a surface", [](RecordingHost& h) { h.has_services = false; }, "browser.history"},
      {"no services for a theme", [](RecordingHost& h) { h.has_services = false; }, "theme.light"},
      {"page holds full screen", [](RecordingHost& h) { h.page_fullscreen = true; }, "window.fullscreen"},
      {"the toggle cannot be posted", [](RecordingHost& h) { h.post_succeeds = false; }, "window.fullscreen"},
      {"popup fails", [](RecordingHost& h) { h.popup_succeeds = false; }, "help.menu"},
      {"help item cannot be built", [](RecordingHost& h) { h.failing_item = "help.diagnostics"; }, "help.menu"},
      {"mode item cannot be built", [](RecordingHost& h) { h.failing_item = "mode.work"; }, "mode.choose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RecordingHost host;
    c.arrange(host);
    const ipc::OperationAdmission answer = dispatch_ui_command(host, c.window, c.id);
    EXPECT_FALSE(answer.accepted);
    EXPECT_FALSE(answer.operation_id);
    EXPECT_TRUE(host.projected.empty());
    EXPECT_TRUE(host.take_queued().empty());
    EXPECT_TRUE(host.fullscreen_toggles.empty());
    EXPECT_TRUE(host.popups.empty());
    // A refusal must not leave an operation behind in the ledger: no id was handed out, so nobody
    // could ever ask after it.
    EXPECT_EQ(host.ledger.size(), 0u);
  }
}

// Ids are not grouped by their prefix. "settings.focus" goes with time while "settings.about"
// stays, and "mode.choose" goes with ai while "mode.work" goes with work.
TEST(UiCommandDispatch, FeatureSwitchedOffRefusesItsIdsBeforeTheirOwnHandling) {
  struct Case {
    std::string_view feature;
    std::vector<std::string_view> refused;
    std::vector<std::string_view> still_taken;
  };
  const std::vector<Case> cases = {
      {"time", {"tool.time", "browser.time", "settings.focus", "focus.start", "focus.anything"},
       {"settings.about", "tool.ai", "browser.tasks"}},
      {"ai", {"tool.ai", "mode.choose", "work.dictate"}, {"mode.work", "tool.time"}},
      {"work", {"mode.work", "browser.work", "work.showPane"}, {"work.dictate", "mode.browse"}},
      {"notes", {"note.new", "tool.notes", "browser.notes"}, {"tool.tasks"}},
      {"tasks", {"tool.tasks", "browser.tasks"}, {"tool.notes"}},
  };
  for (const Case& c : cases) {
    for (const std::string_view id : c.refused) {
      SCOPED_TRACE(std::string(c.feature) + " off: " + std::string(id));
      RecordingHost host;
      host.switched_off.insert(std::string(c.feature));
      EXPECT_FALSE(dispatch_ui_command(host, 1, id).accepted);
      EXPECT_TRUE(host.projected.empty());
      EXPECT_TRUE(host.take_queued().empty());
      EXPECT_TRUE(host.popups.empty());
    }
    // The other half of the rule: a gate that matched too widely would pass the refusals above and
    // fail here, for example by dropping "work.dictate" along with work.
    for (const std::string_view id : c.still_taken) {
      SCOPED_TRACE(std::string(c.feature) + " off, still taken: " + std::string(id));
      RecordingHost host;
      host.switched_off.insert(std::string(c.feature));
      EXPECT_TRUE(dispatch_ui_command(host, 1, id).accepted);
    }
  }
}

// Quit is the exception to the refusals that shutdown and a missing chrome bring to other ids. It
// asks for exit code 0 directly, without the shell, so it has no operation id.
TEST(UiCommandDispatch, QuitAsksTheHostToExitEvenAfterShutdownWasRequested) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown);
    RecordingHost host;
    host.shutdown = shutdown;
    host.labels.clear();  // not even a chrome is needed
    const ipc::OperationAdmission answer = dispatch_ui_command(host, 1, "browser.quit");
    EXPECT_TRUE(answer.accepted);
    EXPECT_FALSE(answer.operation_id);
    EXPECT_EQ(host.exits, std::vector<int>{0});
    EXPECT_TRUE(host.take_queued().empty());
  }
}

TEST(UiCommandDispatch, FullScreenIsPostedForTheWindowWhileThePageDoesNotHoldIt) {
  RecordingHost host;
  EXPECT_TRUE(dispatch_ui_command(host, 4, "window.fullscreen").accepted);
  EXPECT_EQ(host.fullscreen_toggles, std::vector<std::uint64_t>{4});
  host.page_fullscreen = true;
  EXPECT_FALSE(dispatch_ui_command(host, 4, "window.fullscreen").accepted);
  // Still the one toggle from the first call: the page's hold is asked about at each dispatch, and
  // the refused call posts nothing.
  EXPECT_EQ(host.fullscreen_toggles.size(), 1u);
}

TEST(UiCommandDispatch, TabCloseGoesToTheSwitcherOnlyWhileItIsOpen) {
  RecordingHost host;
  host.switcher_open = true;
  EXPECT_TRUE(dispatch_ui_command(host, 1, "tab.close").accepted);
  EXPECT_EQ(host.menu_calls, std::vector<std::string>{"switcher:close"});
  EXPECT_TRUE(host.take_queued().empty());
  host.switcher_open = false;
  // The operation id shows that the close now reached the shell. With the switcher open the same
  // id was accepted but queued nothing, so the two closes never both happen.
  EXPECT_TRUE(dispatch_ui_command(host, 1, "tab.close").operation_id);
  EXPECT_EQ(host.take_queued(), std::vector<std::string>{"1 run tab.close"});
}

TEST(UiCommandDispatch, HelpAndModeMenusPopUpInTheWindowsChrome) {
  RecordingHost host;
  // Only this id is overridden, so its accelerator must appear on the first help item while the
  // other items keep none.
  host.overrides = {{"settings.shortcuts", "Ctrl+Shift+K"}};
  ASSERT_TRUE(dispatch_ui_command(host, 4, "help.menu").accepted);
  ASSERT_TRUE(dispatch_ui_command(host, 4, "mode.choose").accepted);
  ASSERT_EQ(host.popups.size(), 2u);
  EXPECT_EQ(host.popups[0].first, "browser-4");
  // The rows with an empty id and label are separators. Their labels are "" and not "[]", so they
  // do not pass through localisation.
  const std::vector<NativeMenuItem> help = {
      {"settings.shortcuts", "[Keyboard Shortcuts]", true, "Ctrl+Shift+K", false},
      {"", "", true, std::nullopt, true},
      {"help.diagnostics", "[Diagnostics…]", true, std::nullopt, false},
      {"", "", true, std::nullopt, true},
      {"settings.about", "[About Nomvel]", true, std::nullopt, false}};
  EXPECT_EQ(host.popups[0].second, help);
  const std::vector<NativeMenuItem> mode = {{"mode.browse", "[Browse]", true, std::nullopt, false},
                                            {"mode.work", "[Work]", true, std::nullopt, false}};
  EXPECT_EQ(host.popups[1].second, mode);
}

TEST(NativeMenus, BuildersCarryTheirIdsLabelsAndAccelerators) {
  RecordingHost host;
  EXPECT_EQ(build_quit_menu_item(host),
            MenuBuild(NativeMenuItem{"browser.quit", "[Quit Nomvel]", true, "CmdOrCtrl+Q", false}));
  EXPECT_EQ(build_bookmark_delete_item(host),
            MenuBuild(NativeMenuItem{"bookmarkmenu.remove", "[Delete]", true, std::nullopt, false}));
  // The caller builds this item and the menu takes it over as it is. The false flag differs from
  // the items popped up by "help.menu", so a menu that rebuilt the item would fail the comparison
  // below.
  const NativeMenuItem shortcuts{"settings.shortcuts", "[Keyboard Shortcuts]", false, std::nullopt, false};
  const auto menu = build_help_menu(host, shortcuts);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->title, "[Help]");
  EXPECT_EQ(menu->identifier, "reserved-help");
  // Three commands and the two separators between them, which puts "settings.about" at index 4.
  ASSERT_EQ(menu->items.size(), 5u);
  EXPECT_EQ(menu->items[0], shortcuts);
  EXPECT_EQ(menu->items[4].id, "settings.about");
  // A failure of the host is handed to the caller.
  host.failing_item = "browser.quit";
  EXPECT_EQ(build_quit_menu_item(host), MenuBuild(std::unexpected("the host cannot build browser.quit")));
  host.failing_item = "settings.about";
  // One item that cannot be built fails the whole menu, and the caller never gets a shortened one.
  // The shortcuts item passed in is fine, so the failure comes from the last entry.
  EXPECT_FALSE(build_help_menu(host, shortcuts));
}

TEST(NativeMenus, ResolvingFindsTheEntryWithItsAcceleratorOrFailsForAnUnknownId) {
  RecordingHost host;
  // The override goes in when the entries are made, and resolving then only looks it up. The
  // host's own overrides stay empty here and play no part.
  const std::vector<NativeMenuEntry> entries = keyboard_menu_entries({{"tab.new", "Ctrl+Shift+Y"}});
  EXPECT_EQ(resolve_native_menu_command(host, entries, "tab.new", false),
            MenuBuild(NativeMenuItem{"tab.new", "[New Tab]", false, "Ctrl+Shift+Y", false}));
  const auto shortcuts = resolve_native_menu_command(host, entries, "settings.shortcuts", true);
  ASSERT_TRUE(shortcuts);
  EXPECT_FALSE(shortcuts->accelerator);
  EXPECT_EQ(resolve_native_menu_command(host, entries, "no.such", true),
            MenuBuild(std::unexpected("native menu references unregistered command no.such")));
  // The same "tab.new" that resolved above now fails, because the lookup knows only the entries it
  // is given. The error names the id, which tells the caller which menu reference is wrong.
  EXPECT_EQ(resolve_native_menu_command(host, {}, "tab.new", true),
            MenuBuild(std::unexpected("native menu references unregistered command tab.new")));
}

}  // namespace ui_command_dispatch_test
