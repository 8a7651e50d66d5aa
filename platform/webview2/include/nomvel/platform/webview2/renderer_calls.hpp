#pragma once
// Which of a view's protocol calls its page's renderer has to answer, and what such a call answers while that
// renderer is gone: it fails at once rather than waiting for a renderer that only the next document brings.

#include <string_view>

namespace nomvel::platform::webview2 {

// The browser answers its own domains (Browser, Target) without the page; a navigation, a reload or a step in the
// history begins a new document, which is the way back from a crash.
inline bool needs_renderer(std::string_view method) {
  if (method.starts_with("Browser.") || method.starts_with("Target.")) return false;
  return method != "Page.navigate" && method != "Page.reload" && method != "Page.navigateToHistoryEntry";
}

// The protocol's error object a call that needs a renderer fails with (E_FAIL) while the renderer is gone.
inline constexpr std::string_view kRendererGoneError = R"({"code":-32000,"message":"Target crashed"})";

}  // namespace nomvel::platform::webview2
