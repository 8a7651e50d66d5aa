#include "nomvel/app/shell/view_events.hpp"

#include <utility>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/view_failure.hpp"

namespace nomvel::app {

bool take_view_event(ShellState& state, ShellViewHooks& hooks, EngineEvent& event) {
  using Kind = EngineEventKind;
  const bool owned = event.kind == Kind::DocumentCommitted || event.kind == Kind::DocumentCommittedAgain ||
                     (event.kind >= Kind::SleepSettled && event.kind <= Kind::MemoryReport) ||
                     (event.kind >= Kind::ViewCreationFailed && event.kind <= Kind::RendererGone);
  if (!owned) return false;
  if (event.kind == Kind::ProfileViewsEnded) {
    if (event.profile) take_profile_views_end(state, hooks, *event.profile, event.views);
    return true;
  }
  if (!event.view) return true;
  const auto view = *event.view;
  switch (event.kind) {
    case Kind::DocumentCommitted:
    case Kind::DocumentCommittedAgain:
      on_committed_url(state, hooks, view, event.generation, std::move(event.text));
      break;
    case Kind::SleepSettled:
      take_sleep_settlement(state, hooks, view, event.generation, event.flags[0] != 0);
      break;
    case Kind::ViewCreationFailed:
      handle_view_failure(state, hooks, view);
      break;
    case Kind::RendererGone:
      take_renderer_gone(state, hooks, view);
      break;
    default:
      break;
  }
  if (!event.profile) return true;
  const auto profile = *event.profile;
  switch (event.kind) {
    case Kind::SleptViewEnded:
      take_slept_view_end(state, hooks, profile, view, event.generation);
      break;
    case Kind::WakeSettled:
      take_wake_settlement(state, hooks, profile, view, event.generation);
      break;
    case Kind::SleepRefused:
      take_sleep_refusal(state, hooks, profile, view, event.generation);
      break;
    case Kind::MemoryReport:
      take_memory_report(state, profile, view, event.amount);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace nomvel::app
