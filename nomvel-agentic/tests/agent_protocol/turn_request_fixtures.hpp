/*
 * Builds the values the turn tests start from and reads finished bodies back. turn_offer makes the
 * offer that both routes carry; responses_route passes it through open_model_route, while
 * messages_route fills in the fields itself. A step from responses_step or messages_step becomes
 * the last step of conversation_with. The remaining helpers parse a body and pick out the tool
 * names or the text of the newest input item.
 */
#pragma once
// Routes and conversations for the turn request tests: a Responses route and a Messages route on real offers, and
// a conversation whose last step came from a Responses stream.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"

namespace turn_request_fixtures {

using namespace nomvel::agentic::agent_protocol;

// The four default prices all differ, so a price used in the wrong place changes the cost. The
// owner text "owner" has to match the observation's owner when a turn is prepared.
inline std::shared_ptr<const ModelOffer> turn_offer(WireFamily family, ServiceTier tier,
                                                    OfferPrices prices = {.input = 2, .cached_input = 1,
                                                                          .cache_write = 3, .output = 5}) {
  auto built = pricing_schedule_identity(family, "gpt-6-luna", {"gpt-6-luna"}, tier, 0, "owner",
                                         {.revision = 1, .minimum_input_tokens = 10, .maximum_input_tokens = 272'000},
                                         prices);
  EXPECT_TRUE(built);
  return *built;
}

// The default of 1,000 is the output size the budget tests count on for one call.
inline ModelRoute responses_route(std::uint32_t output_limit = 1000) {
  auto route = open_model_route(turn_offer(WireFamily::Responses, ServiceTier::Default), output_limit,
                                kTurnStreamLimits);
  EXPECT_TRUE(route);
  return *route;
}

// Opened by hand: the Messages form is never opened for Responses-form turns.
inline ModelRoute messages_route() {
  ModelRoute route;
  route.route_mode = 1;
  route.offer = turn_offer(WireFamily::Messages, ServiceTier::Standard);
  route.output_token_limit = 1000;
  route.reply_limits = kTurnStreamLimits;
  return route;
}

// The stored output items mark the step as one a Responses stream produced. They allow the step to
// be written back into a Responses body and rule it out for the Messages form.
inline PlanningStep responses_step(std::string call_id, std::string output) {
  PlanningStep step;
  step.call.call_id = std::move(call_id);
  step.call.tool = BrowserTool::Snapshot;
  step.call.arguments = R"({"scope":{"kind":"initial"}})";
  step.call.output_items = std::vector<ProviderOutputEntry>{StoredReasoning{.id = "rs_1", .encrypted_content = "enc"},
                                                            StoredFunctionCall{.id = "fc_1"}};
  step.output = std::move(output);
  return step;
}

// The same step with its output items removed, so that nothing else can explain a different
// result. It fits a Messages body, and a Responses body cannot be built from it.
inline PlanningStep messages_step(std::string call_id, std::string output) {
  PlanningStep step = responses_step(std::move(call_id), std::move(output));
  step.call.output_items.reset();
  return step;
}

inline PlanningConversation conversation_with(PlanningStep last) {
  PlanningConversation conversation;
  conversation.objective = std::make_shared<const std::string>("Find the opening hours.");
  conversation.observation = "CSEM3 page text";
  conversation.last_step = std::move(last);
  conversation.size = 200;
  return conversation;
}

// Throws on text that is not JSON, which fails the calling test.
inline nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body); }

// Keeps the order of the body, so a comparison also checks that filtering did not reorder the
// tools.
inline std::vector<std::string> tool_names(const nlohmann::json& body) {
  std::vector<std::string> names;
  for (const nlohmann::json& tool : body.at("tools")) names.push_back(tool.at("name"));
  return names;
}

// The text of the last "input" item's first part.
inline std::string last_input_text(const nlohmann::json& body) {
  return body.at("input").back().at("content").at(0).at("text");
}

}  // namespace turn_request_fixtures
