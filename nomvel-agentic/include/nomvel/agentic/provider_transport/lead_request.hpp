#pragma once
// One turn of the Work lead as the lead client sends it: the request record the run loop fills, the checks every
// body form applies (tool choice, image type and size, the joined system text), the image rules and the detection
// of images, and the writing of the body in the endpoint's wire form as compact JSON with sorted keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxLeadImageBytes = 20'971'520;
inline constexpr std::size_t kLeadBodyFirstCapacity = 128;

struct LeadSystemBlock {
  std::string text;
  // The block asks for a prompt-cache mark.
  bool cache = false;
};

struct LeadToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the JSON schema of the arguments
  bool strict = false;
};

struct LeadImage {
  std::string media_type;
  std::string bytes;
};

using LeadContentItem = std::variant<LeadText, LeadImage, LeadToolCall, LeadProviderItem>;

// The person's turn: only text and images are sent.
struct LeadUserMessage {
  std::vector<LeadContentItem> items;
};
// Earlier answers replayed item by item: text, tool calls and provider items are sent, images skipped.
struct LeadAssistantMessage {
  std::vector<LeadContentItem> items;
};

struct LeadToolResult {
  std::string call_id;
  std::string content;
  bool is_error = false;
};

// The results of the previous assistant turn's tool calls.
struct LeadToolResultsMessage {
  std::vector<LeadToolResult> results;
};

using LeadMessage = std::variant<LeadUserMessage, LeadAssistantMessage, LeadToolResultsMessage>;

// The agent context's fence a request that shows page images is sent under (lead_fence.hpp).
class ImageFence;

enum class LeadToolChoiceMode : std::uint8_t { Auto, Required, Named };

struct LeadToolChoice {
  LeadToolChoiceMode mode = LeadToolChoiceMode::Auto;
  std::string name;  // `Named` only
};

// The writers read every field and change none.
struct LeadRequest {
  std::string model;
  WireFamily wire_family = WireFamily::OpenAiResponses;
  ProviderKind provider_kind = ProviderKind::OpenAi;
  std::vector<LeadSystemBlock> system;
  std::vector<LeadToolDefinition> tools;
  std::vector<LeadMessage> messages;  // oldest first
  std::optional<std::string> prompt_cache_key;  // Responses only
  LeadToolChoice tool_choice;
  // Messages only: the content block, counted from the end of the conversation, that takes the cache mark; 0 and
  // 1 both mean the last block.
  std::size_t cache_breakpoint = 0;
  std::uint32_t max_output_tokens = 0;
  bool web_search = false;
  bool parallel_tool_calls = false;
  std::optional<ReasoningEffort> effort;  // absent: no reasoning setting is sent
  // Required when the request holds images: the turn is sent only while it is open, and ends when it closes.
  std::shared_ptr<ImageFence> image_fence;
};

class LeadWireForm;

// The body in the endpoint's wire form: compact UTF-8 JSON whose objects list their members in ascending byte order
// of their keys, so that equal requests give byte-identical bodies. Never touches the network.
std::expected<std::string, LeadModelFailure> write_lead_request_body(const ProviderEndpoint& endpoint,
                                                                     const LeadRequest& request);
std::expected<std::string, LeadModelFailure> write_lead_request_body(const LeadWireForm& form,
                                                                     const ProviderEndpoint& endpoint,
                                                                     const LeadRequest& request);

// Compact, into a buffer whose first capacity is 128 bytes; `BadRequest` for a value that cannot be written (text
// that is not UTF-8).
std::expected<std::string, LeadModelFailure> serialize_lead_json(const nlohmann::json& value);

// Run by a form only when it sends a tool list: `Required` needs a function tool, `Named` one of exactly that name.
std::expected<void, LeadModelFailure> check_tool_choice(const LeadRequest& request);

// Exactly "image/png", "image/jpeg", "image/gif" or "image/webp"; else `BadRequest`.
std::expected<void, LeadModelFailure> is_supported_image_type(std::string_view media_type);

// The system blocks' texts in order, joined with a blank line; empty blocks take part.
std::string join_instructions(const LeadRequest& request);

// The image's bytes in standard padded Base64, after its type and its size (1 to 20,971,520 bytes) passed.
std::expected<std::string, LeadModelFailure> lead_image_base64(const LeadImage& image);
// "data:", the media type, ";base64," and the Base64 text, written in one pass.
std::expected<std::string, LeadModelFailure> lead_image_data_url(const LeadImage& image);
// Standard padded Base64.
std::string encode_base64(std::string_view bytes);
// `prefix`, then the standard padded Base64 of `bytes`, in one buffer sized once.
std::string prefixed_base64(std::string_view prefix, std::string_view bytes);

// Any message but tool results holds an image, or a provider item in which `json_has_image` finds one.
bool request_has_images(const LeadRequest& request);

// Depth first with a stack of its own: an object with "inline_data", "inlineData" or "image_url", or a "type" of
// "image", "input_image" or "output_image". A value too large or too deep to search (more than 4,096 values,
// nesting deeper than 32, a stack beyond 4,096 entries) counts as an image.
bool json_has_image(const nlohmann::json& value);

}  // namespace nomvel::agentic::provider_transport
