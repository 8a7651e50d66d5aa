#include "nomvel/agentic/provider_transport/search_response.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::provider_transport::search {

// Spelled out: a neighbouring source of the component may name nlohmann's value `json` in a batch with this one.
namespace search_json = ::nomvel::json;

namespace {

constexpr std::string_view kSearchResponseModule = "nomvel_agentic::provider_transport::search";

}  // namespace

NOMVEL_JSON_TYPE(Annotation) {
  using Citation = OpenAiPublicSearchCitation;
  static const auto& decl =
      search_json::tagged_union<Annotation>(kSearchResponseModule, "Annotation", {},
                                            search_json::Tagging::internal("type"))
          .variant<Citation>("url_citation", {},
                             search_json::fields<Citation>()
                                 .field("url", &Citation::url, search_json::required)
                                 .field("title", &Citation::title, search_json::required)
                                 .field("start_index", &Citation::start_index, search_json::required)
                                 .field("end_index", &Citation::end_index, search_json::required)
                                 .ignore_unknown_keys())
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Content) {
  static const auto& decl =
      search_json::tagged_union<Content>(kSearchResponseModule, "Content", {}, search_json::Tagging::internal("type"))
          .variant<OutputText>("output_text", {},
                               search_json::fields<OutputText>()
                                   .field("text", &OutputText::text, search_json::required)
                                   .field("annotations", &OutputText::annotations, search_json::default_when_missing)
                                   .ignore_unknown_keys())
          .unit<Refusal>("refusal")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Action) {
  static const auto& decl = search_json::record<Action>(kSearchResponseModule, "Action")
                                .field("type", &Action::type, search_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(Output) {
  static const auto& decl =
      search_json::tagged_union<Output>(kSearchResponseModule, "Output", {}, search_json::Tagging::internal("type"))
          .unit<ReasoningOutput>("reasoning")
          .variant<WebSearchCallOutput>("web_search_call", {},
                                        search_json::fields<WebSearchCallOutput>()
                                            .field("id", &WebSearchCallOutput::id, search_json::required)
                                            .field("status", &WebSearchCallOutput::status, search_json::required)
                                            .field("action", &WebSearchCallOutput::action, search_json::required)
                                            .ignore_unknown_keys())
          .variant<MessageOutput>("message", {},
                                  search_json::fields<MessageOutput>()
                                      .field("role", &MessageOutput::role, search_json::required)
                                      .field("status", &MessageOutput::status, search_json::required)
                                      .field("content", &MessageOutput::content, search_json::required)
                                      .ignore_unknown_keys())
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(InputTokensDetails) {
  static const auto& decl = search_json::record<InputTokensDetails>(kSearchResponseModule, "InputTokensDetails")
                                .field("cached_tokens", &InputTokensDetails::cached_tokens, search_json::required)
                                .field("cache_write_tokens", &InputTokensDetails::cache_write_tokens,
                                       search_json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputTokensDetails) {
  static const auto& decl =
      search_json::record<OutputTokensDetails>(kSearchResponseModule, "OutputTokensDetails")
          .field("reasoning_tokens", &OutputTokensDetails::reasoning_tokens, search_json::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Usage) {
  static const auto& decl = search_json::record<Usage>(kSearchResponseModule, "Usage")
                                .field("input_tokens", &Usage::input_tokens, search_json::required)
                                .field("input_tokens_details", &Usage::input_tokens_details, search_json::required)
                                .field("output_tokens", &Usage::output_tokens, search_json::required)
                                .field("output_tokens_details", &Usage::output_tokens_details, search_json::required)
                                .field("total_tokens", &Usage::total_tokens, search_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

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

std::expected<Response, std::string> read_search_response(std::string_view answer) {
  auto read = search_json::read<Response>(answer, search_json::work_conventions);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace nomvel::agentic::provider_transport::search
