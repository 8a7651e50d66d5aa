#pragma once
// The context registry of one agent run: the lifecycle of each of its agent contexts from the supervisor's enqueue to
// retirement, with the join the controller must present on its next call for a context. Plain data of the run's
// controller, which serialises every call; a refusal leaves the registry as it was, except that exhausted
// generations and a cancel during an exchange leave the entry `Errored`. A broken invariant is reported, never
// repaired. Beside it, the one record the engine side hands over from its own thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/context_entry.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agentic::agent_supervisor {

using observation::ContextEntry;
using observation::ContextId128;
using observation::ContextJoin;
using observation::ContextLifecycle;
using observation::ContextRequest;
using observation::TransitionError;

inline constexpr std::size_t kMaxRegisteredContexts = 8;
inline constexpr std::size_t kMaxExecutingContexts = 4;

// Codes 0-11 carry the entry's `TransitionError` (made by `registry_error`); 23 is success in results that carry no
// data; 21 is never used.
enum class ContextRegistryError : std::uint8_t {
  Sealed = 12,
  LiveLimit = 13,
  ExecutionLimit = 14,
  Duplicate = 15,
  NotFound = 16,
  NotQueued = 17,
  NotActive = 18,
  NotTerminal = 19,
  CapabilityKind = 20,
  Invariant = 22,
};
inline constexpr std::uint8_t kContextRegistrySuccess = 23;
// "Transition(StaleJoin)" for codes 0-11, the name itself for the others.
std::string to_string(ContextRegistryError error);
constexpr ContextRegistryError registry_error(TransitionError error) {
  return static_cast<ContextRegistryError>(static_cast<std::uint8_t>(error));
}

struct AgentContextRegistry {
  std::map<ContextId128, ContextEntry> entries;  // in ascending id order
  bool sealed = false;
};

using RegistryResult = std::expected<void, ContextRegistryError>;
using JoinResult = std::expected<ContextJoin, ContextRegistryError>;

RegistryResult enqueue_context(AgentContextRegistry& registry, const ContextRequest& request, std::uint8_t capability,
                               std::uint8_t kind);
JoinResult activate_context(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t token);
RegistryResult confirm_context_start(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join,
                                     bool failed);
JoinResult begin_context_operation(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t operation);
RegistryResult complete_context_operation(AgentContextRegistry& registry, const ContextId128& id,
                                          const ContextJoin& join);
JoinResult abort_context_operation(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join);
RegistryResult request_context_attention(AgentContextRegistry& registry, const ContextId128& id,
                                         const ContextJoin& join);
JoinResult suspend_context(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join);
JoinResult cancel_context_run(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join);
// Only a context of kind 0 closes; the others never reach `Closed` and so are never retired.
JoinResult request_context_close(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t token);
RegistryResult confirm_context_close(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join,
                                     bool failed);

struct RetiredContext {
  ContextRequest request;
  std::uint8_t kind = 0;
  ContextLifecycle lifecycle = ContextLifecycle::Closed;
  std::uint8_t closing_class = 0;
  friend bool operator==(const RetiredContext&, const RetiredContext&) = default;
};
std::expected<RetiredContext, ContextRegistryError> retire_context(AgentContextRegistry& registry,
                                                                   const ContextId128& id);

struct ContextFound {
  ContextRequest request;
  std::array<std::uint64_t, 4> generations{};
  std::uint64_t status = 0;  // the status word, its first byte lowest
};
struct ContextSnapshot {
  ContextRequest request;
  std::array<std::uint64_t, 4> generations{};
  std::array<std::uint8_t, 7> status{};
};
std::expected<ContextFound, ContextRegistryError> find_context_entry(const AgentContextRegistry& registry,
                                                                     const ContextId128& id);
std::expected<ContextSnapshot, ContextRegistryError> context_snapshot(const AgentContextRegistry& registry,
                                                                      const ContextId128& id);

// Every entry in id order, the registry sealed for enqueue and activation.
std::expected<std::vector<ContextEntry>, ContextRegistryError> seal_context_registry(AgentContextRegistry& registry);
std::size_t executing_context_count(const AgentContextRegistry& registry);
RegistryResult check_registry_invariants(const AgentContextRegistry& registry);

// ---- The shared result slot ----------------------------------------------------------------------------------------

// The one record the engine fills from its thread and the controller empties; a record begins with an optional text.
template <class Record>
struct SharedResultSlot {
  base::PoisonableLock<std::optional<Record>> lock;
};

// Replaces (and so frees) any record held; a poisoned slot drops the new one.
template <class Record>
void put_shared_slot(SharedResultSlot<Record>& slot, Record record) {
  (void)slot.lock.with([&](std::optional<Record>& held) { held = std::move(record); });
}

// The record held, leaving the slot empty; nothing when the slot is empty or poisoned.
template <class Record>
std::optional<Record> take_shared_slot(SharedResultSlot<Record>& slot) {
  auto taken = slot.lock.with([](std::optional<Record>& held) { return std::exchange(held, std::nullopt); });
  return taken ? std::move(*taken) : std::nullopt;
}

}  // namespace nomvel::agentic::agent_supervisor
