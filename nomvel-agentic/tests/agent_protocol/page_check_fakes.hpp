#pragma once
// Stand-ins for the page model's checks that the decoding of a tool call asks for: the text checks keep to the
// bounds and the visible-text rule, and the node check refuses a few combinations a test can name.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/credential_text.hpp"

namespace page_check_fakes {

using namespace nomvel::agentic;

inline bool visible_text_within(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  if (text.size() < min_bytes || text.size() > max_bytes) return false;
  return observation::check_visible_text(std::string(text), max_bytes).has_value() &&
         !nomvel::core::contains_private_key_block(text);
}

// Refuses a dialog verification of a consequential effect, a quiet wait longer than the settle time, and a key
// press verified by the value it typed.
inline bool fake_action_admitted(const wires::ActionWire& action) {
  const auto& common = std::visit([](const auto& a) -> const wires::ActionCommonWire& { return a.common; }, action);
  const bool dialog = std::holds_alternative<wires::PageDialogOpenedCondition>(common.verification) ||
                      std::holds_alternative<wires::PageDialogClosedCondition>(common.verification);
  if (dialog && wires::is_consequential(common.effect)) return false;
  if (const auto* quiet = std::get_if<wires::MutationQuietCondition>(&common.wait);
      quiet && quiet->millis > common.settle_millis) {
    return false;
  }
  return !(std::holds_alternative<wires::PressWire>(action) &&
           std::holds_alternative<wires::TargetValueMatchesInputCondition>(common.verification));
}

inline agent_protocol::CallChecks fake_call_checks() {
  return agent_protocol::CallChecks{
      .model_safe_text = [](std::string_view text) { return visible_text_within(text, 0, 4096); },
      .action_admitted = fake_action_admitted,
      .semantic_query = [](std::string_view text) { return visible_text_within(text, 1, 1024); },
      .text_search_query = [](std::string_view text) { return visible_text_within(text, 1, 256); },
  };
}

}  // namespace page_check_fakes
