/*
 * Maps the JSON of a search answer onto the Response and usage structs through one declaration per
 * type, and reads an answer with them. Each declaration is built on first use and kept in a
 * function-local static. Unknown keys are ignored at every level declared here, so added fields do
 * no harm, while the absence of a required one makes the read fail. read_search_response is where
 * the declarations are put to use.
 */
#include "nomvel/agentic/provider_transport/search_response.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::provider_transport::search {

// Spelled out: a neighbouring source of the component may name nlohmann's value `json` in a batch with this one.
namespace search_json = ::nomvel::json;

namespace {

// Shared by the four declarations, which places their record names under one module.
constexpr std::string_view kSearchResponseModule = "nomvel_agentic::provider_transport::search";

}  // namespace

// cached_tokens must be present, whereas an answer without cache_write_tokens is accepted and the
// member takes its default. The declared name is shorter than that of the C++ type, so a search
// for one will not find the other.
NOMVEL_JSON_TYPE(InputTokensDetails) {
  static const auto& decl =
      search_json::record<InputTokensDetails>(kSearchResponseModule, "InputDetails")
          .field("cached_tokens", &InputTokensDetails::cached_tokens, search_json::required)
          .field("cache_write_tokens", &InputTokensDetails::cache_write_tokens, search_json::default_when_missing)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The only count taken from this object is the reasoning one; any others beside it are ignored as
// unknown keys.
NOMVEL_JSON_TYPE(OutputTokensDetails) {
  static const auto& decl =
      search_json::record<OutputTokensDetails>(kSearchResponseModule, "OutputDetails")
          .field("reasoning_tokens", &OutputTokensDetails::reasoning_tokens, search_json::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// total_tokens is taken from the answer and not computed, so nothing here ties it to the sum of
// input and output. Both detail objects are required, which means an answer with only the plain
// counts is refused.
NOMVEL_JSON_TYPE(Usage) {
  static const auto& decl = search_json::record<Usage>(kSearchResponseModule, "Usage")
                                .field("input_tokens", &Usage::input_tokens, search_json::required)
                                .field("output_tokens", &Usage::output_tokens, search_json::required)
                                .field("total_tokens", &Usage::total_tokens, search_json::required)
                                .field("input_tokens_details", &Usage::input_tokens_details, search_json::required)
                                .field("output_tokens_details", &Usage::output_tokens_details, search_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// error and incomplete_details are the two members that may hold nothing, and null is how that is
// written. All the others are required, including output and usage.
NOMVEL_JSON_TYPE(Response) {
  static const auto& decl = search_json::record<Response>(kSearchResponseModule, "Response")
                                .field("id", &Response::id, search_json::required)
                                .field("object", &Response::object, search_json::required)
                                .field("status", &Response::status, search_json::required)
                                .field("model", &Response::model, search_json::required)
                                .field("service_tier", &Response::service_tier, search_json::required)
                                .field("error", &Response::error, search_json::null_when_none)
                                .field("incomplete_details", &Response::incomplete_details, search_json::null_when_none)
                                .field("output", &Response::output, search_json::required)
                                .field("usage", &Response::usage, search_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Success means only that the text had the declared shape. Status, error and incomplete_details
// are handed on without being judged, so the caller has to look at them before using the output. A
// failed read comes back as the reader's message text.
std::expected<Response, std::string> read_search_response(std::string_view answer) {
  auto read = search_json::read<Response>(answer, search_json::persisted);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace nomvel::agentic::provider_transport::search
