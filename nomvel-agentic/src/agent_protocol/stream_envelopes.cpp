/*
 * Declares how the JSON records of two provider event streams, the Responses form and the Messages
 * form, map onto C++ structs, and offers one read function per top-level envelope. Each
 * declaration lists the keys with a rule for absence: required, empty when absent, or defaulted.
 * Inner records are declared before the envelopes that hold them. A reader can take just the type
 * of an event with read_event_type and then read the same data again as the matching envelope.
 * Apart from EmptyObject, every record ignores unknown keys, so a provider can add fields without
 * breaking the read.
 */
#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::agent_protocol::envelopes {

// Spelled out: a neighbouring source of the component may name nlohmann's value `json` in a batch with this one.
namespace ej = ::nomvel::json;

namespace {

// Given with the record's name in each declaration, so that records sharing a short name can still
// be told apart.
constexpr std::string_view kStreamEnvelopeModule = "nomvel_agentic::agent_protocol::envelopes";
// The Messages form's error records carry the names of the Responses form's, as the two wire vocabularies do.
constexpr std::string_view kMessagesModule = "nomvel_agentic::agent_protocol::envelopes::messages";

// The keys of an output item, read alike as it opens and closes and in the answer's final output.
template <class T>
ej::RecordBuilder<T>& item_head_fields(ej::RecordBuilder<T>& b) {
  return b.field("type", &T::type, ej::required)
      .field("id", &T::id, ej::null_when_none)
      .field("call_id", &T::call_id, ej::null_when_none)
      .field("name", &T::name, ej::null_when_none)
      .field("arguments", &T::arguments, ej::null_when_none)
      .field("status", &T::status, ej::null_when_none)
      .field("role", &T::role, ej::null_when_none)
      .field("summary", &T::summary, ej::null_when_none)
      .field("encrypted_content", &T::encrypted_content, ej::null_when_none);
}

}  // namespace

// The smallest view of an event: it reads type and ignores everything else, so it fits any event
// that has a type, whichever of the two forms it belongs to.
NOMVEL_JSON_TYPE(EventType) {
  // A function-local static is built once, on the first call, and later calls return the same
  // declaration. The same pattern holds for every record below.
  static const auto& decl = ej::record<EventType>(kStreamEnvelopeModule, "EventType")
                                .field("type", &EventType::type, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Both counts are defaulted, so a details object that mentions only cached_tokens, or neither
// count, can still be read.
NOMVEL_JSON_TYPE(OpenAiInputDetails) {
  static const auto& decl =
      ej::record<OpenAiInputDetails>(kStreamEnvelopeModule, "OpenAiInputDetails")
          .field("cached_tokens", &OpenAiInputDetails::cached_tokens, ej::default_when_missing)
          .field("cache_write_tokens", &OpenAiInputDetails::cache_write_tokens, ej::default_when_missing)
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(OpenAiOutputDetails) {
  static const auto& decl =
      ej::record<OpenAiOutputDetails>(kStreamEnvelopeModule, "OpenAiOutputDetails")
          .field("reasoning_tokens", &OpenAiOutputDetails::reasoning_tokens, ej::default_when_missing)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The three totals are required while the two detail objects are defaulted. A usage with
// input_tokens 900, output_tokens 100 and total_tokens 1000 reads without any details. The total
// is taken from the wire; nothing here checks that it equals the sum.
NOMVEL_JSON_TYPE(OpenAiUsage) {
  static const auto& decl =
      ej::record<OpenAiUsage>(kStreamEnvelopeModule, "OpenAiUsage")
          .field("input_tokens", &OpenAiUsage::input_tokens, ej::required)
          .field("output_tokens", &OpenAiUsage::output_tokens, ej::required)
          .field("total_tokens", &OpenAiUsage::total_tokens, ej::required)
          .field("input_tokens_details", &OpenAiUsage::input_tokens_details, ej::default_when_missing)
          .field("output_tokens_details", &OpenAiUsage::output_tokens_details, ej::default_when_missing)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The identity of a response without its output or usage. All four keys are required, service_tier
// included, so a response that leaves it out does not read.
NOMVEL_JSON_TYPE(ResponseHead) {
  static const auto& decl = ej::record<ResponseHead>(kStreamEnvelopeModule, "ResponseHead")
                                .field("id", &ResponseHead::id, ej::required)
                                .field("status", &ResponseHead::status, ej::required)
                                .field("model", &ResponseHead::model, ej::required)
                                .field("service_tier", &ResponseHead::service_tier, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Pairs an event's type with the short ResponseHead. A final response would also fit this record,
// but its usage and output would be ignored as unknown keys; TerminalEnvelope keeps them.
NOMVEL_JSON_TYPE(ResponseEnvelope) {
  static const auto& decl = ej::record<ResponseEnvelope>(kStreamEnvelopeModule, "ResponseEnvelope")
                                .field("type", &ResponseEnvelope::type, ej::required)
                                .field("response", &ResponseEnvelope::response, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The item as it stands while streaming. It declares no content, so a content key in the data is
// ignored here and has to come from the content part events or the final output.
NOMVEL_JSON_TYPE(OutputItemHead) {
  // item_head_fields takes the builder by non-const reference, which a temporary cannot bind to,
  // so the builder needs a name. The lambda gives it a scope, and its explicit return type passes
  // the declaration on by reference instead of copying it.
  static const auto& decl = []() -> const ej::TypeDecl& {
    auto builder = ej::record<OutputItemHead>(kStreamEnvelopeModule, "OutputItemHead");
    return item_head_fields(builder).ignore_unknown_keys().build();
  }();
  return decl;
}

// output_index is required here and gives the item's place in the response. The item's own id is
// optional, so a consumer that needs it has to check for it.
NOMVEL_JSON_TYPE(OutputItemEnvelope) {
  static const auto& decl = ej::record<OutputItemEnvelope>(kStreamEnvelopeModule, "OutputItemEnvelope")
                                .field("type", &OutputItemEnvelope::type, ej::required)
                                .field("output_index", &OutputItemEnvelope::output_index, ej::required)
                                .field("item", &OutputItemEnvelope::item, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Reads only the kind of the part. Any text or refusal that the part carries is ignored here and
// arrives through the delta and done events.
NOMVEL_JSON_TYPE(ContentPartHead) {
  static const auto& decl = ej::record<ContentPartHead>(kStreamEnvelopeModule, "ContentPartHead")
                                .field("type", &ContentPartHead::type, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// item_id, output_index and content_index together locate a part: for example, content_index 1 of
// output_index 0 is the second part of the first item. All three are required, so a part that
// cannot be placed fails to read.
NOMVEL_JSON_TYPE(ContentPartEnvelope) {
  static const auto& decl = ej::record<ContentPartEnvelope>(kStreamEnvelopeModule, "ContentPartEnvelope")
                                .field("type", &ContentPartEnvelope::type, ej::required)
                                .field("item_id", &ContentPartEnvelope::item_id, ej::required)
                                .field("output_index", &ContentPartEnvelope::output_index, ej::required)
                                .field("content_index", &ContentPartEnvelope::content_index, ej::required)
                                .field("part", &ContentPartEnvelope::part, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// One piece of a content part, placed by the same three keys as ContentPartEnvelope. The record
// does not say whether the piece is text or refusal; only type tells them apart.
NOMVEL_JSON_TYPE(DeltaEnvelope) {
  static const auto& decl = ej::record<DeltaEnvelope>(kStreamEnvelopeModule, "DeltaEnvelope")
                                .field("type", &DeltaEnvelope::type, ej::required)
                                .field("item_id", &DeltaEnvelope::item_id, ej::required)
                                .field("output_index", &DeltaEnvelope::output_index, ej::required)
                                .field("content_index", &DeltaEnvelope::content_index, ej::required)
                                .field("delta", &DeltaEnvelope::delta, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Carries the full value of a finished part, as a check or replacement for its collected deltas.
NOMVEL_JSON_TYPE(DoneEnvelope) {
  // The alias lets one record serve both kinds of part: a "text" of "Hi" and a "refusal" of "Hi"
  // both end up in the text member. It must stay right after the text field it belongs to, and the
  // consumer has to use type to know which key was sent.
  static const auto& decl = ej::record<DoneEnvelope>(kStreamEnvelopeModule, "DoneEnvelope")
                                .field("type", &DoneEnvelope::type, ej::required)
                                .field("item_id", &DoneEnvelope::item_id, ej::required)
                                .field("output_index", &DoneEnvelope::output_index, ej::required)
                                .field("content_index", &DoneEnvelope::content_index, ej::required)
                                .field("text", &DoneEnvelope::text, ej::required)
                                .also_read_as("refusal")
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Arguments belong to the item and not to one of its content parts, so there is no content_index.
// output_index may be absent here, which leaves item_id as the only key a consumer can rely on to
// find the call.
NOMVEL_JSON_TYPE(ToolArgumentsDeltaEnvelope) {
  static const auto& decl = ej::record<ToolArgumentsDeltaEnvelope>(kStreamEnvelopeModule, "ToolArgumentsDeltaEnvelope")
                                .field("type", &ToolArgumentsDeltaEnvelope::type, ej::required)
                                .field("item_id", &ToolArgumentsDeltaEnvelope::item_id, ej::required)
                                .field("output_index", &ToolArgumentsDeltaEnvelope::output_index, ej::null_when_none)
                                .field("delta", &ToolArgumentsDeltaEnvelope::delta, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Holds the complete arguments string, which is required. The function's name and output_index may
// be absent, so a consumer may need to take the name from the item that opened the call.
NOMVEL_JSON_TYPE(ToolArgumentsDoneEnvelope) {
  static const auto& decl = ej::record<ToolArgumentsDoneEnvelope>(kStreamEnvelopeModule, "ToolArgumentsDoneEnvelope")
                                .field("type", &ToolArgumentsDoneEnvelope::type, ej::required)
                                .field("item_id", &ToolArgumentsDoneEnvelope::item_id, ej::required)
                                .field("name", &ToolArgumentsDoneEnvelope::name, ej::null_when_none)
                                .field("output_index", &ToolArgumentsDoneEnvelope::output_index, ej::null_when_none)
                                .field("arguments", &ToolArgumentsDoneEnvelope::arguments, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// In the final output, text and refusal stay two separate optional members, unlike in DoneEnvelope
// where both go into one. A part with neither still reads, so the consumer must check the one that
// its type calls for.
NOMVEL_JSON_TYPE(TerminalContentPart) {
  static const auto& decl = ej::record<TerminalContentPart>(kStreamEnvelopeModule, "TerminalContentPart")
                                .field("type", &TerminalContentPart::type, ej::required)
                                .field("text", &TerminalContentPart::text, ej::null_when_none)
                                .field("refusal", &TerminalContentPart::refusal, ej::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The item head plus content. Items such as function calls have no content, so a missing key gives
// the default instead of a failed read.
NOMVEL_JSON_TYPE(TerminalOutputItem) {
  static const auto& decl = []() -> const ej::TypeDecl& {
    auto builder = ej::record<TerminalOutputItem>(kStreamEnvelopeModule, "TerminalOutputItem");
    // content has to be added before ignore_unknown_keys and build, which is why the shared helper
    // stops short of both.
    return item_head_fields(builder)
        .field("content", &TerminalOutputItem::content, ej::default_when_missing)
        .ignore_unknown_keys()
        .build();
  }();
  return decl;
}

// Says why a response ended early. The object itself is optional in TerminalResponse, but once
// present it must give a reason.
NOMVEL_JSON_TYPE(IncompleteDetails) {
  static const auto& decl = ej::record<IncompleteDetails>(kStreamEnvelopeModule, "IncompleteDetails")
                                .field("reason", &IncompleteDetails::reason, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The four required keys of ResponseHead plus what is known at the end. usage and
// incomplete_details can be empty and output can be defaulted, so a response that failed or was
// cut short can still be read; the consumer must not assume that usage is there.
NOMVEL_JSON_TYPE(TerminalResponse) {
  static const auto& decl = ej::record<TerminalResponse>(kStreamEnvelopeModule, "TerminalResponse")
                                .field("id", &TerminalResponse::id, ej::required)
                                .field("status", &TerminalResponse::status, ej::required)
                                .field("model", &TerminalResponse::model, ej::required)
                                .field("service_tier", &TerminalResponse::service_tier, ej::required)
                                .field("usage", &TerminalResponse::usage, ej::null_when_none)
                                .field("incomplete_details", &TerminalResponse::incomplete_details, ej::null_when_none)
                                .field("output", &TerminalResponse::output, ej::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The closing counterpart of ResponseEnvelope, with the same two keys but the full response
// inside. The caller chooses between the two by the event's type, since a final response fits
// both.
NOMVEL_JSON_TYPE(TerminalEnvelope) {
  static const auto& decl = ej::record<TerminalEnvelope>(kStreamEnvelopeModule, "TerminalEnvelope")
                                .field("type", &TerminalEnvelope::type, ej::required)
                                .field("response", &TerminalEnvelope::response, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Both keys are defaulted, so an error object with only a message, or an empty one, still reads.
// The message is not declared and is therefore dropped.
NOMVEL_JSON_TYPE(ErrorHead) {
  static const auto& decl = ej::record<ErrorHead>(kStreamEnvelopeModule, "ErrorHead")
                                .field("code", &ErrorHead::code, ej::default_when_missing)
                                .field("type", &ErrorHead::type, ej::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The error object is required, though its contents may be bare: {"type":"error","error":{}} is
// enough.
NOMVEL_JSON_TYPE(ErrorEnvelope) {
  static const auto& decl = ej::record<ErrorEnvelope>(kStreamEnvelopeModule, "ErrorEnvelope")
                                .field("type", &ErrorEnvelope::type, ej::required)
                                .field("error", &ErrorEnvelope::error, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The one record here that does not ignore unknown keys. It declares no fields either, so it makes
// no allowance for an object that has something in it.
NOMVEL_JSON_TYPE(EmptyObject) {
  static const auto& decl = ej::record<EmptyObject>(kStreamEnvelopeModule, "EmptyObject").build();
  return decl;
}

// thinking_tokens is required here, where the matching count in OpenAiOutputDetails is defaulted.
// The usages that hold this object make the whole object optional instead.
NOMVEL_JSON_TYPE(AnthropicOutputDetails) {
  static const auto& decl = ej::record<AnthropicOutputDetails>(kStreamEnvelopeModule, "AnthropicOutputDetails")
                                .field("thinking_tokens", &AnthropicOutputDetails::thinking_tokens, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The counts at the start of a message. The cache counts are defaulted, so a message that used no
// cache may omit them, while service_tier and inference_geo must be present.
NOMVEL_JSON_TYPE(AnthropicStartUsage) {
  static const auto& decl =
      ej::record<AnthropicStartUsage>(kStreamEnvelopeModule, "AnthropicStartUsage")
          .field("input_tokens", &AnthropicStartUsage::input_tokens, ej::required)
          .field("output_tokens", &AnthropicStartUsage::output_tokens, ej::required)
          .field("cache_read_input_tokens", &AnthropicStartUsage::cache_read_input_tokens, ej::default_when_missing)
          .field("cache_creation_input_tokens", &AnthropicStartUsage::cache_creation_input_tokens,
                 ej::default_when_missing)
          .field("output_tokens_details", &AnthropicStartUsage::output_tokens_details, ej::null_when_none)
          .field("service_tier", &AnthropicStartUsage::service_tier, ej::required)
          .field("inference_geo", &AnthropicStartUsage::inference_geo, ej::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// Only output_tokens is required; the other counts stay empty when absent, so "not sent" differs
// from zero. If the start gave input_tokens 500 and this record brings only output_tokens 42, the
// empty input count lets a consumer keep the 500.
NOMVEL_JSON_TYPE(AnthropicDeltaUsage) {
  static const auto& decl =
      ej::record<AnthropicDeltaUsage>(kStreamEnvelopeModule, "AnthropicDeltaUsage")
          .field("input_tokens", &AnthropicDeltaUsage::input_tokens, ej::null_when_none)
          .field("output_tokens", &AnthropicDeltaUsage::output_tokens, ej::required)
          .field("cache_read_input_tokens", &AnthropicDeltaUsage::cache_read_input_tokens, ej::null_when_none)
          .field("cache_creation_input_tokens", &AnthropicDeltaUsage::cache_creation_input_tokens, ej::null_when_none)
          .field("output_tokens_details", &AnthropicDeltaUsage::output_tokens_details, ej::null_when_none)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The message as it opens. content is required even though blocks arrive later in events of their
// own, and the stop fields may be empty because the message has not ended yet.
NOMVEL_JSON_TYPE(MessageStartHead) {
  static const auto& decl = ej::record<MessageStartHead>(kStreamEnvelopeModule, "MessageStartHead")
                                .field("id", &MessageStartHead::id, ej::required)
                                .field("type", &MessageStartHead::type, ej::required)
                                .field("role", &MessageStartHead::role, ej::required)
                                .field("model", &MessageStartHead::model, ej::required)
                                .field("content", &MessageStartHead::content, ej::required)
                                .field("stop_reason", &MessageStartHead::stop_reason, ej::null_when_none)
                                .field("stop_sequence", &MessageStartHead::stop_sequence, ej::null_when_none)
                                .field("usage", &MessageStartHead::usage, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageStartEnvelope) {
  static const auto& decl = ej::record<MessageStartEnvelope>(kStreamEnvelopeModule, "MessageStartEnvelope")
                                .field("type", &MessageStartEnvelope::type, ej::required)
                                .field("message", &MessageStartEnvelope::message, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// A flat record for every kind of block: a text block uses text, a tool block uses id, name and
// input. Since only type is required, a tool block without an id still reads, and the consumer has
// to reject it.
NOMVEL_JSON_TYPE(ContentBlockHead) {
  static const auto& decl = ej::record<ContentBlockHead>(kStreamEnvelopeModule, "ContentBlockHead")
                                .field("type", &ContentBlockHead::type, ej::required)
                                .field("text", &ContentBlockHead::text, ej::null_when_none)
                                .field("id", &ContentBlockHead::id, ej::null_when_none)
                                .field("name", &ContentBlockHead::name, ej::null_when_none)
                                .field("input", &ContentBlockHead::input, ej::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// index numbers the block within the message. Later deltas carry the same index and no block id,
// so it is the key that joins them to this block.
NOMVEL_JSON_TYPE(ContentBlockStartEnvelope) {
  static const auto& decl = ej::record<ContentBlockStartEnvelope>(kStreamEnvelopeModule, "ContentBlockStartEnvelope")
                                .field("type", &ContentBlockStartEnvelope::type, ej::required)
                                .field("index", &ContentBlockStartEnvelope::index, ej::required)
                                .field("content_block", &ContentBlockStartEnvelope::content_block, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// text and partial_json belong to different delta types and each may be absent. A delta of an
// unfamiliar type therefore reads with both empty. partial_json is a fragment, so it may not parse
// until the pieces of its block are joined in order.
NOMVEL_JSON_TYPE(ContentBlockDelta) {
  static const auto& decl = ej::record<ContentBlockDelta>(kStreamEnvelopeModule, "ContentBlockDelta")
                                .field("type", &ContentBlockDelta::type, ej::required)
                                .field("text", &ContentBlockDelta::text, ej::null_when_none)
                                .field("partial_json", &ContentBlockDelta::partial_json, ej::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Has no identity beyond index, so a consumer needs the block that was opened under that index to
// know what the delta extends.
NOMVEL_JSON_TYPE(ContentBlockDeltaEnvelope) {
  static const auto& decl = ej::record<ContentBlockDeltaEnvelope>(kStreamEnvelopeModule, "ContentBlockDeltaEnvelope")
                                .field("type", &ContentBlockDeltaEnvelope::type, ej::required)
                                .field("index", &ContentBlockDeltaEnvelope::index, ej::required)
                                .field("delta", &ContentBlockDeltaEnvelope::delta, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// For events that say nothing more than which block they concern. It would also accept a block
// start or delta, silently losing the block or the delta, so the type must be checked first.
NOMVEL_JSON_TYPE(IndexedEnvelope) {
  static const auto& decl = ej::record<IndexedEnvelope>(kStreamEnvelopeModule, "IndexedEnvelope")
                                .field("type", &IndexedEnvelope::type, ej::required)
                                .field("index", &IndexedEnvelope::index, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The final stop fields, both of which may be empty. It declares no type of its own; the type
// stands on the envelope around it.
NOMVEL_JSON_TYPE(MessageDelta) {
  static const auto& decl = ej::record<MessageDelta>(kStreamEnvelopeModule, "MessageDelta")
                                .field("stop_reason", &MessageDelta::stop_reason, ej::null_when_none)
                                .field("stop_sequence", &MessageDelta::stop_sequence, ej::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// usage is required and sits beside delta, not inside it, so the token counts can be read even
// when both stop fields are empty.
NOMVEL_JSON_TYPE(MessageDeltaEnvelope) {
  static const auto& decl = ej::record<MessageDeltaEnvelope>(kStreamEnvelopeModule, "MessageDeltaEnvelope")
                                .field("type", &MessageDeltaEnvelope::type, ej::required)
                                .field("delta", &MessageDeltaEnvelope::delta, ej::required)
                                .field("usage", &MessageDeltaEnvelope::usage, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Registered as "ErrorHead" under kMessagesModule, although the C++ type has a different name. The
// module is what separates it from the Responses form's record, and type is required here where
// that one defaults it.
NOMVEL_JSON_TYPE(MessagesErrorHead) {
  static const auto& decl = ej::record<MessagesErrorHead>(kMessagesModule, "ErrorHead")
                                .field("type", &MessagesErrorHead::type, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Has the same keys as ErrorEnvelope but a stricter inner record: an error object without a type
// is read there and fails here.
NOMVEL_JSON_TYPE(MessagesErrorEnvelope) {
  static const auto& decl = ej::record<MessagesErrorEnvelope>(kMessagesModule, "ErrorEnvelope")
                                .field("type", &MessagesErrorEnvelope::type, ej::required)
                                .field("error", &MessagesErrorEnvelope::error, ej::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// Suited to a first reading: it copes with any event that has a type and leaves the data as it was
// for a second, specific read. As with every reader below, a failure comes back as a ReadFailure
// in the result.
std::expected<EventType, ReadFailure> read_event_type(std::string_view data) {
  return read_provider_record<EventType>(data);
}
// Gives only the head of the response; use read_terminal_envelope when usage, output or the
// incomplete details are needed.
std::expected<ResponseEnvelope, ReadFailure> read_response_envelope(std::string_view data) {
  return read_provider_record<ResponseEnvelope>(data);
}
// Serves an item both as it opens and as it closes. The two look alike to this function, so the
// caller must keep the type to know whether arguments are still to come.
std::expected<OutputItemEnvelope, ReadFailure> read_output_item_envelope(std::string_view data) {
  return read_provider_record<OutputItemEnvelope>(data);
}
std::expected<ContentPartEnvelope, ReadFailure> read_content_part_envelope(std::string_view data) {
  return read_provider_record<ContentPartEnvelope>(data);
}
std::expected<DeltaEnvelope, ReadFailure> read_delta_envelope(std::string_view data) {
  return read_provider_record<DeltaEnvelope>(data);
}
// Also reads finished refusals, through the alias on the text field.
std::expected<DoneEnvelope, ReadFailure> read_done_envelope(std::string_view data) {
  return read_provider_record<DoneEnvelope>(data);
}
// The delta is one fragment of a JSON string; this call does not parse or join it.
std::expected<ToolArgumentsDeltaEnvelope, ReadFailure> read_tool_arguments_delta_envelope(std::string_view data) {
  return read_provider_record<ToolArgumentsDeltaEnvelope>(data);
}
std::expected<ToolArgumentsDoneEnvelope, ReadFailure> read_tool_arguments_done_envelope(std::string_view data) {
  return read_provider_record<ToolArgumentsDoneEnvelope>(data);
}
// Unlike the head read above, a final response read here fails when one of its output items or
// content parts lacks a required key such as type.
std::expected<TerminalEnvelope, ReadFailure> read_terminal_envelope(std::string_view data) {
  return read_provider_record<TerminalEnvelope>(data);
}
// For the Responses form only; errors of the Messages form go through
// read_messages_error_envelope.
std::expected<ErrorEnvelope, ReadFailure> read_error_envelope(std::string_view data) {
  return read_provider_record<ErrorEnvelope>(data);
}
std::expected<MessageStartEnvelope, ReadFailure> read_message_start_envelope(std::string_view data) {
  return read_provider_record<MessageStartEnvelope>(data);
}
std::expected<ContentBlockStartEnvelope, ReadFailure> read_content_block_start_envelope(std::string_view data) {
  return read_provider_record<ContentBlockStartEnvelope>(data);
}
std::expected<ContentBlockDeltaEnvelope, ReadFailure> read_content_block_delta_envelope(std::string_view data) {
  return read_provider_record<ContentBlockDeltaEnvelope>(data);
}
// Checks only type and index, so success does not prove that the event was one that closes a
// block.
std::expected<IndexedEnvelope, ReadFailure> read_indexed_envelope(std::string_view data) {
  return read_provider_record<IndexedEnvelope>(data);
}
std::expected<MessageDeltaEnvelope, ReadFailure> read_message_delta_envelope(std::string_view data) {
  return read_provider_record<MessageDeltaEnvelope>(data);
}
// Declared apart from read_error_envelope so that each form keeps its own rule on which error keys
// may be absent.
std::expected<MessagesErrorEnvelope, ReadFailure> read_messages_error_envelope(std::string_view data) {
  return read_provider_record<MessagesErrorEnvelope>(data);
}

}  // namespace nomvel::agentic::agent_protocol::envelopes
