#include "nomvel/work_composition/open_objective/text/control_text.hpp"

#include <algorithm>
#include <variant>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::work_composition::open_objective {

namespace utf8 = core::utf8;

std::string control_label(const SemanticNode& node) {
  std::string label;
  for (const auto* part : {&node.name, &node.text}) {
    if (!part->has_value()) continue;
    label += ' ';
    label += **part;
  }
  return label;
}

std::string normalise_words(std::string_view text) {
  const std::string lower = utf8::to_lower_full(text);
  std::string out = " ";
  bool in_word = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(lower, pos);
    if (!c) pos = start + 1;
    if (c && utf8::is_alphanumeric(*c)) {
      if (!in_word && out.size() > 1) out += ' ';
      out.append(lower, start, pos - start);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  out += ' ';
  return out;
}

namespace {

bool holds_between_spaces(std::string_view normalised, std::string_view entry) {
  for (std::size_t at = normalised.find(entry); at != std::string_view::npos; at = normalised.find(entry, at + 1)) {
    if (at > 0 && normalised[at - 1] == ' ' && at + entry.size() < normalised.size() &&
        normalised[at + entry.size()] == ' ') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool contains_listed_word(std::string_view normalised, std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    if (holds_between_spaces(normalised, word)) return true;
  }
  return false;
}

bool contains_listed_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  const std::string normalised = normalise_words(text);
  for (const std::string_view phrase : phrases) {
    const std::string entry = normalise_words(phrase);
    if (holds_between_spaces(normalised, utf8::trim_white_space(entry))) return true;
  }
  return false;
}

std::optional<std::string> value_text(const SemanticNode& node) {
  if (node.sensitivity != agentic::observation::Sensitivity::Public) return std::nullopt;
  const auto* text = std::get_if<std::string>(&node.value);
  if (!text) return std::nullopt;
  const std::string_view kept = std::string_view(*text).substr(0, utf8::floor_char_boundary(*text, kValueTextBytes));
  if (utf8::is_blank(kept)) return std::nullopt;
  return std::string(kept);
}

std::string collapse_and_cut(std::string_view text, std::size_t limit) {
  return agentic::provider_transport::truncate_to_boundary(agentic::provider_transport::push_collapsed_whitespace(text),
                                                           limit);
}

bool texts_agree(std::string_view value, std::string_view reference) {
  const std::size_t common = std::min(value.size(), reference.size());
  if (common == 0) return false;
  if (value.substr(0, common) != reference.substr(0, common)) return false;
  return value.size() == reference.size() || common >= kAgreeingPrefixBytes;
}

}  // namespace nomvel::work_composition::open_objective
