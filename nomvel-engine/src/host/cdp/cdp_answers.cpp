/*
 * Reads the text of DevTools protocol answers and events into small checked values.
 * take_cdp_answer bounds raw text in UTF-16 units, while the readers bound theirs in bytes and
 * parse it through parse_cdp_object, most of them by way of checked_cdp_answer, which also refuses
 * answers that report an error. The isolated-world functions share an IsolatedWorldRecord: one
 * stores the id from the call's answer, another the ids from the creation event.
 * take_isolated_world hands out the world once both are there and agree, whichever came first.
 */
#include <limits>
#include <set>
#include <vector>

#include "cdp_json.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/page_runtime.hpp"

namespace nomvel::engine {

using Json = nlohmann::json;

namespace cdp_answers {

// One step of a UTF-8 reading: the code point and the bytes it took, or (for an ill-formed sequence) none and the
// bytes of its longest well-formed beginning, at least one, which one U+FFFD replaces.
struct Utf8Step {
  std::optional<char32_t> point;
  std::size_t length = 1;
};

// Needs at < text.size(), as the lead byte is read unchecked. The bytes E2 82 AC give 0x2, then
// 0x82, then 0x20AC, with length 3.
Utf8Step next_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    point = lead & 0x0F;
    // The narrowed second byte keeps out overlong forms: E0 80 80 would spell U+0000 in three
    // bytes. The 0x90 bound after F0 does the same for four bytes, and 0x8F after F4 ends the
    // range at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // an encoded surrogate is ill-formed
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Lands here for 0x80 to 0xC1 (continuation bytes and leads that could only be overlong) and
    // for 0xF5 and above.
    return {std::nullopt, 1};
  }
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    if (at + taken >= text.size()) return {std::nullopt, taken};
    const unsigned char next = byte(at + taken);
    // The refused byte is not counted in the length, so the caller reads it again as a lead: E2 82
    // 41 gives an ill-formed step of 2 bytes, then the letter A.
    if (next < low || next > high) return {std::nullopt, taken};
    // Only the second byte has a special range; later ones take any continuation byte.
    low = 0x80;
    high = 0xBF;
    point = (point << 6) | (next & 0x3F);
  }
  return {point, taken};
}

bool is_string(const Json& object, std::string_view key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// An integral JSON number (1.0 is not one) as a signed 64-bit value.
std::optional<std::int64_t> integer(const Json& value) {
  // The unsigned test must come first, because is_number_integer also holds for unsigned numbers
  // and reading one above the signed maximum as int64 would change its value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The pointer leads into the given object, so it is good only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The "result" string of a call's answer, the value still unbounded.
const Json* string_result(const Json& answer) {
  const Json* result = member(answer, "result");
  if (!result || !result->is_object() || !is_string(*result, "type", "string") || result->contains("subtype"))
    return nullptr;
  const Json* value = member(*result, "value");
  return value && value->is_string() ? value : nullptr;
}

}  // namespace cdp_answers

namespace ca = cdp_answers;

// Stops soon after passing the limit, so a result above it only means "too long" and is not the
// full count. With limit 3, three emoji of two units each count 2, then 4, and the third is not
// read.
std::size_t count_utf16_units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size() && units <= limit;) {
    const ca::Utf8Step step = ca::next_utf8(text, at);
    // Code points from U+10000 up take a surrogate pair in UTF-16; an ill-formed sequence counts
    // one unit, the size of U+FFFD.
    units += step.point && *step.point >= 0x10000 ? 2 : 1;
    at += step.length;
  }
  return units;
}

std::string well_formed_utf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size();) {
    const ca::Utf8Step step = ca::next_utf8(text, at);
    size += step.point ? step.length : kReplacement.size();
    at += step.length;
  }
  if (size == text.size()) return std::string(text);
  std::string out;
  out.reserve(size);
  for (std::size_t at = 0; at < text.size();) {
    const ca::Utf8Step step = ca::next_utf8(text, at);
    if (step.point) {
      out.append(text.substr(at, step.length));
    } else {
      out.append(kReplacement);
    }
    at += step.length;
  }
  return out;
}

// The limit counts UTF-16 units, not bytes: three euro signs are 3 units but 9 bytes. It is tested
// before the text is copied.
std::optional<std::string> take_cdp_answer(platform::webview2::Hr result, std::string_view text, std::size_t limit) {
  if (result.failed()) return std::nullopt;
  if (count_utf16_units(text, limit) > limit) return std::nullopt;
  return well_formed_utf8(text);
}

// Refuses repeated keys, which the parser alone would accept silently. The stack holds one key set
// per open object, so {"a":{"a":1}} passes, while {"a":1,"a":2} fails at the second insert.
std::optional<Json> parse_cdp_object(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return std::nullopt;
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json value = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
          case Json::parse_event_t::object_start: keys.emplace_back(); break;
          case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
          case Json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
            break;
          default: break;
        }
        // Returning false would drop the element from the parsed value.
        return true;
      },
      false);
  // The parser is called without exceptions, so ill-formed text arrives here as a discarded value.
  if (repeated || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<Json> checked_cdp_answer(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return std::nullopt;
  auto value = parse_cdp_object(text, limit);
  if (!value || value->contains("error") || value->contains("exceptionDetails")) return std::nullopt;
  return value;
}

// The size test comes first to tell the two failures apart: empty or oversized text is Limit, and
// everything else, a reported protocol error included, is Malformed.
std::expected<void, CdpReadFailure> check_cdp_answer(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return std::unexpected(CdpReadFailure::Limit);
  if (!checked_cdp_answer(text, limit)) return std::unexpected(CdpReadFailure::Malformed);
  return {};
}

bool read_empty_answer(std::string_view text) {
  const auto value = checked_cdp_answer(text, kAgentCdpAnswerLimit);
  return value && value->empty();
}

// Accepts bytes 33 to 126 only, so no spaces, control characters or non-ASCII text.
bool context_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxContextTokenBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127) return false;
  }
  return true;
}

std::optional<std::string> read_frame_tree(std::string_view text) {
  const auto value = checked_cdp_answer(text, kAgentCdpAnswerLimit);
  if (!value) return std::nullopt;
  const auto id = value->value(Json::json_pointer("/frameTree/frame/id"), Json());
  if (!id.is_string() || !context_token(id.get_ref<const std::string&>())) return std::nullopt;
  return id.get<std::string>();
}

std::optional<std::int64_t> read_execution_context_id(std::string_view text) {
  const auto value = checked_cdp_answer(text, kAgentCdpAnswerLimit);
  if (!value) return std::nullopt;
  const Json* id = ca::member(*value, "executionContextId");
  const auto number = id ? ca::integer(*id) : std::nullopt;
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

// Reading the same id again succeeds; a different one is refused and the stored id stays.
bool read_execution_context_id(IsolatedWorldRecord& record, std::string_view text) {
  const auto id = read_execution_context_id(text);
  if (!id || (record.answer_id && *record.answer_id != *id)) return false;
  record.answer_id = *id;
  return true;
}

std::optional<std::string> read_semantic_answer(std::string_view text, std::size_t value_limit) {
  const auto value = checked_cdp_answer(text, kRuntimeInvokeAnswerLimit);
  if (!value) return std::nullopt;
  const Json* result = ca::string_result(*value);
  // A second bound, in bytes, on the decoded string alone; the first covered the whole answer.
  if (!result || result->get_ref<const std::string&>().size() > value_limit) return std::nullopt;
  return result->get<std::string>();
}

bool read_evaluate_result(std::string_view text) {
  const auto value = checked_cdp_answer(text, kAgentCdpAnswerLimit);
  const Json* result = value ? ca::member(*value, "result") : nullptr;
  // A result of any type passes, even one without a value, unless its subtype is "error".
  return result && result->is_object() && !ca::is_string(*result, "subtype", "error");
}

bool read_install_answer(std::string_view text) {
  const auto value = checked_cdp_answer(text, kAgentCdpAnswerLimit);
  const Json* result = value ? ca::string_result(*value) : nullptr;
  return result && result->get_ref<const std::string&>() == kPageRuntimeInstalled;
}

std::expected<void, CdpReadFailure> read_context_created(IsolatedWorldRecord& record, std::string_view event) {
  // Every event counts against the preparation's bounds, whoever's world it announces.
  if (event.size() > kMaxOneWorldEventBytes || record.events >= kMaxWorldEvents ||
      record.event_bytes + event.size() > kMaxWorldEventBytes)
    return std::unexpected(CdpReadFailure::Limit);
  ++record.events;
  record.event_bytes += event.size();
  const auto value = parse_cdp_object(event, kMaxOneWorldEventBytes);
  const Json* context = value ? ca::member(*value, "context") : nullptr;
  const Json* name = context ? ca::member(*context, "name") : nullptr;
  if (!context || !context->is_object() || !name || !name->is_string())
    return std::unexpected(CdpReadFailure::Malformed);
  const Json* aux = ca::member(*context, "auxData");
  const Json* frame = aux ? ca::member(*aux, "frameId") : nullptr;
  // A world with another name or frame is no failure: it returns success and leaves only the two
  // counters changed.
  if (name->get_ref<const std::string&>() != record.expected_name || !frame || !frame->is_string() ||
      frame->get_ref<const std::string&>() != record.expected_frame)
    return {};
  // aux cannot be null here, since a missing auxData leaves frame null and has already returned.
  const Json* is_default = ca::member(*aux, "isDefault");
  const Json* type = ca::member(*aux, "type");
  if (!is_default || !is_default->is_boolean() || is_default->get<bool>() || (type && !ca::is_string(*aux, "type", "isolated")))
    return std::unexpected(CdpReadFailure::Event);
  const Json* id = ca::member(*context, "id");
  const Json* unique = ca::member(*context, "uniqueId");
  const auto number = id ? ca::integer(*id) : std::nullopt;
  if (!number || *number <= 0 || !unique || !unique->is_string() ||
      !context_token(unique->get_ref<const std::string&>()))
    return std::unexpected(CdpReadFailure::Malformed);
  // A repeated announcement is accepted only if both ids equal the stored ones.
  if (record.unique_id) {
    if (*record.unique_id != unique->get_ref<const std::string&>() || record.event_id != *number)
      return std::unexpected(CdpReadFailure::Malformed);
    return {};
  }
  record.unique_id = unique->get<std::string>();
  record.event_id = *number;
  return {};
}

// Until both halves are there, and also on a mismatch, the record stays as it was.
TakenWorld take_isolated_world(IsolatedWorldRecord& record) {
  if (!record.answer_id || !record.unique_id) return {};
  if (*record.answer_id != record.event_id) return TakenWorld{WorldMatch::Mismatch, {}};
  TakenWorld taken{WorldMatch::Matched, MatchedWorld{std::move(*record.unique_id), record.event_id}};
  // The move above leaves unique_id engaged with a spent string, so the whole record is reset, its
  // expected name, frame and counters included; it must be filled again before another world is
  // read.
  record = IsolatedWorldRecord{};
  return taken;
}

}  // namespace nomvel::engine
