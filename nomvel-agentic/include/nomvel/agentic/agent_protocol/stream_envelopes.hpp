#pragma once
// The events of a Responses or Messages answer stream, each as the record its data reads into. Only what the turn
// stream reader looks at is kept and every other key is passed over; an optional member keeps its absence apart from
// an empty value, since the reader's rules tell the two apart ("the summary must be present and empty").
//
// Names (identifiers, event and type words) are views into the event's data, taken in place: an envelope lives no
// longer than the data it was read from, and a name written with an escape is refused rather than decoded. Texts
// (`json::Text`) are views too unless their string held escapes; the pieces a reader keeps past the event (tool
// arguments, reasoning content, Messages deltas) are owned copies. Every record also reads as the array of its
// values in declaration order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::agent_protocol::envelopes {

// Any JSON value, kept as the text it came as.
using JsonValue = core::work::lead::BlockJsonValue;

// Read from every event's data before its envelope.
struct EventType {
  std::string_view type{};
};
NOMVEL_JSON_TYPE(EventType);

// --- token usage of the Responses form ----------------------------------------------------------------------------

struct OpenAiInputDetails {
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  friend bool operator==(const OpenAiInputDetails&, const OpenAiInputDetails&) = default;
};
NOMVEL_JSON_TYPE(OpenAiInputDetails);
struct OpenAiOutputDetails {
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const OpenAiOutputDetails&, const OpenAiOutputDetails&) = default;
};
NOMVEL_JSON_TYPE(OpenAiOutputDetails);
// The usage of a streamed answer; the answer body counts in 32 bits instead (provider_transport::search::Usage).
struct OpenAiUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  OpenAiInputDetails input_tokens_details;
  OpenAiOutputDetails output_tokens_details;
  friend bool operator==(const OpenAiUsage&, const OpenAiUsage&) = default;
};
NOMVEL_JSON_TYPE(OpenAiUsage);

// --- the Responses form -------------------------------------------------------------------------------------------

// "response.created" and "response.in_progress".
struct ResponseHead {
  std::string_view id{};
  std::string_view status{};
  std::string_view model{};
  std::string_view service_tier{};
};
NOMVEL_JSON_TYPE(ResponseHead);
struct ResponseEnvelope {
  std::string_view type{};
  ResponseHead response;
};
NOMVEL_JSON_TYPE(ResponseEnvelope);

// The item of "response.output_item.added" and ".done". The arguments and the reasoning content outlive the event
// (they are compared with the final output and carried into the next request), so they are owned.
struct OutputItemHead {
  std::string_view type{};
  std::optional<std::string_view> id{};
  std::optional<std::string_view> call_id{};
  std::optional<std::string_view> name{};
  std::optional<std::string> arguments{};
  std::optional<std::string_view> status{};
  std::optional<std::string_view> role{};
  std::optional<std::vector<JsonValue>> summary{};
  std::optional<std::string> encrypted_content{};
};
NOMVEL_JSON_TYPE(OutputItemHead);
struct OutputItemEnvelope {
  std::string_view type{};
  std::uint64_t output_index = 0;
  OutputItemHead item;
};
NOMVEL_JSON_TYPE(OutputItemEnvelope);

struct ContentPartHead {
  std::string_view type{};
};
NOMVEL_JSON_TYPE(ContentPartHead);
struct ContentPartEnvelope {
  std::string_view type{};
  std::string_view item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  ContentPartHead part;
};
NOMVEL_JSON_TYPE(ContentPartEnvelope);

// "response.output_text.delta" and "response.refusal.delta".
struct DeltaEnvelope {
  std::string_view type{};
  std::string_view item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  json::Text delta{};
};
NOMVEL_JSON_TYPE(DeltaEnvelope);

// The whole text of the part: "text" for an output text, the key "refusal" accepted in its place (both are one
// member, so giving the two is a duplicate).
struct DoneEnvelope {
  std::string_view type{};
  std::string_view item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  json::Text text{};
};
NOMVEL_JSON_TYPE(DoneEnvelope);

struct ToolArgumentsDeltaEnvelope {
  std::string_view type{};
  std::string_view item_id{};
  std::optional<std::uint64_t> output_index{};
  json::Text delta{};
};
NOMVEL_JSON_TYPE(ToolArgumentsDeltaEnvelope);

struct ToolArgumentsDoneEnvelope {
  std::string_view type{};
  std::string_view item_id{};
  std::optional<std::string_view> name{};
  std::optional<std::uint64_t> output_index{};
  json::Text arguments{};
};
NOMVEL_JSON_TYPE(ToolArgumentsDoneEnvelope);

// A content part of the final output. Beyond its type it keeps the texts, so that the final message can be held to
// what was streamed byte for byte.
struct TerminalContentPart {
  std::string_view type{};
  std::optional<json::Text> text{};
  std::optional<json::Text> refusal{};
};
NOMVEL_JSON_TYPE(TerminalContentPart);

// An output item in its final form: the keys of `OutputItemHead` and the content parts of a message.
struct TerminalOutputItem {
  std::string_view type{};
  std::optional<std::string_view> id{};
  std::optional<std::string_view> call_id{};
  std::optional<std::string_view> name{};
  std::optional<std::string> arguments{};
  std::optional<std::string_view> status{};
  std::optional<std::string_view> role{};
  std::optional<std::vector<JsonValue>> summary{};
  std::optional<std::string> encrypted_content{};
  std::vector<TerminalContentPart> content{};
};
NOMVEL_JSON_TYPE(TerminalOutputItem);

struct IncompleteDetails {
  std::string_view reason{};
};
NOMVEL_JSON_TYPE(IncompleteDetails);

struct TerminalResponse {
  std::string_view id{};
  std::string_view status{};
  std::string_view model{};
  std::string_view service_tier{};
  std::optional<OpenAiUsage> usage{};
  std::optional<IncompleteDetails> incomplete_details{};
  std::vector<TerminalOutputItem> output{};
};
NOMVEL_JSON_TYPE(TerminalResponse);

// "response.completed", "response.incomplete", "response.failed" and "response.cancelled".
struct TerminalEnvelope {
  std::string_view type{};
  TerminalResponse response;
};
NOMVEL_JSON_TYPE(TerminalEnvelope);

// The event counts only when one of the two is not empty; the provider's message text is not read.
struct ErrorHead {
  std::string_view code{};
  std::string_view type{};
};
NOMVEL_JSON_TYPE(ErrorHead);
struct ErrorEnvelope {
  std::string_view type{};
  ErrorHead error;
};
NOMVEL_JSON_TYPE(ErrorEnvelope);

// --- the Messages form ----------------------------------------------------------------------------------------

// An object that must hold no members: a tool use starts with an empty input.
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
struct AnthropicStartUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;      // 0 when left out
  std::uint64_t cache_creation_input_tokens = 0;  // 0 when left out
  std::optional<AnthropicOutputDetails> output_tokens_details{};
  std::string_view service_tier{};
  std::string_view inference_geo{};
};
NOMVEL_JSON_TYPE(AnthropicStartUsage);

// Running totals of the whole message so far, not increments.
struct AnthropicDeltaUsage {
  std::optional<std::uint64_t> input_tokens{};
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens{};
  std::optional<std::uint64_t> cache_creation_input_tokens{};
  std::optional<AnthropicOutputDetails> output_tokens_details{};
};
NOMVEL_JSON_TYPE(AnthropicDeltaUsage);

struct MessageStartHead {
  std::string_view id{};
  std::string_view type{};
  std::string_view role{};
  std::string_view model{};
  std::vector<JsonValue> content{};
  std::optional<std::string_view> stop_reason{};
  std::optional<std::string_view> stop_sequence{};
  AnthropicStartUsage usage;
};
NOMVEL_JSON_TYPE(MessageStartHead);

struct MessageStartEnvelope {
  std::string_view type{};
  MessageStartHead message;
};
NOMVEL_JSON_TYPE(MessageStartEnvelope);

struct ContentBlockHead {
  std::string_view type{};
  std::optional<std::string_view> text{};
  std::optional<std::string_view> id{};
  std::optional<std::string_view> name{};
  // Read only as empty: a member in it does not read.
  std::optional<EmptyObject> input{};
};
NOMVEL_JSON_TYPE(ContentBlockHead);

struct ContentBlockStartEnvelope {
  std::string_view type{};
  std::uint64_t index = 0;
  ContentBlockHead content_block;
};
NOMVEL_JSON_TYPE(ContentBlockStartEnvelope);

// The pieces are gathered past the event, so they are owned.
struct ContentBlockDelta {
  std::string_view type{};
  std::optional<std::string> text{};
  std::optional<std::string> partial_json{};
};
NOMVEL_JSON_TYPE(ContentBlockDelta);

struct ContentBlockDeltaEnvelope {
  std::string_view type{};
  std::uint64_t index = 0;
  ContentBlockDelta delta;
};
NOMVEL_JSON_TYPE(ContentBlockDeltaEnvelope);

// "content_block_stop".
struct IndexedEnvelope {
  std::string_view type{};
  std::uint64_t index = 0;
};
NOMVEL_JSON_TYPE(IndexedEnvelope);

struct MessageDelta {
  std::optional<std::string_view> stop_reason{};
  std::optional<std::string> stop_sequence{};
};
NOMVEL_JSON_TYPE(MessageDelta);

struct MessageDeltaEnvelope {
  std::string_view type{};
  MessageDelta delta;
  AnthropicDeltaUsage usage;
};
NOMVEL_JSON_TYPE(MessageDeltaEnvelope);

// The Messages form's error carries its type alone; a record apart from the Responses form's `ErrorHead`.
struct MessagesErrorHead {
  std::string_view type{};
};
NOMVEL_JSON_TYPE(MessagesErrorHead);
struct MessagesErrorEnvelope {
  std::string_view type{};
  MessagesErrorHead error;
};
NOMVEL_JSON_TYPE(MessagesErrorEnvelope);

// --- readers ----------------------------------------------------------------------------------------------------

// The data that ends a Responses stream, recognised before any JSON is read.
inline constexpr std::string_view kDoneData = "[DONE]";
inline bool is_done_data(std::string_view data) { return data == kDoneData; }

// One event's data as its envelope, or the reader's failure. The envelope's names point into `data`.
using ReadFailure = json::ReadError;
std::expected<EventType, ReadFailure> read_event_type(std::string_view data);
std::expected<ResponseEnvelope, ReadFailure> read_response_envelope(std::string_view data);
std::expected<OutputItemEnvelope, ReadFailure> read_output_item_envelope(std::string_view data);
std::expected<ContentPartEnvelope, ReadFailure> read_content_part_envelope(std::string_view data);
std::expected<DeltaEnvelope, ReadFailure> read_delta_envelope(std::string_view data);
std::expected<DoneEnvelope, ReadFailure> read_done_envelope(std::string_view data);
std::expected<ToolArgumentsDeltaEnvelope, ReadFailure> read_tool_arguments_delta_envelope(std::string_view data);
std::expected<ToolArgumentsDoneEnvelope, ReadFailure> read_tool_arguments_done_envelope(std::string_view data);
std::expected<TerminalEnvelope, ReadFailure> read_terminal_envelope(std::string_view data);
std::expected<ErrorEnvelope, ReadFailure> read_error_envelope(std::string_view data);
std::expected<MessageStartEnvelope, ReadFailure> read_message_start_envelope(std::string_view data);
std::expected<ContentBlockStartEnvelope, ReadFailure> read_content_block_start_envelope(std::string_view data);
std::expected<ContentBlockDeltaEnvelope, ReadFailure> read_content_block_delta_envelope(std::string_view data);
std::expected<IndexedEnvelope, ReadFailure> read_indexed_envelope(std::string_view data);
std::expected<MessageDeltaEnvelope, ReadFailure> read_message_delta_envelope(std::string_view data);
// The Messages form's error event.
std::expected<MessagesErrorEnvelope, ReadFailure> read_messages_error_envelope(std::string_view data);

// Any record of these families under the provider rules (objects or arrays of values, unlisted keys passed over).
template <class Record>
std::expected<Record, ReadFailure> read_provider_record(std::string_view data) {
  return json::read<Record>(data, json::persisted);
}

}  // namespace nomvel::agentic::agent_protocol::envelopes
