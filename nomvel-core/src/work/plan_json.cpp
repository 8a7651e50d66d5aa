// The plan records' JSON: the expected outputs of plan nodes with their review level, and the proposals a planner
// makes.

#include "nomvel/core/work/plan_json.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkOutputReview) {
  static const auto& decl =
      json::enumeration<WorkOutputReview>("nomvel_core::work", "WorkOutputReview",
                                          " Requested output review level, never evidence that a requirement was met.")
          .rename_all(json::Rename::SnakeCase)
          .value(WorkOutputReview::Mechanical, "Mechanical")
          .value(WorkOutputReview::SourceMappedNeedsReview, "SourceMappedNeedsReview")
          .value(WorkOutputReview::UserAcceptance, "UserAcceptance")
          .build();
  return decl;
}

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

}  // namespace nomvel::core::work
