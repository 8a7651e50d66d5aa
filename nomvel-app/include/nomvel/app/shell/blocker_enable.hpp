#pragma once
// The two blocker commands that finish after their message: turning blocking on or off for the focused profile (a
// durable write of the preference, verified by reading it back when the store's reply does not explain itself) and
// refreshing the filter sources (with a 300-second deadline and polls of the supply meanwhile). Both are answered
// with "nomvel:operation-processed" once their outcome is known; every refusal is answered at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ContentPolicyHooks;
class ShellMessage;

// The read-back backoffs after the first and the second transient failure; the third fails the write.
inline constexpr auto kEnableReadBackFirstBackoff = std::chrono::milliseconds(250);
inline constexpr auto kEnableReadBackSecondBackoff = std::chrono::milliseconds(500);
inline constexpr std::uint8_t kEnableReadBackRetries = 3;
inline constexpr auto kSourceRefreshDeadline = std::chrono::seconds(300);
inline constexpr auto kPolicyPollBase = std::chrono::milliseconds(250);
inline constexpr std::uint8_t kPolicyPollMaxShift = 3;
// Message 157 (a read-back's backoff deadline): the profile at 16, the ticket at 8. Message 159 (a poll): the refresh
// id, or 0 for the supply poll, at 8 and the poll counter at 1.
inline constexpr std::uint8_t kEnableWriteTimerKind = 157;
inline constexpr std::uint8_t kPolicyPollKind = 159;

// Records a store reply under the profile it was asked for (any thread): a waiting reply is replaced only by one with
// a newer ticket, and a new profile's is dropped while 64 profiles have one waiting. Whether it was stored.
bool record_store_reply(PolicyCompletionTable& table, core::ids::ProfileId profile, const StoreReplyRecord& record);

// Runs on the storage side: records the reply with its ticket and wakes the shell with message 156; once only.
struct StoreReplyCompletion {
  std::shared_ptr<PolicyCompletionTable> table;
  WeakShellActorHandle shell;
  core::ids::ProfileId profile;
  std::uint64_t ticket = 0;
  bool done = false;
  void operator()(BlockerPreferenceReply reply);
};

// Operation kind 129: an answer now, or none while the write and the policy that follows are awaited.
std::optional<OperationAnswer> set_blocker_enabled(ShellState& state, ContentPolicyHooks& hooks, bool enabled,
                                                   const std::string& token);
// Message 156 (and the maintenance sweep): takes the profile's store reply.
void take_enable_write_reply(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);
void verify_enable_write(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile);
void read_back_enable_setting(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                              std::uint64_t ticket);
void backoff_enable_write(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                          std::uint64_t ticket);
// Message 157.
void enable_write_timer(ShellState& state, ContentPolicyHooks& hooks, core::ids::ProfileId profile,
                        std::uint64_t ticket);
// Every read-back whose backoff passed runs again (also on the maintenance tick).
void retry_due_enable_writes(ShellState& state, ContentPolicyHooks& hooks);
// The profile's deletion began: its enable work ends for good.
void abandon_enable_write(ShellState& state, core::ids::ProfileId profile);

// Operation kind 133: an answer now, or none while the refresh runs.
std::optional<OperationAnswer> refresh_policy_sources(ShellState& state, ContentPolicyHooks& hooks,
                                                      const std::string& token);
// After every supply sync: the pending refresh's outcome, and the two polls.
void check_source_refresh(ShellState& state);
void arm_refresh_poll(ShellState& state);
void arm_supply_poll(ShellState& state);
// Message 159.
void policy_poll_timer(ShellState& state, ContentPolicyHooks& hooks, std::uint64_t id, std::uint8_t counter);
void finish_source_refresh(ShellState& state, const OperationAnswer& answer);

}  // namespace nomvel::app
