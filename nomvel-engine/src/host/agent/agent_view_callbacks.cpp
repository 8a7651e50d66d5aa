#include "nomvel/engine/agent_view_callbacks.hpp"

#include <utility>

#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

namespace {

// How a callback reaches its owner; the named forms differ only in this.
enum class OwnerMode : std::uint8_t { Quiet, Wake, Post };

OwnerMode mode_of(const AgentViewCallbacks& c) {
  if (c.continuation) return OwnerMode::Post;
  if (c.operation) return OwnerMode::Wake;
  return OwnerMode::Quiet;
}

void fail_port(const AgentViewCallbacks& c) {
  if (c.port) fail_agent_port_once(*c.port);
}

// Where the post form would fail the port, the wake form closes the operation and wakes it: either way the owner
// learns of it.
void fail_owner(const AgentViewCallbacks& c, OwnerMode mode) {
  if (mode == OwnerMode::Wake) close_and_wake_agent_operation(c.operation);
  if (mode == OwnerMode::Post) fail_port(c);
}

void continue_owner(const AgentViewCallbacks& c, OwnerMode mode, AgentContinuation next) {
  if (mode == OwnerMode::Wake) wake_agent_operation(c.operation);
  if (mode != OwnerMode::Post) return;
  const bool posted =
      c.post && c.continuation &&
      c.post(kAgentSuspendTaskKind, kAgentSuspendTaskClass,
             [continuation = c.continuation, next = std::move(next)]() mutable { continuation(std::move(next)); });
  if (!posted) fail_port(c);
}

void mark_phase(const AgentViewCallbacks& c, std::uint8_t phase) {
  if (const auto state = c.semantic.lock()) mark_agent_semantic_phase(*state, phase);
}

// A state that no longer exists has nothing left to end.
bool end_check_agrees(const AgentViewCallbacks& c) {
  const auto state = c.semantic.lock();
  return !state || state->semantic_end_check();
}

bool document_can_begin(const AgentViewCallbacks& c) {
  const auto state = c.semantic.lock();
  return state && state->can_begin_document();
}

void hand_to_owner(const AgentViewCallbacks& c, const std::optional<GuardPage>& page) {
  if (page && c.callback) c.callback(*page);
}

std::uint8_t view_changed(const AgentViewCallbacks& c, OwnerMode mode) {
  const AgentContinuation changed{AgentContinuationKind::Changed, std::nullopt, std::nullopt};
  if (!c.guard) {
    const std::uint8_t answer = c.gate ? note_location_change(*c.gate) : kAgentGateLockedOut;
    if (answer == 1) continue_owner(c, mode, changed);
    if (answer == kAgentGateLockedOut) fail_owner(c, mode);
    return answer;
  }
  AgentRequestGuard& guard = *c.guard;
  const std::optional<std::string> url = c.read_url ? c.read_url() : std::nullopt;
  const std::uint8_t answer = url ? note_guarded_location(guard, *url) : std::uint8_t{2};
  if (answer == 2) {
    mark_phase(c, kSemanticMovedOn);
  } else {
    if (const auto page = peek_captured_page(guard)) {
      mark_phase(c, kSemanticMovedOn);
      hand_to_owner(c, page);
    }
    if (guard_ended(guard)) mark_phase(c, kSemanticMovedOn);
  }
  if (answer != 0) continue_owner(c, mode, changed);
  return answer;
}

void navigation_event(const AgentViewCallbacks& c, const AgentGateEvent& event, OwnerMode mode) {
  if (c.guard) {
    AgentRequestGuard& guard = *c.guard;
    const GuardFeed feed = feed_guarded_event(guard, event);
    if (feed == GuardFeed::LockedOut) return fail_owner(c, mode);
    if (mode != OwnerMode::Quiet && feed == GuardFeed::Changed && !document_can_begin(c)) return fail_owner(c, mode);
    hand_to_owner(c, take_captured_page(guard));
    if (guard_ended(guard)) {
      if (ended_with_sign_in(guard)) {
        continue_owner(c, mode, AgentContinuation{AgentContinuationKind::SignIn, std::nullopt, std::nullopt});
      } else {
        fail_owner(c, mode);
      }
      return;
    }
    if (feed == GuardFeed::Changed) {
      continue_owner(c, mode, AgentContinuation{AgentContinuationKind::Changed, std::nullopt, std::nullopt});
    }
    return;
  }
  if (!c.gate) return fail_owner(c, mode);
  const AgentGateFeed feed = feed_navigation_event(*c.gate, event);
  if (feed.change == AgentGateChange::LockedOut) return fail_owner(c, mode);
  const bool delivered = feed.change == AgentGateChange::Outcome || feed.change == AgentGateChange::Delivered;
  // An outcome that committed its page starts a new semantic document there.
  const bool commits = delivered && feed.outcome && feed.outcome->admitted && feed.outcome->code == 0;
  if (mode != OwnerMode::Quiet && commits && !document_can_begin(c)) return fail_owner(c, mode);
  if (feed.secondary_result) {
    continue_owner(c, mode, AgentContinuation{AgentContinuationKind::Secondary, std::nullopt, feed.secondary_result});
  }
  if (delivered && feed.outcome) {
    continue_owner(c, mode, AgentContinuation{AgentContinuationKind::Outcome, feed.outcome, std::nullopt});
  }
}

}  // namespace

void mark_agent_semantic_phase(AgentSemanticMarks& state, std::uint8_t phase) {
  if (state.semantic_phase() == kSemanticRetired) return;
  state.set_semantic_phase(phase);
}

bool post_agent_continuation_task(std::uint8_t, std::uint8_t, std::function<void()> task) {
  if (!task) return false;
  return post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt,
                             [task = std::move(task)](EngineHost&) { task(); });
}

std::uint8_t on_agent_view_changed(const AgentViewCallbacks& c) { return view_changed(c, OwnerMode::Quiet); }
std::uint8_t on_agent_view_changed_wake(const AgentViewCallbacks& c) { return view_changed(c, OwnerMode::Wake); }
std::uint8_t on_agent_view_changed_post(const AgentViewCallbacks& c) { return view_changed(c, OwnerMode::Post); }

std::uint8_t decide_agent_navigation_start(const AgentViewCallbacks& c, AgentEventText uri) {
  const std::string_view url = uri.view();
  if (!c.guard) return c.gate ? decide_agent_navigation_start(*c.gate, url) : std::uint8_t{0};
  AgentRequestGuard& guard = *c.guard;
  // Read before the admission, which moves the window on.
  const bool window_missed = hand_off_open(guard) && !hand_off_target_matches(guard, url);
  const GuardStartDecision decision = admit_guarded_start(guard, url);
  if (!decision.allowed) {
    hand_to_owner(c, take_captured_page(guard));
    return 0;
  }
  const bool reload_applies = window_missed || take_reload_needed(guard);
  if (reload_applies && end_check_agrees(c)) {
    end_guarded_navigation(guard);
    return 0;
  }
  return 1;
}

void on_agent_navigation_event(const AgentViewCallbacks& c, const AgentGateEvent& event) {
  navigation_event(c, event, OwnerMode::Post);
}
void on_agent_navigation_event_wake(const AgentViewCallbacks& c, const AgentGateEvent& event) {
  navigation_event(c, event, OwnerMode::Wake);
}
void on_agent_navigation_event_quiet(const AgentViewCallbacks& c, const AgentGateEvent& event) {
  navigation_event(c, event, OwnerMode::Quiet);
}

void on_agent_process_failed(const AgentViewCallbacks& c, std::uint8_t kind) {
  const OwnerMode mode = mode_of(c);
  if (kind == kAgentBrowserProcessExited) {
    mark_phase(c, kSemanticDocumentChanging);
    if (c.gate) (void)enter_recovery_mode(*c.gate);
    continue_owner(c, mode, AgentContinuation{AgentContinuationKind::ProcessExit, std::nullopt, std::nullopt});
    return;
  }
  if (kind != kAgentRenderProcessExited) return;
  const std::uint8_t entered = c.gate ? enter_recovery_mode(*c.gate) : kAgentGateLockedOut;
  if (entered == 0) return;
  if (entered == kAgentGateLockedOut) return fail_owner(c, mode);
  mark_phase(c, kSemanticDocumentChanging);
  continue_owner(c, mode, AgentContinuation{AgentContinuationKind::RendererLoss, std::nullopt, std::nullopt});
}

void deliver_agent_url(const AgentViewCallbacks& c, std::string_view url) {
  hand_to_owner(c, GuardPage{std::string(url), {}});
}

void fail_agent_port_on_event(const SharedAgentPort& port, AgentEventText text) {
  if (port) fail_agent_port_once(*port);
  drop_event_text(std::move(text));
}

void drop_event_text(AgentEventText text) { static_cast<void>(text); }

}  // namespace nomvel::engine
