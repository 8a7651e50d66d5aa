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
  let last = "";
  const report = async () => {
    try {
      const window = await chrome.windows.getCurrent();
      const popup = await action.getPopup({});
      const state = {
        kind: "action",
        windowId: window.id,
        title: (await action.getTitle({})).slice(0, 256),
        badge: (await action.getBadgeText({})).slice(0, 64),
        enabled: await action.isEnabled(),
      };
      if (popup) state.popup = new URL(popup).pathname;
      const text = JSON.stringify(state);
      if (text !== last) {
        last = text;
        post(state);
      }
    } catch (e) {}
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
