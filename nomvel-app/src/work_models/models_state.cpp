#include "nomvel/app/work_models/models_state.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app::work_models {

namespace transport = agentic::provider_transport;

// ---- The choice record ----------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kModelsStateModule = "nomvel_app::work_models";

template <class M>
constexpr M ModelChoiceRecord::*models_state_choice_field(M WorkModelEntry::*member) {
  return member;
}

}  // namespace

NOMVEL_JSON_TYPE(ModelChoiceRecord) {
  using R = ModelChoiceRecord;
  using E = WorkModelEntry;
  static const auto& decl = json::record<R>(kModelsStateModule, "ModelChoiceRecord")
                                .field("id", models_state_choice_field(&E::id), json::required)
                                .field("model", models_state_choice_field(&E::model), json::required)
                                .field("display_name", models_state_choice_field(&E::display_name), json::required)
                                .field("roles", models_state_choice_field(&E::roles), json::required)
                                .field("recommended", models_state_choice_field(&E::recommended), json::required)
                                .field("context_window", models_state_choice_field(&E::context_window), json::required)
                                .field("max_output", models_state_choice_field(&E::max_output), json::required)
                                .field("supports", models_state_choice_field(&E::supports), json::required)
                                .field("price", models_state_choice_field(&E::price), json::omit_when_none)
                                .field("local_price", &R::local_price, json::omit_when_none)
                                .field("pricing_endpoint", &R::pricing_endpoint, json::omit_when_none)
                                // A record written by a later build still names its model here.
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

std::string write_choice_record(const ModelChoiceRecord& record) { return json::write(record); }

std::optional<ModelChoiceRecord> read_choice_record(std::string_view text) {
  auto read = json::read<ModelChoiceRecord>(text, {});
  if (!read) return std::nullopt;
  return std::move(*read);
}

// ---- Names and keys -------------------------------------------------------------------------------------------

std::string_view model_role_name(WorkModelRole role) {
  switch (role) {
    case WorkModelRole::Lead: return "lead";
    case WorkModelRole::Page: return "page";
    case WorkModelRole::Light: return "light";
    case WorkModelRole::Decision: return "decision";
  }
  return "decision";
}

namespace {
constexpr std::string_view kModelsStateEffortNames[] = {"low", "medium", "high", "xhigh", "max"};
}  // namespace

std::string_view effort_name(ReasoningEffort effort) {
  return kModelsStateEffortNames[static_cast<std::size_t>(effort) % 5];
}

std::optional<ReasoningEffort> parse_effort_name(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kModelsStateEffortNames); ++i) {
    if (text == kModelsStateEffortNames[i]) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

std::string role_choice_setting(core::ids::ProfileId profile, WorkModelRole role) {
  return "work.models." + profile.to_string() + "." + std::string(model_role_name(role));
}

std::string lead_effort_setting(core::ids::ProfileId profile) {
  return "work.models." + profile.to_string() + ".lead.effort";
}

std::string key_mark_setting(ProviderKind provider) {
  return "work.models.key." + std::string(transport::provider_id_text(provider));
}

// ---- The record and its hooks ---------------------------------------------------------------------------------

// One provider-key operation at a time in the whole process: a channel of one token, full while an operation holds
// it. Waiters are let through in turn, each resumed on its own executor; a waiter that is cancelled leaves the queue.
struct WorkModels::Gate {
  asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                               void(asio::error_code, int)>
      tokens{asio::system_executor(), 1};

  void release() {
    static_cast<void>(tokens.try_receive([](asio::error_code, int) {}));
  }
};

WorkModels::WorkModels() : gate_(std::make_unique<Gate>()) {}
WorkModels::~WorkModels() = default;

LockedModels WorkModels::lock_state() { return LockedModels(*this, state_, std::unique_lock(state_mutex_)); }

void WorkModels::install_settings_reader(std::shared_ptr<SettingsReader> reader) {
  // On a broken hook `with` runs nothing and the given reader goes with this call.
  static_cast<void>(reader_.with([&](std::shared_ptr<SettingsReader>& slot) { slot.swap(reader); }));
}

std::optional<std::string> WorkModels::read_work_setting(std::string_view key) {
  const auto reader = reader_.with([](const std::shared_ptr<SettingsReader>& slot) { return slot; });
  if (!reader || !*reader) return std::nullopt;
  auto value = (*reader)->read_setting(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool WorkModels::write_work_setting(std::string_view key, std::string_view value) {
  const auto reader = reader_.with([](const std::shared_ptr<SettingsReader>& slot) { return slot; });
  if (!reader || !*reader) return false;
  return (*reader)->write_setting(key, value);
}

void WorkModels::install_models_changed_notifier(std::shared_ptr<WorkModelsNotifier> notifier) {
  std::lock_guard lock(hooks_mutex_);
  if (!notifier_) notifier_ = std::move(notifier);
}

void WorkModels::notify_models_changed() {
  std::shared_ptr<WorkModelsNotifier> notifier;
  {
    std::lock_guard lock(hooks_mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier->models_changed();
}

void WorkModels::install_provider_key_access(ProviderKeyAccess access) {
  std::lock_guard lock(hooks_mutex_);
  key_access_ = std::move(access);
}

std::optional<ProviderKeyAccess> WorkModels::provider_key_access() {
  std::lock_guard lock(hooks_mutex_);
  if (!key_access_ || !key_access_->credentials || !key_access_->clock || !key_access_->blocking) return std::nullopt;
  return key_access_;
}

asio::awaitable<WorkModels::GateHold> WorkModels::enter_credential_gate() {
  Gate* gate = gate_.get();
  co_await gate->tokens.async_send(asio::error_code{}, 0, asio::use_awaitable);
  co_return GateHold(std::shared_ptr<void>(static_cast<void*>(gate), [](void* held) {
    static_cast<Gate*>(held)->release();
  }));
}

WorkModels& process_work_models() {
  static WorkModels models;
  return models;
}

// ---- State ----------------------------------------------------------------------------------------------------

WorkKeyStateV1 provider_key_state(const LockedModels& locked, ProviderKind provider) {
  const auto& state = locked.state();
  const auto present = state.key_present.find(provider);
  if (present == state.key_present.end() || !present->second) return WorkKeyStateV1::Missing;
  const auto mark = state.key_marks.find(provider);
  if (mark == state.key_marks.end()) return WorkKeyStateV1::Set;
  switch (mark->second) {
    case kKeyMarkValid: return WorkKeyStateV1::Valid;
    case kKeyMarkInvalid: return WorkKeyStateV1::Invalid;
    default: return WorkKeyStateV1::Set;
  }
}

bool provider_is_usable(const LockedModels& locked, ProviderKind provider) {
  const WorkKeyStateV1 key = provider_key_state(locked, provider);
  if (key == WorkKeyStateV1::Invalid) return false;
  if (provider == ProviderKind::Compatible) return compatible_base(locked.models()).has_value();
  return key != WorkKeyStateV1::Missing;
}

std::uint64_t provider_key_handle_id(const LockedModels& locked, ProviderKind provider) {
  const auto& handles = locked.state().key_handles;
  const auto handle = handles.find(provider);
  return handle == handles.end() || !handle->second ? 0 : handle->second->identity;
}

std::optional<ModelProviderFault> provider_fault(const LockedModels& locked, ProviderKind provider) {
  const auto& faults = locked.state().faults;
  const auto fault = faults.find(provider);
  if (fault == faults.end()) return std::nullopt;
  return fault->second;
}

void replace_provider_key_handle(const LockedModels& locked, ProviderKind provider) {
  locked.state().key_handles[provider] = transport::new_provider_key_handle();
}

std::shared_ptr<const KeyCheck> new_key_check(WorkModels& models, ProviderKind provider) {
  const auto locked = models.lock_state();
  return std::make_shared<const KeyCheck>(KeyCheck{provider, provider_key_handle_id(locked, provider)});
}

void record_key_outcome(WorkModels& models, ProviderKind provider, std::uint64_t identity, std::uint8_t mark,
                        std::optional<ModelProviderFault> fault) {
  bool changed = false;
  {
    const auto locked = models.lock_state();
    if (provider_key_handle_id(locked, provider) != identity) return;
    auto& state = locked.state();
    const auto old_fault = provider_fault(locked, provider);
    if (fault) {
      state.faults[provider] = *fault;
    } else {
      state.faults.erase(provider);
    }
    changed = old_fault != fault;
    if (mark != kKeyMarkUnchanged) {
      const auto old_mark = state.key_marks.find(provider);
      changed = changed || old_mark == state.key_marks.end() || old_mark->second != mark;
      state.key_marks[provider] = mark;
      const std::string_view text = mark == kKeyMarkValid ? "valid" : mark == kKeyMarkInvalid ? "invalid" : "";
      // The mark is kept in this process whether or not the store took it.
      static_cast<void>(models.write_work_setting(key_mark_setting(provider), text));
    }
  }
  if (changed) models.notify_models_changed();
}

WorkKeyStateV1 record_listing_result(WorkModels& models, ProviderKind provider,
                                     const transport::ModelListingOutcome& result,
                                     std::optional<std::uint64_t> checked) {
  using Failure = transport::ModelListingFailure;
  std::uint64_t identity = 0;
  WorkKeyStateV1 key = WorkKeyStateV1::Missing;
  {
    const auto locked = models.lock_state();
    identity = provider_key_handle_id(locked, provider);
    key = provider_key_state(locked, provider);
    if (checked && *checked != identity) return key;
    if (result && provider != ProviderKind::OpenRouter) locked.state().listed_models[provider] = *result;
  }
  if (result) {
    record_key_outcome(models, provider, identity, kKeyMarkValid, std::nullopt);
    return WorkKeyStateV1::Valid;
  }
  ModelProviderFault fault = ModelProviderFault::Request;
  switch (result.error()) {
    case Failure::KeyRefused:
      record_key_outcome(models, provider, identity, kKeyMarkInvalid, ModelProviderFault::KeyRefused);
      return WorkKeyStateV1::Invalid;
    case Failure::TransportFailure: fault = ModelProviderFault::Unreachable; break;
    case Failure::Billing: fault = ModelProviderFault::Billing; break;
    case Failure::RateLimited: fault = ModelProviderFault::RateLimited; break;
    case Failure::ProviderFailure: fault = ModelProviderFault::ProviderDown; break;
    case Failure::Failed: fault = ModelProviderFault::Request; break;
  }
  record_key_outcome(models, provider, identity, kKeyMarkUnchanged, fault);
  return key;
}

void mark_provider_key_refused(WorkModels& models, ProviderKind provider) {
  const std::uint64_t identity = provider_key_handle_id(models.lock_state(), provider);
  record_key_outcome(models, provider, identity, kKeyMarkInvalid, ModelProviderFault::KeyRefused);
}

// ---- Keys -----------------------------------------------------------------------------------------------------

namespace {

// Runs `job` on `pool` and resumes the caller on its own executor once it has finished.
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> models_state_on_pool(asio::any_io_executor pool, Job job) {
  std::optional<std::invoke_result_t<Job&>> out;
  co_await asio::co_spawn(
      pool, [&]() -> asio::awaitable<void> {
        out.emplace(job());
        co_return;
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

std::uint8_t models_state_stored_mark(std::optional<std::string_view> text) {
  if (text == std::optional<std::string_view>("valid")) return kKeyMarkValid;
  if (text == std::optional<std::string_view>("invalid")) return kKeyMarkInvalid;
  return kKeyMarkSet;
}

}  // namespace

void refresh_provider_key_states_now(WorkModels& models) {
  std::vector<ProviderKind> unknown;
  {
    const auto locked = models.lock_state();
    for (const ProviderKind provider : kProviderOrder) {
      if (!locked.state().key_present.contains(provider)) unknown.push_back(provider);
    }
  }
  if (unknown.empty()) return;
  const auto access = models.provider_key_access();
  if (!access) return;
  transport::ProviderKeyStore keys(access->credentials, *access->clock);
  std::vector<std::pair<ProviderKind, bool>> answers;
  for (const ProviderKind provider : unknown) {
    const auto present = keys.has_provider_key(provider);
    // A store that cannot answer for one of them is not taken for an empty one.
    if (!present) return;
    answers.emplace_back(provider, *present);
  }
  const auto locked = models.lock_state();
  auto& state = locked.state();
  for (const auto& [provider, present] : answers) {
    state.key_present.try_emplace(provider, present);
    if (state.key_marks.contains(provider)) continue;
    const auto stored = models.read_work_setting(key_mark_setting(provider));
    state.key_marks.emplace(provider, models_state_stored_mark(stored));
  }
}

asio::awaitable<void> refresh_provider_key_states(WorkModels& models) {
  const auto access = models.provider_key_access();
  if (!access) co_return;
  const bool known = [&models] {
    const auto locked = models.lock_state();
    return locked.state().key_present.size() >= std::size(kProviderOrder);
  }();
  // Once every provider is known the refresh costs no trip to the pool.
  if (known) co_return;
  co_await models_state_on_pool(access->blocking, [&models] {
    refresh_provider_key_states_now(models);
    return true;
  });
}

asio::awaitable<ProviderKeyRead> read_provider_key(WorkModels& models, ProviderKind provider,
                                                   std::shared_ptr<const KeyCheck> check) {
  const auto hold = co_await models.enter_credential_gate();
  co_return co_await read_provider_key_in_gate(models, provider, std::move(check));
}

asio::awaitable<ProviderKeyRead> read_provider_key_in_gate(WorkModels& models, ProviderKind provider,
                                                           std::shared_ptr<const KeyCheck> check) {
  const std::uint64_t identity = check ? check->identity : 0;
  if (!check || provider_key_handle_id(models.lock_state(), provider) != identity) {
    co_return ProviderKeyRead{kModelsRefused, nullptr, std::nullopt};
  }
  const auto access = models.provider_key_access();
  if (!access) {
    record_key_outcome(models, provider, identity, kKeyMarkUnchanged, ModelProviderFault::Keychain);
    co_return ProviderKeyRead{kModelsKeyMissing, nullptr, ModelProviderFault::Keychain};
  }
  auto loaded = co_await models_state_on_pool(access->blocking, [&access, provider] {
    transport::ProviderKeyStore keys(access->credentials, *access->clock);
    return keys.load_provider_key(provider);
  });
  if (loaded) co_return ProviderKeyRead{kModelsDone, std::move(*loaded), std::nullopt};
  std::optional<ModelProviderFault> fault;
  switch (loaded.error()) {
    case transport::ProviderKeyError::Missing: co_return ProviderKeyRead{kModelsKeyMissing, nullptr, std::nullopt};
    case transport::ProviderKeyError::StoreBusy: fault = ModelProviderFault::KeychainWaiting; break;
    case transport::ProviderKeyError::StoreFailed:
    case transport::ProviderKeyError::Unusable: fault = ModelProviderFault::Keychain; break;
  }
  record_key_outcome(models, provider, identity, kKeyMarkUnchanged, fault);
  co_return ProviderKeyRead{kModelsKeyMissing, nullptr, fault};
}

asio::awaitable<std::expected<void, transport::ProviderKeyError>> store_provider_key_in_gate(
    WorkModels& models, ProviderKind provider, platform::SecretText key) {
  const auto access = models.provider_key_access();
  if (!access) co_return std::unexpected(transport::ProviderKeyError::StoreFailed);
  co_return co_await models_state_on_pool(access->blocking, [&access, provider, key = std::move(key)]() mutable {
    transport::ProviderKeyStore keys(access->credentials, *access->clock);
    return keys.store_provider_key(provider, std::move(key));
  });
}

asio::awaitable<std::expected<void, transport::ProviderKeyError>> delete_provider_key_in_gate(WorkModels& models,
                                                                                              ProviderKind provider) {
  const auto access = models.provider_key_access();
  if (!access) co_return std::unexpected(transport::ProviderKeyError::StoreFailed);
  co_return co_await models_state_on_pool(access->blocking, [&access, provider] {
    transport::ProviderKeyStore keys(access->credentials, *access->clock);
    return keys.delete_provider_key(provider);
  });
}

// ---- Efforts --------------------------------------------------------------------------------------------------

std::optional<ReasoningEffort> current_model_effort(WorkModels& models, core::ids::ProfileId profile,
                                                    const WorkModelEntry& model) {
  const std::string key = lead_effort_setting(profile);
  const auto locked = models.lock_state();
  auto text = models.read_work_setting(key);
  if (!text) {
    const auto& cache = locked.state().effort_cache;
    if (const auto cached = cache.find(key); cached != cache.end()) text = cached->second;
  }
  const auto supported = model.supports.reasoning
                             ? transport::supported_efforts(model.model.provider, model.model.model)
                             : std::vector<ReasoningEffort>{};
  if (supported.empty()) return std::nullopt;
  if (const auto named = text ? parse_effort_name(*text) : std::nullopt) {
    return transport::nearest_effort(*named, supported);
  }
  return transport::default_effort(model.model.provider, model.model.model, supported);
}

std::uint8_t set_lead_effort(WorkModels& models, core::ids::ProfileId profile, std::optional<ReasoningEffort> effort) {
  const std::string key = lead_effort_setting(profile);
  const std::string value(effort ? effort_name(*effort) : std::string_view());
  if (!models.write_work_setting(key, value)) return kModelsRefused;
  const auto locked = models.lock_state();
  auto& cache = locked.state().effort_cache;
  if (value.empty()) {
    if (const auto cached = cache.find(key); cached != cache.end()) cache.erase(cached);
  } else {
    cache.insert_or_assign(key, value);
  }
  return kModelsDone;
}

std::optional<std::string> compatible_base(WorkModels& models) {
  const auto stored = models.read_work_setting(kCompatibleBaseSetting);
  if (!stored) return std::nullopt;
  std::string_view base = core::utf8::trim_white_space(*stored);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

std::expected<transport::ProviderEndpoint, std::uint8_t> model_endpoint_for_provider(WorkModels& models,
                                                                                      ProviderKind provider) {
  if (provider == ProviderKind::Compatible) {
    const auto base = compatible_base(models);
    if (!base) return std::unexpected(kModelsInvalid);
    auto endpoint = transport::parse_compatible_endpoint(*base);
    if (!endpoint) return std::unexpected(transport::lead_failure_tag(endpoint.error()));
    return std::move(*endpoint);
  }
  auto endpoint = transport::provider_base_url(provider);
  if (!endpoint) return std::unexpected(transport::lead_failure_tag(endpoint.error()));
  return std::move(*endpoint);
}

}  // namespace nomvel::app::work_models
