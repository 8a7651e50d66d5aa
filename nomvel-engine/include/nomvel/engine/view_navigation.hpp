#pragma once
// The engine tasks that move one view through its history: navigate to a URL, step back or forward, open the DevTools window
// and report the navigation history, each on the UI thread over the host's view table (view_creation.hpp), and the
// completion that drops a leading blank history entry. A refused navigation answers the request with event 21
// (nothing for a replaced view, 62 for an unknown one); a history request is always answered with event 44.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

inline constexpr std::string_view kTombstonedNavigationLine = "privacy: rejected navigation for tombstoned profile";
inline constexpr std::string_view kInvalidNavigationTargetLine = "security: rejected invalid native navigation target";
inline constexpr std::string_view kNavigationEpochLine = "engine: could not establish navigation epoch";
inline constexpr std::string_view kNavigationNotStartedLine = "engine: navigation could not start";
inline constexpr std::string_view kResetHistoryMethod = "Page.resetNavigationHistory";
// A history report keeps at most this many entries on each side of the current one.
inline constexpr std::size_t kHistoryEntriesEachSide = 50;

struct NavigateViewRequest {
  ViewKey view;
  std::string url;
  std::uint64_t request = 0;
  ViewLiveFlag target;  // the view's event target as the caller saw it
};
void navigate_view_task(ViewTaskHost& host, const NavigateViewRequest& request);
void go_back_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness);
// A step forward in the view's history, while the caller's flag is live; a failed step is reported as Back's is.
void go_forward_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness);
void open_devtools_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness);
void request_navigation_history_task(ViewTaskHost& host, ViewKey view, std::uint64_t request,
                                     const ViewLiveFlag& liveness);

// The history as reported: at most 50 entries before and 50 after the current one.
NavigationHistory trim_navigation_history(NavigationHistory history);
// Whether the history answer is exactly [about:blank, X] at index 1, the blank entry a new view leaves behind.
bool is_leading_blank_history(std::string_view answer);
// The completion of "Page.getNavigationHistory" that resets such a history; best effort, never reported.
void reset_blank_history_entry(std::shared_ptr<platform::webview2::WebView> web_view, bool call_failed,
                               std::string_view answer);

// A view's history flags as the reports carry them: 1 or 0 for can go back and can go forward, 2 when unreadable.
struct HistoryFlags {
  std::uint8_t back = 2;
  std::uint8_t forward = 2;
  friend bool operator==(const HistoryFlags&, const HistoryFlags&) = default;
};
// Reads the view's history flags and, the first time this thread sees the view able to go back but not forward (a
// first page after the blank one a view starts on), asks for its history so that `reset_blank_history_entry` can
// drop that blank entry: a back step must never land on a page nobody opened. One check per web view.
HistoryFlags agent_navigation_history(const std::shared_ptr<platform::webview2::WebView>& web_view);

}  // namespace nomvel::engine
