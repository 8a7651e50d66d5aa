#include "nomvel/core/work/intents.hpp"

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work::runtime::intent {

NOMVEL_JSON_TYPE(WorkRuntimeIntent) {
  using json::fields;
  static const auto& decl =
      json::tagged_union<WorkRuntimeIntent>(
          "nomvel_core::work::runtime", "WorkRuntimeIntent",
          " Internal Store grammar. User commands and host-only attempt facts have\n separate variants at the "
          "application edge; IPC never accepts settlements.",
          json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<ReadPublic>("ReadPublic", {},
                               fields<ReadPublic>()
                                   .field("scope", &ReadPublic::scope, json::required)
                                   .field("limits", &ReadPublic::limits, json::required))
          .variant<ReviewArtifact>("ReviewArtifact", {},
                                   fields<ReviewArtifact>()
                                       .field("execution", &ReviewArtifact::execution, json::required)
                                       .field("artifact", &ReviewArtifact::artifact, json::required)
                                       .field("decision", &ReviewArtifact::decision, json::required))
          .variant<EditArtifact>("EditArtifact", {},
                                 fields<EditArtifact>()
                                     .field("execution", &EditArtifact::execution, json::required)
                                     .field("artifact", &EditArtifact::artifact, json::required)
                                     .field("data", &EditArtifact::data, json::required)
                                     .field("evidence", &EditArtifact::evidence, json::required))
          .variant<Approve>("Approve", {}, fields<Approve>().field("spec", &Approve::spec, json::required))
          .variant<Cancel>("Cancel", {},
                           fields<Cancel>()
                               .field("execution", &Cancel::execution, json::required)
                               .field("intervention", &Cancel::intervention, json::omit_when_none,
                                      " Present when a person takes the page over rather than abandoning\n the work; "
                                      "persisted with the execution."))
          .variant<AcknowledgeInterruption>(
              "AcknowledgeInterruption", " Explicitly acknowledge that an old owner is gone. Cannot restart it.",
              fields<AcknowledgeInterruption>().field("execution", &AcknowledgeInterruption::execution, json::required))
          .variant<BeginAgent>("BeginAgent",
                               " Start the routine agent loop on the objective. Mints the single-step\n plan and the "
                               "execution in one transaction; the grant is the approval.",
                               fields<BeginAgent>()
                                   .field("grant", &BeginAgent::grant, json::required)
                                   .field("limits", &BeginAgent::limits, json::required))
          .variant<AnswerStep>("AnswerStep", " Answer a question the running agent asked; allowed while it runs.",
                               fields<AnswerStep>()
                                   .field("execution", &AnswerStep::execution, json::required)
                                   .field("step", &AnswerStep::step, json::required)
                                   .field("answer", &AnswerStep::answer, json::required)
                                   .field("choice", &AnswerStep::choice, json::omit_when_none,
                                          " The option picked, by its place; absent for a typed answer."))
          .variant<Steer>("Steer", " Hand the running agent a message; it reads it at its next turn.",
                          fields<Steer>()
                              .field("execution", &Steer::execution, json::required)
                              .field("text", &Steer::text, json::required))
          .variant<ApproveStep>("ApproveStep",
                                " Decide a proposed file change or held site step the running agent\n is waiting on. "
                                "`for_run` accepts a site's offered run-wide allowance.",
                                fields<ApproveStep>()
                                    .field("execution", &ApproveStep::execution, json::required)
                                    .field("step", &ApproveStep::step, json::required)
                                    .field("approve", &ApproveStep::approve, json::required)
                                    .field("for_run", &ApproveStep::for_run, json::omit_when_false))
          .build();
  return decl;
}

}  // namespace nomvel::core::work::runtime::intent

template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkRuntimeIntent::Union>;
