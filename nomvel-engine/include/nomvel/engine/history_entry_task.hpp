#pragma once
// A move of a tab to one entry of its back-and-forward history (UI thread). The shell names the entry by its signed
// distance from the current entry (negative back) and by its URL; the page's history is read again, and the tab
// moves only when the entry that far from the current one still holds that URL, so an entry that changed meanwhile
// is never taken for another.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::string_view kHistoryEntryGoneLine = "engine: history entry is no longer there";

// Asks the view for its history and, in the completion, moves to the entry. A call that cannot be issued, and an
// answer without that entry or a move that cannot be issued, write `kHistoryEntryGoneLine`.
void go_to_history_entry_task(const std::shared_ptr<platform::webview2::WebView>& web_view, std::int32_t offset,
                              std::string url);

// The completion of the history read, with the view it was read from.
void finish_history_entry_read(platform::webview2::WebView& web_view, std::int32_t offset, const std::string& url,
                               platform::webview2::Hr result, std::string_view answer);

}  // namespace nomvel::engine
