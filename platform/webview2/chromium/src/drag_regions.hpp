#pragma once
// The draggable regions of a frameless window (non-client region support). The layer's world reports the rectangles
// of the document's elements whose computed app-region is drag, and of those marked no-drag, in the view window's
// pixels; a left press inside a drag rectangle and outside every no-drag one moves the top-level window
// (view_focus.hpp asks), any other press reaches the page. Off (WebView2's default), the world walks nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "layer_messages.hpp"

namespace nomvel::platform::webview2::chromium {

// The most rectangles of each kind a document reports.
inline constexpr std::size_t kMaxDragRects = 256;

struct DragRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The rectangles of a world message's list ([[left, top, right, bottom], ...]); malformed entries are skipped and at
// most kMaxDragRects are kept.
std::vector<DragRect> drag_rects_of(const nlohmann::json& list);

class ViewDragRegions final {
 public:
  ViewDragRegions(LayerWorld& world, LayerMessages& messages);
  static std::string world_script(std::string_view binding);
  void set_enabled(bool enabled);
  bool enabled() const { return enabled_; }
  void close() { closed_ = true; }
  // Whether a press at (x, y) in the view window's pixels starts a move of the window.
  bool drags_at(int x, int y) const;

 private:
  void tell_world();

  LayerWorld& world_;
  bool enabled_ = false;
  bool closed_ = false;
  std::vector<DragRect> drag_;
  std::vector<DragRect> no_drag_;
};

}  // namespace nomvel::platform::webview2::chromium
