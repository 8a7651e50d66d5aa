#include "nomvel/desktop/work_decision.hpp"

#include <array>
#include <utility>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/agentic/provider_transport/service_keys.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_models_hooks.hpp"
#include "nomvel/json/json.hpp"

#include <fmt/format.h>

namespace nomvel::desktop {

namespace {

namespace transport = agentic::provider_transport;
namespace decision = ipc::work::decision;

constexpr std::array<std::string_view, 3> kDecisionChoiceTexts = {"recommended", "standard", "off"};

std::shared_ptr<platform::credentials::CredentialStore> decision_credentials(const CommandCall& call) {
  const auto manager = call.context.app().manager;
  return manager ? program_credential_store(manager->state) : nullptr;
}

// Whether the decision key is stored, asked of the credential store; a question that failed counts as no key.
bool decision_key_stored(platform::credentials::CredentialStore* credentials) {
  return credentials != nullptr && transport::load_service_key(*credentials).has_value();
}

// The cache's presence, reading the credential store when it does not know yet (`learned`: that read changed the
// cache's state). A read that raced with a key change does not store its answer; the change's state then stands.
struct KeyPresence {
  bool present = false;
  bool learned = false;
};
asio::awaitable<KeyPresence> decision_key_present(const CommandCall& call) {
  DecisionKeyPresenceCache& cache = decision_key_presence();
  const DecisionKeyPresenceCache::Seen seen = cache.seen();
  if (seen.state != DecisionKeyPresenceCache::kUnknown) {
    co_return KeyPresence{seen.state == DecisionKeyPresenceCache::kPresent, false};
  }
  const auto read = co_await run_blocking_job(
      [credentials = decision_credentials(call)] { return decision_key_stored(credentials.get()); });
  const bool present = read.value_or(false);
  if (cache.note_presence(seen.generation, present)) co_return KeyPresence{present, true};
  const DecisionKeyPresenceCache::Seen now = cache.seen();
  if (now.generation != seen.generation && now.state != DecisionKeyPresenceCache::kUnknown) {
    co_return KeyPresence{now.state == DecisionKeyPresenceCache::kPresent, false};
  }
  co_return KeyPresence{present, false};
}

WorkDecisionPreferenceV1 decision_answer(std::string expected, WorkDecisionChoiceV1 choice, bool present) {
  WorkDecisionPreferenceV1 out;
  out.profile = std::move(expected);
  out.choice = choice;
  out.effective = effective_decision_choice(choice, present);
  out.typesafe_key_present = present;
  return out;
}

}  // namespace

std::string decision_setting_key(core::ids::ProfileId profile) {
  return std::string(kDecisionSettingPrefix) + profile.to_string();
}

std::string_view decision_choice_text(WorkDecisionChoiceV1 choice) {
  return kDecisionChoiceTexts[static_cast<std::size_t>(choice)];
}

WorkDecisionChoiceV1 decision_choice_of(const std::optional<std::string>& stored) {
  if (stored == "standard") return WorkDecisionChoiceV1::Standard;
  if (stored == "off") return WorkDecisionChoiceV1::Off;
  return WorkDecisionChoiceV1::Recommended;
}

WorkDecisionChoiceV1 effective_decision_choice(WorkDecisionChoiceV1 choice, bool key_present) {
  if (choice == WorkDecisionChoiceV1::Recommended && !key_present) return WorkDecisionChoiceV1::Standard;
  return choice;
}

WorkDecisionChoiceV1 read_decision_preference(app::AppStorePort* store, core::ids::ProfileId profile) {
  if (store == nullptr) return WorkDecisionChoiceV1::Recommended;
  return decision_choice_of(store->read_application_setting(decision_setting_key(profile)));
}

DecisionKeyPresenceCache::Seen DecisionKeyPresenceCache::seen() const {
  std::lock_guard lock(mutex_);
  return {generation_, state_};
}

bool DecisionKeyPresenceCache::note_presence(std::uint64_t generation, bool present) {
  std::lock_guard lock(mutex_);
  const std::uint8_t state = present ? kPresent : kAbsent;
  if (generation != generation_ || state == state_) return false;
  state_ = state;
  return true;
}

void DecisionKeyPresenceCache::begin_change() {
  std::lock_guard lock(mutex_);
  ++generation_;
  state_ = kUnknown;
}

bool DecisionKeyPresenceCache::end_change(std::optional<bool> present) {
  std::lock_guard lock(mutex_);
  const std::uint8_t before = state_;
  ++generation_;
  state_ = kUnknown;
  if (present) state_ = *present ? kPresent : kAbsent;
  return state_ != before;
}

DecisionKeyPresenceCache& decision_key_presence() {
  static DecisionKeyPresenceCache cache;
  return cache;
}

DecisionKeyLock& decision_key_lock() {
  static DecisionKeyLock lock;
  return lock;
}

WorkDecisionPreferenceV1 decision_failure(std::string expected, WorkFailureV1 code) {
  WorkDecisionPreferenceV1 out;
  out.profile = std::move(expected);
  out.choice = WorkDecisionChoiceV1::Recommended;
  out.effective = WorkDecisionChoiceV1::Standard;
  out.typesafe_key_present = false;
  out.error = code;
  return out;
}

bool decision_caller_admitted(const CommandCall& call) {
  return admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name);
}

std::expected<core::ids::ProfileId, WorkFailureV1> expected_decision_profile(const CommandCall& call,
                                                                             std::string_view expected) {
  if (commands_closed(call.context)) return std::unexpected(WorkFailureV1::Shutdown);
  const auto profile = core::parse_canonical_ulid(expected);
  if (!profile) return std::unexpected(WorkFailureV1::Invalid);
  return core::ids::ProfileId(*profile);
}

std::expected<core::ids::ProfileId, WorkFailureV1> confirm_current_profile(
    core::ids::ProfileId expected, const std::optional<app::ShellScopeReply>& reply) {
  if (!reply) return std::unexpected(WorkFailureV1::Unavailable);
  if (reply->profile != expected) return std::unexpected(WorkFailureV1::ProfileUnavailable);
  return expected;
}

std::optional<base::ReplyReceiver<app::ShellScopeReply>> ask_current_profile(const CommandCall& call) {
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::nullopt;
  return app::request_current_profile(services->shell);
}

std::expected<platform::SecretText, WorkFailureV1> checked_decision_key(std::string& secret) {
  auto key = transport::validate_provider_api_key(secret);
  if (!key) return std::unexpected(WorkFailureV1::Invalid);
  return std::move(*key);
}

void emit_decision_preference_changed(const CommandCall& call, core::ids::ProfileId profile) {
  const auto manager = call.context.app().manager;
  if (manager) emit_decision_preference_changed(manager->state, profile);
}

void emit_decision_preference_changed(const platform::host::ManagedState& state, core::ids::ProfileId profile) {
  ManagedStateProjectionHost host(state);
  static_cast<void>(project_downloads_changed(host, kMainLabel, decision::events::kWorkDecisionPreferenceChanged.name,
                                              decision::WorkDecisionPreferenceChangedV1{profile.to_string()}));
}

asio::awaitable<WorkDecisionPreferenceV1> decision_preference_after_check(const CommandCall& call,
                                                                          std::string expected,
                                                                          core::ids::ProfileId profile,
                                                                          std::optional<WorkDecisionChoiceV1> choice) {
  const auto store = installed_state<app::AppStorePort>(call);
  if (choice) {
    // Not taken: the store is closing or refused the key; failed: the job itself did not complete.
    const auto written = co_await run_blocking_job([store, profile, text = std::string(decision_choice_text(*choice))] {
      return store && store->write_application_setting(decision_setting_key(profile), text);
    });
    if (!written) co_return decision_failure(std::move(expected), WorkFailureV1::Unavailable);
    if (!*written) co_return decision_failure(std::move(expected), WorkFailureV1::Capacity);
    emit_decision_preference_changed(call, profile);
  }
  const auto stored = co_await run_blocking_job([store, profile] { return read_decision_preference(store.get(), profile); });
  const WorkDecisionChoiceV1 read = stored.value_or(WorkDecisionChoiceV1::Recommended);
  const KeyPresence key = co_await decision_key_present(call);
  if (key.learned) emit_decision_preference_changed(call, profile);
  WorkDecisionPreferenceV1 out = decision_answer(std::move(expected), read, key.present);
  base::write_work_diagnostic(fmt::format("work: phase=decision_preference choice={} effective={} typesafe_key={}",
                                          decision_choice_text(out.choice), decision_choice_text(out.effective),
                                          key.present ? "true" : "false"));
  co_return out;
}

asio::awaitable<std::expected<bool, WorkFailureV1>> change_decision_key(const CommandCall& call,
                                                                        std::optional<platform::SecretText> key) {
  DecisionKeyPresenceCache& cache = decision_key_presence();
  cache.begin_change();
  const bool storing = key.has_value();
  using Outcome = std::expected<void, transport::ProviderKeyError>;
  const auto done = co_await run_blocking_job([credentials = decision_credentials(call), key = std::move(key)]() mutable {
    if (!credentials) return Outcome(std::unexpected(transport::ProviderKeyError::StoreFailed));
    transport::ProviderKeyStore keys(credentials);
    return key ? keys.store_hosted_service_key(std::move(*key)) : keys.delete_decision_service_key();
  });
  if (!done) {
    static_cast<void>(cache.end_change(std::nullopt));
    co_return std::unexpected(WorkFailureV1::OutcomeUnknown);
  }
  if (!*done) {
    // What is stored now is not known for certain: the next read asks the credential store again.
    static_cast<void>(cache.end_change(std::nullopt));
    co_return std::unexpected(done->error() == transport::ProviderKeyError::Unusable ? WorkFailureV1::Invalid
                                                                                       : WorkFailureV1::Unavailable);
  }
  static_cast<void>(cache.end_change(storing));
  co_return storing;
}

asio::awaitable<WorkDecisionPreferenceV1> decision_preference_after_key(const CommandCall& call, std::string expected,
                                                                        core::ids::ProfileId profile, bool present) {
  const auto store = installed_state<app::AppStorePort>(call);
  const auto stored = co_await run_blocking_job([store, profile] { return read_decision_preference(store.get(), profile); });
  co_return decision_answer(std::move(expected), stored.value_or(WorkDecisionChoiceV1::Recommended), present);
}

AsyncCommandBody work_decision_body(std::string_view name) {
  if (name == "work_decision_preference") return &work_decision_preference_body<>;
  if (name == "work_set_decision_preference") return &work_set_decision_preference_body<>;
  if (name == "work_set_decision_key") return &work_set_decision_key_body<>;
  if (name == "work_clear_decision_key") return &work_clear_decision_key_body<>;
  return nullptr;
}

}  // namespace nomvel::desktop
