/*
 * Builds the native menu bar and the smaller menus of a window. Fixed entry tables pass through
 * items_of, which turns them into items with the host's help; submenu wraps a finished list and
 * append joins it to its parent. An error text from a step ends the build and travels up, so a
 * caller gets a whole menu or one error. What differs by window comes in from outside:
 * ProgramChromeMenus finds the window's number, takes its spaces and its mode, and passes them to
 * the builders. The modes live in WindowModeTable under a mutex and have to be recorded before a
 * build can show them.
 */
#include "nomvel/desktop/application_menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace nomvel::desktop {

namespace application_menu {

// The final `true` is the flag that marks a separator; the other items built here pass false in
// that place.
NativeMenuItem separator() { return NativeMenuItem{{}, {}, true, std::nullopt, true}; }

// One entry of a submenu: a keyboard command, a predefined entry of the host, or a separator.
struct Entry {
  enum class Kind : std::uint8_t { Command, Predefined, Separator };
  Kind kind = Kind::Command;
  std::string_view id;     // the command, or the predefined entry
  std::string_view label;  // a predefined entry's text
};
// The entry holds views, so the text behind `id` must outlive it; the tables below pass string
// literals. The label stays empty because items_of does not read it for a command.
constexpr Entry command(std::string_view id) { return Entry{Entry::Kind::Command, id, {}}; }
constexpr Entry predefined(std::string_view id, std::string_view label) {
  return Entry{Entry::Kind::Predefined, id, label};
}
constexpr Entry kSeparator{Entry::Kind::Separator, {}, {}};

using Items = std::expected<std::vector<NativeMenuItem>, std::string>;

// Keeps the order of `entries` and stops at the first item that fails, dropping the ones already
// made. Separators are added without asking the host. An empty span gives an empty list, not an
// error.
Items items_of(NativeMenuHost& host, std::span<const NativeMenuEntry> commands, std::span<const Entry> entries) {
  std::vector<NativeMenuItem> out;
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Kind::Separator) {
      out.push_back(separator());
      continue;
    }
    // A placeholder that lets the variable be declared before the branch; both branches overwrite
    // it, so this empty error text does not reach a caller.
    MenuBuild item = std::unexpected(std::string());
    if (entry.kind == Entry::Kind::Command) {
      item = resolve_native_menu_command(host, commands, entry.id, true);
    } else {
      // The identifier is left blank and the entry's id goes into `predefined` instead, which sets
      // these items apart from commands. For Copy, the item carries the localized "Copy" and
      // kPredefinedCopy.
      NativeMenuItem made{{}, host.localize_native_text(entry.label), true, std::nullopt, false};
      made.predefined = std::string(entry.id);
      item = host.make_menu_item(std::move(made));
    }
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// An item becomes a submenu by carrying child items in its last field. The title goes through
// localize_native_text here. `items` is taken by value and moved on, so a list that is moved in is
// spent after the call.
std::expected<NativeMenuItem, std::string> submenu(NativeMenuHost& host, std::string id, std::string_view title,
                                                   std::vector<NativeMenuItem> items, bool enabled = true) {
  return host.make_menu_item(NativeMenuItem{std::move(id), host.localize_native_text(title), enabled, std::nullopt,
                                            false, std::nullopt, std::move(items)});
}

// Separators stand at both ends because build_application_menu puts the about item above this run
// and the quit item below it.
constexpr std::array<Entry, 3> kProgram = {kSeparator, command("browser.settings"), kSeparator};
// The array size is written by hand and has to match the list: with too few entries the rest would
// be default ones, which items_of would try to resolve as commands with an empty id.
constexpr std::array<Entry, 10> kFile = {command("tab.new"),   command("window.new"), command("window.newPrivate"),
                                         command("note.new"),  command("split.choose"), kSeparator,
                                         command("page.save"), command("page.print"),   kSeparator,
                                         command("tab.close")};
constexpr std::array<Entry, 3> kFind = {command("find.show"), command("find.next"), command("find.previous")};
constexpr std::array<Entry, 8> kEditHead = {predefined(kPredefinedUndo, "Undo"),
                                            predefined(kPredefinedRedo, "Redo"),
                                            kSeparator,
                                            predefined(kPredefinedCut, "Cut"),
                                            predefined(kPredefinedCopy, "Copy"),
                                            predefined(kPredefinedPaste, "Paste"),
                                            predefined(kPredefinedSelectAll, "Select All"),
                                            kSeparator};
constexpr std::array<Entry, 3> kAppearance = {command("theme.system"), command("theme.light"), command("theme.dark")};
constexpr std::array<Entry, 10> kViewHead = {command("nav.reload"),   command("nav.hardReload"), command("nav.stop"),
                                             kSeparator,              command("zoom.in"),        command("zoom.out"),
                                             command("zoom.reset"),   kSeparator,
                                             command("sidebar.toggleCompact"), command("view.pageOnly")};
constexpr std::array<Entry, 4> kViewTail = {kSeparator, command("url.focus"), command("page.viewSource"),
                                            command("page.devtools")};
constexpr std::array<Entry, 5> kHistoryHead = {command("nav.back"), command("nav.forward"), command("nav.home"),
                                               kSeparator, command("tab.reopen")};
constexpr std::array<Entry, 2> kBookmarks = {command("bookmark.add"), command("tool.bookmarks")};
// Has no closing separator because the rows of build_window_mode_items follow and kWindowTail
// opens with one. With no mode rows there is still a single separator between the two tables, not
// two.
constexpr std::array<Entry, 3> kWindowHead = {predefined(kPredefinedMinimize, "Minimize"), kSeparator,
                                              command("window.togglePrivate")};
constexpr std::array<Entry, 14> kWindowTail = {kSeparator,           command("tab.next"),      command("tab.previous"),
                                               command("tab.below"), command("tab.above"),     kSeparator,
                                               command("tool.notes"), command("tool.tasks"),   command("tool.time"),
                                               command("tool.history"), command("tool.downloads"), kSeparator,
                                               command("browser.notes"), command("browser.tasks")};

// Appends what `more` built, or keeps its failure.
std::expected<void, std::string> append(std::vector<NativeMenuItem>& to, Items more) {
  // On failure `to` is left as it was. On success the items are moved to its end in their order,
  // so an empty list succeeds and changes nothing.
  if (!more) return std::unexpected(std::move(more.error()));
  for (NativeMenuItem& item : *more) to.push_back(std::move(item));
  return {};
}
std::expected<void, std::string> append(std::vector<NativeMenuItem>& to, std::expected<NativeMenuItem, std::string> one) {
  if (!one) return std::unexpected(std::move(one.error()));
  to.push_back(std::move(*one));
  return {};
}

}  // namespace application_menu

// private_tabs is checked first and outweighs is_private: with private_tabs false and is_private
// true the result is still NoPrivateWindow, which keeps the mode rows out of the menu.
WindowMode window_mode_of(const ipc::ProfilesView& view) {
  if (!view.private_tabs) return WindowMode::NoPrivateWindow;
  return view.is_private ? WindowMode::Private : WindowMode::Regular;
}

// The mode is worked out before the lock is taken, so the mutex covers just the map write. A
// second record for the same window replaces the first.
void WindowModeTable::record(std::uint64_t window, const ipc::ProfilesView& view) {
  const WindowMode mode = window_mode_of(view);
  const std::lock_guard lock(mutex_);
  modes_.insert_or_assign(window, mode);
}

// Erasing a number that was not recorded does nothing. Afterwards mode() answers NoPrivateWindow
// for it, as it does for an unknown window.
void WindowModeTable::retire(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  modes_.erase(window);
}

WindowMode WindowModeTable::mode(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  const auto found = modes_.find(window);
  return found == modes_.end() ? WindowMode::NoPrivateWindow : found->second;
}

// The empty list for NoPrivateWindow is a success, so callers append nothing and carry on.
// Otherwise there are two rows, of which exactly one is checked.
NativeMenu build_window_mode_items(NativeMenuHost& host, std::span<const NativeMenuEntry> commands, WindowMode mode) {
  if (mode == WindowMode::NoPrivateWindow) return std::vector<NativeMenuItem>{};
  std::vector<NativeMenuItem> items;
  const std::pair<std::string_view, WindowMode> rows[] = {{"window.showRegular", WindowMode::Regular},
                                                          {"window.showPrivate", WindowMode::Private}};
  for (const auto& [id, shown] : rows) {
    MenuBuild item = resolve_native_menu_command(host, commands, id, true);
    if (!item) return std::unexpected(std::move(item.error()));
    // For mode Private, window.showRegular gets false and window.showPrivate gets true.
    item->checked = shown == mode;
    items.push_back(std::move(*item));
  }
  return items;
}

// Lays out the space rows, the next and previous commands, the two editing items and last the
// submenu for moving a tab, with a separator on either side of the next and previous pair.
std::expected<NativeMenuItem, std::string> build_spaces_submenu(NativeMenuHost& host,
                                                                const core::KeymapOverrides& overrides,
                                                                const WindowSpacesSnapshot& snapshot) {
  using namespace application_menu;
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  // A private window, or one with no spaces, still shows the editing items, but disabled. The same
  // value also limits can_move further down.
  const bool editable = !snapshot.is_private && !snapshot.spaces.empty();
  NativeMenu spaces = build_space_items(host, overrides, snapshot);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  std::vector<NativeMenuItem> moves;
  for (const WindowSpacesSnapshot::Space& space : snapshot.spaces) {
    if (space.id == snapshot.active_space_id) continue;
    // The target's id travels inside the identifier, after the equals sign: a space with id "7"
    // gives "space.moveActive=7". The name is data rather than program text, so it goes through
    // menu_label_text and is not localized.
    MenuBuild item = host.make_menu_item(
        NativeMenuItem{"space.moveActive=" + space.id, menu_label_text(space.name), true, std::nullopt, false});
    if (!item) return std::unexpected(std::move(item.error()));
    moves.push_back(std::move(*item));
  }
  std::vector<NativeMenuItem> items = std::move(*spaces);
  items.push_back(separator());
  const Entry steps[] = {command("space.next"), command("space.previous"), kSeparator};
  if (auto built = append(items, items_of(host, commands, steps)); !built) return std::unexpected(built.error());
  for (const auto& [id, label] : {std::pair{"space.new", "New Space…"}, std::pair{"space.edit", "Edit Space…"}}) {
    MenuBuild item = host.make_menu_item(NativeMenuItem{id, host.localize_native_text(label), editable, std::nullopt, false});
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  // Has to be worked out before the call below, which moves the list away. In an editable window
  // with two spaces, one of them active, there is one row and the submenu is enabled; with just
  // the active space it is empty and disabled.
  const bool can_move = editable && !moves.empty();
  if (auto built = append(items, submenu(host, {}, "Move Tab to Space", std::move(moves), can_move)); !built) {
    return std::unexpected(built.error());
  }
  return submenu(host, {}, "Spaces", std::move(items));
}

// Appends the submenus in order: the program's own, File, Edit, View, History, Bookmarks, Spaces,
// Window and help. A nested submenu such as Find is built before its parent is wrapped, since
// submenu takes the finished child list. The menu is returned at the very end, so an error in the
// last step discards everything built before it.
NativeMenu build_application_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                                  const ApplicationMenuWindow& window) {
  using namespace application_menu;
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> menu;
  const auto fail = [](std::string error) -> NativeMenu { return std::unexpected(std::move(error)); };

  // The program's own submenu, titled with its name.
  std::vector<NativeMenuItem> program;
  if (auto built = append(program, host.make_menu_item(NativeMenuItem{
                                       "settings.about", host.localize_native_text("About Nomvel"), true,
                                       std::nullopt, false}));
      !built) {
    return fail(built.error());
  }
  if (auto built = append(program, items_of(host, commands, kProgram)); !built) return fail(built.error());
  if (auto built = append(program, build_quit_menu_item(host)); !built) return fail(built.error());
  if (auto built = append(menu, submenu(host, {}, "Nomvel", std::move(program))); !built) return fail(built.error());

  Items file = items_of(host, commands, kFile);
  if (!file) return fail(file.error());
  if (auto built = append(menu, submenu(host, {}, "File", std::move(*file))); !built) return fail(built.error());

  Items find = items_of(host, commands, kFind);
  if (!find) return fail(find.error());
  Items edit = items_of(host, commands, kEditHead);
  if (!edit) return fail(edit.error());
  if (auto built = append(*edit, submenu(host, {}, "Find", std::move(*find))); !built) return fail(built.error());
  // The one-entry array is a temporary that lives until the end of the full expression, long
  // enough for items_of to read it through its span.
  if (auto built = append(*edit, items_of(host, commands, std::array{command("page.copyLink")})); !built) {
    return fail(built.error());
  }
  if (auto built = append(menu, submenu(host, {}, "Edit", std::move(*edit))); !built) return fail(built.error());

  Items appearance = items_of(host, commands, kAppearance);
  if (!appearance) return fail(appearance.error());
  Items view = items_of(host, commands, kViewHead);
  if (!view) return fail(view.error());
  if (auto built = append(*view, submenu(host, {}, "Appearance", std::move(*appearance))); !built) {
    return fail(built.error());
  }
  if (auto built = append(*view, items_of(host, commands, kViewTail)); !built) return fail(built.error());
  if (auto built = append(menu, submenu(host, {}, "View", std::move(*view))); !built) return fail(built.error());

  Items history = items_of(host, commands, kHistoryHead);
  if (!history) return fail(history.error());
  // Used when the window has no cache pointer, so that the recently closed submenu is still built,
  // from an empty cache.
  const RecentlyClosedCache empty;
  auto closed = build_recently_closed_submenu(host, window.recently_closed ? *window.recently_closed : empty,
                                              window.window);
  if (!closed) return fail(closed.error());
  if (auto built = append(*history, submenu(host, std::move(closed->identifier), closed->title,
                                            std::move(closed->items), closed->enabled));
      !built) {
    return fail(built.error());
  }
  if (auto built = append(*history, items_of(host, commands, std::array{command("browser.history")})); !built) {
    return fail(built.error());
  }
  if (auto built = append(menu, submenu(host, {}, "History", std::move(*history))); !built) return fail(built.error());

  Items bookmarks = items_of(host, commands, kBookmarks);
  if (!bookmarks) return fail(bookmarks.error());
  if (auto built = append(menu, submenu(host, {}, "Bookmarks", std::move(*bookmarks))); !built) {
    return fail(built.error());
  }

  if (auto built = append(menu, build_spaces_submenu(host, overrides, window.spaces)); !built) {
    return fail(built.error());
  }

  Items window_items = items_of(host, commands, kWindowHead);
  if (!window_items) return fail(window_items.error());
  if (auto built = append(*window_items, build_window_mode_items(host, commands, window.mode)); !built) {
    return fail(built.error());
  }
  if (auto built = append(*window_items, items_of(host, commands, kWindowTail)); !built) return fail(built.error());
  if (auto built = append(menu, submenu(host, {}, "Window", std::move(*window_items))); !built) {
    return fail(built.error());
  }

  MenuBuild shortcuts = resolve_native_menu_command(host, commands, "settings.shortcuts", true);
  if (!shortcuts) return fail(shortcuts.error());
  auto help = build_help_menu(host, std::move(*shortcuts));
  if (!help) return fail(help.error());
  // Calls make_menu_item directly instead of submenu, so the title from build_help_menu does not
  // pass through localize_native_text here.
  if (auto built = append(menu, host.make_menu_item(NativeMenuItem{std::move(help->identifier), std::move(help->title),
                                                                   help->enabled, std::nullopt, false, std::nullopt,
                                                                   std::move(help->items)}));
      !built) {
    return fail(built.error());
  }
  return menu;
}

namespace application_menu {

// Answers each request from the current state of the window being served and keeps no menu between
// calls. Either table may be null: a missing spaces table gives an empty snapshot, and a missing
// mode table gives NoPrivateWindow.
class ProgramChromeMenus final : public WindowChromeMenus {
 public:
  ProgramChromeMenus(std::shared_ptr<const WindowSpacesTable> spaces, std::shared_ptr<const WindowModeTable> modes,
                     const RecentlyClosedCache* recently_closed, std::function<std::uint64_t()> window)
      : spaces_(std::move(spaces)),
        modes_(std::move(modes)),
        recently_closed_(recently_closed),
        window_(std::move(window)) {}

  Menu build_app_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) override {
    ApplicationMenuWindow shown;
    // The window number is asked for once and reused, so spaces, mode and recently closed entries
    // belong to the same window even if the callback's answer changes meanwhile.
    shown.window = served();
    shown.spaces = spaces_ ? spaces_->snapshot(shown.window) : WindowSpacesSnapshot{};
    shown.mode = modes_ ? modes_->mode(shown.window) : WindowMode::NoPrivateWindow;
    shown.recently_closed = recently_closed_;
    return build_application_menu(host, overrides, shown);
  }
  Menu build_spaces_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) override {
    const WindowSpacesSnapshot snapshot = spaces_ ? spaces_->snapshot(served()) : WindowSpacesSnapshot{};
    return build_space_items(host, overrides, snapshot);
  }
  // The return type has no room for an error, so a failed build comes back as an empty list, just
  // like a window whose mode is NoPrivateWindow.
  std::vector<NativeMenuItem> private_window_menu_items(NativeMenuHost& host,
                                                        const core::KeymapOverrides& overrides) override {
    const WindowMode mode = modes_ ? modes_->mode(served()) : WindowMode::NoPrivateWindow;
    NativeMenu items = build_window_mode_items(host, keyboard_menu_entries(overrides), mode);
    return items ? std::move(*items) : std::vector<NativeMenuItem>{};
  }

 private:
  // Without a callback the window number is 1.
  std::uint64_t served() const { return window_ ? window_() : 1; }

  std::shared_ptr<const WindowSpacesTable> spaces_;
  std::shared_ptr<const WindowModeTable> modes_;
  // Not owned, unlike the two tables: whoever passes it must keep the cache alive as long as this
  // object uses it. It may be null, which build_application_menu handles.
  const RecentlyClosedCache* recently_closed_;
  std::function<std::uint64_t()> window_;
};

}  // namespace application_menu

std::shared_ptr<WindowChromeMenus> program_chrome_menus(std::shared_ptr<const WindowSpacesTable> spaces,
                                                        std::shared_ptr<const WindowModeTable> modes,
                                                        const RecentlyClosedCache* recently_closed,
                                                        std::function<std::uint64_t()> window) {
  return std::make_shared<application_menu::ProgramChromeMenus>(std::move(spaces), std::move(modes), recently_closed,
                                                                 std::move(window));
}

}  // namespace nomvel::desktop
