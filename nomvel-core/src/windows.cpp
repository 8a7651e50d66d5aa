/*
 * Keeps the tables of windows and profiles and works out which keys trigger which commands. Each
 * table pairs a map of records with a list of ids that gives their order; the insert and remove
 * functions change both together, and the window table also tracks the active window. For keys,
 * the fixed command rows are merged with the user's overrides into a keymap, and a proposed key is
 * then checked against that keymap. Both steps bring accelerators to one canonical text, so
 * conflicts can be found by comparing strings. The state lives in tables the caller passes in;
 * this code holds nothing but constants.
 */
#include "nomvel/core/windows.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "nomvel/core/spaces.hpp"

namespace nomvel::core {

namespace {

// Columns: id, label, macOS key, Windows key, the id of the command that an alternate row stands
// in for, and group. Empty braces in a key column mean no default key. Ids must be unique, because
// lookups stop at the first match, and the row order is the order of the keymap entries. The
// numbers at the line ends are row indexes and need updating when a row is inserted.
constexpr std::array<KeyboardCommand, kKeyboardCommandCount> kCommands{{
    {"browser.settings", "Settings…", "CmdOrCtrl+,", "CmdOrCtrl+,", {}, 0},  // 0
    {"tab.new", "New Tab", "CmdOrCtrl+T", "CmdOrCtrl+T", {}, 1},  // 1
    {"window.new", "New Window", "CmdOrCtrl+N", "CmdOrCtrl+N", {}, 1},  // 2
    {"window.newPrivate", "New Private Window", "CmdOrCtrl+Shift+N", "CmdOrCtrl+Shift+N", {}, 1},  // 3
    {"window.closePrivate", "Close Private Window", {}, {}, {}, 1},  // 4
    {"window.togglePrivate", "Toggle Private Window", "CmdOrCtrl+Shift+P", "CmdOrCtrl+Shift+P", {}, 6},  // 5
    {"window.showRegular", "Regular Window", {}, {}, {}, 6},  // 6
    {"window.showPrivate", "Private Window", {}, {}, {}, 6},  // 7
    {"note.new", "New Note", "CmdOrCtrl+Alt+N", {}, {}, 1},  // 8
    {"split.choose", "Split View…", {}, {}, {}, 1},  // 9
    {"page.save", "Save Page As…", "CmdOrCtrl+S", "CmdOrCtrl+S", {}, 1},  // 10
    {"page.print", "Print…", "CmdOrCtrl+P", "CmdOrCtrl+P", {}, 1},  // 11
    {"tab.close", "Close Tab", "CmdOrCtrl+W", "CmdOrCtrl+W", {}, 1},  // 12
    {"find.show", "Find…", "CmdOrCtrl+F", "CmdOrCtrl+F", {}, 2},  // 13
    {"find.next", "Find Next", "CmdOrCtrl+G", "CmdOrCtrl+G", {}, 2},  // 14
    {"find.previous", "Find Previous", "CmdOrCtrl+Shift+G", "CmdOrCtrl+Shift+G", {}, 2},  // 15
    {"page.copyLink", "Copy Link", "CmdOrCtrl+Shift+C", "Ctrl+Shift+L", {}, 2},  // 16
    {"page.autofillPassword", "AutoFill Password…", {}, {}, {}, 2},  // 17
    {"sidebar.toggleCompact", "Toggle Sidebar", "CmdOrCtrl+Shift+S", "CmdOrCtrl+Shift+S", {}, 3},  // 18
    {"view.pageOnly", "Page Only", "CmdOrCtrl+Shift+F", "Ctrl+Shift+M", {}, 3},  // 19
    {"nav.reload", "Reload Page", "CmdOrCtrl+R", "CmdOrCtrl+R", {}, 3},  // 20
    {"nav.reload.alt", "Reload Page (Alternate)", {}, "F5", "nav.reload", 8},  // 21
    {"nav.hardReload", "Hard Reload", "CmdOrCtrl+Shift+R", "CmdOrCtrl+Shift+R", {}, 3},  // 22
    {"nav.hardReload.alt", "Hard Reload (Alternate)", {}, "Ctrl+F5", "nav.hardReload", 8},  // 23
    {"nav.hardReload.alt2", "Hard Reload (Second Alternate)", {}, "Shift+F5", "nav.hardReload", 8},  // 24
    {"nav.stop", "Stop Loading", "CmdOrCtrl+.", "CmdOrCtrl+.", {}, 3},  // 25
    {"page.viewSource", "View Page Source", "CmdOrCtrl+U", "CmdOrCtrl+U", {}, 3},  // 26
    {"page.devtools", "Developer Tools", "CmdOrCtrl+Alt+I", "Ctrl+Shift+I", {}, 3},  // 27
    {"page.devtools.alt", "Developer Tools (Alternate)", {}, "F12", "page.devtools", 8},  // 28
    {"window.fullscreen", "Full Screen", {}, "F11", {}, 8},  // 29
    {"url.focus", "Open Location", "CmdOrCtrl+L", "CmdOrCtrl+L", {}, 3},  // 30
    {"zoom.in", "Zoom In", "CmdOrCtrl+=", "CmdOrCtrl+=", {}, 3},  // 31
    {"zoom.out", "Zoom Out", "CmdOrCtrl+-", "CmdOrCtrl+-", {}, 3},  // 32
    {"zoom.reset", "Actual Size", "CmdOrCtrl+0", "CmdOrCtrl+0", {}, 3},  // 33
    {"nav.back", "Back", "CmdOrCtrl+[", "CmdOrCtrl+[", {}, 4},  // 34
    {"nav.forward", "Forward", "CmdOrCtrl+]", "CmdOrCtrl+]", {}, 4},  // 35
    {"nav.home", "Home Page", "CmdOrCtrl+Shift+H", "Alt+Home", {}, 4},  // 36
    {"nav.back.alt", "Back (Alternate)", {}, "Alt+Left", "nav.back", 8},  // 37
    {"nav.forward.alt", "Forward (Alternate)", {}, "Alt+Right", "nav.forward", 8},  // 38
    {"tab.reopen", "Reopen Closed Tab", "CmdOrCtrl+Shift+T", "CmdOrCtrl+Shift+T", {}, 4},  // 39
    {"browser.history", "Show All History", "CmdOrCtrl+Shift+Y", "Ctrl+Shift+H", {}, 4},  // 40
    {"bookmark.add", "Bookmark This Page", "CmdOrCtrl+D", "CmdOrCtrl+D", {}, 5},  // 41
    {"tool.bookmarks", "Show Bookmarks", "CmdOrCtrl+Shift+B", "Ctrl+Shift+O", {}, 5},  // 42
    {"tab.next", "Next Tab", "Ctrl+PageDown", "Ctrl+PageDown", {}, 6},  // 43
    {"tab.previous", "Previous Tab", "Ctrl+PageUp", "Ctrl+PageUp", {}, 6},  // 44
    {"tab.recent.next", "Next Recent Tab", "Ctrl+Tab", "Ctrl+Tab", {}, 8},  // 45
    {"tab.recent.previous", "Previous Recent Tab", "Ctrl+Shift+Tab", "Ctrl+Shift+Tab", {}, 8},  // 46
    {"tab.next.alt", "Next Tab (Alternate)", "CmdOrCtrl+Shift+]", {}, "tab.next", 8},  // 47
    {"tab.previous.alt", "Previous Tab (Alternate)", "CmdOrCtrl+Shift+[", {}, "tab.previous", 8},  // 48
    {"tab.above", "Select Tab Above", "CmdOrCtrl+Alt+Up", "CmdOrCtrl+Alt+Up", {}, 6},  // 49
    {"tab.below", "Select Tab Below", "CmdOrCtrl+Alt+Down", "CmdOrCtrl+Alt+Down", {}, 6},  // 50
    {"tool.notes", "Notes", "CmdOrCtrl+Shift+E", "Ctrl+Shift+E", {}, 6},  // 51
    {"tool.ai", "Ask Nomvel", "CmdOrCtrl+E", "CmdOrCtrl+E", {}, 6},  // 52
    {"tool.tasks", "Tasks", "CmdOrCtrl+Shift+K", "Ctrl+Shift+K", {}, 6},  // 53
    {"tool.time", "Time", "CmdOrCtrl+Shift+U", "Ctrl+Shift+F", {}, 6},  // 54
    {"tool.history", "History", "CmdOrCtrl+Y", "Ctrl+H", {}, 6},  // 55
    {"tool.downloads", "Downloads", "CmdOrCtrl+Shift+J", "Ctrl+J", {}, 6},  // 56
    {"browser.tasks", "Show All Tasks", {}, {}, {}, 6},  // 57
    {"browser.notes", "Show All Notes", {}, {}, {}, 6},  // 58
    {"browser.time", "Show Time", {}, {}, {}, 6},  // 59
    {"settings.shortcuts", "Keyboard Shortcuts", {}, {}, {}, 7},  // 60
    {"settings.clearData", "Clear Browsing Data…", "CmdOrCtrl+Shift+Backspace", "Ctrl+Shift+Delete", {}, 8},  // 61
    {"tab.select.1", "Select Tab 1", "CmdOrCtrl+1", "CmdOrCtrl+1", {}, 8},  // 62
    {"tab.select.2", "Select Tab 2", "CmdOrCtrl+2", "CmdOrCtrl+2", {}, 8},  // 63
    {"tab.select.3", "Select Tab 3", "CmdOrCtrl+3", "CmdOrCtrl+3", {}, 8},  // 64
    {"tab.select.4", "Select Tab 4", "CmdOrCtrl+4", "CmdOrCtrl+4", {}, 8},  // 65
    {"tab.select.5", "Select Tab 5", "CmdOrCtrl+5", "CmdOrCtrl+5", {}, 8},  // 66
    {"tab.select.6", "Select Tab 6", "CmdOrCtrl+6", "CmdOrCtrl+6", {}, 8},  // 67
    {"tab.select.7", "Select Tab 7", "CmdOrCtrl+7", "CmdOrCtrl+7", {}, 8},  // 68
    {"tab.select.8", "Select Tab 8", "CmdOrCtrl+8", "CmdOrCtrl+8", {}, 8},  // 69
    {"tab.select.last", "Select Last Tab", "CmdOrCtrl+9", "CmdOrCtrl+9", {}, 8},  // 70
    {"space.select.1", "Switch to Space 1", "Ctrl+1", "Ctrl+Shift+1", {}, 8},  // 71
    {"space.select.2", "Switch to Space 2", "Ctrl+2", "Ctrl+Shift+2", {}, 8},  // 72
    {"space.select.3", "Switch to Space 3", "Ctrl+3", "Ctrl+Shift+3", {}, 8},  // 73
    {"space.select.4", "Switch to Space 4", "Ctrl+4", "Ctrl+Shift+4", {}, 8},  // 74
    {"space.select.5", "Switch to Space 5", "Ctrl+5", "Ctrl+Shift+5", {}, 8},  // 75
    {"space.select.6", "Switch to Space 6", "Ctrl+6", "Ctrl+Shift+6", {}, 8},  // 76
    {"space.select.7", "Switch to Space 7", "Ctrl+7", "Ctrl+Shift+7", {}, 8},  // 77
    {"space.select.8", "Switch to Space 8", "Ctrl+8", "Ctrl+Shift+8", {}, 8},  // 78
    {"space.select.9", "Switch to Space 9", "Ctrl+9", "Ctrl+Shift+9", {}, 8},  // 79
    {"space.next", "Next Space", "CmdOrCtrl+Alt+Right", "CmdOrCtrl+Alt+Right", {}, 8},  // 80
    {"space.previous", "Previous Space", "CmdOrCtrl+Alt+Left", "CmdOrCtrl+Alt+Left", {}, 8},  // 81
    {"profile.next", "Next Profile", "Ctrl+Cmd+P", "F9", {}, 8},  // 82
    {"profile.previous", "Previous Profile", "Ctrl+Cmd+Shift+P", "Shift+F9", {}, 8},  // 83
    {"work.pane.close", "Close Pane", "Escape", "Escape", {}, 10},  // 84
    {"work.pane.openInBrowse", "Open Pane in Browse", "CmdOrCtrl+Shift+Return", "CmdOrCtrl+Shift+Return", {},
     10},  // 85
    {"work.dictate", "Dictate", "CmdOrCtrl+Shift+D", "CmdOrCtrl+Shift+D", {}, 8},  // 86
    {"launcher.toggle", "Toggle Launcher", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", {}, 9},  // 87
    {"theme.system", "Appearance: System", {}, {}, {}, 9},  // 88
    {"theme.light", "Appearance: Light", {}, {}, {}, 9},  // 89
    {"theme.dark", "Appearance: Dark", {}, {}, {}, 9},  // 90
}};

// Named once because effective_keymap drops this row when its caller asks for that.
constexpr std::string_view kAutofillPassword = "page.autofillPassword";
// The two Work pane commands live in this group and keep their keys.
constexpr std::uint8_t kWorkPaneGroup = 10;

// The exact ids that open a side tool; other "work." and "focus." ids are matched by prefix.
constexpr std::pair<std::string_view, std::string_view> kToolCommands[] = {
    {"tool.ai", "ai"},        {"mode.choose", "ai"},       {"work.dictate", "ai"},
    {"note.new", "notes"},    {"tool.notes", "notes"},     {"browser.notes", "notes"},
    {"tool.tasks", "tasks"},  {"browser.tasks", "tasks"},  {"tool.time", "time"},
    {"browser.time", "time"}, {"settings.focus", "time"},  {"mode.work", "work"},
    {"browser.work", "work"},
};

// Used for the defaults in the table. A missing or unparsable key becomes no key at all. Unlike
// bindable, it does not classify the key, so a built-in row may keep one that a user would not be
// allowed to choose.
std::optional<std::string> canonical(std::optional<std::string_view> text, AcceleratorPlatform platform) {
  if (!text) return std::nullopt;
  const auto parsed = parse_keyboard_accelerator(*text, platform);
  if (!parsed) return std::nullopt;
  return format_keyboard_accelerator(*parsed, platform);
}

// The canonical text of a bindable accelerator, or the check that refuses it.
std::expected<std::string, AcceleratorCheck> bindable(std::string_view text, AcceleratorPlatform platform) {
  // Parsing comes first because classification needs the parsed form. Text that does not parse is
  // reported as Invalid; any other refusal is passed on as classify_accelerator gave it.
  const auto parsed = parse_keyboard_accelerator(text, platform);
  if (!parsed) return std::unexpected(AcceleratorCheck::Invalid);
  if (const auto check = classify_accelerator(*parsed, platform); check != AcceleratorCheck::Allowed) {
    return std::unexpected(check);
  }
  // Formatted from the parsed form instead of returning the input, so two spellings that parse
  // alike end as the same text. The conflict search in resolve_keymap_binding depends on this.
  return format_keyboard_accelerator(*parsed, platform);
}

// Takes a record out of an ordered table (a map of records and the list of their ids).
template <class Id, class Record>
std::optional<Record> take_record(std::map<Id, Record>& records, std::vector<Id>& order, Id id) {
  // An unknown id returns early and leaves both the map and the order untouched.
  const auto it = records.find(id);
  if (it == records.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element and makes the iterator unusable.
  Record record = std::move(it->second);
  records.erase(it);
  std::erase(order, id);
  return record;
}

// One body serves const and mutable tables: the pointer is const when the table is. It points into
// a std::map, so it survives the insertion or removal of other windows and dangles once its own
// record is erased.
template <class Table>
auto* find_window(Table& table, WindowId id) {
  const auto it = table.windows.find(id);
  return it == table.windows.end() ? nullptr : &it->second;
}

// Null covers two cases: no active id is set, or the id has no record in the table.
template <class Table>
auto* find_active(Table& table) {
  return table.active ? find_window(table, *table.active) : nullptr;
}

}  // namespace

// The new window goes to the end of the order and becomes the active one. When the ids have run
// out, nothing is returned and the table stays unchanged.
std::optional<WindowId> windows_insert(WindowsTable& table, WindowKind kind, ids::ProfileId profile,
                                       ids::SpaceId space, double width, double height) {
  // Ids never wrap: handing out an id twice would replace a live window.
  if (table.last_window_id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  // last_window_id holds the last id handed out, so it is raised first: a counter at 7 gives
  // window 8 and then stays at 8. Removing a window does not lower it, so ids are not reused.
  const WindowId id{++table.last_window_id};

  WindowRecord record;
  record.profile = profile;
  record.space = space;
  record.width = width;
  record.height = height;
  record.kind = kind;
  record.id = id;
  // Relies on the counter being no lower than any id already in the table. Otherwise this would
  // overwrite a live record, and the next line would list its id twice.
  table.windows.insert_or_assign(id, std::move(record));
  table.order.push_back(id);
  table.active = id;
  return id;
}

// Hands the record back to the caller, or nothing for an unknown id. Removing a window that is not
// active leaves the active one alone.
std::optional<WindowRecord> windows_remove(WindowsTable& table, WindowId id) {
  auto record = take_record(table.windows, table.order, id);
  if (record && table.active == id) {
    // The removed id has already left the order, so the front is another window. With order 3, 5,
    // 8 and 8 active, removing 8 makes 3 active, not the neighbour 5. Removing the last window
    // clears the active id.
    table.active = table.order.empty() ? std::nullopt : std::optional(table.order.front());
  }
  return record;
}

// This and the next three functions return pointers the table owns, or null. Do not keep one past
// the removal of its window.
const WindowRecord* windows_get(const WindowsTable& table, WindowId id) { return find_window(table, id); }
WindowRecord* windows_get(WindowsTable& table, WindowId id) { return find_window(table, id); }
const WindowRecord* active_window(const WindowsTable& table) { return find_active(table); }
WindowRecord* active_window(WindowsTable& table) { return find_active(table); }

// Refuses a full table or an id already present, before anything is changed. Checking for the
// duplicate first matters: emplace would keep the old record, but the order would already list the
// id a second time.
bool profiles_insert(ProfilesTable& table, ProfileRecord profile) {
  if (table.profiles.size() >= kMaxProfiles || table.profiles.contains(profile.id)) return false;
  table.order.push_back(profile.id);
  // Copied so that the map key does not depend on a record that is moved from in the same call.
  const auto id = profile.id;
  table.profiles.emplace(id, std::move(profile));
  return true;
}

// Changes the profile table alone; window records that carry this id keep it.
std::optional<ProfileRecord> profiles_remove(ProfilesTable& table, ids::ProfileId id) {
  return take_record(table.profiles, table.order, id);
}

const ProfileRecord* profiles_get(const ProfilesTable& table, ids::ProfileId id) {
  const auto it = table.profiles.find(id);
  return it == table.profiles.end() ? nullptr : &it->second;
}

// Stores the normalized name, not the text as given. One false stands for three refusals: a name
// that does not normalize, an unknown id and an incognito profile. Names are not compared with
// those of other profiles.
bool profiles_rename(ProfilesTable& table, ids::ProfileId id, std::string_view name) {
  auto normalized = normalize_display_name(name);
  const auto it = table.profiles.find(id);
  if (!normalized || it == table.profiles.end() || it->second.kind == ProfileKind::Incognito) return false;
  it->second.name = std::move(*normalized);
  return true;
}

// The first Default profile in order wins, wherever it stands; failing that, the first profile of
// any kind, incognito included. With order 4, 2, 9 and just 9 of kind Default, the result is 9;
// with no Default it is 4. An empty table gives null.
const ProfileRecord* primary_profile(const ProfilesTable& table) {
  const ProfileRecord* first = nullptr;
  for (const auto id : table.order) {
    const ProfileRecord* p = profiles_get(table, id);
    // Steps over an id in the order that has no record, so it cannot end the search or become the
    // fallback.
    if (p == nullptr) continue;
    if (p->kind == ProfileKind::Default) return p;
    if (first == nullptr) first = p;
  }
  return first;
}

KeyboardCommandTable keyboard_command_table() { return KeyboardCommandTable(kCommands); }

// The id must match exactly. An alternate such as "nav.reload.alt" yields its own row, not that of
// "nav.reload". The pointer refers to constant data and stays valid for the whole run.
const KeyboardCommand* find_keyboard_command(std::string_view id) {
  const auto it = std::ranges::find(kCommands, id, &KeyboardCommand::id);
  return it == kCommands.end() ? nullptr : &*it;
}

// Both keymap functions ask this: effective_keymap ignores a stored override for a fixed command,
// and resolve_keymap_binding refuses a new one.
bool is_rebindable_command(const KeyboardCommand& command) {
  return command.id != "launcher.toggle" && command.group != kWorkPaneGroup;
}

// Exact ids are tried before prefixes, and that order matters: "work.dictate" must open "ai",
// although it also starts with "work.", while "work.pane.close" falls through to "work".
std::optional<std::string_view> tool_for_command(std::string_view id) {
  for (const auto& [command, tool] : kToolCommands) {
    if (id == command) return tool;
  }
  if (id.starts_with("work.")) return "work";
  if (id.size() > 5 && id.starts_with("focus.")) return "time";
  return std::nullopt;
}

// Returns one entry per row in table order, including rows without a key. Overrides are looked up
// by row id, so an override for an unknown id has no effect. Two entries may end up with the same
// key, as conflicts are not checked here.
std::vector<KeymapEntry> effective_keymap(AcceleratorPlatform platform, const KeymapOverrides& overrides,
                                          bool skip_autofill_password) {
  std::vector<KeymapEntry> entries;
  entries.reserve(kCommands.size());
  for (const KeyboardCommand& row : kCommands) {
    if (skip_autofill_password && row.id == kAutofillPassword) continue;
    KeymapEntry entry{std::nullopt, row.id, row.label, false, row.group};

    // Stays false when an override exists but cannot be used, which sends the row back to its
    // default and leaves it unmarked as customized. For "tab.new", an unparsable override still
    // shows the key of "CmdOrCtrl+T".
    bool overridden = false;
    if (const auto it = overrides.find(row.id); it != overrides.end() && is_rebindable_command(row)) {
      // A stored null or empty text means the key was removed. The row counts as customized and
      // its accelerator stays empty, so the default does not come back.
      if (!it->second || it->second->empty()) {
        overridden = true;
      } else if (auto text = bindable(*it->second, platform)) {
        entry.accelerator = std::move(*text);
        overridden = true;
      }
    }
    if (overridden) {
      entry.customized = true;
    } else {
      entry.accelerator = canonical(
          platform == AcceleratorPlatform::MacOs ? row.mac_accelerator : row.windows_accelerator, platform);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Success has two forms: a canonical text to bind, or an empty optional that means the command is
// to have no key. The keymap is just read; storing the result is left to the caller.
std::expected<std::optional<std::string>, KeymapRefusal> resolve_keymap_binding(
    std::span<const KeymapEntry> keymap, std::string_view command_id, std::optional<std::string_view> accelerator) {
  const KeyboardCommand* command = find_keyboard_command(command_id);
  if (command == nullptr) return std::unexpected(KeymapRefusal::unknown_command());
  // Tested before the text is looked at, so removing the key of a fixed command is refused as
  // well.
  if (!is_rebindable_command(*command)) return std::unexpected(KeymapRefusal::not_rebindable());
  // An empty text removes the binding, as it does in the stored overrides.
  if (!accelerator || accelerator->empty()) return std::optional<std::string>{};

  // The text is made canonical for Windows, so the keymap passed in has to be built for that
  // platform too, or equal keys could differ as text and a conflict be missed.
  auto text = bindable(*accelerator, AcceleratorPlatform::Windows);
  if (!text) return std::unexpected(KeymapRefusal::refused(text.error()));
  for (const KeymapEntry& entry : keymap) {
    // The command's own entry is skipped, so setting its current key again is no conflict.
    // Alternate rows count as other commands: "nav.reload" cannot take the key held by
    // "nav.reload.alt". Entries without a key never match, and the first match in keymap order is
    // the one reported.
    if (entry.id != command_id && entry.accelerator == *text) {
      return std::unexpected(KeymapRefusal::conflict(entry.id));
    }
  }
  return std::optional<std::string>(std::move(*text));
}

// Just two refusals have an explanation. The default covers the remaining values, so a newly added
// check yields no note until it gets a case here.
std::optional<std::string_view> accelerator_check_note(AcceleratorCheck check) {
  switch (check) {
    case AcceleratorCheck::Unbindable: return "Needs Command or Control, or would type text.";
    case AcceleratorCheck::Reserved: return "Owned by the system or by text editing.";
    default: return std::nullopt;
  }
}

}  // namespace nomvel::core
