#pragma once
// The output of a model answer in the responses form, as two families of strict records: the planning and decision
// calls' items ("reasoning", "message") and the web search call's ("reasoning", "web_search_call", "message"), each
// item and content part tagged by "type" (the failures name them "Output" and "Content" in both families). Provider
// records pass over keys they do not use, unread; a repeated key, a missing required key, an item or content type
// outside the family's list, or a citation that does not fit ends the read of the whole response. A response record
// holds its "output" as a list of one family's items, the tag anywhere among an item's keys: the planning call reads
// its answer on the stored-text road (json::persisted), which also takes the array forms these records allow, and
// the web search call under the Work conventions, which takes objects only.
//
// The strings are kept as they came: whether a role is the assistant's, a status is "completed" or a cited address
// is a web address is the calling step's check.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::wires {

// A citation of a public web page inside a text part of the web search call's answer: the cited run is the
// characters [start_index, end_index) of the part's text.
struct OpenAiPublicSearchCitation {
  std::string url;
  std::string title;
  std::uint32_t start_index = 0;
  std::uint32_t end_index = 0;
  friend bool operator==(const OpenAiPublicSearchCitation&, const OpenAiPublicSearchCitation&) = default;
};
// Tagged "url_citation", its only name.
using Annotation = std::variant<OpenAiPublicSearchCitation>;

// A refusal keeps nothing of what it says: the model declined, and its words are not an answer.
struct ContentRefusal {
  friend bool operator==(const ContentRefusal&, const ContentRefusal&) = default;
};
// A decision-family text part keeps its text alone; any citations it carries are dropped.
struct DecisionText {
  std::string text;
  friend bool operator==(const DecisionText&, const DecisionText&) = default;
};
// Its annotations are kept as the values they came as and turned into citations one by one (`read_annotation`) only
// when the call needs them: an annotation of another kind never fails the reading of the answer.
struct SearchText {
  std::string text;
  std::vector<core::work::lead::BlockJsonValue> annotations;
  friend bool operator==(const SearchText&, const SearchText&) = default;
};
using DecisionContent = std::variant<DecisionText, ContentRefusal>;
using SearchContent = std::variant<SearchText, ContentRefusal>;

// A reasoning item is accepted whatever it holds and keeps nothing.
struct OutputReasoning {
  friend bool operator==(const OutputReasoning&, const OutputReasoning&) = default;
};
struct DecisionMessage {
  std::string role;
  std::string status;
  std::vector<DecisionContent> content;
  std::optional<std::string> phase;
  friend bool operator==(const DecisionMessage&, const DecisionMessage&) = default;
};
// The action of a web search call: only its "type" is read.
struct SearchAction {
  std::string type;
  friend bool operator==(const SearchAction&, const SearchAction&) = default;
};
struct WebSearchCall {
  std::string id;
  std::string status;
  SearchAction action;
  friend bool operator==(const WebSearchCall&, const WebSearchCall&) = default;
};
struct SearchMessage {
  std::string role;
  std::string status;
  std::vector<SearchContent> content;
  friend bool operator==(const SearchMessage&, const SearchMessage&) = default;
};
using DecisionOutput = std::variant<OutputReasoning, DecisionMessage>;
using SearchOutput = std::variant<OutputReasoning, WebSearchCall, SearchMessage>;

NOMVEL_JSON_TYPE(OpenAiPublicSearchCitation);
NOMVEL_JSON_TYPE(Annotation);
NOMVEL_JSON_TYPE(DecisionContent);
NOMVEL_JSON_TYPE(SearchContent);
NOMVEL_JSON_TYPE(SearchAction);
NOMVEL_JSON_TYPE(DecisionOutput);
NOMVEL_JSON_TYPE(SearchOutput);

// One kept annotation value as the citation it carries: an object (or the array form, its variant name first)
// tagged "url_citation" whose keys read as `OpenAiPublicSearchCitation`; the reader's failure otherwise.
std::expected<OpenAiPublicSearchCitation, json::ReadError> read_annotation(
    const core::work::lead::BlockJsonValue& annotation);

}  // namespace nomvel::agentic::wires
