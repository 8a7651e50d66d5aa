#pragma once
// The readers of what an agent page's runtime answers the channel's read-only requests: the content-protection
// survey, the pixel-privacy probe's runtime answer and the page recipe answers (a crop, a retry, fetched bytes or a
// public asset's address). Each is strict about shape and bounds, because the page wrote the answer: an exact set
// of members, whole numbers in their ranges, finite coordinates, canonical Base64 and an address in its serialized
// form. A recipe answer must echo the request's own members, so an answer meant for another request never passes.
// Refusals are none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nomvel::engine {

inline constexpr std::size_t kSurveyAnswerLimit = 256;
inline constexpr std::uint8_t kSurveyMaxReason = 24;
inline constexpr std::size_t kRuntimeAnswerLimit = 512;
inline constexpr double kRuntimeMaxViewport = 16'384;
inline constexpr std::uint64_t kRuntimeMaxRequest = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kRecipeValueLimit = 92'160;
inline constexpr std::size_t kRecipeMaxBase64Bytes = 87'384;  // "shorter than 87,385"
inline constexpr std::size_t kRecipeMaxFetchedBytes = 65'536;
inline constexpr std::size_t kRecipeMaxAssetUrlBytes = 4'096;
inline constexpr double kRecipeMinCropWidth = 64;
inline constexpr double kRecipeMinCropHeight = 48;
// The unavailable reason of a crop whose runtime answer says the page may not be captured.
inline constexpr std::uint8_t kRecipeUnavailableNotCapturable = 9;

// The survey's answer ({"result":{"type":"string","value":…}} and nothing else in "result"): a value in canonical
// decimal from 0 to 24, no sign, no leading zero.
std::optional<std::uint8_t> read_survey_answer(std::string_view answer);

struct RuntimeAnswer {
  std::uint64_t request = 0;
  bool capturable = false;
  std::optional<bool> public_access;  // the 8-member form only
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const RuntimeAnswer&, const RuntimeAnswer&) = default;
};
// A runtime answer of at most 512 bytes: exactly 7 members, or 8 with "a" when `with_access`.
std::optional<RuntimeAnswer> read_runtime_answer(std::string_view text, bool with_access);

// The request a recipe answer answers: its text (three characters of prefix, then JSON) and what it accepts.
struct RecipeAnswerRequest {
  std::string_view text;
  bool retry_acceptable = false;
  bool public_asset_acceptable = false;
};

struct RecipeUnavailable {
  std::uint8_t reason = 0;  // 1 to 11
  std::uint8_t detail = 0;  // 0 to 8
  friend bool operator==(const RecipeUnavailable&, const RecipeUnavailable&) = default;
};
struct RecipeCrop {
  double x = 0, y = 0, width = 0, height = 0;
  RuntimeAnswer runtime;
  friend bool operator==(const RecipeCrop&, const RecipeCrop&) = default;
};
struct RecipeRetry {
  friend bool operator==(const RecipeRetry&, const RecipeRetry&) = default;
};
struct RecipeFetched {
  std::string bytes;
  friend bool operator==(const RecipeFetched&, const RecipeFetched&) = default;
};
struct RecipePublicAsset {
  std::string url;
  friend bool operator==(const RecipePublicAsset&, const RecipePublicAsset&) = default;
};
using RecipeOutcome = std::variant<RecipeUnavailable, RecipeCrop, RecipeRetry, RecipeFetched, RecipePublicAsset>;

// The string value of a recipe answer, read for `request`.
std::optional<RecipeOutcome> read_recipe_answer(std::string_view value, const RecipeAnswerRequest& request);

// Standard Base64 (RFC 4648, "+" and "/") with canonical padding: the length a multiple of four, "=" only at the end
// and the unused bits of the last symbol zero. None otherwise.
std::optional<std::string> decode_canonical_base64(std::string_view text);

}  // namespace nomvel::engine
