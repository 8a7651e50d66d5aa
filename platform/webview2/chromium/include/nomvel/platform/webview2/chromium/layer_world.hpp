#pragma once
// The layer's own script world in a view's top document: the emulations the browser lacks (find, context menus,
// favicons, full screen, audio) run there, apart from the page's scripts. Its globals are invisible to the page, and
// its binding, the one way back to the layer, exists in that world only, so a page can neither read nor call it.

#include <functional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The world's name in the browser (the name its execution contexts carry).
inline constexpr std::string_view kLayerWorldName = "nomvel-layer";

class LayerWorld {
 public:
  virtual ~LayerWorld() = default;
  // Runs `source` in the layer's world of every new document of the view, before the page's own scripts.
  virtual Hr add_script(std::string source, AddScriptCompleted completed) = 0;
  // Evaluates in the layer's world of the current top document, answering as ExecuteScript does;
  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE) when the document has no such world (no script of the world ran).
  virtual Hr evaluate(std::string expression, ExecuteScriptCompleted completed) = 0;
  // The global function through which the world's scripts reach the layer (a name no page can guess).
  virtual const std::string& binding_name() const = 0;
  // Each call of the binding from the top document's layer world, with its one string argument.
  virtual void on_binding_called(std::function<void(std::string_view payload)> handler) = 0;
};

// Implemented by the browser's web views.
class LayerWorldHost {
 public:
  virtual ~LayerWorldHost() = default;
  virtual LayerWorld& layer_world() = 0;
};

// The view's layer world; E_NOINTERFACE for a view of another implementation.
inline Result<LayerWorld*> layer_world(WebView& view) {
  auto* host = dynamic_cast<LayerWorldHost*>(&view);
  if (host == nullptr) return std::unexpected(E_NOINTERFACE);
  return &host->layer_world();
}

}  // namespace nomvel::platform::webview2::chromium
