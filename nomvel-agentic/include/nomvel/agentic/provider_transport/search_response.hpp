#pragma once
// The answer of a model web search through the Responses endpoint, as read from the provider: only what the strict
// reading looks at is kept, every other key is passed over. An output item, content part or annotation of a type
// not listed here does not read, and nor does a count beyond 32 bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::provider_transport::search {

// A cited range of the answer text; indexes count Unicode scalar values.
struct OpenAiPublicSearchCitation {
  std::string url;
  std::string title;
  std::uint32_t start_index = 0;
  std::uint32_t end_index = 0;
  friend bool operator==(const OpenAiPublicSearchCitation&, const OpenAiPublicSearchCitation&) = default;
};

// Tagged by "type": "url_citation" is the only kind.
using Annotation = std::variant<OpenAiPublicSearchCitation>;
NOMVEL_JSON_TYPE(Annotation);

struct OutputText {
  std::string text;
  std::vector<Annotation> annotations;
  friend bool operator==(const OutputText&, const OutputText&) = default;
};
struct Refusal {
  friend bool operator==(Refusal, Refusal) = default;
};
// Tagged by "type": "output_text" or "refusal".
using Content = std::variant<OutputText, Refusal>;
NOMVEL_JSON_TYPE(Content);

struct Action {
  std::string type;
  friend bool operator==(const Action&, const Action&) = default;
};
NOMVEL_JSON_TYPE(Action);

struct ReasoningOutput {
  friend bool operator==(ReasoningOutput, ReasoningOutput) = default;
};
struct WebSearchCallOutput {
  std::string id;
  std::string status;
  Action action;
  friend bool operator==(const WebSearchCallOutput&, const WebSearchCallOutput&) = default;
};
struct MessageOutput {
  std::string role;
  std::string status;
  std::vector<Content> content;
  friend bool operator==(const MessageOutput&, const MessageOutput&) = default;
};
// Tagged by "type": "reasoning", "web_search_call" or "message".
using Output = std::variant<ReasoningOutput, WebSearchCallOutput, MessageOutput>;
NOMVEL_JSON_TYPE(Output);

struct InputTokensDetails {
  std::uint32_t cached_tokens = 0;
  // Not every answer names it; none reads as zero.
  std::uint32_t cache_write_tokens = 0;
  friend bool operator==(const InputTokensDetails&, const InputTokensDetails&) = default;
};
NOMVEL_JSON_TYPE(InputTokensDetails);
struct OutputTokensDetails {
  std::uint32_t reasoning_tokens = 0;
  friend bool operator==(const OutputTokensDetails&, const OutputTokensDetails&) = default;
};
NOMVEL_JSON_TYPE(OutputTokensDetails);
struct Usage {
  std::uint32_t input_tokens = 0;
  InputTokensDetails input_tokens_details;
  std::uint32_t output_tokens = 0;
  OutputTokensDetails output_tokens_details;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
NOMVEL_JSON_TYPE(Usage);

// `error` and `incomplete_details` hold the value as sent; absent and null both read as none.
struct Response {
  std::string id;
  std::string object;
  std::string status;
  std::string model;
  std::string service_tier;
  std::optional<core::work::lead::BlockJsonValue> error;
  std::optional<core::work::lead::BlockJsonValue> incomplete_details;
  std::vector<Output> output;
  Usage usage;
  friend bool operator==(const Response&, const Response&) = default;
};
NOMVEL_JSON_TYPE(Response);

// The answer bytes as one `Response`, under the rules for what models send; the reader's failure text otherwise.
std::expected<Response, std::string> read_search_response(std::string_view answer);

}  // namespace nomvel::agentic::provider_transport::search
