#pragma once
// The small predicates the decision calls, the web search and the provider request writers filter their inputs with:
// each decides one thing about one node, text, URL parameter or JSON value, and each rule is written once, here.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

// The title, address and image nodes the browser adds to an observation of a page: a paragraph named exactly
// "Page title" with a text and no operations, a link named exactly "Page address" with a destination and no
// operations, an image named exactly "Page image" with an image source.
bool is_synthetic_node(const observation::SemanticNode& node);

bool is_heading_node(const observation::SemanticNode& node);
// An image with an image source.
bool is_image_with_source(const observation::SemanticNode& node);
// A document, paragraph or list item.
bool is_prose_node(const observation::SemanticNode& node);
// An image with a rectangle wider than 63 and higher than 47.
bool is_large_image(const observation::SemanticNode& node);
// A focused textbox, searchbox or combobox with a rectangle, public, that admits fill.
bool is_focused_fillable_field(const observation::SemanticNode& node);
// The node's name equals the text, or its text does.
bool name_or_text_equals(const observation::SemanticNode& node, std::string_view text);

// Whether activating a candidate node may change something: any role but link and button; a link that leaves the
// document (its destination and the document address do not both parse to the same address); a button with a
// destination; else a named same-document link or button whose name holds one of the effect words ("buy", "pay",
// "delete", "checkout", ...) as a whole word, or "sign in", "sign up" or "log in". `candidates` holds the candidate
// refs in ascending order; a node outside them never has an effect. The document address is parsed once by the
// caller, none when it does not parse.
bool may_have_effect(const observation::SemanticNode& node, std::span<const std::uint16_t> candidates,
                     const std::optional<url::Url>& document_address);

// At least 0.04, and at least an eighth of the best score.
bool passes_relative_score(double score, double best_score);

// A run of one or two digits not after a digit, followed (after optional blanks) by ":" or "." and two digits, or
// by "am" or "pm" in any case.
bool mentions_clock_time(std::string_view text);

// An ASCII digit, or a character above U+00B1 with a Unicode numeric value ("²", "٣").
bool has_digit(std::string_view text);

// A clock time, or among the lower-cased words: "ago", "today", "yesterday", "just now", a weekday, a month
// abbreviation word of under 10 letters followed by a day of one or two digits, or a short age such as "3d" or "12h".
bool has_recency_words(std::string_view text);

// A token of ASCII letters, digits and hyphens shaped as an issue key: 2 to 7 upper-case letters or digits beginning
// with a letter, a hyphen, and 1 to 6 digits that end the token ("ABC-123").
bool has_issue_key(std::string_view text);

// The query parameters a search address keeps: not "utm_…", "fbclid" or "ref".
bool keep_search_parameter(std::string_view key);
// The query parameters a result address keeps: not "utm_…", "gclid", "fbclid" or "source_impression_id".
bool keep_result_parameter(std::string_view pair_key);
// A "key=value" pair is kept unless its key is "utm_source", "utm_medium" or "utm_campaign" (compared exactly).
bool keep_query_pair(std::string_view pair);

// Every schema keyword but the twelve numeric and count bounds ("minimum", "maxItems", "multipleOf", ...), which
// the providers that take no bounds refuse.
bool keep_schema_keyword(std::string_view keyword);

// A JSON object whose "type" is "text", "image", "tool_use" or "tool_result".
bool keep_content_block(const nlohmann::json& block);

// The pending decision questions: with a record work, none once the page is a challenge, and only the "locate_"
// questions (and "challenge") once the record is done; a question whose value is a plain text is never kept.
struct DecisionToolFilter {
  bool record_work = false;
  bool challenge = false;
  bool done = false;
};
bool keep_decision_tool(std::string_view name, const nlohmann::json& value, DecisionToolFilter filter);

// The node facts the fixed-prompt decisions pick their candidates by. `shown` holds the refs the decision shows,
// ascending; `roles` has bit n set for role code n.
//
// A record member that may answer a cell: no image, no browser-added node, a primary text.
bool is_cell_candidate(const observation::SemanticNode& node);
// A shown node of a selected role, not added by the browser, with a non-empty text or name.
bool is_read_candidate(const observation::SemanticNode& node, std::span<const std::uint16_t> shown,
                       std::uint32_t roles);
// A shown node of a selected role that may answer a column of the kind: a link destination for a Url column, an
// image source for an ImageUrl column, otherwise a node the browser did not add with a text, a name or a value.
bool is_column_candidate(const observation::SemanticNode& node, std::span<const std::uint16_t> shown,
                         std::uint32_t roles, const observation::FieldKind& kind);
// The ref and primary text of a public node the browser did not add.
std::optional<std::pair<std::uint16_t, std::string_view>> node_text_part(const observation::SemanticNode& node);
// A public link or button the browser did not add, outside every dialog, whose primary text holds a clock time.
bool is_timestamp_item_node(std::span<const observation::SemanticNode> nodes, std::size_t index);
// Whether clicking the node may commit something. Only a link to its frame's own address or a button without a
// destination can be harmless: when it has no name, or its name's words hold none of the commit words ("buy",
// "pay", "checkout", ...). `frame_address` is parsed once by the caller.
bool is_consequential_click_target(const observation::SemanticNode& node,
                                   const std::optional<url::Url>& frame_address);

// The Gemini parts of a model turn: {"text": text}, and {"functionCall": {"id", "name", "args"}}.
nlohmann::json gemini_content_part(std::string_view text);
nlohmann::json gemini_content_part(std::string_view call_id, std::string_view name, const nlohmann::json& args);

}  // namespace nomvel::agentic::provider_transport
