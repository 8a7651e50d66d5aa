#pragma once
// What the Work store answers to a request that passed its gate. Beside the answers the person's front-end receives
// stand those only the native host acts on (the start of a runtime attempt, a stored runtime record): the front-end's
// reply grammar has no place for them, so they can never reach it as if they were its own.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/port.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/revision.hpp"

namespace nomvel::core::work::store {

namespace reply {
struct PublicReadAdmitted {
  runtime::WorkRuntimeProjection projection;
  runtime::WorkCommandReceipt receipt;
  // The answer replays an earlier command of the same identity.
  bool replayed = false;
  friend bool operator==(const PublicReadAdmitted&, const PublicReadAdmitted&) = default;
};
struct Environment {
  environment::WorkEnvironmentReply reply;
  friend bool operator==(const Environment&, const Environment&) = default;
};
struct Projection {
  runtime::WorkRuntimeProjection projection;
  friend bool operator==(const Projection&, const Projection&) = default;
};
struct AuthoringApplied {
  authoring::WorkAuthoringReceipt receipt;
  friend bool operator==(const AuthoringApplied&, const AuthoringApplied&) = default;
};
struct ExecutionApplied {
  runtime::WorkRuntimeProjection projection;
  runtime::WorkCommandReceipt receipt;
  friend bool operator==(const ExecutionApplied&, const ExecutionApplied&) = default;
};
struct Evidence {
  WorkEvidencePreviewV1 evidence;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct Snapshot {
  WorkSnapshot snapshot;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Plan {
  WorkPlanRevision plan;
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct PlanHistory {
  std::vector<WorkRevision> revisions;
  friend bool operator==(const PlanHistory&, const PlanHistory&) = default;
};
struct Page {
  std::vector<port::WorkSummary> works;
  // The `after` of the following page; none on the last page.
  std::optional<ids::WorkId> next;
  friend bool operator==(const Page&, const Page&) = default;
};
// Native only: an execution's runtime attempt was admitted, and the host now owns it until the execution expires.
struct AttemptStarted {
  WorkRevision applied_revision;
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  // Left until the execution expires on the store's tick clock; 0 when that does not fit 32 bits.
  std::uint32_t ms_left = 0;
  friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
};
// Native only: a runtime record of a running Work was stored.
struct Recorded {
  WorkRevision applied_revision;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};
// Native only: a Work was deleted at the revision it had.
struct Deleted {
  ids::WorkId work;
  WorkRevision deleted_revision;
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct Refused {
  WorkRefusal refusal = WorkRefusal::Invalid;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace reply

// Copied, moved, compared and destroyed out of line (store_gate.cpp).
using WorkStoreReply = base::OutOfLineVariant<
    std::variant<reply::PublicReadAdmitted, reply::Environment, reply::Projection, reply::AuthoringApplied,
                 reply::ExecutionApplied, reply::Evidence, reply::Snapshot, reply::Plan, reply::PlanHistory,
                 reply::Page, reply::AttemptStarted, reply::Recorded, reply::Deleted, reply::Refused>>;

}  // namespace nomvel::core::work::store

// Compiled once, in store_gate.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::store::WorkStoreReply::Union>;
