#pragma once
// A content view entering or leaving HTML fullscreen, as the host sees it (UI thread): at most one current and one
// presented fullscreen view, the views' transition marks, and the presentation changes a change brings. A second
// page entering fullscreen displaces the first, which is asked to leave. A page leaving fullscreen runs the
// automatic picture-in-picture "leave" that fullscreen had deferred, once.
//
// The browser window a tab is shown in is that tab's stage: a page entering or leaving fullscreen marks its window,
// and the window's next content layout applies the transition. Once the view is placed, its page is asked for its
// viewport and its fullscreen element (the probe), again every 16 ms while the answer does not match (the page's
// viewport follows its placement a few frames late), until it matches, about 1.19 s have passed or a newer layout
// asks again.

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

// What a window's fullscreen transition expects of its view's page, and what the page answered: the rectangle the
// view was placed at (its window's client pixels), whether an element of the page is to be in fullscreen, the
// generation the expectation belongs to (raised by each application), whether a probe is in flight and whether the
// last answer of this generation matched.
struct FullscreenProbeRecord {
  platform::win32::RECT expected{};
  bool expected_fullscreen = false;
  std::uint64_t generation = 0;
  bool pending = false;
  bool matched = false;
};

// A browser window's fullscreen transition: the view whose page entered or left fullscreen there, and that view's
// transition state. The probe's answers hold the record weakly: a transition that goes takes its answers with it.
struct WindowFullscreenTransition {
  ViewKey view;
  std::shared_ptr<FullscreenProbeRecord> probe = std::make_shared<FullscreenProbeRecord>();
};

struct HostFullscreenState {
  std::optional<ViewKey> current;
  std::optional<ViewKey> presented;
  ViewKeyMap<std::uint8_t> transitions;
  ViewKeySet pending;
  // The browser windows whose page fullscreen changed since their last layout: entered (true) or left (false). The
  // window's next layout takes its flag out.
  std::unordered_map<std::uint64_t, bool> pending_windows;
  std::unordered_map<std::uint64_t, WindowFullscreenTransition> window_transitions;
};

// The rectangle a pane is placed at, in whole pixels of the window's client area.
platform::win32::RECT pane_rectangle(const core::SplitRect& pane);

// Applies window `stage`'s fullscreen transition after its layout (`placements`: each view it shows at its pane) was
// applied, with the flag taken out of the pending table: none (no change since the last layout), false (its page left
// fullscreen) or true (entered). With a flag the transition concerns the view whose change set it; without one, a
// transition whose page did not match yet, or one in fullscreen whose pane changed, is applied again. Applying raises
// the generation, expects the page at the view's pane and probes it; a view the layout does not show is not probed. A
// transition whose view is gone, or that left fullscreen and matched, ends.
void apply_fullscreen_transition(const ViewTaskHost& tables, HostFullscreenState& state, std::uint64_t stage,
                                 std::span<const std::pair<ViewKey, core::SplitRect>> placements,
                                 std::optional<bool> flag);

// The probe's answer for `record` at `generation`: the in-flight mark goes, and an answer for the record's current
// generation is stored as matched or not. An unmatched one is asked again while `retries` last.
void read_fullscreen_probe(const std::weak_ptr<FullscreenProbeRecord>& record,
                           const std::weak_ptr<platform::webview2::WebView>& web_view, std::uint64_t generation,
                           std::size_t retries, platform::webview2::Hr result, std::string_view answer);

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
