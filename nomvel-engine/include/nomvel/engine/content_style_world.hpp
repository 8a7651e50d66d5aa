#pragma once
// Where a content view's page helper `__nomvel_content_style_v1__` lives: an isolated world of the committed
// document, placed on the first call the document gets. The world shares the page's DOM (the helper adopts its
// style sheets into the document and watches its class and id names) but none of its scripts, so the page can
// neither call the helper nor put a helper of its own in its place; the world has no universal access.
//
// The content-style layer builds each call as one of the helper's fixed call texts applied to a JSON array of
// arguments. The world takes such a text apart again: the fixed function runs with "Runtime.callFunctionOn" and the
// array reaches it as the call's argument value, so nothing the page or a filter list wrote is ever read as script.
// A text that is not one of those calls is refused. The answer comes back as ExecuteScript would give it (the JSON
// text of the value, "null" for none or an exception). UI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

// The world of each document: this prefix and a fresh identifier.
inline constexpr std::string_view kContentStyleWorldPrefix = "nomvel-content-style-";
// Answers of the protocol calls above this many bytes are refused unread: the largest the helper gives is a pull
// batch of 131,072 bytes, escaped twice on the way.
inline constexpr std::size_t kContentStyleAnswerLimit = 1'048'576;
// Calls waiting while the world is placed; one more is refused at once.
inline constexpr std::size_t kContentStyleQueuedCalls = 8;

// "function(){" + the helper + its install check, which returns "I1" once the helper's global is in place (not
// writable, not configurable, frozen, version 1) and "F1" otherwise.
std::string content_style_install_declaration();

// A helper call taken apart: the fixed function (one of the layer's call texts without its argument list) and the
// JSON array of its arguments (empty for a call without one); the element picker's start has the JSON string of its
// session as its one argument instead.
struct StyleCallParts {
  std::string_view function;
  std::string_view arguments_json;
};
std::optional<StyleCallParts> split_style_call(std::string_view script);

// The "Runtime.callFunctionOn" parameters of a call in the world `context`.
std::string style_call_params(std::int64_t context, const StyleCallParts& call);
// The JSON text of the value a "Runtime.callFunctionOn" answered by value; "null" for an exception or no value,
// none for a failed call or an oversized or malformed answer.
std::optional<std::string> read_style_call_answer(bool succeeded, std::string_view answer);

class ContentStyleWorld {
 public:
  ContentStyleWorld(std::weak_ptr<platform::webview2::WebView> web_view, SharedViewCell cell);
  // Runs the call in the committed document's world, placing the world first when the document has none. Fails at
  // once for a text that is no helper call, a view without a committed document, or a full queue; a call that later
  // finds no world is answered with a failure.
  platform::webview2::Hr run(std::string script, platform::webview2::ExecuteScriptCompleted completed);

 private:
  std::shared_ptr<DocumentWorld> world_;
};

std::shared_ptr<ContentStyleWorld> make_content_style_world(std::weak_ptr<platform::webview2::WebView> web_view,
                                                            SharedViewCell cell);

}  // namespace nomvel::engine
