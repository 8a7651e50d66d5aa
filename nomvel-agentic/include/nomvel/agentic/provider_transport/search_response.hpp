#pragma once
// The answer of a model web search through the Responses endpoint, as read from the provider: only what the strict
// reading looks at is kept, every other key is passed over. Its output items are the web search family of the agent
// wires (wires::SearchOutput), so an item, content part or annotation of a type outside that family does not read,
// and nor does a count beyond 32 bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::provider_transport::search {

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
  std::vector<wires::SearchOutput> output;
  Usage usage;
  friend bool operator==(const Response&, const Response&) = default;
};
NOMVEL_JSON_TYPE(Response);

// The answer bytes as one `Response`, under the rules for what models send; the reader's failure text otherwise.
std::expected<Response, std::string> read_search_response(std::string_view answer);

}  // namespace nomvel::agentic::provider_transport::search
