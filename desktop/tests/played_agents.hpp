#pragma once

// The engine's agent side as a case plays it: an engine port on the case's own thread (its UI thread) whose agent
// operations the case answers, and the engine's telling of a context's loss.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "inline_main_loop.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"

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

// The engine's erasures of Work profiles, answered as done.
class ErasingBodies final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
    if (auto* erasure = task.call.payload.get<std::shared_ptr<engine::ProfileErasure>>()) {
      (*erasure)->complete(engine::kErasureOutcomeErased);
    }
  }
};

// The engine's UI loop as a launcher posts to it from its tasks' finishers; the case's thread runs it.
class PostedLoop final : public engine::MainLoopDispatcher {
 public:
  bool run_on_main_loop(engine::MainLoopClosure closure) override { return post_to_main_loop(std::move(closure)); }
  bool post_to_main_loop(engine::MainLoopClosure closure) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(closure));
    return true;
  }
  void run_posted() {
    for (;;) {
      engine::MainLoopClosure next;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        next = std::move(posted_.front());
        posted_.pop_front();
      }
      next();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<engine::MainLoopClosure> posted_;
};

}  // namespace played_agents
