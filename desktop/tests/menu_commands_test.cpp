// The native menu commands through the program's dispatch table in a real host: the calling windows are scripted
// host windows whose pop-ups are recorded and answered with the test's choice; the shell is a real mailbox.

#include "nomvel/desktop/menu_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace menu_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// A ULID in its canonical form: 26 upper-case characters of Crockford's base32 alphabet. The tab
// menu cases derive their malformed ids from it by adding, dropping or replacing characters, so it
// must itself stay valid.
constexpr std::string_view kTab = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// In each of these answers the flag is true and the verdict sits in the JSON text. A refused
// command is therefore an ordinary answer of false, or of an operation not accepted, and differs
// from the "no answer" value that invoke falls back on.
const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};
const InvokeAnswer kRefused{true, R"({"operation_id":null,"accepted":false})"};

// Reduces a menu to one string per item so that a whole menu can be compared in one expectation.
// An item of the host's own has no command id and shows up as an empty string, as Minimize does in
// the application menu test.
std::vector<std::string> ids_of(const std::vector<platform::host::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.separator ? "-" : item.id);
  return out;
}

// The window chrome's menus, each a fixed list; the application menu names a command nobody registered.
class ChromeMenus final : public WindowChromeMenus {
 public:
  // Resolves its single command against the keyboard entries made from the current bindings, and
  // passes a resolution error on to the caller. Setting app_menu_command to an id without an entry
  // is how a test makes the assembly of the whole menu fail.
  Menu build_app_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) override {
    const auto entries = keyboard_menu_entries(overrides);
    auto item = resolve_native_menu_command(host, entries, app_menu_command, true);
    if (!item) return std::unexpected(item.error());
    return std::vector<NativeMenuItem>{*item};
  }
  // Ignores the bindings and the feature switches and gives back the same two items on each call,
  // so a difference in the shown spaces menu comes from the command itself. The separator and the
  // two items after these in the pop-up are added by the command.
  Menu build_spaces_menu(NativeMenuHost&, const core::KeymapOverrides&) override {
    // A notes command among the spaces' items: the spaces menu is never filtered.
    return std::vector<NativeMenuItem>{{"space.switch=1", "Home", true, std::nullopt, false},
                                       {"note.new", "New Note", true, std::nullopt, false}};
  }
  std::vector<NativeMenuItem> private_window_menu_items(NativeMenuHost&, const core::KeymapOverrides&) override {
    return private_items;
  }

  // These two members are read on each build, so a test can change them between two invocations
  // without managing the object again.
  std::string app_menu_command = "tab.new";
  std::vector<NativeMenuItem> private_items;
};

class MenuCommands : public ::testing::Test {
 protected:
  // Registers what the commands look up in the host's state. The chrome menus are left out on
  // purpose: a test picks either the scripted ones through manage_chrome or the program's own, and
  // the profile menu can also be tried with neither.
  MenuCommands() {
    // The set holds window 2 alone, which goes with browser-2 being admitted below while browser-7
    // and browser-9 are refused. The main window is admitted without being listed.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    // Sizes are physical pixels, and the commands divide them by the scale. Main is 1600 / 2 = 800
    // by 500 logical, browser-2 is 800 / 1 = 800 by 600. Both are thus 800 wide, and an x of 801
    // lies outside either.
    windows->sizes["main"] = {1600, 1000};
    windows->scales["main"] = 2.0;
    windows->sizes["browser-2"] = {800, 600};
    windows->scales["browser-2"] = 1.0;
    // The callback receives the label of the window that showed the menu and the id of the chosen
    // item, and appends the pair to chosen. It captures the fixture, so the pop-ups must not be
    // answered after the fixture is gone.
    host.state().manage(std::make_shared<NativeMenuPopups>(NativeMenuPopups{
        windows, [this](std::string label, std::string id) { chosen.emplace_back(std::move(label), std::move(id)); }}));
    host.state().manage(keymap);
    host.state().manage(target);
    // The services hold a registered copy of the mailbox's sending side, while the fixture's shell
    // keeps the receiving state. That is how a test can take out and read what a command has
    // queued.
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
  }
  // Runs one command to its answer and leaves what it wrote to standard error in log, replacing
  // the text of the call before. GoogleTest permits one stderr capture at a time, so calls must
  // not be nested. The answer is read straight after the invocation, which means a command has to
  // answer before it returns.
  InvokeAnswer invoke(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    log = ::testing::internal::GetCapturedStderr();
    return host.last().value_or(InvokeAnswer{false, "no answer"});
  }
  // The cast makes the managed pointer one of the interface type, the type the program's own
  // chrome menus are also handed over as. Without it the template would see the test's derived
  // class instead.
  void manage_chrome() { host.state().manage(std::static_pointer_cast<WindowChromeMenus>(chrome)); }
  // Needs at least one recorded pop-up, since the index would wrap around at zero. That is why the
  // tests assert the answer or the count before they look at the pop-up.
  const platform::host::ScriptedWindowMenus::Popup& last_popup() const { return windows->popup(windows->popups() - 1); }

  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<platform::host::ScriptedWindowMenus> windows =
      std::make_shared<platform::host::ScriptedWindowMenus>();
  // The keymap, the target and the ledger are shared with the host's state, so a change a test
  // makes here is seen by the next invocation without registering anything again.
  std::shared_ptr<Keymap> keymap = std::make_shared<Keymap>();
  std::shared_ptr<TabMenuTarget> target = std::make_shared<TabMenuTarget>();
  std::shared_ptr<ChromeMenus> chrome = std::make_shared<ChromeMenus>();
  admission_stand_ins::Shell shell;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  // The chosen items in the order they were answered, each with its window's label. A dismissed
  // menu leaves no entry.
  std::vector<std::pair<std::string, std::string>> chosen;
  std::string log;
  // Sends each invocation through the process-wide command table, so argument reading, caller
  // admission and answer writing all take part in these tests. Being declared last, the host is
  // built after the members the constructor puts into it and destroyed before them.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

// Writes the coordinates with the program's own number writer. Only finite values belong here,
// since JSON has no text for infinity or NaN; the odd values in the next test are scales set on
// the window, never coordinates in the body.
std::string point(double x, double y) {
  std::string out = R"({"x":)";
  json::append_real(out, x);
  out += R"(,"y":)";
  json::append_real(out, y);
  return out + "}";
}

TEST_F(MenuCommands, ThePointMustLieInTheCallingWindowsLogicalSizeWithAUsableScale) {
  // "main" is 1600 x 1000 physical pixels at scale 2: 800 x 500 logical.
  struct Case {
    const char* what;
    double x;
    double y;
    // Without a value the window's entry is erased, which makes the scale query fail. This is a
    // different case from a scale that is read but is zero, negative or not finite.
    std::optional<double> scale;
    bool sized;
    bool shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The edges count as inside: 1600 / 2 = 800, so x = 800 is shown and 800.001 is not. An unusable
  // scale refuses even the point (10, 10), which would fit the window at any sensible scale, so
  // those rows test the scale and not the bounds.
  const Case cases[] = {
      {"inside", 10, 10, 2.0, true, true},
      {"on the right and bottom edges", 800, 500, 2.0, true, true},
      {"on the top left corner", 0, 0, 2.0, true, true},
      {"a fraction beyond the right edge", 800.001, 10, 2.0, true, false},
      {"a fraction beyond the bottom edge", 10, 500.001, 2.0, true, false},
      {"negative x", -0.5, 10, 2.0, true, false},
      {"negative y", 10, -1, 2.0, true, false},
      {"scale zero", 10, 10, 0.0, true, false},
      {"negative scale", 10, 10, -2.0, true, false},
      {"infinite scale", 10, 10, inf, true, false},
      {"scale NaN", 10, 10, std::nan(""), true, false},
      {"the scale query fails", 10, 10, std::nullopt, true, false},
      {"the size query fails", 10, 10, 2.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Size and scale are both set anew for each case, because an earlier case may have erased or
    // changed them.
    if (c.scale) {
      windows->scales["main"] = *c.scale;
    } else {
      windows->scales.erase("main");
    }
    if (c.sized) {
      windows->sizes["main"] = {1600, 1000};
    } else {
      windows->sizes.erase("main");
    }
    // Pop-ups pile up over the cases, so each case measures the growth from its own starting
    // count. A refusal must leave the count as it was, besides answering false.
    const std::size_t before = windows->popups();
    EXPECT_EQ(invoke("main", "tools_menu_popup", point(c.x, c.y)), c.shown ? kTrue : kFalse);
    ASSERT_EQ(windows->popups(), before + (c.shown ? 1 : 0));
    if (c.shown) {
      EXPECT_EQ(last_popup().label, "main");
      // The point reaches the host in logical units, just as the caller gave it: 800 stays 800 and
      // is not multiplied by the scale to 1600.
      EXPECT_EQ(last_popup().x, c.x);
      EXPECT_EQ(last_popup().y, c.y);
    }
  }
}

TEST_F(MenuCommands, TheMenusTheCommandsAssembleAreExact) {
  using Ids = std::vector<std::string>;
  ASSERT_EQ(invoke("main", "tools_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), (Ids{"tool.notes", "tool.tasks", "tool.time", "-", "tool.history",
                                              "tool.downloads", "tool.bookmarks", "-", "browser.notes",
                                              "browser.tasks", "browser.settings"}));
  // Keyboard items carry the table's accelerator, or the person's binding.
  EXPECT_EQ(last_popup().items[0].label, "Notes");
  EXPECT_EQ(last_popup().items[0].accelerator, "Ctrl+Shift+E");
  // The new binding needs no rebuild step. The next invocation assembles the menu afresh from the
  // keymap, and the row then shows the binding in place of the default.
  keymap->change([](core::KeymapOverrides& overrides) { overrides["tool.notes"] = "Shift+F7"; });
  ASSERT_EQ(invoke("main", "tools_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(last_popup().items[0].accelerator, "Shift+F7");

  // Whether the window can split only greys the second entry. The entry itself stays, so the menu
  // keeps its shape in both rounds.
  for (const bool can_split : {true, false}) {
    ASSERT_EQ(invoke("main", "add_menu_popup", R"({"x":1,"y":1,"canSplit":)" + std::string(can_split ? "true" : "false") + "}"),
              kTrue);
    EXPECT_EQ(ids_of(last_popup().items), (Ids{"tab.new", "split.choose"}));
    EXPECT_TRUE(last_popup().items[0].enabled);
    EXPECT_EQ(last_popup().items[1].enabled, can_split);
  }

  ASSERT_EQ(invoke("main", "bookmark_menu_popup", R"({"x":1,"y":1,"folder":false})"), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), (Ids{"bookmarkmenu.open", "bookmarkmenu.openNewTab", "-",
                                              "bookmarkmenu.copyLink", "-", "bookmarkmenu.rename",
                                              "bookmarkmenu.remove"}));
  EXPECT_EQ(last_popup().items[1].label, "Open in New Tab");
  ASSERT_EQ(invoke("main", "bookmark_menu_popup", R"({"x":1,"y":1,"folder":true})"), kTrue);
  EXPECT_EQ(ids_of(last_popup().items),
            (Ids{"bookmarkmenu.open", "-", "bookmarkmenu.rename", "bookmarkmenu.removeFolder"}));
  EXPECT_EQ(last_popup().items[3].label, "Delete Folder");

  const Ids profile_head{"settings.profiles", "-", "tab.new", "window.new", "window.newPrivate"};
  const Ids profile_tail{"split.choose",   "-",           "tool.notes",        "tool.tasks", "tool.time",
                         "tool.history",   "tool.downloads", "tool.bookmarks", "extensions.manage", "-",
                         "browser.settings", "browser.quit"};
  // Joins the expected list around the window items, which take their place at index 5, straight
  // after the five head entries. With an empty middle it gives the menu of a window that has no
  // private counterpart.
  const auto profile = [&](const Ids& middle) {
    Ids out = profile_head;
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), profile_tail.begin(), profile_tail.end());
    return out;
  };
  // No chrome menus are managed at this point, and the profile menu must still be shown, simply
  // without window items.
  ASSERT_EQ(invoke("main", "profile_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), profile({}));
  EXPECT_EQ(last_popup().items[0].label, "Profile…");
  EXPECT_EQ(last_popup().items.back().accelerator, "CmdOrCtrl+Q");
  // A window with a private counterpart adds the chrome's two items after the keyboard commands.
  chrome->private_items = {{"window.showRegular", "Show Regular Window", true, std::nullopt, false},
                           {"window.showPrivate", "Show Private Window", true, std::nullopt, false}};
  manage_chrome();
  ASSERT_EQ(invoke("main", "profile_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), profile({"window.showRegular", "window.showPrivate"}));

  // The first two entries come from the scripted chrome. The command puts a separator and its own
  // two entries after them, which is why those are found at indices 3 and 4.
  ASSERT_EQ(invoke("main", "spaces_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), (Ids{"space.switch=1", "note.new", "-", "space.new", "space.edit"}));
  EXPECT_EQ(last_popup().items[3].label, "New Space…");
  EXPECT_EQ(last_popup().items[4].label, "Edit Space…");

  // The main menu button's menu, with the page's entries greyed while no web page shows, and the private window's
  // two items while the window has one.
  const Ids chrome_tail{"tab.reopen",   "-",   "bookmark.add",   "page.copyLink", "-",
                        "split.choose", "sidebar.toggleCompact", "view.pageOnly", "-", "tool.bookmarks",
                        "browser.settings"};
  const auto chrome_ids = [&](const Ids& middle) {
    Ids out{"tab.new", "window.new", "window.newPrivate"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), chrome_tail.begin(), chrome_tail.end());
    return out;
  };
  // With two window items in the middle the tail starts at 3 + 2 = 5, so bookmark.add is at 7,
  // page.copyLink at 8 and split.choose at 10. No page greys the first two, while splitting stays
  // possible.
  ASSERT_EQ(invoke("main", "chrome_menu_popup", R"({"x":1,"y":1,"page":false,"canSplit":true})"), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), chrome_ids({"window.showRegular", "window.showPrivate"}));
  EXPECT_FALSE(last_popup().items[7].enabled);  // bookmark.add
  EXPECT_FALSE(last_popup().items[8].enabled);  // page.copyLink
  EXPECT_TRUE(last_popup().items[10].enabled);  // split.choose
  EXPECT_EQ(last_popup().items[7].label, "Bookmark This Page");
  chrome->private_items.clear();
  // Without the window items every tail entry moves up by two: bookmark.add is now at 5 and
  // split.choose at 8. Both flags are the other way round from the call before, so each is seen to
  // act on its own entries.
  ASSERT_EQ(invoke("main", "chrome_menu_popup", R"({"x":1,"y":1,"page":true,"canSplit":false})"), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), chrome_ids({}));
  EXPECT_TRUE(last_popup().items[5].enabled);
  EXPECT_FALSE(last_popup().items[8].enabled);
}

TEST_F(MenuCommands, WithNotesSwitchedOffOnlyTheToolsAndProfileMenusLoseTheirNotesEntries) {
  using Ids = std::vector<std::string>;
  manage_chrome();
  // The switch is kept in the keymap, so both the bindings and the features of a menu come from
  // the one managed object. The value is passed as text.
  ASSERT_TRUE(keymap->set_feature_switch("notes.enabled", "false"));
  // The tools menu loses both of its notes rows, tool.notes and browser.notes: 11 - 2 = 9 entries.
  // The separators stay where they were, since each group still has entries left.
  ASSERT_EQ(invoke("main", "tools_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items), (Ids{"tool.tasks", "tool.time", "-", "tool.history", "tool.downloads",
                                              "tool.bookmarks", "-", "browser.tasks", "browser.settings"}));
  ASSERT_EQ(invoke("main", "profile_menu_popup", point(1, 1)), kTrue);
  for (const auto& item : last_popup().items) EXPECT_NE(item.id, "tool.notes");
  // The full profile menu without window items has 5 + 12 = 17 entries, and only tool.notes goes.
  // The count makes sure that nothing else is dropped along with it.
  EXPECT_EQ(last_popup().items.size(), 16u);
  ASSERT_EQ(invoke("main", "add_menu_popup", R"({"x":1,"y":1,"canSplit":true})"), kTrue);
  EXPECT_EQ(last_popup().items.size(), 2u);
  ASSERT_EQ(invoke("main", "spaces_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(last_popup().items[1].id, "note.new");
  // Switched on again, the entries are back.
  ASSERT_TRUE(keymap->set_feature_switch("notes.enabled", "true"));
  ASSERT_EQ(invoke("main", "tools_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(last_popup().items.size(), 11u);
}

// The spaces menu of the program's chrome menus: the spaces of the window the panel serves as its last items
// projection showed them, the first nine under their switch commands while those are bound.
TEST_F(MenuCommands, TheSpacesMenuShowsTheSpacesOfThePanelsWindow) {
  using Ids = std::vector<std::string>;
  auto table = std::make_shared<WindowSpacesTable>();
  // The callback names window 2 as the one the panel serves. The calls below come from main, so
  // the menu has to take its spaces from the served window and not from the caller.
  host.state().manage(program_chrome_menus(table, nullptr, nullptr, [] { return std::uint64_t{2}; }));
  // Builds a projection of numbered spaces counted from zero, S0 onwards. Each name has an
  // ampersand in it, because a native menu takes a single one as the mark of a mnemonic and the
  // label must have it doubled.
  const auto projection = [](std::size_t count, std::optional<std::string> active, bool incognito) {
    ipc::ItemsState items;
    for (std::size_t at = 0; at < count; ++at) {
      ipc::SpaceView space;
      space.id = "S" + std::to_string(at);
      space.name = "Space &" + std::to_string(at);
      items.spaces.push_back(std::move(space));
    }
    items.active_space_id = std::move(active);
    if (incognito) items.profile = ipc::ProfileView{"p", "Private", ipc::ProfileKindView::Incognito};
    return items;
  };
  const auto entries = keyboard_menu_entries({});
  // Looks up the default accelerator of a command, or gives nothing for an id without an entry.
  // The expected values come from the same table as the menu's, so a changed default binding does
  // not break this test.
  const auto accelerator_of = [&](const std::string& id) {
    const auto row = std::ranges::find(entries, id, &NativeMenuEntry::id);
    return row == entries.end() ? std::nullopt : row->accelerator;
  };
  // Makes sure there is an accelerator to compare. Without it the comparison further down could
  // hold merely because both sides are empty.
  ASSERT_TRUE(accelerator_of("space.select.1"));
  const Ids tail{"-", "space.new", "space.edit"};
  struct Case {
    const char* what;
    // The window the projection is recorded for. Zero records nothing, and 3 is a window the panel
    // does not serve, so both must give a menu of only the fixed tail.
    std::uint64_t window;
    ipc::ItemsState items;
    std::optional<std::string> unbind;
    Ids spaces;
    std::optional<std::size_t> checked;
  };
  // Command numbers count from one and the ids from zero, so S1 belongs to space.select.2. When
  // that command is unbound, S1 falls back to its own space.switch id and S2 still keeps
  // space.select.3: the numbers follow the position and do not close up. The tenth space, S9, has
  // the fallback id from the start.
  const Case cases[] = {
      {"no projection yet", 0, {}, std::nullopt, {}, std::nullopt},
      {"another window's spaces", 3, projection(2, "S0", false), std::nullopt, {}, std::nullopt},
      {"two spaces, the second active", 2, projection(2, "S1", false), std::nullopt,
       {"space.select.1", "space.select.2"}, 1},
      {"ten spaces: the tenth has no command", 2, projection(10, std::nullopt, false), std::nullopt,
       {"space.select.1", "space.select.2", "space.select.3", "space.select.4", "space.select.5", "space.select.6",
        "space.select.7", "space.select.8", "space.select.9", "space.switch=S9"},
       std::nullopt},
      {"an unbound switch command gives the space's own id", 2, projection(3, "S2", false), "space.select.2",
       {"space.select.1", "space.switch=S1", "space.select.3"}, 2},
      {"a private window's spaces are shown as well", 2, projection(1, "S0", true), std::nullopt, {"space.select.1"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first takes away the unbinding left by an earlier case, so each case starts from
    // the default bindings.
    keymap->change([&](core::KeymapOverrides& overrides) {
      overrides.clear();
      if (c.unbind) overrides.insert_or_assign(*c.unbind, std::optional<std::string>(""));
    });
    // Drops what earlier cases recorded for either window. Otherwise the cases that expect no
    // spaces would find those of the case before.
    table->retire(2);
    table->retire(3);
    if (c.window != 0) table->record(c.window, c.items);
    ASSERT_EQ(invoke("main", "spaces_menu_popup", point(1, 1)), kTrue);
    const auto& items = last_popup().items;
    Ids expected = c.spaces;
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(ids_of(items), expected);
    for (std::size_t at = 0; at < c.spaces.size(); ++at) {
      EXPECT_EQ(items[at].label, "Space &&" + std::to_string(at));
      // Each space is a check item, with an explicit false when it is not the active one. For two
      // spaces with S1 active, checked is 1: position 0 expects false and position 1 true. With no
      // active space the comparison is false at every position.
      EXPECT_EQ(items[at].checked, std::optional<bool>(c.checked == at));
      const bool command = c.spaces[at].starts_with("space.select.");
      // Only rows under a switch command carry an accelerator. A row with a space.switch id has no
      // key of its own and must show none.
      EXPECT_EQ(items[at].accelerator, command ? accelerator_of(c.spaces[at]) : std::nullopt);
    }
    // The chosen item goes on with the label of the window that showed the menu.
    const std::string pick = c.spaces.empty() ? "space.new" : c.spaces.back();
    // Picks the last space where there is one, so both kinds of id are sent on, and space.new
    // where there is none. The pair carries main, the window that showed the menu, although the
    // listed spaces belong to window 2.
    ASSERT_TRUE(windows->answer_menu(windows->popups() - 1, pick));
    EXPECT_EQ(chosen.back(), (std::pair<std::string, std::string>{"main", pick}));
  }
}

// The program's chrome menus: the application menu of the window the panel serves (its spaces and its mode as the
// shell's projections told them), filtered by the features; the window items in the profile and chrome menus.
TEST_F(MenuCommands, TheProgramsChromeMenusShowTheApplicationMenuOfThePanelsWindow) {
  using Ids = std::vector<std::string>;
  auto spaces = std::make_shared<WindowSpacesTable>();
  auto modes = std::make_shared<WindowModeTable>();
  host.state().manage(program_chrome_menus(spaces, modes, nullptr, [] { return std::uint64_t{2}; }));
  ipc::ItemsState items;
  items.spaces.push_back(ipc::SpaceView{});
  items.spaces.back().id = "S0";
  items.spaces.back().name = "Home";
  items.active_space_id = "S0";
  spaces->record(2, items);
  ipc::ProfilesView profiles;
  // Private tabs in the served window's record are what bring the two window items into the menus
  // below. Window 1, which is main, gets an empty record, so a menu that looked at the caller
  // instead of the served window would lack them.
  profiles.private_tabs = 2;
  modes->record(2, profiles);
  modes->record(1, ipc::ProfilesView{});
  ASSERT_TRUE(keymap->set_feature_switch("notes.enabled", "false"));
  // Takes the half-open range from one index up to but not including the other. A list that is too
  // short comes back whole, so the expectation fails with the real entries printed instead of
  // reading past the end.
  const auto slice = [](const std::vector<platform::host::MenuItem>& items, std::size_t from, std::size_t to) {
    const Ids ids = ids_of(items);
    return to <= ids.size() ? Ids(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(to))
                            : ids;
  };

  // Both main and browser-2 call in this test while the served window stays 2, so the content of
  // the menus does not depend on which of them asks.
  ASSERT_EQ(invoke("browser-2", "menu_popup", point(10, 10)), kTrue);
  const auto& menu = last_popup().items;
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[8].id, "help");
  EXPECT_EQ(ids_of(menu[0].submenu), (Ids{"settings.about", "-", "browser.settings", "-", "browser.quit"}));
  const auto& window = menu[7].submenu;
  EXPECT_EQ(slice(window, 0, 6),
            (Ids{"", "-", "window.togglePrivate", "window.showRegular", "window.showPrivate", "-"}));
  EXPECT_EQ(window[0].label, "Minimize");  // the host's own entry, with no command id
  EXPECT_EQ(window[0].predefined, "minimize");
  EXPECT_EQ(window[3].checked, std::optional<bool>(true));
  // Looks through the submenus of every top-level entry, because switching notes off has to act on
  // the whole application menu and not on one list.
  for (const auto& submenu : menu) {
    for (const auto& item : submenu.submenu) EXPECT_NE(item.id, "tool.notes");
  }
  EXPECT_EQ(menu[6].submenu[0].id, "space.select.1");
  ASSERT_TRUE(windows->answer_menu(windows->popups() - 1, "window.showPrivate"));
  EXPECT_EQ(chosen.back(), (std::pair<std::string, std::string>{"browser-2", "window.showPrivate"}));

  // The window items follow the person's bindings.
  keymap->change([](core::KeymapOverrides& overrides) {
    overrides.insert_or_assign("window.showRegular", std::optional<std::string>("Ctrl+Shift+Y"));
  });
  // The expected accelerator is read back from the keyboard entries made with the new binding, and
  // not written out here. The table decides how a binding is spelled in a menu, and both places
  // must agree on it.
  const auto entries = keyboard_menu_entries(keymap->overrides());
  const auto bound = std::ranges::find(entries, "window.showRegular", &NativeMenuEntry::id);
  ASSERT_NE(bound, entries.end());
  ASSERT_TRUE(bound->accelerator);
  ASSERT_EQ(invoke("main", "profile_menu_popup", point(1, 1)), kTrue);
  // The window items keep their places in both menus: after the five head entries here, at 5 and
  // 6, and after the first three in the chrome menu below, at 3 and 4.
  EXPECT_EQ(slice(last_popup().items, 5, 7),
            (Ids{"window.showRegular", "window.showPrivate"}));
  EXPECT_EQ(last_popup().items[5].accelerator, bound->accelerator);
  ASSERT_EQ(invoke("main", "chrome_menu_popup", R"({"x":1,"y":1,"page":true,"canSplit":true})"), kTrue);
  EXPECT_EQ(slice(last_popup().items, 3, 5),
            (Ids{"window.showRegular", "window.showPrivate"}));
  // Once the window has no private counterpart, the items are gone.
  modes->record(2, ipc::ProfilesView{});
  ASSERT_EQ(invoke("main", "profile_menu_popup", point(1, 1)), kTrue);
  EXPECT_EQ(ids_of(last_popup().items)[5], "split.choose");
}

TEST_F(MenuCommands, AMenuNamingAnUnregisteredCommandIsNotShown) {
  manage_chrome();
  // The good command is shown first, so the false answer that follows can only come from the
  // changed command id. The count then stays at one, as a menu that fails to resolve is not shown
  // in part.
  ASSERT_EQ(invoke("main", "menu_popup", point(1, 1)), kTrue);
  chrome->app_menu_command = "tool.nothing";
  EXPECT_EQ(invoke("main", "menu_popup", point(1, 1)), kFalse);
  EXPECT_EQ(windows->popups(), 1u);
  // Through the command table the reason is reduced to false. Calling the resolver directly is how
  // the test gets at the error text with the name of the command.
  ProgramMenuHost menu_host;
  const auto entries = keyboard_menu_entries({});
  const auto unknown = resolve_native_menu_command(menu_host, entries, "tool.nothing", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "native menu references unregistered command tool.nothing");
}

TEST_F(MenuCommands, RefusalsShowNothing) {
  manage_chrome();
  // Each body must contain "x":1, because the loop makes its out-of-bounds variant by replacing
  // that text. A new row needs the same beginning, and the order matters too, since the sidebar
  // row is used again by its index.
  const std::pair<std::string_view, std::string> commands[] = {
      {"menu_popup", point(1, 1)},
      {"tools_menu_popup", point(1, 1)},
      {"chrome_menu_popup", R"({"x":1,"y":1,"page":true,"canSplit":false})"},
      {"sidebar_menu_popup",
       R"({"x":1,"y":1,"canHide":true,"canClearData":false,"extensions":[{"id":"a","label":"A","enabled":true}],"manageExtensions":true})"},
      {"add_menu_popup", R"({"x":1,"y":1,"canSplit":true})"},
      {"profile_menu_popup", point(1, 1)},
      {"spaces_menu_popup", point(1, 1)},
      {"bookmark_menu_popup", R"({"x":1,"y":1,"folder":false})"},
  };
  for (const auto& [command, body] : commands) {
    SCOPED_TRACE(command);
    const std::size_t before = windows->popups();
    // From the panel, from an unknown window, and from the second window beyond its own size.
    EXPECT_EQ(invoke("panel", command, body), kFalse);
    EXPECT_EQ(invoke("browser-7", command, body), kFalse);
    std::string beyond = body;
    // Only the five characters of the match are replaced, so a number written as 1.0 would become
    // 801.0 and serve as well. Were the text not found, replace would throw. At scale 1 browser-2
    // is 800 wide, so 801 is one point too far.
    beyond.replace(beyond.find(R"("x":1)"), 5, R"("x":801)");
    EXPECT_EQ(invoke("browser-2", command, beyond), kFalse);
    EXPECT_EQ(windows->popups(), before);
    // Admitted, inside: shown in its own window.
    EXPECT_EQ(invoke("browser-2", command, body), kTrue);
    ASSERT_EQ(windows->popups(), before + 1);
    EXPECT_EQ(last_popup().label, "browser-2");
  }
  // The sidebar menu as the command read it: its one extension is listed.
  ASSERT_EQ(invoke("main", "sidebar_menu_popup", commands[3].second), kTrue);
  // Three navigation entries and a separator take the indices 0 to 3, so the first extension is at
  // 4.
  EXPECT_EQ(last_popup().items[4].id, "extension.action=a");
  // The host refusing the pop-up.
  windows->refuse_menus = true;
  EXPECT_EQ(invoke("main", "tools_menu_popup", point(1, 1)), kFalse);
}

TEST_F(MenuCommands, AChosenItemGoesOnWithTheLabelOfTheWindowThatShowedTheMenu) {
  // Two menus are recorded before either is answered, and the later one is answered first. Each
  // answer has to use the label kept with its own pop-up; one shared "last window" would give the
  // same result only for the second menu.
  ASSERT_EQ(invoke("browser-2", "tools_menu_popup", point(1, 1)), kTrue);
  ASSERT_EQ(invoke("main", "bookmark_menu_popup", R"({"x":1,"y":1,"folder":true})"), kTrue);
  ASSERT_TRUE(windows->answer_menu(1, "bookmarkmenu.rename"));
  ASSERT_TRUE(windows->answer_menu(0, std::nullopt));  // dismissed: nothing goes on
  EXPECT_EQ(chosen, (std::vector<std::pair<std::string, std::string>>{{"main", "bookmarkmenu.rename"}}));
}

// The capture is put in as raw JSON, so callers bring their own quotes and the default is a plain
// null. The coordinates are fixed at 5, which lies inside both scripted windows and is the text a
// later case replaces.
std::string tab_body(std::string_view id, std::string_view capture_json = "null") {
  return R"({"id":")" + std::string(id) + R"(","x":5,"y":5,"context":{"page":true,"can_split":false,"essential":false,)" +
         R"("others":true,"below":false,"muted":true,"capture":)" + std::string(capture_json) +
         R"(,"media_only":false,"can_sleep":true}})";
}

TEST_F(MenuCommands, TheTabMenuChecksItsTabAndCaptureAndRemembersItsTarget) {
  manage_chrome();
  struct Case {
    const char* what;
    std::string body;
    bool shown;
  };
  // Reading a tab id ignores case, so this form must be accepted and name the same tab. The
  // toolbar actions are stricter and refuse a lower-case identity.
  std::string lower(kTab);
  for (char& c : lower) c = core::utf8::ascii_lower(c);
  // A tab id has exactly 26 characters of the Crockford alphabet, which leaves out I, L, O and U.
  // A capture is exactly 16 lower-case hexadecimal digits and not zero, so "00000000000000ff" is
  // read as 255. The only good capture is followed by refused ones, so the target checked after
  // the loop must have survived them.
  const Case cases[] = {
      {"canonical", tab_body(kTab), true},
      {"lower case", tab_body(lower), true},
      {"27 characters", tab_body(std::string(kTab) + "0"), false},
      {"25 characters", tab_body(kTab.substr(1)), false},
      {"a letter outside the alphabet", tab_body("01HZX3K5Q8M4N7P2R9S6T1V0WU"), false},
      {"a capture", tab_body(kTab, R"("00000000000000ff")"), true},
      {"capture zero", tab_body(kTab, R"("0000000000000000")"), false},
      {"capture of 15 digits", tab_body(kTab, R"("00000000000000f")"), false},
      {"capture in upper case", tab_body(kTab, R"("00000000000000FF")"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = windows->popups();
    // Taken before the call, because a refused menu must leave the earlier target in place.
    // Otherwise a later choice in a menu that is still open would act on the wrong tab.
    const auto remembered = target->current();
    EXPECT_EQ(invoke("browser-2", "tab_menu_popup", c.body), c.shown ? kTrue : kFalse);
    EXPECT_EQ(windows->popups(), before + (c.shown ? 1 : 0));
    if (!c.shown) EXPECT_EQ(target->current(), remembered);
  }
  const auto tab = core::ids::ItemId(*core::parse_identifier_text(kTab));
  // The three cases after the capture were refused, so the target is still window 2 with capture
  // 0xff. The last pop-up is that same menu, in which the capture adds its stop entry after the
  // mute entry.
  EXPECT_EQ(target->current(), (TabMenuTarget::Target{2, tab, 0xff}));
  EXPECT_EQ(last_popup().items[10].id, "tabmenu.unmute");
  EXPECT_EQ(last_popup().items[11].id, "tabmenu.stopCapture");
  // From the panel, or outside the window: refused, the target kept.
  EXPECT_EQ(invoke("panel", "tab_menu_popup", tab_body(kTab)), kFalse);
  std::string outside = tab_body(kTab);
  // This call comes from main, so a target written before the bounds check would show window 1
  // instead of 2.
  outside.replace(outside.find(R"("x":5)"), 5, R"("x":-5)");
  EXPECT_EQ(invoke("main", "tab_menu_popup", outside), kFalse);
  EXPECT_EQ(target->current(), (TabMenuTarget::Target{2, tab, 0xff}));

  // The next menu replaces it; a dismissal keeps it (a chosen item takes it: the program's host's case).
  ASSERT_EQ(invoke("main", "tab_menu_popup", tab_body(kTab)), kTrue);
  EXPECT_EQ(target->current(), (TabMenuTarget::Target{1, tab, std::nullopt}));
  ASSERT_TRUE(windows->answer_menu(windows->popups() - 1, std::nullopt));
  EXPECT_EQ(target->current(), (TabMenuTarget::Target{1, tab, std::nullopt}));
  EXPECT_TRUE(chosen.empty());
}

// "-" a separator, "*close" a predefined entry of the host, else the item's id; with whether it is enabled.
std::vector<std::pair<std::string, bool>> entries_of(const std::vector<NativeMenuItem>& items) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& item : items) {
    out.emplace_back(item.separator ? "-" : !item.predefined.empty() ? "*" + item.predefined : item.id, item.enabled);
  }
  return out;
}

TEST(SidebarMenu, ProtectionSiteDataAndExtensionsAppearAsTheRailSays) {
  using Entries = std::vector<std::pair<std::string, bool>>;
  using core::work::commands::SidebarMenuExtension;
  ProgramMenuHost host;
  // A failed build is reported once and gives an empty menu, so the test goes on without reading a
  // value that is not there. Sizes are asserted before the first direct index into the result.
  const auto build = [&](const core::work::commands::SidebarMenuPopupArguments& menu) {
    auto built = build_sidebar_menu(host, {}, menu);
    EXPECT_TRUE(built);
    return built ? *built : std::vector<NativeMenuItem>{};
  };
  core::work::commands::SidebarMenuPopupArguments menu;
  // No protection controls, site data to clear: one separator before it.
  menu.can_clear_data = true;
  const Entries window_entries{{"-", true}, {"*minimize", true}, {"*maximize", true}, {"*close", true}};
  // The four window entries close every sidebar menu in this test, so the expected lists name only
  // what comes before them.
  const auto with_window_entries = [&](Entries head) {
    head.insert(head.end(), window_entries.begin(), window_entries.end());
    return head;
  };
  const auto plain = build(menu);
  EXPECT_EQ(entries_of(plain), with_window_entries({{"nav.back", true}, {"nav.forward", true}, {"nav.reload", true},
                                                    {"-", true}, {"page.clearSiteData", true}, {"-", true},
                                                    {"sidebar.toggleCompact", true}}));
  // The window entries are the host's, with the host's texts, never translated.
  ASSERT_EQ(plain.size(), 11u);
  EXPECT_EQ(plain[8].label, "Minimize");
  EXPECT_EQ(plain[9].label, "Maximize");
  EXPECT_EQ(plain[10].label, "Close");
  // Protection controls: the check item, hiding as the page allows, and no second separator before the site data.
  menu.site_protected = true;
  const auto protected_menu = build(menu);
  // The check item and its hide entry come in directly after the first separator, which moves the
  // site data entry from index 4 to 6. The hide entry is present but greyed, as this menu does not
  // allow it.
  EXPECT_EQ(entries_of(protected_menu),
            with_window_entries({{"nav.back", true}, {"nav.forward", true}, {"nav.reload", true}, {"-", true},
                                 {"protection.site", true}, {"protection.hide", false}, {"page.clearSiteData", true},
                                 {"-", true}, {"sidebar.toggleCompact", true}}));
  EXPECT_EQ(protected_menu[4].checked, true);
  EXPECT_EQ(protected_menu[4].label, "Block Ads and Trackers");
  EXPECT_EQ(protected_menu[0].accelerator, "Ctrl+[");
  // The field has three states. Unset, as in the first menu, leaves the protection rows out
  // altogether; false keeps them and clears the check mark.
  menu.site_protected = false;
  EXPECT_EQ(build(menu)[4].checked, false);

  // Thirty extensions: only the first 24 count, an id with a space or of 129 characters is left out; labels are made
  // safe; without the extensions section none of them shows.
  menu = {};
  // Even numbers are enabled and odd ones are not, so the flag can be followed to its row: ext0 is
  // enabled and ext3 is greyed.
  for (int i = 0; i < 30; ++i) {
    menu.extensions.push_back(SidebarMenuExtension{"ext" + std::to_string(i), "Ext " + std::to_string(i),
                                                   std::nullopt, i % 2 == 0});
  }
  menu.extensions[1].id = "has space";
  menu.extensions[2].id = std::string(129, 'x');
  menu.extensions[3].label = "  Fish & Chips  ";
  menu.extensions[4].label = "   ";
  menu.extensions[5].label = std::string(70, 'l');
  EXPECT_EQ(entries_of(build(menu)), with_window_entries({{"nav.back", true}, {"nav.forward", true},
                                                          {"nav.reload", true}, {"-", true},
                                                          {"sidebar.toggleCompact", true}}));
  menu.manage_extensions = true;
  const auto listed = build(menu);
  // Three navigation entries, a separator, 24 - 2 = 22 extensions, the manage entry, a separator
  // with the compact entry, and four window entries make 33. The two entries left out are not made
  // up for from beyond the limit, so the last extension shown is ext23 at index 4 + 21 = 25.
  ASSERT_EQ(listed.size(), 3u + 1 + 22 + 1 + 2 + 4);
  EXPECT_EQ(listed[4].id, "extension.action=ext0");
  EXPECT_TRUE(listed[4].enabled);
  EXPECT_EQ(listed[5].id, "extension.action=ext3");
  EXPECT_FALSE(listed[5].enabled);
  // The outer spaces are trimmed and the ampersand is doubled. In the rows after it a label of
  // nothing but spaces is replaced by a general word, and one of 70 characters is cut to 64.
  EXPECT_EQ(listed[5].label, "Fish && Chips");
  EXPECT_EQ(listed[6].label, "Extension");
  EXPECT_EQ(listed[7].label, std::string(64, 'l'));
  EXPECT_EQ(listed[25].id, "extension.action=ext23");
  EXPECT_EQ(listed[26].id, "extensions.manage");
  EXPECT_EQ(listed[26].label, "Manage Extensions…");

  // Icons: only a standard base64 text of exactly 32 x 32 RGBA pixels is drawn; anything else leaves the row
  // without one, never out of the menu.
  const auto pixels = [](std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i * 7);
    return out;
  };
  // Encodes three bytes to four characters, with missing bytes counted as zero. A last group of n
  // bytes gives n + 1 characters and is filled up with '='. For 4,096 = 3 x 1365 + 1 bytes that
  // makes 1366 groups, or 5,464 characters ending in "==".
  const auto base64 = [](std::string_view bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t group = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
      }
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  std::string icon = pixels(4096);
  // The length of the text alone does not settle it: 4,097 bytes also encode to 5,464 characters,
  // only with a single '=' at the end. The row of asterisks has that length as well, so it is
  // refused for its characters.
  const struct {
    const char* what;
    std::optional<std::string> icon;
    bool drawn;
  } icons[] = {
      {"exactly 4,096 bytes", base64(icon), true},
      {"4,095 bytes", base64(pixels(4095)), false},
      {"4,097 bytes", base64(pixels(4097)), false},
      {"not base64", std::string(5464, '*'), false},
      {"the URL-safe alphabet", [&] {
         std::string text = base64(icon);
         std::ranges::replace(text, '+', '-');
         std::ranges::replace(text, '/', '_');
         return text;
       }(), false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : icons) {
    SCOPED_TRACE(c.what);
    menu = {};
    menu.manage_extensions = true;
    menu.extensions = {SidebarMenuExtension{"ext", "Ext", c.icon, true}};
    const auto built = build(menu);
    ASSERT_GE(built.size(), 5u);
    EXPECT_EQ(built[4].id, "extension.action=ext");
    EXPECT_EQ(built[4].icon.size(), c.drawn ? 4096u : 0u);
    if (c.drawn) EXPECT_EQ(std::string(built[4].icon.begin(), built[4].icon.end()), icon);
    // Turning the entries into the host's items must carry the icon over unchanged, including the
    // empty one.
    EXPECT_EQ(host_menu_items(built)[4].icon, built[4].icon);
  }
}

TEST(TabMenu, TheContextDecidesWhatIsOfferedAndEnabled) {
  using Entries = std::vector<std::pair<std::string, bool>>;
  ProgramMenuHost host;
  const auto build = [&](const ipc::TabMenuContext& context) {
    auto menu = build_tab_menu(host, context);
    EXPECT_TRUE(menu);
    return menu ? entries_of(*menu) : Entries{};
  };
  // An internal page: the page's entries are there but greyed.
  ipc::TabMenuContext internal;
  EXPECT_EQ(build(internal), (Entries{{"tabmenu.reload", true}, {"tabmenu.duplicate", false},
                                      {"tabmenu.copyLink", false}, {"tabmenu.bookmark", false},
                                      {"tabmenu.clearSiteData", false}, {"-", true}, {"tabmenu.keep", false},
                                      {"tabmenu.split", false}, {"tabmenu.newWindow", true},
                                      {"tabmenu.videoWindow", false}, {"tabmenu.mute", false},
                                      {"tabmenu.sleep", false}, {"-", true}, {"tabmenu.close", true},
                                      {"tabmenu.closeOthers", false}, {"tabmenu.closeBelow", false}}));
  // An essential, muted, capturing page with others around it.
  ipc::TabMenuContext essential{true, true, true, true, true, true, "00000000000000ff", false, true};
  EXPECT_EQ(build(essential), (Entries{{"tabmenu.reload", true}, {"tabmenu.duplicate", true},
                                       {"tabmenu.copyLink", true}, {"tabmenu.bookmark", true},
                                       {"tabmenu.clearSiteData", true}, {"-", true}, {"tabmenu.unkeep", true},
                                       {"tabmenu.split", true}, {"tabmenu.newWindow", false},
                                       {"tabmenu.videoWindow", false}, {"tabmenu.unmute", true},
                                       {"tabmenu.stopCapture", true}, {"tabmenu.sleep", true}, {"-", true},
                                       {"tabmenu.close", true}, {"tabmenu.closeOthers", true},
                                       {"tabmenu.closeBelow", true}}));
  // A muted internal page can still be unmuted.
  ipc::TabMenuContext muted;
  muted.muted = true;
  EXPECT_EQ(build(muted)[10], (std::pair<std::string, bool>{"tabmenu.unmute", true}));
  // From the in-use indicator: only what acts on the camera, microphone and sound.
  ipc::TabMenuContext indicator;
  // In this form the menu has no separators and no close entry. The stop entry comes before the
  // mute entry here, while the full menu has them the other way round.
  indicator.media_only = true;
  EXPECT_EQ(build(indicator), (Entries{{"tabmenu.mute", false}}));
  indicator.capture = "00000000000000ff";
  indicator.muted = true;
  EXPECT_EQ(build(indicator), (Entries{{"tabmenu.stopCapture", true}, {"tabmenu.unmute", true}}));
  // The labels, as written.
  const auto labels = build_tab_menu(host, essential);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)[4].label, "Clear Data for This Site…");
  EXPECT_EQ((*labels)[11].label, "Stop Camera and Microphone");
}

// The full tab menu offers Move to Space after its window entries for each of the window's other spaces; a private
// window, a window with no other space and the in-use indicator's menu offer none.
TEST(TabMenu, MoveToSpaceOffersTheWindowsOtherSpaces) {
  using Ids = std::vector<std::string>;
  using Snapshot = WindowSpacesSnapshot;
  const std::vector<Snapshot::Space> three{{"S0", "Home"}, {"S1", "Work & Play"}, {"S2", "Later"}};
  struct Case {
    const char* what;
    Snapshot spaces;
    bool media_only;
    Ids moves;  // empty: no submenu
  };
  // The active space is never offered as a destination. When the window has only that one, nothing
  // is left, and the submenu is left out rather than shown empty.
  const Case cases[] = {
      {"no spaces", {}, false, {}},
      {"only the active space", {{{"S0", "Home"}}, "S0", false}, false, {}},
      {"three, the second active", {three, "S1", false}, false, {"tabmenu.space=S0", "tabmenu.space=S2"}},
      {"none active", {three, std::nullopt, false}, false,
       {"tabmenu.space=S0", "tabmenu.space=S1", "tabmenu.space=S2"}},
      {"a private window", {three, "S1", true}, false, {}},
      {"the in-use indicator", {three, "S1", false}, true, {}},
  };
  ProgramMenuHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::TabMenuContext context;
    context.media_only = c.media_only;
    const auto menu = build_tab_menu(host, context, c.spaces);
    ASSERT_TRUE(menu);
    // Finds the first entry that has a submenu. In these contexts Move to Space is the only
    // candidate, so the end of the list means that it was not offered.
    const auto submenu = std::ranges::find_if(*menu, [](const NativeMenuItem& item) { return !item.submenu.empty(); });
    if (c.moves.empty()) {
      EXPECT_EQ(submenu, menu->end());
      // The plain contexts give the 16 entries of an internal page, and the indicator's menu gives
      // its single mute entry. The menus without destinations are thus the same size as before and
      // contain no leftover row.
      EXPECT_EQ(menu->size(), c.media_only ? 1u : 16u);
      continue;
    }
    ASSERT_NE(submenu, menu->end());
    EXPECT_EQ(submenu - menu->begin(), 10);  // after "tabmenu.videoWindow", before the mute entry
    EXPECT_EQ((*menu)[9].id, "tabmenu.videoWindow");
    EXPECT_EQ(submenu->label, "Move to Space");
    Ids ids;
    for (const NativeMenuItem& item : submenu->submenu) ids.push_back(item.id);
    EXPECT_EQ(ids, c.moves);
    // Only the case with no active space offers all three. In the other one S1, the space with the
    // ampersand in its name, is the active one and is left out.
    if (c.moves.size() == 3) EXPECT_EQ(submenu->submenu[1].label, "Work && Play");
  }
}

TEST_F(MenuCommands, RunCommandHandsTheIdToTheDispatchForTheCallersWindow) {
  std::vector<std::pair<std::uint64_t, std::string>> ran;
  // The runner stands in for the dispatch and notes what it is given. The id arrives as a view, so
  // it is copied into a string that can still be compared after the call.
  host.state().manage(std::make_shared<WindowCommandRunner>(
      WindowCommandRunner{[&ran](std::uint64_t window, std::string_view id) {
        ran.emplace_back(window, std::string(id));
        return ipc::OperationAdmission{std::nullopt, true};
      }}));
  const InvokeAnswer done{true, R"({"operation_id":null,"accepted":true})"};
  // An id of exactly the limit is handed on, and one byte more is refused. The text is no known
  // command, which shows that this command checks only the length and leaves the meaning of the id
  // to the runner.
  const std::string longest(kMaxRunCommandIdBytes, 'a');
  EXPECT_EQ(invoke("main", "run_command", R"({"id":"tab.new"})"), done);
  EXPECT_EQ(invoke("browser-2", "run_command", R"({"id":")" + longest + "\"}"), done);
  EXPECT_EQ(invoke("browser-2", "run_command", R"({"id":")" + longest + "a\"}"), kRefused);
  EXPECT_EQ(invoke("panel", "run_command", R"({"id":"tab.new"})"), kRefused);
  EXPECT_EQ(invoke("browser-9", "run_command", R"({"id":"tab.new"})"), kRefused);
  // Two entries for five calls: the refused ones never reached the runner. The labels have become
  // window numbers, main being 1 and browser-2 being 2.
  EXPECT_EQ(ran, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "tab.new"}, {2, longest}}));
}

// The generation and the revision travel as hexadecimal text and not as JSON numbers, so malformed
// digits can be put in here too. The strings are inserted without escaping and must not contain
// quotes or backslashes.
std::string toolbar_body(std::string_view profile, std::string_view install, std::string_view generation,
                         std::string_view revision, double x, double y, double width, double height) {
  std::string out = R"({"profileId":")" + std::string(profile) + R"(","installId":")" + std::string(install) +
                    R"(","runtimeGeneration":")" + std::string(generation) + R"(","actionRevision":")" +
                    std::string(revision) + "\"";
  const std::pair<const char*, double> numbers[] = {
      {"anchorX", x}, {"anchorY", y}, {"anchorWidth", width}, {"anchorHeight", height}};
  for (const auto& [key, value] : numbers) {
    out += ",\"" + std::string(key) + "\":";
    json::append_real(out, value);
  }
  return out + "}";
}

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// Differs from the profile only in its last character, so an exchange of the two identities would
// be noticed when the queued message is compared.
constexpr std::string_view kInstall = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
// Sixteen lower-case hexadecimal digits: this one is read as 0xa, or 10, and the revision below as
// 0xb0, or 176. The two differ, so a mix-up of the fields would show.
constexpr std::string_view kGeneration = "000000000000000a";
constexpr std::string_view kRevision = "00000000000000b0";

// Every refusal writes one line naming its stage and nothing of the call's values, answers refused and queues nothing;
// an admitted call reaches the shell as kind 101 with what the shell's reader takes from it, field for field.
TEST_F(MenuCommands, ToolbarActionsAreCheckedThenQueuedAsKind101WithTheirMode) {
  struct Case {
    const char* what;
    std::string label;
    std::string body;
    std::optional<std::string_view> stage;  // none: queued
    app::ToolbarAnchor anchor{};            // of a queued call
    std::uint64_t generation = 0xa;
  };
  // "main" is 1600 x 1000 physical pixels at scale 2: 800 x 500 logical.
  const Case cases[] = {
      {"from the panel", "panel", toolbar_body(kProfile, kInstall, kGeneration, kRevision, 1, 1, 2, 2),
       "caller-or-identity-boundary"},
      {"a profile of 65 bytes", "main",
       toolbar_body(std::string(65, 'A'), kInstall, kGeneration, kRevision, 1, 1, 2, 2), "caller-or-identity-boundary"},
      {"an installation of 65 bytes", "main",
       toolbar_body(kProfile, std::string(65, 'A'), kGeneration, kRevision, 1, 1, 2, 2), "caller-or-identity-boundary"},
      {"an unknown window", "browser-9", toolbar_body(kProfile, kInstall, kGeneration, kRevision, 1, 1, 2, 2),
       "caller-or-identity-boundary"},
      {"a profile of 27 characters", "main",
       toolbar_body(std::string(kProfile) + "0", kInstall, kGeneration, kRevision, 1, 1, 2, 2), "profile-identity"},
      {"a lower-case profile", "main",
       toolbar_body("01hzx3k5q8m4n7p2r9s6t1v0wy", kInstall, kGeneration, kRevision, 1, 1, 2, 2), "profile-identity"},
      {"a lower-case installation", "main",
       toolbar_body(kProfile, "01hzx3k5q8m4n7p2r9s6t1v0wz", kGeneration, kRevision, 1, 1, 2, 2), "install-identity"},
      {"a short installation", "main", toolbar_body(kProfile, "01HZX", kGeneration, kRevision, 1, 1, 2, 2),
       "install-identity"},
      {"generation zero", "main", toolbar_body(kProfile, kInstall, "0000000000000000", kRevision, 1, 1, 2, 2),
       "runtime-generation"},
      {"a revision with an upper-case digit", "main",
       toolbar_body(kProfile, kInstall, kGeneration, "00000000000000A0", 1, 1, 2, 2), "action-revision"},
      {"a revision of 15 digits", "main", toolbar_body(kProfile, kInstall, kGeneration, "0000000000000b0", 1, 1, 2, 2),
       "action-revision"},
      {"a negative anchor", "main", toolbar_body(kProfile, kInstall, kGeneration, kRevision, -1, 1, 2, 2),
       "negative-anchor"},
      {"an anchor beyond a million", "main", toolbar_body(kProfile, kInstall, kGeneration, kRevision, 1, 1000001, 2, 2),
       "chrome-origin"},
      {"a rectangle beyond the window", "main", toolbar_body(kProfile, kInstall, kGeneration, kRevision, 790, 1, 20, 2),
       "window-anchor-bounds"},
      {"the whole window and one point wider", "main",
       toolbar_body(kProfile, kInstall, kGeneration, kRevision, 0, 0, 801, 500), "window-anchor-bounds"},
      {"a rectangle without width", "main", toolbar_body(kProfile, kInstall, kGeneration, kRevision, 1, 1, 0, 2),
       "window-anchor-bounds"},
      {"the whole window",
       "main",
       toolbar_body(kProfile, kInstall, kGeneration, kRevision, 0, 0, 800, 500),
       std::nullopt,
       {0, 0, 800, 500}},
      {"generation one",
       "main",
       toolbar_body(kProfile, kInstall, "0000000000000001", kRevision, 790, 480, 10, 20),
       std::nullopt,
       {790, 480, 10, 20},
       1},
  };
  // Both commands go through the same checks with the same stages. They differ only in the mode
  // that the queued message carries.
  for (const std::string_view command : {"extension_action_invoke", "extension_action_menu"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.what);
      const InvokeAnswer answer = invoke(c.label, command, c.body);
      if (c.stage) {
        EXPECT_EQ(answer, kRefused);
        // The caller admission may name the refused web view first; the toolbar's own line comes last, alone.
        const std::string line = "extensions: toolbar action IPC rejected at " + std::string(*c.stage) + "\n";
        EXPECT_TRUE(log.ends_with(line)) << log;
        // The first "extensions:" has to be the start of the final line, so a second line of this
        // kind earlier in the log would fail the test.
        EXPECT_EQ(log.find("extensions:"), log.size() - line.size()) << log;
        // The short prefix is searched for as well, since it is the whole installation value of
        // one case and also begins both full identities.
        for (const std::string_view value : {kProfile, kInstall, kGeneration, kRevision, std::string_view("01HZX")}) {
          EXPECT_EQ(log.find(value), std::string::npos) << log;
        }
        EXPECT_EQ(shell.queued(), 0u);
        continue;
      }
      EXPECT_NE(answer.json.find(R"("accepted":true)"), std::string::npos) << answer.json;
      EXPECT_EQ(log, "");
      // Asserted before the receive, so that there is a message to take. Receiving it empties the
      // mailbox again, which the next case relies on when it expects zero or one.
      ASSERT_EQ(shell.queued(), 1u);
      app::ShellMessage envelope = app::recv_shell_message(*shell.state);
      EXPECT_EQ(envelope.word(8), 1u);  // the window the panel serves, for "main"
      // The click is nested two deep: the envelope holds an operation, and the operation holds the
      // click. The pointer leads into the envelope, so the envelope has to stay alive until the
      // click has been read.
      const app::ShellMessage* sent = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->kind(), 101);
      const app::ToolbarActionClick expected{
          core::ids::ProfileId(*core::parse_canonical_ulid(kProfile)),
          *core::parse_canonical_ulid(kInstall),
          c.generation,
          0xb0,
          c.anchor,
          command == "extension_action_menu" ? app::ToolbarActionMode::Menu : app::ToolbarActionMode::Activate};
      EXPECT_EQ(app::read_toolbar_action_message(*sent), expected);
    }
  }
}

// The calling window's logical size: a scale that cannot be read counts as 1, a size that cannot be read as 0 by 0;
// a browser window's own call goes to that window; a refusing mailbox and a begun shutdown refuse at their stages.
TEST_F(MenuCommands, ToolbarActionsAreBoundByTheCallingWindowTheMailboxAndShutdown) {
  const auto call = [&](std::string_view label, double width, double height) {
    return invoke(label, "extension_action_invoke",
                  toolbar_body(kProfile, kInstall, kGeneration, kRevision, 0, 0, width, height));
  };
  // The queued operation's window and inner message kind.
  const auto take_sent = [&] {
    EXPECT_EQ(shell.queued(), 1u);
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    const app::ShellMessage* sent = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
    return std::pair<std::uint64_t, int>(envelope.word(8), sent ? sent->kind() : -1);
  };
  const auto refused_at = [&](std::string_view stage) {
    return "extensions: toolbar action IPC rejected at " + std::string(stage) + "\n";
  };
  // With the scale unknown the size is taken as it is, 1600 by 1000, so a rectangle is accepted
  // here that would not fit the 800 by 500 of scale 2. The pop-up commands differ and refuse when
  // the scale cannot be read.
  windows->scales.erase("main");
  EXPECT_NE(call("main", 1600, 1000).json.find(R"("accepted":true)"), std::string::npos);
  EXPECT_EQ(take_sent(), (std::pair<std::uint64_t, int>(1, 101)));
  EXPECT_EQ(call("main", 1601, 1000), kRefused);
  EXPECT_EQ(log, refused_at("window-anchor-bounds"));
  // With no size the bounds are 0 by 0, in which even a rectangle of one point does not fit. An
  // unreadable size therefore refuses every anchor that has a width.
  windows->sizes.erase("main");
  EXPECT_EQ(call("main", 1, 1), kRefused);
  EXPECT_EQ(log, refused_at("window-anchor-bounds"));

  EXPECT_NE(call("browser-2", 800, 600).json.find(R"("accepted":true)"), std::string::npos);
  EXPECT_EQ(take_sent(), (std::pair<std::uint64_t, int>(2, 101)));

  (void)app::close_shell_mailbox(*shell.state);
  EXPECT_EQ(call("browser-2", 800, 600), kRefused);
  EXPECT_EQ(log, refused_at("actor-queue-admission"));

  // The mailbox is still closed, so the changed stage shows that shutdown is looked at first,
  // before the call's values and before the queue.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun = true;
  host.state().manage(coordinator);
  EXPECT_EQ(call("browser-2", 800, 600), kRefused);
  EXPECT_EQ(log, refused_at("caller-or-identity-boundary"));
}

// The value stages on their own, where numbers no front-end text can carry reach them.
TEST(ToolbarActionValues, EachValueIsRefusedAtItsStage) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const auto arguments = [](double x, double y, double width, double height) {
    return ToolbarActionArguments{std::string(kProfile),
                                  std::string(kInstall),
                                  std::string(kGeneration),
                                  std::string(kRevision),
                                  x,
                                  y,
                                  width,
                                  height};
  };
  struct Case {
    const char* what;
    ToolbarActionArguments arguments;
    std::pair<double, double> window;
    std::optional<std::string_view> stage;
  };
  // The order of the checks shows in the stages. Minus infinity counts as negative, while NaN is
  // not less than zero and is stopped as an origin. An x of exactly a million passes as an origin
  // and fails only because 1,000,000 + 0.5 goes past the window. The last row fits: 999,999 + 1 =
  // 1,000,000.
  const Case cases[] = {
      {"x not a number", arguments(nan, 1, 2, 2), {100, 100}, "chrome-origin"},
      {"y not a number", arguments(1, nan, 2, 2), {100, 100}, "chrome-origin"},
      {"x infinite", arguments(inf, 1, 2, 2), {100, 100}, "chrome-origin"},
      {"y minus infinity", arguments(1, -inf, 2, 2), {100, 100}, "negative-anchor"},
      {"x of 1,000,001", arguments(1'000'001, 1, 2, 2), {2e6, 100}, "chrome-origin"},
      {"x of -1", arguments(-1, 1, 2, 2), {100, 100}, "negative-anchor"},
      {"a width that is no number", arguments(1, 1, nan, 2), {100, 100}, "window-anchor-bounds"},
      {"a window of 0 by 0", arguments(0, 0, 1, 1), {0, 0}, "window-anchor-bounds"},
      {"a window wider than a million", arguments(0, 0, 1, 1), {1'000'001, 100}, "window-anchor-bounds"},
      {"a window of infinite height", arguments(0, 0, 1, 1), {100, inf}, "window-anchor-bounds"},
      {"x of exactly a million in a million-wide window",
       arguments(1'000'000, 0, 0.5, 1),
       {1'000'000, 100},
       "window-anchor-bounds"},
      {"the whole window", arguments(0, 0, 100, 50), {100, 50}, std::nullopt},
      {"a million and a bit less", arguments(999'999, 0, 1, 1), {1'000'000, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_toolbar_action_values(c.arguments, c.window, app::ToolbarActionMode::Menu);
    if (c.stage) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.stage);
    } else {
      // The error is read only when the assertion fails, as the streamed text is not evaluated
      // otherwise. With a result present there would be no error to read.
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->anchor, (app::ToolbarAnchor{c.arguments.anchor_x, c.arguments.anchor_y,
                                                     c.arguments.anchor_width, c.arguments.anchor_height}));
      EXPECT_EQ(checked->mode, app::ToolbarActionMode::Menu);
    }
  }
}

}  // namespace menu_commands_test
