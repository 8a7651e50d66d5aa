#include <utility>

#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

namespace agent_cookie_terminal {

bool outcome_consistent(const CookieTransferEntry& entry, const CookieTransferOutcome& outcome) {
  if (!entry.state || !entry.state->finished.load()) return false;
  const bool cleared = outcome.clearing == kCookieClearedEmpty || outcome.clearing == kCookieClearingFailed;
  if (outcome.kind == kCookieOutcomeSuccess) return outcome.clearing == kCookieNotCleared;
  return outcome.kind == kCookieOutcomeFailure && cleared;
}

bool request_matches(const CookieTransferEntry& entry) {
  return entry.operation && entry.request && entry.request->transfer == entry.transfer &&
         entry.request->agent == entry.agent && entry.request->source_profile == entry.source_profile;
}

// The cookie terminal built from the record's request and the outcome; none when it does not form a kind-6 result.
std::optional<AgentTerminalEvent> cookie_terminal(WindowsAgentOperation& operation,
                                                  const CookieTransferOutcome& outcome) {
  return operation.state
      .recover([&](WindowsAgentOperationState& s, bool) -> std::optional<AgentTerminalEvent> {
        if (s.kind != 1 || !s.request) return std::nullopt;
        AgentTerminalEvent event = build_agent_terminal_event(*s.request, outcome.detail);
        if (event.type != kAgentCookieRefusalResult) return std::nullopt;
        event.flags[0] = outcome.kind == kCookieOutcomeSuccess;
        event.words[0] = outcome.kind;
        event.words[1] = outcome.detail;
        event.words[2] = outcome.reason[0];
        event.words[3] = outcome.reason[1];
        event.words[4] = outcome.clearing;
        return event;
      });
}

}  // namespace agent_cookie_terminal

void finish_agent_cookie_transfer(AgentTaskHost& host, std::uint64_t transfer, const CookieTransferOutcome& outcome) {
  AgentHost& agents = host.ops.host;
  auto node = host.transfers.extract(transfer);
  if (node.empty()) {
    report_host_fault(agents, kAgentCookieTerminalUnmatchedText);
    return;
  }
  CookieTransferEntry entry = std::move(node.mapped());
  host.cookies.cancel_native_timer(entry.timer);
  const bool failure = outcome.kind != kCookieOutcomeSuccess;
  bool checks_hold = agent_cookie_terminal::outcome_consistent(entry, outcome);
  checks_hold = agent_cookie_terminal::request_matches(entry) && checks_hold;
  const auto found = agents.agents.find(entry.agent);
  AgentContextEntry* context = found == agents.agents.end() ? nullptr : &found->second;
  const bool owned = context != nullptr && context->cookie_transfer_id == entry.transfer &&
                     context->cookie_source_profile == entry.source_profile;
  if (owned) {
    context->cookie_transfer_id = 0;
    context->cookie_transfer.reset();
    context->cookie_source_profile = ViewKey{};
    if (failure) context->flags.cookie_failed = true;
  }
  if (!owned && !failure) {
    report_host_fault(agents, kAgentCookieTerminalOwnershipText);
  } else {
    // A source whose copy failed and was not proven undone may have left its cookies in a context: new native work
    // keeps away from it.
    if (failure && outcome.clearing != kCookieClearedEmpty) {
      agents.pending_profile_operations.insert(entry.source_profile);
    }
    if (!checks_hold || !owned) report_host_fault(agents, kAgentCookieTerminalOwnershipText);
  }
  if (!entry.operation || !entry.request) {
    if (entry.operation) close_agent_operation(*entry.operation, kAgentNativeFailure);
    return;
  }
  if (auto terminal = agent_cookie_terminal::cookie_terminal(*entry.operation, outcome)) {
    (void)match_agent_terminal(*entry.operation, std::move(*terminal));
  } else {
    report_host_fault(agents, kAgentCookieTerminalBoundsText);
    close_agent_operation(*entry.operation, kAgentNativeFailure);
  }
  publish_agent_context(host.ops, entry.agent);
}

std::function<void(EngineHost&, const CookieTransferOutcome&, std::uint64_t)> agent_cookie_terminal_task() {
  return [](EngineHost& engine, const CookieTransferOutcome& outcome, std::uint64_t transfer) {
    if (AgentTaskHost* host = engine.agent_tasks()) finish_agent_cookie_transfer(*host, transfer, outcome);
  };
}

}  // namespace nomvel::engine
