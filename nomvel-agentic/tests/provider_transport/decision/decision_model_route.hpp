#pragma once
// The decision model's route in the decision tests: the Responses model "gpt-6-luna", priced so that the figures are
// easy to follow (2 micro-USD an input token, 8 an output token).

#include <cstdint>

#include "nomvel/agentic/provider_transport/planning_call.hpp"

namespace decision_model_route {

inline nomvel::agentic::provider_transport::LimitedRoute priced_decision_route(std::uint32_t max_output) {
  namespace ap = nomvel::agentic::agent_protocol;
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                             ap::ServiceTier::Default, 0, "owner", ap::OfferWindow{1, 10, 200'000},
                                             ap::OfferPrices{1'000'000, 500'000, 2'000'000, 8'000'000});
  ap::ModelRoute route;
  route.offer = offer.value();
  route.output_token_limit = max_output;
  return nomvel::agentic::provider_transport::LimitedRoute{route, max_output, 100'000, 1'000'000};
}

}  // namespace decision_model_route
