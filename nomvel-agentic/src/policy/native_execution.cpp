#include "nomvel/agentic/policy/native_execution.hpp"

#include <algorithm>
#include <limits>

namespace nomvel::agentic::policy {

namespace {

constexpr std::uint8_t kExecutionPastDeadline = 12;
constexpr std::uint8_t kExecutionTimedOut = 9;

// The ended code a recorded failure stands for.
std::uint8_t execution_failure_code(std::uint8_t code) {
  if (code <= 5) return code;
  switch (code) {
    case 6:
    case 7:
      return 8;
    case 8:
      return 11;
    case 9:
      return 12;
    case 10:
      return 14;
    case 11:
      return 15;
    default:
      return 16;
  }
}

}  // namespace

std::expected<ExecutionEntry, std::pair<ExecutionRequest, std::uint8_t>> build_execution_entry(
    ExecutionRequest request, const observation::ApprovalFacts& approval, std::uint64_t now) {
  const auto refuse = [&](std::uint8_t code) { return std::unexpected(std::pair{std::move(request), code}); };
  if (request.effect != approval.effect || request.approval_digest != approval.approval_digest) return refuse(0);
  if (!approval.target_rect || approval.target_rect->w == 0 || approval.target_rect->h == 0) return refuse(1);
  const std::uint64_t settle = std::min<std::uint64_t>(approval.settle_millis, kMaxExecutionSettleMillis);
  if (now > std::numeric_limits<std::uint64_t>::max() - settle) return refuse(2);
  ExecutionEntry entry{.request = request,
                       .target = approval.action.target.identity,
                       .first_id = request.first_id,
                       .second_id = request.second_id,
                       .started_at = now,
                       .deadline = now + settle};
  return entry;
}

ExecutionCompletion build_execution_completion(ExecutionEntry entry, observation::PageContextIdentity current_target,
                                               ExecutionOutcome outcome) {
  if (outcome.first_id != entry.first_id || outcome.second_id != entry.second_id || outcome.target != entry.target ||
      outcome.request != entry.request) {
    return ExecutionRejected{};
  }
  if (current_target != entry.target) return ExecutionEnded{0, std::move(entry)};
  if (const auto* failure = std::get_if<ExecutionFailure>(&outcome.end)) {
    if (failure->code > 13 || failure->instant < entry.started_at) return ExecutionRejected{};
    if (failure->instant > entry.deadline) return ExecutionEnded{kExecutionPastDeadline, std::move(entry)};
    if (failure->code == kExecutionTimedOut && failure->instant < entry.deadline) return ExecutionRejected{};
    return ExecutionEnded{execution_failure_code(failure->code), std::move(entry)};
  }
  const auto& verdict = std::get<ExecutionVerdict>(outcome.end);
  if (verdict.kind > 2 || verdict.first_evidence_at > verdict.second_evidence_at ||
      verdict.first_evidence_at < entry.started_at) {
    return ExecutionRejected{};
  }
  if (verdict.second_evidence_at > entry.deadline) return ExecutionEnded{kExecutionPastDeadline, std::move(entry)};
  return ExecutionCompleted{verdict.kind, std::move(entry)};
}

}  // namespace nomvel::agentic::policy
