#include "nomvel/engine/agent_gate_cell.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

namespace nomvel::engine {

namespace {

bool gate_answer(std::expected<bool, base::LockError> answer) { return answer.value_or(false); }

}  // namespace

AgentGateCell::AgentGateCell(std::shared_ptr<AgentScopeRules> rules)
    : navigation_(std::make_shared<AgentNavigationGate>(std::move(rules))) {}

namespace {

AgentDeliveredFlag fresh_delivered_flag() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

}  // namespace

// The cell is locked before the navigation gate, everywhere.
bool AgentGateCell::open_navigation(const AgentStampWords& target, std::optional<std::uint64_t> expected_document,
                                    const std::optional<AgentGateTarget>& page) {
  return gate_answer(state_.with([&](AgentGateState& s) {
    if (s.open != AgentGateKind::None) return false;
    if (!start_gated_navigation(*navigation_, target, page, fresh_delivered_flag(), false)) return false;
    s.open = AgentGateKind::Navigation;
    s.target = target;
    s.expected_document = expected_document;
    s.deferred_callback = false;  // the new gate owner takes a deferred callback over
    s.lifecycle_closed = false;
    return true;
  }));
}

bool AgentGateCell::open_recovery(const AgentStampWords& target, const std::optional<AgentGateTarget>& page) {
  return gate_answer(state_.with([&](AgentGateState& s) {
    if (s.open != AgentGateKind::None || !s.renderer_lost) return false;
    if (!start_gated_navigation(*navigation_, target, page, fresh_delivered_flag(), true)) return false;
    s.open = AgentGateKind::Recovery;
    s.target = target;
    s.expected_document.reset();
    s.deferred_callback = false;
    s.lifecycle_closed = false;
    return true;
  }));
}

bool AgentGateCell::retire_navigation(const AgentStampWords& target) {
  return gate_answer(state_.with([&](AgentGateState& s) {
    if (s.open != AgentGateKind::Navigation || s.target != target) return false;
    if (!take_gate_outcome(*navigation_, target)) return false;
    s.open = AgentGateKind::None;
    s.expected_document.reset();
    s.deferred_callback = false;  // the gate's owner settled what a deferred callback saw
    return true;
  }));
}

bool AgentGateCell::retire_recovery(const AgentStampWords& target, bool recovered) {
  return gate_answer(state_.with([&](AgentGateState& s) {
    if (s.open != AgentGateKind::Recovery || s.target != target) return false;
    if (!take_gate_outcome(*navigation_, target, recovered)) return false;
    s.open = AgentGateKind::None;
    if (recovered) s.renderer_lost = false;
    s.deferred_callback = false;
    return true;
  }));
}

bool AgentGateCell::mark_renderer_lost() {
  return gate_answer(state_.with([&](AgentGateState& s) {
    if (enter_recovery_mode(*navigation_) == kAgentGateLockedOut) return false;
    s.renderer_lost = true;
    return true;
  }));
}

bool AgentGateCell::defer_callback() {
  return gate_answer(state_.with([](AgentGateState& s) {
    if (s.replacement_owns) return false;
    s.deferred_callback = true;
    return true;
  }));
}

bool AgentGateCell::take_for_replacement() {
  return gate_answer(state_.with([](AgentGateState& s) {
    if (s.deferred_callback) return false;
    s.replacement_owns = true;
    return true;
  }));
}

bool AgentGateCell::release_callback() {
  return gate_answer(state_.with([](AgentGateState&) { return true; }));
}

bool AgentGateCell::take_replacement_mark() {
  return gate_answer(state_.with([](AgentGateState& s) { return std::exchange(s.replacement_owns, false); }));
}

std::optional<bool> AgentGateCell::deferred_owner() {
  auto answer = state_.with([](AgentGateState& s) { return s.deferred_callback; });
  if (!answer) return std::nullopt;
  return *answer;
}

bool AgentGateCell::confirm_free() {
  return gate_answer(state_.with([](AgentGateState& s) { return !s.replacement_owns && !s.deferred_callback; }));
}

void AgentGateCell::reset_ownership() {
  state_.recover([](AgentGateState& s, bool) {
    s.replacement_owns = false;
    s.deferred_callback = false;
  });
}

void AgentGateCell::close_lifecycle() {
  state_.recover([](AgentGateState& s, bool) { s.lifecycle_closed = true; });
}

bool AgentGateCell::lifecycle_closed() {
  return state_.with([](AgentGateState& s) { return s.lifecycle_closed; }).value_or(true);
}

std::optional<AgentGateState> AgentGateCell::snapshot() {
  auto answer = state_.with([](AgentGateState& s) { return s; });
  if (!answer) return std::nullopt;
  return *answer;
}

}  // namespace nomvel::engine
