/*
 * Declares how a provider's output items, message contents and citations are read from JSON, one
 * static declaration per type, built on first use. Outputs, contents and annotations are unions
 * told apart by a snake-case "type", while the citation and the search action are plain records.
 * Keys outside a declaration are passed over, but a missing required key fails the read.
 * read_annotation is a separate entry that turns one stored annotation into a citation through the
 * Annotation union.
 */
#include "nomvel/agentic/wires/model_output.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::wires {

namespace {

constexpr std::string_view kProvider = "nomvel_agentic::wires";
using json::required;

// The citation's keys, read alike as a record of its own and as the body of an annotation.
template <class Builder>
Builder& citation_fields(Builder& b) {
  using C = OpenAiPublicSearchCitation;
  // The chain returns the builder it was given, so the record can go on to build() and the union
  // can take the same keys as a variant's body.
  return b.field("url", &C::url, required)
      .field("title", &C::title, required)
      .field("start_index", &C::start_index, required)
      .field("end_index", &C::end_index, required)
      .ignore_unknown_keys();
}

// The bodies that read nothing and pass over whatever they hold (a reasoning item, a refusal). A body of its own
// rather than a unit variant: on the stored road a unit variant holds its tag alone, and a provider's reasoning
// item never does.
template <class Alt>
json::Fields<Alt> nothing_read() {
  json::Fields<Alt> fields;
  fields.ignore_unknown_keys();
  return fields;
}

}  // namespace

NOMVEL_JSON_TYPE(OpenAiPublicSearchCitation) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto builder = json::record<OpenAiPublicSearchCitation>(kProvider, "OpenAiPublicSearchCitation");
    return citation_fields(builder).build();
  }();
  return decl;
}

// The one variant is tagged url_citation, and the citation's four keys lie beside "type" in the
// same object. An annotation with another tag fails, as no other variant is declared.
NOMVEL_JSON_TYPE(Annotation) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto body = json::fields<OpenAiPublicSearchCitation>();
    return json::tagged_union<Annotation>(kProvider, "Annotation", {}, json::Tagging::internal("type"))
        .rename_all(json::Rename::SnakeCase)
        .variant<OpenAiPublicSearchCitation>("UrlCitation", {}, citation_fields(body))
        .build();
  }();
  return decl;
}

// An output_text needs its text. A refusal is known by its tag alone, and whatever else it holds
// is dropped.
NOMVEL_JSON_TYPE(DecisionContent) {
  static const auto& decl = []() -> const json::TypeDecl& {
    auto refusal = nothing_read<ContentRefusal>();
    return json::tagged_union<DecisionContent>(kProvider, "Content", {}, json::Tagging::internal("type"))
        .rename_all(json::Rename::SnakeCase)
        .variant<DecisionText>(
            "OutputText", {},
            json::fields<DecisionText>().field("text", &DecisionText::text, required).ignore_unknown_keys())
        .variant<ContentRefusal>("Refusal", {}, refusal)
        .build();
  }();
  return decl;
}

// Unlike the decision's content, an output_text here must also have annotations; DecisionContent
// passes over that key.
NOMVEL_JSON_TYPE(SearchContent) {
  using T = SearchText;
  static const auto& decl = []() -> const json::TypeDecl& {
    auto refusal = nothing_read<ContentRefusal>();
    return json::tagged_union<SearchContent>(kProvider, "Content", {}, json::Tagging::internal("type"))
        .rename_all(json::Rename::SnakeCase)
        .variant<T>("OutputText", {},
                    json::fields<T>()
                        .field("text", &T::text, required)
                        .field("annotations", &T::annotations, required)
                        .ignore_unknown_keys())
        .variant<ContentRefusal>("Refusal", {}, refusal)
        .build();
  }();
  return decl;
}

// Here "type" is an ordinary field and not a union tag, so it picks no variant and the action's
// other keys are passed over.
NOMVEL_JSON_TYPE(SearchAction) {
  static const auto& decl = json::record<SearchAction>(kProvider, "Action")
                                .field("type", &SearchAction::type, required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Knows the items reasoning and message; a web_search_call fails here, as no variant is declared
// for it. The optional phase has to stay the last field, since the array form can leave off only
// its tail.
NOMVEL_JSON_TYPE(DecisionOutput) {
  using M = DecisionMessage;
  static const auto& decl = []() -> const json::TypeDecl& {
    auto reasoning = nothing_read<OutputReasoning>();
    return json::tagged_union<DecisionOutput>(kProvider, "Output", {}, json::Tagging::internal("type"))
        .rename_all(json::Rename::SnakeCase)
        .variant<OutputReasoning>("Reasoning", {}, reasoning)
        .variant<M>("Message", {},
                    json::fields<M>()
                        .field("role", &M::role, required)
                        .field("status", &M::status, required)
                        .field("content", &M::content, required)
                        // Absent, null, or left off the end of the array form: no phase.
                        .field("phase", &M::phase, json::default_when_missing)
                        .ignore_unknown_keys())
        .build();
  }();
  return decl;
}

// Adds web_search_call to the decision side's items. A phase key in a message is passed over here,
// since no field reads it.
NOMVEL_JSON_TYPE(SearchOutput) {
  using C = WebSearchCall;
  using M = SearchMessage;
  static const auto& decl = []() -> const json::TypeDecl& {
    auto reasoning = nothing_read<OutputReasoning>();
    return json::tagged_union<SearchOutput>(kProvider, "Output", {}, json::Tagging::internal("type"))
        .rename_all(json::Rename::SnakeCase)
        .variant<OutputReasoning>("Reasoning", {}, reasoning)
        .variant<C>("WebSearchCall", {},
                    json::fields<C>()
                        .field("id", &C::id, required)
                        .field("status", &C::status, required)
                        .field("action", &C::action, required)
                        .ignore_unknown_keys())
        .variant<M>("Message", {},
                    json::fields<M>()
                        .field("role", &M::role, required)
                        .field("status", &M::status, required)
                        .field("content", &M::content, required)
                        .ignore_unknown_keys())
        .build();
  }();
  return decl;
}

// A failed read hands its error on as it is. After a good one the union can hold only its one
// declared variant, so std::get finds it.
std::expected<OpenAiPublicSearchCitation, json::ReadError> read_annotation(
    const core::work::lead::BlockJsonValue& annotation) {
  auto read = json::read<Annotation>(annotation.json, json::persisted);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::get<OpenAiPublicSearchCitation>(std::move(*read));
}

}  // namespace nomvel::agentic::wires
