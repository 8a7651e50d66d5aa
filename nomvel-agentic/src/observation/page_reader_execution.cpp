/*
 * Wraps one page reader action in a policy execution entry and later turns its outcome into a
 * one-byte code. begin_page_reader_execution must come first, since the PageReaderExecution it
 * returns holds the entry and target that finish_page_reader_execution consumes.
 */
#include "nomvel/agentic/observation/page_reader_execution.hpp"

#include <utility>
#include <variant>

#include "nomvel/agentic/observation/run_approval_record.hpp"

namespace nomvel::agentic::observation {

std::expected<PageReaderExecution, std::uint8_t> begin_page_reader_execution(const ApprovalFacts& approval,
                                                                             std::uint64_t action_number,
                                                                             std::uint64_t now) {
  policy::ExecutionRequest request;
  // Made one after another in this order, so that the identifiers keep the order of their places.
  request.manifest_id = new_run_record_id();
  request.manifest_digest = kPageReaderManifestDigest;
  request.account_id = new_run_record_id();
  request.context_id = new_run_record_id();
  request.approval_digest = approval.approval_digest;
  request.effect_permit_digest = kPageReaderPermitDigest;
  // The one action number fills both id fields, so the two never differ in a request built here.
  request.first_id = action_number;
  request.second_id = action_number;
  request.proof = approval.proof;
  request.effect = approval.effect;
  auto entry = policy::build_execution_entry(std::move(request), approval, now);
  // Of the policy error, just its second part reaches the caller.
  if (!entry) return std::unexpected(entry.error().second);
  return PageReaderExecution{std::move(*entry), approval.action.target.identity};
}

std::uint8_t finish_page_reader_execution(PageReaderExecution execution, policy::ExecutionOutcome outcome) {
  const auto completion =
      policy::build_execution_completion(std::move(execution.entry), std::move(execution.target), std::move(outcome));
  if (std::holds_alternative<policy::ExecutionCompleted>(completion)) return kPageReaderExecutionClosed;
  // An ended execution passes its own code through; any other alternative counts as a rejected
  // outcome.
  if (const auto* ended = std::get_if<policy::ExecutionEnded>(&completion)) return ended->code;
  return kPageReaderOutcomeRejected;
}

}  // namespace nomvel::agentic::observation
