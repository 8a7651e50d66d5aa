/*
 * Judges a step against the nodes of a page, words it for a person, and reads items to show from
 * JSON. page_step_verdict returns no value for a step that may run and a reason for one that may
 * not. page_step_label finds the target in the same way but does not judge, so it can word a
 * refused step too. read_shown_item stands apart from both and shares only the text clean-up.
 * Nothing here keeps state between calls.
 */
#include "nomvel/page_assist/readout/page_steps.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/core/credential_text.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {
namespace {

using Reason = ipc::page_assist::PageAssistStepReasonV1;
using V = PageStepVerb;
using K = PageNodeKind;

// The first node with the number wins. The pointer leads into the caller's nodes and lasts no
// longer than they do.
const PageNode* passage_of(std::span<const PageNode> page, std::uint16_t passage) {
  for (const PageNode& node : page) {
    if (node.passage == passage) return &node;
  }
  return nullptr;
}

// The flag means this only on a link, so callers test the kind first; on other nodes the same bits
// say something else.
bool stays_on_site(const PageNode& node) { return (node.sub_kind & kSameSiteLink) != 0; }

// A link to another site: the verbs that follow links refuse it rather than merely not suiting it.
bool is_link_out(const PageNode& node) { return node.kind == K::Link && !stays_on_site(node); }

bool verb_runs_on(V verb, const PageNode& node) {
  switch (verb) {
    case V::Click:
      return (node.kind == K::Link && stays_on_site(node)) || node.kind == K::Button || node.kind == K::Checkbox ||
             node.kind == K::Other;
    case V::Fill:
    case V::Submit:
      return node.kind == K::Field;  // the secret fields were refused before
    case V::Select:
      return node.kind == K::Select;
    case V::Check:
    case V::Uncheck:
      return node.kind == K::Checkbox;
    case V::Scroll:
      return true;
    case V::Expand:
      return node.kind == K::Button || node.kind == K::Checkbox || node.kind == K::Other;
    case V::Open:
      return node.kind == K::Link && stays_on_site(node);
  }
  return false;
}

std::string typographic_quote(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// Blank text becomes no value, so a label falls back to its shorter wording instead of showing an
// empty pair of quotes.
std::optional<std::string> cut_text(std::string_view text, std::size_t limit) {
  std::string cut = truncate_text_at_word(collapse_text_whitespace(text), limit);
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::string_view verb_text(const PageStep& step) {
  switch (step.verb) {
    case V::Click:
      return "Click";
    case V::Fill:
      return "Type";
    case V::Select:
      return "Choose";
    case V::Check:
      return "Check";
    case V::Uncheck:
      return "Uncheck";
    case V::Scroll:
      // A direction that is not Up reads as down, a missing one included.
      return step.direction == PageStepDirection::Up ? "Scroll up" : "Scroll down";
    case V::Expand:
      return "Expand";
    case V::Open:
      return "Open";
    case V::Submit:
      return "Press Return";
  }
  return "";
}

// A JSON text made one clean line; none for another JSON type or a text with nothing left.
std::optional<std::string> collapsed_text(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = collapse_text_whitespace(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// The result points into the object, and null for a missing key is what collapsed_text takes as no
// text.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

// The order of the tests is the rule. A private key block is refused before the target is looked
// at, so even a fill without a target gives Refused. Secret fields come before verb_runs_on, which
// would accept them for Fill and Submit; they are refused for every verb, Scroll included.
std::optional<Reason> page_step_verdict(const PageStep& step, std::span<const PageNode> page) {
  if (step.verb == V::Fill && step.value && core::contains_private_key_block(*step.value)) return Reason::Refused;
  if (!step.target) {
    if (step.verb == V::Scroll) return std::nullopt;
    return Reason::Unsuitable;
  }
  const PageNode* node = passage_of(page, step.target->passage);
  if (!node) return Reason::Unsuitable;
  if (is_secret_field(*node)) return Reason::Refused;
  if (verb_runs_on(step.verb, *node)) return std::nullopt;
  // Reached only when the verb does not suit the node. A click on a link to another site gives
  // Refused, a Check on the same link gives Unsuitable, and a scroll to it has already been
  // allowed.
  if ((step.verb == V::Click || step.verb == V::Open) && is_link_out(*node)) return Reason::Refused;
  return Reason::Unsuitable;
}

// Filling "blue" into a field named Search reads: Type “blue” into “Search”. Without the name only
// the value is shown, and Select needs both parts or shows neither.
std::string page_step_label(const PageStep& step, std::span<const PageNode> page) {
  std::optional<std::string> name;
  if (step.target) {
    if (const PageNode* node = passage_of(page, step.target->passage)) name = cut_text(node->text, kStepLabelNameChars);
  }
  const std::optional<std::string> value =
      step.value ? cut_text(*step.value, kStepLabelValueChars) : std::optional<std::string>{};
  switch (step.verb) {
    case V::Fill:
      if (!value) return "Type";
      if (!name) return "Type " + typographic_quote(*value);
      return "Type " + typographic_quote(*value) + " into " + typographic_quote(*name);
    case V::Select:
      if (!value || !name) return "Choose";
      return "Choose " + typographic_quote(*value) + " in " + typographic_quote(*name);
    case V::Scroll:
      if (!name) return std::string(verb_text(step));
      return "Scroll to " + typographic_quote(*name);
    case V::Submit:
      if (!name) return "Press Return";
      return "Press Return in " + typographic_quote(*name);
    default:
      if (!name) return std::string(verb_text(step));
      return std::string(verb_text(step)) + " " + typographic_quote(*name);
  }
}

std::optional<ShownItem> read_shown_item(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> title = collapsed_text(member(element, "title"));
  // The title is the one required part: without it there is no item, while a missing ref or meta
  // leaves that part empty.
  if (!title) return std::nullopt;
  ShownItem item;
  item.ref = collapsed_text(member(element, "ref"));
  item.title = truncate_text_at_word(*title, kShownItemTitleChars);
  if (const nlohmann::json* meta = member(element, "meta"); meta && meta->is_array()) {
    for (const nlohmann::json& entry : *meta) {
      // Counts the texts kept, not the entries seen, so blank entries and those of another type
      // use up no place.
      if (item.meta.size() == kShownItemMetaTexts) break;
      if (auto text = collapsed_text(&entry)) item.meta.push_back(truncate_text_at_word(*text, kShownItemMetaChars));
    }
  }
  return item;
}

}  // namespace nomvel::page_assist
