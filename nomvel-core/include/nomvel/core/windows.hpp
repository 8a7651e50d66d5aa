#pragma once
// The shell's windows and profiles tables, and the keyboard command table that menus and shortcuts run, with the
// keymap rules over it: which commands the person may rebind, how a new binding is checked, the effective keymap and
// the side tool a command opens.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/accelerators.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/layout.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::core {

// Unique for the life of the process; the first window gets 1.
enum class WindowId : std::uint64_t {};

// A normal browser window, or a compact one that belongs to a parent window. Its meaning is the shell's.
struct WindowKind {
  std::optional<WindowId> compact_parent;

  static WindowKind normal() { return {}; }
  static WindowKind compact(WindowId parent) { return {parent}; }
  friend bool operator==(const WindowKind&, const WindowKind&) = default;
};

struct WindowRecord {
  std::optional<ids::ItemId> active_item;  // the tab the window shows
  std::optional<SplitTree> split;
  ids::ProfileId profile;
  ids::SpaceId space;  // the space the window shows
  double width = 0;
  double height = 0;
  WindowKind kind;
  WindowLayoutInsets layout;
  WindowId id{};
  // Sidebar card state; kept by the shell.
  bool card_pinned = false;
  bool card_shown = false;
};

struct WindowsTable {
  std::optional<WindowId> active;
  std::vector<WindowId> order;  // opening order
  std::map<WindowId, WindowRecord> windows;
  std::uint64_t last_window_id = 0;
};

// The new window becomes active. None only once every id has been handed out.
std::optional<WindowId> windows_insert(WindowsTable& table, WindowKind kind, ids::ProfileId profile,
                                       ids::SpaceId space, double width, double height);
// When the active window goes, the first remaining one in opening order becomes active.
std::optional<WindowRecord> windows_remove(WindowsTable& table, WindowId id);
const WindowRecord* windows_get(const WindowsTable& table, WindowId id);
WindowRecord* windows_get(WindowsTable& table, WindowId id);
const WindowRecord* active_window(const WindowsTable& table);
WindowRecord* active_window(WindowsTable& table);

enum class ProfileKind : std::uint8_t { Default, Named, Incognito };

struct ProfileRecord {
  ids::ProfileId id;
  std::string name;
  ProfileKind kind = ProfileKind::Named;

  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

inline constexpr std::size_t kMaxProfiles = 64;

struct ProfilesTable {
  std::vector<ids::ProfileId> order;  // display order
  std::map<ids::ProfileId, ProfileRecord> profiles;
};

// False when the table is full or the id is present.
bool profiles_insert(ProfilesTable& table, ProfileRecord profile);
std::optional<ProfileRecord> profiles_remove(ProfilesTable& table, ids::ProfileId id);
const ProfileRecord* profiles_get(const ProfilesTable& table, ids::ProfileId id);
// False for an absent or incognito profile or a name that normalises to nothing; true even when the name is unchanged.
bool profiles_rename(ProfilesTable& table, ids::ProfileId id, std::string_view name);
// The first Default profile in order, else the first profile.
const ProfileRecord* primary_profile(const ProfilesTable& table);

// One row of the keyboard command table. Accelerator texts are the table's own; they are canonicalised whenever
// they are used.
struct KeyboardCommand {
  std::string_view id;  // dotted lower camel case
  std::string_view label;
  std::optional<std::string_view> mac_accelerator;
  std::optional<std::string_view> windows_accelerator;
  std::optional<std::string_view> alternate_of;  // the row is a second binding of that command
  std::uint8_t group = 0;  // 1 to 6: the File, Edit, View, History, Bookmarks and Window menus
};

inline constexpr std::size_t kKeyboardCommandCount = 91;
inline constexpr std::uint8_t kMaxKeyboardCommandGroup = 10;
using KeyboardCommandTable = std::span<const KeyboardCommand, kKeyboardCommandCount>;

// In the order of the effective keymap.
KeyboardCommandTable keyboard_command_table();
// Exact, case-sensitive.
const KeyboardCommand* find_keyboard_command(std::string_view id);
// False for the launcher toggle and the Work pane commands.
bool is_rebindable_command(const KeyboardCommand& command);
// "ai", "notes", "tasks", "time" or "work", or none.
std::optional<std::string_view> tool_for_command(std::string_view id);

struct KeymapEntry {
  std::optional<std::string> accelerator;  // canonical text
  std::string_view id;
  std::string_view label;
  bool customized = false;  // the person's override applies
  std::uint8_t group = 0;

  friend bool operator==(const KeymapEntry&, const KeymapEntry&) = default;
};

// Per person: command id to accelerator text; an absent or empty text removes the binding.
using KeymapOverrides = std::map<std::string, std::optional<std::string>, std::less<>>;

// Defaults joined with the overrides, in table order. Overrides that do not parse or are not Allowed are ignored;
// `skip_autofill_password` leaves out the password autofill command.
std::vector<KeymapEntry> effective_keymap(AcceleratorPlatform platform, const KeymapOverrides& overrides,
                                          bool skip_autofill_password);

struct KeymapRefusal {
  enum class Kind : std::uint8_t { UnknownCommand, NotRebindable, Refused, Conflict };
  Kind kind = Kind::UnknownCommand;
  AcceleratorCheck check = AcceleratorCheck::Invalid;  // with Refused
  std::string_view conflict_with;                      // with Conflict: the command holding the accelerator

  static KeymapRefusal unknown_command() { return {Kind::UnknownCommand, AcceleratorCheck::Invalid, {}}; }
  static KeymapRefusal not_rebindable() { return {Kind::NotRebindable, AcceleratorCheck::Invalid, {}}; }
  static KeymapRefusal refused(AcceleratorCheck c) { return {Kind::Refused, c, {}}; }
  static KeymapRefusal conflict(std::string_view id) { return {Kind::Conflict, AcceleratorCheck::Invalid, id}; }
  friend bool operator==(const KeymapRefusal&, const KeymapRefusal&) = default;
};

// Checks a new binding under the Windows rules against `keymap`: the canonical text to store, none to unbind (no
// text, or an empty one), or the refusal.
std::expected<std::optional<std::string>, KeymapRefusal> resolve_keymap_binding(
    std::span<const KeymapEntry> keymap, std::string_view command_id, std::optional<std::string_view> accelerator);

// The explanation the front-end shows for an Unbindable or Reserved refusal; none for the other checks.
std::optional<std::string_view> accelerator_check_note(AcceleratorCheck check);

}  // namespace nomvel::core
