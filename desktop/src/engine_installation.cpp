#include "nomvel/desktop/engine_installation.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "nomvel/agentic/agent_supervisor/supervisor.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/injected_content.hpp"
#include "nomvel/core/injection.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/desktop/terminal_failure.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/user_content.hpp"

namespace nomvel::desktop {

namespace {

// The first generation of the installation's own content.
constexpr std::uint64_t kInitialContentGeneration = 1;

// A page-query channel's context: kind 0 (the kind whose contexts close), able to take operations (bit 0).
constexpr std::uint8_t kPageChannelContextKind = 0;
constexpr std::uint8_t kPageChannelCapability = 0x01;

// The view's key as a context identity: its two words, big-endian.
agentic::observation::ContextId128 context_identity(engine::ViewKey view) {
  agentic::observation::ContextId128 identity{};
  for (std::size_t i = 0; i < 8; ++i) {
    identity[i] = static_cast<std::uint8_t>(view.high >> (56 - 8 * i));
    identity[8 + i] = static_cast<std::uint8_t>(view.low >> (56 - 8 * i));
  }
  return identity;
}

core::UserContentSet installation_content(const EngineInstallation& installation) {
  core::UserContentSet content;
  content.styles.push_back(core::UserStyleEntry{core::UserScriptOwner::builtin(),
                                                std::make_shared<const std::string>(installation.style_sheet),
                                                core::ids::ScriptId::generate(), core::all_urls_injection_grant()});
  return content;
}

}  // namespace

std::expected<InstalledEngine, std::string> install_webview_engine(EngineInstallation installation,
                                                                   EngineBuildParts parts) {
  engine::EngineHostInstall install{installation.profile_root,
                                    installation_content(installation),
                                    kInitialContentGeneration,
                                    {},
                                    *parts.leftover_processes,
                                    *parts.reserved_scopes,
                                    *parts.platform,
                                    {},
                                    std::move(parts.port_tasks)};
  install.page_channel_schedule = supervisor_page_channel_schedule();
  EngineIngressCell* ingress = installation.ingress;
  auto build = engine::build_engine(
      [ingress](engine::EngineEvent event) {
        if (ingress) forward_engine_event(*ingress, std::move(event));
      },
      std::move(parts.dispatcher), std::move(parts.failure), std::move(parts.links), std::move(install));
  if (build.install_failure) return std::unexpected(std::move(*build.install_failure));
  auto engine = std::make_shared<WebviewEngine>();
  engine->port = std::make_shared<DesktopEnginePort>(std::move(build.port));
  // The installation gives no report of its own yet.
  return InstalledEngine{std::move(engine), 0, kNoEngineReport};
}

engine::PageChannelSchedule supervisor_page_channel_schedule() {
  return [](const engine::PageChannelRegistration& registration) {
    namespace supervisor = agentic::agent_supervisor;
    supervisor::AgentContextRegistry schedule;
    agentic::observation::ContextRequest request;
    request.context_id = context_identity(registration.view);
    request.identity = request.context_id;
    request.kind = kPageChannelContextKind;
    return supervisor::supervisor_context_schedule(schedule, request, kPageChannelCapability, kPageChannelContextKind);
  };
}

engine::EngineFailureCallback engine_failure_callback(host::Application& app) {
  // The engine's threads may report once the application is gone (its loop returned and it was taken down): they
  // reach it only while it is there, and otherwise the hard-exit watchdog, held here, still bounds the exit.
  auto presence = app.state().try_state<ApplicationPresence>();
  if (!presence) {
    presence = std::make_shared<ApplicationPresence>();
    presence->arrive(app);
  }
  return [presence, arming = app.state().try_state<HardExitArming>()](std::string_view text) {
    if (presence->visit([text](host::Application& reached) { on_terminal_native_failure(reached, text); })) return;
    base::write_log_line(std::string(kTerminalEngineFailure) + std::string(text));
    if (arming && arming->arm) (void)arming->arm();
  };
}

}  // namespace nomvel::desktop
