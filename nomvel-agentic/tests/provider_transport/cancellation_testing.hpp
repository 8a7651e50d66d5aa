#pragma once
// Fault injection into a cancellation signal or a call registry: a holder of its lock that threw, as a failing step
// under the lock would, leaves it unusable.

#include "nomvel/agentic/provider_transport/agent_calls.hpp"

namespace nomvel::agentic::provider_transport {
struct RunCancellationSignalTesting {
  static void poison(RunCancellationSignal& signal) {
    try {
      static_cast<void>(signal.lock_.with([](Unit&) -> int { throw 1; }));
    } catch (int) {
    }
  }
};
class AgentCallRegistryTesting {
 public:
  static void poison(AgentCallRegistry& registry) {
    try {
      static_cast<void>(registry.calls_.with([](AgentCallRegistry::Calls&) -> int { throw 1; }));
    } catch (int) {
    }
  }
};
}  // namespace nomvel::agentic::provider_transport
