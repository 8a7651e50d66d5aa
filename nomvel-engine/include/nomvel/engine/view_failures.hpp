#pragma once
// What engine-made web views do when a WebView2 process fails, and their small event subscriptions: the source and
// history callbacks of the view's owner, and the controller's zoom changes, which the engine clamps and reports.
// UI thread only, except the process-wide mask of logged failure kinds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class Environment;
class EmptyEventArgs;
class ProcessFailedEventArgs;
class SourceChangedEventArgs;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

// ---- process failures ---------------------------------------------------------------------------------------------

// The name of a failure kind in the log line ("other" for the kinds without one).
std::string_view process_failure_kind_name(std::int32_t kind);
// One bit per kind: kinds above 31 share bit 31, negative ones bit 0.
using ProcessFailureMask = std::atomic<std::uint32_t>;
ProcessFailureMask& process_failure_mask();
// Writes "engine: a WebView2 {name} process ended ({kind}); left to WebView2" the first time a kind is seen.
void log_process_failure_kind(std::int32_t kind, ProcessFailureMask& mask = process_failure_mask());

// A view's failure record, held by its ProcessFailed handler.
struct ProcessFailureRecord {
  // The view kind's reaction to the browser process (0) or the renderer (1) exiting; its owner's.
  std::function<void(platform::webview2::ProcessFailedKind)> exited;
  // Told false when the renderer stops responding, true when a probe is answered again; none for views that
  // do not report responsiveness.
  std::shared_ptr<std::function<void(bool)>> unresponsive_notifier;
  std::shared_ptr<bool> probe_pending = std::make_shared<bool>(false);
  // Reports a GPU process exit with the view's environment.
  std::function<void(platform::webview2::Environment&)> gpu_exit;
  ProcessFailureMask* mask = &process_failure_mask();
};

// Once per view while none is pending: ExecuteScript("0") on the sender, the completion clearing the mark (and
// telling the notifier the renderer answered); a failed ExecuteScript clears the mark at once.
void probe_unresponsive_renderer(platform::webview2::WebView& sender, const ProcessFailureRecord& record);
// Hands the web view's environment to the record's GPU reporter; failures are ignored.
void note_gpu_process_exit(platform::webview2::WebView& web_view, const ProcessFailureRecord& record);
// The ProcessFailed handler's body.
platform::webview2::Hr handle_process_failed(const ProcessFailureRecord& record, platform::webview2::WebView* sender,
                                             platform::webview2::ProcessFailedEventArgs* args);
platform::webview2::Result<platform::webview2::EventToken> subscribe_process_failed(
    platform::webview2::WebView& web_view, ProcessFailureRecord record);

// ---- source, history and zoom -------------------------------------------------------------------------------------

// The owner's callback object shared by both handlers.
struct NavigationStateCallbacks {
  std::function<void(platform::webview2::WebView&, platform::webview2::SourceChangedEventArgs*)> source_changed;
  std::function<void(platform::webview2::WebView&)> history_changed;
};
struct NavigationStateTokens {
  platform::webview2::EventToken source;
  platform::webview2::EventToken history;
};
// SourceChanged, then HistoryChanged; when the second is refused the first is removed again.
platform::webview2::Result<NavigationStateTokens> subscribe_navigation_state(
    platform::webview2::WebView& web_view, std::shared_ptr<NavigationStateCallbacks> callbacks);

inline constexpr double kMinZoomFactor = 0.3;
inline constexpr double kMaxZoomFactor = 3.0;
inline constexpr double kZoomChangeThreshold = 0.001;
// The view's zoom record: its stored factor, its key and its event target.
struct ViewZoomRecord {
  double factor = 1.0;
  ViewKey view_key;
  SharedViewEventTarget target;
};
// The ZoomFactorChanged body: a finite change of at least 0.001 is clamped to 0.3..3.0, stored, put back on the
// controller and reported with event 24.
platform::webview2::Hr handle_zoom_factor_changed(platform::webview2::Controller& controller, ViewZoomRecord& record);
platform::webview2::Result<platform::webview2::EventToken> subscribe_zoom_changes(
    platform::webview2::Controller& controller, std::shared_ptr<ViewZoomRecord> record);

}  // namespace nomvel::engine
