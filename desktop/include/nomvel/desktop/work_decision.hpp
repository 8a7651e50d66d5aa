#pragma once
// The person's decision preference and the hosted decision service's key, per profile: how much Work's page
// decisions may use the service. The choice is an application setting ("work.decisions." and the profile); the key is
// one credential of the program, shared by every profile, and whether it is stored is mirrored in one process-wide
// cache whose generation makes a presence read that raced with a key change lose. Every change sends the main
// window "nomvel:work-decision-preference-changed", an invalidation after which the front-end reads again.
//
// The bodies are templates on the timer only, for the tests' manual clock; everything else is compiled once.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

using ipc::work::WorkFailureV1;
using ipc::work::decision::WorkDecisionChoiceV1;
using ipc::work::decision::WorkDecisionPreferenceV1;

inline constexpr std::string_view kDecisionSettingPrefix = "work.decisions.";
// How often a key command waiting for the key lock looks again.
inline constexpr std::chrono::milliseconds kDecisionKeyLockPoll{10};

// "work.decisions." and the profile's 26 characters.
std::string decision_setting_key(core::ids::ProfileId profile);
std::string_view decision_choice_text(WorkDecisionChoiceV1 choice);
// "standard" and "off" byte for byte; anything else, none among them, is "recommended".
WorkDecisionChoiceV1 decision_choice_of(const std::optional<std::string>& stored);
// "recommended" needs the key: without it "standard" is in force.
WorkDecisionChoiceV1 effective_decision_choice(WorkDecisionChoiceV1 choice, bool key_present);
// The profile's stored choice; a missing store reads as "recommended". Blocks on the store.
WorkDecisionChoiceV1 read_decision_preference(app::AppStorePort* store, core::ids::ProfileId profile);

// Whether the decision key is stored, as far as this process knows. The lock is held only to compare and set.
class DecisionKeyPresenceCache {
 public:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kAbsent = 1;
  static constexpr std::uint8_t kPresent = 2;
  struct Seen {
    std::uint64_t generation = 0;
    std::uint8_t state = kUnknown;
  };
  Seen seen() const;
  // Stores what a read started at `generation` found, unless a key change came since: whether the state changed.
  bool note_presence(std::uint64_t generation, bool present);
  // A key change starts: a read under way can no longer store its answer.
  void begin_change();
  // A key change ended, with the presence it left (none: its outcome is unknown): whether the state changed.
  bool end_change(std::optional<bool> present);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint8_t state_ = kUnknown;
};
DecisionKeyPresenceCache& decision_key_presence();

// Only one key command writes the credential at a time; waiters look again every 10 ms on the runtime's timer.
class DecisionKeyLock {
 public:
  class Held {
   public:
    explicit Held(std::atomic<bool>* taken) : taken_(taken) {}
    Held(Held&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (taken_ != nullptr) taken_->store(false, std::memory_order_release);
    }

   private:
    std::atomic<bool>* taken_;
  };
  std::optional<Held> try_take() {
    bool expected = false;
    // Acquire: the holder before us released its credential write with its store.
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Held(&taken_);
  }

 private:
  std::atomic<bool> taken_{false};
};
DecisionKeyLock& decision_key_lock();

// The answer of a decision command that ended early: the code, "recommended", "standard", no key.
WorkDecisionPreferenceV1 decision_failure(std::string expected, WorkFailureV1 code);

// ---- Steps of the bodies, compiled once --------------------------------------------------------------------------

// The caller among the browser windows under the command's own name.
bool decision_caller_admitted(const CommandCall& call);
// Shutdown, then the canonical profile: the profile to confirm with the shell, or the failure.
std::expected<core::ids::ProfileId, WorkFailureV1> expected_decision_profile(const CommandCall& call,
                                                                             std::string_view expected);
// What the shell said of its current profile against the expected one (none: no reply in time).
std::expected<core::ids::ProfileId, WorkFailureV1> confirm_current_profile(
    core::ids::ProfileId expected, const std::optional<app::ShellScopeReply>& reply);
// Sends the shell the current-profile request: none when there is no shell to ask.
std::optional<base::ReplyReceiver<app::ShellScopeReply>> ask_current_profile(const CommandCall& call);
// Trimmed, 1 to 4,096 printable ASCII bytes without space: the key, or "invalid". `secret` is wiped either way.
std::expected<platform::SecretText, WorkFailureV1> checked_decision_key(std::string& secret);

// The preference command once the profile is confirmed: the write (with a choice), the read, the presence and the
// log line.
asio::awaitable<WorkDecisionPreferenceV1> decision_preference_after_check(const CommandCall& call,
                                                                          std::string expected,
                                                                          core::ids::ProfileId profile,
                                                                          std::optional<WorkDecisionChoiceV1> choice);
// The credential write (with a key) or deletion: the presence it left, or its failure. The caller holds the lock.
asio::awaitable<std::expected<bool, WorkFailureV1>> change_decision_key(const CommandCall& call,
                                                                        std::optional<platform::SecretText> key);
// The answer after a key change that succeeded, from the presence it left.
asio::awaitable<WorkDecisionPreferenceV1> decision_preference_after_key(const CommandCall& call, std::string expected,
                                                                        core::ids::ProfileId profile, bool present);
// "nomvel:work-decision-preference-changed" for the profile to the main window.
void emit_decision_preference_changed(const CommandCall& call, core::ids::ProfileId profile);
void emit_decision_preference_changed(const platform::host::ManagedState& state, core::ids::ProfileId profile);

// ---- The bodies -------------------------------------------------------------------------------------------------

// Shutdown, the canonical text, then the shell's current profile within 4 seconds.
template <class Timer>
asio::awaitable<std::expected<core::ids::ProfileId, WorkFailureV1>> check_expected_profile(const CommandCall& call,
                                                                                         std::string_view expected) {
  const auto profile = expected_decision_profile(call, expected);
  if (!profile) co_return profile;
  auto receiver = ask_current_profile(call);
  if (!receiver) co_return std::unexpected(WorkFailureV1::Unavailable);
  auto reply = co_await app::wait_for_reply_within<app::ShellScopeReply, Timer>(*receiver, app::kWorkDecisionLimit);
  co_return confirm_current_profile(*profile, reply ? std::optional(std::move(*reply)) : std::nullopt);
}

// `work_decision_preference` (no choice) and `work_set_decision_preference`.
template <class Timer>
asio::awaitable<WorkDecisionPreferenceV1> decision_preference_command(const CommandCall& call, std::string expected,
                                                                      std::optional<WorkDecisionChoiceV1> choice) {
  if (!decision_caller_admitted(call)) co_return decision_failure(std::move(expected), WorkFailureV1::Unavailable);
  const auto profile = co_await check_expected_profile<Timer>(call, expected);
  if (!profile) co_return decision_failure(std::move(expected), profile.error());
  co_return co_await decision_preference_after_check(call, std::move(expected), *profile, choice);
}

// `work_set_decision_key` (with the typed key, wiped in place once copied) and `work_clear_decision_key` (null).
template <class Timer>
asio::awaitable<WorkDecisionPreferenceV1> decision_key_command(const CommandCall& call, std::string expected,
                                                               std::string* secret) {
  std::optional<platform::SecretText> key;
  if (!decision_caller_admitted(call)) {
    if (secret) platform::wipe_text(*secret);
    co_return decision_failure(std::move(expected), WorkFailureV1::Unavailable);
  }
  if (secret) {
    auto checked = checked_decision_key(*secret);
    if (!checked) co_return decision_failure(std::move(expected), checked.error());
    key = std::move(*checked);
  }
  const auto first = co_await check_expected_profile<Timer>(call, expected);
  if (!first) co_return decision_failure(std::move(expected), first.error());
  std::optional<DecisionKeyLock::Held> held = decision_key_lock().try_take();
  while (!held) {
    Timer sleep(co_await asio::this_coro::executor);
    sleep.expires_after(kDecisionKeyLockPoll);
    co_await sleep.async_wait(asio::use_awaitable);
    if (auto taken = decision_key_lock().try_take()) held.emplace(std::move(*taken));
  }
  // The profile served may have changed while this command waited for the lock.
  const auto again = co_await check_expected_profile<Timer>(call, expected);
  if (!again) co_return decision_failure(std::move(expected), again.error());
  const auto changed = co_await change_decision_key(call, std::move(key));
  held.reset();
  emit_decision_preference_changed(call, *again);
  if (!changed) co_return decision_failure(std::move(expected), changed.error());
  co_return co_await decision_preference_after_key(call, std::move(expected), *again, *changed);
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_decision_preference_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  co_return answer_value(co_await decision_preference_command<Timer>(call, std::move(*expected), std::nullopt));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_set_decision_preference_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto choice = future_argument<WorkDecisionChoiceV1>(call, 1);
  if (!choice) co_return choice.error();
  co_return answer_value(co_await decision_preference_command<Timer>(call, std::move(*expected), *choice));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_set_decision_key_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto secret = future_argument<std::string>(call, 1);
  if (!secret) co_return secret.error();
  co_return answer_value(co_await decision_key_command<Timer>(call, std::move(*expected), &*secret));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_clear_decision_key_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  co_return answer_value(co_await decision_key_command<Timer>(call, std::move(*expected), nullptr));
}

// The body of a decision command, or none for any other name.
AsyncCommandBody work_decision_body(std::string_view name);

}  // namespace nomvel::desktop
