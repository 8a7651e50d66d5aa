/*
 * Covers the keyboard command table, the keymap derived from it, and the window and profile
 * tables. Data flows one way through the keyboard part: effective_keymap turns the fixed rows plus
 * the user's overrides into entries for one platform, and resolve_keymap_binding judges a
 * requested key against those entries, not against the raw table. The window and profile tables
 * are plain values that start empty in each test and are changed through free functions, so the
 * tests read order, active window and records directly after each step.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/windows.hpp"

namespace windows_test {

using namespace nomvel::core;
using ids::ProfileId;
using ids::SpaceId;
constexpr auto kWin = AcceleratorPlatform::Windows;
constexpr auto kMac = AcceleratorPlatform::MacOs;

// Equal numbers give equal ids, so a test can name the same profile again by its number.
ProfileId profile_id(std::uint64_t n) { return ProfileId(Ulid{0, n}); }
SpaceId space_id(std::uint64_t n) { return SpaceId(Ulid{0, n}); }

// ---- keyboard command table ----

TEST(KeyboardCommandTable, RowsAreWellFormed) {
  const auto table = keyboard_command_table();
  std::set<std::string_view> ids;
  for (const KeyboardCommand& row : table) {
    SCOPED_TRACE(std::string(row.id));
    // insert() reports false in second when the id is already in the set, which would make lookup
    // by id ambiguous.
    EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id";
    EXPECT_LE(row.group, kMaxKeyboardCommandGroup);
    EXPECT_FALSE(row.label.empty());
    if (row.mac_accelerator) {
      // Each accelerator is parsed for its own platform, since a key text can be valid on one and
      // not on the other: "Cmd+T" is Invalid on Windows in the binding test below.
      EXPECT_TRUE(parse_keyboard_accelerator(*row.mac_accelerator, kMac));
    }
    if (row.windows_accelerator) {
      EXPECT_TRUE(parse_keyboard_accelerator(*row.windows_accelerator, kWin));
    }
    if (row.alternate_of) {
      const KeyboardCommand* primary = find_keyboard_command(*row.alternate_of);
      ASSERT_NE(primary, nullptr);
      // Alternates go one level deep, so following alternate_of once is enough to reach the main
      // command.
      EXPECT_FALSE(primary->alternate_of) << "an alternate of an alternate";
    }
  }
  // The set drops duplicates, so this counts distinct ids. Adding or removing a command means
  // changing this number.
  EXPECT_EQ(ids.size(), 91u);
}

TEST(KeyboardCommandTable, SampledRowsMatchTheirDefinition) {
  struct Case {
    // Position in the table is part of what is checked: a row inserted in the middle shifts every
    // later sample.
    std::size_t index;
    KeyboardCommand row;
  };
  // After id and label come the macOS key, the Windows key, the command this is an alternate of,
  // and the group. So note.new, with an empty fourth value, has no key on Windows, as the keymap
  // test below also expects.
  const Case cases[] = {
      {0, {"browser.settings", "Settings…", "CmdOrCtrl+,", "CmdOrCtrl+,", {}, 0}},
      {8, {"note.new", "New Note", "CmdOrCtrl+Alt+N", {}, {}, 1}},
      {16, {"page.copyLink", "Copy Link", "CmdOrCtrl+Shift+C", "Ctrl+Shift+L", {}, 2}},
      {24, {"nav.hardReload.alt2", "Hard Reload (Second Alternate)", {}, "Shift+F5", "nav.hardReload", 8}},
      {47, {"tab.next.alt", "Next Tab (Alternate)", "CmdOrCtrl+Shift+]", {}, "tab.next", 8}},
      {52, {"tool.ai", "Ask Nomvel", "CmdOrCtrl+E", "CmdOrCtrl+E", {}, 6}},
      {61, {"settings.clearData", "Clear Browsing Data…", "CmdOrCtrl+Shift+Backspace", "Ctrl+Shift+Delete", {}, 8}},
      {79, {"space.select.9", "Switch to Space 9", "Ctrl+9", "Ctrl+Shift+9", {}, 8}},
      {83, {"profile.previous", "Previous Profile", "Ctrl+Cmd+Shift+P", "Shift+F9", {}, 8}},
      {85, {"work.pane.openInBrowse", "Open Pane in Browse", "CmdOrCtrl+Shift+Return", "CmdOrCtrl+Shift+Return", {},
            10}},
      {90, {"theme.dark", "Appearance: Dark", {}, {}, {}, 9}},
  };
  const auto table = keyboard_command_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The highest index sampled is 90, so the table needs its 91 rows for this access to stay in
    // range.
    const KeyboardCommand& row = table[c.index];
    EXPECT_EQ(row.id, c.row.id);
    EXPECT_EQ(row.label, c.row.label);
    EXPECT_EQ(row.mac_accelerator, c.row.mac_accelerator);
    EXPECT_EQ(row.windows_accelerator, c.row.windows_accelerator);
    EXPECT_EQ(row.alternate_of, c.row.alternate_of);
    EXPECT_EQ(row.group, c.row.group);
  }
}

TEST(KeyboardCommandTable, LookupAndRebindability) {
  ASSERT_NE(find_keyboard_command("nav.reload.alt"), nullptr);
  EXPECT_EQ(find_keyboard_command("nav.reload.alt")->alternate_of, "nav.reload");
  // Lookup is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(find_keyboard_command("Nav.reload"), nullptr);
  EXPECT_EQ(find_keyboard_command("nav.reload "), nullptr);

  struct Case {
    std::string_view id;
    bool rebindable;
  };
  // The prefix does not decide this: work.dictate can be rebound while two work.pane commands
  // cannot.
  const Case cases[] = {
      {"work.pane.close", false}, {"work.pane.openInBrowse", false}, {"launcher.toggle", false},
      {"theme.dark", true},       {"work.dictate", true},            {"nav.reload.alt", true},
      {"browser.settings", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const KeyboardCommand* row = find_keyboard_command(c.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(is_rebindable_command(*row), c.rebindable);
  }
}

TEST(KeyboardCommandTable, ToolForCommand) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> tool;
  };
  // Single commands take priority over the prefix rules: work.dictate belongs to "ai", although
  // "work." otherwise gives "work". The dot is part of the prefix, so "focus." matches and "focus"
  // does not. The match is on the text alone and respects case.
  const Case cases[] = {
      {"tool.ai", "ai"},           {"mode.choose", "ai"},        {"work.dictate", "ai"},
      {"note.new", "notes"},       {"tool.notes", "notes"},      {"browser.notes", "notes"},
      {"tool.tasks", "tasks"},     {"browser.tasks", "tasks"},   {"tool.time", "time"},
      {"browser.time", "time"},    {"settings.focus", "time"},   {"mode.work", "work"},
      {"browser.work", "work"},    {"work.pane.close", "work"},  {"work.", "work"},
      {"focus.x", "time"},         {"focus.", "time"},           {"focus", std::nullopt},
      {"tab.new", std::nullopt},   {"Tool.ai", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(tool_for_command(c.id), c.tool);
  }
}

// ---- keymap ----

using BindResult = std::expected<std::optional<std::string>, KeymapRefusal>;
// Wraps a text as a successful result, so it can be compared directly with what the resolver
// returns.
BindResult bound(std::optional<std::string> text) { return text; }

// Returns null when the id is absent. The pointer refers into the vector passed in, so that vector
// must be a named object that outlives its use.
const KeymapEntry* entry_of(const std::vector<KeymapEntry>& keymap, std::string_view id) {
  for (const auto& e : keymap) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

TEST(Keymap, DefaultsAreCanonicalForThePlatform) {
  struct Case {
    AcceleratorPlatform platform;
    std::string_view id;
    // An empty optional means the entry is there but has no key on that platform.
    std::optional<std::string> accelerator;
  };
  // Default keys are rewritten to one spelling per platform. CmdOrCtrl becomes Ctrl on Windows and
  // Cmd on macOS, and Return becomes Enter, so "CmdOrCtrl+Shift+Return" in the table reads
  // "Ctrl+Shift+Enter" here.
  const Case cases[] = {
      {kWin, "browser.settings", "Ctrl+,"}, {kWin, "tab.new", "Ctrl+T"},
      {kWin, "zoom.in", "Ctrl+="},          {kWin, "nav.reload.alt", "F5"},
      {kWin, "note.new", std::nullopt},     {kWin, "nav.back.alt", "Alt+Left"},
      {kWin, "page.devtools", "Ctrl+Shift+I"}, {kWin, "work.pane.openInBrowse", "Ctrl+Shift+Enter"},
      {kMac, "tab.new", "Cmd+T"},           {kMac, "page.devtools", "Cmd+Option+I"},
      {kMac, "profile.next", "Cmd+Ctrl+P"}, {kMac, "nav.reload.alt", std::nullopt},
  };
  const auto win = effective_keymap(kWin, {}, false);
  const auto mac = effective_keymap(kMac, {}, false);
  ASSERT_EQ(win.size(), kKeyboardCommandCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const KeymapEntry* e = entry_of(c.platform == kWin ? win : mac, c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->accelerator, c.accelerator);
    EXPECT_FALSE(e->customized);
  }
  // Table order, labels and groups carried over.
  const auto table = keyboard_command_table();
  // The size was asserted above, so both sequences can be walked with one index.
  for (std::size_t i = 0; i < win.size(); ++i) {
    EXPECT_EQ(win[i].id, table[i].id);
    EXPECT_EQ(win[i].label, table[i].label);
    EXPECT_EQ(win[i].group, table[i].group);
  }
}

TEST(Keymap, OverridesApplyOnlyWhenBindable) {
  const KeymapOverrides overrides{
      {"tab.new", "ctrl+shift+x"},              // customised
      {"nav.reload", "Alt+R"},                  // unbindable: default stays
      {"zoom.in", "Ctrl+C"},                    // reserved: default stays
      {"zoom.out", "not a key"},                // does not parse: default stays
      {"tab.close", std::nullopt},              // binding removed
      {"find.show", ""},                        // binding removed
      {"launcher.toggle", "Ctrl+Shift+L"},      // not rebindable
      {"work.pane.close", std::nullopt},        // not rebindable
      {"no.such.command", "Ctrl+Shift+Q"},
  };
  struct Case {
    std::string_view id;
    std::optional<std::string> accelerator;
    // True for a new key and for a removed one. An override that is ignored leaves it false, so
    // the flag tells what took effect, not what was stored.
    bool customized;
  };
  // An accepted override is also put in canonical form: "ctrl+shift+x" comes out as
  // "Ctrl+Shift+X".
  const Case cases[] = {
      {"tab.new", "Ctrl+Shift+X", true},   {"nav.reload", "Ctrl+R", false},
      {"zoom.in", "Ctrl+=", false},        {"zoom.out", "Ctrl+-", false},
      {"tab.close", std::nullopt, true},   {"find.show", std::nullopt, true},
      {"launcher.toggle", "Ctrl+Shift+Space", false}, {"work.pane.close", "Escape", false},
  };
  const auto keymap = effective_keymap(kWin, overrides, false);
  // The count stays the same because a removed binding keeps its entry and the unknown id adds
  // none.
  EXPECT_EQ(keymap.size(), kKeyboardCommandCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const KeymapEntry* e = entry_of(keymap, c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->accelerator, c.accelerator);
    EXPECT_EQ(e->customized, c.customized);
  }
}

TEST(Keymap, SkipFlagDropsPasswordAutofill) {
  const auto with = effective_keymap(kWin, {}, false);
  const auto without = effective_keymap(kWin, {}, true);
  EXPECT_NE(entry_of(with, "page.autofillPassword"), nullptr);
  EXPECT_EQ(entry_of(without, "page.autofillPassword"), nullptr);
  // The flag drops the whole entry instead of leaving it without a key, so exactly one entry is
  // missing.
  EXPECT_EQ(without.size(), with.size() - 1);
}

TEST(Keymap, ResolveBinding) {
  using R = KeymapRefusal;
  struct Case {
    std::string_view id;
    std::optional<std::string_view> text;
    // Success holds the canonical text, or an empty optional when the binding is being removed. A
    // refusal is the unexpected side, and a conflict names the command that already has the key.
    BindResult want;
  };
  // The command is judged as well as the key: work.pane.close is refused for a key that nav.reload
  // may take, and launcher.toggle may not even be cleared. On Windows "Alt+T" parses but is
  // Unbindable, while "Cmd+T" is Invalid.
  const Case cases[] = {
      {"nav.reload", "Ctrl+T", std::unexpected(R::conflict("tab.new"))},
      {"tab.new", "F5", std::unexpected(R::conflict("nav.reload.alt"))},
      {"nav.reload", "ctrl+shift+x", std::optional<std::string>("Ctrl+Shift+X")},
      {"nav.reload", "Ctrl+R", std::optional<std::string>("Ctrl+R")},  // its own binding is no conflict
      {"nav.reload", "Ctrl+C", std::unexpected(R::refused(AcceleratorCheck::Reserved))},
      {"nav.reload", "Alt+T", std::unexpected(R::refused(AcceleratorCheck::Unbindable))},
      {"nav.reload", "Cmd+T", std::unexpected(R::refused(AcceleratorCheck::Invalid))},
      {"nav.reload", std::nullopt, std::optional<std::string>()},
      {"nav.reload", "", std::optional<std::string>()},
      {"nav.Reload", "Ctrl+Shift+X", std::unexpected(R::unknown_command())},
      {"work.pane.close", "Ctrl+Shift+X", std::unexpected(R::not_rebindable())},
      {"launcher.toggle", std::nullopt, std::unexpected(R::not_rebindable())},
  };
  const auto keymap = effective_keymap(kWin, {}, false);
  for (const auto& c : cases) {
    // A missing text is shown as "(none)" so that its trace differs from that of the empty string.
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.text.value_or("(none)")));
    EXPECT_EQ(resolve_keymap_binding(keymap, c.id, c.text), c.want);
  }
}

TEST(Keymap, ConflictsFollowTheEffectiveKeymap) {
  const auto keymap = effective_keymap(kWin, {{"tab.new", "Ctrl+Shift+X"}}, false);
  // Moving tab.new to another key frees its default Ctrl+T, and the new key becomes the one that
  // conflicts.
  EXPECT_EQ(resolve_keymap_binding(keymap, "nav.reload", "Ctrl+T"), bound("Ctrl+T"));
  EXPECT_EQ(resolve_keymap_binding(keymap, "nav.reload", "Ctrl+Shift+X"),
            BindResult(std::unexpected(KeymapRefusal::conflict("tab.new"))));
}

TEST(Keymap, RefusalNotes) {
  EXPECT_EQ(accelerator_check_note(AcceleratorCheck::Unbindable), "Needs Command or Control, or would type text.");
  EXPECT_EQ(accelerator_check_note(AcceleratorCheck::Reserved), "Owned by the system or by text editing.");
  // Invalid and Allowed both give no note, so a missing note does not mean that the key was
  // accepted.
  EXPECT_EQ(accelerator_check_note(AcceleratorCheck::Invalid), std::nullopt);
  EXPECT_EQ(accelerator_check_note(AcceleratorCheck::Allowed), std::nullopt);
}

// ---- windows ----

class WindowsTableTest : public ::testing::Test {
 protected:
  // Opens a normal window with fixed values. A failed insert is recorded with EXPECT, because
  // ASSERT cannot be used in a function that returns a value; the caller then gets a default id
  // and carries on.
  WindowId open() {
    const auto id = windows_insert(table, WindowKind::normal(), profile_id(1), space_id(1), 1200, 800);
    EXPECT_TRUE(id);
    return id.value_or(WindowId{});
  }
  WindowsTable table;
};

TEST_F(WindowsTableTest, NewWindowGetsCreationValuesAndBecomesActive) {
  // Window 7 is not in this table, and the insert accepts the compact kind all the same.
  const auto id = windows_insert(table, WindowKind::compact(WindowId{7}), profile_id(2), space_id(3), 480, 322);
  // Ids start at 1 in an empty table.
  ASSERT_EQ(id, WindowId{1});
  const WindowRecord* w = active_window(table);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->id, WindowId{1});
  EXPECT_EQ(w->profile, profile_id(2));
  EXPECT_EQ(w->space, space_id(3));
  EXPECT_EQ(w->width, 480);
  EXPECT_EQ(w->height, 322);
  EXPECT_EQ(w->kind, WindowKind::compact(WindowId{7}));
  // The layout starts from fixed values that do not depend on the 480 by 322 size passed in.
  EXPECT_EQ(w->layout, (WindowLayoutInsets{240.0, 8.0, 8.0, 0.0, false, false}));
  EXPECT_FALSE(w->active_item);
  EXPECT_FALSE(w->split);
  EXPECT_FALSE(w->card_pinned);
  EXPECT_FALSE(w->card_shown);
  EXPECT_EQ(open(), WindowId{2});
  EXPECT_EQ(table.active, WindowId{2});
}

TEST_F(WindowsTableTest, RemovingTheActiveWindowActivatesTheFirstRemaining) {
  // The declarations run from left to right, so a, b and c get ids 1, 2 and 3, and the last one
  // opened is active.
  const WindowId a = open(), b = open(), c = open();
  EXPECT_EQ(table.active, c);

  ASSERT_TRUE(windows_remove(table, c));
  // Activity passes to the first window in order, a, not to the neighbour b.
  EXPECT_EQ(table.active, a);
  EXPECT_EQ(table.order, (std::vector<WindowId>{a, b}));

  ASSERT_TRUE(windows_remove(table, b));  // not active: active stays
  EXPECT_EQ(table.active, a);

  // Removing the same id again yields nothing and changes nothing.
  EXPECT_FALSE(windows_remove(table, b));
  EXPECT_EQ(windows_get(table, b), nullptr);

  // Removal hands back the removed record, so its id can still be read once the table is empty.
  const auto last = windows_remove(table, a);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, a);
  EXPECT_FALSE(table.active);
  EXPECT_EQ(active_window(table), nullptr);
  EXPECT_TRUE(table.order.empty());
  EXPECT_EQ(open(), WindowId{4});  // ids are never reused
}

TEST_F(WindowsTableTest, IdsDoNotWrap) {
  // This leaves room for exactly one more id, the largest 64-bit value.
  table.last_window_id = std::numeric_limits<std::uint64_t>::max() - 1;
  const WindowId last = open();
  EXPECT_EQ(static_cast<std::uint64_t>(last), std::numeric_limits<std::uint64_t>::max());
  // With the ids used up, the insert fails instead of wrapping round to a low number.
  EXPECT_FALSE(windows_insert(table, WindowKind::normal(), profile_id(9), space_id(9), 1, 1));
  EXPECT_EQ(table.windows.size(), 1u);
  // The refused insert asked for profile 9, so profile 1 here shows that the existing record was
  // not overwritten.
  EXPECT_EQ(windows_get(table, last)->profile, profile_id(1));
  EXPECT_EQ(table.active, last);
}

// ---- profiles ----

TEST(ProfilesTable, HoldsAtMost64DistinctProfiles) {
  ProfilesTable table;
  for (std::uint64_t n = 1; n <= 64; ++n) {
    ASSERT_TRUE(profiles_insert(table, {profile_id(n), "P", ProfileKind::Named}));
  }
  // The 65th profile is refused while the table is full and leaves no trace behind.
  EXPECT_FALSE(profiles_insert(table, {profile_id(65), "P", ProfileKind::Named}));
  EXPECT_EQ(profiles_get(table, profile_id(65)), nullptr);

  // Removing one profile makes room, so the next refusal can only come from the duplicate id.
  ASSERT_TRUE(profiles_remove(table, profile_id(10)));
  EXPECT_FALSE(profiles_insert(table, {profile_id(1), "again", ProfileKind::Named}));
  // The refused duplicate must not overwrite the name already held.
  EXPECT_EQ(profiles_get(table, profile_id(1))->name, "P");
  EXPECT_TRUE(profiles_insert(table, {profile_id(65), "P", ProfileKind::Named}));
  EXPECT_EQ(table.order.size(), 64u);
  // A late arrival goes to the end of the order; it does not take the place that profile 10 left.
  EXPECT_EQ(table.order.back(), profile_id(65));
  EXPECT_FALSE(profiles_remove(table, profile_id(10)));
}

TEST(ProfilesTable, Rename) {
  ProfilesTable table;
  profiles_insert(table, {profile_id(1), "Home", ProfileKind::Default});
  profiles_insert(table, {profile_id(2), "Private", ProfileKind::Incognito});
  struct Case {
    std::uint64_t profile;
    std::string_view text;
    bool changed;
    std::string name_after;
  };
  // The rows share one table and run in order, so each starts from the name the row before left.
  // Text is trimmed, and U+2028 counts as white space. A text of only a control character and a
  // direction mark counts as empty and is refused, as are the Incognito profile 2 and the absent
  // profile 3.
  const Case cases[] = {
      {1, "  Work \u2028", true, "Work"},
      {1, "Work", true, "Work"},  // same text still counts
      {1, "   ", false, "Work"},
      {1, "\x01\u200E", false, "Work"},
      {1, "", false, "Work"},
      {2, "Renamed", false, "Private"},
      {3, "Ghost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(profiles_rename(table, profile_id(c.profile), c.text), c.changed);
    const ProfileRecord* p = profiles_get(table, profile_id(c.profile));
    // A missing profile reads as an empty name, which is what the "Ghost" row expects.
    EXPECT_EQ(p ? p->name : "", c.name_after);
  }
}

TEST(ProfilesTable, PrimaryProfile) {
  struct Case {
    const char* name;
    std::vector<ProfileKind> kinds;
    // The number is the profile's position counted from 1, matching the ids given out in the loop
    // below.
    std::optional<std::uint64_t> want;
  };
  // The first Default wins even when a Named profile comes before it. Without a Default the first
  // profile is taken, whatever its kind.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"first default", {ProfileKind::Named, ProfileKind::Default, ProfileKind::Default}, 2},
      {"no default", {ProfileKind::Incognito, ProfileKind::Named}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesTable table;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) profiles_insert(table, {profile_id(i + 1), "P", c.kinds[i]});
    const ProfileRecord* p = primary_profile(table);
    // Both sides become optionals, so the empty table compares as "no profile" without a null
    // pointer being read.
    EXPECT_EQ(p ? std::optional(p->id) : std::nullopt,
              c.want ? std::optional(profile_id(*c.want)) : std::nullopt);
  }
}

}  // namespace
