#pragma once
// Placing one of the engine's page helpers in an isolated world of a view's main frame: the frame is read with
// "Page.getFrameTree", a world of its own is made with "Page.createIsolatedWorld" (a fresh name, no universal
// access), and the helper's install declaration runs there with "Runtime.callFunctionOn". The world shares the
// page's DOM but none of its scripts. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

struct IsolatedHelperPlacement {
  std::string_view world_prefix;     // the world's name: this and a fresh identifier (unless named below)
  std::string install_declaration;   // "function(){...}", answering `installed` once the helper is in place
  std::string_view installed;        // the text the install answers when it succeeded
  std::size_t answer_limit = 0;      // protocol answers above this many bytes are refused unread
  std::function<bool()> still_wanted;  // asked at each answer: false ends the placement
  // When given, the world of this name instead: the one world of that name in the frame, which scripts for new
  // documents registered under the same name run in too.
  std::string world_name{};
};
// A helper's install declaration: "function(){" + its script + its own check, which returns the install's answer
// and closes the function.
std::string isolated_helper_declaration(std::string_view script, std::string_view check);
// `placed` is called once with the world's execution context, or with none when a step failed, the view went or the
// placement was no longer wanted. False (and `placed` not called) when the first call could not be made.
bool place_isolated_helper(const std::shared_ptr<platform::webview2::WebView>& web_view,
                           IsolatedHelperPlacement placement,
                           std::move_only_function<void(std::optional<std::int64_t> context)> placed);

}  // namespace nomvel::engine
