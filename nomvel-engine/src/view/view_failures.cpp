/*
 * Turns WebView2 process failures, source and history changes and zoom changes into calls on
 * records that the subscriber supplies. A browser or renderer exit goes to the exit callback, an
 * unresponsive renderer is reported and then probed, and other failures are logged once per kind
 * through a mask. Zoom changes are clamped, written back to the controller and reported as events.
 * The subscribe functions move or share their records into the handlers, which keeps that state
 * alive as long as the handlers exist.
 */
#include "nomvel/engine/view_failures.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace view_failures {

namespace wv2 = platform::webview2;

// Maps a kind to one bit and keeps the shift within 0 to 31, since a wider shift of a 32-bit value
// is undefined. Kind 6 gives 64, kind 40 shares bit 31, and negative kinds share bit 0 with kind
// 0.
std::uint32_t kind_bit(std::int32_t kind) {
  if (kind < 0) return 1u;
  return 1u << std::min<std::int32_t>(kind, 31);
}

}  // namespace view_failures

std::string_view process_failure_kind_name(std::int32_t kind) {
  switch (kind) {
    case 3: return "subframe renderer";
    case 4: return "utility";
    case 5: return "sandbox helper";
    case 6: return "GPU";
    default: return "other";
  }
}

// One mask for the whole process, so views that use it share the record of what has been logged.
ProcessFailureMask& process_failure_mask() {
  static ProcessFailureMask mask{0};
  return mask;
}

void log_process_failure_kind(std::int32_t kind, ProcessFailureMask& mask) {
  const std::uint32_t bit = view_failures::kind_bit(kind);
  // fetch_or returns the mask as it was before. For kind 6 the first call sees bit 64 clear and
  // logs, and later calls see it set and return, even when two threads race.
  if ((mask.fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) return;
  base::write_log_line("engine: a WebView2 " + std::string(process_failure_kind_name(kind)) + " process ended (" +
                       std::to_string(kind) + "); left to WebView2");
}

void probe_unresponsive_renderer(platform::webview2::WebView& sender, const ProcessFailureRecord& record) {
  // One probe at a time: while a script is still waiting on the hung renderer, further reports
  // start no new one.
  if (!record.probe_pending || *record.probe_pending) return;
  *record.probe_pending = true;
  // The script's value is ignored. That it completes at all shows the renderer is running scripts
  // again, so success reports it as responsive. The callback holds the shared flag and notifier
  // itself and does not depend on the record.
  const auto started = sender.ExecuteScript(
      "0", [pending = record.probe_pending, notifier = record.unresponsive_notifier](platform::webview2::Hr hr,
                                                                                     std::string) {
        *pending = false;
        if (hr.succeeded() && notifier && *notifier) (*notifier)(true);
      });
  // A script that could not be started must not leave the flag set, or no later probe would ever
  // run.
  if (started.failed()) *record.probe_pending = false;
}

void note_gpu_process_exit(platform::webview2::WebView& web_view, const ProcessFailureRecord& record) {
  auto view2 = web_view.as_WebView_2();
  if (!view2 || *view2 == nullptr) return;
  auto environment = (*view2)->get_Environment();
  if (!environment || !*environment || !record.gpu_exit) return;
  record.gpu_exit(**environment);
}

platform::webview2::Hr handle_process_failed(const ProcessFailureRecord& record, platform::webview2::WebView* sender,
                                             platform::webview2::ProcessFailedEventArgs* args) {
  using K = platform::webview2::ProcessFailedKind;
  if (args == nullptr) return platform::webview2::S_OK;
  const auto kind = args->get_ProcessFailedKind();
  if (!kind) return kind.error();
  switch (*kind) {
    case K::BROWSER_PROCESS_EXITED:
    case K::RENDER_PROCESS_EXITED:
      if (record.exited) record.exited(*kind);
      break;
    case K::RENDER_PROCESS_UNRESPONSIVE:
      // False is sent before the probe starts, so the probe's true can only follow it.
      if (sender != nullptr && record.unresponsive_notifier && *record.unresponsive_notifier) {
        (*record.unresponsive_notifier)(false);
        probe_unresponsive_renderer(*sender, record);
      }
      break;
    case K::GPU_PROCESS_EXITED:
      if (sender != nullptr) note_gpu_process_exit(*sender, record);
      log_process_failure_kind(static_cast<std::int32_t>(*kind), *record.mask);
      break;
    default:
      log_process_failure_kind(static_cast<std::int32_t>(*kind), *record.mask);
      break;
  }
  return platform::webview2::S_OK;
}

platform::webview2::Result<platform::webview2::EventToken> subscribe_process_failed(
    platform::webview2::WebView& web_view, ProcessFailureRecord record) {
  return web_view.add_ProcessFailed(
      [record = std::move(record)](platform::webview2::WebView& sender, platform::webview2::ProcessFailedEventArgs& args) {
        return handle_process_failed(record, &sender, &args);
      });
}

platform::webview2::Result<NavigationStateTokens> subscribe_navigation_state(
    platform::webview2::WebView& web_view, std::shared_ptr<NavigationStateCallbacks> callbacks) {
  namespace wv2 = platform::webview2;
  const auto source = web_view.add_SourceChanged([callbacks](wv2::WebView& sender, wv2::SourceChangedEventArgs& args) {
    if (callbacks->source_changed) callbacks->source_changed(sender, &args);
    return wv2::S_OK;
  });
  if (!source) return std::unexpected(source.error());
  const auto history = web_view.add_HistoryChanged([callbacks](wv2::WebView& sender, wv2::EmptyEventArgs&) {
    if (callbacks->history_changed) callbacks->history_changed(sender);
    return wv2::S_OK;
  });
  // Both subscriptions or neither: the source handler is removed again when the history one fails,
  // because the caller gets no token to remove it with.
  if (!history) {
    (void)web_view.remove_SourceChanged(*source);
    return std::unexpected(history.error());
  }
  return NavigationStateTokens{*source, *history};
}

platform::webview2::Hr handle_zoom_factor_changed(platform::webview2::Controller& controller, ViewZoomRecord& record) {
  const auto factor = controller.get_ZoomFactor();
  if (!factor) return factor.error();
  // NaN needs its own test, as its comparison with the threshold is false and would let it
  // through. The threshold also swallows the event caused by writing the factor back below.
  if (!std::isfinite(*factor) || std::abs(*factor - record.factor) < kZoomChangeThreshold) {
    return platform::webview2::S_OK;
  }
  const double clamped = std::clamp(*factor, kMinZoomFactor, kMaxZoomFactor);
  // Stored before the write to the controller. A factor above the maximum is recorded as the
  // maximum, so the event that follows the write differs from the record by about zero and ends
  // there.
  record.factor = clamped;
  (void)controller.put_ZoomFactor(clamped);
  if (record.target) {
    auto report = view_report_for(record.view_key);
    report.scale = clamped;
    emit_view_event(*record.target, EngineEvent::of<EngineEventKind::ZoomGesture>(std::move(report)));
  }
  return platform::webview2::S_OK;
}

platform::webview2::Result<platform::webview2::EventToken> subscribe_zoom_changes(
    platform::webview2::Controller& controller, std::shared_ptr<ViewZoomRecord> record) {
  return controller.add_ZoomFactorChanged(
      [record = std::move(record)](platform::webview2::Controller& sender, platform::webview2::EmptyEventArgs&) {
        return handle_zoom_factor_changed(sender, *record);
      });
}

}  // namespace nomvel::engine
