#pragma once
// The front-end's one road into Work (module "nomvel_ipc::work"): a durable document call, and the one response that
// answers it. The core's Work records travel inside them whole and typed, never as raw JSON, so the call checks can
// look inside what is approved or begun. The reply grammar is closed: what only the native host uses has no variant,
// so reading a response, or writing and reading it again, can never mint a runtime attempt.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/port.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work {

namespace core_work = ::nomvel::core::work;
namespace work_ids = ::nomvel::core::work::ids;

// ---- Calls ------------------------------------------------------------------------------------------------------

namespace query_kind {
struct Projection {
  work_ids::WorkId work;
  friend bool operator==(const Projection&, const Projection&) = default;
};
// Works in ascending order of their identifiers, strictly after `after` (none: from the start).
struct List {
  std::optional<work_ids::WorkId> after;
  std::uint16_t limit = 0;
  friend bool operator==(const List&, const List&) = default;
};
struct PlanHistory {
  work_ids::WorkId work;
  friend bool operator==(const PlanHistory&, const PlanHistory&) = default;
};
struct Plan {
  work_ids::WorkId work;
  core_work::WorkRevision revision;
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct Evidence {
  work_ids::WorkId work;
  core_work::WorkEvidenceLink link;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
using WorkQueryKindV1 = std::variant<Projection, List, PlanHistory, Plan, Evidence>;
NOMVEL_JSON_TYPE(WorkQueryKindV1);
}  // namespace query_kind
using query_kind::WorkQueryKindV1;

struct WorkQueryV1 {
  std::uint16_t version = kWorkContractVersion;
  WorkQueryKindV1 query;
  friend bool operator==(const WorkQueryV1&, const WorkQueryV1&) = default;
};

// The command identity is chosen by the sender and survives lost replies and restarts; new Work, question and plan
// identities are minted by the native side, never by the front-end.
struct WorkAuthoringCommandV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkCommandId command;
  core_work::WorkAuthoringIntent intent;
  friend bool operator==(const WorkAuthoringCommandV1&, const WorkAuthoringCommandV1&) = default;
};

// Stamped with the Work revision the sender saw. A retry after a lost reply repeats the command and the expected
// revision; the same identity with changed operands is a conflict.
struct WorkCommandV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkId work;
  core_work::WorkRevision expected_revision;
  work_ids::WorkCommandId command;
  core_work::runtime::WorkRuntimeIntent intent;
  WorkCommandV1();
  WorkCommandV1(const WorkCommandV1&);
  WorkCommandV1(WorkCommandV1&&) noexcept;
  WorkCommandV1& operator=(const WorkCommandV1&);
  WorkCommandV1& operator=(WorkCommandV1&&) noexcept;
  ~WorkCommandV1();
  friend bool operator==(const WorkCommandV1&, const WorkCommandV1&);
};

namespace work_call {
// The environment call carries its format version itself; the other three carry it inside their record.
struct Environment {
  std::uint16_t version = kWorkContractVersion;
  core_work::environment::WorkEnvironmentCall request;
  friend bool operator==(const Environment&, const Environment&) = default;
};
struct Query {
  WorkQueryV1 request;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Author {
  WorkAuthoringCommandV1 command;
  friend bool operator==(const Author&, const Author&) = default;
};
struct Execute {
  WorkCommandV1 command;
  friend bool operator==(const Execute&, const Execute&) = default;
};
using WorkCallV1 = std::variant<Environment, Query, Author, Execute>;
NOMVEL_JSON_TYPE(WorkCallV1);
}  // namespace work_call
using work_call::WorkCallV1;

// ---- Replies ----------------------------------------------------------------------------------------------------

namespace work_reply {
struct PublicReadAdmitted {
  core_work::runtime::WorkRuntimeProjection projection;
  core_work::runtime::WorkCommandReceipt receipt;
  // This answer replays an earlier command of the same identity.
  bool replayed = false;
  friend bool operator==(const PublicReadAdmitted&, const PublicReadAdmitted&);
};
struct Environment {
  core_work::environment::WorkEnvironmentReply reply;
  friend bool operator==(const Environment&, const Environment&);
};
struct ApprovalDraft {
  work_ids::WorkId work;
  // The Work revision the execution specification was drafted against.
  core_work::WorkRevision expected_revision;
  core_work::runtime::WorkExecutionSpec spec;
  friend bool operator==(const ApprovalDraft&, const ApprovalDraft&);
};
// The person approves it, and the next run carries it in the accounts of its agent grant.
struct AccountGrantDraft {
  work_ids::WorkId work;
  core_work::runtime::WorkAccountGrantV1 grant;
  friend bool operator==(const AccountGrantDraft&, const AccountGrantDraft&) = default;
};
struct Projection {
  core_work::runtime::WorkRuntimeProjection projection;
  friend bool operator==(const Projection&, const Projection&);
};
struct AuthoringApplied {
  core_work::authoring::WorkAuthoringReceipt receipt;
  friend bool operator==(const AuthoringApplied&, const AuthoringApplied&) = default;
};
struct ExecutionApplied {
  core_work::runtime::WorkRuntimeProjection projection;
  core_work::runtime::WorkCommandReceipt receipt;
  friend bool operator==(const ExecutionApplied&, const ExecutionApplied&);
};
struct Evidence {
  core_work::WorkEvidencePreviewV1 evidence;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct Snapshot {
  core_work::WorkSnapshot snapshot;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Plan {
  core_work::WorkPlanRevision plan;
  friend bool operator==(const Plan&, const Plan&);
};
struct PlanHistory {
  std::vector<core_work::WorkRevision> revisions;
  friend bool operator==(const PlanHistory&, const PlanHistory&) = default;
};
struct Page {
  std::vector<core_work::port::WorkSummary> works;
  // The `after` of the following page; none on the last page.
  std::optional<work_ids::WorkId> next;
  friend bool operator==(const Page&, const Page&) = default;
};
struct Error {
  WorkFailureV1 error = WorkFailureV1::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
// Copied, moved, compared and destroyed out of line (work.cpp): the app, the desktop and their tests carry
// responses through many files.
using WorkReplyV1 = base::OutOfLineVariant<
    std::variant<PublicReadAdmitted, Environment, ApprovalDraft, AccountGrantDraft, Projection, AuthoringApplied,
                 ExecutionApplied, Evidence, Snapshot, Plan, PlanHistory, Page, Error>>;
NOMVEL_JSON_TYPE(WorkReplyV1);
}  // namespace work_reply
using work_reply::WorkReplyV1;

// Every call is answered exactly once by one of these: a typed reply, or an error.
struct WorkResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  // The profile that answered, as its 26-character identifier text.
  std::string profile;
  WorkReplyV1 reply;
  WorkResponseV1();
  WorkResponseV1(std::string profile, WorkReplyV1 reply);
  WorkResponseV1(const WorkResponseV1&);
  WorkResponseV1(WorkResponseV1&&) noexcept;
  WorkResponseV1& operator=(const WorkResponseV1&);
  WorkResponseV1& operator=(WorkResponseV1&&) noexcept;
  ~WorkResponseV1();
  friend bool operator==(const WorkResponseV1&, const WorkResponseV1&);
};

NOMVEL_JSON_TYPE(WorkQueryV1);
NOMVEL_JSON_TYPE(WorkAuthoringCommandV1);
NOMVEL_JSON_TYPE(WorkCommandV1);
NOMVEL_JSON_TYPE(WorkResponseV1);

// ---- Transport --------------------------------------------------------------------------------------------------

// The longest JSON form of a call that may reach Work.
inline constexpr std::size_t kWorkCallMaxBytes = 262'144;

// Measures the received JSON text of a call before anything parses it: `Capacity` past 262,144 bytes.
std::expected<void, WorkFailureV1> work_call_size_gate(std::string_view call_text);

// The answer of a call that failed before or inside Work: `error` with the failure, from the profile that answered.
WorkResponseV1 work_failure_response(std::string profile, WorkFailureV1 failure);

}  // namespace nomvel::ipc::work

// Compiled once, in work.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::ipc::work::WorkReplyV1::Union>;
