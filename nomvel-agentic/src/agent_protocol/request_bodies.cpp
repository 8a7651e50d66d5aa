/*
 * Turns typed model requests into JSON body text by streaming members straight into a string, with
 * no document tree built on the way. Two body shapes are covered, the Responses shape and the
 * Messages shape, and both have a tool form and a structured form. Control enters at
 * `serialize_request_body`, passes through `serialize` to the matching body writer, and from there
 * to the item, block and tool writers. Those writers return nothing, so trouble stays in the
 * shared `json::Writer` until `serialize` asks for it once at the end. Members appear in the order
 * of the calls, so moving a call changes the bytes sent.
 */
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Merges several lambdas into one callable for `std::visit`, with one overload per variant
// alternative. An alternative added to a visited variant without a matching lambda stops the build
// instead of being dropped from the body at run time.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

// Any choice other than `Required` is written as "auto", so a new enum value would silently become
// "auto" until it is handled here.
std::string_view tool_choice_word(ToolChoice choice) { return choice == ToolChoice::Required ? "required" : "auto"; }

// An empty value becomes an explicit JSON null. The callers have already written a key or opened
// an array, so writing nothing would leave a key without a value or drop an array element.
void write_value(json::Writer& writer, const JsonValue& value) {
  if (value) {
    write_json_value(writer, *value);
  } else {
    writer.null();
  }
}

// Writes a key and its string value as a pair; call it only between `begin_object` and
// `end_object`.
void member(json::Writer& writer, std::string_view name, std::string_view text) {
  writer.key(name);
  writer.string(text);
}

void flag_member(json::Writer& writer, std::string_view name, bool value) {
  writer.key(name);
  writer.boolean(value);
}

// An empty vector still yields the key with `[]`, so the member is never left out. `write` must
// emit exactly one JSON value per element, since the array's shape depends on it.
template <class Element, class Write>
void array_member(json::Writer& writer, std::string_view name, const std::vector<Element>& elements, Write write) {
  writer.key(name);
  writer.begin_array();
  for (const Element& element : elements) write(writer, element);
  writer.end_array();
}

// The members after the conversation and its tools or format, from "max_output_tokens" to the optional
// "metadata", which stands last when present and is absent (never null) otherwise.
void write_responses_settings(json::Writer& writer, const ResponsesSettings& settings) {
  writer.key("max_output_tokens");
  writer.unsigned_integer(settings.max_output_tokens);
  member(writer, "truncation", "disabled");
  member(writer, "service_tier", settings.service_tier);
  writer.key("reasoning");
  writer.begin_object();
  member(writer, "effort", settings.reasoning_effort);
  writer.end_object();
  // Asks for the encrypted reasoning content in the reply. `write_input_item` sends such content
  // back in a "reasoning" item, so a later request can carry the reasoning along.
  writer.key("include");
  writer.begin_array();
  writer.string("reasoning.encrypted_content");
  writer.end_array();
  // Streaming is fixed here and is not a setting, so a caller of these bodies has to read a
  // streamed reply.
  flag_member(writer, "stream", true);
  flag_member(writer, "store", settings.store);
  if (settings.metadata) {
    writer.key("metadata");
    writer.begin_object();
    member(writer, "nomvel_mode", settings.metadata->nomvel_mode);
    member(writer, "data_class", settings.metadata->data_class);
    writer.end_object();
  }
}

// Shared by the two Responses requests that offer tools; they differ only in the type of their
// input elements, which is why the element writer is passed in. A request type used here needs the
// members `settings`, `instructions`, `input`, `tools`, `tool_choice` and `parallel_tool_calls`.
template <class Request, class WriteInput>
void write_tool_body(json::Writer& writer, const Request& request, WriteInput write_input) {
  writer.begin_object();
  member(writer, "model", request.settings.model);
  member(writer, "instructions", request.instructions);
  array_member(writer, "input", request.input, write_input);
  array_member(writer, "tools", request.tools, write_responses_tool);
  member(writer, "tool_choice", tool_choice_word(request.tool_choice));
  flag_member(writer, "parallel_tool_calls", request.parallel_tool_calls);
  write_responses_settings(writer, request.settings);
  writer.end_object();
}

// Writes the opening members common to both Messages bodies. It neither opens nor closes the
// object: the caller does that, adds its own members after this call and then calls
// `write_messages_tail`.
void write_messages_head(json::Writer& writer, const MessagesSettings& settings, std::string_view system,
                         const std::vector<MessagesMessage>& messages) {
  member(writer, "model", settings.model);
  writer.key("max_tokens");
  writer.unsigned_integer(settings.max_tokens);
  member(writer, "system", system);
  array_member(writer, "messages", messages, write_messages_message);
}

// These closing members are constants, so both Messages bodies go out with the same tier, region
// and streaming choice whatever the settings hold.
void write_messages_tail(json::Writer& writer) {
  member(writer, "service_tier", "standard_only");
  member(writer, "inference_geo", "global");
  flag_member(writer, "stream", true);
}

// Runs one body writer over a fresh buffer and returns either the whole text or a fault, never a
// partial body. The fixed pointer type of `write`, together with the template argument named by
// the callers, selects the right overload of the body writer.
template <class Request>
std::expected<std::string, TurnFault> serialize(const Request& request, void (*write)(json::Writer&, const Request&)) {
  std::string out;
  // Only a starting capacity that saves early regrowth; a longer body still grows the string.
  out.reserve(kInitialBodyBuffer);
  json::Writer writer(out);
  write(writer, request);
  // Checked before the length, so a body that both failed in the writer and grew too long is
  // reported as `WriterFailed`.
  if (writer.failure()) return std::unexpected(body_fault(BodyFault::WriterFailed));
  // The limit is inclusive: a body of exactly `kMaxRequestBodyBytes` bytes passes and one byte
  // more is refused. The test runs after the text is complete, so it bounds what is returned and
  // not the memory used while building.
  if (out.size() > kMaxRequestBodyBytes) return std::unexpected(body_fault(BodyFault::TooLong));
  return out;
}

}  // namespace

// The part type follows the role: user and developer text is "input_text", while earlier assistant
// text is "output_text". The Responses API tells the two apart, so a new role needs the matching
// part type as well.
ResponsesMessage user_message(std::string text) { return {"user", "input_text", std::move(text)}; }
ResponsesMessage developer_message(std::string text) { return {"developer", "input_text", std::move(text)}; }
ResponsesMessage assistant_message(std::string text) { return {"assistant", "output_text", std::move(text)}; }

// The content is an array that holds exactly one part. A user message "hi" becomes
// `{"role":"user","content":[{"type":"input_text","text":"hi"}]}`.
void write_responses_message(json::Writer& writer, const ResponsesMessage& message) {
  writer.begin_object();
  member(writer, "role", message.role);
  writer.key("content");
  writer.begin_array();
  writer.begin_object();
  member(writer, "type", message.part_type);
  member(writer, "text", message.text);
  writer.end_object();
  writer.end_array();
  writer.end_object();
}

// Writes one element of the Responses "input" array, choosing the shape by the alternative the
// variant holds. Calls and their outputs are separate items tied together by "call_id", so both
// must carry the same value.
void write_input_item(json::Writer& writer, const InputItem& item) {
  std::visit(Overloaded{
                 [&](const ResponsesMessage& message) { write_responses_message(writer, message); },
                 [&](const ReasoningItem& reasoning) {
                   writer.begin_object();
                   member(writer, "type", "reasoning");
                   member(writer, "id", reasoning.id);
                   // The summary goes out as an empty array and not as a missing member.
                   writer.key("summary");
                   writer.begin_array();
                   writer.end_array();
                   member(writer, "encrypted_content", reasoning.encrypted_content);
                   writer.end_object();
                 },
                 [&](const ModelTurnItem& turn) {
                   writer.begin_object();
                   member(writer, "type", "nomvel_model_turn");
                   member(writer, "call_id", turn.call_id);
                   // Parts are passed through as raw JSON values in their stored order; an empty
                   // part is written as null and keeps its position.
                   array_member(writer, "parts", turn.parts, write_value);
                   writer.end_object();
                 },
                 [&](const FunctionCallItem& call) {
                   writer.begin_object();
                   member(writer, "type", "function_call");
                   member(writer, "id", call.id);
                   member(writer, "call_id", call.call_id);
                   member(writer, "name", call.name);
                   member(writer, "arguments", call.arguments);
                   // The status is a constant, so a call should be placed in the input only once
                   // its arguments are complete.
                   member(writer, "status", "completed");
                   writer.end_object();
                 },
                 [&](const FunctionCallTextOutput& output) {
                   writer.begin_object();
                   member(writer, "type", "function_call_output");
                   member(writer, "call_id", output.call_id);
                   member(writer, "output", output.output);
                   writer.end_object();
                 },
                 [&](const FunctionCallImageOutput& output) {
                   writer.begin_object();
                   member(writer, "type", "function_call_output");
                   member(writer, "call_id", output.call_id);
                   // For an image, "output" is an array with one typed part, whereas the text form
                   // above uses a plain string. Both share the type "function_call_output".
                   writer.key("output");
                   writer.begin_array();
                   writer.begin_object();
                   member(writer, "type", "input_image");
                   member(writer, "image_url", output.image_url);
                   member(writer, "detail", "high");
                   writer.end_object();
                   writer.end_array();
                   writer.end_object();
                 },
             },
             item);
}

// The Responses form of a tool is flat: name, description and parameters sit beside "type", with
// no nested function object.
void write_responses_tool(json::Writer& writer, const OfferedTool& tool) {
  writer.begin_object();
  member(writer, "type", tool.kind);
  member(writer, "name", tool.name);
  member(writer, "description", tool.description);
  writer.key("parameters");
  // A tool without a definition gets `"parameters":null`; the pointer test has to come before the
  // dereference.
  write_value(writer, tool.definition != nullptr ? tool.definition->parameters : nullptr);
  flag_member(writer, "strict", tool.strict);
  writer.end_object();
}

void write_responses_body(json::Writer& writer, const ResponsesMessagesRequest& request) {
  write_tool_body(writer, request, write_responses_message);
}

void write_responses_body(json::Writer& writer, const ResponsesToolRequest& request) {
  write_tool_body(writer, request, write_input_item);
}

// The structured form offers no tools, so it leaves out "tools", "tool_choice" and
// "parallel_tool_calls" and puts the answer's schema under "text"."format" instead. The settings
// members are shared with the tool form.
void write_responses_body(json::Writer& writer, const ResponsesStructuredRequest& request) {
  writer.begin_object();
  member(writer, "model", request.settings.model);
  member(writer, "instructions", request.instructions);
  array_member(writer, "input", request.input, write_input_item);
  writer.key("text");
  writer.begin_object();
  writer.key("format");
  writer.begin_object();
  member(writer, "type", request.format.type);
  member(writer, "name", request.format.name);
  flag_member(writer, "strict", request.format.strict);
  writer.key("schema");
  write_value(writer, request.format.schema);
  writer.end_object();
  writer.end_object();
  write_responses_settings(writer, request.settings);
  writer.end_object();
}

// Writes one element of a Messages "content" array. A result block names the call it answers
// through "tool_use_id", which has to equal the "id" of the earlier "tool_use" block.
void write_content_block(json::Writer& writer, const ContentBlock& block) {
  std::visit(Overloaded{
                 [&](const TextBlock& text) {
                   writer.begin_object();
                   member(writer, "type", "text");
                   member(writer, "text", text.text);
                   writer.end_object();
                 },
                 [&](const ToolUseBlock& use) {
                   writer.begin_object();
                   member(writer, "type", "tool_use");
                   member(writer, "id", use.id);
                   member(writer, "name", use.name);
                   writer.key("input");
                   // The input is embedded as a JSON value, unlike the Responses function call,
                   // where the arguments travel as a string.
                   write_value(writer, use.input);
                   writer.end_object();
                 },
                 [&](const ToolResultTextBlock& result) {
                   writer.begin_object();
                   member(writer, "type", "tool_result");
                   member(writer, "tool_use_id", result.tool_use_id);
                   member(writer, "content", result.content);
                   writer.end_object();
                 },
                 [&](const ToolResultImageBlock& result) {
                   // The image is nested as the only element of the result's "content" array. Its
                   // media type is fixed to PNG, so `data` must hold base64 text of a PNG.
                   writer.begin_object();
                   member(writer, "type", "tool_result");
                   member(writer, "tool_use_id", result.tool_use_id);
                   writer.key("content");
                   writer.begin_array();
                   writer.begin_object();
                   member(writer, "type", "image");
                   writer.key("source");
                   writer.begin_object();
                   member(writer, "type", "base64");
                   member(writer, "media_type", "image/png");
                   member(writer, "data", result.data);
                   writer.end_object();
                   // This object belongs to the image block and not to its source, so it is opened
                   // only after "source" has been closed.
                   writer.key("transformations");
                   writer.begin_object();
                   member(writer, "oversized_image", "error");
                   writer.end_object();
                   writer.end_object();
                   writer.end_array();
                   writer.end_object();
                 },
             },
             block);
}

void write_messages_message(json::Writer& writer, const MessagesMessage& message) {
  writer.begin_object();
  member(writer, "role", message.role);
  array_member(writer, "content", message.content, write_content_block);
  writer.end_object();
}

// Same offer as `write_responses_tool` in the Messages shape: the schema stands under
// "input_schema", and `kind` is not written.
void write_messages_tool(json::Writer& writer, const OfferedTool& tool) {
  writer.begin_object();
  member(writer, "name", tool.name);
  member(writer, "description", tool.description);
  writer.key("input_schema");
  write_value(writer, tool.definition != nullptr ? tool.definition->parameters : nullptr);
  flag_member(writer, "strict", tool.strict);
  writer.end_object();
}

void write_messages_body(json::Writer& writer, const MessagesToolRequest& request) {
  writer.begin_object();
  write_messages_head(writer, request.settings, request.system, request.messages);
  array_member(writer, "tools", request.tools, write_messages_tool);
  writer.key("tool_choice");
  writer.begin_object();
  // Here the choice is an object with a "type", while the Responses body writes the same word as a
  // bare string.
  member(writer, "type", tool_choice_word(request.tool_choice.type));
  // The sense is the reverse of "parallel_tool_calls" in the Responses body: true here forbids
  // parallel calls.
  flag_member(writer, "disable_parallel_tool_use", request.tool_choice.disable_parallel_tool_use);
  writer.end_object();
  write_messages_tail(writer);
  writer.end_object();
}

// Requests an answer that follows a schema, held under "output_config"."format". Unlike the
// Responses format, it carries neither a name nor a strict flag.
void write_messages_body(json::Writer& writer, const MessagesStructuredRequest& request) {
  writer.begin_object();
  write_messages_head(writer, request.settings, request.system, request.messages);
  writer.key("output_config");
  writer.begin_object();
  writer.key("format");
  writer.begin_object();
  member(writer, "type", "json_schema");
  writer.key("schema");
  write_value(writer, request.schema);
  writer.end_object();
  writer.end_object();
  write_messages_tail(writer);
  writer.end_object();
}

// The template argument is spelled out in these wrappers because `write_responses_body` is an
// overloaded name, and the request type decides which overload is meant.
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesMessagesRequest& request) {
  return serialize<ResponsesMessagesRequest>(request, write_responses_body);
}
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesToolRequest& request) {
  return serialize<ResponsesToolRequest>(request, write_responses_body);
}
std::expected<std::string, TurnFault> serialize_request_body(const ResponsesStructuredRequest& request) {
  return serialize<ResponsesStructuredRequest>(request, write_responses_body);
}
std::expected<std::string, TurnFault> serialize_request_body(const MessagesToolRequest& request) {
  return serialize<MessagesToolRequest>(request, write_messages_body);
}
std::expected<std::string, TurnFault> serialize_request_body(const MessagesStructuredRequest& request) {
  return serialize<MessagesStructuredRequest>(request, write_messages_body);
}
// Takes a body that is already a JSON value; it passes the same writer and length checks as the
// typed requests.
std::expected<std::string, TurnFault> serialize_request_body(const nlohmann::json& body) {
  return serialize<nlohmann::json>(body, write_json_value);
}

}  // namespace nomvel::agentic::agent_protocol
