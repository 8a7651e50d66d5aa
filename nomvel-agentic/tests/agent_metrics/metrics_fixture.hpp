#pragma once
// The run every metrics test counts: its identity, two granted contexts and a fresh supervisor.

#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

namespace nomvel::agentic::agent_metrics::metrics_fixture {

inline ContextKey key(std::uint8_t n, std::uint8_t first = 0) {
  ContextKey value{};
  value[0] = first;
  value[15] = n;
  return value;
}

inline const RunIdentity kRun{key(1, 0xE0), key(2, 0xE0), key(3, 0xE0)};
inline const ContextKey kA = key(1, 0xC0);
inline const ContextKey kB = key(2, 0xC0);

inline agent_supervisor::AgentSupervisor supervisor(const RunIdentity& run = kRun) {
  agent_supervisor::SupervisorHeader header{run, key(0xA0), key(1, 0x10), {}};
  header.topology.nodes = {{header.lead, std::nullopt}};
  return agent_supervisor::open_supervisor(header, 7);
}

}  // namespace nomvel::agentic::agent_metrics::metrics_fixture
