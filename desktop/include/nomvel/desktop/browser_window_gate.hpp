#pragma once
// The creation of every further browser window ("browser-<n>" beside the main window): the callback the tab-window
// host is given admits the label, prepares the window's definition and enters the window's readiness gate in the
// browser gate table before the window is built, so that the gate exists before the window's first document can
// load. A build that fails takes the gate out again.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

struct WebviewEngine;

// The tab-window host's request for the window, handed through to the builder unread.
struct BrowserWindowRequest {
  std::array<std::byte, 48> bytes{};
};

// What the builder of a privileged browser window is handed.
struct PreparedBrowserWindow {
  std::string label;
  WindowDefinition definition;  // the configuration's first window, with the label, starting on "about:blank"
  ReadinessGate gate;           // for the window's trusted document
  const BrowserWindowRequest& request;
};
using PrivilegedBrowserWindowBuilder = std::function<std::expected<void, std::string>(
    platform::host::Application& app, const PreparedBrowserWindow& window, const std::shared_ptr<WebviewEngine>&)>;

inline constexpr std::string_view kBrowserWindowNotAdmitted = "browser window is not admitted";
inline constexpr std::string_view kBrowserWindowConfigurationMissing = "browser window configuration is missing";
inline constexpr std::string_view kBrowserGateRegistryMissing = "browser readiness registry is missing";
inline constexpr std::string_view kBrowserGateExists = "browser readiness gate already exists";

// The window-creation callback's body: the shutdown coordinator, the caller policy (its browser-window registry) and
// the browser gate table come from the application's managed state. Refused after a shutdown request and for any
// label but a registered browser window numbered 2 or more; nothing stays in the table after a failure.
std::expected<void, std::string> create_browser_window(platform::host::Application& app, std::string_view label,
                                                       const BrowserWindowRequest& request,
                                                       const HostContext& context,
                                                       const std::shared_ptr<WebviewEngine>& engine,
                                                       const PrivilegedBrowserWindowBuilder& build);

}  // namespace nomvel::desktop
