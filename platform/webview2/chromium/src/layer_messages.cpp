/*
 * Routes each JSON message from a page's `post` to the handler registered under its "k", looked up
 * on arrival, so `on` works after construction too.
 */
#include "layer_messages.hpp"

namespace nomvel::platform::webview2::chromium {

LayerMessages::LayerMessages(LayerWorld& world) {
  world.on_binding_called([weak = std::weak_ptr<Handlers>(handlers_)](std::string_view payload) {
    auto handlers = weak.lock();
    if (!handlers) return;
    // With exceptions off, malformed text parses to a discarded value, which is_object() then
    // rejects.
    const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    if (!message.is_object() || !message.contains("k") || !message["k"].is_string()) return;
    const auto found = handlers->find(message["k"].get<std::string>());
    if (found == handlers->end()) return;
    const Handler handler = found->second;  // may replace itself
    handler(message);
  });
}

std::string layer_post_function(std::string_view binding) {
  // dump() quotes and escapes the name as a string literal; the catch keeps a failing call from
  // breaking the calling script.
  return "const post = (m) => { try { globalThis[" + nlohmann::json(binding).dump() +
         "](JSON.stringify(m)); } catch (e) {} };\n";
}

}  // namespace nomvel::platform::webview2::chromium
