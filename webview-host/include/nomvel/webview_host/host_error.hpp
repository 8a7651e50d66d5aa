#pragma once
// The errors of the web-view host layer, with their texts as logs and callers see them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::webview_host {

namespace wv = platform::webview2;

// The three cleanup steps of a container window, in the order they run.
enum class WebView2CleanupStep : std::uint8_t { ParentSubclass = 0, Controller = 1, ContainerWindow = 2 };
inline constexpr std::size_t kCleanupStepCount = 3;
std::string_view cleanup_step_name(WebView2CleanupStep step);

// The first failure of a step; a code of 0 means the failing call left no error code.
struct WebView2CleanupFailure {
  WebView2CleanupStep step = WebView2CleanupStep::ParentSubclass;
  std::int32_t code = 0;
  friend bool operator==(const WebView2CleanupFailure&, const WebView2CleanupFailure&) = default;
};

// An unfinished cleanup retained under an incident id (0 when it could not be retained).
struct WebView2ConstructionCleanupIncident {
  std::uint64_t id = 0;
  WebView2CleanupFailure first_failure;
  bool may_own_controller = false;
  friend bool operator==(const WebView2ConstructionCleanupIncident&,
                         const WebView2ConstructionCleanupIncident&) = default;
};
// "WebView2ConstructionCleanupIncident { id: 7, first_failure: WebView2CleanupFailure { step: Controller, code: -1 },
// may_own_controller: true }".
std::string describe_incident(const WebView2ConstructionCleanupIncident& incident);

enum class WebViewHostErrorKind : std::uint8_t {
  WebView2,                                   // a failing WebView2 or Win32 call, with its HRESULT
  WebView2ConstructionCleanup,                // a failed construction whose native cleanup remains pending
  WebView2ExtensionPathUnsupported,
  WebView2ExtensionsStartupFenceUnavailable,
  CustomProtocolRequestTooLarge,              // `what` names the part
};

struct WebViewHostError {
  WebViewHostErrorKind kind = WebViewHostErrorKind::WebView2;
  wv::Hr hr;
  std::string what;  // the part of a request too large, or a WebView2 refusal's fixed text
  std::shared_ptr<const WebViewHostError> source;  // of a construction cleanup
  std::optional<WebView2ConstructionCleanupIncident> incident;

  static WebViewHostError webview2(wv::Hr hr) { return {WebViewHostErrorKind::WebView2, hr, {}, nullptr, {}}; }
  // A refusal of this layer that carries a fixed text of its own beside the code.
  static WebViewHostError webview2(wv::Hr hr, std::string_view fixed_text) {
    return {WebViewHostErrorKind::WebView2, hr, std::string(fixed_text), nullptr, {}};
  }
  static WebViewHostError too_large(std::string_view part) {
    return {WebViewHostErrorKind::CustomProtocolRequestTooLarge, wv::S_OK, std::string(part), nullptr, {}};
  }
  std::string text() const;
};

}  // namespace nomvel::webview_host
