/*
 * Moves a profile's blocker on/off setting into the store and follows refreshes of the policy
 * sources. A change takes a ticket and goes to the store; the reply lands in a completion table,
 * and a message wakes the shell to take it out and apply it. An unknown outcome leads to a
 * read-back under a new ticket, with a timer between failed reads. Refreshes and supply polls are
 * judged from the supply snapshot, and their timers only prompt another sync. Replies and timers
 * count only while their ticket, id or counter still fits the current state.
 */
#include "nomvel/app/shell/blocker_enable.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/shell_thread.hpp"

namespace nomvel::app {

namespace blocker_enable_steps {

using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
namespace reply_kind = blocker_preference_reply;

constexpr OperationAnswer rejected(OperationReason reason) { return {OperationOutcome::Rejected, reason}; }
constexpr OperationAnswer kSourceUnavailable = rejected(OperationReason::ContentPolicySourceUnavailable);
constexpr OperationAnswer kRefreshPending = rejected(OperationReason::ContentPolicySourceRefreshPending);
constexpr OperationAnswer kRefreshFailed = rejected(OperationReason::ContentPolicySourceRefreshFailed);
constexpr OperationAnswer kStoreAdmissionRejected = rejected(OperationReason::StoreAdmissionRejected);

void publish(ContentPolicyHooks& hooks, ShellState& state) { hooks.status().refresh_blocker_status(state); }

// Writes and read-backs draw from this one counter, so a reply to an earlier request can be told
// from the reply to the current one by its ticket alone.
std::optional<std::uint64_t> take_write_ticket(ContentPolicyState& content) {
  return take_counter_ticket(content.next_write_ticket);
}

// The store keeps this completion until it answers. It reaches the shell through a weak handle, so
// a request still open in the store does not keep the shell alive.
StoreReplyCompletion completion_for(ShellState& state, ProfileId profile, std::uint64_t ticket) {
  return StoreReplyCompletion{state.blocker.policy.completions, WeakShellActorHandle(state.actor_core), profile,
                              ticket};
}

void cancel_write_timer(ShellState& state, ProfileId profile) {
  if (state.actor_core) cancel_timer_kind_157(*state.actor_core, timer_key_of(profile.value()));
}

// Leaves the profile in Failed. set_blocker_enabled accepts a change only from Idle, so it answers
// StoreWorkPending from here on until another step, such as a successful read-back, sets Idle
// again.
void fail_write(ShellState& state, ProfilePolicy& policy, ProfileId profile) {
  policy.enable_write = EnableWriteState::Failed;
  policy.write_deadline.reset();
  cancel_write_timer(state, profile);
}

// A read-back under a new write ticket with `retries` left; without a ticket the write fails.
void start_read_back(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, ProfilePolicy& policy,
                     std::uint8_t retries) {
  // The new ticket is what retires the request before it: take_read_back and backoff_enable_write
  // both compare tickets, so a late reply to the old request changes nothing.
  const auto ticket = take_write_ticket(state.blocker.policy);
  if (!ticket) {
    fail_write(state, policy, profile);
    publish(hooks, state);
    return;
  }
  // The state and ticket must be in place before the store is asked, because the read-back may be
  // answered during the call and is then taken at once. Nothing here touches `policy` after that
  // call, since taking the reply can already have moved the profile on.
  policy.enable_write = EnableWriteState::InFlight;
  policy.write_ticket = *ticket;
  policy.write_retries = retries;
  policy.write_deadline.reset();
  cancel_write_timer(state, profile);
  read_back_enable_setting(state, hooks, profile, *ticket);
}

// Removes the record under the table's lock and hands back a copy, so one reply is applied once
// and the work it causes runs with the lock released. No record and a failed lock both come back
// as nullopt.
std::optional<StoreReplyRecord> take_store_reply(PolicyCompletionTable& table, ProfileId profile) {
  return table.store_replies
      .with([&](auto& replies) -> std::optional<StoreReplyRecord> {
        const auto found = replies.find(profile);
        if (found == replies.end()) return std::nullopt;
        StoreReplyRecord taken = found->second;
        replies.erase(found);
        return taken;
      })
      .value_or(std::nullopt);
}

// Without an actor there is no clock to ask, and the time reads as the clock's zero point.
Clock::time_point now_of(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock.now() : Clock::time_point{};
}

// The next poll: 250 ms doubled per earlier poll up to 2 s, never after `deadline`.
Clock::time_point poll_deadline(Clock::time_point now, Clock::time_point deadline, std::uint8_t before) {
  // `before` = 0 waits the base, 1 twice and 2 four times that, so 250, 500 and 1000 ms. Capping
  // the shift also keeps 1 << before in range when the poll count has reached 255. If the deadline
  // is 600 ms away, a 1000 ms wait is cut to 600.
  const auto delay = kPolicyPollBase * (1 << std::min(before, kPolicyPollMaxShift));
  return std::min(deadline, now + delay);
}

// Counts one more poll and returns the count from before it, which serves both as the backoff step
// and as the counter the timer carries. The count stops at 255, since wrapping to 0 would start
// again at the shortest delay.
std::uint8_t advance_polls(std::uint8_t& polls) {
  const std::uint8_t before = polls;
  if (polls != std::numeric_limits<std::uint8_t>::max()) ++polls;
  return before;
}

void take_read_back(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, ProfilePolicy& policy,
                    const StoreReplyRecord& record) {
  // Only the read-back now in flight may answer. A reply that arrives after a backoff, a failure
  // or a newer ticket is dropped here.
  if (policy.enable_write != EnableWriteState::InFlight || policy.write_ticket != record.ticket) return;
  const BlockerPreferenceReply& reply = record.reply;
  // In a read reply `enabled` holds either the setting, 0 or 1, or a code. These two codes mean a
  // retry may help; backoff_enable_write then publishes the status itself, so this path returns
  // early.
  if (reply.enabled == reply_kind::kReadTransient || reply.enabled == reply_kind::kReadTransient + 1) {
    backoff_enable_write(state, hooks, profile, record.ticket);
    return;
  }
  // The profile named by the store must be the one asked for. A reply for another profile, or with
  // any other code, fails the write instead of changing the stored setting.
  if ((reply.enabled == 0 || reply.enabled == 1) && reply.profile == profile) {
    cancel_write_timer(state, profile);
    policy.stored_enabled = reply.enabled == 1;
    policy.stored_revision = reply.revision;
    policy.enable_write = EnableWriteState::Idle;
    // What the store holds replaces what was wanted, and the state is back to Idle before the
    // profile's policy is advanced on the new values.
    policy.wanted_enabled = reply.enabled;
    advance_profile_policy(state, hooks, profile);
  } else {
    fail_write(state, policy, profile);
  }
  publish(hooks, state);
}

// The write's reply as the shell takes it: an unexplained one is an unknown outcome.
std::uint8_t explained_kind(const BlockerPreferenceReply& reply, const PendingEnableOperation& operation,
                            ProfileId profile) {
  if (reply.kind == reply_kind::kWritten) {
    // A write counts as done only if it explains itself in full: with expected revision 7, the
    // reply must carry revision 8 and the desired value. The largest revision is excluded because
    // adding 1 to it would wrap to 0 and could match a reply by accident.
    const bool matches = reply.profile == profile && operation.expected_revision != ~std::uint64_t{0} &&
                         reply.revision == operation.expected_revision + 1 && reply.enabled == operation.desired;
    return matches ? reply_kind::kWritten : reply_kind::kOutcomeUnknown;
  }
  if (reply.kind == reply_kind::kConflict) {
    // A conflict means someone else wrote first, so the store's revision has to be past the
    // expected one. An equal or lower revision contradicts that and is treated as unknown.
    const bool matches = reply.profile == profile && reply.revision > operation.expected_revision;
    return matches ? reply_kind::kConflict : reply_kind::kOutcomeUnknown;
  }
  // Relies on the numeric order of the reply kinds: a value above kReconciliationFailed is not one
  // this code knows.
  return reply.kind <= reply_kind::kReconciliationFailed ? reply.kind : reply_kind::kOutcomeUnknown;
}

void take_write_reply(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, ProfilePolicy& policy,
                      const StoreReplyRecord& record) {
  // The operation must still wait for the store under this very ticket. Once it has been settled
  // or untied, a repeated or late reply finds no match.
  if (!policy.enable_operation || policy.enable_operation->state != kEnableAwaitsStore ||
      policy.enable_operation->ticket != record.ticket) {
    return;
  }
  PendingEnableOperation& operation = *policy.enable_operation;
  const BlockerPreferenceReply& reply = record.reply;
  switch (explained_kind(reply, operation, profile)) {
    case reply_kind::kWritten:
    case reply_kind::kConflict: {
      policy.stored_enabled = reply.enabled == 1;
      policy.stored_revision = reply.revision;
      policy.enable_write = EnableWriteState::Idle;
      const std::uint8_t stored = reply.enabled == 1 ? 1 : 0;
      // Another writer won. If it stored the opposite value, the change is answered as a conflict
      // and the stored value becomes the wanted one. If it stored the desired value, the change
      // goes on as for a successful write, marked no_change. Wanting 1 and finding 1 at a higher
      // revision is therefore no conflict.
      if (reply.kind == reply_kind::kConflict && stored != operation.desired) {
        policy.wanted_enabled = stored;
        report_profile_operation(state, profile, rejected(OperationReason::StoreConflict));
      } else {
        operation.no_change = reply.kind == reply_kind::kConflict;
        // The store's part is over. Clearing the ticket along with the state keeps a further store
        // reply from matching this operation.
        operation.state = kEnableUntied;
        operation.ticket = 0;
      }
      advance_profile_policy(state, hooks, profile);
      break;
    }
    case reply_kind::kRefused:
    case reply_kind::kFailed:
      // The store did not take the change, so the stored value and revision stay as they were and
      // Idle lets the next change in.
      policy.enable_write = EnableWriteState::Idle;
      report_profile_operation(state, profile, kStoreAdmissionRejected);
      break;
    case reply_kind::kReconciliationFailed:
      policy.enable_write = EnableWriteState::Idle;
      report_profile_operation(state, profile, rejected(OperationReason::StoreReconciliationFailed));
      break;
    default:
      // The write may or may not have reached the store. The requester hears Deferred first, and
      // then a read-back finds out which value the store holds; sending the write again could fail
      // on a revision the first attempt had already moved.
      report_profile_operation(state, profile, {OperationOutcome::Deferred, OperationReason::StoreOutcomeUnknown});
      verify_enable_write(state, hooks, profile);
      break;
  }
  publish(hooks, state);
}

}  // namespace blocker_enable_steps

namespace enable_steps = blocker_enable_steps;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;

// Holds one reply per profile, the one with the highest ticket. With ticket 5 held, 4 or another 5
// is dropped and 6 replaces it. The size limit applies to profiles not yet in the table, so a
// known profile can still be updated when it is full. False means nothing was recorded and the
// shell need not be woken.
bool record_store_reply(PolicyCompletionTable& table, ProfileId profile, const StoreReplyRecord& record) {
  return table.store_replies
      .with([&](auto& replies) {
        const auto found = replies.find(profile);
        if (found == replies.end()) {
          if (replies.size() >= kMaxPolicyProfiles) return false;
          replies.emplace(profile, record);
          return true;
        }
        if (record.ticket <= found->second.ticket) return false;
        found->second = record;
        return true;
      })
      .value_or(false);
}

void StoreReplyCompletion::operator()(BlockerPreferenceReply reply) {
  // Only the first call counts; `done` is set in the same step that tests it.
  if (std::exchange(done, true)) return;
  // Kept under the profile the request was for; the reply keeps the profile the store named, for the shell to check.
  if (!record_store_reply(*table, profile, StoreReplyRecord{reply, ticket})) return;
  // The message carries just the profile, and the reply itself waits in the table. It must be
  // recorded before the message goes out, or the shell could wake and find nothing.
  ShellMessage message(kBlockerSiteReplyKind);
  message.set_bytes(kBlockerSiteReplyProfileAt, timer_key_of(profile.value()));
  static_cast<void>(send_to_shell_actor_weak(shell, std::move(message)));
}

// Starts a change for the focused window's profile. A returned answer is final and no operation is
// left pending; nullopt means the store took the write, and the token is answered later through
// the profile's operation.
std::optional<OperationAnswer> set_blocker_enabled(ShellState& state, ContentPolicyHooks& hooks, bool enabled,
                                                   const std::string& token) {
  sync_policy_supply(state, hooks);
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  const ProfileId profile = window->profile;
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->status.phase == PolicyPhase::Retired) return answers::kInvalidScope;
  auto& content = state.blocker.policy;
  // Only turning the blocker on needs a policy supply. Turning it off stays possible after
  // shutdown or with no usable sources.
  if (enabled && (content.shut_down || !supply_can_enable(content.supply))) return enable_steps::kSourceUnavailable;
  // One change at a time per profile: Submitted, InFlight, Backoff and Failed all block a new one,
  // because each leaves the stored revision in doubt.
  if (policy->enable_operation || policy->enable_write != EnableWriteState::Idle) {
    return enable_steps::rejected(OperationReason::StoreWorkPending);
  }
  if (policy->stored_enabled == enabled) return answers::kUnchanged;
  const auto ticket = enable_steps::take_write_ticket(content);
  if (!ticket) return enable_steps::kStoreAdmissionRejected;
  const std::uint8_t desired = enabled ? 1 : 0;
  const std::uint64_t expected = policy->stored_revision;
  // Set before the store is called. The reply may already be recorded when the call returns, and
  // take_write_reply accepts it only against a pending operation with this ticket.
  policy->enable_write = EnableWriteState::Submitted;
  policy->enable_operation = PendingEnableOperation{kEnableAwaitsStore, *ticket, token, expected, desired, false};
  enable_steps::publish(hooks, state);
  const bool admitted = state.ports.store && state.ports.store->write_blocker_preference(
                                                 profile, expected, enabled, enable_steps::completion_for(state, profile, *ticket));
  if (admitted) {
    // Takes a reply that came during the call without waiting for its message. If none is there
    // yet, this does nothing and the message brings the shell back.
    take_enable_write_reply(state, hooks, profile);
    return std::nullopt;
  }
  // Looked up again rather than using the pointer from before the status hook and the store call.
  // A refused write leaves no trace: the operation goes and the state returns to Idle.
  if (ProfilePolicy* still = profile_policy(state, profile)) {
    still->enable_operation.reset();
    still->enable_write = EnableWriteState::Idle;
  }
  enable_steps::publish(hooks, state);
  return enable_steps::kStoreAdmissionRejected;
}

void take_enable_write_reply(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  // The record leaves the table before the profile is looked up, so a reply for a profile that no
  // longer has a policy is discarded and not kept for a later one.
  const auto record = enable_steps::take_store_reply(*state.blocker.policy.completions, profile);
  if (!record) return;
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr) return;
  if (record->reply.kind == blocker_preference_reply::kRead) {
    enable_steps::take_read_back(state, hooks, profile, *policy, *record);
  } else {
    enable_steps::take_write_reply(state, hooks, profile, *policy, *record);
  }
}

// Starts a read-back with the full number of tries, whatever state the write was in before.
void verify_enable_write(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr) return;
  enable_steps::start_read_back(state, hooks, profile, *policy, kEnableReadBackRetries);
}

// A store that will not take the read counts like a transient read error: both use up a try and
// wait in backoff_enable_write.
void read_back_enable_setting(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, std::uint64_t ticket) {
  const bool admitted = state.ports.store &&
                        state.ports.store->read_blocker_preference(profile, enable_steps::completion_for(state, profile, ticket));
  if (admitted) {
    take_enable_write_reply(state, hooks, profile);
  } else {
    backoff_enable_write(state, hooks, profile, ticket);
  }
}

void backoff_enable_write(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, std::uint64_t ticket) {
  ProfilePolicy* policy = profile_policy(state, profile);
  // Both the ticket and the state are checked, so a retired read-back cannot use up the tries of
  // the current one.
  if (policy == nullptr || policy->write_ticket != ticket ||
      (policy->enable_write != EnableWriteState::InFlight && policy->enable_write != EnableWriteState::Backoff)) {
    return;
  }
  // The count includes the read that just failed. Starting from 3, say, it drops to 2 and then 1
  // with a wait each time, and the third failure ends the write in Failed.
  if (policy->write_retries <= 1) {
    enable_steps::fail_write(state, *policy, profile);
    enable_steps::publish(hooks, state);
    return;
  }
  --policy->write_retries;
  // Only the first failure leaves the count at one below its start value, so it gets the first
  // backoff and later ones get the second.
  const auto wait = policy->write_retries == kEnableReadBackRetries - 1 ? std::chrono::milliseconds(kEnableReadBackFirstBackoff)
                                                                         : std::chrono::milliseconds(kEnableReadBackSecondBackoff);
  const auto deadline = enable_steps::now_of(state) + wait;
  policy->enable_write = EnableWriteState::Backoff;
  policy->write_deadline = deadline;
  // The timer carries the ticket, which lets enable_write_timer ignore a firing that belongs to an
  // earlier read-back.
  if (state.actor_core) arm_timer_kind_157(*state.actor_core, timer_key_of(profile.value()), deadline, ticket);
  enable_steps::publish(hooks, state);
}

void enable_write_timer(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, std::uint64_t ticket) {
  const ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->enable_write != EnableWriteState::Backoff || policy->write_ticket != ticket ||
      !policy->write_deadline || *policy->write_deadline > enable_steps::now_of(state)) {
    return;
  }
  // Having proved that this profile is due, the firing serves every profile whose wait is over by
  // now.
  retry_due_enable_writes(state, hooks);
}

void retry_due_enable_writes(ShellState& state, ContentPolicyHooks& hooks) {
  const auto now = enable_steps::now_of(state);
  // Due profiles are collected first and started afterwards, because a read-back can be answered
  // at once and advance the profile while the map would still be under iteration. The state is
  // checked again for the same reason: an earlier start may have changed a later profile.
  std::vector<ProfileId> due;
  for (const auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy) continue;
    const ProfilePolicy& policy = *runtime.policy;
    if (policy.enable_write == EnableWriteState::Backoff && policy.write_deadline && *policy.write_deadline <= now) {
      due.push_back(profile);
    }
  }
  for (const ProfileId profile : due) {
    ProfilePolicy* policy = profile_policy(state, profile);
    if (policy == nullptr || policy->enable_write != EnableWriteState::Backoff) continue;
    // Keeps the remaining count and takes a new ticket; a fresh count here would let a failing
    // store be read without end.
    enable_steps::start_read_back(state, hooks, profile, *policy, policy->write_retries);
  }
}

// Settles everything a profile still has open when it is being deleted: the on/off operation, then
// the token of a site change, then the write itself. Failed makes later read-backs drop out, and
// erasing the table entry discards a reply not yet taken.
void abandon_enable_write(ShellState& state, ProfileId profile) {
  constexpr OperationAnswer kDeleting = enable_steps::rejected(OperationReason::ProfileDeletionInProgress);
  report_profile_operation(state, profile, kDeleting);
  if (auto found = state.blocker.runtimes.find(profile); found != state.blocker.runtimes.end() && found->second.token) {
    // The exchange empties the token before the event goes out, so it cannot be answered a second
    // time.
    emit_operation_processed(state, *std::exchange(found->second.token, std::nullopt), kDeleting);
  }
  if (ProfilePolicy* policy = profile_policy(state, profile)) {
    enable_steps::fail_write(state, *policy, profile);
    policy->wanted_enabled = kNoEnabled;
  }
  static_cast<void>(state.blocker.policy.completions->store_replies.with([&](auto& replies) { replies.erase(profile); }));
  // fail_write cancels the timer too, but it runs only when the profile has a policy; this call
  // covers the other case.
  enable_steps::cancel_write_timer(state, profile);
}

std::optional<OperationAnswer> refresh_policy_sources(ShellState& state, ContentPolicyHooks& hooks,
                                                      const std::string& token) {
  sync_policy_supply(state, hooks);
  auto& content = state.blocker.policy;
  if (content.shut_down || content.supply.no_enable || !state.ports.content_policy) return enable_steps::kSourceUnavailable;
  // A single refresh is tracked for the whole shell, and its token is kept until
  // finish_source_refresh answers it.
  if (content.refresh) return enable_steps::kRefreshPending;
  if (!state.actor_core) return enable_steps::kSourceUnavailable;
  platform::Clock& clock = state.actor_core->clock;
  const auto now = clock.now();
  // The second test keeps now + kSourceRefreshDeadline from overflowing the clock's range.
  if (clock.wall_now_ms() <= 0 || now > Clock::time_point::max() - kSourceRefreshDeadline) return enable_steps::kSourceUnavailable;
  const SourceRefreshAnswer answer = state.ports.content_policy->refresh_policy_sources_in_service();
  switch (answer.code) {
    case kRefreshAccepted:
      // Remembers the supply generation at the start, so check_source_refresh can tell a snapshot
      // from before the refresh from one that came after it.
      content.refresh =
          ContentPolicyState::PendingSourceRefresh{token, now + kSourceRefreshDeadline, answer.id, content.supply.generation, 0};
      // The sync checks the refresh (it may already be over) and arms its first poll.
      sync_policy_supply(state, hooks);
      return std::nullopt;
    case kRefreshRunning:
      return enable_steps::kRefreshPending;
    case kRefreshRefused:
      return enable_steps::kRefreshFailed;
    default:
      return enable_steps::kSourceUnavailable;
  }
}

// Decides from the current snapshot whether the refresh is over. Returning without finishing means
// it is still open. The deadline comes first, so a refresh that stays unclear still gets an
// answer.
void check_source_refresh(ShellState& state) {
  auto& content = state.blocker.policy;
  if (!content.refresh) return;
  const SupplySnapshot& s = content.supply;
  const auto& refresh = *content.refresh;
  if (enable_steps::now_of(state) >= refresh.deadline) {
    return finish_source_refresh(state, {OperationOutcome::Deferred, OperationReason::ContentPolicySourceRefreshPending});
  }
  // While the snapshot names a running operation, it has to be this one. Another id, or this id in
  // a state other than refreshing, ends the refresh as failed.
  if (s.refresh_operation) {
    if (*s.refresh_operation == refresh.id && s.state == source_state::kRefreshing) return;
    return finish_source_refresh(state, enable_steps::kRefreshFailed);
  }
  // With a refresh begun at generation 4, a snapshot still at 4 says nothing about its result; 5
  // or more does.
  if (s.generation <= refresh.generation) return;
  switch (s.state) {
    case source_state::kInactive:
    case source_state::kShutDown:
      return finish_source_refresh(state, enable_steps::kSourceUnavailable);
    case source_state::kFailed:
      return finish_source_refresh(state, enable_steps::kRefreshFailed);
    default:
      break;
  }
  if (s.activation_pending) return;
  // New data counts only once it is in use: the package's revision must equal the one installed. A
  // stale state is accepted as well, but a package that differs from the installed one is a
  // failure.
  const bool refreshed = (s.state == source_state::kFresh || s.state == source_state::kStale) && s.package.revision &&
                         s.usable.present && *s.package.revision == s.usable.installed_revision;
  finish_source_refresh(state, refreshed ? OperationAnswer{OperationOutcome::Applied,
                                                           OperationReason::ContentPolicySourcesRefreshed}
                                         : enable_steps::kRefreshFailed);
}

void finish_source_refresh(ShellState& state, const OperationAnswer& answer) {
  auto& content = state.blocker.policy;
  if (!content.refresh) return;
  // Taken out before the event is sent, so a second call finds no refresh and returns.
  const auto refresh = std::exchange(content.refresh, std::nullopt);
  if (state.actor_core) cancel_timer_kind_159(*state.actor_core, refresh->id);
  emit_operation_processed(state, refresh->token, answer);
}

void arm_refresh_poll(ShellState& state) {
  auto& content = state.blocker.policy;
  if (!content.refresh || !state.actor_core) return;
  auto& refresh = *content.refresh;
  const std::uint8_t before = enable_steps::advance_polls(refresh.polls);
  arm_timer_kind_159(*state.actor_core, enable_steps::poll_deadline(enable_steps::now_of(state), refresh.deadline, before), refresh.id, before);
}

// Polls while an activation or a repair is pending. It stands aside during a requested refresh,
// whose own polls drive the same sync. Timer id 0 belongs to this poll and other ids to refreshes.
void arm_supply_poll(ShellState& state) {
  auto& content = state.blocker.policy;
  if (!state.actor_core || content.refresh) return;
  const SupplySnapshot& s = content.supply;
  auto& poll = content.supply_poll;
  if ((!s.activation_pending && !s.material_repair_pending) || content.shut_down || s.no_enable ||
      s.repair_retry_pending) {
    cancel_timer_kind_159(*state.actor_core, 0);
    // Clears the memory of having given up as well, so work that becomes pending later is polled
    // again, even at the same generation.
    poll = {};
    return;
  }
  // After a full deadline without progress, polling rests until the supply reaches another
  // generation.
  if (poll.gave_up == s.generation) return;
  const auto now = enable_steps::now_of(state);
  // A new generation counts as progress: it gets a full deadline and starts again at the shortest
  // delay.
  if (!poll.deadline || poll.generation != s.generation) {
    poll.deadline = now + kSourceRefreshDeadline;
    poll.generation = s.generation;
    poll.polls = 0;
  }
  if (now >= *poll.deadline) {
    poll.gave_up = s.generation;
    poll.deadline.reset();
    cancel_timer_kind_159(*state.actor_core, 0);
    return;
  }
  const std::uint8_t before = enable_steps::advance_polls(poll.polls);
  arm_timer_kind_159(*state.actor_core, enable_steps::poll_deadline(now, *poll.deadline, before), 0, before);
}

void policy_poll_timer(ShellState& state, ContentPolicyHooks& hooks, std::uint64_t id, std::uint8_t counter) {
  const auto& content = state.blocker.policy;
  if (id != 0) {
    if (content.refresh && content.refresh->id == id) sync_policy_supply(state, hooks);
    return;
  }
  const auto& poll = content.supply_poll;
  // An armed timer carries the count from before its poll, so it fits while its counter is below
  // `polls`. After a restart `polls` is back to 1, and an old timer with counter 3 is ignored.
  if (poll.deadline && poll.generation == content.supply.generation && counter < poll.polls) {
    sync_policy_supply(state, hooks);
  }
}

}  // namespace nomvel::app
