#include "nomvel/engine/fullscreen_element_task.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

// Unmatched answers are asked again at the probe interval for as long as a stage's transition waits for its page.
constexpr std::size_t kProbeRetries = kFullscreenCoverDeadline / kFullscreenProbeInterval;

// The window `view` is shown in is marked for its next layout: its page entered (true) or left fullscreen, and the
// window's transition concerns that view. A view in no browser window marks none.
void mark_window(const ViewTaskHost& tables, HostFullscreenState& state, ViewKey view, bool entered) {
  const auto window = tables.view_windows.find(view);
  if (window == tables.view_windows.end()) return;
  state.pending_windows.insert_or_assign(window->second, entered);
  auto& transition = state.window_transitions[window->second];
  if (transition.view != view) transition = WindowFullscreenTransition{view};
}

// Asks the page for its viewport and fullscreen element while `generation` is still the record's.
void probe_page(const std::weak_ptr<FullscreenProbeRecord>& weak_record,
                const std::weak_ptr<wv::WebView>& weak_view, std::uint64_t generation, std::size_t retries) {
  const auto record = weak_record.lock();
  const auto web_view = weak_view.lock();
  if (!record || !web_view || record->generation != generation) return;
  record->pending = true;
  const wv::Hr hr = web_view->ExecuteScript(
      std::string(kFullscreenProbeScript),
      [weak_record, weak_view, generation, retries](wv::Hr result, std::string answer) {
        read_fullscreen_probe(weak_record, weak_view, generation, retries, result, answer);
      });
  // A page that cannot be asked is not matched; its next layout asks again.
  if (hr.failed()) record->pending = false;
}

}  // namespace

platform::win32::RECT pane_rectangle(const core::SplitRect& pane) {
  return platform::win32::RECT{static_cast<std::int32_t>(std::lround(pane.x)),
                               static_cast<std::int32_t>(std::lround(pane.y)),
                               static_cast<std::int32_t>(std::lround(pane.x + pane.width)),
                               static_cast<std::int32_t>(std::lround(pane.y + pane.height))};
}

void read_fullscreen_probe(const std::weak_ptr<FullscreenProbeRecord>& weak_record,
                           const std::weak_ptr<wv::WebView>& web_view, std::uint64_t generation,
                           std::size_t retries, wv::Hr result, std::string_view answer) {
  const auto record = weak_record.lock();
  if (!record) return;
  record->pending = false;
  if (record->generation != generation) return;
  record->matched = fullscreen_probe_answer_matches(result, answer, record->expected, record->expected_fullscreen);
  if (record->matched || retries == 0) return;
  // Without a timer the page is asked again by the window's next layout.
  static_cast<void>(arm_native_timeout(NativeTimerPool::General, kFullscreenProbeInterval,
                                       [weak_record, web_view, generation, retries] {
                                         probe_page(weak_record, web_view, generation, retries - 1);
                                       }));
}

void apply_fullscreen_transition(const ViewTaskHost& tables, HostFullscreenState& state, std::uint64_t stage,
                                 std::span<const std::pair<ViewKey, core::SplitRect>> placements,
                                 std::optional<bool> flag) {
  const auto found = state.window_transitions.find(stage);
  if (found == state.window_transitions.end()) return;
  WindowFullscreenTransition& transition = found->second;
  FullscreenProbeRecord& record = *transition.probe;
  const auto view = tables.views.find(transition.view);
  if (view == tables.views.end() || (!flag && record.matched && !record.expected_fullscreen)) {
    state.window_transitions.erase(found);
    return;
  }
  const auto placed = std::ranges::find(placements, transition.view, &std::pair<ViewKey, core::SplitRect>::first);
  const std::optional<platform::win32::RECT> expected =
      placed == placements.end() ? std::nullopt : std::optional(pane_rectangle(placed->second));
  if (!flag && record.matched && expected == record.expected) return;
  ++record.generation;
  if (flag) record.expected_fullscreen = *flag;
  record.matched = false;
  if (!expected) return;
  record.expected = *expected;
  probe_page(transition.probe, view->second.native.web_view, record.generation, kProbeRetries);
}

std::vector<PresentationChange> fullscreen_element_changes(EngineHost& host, HostFullscreenState& state, ViewKey view,
                                                           bool entered) {
  std::vector<PresentationChange> changes;
  const auto presented_state = [&changes](ViewKey key, bool value) {
    changes.push_back(PresentationChange{kPresentationFullscreenState, key, value});
  };
  const ViewTaskHost& tables = host.view_tasks();
  if (!entered) {
    if (state.current == view) mark_window(tables, state, view, false);
    state.transitions.erase(view);
    state.pending.erase(view);
    if (state.current == view) state.current.reset();
    if (state.presented == view) {
      state.presented.reset();
      presented_state(view, false);
    }
    return changes;
  }
  const auto mark = state.transitions.find(view);
  const bool had_transition = mark != state.transitions.end() && mark->second != 0;
  state.transitions.insert_or_assign(view, kFullscreenEnteredMark);
  if (!had_transition) {
    state.pending.erase(view);
  } else if (state.pending.contains(view)) {
    queue_presentation_change(host, view, changes);
  }
  if (state.current && *state.current != view) {
    const ViewKey displaced = *state.current;
    mark_window(tables, state, displaced, false);
    queue_presentation_change(host, displaced, changes);
    if (state.presented == displaced) {
      state.presented.reset();
      presented_state(displaced, false);
    }
  }
  if (state.current != view) mark_window(tables, state, view, true);
  state.current = view;
  if (state.presented != view) {
    state.presented = view;
    presented_state(view, true);
  }
  return changes;
}

void fullscreen_element_task(EngineHost& host, HostFullscreenState& state, ViewKey view, const ViewLiveFlag& target,
                             DeferredPipCell* deferred, const AutomaticPipDecision& decide) {
  const auto found = host.reports().views.find(view);
  if (found == host.reports().views.end() || !target || found->second.live_target != target) return;
  bool entered = false;
  if (const auto& web_view = found->second.web_view) {
    if (const auto read = web_view->get_ContainsFullScreenElement()) entered = *read;
  }
  const auto changes = fullscreen_element_changes(host, state, view, entered);
  apply_presentation_changes(host.reports(), changes);
  if (entered || deferred == nullptr) return;
  std::optional<DeferredPipCallback> callback;
  if (auto held = deferred->try_borrow_mut()) callback = std::exchange(*held, std::nullopt);
  if (callback && *callback && (*callback)() && decide) decide(view, "leave");
}

}  // namespace nomvel::engine
