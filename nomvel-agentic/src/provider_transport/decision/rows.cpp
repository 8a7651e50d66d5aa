#include "nomvel/agentic/provider_transport/decision/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/records.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

constexpr std::array<std::string_view, 5> kNamesNotFromFacts = {"image", "photo", "name", "link", "url"};

std::string ref_text(std::uint16_t ref) { return fmt::format("@a{}", ref); }

// Lower case, and each run of separators one "_".
std::string fact_key(std::string_view text) {
  std::string out;
  for (const char c : core::utf8::trim_white_space(text)) {
    if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '\t') {
      if (!out.empty() && out.back() != '_') out.push_back('_');
      continue;
    }
    out.push_back(core::utf8::ascii_lower(c));
  }
  while (out.ends_with('_')) out.pop_back();
  return out;
}

// Splits `text` at each `separator`, in order.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

struct FactPart {
  std::string_view key;
  std::string_view value;
  bool keyed = false;
};
FactPart fact_part(std::string_view part) {
  const std::size_t at = part.find(kPageFactKeySeparator);
  if (at == std::string_view::npos) return {{}, core::utf8::trim_white_space(part), false};
  return {part.substr(0, at), core::utf8::trim_white_space(part.substr(at + kPageFactKeySeparator.size())), true};
}

bool fact_belongs(std::span<const std::string_view> parts, const std::optional<std::string>& link_key,
                  std::string_view title) {
  std::optional<std::string> fact_link;
  for (const std::string_view part : parts) {
    const FactPart p = fact_part(part);
    if (p.keyed && fact_key(p.key) == "url") {
      fact_link = record_link_path_key(p.value);
      break;
    }
  }
  if (fact_link && link_key) return *fact_link == *link_key;
  const FactPart first = fact_part(parts.front());
  return first.keyed && !title.empty() && first.value == core::utf8::trim_white_space(title);
}

// The node the steps lead to below `root`, each step the position-th child of its role.
std::optional<observation::SnapshotNode> follow_node_path(const observation::SnapshotNode& root,
                                                          std::span<const NodePathStep> steps) {
  const std::span<const observation::SemanticNode> nodes = root.frame->nodes;
  std::size_t at = root.node_position;
  for (const NodePathStep& step : steps) {
    std::optional<std::size_t> found;
    std::uint16_t seen = 0;
    for (std::size_t i = at + 1; i < nodes.size() && !found; ++i) {
      if (nodes[i].parent != at || nodes[i].role != step.role) continue;
      if (seen++ == step.position) found = i;
    }
    if (!found) return std::nullopt;
    at = *found;
  }
  return observation::SnapshotNode{root.frame, at};
}

}  // namespace

std::vector<std::uint16_t> structural_cell_fill(const observation::SemanticSnapshot& snapshot,
                                                std::span<const StructuralCell> cells) {
  std::vector<std::uint16_t> filled(cells.size(), 0);
  std::vector<std::pair<std::vector<NodePathStep>, std::size_t>> paths;
  for (const StructuralCell& cell : cells) {
    if (cell.node == 0) continue;
    auto path = node_path_to_ancestor(snapshot, cell.node, cell.root);
    if (!path) continue;
    const auto same = std::ranges::find(paths, *path, &std::pair<std::vector<NodePathStep>, std::size_t>::first);
    if (same == paths.end()) {
      paths.emplace_back(std::move(*path), 1);
    } else {
      ++same->second;
    }
  }
  if (paths.empty()) return filled;
  // max_element keeps the first of equal counts.
  const auto& shared =
      std::ranges::max_element(paths, {}, &std::pair<std::vector<NodePathStep>, std::size_t>::second)->first;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].undecided) continue;
    const auto root = observation::snapshot_node_by_ref(snapshot, cells[i].root);
    if (!root) continue;
    const auto reached = follow_node_path(*root, shared);
    if (reached && reached->node().ref != 0 && node_primary_text(reached->node())) filled[i] = reached->node().ref;
  }
  return filled;
}

ControllerAnswer take_controller_answer(ControllerAnswers& answers, std::string_view key) {
  const auto found = answers.find(key);
  if (found == answers.end()) return UnansweredAnswer{};
  ControllerAnswer taken = std::move(found->second);
  answers.erase(found);
  return taken;
}

std::expected<std::vector<std::vector<std::uint16_t>>, std::uint8_t> record_group_members(
    ControllerAnswers& answers, std::span<const std::vector<std::uint16_t>> groups) {
  std::vector<std::vector<std::uint16_t>> kept(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const ControllerAnswer group = take_controller_answer(answers, fmt::format("group_{}", i));
    const ControllerAnswer rows = take_controller_answer(answers, fmt::format("rows_{}", i));
    std::optional<bool> records;
    if (const auto* noul = std::get_if<decision::NoulAnswer>(&group)) {
      records = noul->noul >= 0.5;
    } else if (!std::holds_alternative<DeclinedAnswer>(group) && !std::holds_alternative<UnansweredAnswer>(group)) {
      return std::unexpected(kDecisionAnswerForm);
    }
    const auto* choice = std::get_if<decision::ChoiceAnswer>(&rows);
    if (choice == nullptr && !std::holds_alternative<UnansweredAnswer>(rows))
      return std::unexpected(kDecisionAnswerForm);
    const std::vector<std::uint16_t>& members = groups[i];
    if (records) {
      if (*records) kept[i] = members;
      continue;
    }
    if (choice == nullptr) continue;
    std::vector<std::string> texts;
    texts.reserve(members.size());
    for (const std::uint16_t ref : members) texts.push_back(ref_text(ref));
    std::vector<std::string_view> options(texts.begin(), texts.end());
    const double best = best_option_probability(0.0, options, *choice);
    const auto none = choice->probabilities.find("none");
    if (best <= (none == choice->probabilities.end() ? 0.0 : none->second)) continue;
    const double floor = std::max(kMinRecordMemberProbability, best * kRecordMemberShareOfBest);
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto p = choice->probabilities.find(texts[m]);
      if (p != choice->probabilities.end() && p->second >= floor) kept[i].push_back(members[m]);
    }
  }
  return kept;
}

std::expected<CellPick, std::uint8_t> record_cell_pick(ControllerAnswers& answers, std::size_t record,
                                                       std::size_t column, std::span<const std::uint16_t> members) {
  const ControllerAnswer answer = take_controller_answer(answers, fmt::format("cell_{}_{}", record, column));
  if (const auto* choice = std::get_if<decision::ChoiceAnswer>(&answer)) {
    const auto ref = observation::parse_canonical_ref(choice->choice);
    if (!ref || std::ranges::find(members, *ref) == members.end()) return std::unexpected(kDecisionCellNotMember);
    return CellPick{CellPick::State::Known, *ref};
  }
  if (std::holds_alternative<DeclinedAnswer>(answer)) return CellPick{CellPick::State::None, 0};
  if (std::holds_alternative<UnansweredAnswer>(answer)) return CellPick{};
  return std::unexpected(kDecisionCellForm);
}

std::optional<std::string> page_fact_column_key(std::string_view column) {
  std::string key = fact_key(column);
  if (std::ranges::find(kNamesNotFromFacts, key) != kNamesNotFromFacts.end()) return std::nullopt;
  if (key.ends_with('s') && key.size() - 1 >= 3) key.pop_back();
  if (key.empty() || std::ranges::find(kNamesNotFromFacts, key) != kNamesNotFromFacts.end()) return std::nullopt;
  return key;
}

std::optional<std::string> page_fact_value(std::string_view facts, const observation::SchemaField& column,
                                           const std::optional<std::string>& link_key, std::string_view title) {
  if (column.verbatim) return std::nullopt;
  const auto wanted = page_fact_column_key(column.name);
  if (!wanted) return std::nullopt;
  std::optional<std::uint32_t> max_bytes;
  if (const auto* text = std::get_if<observation::TextKind>(&column.kind)) max_bytes = text->max_bytes;
  if (const auto* url = std::get_if<observation::UrlKind>(&column.kind)) max_bytes = url->max_bytes;
  for (const std::string_view fact : split_at(facts, kPageFactSeparator)) {
    const auto parts = split_at(fact, kPageFactPartSeparator);
    if (!fact_belongs(parts, link_key, title)) continue;
    for (const std::string_view part : parts) {
      const FactPart p = fact_part(part);
      if (!p.keyed) continue;
      const std::string key = fact_key(p.key);
      if (key == "url" || key == "image") continue;
      const bool fits = key == *wanted || key.starts_with(*wanted) || (key.size() >= 4 && wanted->starts_with(key));
      if (!fits) continue;
      if (p.value.empty() || (max_bytes && p.value.size() > *max_bytes)) return std::nullopt;
      return std::string(p.value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nomvel::agentic::provider_transport
