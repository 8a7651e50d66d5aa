#pragma once
// The native menu commands. The front-end draws the chrome, but its menus are native pop-ups: a command asks for a
// menu at a point of the calling window, in that window's logical pixels, and answers whether it was shown; the
// chosen item comes back later as a native menu event for the window that showed it. With run_command and the
// extension toolbar actions, which run what such a menu would run.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/native_text.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/platform/host/native_ui.hpp"

namespace nomvel::desktop {

inline constexpr std::size_t kMaxRunCommandIdBytes = 128;
inline constexpr std::string_view kToolbarActionRejected = "extensions: toolbar action IPC rejected at ";
inline constexpr double kMaxToolbarAnchor = 1'000'000;

// The pop-ups of the calling windows (managed state): the host's window menus, and where a chosen item's id goes,
// with the label of the web view whose window showed the menu.
struct NativeMenuPopups {
  std::shared_ptr<platform::host::WindowMenus> windows;
  std::function<void(std::string label, std::string id)> chosen;
};

// The UI command dispatch as the commands reach it (managed state): an id carried out for a browser window.
struct WindowCommandRunner {
  std::function<ipc::OperationAdmission(std::uint64_t window, std::string_view id)> run;
};

// The menus whose contents are the window chrome's (managed state): the application and spaces menus, and the items
// of a window with a private counterpart. Without one in managed state those menus
// fail to build, and their commands answer false.
class WindowChromeMenus {
 public:
  using Menu = std::expected<std::vector<NativeMenuItem>, std::string>;
  virtual ~WindowChromeMenus() = default;
  virtual Menu build_app_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) = 0;
  // The spaces of the window the panel serves, with the person's bindings.
  virtual Menu build_spaces_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) = 0;
  // `window.showRegular` and `window.showPrivate` when the window the panel serves has a private counterpart, with
  // the person's bindings.
  virtual std::vector<NativeMenuItem> private_window_menu_items(NativeMenuHost& host,
                                                                const core::KeymapOverrides& overrides) = 0;
};

// A window's spaces as its last items projection showed them: each space's identifier and name in order, the active
// space, and whether the window shows a private profile.
struct WindowSpacesSnapshot {
  struct Space {
    std::string id;
    std::string name;
    friend bool operator==(const Space&, const Space&) = default;
  };
  std::vector<Space> spaces;
  std::optional<std::string> active_space_id;
  bool is_private = false;
  friend bool operator==(const WindowSpacesSnapshot&, const WindowSpacesSnapshot&) = default;
};

// Each window's spaces snapshot (one per process), replaced by each items projection; a window without one reads as
// an empty snapshot. The menus read copies.
class WindowSpacesTable {
 public:
  // Whether the theme of the window's active space changed with it (a window seen first had none; a missing active
  // space has none): the window's appearance is then applied again.
  bool record(std::uint64_t window, const ipc::ItemsState& items);
  void retire(std::uint64_t window);
  WindowSpacesSnapshot snapshot(std::uint64_t window) const;

 private:
  struct Kept {
    std::uint64_t window = 0;
    WindowSpacesSnapshot snapshot;
    std::optional<ipc::SpaceThemeView> theme;  // the active space's
  };
  mutable std::mutex mutex_;
  std::vector<Kept> windows_;
};

// The tab the tab menu was last shown for (one per process): replaced each time the menu is shown, taken (leaving it
// empty) when one of its items is chosen, kept when the menu is dismissed.
class TabMenuTarget {
 public:
  struct Target {
    std::uint64_t window = 0;
    core::ids::ItemId tab;
    std::optional<std::uint64_t> capture;
    friend bool operator==(const Target&, const Target&) = default;
  };
  bool remember(Target target);
  std::optional<Target> take();
  std::optional<Target> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Target> target_;
};

// One entry of the menu: its place in the tab's history as a signed distance from the current entry (-1 the page
// before), and the address it must still show.
struct HistoryMenuChoice {
  std::int32_t index = 0;
  std::string url;
  friend bool operator==(const HistoryMenuChoice&, const HistoryMenuChoice&) = default;
};

// The last history menu shown (one per process): its tab and entries, replaced by the next menu and emptied by any
// pick.
class HistoryMenuTarget {
 public:
  struct Menu {
    core::ids::ItemId tab;
    std::vector<HistoryMenuChoice> choices;
  };
  bool store(core::ids::ItemId tab, std::vector<HistoryMenuChoice> choices);
  std::optional<Menu> take();

 private:
  std::mutex mutex_;
  std::optional<Menu> menu_;
};

// The tab menu's Move to Space items, after "tabmenu.": the prefix, then the space's identifier.
inline constexpr std::string_view kMoveToSpacePrefix = "space=";

// The item handler of the tab menu (`item` without "tabmenu."): takes the target and acts only when it was
// remembered for `window`. "copyLink" and "clearSiteData" reach the window's chrome as "tab.copyLink" and
// "tab.clearSiteData"; "keep", "unkeep", "mute", "unmute", "close", "reload", "split" (beside the window's current
// tab), "stopCapture" (the remembered capture; refused without one) and the tab actions "duplicate", "newWindow",
// "videoWindow", "bookmark", "closeOthers", "closeBelow" and "sleep" are the shell's operations on the remembered
// tab, and "space=" followed by a space's identifier moves it to that space. Any other item is refused.
ipc::OperationAdmission run_tab_menu_item(TabMenuTarget* target, UiCommandHost& host, std::uint64_t window,
                                          std::string_view item);

// The spaces menu's items: "space.switch=" and "space.moveActive=" followed by a space's canonical identifier are
// the shell's operations for the window (an identifier that does not parse, or no shell, is refused and nothing is
// sent); "space.new" and "space.edit" go to the window's chrome. None for any other id.
std::optional<ipc::OperationAdmission> handle_spaces_menu_item(UiCommandHost& host, std::uint64_t window,
                                                               std::string_view id);

// The tab's context menu for what the sidebar says it can offer; with `media_only` only the camera, microphone and
// sound entries. The full menu offers Move to Space for the window's other spaces (`spaces`).
std::expected<std::vector<NativeMenuItem>, std::string> build_tab_menu(NativeMenuHost& host,
                                                                      const ipc::TabMenuContext& context,
                                                                      const WindowSpacesSnapshot& spaces = {});
// The "Move to Space" submenu: one item per space but the active one, each `prefix` + the space's identifier;
// nothing for a private window or when no other space is there.
std::expected<std::optional<NativeMenuItem>, std::string> build_move_to_space_submenu(
    NativeMenuHost& host, std::string_view prefix, const WindowSpacesSnapshot& snapshot);

// A menu label as the program shows it: in the native interface language.
class ProgramMenuHost final : public NativeMenuHost {
 public:
  std::string localize_native_text(std::string_view text) override { return desktop::localize_native_text(text); }
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override { return item; }
  std::string help_menu_identifier() override { return "help"; }
};

using NativeMenu = std::expected<std::vector<NativeMenuItem>, std::string>;

// ---- The menus these commands assemble themselves -------------------------------------------------------------------

NativeMenu build_tools_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides);
NativeMenu build_add_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides, bool can_split);
NativeMenu build_profile_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                              std::vector<NativeMenuItem> private_window_items);
NativeMenu build_bookmark_menu(NativeMenuHost& host, bool folder);
// The browser's main menu button: new tabs and windows (and the two window items of a window with a private
// counterpart), the page's bookmark and link while it shows a web page, split view, the sidebar and page-only view,
// bookmarks and settings.
NativeMenu build_chrome_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides, bool page, bool can_split,
                             std::vector<NativeMenuItem> private_window_items);
// The sidebar's own menu: back, forward and reload, the page's protection controls and site data, the extension
// buttons that do not fit the rail (at most the first 24 entries, an unusable id skipped, an icon drawn only when it
// is exactly 32 x 32 RGBA), their management, the sidebar toggle, and the window entries a window without a title
// bar must still offer (the host's own Minimize, Maximize and Close).
NativeMenu build_sidebar_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                              const core::work::commands::SidebarMenuPopupArguments& menu);
inline constexpr std::size_t kMaxSidebarMenuExtensions = 24;
inline constexpr std::size_t kMaxMenuLabelChars = 64;
// A label safe as a native menu's text: white space trimmed, at most 64 characters, "&" doubled (so that it is no
// mnemonic), "Extension" when nothing is left.
std::string menu_label_text(std::string_view label);
// Every "&" doubled.
std::string escape_menu_mnemonics(std::string_view label);

// The separator, "New Space…" and "Edit Space…" behind the spaces menu's own items.
NativeMenu append_spaces_menu_items(NativeMenuHost& host, std::vector<NativeMenuItem> spaces);
// One check item per space, checked for the active one: the first nine carry their "space.select.<n>" command and
// its accelerator while that command has one (after the person's bindings), the others "space.switch=<id>".
NativeMenu build_space_items(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                             const WindowSpacesSnapshot& snapshot);
// Leaves out the plain items whose command belongs to a feature the keymap state switches off, in the top level and
// in each of its submenus (never deeper), then the separators left at an end or doubled; unchanged without a state.
std::vector<NativeMenuItem> filter_menu_by_features(std::vector<NativeMenuItem> items, const Keymap* keymap);
// The host's form of the items.
std::vector<platform::host::MenuItem> host_menu_items(const std::vector<NativeMenuItem>& items);

// ---- Extension toolbar actions ------------------------------------------------------------------------------------

// What the chrome's toolbar button sends, as it sends it.
struct ToolbarActionArguments {
  std::string profile_id;
  std::string install_id;
  std::string runtime_generation;
  std::string action_revision;
  double anchor_x = 0;
  double anchor_y = 0;
  double anchor_width = 0;
  double anchor_height = 0;
};
// The calling window's inner size in logical points: the physical size over the scale factor (a factor of 1 when
// none can be read); 0 by 0, which no anchor fits, when the size cannot be read.
std::pair<double, double> caller_window_logical_size(platform::host::WindowMenus* windows, std::string_view label);
// The checks of the call's own values, in order, each refusal named by its stage: both identifiers of at most 64
// bytes ("caller-or-identity-boundary"), a canonical profile ("profile-identity") and installation
// ("install-identity"), a non-zero runtime generation ("runtime-generation") and action revision ("action-revision")
// of 16 lower-case hexadecimal digits, an anchor point not below 0 ("negative-anchor"), finite and at most 1,000,000
// ("chrome-origin", so a point that is no number passes the stage before), and the anchor rectangle inside `window`
// ("window-anchor-bounds"). Answers the shell's click.
std::expected<app::ToolbarActionClick, std::string_view> check_toolbar_action_values(
    const ToolbarActionArguments& arguments, std::pair<double, double> window, app::ToolbarActionMode mode);
// The command side's check of a toolbar action call, then the shell's operation (kind 101, `mode` last): the caller
// among the browser windows with a browser window behind it and not during shutdown ("caller-or-identity-boundary"),
// the values as check_toolbar_action_values takes them against the caller's logical size, and the mailbox's
// acceptance ("actor-queue-admission"). A failed check writes kToolbarActionRejected and its stage, nothing of the
// values, and answers refused.
ipc::OperationAdmission check_toolbar_action_call(const CommandCall& call, const ToolbarActionArguments& arguments,
                                                  std::uint8_t mode);

// ---- The steps ------------------------------------------------------------------------------------------------------

// The menu point check: the calling window's inner size and scale from the host, the scale positive and finite
// (checked before any division), and the point inside the logical size, edges included.
bool menu_point_in_calling_window(platform::host::WindowMenus* windows, std::string_view label, double x, double y);
// Pops the items up at the point of the calling window; a chosen item goes to the popups' `chosen` with `label`.
bool popup_native_menu(const NativeMenuPopups& popups, std::string_view label, double x, double y,
                       const std::vector<NativeMenuItem>& items);
// Main thread: the menu asked for without a point opens where the pointer is in the window of `label`; false when
// the pointer is outside it or the menu could not be shown.
bool popup_native_menu_at_pointer(const NativeMenuPopups& popups, std::string_view label,
                                  const std::vector<NativeMenuItem>& items);

// The wrapper of a built menu or keymap command, or none.
CommandWrapper menu_command_wrapper(std::string_view name);
CommandWrapper keymap_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
