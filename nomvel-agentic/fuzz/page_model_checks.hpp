#pragma once
// The page model's checks a fuzzed tool call is decoded under: fill text must be model-safe, a locate query and a
// text_search query visible bounded text; every action is admitted, so that the decoding itself is what is explored.

#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::fuzzing {

inline const agent_protocol::CallChecks& page_model_checks() {
  static const agent_protocol::CallChecks kChecks{
      .model_safe_text =
          [](std::string_view text) { return observation::is_model_safe_text(std::string(text)).has_value(); },
      .action_admitted = [](const wires::ActionWire&) { return true; },
      .semantic_query =
          [](std::string_view text) {
            return !text.empty() && text.size() <= 1'024 &&
                   observation::check_visible_text(std::string(text), 1'024).has_value();
          },
      .text_search_query = observation::check_text_search_query,
  };
  return kChecks;
}

}  // namespace nomvel::agentic::fuzzing
