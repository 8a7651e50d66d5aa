// The host package of an extension: the page the engine's hidden host view shows inside the extension, and the script
// that reports the toolbar action's state to the engine.

#include <string>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::engine {

// A separate script: an extension page runs no inline script.
const std::string_view kHostPageMarkup =
    "<!doctype html>\n<meta charset=\"utf-8\">\n<title>host</title>\n<script src=\"host.js\"></script>\n";

// Posts {"kind":"ready"} once, then the action's state whenever it differs from the last one posted. The engine
// drops equal states itself; asking once a second keeps a quiet extension cheap. The action API tells no icon
// pixels, so no "icon" is sent.
const std::string_view kHostPageScript = R"js("use strict";
(() => {
  const post = (message) => {
    try { window.chrome.webview.postMessage(JSON.stringify(message)); } catch (e) {}
  };
  post({ kind: "ready" });
  const action = chrome.action;
  if (!action || !chrome.windows) return;
  // The browser window the toolbar shows this action for, once the engine named it; this page's own until then.
  let bound = null;
  let last = "";
  const report = async () => {
    try {
      const windowId = bound !== null ? bound : (await chrome.windows.getCurrent()).id;
      const tabs = chrome.tabs ? await chrome.tabs.query({ active: true, windowId }) : [];
      const tabId = tabs.length > 0 && Number.isInteger(tabs[0].id) ? tabs[0].id : undefined;
      const details = tabId === undefined ? {} : { tabId };
      const popup = await action.getPopup(details);
      const state = {
        kind: "action",
        windowId,
        title: (await action.getTitle(details)).slice(0, 256),
        badge: (await action.getBadgeText(details)).slice(0, 64),
        enabled: await action.isEnabled(tabId),
      };
      if (tabId !== undefined) state.tabId = tabId;
      if (popup) state.popup = new URL(popup).pathname;
      const text = JSON.stringify(state);
      if (text !== last) {
        last = text;
        post(state);
      }
    } catch (e) {}
  };
  // The engine binds the action to a browser window; the state is reported for it even when it did not change.
  window.__nomvelRefresh = (windowId) => {
    if (!Number.isInteger(windowId)) return;
    bound = windowId;
    last = "";
    report();
  };
  // A click on an action without a popup page: the extension hears of it with the tab, then the state is read again.
  window.__nomvelClick = (tabId) => {
    if (!Number.isInteger(tabId)) return;
    try {
      const sent = chrome.runtime.sendMessage({ __nomvelActionClick: tabId });
      if (sent && typeof sent.catch === "function") sent.catch(() => {});
    } catch (e) {}
    report();
  };
  report();
  setInterval(report, 1000);
})();
)js";

std::expected<void, std::string> write_extension_host_package(platform::FileSystem& fs,
                                                              const std::string& extension_folder) {
  const std::string folder = extension_folder + "/" + std::string(kHostPackageFolder);
  if (auto existing = fs.status_no_follow(folder)) {
    auto removed = existing->type == platform::FileType::directory ? fs.remove_tree(folder) : fs.remove_file(folder);
    if (!removed) return std::unexpected(removed.error().message);
  }
  if (auto made = fs.create_directory(folder); !made) return std::unexpected(made.error().message);
  for (const auto& [name, text] :
       {std::pair{kHostPageName, kHostPageMarkup}, std::pair{kHostPageScriptName, kHostPageScript}}) {
    auto file = fs.open(folder + "/" + std::string(name), platform::OpenMode::create_new);
    if (!file) return std::unexpected(file.error().message);
    if (auto written = file->write_all(text); !written) return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace nomvel::engine
