/*
 * Reports sidebar edge flags to a labelled window as a small JSON event, and passes sidebar width
 * and hidden state on to an edge tracker that is held weakly.
 */
#include "nomvel/desktop/sidebar_tracking.hpp"

#include "nomvel/desktop/event_projection.hpp"

namespace nomvel::desktop {

bool project_sidebar_edge(ProjectionHost& host, std::string_view label, platform::win32::SidebarEdgeFlags flags) {
  // With near set and over clear, the detail becomes {"near":true,"over":false}.
  std::string detail = R"({"near":)";
  detail += flags.near ? "true" : "false";
  detail += R"(,"over":)";
  detail += flags.over ? "true" : "false";
  detail += "}";
  return project_json_value_event(host, label, kSidebarEdgeEvent, detail);
}

void WindowSidebarTracking::record_sidebar_width(std::string_view label, double width) {
  if (const auto edge = edge_.lock()) edge->set_sidebar_width(label, width);
}

void WindowSidebarTracking::track_hidden_sidebar(const platform::host::WebviewWindow& caller, bool hidden) {
  const auto edge = edge_.lock();
  if (!edge) return;
  // An unset find_window_ yields kNoWindow, so the hidden state is still passed on.
  edge->set_sidebar_hidden(caller.label, find_window_ ? find_window_(caller.label) : platform::win32::kNoWindow,
                           hidden);
}

}  // namespace nomvel::desktop
