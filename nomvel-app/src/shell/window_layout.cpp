/*
 * Works out where the focused window's pages, sidebar chrome and dividers go, and passes the
 * result to the desktop host, the event sink and the engine, in that order. project_window_layout
 * picks one source of panes: the Work presentation item, the Work pane's tab or the current split.
 * Most setters change a window field or a flag and then call it. Drop targets and divider drags
 * start from the same split and content frame as the layout. A window size or caption inset that
 * arrives before a window has focus waits in the shared layout state for the next layout.
 */
#include "nomvel/app/shell/window_layout.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/core/layout.hpp"
#include "nomvel/ipc/layout.hpp"

namespace nomvel::app {

using core::SplitRect;

namespace {

// Gives null both for an item that is no tab and for a tab whose view is not open, so callers need
// a single test.
const core::Tab* live_tab(const ShellState& state, core::ids::ItemId id) {
  const core::Tab* tab = core::items_tab(state.tables.items, id);
  return tab != nullptr && tab->view_open ? tab : nullptr;
}

// A view held hidden may be shown once the chrome verified its committed document: the layout that goes ahead of
// its reveal gives it its pane.
bool may_show_view(const ShellState& state, core::ids::ItemId id) {
  if (!state.projections.hidden_exact_views.contains(id)) return true;
  const auto& barriers = state.chrome_presentation.presentation_barriers;
  const auto barrier = barriers.find(id);
  return barrier != barriers.end() && barrier->second.verified;
}

// A leaf with a live view that may be shown: with an address or still loading, and not held hidden.
bool source_shows_page(const ShellState& state, const core::SplitTree& source) {
  // One such leaf is enough: a split of two with one closed view still counts as showing a page.
  return std::ranges::any_of(core::split_tree_leaves(source), [&](core::ids::ItemId id) {
    const core::Tab* tab = live_tab(state, id);
    const bool loading = core::items_pending_navigation_serial(state.tables.items, id).has_value();
    return tab != nullptr && (tab->url || loading) && may_show_view(state, id);
  });
}

// A video window's video leaves the band at its foot to the window's own controls, which its chrome draws there.
core::PageLayout window_page_area(const ShellState& state, const ShellWindowRecord& window, bool has_page) {
  core::WindowLayoutInsets insets;
  insets.sidebar_width = window.chrome.sidebar_width;
  insets.gutter = window.chrome.frame_inset;
  insets.top_inset = window.chrome.caption_inset;
  insets.sidebar_hidden = window.chrome.sidebar_hidden;
  // The hidden column's second flag is the person's Page Only: the page takes the gutter as well.
  insets.page_only = window.chrome.sidebar_hidden && window.chrome.sidebar_hidden_by_person;
  const bool video_window = state.tab_windows.compact_parents.contains(window.number);
  return core::layout_page_area(window.width, window.height, video_window, insets, has_page);
}

// Pages are not shown whatever covers them: a prompt over the page, suppression, a focus session, a hidden window,
// a profile whose content policy is not applied yet.
bool pages_withheld(const ShellState& state, const ShellWindowRecord& window) {
  // A prompt placed in the sidebar leaves the pages visible; set_prompt_in_sidebar can therefore
  // bring them back.
  const auto& flags = state.window_layout.presentation_flags;
  return (flags.prompt_shown && !flags.prompt_in_sidebar) || flags.layout_suppressed || flags.focus_session_running ||
         !flags.app_window_shown || state.window_layout.profiles_without_content_policy.contains(window.profile);
}

// Adds the tool view to the other reasons. shown_work_pane asks pages_withheld alone, because its
// page is placed while the Work tool view is showing and this test would always refuse it.
bool content_withheld(const ShellState& state, const ShellWindowRecord& window) {
  return window_shows_tool_view(state, window) || pages_withheld(state, window);
}

// The content frame of the window's current layout source, or none when it is withheld.
std::optional<SplitRect> content_frame(const ShellState& state, const ShellWindowRecord& window,
                                       const std::optional<core::SplitTree>& source) {
  if (content_withheld(state, window)) return std::nullopt;
  return window_page_area(state, window, source && source_shows_page(state, *source)).page;
}

void apply_pending_geometry(ShellState& state, ShellWindowRecord& window) {
  auto& layout = state.window_layout;
  // window_resized and set_caption_inset leave these values when no window has focus. Each is
  // taken once and then cleared, so it cannot overwrite a later size of the window. The inset was
  // clamped before it was stored.
  if (layout.pending_window_size) {
    window.width = layout.pending_window_size->width;
    window.height = layout.pending_window_size->height;
    layout.pending_window_size.reset();
  }
  if (layout.pending_caption_inset) {
    window.chrome.caption_inset = *layout.pending_caption_inset;
    layout.pending_caption_inset.reset();
  }
}

void refresh_sidebar_card(ShellState& state, const ShellWindowRecord& window) {
  // A card-capable window tracks its card in card_shown, another window in sidebar_peek. The frame
  // depends on the window size and the sidebar width, so a card on screen has to be placed again
  // when either changes; one that is not shown is left alone.
  const bool card = window.chrome.card_capable ? window.chrome.card_shown : window.chrome.sidebar_peek;
  if (card && state.window_layout.presentation_flags.app_window_shown && state.ports.engine) {
    static_cast<void>(state.ports.engine->set_sidebar_card(window.number, sidebar_card_frame(window), true, false));
  }
}

}  // namespace

// Gives the window's split while it contains the active item and is valid for the active space,
// otherwise the active tab alone. The split comes back as a clone, so a caller can change it
// without touching the window.
std::optional<core::SplitTree> current_split_layout(const ShellState& state) {
  if (!state.tables.focused_window) return std::nullopt;
  const auto found = state.tables.windows.records.find(*state.tables.focused_window);
  if (found == state.tables.windows.records.end()) return std::nullopt;
  const ShellWindowRecord& window = found->second;
  if (!window.active_item) return std::nullopt;
  const core::Item* active = core::items_get(state.tables.items, *window.active_item);
  // An active item from another space or profile gives no layout at all, so its page cannot appear
  // under the wrong one.
  if (active == nullptr || active->placement.space() != window.active_space ||
      item_profile(state.tables, *window.active_item) != window.profile) {
    return std::nullopt;
  }
  if (window.split && core::split_tree_contains(*window.split, *window.active_item) &&
      core::split_tree_is_valid_for_space(*window.split, state.tables.items, state.tables.spaces,
                                          window.active_space)) {
    return core::split_tree_clone(*window.split);
  }
  // The lone tab must have an open view. Leaves of a split are not tested for that here, so a
  // split may hold a leaf without one.
  if (live_tab(state, *window.active_item) == nullptr) return std::nullopt;
  return core::SplitTree::leaf(*window.active_item);
}

namespace {

// The Work pane's tab, shown alone while it still can be; a slot that no longer applies is emptied and released.
std::optional<core::ids::ItemId> work_presentation_item(ShellState& state, const ShellWindowRecord* window) {
  auto& slot = state.window_layout.work_presentation_slot;
  if (!slot) return std::nullopt;
  // The slot applies to one window and one profile. If focus moves to another window, the view
  // closes or the profile differs, the slot ends below.
  const bool presentable = window != nullptr && slot->window == window->number && live_tab(state, slot->item) &&
                           item_profile(state.tables, slot->item) == window->profile;
  if (presentable && state.ports.engine && state.ports.engine->can_present_work_item()) {
    // The sink hears of the start once; later layouts find told already set and stay quiet.
    if (!slot->told && state.ports.events) state.ports.events->work_presentation(shell_event_window(state), true);
    slot->told = true;
    return slot->item;
  }
  // Copied first, because the item and the told flag are still needed after the slot is emptied,
  // and the slot is already empty when the engine and the sink are called.
  const WorkPresentationSlot ended = *slot;
  slot.reset();
  if (state.ports.engine) state.ports.engine->release_work_presentation(ended.item);
  // The end is reported only if the start was marked as told, which keeps the two events paired.
  if (ended.told && state.ports.events) state.ports.events->work_presentation(shell_event_window(state), false);
  return std::nullopt;
}

// The transient tab's frame fitted into the window, while a tool view covers the window's browser.
std::optional<SplitRect> overlay_frame(const ShellState& state, const ShellWindowRecord& window, bool tool_view) {
  const auto& transient = state.window_layout.transient_tab;
  if (!tool_view || !transient || transient->window != window.number) return std::nullopt;
  return core::fit_window_frame(window.width, window.height, transient->frame);
}

// The window's Work pane while the window shows Work: the pane as the chrome is told of it, and whether its tab is
// placed in the pane's rectangle (a live view of the window's profile and active space that may be shown).
struct ShownWorkPane {
  // Points into state.work_panes, so it holds only as long as that entry does. Null means the
  // window shows no Work pane.
  const WorkPaneState* pane = nullptr;
  bool placed = false;
};
ShownWorkPane shown_work_pane(const ShellState& state, const ShellWindowRecord& window) {
  const auto found = state.work_panes.find(window.number);
  if (found == state.work_panes.end() || found->second.kind == WorkPaneKind::None ||
      focused_tool_surface(state) != ToolView::Work) {
    return {};
  }
  const WorkPaneState& pane = found->second;
  const core::Item* item = core::items_get(state.tables.items, pane.item);
  // When one of these tests fails the pane is still returned with placed false, so the chrome
  // keeps learning its rectangle while no page is put there.
  const bool placed = item != nullptr && item->placement.space() == window.active_space &&
                      item_profile(state.tables, pane.item) == window.profile &&
                      item_in_focused_window(state, pane.item) && live_tab(state, pane.item) != nullptr &&
                      may_show_view(state, pane.item) && !pages_withheld(state, window);
  return {&pane, placed};
}

// "nomvel:layout": the split's divider strips and the Work pane's hole, told only when it changed.
void emit_layout_state(ShellState& state, const ShellWindowRecord& window, const ShownWorkPane& shown,
                       const std::optional<core::SplitTree>& source, const std::optional<SplitRect>& content,
                       bool tool_view) {
  // Starts out empty, so when a tool view covers the split, or the content is withheld, the chrome
  // is told of a layout without dividers and can drop the old ones.
  ToldLayout told{window.number, {}, std::nullopt};
  if (source && content && !tool_view) {
    for (const core::SplitDivider& divider : core::split_tree_dividers(*source, *content, kSplitGap)) {
      told.dividers.push_back({divider.strip, divider.axis == core::SplitAxis::SideBySide});
    }
  }
  if (shown.pane != nullptr) {
    told.work_pane = ToldWorkPane{shown.pane->item, shown.pane->rect, shown.placed, shown.pane->generation};
  }
  auto& last = state.window_layout.told_layout;
  // The window number is part of the record, so moving focus to a window with the same dividers is
  // still told.
  if (last == told) return;
  last = told;
  if (!state.ports.events) return;
  ipc::LayoutState layout;
  for (const ToldDivider& divider : told.dividers) {
    layout.dividers.push_back(
        {divider.strip.x, divider.strip.y, divider.strip.width, divider.strip.height, divider.vertical});
  }
  if (told.work_pane) {
    const ToldWorkPane& pane = *told.work_pane;
    layout.work_pane = ipc::WorkPaneLayout{pane.item.to_string(), pane.rect.x,     pane.rect.y,     pane.rect.width,
                                           pane.rect.height,       pane.presented, pane.generation};
  }
  state.ports.events->layout(shell_event_window(state), layout);
}

void reemit_moved_prompt(ShellState& state) {
  auto& layout = state.window_layout;
  if (!layout.presentation_flags.prompt_shown) {
    // Forgetting the last place lets the next prompt be reported even if it appears where the
    // previous one was.
    layout.prompt_emitted_in_sidebar.reset();
    return;
  }
  const bool in_sidebar = layout.presentation_flags.prompt_in_sidebar;
  // An empty value equals neither true nor false, so the first layout with a prompt always gets
  // past this test; after that just a move does.
  if (layout.prompt_emitted_in_sidebar == in_sidebar) return;
  layout.prompt_emitted_in_sidebar = in_sidebar;
  if (state.ports.events) state.ports.events->permission_prompt_placed(shell_event_window(state), in_sidebar);
}

}  // namespace

LayoutResult project_window_layout(ShellState& state) {
  ShellWindowRecord* window = focused_window_record(state);
  // Called before the test for a window, so that a Work slot is ended and its view released even
  // when no window has focus.
  const auto work_item = work_presentation_item(state, window);
  if (window == nullptr) return LayoutResult::NotPlaced;
  // The waiting size and inset must be in the window before any frame below is measured from it.
  apply_pending_geometry(state, *window);
  const bool tool_view = window_shows_tool_view(state, *window);
  // A tool view lays itself out; the pages behind it are not placed.
  // The Work pane's tab is the one page placed over Work, in the pane's own rectangle.
  const ShownWorkPane pane = shown_work_pane(state, *window);
  const auto overlay = overlay_frame(state, *window, tool_view);
  // The Work presentation item comes first, then the overlay, then the pane. While either of the
  // first two applies, the pane's tab is not placed.
  const bool pane_placed = !work_item && !overlay && pane.placed;
  std::optional<core::SplitTree> source;
  if (work_item) {
    source = core::SplitTree::leaf(*work_item);
  } else if (pane_placed) {
    source = core::SplitTree::leaf(pane.pane->item);
  } else if (!tool_view && !state.window_layout.presentation_flags.return_with_parked_command) {
    source = current_split_layout(state);
  }
  // The later lines take precedence: content_frame gives none under a tool view, the overlay then
  // supplies its own frame, and a Work presentation item takes the whole window over both.
  auto content = content_frame(state, *window, source);
  if (overlay) content = overlay;
  if (work_item) content = SplitRect{0, 0, window->width, window->height};
  if (pane_placed) content = pane.pane->rect;
  // The pane is a hole in the Work surface, which keeps the whole window: the chrome is laid out as without a page.
  const bool chrome_around_page = content.has_value() && !pane_placed;
  const core::PageLayout area = window_page_area(state, *window, chrome_around_page);

  // The host goes first. If it is missing or refuses, neither the sink nor the engine hears of
  // this layout, and the caller gets NotPlaced.
  if (!state.ports.desktop_host || !state.ports.desktop_host->place_window_chrome(
                                       window->number, area.column, window->chrome.sidebar_on_right,
                                       chrome_around_page)) {
    return LayoutResult::NotPlaced;
  }
  WindowLayoutEvent event;
  event.window = window->number;
  event.content = content;
  event.tool_view_shown = tool_view;
  event.app_window_shown = state.window_layout.presentation_flags.app_window_shown;
  event.work_presentation = work_item.has_value();
  if (overlay) event.overlay_item = state.window_layout.transient_tab->item.to_string();
  // The tree the panes are laid out from goes with them: the engine's stage lays the views out by it.
  std::optional<core::SplitTree> laid_out;
  // An overlay over a tool view has a content frame but no panes from a split, so it fails this
  // test and goes out with empty placements.
  if (source && content && (!tool_view || work_item || pane_placed)) {
    event.placements = core::split_tree_layout(*source, *content, kSplitGap);
    laid_out = core::split_tree_clone(*source);
  }
  // A tab still loading its first document keeps its page area but gets no pane: the engine would otherwise show
  // its view as soon as the first load settled, ahead of the commit that holds the view hidden until the chrome
  // verified it, and the next layout would take it away again, so the page came, went and came back.
  if (!work_item && !pane_placed) {
    std::erase_if(event.placements, [&](const core::SplitPane& pane) {
      // A leaf without a live view is not removed by this test, so its pane stays among the
      // placements. The tree in laid_out also keeps the leaves dropped here.
      const core::Tab* tab = live_tab(state, pane.item);
      return tab != nullptr && !tab->url;
    });
  }
  if (state.ports.events) state.ports.events->window_layout(event.window, event);
  emit_layout_state(state, *window, pane, source, content, tool_view);
  // Stays NotPlaced when there is no engine or its answer is neither queued nor unsupported.
  LayoutResult result = LayoutResult::NotPlaced;
  if (state.ports.engine) {
    switch (state.ports.engine->apply_content_layout(window->number, event.placements, content, laid_out)) {
      case kEngineQueued:
        result = LayoutResult::Accepted;
        break;
      case kEngineUnsupported:
        result = LayoutResult::Unsupported;
        break;
      default:
        break;
    }
  }
  reemit_moved_prompt(state);
  return result;
}

// Uses the split and content frame that the layout uses, so a point is matched against the panes
// as they are laid out. A tool view, withheld content or a point without a side or an item gives
// none.
std::optional<core::SplitDropTarget> drop_target_at_point(const ShellState& state, core::SplitPoint point) {
  if (!state.tables.focused_window) return std::nullopt;
  const auto found = state.tables.windows.records.find(*state.tables.focused_window);
  if (found == state.tables.windows.records.end() || window_shows_tool_view(state, found->second)) return std::nullopt;
  const auto source = current_split_layout(state);
  const auto content = content_frame(state, found->second, source);
  if (!source || !content) return std::nullopt;
  auto target = core::split_tree_leaf_at_point(*source, *content, kSplitGap, point);
  if (target.side == core::SplitDropSide::None || !target.item) return std::nullopt;
  return target;
}

void take_drop_pointer(ShellState& state, std::uint8_t kind, core::SplitPoint point) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !state.ports.engine) return;
  // A pointer event of another kind passes an empty target, which replaces the one set while the
  // pointer was over the window.
  const auto target = kind == kDropPointerOver ? drop_target_at_point(state, point) : std::nullopt;
  state.ports.engine->set_divider_hover(window->number, target);
}

double clamp_sidebar_width(double width) {
  // std::clamp returns NaN unchanged, so this test has to come first. Infinity gives the minimum
  // as well, not the maximum.
  if (!std::isfinite(width)) return kMinSidebarWidth;
  return std::clamp(width, kMinSidebarWidth, kMaxSidebarWidth);
}

// An inset out of range becomes 0 instead of the nearest limit, so one just above kMaxCaptionInset
// leaves no inset.
double clamp_caption_inset(double inset) {
  return std::isfinite(inset) && inset >= 0 && inset <= kMaxCaptionInset ? inset : 0.0;
}

SplitRect sidebar_card_frame(const ShellWindowRecord& window) {
  // The card starts one margin in, so a width of at most the window's less one margin keeps its
  // right edge inside the window. In a window narrower than the margin the width is 0, never
  // negative.
  const double width = std::max(0.0, std::min(window.chrome.sidebar_width + 2 * kCardMargin, window.width - kCardMargin));
  const double height = std::max(0.0, window.height - 2 * kCardMargin);
  return SplitRect{kCardMargin, kCardMargin, width, height};
}

std::optional<SplitRect> sidebar_resize_guide_frame(bool active, double proposed, const ShellWindowRecord& window) {
  if (!active) return std::nullopt;
  const bool finite = std::isfinite(proposed);
  const double x = finite ? std::clamp(proposed, kMinSidebarWidth, kMaxSidebarWidth) : kMinSidebarWidth;
  double guide_x = 0;
  double y = 0;
  if (window.chrome.card_capable) {
    const double w = finite ? x + 2 * kCardMargin : kMinSidebarWidth + 2 * kCardMargin;
    // The same width as in sidebar_card_frame, taken for the proposed sidebar, so the guide lies
    // along the inside of the card's future right edge. If the margin were 8 and the guide 2 wide,
    // a proposal of 300 in a wide window gives w and m of 316: the card would end at 324 and the
    // guide starts at 322.
    const double m = std::max(0.0, std::min(w, std::max(0.0, window.width - kCardMargin)));
    guide_x = std::max(kCardMargin, m + kCardMargin - kGuideWidth);
    y = kCardMargin;
  } else {
    const double t = window.chrome.frame_inset;
    y = t;
    // Without a card the guide ends at the proposed width plus the frame inset. In a narrow window
    // it is held inside the right inset, but that limit itself never goes left of the left inset.
    guide_x = std::min(x + t - kGuideWidth, std::max(t, window.width - t - kGuideWidth));
  }
  return SplitRect{guide_x, y, kGuideWidth, std::max(0.0, window.height - 2 * y)};
}

void window_resized(ShellState& state, double width, double height) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) {
    // Each new size replaces the waiting one, so the last one before a window gets focus counts.
    state.window_layout.pending_window_size = PendingWindowSize{width, height};
    return;
  }
  window->width = width;
  window->height = height;
  // project_window_layout does not place the card, so it has to be moved here as well.
  refresh_sidebar_card(state, *window);
  static_cast<void>(project_window_layout(state));
}

void set_sidebar_width(ShellState& state, double width, bool reset_engine_state) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  window->chrome.sidebar_width = clamp_sidebar_width(width);
  refresh_sidebar_card(state, *window);
  if (reset_engine_state && state.ports.engine) state.ports.engine->set_window_state_byte(window->number, 0);
  static_cast<void>(project_window_layout(state));
}

void set_sidebar_peek(ShellState& state, bool peek, bool slide) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  auto& chrome = window->chrome;
  // A peek needs a hidden sidebar and a shown app window. Without them a request to open counts as
  // a request to close, so a peek already open ends.
  const bool peeks = peek && chrome.sidebar_hidden && state.window_layout.presentation_flags.app_window_shown;
  if (chrome.sidebar_peek == peeks) return;
  chrome.sidebar_peek = peeks;
  // In a card-capable window the flag alone changes, as show_sidebar_card moves the card there. No
  // layout follows in either case, because the page area is not measured from the peek.
  if (chrome.card_capable || !state.ports.engine) return;
  static_cast<void>(state.ports.engine->set_sidebar_card(window->number, sidebar_card_frame(*window), peeks, slide));
}

void set_sidebar_hidden(ShellState& state, bool hidden, bool by_person) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  auto& chrome = window->chrome;
  // The reason counts as well as the state: if the column stays hidden but now by the person, the
  // page takes the gutter too and a new layout is needed.
  if (chrome.sidebar_hidden == hidden && chrome.sidebar_hidden_by_person == by_person) return;
  // Ends an open peek, so that its card does not remain beside a column that has come back.
  set_sidebar_peek(state, false, false);
  chrome.sidebar_hidden = hidden;
  chrome.sidebar_hidden_by_person = by_person;
  if (state.ports.engine) state.ports.engine->set_window_state_byte(window->number, 0);
  static_cast<void>(project_window_layout(state));
}

void set_caption_inset(ShellState& state, double inset) {
  // Clamped before it is stored or compared. An inset of -5 followed by NaN gives 0 both times, so
  // the second causes no layout.
  const double kept = clamp_caption_inset(inset);
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) {
    state.window_layout.pending_caption_inset = kept;
    return;
  }
  if (window->chrome.caption_inset == kept) return;
  window->chrome.caption_inset = kept;
  static_cast<void>(project_window_layout(state));
}

void set_card_mode(ShellState& state, bool capable, bool pinned) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  // A pinned card makes the window card-capable even when it was not reported as such.
  const bool now_capable = capable || pinned;
  if (window->chrome.card_capable == now_capable && window->chrome.card_pinned == pinned) return;
  window->chrome.card_capable = now_capable;
  window->chrome.card_pinned = pinned;
  // Hides the card at each change of mode, so card_shown does not carry over from the old one when
  // there is an engine.
  show_sidebar_card(state, false, false);
  if (state.ports.engine) state.ports.engine->set_window_state_byte(window->number, 0);
  static_cast<void>(project_window_layout(state));
}

void show_sidebar_card(ShellState& state, bool show, bool animate) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !state.ports.engine) return;
  const SplitRect frame = sidebar_card_frame(*window);
  if (show && window->chrome.card_capable) {
    if (!state.window_layout.presentation_flags.app_window_shown) return;
    // The card counts as shown only once the engine has queued it. Otherwise the flag keeps its
    // value, and refresh_sidebar_card does not place a card that was never accepted.
    if (state.ports.engine->set_sidebar_card(window->number, frame, true, animate) == kEngineQueued) {
      window->chrome.card_shown = true;
    }
    return;
  }
  // Reached with show set when the window is not card-capable: a card still on screen is then
  // taken away, and otherwise nothing happens. A plain request to hide always goes to the engine.
  if (show && !window->chrome.card_shown) return;
  static_cast<void>(state.ports.engine->set_sidebar_card(window->number, frame, false, animate));
  window->chrome.card_shown = false;
}

void set_app_window_shown(ShellState& state, ShellModel& model, bool shown) {
  if (!shown) set_sidebar_peek(state, false, false);
  // Must be set before the layout at the end, which withholds the pages while the window is hidden
  // and places them again once it is shown.
  state.window_layout.presentation_flags.app_window_shown = shown;
  if (!shown) {
    ShellWindowRecord* window = focused_window_record(state);
    // Hiding the window also ends what floats over it: the peek above, the card here and a divider
    // drag next, which takes its guide along.
    if (window && window->chrome.card_shown) show_sidebar_card(state, false, false);
    cancel_split_divider_drag(state);
    if (window && window->active_item) model.touch_tab(state, *window->active_item);
    model.recheck_permission_prompt(state);
  }
  static_cast<void>(project_window_layout(state));
}

void set_app_window_active(ShellState& state, bool active) {
  // No layout follows, since none of the measuring above reads this flag.
  state.window_layout.presentation_flags.app_window_active = active;
}

void set_prompt_in_sidebar(ShellState& state, bool in_sidebar) {
  auto& flags = state.window_layout.presentation_flags;
  if (flags.prompt_in_sidebar == in_sidebar) return;
  flags.prompt_in_sidebar = in_sidebar;
  // The layout decides anew whether the prompt withholds the pages, and on its way out reports the
  // prompt's new place.
  static_cast<void>(project_window_layout(state));
}

void set_layout_suppressed(ShellState& state, bool suppressed) {
  auto& flags = state.window_layout.presentation_flags;
  if (flags.layout_suppressed == suppressed) return;
  flags.layout_suppressed = suppressed;
  static_cast<void>(project_window_layout(state));
}

void show_sidebar_resize_guide(ShellState& state, bool active, double proposed) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !state.ports.engine) return;
  // Moves just the guide; the sidebar keeps its width until set_sidebar_width is called. When not
  // active the frame is empty, which takes the guide away.
  state.ports.engine->show_resize_guide(window->number, sidebar_resize_guide_frame(active, proposed, *window));
}

void begin_split_divider_drag(ShellState& state, core::SplitPoint point) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window_shows_tool_view(state, *window) || !window->split) return;
  const auto source = current_split_layout(state);
  // The tree on screen must be the window's own split. If current_split_layout fell back to the
  // active tab alone, there is no divider to drag.
  if (!source || !core::split_tree_equal(*source, *window->split)) return;
  const auto content = content_frame(state, *window, source);
  if (!content) return;
  auto divider = core::split_tree_divider_at_point(*source, *content, kSplitGap, point);
  if (!divider) return;
  // Where inside the strip the pointer took hold. Grabbed at 403 on a strip that starts at 400,
  // the offset is 3, and moving the pointer to 503 puts the leading edge at 500, without a jump at
  // the start.
  const core::SplitPoint grab{point.x - divider->strip.x, point.y - divider->strip.y};
  state.window_layout.divider_drag_state =
      DividerDrag{window->number, std::move(*divider), core::split_tree_clone(*source), *content, grab, std::nullopt};
}

void drag_split_divider(ShellState& state, core::SplitPoint point) {
  auto& drag = state.window_layout.divider_drag_state;
  if (!drag) return;
  ShellWindowRecord* window = focused_window_record(state);
  // The divider's path is meaningful only in the tree it was found in, so a drag ends once the
  // focused window or its split no longer matches the copy taken at the start.
  if (window == nullptr || window->number != drag->window || !window->split ||
      !core::split_tree_equal(*window->split, drag->split)) {
    cancel_split_divider_drag(state);
    return;
  }
  const auto& divider = drag->divider;
  // Less the grab offset, the pointer is where the divider's leading edge goes.
  const core::SplitPoint pointer{point.x - drag->grab.x, point.y - drag->grab.y};
  const double ratio = core::split_ratio_from_drag(divider.axis, divider.branch_rect, kSplitGap, pointer);
  // The ratio is tried on a clone. Finding the same divider again in it shows where the strip
  // would land, while the window's split keeps its ratio during the drag.
  core::SplitTree preview = core::split_tree_clone(drag->split);
  core::split_tree_set_ratio(preview, divider.path, ratio);
  const auto moved = core::split_tree_divider_by_path(preview, drag->content, kSplitGap, divider.path);
  if (!moved) return;
  const auto& branch = moved->branch_rect;
  SplitRect guide;
  if (divider.axis == core::SplitAxis::SideBySide) {
    // Starts one unit before the middle of the strip: a strip at 500 that is 8 wide puts the guide
    // at 503. The guide runs along the branch being divided, not the whole content.
    guide = {moved->strip.x + moved->strip.width / 2 - 1, branch.y, kGuideWidth, branch.height};
  } else {
    guide = {branch.x, moved->strip.y + moved->strip.height / 2 - 1, branch.width, kGuideWidth};
  }
  // Also records that a guide has been requested, which cancel_split_divider_drag relies on.
  drag->preview_ratio = ratio;
  if (state.ports.engine) state.ports.engine->show_resize_guide(drag->window, guide);
}

void cancel_split_divider_drag(ShellState& state) {
  auto& drag = state.window_layout.divider_drag_state;
  if (!drag) return;
  // Both values are read before the drag is dropped. A drag that never moved has no preview ratio,
  // so the engine is not asked to remove a guide. Without a drag the call does nothing, so callers
  // need not test for one.
  const bool guide_shown = drag->preview_ratio.has_value();
  const std::uint64_t window = drag->window;
  drag.reset();
  if (guide_shown && state.ports.engine) state.ports.engine->show_resize_guide(window, std::nullopt);
}

}  // namespace nomvel::app
