#pragma once
// The events of a Responses or Messages answer stream, each as the record its data reads into. Only what the turn stream reader
// looks at is kept and every other key is passed over; an optional member keeps its absence apart from an empty
// value, since the reader's rules tell the two apart ("the summary must be present and empty").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::agentic::agent_protocol::envelopes {

struct TypeEnvelope {
  std::string type{};
};
NOMVEL_JSON_TYPE(TypeEnvelope);

struct InputTokensDetails {
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  friend bool operator==(const InputTokensDetails&, const InputTokensDetails&) = default;
};
NOMVEL_JSON_TYPE(InputTokensDetails);
struct OutputTokensDetails {
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const OutputTokensDetails&, const OutputTokensDetails&) = default;
};
NOMVEL_JSON_TYPE(OutputTokensDetails);
struct ResponsesUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  InputTokensDetails input_tokens_details;
  OutputTokensDetails output_tokens_details;
  friend bool operator==(const ResponsesUsage&, const ResponsesUsage&) = default;
};
NOMVEL_JSON_TYPE(ResponsesUsage);

struct IncompleteDetails {
  std::optional<std::string> reason{};
};
NOMVEL_JSON_TYPE(IncompleteDetails);

// A summary entry of a reasoning item; the reader asks only whether there is any.
struct SummaryPart {
  std::string type{};
};
NOMVEL_JSON_TYPE(SummaryPart);

// A content part of a final message: an output text carries "text", a refusal "refusal".
struct ContentPart {
  std::string type{};
  std::optional<std::string> text{};
  std::optional<std::string> refusal{};
};
NOMVEL_JSON_TYPE(ContentPart);

struct OutputItem {
  std::string type{};
  std::optional<std::string> id{};
  std::optional<std::string> status{};
  std::optional<std::string> role{};
  std::optional<std::string> call_id{};
  std::optional<std::string> name{};
  std::optional<std::string> arguments{};
  std::optional<std::vector<SummaryPart>> summary{};
  std::optional<std::string> encrypted_content{};
  std::optional<std::vector<ContentPart>> content{};
};
NOMVEL_JSON_TYPE(OutputItem);

struct StreamResponse {
  std::string id{};
  std::string status{};
  std::string model{};
  std::string service_tier{};
  std::optional<ResponsesUsage> usage{};
  std::optional<IncompleteDetails> incomplete_details{};
  // Final on the terminal events.
  std::optional<std::vector<OutputItem>> output{};
};
NOMVEL_JSON_TYPE(StreamResponse);

// "response.created", "response.in_progress" and the four terminal events.
struct ResponseEnvelope {
  std::string type{};
  StreamResponse response;
};
NOMVEL_JSON_TYPE(ResponseEnvelope);
using TerminalEnvelope = ResponseEnvelope;

// At least one of the two texts must be present; the reader checks it.
struct ErrorBody {
  std::optional<std::string> code{};
  std::optional<std::string> message{};
};
NOMVEL_JSON_TYPE(ErrorBody);
struct ErrorEnvelope {
  std::string type{};
  ErrorBody error;
};
NOMVEL_JSON_TYPE(ErrorEnvelope);

struct OutputItemEnvelope {
  std::string type{};
  std::uint64_t output_index = 0;
  OutputItem item;
};
NOMVEL_JSON_TYPE(OutputItemEnvelope);

struct PartType {
  std::string type{};
};
NOMVEL_JSON_TYPE(PartType);
struct ContentPartEnvelope {
  std::string type{};
  std::string item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  PartType part;
};
NOMVEL_JSON_TYPE(ContentPartEnvelope);

struct DeltaEnvelope {
  std::string type{};
  std::string item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  std::string delta{};
};
NOMVEL_JSON_TYPE(DeltaEnvelope);

// The complete text is "text" for an output text and "refusal" for a refusal.
struct DoneEnvelope {
  std::string type{};
  std::string item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  std::optional<std::string> text{};
  std::optional<std::string> refusal{};
};
NOMVEL_JSON_TYPE(DoneEnvelope);

struct ToolArgumentsDeltaEnvelope {
  std::string type{};
  std::string item_id{};
  std::optional<std::uint64_t> output_index{};
  std::string delta{};
};
NOMVEL_JSON_TYPE(ToolArgumentsDeltaEnvelope);

struct ToolArgumentsDoneEnvelope {
  std::string type{};
  std::string item_id{};
  std::optional<std::uint64_t> output_index{};
  std::optional<std::string> name{};
  std::string arguments{};
};
NOMVEL_JSON_TYPE(ToolArgumentsDoneEnvelope);

// --- the Messages form ------------------------------------------------------------------------------------------

// An object that must hold no members: a tool use starts with an empty input, a message with no content.
struct EmptyObject {
  friend bool operator==(const EmptyObject&, const EmptyObject&) = default;
};
NOMVEL_JSON_TYPE(EmptyObject);

// The answer tokens spent on extended thinking, when the provider breaks the answer down.
struct AnthropicOutputDetails {
  std::uint64_t thinking_tokens = 0;
  friend bool operator==(const AnthropicOutputDetails&, const AnthropicOutputDetails&) = default;
};
NOMVEL_JSON_TYPE(AnthropicOutputDetails);

// The geography is required: the request names one, and an answer that does not say where it ran cannot be held
// to it.
struct MessageStartUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;  // 0 when left out
  std::uint64_t cache_read_input_tokens = 0;      // 0 when left out
  std::optional<AnthropicOutputDetails> output_tokens_details{};
  std::string service_tier{};
  std::string inference_geo{};
};
NOMVEL_JSON_TYPE(MessageStartUsage);

struct StreamMessage {
  std::string id{};
  std::string type{};
  std::string role{};
  std::string model{};
  std::vector<EmptyObject> content{};
  std::optional<std::string> stop_reason{};
  std::optional<std::string> stop_sequence{};
  MessageStartUsage usage;
};
NOMVEL_JSON_TYPE(StreamMessage);

struct MessageStartEnvelope {
  std::string type{};
  StreamMessage message;
};
NOMVEL_JSON_TYPE(MessageStartEnvelope);

struct ContentBlock {
  std::string type{};
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  // Read only as empty: a member in it does not read.
  std::optional<EmptyObject> input{};
  std::optional<std::string> text{};
};
NOMVEL_JSON_TYPE(ContentBlock);

struct ContentBlockStartEnvelope {
  std::string type{};
  std::uint32_t index = 0;
  ContentBlock content_block;
};
NOMVEL_JSON_TYPE(ContentBlockStartEnvelope);

struct BlockDelta {
  std::string type{};
  std::optional<std::string> text{};
  std::optional<std::string> partial_json{};
};
NOMVEL_JSON_TYPE(BlockDelta);

struct ContentBlockDeltaEnvelope {
  std::string type{};
  std::uint32_t index = 0;
  BlockDelta delta;
};
NOMVEL_JSON_TYPE(ContentBlockDeltaEnvelope);

// "content_block_stop".
struct IndexedEnvelope {
  std::string type{};
  std::uint32_t index = 0;
};
NOMVEL_JSON_TYPE(IndexedEnvelope);

struct MessageStop {
  std::optional<std::string> stop_reason{};
  std::optional<std::string> stop_sequence{};
};
NOMVEL_JSON_TYPE(MessageStop);

struct MessageDeltaUsage {
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> cache_creation_input_tokens{};
  std::optional<std::uint64_t> cache_read_input_tokens{};
  std::optional<AnthropicOutputDetails> output_tokens_details{};
};
NOMVEL_JSON_TYPE(MessageDeltaUsage);

struct MessageDeltaEnvelope {
  std::string type{};
  MessageStop delta;
  MessageDeltaUsage usage;
};
NOMVEL_JSON_TYPE(MessageDeltaEnvelope);

struct MessagesErrorBody {
  std::string type{};
};
NOMVEL_JSON_TYPE(MessagesErrorBody);
struct MessagesErrorEnvelope {
  std::string type{};
  MessagesErrorBody error;
};
NOMVEL_JSON_TYPE(MessagesErrorEnvelope);

// The event's data as the record, or nothing when it does not read.
template <class Envelope>
std::optional<Envelope> read_envelope(std::string_view data) {
  auto read = json::read<Envelope>(data, json::work_conventions);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace nomvel::agentic::agent_protocol::envelopes
