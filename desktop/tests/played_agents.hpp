#pragma once

// The engine's agent side as a case plays it: an engine port on the case's own thread (its UI thread) whose agent
// operations the case answers, and the engine's telling of a context's loss.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "inline_main_loop.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"

namespace played_agents {

namespace engine = nomvel::engine;

// The engine request an agent operation carries; none, and the case failed, when it carries none.
inline std::optional<engine::AgentEngineRequest> request_of(const engine::SharedAgentOperation& operation) {
  const auto slot = operation->state.recover(
      [](engine::WindowsAgentOperationState& s, bool) { return s.request ? s.request->task : nullptr; });
  if (!slot) {
    ADD_FAILURE() << "an agent operation without its task";
    return std::nullopt;
  }
  auto request = slot->recover([](engine::AgentTaskRequest& r, bool) { return r.engine; });
  if (!request) ADD_FAILURE() << "an agent operation without its engine request";
  return request;
}

// The context's loss as the engine tells it: the failure slot of the construction's runtime sink, with the
// context's stamp.
inline void tell_loss(const engine::AgentRuntimeSink& sink, const engine::ViewKey& context) {
  engine::AgentPortFailure failure;
  failure.words[0] = context.high;
  failure.words[1] = context.low;
  sink.failure(failure);
}

// Installs the engine host on the calling thread with `bodies` and answers its agent operations by `handler`.
inline std::shared_ptr<engine::EnginePort> played_engine_port(std::shared_ptr<engine::PortTaskBodies> bodies,
                                                              engine::AgentOperationHandler handler) {
  engine::PreparedHostInputs inputs;
  inputs.port_tasks = std::move(bodies);
  EXPECT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
  engine::EnginePortParts parts;
  parts.dispatcher = std::make_shared<inline_main_loop::InlineLoop>();
  parts.registry = engine::new_view_registry();
  parts.sink = engine::new_caller_sink();
  parts.agent_operations = std::move(handler);
  return std::make_shared<engine::EnginePort>(std::move(parts));
}

}  // namespace played_agents
