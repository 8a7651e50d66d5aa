/*
 * Ends views that can no longer serve their tab and carries out small requests on a single view:
 * print, stop, zoom, sign-in answer. The table work starts from a key, which may by now name
 * another view or none, so a lookup first proves that the view is still the one meant; if not, the
 * task returns silently. Ending a view sends one event and then retires it. The external-scheme
 * handler stands apart: it touches no table and passes the launch on to a step supplied by its
 * caller.
 */
#include "nomvel/engine/view_ending.hpp"

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_failures.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/bounded_text.hpp"

namespace nomvel::engine {

namespace view_ending {

namespace wv = platform::webview2;

// The view and its live target, when the table still holds it and it still has one.
struct LiveView {
  // Points into the host's table, so it holds only while that entry stays there; do not use it
  // after the view is retired.
  TaskView* view = nullptr;
  ViewLiveFlag target;
};
// Needs the view's own event target, because an ending without one could not be told to the shell.
std::optional<LiveView> live_view(ViewTaskHost& host, ViewKey key) {
  if (host.services == nullptr) return std::nullopt;
  const auto found = host.views.find(key);
  if (found == host.views.end() || !found->second.events) return std::nullopt;
  auto target = view_event_target(*found->second.events);
  if (!target) return std::nullopt;
  return LiveView{&found->second, std::move(*target)};
}

// Tells the shell through the view's own target, which the retirement then clears, and retires the view.
void end_view(ViewTaskHost& host, ViewKey key, TaskView& view, EngineEvent event) {
  emit_view_event(*view.events, std::move(event));
  static_cast<void>(retire_task_view(host, key));
}

// Checks the caller's token rather than the view's own target. The entry found may still lack a
// controller, web view or events, so callers test the parts they use.
TaskView* requested_view(ViewTaskHost& host, ViewKey key, const ViewLiveFlag& token) {
  if (!flag_reads_live(token)) return nullptr;
  const auto found = host.views.find(key);
  return found == host.views.end() ? nullptr : &found->second;
}

}  // namespace view_ending

// Compares the captured target by address with the view's present one: a failure noted for an
// earlier view under the same key must not end its successor. A null capture ends nothing.
void end_failed_stage_view(ViewTaskHost& host, ViewKey view, const std::shared_ptr<void>& captured) {
  auto live = view_ending::live_view(host, view);
  if (!live || !captured || live->target.get() != captured.get()) return;
  base::write_engine_diagnostic(kStagePlacementFailedLine);
  view_ending::end_view(host, view, *live->view,
                        EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(view)));
}

void end_unresponsive_view(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token) {
  if (!flag_reads_live(token)) return;
  auto live = view_ending::live_view(host, view);
  if (!live) return;
  base::write_engine_diagnostic(kUnresponsivePageLine);
  view_ending::end_view(host, view, *live->view, EngineEvent::of<EngineEventKind::RendererGone>(view_report_for(view)));
}

// The print dialog needs the WebView_16 interface; where the runtime does not offer it, nothing is
// shown and nobody is told.
void show_print_dialog_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token) {
  TaskView* entry = view_ending::requested_view(host, view, token);
  if (entry == nullptr || !entry->native.web_view) return;
  auto printing = entry->native.web_view->as_WebView_16();
  if (printing && *printing != nullptr) {
    static_cast<void>((*printing)->ShowPrintUI(view_ending::wv::PrintDialogKind::BROWSER));
  }
}

void stop_loading_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& token) {
  TaskView* entry = view_ending::requested_view(host, view, token);
  if (entry == nullptr || !entry->native.controller) return;
  auto web_view = entry->native.controller->get_CoreWebView2();
  if (web_view && *web_view != nullptr) static_cast<void>((*web_view)->Stop());
}

// Once the entry, controller and events are found, exactly one ZoomSettled goes out, carrying the
// request number. Going from 1.0 to 1.5, success sets flags[0] to 1 and reports the factor read
// back; refusal restores 1.0 in the record and reports 1.0 with flags[0] left as it was.
void set_view_zoom_task(ViewTaskHost& host, ViewKey view, double factor, std::uint64_t request,
                        const ViewLiveFlag& token) {
  TaskView* entry = view_ending::requested_view(host, view, token);
  if (entry == nullptr || !entry->native.controller || !entry->events) return;
  ViewZoomRecord* zoom = entry->native.zoom.get();
  const double before = zoom != nullptr ? zoom->factor : 1.0;
  // Taken as the view's factor first: the change the controller then raises is not the person's.
  if (zoom != nullptr) zoom->factor = factor;
  ViewReport report = view_report_for(view);
  report.serial = request;
  if (entry->native.controller->put_ZoomFactor(factor).failed()) {
    base::write_engine_diagnostic(kNativeZoomInvocationFailedLine);
    if (zoom != nullptr) zoom->factor = before;
    report.scale = before;
  } else {
    report.flags[0] = 1;
    // Read back because WebView2 keeps the factor within its own limits, so it may differ from the
    // one asked for; the requested factor stands in only when the reading fails.
    report.scale = entry->native.controller->get_ZoomFactor().value_or(factor);
    if (zoom != nullptr) zoom->factor = report.scale;
  }
  emit_view_event(*entry->events, EngineEvent::of<EngineEventKind::ZoomSettled>(std::move(report)));
}

void answer_http_auth_task(ViewTaskHost& host, ViewKey view, std::uint32_t request,
                           std::optional<SignInAnswer> credentials, const ViewLiveFlag& token) {
  TaskView* entry = view_ending::requested_view(host, view, token);
  if (entry == nullptr || !entry->native.sign_in) return;
  // Copied once, into strings that stay here and are never moved: the answer wipes them where they lie on every
  // path, a short text's inline buffer too.
  core::SignInCredentials given;
  if (credentials) {
    given.user_name.assign(credentials->user_name.view());
    given.password.assign(credentials->password.view());
  }
  // Missing credentials go on as a null pointer, which keeps them distinct from an empty name and
  // password.
  answer_auth_prompt(*entry->native.sign_in, credentials ? &given : nullptr, request, token);
}

platform::webview2::Hr on_launching_external_uri_scheme(ViewKey view,
                                                        platform::webview2::LaunchingExternalUriSchemeEventArgs& args,
                                                        const ExternalLaunchStep& step) {
  // Cancelled before anything else, so that each later return leaves the browser's own launch
  // stopped, also when the address cannot be read or there is no step.
  if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
  auto uri = args.get_Uri();
  if (!uri) return platform::webview2::S_OK;
  auto bounded = webview_host::read_bounded_webview_text(*uri, webview_host::kRequestUriBound);
  if (!bounded || !step) return platform::webview2::S_OK;
  // Taken last, so no early return leaves a deferral open. The request owns it together with a
  // reference to the arguments, which lets the step finish after this handler has returned.
  auto deferral = args.GetDeferral();
  if (!deferral || !*deferral) return platform::webview2::S_OK;
  step(ExternalLaunchRequest{view, std::move(*bounded), args.shared_from_this(), std::move(*deferral)});
  return platform::webview2::S_OK;
}

}  // namespace nomvel::engine
