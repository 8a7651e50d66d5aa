#include "nomvel/desktop/sidebar_tracking.hpp"

#include "nomvel/desktop/shell_event_forwarding.hpp"

namespace nomvel::desktop {

std::string sidebar_edge_script(platform::win32::SidebarEdgeFlags flags) {
  std::string detail = R"({"near":)";
  detail += flags.near ? "true" : "false";
  detail += R"(,"over":)";
  detail += flags.over ? "true" : "false";
  detail += "}";
  return dispatch_event_script(kSidebarEdgeEvent, detail);
}

void WindowSidebarTracking::record_sidebar_width(std::string_view label, double width) {
  if (const auto edge = edge_.lock()) edge->set_sidebar_width(label, width);
}

void WindowSidebarTracking::track_hidden_sidebar(const platform::host::WebviewWindow& caller, bool hidden) {
  const auto edge = edge_.lock();
  if (!edge) return;
  edge->set_sidebar_hidden(caller.label, find_window_ ? find_window_(caller.label) : platform::win32::kNoWindow,
                           hidden);
}

}  // namespace nomvel::desktop
