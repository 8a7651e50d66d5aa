#pragma once
// The slot registry of one agent run, beside its context registry: at most eight slots, each under a 128-bit id with
// an ordinal no other slot holds, and the keys the run has retired, which no new slot may name. Plain data of the
// run's controller; every refusal leaves the registry as it was.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <vector>

#include "nomvel/agentic/observation/context_entry.hpp"

namespace nomvel::agentic::agent_metrics {

using SlotId128 = observation::ContextId128;

inline constexpr std::size_t kMaxRunSlots = 8;
inline constexpr std::size_t kMaxRetiredSlotKeys = 64;
inline constexpr std::uint8_t kSlotClosed = 2;  // the mode of a closed slot

// The registry's answers; 11 is success.
enum class RunSlotCode : std::uint8_t {
  Sealed = 0,
  KeyRetired = 1,
  SlotLimit = 2,
  RetiredLimit = 3,
  SlotPresent = 4,
  OrdinalInUse = 5,
  KindMismatch = 6,
  NoOpenSlot = 7,
  ValuesDiffer = 8,
  ReportMismatch = 9,
  Invariant = 10,
  Accepted = 11,
};

struct RunSlotRequest {
  SlotId128 id{};
  SlotId128 first{};
  SlotId128 second{};  // the key a retired set is checked against
  std::uint8_t kind = 0;
  friend bool operator==(const RunSlotRequest&, const RunSlotRequest&) = default;
};

struct RunSlot {
  RunSlotRequest request;
  std::uint64_t ordinal = 0;
  std::uint8_t kind = 0;  // equal to the request's
  std::uint8_t mode = 0;
  friend bool operator==(const RunSlot&, const RunSlot&) = default;
};

// What the slot's owner reports when it lets the slot go: its copy of the request, an outcome r and a detail t.
struct RunSlotReport {
  RunSlotRequest request;
  std::uint8_t outcome = 0;
  std::uint8_t detail = 0;
};

struct RunSlotRegistry {
  std::map<SlotId128, RunSlot> slots;
  std::set<SlotId128> retired;
  bool sealed = false;
};

RunSlotCode check_run_slots(const RunSlotRegistry& registry);
RunSlotCode register_run_slot(RunSlotRegistry& registry, const RunSlotRequest& request, std::uint64_t ordinal,
                              std::uint8_t kind, std::uint8_t mode);
// `slot` is the slot as the caller holds it; every value must be the registry's.
std::expected<RunSlot, RunSlotCode> release_run_slot(RunSlotRegistry& registry, const RunSlot& slot,
                                                     const RunSlotReport& report);
std::expected<std::vector<RunSlot>, RunSlotCode> seal_run_slots(RunSlotRegistry& registry);

}  // namespace nomvel::agentic::agent_metrics
