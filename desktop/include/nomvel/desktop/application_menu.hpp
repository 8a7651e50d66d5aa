#pragma once
// The application menu: the program's full menu (nine submenus from the program's name to Help) that the front-end
// opens from its menu button. Every command entry shows the label and accelerator of its keyboard command, the
// person's bindings included. With the two window check items of a window that has a private counterpart.

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/recently_closed.hpp"
#include "nomvel/ipc/profiles.hpp"

namespace nomvel::desktop {

// What a window shows of its private counterpart: none, the regular tabs, or the private scope.
enum class WindowMode : std::uint8_t { NoPrivateWindow = 0, Regular = 1, Private = 2 };

// The mode a profiles projection tells: none while it counts no private tabs, else the scope it shows.
WindowMode window_mode_of(const ipc::ProfilesView& view);

// Each window's mode (one per process), replaced by each profiles projection; a window missing counts as none.
class WindowModeTable {
 public:
  void record(std::uint64_t window, const ipc::ProfilesView& view);
  void retire(std::uint64_t window);
  WindowMode mode(std::uint64_t window) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, WindowMode> modes_;
};

// The host's predefined entries, carried out by the host rather than by a command.
inline constexpr std::string_view kPredefinedUndo = "undo";
inline constexpr std::string_view kPredefinedRedo = "redo";
inline constexpr std::string_view kPredefinedCut = "cut";
inline constexpr std::string_view kPredefinedCopy = "copy";
inline constexpr std::string_view kPredefinedPaste = "paste";
inline constexpr std::string_view kPredefinedSelectAll = "selectAll";
inline constexpr std::string_view kPredefinedMinimize = "minimize";
inline constexpr std::string_view kPredefinedMaximize = "maximize";
inline constexpr std::string_view kPredefinedClose = "close";

// "Regular Window" and "Private Window" (`window.showRegular`, `window.showPrivate`), the one the window shows
// checked; nothing for a window without a private counterpart.
NativeMenu build_window_mode_items(NativeMenuHost& host, std::span<const NativeMenuEntry> commands, WindowMode mode);

// The "Spaces" submenu: the spaces (as the spaces menu shows them), next and previous space, "New Space…",
// "Edit Space…" and "Move Tab to Space" (the window's other spaces), the last three enabled only for a window that
// is not private and has a space.
std::expected<NativeMenuItem, std::string> build_spaces_submenu(NativeMenuHost& host,
                                                                const core::KeymapOverrides& overrides,
                                                                const WindowSpacesSnapshot& snapshot);

// What the menu shows of the window it is built for: its spaces, its mode and its recently closed tabs.
struct ApplicationMenuWindow {
  WindowSpacesSnapshot spaces;
  WindowMode mode = WindowMode::NoPrivateWindow;
  std::uint64_t window = 1;
  const RecentlyClosedCache* recently_closed = nullptr;  // none: an empty submenu
};

// The nine submenus, each an item whose `submenu` holds its entries; the Help submenu's id is the host's reserved
// help-menu identifier, the Recently Closed submenu's "recentlyClosed". The first failure fails the whole menu.
NativeMenu build_application_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                                  const ApplicationMenuWindow& window);

// The window chrome's menus from the program's tables: the spaces, modes and recently closed tabs of the window
// `window` names (the one the panel serves).
std::shared_ptr<WindowChromeMenus> program_chrome_menus(std::shared_ptr<const WindowSpacesTable> spaces,
                                                        std::shared_ptr<const WindowModeTable> modes,
                                                        const RecentlyClosedCache* recently_closed,
                                                        std::function<std::uint64_t()> window);

}  // namespace nomvel::desktop
