#include "nomvel/webview_host/host_error.hpp"

namespace nomvel::webview_host {

std::string_view cleanup_step_name(WebView2CleanupStep step) {
  switch (step) {
    case WebView2CleanupStep::ParentSubclass:
      return "ParentSubclass";
    case WebView2CleanupStep::Controller:
      return "Controller";
    case WebView2CleanupStep::ContainerWindow:
      return "ContainerWindow";
  }
  return "ContainerWindow";
}

std::string describe_incident(const WebView2ConstructionCleanupIncident& incident) {
  return "WebView2ConstructionCleanupIncident { id: " + std::to_string(incident.id) +
         ", first_failure: WebView2CleanupFailure { step: " +
         std::string(cleanup_step_name(incident.first_failure.step)) +
         ", code: " + std::to_string(incident.first_failure.code) +
         " }, may_own_controller: " + (incident.may_own_controller ? "true" : "false") + " }";
}

std::string WebViewHostError::text() const {
  switch (kind) {
    case WebViewHostErrorKind::WebView2: {
      if (!what.empty()) return what;
      return wv::hr_text(hr);
    }
    case WebViewHostErrorKind::WebView2ConstructionCleanup:
      return "WebView2 construction failed (" + (source ? source->text() : std::string()) +
             ") and apartment-owned native cleanup remains pending (" +
             (incident ? describe_incident(*incident) : std::string()) + ")";
    case WebViewHostErrorKind::WebView2ExtensionPathUnsupported:
      return "unmanaged WebView2 extension-path loading is disabled; use an authenticated native extension host";
    case WebViewHostErrorKind::WebView2ExtensionsStartupFenceUnavailable:
      return "WebView2 browser extensions require an authenticated startup inventory fence before construction";
    case WebViewHostErrorKind::CustomProtocolRequestTooLarge:
      return "custom protocol request exceeded the " + what + " allocation limit";
  }
  return {};
}

}  // namespace nomvel::webview_host
