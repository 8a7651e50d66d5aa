// The context-menu handler of content views and the thread's page-open windows menu.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/context_menu_items.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace context_menu_filter {

namespace w32 = platform::win32;
namespace wv2 = platform::webview2;

// Everything else WebView2 offers (print, save page, view source, share, ...) is removed.
constexpr std::array<std::string_view, 29> kAllowedItems = {
    "cut",          "back",           "undo",           "redo",
    "copy",         "loop",           "paste",          "reload",
    "forward",      "copyLink",       "selectAll",      "copyImage",
    "extension",    "saveLinkAs",     "saveImageAs",    "saveVideoAs",
    "saveAudioAs",  "saveMediaAs",    "inspectElement", "showAllControls",
    "copyLinkLocation", "pictureInPicture", "pictureInPciture", "openLinkInNewTab",
    "copyImageLocation", "openImageInNewTab", "pasteAndMatchStyle", "openLinkInNewWindow",
    "openImageInNewWindow",
};

// Holds what one UI thread keeps for Windows menus: the desktop's handler and at most one menu
// request still waiting for an answer. The pending record sits in a borrow cell, so overlapping
// access is detected at run time.
struct MenuSlot {
  std::shared_ptr<WindowsMenuHandler> handler;
  BorrowCell<std::optional<PendingWindowsMenu>> pending;
};

// A plain bool with no destructor, so it stays readable while the thread's other locals are
// destroyed. The destructor body below sets it before the slot's members go, so a member that
// calls back during its own destruction already finds it set.
thread_local bool t_menu_state_gone = false;
struct ThreadMenuState {
  MenuSlot slot;
  ~ThreadMenuState() { t_menu_state_gone = true; }
};

[[noreturn]] void stop(std::string_view why) {
  base::write_log_line(why);
  std::abort();
}

MenuSlot& menu_slot() {
  // Checked before the local below is named, because touching it after its destruction would be
  // undefined behaviour. The process stops instead.
  if (t_menu_state_gone) stop("engine: windows menu state used after the UI thread's teardown");
  thread_local ThreadMenuState state;
  return state.slot;
}

// Runs the callback on the pending record while holding the exclusive borrow. The callback must
// not reach the slot again, since a nested borrow aborts. What it returns outlives the borrow, so
// callers pass a displaced record out and let it be destroyed afterwards.
template <class F>
auto with_pending(F&& f) {
  auto pending = menu_slot().pending.try_borrow_mut();
  if (!pending) stop("engine: pending windows menu re-entrantly borrowed");
  return std::forward<F>(f)(*pending);
}

// Adds in 64 bits and clamps, since signed 32-bit overflow is undefined. For example, 2147483600 +
// 100 gives 2147483700, which is returned as 2147483647.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Tells whether the view is still the one the caller started with. A closed view has no epoch, and
// an empty optional never equals a number, so that case answers false too.
bool live_at(const ViewHandlerState& state, std::uint64_t epoch) {
  return state.cell && view_liveness_epoch(*state.cell) == epoch && is_view_in_foreground(state);
}

// Walks from the last item to the first, removing every item not allowed; false on any failure.
bool strip_menu(wv2::ContextMenuItemCollection& items, std::uint32_t count) {
  // Goes downwards because a removal shifts the later items. With three items the indices are 2,
  // 1, 0, and removing 2 leaves 0 and 1 in place. A count of zero skips the loop.
  for (std::uint32_t i = count; i-- > 0;) {
    auto item = items.GetValueAtIndex(i);
    if (!item || !*item) return false;
    const auto name = (*item)->get_Name();
    if (!name) return false;
    if (is_allowed_context_menu_item(*name)) continue;
    // Items removed before a failure stay removed, so the caller must not use the menu after
    // false.
    if (items.RemoveValueAtIndex(i).failed()) return false;
  }
  return true;
}

// Decides whether the click arms the view. A property that cannot be read counts as absent, so a
// failed link read still lets the kind decide.
bool is_link_or_media(wv2::ContextMenuTarget& target) {
  const auto has_link = target.get_HasLinkUri();
  if (has_link && *has_link) return true;
  const auto kind = target.get_Kind();
  return kind && (*kind == wv2::ContextMenuTargetKind::IMAGE || *kind == wv2::ContextMenuTargetKind::AUDIO ||
                  *kind == wv2::ContextMenuTargetKind::VIDEO);
}

// The menu's place on the screen and the root window it opens over; none when a read fails.
std::optional<std::pair<w32::HWND, w32::POINT>> menu_position(wv2::Controller& controller,
                                                              wv2::ContextMenuRequestedEventArgs& request) {
  auto* windows = bound_stage_windows();
  const auto parent = controller.get_ParentWindow();
  if (windows == nullptr || !parent) return std::nullopt;
  const w32::HWND root = windows->GetAncestor(*parent, w32::GA_ROOT);
  if (root == w32::kNoWindow) return std::nullopt;
  const auto location = request.get_Location();
  const auto bounds = controller.get_Bounds();
  if (!location || !bounds) return std::nullopt;
  // The click is relative to the view and the bounds place the view in its parent, so their sum is
  // in the parent's client coordinates. A click at (10, 20) in a view at left 200, top 50 becomes
  // (210, 70), which is then converted to screen coordinates through the parent, not the root.
  w32::POINT point{saturating_add(location->x, bounds->left), saturating_add(location->y, bounds->top)};
  if (windows->ClientToScreen(*parent, &point) == w32::FALSE) return std::nullopt;
  return std::pair{root, point};
}

// A link or image address as the menu offers it: an http or https address the page gave in at most `units` UTF-16
// units, whose serialization is at most 8,192 bytes; none otherwise.
std::optional<std::string> menu_target_url(std::string_view text, std::size_t units) {
  // Length is checked before parsing, so an oversized address from the page never reaches the
  // parser. The parsed form is measured again because serialization can lengthen it.
  const auto counted = core::utf8::count_utf16_units(text);
  if (!counted || *counted > units) return std::nullopt;
  auto parsed = parse_http_url(text);
  if (!parsed || parsed->size() > kContextMenuUrlBytes) return std::nullopt;
  return parsed;
}

// The selection's words joined by single spaces, when the page's text is at most 8,193 units and the words make 1
// to 1,024 characters; none otherwise.
std::optional<std::string> menu_selection(std::string_view text) {
  // The label helper is called without a limit and applies its own, so this stops the build if the
  // two limits drift apart.
  static_assert(kMaxLabelChars == kContextMenuSelectionChars);
  const auto counted = core::utf8::count_utf16_units(text);
  if (!counted || *counted > kContextMenuSelectionUnits) return std::nullopt;
  return normalize_label_text(text);
}

}  // namespace context_menu_filter

// Copies the menu into plain entries, calling itself once for a submenu. The budget is shared by
// reference across both levels: with 5 left, a submenu holding 3 commands uses 4 and leaves 1 for
// the items after it. Running out returns what was read so far, while a failed read of a required
// property discards everything.
std::optional<std::vector<ContextMenuEntry>> read_context_menu_items(
    platform::webview2::ContextMenuItemCollection& items, bool inside_submenu, int& budget) {
  using Kind = platform::webview2::ContextMenuItemKind;
  const auto within = [](const std::string& text) {
    const auto units = core::utf8::count_utf16_units(text);
    return units && *units <= kContextMenuEntryTextUnits;
  };
  const auto count = items.get_Count();
  if (!count) return std::nullopt;
  std::vector<ContextMenuEntry> read;
  for (std::uint32_t i = 0; i < *count && budget > 0; ++i) {
    // Charged before the item is examined, so separators and items that are later left out cost
    // one as well.
    --budget;
    const auto item = items.GetValueAtIndex(i);
    if (!item || !*item) return std::nullopt;
    ContextMenuEntry entry;
    const auto kind = (*item)->get_Kind();
    if (!kind) return std::nullopt;
    entry.kind = *kind;
    if (entry.kind == Kind::SEPARATOR) {
      read.push_back(std::move(entry));
      continue;
    }
    auto name = (*item)->get_Name();
    auto label = (*item)->get_Label();
    if (!name || !label) return std::nullopt;
    // A text over the limit leaves its field at the default, and the entry is still offered.
    if (within(*name)) entry.name = std::move(*name);
    if (within(*label)) entry.label = std::move(*label);
    if (entry.kind == Kind::SUBMENU) {
      if (inside_submenu) continue;  // one level of nesting only
      const auto children = (*item)->get_Children();
      if (!children || !*children) return std::nullopt;
      auto nested = read_context_menu_items(**children, true, budget);
      if (!nested) return std::nullopt;
      // Leaves out a submenu with nothing to show, whether it had no children, the budget ran out
      // on it, or its only children were deeper submenus.
      if (nested->empty()) continue;
      entry.children = std::move(*nested);
      read.push_back(std::move(entry));
      continue;
    }
    const auto id = (*item)->get_CommandId();
    const auto enabled = (*item)->get_IsEnabled();
    if (!id || !enabled) return std::nullopt;
    entry.command_id = *id;
    entry.enabled = *enabled;
    if (entry.kind == Kind::CHECK_BOX || entry.kind == Kind::RADIO) {
      const auto checked = (*item)->get_IsChecked();
      if (!checked) return std::nullopt;
      entry.checked = *checked;
    }
    // The shortcut is optional: a failed read, an empty text or an overlong one only leaves it
    // out.
    if (auto shortcut = (*item)->get_ShortcutKeyDescription(); shortcut && !shortcut->empty() && within(*shortcut)) {
      entry.shortcut = std::move(*shortcut);
    }
    read.push_back(std::move(entry));
  }
  return read;
}

bool is_allowed_context_menu_item(std::string_view name) {
  // The match below is exact and case-sensitive, so "Copy" is refused although "copy" is listed.
  const auto units = core::utf8::count_utf16_units(name);
  if (!units || *units > kContextMenuNameUnitLimit) return false;
  return std::ranges::find(context_menu_filter::kAllowedItems, name) != context_menu_filter::kAllowedItems.end();
}

// Requires a live event target, the view's own foreground flag and the foreground window. The
// window calls come last, so they are skipped when the view's own state already says no.
bool is_view_in_foreground(const ViewHandlerState& state) {
  return state.target && view_event_target(*state.target) && state.foreground && *state.foreground &&
         is_view_window_in_foreground(state);
}

bool is_view_window_in_foreground(const ViewHandlerState& state) {
  const auto controller = state.controller.lock();
  auto* windows = bound_stage_windows();
  if (!controller || windows == nullptr) return false;
  const auto parent = controller->get_ParentWindow();
  if (!parent) return false;
  const auto root = windows->GetAncestor(*parent, platform::win32::GA_ROOT);
  // Compares top-level windows, as the view's parent may be a child window. Without the first
  // test, a missing root would equal a missing foreground window.
  return root != platform::win32::kNoWindow && root == windows->GetForegroundWindow();
}

// Only the kind and the page address are required. A source address is read for images alone, so
// audio and video targets carry none.
std::optional<ContextMenuTargetDetails> context_menu_target_details(platform::webview2::ContextMenuTarget& target) {
  ContextMenuTargetDetails details;
  const auto kind = target.get_Kind();
  auto page = target.get_PageUri();
  if (!kind || !page) return std::nullopt;
  details.kind = *kind;
  details.page_uri = std::move(*page);
  // Each part the page gave is offered only within its bounds; a part that cannot be read is left out.
  const auto present = [](const platform::webview2::Result<bool>& has) { return has && *has; };
  if (present(target.get_HasLinkUri())) {
    if (const auto link = target.get_LinkUri()) {
      details.link_uri = context_menu_filter::menu_target_url(*link, kContextMenuLinkUnits);
    }
  }
  if (details.kind == platform::webview2::ContextMenuTargetKind::IMAGE && present(target.get_HasSourceUri())) {
    if (const auto source = target.get_SourceUri()) {
      details.source_uri = context_menu_filter::menu_target_url(*source, kContextMenuSourceUnits);
    }
  }
  if (present(target.get_HasSelection())) {
    if (const auto selection = target.get_SelectionText()) {
      details.selection = context_menu_filter::menu_selection(*selection);
    }
  }
  return details;
}

PendingWindowsMenu& PendingWindowsMenu::operator=(PendingWindowsMenu&& other) noexcept {
  if (this != &other) {
    // The record being overwritten still owes WebView2 an answer, so its deferral is completed
    // before the pointer is replaced. The self-assignment test keeps a record from completing a
    // deferral it goes on holding.
    if (deferral) deferral->Complete();
    target = std::move(other.target);
    view_key = other.view_key;
    details = std::move(other.details);
    root_window = other.root_window;
    screen_position = other.screen_position;
    args = std::move(other.args);
    deferral = std::move(other.deferral);
  }
  return *this;
}

// Dropping a record is what answers WebView2, so whoever takes one out of the slot decides by its
// lifetime when the request ends.
PendingWindowsMenu::~PendingWindowsMenu() {
  if (deferral) deferral->Complete();
}

void install_windows_menu_handler(std::shared_ptr<WindowsMenuHandler> handler) {
  // The previous handler is released after the slot holds the new one.
  auto previous = std::exchange(context_menu_filter::menu_slot().handler, std::move(handler));
}

bool windows_menu_handler_missing() { return !context_menu_filter::menu_slot().handler; }

// Hands out shared ownership, so a handler that is replaced during a call lives until that call
// returns.
std::shared_ptr<WindowsMenuHandler> windows_menu_handler() { return context_menu_filter::menu_slot().handler; }

std::optional<PendingWindowsMenu> store_pending_windows_menu(PendingWindowsMenu record) {
  return context_menu_filter::with_pending(
      [&](std::optional<PendingWindowsMenu>& slot) { return std::exchange(slot, std::move(record)); });
}

std::optional<PendingWindowsMenu> take_pending_windows_menu() {
  return context_menu_filter::with_pending(
      [](std::optional<PendingWindowsMenu>& slot) { return std::exchange(slot, std::nullopt); });
}

void withdraw_pending_windows_menu() {
  // The order matters: the handled flag is written while the record lives, and the deferral
  // completes when the record is destroyed at the end of this function.
  auto record = take_pending_windows_menu();
  // Dropped after the borrow ended: completing the deferral may run WebView2's side at once.
  if (record && record->args) record->args->put_Handled(false);
}

bool filter_context_menu(const ViewHandlerState& state, platform::webview2::ContextMenuRequestedEventArgs& request) {
  using namespace context_menu_filter;
  // The epoch is taken once and compared after later calls into WebView2, so a view closed or
  // replaced in between is noticed.
  const auto epoch = state.cell ? view_liveness_epoch(*state.cell) : std::nullopt;
  if (!epoch || !is_view_in_foreground(state)) return false;
  const auto items = request.get_MenuItems();
  if (!items || !*items) return false;
  const auto count = (*items)->get_Count();
  // An oversized menu is refused whole, not cut to the limit.
  if (!count || *count > kContextMenuItemLimit) return false;
  if (!strip_menu(**items, *count)) return false;
  if (!live_at(state, *epoch)) return false;
  *state.arming = ContextMenuArming{kArmingNone, 0};
  // The view was disarmed just above, so a target that cannot be read leaves it disarmed.
  const auto target = request.get_ContextMenuTarget();
  if (target && *target && is_link_or_media(**target)) *state.arming = ContextMenuArming{kArmingArmed, *epoch};

  // From here on the filtered menu is the fallback.
  const auto handler = windows_menu_handler();
  if (!handler || view_liveness_epoch(*state.cell) != epoch) return true;
  const auto controller = state.controller.lock();
  if (!controller) return true;
  const auto position = menu_position(*controller, request);
  if (!position) return true;
  if (!target || !*target) return true;
  auto details = context_menu_target_details(**target);
  auto args = request.weak_from_this().lock();
  if (!details || !args) return true;
  // Taken after the other checks have passed, so none of the early returns above leaves a deferral
  // open.
  auto deferral = request.GetDeferral();
  if (!deferral || !*deferral) return true;

  // Copied because the details move into the record, which the handler may take and destroy during
  // the call below.
  const ContextMenuTargetDetails shown = *details;
  PendingWindowsMenu record;
  record.target = state.target;
  record.view_key = state.view_key;
  record.details = std::move(*details);
  record.root_window = position->first;
  record.screen_position = position->second;
  record.args = std::move(args);
  record.deferral = std::move(*deferral);
  {
    // The displaced record completes its deferral here, before the handler is asked.
    auto displaced = store_pending_windows_menu(std::move(record));
  }
  // Asked outside the slot's borrow: the desktop may take the record back at once.
  if (!handler->show_windows_menu(state.view_key, shown, position->first, position->second)) {
    // If the handler refused after already taking the record, the slot is empty and this does
    // nothing.
    withdraw_pending_windows_menu();
  }
  return false;
}

}  // namespace nomvel::engine
