// The sidebar-edge tracker: a sample whenever the pointer watch tells of the pointer, read from the pointer position,
// the window in front and the watched windows' client areas.

#include "nomvel/platform/win32/sidebar_edge.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::win32 {

namespace {

// The edge band: the pointer within it is near the edge, and once near it stays so a little further out.
constexpr double kEdgeBand = 10;
constexpr double kEdgeBandKept = 18;
// A fast move to the left within this distance of the edge counts as heading for it.
constexpr double kEdgeApproach = 56;
// The sidebar's area reaches this far past its width.
constexpr double kSidebarOverMargin = 24;
constexpr double kCssDpi = 96;

}  // namespace

SidebarEdgeFlags step_sidebar_edge(SidebarEdgeTrack& track, std::optional<double> x,
                                   std::optional<double> sidebar_width) {
  if (!x) {
    track.last_x.reset();
    track.flags = {};
    return track.flags;
  }
  const double dx = track.last_x ? *x - *track.last_x : 0;
  track.last_x = *x;
  const double threshold = sidebar_width ? *sidebar_width + kSidebarOverMargin : 0;
  SidebarEdgeFlags next;
  next.over = *x <= threshold;
  if (*x <= kEdgeBand || (*x <= kEdgeBandKept && track.flags.near)) {
    next.near = true;
  } else if (*x < kEdgeApproach && dx < 0) {
    next.near = *x + 2 * dx <= 0;  // where the pointer will be two samples on
  }
  track.flags = next;
  return next;
}

SidebarEdge::SidebarEdge(WindowSystem& windows, PointerWatch& watch, Notify notify)
    : windows_(windows), watch_(watch), notify_(std::move(notify)) {}

SidebarEdge::~SidebarEdge() {
  for (const auto& [label, watched] : watched_) watch_.unwatch_pointer(watched.window, *this);
}

bool SidebarEdge::watches_window(HWND window) const {
  return std::ranges::any_of(watched_, [&](const auto& entry) { return entry.second.window == window; });
}

void SidebarEdge::set_sidebar_width(std::string_view label, double width) {
  widths_.insert_or_assign(std::string(label), width);
}

void SidebarEdge::set_sidebar_hidden(std::string_view label, HWND window, bool hidden) {
  if (hidden) {
    hidden_.emplace(label);
  } else if (const auto found = hidden_.find(label); found != hidden_.end()) {
    hidden_.erase(found);
  }
  if (const auto found = watched_.find(label); found != watched_.end()) {
    const HWND was = found->second.window;
    watched_.erase(found);
    if (!watches_window(was)) watch_.unwatch_pointer(was, *this);
  }
  if (hidden && window != kNoWindow) {
    watched_.emplace(std::string(label), Watched{window, {}});
    watch_.watch_pointer(window, *this);
  }
}

bool SidebarEdge::sidebar_hidden(std::string_view label) const { return hidden_.contains(label); }

std::optional<double> SidebarEdge::sidebar_width(std::string_view label) const {
  const auto found = widths_.find(label);
  return found == widths_.end() ? std::nullopt : std::optional(found->second);
}

bool SidebarEdge::watching(std::string_view label) const { return watched_.contains(label); }

std::optional<double> SidebarEdge::pointer_x_in(HWND window, HWND front, std::optional<std::optional<POINT>>& cursor) {
  if (window != front || windows_.IsIconic(window) != FALSE) return std::nullopt;
  // The pointer is asked for once per sample, and only when a watched window is in front.
  if (!cursor) {
    POINT point;
    cursor = windows_.GetCursorPos(&point) != FALSE ? std::optional(point) : std::nullopt;
  }
  if (!*cursor) return std::nullopt;
  POINT origin{};
  RECT client;
  if (windows_.ClientToScreen(window, &origin) == FALSE || windows_.GetClientRect(window, &client) == FALSE) {
    return std::nullopt;
  }
  const std::int32_t x = (*cursor)->x - origin.x;
  const std::int32_t y = (*cursor)->y - origin.y;
  if (x < 0 || y < 0 || x >= client.width() || y >= client.height()) return std::nullopt;
  const UINT dpi = windows_.GetDpiForWindow(window);
  return static_cast<double>(x) * kCssDpi / (dpi == 0 ? kCssDpi : static_cast<double>(dpi));
}

void SidebarEdge::sample(HWND window) {
  const HWND foreground = windows_.GetForegroundWindow();
  const HWND front = foreground == kNoWindow ? kNoWindow : windows_.GetAncestor(foreground, GA_ROOT);
  std::optional<std::optional<POINT>> cursor;
  // A notice may change what is watched: each label is looked up again before its step.
  std::vector<std::string> labels;
  labels.reserve(watched_.size());
  for (const auto& [label, watched] : watched_) {
    if (watched.window == window) labels.push_back(label);
  }
  for (const auto& label : labels) {
    const auto found = watched_.find(label);
    if (found == watched_.end()) continue;
    Watched& watched = found->second;
    const SidebarEdgeFlags before = watched.track.flags;
    const SidebarEdgeFlags after =
        step_sidebar_edge(watched.track, pointer_x_in(watched.window, front, cursor), sidebar_width(label));
    if (after != before && notify_) notify_(label, after);
  }
}

}  // namespace nomvel::platform::win32
