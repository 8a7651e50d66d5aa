/*
 * Ends a page's fullscreen by running the exit script in an isolated world, apart from the page's
 * own script globals. Three DevTools calls follow one another, each started from the answer to the
 * one before: frame tree, isolated world, evaluation. If a call cannot start, or the first two
 * give no usable answer, the script runs in the main world instead. Each callback holds the web
 * view until its answer arrives.
 */
#include "nomvel/engine/fullscreen_exit.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

std::optional<std::string> fullscreen_exit_frame(wv2::Hr result, std::string_view answer) {
  if (result.failed()) return std::nullopt;
  auto frame = read_frame_tree(answer);
  // An ID of exactly the limit passes; a longer one counts as no frame and so leads to the main
  // world.
  if (!frame || frame->size() > kMaxFullscreenFrameIdBytes) return std::nullopt;
  return frame;
}

std::optional<std::string> fullscreen_exit_evaluation(wv2::Hr result, std::string_view answer) {
  if (result.failed()) return std::nullopt;
  const auto context = read_execution_context_id(answer);
  if (!context) return std::nullopt;
  // The context ID ties the script to the isolated world, as an evaluation without one runs in the
  // page's main world. With awaitPromise the answer waits for a promise that the script returns.
  const nlohmann::json params{{"expression", std::string(kFullscreenExitScript)},
                              {"contextId", *context},
                              {"awaitPromise", true},
                              {"returnByValue", true}};
  return params.dump();
}

void exit_fullscreen_in_main_world(const std::shared_ptr<wv2::WebView>& web_view) {
  if (!web_view) return;
  // This is the last resort, so its outcome is ignored; the empty callback only keeps the web view
  // alive.
  static_cast<void>(web_view->ExecuteScript(std::string(kFullscreenExitScript), [web_view](wv2::Hr, std::string) {}));
}

void exit_page_fullscreen(std::shared_ptr<wv2::WebView> web_view) {
  if (!web_view) return;
  wv2::WebView& view = *web_view;
  const wv2::Hr started =
      view.CallDevToolsProtocolMethod("Page.getFrameTree", "{}", [web_view](wv2::Hr result, const std::string& answer) {
        frame_tree_for_fullscreen_exit(web_view, result, answer);
      });
  // Handles only a call that did not start; a later failure reaches the next step as its result.
  if (started.failed()) exit_fullscreen_in_main_world(web_view);
}

void frame_tree_for_fullscreen_exit(std::shared_ptr<wv2::WebView> web_view, wv2::Hr result, std::string_view answer) {
  if (!web_view) return;
  const auto frame = fullscreen_exit_frame(result, answer);
  if (!frame) return exit_fullscreen_in_main_world(web_view);
  const nlohmann::json params{{"frameId", *frame}, {"worldName", std::string(kFullscreenWorldName)}};
  wv2::WebView& view = *web_view;
  const wv2::Hr started = view.CallDevToolsProtocolMethod(
      "Page.createIsolatedWorld", params.dump(), [web_view](wv2::Hr created, const std::string& world) {
        isolated_world_for_fullscreen_exit(web_view, created, world);
      });
  if (started.failed()) exit_fullscreen_in_main_world(web_view);
}

void isolated_world_for_fullscreen_exit(std::shared_ptr<wv2::WebView> web_view, wv2::Hr result,
                                        std::string_view answer) {
  if (!web_view) return;
  const auto params = fullscreen_exit_evaluation(result, answer);
  if (!params) return exit_fullscreen_in_main_world(web_view);
  wv2::WebView& view = *web_view;
  const wv2::Hr started =
      view.CallDevToolsProtocolMethod("Runtime.evaluate", *params, [web_view](wv2::Hr, const std::string&) {});
  if (started.failed()) exit_fullscreen_in_main_world(web_view);
}

}  // namespace nomvel::engine
