#pragma once
// The one character rule for texts that reach a model, checked on texts the host sends (the tool schemas carry the
// same rule as a pattern, `text_field_pattern`); the bounded texts the controller builds from it; the form of a page
// address a model may be shown; and the count of inline images a request estimator charges separately.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/text_binding.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxModelTextBytes = 8'192;

enum class ModelTextCheck : std::uint8_t {
  Refused = 3,     // empty, too long, not UTF-8, or a refused character
  PrivateKey = 4,  // holds a private-key block
  Accepted = 9,
};
// Codes beyond the check's own that the bounded texts give.
inline constexpr std::uint8_t kModelTextRecordNotReady = 7;
inline constexpr std::uint8_t kModelTextUnbound = 8;
// The state a record's text must be in before it may be bounded.
inline constexpr std::uint8_t kModelTextRecordReady = 3;

// 1 to 8,192 bytes of UTF-8 without a refused control or invisible formatting character (tab, line feed and
// carriage return pass) or a tag character; then without a private-key block.
ModelTextCheck check_model_text(std::string_view text);

// A checked text bound to the owner text of the route that will carry it, by its byte count.
struct BoundedModelText {
  TextBinding binding;
  std::string text;
};

// Code 3 or 4 as the check gives them, 8 when the binding fails.
std::expected<BoundedModelText, std::uint8_t> bounded_model_text(std::string text, std::string owner_text);

// A text the controller holds with the state it was recorded in.
struct ModelTextRecord {
  std::uint8_t state = 0;
  std::string text;
};
// Code 7 when the record is not in state 3; otherwise as `bounded_model_text` on a copy of its text.
std::expected<BoundedModelText, std::uint8_t> bounded_record_text(const ModelTextRecord& record,
                                                                 std::string owner_text);

// The address unchanged when a model may see it as it is, else its credential-free public form; none when there is
// none.
std::optional<std::string> url_text_for_model(std::string_view url_text);

// Counts of inline images, saturating at the largest value of each.
struct InlineImageCount {
  std::uint32_t images = 0;
  std::uint64_t bytes = 0;
};
// Adds every "input_image" part whose "image_url" is a data address ("data:" and more) found anywhere in the value.
// Walks with its own stack, so a deeply nested value cannot exhaust the thread's.
void count_inline_images(const nlohmann::json& value, InlineImageCount& count);

}  // namespace nomvel::agentic::agent_protocol
