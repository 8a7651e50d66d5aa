/*
 * Reads the event stream of the Anthropic Messages API into the items, usage and stop reason of a
 * MessagesStreamState. A start event opens a content block at its index, deltas grow it, and its
 * stop event moves it out and turns it into answer items, so the items follow the order of the
 * stops and not of the indexes. Citations and web search results go to the search ledger on the
 * way. Usage from several events is merged into one running state, from which
 * finish_messages_stream completes the answer.
 */
#include <algorithm>
#include <limits>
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

// Reasons not listed, among them "end_turn" and "stop_sequence", count as a normal end of the
// turn.
LeadStopReason stop_reason_of(std::string_view reason) {
  if (reason == "tool_use") return LeadStopReason::ToolUse;
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return LeadStopReason::OutputLimit;
  if (reason == "refusal") return LeadStopReason::Refused;
  if (reason == "pause_turn") return LeadStopReason::PauseTurn;
  return LeadStopReason::EndTurn;
}

// A missing or other "index" counts as 0.
std::uint64_t block_index(const json& data) { return count_value(member(data, "index")).value_or(0); }

std::expected<AnthropicBlock, LeadModelFailure> started_block(const json& block) {
  const std::string_view type = text_or_empty(block, "type");
  if (type == "text") return AnthropicTextBlock{};
  if (type == "thinking") {
    // What a start already carries counts against the bound its deltas grow within.
    AnthropicThinkingBlock thinking;
    if (auto taken = append_bounded_text(thinking.thinking, text_or_empty(block, "thinking")); !taken) {
      return std::unexpected(taken.error());
    }
    if (auto taken = append_bounded_text(thinking.signature, text_or_empty(block, "signature")); !taken) {
      return std::unexpected(taken.error());
    }
    return thinking;
  }
  if (type == "tool_use" || type == "server_tool_use") {
    const auto id = json_text_member(block, "id");
    const auto name = json_text_member(block, "name");
    // A tool call cannot be answered without its id and name, so both must be strings. The
    // arguments start empty and arrive through deltas.
    if (!id || !name) return protocol();
    return AnthropicToolUseBlock{std::string(*id), std::string(*name), {}, type == "server_tool_use"};
  }
  // Block types not handled above are kept whole, so they can be stored as provider items when
  // they stop.
  return AnthropicRawBlock{block};
}

// A delta takes effect only if its type suits the kind of block that is open. Others, such as a
// text_delta for a thinking block or anything sent to a raw block, are ignored without a failure.
std::expected<void, LeadModelFailure> grow_block(AnthropicBlock& block, const json& delta,
                                                 std::vector<LeadStreamDelta>& deltas) {
  const std::string_view type = text_or_empty(delta, "type");
  if (auto* text = std::get_if<AnthropicTextBlock>(&block)) {
    if (type == "text_delta") {
      const std::string_view piece = text_or_empty(delta, "text");
      if (auto appended = append_bounded_text(text->text, piece); !appended) return appended;
      // Text is the one kind of content shown while it grows; thinking and tool arguments are just
      // buffered until the block stops.
      if (!piece.empty()) deltas.push_back(LeadText{std::string(piece)});
    } else if (type == "citations_delta") {
      const json* citation = member(delta, "citation");
      const auto url = citation != nullptr ? json_text_member(*citation, "url") : std::nullopt;
      // A citation without a URL is skipped. The rest wait in the block and reach the ledger when
      // it stops.
      if (url) {
        text->citations.push_back({std::string(*url), std::string(text_or_empty(*citation, "title")),
                                   std::string(text_or_empty(*citation, "cited_text"))});
      }
    }
  } else if (auto* thinking = std::get_if<AnthropicThinkingBlock>(&block)) {
    if (type == "thinking_delta") return append_bounded_text(thinking->thinking, text_or_empty(delta, "thinking"));
    if (type == "signature_delta") return append_bounded_text(thinking->signature, text_or_empty(delta, "signature"));
  } else if (auto* tool_use = std::get_if<AnthropicToolUseBlock>(&block)) {
    if (type == "input_json_delta")
      return append_bounded_text(tool_use->arguments, text_or_empty(delta, "partial_json"));
  }
  return {};
}

void keep_provider_item(std::vector<LeadAnswerItem>& items, json value) {
  items.push_back(LeadProviderItem{wrap_provider_item(WireFamily::AnthropicMessages, std::move(value))});
}

std::expected<bool, LeadModelFailure> start_block(MessagesStreamState& state, const json& data) {
  const json* block = member(data, "content_block");
  if (block == nullptr) return protocol();
  const std::uint64_t index = block_index(data);
  // The index comes from the stream and sets the size of the list, so it is bounded before the
  // resize. Index 5 on an empty list makes 6 slots, of which 0 to 4 stay empty.
  if (index > kMaxAnthropicBlockIndex) return protocol();
  auto started = started_block(*block);
  if (!started) return std::unexpected(started.error());
  if (index >= state.blocks.size()) state.blocks.resize(index + 1);
  // A second start at the same index replaces the block that was open there.
  state.blocks[index] = std::move(*started);
  return false;
}

std::expected<bool, LeadModelFailure> stop_block(MessagesStreamState& state, const json& data,
                                                 std::vector<LeadStreamDelta>& deltas) {
  const std::uint64_t index = block_index(data);
  if (index >= state.blocks.size() || !state.blocks[index]) return protocol();
  AnthropicBlock block = std::move(*state.blocks[index]);
  // Moving out of an optional leaves it engaged, so without the reset a repeated stop or a late
  // delta would be accepted for a spent block.
  state.blocks[index].reset();
  auto finished = finish_anthropic_block(std::move(block), state.items, state.ledger, state.tool_calls, deltas);
  if (!finished) return std::unexpected(finished.error());
  return false;
}

}  // namespace

// Merges one usage report into the state. The stored input count includes cache reads and writes,
// while the reported input_tokens holds just the uncached part. Input 10, cache read 100 and cache
// creation 20 give 130; a later report with only cache read 150 keeps the uncached 10 and gives 10
// + 150 + 20 = 180.
void read_anthropic_usage(MessagesStreamState& state, const json& usage) {
  const auto input = count_value(member(usage, "input_tokens"));
  const auto cache_read = count_value(member(usage, "cache_read_input_tokens"));
  const auto cache_creation = count_value(member(usage, "cache_creation_input_tokens"));
  std::uint64_t& cached = state.usage.cached_input_tokens;
  std::uint64_t& cache_write = state.cache_write_tokens;
  if (input || cache_read || cache_creation) {
    // Without a new uncached count the previous one stays: what the last input held beyond the cache values.
    const std::uint64_t previous_cache = saturating_token_sum(cached, cache_write);
    const std::uint64_t uncached = input ? *input
                                   : state.usage.input_tokens > previous_cache
                                       ? state.usage.input_tokens - previous_cache
                                       : 0;
    // These are references into the state, so the old cache sum had to be taken before they are
    // overwritten. A value absent from the report keeps its previous count.
    if (cache_read) cached = *cache_read;
    if (cache_creation) cache_write = *cache_creation;
    state.usage.input_tokens = saturating_token_sum(saturating_token_sum(uncached, cached), cache_write);
  }
  // Output counts replace each other and are not added: 40 followed by 90 leaves 90.
  if (const auto output = count_value(member(usage, "output_tokens"))) state.usage.output_tokens = *output;
  static const json::json_pointer searches_at("/server_tool_use/web_search_requests");
  // The count is capped at the largest 32-bit value, since a plain cast would wrap around.
  if (const auto searches = count_value(at_pointer(usage, searches_at))) {
    state.reported_web_searches =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*searches, std::numeric_limits<std::uint32_t>::max()));
  }
}

// Turns a stopped block into answer items, search records and deltas. The block is consumed, and
// the only failure is a tool call beyond the limit.
std::expected<void, LeadModelFailure> finish_anthropic_block(AnthropicBlock&& block, std::vector<LeadAnswerItem>& items,
                                                             LeadSearchLedger& ledger, std::uint32_t& tool_calls,
                                                             std::vector<LeadStreamDelta>& deltas) {
  if (auto* text = std::get_if<AnthropicTextBlock>(&block)) {
    for (const AnthropicCitation& citation : text->citations) {
      add_search_citation(ledger, citation.url, citation.title, citation.cited_text);
    }
    // The new records become deltas at once, even if the block holds no text and therefore adds no
    // item.
    drain_search_ledger(ledger, deltas);
    if (!text->text.empty()) items.push_back(LeadText{std::move(text->text)});
  } else if (auto* thinking = std::get_if<AnthropicThinkingBlock>(&block)) {
    // The block is rebuilt in the provider's own shape, with the signature beside the thinking it
    // belongs to. Both fields are written even when empty.
    json value = json::object();
    value["type"] = "thinking";
    value["thinking"] = std::move(thinking->thinking);
    value["signature"] = std::move(thinking->signature);
    keep_provider_item(items, std::move(value));
  } else if (auto* tool_use = std::get_if<AnthropicToolUseBlock>(&block)) {
    // Tools run by the provider do not count against the limit. The check comes before parsing, so
    // a refused call leaves no item or delta.
    if (!tool_use->server) {
      if (auto taken = take_lead_tool_call(tool_calls); !taken) return taken;
    }
    json input = parse_tool_arguments(tool_use->arguments);
    if (tool_use->server) {
      if (tool_use->name == "web_search") {
        // The search has to be recorded before the id and name are moved into the provider item
        // below.
        record_search(ledger, tool_use->id, text_or_empty(input, "query"));
      }
      json value = json::object();
      value["type"] = "server_tool_use";
      value["id"] = std::move(tool_use->id);
      value["name"] = std::move(tool_use->name);
      value["input"] = std::move(input);
      keep_provider_item(items, std::move(value));
    } else {
      LeadToolCall call{std::move(tool_use->id), std::move(tool_use->name), std::move(input)};
      // The delta gets a copy first, because the next line moves the call into the items.
      deltas.push_back(call);
      items.push_back(std::move(call));
    }
  } else {
    // The three other kinds were ruled out above; a new alternative without its own branch would
    // make std::get throw here.
    json& raw = std::get<AnthropicRawBlock>(block).block;
    const json* content = member(raw, "content");
    if (json_text_member(raw, "type") == "web_search_tool_result" && content != nullptr && content->is_array()) {
      // A result naming no search files its sources under the newest one.
      const auto search_id = json_text_member(raw, "tool_use_id");
      for (const json& source : *content) {
        if (const auto url = json_text_member(source, "url")) {
          add_search_source(ledger, search_id, *url, text_or_empty(source, "title"), "");
        }
      }
    }
    // The content pointer and the views above point into raw, so it may be moved only after the
    // sources are recorded.
    keep_provider_item(items, std::move(raw));
  }
  return {};
}

// Returns true only for message_stop. Unknown types return false and change nothing, so events
// such as "ping" do not end the turn.
std::expected<bool, LeadModelFailure> read_messages_event(MessagesStreamState& state, std::string_view type,
                                                          const json& data, std::vector<LeadStreamDelta>& deltas) {
  if (type == "message_start") {
    static const json::json_pointer usage_at("/message/usage");
    if (const json* usage = at_pointer(data, usage_at)) read_anthropic_usage(state, *usage);
    return false;
  }
  if (type == "message_delta") {
    // A message_delta without a usage object leaves the counts as they are.
    if (const json* usage = member(data, "usage"); usage != nullptr && usage->is_object()) {
      read_anthropic_usage(state, *usage);
    }
    static const json::json_pointer stop_at("/delta/stop_reason");
    // A null or missing reason keeps the one set before.
    if (const json* reason = at_pointer(data, stop_at); reason != nullptr && reason->is_string()) {
      state.stop_reason = stop_reason_of(reason->get_ref<const std::string&>());
    }
    return false;
  }
  if (type == "message_stop") return true;
  if (type == "content_block_start") return start_block(state, data);
  if (type == "content_block_delta") {
    const json* delta = member(data, "delta");
    const std::uint64_t index = block_index(data);
    // A delta needs a block that was started and not yet stopped; the test also guards the access
    // by index below.
    if (delta == nullptr || index >= state.blocks.size() || !state.blocks[index]) return protocol();
    if (auto grown = grow_block(*state.blocks[index], *delta, deltas); !grown) return std::unexpected(grown.error());
    return false;
  }
  if (type == "content_block_stop") return stop_block(state, data, deltas);
  if (type == "error") {
    static const json::json_pointer type_at("/error/type");
    const json* code = at_pointer(data, type_at);
    return provider_failure(text_of(code));
  }
  return false;
}

// Builds the answer through the shared ledger finish, then adds what is special to this family.
std::expected<LeadTurnAnswer, LeadModelFailure> finish_messages_stream(MessagesStreamState&& state,
                                                                       std::vector<LeadStreamDelta>& deltas) {
  auto answer = finish_with_ledger(state, state.ledger, deltas);
  if (!answer) return answer;
  answer->cache_write_tokens = state.cache_write_tokens;
  // A count reported by the provider, even 0, replaces the one already in the answer.
  if (state.reported_web_searches) answer->web_searches = *state.reported_web_searches;
  return answer;
}

}  // namespace nomvel::agentic::provider_transport
