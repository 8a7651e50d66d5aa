#include "nomvel/work_composition/open_objective/site_work/node_selection.hpp"

#include <algorithm>

#include "nomvel/work_composition/open_objective/read_interactions/read_interactions.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace obs = agentic::observation;

namespace {

bool answers_notice_click(const SemanticNode& node) {
  return node.rect && (node.states & obs::kStateDisabled) == 0 && (node.operations & obs::kOpClick) != 0 &&
         node.sensitivity == obs::Sensitivity::Public;
}

// The lowest kind first, the first node of it: a pass that keeps the best seen so far.
struct LowestFirst {
  std::optional<NodeAnswer> best;
  void offer(const SemanticNode& node, std::uint8_t kind) {
    if (!best || kind < best->kind) best = NodeAnswer{node.ref, kind};
  }
};

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

NodeAnswer pick_consent_answer(std::span<const SemanticNode> nodes, const SemanticFrame& frame,
                               NodeAnswer default_answer, const ConsentKindOf& kind_of) {
  LowestFirst pick;
  for (const SemanticNode& node : nodes) {
    if (!answers_notice_click(node)) continue;
    const std::uint8_t kind = kind_of(node, frame);
    if (kind == kConsentKindReject || kind == kConsentKindAcknowledge) pick.offer(node, kind);
    if (pick.best && pick.best->kind == kConsentKindReject) break;
  }
  return pick.best.value_or(default_answer);
}

NodeAnswer pick_read_notice_answer(const SemanticSnapshot& model, NodeAnswer default_answer) {
  if (model.frames.empty()) return default_answer;
  const SemanticFrame& frame = model.frames.front();
  LowestFirst pick;
  for (const SemanticNode& node : frame.nodes) {
    const ReadInteraction read = read_interaction_class(node, &model, ReadOperation::Click);
    if (read != ReadInteraction::Dismiss && read != ReadInteraction::ConsentAnswer) continue;
    if (!cookie_dialog_span(node, frame)) continue;
    const std::optional<ConsentChoice> answer = consent_answer_of_button(node);
    if (!answer) continue;
    pick.offer(node, *answer == ConsentChoice::Reject ? kNoticeRankReject : kNoticeRankAccept);
    if (pick.best->kind == kNoticeRankReject) break;
  }
  return pick.best.value_or(default_answer);
}

std::optional<std::size_t> pick_overlay_close(const SemanticFrame& frame, std::span<const std::size_t> candidates,
                                              const ConsentKindOf& kind_of) {
  for (const std::size_t index : candidates) {
    if (index >= frame.nodes.size()) continue;
    const SemanticNode& node = frame.nodes[index];
    if (node.rect && kind_of(node, frame) == kConsentKindNone) return index;
  }
  return std::nullopt;
}

bool is_text_entry(const SemanticNode& node) {
  return node.role == obs::SemanticRole::Textbox || node.editable.has_value();
}

std::optional<TextEntry> longest_text_entry(std::span<const SemanticNode> nodes,
                                            const std::function<bool(const SemanticNode&)>& is_search_field) {
  std::optional<TextEntry> best;
  bool best_editable = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    if (!is_text_entry(node) || is_search_field(node)) continue;
    std::optional<std::string> value = value_text(node);
    if (!value) continue;
    const bool editable = node.editable.has_value();
    if (best && std::pair(editable, value->size()) < std::pair(best_editable, best->value.size())) continue;
    best = TextEntry{i, std::move(*value)};
    best_editable = editable;
  }
  return best;
}

bool field_holds_text(std::span<const SemanticFrame> frames, std::string_view text) {
  if (text.empty()) return false;
  for (const SemanticFrame& frame : frames) {
    for (const SemanticNode& node : frame.nodes) {
      if (!is_text_entry(node) || node.sensitivity != obs::Sensitivity::Public) continue;
      const auto* value = std::get_if<std::string>(&node.value);
      if (!value || value->empty()) continue;
      if (texts_agree(cut_at_char_boundary(*value, kHeldTextBytes), text)) return true;
    }
  }
  return false;
}

std::optional<std::string_view> first_new_item(std::span<const std::string> current,
                                               std::span<const std::string> baseline,
                                               const std::function<bool(std::string_view)>& reports_completion) {
  for (const std::string& item : current) {
    if (std::ranges::find(baseline, item) != baseline.end()) continue;
    if (reports_completion(item)) return item;
  }
  return std::nullopt;
}

std::vector<std::string> page_email_addresses(std::span<const SemanticNode> nodes, std::optional<std::size_t> left_out,
                                              std::vector<std::string> addresses) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SemanticNode& node = nodes[i];
    if (node.sensitivity == obs::Sensitivity::Secret || left_out == i) continue;
    std::string shown = control_label(node);
    if (const std::optional<std::string> value = value_text(node)) {
      shown += ' ';
      shown += *value;
    }
    for (std::string& address : email_addresses_in(shown)) {
      if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

std::vector<std::string> recipient_names(
    std::span<const SemanticNode> container, const SemanticNode& further,
    const std::function<std::optional<std::string>(const SemanticNode&)>& name_of) {
  std::vector<std::string> names;
  const auto take = [&](const SemanticNode& node) {
    if (std::optional<std::string> name = name_of(node)) names.push_back(std::move(*name));
  };
  for (const SemanticNode& node : container) take(node);
  take(further);
  return names;
}

std::vector<std::string_view> texts_with_at_sign(std::span<const std::string> texts) {
  std::vector<std::string_view> out;
  for (const std::string& text : texts) {
    if (text.find('@') != std::string::npos) out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> detail_lines(std::optional<std::string_view> first, std::span<const ConsentDetail> details) {
  std::vector<std::string> lines;
  lines.reserve(details.size() + 1);
  if (first) lines.emplace_back(*first);
  for (const ConsentDetail& detail : details) lines.push_back(detail.label + ": " + detail.value);
  return lines;
}

std::vector<std::string> transcript_lines(std::span<const std::pair<std::string, std::string>> exchanges) {
  std::vector<std::string> lines;
  lines.reserve(exchanges.size());
  for (const auto& [message, reply] : exchanges) lines.push_back("Person: " + message + "\nNomvel: " + reply);
  return lines;
}

bool mentions_commitment(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  return (first && contains_commitment_phrase(*first)) || (second && contains_commitment_phrase(*second));
}

std::vector<seams::PageAssistRequestTexts> pending_request_notices(std::span<const seams::PageAssistRequestKey> keys,
                                                                   const seams::PageAssistRequests& table) {
  std::vector<seams::PageAssistRequestTexts> notices;
  for (const seams::PageAssistRequestKey& key : keys) {
    if (std::optional<seams::PageAssistRequestTexts> texts = table.find(key)) notices.push_back(std::move(*texts));
  }
  return notices;
}

}  // namespace nomvel::work_composition::open_objective
