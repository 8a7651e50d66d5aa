#pragma once
// A content view entering or leaving HTML fullscreen, as the host sees it (UI thread): at most one current and one
// presented fullscreen view, the views' transition marks, and the presentation changes a change brings. A second
// page entering fullscreen displaces the first, which is asked to leave. A page leaving fullscreen runs the
// automatic picture-in-picture "leave" that fullscreen had deferred, once. The current view is the host's
// fullscreen view that the stages follow (`sync_stage_fullscreen`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

class EngineHost;
struct ViewTaskHost;

// The transition mark of a view in fullscreen.
inline constexpr std::uint8_t kFullscreenEnteredMark = 2;

struct HostFullscreenState {
  std::optional<ViewKey> current;
  std::optional<ViewKey> presented;
  ViewKeyMap<std::uint8_t> transitions;
  ViewKeySet pending;
};

// The change list of one view entering (`entered`) or leaving fullscreen, with the state brought up to date. Entries
// of kind 0 carry the view's presented fullscreen state; kind 1 entries are queued once per view through
// `queue_presentation_change`.
std::vector<PresentationChange> fullscreen_element_changes(EngineHost& host, HostFullscreenState& state, ViewKey view,
                                                           bool entered);

// The automatic picture-in-picture callback fullscreen deferred for a view; true asks for the "leave" decision.
using DeferredPipCallback = std::move_only_function<bool()>;
using DeferredPipCell = BorrowCell<std::optional<DeferredPipCallback>>;
// The decision for a view ("leave" here).
using AutomaticPipDecision = std::function<void(ViewKey view, std::string_view reason)>;

// The task body: the view must still be reported with the captured live target. Its fullscreen element is read (a
// failed read counts as none), the changes are applied to the host's reports, and after leaving the deferred
// callback is taken out of `deferred` (when given) and run; true runs `decide` with "leave".
void fullscreen_element_task(EngineHost& host, HostFullscreenState& state, ViewKey view, const ViewLiveFlag& target,
                             DeferredPipCell* deferred, const AutomaticPipDecision& decide);

}  // namespace nomvel::engine
