/*
 * Moves a tab discard through its stages by posting tasks to the engine host. A script answer
 * becomes a posted yes or no, a step is queued for the discard services, and the finish reports
 * the slept view. The view can change between posting and running, so each task carries the target
 * it was meant for, and stepping and finishing first check that this target is still current.
 */
#include "nomvel/engine/discard_tasks.hpp"

#include <utility>

#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace discard_tasks {

// The view under the key while it is still the one the discard was taken for: its target, its cell and its
// committed document.
TaskView* current_view(ViewTaskHost& host, const DiscardTarget& discard) {
  const auto found = host.views.find(discard.view);
  // The explicit test for an empty discard.cell is needed because two empty cells would compare
  // equal and pass as the same view.
  if (found == host.views.end() || !found->second.events || found->second.native.cell != discard.cell ||
      !discard.cell) {
    return nullptr;
  }
  const auto target = view_event_target(*found->second.events);
  if (!target || *target != discard.target) return nullptr;
  const CommittedDocumentState document = committed_document_state(*discard.cell);
  if (!document.committed || document.epoch != discard.document) return nullptr;
  return &found->second;
}

}  // namespace discard_tasks

// A Retry verdict counts as unsafe here, so an answer of 513 gives false just like a failed
// script.
bool discard_answer_safe(platform::webview2::Hr result, std::string_view answer) {
  return result.succeeded() && read_discard_probe_answer(answer) == DiscardProbeVerdict::Safe;
}

void discard_safety_answered(const std::shared_ptr<ViewEventTarget>& events, ViewKey view,
                             platform::webview2::Hr result, std::string_view answer,
                             const SharedTabDiscardServices& discards) {
  if (!events || !discards) return;
  // The target is read when the answer arrives and travels with the task, so the receiver can tell
  // which view the answer was about.
  auto target = view_event_target(*events);
  if (!target) return;
  const bool safe = discard_answer_safe(result, answer);
  static_cast<void>(post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::DiscardProbeAnswer, view),
      [discards, view, target = std::move(*target), safe](EngineHost& host) {
        discards->take_discard_safety(host, view, target, safe);
      }));
}

void post_discard_step(ViewTaskHost& host, DiscardTarget discard, const SharedTabDiscardServices& discards) {
  if (!discards || discard_tasks::current_view(host, discard) == nullptr) return;
  // Copied out first, because the lambda moves discard away while the other arguments of the same
  // call still need the key.
  const ViewKey view = discard.view;
  static_cast<void>(post_to_engine_host(
      HostTaskClass::PageUpkeep, HostTaskKey::plain(HostTaskKeyKind::TabDiscard, view),
      [discards, discard = std::move(discard)](EngineHost& engine) { discards->run_discard_step(engine, discard); }));
}

void finish_discard_task(ViewTaskHost& host, const DiscardTarget& discard, bool keep_sound,
                         const SharedTabDiscardServices& discards) {
  TaskView* view = discard_tasks::current_view(host, discard);
  if (view == nullptr || !discards) return;
  if (keep_sound && view->native.web_view) {
    std::optional<bool> muted;
    if (auto sound = view->native.web_view->as_WebView_8(); sound && *sound != nullptr) {
      if (auto read = (*sound)->get_IsMuted()) muted = *read;
    }
    // When the interface is unavailable or the mute state cannot be read, no sound step is posted,
    // but the discard still finishes.
    if (muted) {
      static_cast<void>(post_to_engine_host(
          HostTaskClass::PageUpkeep, HostTaskKey::plain(HostTaskKeyKind::TabDiscard, discard.view),
          [discards, discard, unmuted = !*muted](EngineHost& engine) {
            discards->keep_sound_state(engine, discard, unmuted);
          }));
    }
  }
  discards->finish_tab_discard(discard.view, discard.words, discard.document);
  SleepReport report;
  report.view = core::ids::ItemId(core::Ulid{discard.view.high, discard.view.low});
  // The two words of the discard are the view generation and the sleep generation, in that order.
  report.view_generation = discard.words.first;
  report.sleep_generation = discard.words.second;
  report.ready = true;
  emit_view_event(*view->events, EngineEvent::of<EngineEventKind::SleepSettled>(std::move(report)));
}

}  // namespace nomvel::engine
