/*
 * Builds the JSON declarations for the work runtime's enums and records, one NOMVEL_JSON_TYPE body
 * per type. Each body runs its builder chain the first time it is called, holds the result in a
 * function-local static and returns that same reference afterwards. Enums list their values and
 * ask for snake case naming; records tie a JSON key to a member pointer and state how an absent
 * value is written. No body checks ranges or relations between fields, so callers that need those
 * rules have to apply them separately.
 */
#include "nomvel/core/work/runtime_records.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::runtime {

namespace {


// The five states, shared by the step and the attempt status.
template <class Status>
const json::TypeDecl& status_type(std::string_view name) {
  // Status must have all five enumerators, so dropping one from either enum stops the build. One
  // added to an enum does not appear here until it is listed. The result of build() is handed
  // straight out by reference, so the declaration has to outlive this call.
  return json::enumeration<Status>(modules::kWorkRuntime, name)
      .rename_all(json::Rename::SnakeCase)
      .value(Status::Running, "Running")
      .value(Status::Succeeded, "Succeeded")
      .value(Status::Failed, "Failed")
      .value(Status::Cancelled, "Cancelled")
      .value(Status::OutcomeUnknown, "OutcomeUnknown")
      .build();
}

}  // namespace

// The static is initialised once, even with several threads calling at the same time, and later
// calls skip the builder.
NOMVEL_JSON_TYPE(WorkStepStatus) {
  static const auto& decl = status_type<WorkStepStatus>("WorkStepStatus");
  return decl;
}

// Kept apart from the step status although the states match, because each declaration carries its
// own type name.
NOMVEL_JSON_TYPE(WorkAttemptStatus) {
  static const auto& decl = status_type<WorkAttemptStatus>("WorkAttemptStatus");
  return decl;
}

// The description strings are arguments rather than comments, so editing one changes the built
// declaration. PlanLimit is separate from RateLimited because a request larger than the whole
// per-minute allowance does not fit however long the caller waits.
NOMVEL_JSON_TYPE(WorkModelFaultV1) {
  using F = WorkModelFaultV1;
  static const auto& decl =
      json::enumeration<F>(modules::kWorkRuntime, "WorkModelFaultV1", " What stopped a model turn, as the person can fix it.")
          .rename_all(json::Rename::SnakeCase)
          .value(F::MissingKey, "MissingKey", " No key is set for the chosen model.")
          .value(F::KeyRefused, "KeyRefused", " The provider refused the person's key.")
          .value(F::ProviderCredit, "ProviderCredit", " The person's own provider account is out of credit.")
          .value(F::PlanLimit, "PlanLimit", " The provider plan's per-minute limit is smaller than one request.")
          .value(F::RateLimited, "RateLimited")
          .value(F::ProviderDown, "ProviderDown")
          .value(F::Unreachable, "Unreachable")
          .value(F::TooLarge, "TooLarge")
          .build();
  return decl;
}

// There is no value for unknown usage. An attempt expresses that by having no usage at all, so
// both values here describe a figure that exists.
NOMVEL_JSON_TYPE(WorkUsageAccounting) {
  static const auto& decl = json::enumeration<WorkUsageAccounting>(modules::kWorkRuntime, "WorkUsageAccounting")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkUsageAccounting::Exact, "Exact")
                                .value(WorkUsageAccounting::ConservativeReservation, "ConservativeReservation")
                                .build();
  return decl;
}

// All four fields are required, so a usage is either complete or absent, and its figures do not
// travel without the accounting that says how to read them. Cost is a count of millionths of a
// dollar: 2500000 means 2.50 USD.
NOMVEL_JSON_TYPE(WorkUsage) {
  static const auto& decl = json::record<WorkUsage>(modules::kWorkRuntime, "WorkUsage")
                                .field("model_tokens", &WorkUsage::model_tokens, json::required)
                                .field("cost_micro_usd", &WorkUsage::cost_micro_usd, json::required)
                                .field("operations", &WorkUsage::operations, json::required)
                                .field("accounting", &WorkUsage::accounting, json::required)
                                .build();
  return decl;
}

// Usage is the one field here that may be absent, and it uses null_when_none where the other
// optional fields in these declarations use omit_when_none. Switching it would change the written
// form from an explicit null to a missing key.
NOMVEL_JSON_TYPE(WorkAttemptFact) {
  static const auto& decl =
      json::record<WorkAttemptFact>(modules::kWorkRuntime, "WorkAttemptFact")
          .field("id", &WorkAttemptFact::id, json::required)
          .field("node", &WorkAttemptFact::node, json::required)
          .field("status", &WorkAttemptFact::status, json::required)
          .field("usage", &WorkAttemptFact::usage, json::null_when_none,
                 " Reservation is retained for unknown outcomes. Settled accounting names\n exact usage or a "
                 "conservative ceiling; missing means unknown, never zero.\n A trusted no-charge agent may retain a "
                 "known-zero monetary reservation\n while its token counts and native outcome remain uncertain.")
          .build();
  return decl;
}

// These values say only why a person is needed. The site concerned, if there is one, travels
// beside the kind in WorkInterventionV1.
NOMVEL_JSON_TYPE(WorkInterventionKindV1) {
  using K = WorkInterventionKindV1;
  static const auto& decl =
      json::enumeration<K>(modules::kWorkRuntime, "WorkInterventionKindV1")
          .rename_all(json::Rename::SnakeCase)
          .value(K::SignIn, "SignIn", " Authentication or account selection needs a person.")
          .value(K::Challenge, "Challenge", " A CAPTCHA or equivalent human challenge is present.")
          .value(K::Permission, "Permission", " A permission or operating-system boundary needs a person.")
          .value(K::UnsupportedInteraction, "UnsupportedInteraction",
                 " The page needs an interaction Nomvel cannot automate safely.")
          .value(K::Review, "Review", " The effect or its verification needs the user's review.")
          .value(K::HumanTakeover, "HumanTakeover", " The user took the page over; automation was revoked and drained.")
          .build();
  return decl;
}

// Origin is left out when there is none, so a record can consist of its kind alone, as in
// {"kind":"sign_in"}. Readers must not count on the key being there.
NOMVEL_JSON_TYPE(WorkInterventionV1) {
  static const auto& decl = json::record<WorkInterventionV1>(modules::kWorkRuntime, "WorkInterventionV1")
                                .field("kind", &WorkInterventionV1::kind, json::required)
                                .field("origin", &WorkInterventionV1::origin, json::omit_when_none)
                                .build();
  return decl;
}

// Confirm is the catch-all, so a purpose with its own value should not be reported as Confirm. The
// value holds no details itself: for Folder they are in the step's local fact, and for Address
// they are in the prompt.
NOMVEL_JSON_TYPE(WorkAskPurposeV1) {
  using P = WorkAskPurposeV1;
  static const auto& decl =
      json::enumeration<P>(modules::kWorkRuntime, "WorkAskPurposeV1", " Why a step asks the person.")
          .rename_all(json::Rename::SnakeCase)
          .value(P::Question, "Question", " The agent's own question about the request.")
          .value(P::Entry, "Entry", " Whether the agent may work in the person's session on a site.")
          .value(P::Screenshot, "Screenshot",
                 " Screenshot consent for one origin. This grants no account entry or action.")
          .value(P::Budget, "Budget", " The run spent its budget: keep going or stop.")
          .value(P::Context, "Context", " Whether the agent may read the person's history, notes or tabs.")
          .value(P::Connection, "Connection", " Whether the agent may use an installed tool or connected service.")
          .value(P::Confirm, "Confirm", " Any other yes or no before the agent acts.")
          .value(P::Folder, "Folder",
                 " Whether the agent may read a folder on this Mac the request named;\n the step's local fact "
                 "carries the folder.")
          .value(P::Address, "Address",
                 " Whether to open a page address the agent wrote itself after reading\n the person's own "
                 "information; the prompt is the address.")
          .build();
  return decl;
}

// Edit and Save differ in when the change lands. In a document that saves as it is typed there is
// no later save to hold, so the typing itself is what needs the answer.
NOMVEL_JSON_TYPE(WorkConfirmCategoryV1) {
  using C = WorkConfirmCategoryV1;
  static const auto& decl =
      json::enumeration<C>(modules::kWorkRuntime, "WorkConfirmCategoryV1", " What a held step would commit.")
          .rename_all(json::Rename::SnakeCase)
          .value(C::Communication, "Communication", " Send, post, reply, share or invite.")
          .value(C::Purchase, "Purchase", " Pay, buy, book or order.")
          .value(C::Destructive, "Destructive", " Delete, remove or cancel.")
          .value(C::Save, "Save", " Save or submit a change.")
          .value(C::Edit, "Edit", " Type into a document that saves as it is typed.")
          .value(C::Type, "Type", " Type into a site the person did not name, in a run holding their data.")
          .build();
  return decl;
}

// AllowedForRun is an approval too. Code that asks whether a step may go ahead has to accept both
// Approved and AllowedForRun, since comparing with Approved alone would treat the wider consent as
// a refusal.
NOMVEL_JSON_TYPE(WorkConfirmDecisionV1) {
  using D = WorkConfirmDecisionV1;
  static const auto& decl =
      json::enumeration<D>(modules::kWorkRuntime, "WorkConfirmDecisionV1")
          .rename_all(json::Rename::SnakeCase)
          .value(D::Approved, "Approved")
          .value(D::AllowedForRun, "AllowedForRun",
                 " Approved, and later edits on this site in this run need no question.")
          .value(D::Declined, "Declined")
          .build();
  return decl;
}

// Service, tool and verb identify the call and are required; the other four depend on what it
// touched. Reading one issue might give target "#123" and a title but no count, while a listing
// might give a count and no title. The quoted keys are independent of the member names: renaming a
// member leaves the JSON as it is, but changing a key changes what readers see.
NOMVEL_JSON_TYPE(WorkConnectionCallV1) {
  using C = WorkConnectionCallV1;
  static const auto& decl =
      json::record<C>(modules::kWorkRuntime, "WorkConnectionCallV1",
                      " What one connection call touched, in closed fields the frame writes its\n row from.")
          .field("service", &C::service, json::required, " \"github\", or an MCP server's id.")
          .field("tool", &C::tool, json::required, " The namespaced tool: `github_issue`, `notion__search`.")
          .field("verb", &C::verb, json::required, " What kind of call it was: `issue`, `issues`, `pr`, `comment`.")
          .field("target", &C::target, json::omit_when_none, " What it touched: \"#123\", \"octo/app\".")
          .field("title", &C::title, json::omit_when_none, " A title it read, such as the issue's.")
          .field("count", &C::count, json::omit_when_none, " Items it listed.")
          .field("url", &C::url, json::omit_when_none, " The page the call is about, when it has one.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::runtime
