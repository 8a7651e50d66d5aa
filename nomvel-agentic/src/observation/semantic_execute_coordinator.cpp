#include "nomvel/agentic/observation/semantic_execute_coordinator.hpp"

#include <algorithm>

namespace nomvel::agentic::observation {

ExecutionKey execution_key(const policy::ExecutionEntry& entry) {
  return ExecutionKey{.first_id = entry.first_id,
                      .second_id = entry.second_id,
                      .page = entry.target.key,
                      .approval_digest = entry.request.approval_digest,
                      .effect_permit_digest = entry.request.effect_permit_digest};
}

std::expected<ExecutionSummary, std::pair<policy::ExecutionRequest, ExecuteCode>> register_execution(
    ExecuteCoordinator& coordinator, policy::ExecutionRequest request, const ApprovalFacts& approval,
    std::uint64_t now) {
  const auto refuse = [&](ExecuteCode code) { return std::unexpected(std::pair{std::move(request), code}); };
  if (coordinator.closed) return refuse(ExecuteCode::Closed);
  if (request.effect != approval.effect || request.approval_digest != approval.approval_digest) {
    return refuse(ExecuteCode::NotTheApproval);
  }
  for (const auto& held : coordinator.entries) {
    if (held.first_id == request.first_id || held.second_id == request.second_id) {
      return refuse(ExecuteCode::IdentifierTaken);
    }
  }
  for (const auto& held : coordinator.entries) {
    if (same_page_context(held.target.key, approval.action.target.identity.key)) {
      return refuse(ExecuteCode::PageContextBusy);
    }
  }
  if (coordinator.entries.size() >= kMaxExecutions) return refuse(ExecuteCode::ExecutionsFull);
  auto built = policy::build_execution_entry(std::move(request), approval, now);
  if (!built) {
    return std::unexpected(std::pair{std::move(built.error().first), static_cast<ExecuteCode>(built.error().second)});
  }
  ExecutionSummary summary{.key = execution_key(*built), .started_at = built->started_at, .deadline = built->deadline};
  coordinator.entries.push_back(std::move(*built));
  return summary;
}

std::expected<std::size_t, ExecuteCode> find_execution(const ExecuteCoordinator& coordinator, const ExecutionKey& key) {
  for (std::size_t i = 0; i < coordinator.entries.size(); ++i) {
    const auto& entry = coordinator.entries[i];
    if (entry.first_id != key.first_id && entry.second_id != key.second_id) continue;
    const auto held = execution_key(entry);
    if (held.first_id == key.first_id && held.second_id == key.second_id && same_page_context(held.page, key.page) &&
        held.approval_digest == key.approval_digest && held.effect_permit_digest == key.effect_permit_digest) {
      return i;
    }
    return std::unexpected(ExecuteCode::OtherIdentity);
  }
  return std::unexpected(ExecuteCode::NoExecution);
}

bool execution_is_current(const ExecuteCoordinator& coordinator, const policy::ExecutionEntry& held) {
  const auto found = find_execution(coordinator, execution_key(held));
  return found && coordinator.entries[*found] == held;
}

std::expected<TakenExecution, ExecuteCode> take_execution(ExecuteCoordinator& coordinator, const ExecutionKey& key,
                                                          std::uint8_t code) {
  const auto found = find_execution(coordinator, key);
  if (!found) return std::unexpected(found.error());
  const auto at = coordinator.entries.begin() + static_cast<std::ptrdiff_t>(*found);
  TakenExecution taken{std::move(*at), code};
  coordinator.entries.erase(at);
  return taken;
}

std::optional<std::uint8_t> execution_finish_code(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return 5;
    case 1:
      return 15;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
      return 16;
    case 7:
      return 14;
    case 8:
      return 12;
    case 9:
    case 12:
      return 0;
    case 11:
      return std::nullopt;
    default:
      return 5;
  }
}

std::expected<std::optional<TakenExecution>, ExecuteCode> finish_execution(ExecuteCoordinator& coordinator,
                                                                           const ExecutionKey& key,
                                                                           std::uint8_t outcome_kind) {
  const auto code = execution_finish_code(outcome_kind);
  if (!code) {
    const auto found = find_execution(coordinator, key);
    if (!found) return std::unexpected(found.error());
    return std::optional<TakenExecution>{};
  }
  auto taken = take_execution(coordinator, key, *code);
  if (!taken) return std::unexpected(taken.error());
  return std::optional<TakenExecution>{std::move(*taken)};
}

std::expected<policy::ExecutionCompletion, ExecuteCode> complete_execution(ExecuteCoordinator& coordinator,
                                                                           const PageContextIdentity& current_target,
                                                                           const policy::ExecutionEntry& held,
                                                                           policy::ExecutionOutcome outcome) {
  const auto found = std::ranges::find_if(coordinator.entries, [&](const policy::ExecutionEntry& entry) {
    return entry.first_id == held.first_id && entry.second_id == held.second_id;
  });
  if (found == coordinator.entries.end()) return std::unexpected(ExecuteCode::NoExecution);
  if (!(*found == held)) return std::unexpected(ExecuteCode::OtherIdentity);
  policy::ExecutionEntry entry = std::move(*found);
  coordinator.entries.erase(found);
  return policy::build_execution_completion(std::move(entry), current_target, std::move(outcome));
}

std::uint8_t native_verdict_code(const policy::NativeVerdict& verdict) {
  if (verdict.verdict_class < policy::kNativeClassFailed) return 17;
  if (verdict.verdict_class == policy::kNativeClassFailed) return static_cast<std::uint8_t>(verdict.outcome);
  return 16;
}

}  // namespace nomvel::agentic::observation
