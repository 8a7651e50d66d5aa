#include "nomvel/agentic/agent_protocol/planning_requests.hpp"

#include <limits>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/act_target_narrowing.hpp"
#include "nomvel/agentic/agent_protocol/action_progress.hpp"
#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"
#include "nomvel/agentic/agent_protocol/model_text.hpp"
#include "nomvel/agentic/agent_protocol/turn_items.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

constexpr TurnFault kPlanningWrongForm{kRouteFaultClass, 0};
constexpr TurnFault kPlanningUnreadable = body_fault(BodyFault::Unreadable);
constexpr TurnFault kPlanningTooLong = body_fault(BodyFault::TooLong);
constexpr TurnFault kProjectionRefused{kRouteFaultClass, static_cast<std::uint8_t>(RouteCode::Window)};
constexpr TurnFault kProjectionUnparsed{kBuildFaultClass, 0};

bool planning_on_messages(const ModelRoute& route) {
  return route.offer && route.offer->wire_family == WireFamily::Messages;
}

// The route's offered list, narrowed to the act targets when the route offers act and a set is given; the pointers
// of the offered tools lead into `owned` or the shared lists.
struct PlanningTools {
  std::vector<BrowserToolDefinition> owned;
  bool narrowed = false;
};
std::expected<PlanningTools, TurnFault> planning_tools(const ModelRoute& route, const ActTargetSet* targets) {
  auto narrowed = narrow_tools_to_act_targets(route, targets);
  if (!narrowed) return std::unexpected(narrowed.error());
  if (!*narrowed) return PlanningTools{};
  return PlanningTools{.owned = std::move(**narrowed), .narrowed = true};
}

const std::vector<BrowserToolDefinition>& planning_tool_base(const ModelRoute& route, const PlanningTools& tools) {
  return tools.narrowed ? tools.owned : browser_tools_for_profile(route);
}

// The opening items both Responses builders share: objective, observation, the two facts and the checkpoint's
// user text when it is not empty.
template <class Item>
void planning_opening(std::vector<Item>& input, std::string_view objective, std::string_view observation,
                      const std::string* action_progress, const CheckpointFact* checkpoint) {
  input.emplace_back(user_message(std::string(objective)));
  input.emplace_back(user_message(std::string(observation)));
  if (action_progress != nullptr) input.emplace_back(developer_message(*action_progress));
  if (checkpoint != nullptr) {
    input.emplace_back(developer_message(checkpoint->text));
    if (!checkpoint->user_text.empty()) input.emplace_back(user_message(checkpoint->user_text));
  }
}

std::size_t planning_opening_count(const PlanningConversation& conversation) {
  std::size_t count = 2;
  if (conversation.action_progress) ++count;
  if (conversation.checkpoint) count += conversation.checkpoint->user_text.empty() ? 1 : 2;
  return count;
}

// The step's provider items followed by its output, as text or (for the screenshot) as an image.
std::expected<void, TurnFault> planning_replay_step(const PlanningStep& step, std::vector<InputItem>& input,
                                                    const std::string* image_address) {
  if (!step.call.output_items) return std::unexpected(kPlanningUnreadable);
  if (replay_turn_items(&step.call, input) != kTurnItemsReplayed) return std::unexpected(kPlanningUnreadable);
  if (image_address != nullptr) {
    input.emplace_back(FunctionCallImageOutput{.call_id = step.call.call_id, .image_url = *image_address});
  } else {
    input.emplace_back(FunctionCallTextOutput{.call_id = step.call.call_id, .output = step.output});
  }
  return {};
}

// The continuing Responses body; the last step's output is the image when an address is given.
std::expected<std::string, TurnFault> planning_responses_body(const ModelRoute& route,
                                                              const PlanningConversation& conversation,
                                                              const std::string* image_address) {
  if (planning_on_messages(route)) return std::unexpected(kPlanningWrongForm);
  auto settings = responses_settings(route);
  if (!settings) return std::unexpected(settings.error());
  auto tools = planning_tools(route, conversation.act_targets ? &*conversation.act_targets : nullptr);
  if (!tools) return std::unexpected(tools.error());

  ResponsesToolRequest request;
  request.settings = std::move(*settings);
  request.instructions = std::string(browser_planning_prompt);
  std::size_t items = planning_opening_count(conversation);
  const auto step_items = [](const PlanningStep& step) {
    return 1 + (step.call.output_items ? step.call.output_items->size() : 0);
  };
  for (const PlanningStep& step : conversation.steps) items += step_items(step);
  items += step_items(conversation.last_step);
  try {
    request.input.reserve(items);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kPlanningUnreadable);
  } catch (const std::length_error&) {
    return std::unexpected(kPlanningUnreadable);
  }
  planning_opening(request.input, conversation.objective ? *conversation.objective : std::string(),
                   conversation.observation, conversation.action_progress ? &*conversation.action_progress : nullptr,
                   conversation.checkpoint ? &*conversation.checkpoint : nullptr);
  for (const PlanningStep& step : conversation.steps) {
    if (auto replayed = planning_replay_step(step, request.input, nullptr); !replayed) {
      return std::unexpected(replayed.error());
    }
  }
  if (auto replayed = planning_replay_step(conversation.last_step, request.input, image_address); !replayed) {
    return std::unexpected(replayed.error());
  }
  request.tools = assemble_turn_tools(route, planning_tool_base(route, *tools));

  auto body = serialize_request_body(request);
  if (!body) return body;
  body = append_act_targets(*body, route, conversation.act_targets ? &*conversation.act_targets : nullptr);
  if (!body || !conversation.step_history) return body;
  const std::optional<std::string> steps = step_history_text(*conversation.step_history);
  return append_turn_messages(std::move(*body), conversation.step_history->addendum,
                              steps ? std::optional<std::string_view>(*steps) : std::nullopt);
}

// The assistant's tool use and the user's tool result of one step; the result is text or the image.
std::expected<void, TurnFault> planning_anthropic_step(const PlanningStep& step, std::vector<MessagesMessage>& messages,
                                                       const std::string* image_base64) {
  if (step.call.output_items) return std::unexpected(kPlanningUnreadable);
  Json arguments = Json::parse(step.call.arguments, nullptr, false);
  if (arguments.is_discarded() || !arguments.is_object()) return std::unexpected(kPlanningUnreadable);
  messages.push_back(MessagesMessage{
      .role = "assistant",
      .content = {ToolUseBlock{.id = step.call.call_id,
                               .name = std::string(browser_tool_name(step.call.tool)),
                               .input = std::make_shared<const Json>(std::move(arguments))}}});
  if (image_base64 != nullptr) {
    messages.push_back(MessagesMessage{
        .role = "user", .content = {ToolResultImageBlock{.tool_use_id = step.call.call_id, .data = *image_base64}}});
  } else {
    messages.push_back(MessagesMessage{
        .role = "user", .content = {ToolResultTextBlock{.tool_use_id = step.call.call_id, .content = step.output}}});
  }
  return {};
}

// The Messages body; with an image the opening message carries the facts and the last result is the image.
std::expected<std::string, TurnFault> planning_anthropic_body(const ModelRoute& route,
                                                              const PlanningConversation& conversation,
                                                              const std::string* image_base64) {
  if (image_base64 == nullptr && conversation.action_progress) return std::unexpected(kPlanningUnreadable);
  if (!planning_on_messages(route)) return std::unexpected(kPlanningWrongForm);
  auto tools = planning_tools(route, conversation.act_targets ? &*conversation.act_targets : nullptr);
  if (!tools) return std::unexpected(tools.error());
  std::vector<BrowserToolDefinition> base = tools->narrowed ? std::move(tools->owned) : route_tool_list(route);
  auto offered = assemble_anthropic_turn_tools(route, base);
  if (!offered) return std::unexpected(offered.error());

  std::vector<MessagesMessage> messages;
  messages.reserve(2 * (conversation.steps.size() + 1) + 3);
  MessagesMessage opening{.role = "user", .content = {}};
  opening.content.emplace_back(TextBlock{conversation.objective ? *conversation.objective : std::string()});
  opening.content.emplace_back(TextBlock{conversation.observation});
  if (image_base64 != nullptr) {
    const auto add_text = [&](const std::string& text) {
      if (!text.empty()) opening.content.emplace_back(TextBlock{text});
    };
    if (conversation.action_progress) add_text(*conversation.action_progress);
    if (conversation.checkpoint) {
      add_text(conversation.checkpoint->text);
      add_text(conversation.checkpoint->user_text);
    }
  }
  messages.push_back(std::move(opening));
  for (const PlanningStep& step : conversation.steps) {
    if (auto written = planning_anthropic_step(step, messages, nullptr); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto written = planning_anthropic_step(conversation.last_step, messages, image_base64); !written) {
    return std::unexpected(written.error());
  }

  auto settings = messages_settings(route);
  if (!settings) return std::unexpected(settings.error());
  std::optional<std::string> system;
  if (conversation.step_history) system = planning_system_text(conversation.step_history->addendum);
  MessagesToolRequest request{.settings = std::move(*settings),
                              .system = system ? std::move(*system) : std::string(browser_planning_prompt),
                              .messages = std::move(messages),
                              .tools = std::move(*offered),
                              .tool_choice = {}};
  return serialize_request_body(request);
}

}  // namespace

std::optional<std::string> step_history_text(const PlanningStepHistory& history) {
  if (history.notes.empty()) return std::nullopt;
  std::string text(kActionProgressHeading);
  for (const std::string& note : history.notes) {
    text += '\n';
    text += note;
  }
  return text;
}

std::expected<std::string, TurnFault> build_first_planning_request(const ModelRoute& route,
                                                                   std::string_view objective,
                                                                   std::string_view observation,
                                                                   const std::string* action_progress,
                                                                   const CheckpointFact* checkpoint,
                                                                   const ActTargetSet* act_targets) {
  if (planning_on_messages(route)) return std::unexpected(kPlanningWrongForm);
  auto settings = responses_settings(route);
  if (!settings) return std::unexpected(settings.error());
  auto tools = planning_tools(route, act_targets);
  if (!tools) return std::unexpected(tools.error());
  ResponsesMessagesRequest request;
  request.settings = std::move(*settings);
  request.instructions = std::string(browser_planning_prompt);
  planning_opening(request.input, objective, observation, action_progress, checkpoint);
  request.tools = assemble_turn_tools(route, planning_tool_base(route, *tools));
  auto body = serialize_request_body(request);
  if (!body) return body;
  return append_act_targets(*body, route, act_targets);
}

std::expected<std::string, TurnFault> build_planning_request_responses(const ModelRoute& route,
                                                                       const PlanningConversation& conversation) {
  return planning_responses_body(route, conversation, nullptr);
}

std::expected<std::string, TurnFault> build_planning_request_anthropic(const ModelRoute& route,
                                                                       const PlanningConversation& conversation) {
  return planning_anthropic_body(route, conversation, nullptr);
}

std::expected<std::string, TurnFault> build_planning_request(const ModelRoute& route,
                                                             const PlanningConversation& conversation) {
  return planning_on_messages(route) ? build_planning_request_anthropic(route, conversation)
                                     : build_planning_request_responses(route, conversation);
}

std::expected<ScreenshotTurn, TurnFault> build_screenshot_turn(const ModelRoute& route,
                                                               PlanningConversation conversation) {
  if (conversation.screenshot.size() > kMaxScreenshotPngBytes ||
      conversation.size > kMaxScreenshotConversationBytes) {
    return std::unexpected(kPlanningTooLong);
  }
  std::expected<std::string, TurnFault> body;
  if (planning_on_messages(route)) {
    const std::string data = provider_transport::encode_base64(conversation.screenshot);
    body = planning_anthropic_body(route, conversation, &data);
  } else {
    auto address = image_data_address(conversation.screenshot, kPngDataAddressPrefix);
    if (!address) return std::unexpected(address.error());
    body = planning_responses_body(route, conversation, &*address);
  }
  if (!body) return std::unexpected(body.error());

  // Later turns carry the sentence in place of the image, so the image is sent once.
  const std::uint64_t replaced = conversation.last_step.output.size();
  const std::uint64_t kept = conversation.size > replaced ? conversation.size - replaced : 0;
  conversation.size = kept + kScreenshotDeliveredOnce.size();
  if (conversation.size > kMaxScreenshotConversationBytes) return std::unexpected(kPlanningTooLong);
  conversation.last_step.output = std::string(kScreenshotDeliveredOnce);
  conversation.screenshot = std::string();
  return ScreenshotTurn{.body = std::move(*body), .conversation = std::move(conversation)};
}

std::expected<std::uint32_t, TurnFault> projected_image_body_size(std::uint64_t body_bytes,
                                                                  std::uint64_t data_address_bytes,
                                                                  std::uint64_t images) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (data_address_bytes > body_bytes || body_bytes - data_address_bytes > kMax32) {
    return std::unexpected(kProjectionRefused);
  }
  if (images >= kMaxProjectedImages) return std::unexpected(kProjectionRefused);
  const std::uint64_t size = body_bytes - data_address_bytes + images * kProjectedBytesPerImage +
                             kProjectedRequestOverhead;
  if (size > kMax32) return std::unexpected(kProjectionRefused);
  return static_cast<std::uint32_t>(size);
}

std::expected<InputProjection, TurnFault> project_request_input(const ModelRoute& route, std::string_view body) {
  std::uint64_t size = body.size();
  if (route.route_mode == kImageDataAddressRoute) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(kProjectionUnparsed);
    InlineImageCount images;
    count_inline_images(parsed, images);
    auto projected = projected_image_body_size(body.size(), images.bytes, images.images);
    if (!projected) return std::unexpected(projected.error());
    size = *projected;
  }
  if (size == 0 || size > kMaxBoundCount) return std::unexpected(kProjectionRefused);
  return InputProjection{.model = route.offer ? route.offer->model_id : std::string(),
                         .size = static_cast<std::uint32_t>(size),
                         .kind = kInputProjectionKind};
}

std::vector<BrowserToolDefinition> route_tool_list(const ModelRoute& route) {
  return browser_tools_for_profile(route);
}

std::vector<BrowserToolDefinition> profile_tool_list(bool with_actions) {
  return browser_tools_for_profile(with_actions ? BrowserToolProfile::ActionThenSubtreeExtraction
                                                : BrowserToolProfile::SubtreeExtraction);
}

}  // namespace nomvel::agentic::agent_protocol
