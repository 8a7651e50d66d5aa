#include "nomvel/agentic/agent_protocol/turn_conversion.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using conversion_json = nlohmann::json;

constexpr std::string_view kDataUrlScheme = "data:";
constexpr std::string_view kDataUrlBase64 = ";base64,";
constexpr std::array<std::string_view, 3> kConvertedImageTypes{"image/png", "image/jpeg", "image/webp"};

std::unexpected<StreamFault> conversion_refused(StreamFault fault = StreamFault::Event) {
  return std::unexpected(fault);
}

const conversion_json* conversion_member(const conversion_json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::expected<std::string, StreamFault> required_string_field(const conversion_json& object, std::string_view name) {
  const conversion_json* member = conversion_member(object, name);
  if (member == nullptr || !member->is_string()) return conversion_refused();
  return member->get<std::string>();
}

// Standard base64 with its padding, nothing else.
std::optional<std::string> decode_standard_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

struct ConversionState {
  bool images_accepted = false;
  std::uint32_t images = 0;
  std::vector<std::pair<std::string, std::string>> remembered_calls{};
};

std::expected<ConvertedImage, StreamFault> convert_input_image(const conversion_json& part, ConversionState& state) {
  if (!state.images_accepted || !part.is_object()) return conversion_refused();
  const conversion_json* type = conversion_member(part, "type");
  if (type == nullptr || *type != "input_image") return conversion_refused();
  if (++state.images > 1) return conversion_refused(StreamFault::Limit);
  auto url = required_string_field(part, "image_url");
  if (!url) return std::unexpected(url.error());
  const std::string_view view = *url;
  const std::size_t marker = view.find(kDataUrlBase64);
  if (!view.starts_with(kDataUrlScheme) || marker == std::string_view::npos) return conversion_refused();
  const std::string_view media = view.substr(kDataUrlScheme.size(), marker - kDataUrlScheme.size());
  if (std::ranges::find(kConvertedImageTypes, media) == kConvertedImageTypes.end()) return conversion_refused();
  auto bytes = decode_standard_base64(view.substr(marker + kDataUrlBase64.size()));
  if (!bytes) return conversion_refused();
  return ConvertedImage{.media_type = std::string(media), .bytes = std::move(*bytes)};
}

std::expected<ConvertedMessage, StreamFault> convert_message(const conversion_json& item, ConversionState& state) {
  auto role = required_string_field(item, "role");
  if (!role) return std::unexpected(role.error());
  const conversion_json* content = conversion_member(item, "content");
  if (content == nullptr || !content->is_array() || content->empty()) return conversion_refused();
  const bool developer = *role == "developer";
  const bool user = developer || *role == "user";
  const bool assistant = *role == "assistant";
  if (!user && !assistant) return conversion_refused();
  ConvertedUserMessage user_message{};
  ConvertedAssistantMessage assistant_message{};
  for (const conversion_json& part : *content) {
    if (!part.is_object()) return conversion_refused();
    auto type = required_string_field(part, "type");
    if (!type) return std::unexpected(type.error());
    if (*type == "input_text" && user) {
      auto text = required_string_field(part, "text");
      if (!text) return std::unexpected(text.error());
      // Only the host writes the developer line: a user text that begins with it would pass for a host note.
      if (!developer && text->starts_with(kDeveloperLinePrefix.substr(0, kDeveloperLinePrefix.size() - 1))) {
        return conversion_refused();
      }
      user_message.parts.emplace_back(
          ConvertedText{developer ? std::string(kDeveloperLinePrefix) + *text : std::move(*text)});
    } else if (*type == "input_image" && *role == "user") {
      auto image = convert_input_image(part, state);
      if (!image) return std::unexpected(image.error());
      user_message.parts.emplace_back(std::move(*image));
    } else if (*type == "output_text" && assistant) {
      auto text = required_string_field(part, "text");
      if (!text) return std::unexpected(text.error());
      assistant_message.parts.emplace_back(ConvertedText{std::move(*text)});
    } else {
      return conversion_refused();
    }
  }
  if (assistant) return assistant_message;
  return user_message;
}

struct PendingModelTurn {
  std::vector<conversion_json> parts{};
  std::string call_id{};
};

std::expected<void, StreamFault> convert_input(const conversion_json& input, ConversionState& state,
                                               std::vector<ConvertedMessage>& messages) {
  std::optional<PendingModelTurn> pending{};
  for (const conversion_json& item : input) {
    if (!item.is_object()) return conversion_refused();
    const conversion_json* type_member = conversion_member(item, "type");
    if (type_member != nullptr && !type_member->is_string()) return conversion_refused();
    const std::string type = type_member == nullptr ? "message" : type_member->get<std::string>();
    if (pending && type != "function_call") return conversion_refused();
    if (type == "message") {
      auto message = convert_message(item, state);
      if (!message) return std::unexpected(message.error());
      push_converted_message(messages, std::move(*message));
    } else if (type == "reasoning") {
      continue;
    } else if (type == "nomvel_model_turn") {
      const conversion_json* parts = conversion_member(item, "parts");
      auto call_id = required_string_field(item, "call_id");
      if (parts == nullptr || !parts->is_array() || !call_id) return conversion_refused();
      pending = PendingModelTurn{.parts = parts->get<std::vector<conversion_json>>(), .call_id = std::move(*call_id)};
    } else if (type == "function_call") {
      auto arguments = required_string_field(item, "arguments");
      auto call_id = required_string_field(item, "call_id");
      auto name = required_string_field(item, "name");
      if (!arguments || !call_id || !name) return conversion_refused();
      conversion_json parsed = conversion_json::parse(*arguments, nullptr, false);
      if (parsed.is_discarded()) return conversion_refused();
      ConvertedAssistantMessage assistant{};
      std::string provider_id = *call_id;
      if (pending) {
        provider_id = pending->call_id;
        state.remembered_calls.emplace_back(*call_id, pending->call_id);
        for (conversion_json& part : pending->parts) assistant.parts.emplace_back(ModelTurnPart{std::move(part)});
        pending.reset();
      }
      assistant.parts.emplace_back(
          ConvertedToolCall{.call_id = std::move(provider_id), .name = std::move(*name), .arguments = std::move(parsed)});
      push_converted_message(messages, std::move(assistant));
    } else if (type == "function_call_output") {
      auto own_id = required_string_field(item, "call_id");
      if (!own_id) return conversion_refused();
      std::string call_id = mapped_call_id(state.remembered_calls, *own_id);
      const conversion_json* output = conversion_member(item, "output");
      if (output != nullptr && output->is_string()) {
        push_converted_message(messages, ConvertedToolResults{{{std::move(call_id), output->get<std::string>()}}});
      } else if (output != nullptr && output->is_array() && !output->empty()) {
        ConvertedUserMessage images{};
        for (const conversion_json& element : *output) {
          auto image = convert_input_image(element, state);
          if (!image) return std::unexpected(image.error());
          images.parts.emplace_back(std::move(*image));
        }
        push_converted_message(messages,
                               ConvertedToolResults{{{std::move(call_id), std::string(kScreenshotFollowsText)}}});
        push_converted_message(messages, std::move(images));
      } else {
        return conversion_refused();
      }
    } else {
      return conversion_refused();
    }
  }
  if (pending) return conversion_refused();
  return {};
}

std::expected<void, StreamFault> convert_tools(const conversion_json& body, ConvertedTurnRequest& request) {
  const conversion_json* text = conversion_member(body, "text");
  if (text != nullptr && !text->is_object()) return conversion_refused();
  auto format = read_text_format(text == nullptr ? nullptr : conversion_member(*text, "format"));
  if (!format) return std::unexpected(format.error());
  if (*format) {
    if (conversion_member(body, "tools") != nullptr) return conversion_refused();
    request.tools.push_back(ConvertedTool{.name = std::string(kExtractResultTool),
                                          .description = std::string(kExtractResultDescription),
                                          .parameters = std::move(**format),
                                          .strict = false});
    request.tool_choice = ConvertedToolChoice::ExtractResult;
    request.structured_mode = true;
    return {};
  }
  const conversion_json* tools = conversion_member(body, "tools");
  if (tools == nullptr || !tools->is_array() || tools->empty()) return conversion_refused();
  for (const conversion_json& tool : *tools) {
    if (!tool.is_object()) return conversion_refused();
    auto name = required_string_field(tool, "name");
    auto description = required_string_field(tool, "description");
    const conversion_json* parameters = conversion_member(tool, "parameters");
    const conversion_json* strict = conversion_member(tool, "strict");
    if (!name || !description || parameters == nullptr || (strict != nullptr && !strict->is_boolean())) {
      return conversion_refused();
    }
    const std::uint8_t index = tool_index_for_name(*name);
    const auto tool_value = static_cast<BrowserTool>(index);
    if (index >= kBrowserToolCount || std::ranges::find(request.offered_tools, tool_value) != request.offered_tools.end()) {
      return conversion_refused();
    }
    request.offered_tools.push_back(tool_value);
    request.tools.push_back(ConvertedTool{.name = std::move(*name),
                                          .description = std::move(*description),
                                          .parameters = *parameters,
                                          .strict = strict != nullptr && strict->get<bool>()});
  }
  const conversion_json* choice = conversion_member(body, "tool_choice");
  if (choice == nullptr || (*choice != "required" && *choice != "auto")) return conversion_refused();
  request.tool_choice = *choice == "auto" ? ConvertedToolChoice::Auto : ConvertedToolChoice::Required;
  return {};
}

}  // namespace

void push_converted_message(std::vector<ConvertedMessage>& messages, ConvertedMessage message) {
  if (!messages.empty()) {
    ConvertedMessage& last = messages.back();
    if (auto* user = std::get_if<ConvertedUserMessage>(&last)) {
      if (auto* more = std::get_if<ConvertedUserMessage>(&message)) {
        std::ranges::move(more->parts, std::back_inserter(user->parts));
        return;
      }
    } else if (auto* results = std::get_if<ConvertedToolResults>(&last)) {
      if (auto* more = std::get_if<ConvertedToolResults>(&message)) {
        std::ranges::move(more->results, std::back_inserter(results->results));
        return;
      }
    }
  }
  messages.push_back(std::move(message));
}

std::uint32_t count_trailing_developer_parts(const std::vector<std::variant<ConvertedText, ConvertedImage>>& parts) {
  std::uint32_t count = 0;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    const auto* text = std::get_if<ConvertedText>(&*part);
    if (text == nullptr || !text->text.starts_with(kDeveloperLinePrefix)) break;
    ++count;
  }
  return count;
}

std::string mapped_call_id(const std::vector<std::pair<std::string, std::string>>& remembered,
                           std::string_view own_call_id) {
  const auto found = std::ranges::find_if(remembered, [&](const auto& pair) { return pair.first == own_call_id; });
  return found == remembered.end() ? std::string(own_call_id) : found->second;
}

std::expected<std::optional<nlohmann::json>, StreamFault> read_text_format(const nlohmann::json* format) {
  if (format == nullptr) return std::nullopt;
  if (!format->is_object()) return conversion_refused();
  const nlohmann::json* type = conversion_member(*format, "type");
  const nlohmann::json* schema = conversion_member(*format, "schema");
  if (type == nullptr || *type != "json_schema" || schema == nullptr) return conversion_refused();
  return *schema;
}

std::expected<ConvertedTurnRequest, StreamFault> convert_turn_request(const ModelRoute& route,
                                                                      ModelDesignation designation,
                                                                      bool images_accepted, std::string_view body) {
  const conversion_json parsed = conversion_json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return conversion_refused();
  auto instructions = required_string_field(parsed, "instructions");
  const conversion_json* input = conversion_member(parsed, "input");
  if (!instructions || input == nullptr || !input->is_array()) return conversion_refused();

  ConvertedTurnRequest request{};
  ConversionState state{.images_accepted = images_accepted};
  if (auto converted = convert_input(*input, state, request.messages); !converted) {
    return std::unexpected(converted.error());
  }
  if (auto tools = convert_tools(parsed, request); !tools) return std::unexpected(tools.error());

  request.designation = std::move(designation);
  request.system_parts = {SystemPart{.text = std::move(*instructions), .flag = false},
                          SystemPart{.text = std::string(kDeveloperRoleSystemText), .flag = true}};
  const std::array<std::string_view, 2> system_texts{request.system_parts[0].text, request.system_parts[1].text};
  std::vector<std::string_view> tool_names{};
  for (const ConvertedTool& tool : request.tools) tool_names.push_back(tool.name);
  request.prompt_cache_key = core::work::texts_fnv1a_digest(system_texts, tool_names);
  if (!request.messages.empty()) {
    if (const auto* last = std::get_if<ConvertedUserMessage>(&request.messages.back())) {
      request.trailing_developer_parts = count_trailing_developer_parts(last->parts);
    }
  }
  request.output_token_limit = route.output_token_limit;
  request.reasoning_effort = route.offer ? route.offer->reasoning : 0;
  return request;
}

}  // namespace nomvel::agentic::agent_protocol
