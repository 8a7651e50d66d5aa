#pragma once
// A decided turn over a real observation, as the readers of reads and records check it: the binding of the page the
// observation was made of, and a decided projection carrying that binding and the observation's acknowledgement.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "observation/observation_builder.hpp"

namespace decided_turn_testing {

namespace transport = nomvel::agentic::provider_transport;
namespace obs = nomvel::agentic::observation;

inline transport::DecisionPageBinding turn_binding() {
  return transport::DecisionPageBinding{.page = snapshot_testing::page_identity().key, .binding_value = 4};
}

// The answers themselves are the reader's map; the projection only ties them to the page.
inline transport::DecidedProjection decided_on(const obs::SemanticObservation& observation) {
  nomvel::decision::DecisionQuestions questions;
  questions.emplace("done",
                    nomvel::decision::NoulQuestion{.instructions = "Is the page done?", .criteria = std::nullopt});
  auto request = nomvel::decision::prepare_decision_request(nlohmann::json{{"observation", "page"}}, questions);
  EXPECT_TRUE(request.has_value());
  return transport::DecidedProjection{.projection = {.binding = turn_binding(),
                                                     .ack_digest = obs::observation_ack_digest(observation).digest,
                                                     .request = std::move(*request)}};
}

}  // namespace decided_turn_testing
