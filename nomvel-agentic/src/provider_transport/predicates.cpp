/*
 * Answers yes-or-no questions about page nodes, names, query parameters, JSON blocks and tools,
 * mostly to decide what is kept, shown or treated as having an effect. The functions hold no state
 * and depend only on their arguments. Name checks lower-case the text and walk it word by word
 * through one shared splitter, while time and issue-key checks scan the raw characters, because
 * punctuation matters there. Functions that take a span of node refs search it by bisection, so
 * those refs must be in ascending order.
 */
#include "nomvel/agentic/provider_transport/predicates.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using observation::SemanticNode;
using observation::SemanticRole;

// Compared with whole lower-cased words, so entries must be lower-case, and "payment" does not
// match "pay".
constexpr std::array<std::string_view, 24> kEffectWords = {
    "buy",    "pay",    "bag",     "book",    "send",     "post",     "cart",     "order",
    "login",  "submit", "delete",  "remove",  "upload",   "signin",   "signup",   "basket",
    "reserve", "install", "confirm", "purchase", "checkout", "download", "register", "subscribe",
};

// The phrases as their two words.
constexpr std::array<std::array<std::string_view, 2>, 3> kEffectPhrases = {{
    {"sign", "in"},
    {"sign", "up"},
    {"log", "in"},
}};

constexpr std::array<std::string_view, 7> kRecencyWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
};

// Matched as prefixes, so "sep" covers both "sept" and "september".
constexpr std::array<std::string_view, 12> kRecencyMonths = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
};

constexpr std::array<std::string_view, 12> kSchemaBoundKeywords = {
    "minimum",  "maximum",       "minItems",      "maxItems",        "minLength",        "maxLength",
    "multipleOf", "uniqueItems", "minProperties", "maxProperties", "exclusiveMinimum", "exclusiveMaximum",
};

// A score has to clear both the fixed floor and its share of the best score; see
// passes_relative_score.
constexpr double kRelativeScoreFloor = 0.04;
constexpr double kRelativeScoreShare = 0.125;
constexpr std::size_t kRecencyMonthWordLimit = 10;

bool predicates_has_name(const SemanticNode& node, std::string_view name) { return node.name && *node.name == name; }

// Calls `visit` with each maximal run of alphanumeric characters of the text, in order, until it returns true.
template <class Visit>
bool predicates_any_word(std::string_view text, Visit visit) {
  // word_begin is npos while the scan is between words. A byte that doesn't decode is stepped over
  // singly and ends the current word, as a space would.
  std::size_t pos = 0;
  std::size_t word_begin = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) pos = start + 1;
    const bool in_word = c && core::utf8::is_alphanumeric(*c);
    if (in_word && word_begin == std::string_view::npos) word_begin = start;
    if (!in_word && word_begin != std::string_view::npos) {
      if (visit(text.substr(word_begin, start - word_begin))) return true;
      word_begin = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text meets no separator, so it is handed over here.
  return word_begin != std::string_view::npos && visit(text.substr(word_begin));
}

// ASCII texts, which most names are, lower-case without the full case mapping.
std::string predicates_lowered(std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? core::utf8::ascii_lower(text) : core::utf8::to_lower_full(text);
}

// Looks for a listed word, or a listed pair of consecutive words. In "Log in", "log" alone doesn't
// match but is remembered, and "in" then completes the pair. "Sign-in" splits at the hyphen and
// matches too, while "sign me in" does not.
bool predicates_names_effect(std::string_view name) {
  const std::string lowered = predicates_lowered(name);
  std::string_view previous;
  return predicates_any_word(lowered, [&](std::string_view word) {
    if (std::ranges::find(kEffectWords, word) != kEffectWords.end()) return true;
    const bool phrase = std::ranges::any_of(
        kEffectPhrases, [&](const auto& words) { return words[0] == previous && words[1] == word; });
    previous = word;
    return phrase;
  });
}

bool predicates_all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, core::utf8::is_ascii_digit);
}

// Accepts one or two digits and a unit letter: "5m" and "12h" pass, "100d" is too long and "h" too
// short. The text must already be lower-case.
bool predicates_is_short_age(std::string_view word) {
  if (word.size() < 2 || word.size() > 3) return false;
  const char unit = word.back();
  return (unit == 'd' || unit == 'h' || unit == 'm' || unit == 'w') &&
         predicates_all_digits(word.substr(0, word.size() - 1));
}

// The limit is in characters and keeps long words that merely start like a month out: "september"
// has 9 and passes, "decoration" has 10 and doesn't. Text that can't be counted as UTF-8 is no
// month.
bool predicates_is_month_word(std::string_view word) {
  const auto chars = core::utf8::count_chars(word);
  return chars && *chars < kRecencyMonthWordLimit &&
         std::ranges::any_of(kRecencyMonths, [&](std::string_view month) { return word.starts_with(month); });
}

// Takes a project of 2 to 7 capitals or digits starting with a capital, a hyphen, then 1 to 6
// digits. "ABC-123" passes; "A-1" has too short a project, and "AB-1-2" fails because everything
// after the first hyphen must be digits.
bool predicates_is_issue_token(std::string_view token) {
  const auto hyphen = token.find('-');
  if (hyphen == std::string_view::npos) return false;
  const std::string_view project = token.substr(0, hyphen);
  const std::string_view number = token.substr(hyphen + 1);
  if (project.size() < 2 || project.size() > 7 || !(project[0] >= 'A' && project[0] <= 'Z')) return false;
  if (!std::ranges::all_of(project, [](char c) { return (c >= 'A' && c <= 'Z') || core::utf8::is_ascii_digit(c); })) {
    return false;
  }
  return number.size() <= 6 && predicates_all_digits(number);
}

bool predicates_is_issue_char(char c) { return core::utf8::is_ascii_alnum(c) || c == '-'; }

// Used for is_consequential_click_target, while kEffectWords serves may_have_effect; a word added
// to one list doesn't reach the other.
constexpr std::array<std::string_view, 24> kPredicatesCommitWords{
    "buy",     "pay",     "bag",      "book",     "send",     "post",      "cart",     "order",
    "login",   "submit",  "delete",   "remove",   "upload",   "signin",    "signup",   "basket",
    "reserve", "install", "confirm",  "purchase", "checkout", "download",  "register", "subscribe",
};

bool predicates_non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Recognises nodes that stand for the page itself by role and exact name together with the content
// they must carry. A paragraph or link of that name that offers operations is an ordinary node;
// for the image, operations aren't looked at.
bool is_synthetic_node(const SemanticNode& node) {
  switch (node.role) {
    case SemanticRole::Paragraph:
      return predicates_has_name(node, "Page title") && node.text && !node.text->empty() && node.operations == 0;
    case SemanticRole::Link:
      return predicates_has_name(node, "Page address") && node.destination && node.operations == 0;
    case SemanticRole::Image:
      return predicates_has_name(node, "Page image") && node.image_source.has_value();
    default:
      return false;
  }
}

bool is_heading_node(const SemanticNode& node) { return node.role == SemanticRole::Heading; }

bool is_image_with_source(const SemanticNode& node) {
  return node.role == SemanticRole::Image && node.image_source.has_value();
}

bool is_prose_node(const SemanticNode& node) {
  return node.role == SemanticRole::Document || node.role == SemanticRole::Paragraph ||
         node.role == SemanticRole::ListItem;
}

// Both sides must be strictly larger than the bounds: 64 by 48 passes, 63 by 200 doesn't. An image
// without a rectangle is not large.
bool is_large_image(const SemanticNode& node) {
  return node.role == SemanticRole::Image && node.rect && node.rect->w > 63 && node.rect->h > 47;
}

bool is_focused_fillable_field(const SemanticNode& node) {
  const bool field = node.role == SemanticRole::Textbox || node.role == SemanticRole::Searchbox ||
                     node.role == SemanticRole::Combobox;
  return field && (node.states & observation::kStateFocused) != 0 && node.rect &&
         node.sensitivity == observation::Sensitivity::Public && (node.operations & observation::kOpFill) != 0;
}

bool name_or_text_equals(const SemanticNode& node, std::string_view text) {
  return (node.name && *node.name == text) || (node.text && *node.text == text);
}

// Nodes outside the candidates have no effect. A link elsewhere, a button with a destination and
// every other role count as having one. Only a link to the document's own address or a button
// without a destination is decided by its name, and without a name the answer is no. If either
// address is missing, a link is assumed to have an effect.
bool may_have_effect(const SemanticNode& node, std::span<const std::uint16_t> candidates,
                     const std::optional<url::Url>& document_address) {
  if (!std::ranges::binary_search(candidates, node.ref)) return false;
  if (node.role == SemanticRole::Link) {
    if (!node.destination || !document_address || node.destination->href() != document_address->href()) return true;
  } else if (node.role == SemanticRole::Button) {
    if (node.destination) return true;
  } else {
    return true;
  }
  return node.name && predicates_names_effect(*node.name);
}

// With a best score of 0.8 the share asks for 0.1, so 0.09 fails although it is above the floor.
// Below a best score of 0.32 the floor is the stricter of the two.
bool passes_relative_score(double score, double best_score) {
  return score >= kRelativeScoreFloor && score >= best_score * kRelativeScoreShare;
}

bool mentions_clock_time(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the first digit of a run starts an attempt, so "123:45" can't be read as "23:45".
    if (!core::utf8::is_ascii_digit(text[i]) || (i > 0 && core::utf8::is_ascii_digit(text[i - 1]))) continue;
    std::size_t end = i;
    while (end < text.size() && core::utf8::is_ascii_digit(text[end])) ++end;
    // Runs longer than two digits, such as years, can't be an hour.
    if (end - i > 2) continue;
    std::string_view rest = text.substr(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Accepts "9:05" and "9.05", with blanks allowed before the separator; the next test accepts
    // "7pm" and "7 PM".
    if (rest.size() >= 3 && (rest[0] == ':' || rest[0] == '.') && core::utf8::is_ascii_digit(rest[1]) &&
        core::utf8::is_ascii_digit(rest[2])) {
      return true;
    }
    if (rest.size() >= 2 && core::utf8::ascii_iequals(rest.substr(1, 1), "m") &&
        (rest[0] == 'a' || rest[0] == 'A' || rest[0] == 'p' || rest[0] == 'P')) {
      return true;
    }
  }
  return false;
}

bool has_digit(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) {
      pos = start + 1;
      continue;
    }
    // Non-ASCII characters count when Unicode gives them a numeric value, such as a superscript
    // two or a one-half sign. The first of these lies just above 0xB1, so lower characters skip
    // the lookup.
    if (*c < 0x80 ? core::utf8::is_ascii_digit(static_cast<char>(*c))
                  : *c > 0xB1 && u_getNumericValue(static_cast<UChar32>(*c)) != U_NO_NUMERIC_VALUE) {
      return true;
    }
  }
  return false;
}

bool has_recency_words(std::string_view text) {
  // Runs on the raw text, because splitting into words would lose the colon of a time.
  if (mentions_clock_time(text)) return true;
  const std::string lowered = predicates_lowered(text);
  // Collected first because some tests need the following word. The views point into lowered,
  // which must therefore outlive them.
  std::vector<std::string_view> words;
  predicates_any_word(lowered, [&](std::string_view word) {
    words.push_back(word);
    return false;
  });
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const bool has_next = i + 1 < words.size();
    if (word == "ago" || word == "today" || word == "yesterday") return true;
    if (word == "just" && has_next && words[i + 1] == "now") return true;
    if (std::ranges::find(kRecencyWeekdays, word) != kRecencyWeekdays.end()) return true;
    // A month counts only with a day after it: "Mar 5" matches, "Mar 2024" doesn't, as the number
    // is longer than two digits.
    if (has_next && predicates_is_month_word(word) && words[i + 1].size() <= 2 && predicates_all_digits(words[i + 1])) {
      return true;
    }
    if (predicates_is_short_age(word)) return true;
  }
  return false;
}

// Splits the text into runs of ASCII letters, digits and hyphens and tests each run whole. "Fix
// ABC-12." matches, since the full stop ends the run; "xABC-12" doesn't, and no later start inside
// that run is tried.
bool has_issue_key(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!predicates_is_issue_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && predicates_is_issue_char(text[end])) ++end;
    if (predicates_is_issue_token(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The three parameter filters differ on purpose of use: this one drops "ref", which
// keep_result_parameter keeps, while that one also drops "gclid" and "source_impression_id".
bool keep_search_parameter(std::string_view key) {
  return !key.starts_with("utm_") && key != "fbclid" && key != "ref";
}

bool keep_result_parameter(std::string_view key) {
  return !key.starts_with("utm_") && key != "gclid" && key != "fbclid" && key != "source_impression_id";
}

bool keep_query_pair(std::string_view pair) {
  // A pair without "=" is all key, as find then gives npos. Only three exact keys are dropped, so
  // "utm_term=x" stays, unlike in the prefix filters above.
  const std::string_view key = pair.substr(0, pair.find('='));
  return key != "utm_source" && key != "utm_medium" && key != "utm_campaign";
}

bool keep_schema_keyword(std::string_view keyword) {
  return std::ranges::find(kSchemaBoundKeywords, keyword) == kSchemaBoundKeywords.end();
}

bool keep_content_block(const nlohmann::json& block) {
  const auto type = json_text_member(block, "type");
  return type && (*type == "text" || *type == "image" || *type == "tool_use" || *type == "tool_result");
}

// The order of the tests sets the priority. String values are dropped first, whatever the filter.
// Without record_work everything else stays; with it, challenge removes all tools even when done
// is set, and done alone leaves "challenge" and the "locate_" tools.
bool keep_decision_tool(std::string_view name, const nlohmann::json& value, DecisionToolFilter filter) {
  if (value.is_string()) return false;
  if (!filter.record_work) return true;
  if (filter.challenge) return false;
  if (filter.done) return name == "challenge" || name.starts_with("locate_");
  return true;
}

nlohmann::json gemini_content_part(std::string_view text) { return {{"text", text}}; }

// The nested pairs become JSON objects, and args is inserted as a JSON value, not as text.
nlohmann::json gemini_content_part(std::string_view call_id, std::string_view name, const nlohmann::json& args) {
  return {{"functionCall", {{"id", call_id}, {"name", name}, {"args", args}}}};
}

bool is_cell_candidate(const SemanticNode& node) {
  return node.role != SemanticRole::Image && !is_synthetic_node(node) && node_primary_text(node).has_value();
}

// What counts as content depends on the kind of field: a URL field needs a destination and an
// image field a source, and synthetic nodes are accepted for both. Other kinds need a node that
// isn't synthetic and has text, a name or a value.
bool is_column_candidate(const SemanticNode& node, std::span<const std::uint16_t> shown, std::uint32_t roles,
                         const observation::FieldKind& kind) {
  const auto role_bit = static_cast<unsigned>(node.role);
  // Each role is one bit of the mask, so role 3 needs a mask with 8 in it. The range test comes
  // first because shifting a 32-bit value by 32 or more is undefined.
  if (!std::ranges::binary_search(shown, node.ref) || role_bit >= 32 || ((roles >> role_bit) & 1U) == 0) return false;
  if (std::holds_alternative<observation::UrlKind>(kind)) return node.destination.has_value();
  if (std::holds_alternative<observation::ImageUrlKind>(kind)) return node.image_source.has_value();
  const auto* value = std::get_if<std::string>(&node.value);
  // False and zero are values as well; only a string has to be non-empty.
  const bool has_value = (value != nullptr && !value->empty()) || std::holds_alternative<bool>(node.value) ||
                         std::holds_alternative<std::uint16_t>(node.value);
  return !is_synthetic_node(node) && (predicates_non_empty(node.text) || predicates_non_empty(node.name) || has_value);
}

// Stricter than the column test: a node with only a value and neither text nor name isn't offered
// for reading.
bool is_read_candidate(const SemanticNode& node, std::span<const std::uint16_t> shown, std::uint32_t roles) {
  const auto role_bit = static_cast<unsigned>(node.role);
  return std::ranges::binary_search(shown, node.ref) && role_bit < 32 && ((roles >> role_bit) & 1U) != 0 &&
         !is_synthetic_node(node) && (predicates_non_empty(node.text) || predicates_non_empty(node.name));
}

// Only public, non-synthetic nodes give their text. The view in the pair owns nothing, so it must
// not outlive the text it refers to.
std::optional<std::pair<std::uint16_t, std::string_view>> node_text_part(const SemanticNode& node) {
  if (node.sensitivity != observation::Sensitivity::Public || is_synthetic_node(node)) return std::nullopt;
  const auto text = node_primary_text(node);
  if (!text) return std::nullopt;
  return std::pair{node.ref, *text};
}

bool is_timestamp_item_node(std::span<const SemanticNode> nodes, std::size_t index) {
  if (index >= nodes.size()) return false;
  // Bound before the walk below, which reuses index as its cursor; the later text check still
  // concerns the original node.
  const SemanticNode& node = nodes[index];
  if ((node.role != SemanticRole::Link && node.role != SemanticRole::Button) ||
      node.sensitivity != observation::Sensitivity::Public || is_synthetic_node(node)) {
    return false;
  }
  // Parents come before their children, so the walk up always ends.
  for (auto parent = node.parent; parent && *parent < index; parent = nodes[*parent].parent) {
    // One dialog anywhere among the ancestors rules the node out, not just a direct parent.
    if (nodes[*parent].role == SemanticRole::Dialog) return false;
    index = *parent;
  }
  const auto text = node_primary_text(node);
  return text && mentions_clock_time(*text);
}

// Counts every click as consequential except on a link to the frame's own address or a button
// without a destination. Those two are judged by the words of their name, and unnamed ones are let
// through as not consequential.
bool is_consequential_click_target(const SemanticNode& node, const std::optional<url::Url>& frame_address) {
  const bool same_page_link = node.role == SemanticRole::Link && node.destination && frame_address &&
                              node.destination->href() == frame_address->href();
  const bool plain_button = node.role == SemanticRole::Button && !node.destination;
  if (!same_page_link && !plain_button) return true;
  if (!node.name) return false;
  // The lower-cased string is a temporary that lives until the call returns, so the words handed
  // to the lambda stay valid throughout.
  return predicates_any_word(predicates_lowered(*node.name), [](std::string_view word) {
    return std::ranges::find(kPredicatesCommitWords, word) != kPredicatesCommitWords.end();
  });
}

}  // namespace nomvel::agentic::provider_transport
