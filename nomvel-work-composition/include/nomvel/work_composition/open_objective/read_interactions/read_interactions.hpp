#pragma once
// Which controls site work may operate while it only reads a page: scroll a container, choose a tab, open a
// disclosure, dismiss a dialog or answer a cookie dialog. Every other control is refused. The decisions read the
// top frame of the page's semantic model; parent positions are followed in that frame's node list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;
using agentic::observation::SemanticSnapshot;

// Callers accept a class up to a bound, so the order is part of the contract.
enum class ReadInteraction : std::uint8_t {
  Scroll = 0,
  Tab = 1,
  Disclosure = 2,
  Dismiss = 3,
  ConsentAnswer = 4,
  Refused = 5,
};

enum class ReadOperation : std::uint8_t { Click, Scroll };

// The class of `node`, a node of the top frame of `model` (none when the page has no semantic model yet):
// refused unless the node is public, fully delivered, boxed and enabled, and lies inside every dialog shown on the
// page. A scroll then needs only a scroll container; a click needs a plain or disclosure activation, a model
// complete but for shortened fields (a disclosure passes any model), and the control classification below, which a
// consent answer inside a cookie dialog overrides.
ReadInteraction read_interaction_class(const SemanticNode& node, const SemanticSnapshot* model,
                                       ReadOperation operation);

// The control classification: `Tab`, `Disclosure`, `Dismiss` or `Refused`. A control is refused when it has no
// name or its name names a purchase, a message, an account change or a sign-in; a tab is chosen; a button that
// closes its dialog (or only enters past it while the dialog commits to nothing) dismisses it on a complete page.
ReadInteraction classify_read_click(const SemanticNode& node, const SemanticSnapshot& model);

// How a consent button answers the prompt it belongs to.
enum class ConsentChoice : std::uint8_t { Accept, Reject };

// The answer of a named button by its words: none for a button that opens the consent settings, else a reject
// phrase before an accept phrase.
std::optional<ConsentChoice> consent_answer_of_button(const SemanticNode& node);

// The positions [begin, end) of the nearest dialog above the node and its descendants, when every node there is
// public and one of them mentions cookies; an outer dialog is never looked at.
std::optional<std::pair<std::size_t, std::size_t>> cookie_dialog_span(const SemanticNode& node,
                                                                      const SemanticFrame& frame);

// The lower-cased text holds one of the commitment phrases as consecutive white-space-separated words
// (punctuation stays with its word, so "confirm." is no match).
bool contains_commitment_phrase(std::string_view text);

// A node of the range that is not public, or whose name or text holds a commitment phrase; the walk stops there.
bool dialog_holds_commitment(std::span<const SemanticNode> nodes);

}  // namespace nomvel::work_composition::open_objective
