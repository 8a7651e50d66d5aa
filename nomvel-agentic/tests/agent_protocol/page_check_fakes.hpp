#pragma once
// Stand-ins for the page model's checks that the decoding of a tool call and the progress digests ask for (the
// text_search query is checked by the page model's own check): the other text checks keep to the bounds and the
// visible-text rule, the node check refuses a few combinations a test can name,
// and the frame digests write a frame's numbers and a digest of its nodes' roles and names.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/agent_protocol/progress_identity.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/credential_text.hpp"
#include "observation/digest_writer.hpp"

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
      .text_search_query = observation::check_text_search_query,
  };
}

// The frame's identity numbers and generation, each as 64 bits.
inline void fake_frame_identity(const observation::SemanticFrame& frame, observation::DigestWriter& writer) {
  writer.u64(frame.identity.frame_number);
  writer.u64(frame.identity.second_frame_number);
  writer.u64(frame.generation);
}

// SHA-256 of each node's role byte and name.
inline agent_protocol::Digest fake_frame_content(const observation::SemanticFrame& frame) {
  std::string bytes;
  for (const observation::SemanticNode& node : frame.nodes) {
    bytes += static_cast<char>(node.role);
    bytes += node.name.value_or("");
    bytes += '\0';
  }
  return agent_protocol_testing::sha256(bytes);
}

inline agent_protocol::PageProgressFields fake_page_fields() {
  return agent_protocol::PageProgressFields{.frame_identity = fake_frame_identity, .frame_content = fake_frame_content};
}

}  // namespace page_check_fakes
