#include "nomvel/agentic/agent_protocol/turn_items.hpp"

#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

template <class... Visitors>
struct TurnItemsOverloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace

std::uint8_t replay_turn_items(const PendingCall* call, std::vector<InputItem>& items) {
  if (call == nullptr) return kNoPendingCall;
  if (!call->output_items) return kTurnItemsReplayed;
  for (const ProviderOutputEntry& entry : *call->output_items) {
    std::visit(TurnItemsOverloaded{
                   [&](const StoredReasoning& reasoning) {
                     items.emplace_back(ReasoningItem{.id = reasoning.id,
                                                      .encrypted_content = reasoning.encrypted_content});
                   },
                   [&](const StoredFunctionCall& function_call) {
                     items.emplace_back(FunctionCallItem{.id = function_call.id,
                                                         .call_id = call->call_id,
                                                         .name = std::string(browser_tool_name(call->tool)),
                                                         .arguments = call->arguments});
                   },
                   [&](const StoredModelContent& content) {
                     items.emplace_back(ModelTurnItem{.call_id = call->call_id, .parts = content.parts});
                   },
               },
               entry);
  }
  return kTurnItemsReplayed;
}

std::expected<std::string, TurnFault> image_data_address(std::string_view image, std::string_view prefix) {
  if (image.size() > kMaxScreenshotPngBytes) return std::unexpected(body_fault(BodyFault::TooLong));
  return provider_transport::prefixed_base64(prefix, image);
}

}  // namespace nomvel::agentic::agent_protocol
