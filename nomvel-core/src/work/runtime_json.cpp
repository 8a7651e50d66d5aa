// The JSON forms of an execution's fact: its status and authorization and the person's state on its artifacts.

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::runtime {

namespace {
}

NOMVEL_JSON_TYPE(WorkExecutionStatus) {
  using S = WorkExecutionStatus;
  // The wire names follow from the strings: "CancelRequested" becomes "cancel_requested" and
  // "NeedsReview" becomes "needs_review". Changing a string would make JSON written earlier
  // unreadable under the new name.
  static const auto& decl = json::enumeration<S>(modules::kWorkRuntime, "WorkExecutionStatus")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::Approved, "Approved")
                                .value(S::Running, "Running")
                                .value(S::CancelRequested, "CancelRequested")
                                .value(S::Completed, "Completed")
                                .value(S::NeedsReview, "NeedsReview")
                                .value(S::Cancelled, "Cancelled")
                                .value(S::Failed, "Failed")
                                .value(S::Interrupted, "Interrupted")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkExecutionAuthorization) {
  using A = WorkExecutionAuthorization;
  // The second value is written as "user_directed_public_read". An execution fact may lack this
  // member altogether, because its record gives authorization a default when missing.
  static const auto& decl =
      json::enumeration<A>(modules::kWorkRuntime, "WorkExecutionAuthorization")
          .rename_all(json::Rename::SnakeCase)
          .value(A::ReviewedPlan, "ReviewedPlan")
          .value(A::UserDirectedPublicRead, "UserDirectedPublicRead")
          .value(A::UserDirectedAgent, "UserDirectedAgent",
                 " The user sent an objective; the routine public envelope is the grant.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkArtifactDecision) {
  // There is no value for an open decision; that state is an empty optional in
  // WorkArtifactUserState, which execution_awaits_review treats differently from a rejection.
  static const auto& decl = json::enumeration<WorkArtifactDecision>(modules::kWorkRuntime, "WorkArtifactDecision")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkArtifactDecision::Accepted, "Accepted")
                                .value(WorkArtifactDecision::Rejected, "Rejected")
                                .build();
  return decl;
}

// The defaulted comparison covers every member, so two states with the same decision but different
// edited data or evidence are unequal, and a member added later joins the comparison by itself.
bool operator==(const WorkArtifactUserState&, const WorkArtifactUserState&) = default;

NOMVEL_JSON_TYPE(WorkArtifactUserState) {
  using U = WorkArtifactUserState;
  // An open decision and absent edited data are written as null instead of being left out, so a
  // reader of the JSON always sees both members. The evidence is required even when nothing was
  // edited.
  static const auto& decl =
      json::record<U>(modules::kWorkRuntime, "WorkArtifactUserState")
          .field("artifact", &U::artifact, json::required)
          .field("revision", &U::revision, json::required)
          .field("decision", &U::decision, json::null_when_none)
          .field("edited_data", &U::edited_data, json::null_when_none)
          .field("evidence", &U::evidence, json::required,
                 " Citations for edited content. Original citations remain on the artifact.")
          .build();
  return decl;
}

// Six members are required: the identifier, the approved revision, the spec, the status, the
// attempts and the artifacts. The others either take a default or are left out when they hold
// nothing, so a fact without them stays readable and short.
NOMVEL_JSON_TYPE(WorkExecutionFact) {
  using F = WorkExecutionFact;
  // Accounts and title are stored although they are derived, and nothing here recomputes them.
  // Call refresh_accounts before writing, or the JSON carries values that no longer match the
  // steps. Fields are declared in an order that matters to existing records, so a new optional
  // field belongs at the end.
  static const auto& decl =
      json::record<F>(modules::kWorkRuntime, "WorkExecutionFact")
          .field("authorization", &F::authorization, json::default_when_missing)
          .field("id", &F::id, json::required)
          .field("approved_revision", &F::approved_revision, json::required)
          .field("spec", &F::spec, json::required)
          .field("status", &F::status, json::required)
          .field("attempts", &F::attempts, json::required)
          .field("artifacts", &F::artifacts, json::required)
          .field("provider_evidence", &F::provider_evidence, json::default_when_missing)
          .field("file_evidence", &F::file_evidence, json::omit_when_empty,
                 " What file steps disclosed: listings, excerpts, hits and applied diffs.")
          .field("command_evidence", &F::command_evidence, json::omit_when_empty)
          .field("folder_approvals", &F::folder_approvals, json::omit_when_empty)
          .field("user_artifacts", &F::user_artifacts, json::default_when_missing,
                 " User edits and decisions never overwrite the original agent output.")
          .field("intervention", &F::intervention, json::omit_when_none,
                 " Why automation stopped for a person. Continuation is a fresh approval.")
          .field("steps", &F::steps, json::omit_when_empty,
                 " Admitted agent operations in order, committed as each one settles.")
          .field("accounts", &F::accounts, json::omit_when_empty,
                 " Granted signed-in origins and their page budgets, derived from the\n grant and the steps; see "
                 "`refresh_accounts`.")
          .field("parts", &F::parts, json::omit_when_empty,
                 " The parts a lead run split into, in the order they were started.")
          .field("inputs", &F::inputs, json::omit_when_empty, " What a lead run pulled in: skills, notes, tabs, files.")
          .field("title", &F::title, json::omit_when_none,
                 " The name its finish gave the work, derived from the finish step.")
          // Last, so that a record written before it reads unchanged in either form.
          .field("page_evidence", &F::page_evidence, json::omit_when_empty,
                 " What the pages the run read showed, as their citations rest on them.")
          .build();
  return decl;
}

// The special members are defaulted here and not inside the class, so the compiler generates them
// at this point, where the types of all members must be complete.
WorkExecutionFact::WorkExecutionFact() = default;
WorkExecutionFact::WorkExecutionFact(const WorkExecutionFact&) = default;
// The noexcept lets std::vector move facts when it grows; without it the vector would copy each
// one, with all its steps and evidence. An exception thrown by a member's move would end the
// process.
WorkExecutionFact::WorkExecutionFact(WorkExecutionFact&&) noexcept = default;
WorkExecutionFact& WorkExecutionFact::operator=(const WorkExecutionFact&) = default;
WorkExecutionFact& WorkExecutionFact::operator=(WorkExecutionFact&&) noexcept = default;
WorkExecutionFact::~WorkExecutionFact() = default;
// The derived accounts and title take part too, so two facts with the same steps can differ if
// only one of them was refreshed.
bool operator==(const WorkExecutionFact&, const WorkExecutionFact&) = default;

}  // namespace nomvel::core::work::runtime
