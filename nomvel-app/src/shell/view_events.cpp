/*
 * Sorts the engine's events about views and passes each to the handler for its kind, choosing by
 * the payload type first and the kind second. The result tells the caller whether the event
 * belonged here.
 */
#include "nomvel/app/shell/view_events.hpp"

#include <utility>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/view_failure.hpp"

namespace nomvel::app {

namespace {

void take_sleep_report(ShellState& state, ShellViewHooks& hooks, EngineEventKind kind, const SleepReport& report) {
  using Kind = EngineEventKind;
  // Handled ahead of the profile check because it needs no profile; the other kinds are dropped
  // without one.
  if (kind == Kind::SleepSettled) {
    take_sleep_settlement(state, hooks, report.view, report.sleep_generation, report.ready);
    return;
  }
  if (!report.profile) return;
  switch (kind) {
    case Kind::SleptViewEnded:
      take_slept_view_end(state, hooks, *report.profile, report.view, report.sleep_generation);
      return;
    case Kind::WakeSettled:
      take_wake_settlement(state, hooks, *report.profile, report.view, report.sleep_generation);
      return;
    case Kind::SleepRefused:
      take_sleep_refusal(state, hooks, *report.profile, report.view, report.sleep_generation);
      return;
    case Kind::MemoryReport:
      take_memory_report(state, *report.profile, report.view, report.bytes);
      return;
    default:
      return;
  }
}

}  // namespace

bool take_view_event(ShellState& state, ShellViewHooks& hooks, EngineEvent& event) {
  using Kind = EngineEventKind;
  const Kind kind = event.kind();
  // The two ranges depend on the order of the enumerators: a kind added between SleepSettled and
  // MemoryReport, or between ViewCreationFailed and RendererGone, is claimed here as well.
  const bool owned = kind == Kind::DocumentCommitted || kind == Kind::DocumentCommittedAgain ||
                     (kind >= Kind::SleepSettled && kind <= Kind::MemoryReport) ||
                     (kind >= Kind::ViewCreationFailed && kind <= Kind::RendererGone);
  if (!owned) return false;
  if (auto* ended = event.as<ProfileViewsReport>()) {
    take_profile_views_end(state, hooks, ended->profile, ended->views);
  } else if (auto* report = event.as<ViewReport>()) {
    if (kind == Kind::DocumentCommitted || kind == Kind::DocumentCommittedAgain) {
      // The text is handed over by move, so the event should not be read for it afterwards.
      on_committed_url(state, hooks, report->view, committed_view_generation(*report), std::move(report->text));
    } else if (kind == Kind::ViewCreationFailed) {
      handle_view_failure(state, hooks, report->view);
    } else if (kind == Kind::RendererGone) {
      take_renderer_gone(state, hooks, report->view);
    }
  } else if (auto* sleep = event.as<SleepReport>()) {
    take_sleep_report(state, hooks, kind, *sleep);
  }
  // True for an owned kind even if no payload matched, so the caller does not offer the event
  // elsewhere.
  return true;
}

}  // namespace nomvel::app
