#include "nomvel/engine/agent_bridges.hpp"

#include <utility>

#include "nomvel/core/call_texts.hpp"

namespace nomvel::engine {

void agent_cookie_read_completed(AgentCookieReadContext& context, platform::webview2::Hr hr,
                                 std::vector<platform::webview2::Cookie> cookies) {
  context.clear_cookie_read_in_flight();
  std::optional<AgentCookieReadRequest> request = context.take_cookie_read_request();
  if (!request) return;
  const std::size_t count = cookies.size();
  cookies.clear();
  if (hr == platform::webview2::S_OK && count <= kAgentCookieReadLimit && context.port_open()) {
    context.agent_context_deadline_step(std::move(*request), count);
    return;
  }
  if (request->callback) request->callback(false);
  context.drain_agent_context_items();
}

void AgentHandOverAnswer::answered(std::string_view answer) {
  if (std::exchange(read_, true)) return;
  const std::optional<std::uint64_t> value = core::read_canonical_decimal(answer);
  if (!value || *value > kAgentHandOverMax || !step_.operation_within_time()) return;
  step_.hand_over(static_cast<std::uint8_t>(*value));
}

}  // namespace nomvel::engine
