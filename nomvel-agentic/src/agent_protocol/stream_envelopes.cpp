#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::agentic::agent_protocol::envelopes {

// Spelled out: a neighbouring source of the component may name nlohmann's value `json` in a batch with this one.
namespace envelope_json = ::nomvel::json;

namespace {

constexpr std::string_view kStreamEnvelopeModule = "nomvel_agentic::agent_protocol::envelopes";

}  // namespace

NOMVEL_JSON_TYPE(TypeEnvelope) {
  static const auto& decl = envelope_json::record<TypeEnvelope>(kStreamEnvelopeModule, "TypeEnvelope")
                                .field("type", &TypeEnvelope::type, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(InputTokensDetails) {
  static const auto& decl = envelope_json::record<InputTokensDetails>(kStreamEnvelopeModule, "InputTokensDetails")
                                .field("cached_tokens", &InputTokensDetails::cached_tokens, envelope_json::required)
                                .field("cache_write_tokens", &InputTokensDetails::cache_write_tokens, envelope_json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputTokensDetails) {
  static const auto& decl = envelope_json::record<OutputTokensDetails>(kStreamEnvelopeModule, "OutputTokensDetails")
                                .field("reasoning_tokens", &OutputTokensDetails::reasoning_tokens, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ResponsesUsage) {
  static const auto& decl = envelope_json::record<ResponsesUsage>(kStreamEnvelopeModule, "ResponsesUsage")
                                .field("input_tokens", &ResponsesUsage::input_tokens, envelope_json::required)
                                .field("output_tokens", &ResponsesUsage::output_tokens, envelope_json::required)
                                .field("total_tokens", &ResponsesUsage::total_tokens, envelope_json::required)
                                .field("input_tokens_details", &ResponsesUsage::input_tokens_details, envelope_json::default_when_missing)
                                .field("output_tokens_details", &ResponsesUsage::output_tokens_details, envelope_json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(IncompleteDetails) {
  static const auto& decl = envelope_json::record<IncompleteDetails>(kStreamEnvelopeModule, "IncompleteDetails")
                                .field("reason", &IncompleteDetails::reason, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SummaryPart) {
  static const auto& decl = envelope_json::record<SummaryPart>(kStreamEnvelopeModule, "SummaryPart")
                                .field("type", &SummaryPart::type, envelope_json::default_when_missing)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ContentPart) {
  static const auto& decl = envelope_json::record<ContentPart>(kStreamEnvelopeModule, "ContentPart")
                                .field("type", &ContentPart::type, envelope_json::required)
                                .field("text", &ContentPart::text, envelope_json::omit_when_none)
                                .field("refusal", &ContentPart::refusal, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputItem) {
  static const auto& decl = envelope_json::record<OutputItem>(kStreamEnvelopeModule, "OutputItem")
                                .field("type", &OutputItem::type, envelope_json::required)
                                .field("id", &OutputItem::id, envelope_json::omit_when_none)
                                .field("status", &OutputItem::status, envelope_json::omit_when_none)
                                .field("role", &OutputItem::role, envelope_json::omit_when_none)
                                .field("call_id", &OutputItem::call_id, envelope_json::omit_when_none)
                                .field("name", &OutputItem::name, envelope_json::omit_when_none)
                                .field("arguments", &OutputItem::arguments, envelope_json::omit_when_none)
                                .field("summary", &OutputItem::summary, envelope_json::omit_when_none)
                                .field("encrypted_content", &OutputItem::encrypted_content, envelope_json::omit_when_none)
                                .field("content", &OutputItem::content, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StreamResponse) {
  static const auto& decl = envelope_json::record<StreamResponse>(kStreamEnvelopeModule, "StreamResponse")
                                .field("id", &StreamResponse::id, envelope_json::required)
                                .field("status", &StreamResponse::status, envelope_json::required)
                                .field("model", &StreamResponse::model, envelope_json::required)
                                .field("service_tier", &StreamResponse::service_tier, envelope_json::required)
                                .field("usage", &StreamResponse::usage, envelope_json::omit_when_none)
                                .field("incomplete_details", &StreamResponse::incomplete_details, envelope_json::omit_when_none)
                                .field("output", &StreamResponse::output, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ResponseEnvelope) {
  static const auto& decl = envelope_json::record<ResponseEnvelope>(kStreamEnvelopeModule, "ResponseEnvelope")
                                .field("type", &ResponseEnvelope::type, envelope_json::required)
                                .field("response", &ResponseEnvelope::response, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ErrorBody) {
  static const auto& decl = envelope_json::record<ErrorBody>(kStreamEnvelopeModule, "ErrorBody")
                                .field("code", &ErrorBody::code, envelope_json::omit_when_none)
                                .field("message", &ErrorBody::message, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ErrorEnvelope) {
  static const auto& decl = envelope_json::record<ErrorEnvelope>(kStreamEnvelopeModule, "ErrorEnvelope")
                                .field("type", &ErrorEnvelope::type, envelope_json::required)
                                .field("error", &ErrorEnvelope::error, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputItemEnvelope) {
  static const auto& decl = envelope_json::record<OutputItemEnvelope>(kStreamEnvelopeModule, "OutputItemEnvelope")
                                .field("type", &OutputItemEnvelope::type, envelope_json::required)
                                .field("output_index", &OutputItemEnvelope::output_index, envelope_json::required)
                                .field("item", &OutputItemEnvelope::item, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PartType) {
  static const auto& decl = envelope_json::record<PartType>(kStreamEnvelopeModule, "PartType")
                                .field("type", &PartType::type, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ContentPartEnvelope) {
  static const auto& decl = envelope_json::record<ContentPartEnvelope>(kStreamEnvelopeModule, "ContentPartEnvelope")
                                .field("type", &ContentPartEnvelope::type, envelope_json::required)
                                .field("item_id", &ContentPartEnvelope::item_id, envelope_json::required)
                                .field("output_index", &ContentPartEnvelope::output_index, envelope_json::required)
                                .field("content_index", &ContentPartEnvelope::content_index, envelope_json::required)
                                .field("part", &ContentPartEnvelope::part, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DeltaEnvelope) {
  static const auto& decl = envelope_json::record<DeltaEnvelope>(kStreamEnvelopeModule, "DeltaEnvelope")
                                .field("type", &DeltaEnvelope::type, envelope_json::required)
                                .field("item_id", &DeltaEnvelope::item_id, envelope_json::required)
                                .field("output_index", &DeltaEnvelope::output_index, envelope_json::required)
                                .field("content_index", &DeltaEnvelope::content_index, envelope_json::required)
                                .field("delta", &DeltaEnvelope::delta, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(DoneEnvelope) {
  static const auto& decl = envelope_json::record<DoneEnvelope>(kStreamEnvelopeModule, "DoneEnvelope")
                                .field("type", &DoneEnvelope::type, envelope_json::required)
                                .field("item_id", &DoneEnvelope::item_id, envelope_json::required)
                                .field("output_index", &DoneEnvelope::output_index, envelope_json::required)
                                .field("content_index", &DoneEnvelope::content_index, envelope_json::required)
                                .field("text", &DoneEnvelope::text, envelope_json::omit_when_none)
                                .field("refusal", &DoneEnvelope::refusal, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ToolArgumentsDeltaEnvelope) {
  static const auto& decl = envelope_json::record<ToolArgumentsDeltaEnvelope>(kStreamEnvelopeModule, "ToolArgumentsDeltaEnvelope")
                                .field("type", &ToolArgumentsDeltaEnvelope::type, envelope_json::required)
                                .field("item_id", &ToolArgumentsDeltaEnvelope::item_id, envelope_json::required)
                                .field("output_index", &ToolArgumentsDeltaEnvelope::output_index, envelope_json::omit_when_none)
                                .field("delta", &ToolArgumentsDeltaEnvelope::delta, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ToolArgumentsDoneEnvelope) {
  static const auto& decl = envelope_json::record<ToolArgumentsDoneEnvelope>(kStreamEnvelopeModule, "ToolArgumentsDoneEnvelope")
                                .field("type", &ToolArgumentsDoneEnvelope::type, envelope_json::required)
                                .field("item_id", &ToolArgumentsDoneEnvelope::item_id, envelope_json::required)
                                .field("output_index", &ToolArgumentsDoneEnvelope::output_index, envelope_json::omit_when_none)
                                .field("name", &ToolArgumentsDoneEnvelope::name, envelope_json::omit_when_none)
                                .field("arguments", &ToolArgumentsDoneEnvelope::arguments, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(EmptyObject) {
  static const auto& decl = envelope_json::record<EmptyObject>(kStreamEnvelopeModule, "EmptyObject")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(AnthropicOutputDetails) {
  static const auto& decl =
      envelope_json::record<AnthropicOutputDetails>(kStreamEnvelopeModule, "AnthropicOutputDetails")
          .field("thinking_tokens", &AnthropicOutputDetails::thinking_tokens, envelope_json::required)
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageStartUsage) {
  static const auto& decl = envelope_json::record<MessageStartUsage>(kStreamEnvelopeModule, "MessageStartUsage")
                                .field("input_tokens", &MessageStartUsage::input_tokens, envelope_json::required)
                                .field("output_tokens", &MessageStartUsage::output_tokens, envelope_json::required)
                                .field("cache_creation_input_tokens", &MessageStartUsage::cache_creation_input_tokens, envelope_json::default_when_missing)
                                .field("cache_read_input_tokens", &MessageStartUsage::cache_read_input_tokens, envelope_json::default_when_missing)
                                .field("output_tokens_details", &MessageStartUsage::output_tokens_details, envelope_json::omit_when_none)
                                .field("service_tier", &MessageStartUsage::service_tier, envelope_json::required)
                                .field("inference_geo", &MessageStartUsage::inference_geo, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StreamMessage) {
  static const auto& decl = envelope_json::record<StreamMessage>(kStreamEnvelopeModule, "StreamMessage")
                                .field("id", &StreamMessage::id, envelope_json::required)
                                .field("type", &StreamMessage::type, envelope_json::required)
                                .field("role", &StreamMessage::role, envelope_json::required)
                                .field("model", &StreamMessage::model, envelope_json::required)
                                .field("content", &StreamMessage::content, envelope_json::required)
                                .field("stop_reason", &StreamMessage::stop_reason, envelope_json::omit_when_none)
                                .field("stop_sequence", &StreamMessage::stop_sequence, envelope_json::omit_when_none)
                                .field("usage", &StreamMessage::usage, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageStartEnvelope) {
  static const auto& decl = envelope_json::record<MessageStartEnvelope>(kStreamEnvelopeModule, "MessageStartEnvelope")
                                .field("type", &MessageStartEnvelope::type, envelope_json::required)
                                .field("message", &MessageStartEnvelope::message, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ContentBlock) {
  static const auto& decl = envelope_json::record<ContentBlock>(kStreamEnvelopeModule, "ContentBlock")
                                .field("type", &ContentBlock::type, envelope_json::required)
                                .field("id", &ContentBlock::id, envelope_json::omit_when_none)
                                .field("name", &ContentBlock::name, envelope_json::omit_when_none)
                                .field("input", &ContentBlock::input, envelope_json::omit_when_none)
                                .field("text", &ContentBlock::text, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ContentBlockStartEnvelope) {
  static const auto& decl = envelope_json::record<ContentBlockStartEnvelope>(kStreamEnvelopeModule, "ContentBlockStartEnvelope")
                                .field("type", &ContentBlockStartEnvelope::type, envelope_json::required)
                                .field("index", &ContentBlockStartEnvelope::index, envelope_json::required)
                                .field("content_block", &ContentBlockStartEnvelope::content_block, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BlockDelta) {
  static const auto& decl = envelope_json::record<BlockDelta>(kStreamEnvelopeModule, "BlockDelta")
                                .field("type", &BlockDelta::type, envelope_json::required)
                                .field("text", &BlockDelta::text, envelope_json::omit_when_none)
                                .field("partial_json", &BlockDelta::partial_json, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ContentBlockDeltaEnvelope) {
  static const auto& decl = envelope_json::record<ContentBlockDeltaEnvelope>(kStreamEnvelopeModule, "ContentBlockDeltaEnvelope")
                                .field("type", &ContentBlockDeltaEnvelope::type, envelope_json::required)
                                .field("index", &ContentBlockDeltaEnvelope::index, envelope_json::required)
                                .field("delta", &ContentBlockDeltaEnvelope::delta, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(IndexedEnvelope) {
  static const auto& decl = envelope_json::record<IndexedEnvelope>(kStreamEnvelopeModule, "IndexedEnvelope")
                                .field("type", &IndexedEnvelope::type, envelope_json::required)
                                .field("index", &IndexedEnvelope::index, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageStop) {
  static const auto& decl = envelope_json::record<MessageStop>(kStreamEnvelopeModule, "MessageStop")
                                .field("stop_reason", &MessageStop::stop_reason, envelope_json::omit_when_none)
                                .field("stop_sequence", &MessageStop::stop_sequence, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageDeltaUsage) {
  static const auto& decl = envelope_json::record<MessageDeltaUsage>(kStreamEnvelopeModule, "MessageDeltaUsage")
                                .field("output_tokens", &MessageDeltaUsage::output_tokens, envelope_json::required)
                                .field("input_tokens", &MessageDeltaUsage::input_tokens, envelope_json::omit_when_none)
                                .field("cache_creation_input_tokens", &MessageDeltaUsage::cache_creation_input_tokens, envelope_json::omit_when_none)
                                .field("cache_read_input_tokens", &MessageDeltaUsage::cache_read_input_tokens, envelope_json::omit_when_none)
                                .field("output_tokens_details", &MessageDeltaUsage::output_tokens_details, envelope_json::omit_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessageDeltaEnvelope) {
  static const auto& decl = envelope_json::record<MessageDeltaEnvelope>(kStreamEnvelopeModule, "MessageDeltaEnvelope")
                                .field("type", &MessageDeltaEnvelope::type, envelope_json::required)
                                .field("delta", &MessageDeltaEnvelope::delta, envelope_json::required)
                                .field("usage", &MessageDeltaEnvelope::usage, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessagesErrorBody) {
  static const auto& decl = envelope_json::record<MessagesErrorBody>(kStreamEnvelopeModule, "MessagesErrorBody")
                                .field("type", &MessagesErrorBody::type, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MessagesErrorEnvelope) {
  static const auto& decl = envelope_json::record<MessagesErrorEnvelope>(kStreamEnvelopeModule, "MessagesErrorEnvelope")
                                .field("type", &MessagesErrorEnvelope::type, envelope_json::required)
                                .field("error", &MessagesErrorEnvelope::error, envelope_json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

}  // namespace nomvel::agentic::agent_protocol::envelopes
