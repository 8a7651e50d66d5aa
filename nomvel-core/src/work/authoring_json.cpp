#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkExpectedOutput) {
  using O = WorkExpectedOutput;
  static const auto& decl = json::record<O>("nomvel_core::work", "WorkExpectedOutput")
                                .field("name", &O::name, json::required)
                                .field("description", &O::description, json::required)
                                .field("review", &O::review, json::required)
                                .build();
  return decl;
}

namespace proposal {

namespace {
}  // namespace

// Keys are read as any u8 so that a key above 63 reaches the proposal check, which names the fault.
NOMVEL_JSON_TYPE(WorkNodeProposal) {
  using N = WorkNodeProposal;
  static const auto& decl = json::record<N>(modules::kWorkProposal, "WorkNodeProposal")
                                .field("key", &N::key, json::required)
                                .field("objective", &N::objective, json::required)
                                .field("dependencies", &N::dependencies, json::required)
                                .field("outputs", &N::outputs, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlanProposal) {
  static const auto& decl = json::record<WorkPlanProposal>(modules::kWorkProposal, "WorkPlanProposal")
                                .field("nodes", &WorkPlanProposal::nodes, json::required)
                                .build();
  return decl;
}

}  // namespace proposal

namespace parts {

namespace {
}  // namespace

NOMVEL_JSON_TYPE(WorkPartServiceV1) {
  using S = WorkPartServiceV1;
  static const auto& decl =
      json::record<S>(modules::kWorkParts, "WorkPartServiceV1", " What the part's mark shows: a site's host or a connection's name.")
          .field("host", &S::host, json::omit_when_none)
          .field("connection", &S::connection, json::omit_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPartReasonV1) {
  using R = WorkPartReasonV1;
  static const auto& decl =
      json::enumeration<R>(modules::kWorkParts, "WorkPartReasonV1", " Why a part could not do its job, in closed words the canvas phrases.")
          .rename_all(json::Rename::SnakeCase)
          .value(R::CouldntRead, "CouldntRead", " The page loaded but what it shows could not be read.")
          .value(R::SignedOut, "SignedOut", " The site showed its signed-out view.")
          .value(R::BlockedByCheck, "BlockedByCheck", " The site asked for a human check.")
          .value(R::NotFound, "NotFound", " The site answered, but what was asked for is not there.")
          .value(R::SiteError, "SiteError", " The site or service failed on its side.")
          .value(R::NoAnswer, "NoAnswer", " The site or service did not answer in time.")
          .build();
  return decl;
}

}  // namespace parts

namespace authoring {

namespace {
}  // namespace

}  // namespace authoring

namespace user_edit {
NOMVEL_JSON_TYPE(WorkUserEdit) {
  static const auto& decl =
      json::tagged_union<WorkUserEdit>(modules::kWorkAuthoring, "WorkUserEdit", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<SetObjective>("SetObjective", {},
                                 json::fields<SetObjective>().field("objective", &SetObjective::objective,
                                                                    json::required))
          .variant<OpenQuestion>("OpenQuestion", {},
                                 json::fields<OpenQuestion>()
                                     .field("prompt", &OpenQuestion::prompt, json::required)
                                     .field("options", &OpenQuestion::options, json::required))
          .variant<AnswerQuestion>("AnswerQuestion", {},
                                   json::fields<AnswerQuestion>()
                                       .field("id", &AnswerQuestion::id, json::required)
                                       .field("answer", &AnswerQuestion::answer, json::required))
          .variant<DismissQuestion>("DismissQuestion", {},
                                    json::fields<DismissQuestion>().field("id", &DismissQuestion::id, json::required))
          .variant<ReplaceDraft>("ReplaceDraft", {},
                                 json::fields<ReplaceDraft>().field("proposal", &ReplaceDraft::proposal,
                                                                    json::required))
          .unit<Archive>("Archive")
          .unit<Restore>("Restore")
          .unit<CompactHistory>("CompactHistory")
          .build();
  return decl;
}

}  // namespace user_edit

namespace authoring_intent {
NOMVEL_JSON_TYPE(WorkAuthoringIntent) {
  static const auto& decl =
      json::tagged_union<WorkAuthoringIntent>(modules::kWorkAuthoring, "WorkAuthoringIntent", {},
                                              json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Create>("Create", {}, json::fields<Create>().field("objective", &Create::objective, json::required))
          .variant<Edit>("Edit", {},
                         json::fields<Edit>()
                             .field("work", &Edit::work, json::required)
                             .field("expected_revision", &Edit::expected_revision, json::required)
                             .field("edit", &Edit::edit, json::required))
          .variant<Delete>("Delete", {},
                           json::fields<Delete>()
                               .field("work", &Delete::work, json::required)
                               .field("expected_revision", &Delete::expected_revision, json::required))
          .build();
  return decl;
}
}  // namespace authoring_intent

namespace authoring {

NOMVEL_JSON_TYPE(WorkAuthoringReceipt) {
  using R = WorkAuthoringReceipt;
  static const auto& decl = json::record<R>(modules::kWorkAuthoring, "WorkAuthoringReceipt")
                                .field("command", &R::command, json::required)
                                .field("work", &R::work, json::required)
                                .field("applied_revision", &R::applied_revision, json::required)
                                .field("deleted", &R::deleted, json::required)
                                .build();
  return decl;
}

}  // namespace authoring

}  // namespace nomvel::core::work
