// The application menu as the menu builders make it: its nine submenus from the keyboard command table with the
// person's bindings, the window's check items, spaces and recently closed tabs, and the feature filter over it.
#include "nomvel/desktop/application_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/desktop/keymap.hpp"

namespace application_menu_test {

using namespace nomvel;
using namespace nomvel::desktop;
using Ids = std::vector<std::string>;

// The menu host: every item made as asked, or a failure at the n-th item.
class MenuHost final : public NativeMenuHost {
 public:
  // The text comes back unchanged, so the tests can look entries up by their English labels.
  std::string localize_native_text(std::string_view text) override { return std::string(text); }
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override {
    // The count goes up before the comparison, so items are numbered from 1 and the default
    // fail_at of 0 matches none. A refused item is counted too.
    if (++made == fail_at) return std::unexpected(std::string("menu item refused"));
    return item;
  }
  std::string help_menu_identifier() override { return "help-menu"; }
  int fail_at = 0;
  int made = 0;
};

// "-" a separator, "*copy" a predefined entry, "[Find]" a submenu, else the item's id.
Ids ids_of(const std::vector<NativeMenuItem>& items) {
  // The checks run from most to least specific: a separator is recognised by its flag before its
  // other fields are read, and a predefined entry before its id or label matters.
  Ids out;
  for (const NativeMenuItem& item : items) {
    if (item.separator) {
      out.push_back("-");
    } else if (!item.predefined.empty()) {
      out.push_back("*" + item.predefined);
    } else if (!item.submenu.empty() || item.id.empty()) {
      // An item with children shows its label even if it has an id, so Help prints as "[Help]" and
      // not "help-menu". An item without an id also lands here, which is how an empty Move Tab to
      // Space still prints in brackets. Recently Closed has an id, so while empty it prints as
      // "recentlyClosed".
      out.push_back("[" + item.label + "]");
    } else {
      out.push_back(item.id);
    }
  }
  return out;
}

// Finds the first entry with this label in one list, without descending into submenus. The result
// refers into the caller's list, which must outlive it.
const NativeMenuItem& titled(const std::vector<NativeMenuItem>& items, std::string_view label) {
  for (const NativeMenuItem& item : items) {
    if (item.label == label) return item;
  }
  // A miss is recorded as a non-fatal failure and answered with an empty item. It is static so
  // that the reference stays valid, and chained lookups such as titled(titled(...).submenu, ...)
  // run on without a crash.
  static const NativeMenuItem none;
  ADD_FAILURE() << "no entry " << label;
  return none;
}

const NativeMenuItem& with_id(const std::vector<NativeMenuItem>& items, std::string_view id) {
  for (const NativeMenuItem& item : items) {
    if (item.id == id) return item;
  }
  static const NativeMenuItem none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

core::ids::ClosedSessionId closed_id(int n) {
  const std::string digits = std::to_string(n);
  // Pads the number to 23 digits after the three-character prefix, 26 characters in all: 7 becomes
  // "01C", 22 zeros and "7". The result is dereferenced unchecked, so n must give a text that
  // read_text accepts; a negative n would put a minus sign among the digits.
  return *core::ids::ClosedSessionId::read_text("01C" + std::string(23 - digits.size(), '0') + digits);
}

// Builds spaces numbered from zero: spaces(2, "S0") holds S0 "Space 0" and S1 "Space 1", with S0
// active. The active id is not checked against the list.
WindowSpacesSnapshot spaces(std::size_t count, std::optional<std::string> active, bool is_private = false) {
  WindowSpacesSnapshot snapshot;
  for (std::size_t at = 0; at < count; ++at) {
    snapshot.spaces.push_back({"S" + std::to_string(at), "Space " + std::to_string(at)});
  }
  snapshot.active_space_id = std::move(active);
  snapshot.is_private = is_private;
  return snapshot;
}

TEST(ApplicationMenu, TheNineSubmenusHoldTheirEntriesInTheirOrder) {
  MenuHost host;
  // No overrides and a default window: the plainest menu, with no spaces, no closed tabs and no
  // private window.
  const auto menu = build_application_menu(host, {}, ApplicationMenuWindow{});
  ASSERT_TRUE(menu.has_value()) << menu.error();
  EXPECT_EQ(ids_of(*menu), (Ids{"[Nomvel]", "[File]", "[Edit]", "[View]", "[History]", "[Bookmarks]", "[Spaces]",
                                "[Window]", "[Help]"}));
  const struct {
    const char* submenu;
    Ids entries;
  } cases[] = {
      {"Nomvel", {"settings.about", "-", "browser.settings", "-", "browser.quit"}},
      {"File",
       {"tab.new", "window.new", "window.newPrivate", "note.new", "split.choose", "-", "page.save", "page.print", "-",
        "tab.close"}},
      {"Edit", {"*undo", "*redo", "-", "*cut", "*copy", "*paste", "*selectAll", "-", "[Find]", "page.copyLink"}},
      {"View",
       {"nav.reload", "nav.hardReload", "nav.stop", "-", "zoom.in", "zoom.out", "zoom.reset", "-",
        "sidebar.toggleCompact", "view.pageOnly", "[Appearance]", "-", "url.focus", "page.viewSource",
        "page.devtools"}},
      {"History", {"nav.back", "nav.forward", "nav.home", "-", "tab.reopen", "recentlyClosed", "browser.history"}},
      {"Bookmarks", {"bookmark.add", "tool.bookmarks"}},
      {"Spaces", {"-", "space.next", "space.previous", "-", "space.new", "space.edit", "[Move Tab to Space]"}},
      {"Window",
       {"*minimize", "-", "window.togglePrivate", "-", "tab.next", "tab.previous", "tab.below", "tab.above", "-",
        "tool.notes", "tool.tasks", "tool.time", "tool.history", "tool.downloads", "-", "browser.notes",
        "browser.tasks"}},
      {"Help", {"settings.shortcuts", "-", "help.diagnostics", "-", "settings.about"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submenu);
    // The whole list is compared, separators included, so an added, missing or moved entry fails
    // under the submenu's name.
    EXPECT_EQ(ids_of(titled(*menu, c.submenu).submenu), c.entries);
  }
  const auto& edit = titled(*menu, "Edit").submenu;
  EXPECT_EQ(ids_of(titled(edit, "Find").submenu), (Ids{"find.show", "find.next", "find.previous"}));
  // The stored key is the bare "copy"; the star in the lists above comes from ids_of.
  EXPECT_EQ(titled(edit, "Copy").predefined, "copy");
  EXPECT_EQ(ids_of(titled(titled(*menu, "View").submenu, "Appearance").submenu),
            (Ids{"theme.system", "theme.light", "theme.dark"}));
  // The Help submenu carries the host's reserved identifier; Recently Closed its own, empty and greyed.
  EXPECT_EQ(titled(*menu, "Help").id, "help-menu");
  // Looked up by label here, then checked by id, since the lookup by id would not prove what the
  // entry is called.
  const auto& closed = titled(titled(*menu, "History").submenu, "Recently Closed");
  EXPECT_EQ(closed.id, "recentlyClosed");
  EXPECT_FALSE(closed.enabled);
  // Labels and accelerators are the keyboard commands' (the Windows column, written canonically); entries without
  // one show none.
  const struct {
    const char* submenu;
    const char* id;
    const char* label;
    std::optional<std::string> accelerator;
  } rows[] = {
      {"Nomvel", "settings.about", "About Nomvel", std::nullopt},
      {"Nomvel", "browser.quit", "Quit Nomvel", "CmdOrCtrl+Q"},
      {"File", "tab.new", "New Tab", "Ctrl+T"},
      {"File", "window.newPrivate", "New Private Window", "Ctrl+Shift+N"},
      {"File", "note.new", "New Note", std::nullopt},
      {"Edit", "page.copyLink", "Copy Link", "Ctrl+Shift+L"},
      {"History", "nav.home", "Home Page", "Alt+Home"},
      {"Window", "tab.next", "Next Tab", "Ctrl+PageDown"},
      {"Window", "browser.tasks", "Show All Tasks", std::nullopt},
      {"Help", "settings.shortcuts", "Keyboard Shortcuts", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const NativeMenuItem& item = with_id(titled(*menu, row.submenu).submenu, row.id);
    EXPECT_EQ(item.label, row.label);
    // Both sides are optional, so an entry without an accelerator differs from one with an empty
    // text. Note that Quit keeps "CmdOrCtrl+Q" while the rows from the keyboard table read
    // "Ctrl+...".
    EXPECT_EQ(item.accelerator, row.accelerator);
  }
}

TEST(ApplicationMenu, TheWindowsModeSpacesClosedTabsAndBindingsShowInTheirSubmenus) {
  RecentlyClosedCache closed;
  // Two lists are stored in turn for window 4. The expected submenu holds just the tab of the
  // second, so a later store has to replace the earlier one and not add to it.
  store_recently_closed(closed, menu_label_text, 4, {core::BoundedClosedTab{}});
  core::BoundedClosedTab named;
  // The ampersand is deliberate: in Windows menu text a single one marks the access key, so a
  // literal one has to be doubled. The label is expected as "Docs && Notes".
  named.title = "Docs & Notes";
  named.url = "https://docs.test/";
  named.session_id = closed_id(7);
  store_recently_closed(closed, menu_label_text, 4, {named});
  const struct {
    const char* what;
    ApplicationMenuWindow window;
    // An override with a key replaces the default, and "CmdOrCtrl+Shift+Y" is expected back as
    // "Ctrl+Shift+Y". An override with an empty text removes the key, so new_tab_key is then
    // nullopt.
    core::KeymapOverrides overrides;
    Ids window_items;                       // between "Toggle Private Window" and "Next Tab"
    std::optional<bool> regular_checked;   // of "Regular Window", when shown
    Ids spaces;                             // the Spaces submenu
    bool editable;                          // New Space, Edit Space
    // The target space is part of the id, as in "space.moveActive=S2", and the active space is
    // left out: with S0 to S2 and S1 active, S0 and S2 remain.
    Ids moves;                              // Move Tab to Space
    // Closed tabs are looked up by window number. The cache holds tabs for window 4 alone, so the
    // case with window 1 expects none although it passes the same cache.
    Ids reopen;                             // Recently Closed
    std::optional<std::string> new_tab_key;
  } cases[] = {
      {"no private window, no spaces, nothing closed",
       {},
       {},
       {"-"},
       std::nullopt,
       {"-", "space.next", "space.previous", "-", "space.new", "space.edit", "[Move Tab to Space]"},
       false,
       {},
       {},
       "Ctrl+T"},
      {"the regular tabs of a window with a private one shown, rebound new tab",
       {{}, WindowMode::Regular, 1, nullptr},
       {{"tab.new", "CmdOrCtrl+Shift+Y"}},
       {"window.showRegular", "window.showPrivate", "-"},
       true,
       {"-", "space.next", "space.previous", "-", "space.new", "space.edit", "[Move Tab to Space]"},
       false,
       {},
       {},
       "Ctrl+Shift+Y"},
      {"the private scope shown, new tab unbound",
       {{}, WindowMode::Private, 1, nullptr},
       {{"tab.new", ""}},
       {"window.showRegular", "window.showPrivate", "-"},
       false,
       {"-", "space.next", "space.previous", "-", "space.new", "space.edit", "[Move Tab to Space]"},
       false,
       {},
       {},
       std::nullopt},
      {"a single space: Move Tab to Space present, empty and greyed",
       {spaces(1, "S0"), WindowMode::NoPrivateWindow, 1, nullptr},
       {},
       {"-"},
       std::nullopt,
       {"space.select.1", "-", "space.next", "space.previous", "-", "space.new", "space.edit", "[Move Tab to Space]"},
       true,
       {},
       {},
       "Ctrl+T"},
      {"three spaces: the two others to move to; the window's own closed tab",
       {spaces(3, "S1"), WindowMode::NoPrivateWindow, 4, &closed},
       {},
       {"-"},
       std::nullopt,
       {"space.select.1", "space.select.2", "space.select.3", "-", "space.next", "space.previous", "-", "space.new",
        "space.edit", "[Move Tab to Space]"},
       true,
       {"space.moveActive=S0", "space.moveActive=S2"},
       {"tab.reopen=" + closed_id(7).to_string()},
       "Ctrl+T"},
      {"a private window's spaces: nothing to edit or move",
       {spaces(2, "S0", true), WindowMode::Private, 1, &closed},
       {},
       {"window.showRegular", "window.showPrivate", "-"},
       false,
       {"space.select.1", "space.select.2", "-", "space.next", "space.previous", "-", "space.new", "space.edit",
        "[Move Tab to Space]"},
       false,
       {"space.moveActive=S1"},
       {},
       "Ctrl+T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MenuHost host;
    const auto menu = build_application_menu(host, c.overrides, c.window);
    ASSERT_TRUE(menu.has_value()) << menu.error();
    const auto& window = titled(*menu, "Window").submenu;
    ASSERT_GE(window.size(), 4u);
    const Ids ids = ids_of(window);
    // Index 3 is the first entry after Minimize, a separator and Toggle Private Window. Just the
    // expected number of entries is cut out: a lone "-" proves that no check items were inserted,
    // while three items cover indexes 3 to 5, both check items and their closing separator.
    EXPECT_EQ(Ids(ids.begin() + 3, ids.begin() + 3 + static_cast<std::ptrdiff_t>(c.window_items.size())),
              c.window_items);
    // Without a private window the entries at 3 and 4 are a separator and Next Tab, so the check
    // marks are compared only when a case expects them.
    if (c.regular_checked) {
      EXPECT_EQ(window[3].checked, c.regular_checked);
      // The two modes exclude each other, so the private item must carry the opposite mark. It
      // must also be present: an item without any check state would not equal the optional built
      // here.
      EXPECT_EQ(window[4].checked, std::optional<bool>(!*c.regular_checked));
      EXPECT_EQ(window[3].label, "Regular Window");
      EXPECT_EQ(window[4].label, "Private Window");
    }
    const auto& spaces_menu = titled(*menu, "Spaces").submenu;
    EXPECT_EQ(ids_of(spaces_menu), c.spaces);
    EXPECT_EQ(with_id(spaces_menu, "space.new").enabled, c.editable);
    EXPECT_EQ(with_id(spaces_menu, "space.edit").enabled, c.editable);
    const NativeMenuItem& move = titled(spaces_menu, "Move Tab to Space");
    Ids moves;
    for (const auto& item : move.submenu) moves.push_back(item.id);
    EXPECT_EQ(moves, c.moves);
    // Two conditions enable the submenu. A single space is editable but leaves nowhere to move to,
    // and a private window lists S1 as a target yet stays greyed because it is not editable.
    EXPECT_EQ(move.enabled, c.editable && !c.moves.empty());
    const NativeMenuItem& closed_menu = titled(titled(*menu, "History").submenu, "Recently Closed");
    Ids reopen;
    for (const auto& item : closed_menu.submenu) reopen.push_back(item.id);
    EXPECT_EQ(reopen, c.reopen);
    if (!c.reopen.empty()) EXPECT_EQ(closed_menu.submenu[0].label, "Docs && Notes");
    EXPECT_EQ(with_id(titled(*menu, "File").submenu, "tab.new").accelerator, c.new_tab_key);
  }
}

TEST(ApplicationMenu, AnyFailedStepFailsTheWholeMenu) {
  // A first run without failures learns how many items the host is asked for. The builds below use
  // the same inputs, so this count also names their last item.
  MenuHost counting;
  ASSERT_TRUE(build_application_menu(counting, {}, ApplicationMenuWindow{}).has_value());
  // The lower bound keeps the first, middle and last positions distinct and shows that the items
  // really go through the host.
  ASSERT_GT(counting.made, 60);
  // The first, a middle and the last item the host is asked for.
  for (const int at : {1, counting.made / 2, counting.made}) {
    SCOPED_TRACE(at);
    MenuHost host;
    host.fail_at = at;
    const auto menu = build_application_menu(host, {}, ApplicationMenuWindow{});
    ASSERT_FALSE(menu.has_value());
    // The host's own message must arrive unchanged, whichever depth of the menu the refused item
    // belonged to.
    EXPECT_EQ(menu.error(), "menu item refused");
  }
}

TEST(ApplicationMenu, HiddenFeaturesLeaveTheirPlainEntriesOneLevelDeep) {
  MenuHost host;
  // Regular mode brings the two check items into the Window submenu. The two spaces put entries
  // ahead of the first separator in Spaces, so no separator opens or closes that submenu and it
  // can be compared whole below.
  const auto built = build_application_menu(host, {}, ApplicationMenuWindow{spaces(2, "S0"), WindowMode::Regular});
  ASSERT_TRUE(built.has_value());
  Keymap keymap;
  // With notes switched off, note.new, tool.notes and browser.notes are the entries expected to
  // disappear. The same keymap serves the single-list cases further down.
  ASSERT_TRUE(keymap.set_feature_switch("notes.enabled", "false"));
  const auto menu = filter_menu_by_features(*built, &keymap);
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(ids_of(titled(menu, "File").submenu),
            (Ids{"tab.new", "window.new", "window.newPrivate", "split.choose", "-", "page.save", "page.print", "-",
                 "tab.close"}));
  // A single separator stays between Downloads and Show All Tasks; the check items stay.
  EXPECT_EQ(ids_of(titled(menu, "Window").submenu),
            (Ids{"*minimize", "-", "window.togglePrivate", "window.showRegular", "window.showPrivate", "-",
                 "tab.next", "tab.previous", "tab.below", "tab.above", "-", "tool.tasks", "tool.time",
                 "tool.history", "tool.downloads", "-", "browser.tasks"}));
  EXPECT_EQ(titled(menu, "Spaces").submenu, titled(*built, "Spaces").submenu);
  // Without the keymap state nothing changes.
  EXPECT_EQ(filter_menu_by_features(*built, nullptr), *built);

  // One list: separators that open, double or close it go with the hidden items; a submenu is kept even when its
  // own entries all go, and a nested one is not looked into.
  const auto plain = [](std::string id) { return NativeMenuItem{std::move(id), "x", true, std::nullopt, false}; };
  const NativeMenuItem separator{{}, {}, true, std::nullopt, true};
  NativeMenuItem notes_only{{}, "Notes", true, std::nullopt, false, std::nullopt,
                            {plain("tool.notes"), separator, plain("browser.notes")}};
  // The same hidden id sits at two depths, beside Inner and inside it, so one filter call shows
  // where the filtering stops.
  NativeMenuItem nested{{}, "Outer", true, std::nullopt, false, std::nullopt,
                        {NativeMenuItem{{}, "Inner", true, std::nullopt, false, std::nullopt, {plain("note.new")}},
                         plain("note.new")}};
  NativeMenuItem checked = plain("tool.notes");
  // Having a value is what makes this a check item, so false is the stricter choice: an unchecked
  // item must be kept as well as a checked one.
  checked.checked = false;
  NativeMenuItem drawn = plain("browser.notes");
  // 32 × 32 × 4 gives 4096 bytes, a non-empty icon; otherwise the entry equals the plain one that
  // is filtered out.
  drawn.icon.assign(std::size_t{32} * 32 * 4, 0xff);
  NativeMenuItem predefined{{}, "Copy", true, std::nullopt, false};
  predefined.predefined = "copy";
  const struct {
    const char* what;
    std::vector<NativeMenuItem> items;
    Ids kept;
  } cases[] = {
      {"separator, hidden, item, separator, separator", {separator, plain("note.new"), plain("tab.new"), separator,
                                                         separator},
       {"tab.new"}},
      {"a submenu whose entries all go stays", {notes_only, plain("tab.new")}, {"[Notes]", "tab.new"}},
      {"a check item of a hidden feature stays", {checked, separator, plain("tool.notes")}, {"tool.notes"}},
      {"an icon item of a hidden feature and a predefined entry stay", {drawn, separator, predefined},
       {"browser.notes", "-", "*copy"}},
      {"nothing but hidden entries", {plain("tool.notes"), separator, plain("browser.notes")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the check item case two entries share the id tool.notes: the plain one goes and takes the
    // separator with it, so the single id left is the check item's. In the icon case both
    // neighbours stay, and so does the separator between them.
    EXPECT_EQ(ids_of(filter_menu_by_features(c.items, &keymap)), c.kept);
  }
  // ids_of prints "[Notes]" whether or not the submenu has entries, so its emptiness needs a check
  // of its own.
  EXPECT_TRUE(filter_menu_by_features({notes_only}, &keymap)[0].submenu.empty());
  const auto outer = filter_menu_by_features({nested}, &keymap);
  // Outer loses its own note.new and keeps Inner, one entry; Inner still has its note.new, because
  // the filter does not reach that deep.
  ASSERT_EQ(outer[0].submenu.size(), 1u);
  EXPECT_EQ(outer[0].submenu[0].submenu.size(), 1u);
}

// A catalogue that knows every English text of the menu: each comes back marked, so an untranslated one shows.
class CatalogueHost final : public NativeMenuHost {
 public:
  std::string localize_native_text(std::string_view text) override { return "<" + std::string(text) + ">"; }
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override { return item; }
  std::string help_menu_identifier() override { return "help-menu"; }
};

TEST(ApplicationMenu, EveryTextOfTheProgramIsTranslatedWhenMadeAndNoAcceleratorIs) {
  // A space and a closed tab carry the person's own names, which are never translated.
  RecentlyClosedCache closed;
  core::BoundedClosedTab tab;
  tab.title = "Docs";
  tab.url = "https://docs.test/";
  tab.session_id = closed_id(3);
  store_recently_closed(closed, menu_label_text, 1, {tab});
  CatalogueHost host;
  const auto menu = build_application_menu(
      host, {{"tab.new", "CmdOrCtrl+Shift+Y"}},
      ApplicationMenuWindow{spaces(2, "S0"), WindowMode::Private, 1, &closed});
  ASSERT_TRUE(menu.has_value()) << menu.error();
  // These labels are exempt from the mark by exact match, so a person's name that did get
  // translated, such as "<Docs>", would still pass.
  const std::vector<std::string> persons = {"Space 0", "Space 1", "Docs"};
  std::size_t seen = 0;
  std::size_t accelerators = 0;
  // A lambda cannot call itself by name, so it receives itself as its first argument. The return
  // type is written out because it could not be deduced while the body already calls it.
  const auto walk = [&](const auto& self, const std::vector<NativeMenuItem>& items) -> void {
    for (const NativeMenuItem& item : items) {
      if (item.separator) continue;
      ++seen;
      SCOPED_TRACE(item.id + " " + item.label);
      if (std::ranges::find(persons, item.label) == persons.end()) {
        // The length is tested first, which makes front and back valid to read, and it must exceed
        // 2 so that an empty text, marked as "<>", does not pass.
        EXPECT_TRUE(item.label.size() > 2 && item.label.front() == '<' && item.label.back() == '>');
      }
      if (item.accelerator) {
        ++accelerators;
        // An accelerator that had gone through the catalogue would contain the mark.
        EXPECT_EQ(item.accelerator->find('<'), std::string::npos);
      }
      self(self, item.submenu);
    }
  };
  walk(walk, *menu);
  // The lower bounds keep the walk from passing on a menu that is nearly empty or has lost its
  // accelerators.
  EXPECT_GT(seen, 80u);
  EXPECT_GT(accelerators, 40u);
  // Labels are marked now, so lookups by label need the brackets, while ids and predefined keys
  // stay as they were. The five entries are three commands and two separators.
  EXPECT_EQ(titled(*menu, "<Nomvel>").submenu.size(), 5u);
  EXPECT_EQ(titled(titled(*menu, "<Edit>").submenu, "<Select All>").predefined, "selectAll");
  EXPECT_EQ(titled(titled(*menu, "<Window>").submenu, "<Minimize>").predefined, "minimize");
  EXPECT_EQ(with_id(titled(*menu, "<File>").submenu, "tab.new").accelerator, "Ctrl+Shift+Y");
  EXPECT_EQ(with_id(titled(*menu, "<Nomvel>").submenu, "browser.quit").accelerator, "CmdOrCtrl+Q");
}

TEST(WindowModes, AProfilesProjectionTellsTheModeAndAMissingWindowHasNone) {
  // The count is optional because zero and absent differ: 0 is a private window that has no tabs
  // yet, nullopt is no private window at all.
  const auto view = [](std::optional<std::uint32_t> private_tabs, bool shown) {
    ipc::ProfilesView out;
    out.private_tabs = private_tabs;
    out.is_private = shown;
    return out;
  };
  WindowModeTable table;
  EXPECT_EQ(table.mode(1), WindowMode::NoPrivateWindow);
  const struct {
    const char* what;
    ipc::ProfilesView view;
    WindowMode mode;
  } cases[] = {
      {"no private tabs", view(std::nullopt, false), WindowMode::NoPrivateWindow},
      {"a private window with no tabs yet, regular shown", view(0, false), WindowMode::Regular},
      {"private shown", view(3, true), WindowMode::Private},
      {"no private window, the flag alone", view(std::nullopt, true), WindowMode::NoPrivateWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is kept across the cases, so each record must replace the last. The final case
    // shows this: window 2 goes from Private back to NoPrivateWindow although its flag is still
    // set.
    table.record(2, c.view);
    EXPECT_EQ(table.mode(2), c.mode);
    // Window 3 is never recorded, so a record for window 2 must not leak into it.
    EXPECT_EQ(table.mode(3), WindowMode::NoPrivateWindow);
  }
  // The loop ends with window 2 at NoPrivateWindow, which is also the answer for a retired window.
  // Recording a private view first makes the effect of retire visible.
  table.record(2, view(1, true));
  table.retire(2);
  EXPECT_EQ(table.mode(2), WindowMode::NoPrivateWindow);
}

}  // namespace application_menu_test
