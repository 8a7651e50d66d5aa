#include "nomvel/engine/history_entry_task.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

std::optional<std::int64_t> history_entry_id(const NavigationHistory& history, std::uint32_t index,
                                             std::string_view url) {
  const NavigationHistory shown = trim_navigation_history(history);
  if (index >= shown.entries.size() || shown.entries[index].url != url) return std::nullopt;
  return shown.entries[index].id;
}

void finish_history_entry_read(platform::webview2::WebView& web_view, std::uint32_t index, const std::string& url,
                               platform::webview2::Hr result, std::string_view answer) {
  std::optional<std::int64_t> id;
  if (!result.failed()) {
    if (const auto history = read_navigation_history(answer)) id = history_entry_id(*history, index, url);
  }
  if (!id) {
    base::write_log_line(kHistoryEntryGoneLine);
    return;
  }
  const auto moved = web_view.CallDevToolsProtocolMethod(std::string(kNavigateToHistoryEntryMethod),
                                                         "{\"entryId\":" + std::to_string(*id) + "}",
                                                         [](platform::webview2::Hr, std::string) {});
  if (moved.failed()) base::write_log_line(kHistoryEntryGoneLine);
}

void go_to_history_entry_task(const std::shared_ptr<platform::webview2::WebView>& web_view, std::uint32_t index,
                              std::string url) {
  if (!web_view) return;
  // The completion holds the view, so the move can be issued from it however the tables changed meanwhile.
  const auto called = web_view->CallDevToolsProtocolMethod(
      std::string(kNavigationHistoryMethod), "{}",
      [web_view, index, url = std::move(url)](platform::webview2::Hr result, std::string answer) {
        finish_history_entry_read(*web_view, index, url, result, answer);
      });
  if (called.failed()) base::write_log_line(kHistoryEntryGoneLine);
}

}  // namespace nomvel::engine
