/*
 * Takes each profile's content policy through compilation, installation in the engine and
 * settlement, and holds back page views until a policy admits them. A compile carries a ticket;
 * its outcome lands in a shared completion table and a message wakes the shell, where
 * take_policy_compilation hands it to the engine and settle_native_policy later records what the
 * engine reported. An outcome or report whose ticket is no longer current is dropped. Enable
 * operations are tied to the same tickets and answered when their ticket ends in success or
 * failure. Once the shared state is marked as shut down, no further compile is dispatched.
 */
#include "nomvel/app/shell/content_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/site_permissions.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/content_policy.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::BlockerFailure;
using ipc::BlockerPhase;
namespace fail = policy_failure;

// Compares only what means something in the phase at hand. Two Retired statuses are equal whatever
// their tickets, failure codes count only in Failed, and the detail counts only for the two codes
// that carry one.
bool operator==(const PolicyStatus& a, const PolicyStatus& b) {
  if (a.phase != b.phase) return false;
  if (a.phase == PolicyPhase::Uninitialized || a.phase == PolicyPhase::Retired) return true;
  if (a.retry_budget != b.retry_budget || a.ticket != b.ticket || a.retained_generation != b.retained_generation) {
    return false;
  }
  if (a.phase != PolicyPhase::Failed) return true;
  if (a.failure != b.failure) return false;
  const bool detailed = a.failure == fail::kCompileError || a.failure == fail::kSettlementError;
  return !detailed || a.failure_detail == b.failure_detail;
}

// A value that matches none of the listed phases leaves the switch and is reported as Unavailable.
BlockerPhase blocker_phase_of(PolicyPhase phase) {
  switch (phase) {
    case PolicyPhase::Uninitialized:
      return BlockerPhase::Uninitialized;
    case PolicyPhase::Compiling:
      return BlockerPhase::Compiling;
    case PolicyPhase::Installing:
      return BlockerPhase::Installing;
    case PolicyPhase::Ready:
      return BlockerPhase::Ready;
    case PolicyPhase::Failed:
      return BlockerPhase::Failed;
    case PolicyPhase::Retired:
      return BlockerPhase::Retired;
  }
  return BlockerPhase::Unavailable;
}

// For compile and settlement errors the detail is an index into the tables below: a compile error
// with detail 2 becomes CompileResourceLimit. A detail past the end falls back to CompileInternal
// or NativeInstallation, and an unlisted failure code is reported as a contradictory settlement.
BlockerFailure blocker_failure_of(std::uint8_t failure, std::uint8_t detail) {
  using F = BlockerFailure;
  static constexpr F kCompile[] = {F::CompileSourceUnavailable, F::CompileInvalidSource, F::CompileResourceLimit,
                                   F::CompileInternal};
  static constexpr F kSettlement[] = {F::NativeUnsupportedArtifact, F::NativeInvalidArtifact, F::NativeCompilation,
                                      F::NativeInstallation,        F::NativeCleanup,         F::NativeSuperseded};
  switch (failure) {
    case fail::kSitePreferences:
      return F::SitePreferencesUnavailable;
    case fail::kTicketsExhausted:
      return F::GenerationExhausted;
    case fail::kDispatchRejected:
      return F::CompilerDispatchRejected;
    case fail::kCompilerUnavailable:
      return F::CompilerUnavailable;
    case fail::kCompileError:
      return detail < std::size(kCompile) ? kCompile[detail] : F::CompileInternal;
    case fail::kMismatch:
      return F::CompiledArtifactMismatch;
    case fail::kEngineRefused:
      return F::NativeDispatchRejected;
    case fail::kEngineUnsupported:
      return F::NativeUnsupported;
    case fail::kSettlementError:
      return detail < std::size(kSettlement) ? kSettlement[detail] : F::NativeInstallation;
    default:
      return F::ContradictoryNativeSettlement;
  }
}

bool policy_failure_retryable(std::uint8_t failure, std::uint8_t detail) {
  // Details past the end of the tables in blocker_failure_of are ruled out first. That function
  // would map them to an ordinary failure, and they would then inherit the retry answer of that
  // failure.
  if ((failure == fail::kCompileError && detail > 3) || (failure == fail::kSettlementError && detail > 5)) {
    return false;
  }
  return ipc::blocker_failure_may_retry(blocker_failure_of(failure, detail));
}

namespace {

// The limit applies to new profiles only: when the table is full, a profile that already has a
// slot can still replace it. When the table gives no access, the result is false as well.
bool put_completion_slot(PolicyCompletionTable& table, ProfileId profile, PolicyCompletionSlot slot) {
  return table.slots
      .with([&](auto& slots) {
        if (!slots.contains(profile) && slots.size() >= kMaxPolicyProfiles) return false;
        slots[profile] = std::move(slot);
        return true;
      })
      .value_or(false);
}

}  // namespace

// Stores an outcome that is already finished, without a pending slot before it. It overwrites what
// the profile's slot held, so a compile still running for an older ticket no longer finds its
// place.
bool store_policy_completion(PolicyCompletionTable& table, ProfileId profile, std::uint64_t ticket,
                             PolicyCompileOutcome outcome) {
  return put_completion_slot(table, profile, PolicyCompletionSlot{ticket, std::move(outcome)});
}

ContentPolicyState::ContentPolicyState() : completions(std::make_shared<PolicyCompletionTable>()) {}
ContentPolicyState::~ContentPolicyState() = default;

namespace {

// Gives null both for an unknown profile and for a runtime without a policy. Functions here look
// the record up again after calls that may have removed it, rather than keep the pointer.
BlockerSiteRuntime* policy_runtime(ShellState& state, ProfileId profile) {
  const auto found = state.blocker.runtimes.find(profile);
  return found == state.blocker.runtimes.end() || !found->second.policy ? nullptr : &found->second;
}

// The first policy of a profile, and the one a disabled profile goes back to: no rules at all.
PolicyCompileOutcome allow_all_compilation() { return PolicyCompilation{}; }

// A failure keeps the retry budget only when it may be retried.
void fail_policy(ProfilePolicy& policy, std::uint8_t code, std::uint8_t detail = 0) {
  // Ticket and retained generation stay as they are, so an earlier policy that is still in force
  // keeps admitting views after the failure.
  policy.status.phase = PolicyPhase::Failed;
  policy.status.failure = code;
  policy.status.failure_detail = detail;
  if (!policy_failure_retryable(code, detail)) policy.status.retry_budget = 0;
}

// The message names only the profile. The outcome stays in the completion table, where
// take_policy_compilation picks it up.
void wake_for_compilation(const WeakShellActorHandle& shell, ProfileId profile) {
  ShellMessage message(kPolicyCompiledKind);
  message.set_bytes(kPolicyCompiledProfileAt, timer_key_of(profile.value()));
  static_cast<void>(send_to_shell_actor_weak(shell, std::move(message)));
}

// The handle is weak so that a compile still running does not keep the shell alive.
WeakShellActorHandle weak_shell(const ShellState& state) { return WeakShellActorHandle(state.actor_core); }

// Makes the profile's slot pending for `ticket`: a completion fills only a slot still pending with its ticket.
bool open_completion_slot(PolicyCompletionTable& table, ProfileId profile, std::uint64_t ticket) {
  return put_completion_slot(table, profile, PolicyCompletionSlot{ticket, std::nullopt});
}

// Runs on the service's thread: fills the pending slot and wakes the shell; a late or foreign answer does nothing.
struct CompileCompletion {
  // Shared ownership keeps the table alive until the service has dropped its completion, even if
  // the policy state has gone by then.
  std::shared_ptr<PolicyCompletionTable> table;
  WeakShellActorHandle shell;
  ProfileId profile;
  std::uint64_t ticket = 0;
  bool done = false;

  void operator()(PolicyCompileOutcome outcome) {
    if (std::exchange(done, true)) return;
    const bool filled = table->slots
                            .with([&](auto& slots) {
                              const auto found = slots.find(profile);
                              // Checking and filling happen in one access to the table. If ticket
                              // 5 was superseded by 6, the answer for 5 finds the slot under 6 and
                              // leaves it alone.
                              if (found == slots.end() || found->second.ticket != ticket || found->second.outcome) {
                                return false;
                              }
                              found->second.outcome = std::move(outcome);
                              return true;
                            })
                            .value_or(false);
    if (filled) wake_for_compilation(shell, profile);
  }
};

// A pending slot stays in place; a finished one is removed whatever its ticket. The caller has to
// compare the ticket, and an outdated outcome is thrown away by having been taken.
std::optional<PolicyCompletionSlot> take_finished_slot(PolicyCompletionTable& table, ProfileId profile) {
  return table.slots
      .with([&](auto& slots) -> std::optional<PolicyCompletionSlot> {
        const auto found = slots.find(profile);
        if (found == slots.end() || !found->second.outcome) return std::nullopt;
        PolicyCompletionSlot taken = std::move(found->second);
        slots.erase(found);
        return taken;
      })
      .value_or(std::nullopt);
}

void publish(ContentPolicyHooks& hooks, ShellState& state) { hooks.status().refresh_blocker_status(state); }

// The id travels with the timer, so expire_startup_protection can tell this deadline from an older
// one. Without an actor core no timer is set.
void arm_protection(ShellState& state, ProfileId profile, std::uint64_t id) {
  if (!state.actor_core) return;
  const auto deadline = state.actor_core->clock.now() + kStartupProtection;
  arm_timer_kind_158(*state.actor_core, timer_key_of(profile.value()), deadline, id);
}

void merge_artifacts(std::array<PolicyArtifact, 2>& kept, const std::array<PolicyArtifact, 2>& newer) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // An empty place in the newer set keeps the earlier artifact: kept {A, B} merged with newer
    // {empty, C} gives {A, C}.
    if (newer[i]) kept[i] = newer[i];
  }
}

constexpr OperationAnswer kPolicyApplyFailed{ipc::OperationOutcome::NativeAdmissionFailed,
                                             ipc::OperationReason::ContentPolicyApplyFailed};

// What an enable operation answers once its policy is in force: whether it changed the stored preference.
OperationAnswer enable_disposition(const PendingEnableOperation& operation) {
  return operation.no_change ? answers::kUnchanged : answers::kApplied;
}

// An operation still waiting for its policy (untied, or tied to a ticket).
bool waits_for_policy(const ProfilePolicy& policy) {
  return policy.enable_operation && policy.enable_operation->state != kEnableAwaitsStore;
}

// The install was answered, even if wrongly: it no longer waits for a settlement.
void reject_contradiction(ProfilePolicy& policy) {
  base::write_log_line(kContradictorySettlementLine);
  policy.install.reset();
  fail_policy(policy, fail::kContradictory);
}

}  // namespace

ProfilePolicy* profile_policy(ShellState& state, ProfileId profile) {
  BlockerSiteRuntime* runtime = policy_runtime(state, profile);
  return runtime ? &*runtime->policy : nullptr;
}

const ProfilePolicy* profile_policy(const ShellState& state, ProfileId profile) {
  const auto found = state.blocker.runtimes.find(profile);
  return found == state.blocker.runtimes.end() || !found->second.policy ? nullptr : &*found->second.policy;
}

void ShellContentPolicyHooks::create_held_views(ShellState& state, ProfileId, std::deque<HeldViewRequest> views) {
  static_cast<void>(views_.commit_shell_changes(state, {views.begin(), views.end()}));
}

// Undoes a registration whose policy was never started. A policy in a later phase is left alone,
// since it may have a timer, a compile slot or an installed generation;
// retire_and_remove_profile_policy takes care of those.
void unregister_profile_policy(ShellState& state, ProfileId profile) {
  const auto found = state.blocker.runtimes.find(profile);
  if (found == state.blocker.runtimes.end() || !found->second.policy ||
      found->second.policy->status.phase != PolicyPhase::Uninitialized) {
    return;
  }
  state.blocker.runtimes.erase(found);
}

// The records must name the registered profiles exactly once each. Equal counts, known profiles
// and no duplicates prove that together, and the checks run before anything is registered.
bool seed_profile_policies(ShellState& state, std::span<const StoredBlockerPreference> records) {
  const auto& registry = state.tables.profiles.order;
  if (records.size() > kMaxPolicyProfiles || records.size() != registry.size()) return false;
  std::set<ProfileId> named;
  for (const StoredBlockerPreference& record : records) {
    if (core::profiles_get(state.tables.profiles, record.profile) == nullptr || !named.insert(record.profile).second) {
      return false;
    }
  }
  std::size_t entries = 0;
  for (const auto& [profile, runtime] : state.blocker.runtimes) entries += runtime.policy ? 1 : 0;
  // When policies already exist nothing is written. The call then succeeds only if the records
  // agree with the stored preference and revision of each profile, so repeating it with the same
  // records is harmless.
  if (entries > 0) {
    return entries == records.size() && std::ranges::all_of(records, [&](const StoredBlockerPreference& record) {
             const ProfilePolicy* policy = profile_policy(state, record.profile);
             return policy != nullptr && policy->stored_enabled == record.enabled &&
                    policy->stored_revision == record.revision;
           });
  }
  for (const StoredBlockerPreference& record : records) {
    if (!register_profile_policy(state, record.profile, record.enabled)) return false;
    profile_policy(state, record.profile)->stored_revision = record.revision;
  }
  return true;
}

bool register_profile_policy(ShellState& state, ProfileId profile, bool stored_enabled) {
  BlockerSiteRuntime* runtime = blocker_site_runtime(state, profile);
  // A second registration is refused, because emplace would wipe a policy that may already be
  // running.
  if (runtime == nullptr || runtime->policy) return false;
  runtime->policy.emplace();
  runtime->policy->stored_enabled = stored_enabled;
  return true;
}

// Hands out the current number and moves on: a counter at 7 returns 7 and holds 8. At the reserved
// last value the counter is emptied, so it stays exhausted and that value is not handed out as a
// ticket.
std::optional<std::uint64_t> take_counter_ticket(std::optional<std::uint64_t>& counter) {
  if (!counter || *counter == kExhaustedTicket) {
    counter.reset();
    return std::nullopt;
  }
  return (*counter)++;
}

std::optional<std::uint64_t> take_compile_ticket(ContentPolicyState& policy) {
  return take_counter_ticket(policy.next_ticket);
}

// Starts a profile's first policy. Even a profile with blocking enabled begins with the allow-all
// policy, which needs no compile service; once that has settled, wanted_enabled makes
// advance_profile_policy compile the enabled one. Returns false when the profile has no policy
// record or no ticket is left.
bool ensure_profile_policy(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr) return false;
  ensure_blocked_tally(state, profile);
  // The person's saved answers about sites' pop-ups and downloads are in the engine before the profile's first page
  // can open a window or start a download: a site they always allowed is not asked about again, one they refused
  // is not taken.
  ensure_popup_sites(state, profile);
  ensure_download_sites(state, profile);
  // The site preferences load once a policy is in force; an enabled policy waits for them.
  refresh_blocker_site_view(state, hooks.status(), profile);
  // The steps above run on every call, those below only while the policy has not been started.
  if (policy->status.phase != PolicyPhase::Uninitialized) return true;
  const auto ticket = take_compile_ticket(state.blocker.policy);
  if (!ticket) return false;
  const std::uint8_t stored = policy->stored_enabled ? 1 : 0;
  // A carry of 1 says that the first policy to settle is just the allow-all one, so its settlement
  // must not end the startup protection. dispatch_policy_compile clears it when the next compile
  // begins.
  policy->protection_carry = stored;
  policy->protection_armed = stored == 1;
  policy->protection_id = *ticket;
  policy->requested_enabled = 0;
  policy->wanted_enabled = stored == 1 ? 1 : kNoEnabled;
  policy->status = PolicyStatus{PolicyPhase::Compiling, kPolicyRetryBudget, 0, 0, *ticket, std::nullopt};
  // The slot is stored already finished, so the take_policy_compilation call below can use it at
  // once. The status above has to carry the same ticket by then, or the outcome would be dropped.
  static_cast<void>(store_policy_completion(*state.blocker.policy.completions, profile, *ticket,
                                            allow_all_compilation()));
  if (policy->protection_armed) arm_protection(state, profile, *ticket);
  fail_enable_operations(state);
  publish(hooks, state);
  take_policy_compilation(state, hooks, profile);
  return true;
}

// Compares the state a profile should have with what it has, and starts a compile when they
// differ. An operation waiting for its policy takes precedence over wanted_enabled. Nothing moves
// while an enable write is under way or after retirement, so the function can be called after each
// step that may have changed something.
void advance_profile_policy(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->enable_write != EnableWriteState::Idle ||
      policy->status.phase == PolicyPhase::Retired) {
    return;
  }
  const std::uint8_t target = waits_for_policy(*policy) ? policy->enable_operation->desired : policy->wanted_enabled;
  if (target == kNoEnabled) return;
  const PolicyPhase phase = policy->status.phase;
  // A running compile or install finishes first; an operation asking for what it will give waits for it.
  if ((phase == PolicyPhase::Compiling && (target == 1 || policy->requested_enabled == 0)) ||
      phase == PolicyPhase::Installing) {
    if (target == policy->requested_enabled && waits_for_policy(*policy)) {
      // Tying the operation to the running ticket lets finish_enable_operation answer it when that
      // ticket ends, without a second compile.
      policy->enable_operation->state = kEnableAwaitsPolicy;
      policy->enable_operation->ticket = policy->status.ticket;
    }
    return;
  }
  // The wanted state is already in force. Only an enabled policy that is marked for a rebuild from
  // newer sources is compiled again.
  if (phase == PolicyPhase::Ready && target == policy->applied_enabled && target == policy->requested_enabled &&
      (target == 0 || !policy->supply_rebuild)) {
    if (policy->enable_operation && policy->enable_operation->state == kEnableUntied) {
      report_profile_operation(state, profile, enable_disposition(*policy->enable_operation));
    }
    policy->wanted_enabled = kNoEnabled;
    publish(hooks, state);
    return;
  }
  const bool dispatched = dispatch_policy_compile(state, profile, target, kPolicyRetryBudget);
  if (ProfilePolicy* still = profile_policy(state, profile)) {
    const PolicyPhase now = still->status.phase;
    if (waits_for_policy(*still)) {
      // Ties the operation to the ticket just dispatched, also when the dispatch failed at once;
      // the fail_enable_operations call below then recognises the ticket and reports the failure.
      const bool tied = now != PolicyPhase::Uninitialized && now != PolicyPhase::Retired &&
                        target == still->requested_enabled;
      still->enable_operation->state = tied ? kEnableAwaitsPolicy : kEnableUntied;
      still->enable_operation->ticket = tied ? still->status.ticket : 0;
    }
    // The wish is cleared whether or not the dispatch worked, so the next call does not start the
    // same compile again by itself.
    still->wanted_enabled = kNoEnabled;
  }
  fail_enable_operations(state);
  publish(hooks, state);
  take_policy_compilation(state, hooks, profile);
  if (!dispatched) finish_enable_operation(state, profile);
}

// Starts a compile under a new ticket, or records why it could not start. The early refusals leave
// the status as it was, while those after the ticket was drawn leave it Failed. True means an
// outcome is expected or already stored.
bool dispatch_policy_compile(ShellState& state, ProfileId profile, std::uint8_t target, std::uint8_t retry_budget) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr) return false;
  const PolicyPhase phase = policy->status.phase;
  const bool superseding = target == 0 && phase == PolicyPhase::Compiling;
  if (!superseding &&
      (phase == PolicyPhase::Compiling || phase == PolicyPhase::Installing || phase == PolicyPhase::Retired)) {
    return false;
  }
  policy->protection_carry = 0;
  std::optional<std::uint64_t> retained;
  // What is in force is remembered before the status is overwritten. Ready with ticket 4 becomes
  // Compiling with ticket 5 and retained generation 4, so views are still admitted meanwhile. From
  // Failed or Compiling the earlier retained value is passed on.
  if (phase == PolicyPhase::Ready) retained = policy->status.ticket;
  if (phase == PolicyPhase::Failed || phase == PolicyPhase::Compiling) retained = policy->status.retained_generation;
  auto& content = state.blocker.policy;
  const auto ticket = take_compile_ticket(content);
  // Set before the checks that can fail, because retry_profile_policy reads it to repeat the same
  // request.
  policy->requested_enabled = target;
  policy->install.reset();
  if (!ticket) {
    policy->supply_marks.kind = kSupplyKindNone;
    policy->status = PolicyStatus{PolicyPhase::Failed, 0, fail::kTicketsExhausted, 0, kExhaustedTicket, retained};
    return false;
  }
  // After shutdown neither direction compiles. The no_enable mark blocks only target 1, so
  // blocking can still be turned off.
  if (content.shut_down || (target == 1 && content.supply.no_enable)) {
    policy->status = PolicyStatus{PolicyPhase::Failed, 0, fail::kCompilerUnavailable, 0, *ticket, retained};
    return false;
  }
  const UsableSource& usable = content.supply.usable;
  // The marks note which sources this compile was built from. settle_native_policy compares their
  // ticket and reads the revision to decide whether a pending rebuild is satisfied.
  policy->supply_marks = SupplyMarks{*ticket, 0, 0, {}, kSupplyKindNone};
  if (target == 1 && usable.present) {
    policy->supply_marks = SupplyMarks{*ticket, content.supply.source_updates, usable.installed_revision,
                                       usable.digest, usable.kind};
  }
  policy->status = PolicyStatus{PolicyPhase::Compiling, retry_budget, 0, 0, *ticket, retained};
  // The allow-all outcome replaces the slot of the running compile. That compile's answer then
  // misses its ticket and is ignored.
  if (superseding) {
    static_cast<void>(store_policy_completion(*content.completions, profile, *ticket, allow_all_compilation()));
    wake_for_compilation(weak_shell(state), profile);
    return true;
  }
  // Without a content policy port this value stands, so a missing service is treated like a closed
  // one.
  std::uint8_t answer = kCompileServiceClosed;
  // The slot is opened before the service is called, because a completion fills only a slot that
  // is already pending. An answer arriving during the call would otherwise be lost.
  if (state.ports.content_policy && open_completion_slot(*content.completions, profile, *ticket)) {
    answer = state.ports.content_policy->compile_profile_policy(
        profile, *ticket, target, CompileCompletion{content.completions, weak_shell(state), profile, *ticket});
  } else if (state.ports.content_policy) {
    answer = kCompileRefused;
  }
  switch (answer) {
    case kCompileAccepted:
      return true;
    case kCompileRefused:
      fail_policy(*policy, fail::kDispatchRejected);
      policy->supply_marks.kind = kSupplyKindNone;
      return false;
    case kCompilerUnavailable:
      fail_policy(*policy, fail::kCompilerUnavailable);
      return false;
    default:
      // A closed service ends compilation for all profiles, not just this one. The current policy
      // is Compiling at this point, so it is marked Failed along with the others.
      retire_profile_policies(state);
      return false;
  }
}

// Moves a finished compile on to the engine. It may be called at any time: without a finished slot
// for the current ticket, the policy stays as it is.
void take_policy_compilation(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  BlockerSiteRuntime* runtime = policy_runtime(state, profile);
  if (runtime == nullptr) return;
  ProfilePolicy& policy = *runtime->policy;
  // An enabled policy is installed only once the profile's site preferences are current. The
  // return comes before the slot is taken, so a finished outcome waits in the table until they
  // are. If they failed to load, the policy fails with them.
  if (policy.requested_enabled == 1 && !runtime->current) {
    if (!runtime->failed) return;
    if (policy.status.phase == PolicyPhase::Compiling) {
      fail_policy(policy, fail::kSitePreferences);
      finish_enable_operation(state, profile);
      publish(hooks, state);
    }
    return;
  }
  auto slot = take_finished_slot(*state.blocker.policy.completions, profile);
  if (!slot || policy.status.phase != PolicyPhase::Compiling || policy.status.ticket != slot->ticket) return;
  PolicyCompileOutcome& outcome = *slot->outcome;
  if (!outcome) {
    const std::uint8_t kind = outcome.error();
    fail_policy(policy, fail::kCompileError, kind);
    // Kind 0 means the source was unavailable, and the marks are kept for the comparison with
    // newer sources. The other kinds clear them.
    if (kind != 0) {
      policy.supply_marks.kind = kSupplyKindNone;
    } else {
      // The source the compile read was not there: newer sources, when the supply has them, are tried again.
      sync_policy_supply(state, hooks);
      ProfilePolicy* still = profile_policy(state, profile);
      if (still == nullptr) return;
      // Setting the wish again makes the advance_profile_policy call at the end start a new
      // compile, as the matching supply may now have what was missing.
      if (retained_install_matches(*still, state.blocker.policy.supply)) still->wanted_enabled = still->requested_enabled;
    }
  } else if (outcome->enabled != policy.requested_enabled) {
    fail_policy(policy, fail::kMismatch);
  } else {
    const std::uint8_t answer =
        state.ports.engine ? state.ports.engine->install_content_rule_policy(profile, slot->ticket, *outcome)
                           : kEngineUnsupported;
    if (answer == kEngineQueued) {
      // The slot keeps what was handed over until the engine answers; settlement takes coverage
      // and artifacts from here, since the report does not bring them.
      policy.install = PolicyInstallSlot{slot->ticket, outcome->coverage, outcome->digest, outcome->artifacts};
      policy.status.phase = PolicyPhase::Installing;
    } else {
      policy.install.reset();
      fail_policy(policy, answer == kEngineNotAdmitted ? fail::kEngineRefused : fail::kEngineUnsupported);
    }
  }
  publish(hooks, state);
  // The operation is answered before advancing, because a new dispatch changes the ticket by which
  // it is recognised.
  finish_enable_operation(state, profile);
  advance_profile_policy(state, hooks, profile);
}

// Records the engine's answer for the ticket being installed. Kind 0 means the new policy is in
// force, 1 that it failed and the earlier one was kept, 2 that it failed and none was kept.
// Answers in another phase or for another ticket are ignored.
void settle_native_policy(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile, std::uint64_t ticket,
                          const NativePolicySettlement& settlement) {
  BlockerSiteRuntime* runtime = policy_runtime(state, profile);
  if (runtime == nullptr) return;
  ProfilePolicy& policy = *runtime->policy;
  if (policy.status.phase != PolicyPhase::Installing || policy.status.ticket != ticket) return;
  // Read before the marks are cleared below, and only if they belong to this ticket. Otherwise the
  // revision this policy was built from counts as unknown.
  const std::optional<std::uint64_t> built_from =
      policy.supply_marks.ticket == ticket && policy.supply_marks.kind != kSupplyKindNone
          ? std::optional<std::uint64_t>(policy.supply_marks.installed_revision)
          : std::nullopt;
  policy.supply_marks.kind = kSupplyKindNone;
  bool applied = false;
  // With error 4 the engine's state is unknown, so a claim that the earlier policy was kept is not
  // relied on. Dropping the retained generation stops policy_admits_views from admitting further
  // views.
  if (settlement.kind == 1 && settlement.error == 4) {
    policy.install.reset();
    fail_policy(policy, fail::kSettlementError, 4);
    policy.status.retained_generation.reset();
  } else if (settlement.kind == 1) {
    // The generation the engine says it kept must be the one remembered here. With 4 retained and
    // 4 confirmed this is an ordinary failure and views stay admitted; any other pairing is a
    // contradiction.
    if (policy.status.retained_generation != settlement.confirmed) {
      reject_contradiction(policy);
    } else {
      policy.install.reset();
      fail_policy(policy, fail::kSettlementError, settlement.error);
    }
  } else if (settlement.kind == 2) {
    policy.install.reset();
    fail_policy(policy, fail::kSettlementError, settlement.error);
    // Nothing is in force any more, so views are held until a later policy settles.
    policy.status.retained_generation.reset();
  } else if (settlement.confirmed != ticket) {
    reject_contradiction(policy);
  } else {
    auto install = std::exchange(policy.install, std::nullopt);
    // A success without a matching install slot cannot say what was put in force. The applied
    // state is therefore cleared, and new views are no longer admitted.
    if (!install || install->ticket != ticket) {
      policy.applied_enabled = kNoEnabled;
      policy.applied_coverage.reset();
      reject_contradiction(policy);
    } else {
      policy.applied_coverage = install->coverage;
      policy.applied_enabled = policy.requested_enabled;
      merge_artifacts(policy.kept_artifacts, install->artifacts);
      if (policy.applied_enabled == 1) {
        policy.applied_supply = built_from;
        // A rebuild request is satisfied only by an install built from at least the requested
        // revision: for a request of 9, a build from 8 leaves it standing.
        if (built_from && policy.supply_rebuild && *built_from >= *policy.supply_rebuild) policy.supply_rebuild.reset();
      } else {
        policy.applied_supply.reset();
        policy.supply_rebuild.reset();
      }
      policy.status.phase = PolicyPhase::Ready;
      policy.status.retained_generation.reset();
      applied = true;
    }
  }
  if (applied) {
    // With the carry at 0 the settled policy is the one the profile really wants, so the startup
    // protection ends and its timer is cancelled. With the carry at 1 this was only the first
    // allow-all policy and the protection goes on.
    if (policy.protection_carry == 0) {
      policy.late = 0;
      policy.protection_armed = false;
      if (state.actor_core) cancel_timer_kind_158(*state.actor_core, timer_key_of(profile.value()));
    }
    // If the deadline has already passed, the protection is no longer armed and even the first
    // allow-all policy releases the waiting views.
    if (!policy.protection_armed) release_held_views(state, hooks, profile);
    // With a policy in force the site controls may load and install the profile's own preferences.
    if (BlockerSiteRuntime* still = policy_runtime(state, profile)) {
      still->policy_settled = true;
      refresh_blocker_site_view(state, hooks.status(), profile);
    }
  }
  finish_enable_operation(state, profile);
  advance_profile_policy(state, hooks, profile);
  // Published last, so the status shown includes a compile that advancing may have started.
  publish(hooks, state);
}

// Translates the engine's report into a ticket, which is the report's serial, and a settlement.
// Gives nothing when the report carries no content policy record.
std::optional<std::pair<std::uint64_t, NativePolicySettlement>> native_policy_settlement(
    const ProfileReport& report) {
  const auto* record = report.record.get<engine::ContentPolicyReport>();
  if (record == nullptr) return std::nullopt;
  if (record->outcome == engine::kPolicyOutcomeDone) {
    return std::pair{report.serial, NativePolicySettlement{0, 0, report.serial}};
  }
  // The engine keeps the policy it had in force when the replacement fails before it is swapped in.
  const bool kept = record->had_policy == engine::kHadPolicyBefore && record->previous_generation;
  // The error is an index into the settlement table of blocker_failure_of: 3 is
  // NativeInstallation, 4 NativeCleanup and 5 NativeSuperseded.
  std::uint8_t error = 3;  // installation
  if (record->outcome == engine::kPolicyOutcomeNotNewer) error = 5;
  if (record->outcome == engine::kPolicyOutcomeUnknownNativeState) error = 4;
  return std::pair{report.serial,
                   NativePolicySettlement{static_cast<std::uint8_t>(kept ? 1 : 2), error,
                                          record->previous_generation.value_or(0)}};
}

// True means the event belongs to content policies, even when its payload could not be read as
// expected; false leaves it to other handlers.
bool take_policy_engine_event(ShellState& state, ContentPolicyHooks& hooks, const EngineEvent& event) {
  if (event.kind() == EngineEventKind::ContentFilterReport) {
    if (const auto* report = event.as<ViewReport>()) {
      note_view_policy_drift(state, hooks, report->view, report->flags[0] != 0, report->number);
    }
    return true;
  }
  if (event.kind() != EngineEventKind::ContentPolicySettled) return false;
  if (const auto* report = event.as<ProfileReport>()) {
    if (const auto settled = native_policy_settlement(*report)) {
      settle_native_policy(state, hooks, report->profile, settled->first, settled->second);
    }
  }
  return true;
}

// Compiles a failed policy again on request. The ticket must name the failure that is current, so
// a request made for an older failure is rejected without touching the newer state.
OperationAnswer retry_profile_policy(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile,
                                     std::uint64_t failed_ticket) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->status.phase == PolicyPhase::Retired) return answers::kInvalidScope;
  const PolicyStatus& status = policy->status;
  // A source that was unavailable is retried only on newer sources, which only the filter supply can tell.
  const bool waits_for_sources = status.failure == fail::kCompileError && status.failure_detail == 0 &&
                                 !retained_install_matches(*policy, state.blocker.policy.supply);
  if (status.phase != PolicyPhase::Failed || status.ticket != failed_ticket || status.retry_budget == 0 ||
      !policy_failure_retryable(status.failure, status.failure_detail) || waits_for_sources) {
    return {ipc::OperationOutcome::Rejected, ipc::OperationReason::StateUnchanged};
  }
  // Worked out before the dispatch, because status refers to the record that the dispatch
  // overwrites. A budget of 2 passes 1 to the new compile, and a failure left at 0 is not retried.
  const std::uint8_t budget = static_cast<std::uint8_t>(status.retry_budget - 1);
  const bool dispatched = dispatch_policy_compile(state, profile, policy->requested_enabled, budget);
  fail_enable_operations(state);
  if (!dispatched) return answers::kNativeRefused;
  // Site preferences that are not current are marked for loading again. Otherwise
  // take_policy_compilation would see the old load failure and fail the new enabled compile as
  // well.
  if (BlockerSiteRuntime* runtime = policy_runtime(state, profile); runtime && !runtime->current) {
    runtime->failed = false;
    runtime->reload = true;
  }
  refresh_blocker_site_view(state, hooks.status(), profile);
  publish(hooks, state);
  take_policy_compilation(state, hooks, profile);
  return answers::kNativePending;
}

// Ends compilation for good, and repeated calls do nothing. Ready and Installing policies keep
// their phase; running compiles and failures that could have been retried become a final
// kCompilerUnavailable with no budget left.
void retire_profile_policies(ShellState& state) {
  auto& content = state.blocker.policy;
  if (std::exchange(content.shut_down, true)) return;
  // Completions that arrive later find no slot and drop their outcome.
  static_cast<void>(content.completions->slots.with([](auto& slots) { slots.clear(); }));
  for (auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy) continue;
    runtime.policy->supply_marks.kind = kSupplyKindNone;
    PolicyStatus& status = runtime.policy->status;
    const bool retryable_failure =
        status.phase == PolicyPhase::Failed && policy_failure_retryable(status.failure, status.failure_detail);
    if (status.phase == PolicyPhase::Compiling || retryable_failure) {
      status.phase = PolicyPhase::Failed;
      status.failure = fail::kCompilerUnavailable;
      status.failure_detail = 0;
      status.retry_budget = 0;
    }
  }
}

// Replaces a profile's policy with a Retired record that keeps the stored preference, its revision
// and the last ticket. Held views, artifacts and the applied state go with the old record. The
// result is the service's answer, or 0 when the service was closed and all policies were retired
// instead.
std::uint8_t retire_profile_policy(ShellState& state, ProfileId profile) {
  // An enable command still waiting is answered rather than left without an outcome.
  report_profile_operation(state, profile, answers::kInvalidScope);
  if (ProfilePolicy* policy = profile_policy(state, profile)) {
    // Read before the record is replaced, since the new one is not armed and the timer would stay
    // set.
    const bool armed = policy->protection_armed;
    ProfilePolicy retired;
    retired.stored_enabled = policy->stored_enabled;
    retired.stored_revision = policy->stored_revision;
    retired.status.phase = PolicyPhase::Retired;
    retired.status.ticket = policy->status.ticket;
    *policy = std::move(retired);
    if (armed && state.actor_core) cancel_timer_kind_158(*state.actor_core, timer_key_of(profile.value()));
  }
  auto& content = state.blocker.policy;
  static_cast<void>(content.completions->slots.with([&](auto& slots) { slots.erase(profile); }));
  // A store reply still waiting answers a write of the policy that is gone; it would hold one of the table's places.
  static_cast<void>(content.completions->store_replies.with([&](auto& replies) { replies.erase(profile); }));
  const std::uint8_t answer =
      state.ports.content_policy
          ? state.ports.content_policy->retire_profile_in_service(PolicyRetirementJob{profile, content.completions})
          : kRetirementServiceClosed;
  if (answer != kRetirementServiceClosed) return answer;
  retire_profile_policies(state);
  return 0;
}

// The runtime is erased last, because retiring needs its record to answer a waiting operation and
// to cancel the timer.
void retire_and_remove_profile_policy(ShellState& state, ProfileId profile) {
  static_cast<void>(retire_profile_policy(state, profile));
  state.blocker.runtimes.erase(profile);
}

void report_profile_operation(ShellState& state, ProfileId profile, const OperationAnswer& answer) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || !policy->enable_operation) return;
  // The operation is taken out of the record before its answer is sent, so a later call finds none
  // and it is answered once.
  const std::string token = std::exchange(policy->enable_operation, std::nullopt)->token;
  emit_operation_processed(state, token, answer);
}

// Answers the operation only when its own ticket has come to an end. An untied operation, or one
// tied to another ticket, keeps waiting, and so does one whose policy is Ready in a state other
// than the desired one.
void finish_enable_operation(ShellState& state, ProfileId profile) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || !policy->enable_operation) return;
  const PendingEnableOperation& operation = *policy->enable_operation;
  if (operation.state != kEnableAwaitsPolicy || operation.ticket != policy->status.ticket) return;
  if (policy->status.phase == PolicyPhase::Failed) {
    report_profile_operation(state, profile, kPolicyApplyFailed);
  } else if (policy->status.phase == PolicyPhase::Ready && policy->applied_enabled == operation.desired) {
    report_profile_operation(state, profile, enable_disposition(operation));
  }
}

// The profiles are collected first and reported afterwards, so no operation is answered while the
// runtimes are being walked.
void fail_enable_operations(ShellState& state) {
  std::vector<ProfileId> failed;
  for (const auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy || !runtime.policy->enable_operation) continue;
    const ProfilePolicy& policy = *runtime.policy;
    if (policy.enable_operation->state == kEnableAwaitsPolicy && policy.status.phase == PolicyPhase::Failed &&
        policy.status.ticket == policy.enable_operation->ticket) {
      failed.push_back(profile);
    }
  }
  for (const ProfileId profile : failed) report_profile_operation(state, profile, kPolicyApplyFailed);
}

// Called when the startup deadline passes. A deadline whose id is not the current one, or that
// comes after the protection has ended, is ignored.
void expire_startup_protection(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile,
                               std::uint64_t deadline_id) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || !policy->protection_armed || policy->protection_id != deadline_id) return;
  policy->protection_armed = false;
  // From here on, views opened before an ordinary policy settles count as opened unprotected.
  policy->late = 1;
  // Counted before the release below, which empties the queue.
  const std::size_t waiting = policy->held_views.size();
  // Without any policy in force the views stay held even after the deadline; a later settlement
  // releases them.
  if (policy_admits_views(state, profile)) release_held_views(state, hooks, profile);
  if (waiting > 0) {
    base::write_log_line(fmt::format(
        "content blocker: startup protection was not ready in time; views_waiting={} opened_unprotected_total={}",
        waiting, state.blocker.policy.opened_unprotected));
  }
}

// False means that the profile has no policy or that its queue is full. The view is then not
// stored, and hold_view_start refuses it.
bool hold_profile_view(ShellState& state, ProfileId profile, HeldViewRequest view) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->held_views.size() >= kMaxHeldViews) return false;
  policy->held_views.push_back(view);
  return true;
}

void release_held_views(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile) {
  ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->held_views.empty()) return;
  // The queue is emptied before the views are created, so a view that is held again during
  // creation goes into a new queue instead of the one being worked through.
  std::deque<HeldViewRequest> views = std::exchange(policy->held_views, {});
  if (policy->late == 1) {
    auto& opened = state.blocker.policy.opened_unprotected;
    // The total stops at the largest 64-bit value instead of wrapping: with room for 2 more and 5
    // views released, only 2 are added.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - opened;
    opened += views.size() < room ? views.size() : room;
  }
  // While this is set, hold_view_start does not count the released views again. The earlier value
  // is put back afterwards, so a release inside another one does not end the mark too soon.
  const bool releasing = std::exchange(state.blocker.policy.releasing, true);
  hooks.create_held_views(state, profile, std::move(views));
  state.blocker.policy.releasing = releasing;
}

namespace {

// Searches the queues of all profiles, because callers may know only the item. The pointer leads
// into a queue and must not be kept once that queue changes.
HeldViewRequest* held_view_of(ShellState& state, ItemId item) {
  for (auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy) continue;
    auto& held = runtime.policy->held_views;
    const auto found = std::ranges::find(held, item, &HeldViewRequest::item);
    if (found != held.end()) return &*found;
  }
  return nullptr;
}

ViewStartHold refuse_view_hold(std::string_view reason) {
  base::write_log_line(fmt::format("view-create: content policy hold refused reason={}", reason));
  return ViewStartHold::Refused;
}

}  // namespace

// Decides whether a view may start now. Pass needs a policy in force and no startup protection
// running; otherwise the view is queued, or refused when there is no usable record or no room. The
// first view of a profile also starts its policy.
ViewStartHold hold_view_start(ShellState& state, ContentPolicyHooks& hooks, ProfileId profile,
                              const HeldViewRequest& view) {
  if (const ProfilePolicy* policy = profile_policy(state, profile);
      policy != nullptr && policy->status.phase == PolicyPhase::Uninitialized &&
      !ensure_profile_policy(state, hooks, profile)) {
    base::write_log_line("content blocker: profile policy compilation was not admitted; views remain unavailable");
  }
  // Looked up again, because starting the policy above may have changed the record.
  ProfilePolicy* policy = profile_policy(state, profile);
  // Every profile the shell starts or makes is registered, so one without a policy record has none in force: its
  // pages would load unfiltered.
  if (policy == nullptr) return refuse_view_hold("profile-absent");
  if (policy_admits_views(state, profile) && !policy->protection_armed) {
    // Views let through after a missed deadline are counted here, unless release_held_views is
    // creating them and has counted them already.
    if (policy->late == 1 && !state.blocker.policy.releasing) {
      auto& opened = state.blocker.policy.opened_unprotected;
      if (opened != std::numeric_limits<std::uint64_t>::max()) ++opened;
    }
    return ViewStartHold::Pass;
  }
  if (policy->status.phase == PolicyPhase::Retired) return refuse_view_hold("profile-retired");
  // An item already waiting is reported as held without a second entry, so it is created once when
  // the queue is released.
  if (held_view_of(state, view.item) != nullptr) return ViewStartHold::Held;
  if (!hold_profile_view(state, profile, view)) return refuse_view_hold("hold-capacity");
  return ViewStartHold::Held;
}

// A navigation to a view still waiting only rewrites its address and serial; its place in the
// queue stays. False tells the caller that the item is not held.
bool redirect_held_view(ShellState& state, const core::NavigateRequest& request) {
  HeldViewRequest* held = held_view_of(state, request.item);
  if (held == nullptr) return false;
  held->url = request.url;
  held->serial = request.serial;
  return true;
}

bool drop_held_view(ShellState& state, ItemId item) {
  bool dropped = false;
  for (auto& [profile, runtime] : state.blocker.runtimes) {
    if (runtime.policy) {
      dropped |= std::erase_if(runtime.policy->held_views, [&](const auto& view) { return view.item == item; }) > 0;
    }
  }
  return dropped;
}

// A settled policy admits views, and during a compile, an install or after a failure the one
// retained from before still does. With Ready 4 replaced by Compiling 5, generation 4 keeps views
// opening; a first compile has nothing retained and holds them.
bool policy_admits_views(const ShellState& state, ProfileId profile) {
  const ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || policy->applied_enabled == kNoEnabled) return false;
  switch (policy->status.phase) {
    case PolicyPhase::Ready:
      return true;
    case PolicyPhase::Compiling:
    case PolicyPhase::Installing:
    case PolicyPhase::Failed:
      return policy->status.retained_generation.has_value();
    default:
      return false;
  }
}

// Gives the id of the running startup protection, the same value expire_startup_protection expects
// back, or nothing once the protection has ended.
std::optional<std::uint64_t> startup_protection_pending(const ShellState& state, ProfileId profile) {
  const ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr || !policy->protection_armed) return std::nullopt;
  return policy->protection_id;
}

void note_view_policy_drift(ShellState& state, ContentPolicyHooks& hooks, ItemId item, bool drift,
                            std::uint64_t stale_filters) {
  const core::Item* found = core::items_get(state.tables.items, item);
  const auto* tab = found ? std::get_if<core::Tab>(&found->kind) : nullptr;
  // Reports about items that are gone, are not tabs or have no open view are ignored, so they are
  // not added to the drifted set.
  if (tab == nullptr || !tab->view_open) return;
  if (stale_filters > 0) {
    base::write_log_line(fmt::format("content blocker: {} filters stayed on a view after its policy changed",
                                     stale_filters));
  }
  auto& drifted = state.blocker.policy.drifted_views;
  // insert and erase tell whether the set really changed, so a repeated report of the same
  // condition publishes nothing.
  const bool changed = drift ? drifted.insert(item).second : drifted.erase(item) > 0;
  if (changed) publish(hooks, state);
}

std::function<void()> policy_change_notice(const WeakShellActorHandle& shell) {
  // The callback holds its own copy of the weak handle, so it may outlive both the caller's handle
  // and the shell.
  return [shell] { static_cast<void>(send_to_shell_actor_weak(shell, ShellMessage(kPolicySupplyChangedKind))); };
}

}  // namespace nomvel::app
