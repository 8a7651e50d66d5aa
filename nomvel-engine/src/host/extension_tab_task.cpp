/*
 * Opens the URL that an extension runtime has pending by running a script in that runtime's own
 * web view. The tab step, with its deadline and the profile's active window, is recorded before
 * the script starts. The script's result is ignored, so true means that the attempt was made, not
 * that a tab appeared.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

std::string extension_tab_script(std::string_view url) {
  // JSON quoting keeps quotes and backslashes in the URL inside the script's string literal;
  // invalid UTF-8 is replaced instead of throwing.
  const std::string quoted = nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "chrome.tabs.create({url:" + quoted + ",active:true})";
}

bool open_extension_tab_task(ExtensionHostTables& tables, const ViewKey& profile, std::string_view extension_id) {
  const auto runtime = std::find_if(tables.runtimes.begin(), tables.runtimes.end(), [&](const auto& entry) {
    return entry.second.key.profile == profile && entry.second.extension_id == extension_id;
  });
  if (runtime == tables.runtimes.end()) return false;
  ExtensionRuntime& record = runtime->second;
  // The refusals all come before the URL is taken out, so it stays pending after a false.
  if (!record.pending_tab_url || !record.view.web_view) return false;
  const auto windows = tables.windows.find(profile);
  if (windows == tables.windows.end()) return false;
  const auto front = std::find_if(windows->second.begin(), windows->second.end(),
                                  [](const ExtensionWindowEntry& entry) { return entry.active; });
  if (front == windows->second.end()) return false;
  record.tab_step = ExtensionTabStep{extension_clock(tables).now() + kExtensionTabWait, front->window_id,
                                     front->native_window, kExtensionTabOpening};
  // Taken out, so that a repeated task does not open the tab twice.
  const std::string url = *std::exchange(record.pending_tab_url, std::nullopt);
  static_cast<void>(
      record.view.web_view->ExecuteScript(extension_tab_script(url), [](platform::webview2::Hr, std::string) {}));
  return true;
}

}  // namespace nomvel::engine
