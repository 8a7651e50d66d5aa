#pragma once
// Where each profile's content-blocker policy stands: requested, compiling, installing in the engine, in force, or
// failed and why. The first policy of a profile is the allow-all one, made here and handed to the engine at once;
// an enabled policy is compiled by the content-policy service, whose completion (on any thread) only fills the
// profile's slot in the shared completion table and wakes the shell with message 155. Every answer that comes late
// or for another ticket is dropped; every refusal is a failure code, never an exception.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/ipc/blocker.hpp"

namespace nomvel::engine {
class EngineEvent;
struct ProfileReport;
}  // namespace nomvel::engine

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class BlockerSiteHooks;
class ShellViewHooks;
class WeakShellActorHandle;

inline constexpr std::uint8_t kPolicyCompiledKind = 155;
// The content-policy service reports a change of its supply; the message carries nothing.
inline constexpr std::uint8_t kPolicySupplyChangedKind = 160;
// The service's change notice: each call posts kind 160 to the shell, which it holds only weakly. A notice the
// mailbox refuses (or a shell that is gone) is dropped.
std::function<void()> policy_change_notice(const WeakShellActorHandle& shell);
inline constexpr std::size_t kPolicyCompiledProfileAt = 16;
inline constexpr std::uint8_t kStartupProtectionKind = 158;
inline constexpr std::size_t kStartupProtectionIdAt = 8;
inline constexpr std::size_t kStartupProtectionProfileAt = 16;
// The blocker retry of the focused window's profile (`blocker_retry`), and the same retry for the profile the
// message names at 16-31; both carry the failed ticket at 8 and run only inside an operation message.
inline constexpr std::uint8_t kBlockerRetryKind = 132;
inline constexpr std::uint8_t kProfileBlockerRetryKind = 128;
inline constexpr std::size_t kBlockerRetryTicketAt = 8;
inline constexpr std::size_t kMaxPolicyProfiles = 64;
inline constexpr std::size_t kMaxHeldViews = 2'048;
inline constexpr std::uint8_t kPolicyRetryBudget = 3;
inline constexpr std::uint64_t kExhaustedTicket = ~std::uint64_t{0};
inline constexpr auto kStartupProtection = std::chrono::seconds(1);
inline constexpr std::uint8_t kNoEnabled = 2;
inline constexpr std::string_view kContradictorySettlementLine =
    "content blocker: rejected contradictory native policy settlement";

enum class PolicyPhase : std::uint8_t { Uninitialized, Compiling, Installing, Ready, Failed, Retired };

namespace policy_failure {
inline constexpr std::uint8_t kSitePreferences = 0;
inline constexpr std::uint8_t kTicketsExhausted = 1;
inline constexpr std::uint8_t kDispatchRejected = 2;
inline constexpr std::uint8_t kCompilerUnavailable = 3;
inline constexpr std::uint8_t kCompileError = 4;
inline constexpr std::uint8_t kMismatch = 5;
inline constexpr std::uint8_t kEngineRefused = 6;
inline constexpr std::uint8_t kEngineUnsupported = 7;
inline constexpr std::uint8_t kSettlementError = 8;
inline constexpr std::uint8_t kContradictory = 9;
}  // namespace policy_failure

struct PolicyStatus {
  PolicyPhase phase = PolicyPhase::Uninitialized;
  std::uint8_t retry_budget = 0;
  std::uint8_t failure = 0;
  std::uint8_t failure_detail = 0;
  std::uint64_t ticket = 0;
  std::optional<std::uint64_t> retained_generation;
  // Phases 1 to 4 compare budget, ticket and retained generation; a failure its code (and detail for 4 and 8).
  friend bool operator==(const PolicyStatus& a, const PolicyStatus& b);
};

// The front-end's phase and failure of a status.
ipc::BlockerPhase blocker_phase_of(PolicyPhase phase);
ipc::BlockerFailure blocker_failure_of(std::uint8_t failure, std::uint8_t detail);
// Codes 0, 2 and 6; 4 with detail 0 or 3; 8 with detail 2, 3 or 5.
bool policy_failure_retryable(std::uint8_t failure, std::uint8_t detail);

// A view creation that waits for its profile's policy.
using HeldViewRequest = core::CreateViewRequest;

// The compilation handed to the engine and not yet settled.
struct PolicyInstallSlot {
  std::uint64_t ticket = 0;
  RuleCoverage coverage;
  std::array<std::uint8_t, 32> digest{};
  std::array<PolicyArtifact, 2> artifacts;
};

// A `blocker_set_enabled` operation waiting for its outcome: first for the store's write of the preference, then
// for the policy compiled with the value it asked for.
inline constexpr std::uint8_t kEnableUntied = 0;        // the next compile is the one it waits for
inline constexpr std::uint8_t kEnableAwaitsPolicy = 1;  // waits for the policy of `ticket`
inline constexpr std::uint8_t kEnableAwaitsStore = 2;   // waits for the store's reply to the write of `ticket`
struct PendingEnableOperation {
  std::uint8_t state = kEnableUntied;
  std::uint64_t ticket = 0;
  std::string token;
  std::uint64_t expected_revision = 0;
  std::uint8_t desired = 0;
  bool no_change = false;  // the store already held the desired value
};
// Where the durable write of the enabled preference stands: idle; submitted (the store's reply to the write is
// awaited); in flight (a read-back is awaited); backoff (a read-back failed transiently, the next runs at the
// deadline); failed (the preference could not be confirmed, for the rest of the process).
enum class EnableWriteState : std::uint8_t { Idle, Submitted, InFlight, Backoff, Failed };

// What a compile request was built from, taken from the accepted supply snapshot when it was sent.
struct SupplyMarks {
  std::uint64_t ticket = 0;
  std::uint64_t source_updates = 0;
  std::uint64_t installed_revision = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint8_t kind = kSupplyKindNone;
};

// One profile's policy record (kept with the profile's site-control record, under the same 64-profile rule).
struct ProfilePolicy {
  std::optional<RuleCoverage> applied_coverage;
  bool protection_armed = false;
  std::uint64_t protection_id = 0;
  std::deque<HeldViewRequest> held_views;  // at most 2,048
  bool stored_enabled = false;             // the stored blocker preference
  std::uint64_t stored_revision = 0;       // and the configuration revision it was stored with
  PolicyStatus status;
  std::optional<PolicyInstallSlot> install;
  std::array<PolicyArtifact, 2> kept_artifacts;
  std::uint8_t requested_enabled = 0;
  std::uint8_t protection_carry = 0;
  std::uint8_t late = 0;
  std::uint8_t applied_enabled = kNoEnabled;
  std::uint8_t wanted_enabled = kNoEnabled;
  std::optional<PendingEnableOperation> enable_operation;
  EnableWriteState enable_write = EnableWriteState::Idle;
  std::uint64_t write_ticket = 0;  // of the read-back in flight or backing off
  std::uint8_t write_retries = 0;
  std::optional<std::chrono::steady_clock::time_point> write_deadline;  // backoff
  SupplyMarks supply_marks;
  std::optional<std::uint64_t> supply_rebuild;  // the installed revision an enabled policy is to be rebuilt from
  std::optional<std::uint64_t> applied_supply;  // the installed revision the applied policy was built from
};

// A compile completion's slot: none of a result while it is still pending.
struct PolicyCompletionSlot {
  std::uint64_t ticket = 0;
  std::optional<PolicyCompileOutcome> outcome;
};
// A store reply to a preference write or read-back, with the write ticket it was handed with.
struct StoreReplyRecord {
  BlockerPreferenceReply reply;
  std::uint64_t ticket = 0;
};
struct PolicyCompletionTable {
  base::PoisonableLock<std::map<core::ids::ProfileId, PolicyCompletionSlot>> slots;  // at most 64 profiles
  base::PoisonableLock<std::map<core::ids::ProfileId, StoreReplyRecord>> store_replies;  // at most 64 profiles
};
// Fills the profile's slot with a finished compilation (any thread): false when 64 other profiles hold slots or the
// lock is poisoned.
bool store_policy_completion(PolicyCompletionTable& table, core::ids::ProfileId profile, std::uint64_t ticket,
                             PolicyCompileOutcome outcome);

// The shell state's content-policy part.
struct ContentPolicyState {
  ContentPolicyState();
  ContentPolicyState(const ContentPolicyState&) = delete;
  ContentPolicyState& operator=(const ContentPolicyState&) = delete;
  ~ContentPolicyState();

  std::optional<std::uint64_t> next_ticket = 1;  // absent once exhausted
  bool shut_down = false;
  std::shared_ptr<PolicyCompletionTable> completions;
  std::uint64_t opened_unprotected = 0;  // saturating
  bool releasing = false;                // the views being created were counted as they left the held queue
  std::set<core::ids::ItemId> drifted_views;

  // The filter supply: the last snapshot accepted, the highest identities ever accepted.
  SupplySnapshot supply;
  std::optional<ipc::BlockerSourceFailure> supply_failure;  // once the supply was closed, for good
  SourceIdentity highest_package;
  SourceIdentity highest_installed;
  // The last published status, for deduplication.
  struct Published {
    ipc::BlockerStatusView view;
    std::optional<ipc::BlockerSiteView> site;
    bool drift = false;
  };
  std::optional<Published> published;
  std::uint64_t publishes = 0;
  // One counter for every preference write and read-back; absent once exhausted.
  std::optional<std::uint64_t> next_write_ticket = 1;
  struct PendingSourceRefresh {
    std::string token;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::uint8_t polls = 0;  // saturating
  };
  std::optional<PendingSourceRefresh> refresh;
  struct SupplyPoll {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint64_t generation = 0;
    std::uint8_t polls = 0;  // saturating
    std::optional<std::uint64_t> gave_up;  // the generation it gave up for
  };
  SupplyPoll supply_poll;
};

// What the policy calls of the shell's other parts.
class ContentPolicyHooks {
 public:
  virtual ~ContentPolicyHooks() = default;
  // The blocker status projection and the site controls it reaches.
  virtual BlockerSiteHooks& status() = 0;
  // Creates the released views, then lays the window out again, re-plans view retention and announces the window.
  virtual void create_held_views(ShellState& state, core::ids::ProfileId profile,
                                 std::deque<HeldViewRequest> views) = 0;
};

// The hooks as the running shell answers them: the status through the site controls' hooks, and the held views
// created and committed as one change (which lays the window out again and announces it).
class ShellContentPolicyHooks final : public ContentPolicyHooks {
 public:
  ShellContentPolicyHooks(BlockerSiteHooks& status, ShellViewHooks& views) : status_(status), views_(views) {}
  BlockerSiteHooks& status() override { return status_; }
  void create_held_views(ShellState& state, core::ids::ProfileId profile, std::deque<HeldViewRequest> views) override;

 private:
  BlockerSiteHooks& status_;
  ShellViewHooks& views_;
};

// The profile's policy record; null for a profile without an entry.
ProfilePolicy* profile_policy(ShellState& state, core::ids::ProfileId profile);
const ProfilePolicy* profile_policy(const ShellState& state, core::ids::ProfileId profile);

// An `Uninitialized` entry with the stored preference: false at 64 entries or for a profile that has one.
bool register_profile_policy(ShellState& state, core::ids::ProfileId profile, bool stored_enabled = false);
// Drops the entry of a profile whose creation was undone: only an entry nothing was requested for yet goes.
void unregister_profile_policy(ShellState& state, core::ids::ProfileId profile);

// The start-up entries: false unless the records name exactly the registry's profiles, each once, at most 64. An
// empty table gets one `Uninitialized` entry per record with its stored preference; a filled one must already hold
// exactly these records.
bool seed_profile_policies(ShellState& state, std::span<const StoredBlockerPreference> records);

// The counter's next ticket, or none once it is exhausted (the counter is then absent for good).
std::optional<std::uint64_t> take_counter_ticket(std::optional<std::uint64_t>& counter);
// The next compile ticket, or none once the counter is exhausted.
std::optional<std::uint64_t> take_compile_ticket(ContentPolicyState& policy);

// Starts the first (allow-all) policy of an `Uninitialized` profile: whether its compilation was admitted.
bool ensure_profile_policy(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);
// Compiles towards the wanted enabled value when the entry is idle enough to.
void advance_profile_policy(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);
// Whether a compile is under way for `target`.
bool dispatch_policy_compile(ShellState& state, core::ids::ProfileId profile, std::uint8_t target,
                             std::uint8_t retry_budget);
// Message 155 (and every other wake of the profile): takes its finished compilation and hands it to the engine.
void take_policy_compilation(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);

// The engine's settlement of an install: kind 0 success, 1 failed while the previous policy stays in force, 2 failed
// with nothing retained; error 0..5 for kinds 1 and 2.
struct NativePolicySettlement {
  std::uint8_t kind = 0;
  std::uint8_t error = 0;
  std::uint64_t confirmed = 0;
};
void settle_native_policy(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                          std::uint64_t ticket, const NativePolicySettlement& settlement);

// The settlement an engine report of kind 2 gives: the ticket it settles and how; none for another record.
std::optional<std::pair<std::uint64_t, NativePolicySettlement>> native_policy_settlement(
    const engine::ProfileReport& report);
// Engine events 2 (a policy settlement) and 27 (a view's policy drift): whether the event was one of them.
bool take_policy_engine_event(ShellState& state, ContentPolicyHooks& hooks, const engine::EngineEvent& event);

// `blocker_retry`.
OperationAnswer retry_profile_policy(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                                     std::uint64_t failed_ticket);
// The service is gone: once only.
void retire_profile_policies(ShellState& state);
// One profile's policy ends (the profile is gone, or its private session closed): its entry stays, `Retired`, having
// given up everything it held, its completion slot goes, and the service is told. The service's answer; 0 when the
// service was already closed, which retires every policy.
std::uint8_t retire_profile_policy(ShellState& state, core::ids::ProfileId profile);
// As above, then the profile's record leaves the table.
void retire_and_remove_profile_policy(ShellState& state, core::ids::ProfileId profile);
// Message 158.
void expire_startup_protection(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                               std::uint64_t deadline_id);

// Holds a view creation until the profile's policy admits views: false when the queue is full or there is no entry.
bool hold_profile_view(ShellState& state, core::ids::ProfileId profile, HeldViewRequest view);
void release_held_views(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);
// What the policy makes of a view start of a profile's tab: it goes to the engine, it waits for the policy, or it is
// refused (no entry, a retired one, a full queue; the reason is logged).
enum class ViewStartHold : std::uint8_t { Pass, Held, Refused };
// A profile that has no policy yet gets its first one here. While it admits no views, or its start-up protection
// runs, the start waits in its held views; a second start of a tab already held keeps the first one. A start that
// passes once the protection ran out counts as opened unprotected.
ViewStartHold hold_view_start(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                              const HeldViewRequest& view);
// A navigation of a tab whose view start is held: the held start opens its address instead. False when none is held.
bool redirect_held_view(ShellState& state, const core::NavigateRequest& request);
// A tab that goes takes its held view start with it; true when it had one.
bool drop_held_view(ShellState& state, core::ids::ItemId item);
bool policy_admits_views(const ShellState& state, core::ids::ProfileId profile);
// The armed startup-protection id, while one runs.
std::optional<std::uint64_t> startup_protection_pending(const ShellState& state, core::ids::ProfileId profile);

// Completes the profile's pending enable operation with the answer and clears it.
void report_profile_operation(ShellState& state, core::ids::ProfileId profile, const OperationAnswer& answer);
// The enable operation that waits for the current ticket's policy ends once that policy failed, or is in force with
// the value it asked for.
void finish_enable_operation(ShellState& state, core::ids::ProfileId profile);
// Every enable operation waiting for a policy that failed ends as failed.
void fail_enable_operations(ShellState& state);

// An engine report of filters left on a live view from an earlier policy.
void note_view_policy_drift(ShellState& state, ContentPolicyHooks& hooks, core::ids::ItemId item, bool drift,
                            std::uint64_t stale_filters);

}  // namespace nomvel::app
