#pragma once
// Taking a page out of HTML fullscreen. The exit script runs in an isolated world of the top frame, so that the
// page's own globals cannot stand in for the document's exit; any step of that chain that fails runs the same script
// in the page's main world instead, so a page is never left in fullscreen for lack of an isolated world. Every
// completion holds the web view until it ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::string_view kFullscreenWorldName = "nomvel-fullscreen";
inline constexpr std::size_t kMaxFullscreenFrameIdBytes = 256;

// Starts the chain with "Page.getFrameTree"; a call that cannot be issued falls back at once.
void exit_page_fullscreen(std::shared_ptr<platform::webview2::WebView> web_view);

// The top frame's id of a "Page.getFrameTree" answer: a string of 1 to 256 bytes.
std::optional<std::string> fullscreen_exit_frame(platform::webview2::Hr result, std::string_view answer);
// The parameters of the isolated world's "Runtime.evaluate" for a "Page.createIsolatedWorld" answer: none unless
// it carries a positive "executionContextId".
std::optional<std::string> fullscreen_exit_evaluation(platform::webview2::Hr result, std::string_view answer);

// The chain's steps, each the completion of the one before.
void frame_tree_for_fullscreen_exit(std::shared_ptr<platform::webview2::WebView> web_view,
                                    platform::webview2::Hr result, std::string_view answer);
void isolated_world_for_fullscreen_exit(std::shared_ptr<platform::webview2::WebView> web_view,
                                        platform::webview2::Hr result, std::string_view answer);
// The fallback: the exit script through ExecuteScript, its answer ignored.
void exit_fullscreen_in_main_world(const std::shared_ptr<platform::webview2::WebView>& web_view);

}  // namespace nomvel::engine
