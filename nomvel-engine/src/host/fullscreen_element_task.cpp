/*
 * Brings the fullscreen state in line with whether a view's page has a fullscreen element. The
 * state is updated first while the presentation changes are collected in order, and the task then
 * applies them together. When the page has left fullscreen, a deferred callback is run once and
 * may lead to a further decision.
 */
#include "nomvel/engine/fullscreen_element_task.hpp"

#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

std::vector<PresentationChange> fullscreen_element_changes(EngineHost& host, HostFullscreenState& state, ViewKey view,
                                                           bool entered) {
  std::vector<PresentationChange> changes;
  const auto presented_state = [&changes](ViewKey key, bool value) {
    changes.push_back(PresentationChange{kPresentationFullscreenState, key, value});
  };
  // Leaving yields a change only for the presented view, so a repeated leave gives an empty list.
  if (!entered) {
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
  // Read before the mark is overwritten below; a stored zero counts as no transition.
  const bool had_transition = mark != state.transitions.end() && mark->second != 0;
  state.transitions.insert_or_assign(view, kFullscreenEnteredMark);
  if (!had_transition) {
    state.pending.erase(view);
  } else if (state.pending.contains(view)) {
    queue_presentation_change(host, view, changes);
  }
  // If A is presented when B enters, A's false is listed before B's true.
  if (state.current && *state.current != view) {
    const ViewKey displaced = *state.current;
    queue_presentation_change(host, displaced, changes);
    if (state.presented == displaced) {
      state.presented.reset();
      presented_state(displaced, false);
    }
  }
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
  // A null target is refused by itself, since it would otherwise match a view that has no live
  // target.
  if (found == host.reports().views.end() || !target || found->second.live_target != target) return;
  bool entered = false;
  // A missing web view or a failed read counts as having left.
  if (const auto& web_view = found->second.web_view) {
    if (const auto read = web_view->get_ContainsFullScreenElement()) entered = *read;
  }
  const auto changes = fullscreen_element_changes(host, state, view, entered);
  apply_presentation_changes(host.reports(), changes);
  if (entered || deferred == nullptr) return;
  std::optional<DeferredPipCallback> callback;
  // The borrow ends with this statement, so the callback can use the cell again while it runs.
  if (auto held = deferred->try_borrow_mut()) callback = std::exchange(*held, std::nullopt);
  if (callback && *callback && (*callback)() && decide) decide(view, "leave");
}

}  // namespace nomvel::engine
