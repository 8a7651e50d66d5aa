#pragma once
// One approved page action the engine's page reader runs itself, admitted, timed and closed by the same policy
// builders as a supervised agent's. The page reader has no run manifest, ledger account or effect permit: fixed
// sentinel digests and fresh identifiers stand in their places, and the policy's answers reduce to one byte.

#include <array>
#include <cstdint>
#include <expected>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/policy/native_execution.hpp"

namespace nomvel::agentic::observation {

// Sentinels that name no run's manifest or permit: the run checks refuse them however a run's digests fall.
inline constexpr std::uint8_t kPageReaderManifestByte = 0x50;
inline constexpr std::uint8_t kPageReaderPermitByte = 0x51;
inline constexpr std::array<std::uint8_t, 32> kPageReaderManifestDigest = [] {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(kPageReaderManifestByte);
  return digest;
}();
inline constexpr std::array<std::uint8_t, 32> kPageReaderPermitDigest = [] {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(kPageReaderPermitByte);
  return digest;
}();

// What `finish_page_reader_execution` answers beside the policy's own ended codes.
inline constexpr std::uint8_t kPageReaderOutcomeRejected = 16;
inline constexpr std::uint8_t kPageReaderExecutionClosed = 17;

struct PageReaderExecution {
  policy::ExecutionEntry entry;
  PageContextIdentity target;  // the page reader's own copy of the approved target's identity
};

// The policy's refusal of the admission (0, 1 or 2) when it does not admit the action; the approval stays with the
// caller.
std::expected<PageReaderExecution, std::uint8_t> begin_page_reader_execution(const ApprovalFacts& approval,
                                                                             std::uint64_t action_number,
                                                                             std::uint64_t now);
// 17 once the completion is built, the policy's ended code, or 16 for an outcome it rejected.
std::uint8_t finish_page_reader_execution(PageReaderExecution execution, policy::ExecutionOutcome outcome);

}  // namespace nomvel::agentic::observation
