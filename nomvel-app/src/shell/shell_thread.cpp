/*
 * Runs the shell's thread from the hand-over of its ports to the closing of its mailbox. The
 * thread builds a ShellState, waits at the start gate, and then either dispatches messages until
 * the phase leaves running or a stop is requested, or drains the mailbox of an aborted start.
 * Whichever way that ends, waiting requesters are answered, a shell that is still in the running
 * phase gets the unexpected-exit cleanup, and the state is destroyed before the mailbox and the
 * read lanes are closed for good.
 */
#include "nomvel/app/shell/shell_thread.hpp"

#include <optional>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

namespace {

enum class GateOutcome : std::uint8_t { go_on, aborted };

// Marks a new gate waiting (waking whoever waits for the shell to be built), then waits until the desktop releases
// the start or aborts it.
GateOutcome pass_start_gate(ShellStartGate& gate) {
  for (;;) {
    // Loaded before the state is looked at: a wake that lands between the look and the wait then
    // differs from the value passed to wait_until instead of being lost.
    const auto seen = gate.wake.load();
    bool now_waiting = false;
    const auto state = gate.state.recover([&](std::uint8_t& s, bool) {
      if (s == 0) {
        s = kShellGateWaiting;
        now_waiting = true;
      } else if (s == kShellGateReleased) {
        s = kShellGateRunning;
      }
      return s;
    });
    if (now_waiting) {
      gate.wake.wake();
      // The wake just sent was this thread's own, so the loop takes a fresh value and looks at the
      // state again before it sleeps.
      continue;
    }
    if (state == kShellGateRunning) return GateOutcome::go_on;
    if (state == kShellGateStopped) return GateOutcome::aborted;
    gate.wake.wait_until(seen, platform::Clock::time_point::max());
  }
}

void run_shell_loop(ShellState& state, ShellSharedState& shared, ShellDispatch& dispatch) {
  for (;;) {
    ShellMessage message = recv_shell_message(shared);
    // Leaving here, or through stop_requested, keeps the phase at running, and that is what sends
    // run_shell_thread into clean_up_unexpected_exit.
    if (message.kind() == kShellNoMoreMessages) return;
    dispatch.handle_shell_message(state, std::move(message));
    if (state.phase != kShellPhaseRunning || state.stop_requested) return;
  }
}

// An aborted start runs nothing: a queued shutdown is still handled, every other message refused.
void drain_aborted_start(ShellState& state, ShellSharedState& shared, ShellDispatch& dispatch) {
  for (;;) {
    ShellMessage message = recv_shell_message(shared);
    if (message.kind() == kShellNoMoreMessages) return;
    if (message.kind() == kShellShutdown) {
      dispatch.handle_shell_message(state, std::move(message));
      // Messages queued behind the shutdown are refused later by close_after_shell.
      return;
    }
    fail_shell_request(std::move(message), kShellGoneReason);
  }
}

// The shell ended without an orderly shutdown: tell the desktop, then stop what it can within one deadline.
void clean_up_unexpected_exit(ShellState& state, ShellDispatch& dispatch, platform::Clock& clock) {
  notify_shell_lifecycle(state, kShellEndedUnexpectedly);
  const auto deadline = clock.now() + kShellCleanupWindow;
  // Each result is stored before they are combined at the end, so one step that fails does not
  // keep the later ones from running. All of them share the one deadline, and a slow step leaves
  // less time for the next.
  const bool workers_left = wait_for_coordinated_workers(state, deadline);

  bool lanes_proven = true;
  if (state.read_lanes) {
    lanes_proven = drain_store_read_lanes(*state.read_lanes, clock, deadline);
    close_store_reader_queue(*state.read_lanes);
  }
  const bool agents_proven = dispatch.stop_agent_contexts(state, deadline);
  // A missing store counts as not proven.
  const bool storage_proven =
      state.ports.store && state.ports.store->terminate_storage(deadline) == kStorageTerminationProven;
  if (!storage_proven) base::write_log_line(kStorageCleanupNotProven);
  const bool compiler_proven = dispatch.stop_content_policy_compiler(state, deadline);
  const bool engine_proven = dispatch.clean_up_native_engine(state, deadline);
  if (!(workers_left && lanes_proven && agents_proven && storage_proven && compiler_proven && engine_proven)) {
    base::write_log_line(kCleanupNotProven);
  }
}

void close_after_shell(ShellSharedState& shared, StoreReaderQueue& lanes) {
  close_store_reader_queue(lanes);
  // Closing the mailbox hands back what was still queued, and refusing it gives those senders an
  // answer.
  for (ShellMessage& left : close_shell_mailbox(shared)) fail_shell_request(std::move(left), kShellGoneReason);
}

void run_shell_thread(ShellHandOff hand_over, std::shared_ptr<ShellSharedState> shared,
                      std::shared_ptr<StoreReaderQueue> lanes, std::shared_ptr<ShellStartGate> gate,
                      ShellDispatch& dispatch) {
  auto ports = hand_over.recv();
  if (!ports) {
    close_after_shell(*shared, *lanes);
    return;
  }
  {
    auto state = std::make_unique<ShellState>();
    // Has to come before the move below, which empties the ports that the store is read through.
    if (ports->store) state->settings = read_shell_start_settings(*ports->store);
    state->ports = std::move(*ports);
    state->read_lanes = lanes;

    if (pass_start_gate(*gate) == GateOutcome::go_on) {
      dispatch.begin(*state);
      // The service's status changes reach the shell as messages of their own.
      if (state->ports.content_policy) {
        state->ports.content_policy->listen_content_policy_status(policy_change_notice(WeakShellActorHandle(shared)));
      }
      state->actor_core = shared;
      run_shell_loop(*state, *shared, dispatch);
    } else {
      state->actor_core = shared;
      drain_aborted_start(*state, *shared, dispatch);
    }
    // What the shell handed on and still waits for will not come back to a shell that is gone: its requesters are
    // answered now, while the engine port is still there to carry the extension answers.
    answer_waiting_requesters(*state);
    // shut_down_shell leaves a terminal phase, so a phase that is still running means no orderly
    // shutdown took place.
    if (state->phase == kShellPhaseRunning) clean_up_unexpected_exit(*state, dispatch, shared->clock);
  }
  close_after_shell(*shared, *lanes);
}

}  // namespace

ShellState::ShellState() = default;

ShellState::~ShellState() {
  // After shut_down_shell the observer is already reset, so the call below reaches it just for a
  // shell that ended without one.
  release_focus_leases(focus);
  if (focus.observer) focus.observer->shell_stopped();
}

ShellThreadBody make_shell_thread_body(std::shared_ptr<ShellDispatch> dispatch) {
  // The closure shares ownership of the dispatch, because run_shell_thread holds it by plain
  // reference for the whole run.
  return [dispatch = std::move(dispatch)](ShellHandOff hand_over, std::shared_ptr<ShellSharedState> shared,
                                          std::shared_ptr<StoreReaderQueue> lanes,
                                          std::shared_ptr<ShellStartGate> gate) {
    run_shell_thread(std::move(hand_over), std::move(shared), std::move(lanes), std::move(gate), *dispatch);
  };
}

std::uint64_t shell_event_window(const ShellState& state) { return state.tables.focused_window.value_or(1); }

ShellWindowRecord* focused_window_record(ShellState& state) {
  // The cast takes off the const that as_const put on; the state itself is not const here.
  return const_cast<ShellWindowRecord*>(focused_window_record(std::as_const(state)));
}

const ShellWindowRecord* focused_window_record(const ShellState& state) {
  if (!state.tables.focused_window) return nullptr;
  const auto found = state.tables.windows.records.find(*state.tables.focused_window);
  // A focused id without a record gives null, the same as no focus at all.
  return found == state.tables.windows.records.end() ? nullptr : &found->second;
}

}  // namespace nomvel::app
