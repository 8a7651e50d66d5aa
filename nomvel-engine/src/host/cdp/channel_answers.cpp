#include "nomvel/engine/channel_answers.hpp"

#include <array>
#include <cmath>
#include <initializer_list>

#include "cdp_json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

using Json = nlohmann::json;

// Exactly these members, each once (the parse refuses repeated keys).
bool channel_answer_has_exactly(const Json& object, std::initializer_list<std::string_view> members) {
  if (!object.is_object() || object.size() != members.size()) return false;
  for (const auto member : members) {
    if (!object.contains(member)) return false;
  }
  return true;
}

std::optional<std::uint64_t> channel_answer_whole(const Json& value, std::uint64_t min, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (number < min || number > max) return std::nullopt;
  return number;
}

std::optional<double> channel_answer_finite(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<RuntimeAnswer> channel_runtime_answer_of(const Json& object, bool with_access) {
  const bool shaped = with_access ? channel_answer_has_exactly(object, {"v", "r", "c", "a", "w", "h", "x", "y"})
                                  : channel_answer_has_exactly(object, {"v", "r", "c", "w", "h", "x", "y"});
  if (!shaped) return std::nullopt;
  if (channel_answer_whole(object["v"], 1, 1) == std::nullopt) return std::nullopt;
  const auto request = channel_answer_whole(object["r"], 1, kRuntimeMaxRequest);
  if (!request || !object["c"].is_boolean()) return std::nullopt;
  RuntimeAnswer answer;
  answer.request = *request;
  answer.capturable = object["c"].get<bool>();
  if (with_access) {
    if (!object["a"].is_boolean()) return std::nullopt;
    answer.public_access = object["a"].get<bool>();
  }
  const auto w = channel_answer_finite(object["w"]);
  const auto h = channel_answer_finite(object["h"]);
  const auto x = channel_answer_finite(object["x"]);
  const auto y = channel_answer_finite(object["y"]);
  if (!w || !h || !x || !y) return std::nullopt;
  if (*w <= 0 || *w > kRuntimeMaxViewport || *h <= 0 || *h > kRuntimeMaxViewport) return std::nullopt;
  answer.width = *w;
  answer.height = *h;
  answer.x = *x;
  answer.y = *y;
  return answer;
}

// The members an answer echoes from its request: absent from both, or equal JSON values in both (numbers compare as
// numbers, objects member by member).
bool channel_recipe_echoes(const Json& answer, const Json& request) {
  for (const char* member : {"i", "g", "k", "n"}) {
    const bool in_answer = answer.contains(member);
    if (in_answer != request.contains(member)) return false;
    if (in_answer && answer[member] != request[member]) return false;
  }
  return true;
}

std::optional<RecipeOutcome> channel_recipe_crop(const Json& answer) {
  if (!channel_answer_has_exactly(answer, {"v", "s", "i", "g", "k", "n", "p", "b"})) return std::nullopt;
  const auto& p = answer["p"];
  if (!p.is_object() || p.dump().size() > kRuntimeAnswerLimit) return std::nullopt;
  const auto runtime = channel_runtime_answer_of(p, false);
  const auto& b = answer["b"];
  if (!runtime || !channel_answer_has_exactly(b, {"x", "y", "w", "h"})) return std::nullopt;
  const auto x = channel_answer_finite(b["x"]);
  const auto y = channel_answer_finite(b["y"]);
  const auto w = channel_answer_finite(b["w"]);
  const auto h = channel_answer_finite(b["h"]);
  if (!x || !y || !w || !h) return std::nullopt;
  if (*x < 0 || *y < 0 || *w < kRecipeMinCropWidth || *h < kRecipeMinCropHeight) return std::nullopt;
  if (*x + *w > runtime->width || *y + *h > runtime->height) return std::nullopt;
  if (!runtime->capturable) return RecipeUnavailable{kRecipeUnavailableNotCapturable, 0};
  return RecipeCrop{*x, *y, *w, *h, *runtime};
}

std::optional<RecipeOutcome> channel_recipe_fetch(const Json& answer, const RecipeAnswerRequest& request) {
  if (!channel_answer_has_exactly(answer, {"v", "s", "i", "g", "k", "n", "bytes"})) return std::nullopt;
  if (!request.text.starts_with("M1:") || !answer["bytes"].is_string()) return std::nullopt;
  const auto& text = answer["bytes"].get_ref<const std::string&>();
  if (text.size() > kRecipeMaxBase64Bytes) return std::nullopt;
  auto bytes = decode_canonical_base64(text);
  if (!bytes || bytes->empty() || bytes->size() > kRecipeMaxFetchedBytes) return std::nullopt;
  return RecipeFetched{std::move(*bytes)};
}

std::optional<RecipeOutcome> channel_recipe_public_asset(const Json& answer, const RecipeAnswerRequest& request) {
  if (!request.public_asset_acceptable) return std::nullopt;
  if (!channel_answer_has_exactly(answer, {"v", "s", "i", "g", "k", "n", "u"}) || !answer["u"].is_string()) {
    return std::nullopt;
  }
  const auto& text = answer["u"].get_ref<const std::string&>();
  if (text.size() > kRecipeMaxAssetUrlBytes) return std::nullopt;
  const auto parsed = url::parse(text);
  // Only an address already in its serialized form: one the browser would rewrite could name another place than
  // the one that was checked.
  if (!parsed || parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->href() != text) {
    return std::nullopt;
  }
  return RecipePublicAsset{text};
}

constexpr int channel_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::uint8_t> read_survey_answer(std::string_view answer) {
  const auto value = checked_cdp_answer(answer, kSurveyAnswerLimit);
  if (!value) return std::nullopt;
  const auto result = value->find("result");
  if (result == value->end() || !channel_answer_has_exactly(*result, {"type", "value"})) return std::nullopt;
  if ((*result)["type"] != "string" || !(*result)["value"].is_string()) return std::nullopt;
  const auto& text = (*result)["value"].get_ref<const std::string&>();
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return std::nullopt;
  unsigned number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > kSurveyMaxReason) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

std::optional<RuntimeAnswer> read_runtime_answer(std::string_view text, bool with_access) {
  const auto value = parse_cdp_object(text, kRuntimeAnswerLimit);
  if (!value) return std::nullopt;
  return channel_runtime_answer_of(*value, with_access);
}

std::optional<RecipeOutcome> read_recipe_answer(std::string_view value, const RecipeAnswerRequest& request) {
  const auto answer = parse_cdp_object(value, kRecipeValueLimit);
  if (!answer) return std::nullopt;
  const auto version = answer->find("v");
  const auto status = answer->find("s");
  if (version == answer->end() || channel_answer_whole(*version, 1, 1) == std::nullopt || status == answer->end() ||
      !status->is_string()) {
    return std::nullopt;
  }
  const auto& name = status->get_ref<const std::string&>();
  if (name == "unavailable") {
    if (!channel_answer_has_exactly(*answer, {"v", "s", "r", "f"})) return std::nullopt;
    const auto reason = channel_answer_whole((*answer)["r"], 1, 11);
    const auto detail = channel_answer_whole((*answer)["f"], 0, 8);
    if (!reason || !detail) return std::nullopt;
    return RecipeUnavailable{static_cast<std::uint8_t>(*reason), static_cast<std::uint8_t>(*detail)};
  }
  // Every other status echoes the request, whose text must be its prefix and then JSON.
  if (request.text.size() < 3) return std::nullopt;
  const auto asked = Json::parse(request.text.substr(3), nullptr, false);
  if (asked.is_discarded() || !asked.is_object() || !channel_recipe_echoes(*answer, asked)) return std::nullopt;
  if (name == "crop") return channel_recipe_crop(*answer);
  if (name == "retry") {
    if (!request.retry_acceptable || !channel_answer_has_exactly(*answer, {"v", "s", "i", "g", "k", "n"})) {
      return std::nullopt;
    }
    return RecipeRetry{};
  }
  if (name == "fetch") return channel_recipe_fetch(*answer, request);
  if (name == "public_asset") return channel_recipe_public_asset(*answer, request);
  return std::nullopt;
}

std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    for (std::size_t j = 0; j < 4; ++j) {
      const bool pad = last && j >= 4 - padding;
      v[j] = pad ? 0 : channel_base64_value(text[i + j]);
      if (v[j] < 0) return std::nullopt;
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    const std::size_t keep = last ? 3 - padding : 3;
    // A non-canonical text sets bits that the padding drops: two texts would decode to the same bytes.
    if (last && padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    if (last && padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

}  // namespace nomvel::engine
