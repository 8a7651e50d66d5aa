#pragma once
// The page actions handed to the page and not finished yet, at most four per agent context: so that an action never
// runs twice, two actions never run in one page context at once, and a late answer is matched to exactly the
// execution it belongs to. Single-threaded (agent runtime thread); refusals hand the caller's record back with a
// one-byte code and change nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/policy/native_execution.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxExecutions = 4;

enum class ExecuteCode : std::uint8_t {
  NotTheApproval = 0,
  NoRectangle = 1,
  DeadlineOverflow = 2,
  IdentifierTaken = 4,
  PageContextBusy = 5,
  ExecutionsFull = 6,
  Closed = 7,
  NoExecution = 8,
  OtherIdentity = 9,
};

struct ExecuteCoordinator {
  std::vector<policy::ExecutionEntry> entries{};  // registration order, at most four
  bool closed = false;
};

// What names one execution.
struct ExecutionKey {
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  PageContextKey page{};
  ApprovalDigest approval_digest{};
  ApprovalDigest effect_permit_digest{};
  friend bool operator==(const ExecutionKey&, const ExecutionKey&) = default;
};
ExecutionKey execution_key(const policy::ExecutionEntry& entry);

struct ExecutionSummary {
  ExecutionKey key{};
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
};
std::expected<ExecutionSummary, std::pair<policy::ExecutionRequest, ExecuteCode>> register_execution(
    ExecuteCoordinator& coordinator, policy::ExecutionRequest request, const ApprovalFacts& approval,
    std::uint64_t now);

std::expected<std::size_t, ExecuteCode> find_execution(const ExecuteCoordinator& coordinator, const ExecutionKey& key);
bool execution_is_current(const ExecuteCoordinator& coordinator, const policy::ExecutionEntry& held);

struct TakenExecution {
  policy::ExecutionEntry entry;
  std::uint8_t code = 0;
};
std::expected<TakenExecution, ExecuteCode> take_execution(ExecuteCoordinator& coordinator, const ExecutionKey& key,
                                                          std::uint8_t code);

// The settle code the controller's outcome kind ends an execution with; none for kind 11, which ends nothing.
std::optional<std::uint8_t> execution_finish_code(std::uint8_t outcome_kind);
// The removed entry with its code, none for kind 11 (the entry stays), or the lookup's code.
std::expected<std::optional<TakenExecution>, ExecuteCode> finish_execution(ExecuteCoordinator& coordinator,
                                                                           const ExecutionKey& key,
                                                                           std::uint8_t outcome_kind);

// Removes the caller's entry and hands it to the agent policy with the current target and the outcome: 8 when no
// entry has the caller's identifiers, 9 when it differs from the caller's copy.
std::expected<policy::ExecutionCompletion, ExecuteCode> complete_execution(ExecuteCoordinator& coordinator,
                                                                           const PageContextIdentity& current_target,
                                                                           const policy::ExecutionEntry& held,
                                                                           policy::ExecutionOutcome outcome);

// The coordinator's code for an action the engine performed itself: 17 when its result was accepted, the outcome
// when the action failed on the page, 16 when the result was not to be believed.
std::uint8_t native_verdict_code(const policy::NativeVerdict& verdict);

}  // namespace nomvel::agentic::observation
