/*
 * Keeps the registry of agent contexts and moves each one through its life: enqueued, activated,
 * confirmed started, used for operations, perhaps suspended or cancelled, then closed and retired.
 * Functions that change an entry find it, refuse if its state forbids the step, change it, and
 * check the whole registry again. Start and close each take two calls, a request that stores a
 * pending exchange with a token and a confirmation whose join must answer it. Functions that
 * return a join build it from the entry after the change, so callers should go on with the newest
 * one. Limits on registered and executing contexts are enforced at enqueue and activation.
 */
#include "nomvel/agentic/agent_supervisor/context_registry.hpp"

#include <algorithm>

namespace nomvel::agentic::agent_supervisor {

namespace {

using observation::advance_context_generations;
using observation::context_exchange_matches;
using observation::context_join_matches;
using observation::context_status_word;
using observation::is_terminal;
using observation::join_of;
using observation::kExchangeClose;
using observation::kExchangeStart;
using observation::kExpectsOperation;
using observation::kNothingSaved;
using observation::make_errored;
using observation::OperationSlot;

std::unexpected<ContextRegistryError> refuse(ContextRegistryError error) { return std::unexpected(error); }
// Lets callers refuse with a transition error directly; registry_error carries it over into the
// registry's own error type.
std::unexpected<ContextRegistryError> refuse(TransitionError error) { return std::unexpected(registry_error(error)); }

// The active entry for the id: `NotFound` when absent, `NotActive` while queued.
std::expected<ContextEntry*, ContextRegistryError> active_entry(AgentContextRegistry& registry,
                                                                const ContextId128& id) {
  const auto found = registry.entries.find(id);
  if (found == registry.entries.end()) return refuse(ContextRegistryError::NotFound);
  if (found->second.slot == OperationSlot::Queued) return refuse(ContextRegistryError::NotActive);
  return &found->second;
}

// For steps that need the caller to prove it knows the current state: the entry must be active and
// the join must match it.
std::expected<ContextEntry*, ContextRegistryError> joined_entry(AgentContextRegistry& registry, const ContextId128& id,
                                                                const ContextJoin& join) {
  auto entry = active_entry(registry, id);
  if (!entry) return entry;
  if (auto joined = context_join_matches(**entry, join); !joined) return refuse(joined.error());
  return entry;
}

// The entry whose pending exchange of `kind` the join answers, in the lifecycle that exchange belongs to; the exchange
// is cleared.
std::expected<ContextEntry*, ContextRegistryError> answered_exchange(AgentContextRegistry& registry,
                                                                     const ContextId128& id, const ContextJoin& join,
                                                                     std::uint8_t kind, ContextLifecycle lifecycle) {
  auto found = active_entry(registry, id);
  if (!found) return found;
  ContextEntry& entry = **found;
  if (auto matched = context_exchange_matches(entry, join, kind); !matched) return refuse(matched.error());
  // Both checks come before the reset, so a refused answer leaves the exchange pending. Once
  // cleared, the same exchange cannot be answered twice.
  if (entry.lifecycle != lifecycle) return refuse(TransitionError::InvalidLifecycle);
  entry.exchange.reset();
  return found;
}

// After a change: the whole registry checked again.
RegistryResult changed(const AgentContextRegistry& registry) { return check_registry_invariants(registry); }

// The invariant check comes first, so no join is handed out for a registry that fails it.
JoinResult changed(const AgentContextRegistry& registry, const ContextEntry& entry, std::uint8_t expects) {
  if (auto checked = check_registry_invariants(registry); !checked) return std::unexpected(checked.error());
  return join_of(entry, expects);
}

// An exhausted advance has already left the entry `Errored`; a broken invariant outranks it.
std::unexpected<ContextRegistryError> exhausted(const AgentContextRegistry& registry) {
  if (auto checked = check_registry_invariants(registry); !checked) return std::unexpected(checked.error());
  return refuse(TransitionError::GenerationExhausted);
}

// What a join answered by a lifecycle change expects next: the pending exchange, else an operation.
std::uint8_t expected_next(const ContextEntry& entry) {
  return entry.exchange ? entry.exchange->kind : kExpectsOperation;
}

// The two fields belong together: the companion only has meaning while the first one holds a saved
// value, so they are cleared as a pair.
void reset_human_control_pair(ContextEntry& entry) {
  entry.saved_human_control = kNothingSaved;
  entry.saved_companion = false;
}

// Slot and operation number change together, so an idle entry does not keep the number of a
// finished operation.
void clear_slot(ContextEntry& entry) {
  entry.slot = OperationSlot::Idle;
  entry.operation = 0;
}

}  // namespace

std::string to_string(ContextRegistryError error) {
  const auto code = static_cast<std::uint8_t>(error);
  // Codes up to and including Terminal are transition errors sharing their numbers with
  // TransitionError, which is what makes the cast valid. Registry-specific errors must therefore
  // be numbered above Terminal, or they would be printed as transitions.
  if (code <= static_cast<std::uint8_t>(TransitionError::Terminal)) {
    return "Transition(" + std::string(observation::to_string(static_cast<TransitionError>(code))) + ")";
  }
  switch (error) {
    case ContextRegistryError::Sealed:
      return "Sealed";
    case ContextRegistryError::LiveLimit:
      return "LiveLimit";
    case ContextRegistryError::ExecutionLimit:
      return "ExecutionLimit";
    case ContextRegistryError::Duplicate:
      return "Duplicate";
    case ContextRegistryError::NotFound:
      return "NotFound";
    case ContextRegistryError::NotQueued:
      return "NotQueued";
    case ContextRegistryError::NotActive:
      return "NotActive";
    case ContextRegistryError::NotTerminal:
      return "NotTerminal";
    case ContextRegistryError::CapabilityKind:
      return "CapabilityKind";
    case ContextRegistryError::Invariant:
      return "Invariant";
    default:
      return "?";
  }
}

// Queued entries are left out whatever their executing flag says, since the execution limit
// concerns active contexts.
std::size_t executing_context_count(const AgentContextRegistry& registry) {
  return static_cast<std::size_t>(std::ranges::count_if(registry.entries, [](const auto& item) {
    return item.second.slot != OperationSlot::Queued && item.second.executing;
  }));
}

RegistryResult check_registry_invariants(const AgentContextRegistry& registry) {
  if (registry.entries.size() > kMaxRegisteredContexts || executing_context_count(registry) > kMaxExecutingContexts) {
    return refuse(ContextRegistryError::Invariant);
  }
  for (const auto& [id, entry] : registry.entries) {
    // The map key must equal the id in the request, and the stored kind must equal the requested
    // one. An active entry may not execute while terminal or Suspended, and a terminal one may not
    // still count as started. Queued entries are exempt from the last two rules. Code that ends or
    // suspends a context must clear these flags before the check runs.
    const bool holds = id == entry.request.context_id && entry.request.kind == entry.kind &&
                       (!entry.executing || entry.slot == OperationSlot::Queued ||
                        (!is_terminal(entry.lifecycle) && entry.lifecycle != ContextLifecycle::Suspended)) &&
                       (entry.slot == OperationSlot::Queued || !is_terminal(entry.lifecycle) || !entry.started);
    if (!holds) return refuse(ContextRegistryError::Invariant);
  }
  return {};
}

RegistryResult enqueue_context(AgentContextRegistry& registry, const ContextRequest& request, std::uint8_t capability,
                               std::uint8_t kind) {
  if (auto checked = check_registry_invariants(registry); !checked) return checked;
  if (registry.sealed) return refuse(ContextRegistryError::Sealed);
  if (kind != request.kind) return refuse(ContextRegistryError::CapabilityKind);
  // Tested before the size limit, so an id already present is reported as Duplicate even when the
  // registry is full.
  if (registry.entries.contains(request.context_id)) return refuse(ContextRegistryError::Duplicate);
  // Queued entries count towards this limit as well, and a place becomes free only when
  // retire_context erases an entry.
  if (registry.entries.size() >= kMaxRegisteredContexts) return refuse(ContextRegistryError::LiveLimit);
  ContextEntry entry;
  entry.slot = OperationSlot::Queued;
  entry.request = request;
  entry.capability = capability;
  entry.kind = kind;
  registry.entries.emplace(request.context_id, entry);
  return changed(registry);
}

JoinResult activate_context(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t token) {
  if (auto checked = check_registry_invariants(registry); !checked) return std::unexpected(checked.error());
  if (registry.sealed) return refuse(ContextRegistryError::Sealed);
  const auto found = registry.entries.find(id);
  if (found == registry.entries.end()) return refuse(ContextRegistryError::NotFound);
  ContextEntry& entry = found->second;
  if (entry.slot != OperationSlot::Queued) return refuse(ContextRegistryError::NotQueued);
  // The new context is not counted yet, so equality already means full: with a limit of 4, the
  // call passes at 3 executing and is refused at 4. The refused entry stays queued and can be
  // activated later.
  if (executing_context_count(registry) >= kMaxExecutingContexts) return refuse(ContextRegistryError::ExecutionLimit);
  if (entry.request.kind != entry.kind) return refuse(TransitionError::InvalidKind);
  // A new entry is built and assigned over the queued one, so every field not set here returns to
  // its default.
  ContextEntry active;
  active.slot = OperationSlot::Idle;
  active.request = entry.request;
  active.capability = entry.capability;
  active.kind = entry.kind;
  active.exchange = observation::ContextExchange{kExchangeStart, token};
  active.generations = {1, 1, 1, 1};
  active.lifecycle = ContextLifecycle::Starting;
  // Set at activation, not at confirmation, so a context still starting already takes up one of
  // the executing places.
  active.executing = true;
  entry = active;
  return changed(registry, entry, kExchangeStart);
}

RegistryResult confirm_context_start(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join,
                                     bool failed) {
  auto found = answered_exchange(registry, id, join, kExchangeStart, ContextLifecycle::Starting);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (failed) {
    make_errored(entry);
    // A context that never started gives its executing place back at once; otherwise it would go
    // on counting against the limit.
    if (!entry.started) entry.executing = false;
  } else {
    entry.lifecycle = ContextLifecycle::Ready;
    entry.started = true;
  }
  return changed(registry);
}

// Takes no join, only the id: the join it returns is what complete_context_operation or
// abort_context_operation then needs.
JoinResult begin_context_operation(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t operation) {
  auto found = active_entry(registry, id);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (is_terminal(entry.lifecycle)) return refuse(TransitionError::Terminal);
  if (entry.run_cancelled) return refuse(TransitionError::RunCancelled);
  if (entry.human_control) return refuse(TransitionError::HumanControlActive);
  if (entry.lifecycle != ContextLifecycle::Ready) return refuse(TransitionError::InvalidLifecycle);
  // Bit 1 of the capability value permits operations and bit 2 permits attention requests. A value
  // of 2 is refused here but passes in request_context_attention; a value of 3 passes in both.
  if ((entry.capability & 1) == 0) return refuse(TransitionError::CapabilityUnavailable);
  if (entry.slot == OperationSlot::InFlight || entry.exchange) return refuse(TransitionError::OperationInFlight);
  // Advanced before the slot is filled, so exhausted generations mean that no operation begins.
  if (!advance_context_generations(entry, 0, 0)) return exhausted(registry);
  entry.slot = OperationSlot::InFlight;
  entry.operation = operation;
  entry.attention = false;
  return changed(registry, entry, kExpectsOperation);
}

RegistryResult complete_context_operation(AgentContextRegistry& registry, const ContextId128& id,
                                          const ContextJoin& join) {
  auto found = joined_entry(registry, id, join);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  // The join must expect an operation and carry the number given at the start. If operation 7 is
  // in flight, token 8 is refused, and so is a second completion with token 7, because the slot is
  // idle by then.
  if (entry.slot != OperationSlot::InFlight || join.expects != kExpectsOperation || join.token != entry.operation) {
    return refuse(TransitionError::OperationMismatch);
  }
  clear_slot(entry);
  entry.attention = false;
  return changed(registry);
}

JoinResult abort_context_operation(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join) {
  auto found = joined_entry(registry, id, join);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  // Unlike completion, this asks only for a Ready context, not for an operation in flight, and it
  // advances the generations, so the caller has to continue with the returned join.
  if (entry.lifecycle != ContextLifecycle::Ready) return refuse(TransitionError::InvalidLifecycle);
  if (!advance_context_generations(entry, 0, 0)) return exhausted(registry);
  clear_slot(entry);
  entry.attention = false;
  return changed(registry, entry, expected_next(entry));
}

RegistryResult request_context_attention(AgentContextRegistry& registry, const ContextId128& id,
                                         const ContextJoin& join) {
  auto found = joined_entry(registry, id, join);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (is_terminal(entry.lifecycle)) return refuse(TransitionError::Terminal);
  if (entry.run_cancelled) return refuse(TransitionError::RunCancelled);
  if (entry.human_control) return refuse(TransitionError::HumanControlActive);
  if (entry.lifecycle != ContextLifecycle::Ready) return refuse(TransitionError::InvalidLifecycle);
  if ((entry.capability & 2) == 0) return refuse(TransitionError::CapabilityUnavailable);
  if (entry.slot == OperationSlot::InFlight) return refuse(TransitionError::OperationInFlight);
  // Only sets a flag: the generations stay as they are and no new join is returned. The next
  // operation, suspension, cancellation or close clears it.
  entry.attention = true;
  return changed(registry);
}

JoinResult suspend_context(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join) {
  auto found = joined_entry(registry, id, join);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (is_terminal(entry.lifecycle)) return refuse(TransitionError::Terminal);
  if (entry.lifecycle == ContextLifecycle::Suspended || entry.lifecycle == ContextLifecycle::Closing ||
      entry.lifecycle == ContextLifecycle::Errored) {
    return refuse(TransitionError::InvalidLifecycle);
  }
  if (!advance_context_generations(entry, 1, 1)) return exhausted(registry);
  // Saved only if nothing is saved yet, so an earlier saved pair is not overwritten. With human
  // control on and held false, the pair becomes 1 and false. It has to be taken before held is
  // cleared below.
  if (entry.saved_human_control == kNothingSaved) {
    entry.saved_human_control = entry.human_control ? 1 : 0;
    entry.saved_companion = entry.held;
  }
  entry.lifecycle = ContextLifecycle::Suspended;
  entry.held = false;
  entry.attention = false;
  clear_slot(entry);
  // A pending start is dropped with the suspension, so its confirmation will no longer find an
  // exchange to answer.
  entry.exchange.reset();
  // Required by the registry invariants, which reject a Suspended entry that executes; it also
  // frees an executing place.
  entry.executing = false;
  return changed(registry, entry, expected_next(entry));
}

JoinResult cancel_context_run(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join) {
  auto found = joined_entry(registry, id, join);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (is_terminal(entry.lifecycle)) return refuse(TransitionError::Terminal);
  if (entry.run_cancelled) return refuse(TransitionError::RunCancelled);
  if (!advance_context_generations(entry, 1, 1)) return exhausted(registry);
  entry.run_cancelled = true;
  entry.attention = false;
  clear_slot(entry);
  // Dropping a pending start or close leaves nobody able to confirm it, so the context cannot stay
  // in Starting or Closing and becomes Errored. Without an exchange the lifecycle stays as it was,
  // and only the cancelled flag bars further operations.
  if (entry.exchange) {
    entry.lifecycle = ContextLifecycle::Errored;
    entry.held = false;
    entry.exchange.reset();
    reset_human_control_pair(entry);
  }
  // Only a context that never started stops executing here. One that did start keeps its flag, and
  // a confirmed close clears it later.
  if (entry.lifecycle == ContextLifecycle::Errored && !entry.started) entry.executing = false;
  return changed(registry, entry, expected_next(entry));
}

JoinResult request_context_close(AgentContextRegistry& registry, const ContextId128& id, std::uint64_t token) {
  auto found = active_entry(registry, id);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (is_terminal(entry.lifecycle)) return refuse(TransitionError::Terminal);
  if (entry.kind != 0) return refuse(TransitionError::InvalidKind);
  const bool errored = entry.lifecycle == ContextLifecycle::Errored;
  // Outside Errored, a pending exchange blocks the close. This also refuses a second close
  // request, since a Closing entry still holds its close exchange.
  if (!errored && entry.exchange) return refuse(TransitionError::OperationInFlight);
  // An Errored context skips the advance. An entry whose generations ran out ends up Errored, so
  // demanding another advance would make it impossible to close.
  if (!errored && !advance_context_generations(entry, 1, 1)) return exhausted(registry);
  entry.lifecycle = ContextLifecycle::Closing;
  entry.held = false;
  entry.attention = false;
  // An operation in flight does not hold up the close; it is dropped, and completing it later is
  // refused.
  clear_slot(entry);
  reset_human_control_pair(entry);
  entry.exchange = observation::ContextExchange{kExchangeClose, token};
  return changed(registry, entry, kExchangeClose);
}

RegistryResult confirm_context_close(AgentContextRegistry& registry, const ContextId128& id, const ContextJoin& join,
                                     bool failed) {
  auto found = answered_exchange(registry, id, join, kExchangeClose, ContextLifecycle::Closing);
  if (!found) return std::unexpected(found.error());
  ContextEntry& entry = **found;
  if (failed) {
    make_errored(entry);
  } else {
    entry.lifecycle = ContextLifecycle::Closed;
    // Both flags must go along with the move to Closed, because retire_context refuses an entry
    // that is still started or executing.
    entry.started = false;
    entry.executing = false;
  }
  return changed(registry);
}

std::expected<RetiredContext, ContextRegistryError> retire_context(AgentContextRegistry& registry,
                                                                   const ContextId128& id) {
  auto found = active_entry(registry, id);
  if (!found) return std::unexpected(found.error());
  const ContextEntry& entry = **found;
  if (!is_terminal(entry.lifecycle)) return refuse(ContextRegistryError::NotTerminal);
  // Only a kind-0 context closes, so a terminal entry of another kind, or one still started or executing, is a
  // registry that broke.
  if (entry.started || entry.executing || entry.kind != 0 || entry.lifecycle != ContextLifecycle::Closed) {
    return refuse(ContextRegistryError::Invariant);
  }
  // Copied out before the erase, because entry refers to the element that is about to be
  // destroyed.
  RetiredContext retired{entry.request, entry.kind, entry.lifecycle, 0};
  registry.entries.erase(id);
  if (auto checked = changed(registry); !checked) return std::unexpected(checked.error());
  return retired;
}

std::expected<ContextSnapshot, ContextRegistryError> context_snapshot(const AgentContextRegistry& registry,
                                                                      const ContextId128& id) {
  const auto found = registry.entries.find(id);
  if (found == registry.entries.end()) return refuse(ContextRegistryError::NotFound);
  // A queued entry has no generations or status of its own yet, so it is reported as NotActive and
  // not as missing.
  if (found->second.slot == OperationSlot::Queued) return refuse(ContextRegistryError::NotActive);
  return ContextSnapshot{found->second.request, found->second.generations, context_status_word(found->second)};
}

std::expected<ContextFound, ContextRegistryError> find_context_entry(const AgentContextRegistry& registry,
                                                                     const ContextId128& id) {
  auto snapshot = context_snapshot(registry, id);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::uint64_t status = 0;
  // Joins the status bytes into one number with the first byte lowest, walking from the last byte
  // down. Bytes 0x01, 0x02 followed by zeros give 0x02 after the second byte and 0x0201 after the
  // first.
  for (std::size_t at = snapshot->status.size(); at-- > 0;) status = (status << 8) | snapshot->status[at];
  return ContextFound{snapshot->request, snapshot->generations, status};
}

std::expected<std::vector<ContextEntry>, ContextRegistryError> seal_context_registry(AgentContextRegistry& registry) {
  if (auto checked = check_registry_invariants(registry); !checked) return std::unexpected(checked.error());
  // From now on enqueue_context and activate_context refuse, while the steps for active contexts
  // do not look at this flag, so those can still be closed and retired. Sealing twice is allowed.
  registry.sealed = true;
  std::vector<ContextEntry> entries;
  entries.reserve(registry.entries.size());
  // The caller receives copies, queued entries included, so later registry changes do not show in
  // the list.
  for (const auto& [id, entry] : registry.entries) entries.push_back(entry);
  return entries;
}

}  // namespace nomvel::agentic::agent_supervisor
