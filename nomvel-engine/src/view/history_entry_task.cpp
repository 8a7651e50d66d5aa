/*
 * Moves a web view through its history in two protocol calls: the first reads the history, and its
 * completion derives the target entry from the offset and URL and asks the browser to go there.
 * Failures end in the same log line, and the view stays where it is.
 */
#include "nomvel/engine/history_entry_task.hpp"

#include <optional>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

void finish_history_entry_read(platform::webview2::WebView& web_view, std::int32_t offset, const std::string& url,
                               platform::webview2::Hr result, std::string_view answer) {
  // No parameters means that the read failed or its answer gave no entry to move to.
  const std::optional<std::string> params = history_entry_move_params(result, answer, offset, url);
  if (!params) {
    base::write_log_line(kHistoryEntryGoneLine);
    return;
  }
  // The completion ignores its result, so only a move that could not start is logged, not one the
  // browser refuses later.
  const auto moved = web_view.CallDevToolsProtocolMethod(std::string(kNavigateToHistoryEntryMethod), *params,
                                                         [](platform::webview2::Hr, std::string) {});
  if (moved.failed()) base::write_log_line(kHistoryEntryGoneLine);
}

void go_to_history_entry_task(const std::shared_ptr<platform::webview2::WebView>& web_view, std::int32_t offset,
                              std::string url) {
  if (!web_view) return;
  // The completion holds the view, so the move can be issued from it however the tables changed meanwhile.
  const auto called = web_view->CallDevToolsProtocolMethod(
      std::string(kNavigationHistoryMethod), "{}",
      [web_view, offset, url = std::move(url)](platform::webview2::Hr result, std::string answer) {
        finish_history_entry_read(*web_view, offset, url, result, answer);
      });
  if (called.failed()) base::write_log_line(kHistoryEntryGoneLine);
}

}  // namespace nomvel::engine
