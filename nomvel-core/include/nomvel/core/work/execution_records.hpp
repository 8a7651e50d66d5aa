#pragma once
// Whether an execution record, as the store is about to write it, is consistent with the accepted plan, with its
// own specification and with itself; the agreement of a recorded search with a usage; and the clamping of a usage
// to limits.

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::core::work::runtime {

inline constexpr std::size_t kExecutionAttemptsMax = 128;
inline constexpr std::size_t kExecutionArtifactsMax = 64;
inline constexpr std::size_t kLeadArtifactsMax = 128;
inline constexpr std::size_t kProviderSearchRecordsMax = 64;
inline constexpr std::size_t kUserStateLinksMax = 64;
inline constexpr std::size_t kExecutionPartsMax = 16;
inline constexpr std::size_t kExecutionInputsMax = 16;
inline constexpr std::size_t kFolderApprovalsMax = 8;
inline constexpr std::size_t kRunningCommandsMax = 2;

// `bound` is the newest revision the caller allows, as a rule the revision its write will carry: no revision
// recorded in the execution may exceed it.
WorkCheck check_execution_fact(const WorkExecutionFact& execution, const WorkPlanRevision& plan, WorkRevision bound);
// The rules of an execution of one node under an agent grant.
WorkCheck check_agent_execution(const WorkExecutionFact& execution, const WorkPlanRevision& plan);
WorkCheck check_execution_parts(const WorkExecutionFact& execution, const WorkAgentGrantV1& grant);

// The usage accounts for exactly the search's tokens, plus its ranking's when it has one.
bool search_usage_agrees(const WorkProviderSearchRecordV1& record, const WorkUsage& usage);
// A usage over any limit comes back cut to the limits and marked as a conservative reservation; otherwise unchanged.
WorkUsage clamp_usage_to_limits(const WorkUsage& usage, const WorkExecutionLimits& limits);

}  // namespace nomvel::core::work::runtime
