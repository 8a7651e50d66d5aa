#include "nomvel/engine/agent_context_relays.hpp"

#include <utility>

namespace nomvel::engine {

bool post_agent_context_relay(const PostingClosureRow& row, const SharedOperation& operation, HostTaskFn task) {
  RefusalTarget target;
  target.operation = operation;
  return post_closure(row, ViewKey{}, std::move(task), target);
}

std::optional<EngineInstant> agent_action_settle_deadline(EngineInstant last_settle, EngineInstant now) {
  if (last_settle > EngineInstant::max() - kAgentActionSettleSpacing) return std::nullopt;
  const EngineInstant spaced = last_settle + kAgentActionSettleSpacing;
  if (spaced <= now) return std::nullopt;
  if (now > EngineInstant::max() - kAgentActionSettleLimit) return spaced;
  return std::min(spaced, now + std::chrono::duration_cast<EngineInstant::duration>(kAgentActionSettleLimit));
}

void agent_context_timer_relay(PendingStep& step, const std::optional<NativeTimerHandle>& timer, bool fired) {
  if (timer) cancel_native_timer(*timer);
  if (fired) {
    advance_operation_on_native_event(step, kAgentTimerFiredEvent, std::nullopt);
    return;
  }
  if (step.operation) mark_operation_closing(*step.operation);
  advance_operation_on_native_event(step, kSignalMismatch, std::nullopt);
}

}  // namespace nomvel::engine
