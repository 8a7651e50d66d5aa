#include "nomvel/agentic/provider_transport/search_response.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::provider_transport::search {

namespace {

constexpr std::string_view kSearchResponseModule = "nomvel_agentic::provider_transport::search";

}  // namespace

NOMVEL_JSON_TYPE(Annotation) {
  static const auto& decl =
      json::tagged_union<Annotation>(kSearchResponseModule, "Annotation", {}, json::Tagging::internal("type"))
          .variant<OpenAiPublicSearchCitation>("url_citation", {},
                                               json::fields<OpenAiPublicSearchCitation>()
                                                   .field("url", &OpenAiPublicSearchCitation::url, json::required)
                                                   .field("title", &OpenAiPublicSearchCitation::title, json::required)
                                                   .field("start_index", &OpenAiPublicSearchCitation::start_index,
                                                          json::required)
                                                   .field("end_index", &OpenAiPublicSearchCitation::end_index,
                                                          json::required)
                                                   .ignore_unknown_keys())
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Content) {
  static const auto& decl =
      json::tagged_union<Content>(kSearchResponseModule, "Content", {}, json::Tagging::internal("type"))
          .variant<OutputText>("output_text", {},
                               json::fields<OutputText>()
                                   .field("text", &OutputText::text, json::required)
                                   .field("annotations", &OutputText::annotations, json::default_when_missing)
                                   .ignore_unknown_keys())
          .unit<Refusal>("refusal")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(Action) {
  static const auto& decl = json::record<Action>(kSearchResponseModule, "Action")
                                .field("type", &Action::type, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(Output) {
  static const auto& decl =
      json::tagged_union<Output>(kSearchResponseModule, "Output", {}, json::Tagging::internal("type"))
          .unit<ReasoningOutput>("reasoning")
          .variant<WebSearchCallOutput>("web_search_call", {},
                                        json::fields<WebSearchCallOutput>()
                                            .field("id", &WebSearchCallOutput::id, json::required)
                                            .field("status", &WebSearchCallOutput::status, json::required)
                                            .field("action", &WebSearchCallOutput::action, json::required)
                                            .ignore_unknown_keys())
          .variant<MessageOutput>("message", {},
                                  json::fields<MessageOutput>()
                                      .field("role", &MessageOutput::role, json::required)
                                      .field("status", &MessageOutput::status, json::required)
                                      .field("content", &MessageOutput::content, json::required)
                                      .ignore_unknown_keys())
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(InputTokensDetails) {
  static const auto& decl = json::record<InputTokensDetails>(kSearchResponseModule, "InputTokensDetails")
                                .field("cached_tokens", &InputTokensDetails::cached_tokens, json::required)
                                .field("cache_write_tokens", &InputTokensDetails::cache_write_tokens,
                                       json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputTokensDetails) {
  static const auto& decl = json::record<OutputTokensDetails>(kSearchResponseModule, "OutputTokensDetails")
                                .field("reasoning_tokens", &OutputTokensDetails::reasoning_tokens, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(Usage) {
  static const auto& decl = json::record<Usage>(kSearchResponseModule, "Usage")
                                .field("input_tokens", &Usage::input_tokens, json::required)
                                .field("input_tokens_details", &Usage::input_tokens_details, json::required)
                                .field("output_tokens", &Usage::output_tokens, json::required)
                                .field("output_tokens_details", &Usage::output_tokens_details, json::required)
                                .field("total_tokens", &Usage::total_tokens, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(Response) {
  static const auto& decl = json::record<Response>(kSearchResponseModule, "Response")
                                .field("id", &Response::id, json::required)
                                .field("object", &Response::object, json::required)
                                .field("status", &Response::status, json::required)
                                .field("model", &Response::model, json::required)
                                .field("service_tier", &Response::service_tier, json::required)
                                .field("error", &Response::error, json::null_when_none)
                                .field("incomplete_details", &Response::incomplete_details, json::null_when_none)
                                .field("output", &Response::output, json::required)
                                .field("usage", &Response::usage, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

std::expected<Response, std::string> read_search_response(std::string_view answer) {
  auto read = json::read<Response>(answer, json::work_conventions);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

}  // namespace nomvel::agentic::provider_transport::search
