#pragma once
// The on-demand operations of Work (module "nomvel_ipc::work"): one provider or worker operation for a Work (a public
// read, an agent run, a plan or plan draft, an approval draft, an account approval draft, the start of an execution),
// sent with "work_operation" and followed with "work_operation_status". An operation outlives the view that sent it;
// its identifier only ties the status calls to the request and is neither a durable command nor a worker handle.
// Generation is never replayed: after a lost result the front-end refreshes the Work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work {

// How a run sent without accounts treats the person's signed-in sessions. Nothing is granted without the person's
// answer to a drafted grant.
namespace signed_in {
// Draft a grant when the request names the site of an attached tab the profile holds a session for.
struct Offer {
  friend bool operator==(const Offer&, const Offer&) = default;
};
// Not now: the request reads anonymously.
struct Declined {
  friend bool operator==(const Declined&, const Declined&) = default;
};
// The person signed in to this origin and asked to read it as themselves.
struct Origin {
  std::string origin;
  friend bool operator==(const Origin&, const Origin&) = default;
};
using WorkSignedInV1 = std::variant<Offer, Declined, Origin>;
NOMVEL_JSON_TYPE(WorkSignedInV1);
}  // namespace signed_in
using signed_in::WorkSignedInV1;

// One provider operation on a Work, never repeated by itself after a lost result.
struct WorkPlanRequestV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkId work;
  core_work::WorkRevision expected_revision;
  std::optional<core_work::context::WorkContextSelectionV1> context;
  friend bool operator==(const WorkPlanRequestV1&, const WorkPlanRequestV1&) = default;
};

struct WorkApprovalRequestV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkId work;
  core_work::WorkRevision expected_revision;
  core_work::runtime::WorkExecutionLimits limits;
  core_work::runtime::WorkBrowseScope scope;
  // The plan node the execution is primarily for.
  std::optional<work_ids::WorkPlanNodeId> primary;
  friend bool operator==(const WorkApprovalRequestV1&, const WorkApprovalRequestV1&) = default;
};

struct WorkStartRequestV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkId work;
  core_work::WorkRevision expected_revision;
  work_ids::WorkExecutionId execution;
  friend bool operator==(const WorkStartRequestV1&, const WorkStartRequestV1&) = default;
};

// What an account approval lets Work do on the signed-in page.
namespace account_effect {
struct Read {
  friend bool operator==(const Read&, const Read&) = default;
};
// Writes one exact field value the person named.
struct Update {
  core_work::runtime::WorkFieldUpdateV1 update;
  friend bool operator==(const Update&, const Update&) = default;
};
using WorkAccountEffectV1 = std::variant<Read, Update>;
NOMVEL_JSON_TYPE(WorkAccountEffectV1);
}  // namespace account_effect
using account_effect::WorkAccountEffectV1;

// One exact page, or the pages of the tab's origin for the next request.
enum class WorkAccountModeV1 : std::uint8_t { Page, Origin };

// The person names the tab, the effect and, for an update, the exact values; the native side resolves the page,
// mints the account identity and returns the draft the person approves. That approval is the account attestation.
struct WorkAccountApprovalRequestV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkId work;
  core_work::WorkRevision expected_revision;
  work_ids::WorkEnvironmentId environment;
  work_ids::WorkElementId element;
  WorkAccountEffectV1 effect;
  WorkAccountModeV1 mode = WorkAccountModeV1::Page;
  // Signed-in pages an origin grant may open; none grants up to 12.
  std::optional<std::uint8_t> pages;
  friend bool operator==(const WorkAccountApprovalRequestV1&, const WorkAccountApprovalRequestV1&) = default;
};

namespace operation {
struct ReadPublic {
  WorkCommandV1 command;
  std::optional<core_work::context::WorkContextSelectionV1> context;
  friend bool operator==(const ReadPublic&, const ReadPublic&) = default;
};
// The routine agent loop; an approved account grant rides in the command's agent grant.
struct Run {
  WorkCommandV1 command;
  std::optional<core_work::context::WorkContextSelectionV1> context;
  WorkSignedInV1 signed_in;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Plan {
  WorkPlanRequestV1 request;
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct PreparePlan {
  WorkPlanRequestV1 request;
  friend bool operator==(const PreparePlan&, const PreparePlan&) = default;
};
struct Prepare {
  WorkApprovalRequestV1 request;
  friend bool operator==(const Prepare&, const Prepare&) = default;
};
struct PrepareAccount {
  WorkAccountApprovalRequestV1 request;
  friend bool operator==(const PrepareAccount&, const PrepareAccount&) = default;
};
struct Start {
  WorkStartRequestV1 request;
  friend bool operator==(const Start&, const Start&) = default;
};
using WorkOperationV1 = std::variant<ReadPublic, Run, Plan, PreparePlan, Prepare, PrepareAccount, Start>;
NOMVEL_JSON_TYPE(WorkOperationV1);
}  // namespace operation
using operation::WorkOperationV1;

// ---- Planning answers -------------------------------------------------------------------------------------------

// Why a planning produced no reply; only `Store` carries anything, the store's own failure.
namespace planning_failure {
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Capacity {
  friend bool operator==(const Capacity&, const Capacity&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Timeout {
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
struct Stale {
  friend bool operator==(const Stale&, const Stale&) = default;
};
struct NeedsInput {
  friend bool operator==(const NeedsInput&, const NeedsInput&) = default;
};
struct Privacy {
  friend bool operator==(const Privacy&, const Privacy&) = default;
};
// The provider's result was lost: the front-end refreshes the Work and does not repeat the generation.
struct ProviderOutcomeUnknown {
  friend bool operator==(const ProviderOutcomeUnknown&, const ProviderOutcomeUnknown&) = default;
};
struct ProviderRefused {
  friend bool operator==(const ProviderRefused&, const ProviderRefused&) = default;
};
struct Store {
  WorkFailureV1 error = WorkFailureV1::Invalid;
  friend bool operator==(const Store&, const Store&) = default;
};
using WorkPlanningFailureV1 = std::variant<Invalid, Capacity, Unavailable, Cancelled, Timeout, Stale, NeedsInput,
                                           Privacy, ProviderOutcomeUnknown, ProviderRefused, Store>;
NOMVEL_JSON_TYPE(WorkPlanningFailureV1);
}  // namespace planning_failure
using planning_failure::WorkPlanningFailureV1;

struct WorkPlanningUsageV1 {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  // Crosses as decimal text.
  std::uint64_t cost_ceiling_micro_usd = 0;
  friend bool operator==(const WorkPlanningUsageV1&, const WorkPlanningUsageV1&) = default;
};

namespace planning_outcome {
struct Settled {
  WorkResponseV1 response;
  friend bool operator==(const Settled&, const Settled&) = default;
};
struct Refused {
  WorkPlanningFailureV1 reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using WorkPlanningOutcomeV1 = std::variant<Settled, Refused>;
NOMVEL_JSON_TYPE(WorkPlanningOutcomeV1);
}  // namespace planning_outcome
using planning_outcome::WorkPlanningOutcomeV1;

struct WorkPlanningResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  work_ids::WorkId work;
  core_work::WorkRevision basis_revision;
  // None when the usage is not known, which never means zero.
  std::optional<WorkPlanningUsageV1> usage;
  WorkPlanningOutcomeV1 outcome;
  friend bool operator==(const WorkPlanningResponseV1&, const WorkPlanningResponseV1&) = default;
};

// ---- Operation state --------------------------------------------------------------------------------------------

// From `Pending` to one final state. `Unknown`: nothing of the operation is retained; the durable Work is the truth,
// and nothing is replayed or rebuilt from this state.
namespace operation_state {
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Pending {
  work_ids::WorkId work;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Planned {
  WorkPlanningResponseV1 response;
  friend bool operator==(const Planned&, const Planned&) = default;
};
struct Settled {
  WorkResponseV1 response;
  friend bool operator==(const Settled&, const Settled&) = default;
};
struct Refused {
  WorkFailureV1 error = WorkFailureV1::Invalid;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using WorkOperationStateV1 = std::variant<Unknown, Pending, Planned, Settled, Refused>;
NOMVEL_JSON_TYPE(WorkOperationStateV1);
}  // namespace operation_state
using operation_state::WorkOperationStateV1;

// The answer of "work_operation" and "work_operation_status".
struct WorkOperationResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  // As the sender gave it.
  work_ids::WorkCommandId operation;
  WorkOperationStateV1 state;
  WorkOperationResponseV1();
  WorkOperationResponseV1(std::string profile, work_ids::WorkCommandId operation, WorkOperationStateV1 state);
  WorkOperationResponseV1(const WorkOperationResponseV1&);
  WorkOperationResponseV1(WorkOperationResponseV1&&) noexcept;
  WorkOperationResponseV1& operator=(const WorkOperationResponseV1&);
  WorkOperationResponseV1& operator=(WorkOperationResponseV1&&) noexcept;
  ~WorkOperationResponseV1();
  friend bool operator==(const WorkOperationResponseV1&, const WorkOperationResponseV1&);
};

NOMVEL_JSON_TYPE(WorkPlanRequestV1);
NOMVEL_JSON_TYPE(WorkApprovalRequestV1);
NOMVEL_JSON_TYPE(WorkStartRequestV1);
NOMVEL_JSON_TYPE(WorkAccountModeV1);
NOMVEL_JSON_TYPE(WorkAccountApprovalRequestV1);
NOMVEL_JSON_TYPE(WorkPlanningUsageV1);
NOMVEL_JSON_TYPE(WorkPlanningResponseV1);
NOMVEL_JSON_TYPE(WorkOperationResponseV1);

// ---- Rules of the operation commands ----------------------------------------------------------------------------

// The answer of an operation refused before it ran. An `input` whose JSON text fails `work_call_size_gate` is answered
// so, with `Capacity`, and never runs.
WorkOperationResponseV1 work_operation_refused(std::string profile, work_ids::WorkCommandId operation,
                                               WorkFailureV1 failure);

// An operation identifier is bound to the Work it was sent for. From the Work retained for the identifier (none when
// nothing is retained) and the Work a status call names: the state the call answers when this rule decides it
// (`Unknown` for an identifier nobody retained, `Refused` with `Conflict` for another Work), or none when the retained
// state is the answer.
std::optional<WorkOperationStateV1> operation_status_rule(const std::optional<work_ids::WorkId>& retained,
                                                          const work_ids::WorkId& named);

// One origin the native side itself offered for a signed-in read of this Work and profile: the origin of an attached
// tab the profile holds a session for, or of a pending account grant draft.
struct SignedInOffer {
  std::string origin;
  // The caller treats the site as sensitive.
  bool sensitive = false;
  // The person's standing answer for the site, when there is one.
  std::optional<core_work::WorkSiteAccessV1> access;
  friend bool operator==(const SignedInOffer&, const SignedInOffer&) = default;
};

// Whether a run may read `origin` with the person's session: only an exact https origin text (no path, user, query or
// fragment; a port only when it is not 443) that the native side offered, on a site neither sensitive nor answered
// "never". `Invalid` otherwise, and the run is refused before anything runs.
std::expected<void, WorkFailureV1> signed_in_origin_check(std::string_view origin,
                                                          std::span<const SignedInOffer> offered);
// `Offer` and `Declined` pass; `Origin` passes `signed_in_origin_check`.
std::expected<void, WorkFailureV1> signed_in_check(const WorkSignedInV1& signed_in,
                                                   std::span<const SignedInOffer> offered);

}  // namespace nomvel::ipc::work
