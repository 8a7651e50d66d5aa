/*
 * Folds the event stream of the OpenAI Responses API into a ResponsesStreamState, one event per
 * call of read_responses_event. That call returns false while more events are expected, true at a
 * terminal event, and an error when the stream must be given up. Text is passed on live through
 * deltas, while the stored answer is built from finished output items. Those items also feed the
 * search ledger, the refusal flag and the tool calls, which the completed event later uses to
 * choose the stop reason. finish_responses_stream then turns the state into the answer.
 */
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/family_readers.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "nomvel/core/utf8.hpp"
#include "provider_transport/family_reading.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using namespace family_reading;
using json = nlohmann::json;

// The wrapper marks the item with its wire family; the request writer asks for the same family
// when it sends earlier items back.
void keep_provider_item(ResponsesStreamState& state, const json& item) {
  state.items.push_back(LeadProviderItem{wrap_provider_item(WireFamily::OpenAiResponses, item)});
}

// Each counter is replaced; a terminal event without "response" or "usage" reports zeros.
void read_usage(ResponsesStreamState& state, const json& data) {
  state.usage.input_tokens = json_count_at(data, {"response", "usage", "input_tokens"});
  state.usage.cached_input_tokens = json_count_at(data, {"response", "usage", "input_tokens_details", "cached_tokens"});
  state.usage.output_tokens = json_count_at(data, {"response", "usage", "output_tokens"});
  state.usage.reasoning_tokens =
      json_count_at(data, {"response", "usage", "output_tokens_details", "reasoning_tokens"});
}

// Depends on the output items having been read before. A tool call outranks a refusal: an answer
// with one call and a refusal part ends as ToolUse, so the call still gets its result.
bool complete(ResponsesStreamState& state, const json& data) {
  read_usage(state, data);
  state.stop_reason = state.tool_calls > 0 ? LeadStopReason::ToolUse
                      : state.refusal_seen ? LeadStopReason::Refused
                                           : LeadStopReason::EndTurn;
  return true;
}

// The characters [start, end) of a part's text; empty when the start is not below the end.
std::string_view cited_run(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // Besides answering an empty range, this keeps the unsigned end - start below from wrapping
  // around.
  if (start >= end) return {};
  // Offsets count characters while substr counts bytes, so the start is found by measuring the
  // leading characters. For "año 1" with start 1 and end 3, the prefix "a" is one byte, the rest
  // is "ño 1", and its first two characters give "ño".
  const std::string_view from = text.substr(core::utf8::first_chars(text, start).size());
  return core::utf8::first_chars(from, end - start);
}

std::expected<void, LeadModelFailure> read_message(ResponsesStreamState& state, const json& item,
                                                   std::vector<LeadStreamDelta>& deltas) {
  std::string text;
  const json* content = member(item, "content");
  for (const json& part : elements(content)) {
    const auto type = json_text_member(part, "type");
    if (!type) continue;
    if (*type == "refusal") {
      state.refusal_seen = true;
    } else if (*type == "output_text") {
      const std::string_view part_text = text_or_empty(part, "text");
      const json* annotations = member(part, "annotations");
      for (const json& note : elements(annotations)) {
        const auto url = json_text_member(note, "url");
        // A note without a URL, or of another type, is skipped. One without offsets still counts
        // as a citation, only with no cited text, since the missing counts read as zero.
        if (json_text_member(note, "type") != "url_citation" || !url) continue;
        const std::string cited = trim_to_chars(
            cited_run(part_text, json_count_at(note, {"start_index"}), json_count_at(note, {"end_index"})),
            kMaxSourceCitedChars);
        add_search_citation(state.ledger, *url, text_or_empty(note, "title"), cited);
      }
      // Going over the bound fails the whole read instead of cutting the text short.
      if (auto appended = append_bounded_text(text, part_text); !appended) return appended;
    }
  }
  if (!text.empty()) state.items.push_back(LeadText{std::move(text)});
  drain_search_ledger(state.ledger, deltas);
  return {};
}

// Only an action of type "search" reaches the ledger, but the item itself is kept in every case so
// that it can be sent back in a later request.
void read_web_search_call(ResponsesStreamState& state, const json& item) {
  const json* action = member(item, "action");
  if (action != nullptr && json_text_member(*action, "type") == "search") {
    static const json::json_pointer first_query("/queries/0");
    const auto named = json_text_member(*action, "query");
    // A single "query" wins; otherwise the first entry of "queries" is used. An action with
    // queries ["a", "b"] and no query is recorded as "a".
    const std::string_view query = named ? *named : text_of(at_pointer(*action, first_query));
    const auto id = json_text_member(item, "id");
    // Must come before the sources, which attach to a record that already exists under this id.
    record_search(state.ledger, id, query);
    const json* sources = member(*action, "sources");
    for (const json& source : elements(sources)) {
      if (const auto url = json_text_member(source, "url")) {
        add_search_source(state.ledger, id, *url, text_or_empty(source, "title"), "");
      }
    }
  }
  keep_provider_item(state, item);
}

std::expected<void, LeadModelFailure> read_output_item(ResponsesStreamState& state, const json& item,
                                                       std::vector<LeadStreamDelta>& deltas) {
  // An item that is no object has no type to read, so it is stored as it came instead of failing
  // the stream.
  if (!item.is_object()) {
    keep_provider_item(state, item);
    return {};
  }
  const std::string_view type = text_or_empty(item, "type");
  if (type == "function_call") {
    // Count, size and required members are tested before anything is stored, so a refused call
    // leaves neither a delta nor an item behind.
    if (state.tool_calls >= kMaxLeadToolCalls) return protocol();
    const std::string_view arguments = text_or_empty(item, "arguments");
    if (arguments.size() > kMaxLeadTextBytes) return protocol();
    const auto call_id = json_text_member(item, "call_id");
    const auto name = json_text_member(item, "name");
    if (!call_id || !name) return protocol();
    if (auto taken = take_lead_tool_call(state); !taken) return taken;
    LeadToolCall call{std::string(*call_id), std::string(*name), parse_tool_arguments(arguments)};
    // Copied here before the move into items on the next step; the other way round the delta would
    // carry a moved-from call.
    deltas.push_back(call);
    state.items.push_back(std::move(call));
  } else if (type == "message") {
    return read_message(state, item, deltas);
  } else if (type == "web_search_call") {
    read_web_search_call(state, item);
  } else {
    keep_provider_item(state, item);
  }
  return {};
}

}  // namespace

// Event types not handled here are ignored and return false, so additional kinds of event do not
// break the stream.
std::expected<bool, LeadModelFailure> read_responses_event(ResponsesStreamState& state, std::string_view type,
                                                           const json& data, std::vector<LeadStreamDelta>& deltas) {
  if (type == "response.output_text.delta") {
    const auto delta = json_text_member(data, "delta");
    if (!delta) return false;
    // The bound holds for the running total of streamed bytes, and is tested before the delta is
    // added or passed on. streamed_text is only this count; the text itself is stored when the
    // finished item arrives.
    if (!fits_lead_text_bound(state.streamed_text, delta->size())) return protocol();
    state.streamed_text += delta->size();
    if (!delta->empty()) deltas.push_back(LeadText{std::string(*delta)});
    return false;
  }
  if (type == "response.output_item.done") {
    const json* item = member(data, "item");
    if (item == nullptr) return protocol();
    if (auto read = read_output_item(state, *item, deltas); !read) return std::unexpected(read.error());
    return false;
  }
  if (type == "response.completed") return complete(state, data);
  if (type == "response.incomplete") {
    const json* response = member(data, "response");
    // Without a response there is no reason to read, so the stop reason follows from the items
    // seen, as for a completed answer.
    if (response == nullptr) return complete(state, data);
    read_usage(state, data);
    static const json::json_pointer reason_at("/incomplete_details/reason");
    const json* reason = at_pointer(*response, reason_at);
    // Only a content filter counts as a refusal; a missing or different reason is taken as
    // reaching the output limit.
    const bool filtered = reason != nullptr && reason->is_string() && *reason == "content_filter";
    state.stop_reason = filtered ? LeadStopReason::Refused : LeadStopReason::OutputLimit;
    return true;
  }
  if (type == "response.failed") {
    static const json::json_pointer code_at("/response/error/code");
    const json* code = at_pointer(data, code_at);
    return provider_failure(text_of(code));
  }
  if (type == "error") {
    // The code is sought at the top level first, then in error.code, then in error.type. An event
    // {"error": {"type": "overloaded"}} is thus classified by "overloaded", and one with none of
    // these by the empty code.
    if (const json* code = member(data, "code")) return provider_failure(text_of(code));
    const json* error = member(data, "error");
    for (const char* key : {"code", "type"}) {
      if (const json* code = error != nullptr ? member(*error, key) : nullptr) {
        return provider_failure(text_of(code));
      }
    }
    return provider_failure("");
  }
  return false;
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_responses_stream(ResponsesStreamState&& state,
                                                                        std::vector<LeadStreamDelta>& deltas) {
  return finish_with_ledger(state, state.ledger, deltas);
}

}  // namespace nomvel::agentic::provider_transport
