#pragma once
// The agent policy's records of one page action admitted as an execution: the request that asks for it, the entry
// built from it and the approval it runs under, the outcome that ends it, and the completion the controller is told.
// An outcome that does not belong to its entry, or whose instants do not fit the entry's window, is rejected rather
// than believed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::policy {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxExecutionSettleMillis = 5'000;

struct ExecutionRequest {
  observation::Id128 manifest_id{};
  Digest32 manifest_digest{};
  observation::Id128 account_id{};
  observation::Id128 context_id{};
  Digest32 approval_digest{};
  Digest32 effect_permit_digest{};
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  observation::ApprovalProof proof{};
  wires::ActionEffect effect = wires::ActionEffect::Read;
  friend bool operator==(const ExecutionRequest&, const ExecutionRequest&) = default;
};

struct ExecutionEntry {
  ExecutionRequest request{};
  observation::PageContextIdentity target;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  friend bool operator==(const ExecutionEntry&, const ExecutionEntry&) = default;
};

// 0: the request's effect or approval digest is not the approval's; 1: no target rectangle, or one of zero width
// or height; 2: the deadline does not fit in 64 bits.
std::expected<ExecutionEntry, std::pair<ExecutionRequest, std::uint8_t>> build_execution_entry(
    ExecutionRequest request, const observation::ApprovalFacts& approval, std::uint64_t now);

struct ExecutionFailure {
  std::uint8_t code = 0;  // 0..13
  std::uint64_t instant = 0;
  friend bool operator==(const ExecutionFailure&, const ExecutionFailure&) = default;
};
struct ExecutionVerdict {
  std::uint8_t kind = 0;  // 0..2
  std::uint64_t first_evidence_at = 0;
  std::uint64_t second_evidence_at = 0;
  friend bool operator==(const ExecutionVerdict&, const ExecutionVerdict&) = default;
};

// The identifying head of the entry an outcome answers, and how the execution ended.
struct ExecutionOutcome {
  ExecutionRequest request{};
  observation::PageContextIdentity target;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::variant<ExecutionFailure, ExecutionVerdict> end{};
  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

struct ExecutionCompleted {
  std::uint8_t verdict_kind = 0;
  ExecutionEntry entry;
};
struct ExecutionEnded {
  std::uint8_t code = 0;
  ExecutionEntry entry;
};
struct ExecutionRejected {};
using ExecutionCompletion = std::variant<ExecutionCompleted, ExecutionEnded, ExecutionRejected>;

ExecutionCompletion build_execution_completion(ExecutionEntry entry, observation::PageContextIdentity current_target,
                                               ExecutionOutcome outcome);

}  // namespace nomvel::agentic::policy
