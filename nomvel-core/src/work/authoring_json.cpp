/*
 * Declares the JSON form of user edits, authoring intents and the receipt of an authoring command.
 * The two unions carry a "kind" tag with snake_case names, and an Edit intent nests a user edit
 * beside the work and revision it applies to. The fields are declared as required, so none has a
 * default to fall back on.
 */
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

namespace authoring {

}  // namespace authoring

namespace user_edit {
// The tag sits in the same object as the fields, so SetObjective is written with kind
// "set_objective" next to its objective. A field named "kind" would collide with it. Renaming a
// variant string changes the accepted JSON, even if the C++ type keeps its name.
NOMVEL_JSON_TYPE(WorkUserEdit) {
  // A function-local static, so the declaration is built on the first call and the same one is
  // returned afterwards.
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
// Edit and Delete name the work and the revision the caller last saw, so a stale request can be
// told apart. Create has neither, as there is no work yet. work_command_text digests the JSON of
// this type, so a changed key or tag gives the same intent a different digest.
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

// `deleted` is required like the rest, so a receipt that lacks it is not taken as one for a work
// that still exists. encode_work_body writes this form under the common body limit.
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
