#include "nomvel/engine/page_assist_answers.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_query.hpp"

namespace nomvel::engine {

namespace page_assist_answers {

using Json = nlohmann::json;

// A pick answer is read within the pick class's own value limit.
inline constexpr std::size_t kMaxPickAnswerBytes = 24'576;

std::optional<Json> parse_object(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Trimmed, cut to `chars` characters, trimmed again (a cut may end on a space).
std::string bounded_text(std::string_view text, std::size_t chars) {
  return std::string(core::utf8::trim_white_space(core::utf8::first_chars(core::utf8::trim_white_space(text), chars)));
}

std::optional<PickRecord> pick_record(std::string_view text, std::uint64_t expected_pick) {
  const auto object = parse_object(text);
  if (!object) return std::nullopt;
  const Json* pick = member(*object, "p");
  const Json* label = member(*object, "l");
  const Json* body = member(*object, "t");
  const Json* selector = member(*object, "s");
  if (!pick || !label || !body || !selector || !pick->is_string() || !label->is_string() || !body->is_string() ||
      !(selector->is_string() || selector->is_null()))
    return std::nullopt;
  if (pick->get_ref<const std::string&>() != std::to_string(expected_pick)) return std::nullopt;
  PickRecord record{expected_pick, bounded_text(label->get_ref<const std::string&>(), kPickLabelChars),
                    bounded_text(body->get_ref<const std::string&>(), kPickTextChars), std::nullopt};
  if (record.label.empty()) record.label = kBlankPickLabel;
  if (selector->is_string() && check_pick_selector(selector->get_ref<const std::string&>()))
    record.selector = selector->get<std::string>();
  return record;
}

bool unsigned_member(const Json& value) { return value.is_number_unsigned(); }
bool finite_member(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace page_assist_answers

namespace paa = page_assist_answers;

PickAnswer read_pick_answer(std::string_view answer, std::uint64_t expected_pick) {
  if (answer == "W") return {PickAnswerKind::Waiting, {}};
  if (answer == "C") return {PickAnswerKind::Cancelled, {}};
  if (answer == "N") return {PickAnswerKind::None, {}};
  if (answer.size() > paa::kMaxPickAnswerBytes || !answer.starts_with("P:")) return {};
  auto record = paa::pick_record(answer.substr(2), expected_pick);
  if (!record) return {};
  return {PickAnswerKind::Pick, std::move(*record)};
}

bool check_pick_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > kMaxPickSelectorBytes) return false;
  if (selector.front() != '[' && !(selector.front() >= 'a' && selector.front() <= 'z')) return false;
  if (selector.find_first_of("@{};<") != std::string_view::npos || selector.find("/*") != std::string_view::npos)
    return false;
  // C1 controls are two bytes in UTF-8; a selector that is not UTF-8 is no selector.
  return core::utf8::is_valid(selector) && !core::utf8::has_control_character(selector);
}

std::string pick_answer_text(const PickRecord& record) {
  const paa::Json object{{"l", record.label},
                         {"p", std::to_string(record.pick_id)},
                         {"s", record.selector ? paa::Json(*record.selector) : paa::Json(nullptr)},
                         {"t", record.text}};
  return "P:" + object.dump();
}

std::optional<std::uint32_t> read_colour_triple(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 3) return std::nullopt;
  std::uint32_t packed = 0;
  for (const auto& channel : value) {
    if (!channel.is_number_unsigned() || channel.get<std::uint64_t>() >= 256) return std::nullopt;
    packed = (packed << 8) | static_cast<std::uint32_t>(channel.get<std::uint64_t>());
  }
  return packed;
}

std::optional<PixelPrivacyProof> read_pixel_privacy_proof(std::string_view answer, bool public_form) {
  if (answer.size() > kMaxPixelProofBytes) return std::nullopt;
  const auto object = paa::parse_object(answer);
  if (!object || object->size() != (public_form ? 8u : 7u)) return std::nullopt;
  const Json* v = paa::member(*object, "v");
  const Json* r = paa::member(*object, "r");
  const Json* c = paa::member(*object, "c");
  const Json* a = public_form ? paa::member(*object, "a") : nullptr;
  const std::array<const Json*, 4> numbers{paa::member(*object, "w"), paa::member(*object, "h"),
                                           paa::member(*object, "x"), paa::member(*object, "y")};
  if (!v || !r || !c || !c->is_boolean() || (public_form && (!a || !a->is_boolean()))) return std::nullopt;
  if (!paa::unsigned_member(*v) || !paa::unsigned_member(*r)) return std::nullopt;
  for (const Json* number : numbers)
    if (!number || !paa::finite_member(*number)) return std::nullopt;
  PixelPrivacyProof proof;
  if (v->get<std::uint64_t>() != 1) return std::nullopt;
  proof.revision = r->get<std::uint64_t>();
  if (proof.revision == 0 || proof.revision > kMaxPixelProofRevision) return std::nullopt;
  proof.clear = c->get<bool>();
  if (a) proof.account_free = a->get<bool>();
  proof.width = numbers[0]->get<double>();
  proof.height = numbers[1]->get<double>();
  proof.scroll_x = numbers[2]->get<double>();
  proof.scroll_y = numbers[3]->get<double>();
  for (const double extent : {proof.width, proof.height})
    if (!(extent > 0 && extent <= kMaxPixelProofExtent)) return std::nullopt;
  return proof;
}

std::size_t page_assist_value_limit(PageAssistAnswerClass answer_class) {
  switch (answer_class) {
    case PageAssistAnswerClass::Selection:
      return 16'386;
    case PageAssistAnswerClass::Object:
      return 24'576;
    case PageAssistAnswerClass::Marks:
      return 64;
    case PageAssistAnswerClass::Pick:
      return 24'576;
    case PageAssistAnswerClass::Mark:
    case PageAssistAnswerClass::Touched:
    case PageAssistAnswerClass::Flag:
      return 1;
  }
  return 0;
}

std::optional<PageAssistAnswerClass> page_assist_class_of_kind(std::uint8_t query_kind) {
  switch (query_kind) {
    case kQueryMarksStepless:
    case kQueryMarksStepped:
      return PageAssistAnswerClass::Marks;
    case kQuerySelection:
      return PageAssistAnswerClass::Selection;
    case kQueryOutline:
      return PageAssistAnswerClass::Object;
    case kQueryMark:
      return PageAssistAnswerClass::Mark;
    case kQueryTouched:
      return PageAssistAnswerClass::Touched;
    case kQueryPick:
      return PageAssistAnswerClass::Flag;
    case kQueryPickRead:
      return PageAssistAnswerClass::Pick;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> checked_page_assist_value(PageAssistAnswerClass answer_class, std::string_view answer) {
  if (!check_cdp_answer(answer, kPageAssistCallAnswerBytes)) return std::nullopt;
  auto value = read_semantic_answer(answer, page_assist_value_limit(answer_class));
  if (!value || !core::utf8::is_valid(*value)) return std::nullopt;
  const std::string_view text = *value;
  const auto one_of = [text](std::string_view allowed) {
    return text.size() == 1 && allowed.find(text.front()) != std::string_view::npos;
  };
  bool shaped = false;
  switch (answer_class) {
    case PageAssistAnswerClass::Selection:
      shaped = text == "N" || text.starts_with("T:");
      break;
    case PageAssistAnswerClass::Object:
      shaped = text.starts_with("{");
      break;
    case PageAssistAnswerClass::Mark:
      shaped = one_of("012");
      break;
    case PageAssistAnswerClass::Touched:
    case PageAssistAnswerClass::Flag:
      shaped = one_of("01");
      break;
    case PageAssistAnswerClass::Marks:
      shaped = text.starts_with("M:");
      break;
    case PageAssistAnswerClass::Pick:
      shaped = one_of("CNW") || text.starts_with("P:{");
      break;
  }
  if (!shaped) return std::nullopt;
  return value;
}

std::optional<std::string> read_page_assist_value(PageAssistAnswerClass answer_class, std::string_view answer) {
  auto value = checked_page_assist_value(answer_class, answer);
  if (!value || answer_class != PageAssistAnswerClass::Selection) return value;
  if (*value == "N") return std::string();
  const auto selected = core::utf8::trim_white_space(std::string_view(*value).substr(2));
  return std::string(selected.substr(0, core::utf8::floor_char_boundary(selected, kSelectionTextBytes)));
}

}  // namespace nomvel::engine
