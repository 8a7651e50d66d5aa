/*
 * Makes one caller sink, view registry, event router and failure callback and gives the same set
 * to the engine host and to the port, so both work on the same views. The host is installed before
 * the port is put together. If the installation fails the port is still built, with its
 * capabilities at zero, and the error is returned beside it.
 */
#include "nomvel/engine/engine_port.hpp"

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/erasure_outcome.hpp"

namespace nomvel::engine {

EngineBuild build_engine(DesktopEventSink desktop_events, SharedMainLoopDispatcher dispatcher,
                         EngineFailureCallback failure, std::shared_ptr<ExternalLinkLauncher> links,
                         EngineHostInstall install) {
  EngineBuild build;
  build.wiring.sink = new_caller_sink();
  build.wiring.registry = new_view_registry();
  build.wiring.events = new_engine_event_router(std::move(desktop_events), build.wiring.sink, build.wiring.registry);
  build.wiring.failure = std::move(failure);
  install.wiring = build.wiring;
  std::bitset<kEnginePortOperationCount + 1> unperformed;
  // Asked here because install is moved into the host just below. Without bodies the set stays
  // empty, so the port refuses nothing as unperformed.
  if (const auto& bodies = install.port_tasks) {
    for (const PortOperation& row : kEnginePortOperations) {
      if (!bodies->performs(row.number)) unperformed.set(row.number);
    }
  }
  if (auto installed = install_engine_host(std::move(install)); !installed) {
    build.install_failure = std::move(installed.error());
  } else {
    build.private_cleanup_overdue = *installed != 0;
  }
  EnginePortParts parts;
  parts.dispatcher = std::move(dispatcher);
  parts.event_router = build.wiring.events;
  parts.registry = build.wiring.registry;
  parts.sink = build.wiring.sink;
  parts.failure = build.wiring.failure;
  parts.links = std::move(links);
  // The host's erasure task answers every erasure it runs; one that never runs or never ends is timed out.
  parts.erasure_watchdog = std::make_shared<ThreadErasureWatchdog>();
  parts.agent_operations = agent_operation_handler();
  parts.capabilities = build.install_failure ? std::uint8_t{0} : kEngineHostInstalled;
  parts.unperformed = unperformed;
  build.port = std::make_shared<EnginePort>(std::move(parts));
  return build;
}

}  // namespace nomvel::engine
