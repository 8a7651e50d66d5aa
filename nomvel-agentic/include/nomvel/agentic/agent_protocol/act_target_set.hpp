#pragma once
// Which nodes of one observation an `act` call may touch, and with which operations: the record the host announces
// to the model, narrows the act schema with, and checks each proposed action against. A set belongs to exactly one
// observation (its context and navigation identifiers and its acknowledgement digest); carried to any other it is
// refused, so that a ref admitted on one page state never admits an action on the next.
//
// Refusals are the one-byte step codes shared with the other step checks: 7 another observation, 9 a full memory,
// 10 accepted where a function answers a code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/act_operation.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

class PageStateChecks;

// The step codes of the checks between two turns.
inline constexpr std::uint8_t kStepNoOrigin = 0;  // also: the expected outcome does not match
inline constexpr std::uint8_t kStepWrongTool = 4;
inline constexpr std::uint8_t kStepOtherPage = 5;
inline constexpr std::uint8_t kStepOtherStep = 6;
inline constexpr std::uint8_t kStepOtherObservation = 7;
inline constexpr std::uint8_t kStepSettledMismatch = 8;
inline constexpr std::uint8_t kStepLimit = 9;
inline constexpr std::uint8_t kStepAccepted = 10;

inline constexpr std::size_t kMaxRefusedTargets = 64;

struct ActTargetEntry {
  std::uint16_t ref = 0;
  std::uint8_t operations = 0;  // the ActOperation bits
  bool button = false;
  friend bool operator==(const ActTargetEntry&, const ActTargetEntry&) = default;
};

struct RefusedTarget {
  std::uint16_t ref = 0;
  ActOperation operation = ActOperation::Click;
  friend bool operator==(const RefusedTarget&, const RefusedTarget&) = default;
};

// Whether a scroll target is scrolled by an amount or into view.
struct ScrollMode {
  std::uint16_t ref = 0;
  bool into_view = false;
  friend bool operator==(const ScrollMode&, const ScrollMode&) = default;
};

// The identifiers of the observation a set belongs to: its context and navigation identifiers and its digest.
struct TargetSetObservation {
  std::array<observation::Id128, 2> ids{};
  observation::ObservationDigest digest{};
  friend bool operator==(const TargetSetObservation&, const TargetSetObservation&) = default;
};

struct ActTargetSet {
  std::vector<ActTargetEntry> entries{};  // sorted by ref
  std::vector<RefusedTarget> refused{};   // at most 64
  // Filled by the controller; empty in a set built here.
  std::vector<ScrollMode> scroll_modes{};
  bool initial_restore_unavailable = false;
  TargetSetObservation observation{};
  std::uint8_t effect = kAnyEffect;  // the one effect index every action must declare, or 7
  bool carried_forward = false;
  friend bool operator==(const ActTargetSet&, const ActTargetSet&) = default;
};

TargetSetObservation target_set_observation(const observation::SemanticObservation& observation);
TargetSetObservation target_set_observation(const observation::ObservationAck& ack);

// Every node with a non-empty operation mask, with that mask, any effect.
ActTargetSet target_set_for_observation(const observation::SemanticObservation& observation);

struct DeclaredTarget {
  std::uint16_t ref = 0;
  std::uint8_t operations = 0;
};
// None when a ref repeats or does not resolve to a targetable node, or a mask asks for an operation the node does
// not allow (or names no action kind at all).
std::optional<ActTargetSet> declared_target_set(const observation::SemanticObservation& observation,
                                                std::span<const DeclaredTarget> declared,
                                                const PageStateChecks& checks);

bool target_set_matches(const ActTargetSet& set, const observation::SemanticObservation& observation);
// The same test against an identity a step record stored.
bool recorded_observation_matches(const ActTargetSet& set, const observation::ObservationAck& recorded);
// A copy marked as carried forward, or none when the set belongs to another observation.
std::optional<ActTargetSet> carry_target_set(const ActTargetSet& set,
                                             const observation::SemanticObservation& observation);

struct ProposedTarget {
  std::uint16_t ref = 0;
  ActOperation operation = ActOperation::Click;
  std::uint8_t effect = 0;  // the declared effect index
};
bool target_set_admits(const ActTargetSet& set, const observation::SemanticObservation& observation,
                       const ProposedTarget& action);

// True when the pair is refused for that set.
bool target_refused(const ActTargetSet& set, std::uint16_t ref, ActOperation operation);
// 10 (also for a pair already held, which is not added twice), 7 for other identifiers, 9 past 64 pairs.
std::uint8_t remember_refused_target(ActTargetSet& set, const std::array<observation::Id128, 2>& ids,
                                     std::uint16_t ref, ActOperation operation);

}  // namespace nomvel::agentic::agent_protocol
