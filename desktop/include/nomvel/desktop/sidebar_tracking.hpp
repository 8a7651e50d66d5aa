#pragma once
// The sidebar commands' native side: the widths and hidden flags the front-end reports go to the window layer's
// sidebar-edge tracker, and the tracker's changes reach the window's front-end as the DOM event
// "nomvel:sidebar-edge".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/platform/win32/sidebar_edge.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kSidebarEdgeEvent = "nomvel:sidebar-edge";

class ProjectionHost;

// Tells the front-end of `label` its window's new flags: detail {"near": …, "over": …}; false when it was not sent.
bool project_sidebar_edge(ProjectionHost& host, std::string_view label, platform::win32::SidebarEdgeFlags flags);

// Run on the UI thread. The tracker belongs to the window layer and may be gone first: then nothing is recorded.
class WindowSidebarTracking final : public SidebarPointerTracking {
 public:
  // The top-level window of a web view's label, kNoWindow when it has none.
  using FindWindow = std::function<platform::win32::HWND(std::string_view label)>;
  WindowSidebarTracking(std::weak_ptr<platform::win32::SidebarEdge> edge, FindWindow find_window)
      : edge_(std::move(edge)), find_window_(std::move(find_window)) {}
  void record_sidebar_width(std::string_view label, double width) override;
  void track_hidden_sidebar(const platform::host::WebviewWindow& caller, bool hidden) override;

 private:
  std::weak_ptr<platform::win32::SidebarEdge> edge_;
  FindWindow find_window_;
};

}  // namespace nomvel::desktop
