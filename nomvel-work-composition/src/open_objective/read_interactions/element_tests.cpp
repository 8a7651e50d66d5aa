#include "nomvel/work_composition/open_objective/read_interactions/element_tests.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
namespace utf8 = core::utf8;

// Plain text of the ASCII-lower-cased title, not words: "hcaptcha" is caught inside a longer title.
constexpr std::array<std::string_view, 5> kHumanCheckPhrases = {
    "hcaptcha", "security challenge", "recaptcha challenge", "captcha challenge", "verify you are human",
};
constexpr std::array<std::string_view, 10> kCardPhrases = {
    "card number",  "card payment",    "payment input", "credit card", "card data",
    "card details", "expiration date", "expiry date",   "cvc",         "cvv",
};
constexpr std::array<std::string_view, 4> kCookieWords = {"cookie", "cookies", "ciasteczek", "ciasteczka"};

bool is_titled_frame(const SemanticNode& node) {
  return node.role == obs::SemanticRole::FrameBoundary && node.name.has_value() && node.rect.has_value();
}

}  // namespace

bool is_human_check_frame(const SemanticNode& node) {
  if (!is_titled_frame(node)) return false;
  const std::string title = utf8::ascii_lower(*node.name);
  for (const std::string_view phrase : kHumanCheckPhrases) {
    if (title.find(phrase) != std::string::npos) return true;
  }
  return utf8::trim_white_space(title) == "recaptcha" && node.rect->w > kRecaptchaWidgetWidth;
}

bool is_card_field_frame(const SemanticNode& node) {
  static const PhraseList card_phrases(kCardPhrases);
  return is_titled_frame(node) && contains_listed_phrase(*node.name, card_phrases);
}

bool is_cookie_text(std::string_view text) { return contains_listed_word(normalise_words(text), kCookieWords); }

bool mentions_cookies(const std::optional<std::string>& name, const std::optional<std::string>& text) {
  return (name && is_cookie_text(*name)) || (text && is_cookie_text(*text));
}

bool is_address_like_text(std::string_view text) { return text.find('@') != std::string_view::npos; }

bool range_has_committing_button(std::span<const SemanticNode> nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const SemanticNode& node) {
    if (node.role != obs::SemanticRole::Button) return false;
    const auto category = label_confirm_category(control_label(node));
    return category == WorkConfirmCategoryV1::Purchase || category == WorkConfirmCategoryV1::Destructive;
  });
}

std::optional<std::string> headline_text(const SemanticNode& node) {
  if (node.role != obs::SemanticRole::Heading && node.role != obs::SemanticRole::Status) return std::nullopt;
  std::string headline = collapse_and_cut(control_label(node), kHeadlineBytes);
  if (headline.empty()) return std::nullopt;
  return headline;
}

bool is_titled_heading(const SemanticNode& node) {
  return node.role == obs::SemanticRole::Heading && !utf8::is_blank(control_label(node));
}

bool value_matches_text(std::string_view reference, const SemanticNode& node) {
  if (node.role != obs::SemanticRole::Textbox && node.fill_support == obs::kFillSupportNone) return false;
  const auto value = value_text(node);
  if (!value) return false;
  return texts_agree(collapse_and_cut(*value, kMatchedValueBytes), reference);
}

bool record_has_link_field(std::span<const std::string_view> names, std::span<const WorkRecordField> fields) {
  for (const WorkRecordField& field : fields) {
    if (std::find(names.begin(), names.end(), field.name) == names.end()) continue;
    if (!std::holds_alternative<core::work::collection::browse_value::Url>(field.kind)) continue;
    if (core::work::check_work_url_text(field.text)) return true;
  }
  return false;
}

}  // namespace nomvel::work_composition::open_objective
