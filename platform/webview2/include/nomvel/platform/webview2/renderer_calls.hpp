#pragma once
// Which of a view's protocol calls the page's document answers, and what such a call answers while the page's
// renderer is gone: it fails at once rather than waiting for a renderer that only the next document brings (and then
// running in that document). Every other call (a domain switched on, a script for new documents, the browser's own
// domains, a navigation) goes to the browser as ever and holds for the next document.

#include <string_view>

namespace nomvel::platform::webview2 {

// Runs in, reads or acts on the document shown: its scripts, its tree, its styles, its input.
inline bool answered_by_the_document(std::string_view method) {
  for (const std::string_view domain : {"DOM.", "DOMSnapshot.", "CSS.", "Input.", "Accessibility.", "Overlay."}) {
    if (method.starts_with(domain)) return true;
  }
  for (const std::string_view name :
       {"Runtime.evaluate", "Runtime.callFunctionOn", "Runtime.getProperties", "Runtime.awaitPromise",
        "Runtime.compileScript", "Runtime.runScript", "Runtime.queryObjects", "Runtime.globalLexicalScopeNames",
        "Page.getFrameTree", "Page.getResourceTree", "Page.createIsolatedWorld"}) {
    if (method == name) return true;
  }
  return false;
}

// The protocol's error object such a call fails with (E_FAIL) while the renderer is gone.
inline constexpr std::string_view kRendererGoneError = R"({"code":-32000,"message":"Target crashed"})";

}  // namespace nomvel::platform::webview2
