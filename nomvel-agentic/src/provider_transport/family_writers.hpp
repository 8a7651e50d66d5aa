#pragma once
// The four wire families' request bodies, each written as one JSON object from a lead turn's request (the dispatch in
// lead_request.cpp serialises it), and the few steps two or more of them share.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/shared_steps.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::agentic::provider_transport {

// The body in the endpoint's wire family.
std::expected<nlohmann::json, LeadModelFailure> write_family_body(const ProviderEndpoint& endpoint,
                                                                  const LeadRequest& request);

// The endpoint's kind picks the providers' dialects.
std::expected<nlohmann::json, LeadModelFailure> write_chat_completions_body(const LeadRequest& request,
                                                                            const ProviderEndpoint& endpoint);
// The request's kind decides strict schemas and the prompt cache key, the endpoint's the search sources.
std::expected<nlohmann::json, LeadModelFailure> write_responses_body(const LeadRequest& request,
                                                                     const ProviderEndpoint& endpoint);
std::expected<nlohmann::json, LeadModelFailure> write_messages_body(const LeadRequest& request);
// Without "model": the model id travels in the request path.
std::expected<nlohmann::json, LeadModelFailure> write_gemini_body(const LeadRequest& request);

// The shared steps.

inline std::unexpected<LeadModelFailure> bad_lead_request() {
  return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
}

// "low", "medium", "high", "xhigh", "max": the setting texts, which Responses and Messages send as they are.
std::string_view effort_setting_text(ReasoningEffort effort);

// "low", "medium" or "high", the stronger efforts as "high": what chat-completions providers and Gemini take.
std::string_view three_level_effort_text(ReasoningEffort effort);

// The content of a tool result for the forms that carry errors in the text: "Error: " before a failed one's.
std::string tool_result_text(const LeadToolResult& result);

// The arguments as compact JSON text; `BadRequest` when they cannot be written.
std::expected<std::string, LeadModelFailure> tool_arguments_text(const LeadToolCall& call);

// "auto", "required", or `named` for a named choice: the two OpenAI forms differ only in the named one.
nlohmann::json openai_tool_choice(const LeadToolChoice& choice, nlohmann::json named);

// The request's tools as the shared tool-entry steps take them, borrowing the request's texts and schemas.
std::vector<agent_protocol::ToolOffer> tool_offers(const LeadRequest& request);

// Whether the request offers a function tool and makes the model use one.
bool forces_tool_use(const LeadRequest& request);

enum class ImageEncoding : std::uint8_t { DataUrl, Base64 };

// The parts of a person's turn in item order: `text_part` of each text (a null value leaves it out) and `image_part` of
// each image with its encoded bytes, once the image passed the image rules; calls and provider items are skipped. The
// first image that fails ends the turn with `BadRequest`.
template <class TextPart, class ImagePart>
std::expected<nlohmann::json, LeadModelFailure> person_parts(const LeadUserMessage& message, ImageEncoding encoding,
                                                             TextPart text_part, ImagePart image_part) {
  nlohmann::json parts = nlohmann::json::array();
  for (const LeadContentItem& item : message.items) {
    if (const auto* text = std::get_if<LeadText>(&item)) {
      if (nlohmann::json part = text_part(text->text); !part.is_null()) parts.push_back(std::move(part));
    } else if (const auto* image = std::get_if<LeadImage>(&item)) {
      auto encoded = encoding == ImageEncoding::DataUrl ? lead_image_data_url(*image) : lead_image_base64(*image);
      if (!encoded) return std::unexpected(encoded.error());
      parts.push_back(image_part(*image, std::move(*encoded)));
    }
  }
  return parts;
}

// Appends `parts` to the last entry of `entries` when that entry is an object of the same "role" whose `parts_key`
// member is an array, else as a new entry {"role": role, parts_key: parts}; nothing for no parts. The Messages and
// Gemini forms merge consecutive turns of one role this way.
void push_same_role_entry(nlohmann::json& entries, std::string_view role, std::string_view parts_key,
                          nlohmann::json parts);

}  // namespace nomvel::agentic::provider_transport
