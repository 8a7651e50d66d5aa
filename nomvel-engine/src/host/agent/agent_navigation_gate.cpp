#include "nomvel/engine/agent_navigation_gate.hpp"

#include <utility>

namespace nomvel::engine {

namespace {

using GateState = AgentNavigationGateState;

constexpr std::uint8_t kGateNavigatingWithoutId = 0;
constexpr std::uint8_t kGateNavigating = 1;
constexpr std::uint8_t kGateIdle = 2;

bool gate_url_in_target(const AgentGateTarget& target, std::string_view url, AgentScopeRules* rules) {
  if (url == target.url) return true;
  return target.scope && rules != nullptr && rules->scope_admits_url(*target.scope, url);
}

// The one way an outcome goes out: whoever moves the operation's flag from 0 to 1 delivers it.
bool gate_claim_delivery(const GateState& g) {
  if (!g.delivered) return false;
  std::uint8_t open = 0;
  return g.delivered->compare_exchange_strong(open, 1);
}

bool gate_delivered(const GateState& g) { return g.delivered && g.delivered->load() != 0; }

std::uint8_t gate_tag(const AgentStampWords& descriptor) { return static_cast<std::uint8_t>(descriptor.back()); }

bool gate_owned_by(const GateState& g, const AgentStampWords& descriptor, bool recovery) {
  if (g.recovery_mode != recovery) return false;
  if (gate_tag(descriptor) == kAgentGateAnyTag) {
    return g.state == kGateIdle || gate_tag(g.descriptor) == kAgentGateAnyTag;
  }
  return g.state != kGateIdle && g.descriptor == descriptor;
}

bool gate_start_recovery(GateState& g) {
  if (g.recovery_running || g.recovery_retried || !g.recovery_wanted) return false;
  g.recovery_running = true;
  return true;
}

AgentGateFeed gate_feed(AgentGateChange change) { return AgentGateFeed{change, std::nullopt, false, std::nullopt}; }

AgentGateFeed gate_content(GateState& g, const AgentGateEvent& event) {
  // Content counts once, and only after the completion was accepted at the URL it committed.
  const std::string_view committed = g.committed_url ? std::string_view(*g.committed_url) : kAgentBlankUrl;
  if (!g.scope_admitted || g.content_seen || event.url != committed) return gate_feed(AgentGateChange::Ignored);
  g.content_seen = true;
  if (g.target) g.recoverable = true;
  AgentGateFeed feed = gate_feed(AgentGateChange::NoChange);
  feed.recovery_started = gate_start_recovery(g);
  return feed;
}

AgentGateFeed gate_completion(GateState& g, const AgentGateEvent& event, AgentScopeRules* rules) {
  if (!gate_claim_delivery(g)) return gate_feed(AgentGateChange::NoChange);
  AgentGateOutcome outcome;
  outcome.descriptor = g.descriptor;
  if (event.type == AgentGateEventType::Completed) {
    const AgentCompletedUrl checked = check_completed_url(g.target, event.url, g.redirects > 0, rules);
    g.scope_admitted = checked.code == 0;
    g.committed_url = event.url;
    outcome.code = checked.code;
    outcome.committed_url = checked.url;
  } else {
    g.scope_admitted = false;
    outcome.code = kAgentGateLeftTarget;
  }
  outcome.admitted = g.scope_admitted;
  g.outcome = outcome;
  return AgentGateFeed{AgentGateChange::Outcome, std::move(outcome), false, std::nullopt};
}

AgentGateFeed gate_redirect(GateState& g, const AgentGateEvent& event, AgentScopeRules* rules) {
  if (g.redirects < kAgentGateRedirectLimit && !g.scope_admitted && g.target &&
      admit_redirect(*g.target, event.url, rules)) {
    ++g.redirects;
    return gate_feed(AgentGateChange::NoChange);
  }
  if (!gate_claim_delivery(g)) return gate_feed(AgentGateChange::NoChange);
  g.outcome.code = kAgentGateLeftTarget;
  g.outcome.committed_url.reset();
  g.outcome.descriptor = g.descriptor;
  g.outcome.admitted = false;
  // The gate stays with its operation until the owner takes the outcome: a delivered gate lets nothing more through.
  return AgentGateFeed{AgentGateChange::Delivered, g.outcome, false, std::nullopt};
}

AgentGateFeed gate_secondary(GateState& g, const AgentGateEvent& event) {
  if (event.type != AgentGateEventType::Content) return gate_feed(AgentGateChange::Ignored);
  AgentGateFeed feed = gate_feed(AgentGateChange::NoChange);
  if (!g.secondary_delivered) {
    g.secondary_delivered = true;
    feed.secondary_result = g.secondary_result == kAgentGateNoSecondary ? std::uint8_t{0} : g.secondary_result;
  }
  feed.recovery_started = gate_start_recovery(g);
  return feed;
}

AgentGateFeed gate_blank(GateState& g, const AgentGateEvent& event) {
  if (event.type == AgentGateEventType::Starting && event.url == kAgentBlankUrl) {
    g.pending_starting_id = event.navigation_id;
    return gate_feed(AgentGateChange::NoChange);
  }
  if (!g.pending_starting_id || *g.pending_starting_id != event.navigation_id) {
    return gate_feed(AgentGateChange::NoChange);
  }
  if (event.type != AgentGateEventType::Completed || event.url != kAgentBlankUrl) {
    return gate_feed(AgentGateChange::Ignored);
  }
  g.blank_waiting = false;
  g.pending_starting_id.reset();
  AgentGateOutcome blank;
  blank.descriptor = g.descriptor;
  blank.admitted = true;
  return AgentGateFeed{AgentGateChange::Delivered, std::move(blank), false, std::nullopt};
}

}  // namespace

bool admit_redirect(const AgentGateTarget& target, std::string_view url, AgentScopeRules* rules) {
  return gate_url_in_target(target, url, rules);
}

AgentCompletedUrl check_completed_url(const std::optional<AgentGateTarget>& target, std::string_view url,
                                      bool after_redirects, AgentScopeRules* rules) {
  if (!target) {
    if (url == kAgentBlankUrl) return AgentCompletedUrl{0, std::nullopt};
    return AgentCompletedUrl{kAgentGateLeftTarget, std::nullopt};
  }
  // Only a navigation that was redirected may end on another page of its scope.
  const bool passes = url == target->url || (after_redirects && gate_url_in_target(*target, url, rules));
  if (passes) return AgentCompletedUrl{0, std::string(url)};
  return AgentCompletedUrl{kAgentGateLeftTarget, std::nullopt};
}

bool start_gated_navigation(AgentNavigationGate& gate, const AgentStampWords& descriptor,
                            std::optional<AgentGateTarget> target, const AgentDeliveredFlag& delivered, bool recovery) {
  if (!delivered || delivered->load() != 0) return false;  // cancelled before it started
  return gate.lock()
      .with([&](GateState& g) {
        if (g.closed || g.state != kGateIdle || g.recovery_mode != recovery) return false;
        if (g.recovery_running || g.recovery_wanted || g.recovery_retried) return false;
        g.blank_allowance = false;
        g.blank_waiting = false;
        g.recovery_mode = false;
        g.recoverable = false;
        g.pending_starting_id.reset();
        g.secondary_result = kAgentGateNoSecondary;
        g.state = kGateNavigatingWithoutId;
        g.committed_url.reset();
        g.redirects = 0;
        g.scope_admitted = false;
        g.content_seen = false;
        g.outcome = AgentGateOutcome{};
        g.descriptor = descriptor;
        g.target = std::move(target);
        g.delivered = delivered;
        return true;
      })
      .value_or(false);
}

bool gate_owns(AgentNavigationGate& gate, const AgentStampWords& descriptor, bool recovery) {
  return gate.lock().with([&](GateState& g) { return gate_owned_by(g, descriptor, recovery); }).value_or(false);
}

std::optional<AgentGateOutcome> take_gate_outcome(AgentNavigationGate& gate, const AgentStampWords& descriptor,
                                                  bool success) {
  return gate.lock()
      .with([&](GateState& g) -> std::optional<AgentGateOutcome> {
        if (!gate_owned_by(g, descriptor, g.recovery_mode)) return std::nullopt;
        const bool was_delivered = gate_delivered(g);
        g.state = kGateIdle;
        if (success) {
          if (!g.recovery_mode) {
            g.secondary_id = g.navigation_id;
            g.secondary_delivered = was_delivered;
            g.secondary_result = g.outcome.code == 0 ? 1 : 0;
          }
        } else {
          g.secondary_result = kAgentGateNoSecondary;
          g.recovery_mode = true;
        }
        return g.outcome;
      })
      .value_or(std::nullopt);
}

std::optional<AgentGateOutcome> take_gate_outcome(AgentNavigationGate& gate, const AgentStampWords& descriptor) {
  return gate.lock()
      .with([&](GateState& g) -> std::optional<AgentGateOutcome> {
        if (!gate_owned_by(g, descriptor, g.recovery_mode)) return std::nullopt;
        g.state = kGateIdle;
        return g.outcome;
      })
      .value_or(std::nullopt);
}

bool allow_blank_navigation(AgentNavigationGate& gate) {
  return gate.lock()
      .with([](GateState& g) {
        if (g.closed || g.state != kGateIdle) return false;
        g.blank_allowance = true;
        return true;
      })
      .value_or(false);
}

void close_navigation_gate(AgentNavigationGate& gate) {
  gate.lock().recover([](GateState& g, bool) { g.closed = true; });
}

std::uint8_t enter_recovery_mode(AgentNavigationGate& gate) {
  return gate.lock()
      .with([](GateState& g) -> std::uint8_t {
        if (g.recovery_mode) return kAgentGateRefused;
        g.recovery_mode = true;
        g.recovery_running = false;
        g.recovery_wanted = false;
        g.recovery_retried = false;
        if (g.state == kGateIdle) return 0;
        // The navigation the renderer took with it reports no success, however late its completion comes.
        if (g.delivered) g.delivered->store(1);
        return 1;
      })
      .value_or(kAgentGateLockedOut);
}

std::uint8_t next_recovery_step(AgentNavigationGate& gate, bool retry_allowed) {
  return gate.lock()
      .with([&](GateState& g) -> std::uint8_t {
        if (!g.recovery_running || !g.recoverable || g.recovery_mode) return 3;
        if (!retry_allowed) {
          g.recovery_running = false;
          g.recovery_wanted = false;
          return 0;
        }
        if (g.recovery_retried) return 1;
        g.recovery_retried = true;
        return 0;
      })
      .value_or(kAgentGateLockedOut);
}

std::uint8_t note_location_change(AgentNavigationGate& gate) {
  return gate.lock()
      .with([](GateState& g) -> std::uint8_t {
        if (g.recoverable) {
          if (!g.recovery_running && !g.recovery_retried && !g.recovery_mode) {
            g.recovery_running = true;
            return 1;
          }
          g.recovery_wanted = true;
          return 0;
        }
        const bool open = g.state != kGateIdle && !gate_delivered(g);
        if (open && g.scope_admitted && g.target && g.target->scope) g.recovery_wanted = true;
        return 0;
      })
      .value_or(kAgentGateLockedOut);
}

std::uint8_t try_start_recovery(AgentNavigationGate& gate) {
  return gate.lock()
      .with([](GateState& g) -> std::uint8_t {
        if (!g.recoverable || g.recovery_mode) return 0;
        return gate_start_recovery(g) ? 1 : 0;
      })
      .value_or(kAgentGateLockedOut);
}

bool admit_navigation_start(AgentNavigationGate& gate, std::string_view url) {
  AgentScopeRules* rules = gate.rules();
  return gate.lock()
      .with([&](GateState& g) {
        if (g.closed) return false;
        if (g.state == kGateIdle) {
          if (url != kAgentBlankUrl || !g.blank_allowance) return false;
          g.blank_allowance = false;
          g.blank_waiting = true;
          return true;
        }
        if (gate_delivered(g)) return false;
        if (!g.target) return url == kAgentBlankUrl;
        return gate_url_in_target(*g.target, url, rules);
      })
      .value_or(false);
}

std::optional<bool> gate_is_idle(AgentNavigationGate& gate) {
  const auto idle = gate.lock().with([](GateState& g) { return g.state == kGateIdle && !g.blank_allowance; });
  if (!idle) return std::nullopt;
  return *idle;
}

AgentGateFeed feed_navigation_event(AgentNavigationGate& gate, const AgentGateEvent& event) {
  AgentScopeRules* rules = gate.rules();
  return gate.lock()
      .with([&](GateState& g) -> AgentGateFeed {
        if (g.closed || g.recovery_mode) return gate_feed(AgentGateChange::NoChange);
        if (g.state == kGateNavigatingWithoutId) {
          if (event.type != AgentGateEventType::Starting) return gate_feed(AgentGateChange::NoChange);
          const std::string_view expected = g.target ? std::string_view(g.target->url) : kAgentBlankUrl;
          if (event.url != expected) return gate_feed(AgentGateChange::NoChange);
          g.navigation_id = event.navigation_id;
          g.state = kGateNavigating;
          return gate_feed(AgentGateChange::NoChange);
        }
        if (g.state == kGateNavigating && event.navigation_id == g.navigation_id) {
          switch (event.type) {
            case AgentGateEventType::Redirect: return gate_redirect(g, event, rules);
            case AgentGateEventType::Content: return gate_content(g, event);
            case AgentGateEventType::Completed:
            case AgentGateEventType::Failed:
            case AgentGateEventType::Cancelled: return gate_completion(g, event, rules);
            case AgentGateEventType::Starting: return gate_feed(AgentGateChange::NoChange);
          }
        }
        if (g.secondary_id && event.navigation_id == *g.secondary_id) return gate_secondary(g, event);
        if (g.blank_waiting) return gate_blank(g, event);
        return gate_feed(AgentGateChange::NoChange);
      })
      .value_or(gate_feed(AgentGateChange::LockedOut));
}

}  // namespace nomvel::engine
