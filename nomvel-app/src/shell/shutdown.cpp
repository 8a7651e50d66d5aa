/*
 * Shuts the shell down in a fixed order under one deadline and notes which parts proved that they
 * ended. The order is: withdraw what other threads share, let workers and page lanes settle, write
 * what is still unsaved, end storage, answer whatever still waits, then stop the policy compiler
 * and the engine. A step that fails clears its field of the proof and the later steps still run,
 * so requesters get their answers even when the end is not clean. The final phase sums up the
 * proof, and the shell's loop and thread read it to know that the shutdown is done. A few helpers
 * also serve the cleanup after an unexpected exit.
 */
#include "nomvel/app/shell/shutdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

using platform::Clock;

// The default hooks do nothing and report success, so a hook that is not overridden never spoils
// the proof.
void ShutdownHooks::step_pending_engine_work(ShellState&) {}
bool ShutdownHooks::flush_time(ShellState&) { return true; }
void ShutdownHooks::maintain_content_policies(ShellState&) {}
bool ShutdownHooks::flush_blocked_tallies(ShellState&, Clock::time_point) { return true; }

namespace {
namespace shutdown_steps {

// The record of the Work resources is stepped at most this often while the shutdown waits for it.
constexpr int kWorkResourceSteps = 4;
// Pause between two rounds of stepping the lanes, so that the wait does not spin.
constexpr auto kLaneSettleSleep = std::chrono::milliseconds(1);

// Given for writes that were handed to the store and not yet confirmed: the write may have landed,
// so the answer is deferred and not failed.
constexpr OperationAnswer kStoreOutcomeUnknown{ipc::OperationOutcome::Deferred,
                                               ipc::OperationReason::StoreOutcomeUnknown};

Clock& shutdown_clock(const ShellState& state) {
  // Waits and deadlines have to be measured on the shell's own clock; the real clock stands in
  // while no actor core is attached.
  return state.actor_core ? state.actor_core->clock : platform::real_clock();
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Other threads see the shell as gone before it starts to wait: the windows still being made and those it made are
// no longer wanted (the desktop stops admitting their commands and presenting in them), and the lookups' listener
// hears that the shell stops once the leases are revoked.
void withdraw_shared_handles(ShellState& state) {
  const auto withdraw = [](PendingTabWindow& window) {
    if (window.request.still_wanted) window.request.still_wanted->store(false);
  };
  for (auto& [item, pending] : state.tab_windows.pending) withdraw(pending);
  for (auto& [window, record] : state.tab_windows.records) withdraw(record);
  shut_down_focus_leases(state.focus, {});
  // Told once: the state's own end has nobody left to tell.
  state.focus.observer.reset();
}

// The prompt goes; an answer whose durable write is still in flight is answered with the others at the end.
std::optional<std::string> withdraw_permission_prompt(ShellState& state) {
  auto& prompt = state.permission_prompt.prompt;
  if (!prompt) return std::nullopt;
  // The token is taken out before the cancel, which would otherwise drop it together with the
  // prompt. The caller keeps it and answers it in answer_what_waits.
  std::optional<std::string> pending = std::exchange(prompt->pending_token, std::nullopt);
  static_cast<void>(cancel_page_permission_prompt(state, prompt->profile, prompt->item, prompt->serial));
  return pending;
}

bool fold_blocker_results(ShellState& state, ShutdownHooks& hooks, Clock::time_point pre_store) {
  // Folding may start only in the first part of the shutdown, so that it cannot eat the time
  // storage needs to end.
  if (shutdown_clock(state).now() >= pre_store) {
    base::write_log_line(kBlockerFoldingLate);
    return false;
  }
  // An exception must not leave the shutdown here: storage would stay open and the waiting
  // operations would go unanswered.
  try {
    hooks.maintain_content_policies(state);
  } catch (...) {
    base::write_log_line(kBlockerFoldingPanicked);
    return false;
  }
  return true;
}

bool terminate_storage(ShellState& state, Clock::time_point deadline) {
  const std::uint8_t answer =
      state.ports.store ? state.ports.store->terminate_storage(deadline) : kStorageTerminationNotProven;
  // A refusal and a missing proof differ in the log line alone; both return false, as does having
  // no store.
  if (answer == kStorageTerminationRefused) {
    base::write_log_line(kStorageTeardownRejected);
  } else if (answer != kStorageTerminationProven) {
    base::write_log_line(kStorageEndNotProven);
  }
  return answer == kStorageTerminationProven;
}

// Every operation and request still waiting gets its one answer; the tables are left empty.
void answer_what_waits(ShellState& state, std::optional<std::string> prompt_token) {
  for (auto& [profile, runtime] : state.blocker.runtimes) {
    // The exchange empties the field before the answer goes out, so a token cannot be answered
    // twice.
    if (auto token = std::exchange(runtime.token, std::nullopt)) {
      emit_operation_processed(state, *token, kStoreOutcomeUnknown);
    }
    runtime.in_flight = false;
    // A picker save still waits for the engine's reading of the element.
    if (auto held = std::exchange(runtime.picker, std::nullopt)) {
      emit_operation_processed(state, held->token, answers::kNativePending);
    }
  }
  if (prompt_token) emit_operation_processed(state, *prompt_token, kStoreOutcomeUnknown);
  // The table is swapped for an empty one first, so nothing that the answers set off can find
  // these windows still pending.
  for (auto& [item, pending] : std::exchange(state.tab_windows.pending, {})) {
    if (pending.operation_token) emit_operation_processed(state, *pending.operation_token, answers::kNativePending);
  }
  answer_pending_policy_operations(state);
  // A history list the engine never sent is answered empty, as one it cannot give.
  for (PendingHistoryList& waiting : std::exchange(state.history_requests.pending, {})) {
    static_cast<void>(waiting.responder.send({}));
  }
  answer_waiting_requesters(state);
}

void reset_projection_caches(ShellState& state) {
  state.projections.last_tab_projections.clear();
  state.projections.projected_revisions.clear();
  state.projections.last_layout_projection.reset();
}

bool workers_left_in_time(ShellState& state, Clock::time_point deadline) {
  WorkerCoordinator* coordinator = state.shutdown.coordinator.get();
  // With no coordinator, or none that tracks other workers, there is nobody to wait for and the
  // answer is true at once.
  return coordinator == nullptr || !coordinator->tracks_other_workers() || coordinator->reset_and_wait(deadline);
}

// The lanes of a running group, let go of and left to settle until the deadline: whether no live lane is still busy.
bool settle_group_lanes(ShellState& state, Clock::time_point deadline) {
  PageLaneState& lanes = state.page_lanes;
  // Without a coordinator or actions there is no running group to settle, which counts as settled.
  if (!lanes.coordinator || !lanes.actions) return true;
  PageLaneActions& actions = *lanes.actions;
  release_every_live_lane(state);
  Clock& clock = shutdown_clock(state);
  const auto still_busy = [&] {
    // The wait covers live lanes that are busy and released lanes that still hold their page,
    // since both may need more steps to let go.
    return std::ranges::any_of(lanes.live, [&](const PageLaneRequest& l) { return actions.busy(l); }) ||
           std::ranges::any_of(lanes.released, [&](const PageLaneRequest& l) { return actions.holds_page(l); });
  };
  while (clock.now() < deadline && still_busy()) {
    settle_page_lanes(state);
    for (PageLaneRequest& lane : lanes.live) actions.step(lane);
    for (PageLaneRequest& lane : lanes.released) actions.step(lane);
    // Asked again after the steps, so that the round which settles the last lane does not sleep
    // once more.
    if (still_busy()) clock.sleep_for(kLaneSettleSleep);
  }
  // Released lanes that still hold a page do not count against the result here:
  // settle_agent_browser_lifecycle gives them up next and judges them by finish_until.
  return std::ranges::none_of(lanes.live, [&](const PageLaneRequest& l) { return actions.busy(l); });
}

bool prove_lifecycle_owner(ShellState& state, Clock::time_point deadline, bool result) {
  PageLaneState& lanes = state.page_lanes;
  if (!lanes.lifecycle_owner_registered) return result;
  // The owner is moved out and dropped on return, so its proof can be asked for once; a later call
  // with the registration still set would log it as missing.
  std::shared_ptr<AgentLifecycleOwner> owner = std::move(lanes.lifecycle_owner);
  if (!owner) {
    base::write_log_line(kAgentOwnerMissing);
    return false;
  }
  if (!owner->prove_complete_cleanup(deadline)) {
    base::write_log_line(kAgentCleanupNotProven);
    return false;
  }
  return result;
}

bool settle_work_resources(AgentBrowserResources& record, Clock& clock, Clock::time_point deadline) {
  record.begin_shutdown();
  bool proof_given = true;
  // A record without a pending cleanup proof has nothing to prove, and proof_given stays true.
  if (record.has_pending_cleanup_proof()) proof_given = record.prove_cleanup(deadline);
  for (int step = 0; step < kWorkResourceSteps && clock.now() < deadline; ++step) {
    record.step();
    // A record that waits for nothing more ends the loop even when unfinished; the return below
    // then answers false for it.
    if (record.finished() || !record.waiting()) break;
    if (record.page_busy()) record.wait_while_page_busy(deadline);
  }
  return record.finished() && !record.has_page() && !record.has_pending_deadline() && !record.waiting() &&
         proof_given;
}

std::optional<base::ReplyReceiver<bool>> post_native_cleanup_task(ShellState& state) {
  if (!state.ports.engine) return std::nullopt;
  auto [sender, receiver] = base::make_reply<bool>(shutdown_clock(state));
  // No engine and a refused task both come back as an empty optional, which acknowledged_cleanly
  // turns into false without waiting.
  if (!state.ports.engine->post_native_cleanup(std::move(sender))) return std::nullopt;
  return std::move(receiver);
}

bool acknowledged_cleanly(std::optional<base::ReplyReceiver<bool>>& acknowledgement, Clock::time_point deadline) {
  if (!acknowledgement) return false;
  const auto answer = acknowledgement->recv_until(deadline);
  // No answer by the deadline and an answer of false are treated alike.
  return answer.has_value() && *answer;
}

}  // namespace shutdown_steps
}  // namespace

void notify_shell_lifecycle(ShellState& state, std::uint8_t code) {
  // The callback is taken out of the ports before it is called, so later calls of this function
  // tell nobody a second time.
  if (auto lifecycle = std::exchange(state.ports.lifecycle, nullptr)) lifecycle->shell_ended(code);
}

void answer_pending_policy_operations(ShellState& state) {
  // Gathered first and reported afterwards, because reporting takes the mutable state and could
  // change the runtimes while they are being walked.
  std::vector<std::pair<core::ids::ProfileId, OperationAnswer>> pending;
  for (const auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy || !runtime.policy->enable_operation) continue;
    // An operation waiting for the store has a write whose outcome is unknown; one in another
    // state is still waiting on the native side.
    const bool store = runtime.policy->enable_operation->state == kEnableAwaitsStore;
    pending.emplace_back(profile, store ? shutdown_steps::kStoreOutcomeUnknown : answers::kNativePending);
  }
  for (const auto& [profile, answer] : pending) report_profile_operation(state, profile, answer);
  finish_source_refresh(state, {ipc::OperationOutcome::Deferred, ipc::OperationReason::ContentPolicySourceRefreshPending});
}

void answer_waiting_requesters(ShellState& state) {
  refuse_held_work_envelopes(state.held_work_envelopes);
  refuse_pending_extension_data(state);
}

bool terminate_content_policy_compiler(ShellState& state, Clock::time_point deadline) {
  const bool unproven = !state.ports.content_policy || state.ports.content_policy->shut_down_content_policy(deadline);
  // The profiles' policies are retired whatever the compiler answered.
  retire_profile_policies(state);
  return !unproven;
}

bool await_native_cleanup(ShellState& state, Clock::time_point deadline) {
  auto acknowledgement = shutdown_steps::post_native_cleanup_task(state);
  return shutdown_steps::acknowledged_cleanly(acknowledgement, deadline);
}

NativeCleanupProof finish_native_cleanup(ShellState& state, Clock::time_point deadline) {
  // Posted first, so that the engine cleans up while the compiler stops.
  auto acknowledgement = shutdown_steps::post_native_cleanup_task(state);
  NativeCleanupProof proof;
  proof.blocker = terminate_content_policy_compiler(state, deadline);
  if (!proof.blocker) base::write_log_line(kCompilerTerminationNotProven);
  // The wait comes after the compiler's stop and uses the same deadline, so a compiler that takes
  // long leaves less time for the acknowledgement.
  proof.native = shutdown_steps::acknowledged_cleanly(acknowledgement, deadline);
  if (!proof.native) base::write_log_line(kNativeCleanupNotAcknowledged);
  return proof;
}

bool settle_agent_browser_lifecycle(ShellState& state, Clock::time_point deadline) {
  using namespace shutdown_steps;
  PageLaneState& lanes = state.page_lanes;
  bool result = settle_group_lanes(state, deadline);
  // Noted before the reset below, because it decides further down whether the Work resources and
  // the lifecycle owner are looked at.
  const bool had_solo = lanes.solo.has_value();
  if (lanes.actions) {
    if (lanes.solo) {
      const bool solo_finished = lanes.actions->finish_until(*lanes.solo, deadline);
      lanes.solo.reset();
      if (!solo_finished) return false;
    }
    for (PageLaneRequest& lane : lanes.released) {
      lane.given_up = true;
      lanes.actions->give_up(lane);
      // finish_until stands on the left of the && so that it runs for each released lane, even
      // after an earlier one has failed.
      result = lanes.actions->finish_until(lane, deadline) && result;
    }
  }
  if (had_solo) return result;
  if (!result) return false;
  // With a record of Work resources, that record gives the verdict; the lifecycle owner is asked
  // when there is none.
  if (!work_resource_record_present(lanes)) return prove_lifecycle_owner(state, deadline, result);
  return settle_work_resources(*lanes.work_resources, shutdown_clock(state), deadline);
}

// No failed step returns early. The proof collects the outcomes, and terminal in particular is
// cleared by a late start, workers that stay, an unflushed time or tally, or a failed storage
// preflight.
ShutdownProof shut_down_shell(ShellState& state, ShutdownHooks& hooks, Clock::time_point deadline,
                              base::ReplySender<std::uint8_t>* reply) {
  using namespace shutdown_steps;
  Clock& clock = shutdown_clock(state);
  withdraw_shared_handles(state);

  const auto start = clock.now();
  ShutdownProof proof;
  proof.terminal = start < deadline;
  // A quarter of the time left: with 8 seconds to the deadline, folding blocker results may start
  // up to 2 seconds in. If the deadline has already passed, the difference is negative, this point
  // is not after the start, and folding is skipped.
  const auto pre_store = start + (deadline - start) / 4;

  hooks.step_pending_engine_work(state);
  if (state.shutdown.work_tools) state.shutdown.work_tools->mark_work_tools_closing();
  discard_page_lane_queue(state);
  release_all_page_lanes(state);
  std::optional<std::string> prompt_token = withdraw_permission_prompt(state);

  if (!workers_left_in_time(state, deadline)) proof.terminal = false;
  if (state.read_lanes) {
    static_cast<void>(drain_store_read_lanes(*state.read_lanes, clock, deadline));
    close_store_reader_queue(*state.read_lanes);
  }
  if (!hooks.flush_time(state)) proof.terminal = false;
  // The session is saved while the store still accepts writes, ahead of the durability check and
  // well ahead of terminate_storage.
  save_session_now(state);
  if (!state.ports.store || !state.ports.store->storage_durability_preflight(deadline)) {
    base::write_log_line(kPreflightNotProven);
    proof.terminal = false;
  }

  proof.agent_lifecycle = settle_agent_browser_lifecycle(state, deadline);
  proof.coordination = fold_blocker_results(state, hooks, pre_store);
  const bool tallies = hooks.flush_blocked_tallies(state, deadline);
  proof.terminal = proof.terminal && tallies;
  // Comes after the session save, the folding and the tallies, because they may still write to the
  // store.
  proof.storage = shutdown_steps::terminate_storage(state, deadline);

  answer_what_waits(state, std::move(prompt_token));
  // Taken out of the state before the release, so nothing later in the shutdown can wait on it
  // again.
  if (auto coordinator = std::exchange(state.shutdown.coordinator, nullptr)) coordinator->release();
  proof.readers = true;
  // Runs after the answers have gone out, because some of them are carried by the engine.
  const NativeCleanupProof native = finish_native_cleanup(state, deadline);
  proof.native = native.native;
  proof.blocker = native.blocker;

  if (!proof.clean()) {
    base::write_log_line(fmt::format(
        "shutdown: clean proof incomplete terminal={} agent_lifecycle={} storage={} coordination={} readers={} "
        "native={} blocker={}",
        flag(proof.terminal), flag(proof.agent_lifecycle), flag(proof.storage), flag(proof.coordination),
        flag(proof.readers), flag(proof.native), flag(proof.blocker)));
  }
  reset_projection_caches(state);
  state.page_lanes.live.clear();
  state.page_lanes.released.clear();
  state.page_lanes.coordinator.reset();
  // Any value but running makes run_shell_loop return and keeps run_shell_thread from doing the
  // unexpected-exit cleanup on top. It is set before the reply, which carries it to the requester.
  state.phase = proof.clean() ? kShellTerminalClean : kShellTerminalIncomplete;
  if (reply != nullptr) static_cast<void>(reply->send(state.phase));
  return proof;
}

void shut_down_shell(ShellState& state, ShutdownHooks& hooks, ShellMessage& message) {
  const auto deadline = message.instant(kShutdownDeadlineSecondsAt, kShutdownDeadlineNanosAt);
  auto reply = message.detach<base::ReplySender<std::uint8_t>>(kShutdownReplyAt);
  // A message without a reply sender still shuts the shell down; there is just nobody to tell the
  // final phase.
  static_cast<void>(shut_down_shell(state, hooks, deadline, reply ? &*reply : nullptr));
}

bool wait_for_coordinated_workers(ShellState& state, Clock::time_point deadline) {
  return shutdown_steps::workers_left_in_time(state, deadline);
}

}  // namespace nomvel::app
