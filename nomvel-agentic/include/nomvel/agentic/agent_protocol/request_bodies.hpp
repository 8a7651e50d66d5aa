#pragma once
// The provider request bodies of the agent side, as records with one hand-written writer each. Providers, request
// digests and the later body edits all read these bodies member by member, so every writer keeps its members in one
// fixed order and writes each of them, empty or false included; only "metadata" may be left out. Values the records
// carry as already-built JSON (schemas, a model's arguments and content parts) are written compactly with their
// object members in byte order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::json {
class Writer;
}

namespace nomvel::agentic::agent_protocol {

// The largest body the agent side sends, and the buffer a serialiser starts from.
inline constexpr std::size_t kMaxRequestBodyBytes = 3'145'728;
inline constexpr std::size_t kInitialBodyBuffer = 128;

// An already-built JSON value, shared read-only; no value is written as null.
using JsonValue = std::shared_ptr<const nlohmann::json>;

enum class ToolChoice : std::uint8_t { Auto = 0, Required = 1 };

// Responses form.

// {"role", "content": [{"type", "text"}]}: "user" and "developer" speak in "input_text", "assistant" in
// "output_text".
struct ResponsesMessage {
  std::string role;
  std::string part_type;
  std::string text;
};
ResponsesMessage user_message(std::string text);
ResponsesMessage developer_message(std::string text);
ResponsesMessage assistant_message(std::string text);

// The summary a provider sent with a reasoning item is never replayed.
struct ReasoningItem {
  std::string id;
  std::string encrypted_content;
};
// The model turn's content parts as the provider returned them.
struct ModelTurnItem {
  std::string call_id;
  std::vector<JsonValue> parts;
};
// Replayed as completed; the arguments are the call's own JSON text.
struct FunctionCallItem {
  std::string id;
  std::string call_id;
  std::string name;
  std::string arguments;
};
struct FunctionCallTextOutput {
  std::string call_id;
  std::string output;
};
// One high-detail input image; the address is a PNG data address.
struct FunctionCallImageOutput {
  std::string call_id;
  std::string image_url;
};
using InputItem = std::variant<ResponsesMessage, ReasoningItem, ModelTurnItem, FunctionCallItem,
                               FunctionCallTextOutput, FunctionCallImageOutput>;

struct RequestMetadata {
  std::string nomvel_mode;
  std::string data_class;
};

// The members a Responses body carries around its conversation, taken from the route. The tier and the effort are
// the fixed words of their tables, never a caller's text.
struct ResponsesSettings {
  std::string model;
  std::uint32_t max_output_tokens = 0;
  std::string_view service_tier = "default";
  std::string_view reasoning_effort = "none";
  bool store = false;
  std::optional<RequestMetadata> metadata;
};

// A planning request with tools. The first one of a checkpoint carries plain messages only; the agent turn carries
// any input items, earlier steps replayed included.
template <class Input>
struct ResponsesTurnRequest {
  ResponsesSettings settings;
  std::string instructions;
  std::vector<Input> input;
  std::vector<OfferedTool> tools;
  ToolChoice tool_choice = ToolChoice::Auto;
  bool parallel_tool_calls = false;
};
using ResponsesMessagesRequest = ResponsesTurnRequest<ResponsesMessage>;
using ResponsesToolRequest = ResponsesTurnRequest<InputItem>;

inline constexpr std::string_view kExtractionFormatName = "nomvel_semantic_extraction_v1";

struct JsonSchemaFormat {
  std::string type = "json_schema";
  std::string name{kExtractionFormatName};
  bool strict = true;
  JsonValue schema;
};

// The extraction mapper: an output schema instead of tools.
struct ResponsesStructuredRequest {
  ResponsesSettings settings;
  std::string instructions;
  std::vector<InputItem> input;
  JsonSchemaFormat format;
};

// Messages form. Every such body asks for the standard tier in the global inference geography and a stream.

struct TextBlock {
  std::string text;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  JsonValue input;
};
struct ToolResultTextBlock {
  std::string tool_use_id;
  std::string content;
};
// One base64 PNG image that the provider must refuse rather than shrink.
struct ToolResultImageBlock {
  std::string tool_use_id;
  std::string data;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultTextBlock, ToolResultImageBlock>;

struct MessagesMessage {
  std::string role;  // "user" or "assistant"
  std::vector<ContentBlock> content;
};

struct MessagesSettings {
  std::string model;
  std::uint32_t max_tokens = 0;
};

struct MessagesToolChoice {
  ToolChoice type = ToolChoice::Auto;
  bool disable_parallel_tool_use = true;
};

// The agent turn on a Messages route.
struct MessagesToolRequest {
  MessagesSettings settings;
  std::string system;
  std::vector<MessagesMessage> messages;
  std::vector<OfferedTool> tools;
  MessagesToolChoice tool_choice;
};

// The extraction mapper on a Messages route: the schema in the provider's form.
struct MessagesStructuredRequest {
  MessagesSettings settings;
  std::string system;
  std::vector<MessagesMessage> messages;
  JsonValue schema;
};

// Writers: each appends its record's JSON text. A record's strings may hold any bytes; ill-formed UTF-8 becomes
// U+FFFD. They only fail as the writer fails (a number without a JSON form inside an embedded value), which the
// writer keeps.
void write_responses_message(json::Writer& writer, const ResponsesMessage& message);
void write_input_item(json::Writer& writer, const InputItem& item);
void write_responses_tool(json::Writer& writer, const OfferedTool& tool);
void write_responses_body(json::Writer& writer, const ResponsesMessagesRequest& request);
void write_responses_body(json::Writer& writer, const ResponsesToolRequest& request);
void write_responses_body(json::Writer& writer, const ResponsesStructuredRequest& request);
void write_content_block(json::Writer& writer, const ContentBlock& block);
void write_messages_message(json::Writer& writer, const MessagesMessage& message);
void write_messages_tool(json::Writer& writer, const OfferedTool& tool);
void write_messages_body(json::Writer& writer, const MessagesToolRequest& request);
void write_messages_body(json::Writer& writer, const MessagesStructuredRequest& request);

// Serialisers: the whole body as a fresh text, or class 5 (`TooLong` over `kMaxRequestBodyBytes`, `WriterFailed`)
// with nothing returned.
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesMessagesRequest& request);
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesToolRequest& request);
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesStructuredRequest& request);
std::expected<std::string, TurnFault> serialize_request_body(const MessagesToolRequest& request);
std::expected<std::string, TurnFault> serialize_request_body(const MessagesStructuredRequest& request);
// An edited body, its object members in byte order of their names.
std::expected<std::string, TurnFault> serialize_request_body(const nlohmann::json& body);

}  // namespace nomvel::agentic::agent_protocol
