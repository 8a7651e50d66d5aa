/*
 * Describes the JSON shapes of on-demand Work operations and holds the small rules that decide
 * when one is refused. A request arrives as one kind of WorkOperationV1, and its progress is
 * answered as a WorkOperationStateV1 inside a WorkOperationResponseV1. Planning has its own
 * answer, whose outcome is either a settled response or a closed failure reason. The rules at the
 * end are pure functions of their arguments: one builds a refused response, one settles a status
 * question before the real state is shown, and two check a signed-in origin against the offers
 * given. They keep no state, so they may be called in any order.
 */
#include "nomvel/ipc/work_operations.hpp"

#include <algorithm>
#include <utility>

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work {

namespace signed_in {
// Sits inside the signed_in namespace so that Offer, Declined and Origin are found without a
// qualifier. Other unions here reuse short names such as Refused and Settled, and their namespaces
// keep those apart.
NOMVEL_JSON_TYPE(WorkSignedInV1) {
  // Internal tagging puts the kind beside the fields of the variant. Offer is written as
  // {"kind":"offer"}, while Origin adds its origin key to the same object. The text of origin is
  // not judged here; signed_in_check does that.
  static const auto& decl =
      json::tagged_union<WorkSignedInV1>(modules::kWork, "WorkSignedInV1",
                                         " How a request without accounts treats the person's signed-in sessions.",
                                         json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Offer>("Offer")
          .unit<Declined>("Declined")
          .variant<Origin>("Origin", {}, json::fields<Origin>().field("origin", &Origin::origin, json::required))
          .build();
  return decl;
}
}  // namespace signed_in

// The work and its expected_revision travel together, so the request states which revision the
// caller had in view. The declaration carries that number and compares it with nothing.
NOMVEL_JSON_TYPE(WorkPlanRequestV1) {
  using R = WorkPlanRequestV1;
  // context is left out of the written object when there is none, whereas primary in
  // WorkApprovalRequestV1 stays as a null. Swapping the two policies would change the JSON that
  // readers see.
  static const auto& decl =
      json::record<R>(modules::kWork, "WorkPlanRequestV1",
                      " One non-replayable provider operation; after a lost result the Work is refreshed.")
          .field("version", &R::version, json::required)
          .field("work", &R::work, json::required)
          .field("expected_revision", &R::expected_revision, json::required)
          .field("context", &R::context, json::omit_when_none)
          .build();
  return decl;
}

// limits and scope are both required, so an approval cannot be read without stating them. There is
// no fallback value that would fill in a forgotten limit.
NOMVEL_JSON_TYPE(WorkApprovalRequestV1) {
  using R = WorkApprovalRequestV1;
  // primary may be empty and is then written as null, which keeps its key in the object.
  static const auto& decl = json::record<R>(modules::kWork, "WorkApprovalRequestV1")
                                .field("version", &R::version, json::required)
                                .field("work", &R::work, json::required)
                                .field("expected_revision", &R::expected_revision, json::required)
                                .field("limits", &R::limits, json::required)
                                .field("scope", &R::scope, json::required)
                                .field("primary", &R::primary, json::null_when_none)
                                .build();
  return decl;
}

// execution has no default here: a start request that leaves it out does not read, even if work
// and expected_revision are right.
NOMVEL_JSON_TYPE(WorkStartRequestV1) {
  using R = WorkStartRequestV1;
  static const auto& decl = json::record<R>(modules::kWork, "WorkStartRequestV1")
                                .field("version", &R::version, json::required)
                                .field("work", &R::work, json::required)
                                .field("expected_revision", &R::expected_revision, json::required)
                                .field("execution", &R::execution, json::required)
                                .build();
  return decl;
}

namespace account_effect {
NOMVEL_JSON_TYPE(WorkAccountEffectV1) {
  // Read has no fields, so its whole form is {"kind":"read"}. Update must bring its update value
  // along; the kind alone is not enough to read it.
  static const auto& decl =
      json::tagged_union<WorkAccountEffectV1>(modules::kWork, "WorkAccountEffectV1", {},
                                              json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Read>("Read")
          .variant<Update>("Update", {}, json::fields<Update>().field("update", &Update::update, json::required))
          .build();
  return decl;
}
}  // namespace account_effect

// A plain enumeration travels as a bare word, "page" or "origin", not as an object with a kind as
// the unions do.
NOMVEL_JSON_TYPE(WorkAccountModeV1) {
  using M = WorkAccountModeV1;
  static const auto& decl = json::enumeration<M>(modules::kWork, "WorkAccountModeV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(M::Page, "Page")
                                .value(M::Origin, "Origin")
                                .build();
  return decl;
}

// Effect and element are always stated, while mode may be left out when it has its default value.
// Code that inspects the JSON must therefore treat a missing mode as the default and not as an
// error.
NOMVEL_JSON_TYPE(WorkAccountApprovalRequestV1) {
  using R = WorkAccountApprovalRequestV1;
  // The literal is split between \x93 and 12 for a reason: a hex escape takes in every hex digit
  // after it, so joined text would be read as one escape, \x9312, which does not fit a char. The
  // three escaped bytes are the UTF-8 form of an en dash. The range from 1 to 12 is given to the
  // builder as descriptive text, not as a constraint.
  static const auto& decl =
      json::record<R>(modules::kWork, "WorkAccountApprovalRequestV1",
                      " The person names the tab, the effect and, for updates, the exact values.\n The native side "
                      "resolves the page, mints the account identity and returns the draft\n the person approves; "
                      "that approval is the account attestation.")
          .field("version", &R::version, json::required)
          .field("work", &R::work, json::required)
          .field("expected_revision", &R::expected_revision, json::required)
          .field("environment", &R::environment, json::required)
          .field("element", &R::element, json::required, " The attached browser element on the canvas.")
          .field("effect", &R::effect, json::required)
          .field("mode", &R::mode, json::omit_when_default,
                 " `origin` drafts a grant to read pages on the tab's origin for the\n next request, instead of one "
                 "exact page.")
          .field("pages", &R::pages, json::omit_when_none,
                 " Signed-in pages an origin grant may open (1\xE2\x80\x93" "12; 12 when absent).")
          .build();
  return decl;
}

namespace operation {
// ReadPublic and Run hold their command directly, while the other five kinds wrap a whole record
// under request. That nesting keeps the keys of the record, such as version and work, apart from
// the kind.
NOMVEL_JSON_TYPE(WorkOperationV1) {
  // A plan is written as {"kind":"plan","request":{...}}, and PreparePlan gets the kind
  // prepare_plan. Run is the only kind with signed_in, which is left out when it equals its
  // default, so a run without that key and one that spells out the default mean the same.
  static const auto& decl =
      json::tagged_union<WorkOperationV1>(modules::kWork, "WorkOperationV1",
                                          " One on-demand provider or worker operation for a Work.",
                                          json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<ReadPublic>("ReadPublic", {},
                               json::fields<ReadPublic>()
                                   .field("command", &ReadPublic::command, json::required)
                                   .field("context", &ReadPublic::context, json::omit_when_none))
          .variant<Run>("Run", {},
                        json::fields<Run>()
                            .field("command", &Run::command, json::required)
                            .field("context", &Run::context, json::omit_when_none)
                            .field("signed_in", &Run::signed_in, json::omit_when_default))
          .variant<Plan>("Plan", {}, json::fields<Plan>().field("request", &Plan::request, json::required))
          .variant<PreparePlan>("PreparePlan", {},
                                json::fields<PreparePlan>().field("request", &PreparePlan::request, json::required))
          .variant<Prepare>("Prepare", {},
                            json::fields<Prepare>().field("request", &Prepare::request, json::required))
          .variant<PrepareAccount>(
              "PrepareAccount", {},
              json::fields<PrepareAccount>().field("request", &PrepareAccount::request, json::required))
          .variant<Start>("Start", {}, json::fields<Start>().field("request", &Start::request, json::required))
          .build();
  return decl;
}
}  // namespace operation

namespace planning_failure {
// Store is the only reason with a payload; the others are written as a kind alone, for example
// {"kind":"provider_refused"}. ProviderOutcomeUnknown is kept apart from ProviderRefused because
// not knowing what happened is not the same as a refusal.
NOMVEL_JSON_TYPE(WorkPlanningFailureV1) {
  static const auto& decl =
      json::tagged_union<WorkPlanningFailureV1>(modules::kWork, "WorkPlanningFailureV1",
                                                " Why a planning produced no reply; closed, with no provider text.",
                                                json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Invalid>("Invalid")
          .unit<Capacity>("Capacity")
          .unit<Unavailable>("Unavailable")
          .unit<Cancelled>("Cancelled")
          .unit<Timeout>("Timeout")
          .unit<Stale>("Stale")
          .unit<NeedsInput>("NeedsInput")
          .unit<Privacy>("Privacy")
          .unit<ProviderOutcomeUnknown>("ProviderOutcomeUnknown")
          .unit<ProviderRefused>("ProviderRefused")
          .variant<Store>("Store", {}, json::fields<Store>().field("error", &Store::error, json::required))
          .build();
  return decl;
}
}  // namespace planning_failure

NOMVEL_JSON_TYPE(WorkPlanningUsageV1) {
  using U = WorkPlanningUsageV1;
  // The cost is written as decimal text, so 1500000 becomes "1500000", while the token counts are
  // ordinary fields. A reader that keeps numbers as doubles is exact for whole numbers only up to
  // 9007199254740992, and text avoids that limit.
  static const auto& decl = json::record<U>(modules::kWork, "WorkPlanningUsageV1")
                                .field("input_tokens", &U::input_tokens, json::required)
                                .field("output_tokens", &U::output_tokens, json::required)
                                .decimal_text_field("cost_ceiling_micro_usd", &U::cost_ceiling_micro_usd,
                                                    json::required)
                                .build();
  return decl;
}

namespace planning_outcome {
// The reply is held boxed: described, and written, as the plain response.
NOMVEL_JSON_TYPE(WorkPlanningOutcomeV1) {
  // Both variants carry one required key, but under different names: response for Settled and
  // reason for Refused. A reader has to look at kind first.
  static const auto& decl =
      json::tagged_union<WorkPlanningOutcomeV1>(modules::kWork, "WorkPlanningOutcomeV1", {},
                                                json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Settled>("Settled", {},
                            json::fields<Settled>().field("response", &Settled::response, json::required).boxed())
          .variant<Refused>("Refused", {}, json::fields<Refused>().field("reason", &Refused::reason, json::required))
          .build();
  return decl;
}
}  // namespace planning_outcome

NOMVEL_JSON_TYPE(WorkPlanningResponseV1) {
  using R = WorkPlanningResponseV1;
  // A refused planning still has this full envelope, because the refusal lives in outcome. usage
  // is a separate key, so it can be given or null whichever way the outcome went.
  static const auto& decl =
      json::record<R>(modules::kWork, "WorkPlanningResponseV1", " The answer of one planning operation.")
          .field("version", &R::version, json::required)
          .field("profile", &R::profile, json::required)
          .field("work", &R::work, json::required)
          .field("basis_revision", &R::basis_revision, json::required)
          .field("usage", &R::usage, json::null_when_none, " Null when unknown, which never means zero.")
          .field("outcome", &R::outcome, json::required)
          .build();
  return decl;
}

namespace operation_state {
// Planned and Settled both use the key response, so only kind tells them apart. Unknown carries
// nothing, Pending names its work and Refused gives an error.
NOMVEL_JSON_TYPE(WorkOperationStateV1) {
  static const auto& decl =
      json::tagged_union<WorkOperationStateV1>(modules::kWork, "WorkOperationStateV1",
                                               " Where one on-demand operation stands.",
                                               json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Unknown>("Unknown")
          .variant<Pending>("Pending", {}, json::fields<Pending>().field("work", &Pending::work, json::required))
          .variant<Planned>("Planned", {},
                            json::fields<Planned>().field("response", &Planned::response, json::required))
          .variant<Settled>("Settled", {},
                            json::fields<Settled>().field("response", &Settled::response, json::required))
          .variant<Refused>("Refused", {}, json::fields<Refused>().field("error", &Refused::error, json::required))
          .build();
  return decl;
}
}  // namespace operation_state

// The special members are defaulted here and not at their first declaration, which makes them
// user-provided: the class is not trivially copyable even if its members are.
WorkOperationResponseV1::WorkOperationResponseV1() = default;
// In each initialiser the name inside the brackets is the parameter, which hides the member of the
// same name. version is not a parameter, so it keeps the initial value that the class gives it.
WorkOperationResponseV1::WorkOperationResponseV1(std::string profile, work_ids::WorkCommandId operation,
                                                 WorkOperationStateV1 state)
    : profile(std::move(profile)), operation(operation), state(std::move(state)) {}
WorkOperationResponseV1::WorkOperationResponseV1(const WorkOperationResponseV1&) = default;
// The noexcept promise matters to containers: std::vector moves elements on growth only if the
// move cannot throw or no copy exists. A member whose move did throw would end the program through
// std::terminate.
WorkOperationResponseV1::WorkOperationResponseV1(WorkOperationResponseV1&&) noexcept = default;
WorkOperationResponseV1& WorkOperationResponseV1::operator=(const WorkOperationResponseV1&) = default;
WorkOperationResponseV1& WorkOperationResponseV1::operator=(WorkOperationResponseV1&&) noexcept = default;
WorkOperationResponseV1::~WorkOperationResponseV1() = default;
// Compares member by member, so two responses with equal states but different operations or
// versions are not equal.
bool operator==(const WorkOperationResponseV1&, const WorkOperationResponseV1&) = default;

NOMVEL_JSON_TYPE(WorkOperationResponseV1) {
  using R = WorkOperationResponseV1;
  static const auto& decl = json::record<R>(modules::kWork, "WorkOperationResponseV1",
                                            " Where one operation stands, as the status commands answer it.")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("operation", &R::operation, json::required)
                                .field("state", &R::state, json::required)
                                .build();
  return decl;
}

// ---- Rules ------------------------------------------------------------------------------------------------------

WorkOperationResponseV1 work_operation_refused(std::string profile, work_ids::WorkCommandId operation,
                                               WorkFailureV1 failure) {
  // A refusal is an ordinary response in the Refused state, with the profile and operation echoed,
  // so callers answer failures in the same shape as progress. The profile is taken by value and
  // moved on.
  return WorkOperationResponseV1(std::move(profile), operation, operation_state::Refused{failure});
}

// Settles a status question before any real state is looked at. An empty result means that the
// names match and the caller may answer with the true state; a filled one is the answer to send.
// With A retained, naming A gives nothing and naming B gives Refused with Conflict.
std::optional<WorkOperationStateV1> operation_status_rule(const std::optional<work_ids::WorkId>& retained,
                                                          const work_ids::WorkId& named) {
  // Must come first, because the comparison below dereferences retained. Unknown is an answer in
  // itself and differs from the nullopt at the end.
  if (!retained) return operation_state::Unknown{};
  // Naming another Work must not reveal, or acknowledge, an operation of this one.
  if (*retained != named) return operation_state::Refused{WorkFailureV1::Conflict};
  return std::nullopt;
}

std::expected<void, WorkFailureV1> signed_in_origin_check(std::string_view origin,
                                                          std::span<const SignedInOffer> offered) {
  // All four causes give the same Invalid, so the caller cannot tell from the result which test
  // failed.
  const auto refused = std::unexpected(WorkFailureV1::Invalid);
  // The same exact-origin rule an account grant's origin obeys, so what passes here can become a grant.
  if (!core_work::runtime::check_canonical_origin_text(origin)) return refused;
  // Stops at the first offer with this origin. If the list held the origin twice, only the first
  // entry's flags would count, so the order of offers matters for duplicates.
  const auto offer =
      std::find_if(offered.begin(), offered.end(), [&](const SignedInOffer& o) { return o.origin == origin; });
  // Has to precede the next test, since the end iterator must not be dereferenced.
  if (offer == offered.end()) return refused;
  // Either flag is enough to refuse. A sensitive site is refused whatever its access says.
  if (offer->sensitive || offer->access == core_work::WorkSiteAccessV1::Never) return refused;
  return {};
}

// Only the Origin kind names something to verify. Offer and Declined pass without a look at the
// offers, even when that list is empty.
std::expected<void, WorkFailureV1> signed_in_check(const WorkSignedInV1& signed_in,
                                                   std::span<const SignedInOffer> offered) {
  // get_if returns null when another alternative is held, which skips the check without throwing.
  if (const auto* origin = std::get_if<signed_in::Origin>(&signed_in)) {
    return signed_in_origin_check(origin->origin, offered);
  }
  return {};
}

}  // namespace nomvel::ipc::work
