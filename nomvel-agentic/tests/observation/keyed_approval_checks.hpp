#pragma once
// The approvals' checks on a later frame as plain rules over hand-made approval facts (the program answers them
// from its prepared approvals with `PreparedApprovalChecks`): the target is the node with the approved runtime key
// (0 when the frame is of another document, 1 when no node has the key, 5 when it became secret, 2 when its role is
// not `target_role`), the fill values are the recorded value and the node's value now, the selected option is the
// node with `option_key`, and the content digest folds every node's name, text, states and text value. Shared by
// the unit tests, the benchmarks and the real-browser cases.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/observation/approval_facts.hpp"

namespace approval_testing {

using namespace nomvel::agentic::observation;

class KeyedApprovalChecks final : public ApprovalFrameChecks {
 public:
  std::expected<const SemanticNode*, std::uint8_t> find_bound_target_in_next_frame(
      const ApprovalFacts& approval, const SemanticFrame& frame, std::uint64_t) const override {
    if (frame.identity != approval.bound_identity) return std::unexpected(std::uint8_t{0});
    for (const auto& node : frame.nodes) {
      if (node.runtime_key != approval.action.target.runtime_key) continue;
      if (node.sensitivity == Sensitivity::Secret) return std::unexpected(std::uint8_t{5});
      if (target_role && node.role != *target_role) return std::unexpected(std::uint8_t{2});
      return &node;
    }
    return std::unexpected(std::uint8_t{1});
  }
  bool approval_target_complete(const ApprovalFacts&, const SemanticFrame& frame) const override {
    return frame.completeness == Completeness::Complete;
  }
  std::expected<FillValues, std::uint8_t> next_frame_fill_values(const ApprovalFacts& approval,
                                                                 const SemanticFrame& frame) const override {
    const auto node = find_bound_target_in_next_frame(approval, frame, 0);
    if (!node) return std::unexpected(node.error());
    const auto* now = std::get_if<std::string>(&(*node)->value);
    const auto* then = std::get_if<std::string>(&approval.recorded_value);
    return FillValues{then ? *then : "", now ? *now : ""};
  }
  std::expected<const SemanticNode*, std::uint8_t> next_frame_select_option(const ApprovalFacts&,
                                                                            const SemanticFrame& frame) const override {
    for (const auto& node : frame.nodes) {
      if (node.runtime_key == option_key) return &node;
    }
    return std::unexpected(std::uint8_t{1});
  }
  ActionDigest frame_content_digest(const SemanticFrame& frame) const override {
    ActionDigest digest{};
    std::size_t at = 0;
    const auto fold = [&](std::string_view text) {
      for (const char c : text) digest[at++ % digest.size()] ^= static_cast<std::uint8_t>(c);
    };
    for (const auto& node : frame.nodes) {
      fold(node.name.value_or(""));
      fold(node.text.value_or(""));
      digest[at++ % digest.size()] ^= node.states;
      if (const auto* text = std::get_if<std::string>(&node.value)) fold(*text);
    }
    return digest;
  }
  bool texts_equal_for_fill(std::string_view a, std::string_view b) const override { return a == b; }

  std::optional<SemanticRole> target_role{};
  std::uint64_t option_key = 0;
};

}  // namespace approval_testing
