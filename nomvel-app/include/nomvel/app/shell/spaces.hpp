#pragma once
// The spaces of a browser window: switching the space a window shows (each space remembers the tab that was active
// when the window left it, each profile the space it showed last), stepping through them, creating, renaming,
// restyling, reordering and deleting them, moving tabs between them and bringing any tab of the profile forward.
// Also the lists of a space's tabs that the space strip and the Work side ask for. The records, their order, the
// per-profile limit and the name rule are the core space list's; a refused call changes nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class TabLifecycleHooks;
class ShellMessage;

// A new space's id is retried this many times when the list already holds it.
inline constexpr std::size_t kSpaceIdAttempts = 8;
inline constexpr std::string_view kDefaultSpaceNamePrefix = "Space ";
// Shell message 143 names its profile as the words at 16-31 and owns its reply sender at 32.
inline constexpr std::uint8_t kActiveSpaceTabsKind = 143;
inline constexpr std::size_t kActiveSpaceTabsProfileAt = 16;
// Shell message 142 owns the asked items at 8, names its profile as the words at 32-47 and owns its reply at 48.
inline constexpr std::uint8_t kTabsByItemKind = 142;
inline constexpr std::size_t kTabsByItemListAt = 8;
inline constexpr std::size_t kTabsByItemProfileAt = 32;
// The space switcher shows at most this many tabs of a space.
inline constexpr std::size_t kSpaceSwitcherTabs = 3;

// What the shell remembers of spaces for its whole life; a deleted space's entries go with it.
struct ShellSpaceMemory {
  std::map<core::ids::ProfileId, core::ids::SpaceId> last_space;
  std::map<core::ids::SpaceId, core::ids::ItemId> last_active;
};

// What a space switch leaves for its caller: the blank tab the window left, to be closed once the switch is done.
struct SpaceSwitch {
  bool close_previous = false;
  std::optional<core::ids::ItemId> previous;
};

// The focused window shows the space: the tab remembered for it, else its first Pinned or Today tab, else a new
// blank tab; an empty result without a focused window.
SpaceSwitch switch_window_space(ShellState& state, TabLifecycle& life, core::ids::SpaceId target);
// Notes the focused window's space as its profile's last one and its active tab as the space's (none: forgotten).
void remember_window_focus(ShellState& state);
// Once bootstrapped the session moves on and a save is scheduled; the layout is projected either way.
void advance_layout_revision(ShellState& state);

struct RegularWindow {
  core::ids::ProfileId profile;
  core::ids::SpaceId active_space;
};
// The focused window, unless its profile is private or being deleted.
std::optional<RegularWindow> current_regular_window(const ShellState& state, TabLifecycleHooks& hooks);

OperationAnswer switch_space(ShellState& state, TabLifecycle& life, core::ids::SpaceId space);
OperationAnswer move_tab_to_space(ShellState& state, TabLifecycle& life, core::ids::ProfileId profile,
                                  core::ids::ItemId tab, core::ids::SpaceId space);
// Shows a tab of the focused window's profile wherever it is, switching the window's space when needed.
OperationAnswer bring_tab_forward(ShellState& state, TabLifecycle& life, core::ids::ItemId tab);
OperationAnswer answer_spaces_call(ShellState& state, TabLifecycle& life, const SpaceCommand& call);

// The tabs listed directly in Today (folders are not entered).
std::vector<core::ids::ItemId> today_tabs(const ShellState& state, core::ids::SpaceId space);
// At most three of the focused window's tabs of the space: Pinned, then Today, through folders.
std::vector<core::ids::ItemId> first_space_tabs(const ShellState& state, core::ids::SpaceId space);

struct OpenTabRecord {
  core::ids::ItemId tab;
  std::string title;
  std::optional<std::string> address;
  friend bool operator==(const OpenTabRecord&, const OpenTabRecord&) = default;
};
// The focused window's own Today tabs of its active space, when the space is the asked profile's; else none.
std::vector<OpenTabRecord> answer_active_space_tabs(const ShellState& state, core::ids::ProfileId profile);
// As JSON: [{"tab":"<id>","title":"...","address":"..."}], the address left out for a tab without one.
std::string active_space_tabs_json(const std::vector<OpenTabRecord>& tabs);
// Message 143: the answer goes to its reply sender; a message without one is dropped.
void take_active_space_tabs_request(ShellState& state, ShellMessage& message);
// The asked items that are tabs of the profile's own spaces, in the order asked, each once; another profile's tab
// is left out as an unknown one is, so that a run learns nothing of pages outside its profile.
std::vector<OpenTabRecord> answer_tabs_by_item(const ShellState& state, core::ids::ProfileId profile,
                                               const std::vector<core::ids::ItemId>& items);
// Message 142, answered as message 143 is; one without its list answers an empty one.
void take_tabs_by_item_request(ShellState& state, ShellMessage& message);

}  // namespace nomvel::app
