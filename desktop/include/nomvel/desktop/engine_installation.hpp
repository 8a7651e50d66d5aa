#pragma once
// Set-up's engine step on this desktop: the engine host installed on the calling (UI) thread through the engine's
// own build, with the desktop's event sink over the shell's future ingress, and its port wrapped as the application
// core's engine port.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/page_channel_schedule.hpp"

namespace nomvel::core {
class BrowserProcessChecker;
struct WebView2Platform;
}  // namespace nomvel::core

namespace nomvel::engine {
class ReservedScopeCheck;
}  // namespace nomvel::engine

namespace nomvel::desktop {

// What the engine's build takes beyond the installation: the program hands in the real ones, tests their own.
struct EngineBuildParts {
  engine::SharedMainLoopDispatcher dispatcher;
  engine::EngineFailureCallback failure;
  std::shared_ptr<engine::ExternalLinkLauncher> links;
  core::BrowserProcessChecker* leftover_processes = nullptr;
  engine::ReservedScopeCheck* reserved_scopes = nullptr;
  const core::WebView2Platform* platform = nullptr;
  // The work of the engine port's tasks on the host; none leaves them undone.
  std::shared_ptr<engine::PortTaskBodies> port_tasks;
};

// Builds the engine with the installation's profile root and its one style sheet for all web content; the
// installation's failure text when the host could not be installed (its port is then dropped). The engine's events
// go to the shell once the ingress holds its handle, and are dropped before.
std::expected<InstalledEngine, std::string> install_webview_engine(EngineInstallation installation,
                                                                   EngineBuildParts parts);

// The supervisor schedule the engine's content views register their page-query channels with: each channel in a
// fresh context schedule of its own, so a channel is refused only for what its own registration carries.
engine::PageChannelSchedule supervisor_page_channel_schedule();

// The desktop's terminal failure of the engine: `on_terminal_native_failure` with the engine's text.
engine::EngineFailureCallback engine_failure_callback(host::Application& app);

}  // namespace nomvel::desktop
