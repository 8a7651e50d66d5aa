/*
 * Holds small decision steps over page nodes, ranked items, progress entries and JSON answers. The
 * snippet functions share one path: take a node's text, cut it after a reference, then reject what
 * is too short or looks like an address. Ranked items are taken best first until a count or a
 * score limit stops them. Progress lists are compared entry by entry, and answers are filtered by
 * key before a caller-supplied builder remakes them. Results go back as values, apart from the
 * caller's target set and answer, which are changed in place.
 */
#include "nomvel/agentic/observation/decision_steps.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/agentic/provider_transport/record_steps.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace utf8 = core::utf8;

constexpr std::array<std::string_view, 3> kPaginationNames{"page", "results pages", "pagination"};

bool snippet_node(const SemanticNode& node) {
  return node.text && (node.role == SemanticRole::Document || node.role == SemanticRole::Paragraph ||
                       node.role == SemanticRole::ListItem);
}

std::optional<std::string> node_snippet_text(std::span<const SemanticNode> nodes, std::size_t index,
                                             std::string_view reference) {
  if (index >= nodes.size() || !snippet_node(nodes[index])) return std::nullopt;
  return snippet_candidate_text(provider_transport::push_collapsed_whitespace(*nodes[index].text), reference);
}

bool snippet_too_thin(std::string_view text) {
  // Length is counted in characters, not bytes, and text whose count fails is treated as too thin.
  const auto chars = utf8::count_chars(text);
  return !chars || *chars < kMinSnippetChars || looks_like_address_text(text);
}

std::uint8_t filter_answer_fields(std::optional<nlohmann::json>& answer, const std::set<std::string>& keys,
                                  bool keep_named, const DecisionRecordBuilder& build) {
  // The answer is emptied first, so it stays empty when nothing is kept, when it was not an
  // object, or when the builder fails. Only a successful build fills it again.
  std::optional<nlohmann::json> taken = std::exchange(answer, std::nullopt);
  if (!taken) return kAnswerFieldsDone;
  nlohmann::json kept = nlohmann::json::object();
  if (taken->is_object()) {
    for (auto& [key, value] : taken->items()) {
      // One comparison serves both directions: with keep_named true the listed keys stay, with
      // false the unlisted ones do.
      if (keys.contains(key) == keep_named) kept[key] = std::move(value);
    }
  }
  if (kept.empty()) return kAnswerFieldsDone;
  auto record = build(std::move(kept));
  if (!record) return record.error();
  answer = std::move(*record);
  return kAnswerFieldsDone;
}

bool public_link_to(std::span<const SemanticNode> nodes, std::string_view url_text) {
  return std::ranges::any_of(nodes, [&](const SemanticNode& node) {
    return node.role == SemanticRole::Link && node.sensitivity == Sensitivity::Public && node.destination &&
           node.destination->href() == url_text;
  });
}

}  // namespace

// Three shapes count as an address: a web scheme in front, a breadcrumb with the spaced angle
// mark, or one word holding a dot. "example.com/page" matches the last, "See example.com" does
// not.
bool looks_like_address_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.size() > 6 && (trimmed.starts_with("http://") || trimmed.starts_with("https://"))) return true;
  if (trimmed.find(" \u203a ") != std::string_view::npos) return true;
  return trimmed.find(' ') == std::string_view::npos && trimmed.find('.') != std::string_view::npos;
}

bool accept_snippet_text(std::string_view text) { return !snippet_too_thin(text); }

std::string snippet_candidate_text(std::string_view collapsed, std::string_view reference) {
  // Text up to and including the first occurrence of the reference is dropped. For "3 Blue Sky
  // text" and "Blue" the result is "Sky text"; a missing or empty reference keeps everything.
  const std::size_t at = collapsed.find(reference);
  std::string_view rest = at == std::string_view::npos ? collapsed : collapsed.substr(at + reference.size());
  std::string joined;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (!word.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(word);
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return joined;
}

bool in_pagination_navigation(std::span<const SemanticNode> nodes, std::size_t index) {
  // Parent indexes point below their node, so a sound chain ends within the list's length; a broken one is cut.
  for (std::size_t steps = 0; index < nodes.size() && steps < nodes.size(); ++steps) {
    const SemanticNode& node = nodes[index];
    if (node.role == SemanticRole::Landmark && node.landmark == LandmarkKind::Navigation && node.name &&
        std::ranges::find(kPaginationNames, utf8::to_lower_full(*node.name)) != kPaginationNames.end()) {
      return true;
    }
    // A node without a parent, with one outside the list or with itself as parent ends the climb
    // with no match.
    if (!node.parent || *node.parent >= nodes.size() || *node.parent == index) return false;
    index = *node.parent;
  }
  return false;
}

std::optional<std::string> result_snippet_candidate(std::span<const SemanticNode> nodes, std::size_t index,
                                                    std::string_view reference) {
  auto candidate = node_snippet_text(nodes, index, reference);
  if (!candidate || !accept_snippet_text(*candidate)) return std::nullopt;
  return candidate;
}

std::string keep_longer_result_snippet(std::span<const SemanticNode> nodes, std::size_t index,
                                       std::string_view reference, std::string current) {
  auto candidate = node_snippet_text(nodes, index, reference);
  // Sizes are compared in bytes, and on a tie the new candidate replaces the current text.
  if (!candidate || snippet_too_thin(*candidate) || candidate->size() < current.size()) return current;
  return std::move(*candidate);
}

RankedTake take_confident_ranked(std::vector<RankedItem> items, std::size_t count, std::set<std::uint16_t>& target) {
  // Best first, equal scores in their given order; a score that is not a number sorts last and never passes.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Not-a-number scores need their own rule, because plain comparison with them would give the
  // sort an inconsistent order. The index as last resort keeps equal scores in place without a
  // stable sort.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const double x = items[a].score;
    const double y = items[b].score;
    if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
    if (!std::isnan(x) && x != y) return x > y;
    return a < b;
  });
  RankedTake take;
  std::size_t taken = 0;
  for (const std::size_t position : order) {
    const RankedItem& item = items[position];
    // The count is tested before the score, so a weak item after a full take does not set
    // threshold_cut.
    if (taken >= count) break;
    // Each item must reach the fixed floor and a share of the best score. The negated form makes a
    // score that is not a number fail, which a plain "less than" test would let through.
    if (!(item.score >= kRankedScoreFloor && item.score >= items[order.front()].score * kRankedShareOfBest)) {
      take.threshold_cut = true;
      return take;
    }
    target.insert(item.id);
    ++taken;
  }
  // A count of 0 is reached at once with nothing inserted. If the items run out first, neither
  // flag is set.
  take.count_reached = taken >= count;
  return take;
}

std::vector<std::string> first_node_refs(std::span<const SemanticNode> nodes, std::size_t count) {
  std::vector<std::string> refs;
  for (const SemanticNode& node : nodes.first(std::min(count, nodes.size()))) {
    refs.push_back(provider_transport::node_ref_text(node.ref));
  }
  return refs;
}

// Only neighbours are compared, so equal ids with another id between them go unnoticed unless the
// entries are grouped by id.
bool consecutive_ids_repeat(std::span<const IdValueEntry> entries) {
  return std::ranges::adjacent_find(entries, {}, &IdValueEntry::id) != entries.end();
}

std::optional<std::size_t> first_result_with_snippet(std::span<const std::size_t> indexes,
                                                     std::span<const SemanticNode> nodes, std::string_view reference) {
  const auto found = std::ranges::find_if(
      indexes, [&](std::size_t index) { return result_snippet_candidate(nodes, index, reference).has_value(); });
  // The value returned is the node index stored in the list, not its position within the list.
  return found == indexes.end() ? std::nullopt : std::optional<std::size_t>(*found);
}

std::optional<std::size_t> first_progress_disagreement(std::span<const NavigationProgressEntry> observed,
                                                       std::span<const NavigationProgressEntry> recorded) {
  // Only the shared length is compared, so a longer list is not in itself a disagreement. The
  // digests of two empty entries are ignored.
  for (std::size_t i = 0; i < std::min(observed.size(), recorded.size()); ++i) {
    const NavigationProgressEntry& seen = observed[i];
    const NavigationProgressEntry& kept = recorded[i];
    const bool seen_empty = seen.kind == kProgressEntryEmpty;
    const bool kept_empty = kept.kind == kProgressEntryEmpty;
    if (seen_empty != kept_empty || (!seen_empty && seen.digest != kept.digest)) return i;
    const bool seen_distinct = seen.kind == kProgressEntryDistinct;
    const bool kept_distinct = kept.kind == kProgressEntryDistinct;
    if (seen_distinct != kept_distinct || (!seen_distinct && seen.kind != kept.kind)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_progress_position(std::span<const NavigationProgressEntry> recorded,
                                                   const std::array<std::uint8_t, 32>& digest) {
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const NavigationProgressEntry& entry = recorded[i];
    if (entry.kind == kProgressEntryEmpty) continue;
    // A filled entry of any kind but distinct stops the search whatever its digest; a distinct one
    // stops it only on an equal digest.
    if (entry.kind != kProgressEntryDistinct || entry.digest == digest) return i;
  }
  return std::nullopt;
}

std::optional<std::string> first_v_query_value(const url::Url& url) {
  const std::optional<std::string_view> query = url.query();
  if (!query) return std::nullopt;
  // The first pair named exactly "v" wins, even if its value is empty, and the value is returned
  // form-decoded.
  for (url::FormPair& pair : url::parse_form_urlencoded(*query)) {
    if (pair.name == "v") return std::move(pair.value);
  }
  return std::nullopt;
}

bool has_public_link_to(std::span<const SemanticNode> first, std::span<const SemanticNode> second,
                        std::span<const SemanticNode> third, std::string_view url_text) {
  return public_link_to(first, url_text) || public_link_to(second, url_text) || public_link_to(third, url_text);
}

std::uint8_t retain_answer_fields(std::optional<nlohmann::json>& answer, const std::set<std::string>& keys,
                                  const DecisionRecordBuilder& build) {
  return filter_answer_fields(answer, keys, true, build);
}

std::uint8_t drop_answer_fields(std::optional<nlohmann::json>& answer, const std::set<std::string>& keys,
                                const DecisionRecordBuilder& build) {
  return filter_answer_fields(answer, keys, false, build);
}

}  // namespace nomvel::agentic::observation
