#pragma once
// The layout pass of the focused window: which items are shown and where, the content frame inside the chrome, the
// chrome's place told to the desktop, the layout event and the engine's view placement; with the window geometry
// messages, the sidebar card, the sidebar resize guide and the split-divider drag.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;

inline constexpr double kMinSidebarWidth = 56.0;
inline constexpr double kMaxSidebarWidth = 460.0;
inline constexpr double kMaxCaptionInset = 64.0;
inline constexpr double kCardMargin = 8.0;
inline constexpr double kGuideWidth = 2.0;
inline constexpr double kSplitGap = 8.0;

// What a pass did: the engine took the placement (its work is pending), nothing was placed, or the engine does not
// support it.
enum class LayoutResult : std::uint8_t { Accepted = 0, NotPlaced = 1, Unsupported = 2 };

struct ShellPresentationFlags {
  bool app_window_shown = true;
  bool app_window_active = true;
  bool layout_suppressed = false;
  bool prompt_shown = false;  // a page permission prompt is on screen
  bool prompt_in_sidebar = false;
  bool focus_session_running = false;
  // The return to browsing applies its layout before it replays a parked command: nothing is placed meanwhile.
  bool return_with_parked_command = false;
};

// A tab the Work pane asked to show alone in a window; `told` once the front-end heard of it.
struct WorkPresentationSlot {
  core::ids::ItemId item;
  std::uint64_t window = 0;
  bool told = false;
};

// A tab shown over a tool view in a floating frame of its own.
struct TransientTab {
  std::uint64_t window = 0;
  core::ids::ItemId item;
  core::SplitRect frame;
};

struct DividerDrag {
  std::uint64_t window = 0;
  core::SplitDivider divider;
  core::SplitTree split;  // the tree as the drag began
  core::SplitRect content;
  core::SplitPoint grab;  // the point's offset inside the divider
  std::optional<double> preview_ratio;
};

struct PendingWindowSize {
  double width = 0;
  double height = 0;
};

// The layout event the front-end receives as "nomvel:layout".
struct WindowLayoutEvent {
  std::uint64_t window = 0;
  std::vector<core::SplitPane> placements;
  std::optional<core::SplitRect> content;
  bool tool_view_shown = false;
  bool app_window_shown = true;
  std::optional<std::string> overlay_item;  // the transient tab's id text
  bool work_presentation = false;
  friend bool operator==(const WindowLayoutEvent&, const WindowLayoutEvent&) = default;
};

// What the chrome was last told of the window's native surfaces ("nomvel:layout"), to tell it again only on a change.
struct ToldDivider {
  core::SplitRect strip;
  bool vertical = false;
  friend bool operator==(const ToldDivider&, const ToldDivider&) = default;
};
struct ToldWorkPane {
  core::ids::ItemId item;
  core::SplitRect rect;
  bool presented = false;
  std::uint32_t generation = 0;
  friend bool operator==(const ToldWorkPane&, const ToldWorkPane&) = default;
};
struct ToldLayout {
  std::uint64_t window = 0;
  std::vector<ToldDivider> dividers;
  std::optional<ToldWorkPane> work_pane;
  friend bool operator==(const ToldLayout&, const ToldLayout&) = default;
};

struct ShellWindowLayout {
  ShellPresentationFlags presentation_flags;
  std::optional<DividerDrag> divider_drag_state;
  std::optional<PendingWindowSize> pending_window_size;
  std::optional<double> pending_caption_inset;
  std::optional<WorkPresentationSlot> work_presentation_slot;
  std::optional<TransientTab> transient_tab;
  // Profiles whose content policy is not applied yet: their pages are not shown.
  std::set<core::ids::ProfileId> profiles_without_content_policy;
  // The sidebar placement the page permission prompt was last emitted with.
  std::optional<bool> prompt_emitted_in_sidebar;
  std::optional<ToldLayout> told_layout;
};

// The focused window's split when it holds the active item and every leaf is valid, else the active item alone
// while it is alive; none without a focused window.
std::optional<core::SplitTree> current_split_layout(const ShellState& state);
LayoutResult project_window_layout(ShellState& state);

// 56..460; a value that is not finite is 56.
double clamp_sidebar_width(double width);
// A finite value in 0..64, else 0.
double clamp_caption_inset(double inset);
core::SplitRect sidebar_card_frame(const ShellWindowRecord& window);
std::optional<core::SplitRect> sidebar_resize_guide_frame(bool active, double proposed, const ShellWindowRecord& window);

void window_resized(ShellState& state, double width, double height);
void set_sidebar_width(ShellState& state, double width, bool reset_engine_state);
// Stores both flags when either changed, turns the peek off, tells the engine the sidebar state and lays the window
// out again; unchanged flags do nothing.
void set_sidebar_hidden(ShellState& state, bool hidden, bool by_person);
// A put-away sidebar comes over the page as the card while it peeks (sliding when `slide`), and goes beneath it again;
// a shown sidebar does not peek, and a card window keeps its own card.
void set_sidebar_peek(ShellState& state, bool peek, bool slide);
void set_caption_inset(ShellState& state, double inset);
void set_card_mode(ShellState& state, bool capable, bool pinned);
void show_sidebar_card(ShellState& state, bool show, bool animate);
// Hiding the window also ends what only a shown window may hold: the card, a divider drag, the active tab's activity
// and the prompt's placement are looked at again.
void set_app_window_shown(ShellState& state, ShellModel& model, bool shown);

void set_app_window_active(ShellState& state, bool active);
// A prompt placed in the sidebar leaves the page shown; suppression hides it. Each runs a layout pass when it changed.
void set_prompt_in_sidebar(ShellState& state, bool in_sidebar);
void set_layout_suppressed(ShellState& state, bool suppressed);
// The sidebar resize guide at the proposed width, or hidden when the resize is not active.
void show_sidebar_resize_guide(ShellState& state, bool active, double proposed);

// The pane of the focused window's layout under the point with the edge zone a dropped tab would take; none over no
// pane and while a tool view is shown.
std::optional<core::SplitDropTarget> drop_target_at_point(const ShellState& state, core::SplitPoint point);
// The drop pointer: kind 1 shows the drop indicator under the point, any other kind hides it.
inline constexpr std::uint8_t kDropPointerOver = 1;
void take_drop_pointer(ShellState& state, std::uint8_t kind, core::SplitPoint point);

void begin_split_divider_drag(ShellState& state, core::SplitPoint point);
void drag_split_divider(ShellState& state, core::SplitPoint point);
void cancel_split_divider_drag(ShellState& state);

}  // namespace nomvel::app
