#pragma once
// The messages the layer's world scripts send back through the world's one binding, each a JSON object whose "k"
// names the emulation it belongs to (find, full screen, sound, icon, context menu). One router per view hands each to
// the handler of its kind; anything else is dropped.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/chromium/layer_world.hpp"

namespace nomvel::platform::webview2::chromium {

// What the emulations' members answer once the view is closed.
inline const Hr kClosedEmulation = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

class LayerMessages {
 public:
  using Handler = std::function<void(const nlohmann::json& message)>;
  // Takes the world's binding over.
  explicit LayerMessages(LayerWorld& world);
  void on(std::string kind, Handler handler) { (*handlers_)[std::move(kind)] = std::move(handler); }

 private:
  using Handlers = std::map<std::string, Handler, std::less<>>;
  // Shared with the binding's handler, which outlives the router while the view's scripts live on.
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
};

// The world script's way back: `post({k: ..., ...})` calls the binding with the message's JSON.
std::string layer_post_function(std::string_view binding);

}  // namespace nomvel::platform::webview2::chromium
