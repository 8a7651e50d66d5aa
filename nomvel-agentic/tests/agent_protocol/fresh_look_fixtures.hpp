#pragma once
// A page, a route and decided turns for the step feedback, checkpoint and tool result tests: a one-frame page whose
// scope and generation a case chooses, a turn decided on it under a Responses route that offers every tool, and
// inspection progress that belongs to that page with as many looks as a case needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "observation/observation_builder.hpp"

namespace fresh_look_fixtures {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;

inline const std::vector<NodeRow> kLookRows{
    {.role = SemanticRole::Document, .name = "Shop"},
    {.role = SemanticRole::Textbox, .parent = 0, .name = "From", .operations = kOpFill},
    {.role = SemanticRole::Textbox, .parent = 0, .name = "To", .operations = kOpFill},
    {.role = SemanticRole::Button, .parent = 0, .name = "Search", .operations = kOpClick}};

// The page at `generation`, read with `scope` (the header says so; the frame is the same).
inline SemanticObservation look_page(ScopeKind scope = ScopeKind::Initial, std::uint64_t generation = 8,
                                     const std::vector<NodeRow>& rows = kLookRows) {
  SemanticObservation page = single_frame_observation(rows, initial_request(7, generation));
  page.header.scope = scope;
  return page;
}

inline ModelRoute full_route() {
  ModelRoute route = turn_request_fixtures::responses_route();
  route.fill_form_offered = true;
  route.snapshot_offered = true;
  route.wait_offered = true;
  route.hand_over_offered = true;
  route.screenshot_offered = true;
  return route;
}

inline DecidedTurn turn_on(const SemanticObservation& shown, BrowserTool tool, const ModelRoute& route) {
  DecidedTurn turn;
  turn.tool = static_cast<std::uint8_t>(tool);
  turn.route = route;
  turn.shown = observation_ack_digest(shown);
  turn.look = true;
  turn.page = TurnPageRecord{.document = shown.header.context, .generation = 8, .tab_counter = 2, .step_counter = 5};
  return turn;
}

// Progress of `page` holding `looks` captures, the newest of the page's own generation.
inline InspectionProgress progress_of(const SemanticObservation& page, std::size_t looks) {
  InspectionProgress progress{.document = page.header.context, .node_total = page.node_count};
  const std::uint64_t generation = page.snapshot.frames.front().generation;
  for (std::size_t i = 0; i < looks; ++i) {
    progress.captures.push_back(InspectionCapture{.scope = i == 0 ? CaptureScope::Initial : CaptureScope::Subtree,
                                                  .generation = generation - (looks - 1 - i),
                                                  .anchor = i == 0 ? std::nullopt : std::optional<std::uint64_t>(103),
                                                  .nodes = 4});
  }
  return progress;
}

// The fresh look as the model reads it, bound to the offer's owner text.
inline BoundObservation bound_page() {
  BoundObservation bound;
  bound.rendered.text = "CSEM3 fresh page";
  bound.binding = TextBinding{.owner_text = "owner", .count = 40};
  return bound;
}

}  // namespace fresh_look_fixtures
