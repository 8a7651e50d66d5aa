#pragma once
// The controller's and the policy's answers about the page, scripted per test: by default a ref resolves to its
// node, frames and settled states compare field by field, and every navigation is admitted; a test turns one
// answer into a refusal to reach the check behind it.

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>

#include "nomvel/agentic/agent_protocol/page_state_checks.hpp"

namespace page_checks_testing {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;

class ScriptedPageChecks final : public PageStateChecks {
 public:
  std::set<std::uint16_t> unresolved_refs{};
  bool settled_matches = true;
  std::set<std::string, std::less<>> policy_refuses_from{};  // navigations leaving these addresses are refused
  bool text_check = false;

  std::expected<const obs::SemanticNode*, std::uint8_t> resolve_snapshot_ref(
      const obs::SemanticObservation&, std::uint16_t ref, const obs::SnapshotNode& found) const override {
    if (unresolved_refs.contains(ref)) return std::unexpected(std::uint8_t{1});
    return &found.node();
  }
  std::uint8_t same_frame_identity(const FrameIdentity& a, const FrameIdentity& b) const override {
    return a == b ? 0 : 1;
  }
  bool settled_state_matches(const SettledPageState&, const obs::SemanticObservation&) const override {
    return settled_matches;
  }
  bool navigation_policy_allows(const NavigationEnd& from, const NavigationEnd&) const override {
    return !policy_refuses_from.contains(from.url);
  }
  bool step_text_check_passes(const obs::SemanticObservation&) const override { return text_check; }
};

}  // namespace page_checks_testing
