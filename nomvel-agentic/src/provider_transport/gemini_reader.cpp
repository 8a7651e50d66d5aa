/*
 * Turns the chunks of a Gemini stream into one turn's answer. Each event updates the shared stream
 * state and appends deltas for the observer; the finishing step then consumes that state. The
 * state keeps two records of the same answer: items, with text gathered until a call or the end
 * flushes it, and parts close to the provider's own form, handed back only when a thought
 * signature was seen. Search grounding is just stored while the stream runs and is read at the
 * end.
 */
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/family_readers.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_reading.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using namespace family_reading;
using json = nlohmann::json;

constexpr std::string_view kQuerySeparator = " \u00B7 ";

// The status text is preferred, and the code serves only when there is none, so provider_failure
// gets some text in either case.
std::unexpected<LeadModelFailure> gemini_chunk_error(const json& error) {
  if (const auto status = json_text_member(error, "status")) return provider_failure(*status);
  const json* code = member(error, "code");
  // The code as JSON text: a number 429 reads as "429", a missing code as "null".
  return provider_failure(code != nullptr ? code->dump() : "null");
}

// The counts are assigned, not added, so a later usage object replaces an earlier one. Thoughts
// count as output too: 50 candidate tokens and 20 thought tokens give 70 output tokens, of which
// 20 are reasoning.
void read_usage(GeminiStreamState& state, const json& usage) {
  state.usage.input_tokens = saturating_token_sum(json_count_at(usage, {"promptTokenCount"}),
                                                  json_count_at(usage, {"toolUsePromptTokenCount"}));
  state.usage.cached_input_tokens = json_count_at(usage, {"cachedContentTokenCount"});
  const std::uint64_t thoughts = json_count_at(usage, {"thoughtsTokenCount"});
  state.usage.output_tokens = saturating_token_sum(json_count_at(usage, {"candidatesTokenCount"}), thoughts);
  state.usage.reasoning_tokens = thoughts;
}

std::expected<void, LeadModelFailure> read_call(GeminiStreamState& state, const json& part,
                                                std::vector<LeadStreamDelta>& deltas) {
  if (state.tool_calls >= kMaxLeadToolCalls) return protocol();
  // Text gathered so far becomes an item first; otherwise words that came before the call would
  // land behind it in the answer.
  flush_gemini_text(state);
  const json& call = *member(part, "functionCall");
  const auto name = json_text_member(call, "name");
  if (!name) return protocol();
  const auto given_id = json_text_member(call, "id");
  // With state.tool_calls at 2 the made-up id is "gemini_call_2". The prefix has to match the one
  // the Gemini writer looks for, because the writer leaves such ids out of the tool responses it
  // sends.
  std::string id = given_id ? std::string(*given_id) : "gemini_call_" + std::to_string(state.tool_calls);
  const json* args = member(call, "args");
  // A call without "args" gets an empty object. The limit below is measured on the arguments' JSON
  // text, so quotes and braces count as well.
  json arguments = args != nullptr ? *args : json::object();
  if (arguments.dump().size() > kMaxLeadTextBytes) return protocol();
  if (auto taken = take_lead_tool_call(state); !taken) return taken;
  LeadToolCall lead_call{std::move(id), std::string(*name), std::move(arguments)};
  // The delta takes a copy and the item then takes the call itself, so these two lines cannot
  // change places.
  deltas.push_back(lead_call);
  state.items.push_back(std::move(lead_call));
  // The part is kept as it came, with any signature on it, for the replay in a later request.
  state.parts.push_back(part);
  return {};
}

// The text goes three ways: into pending_text for the item, out as a delta, and into the replay
// parts. An empty text gives no delta, but its part can still be kept, since it may carry a
// signature.
std::expected<void, LeadModelFailure> read_text(GeminiStreamState& state, const json& part, std::string_view text,
                                                std::vector<LeadStreamDelta>& deltas) {
  if (auto appended = append_bounded_text(state.pending_text, text); !appended) return appended;
  if (!text.empty()) deltas.push_back(LeadText{std::string(text)});
  // Consecutive plain text parts go back as one; a part with its own signature stays apart.
  if (!state.parts.empty() && !part.contains("thoughtSignature")) {
    json& last = state.parts.back();
    // Text is never merged into a call's part, so text after a call starts a part of its own.
    // After a plain text part "Hel", the chunk "lo" leaves one part "Hello", although the observer
    // got two deltas.
    if (last.is_object() && !last.contains("functionCall")) {
      const auto merged = last.find("text");
      if (merged != last.end()) {
        // In place: a run of many small chunks would otherwise copy its whole text once per chunk.
        if (merged->is_string()) {
          merged->get_ref<std::string&>().append(text);
        } else {
          *merged = std::string(text);
        }
        return {};
      }
    }
  }
  state.parts.push_back(part);
  return {};
}

// Thoughts are tested before calls and text, so thought text reaches neither the items nor the
// deltas. A signature on a part of whatever kind sets the flag that makes finish_gemini_stream
// attach the replay parts. A part that is no thought, call or text is dropped.
std::expected<void, LeadModelFailure> read_part(GeminiStreamState& state, const json& part,
                                                std::vector<LeadStreamDelta>& deltas) {
  const json* signature = member(part, "thoughtSignature");
  if (signature != nullptr) state.thought_signature_seen = true;
  if (const json* thought = member(part, "thought"); thought != nullptr && *thought == true) {
    // The thought text is not kept: only its signature goes back.
    if (signature != nullptr) {
      json kept = json::object();
      kept["thoughtSignature"] = *signature;
      kept["text"] = "";
      state.parts.push_back(std::move(kept));
    }
    return {};
  }
  if (part.contains("functionCall")) return read_call(state, part, deltas);
  if (const auto text = json_text_member(part, "text")) return read_text(state, part, *text, deltas);
  return {};
}

// The grounding of the turn's last grounded chunk: one search of all its queries, its chunks as sources with the
// segment text of the first support that cites them.
void read_grounding(const json& grounding, LeadSearchLedger& ledger) {
  std::string query;
  std::uint32_t queries = 0;
  const json* listed = member(grounding, "webSearchQueries");
  for (const json& entry : elements(listed)) {
    if (!entry.is_string()) continue;
    // The record keeps 400 characters; the rest of a hostile list need not be joined first.
    if (query.size() <= kMaxLeadTextBytes) {
      // The separator goes in from the second query on: "a" and "b" become "a · b". The size is
      // tested before the append, so the last entry joined may carry the text past the limit;
      // entries after that are still counted.
      if (queries > 0) query.append(kQuerySeparator);
      query.append(entry.get_ref<const std::string&>());
    }
    ++queries;
  }
  // Grounding without a single text query records no search, and its chunks are then not listed as
  // sources.
  if (queries == 0) return;
  record_search(ledger, std::nullopt, query);
  // One record stands for the whole list, but the count is of queries: three queries give one
  // record and a count of 3. It is assigned after record_search, so it holds whatever that call
  // left there.
  ledger.searches = queries;

  const json* chunks = member(grounding, "groundingChunks");
  // A missing or non-array list counts as zero chunks, which keeps the loop at the end from
  // touching a null pointer.
  const std::size_t chunk_count = chunks != nullptr && chunks->is_array() ? chunks->size() : 0;
  // Only chunks that exist can be cited, so the indexes a support lists cannot grow this past the chunk list. The
  // texts stay in the grounding; a view without data is a chunk no support cited yet, an empty segment is "".
  std::vector<std::string_view> cited(chunk_count);
  const json* supports = member(grounding, "groundingSupports");
  static const json::json_pointer segment_at("/segment/text");
  for (const json& support : elements(supports)) {
    const json* indices = member(support, "groundingChunkIndices");
    if (indices == nullptr || !indices->is_array()) continue;
    const json* segment = at_pointer(support, segment_at);
    const std::string_view text = text_of(segment);
    for (const json& index : *indices) {
      const auto at = count_value(&index);
      // The first support to cite a chunk wins. If the first cites chunks 0 and 1 with "A" and the
      // second cites 1 and 2 with "B", the chunks get A, A and B.
      if (at && *at < cited.size() && cited[*at].data() == nullptr) cited[*at] = text;
    }
  }
  static const json::json_pointer uri_at("/web/uri");
  static const json::json_pointer title_at("/web/title");
  for (std::size_t i = 0; i < chunk_count; ++i) {
    const json& chunk = (*chunks)[i];
    const json* uri = at_pointer(chunk, uri_at);
    // A chunk without a text address is skipped but keeps its place in the count, so cited[i]
    // still belongs to chunk i.
    if (uri == nullptr || !uri->is_string()) continue;
    add_search_source(ledger, std::nullopt, uri->get_ref<const std::string&>(), text_of(at_pointer(chunk, title_at)),
                      cited[i]);
  }
}

// The order of the tests decides. A blocked prompt wins over everything else, and a refusal or the
// token limit wins over calls that arrived before it. A stream that ends without a finish reason
// is accepted only if it brought a call. A reason that none of the tests names counts as a normal
// end.
std::expected<LeadStopReason, LeadModelFailure> stop_reason_of(const GeminiStreamState& state) {
  const bool called = state.tool_calls > 0;
  if (state.prompt_blocked) return LeadStopReason::Refused;
  if (!state.finish_reason) {
    if (called) return LeadStopReason::ToolUse;
    return protocol();
  }
  const std::string_view reason = *state.finish_reason;
  for (const std::string_view refused :
       {"SAFETY", "BLOCKLIST", "RECITATION", "IMAGE_SAFETY", "PROHIBITED_CONTENT", "SPII"}) {
    if (reason == refused) return LeadStopReason::Refused;
  }
  if (reason == "MAX_TOKENS") return LeadStopReason::OutputLimit;
  if (reason == "UNEXPECTED_TOOL_CALL" || reason == "MALFORMED_FUNCTION_CALL") return protocol();
  return called ? LeadStopReason::ToolUse : LeadStopReason::EndTurn;
}

}  // namespace

void flush_gemini_text(GeminiStreamState& state) {
  if (state.pending_text.empty()) return;
  state.items.push_back(LeadText{std::move(state.pending_text)});
  // A moved-from string has an unspecified value; clearing it makes the next append start from
  // empty.
  state.pending_text.clear();
}

std::expected<bool, LeadModelFailure> read_gemini_event(GeminiStreamState& state, const json& data,
                                                        std::vector<LeadStreamDelta>& deltas) {
  // The error is looked for first, so a chunk that carries one changes nothing in the state.
  if (const json* error = member(data, "error")) return gemini_chunk_error(*error);
  static const json::json_pointer block_reason_at("/promptFeedback/blockReason");
  if (at_pointer(data, block_reason_at) != nullptr) state.prompt_blocked = true;
  if (const json* usage = member(data, "usageMetadata"); usage != nullptr && usage->is_object()) {
    read_usage(state, *usage);
  }
  static const json::json_pointer candidate_at("/candidates/0");
  const json* candidate = at_pointer(data, candidate_at);
  // A chunk without a candidate is no failure: it may bring only usage or the news of a blocked
  // prompt, both read above.
  if (candidate == nullptr) return false;
  static const json::json_pointer parts_at("/content/parts");
  const json* parts = at_pointer(*candidate, parts_at);
  for (const json& part : elements(parts)) {
    if (!part.is_object()) continue;
    if (auto read = read_part(state, part, deltas); !read) return std::unexpected(read.error());
  }
  if (const json* grounding = member(*candidate, "groundingMetadata")) state.grounding = *grounding;
  // The reason is only stored, and the result stays false even then, so chunks after it are still
  // read and a later reason replaces this one.
  if (const auto reason = json_text_member(*candidate, "finishReason")) state.finish_reason = std::string(*reason);
  return false;
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_gemini_stream(GeminiStreamState&& state,
                                                                     std::vector<LeadStreamDelta>& deltas) {
  // Trailing text has no call behind it to flush it, so it becomes an item here, before the items
  // are moved into the answer.
  flush_gemini_text(state);
  LeadSearchLedger ledger;
  if (state.grounding) read_grounding(*state.grounding, ledger);
  drain_search_ledger(ledger, deltas);
  const auto stop_reason = stop_reason_of(state);
  if (!stop_reason) return std::unexpected(stop_reason.error());
  LeadTurnAnswer answer;
  answer.usage = state.usage;
  answer.items = std::move(state.items);
  // The signed parts go last, as one provider item beside the texts and calls they repeat; the
  // Gemini writer later sends them in place of those. Without a signature the items alone are
  // enough to rebuild the turn.
  if (state.thought_signature_seen) {
    answer.items.push_back(LeadProviderItem{wrap_provider_item(WireFamily::Gemini, json(std::move(state.parts)))});
  }
  answer.web_searches = ledger.searches;
  answer.stop_reason = *stop_reason;
  return answer;
}

}  // namespace nomvel::agentic::provider_transport
