#pragma once
// The native surfaces of the focused window that the chrome draws around (module "nomvel_ipc"): the split dividers'
// hit-strips and the Work browser pane's hole, in the window's logical coordinates; and what the chrome sends back
// for the pane: what it should show and the hole it measured, each checked before any use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// A split divider's hit-strip, which the chrome renders as a drag target where the platform has no native dividers.
struct DividerView {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool vertical = false;
  friend bool operator==(const DividerView&, const DividerView&) = default;
};
NOMVEL_JSON_TYPE(DividerView);
NOMVEL_JSON_HOLDS_REALS(DividerView);

// The Work browser pane's hole as native applied it.
struct WorkPaneLayout {
  std::string tab;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // False while the pane's tab has no live view: after a crash, a discard, or while a modal prompt holds the stage.
  bool presented = false;
  std::uint32_t generation = 0;  // echoed by the chrome with every rectangle it sends for the pane
  friend bool operator==(const WorkPaneLayout&, const WorkPaneLayout&) = default;
};
NOMVEL_JSON_TYPE(WorkPaneLayout);
NOMVEL_JSON_HOLDS_REALS(WorkPaneLayout);

struct LayoutState {
  std::vector<DividerView> dividers;  // empty while the window shows no split
  std::optional<WorkPaneLayout> work_pane;
  friend bool operator==(const LayoutState&, const LayoutState&) = default;
};
NOMVEL_JSON_TYPE(LayoutState);
NOMVEL_JSON_HOLDS_REALS(LayoutState);

// The hole the chrome measured for the Work browser pane.
struct WorkPaneRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const WorkPaneRect&, const WorkPaneRect&) = default;
};
NOMVEL_JSON_TYPE(WorkPaneRect);
NOMVEL_JSON_HOLDS_REALS(WorkPaneRect);

// The bound on every coordinate and extent of a pane rectangle, far beyond any real window: a value past it is a
// fault of the chrome, not a window.
inline constexpr double kMaxWorkPaneCoordinate = 1'000'000.0;

// `x` and `y` finite and at most 1,000,000 either side of zero; `width` and `height` finite, above zero and at most
// 1,000,000. A rectangle that fails is refused whole.
bool work_pane_rect_is_valid(const WorkPaneRect& rect);

inline constexpr std::size_t kMaxWorkPaneUrlBytes = 8192;

// A `url` target: an http or https address of at most 8,192 bytes with a host, no user name or password, and no
// character below code point 32 or from 127 to 159. A `tab` target: 26 identifier characters in either case.
bool work_pane_target_is_valid(const WorkPaneTarget& target);

namespace events {
inline constexpr std::string_view kLayoutPage = "nomvel:layout";
inline constexpr std::string_view kLayoutTyped = "layout-changed";
}  // namespace events

}  // namespace nomvel::ipc
