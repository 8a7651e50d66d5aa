#pragma once
// Page tests that the action classification and the steward share: a node's span, search fields, message
// composers, content pages, the money amount a label names and the short texts that report a finished act.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;

// The node at `index` and the nodes after it that are deeper than it; empty for an index past the end.
std::span<const SemanticNode> node_span(const SemanticFrame& frame, std::size_t index);

// A searchbox; a control of a search form; a textbox or combobox whose label holds a search word; or a node with an
// ancestor in the search landmark, or in a form landmark whose span holds a searchbox.
bool is_search_field(const SemanticNode& node, const SemanticFrame& frame);

// The control label holds "message", "reply", "comment", "write a", "chat", "napisz" or "wiadomość".
bool is_composer_label(const SemanticNode& node);

// A searchbox or a search landmark among the nodes, or more than 29 links.
bool is_content_page(std::span<const SemanticNode> nodes);
inline constexpr std::size_t kContentPageLinks = 29;

// As is_content_page, over any range of nodes (such as the nodes of a frame that no closable dialog covers).
template <typename Nodes>
bool is_content_page_among(const Nodes& nodes) {
  std::size_t links = 0;
  for (const SemanticNode& node : nodes) {
    if (node.role == agentic::observation::SemanticRole::Searchbox ||
        node.landmark == agentic::observation::LandmarkKind::Search) {
      return true;
    }
    if (node.role == agentic::observation::SemanticRole::Link && ++links > kContentPageLinks) return true;
  }
  return false;
}

// A money amount read from a control label that names a currency.
struct LabelAmount {
  double value = 0;
  std::string text;  // as the label writes it, with the currency word that follows it
  bool total = false;
  friend bool operator==(const LabelAmount&, const LabelAmount&) = default;
};

// The amount at the label's first ASCII digit: a run of digits, spaces, commas, full stops and no-break spaces whose
// digits and full stops read as a decimal number (commas and spaces dropped). None without a currency marker in the
// lower-cased label, without a digit, or when the run is no number.
std::optional<LabelAmount> amount_in_label(const SemanticNode& node);

// A short text that says an act was done: 1 to 8 words, a completion word and no draft word, and a one-word
// completion word first or last, a multi-word completion phrase, or a passive marker ("has been", "was").
bool reports_completion(std::string_view text);
inline constexpr std::size_t kCompletionTextWords = 8;

}  // namespace nomvel::work_composition::open_objective
