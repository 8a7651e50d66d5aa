/*
 * Keeps a bounded registry of run slots, keyed by request id, in which no two slots share an
 * ordinal. Registering, releasing and sealing check the whole registry first and again after their
 * change, so one that is already inconsistent is refused with its code instead of being altered.
 * Sealing stops further registration but leaves release open.
 */
#include "nomvel/agentic/agent_metrics/run_slots.hpp"

#include <algorithm>

namespace nomvel::agentic::agent_metrics {

namespace {

// The outcomes a slot's kind allows: r 3 always; kind 0 (0, 0) or (2, 1); kind 1 (1, 2); any other kind (1, 0).
bool outcome_allowed(std::uint8_t kind, std::uint8_t r, std::uint8_t t) {
  if (r == 3) return true;
  switch (kind) {
    case 0:
      return (r == 0 && t == 0) || (r == 2 && t == 1);
    case 1:
      return r == 1 && t == 2;
    default:
      return r == 1 && t == 0;
  }
}

}  // namespace

RunSlotCode check_run_slots(const RunSlotRegistry& registry) {
  if (registry.slots.size() > kMaxRunSlots) return RunSlotCode::SlotLimit;
  if (registry.retired.size() > kMaxRetiredSlotKeys) return RunSlotCode::RetiredLimit;
  // insert reports a repeated ordinal through its second member, so one pass finds duplicates:
  // ordinals 4, 7, 4 fail at the third slot.
  std::set<std::uint64_t> ordinals;
  for (const auto& [id, slot] : registry.slots) {
    if (id != slot.request.id || slot.kind != slot.request.kind || !ordinals.insert(slot.ordinal).second) {
      return RunSlotCode::Invariant;
    }
  }
  return RunSlotCode::Accepted;
}

RunSlotCode register_run_slot(RunSlotRegistry& registry, const RunSlotRequest& request, std::uint64_t ordinal,
                              std::uint8_t kind, std::uint8_t mode) {
  if (const auto checked = check_run_slots(registry); checked != RunSlotCode::Accepted) return checked;
  if (registry.sealed) return RunSlotCode::Sealed;
  // Retired keys are matched on the request's second field, while held slots are looked up by its
  // id.
  if (registry.retired.contains(request.second)) return RunSlotCode::KeyRetired;
  if (kind != request.kind) return RunSlotCode::KindMismatch;
  if (registry.slots.contains(request.id)) return RunSlotCode::SlotPresent;
  if (std::ranges::any_of(registry.slots, [&](const auto& held) { return held.second.ordinal == ordinal; })) {
    return RunSlotCode::OrdinalInUse;
  }
  // The check at the top lets a registry of exactly kMaxRunSlots through, so this stricter test
  // keeps the insertion from going one over.
  if (registry.slots.size() >= kMaxRunSlots) return RunSlotCode::SlotLimit;
  registry.slots.emplace(request.id, RunSlot{request, ordinal, kind, mode});
  return check_run_slots(registry);
}

std::expected<RunSlot, RunSlotCode> release_run_slot(RunSlotRegistry& registry, const RunSlot& slot,
                                                     const RunSlotReport& report) {
  if (const auto checked = check_run_slots(registry); checked != RunSlotCode::Accepted) {
    return std::unexpected(checked);
  }
  const auto found = registry.slots.find(slot.request.id);
  // A closed slot gets the same answer as an absent one.
  if (found == registry.slots.end() || found->second.mode == kSlotClosed) {
    return std::unexpected(RunSlotCode::NoOpenSlot);
  }
  // Copied because erase invalidates found, and this copy is what the caller gets back.
  const RunSlot held = found->second;
  if (held != slot) return std::unexpected(RunSlotCode::ValuesDiffer);
  if (report.request != held.request || !outcome_allowed(held.kind, report.outcome, report.detail)) {
    return std::unexpected(RunSlotCode::ReportMismatch);
  }
  registry.slots.erase(found);
  if (const auto checked = check_run_slots(registry); checked != RunSlotCode::Accepted) {
    return std::unexpected(checked);
  }
  return held;
}

std::expected<std::vector<RunSlot>, RunSlotCode> seal_run_slots(RunSlotRegistry& registry) {
  if (const auto checked = check_run_slots(registry); checked != RunSlotCode::Accepted) {
    return std::unexpected(checked);
  }
  // An already sealed registry is not refused, so a second call returns the slots still held.
  registry.sealed = true;
  std::vector<RunSlot> slots;
  for (const auto& [id, slot] : registry.slots) slots.push_back(slot);
  if (const auto checked = check_run_slots(registry); checked != RunSlotCode::Accepted) {
    return std::unexpected(checked);
  }
  return slots;
}

}  // namespace nomvel::agentic::agent_metrics
