#pragma once
// The small relays between an agent context and its shared operation records: the posts that carry a context's
// deadline step, a Work resource action and a Work observation request to the engine host (a refusal marks the
// operation closing, so that its owner on the agent runtime thread sees the closing state instead of waiting), the
// context timer that advances the operation it guards, and the settle deadline an admitted action runs under.

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/posting_closures.hpp"

namespace nomvel::engine {

inline constexpr std::array<PostingClosureRow, 3> kAgentContextRelayRows = {{
    {"agent context deadline", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
    {"agent context action", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
    {"Work observation request", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
}};
inline constexpr const PostingClosureRow& kAgentContextDeadlineRow = kAgentContextRelayRows[0];
inline constexpr const PostingClosureRow& kAgentContextActionRow = kAgentContextRelayRows[1];
inline constexpr const PostingClosureRow& kWorkObservationRequestRow = kAgentContextRelayRows[2];

// Posts `task` for `operation` as `row` says; false when refused, after the operation was marked closing.
bool post_agent_context_relay(const PostingClosureRow& row, const SharedOperation& operation, HostTaskFn task);

// Two settles of an action's page are at least this far apart, and an action settles within the limit.
inline constexpr std::chrono::milliseconds kAgentActionSettleSpacing{100};
inline constexpr std::chrono::seconds kAgentActionSettleLimit{3};

// The earlier of `last_settle` + 100 ms and `now` + 3 s; none once the first has passed.
std::optional<EngineInstant> agent_action_settle_deadline(EngineInstant last_settle, EngineInstant now);

// The native events the context timer advances its operation with.
inline constexpr std::uint8_t kAgentTimerFiredEvent = 9;

// The agent context timer's relay: cancels the native timer; when it fired the operation advances with event 9,
// otherwise (the timer went without firing) the operation is marked closing and advances with event 7.
void agent_context_timer_relay(PendingStep& step, const std::optional<NativeTimerHandle>& timer, bool fired);

}  // namespace nomvel::engine
