#pragma once
// Where the pointer is against the left edge of the windows whose sidebar is hidden. The web view swallows the
// pointer's own events, so each such window is sampled when the pointer watch tells of the pointer (at most every
// 16 ms while it moves over a watched window in front, and when the window in front changes), and each window hears
// when either of its two flags changes: "near" (the pointer is at the left edge or heading for it fast) and "over"
// (the pointer is over where the sidebar would be).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/platform/win32/pointer_watch.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

class WindowSystem;

struct SidebarEdgeFlags {
  bool near = false;
  bool over = false;
  friend bool operator==(const SidebarEdgeFlags&, const SidebarEdgeFlags&) = default;
};

// What one watched window keeps between samples.
struct SidebarEdgeTrack {
  std::optional<double> last_x;  // CSS px
  SidebarEdgeFlags flags;
};

// One sample of a watched window: `x` is the pointer's CSS-pixel x in the window's client area, none when the
// pointer is not over the window in front; `sidebar_width` the width recorded for the window, if any. Updates
// `track` and answers its new flags.
SidebarEdgeFlags step_sidebar_edge(SidebarEdgeTrack& track, std::optional<double> x,
                                   std::optional<double> sidebar_width);

class SidebarEdge final : private PointerClient {
 public:
  using Notify = std::function<void(std::string_view label, SidebarEdgeFlags flags)>;
  // `windows` and `watch` outlive the tracker; `notify` runs on the UI loop, from a sample.
  SidebarEdge(WindowSystem& windows, PointerWatch& watch, Notify notify);
  ~SidebarEdge();
  SidebarEdge(const SidebarEdge&) = delete;
  SidebarEdge& operator=(const SidebarEdge&) = delete;

  // Stores the width under the label, replacing an earlier one.
  void set_sidebar_width(std::string_view label, double width);
  // Records or forgets the label's hidden sidebar. The label's window is watched afresh (no last position, both
  // flags clear) while its sidebar is hidden and `window` names one; a shown sidebar's window is no longer watched.
  void set_sidebar_hidden(std::string_view label, HWND window, bool hidden);

  bool sidebar_hidden(std::string_view label) const;
  std::optional<double> sidebar_width(std::string_view label) const;
  bool watching(std::string_view label) const;

  // Samples the pointer for the watched windows that are `window` and tells those whose flags changed.
  void sample(HWND window);

 private:
  struct Watched {
    HWND window = kNoWindow;
    SidebarEdgeTrack track;
  };
  void on_pointer(HWND window) override { sample(window); }
  bool watches_window(HWND window) const;
  // The pointer's CSS-pixel x in the window's client area when the window is the one in front; `cursor` is read on
  // first need and kept for the sample.
  std::optional<double> pointer_x_in(HWND window, HWND front, std::optional<std::optional<POINT>>& cursor);

  WindowSystem& windows_;
  PointerWatch& watch_;
  Notify notify_;
  std::set<std::string, std::less<>> hidden_;
  std::map<std::string, double, std::less<>> widths_;
  std::map<std::string, Watched, std::less<>> watched_;
};

}  // namespace nomvel::platform::win32
