/*
 * Computes two SHA-256 digests from an observed page: one ties an act to its target control and
 * that control's ancestors, the other ties a page identity to the page's title and first heading.
 * Field order and text form are part of each digest, so changing either stops new digests from
 * matching ones already kept.
 */
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/core/sha256.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

using agentic::observation::FormFacts;

// Looked up by the numeric value of the act's kind, so the order of the words must follow that
// enum.
constexpr std::string_view kActOperationWords[] = {"click", "fill", "select", "press", "scroll"};

std::string form_facts_text(const std::optional<FormFacts>& facts) {
  // Absent facts hash as a dash, which keeps them apart from facts that are all zero; a
  // same-origin action, no search form and method 0 give "100".
  if (!facts) return "-";
  return fmt::format("{}{}{}", facts->same_origin_action ? 1 : 0, facts->search_form ? 1 : 0,
                     static_cast<unsigned>(facts->method));
}

std::string_view role_word(const SemanticNode& node) { return agentic::agent_protocol::semantic_role_name(node.role); }

}  // namespace

Sha256Digest act_digest(const PageActionPayload& act, const SemanticNode& target, const SemanticFrame& frame) {
  core::Sha256 hash;
  hash.bytes(kActDigestTag);
  hash.framed_be(frame.identity.origin.href_without_fragment());
  hash.framed_be(kActOperationWords[static_cast<std::size_t>(agentic::observation::page_action_kind(act))]);
  const auto* press = std::get_if<agentic::observation::PressPayload>(&act);
  const unsigned key = press ? static_cast<unsigned>(press->key) : agentic::observation::kNoPressKey;
  hash.framed_be(fmt::format("{}", key));
  const auto* fill = std::get_if<agentic::observation::FillPayload>(&act);
  hash.framed_be(fill ? std::string_view(fill->text) : std::string_view());
  hash.framed_be(fmt::format("{}|{}|{}", role_word(target), static_cast<unsigned>(target.native_activation),
                             form_facts_text(target.form_facts)));
  hash.framed_be(control_label(target));
  // Parents sit below their children in the list, so the walk ends; a parent past the list ends it too.
  std::optional<std::uint16_t> parent = target.parent;
  while (parent && *parent < frame.nodes.size()) {
    const SemanticNode& ancestor = frame.nodes[*parent];
    hash.framed_be(fmt::format("{}|{}", role_word(ancestor), static_cast<unsigned>(ancestor.landmark)));
    hash.framed_be(ancestor.name.value_or(std::string()));
    // The index must fall at each step or the walk could go round forever; a node 5 that names 5
    // as its parent is hashed once and ends it.
    if (ancestor.parent && *ancestor.parent >= *parent) break;
    parent = ancestor.parent;
  }
  return hash.finish();
}

Sha256Digest heading_digest(const Sha256Digest& page_identity, const SemanticFrame& frame) {
  core::Sha256 hash;
  hash.bytes(std::string_view(reinterpret_cast<const char*>(page_identity.data()), page_identity.size()));
  const auto labelled = [&hash](const SemanticNode& node) {
    hash.bytes(control_label(node));
    // The zero byte marks where a label ends, so "ab" then "c" differs from "a" then "bc". The
    // explicit length matters: built from the bare literal, the view would be empty.
    hash.bytes(std::string_view("\0", 1));
  };
  for (const SemanticNode& node : frame.nodes) {
    if (node.name == "Page title") {
      labelled(node);
      break;
    }
  }
  for (const SemanticNode& node : frame.nodes) {
    if (node.role == agentic::observation::SemanticRole::Heading) {
      labelled(node);
      break;
    }
  }
  return hash.finish();
}

}  // namespace nomvel::work_composition::open_objective
