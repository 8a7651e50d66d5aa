#pragma once
// The process's one record of the Work models: which providers hold a key and what the last check of it said, the
// last fault per provider, what each provider listed, and the choices and efforts written in this process; the two
// hooks the desktop installs at start (the settings reader every settings read and write passes, and the notifier
// that tells the front-end the models changed); and the credential gate that lets one provider-key operation run at
// a time in the whole process.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/efforts.hpp"
#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/agentic/provider_transport/model_listing.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/app/work_models/hooks.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::app::work_models {

using agentic::provider_transport::ProviderKeyHandle;
using agentic::provider_transport::ProviderKind;
using agentic::provider_transport::ReasoningEffort;
using agentic::provider_transport::SharedKeyHandle;
using core::work::model::WorkKeyStateV1;
using core::work::model::WorkModelEntry;
using core::work::model::WorkModelPrice;
using core::work::model::WorkModelRole;

// The outcome codes the models operations answer with.
inline constexpr std::uint8_t kModelsDone = 13;
inline constexpr std::uint8_t kModelsKeyMissing = 2;  // the key is missing or could not be read
// The settings or the credential store refused, or the key changed meanwhile.
inline constexpr std::uint8_t kModelsRefused = 3;
inline constexpr std::uint8_t kModelsInvalid = 7;

// Key marks: what the last check of a stored key said. `kKeyMarkUnchanged` leaves the mark as it is.
inline constexpr std::uint8_t kKeyMarkNone = 0;
inline constexpr std::uint8_t kKeyMarkSet = 1;
inline constexpr std::uint8_t kKeyMarkValid = 2;
inline constexpr std::uint8_t kKeyMarkInvalid = 3;
inline constexpr std::uint8_t kKeyMarkUnchanged = 4;

// The last fault seen from a provider; the values are the stored bytes.
enum class ModelProviderFault : std::uint8_t {
  KeyRefused = 0,
  Billing = 1,
  RateLimited = 2,
  ProviderDown = 3,
  Unreachable = 4,
  Keychain = 5,         // the credential store refused
  KeychainWaiting = 6,  // the credential store waits for the person's answer
  Request = 7,          // the provider refused the request as malformed
};

// Wherever providers are walked: anthropic, openai, google, xai, mistral, deepseek, groq, cerebras, openrouter,
// compatible.
inline constexpr ProviderKind kProviderOrder[] = {
    ProviderKind::Anthropic, ProviderKind::OpenAi, ProviderKind::Google,   ProviderKind::XAi,
    ProviderKind::Mistral,   ProviderKind::DeepSeek, ProviderKind::Groq,   ProviderKind::Cerebras,
    ProviderKind::OpenRouter, ProviderKind::Compatible};

// "lead", "page", "light", "decision".
std::string_view model_role_name(WorkModelRole role);
// "low" to "max".
std::string_view effort_name(ReasoningEffort effort);
std::optional<ReasoningEffort> parse_effort_name(std::string_view text);

// The settings keys.
inline constexpr std::string_view kCompatibleBaseSetting = "work.models.compatible.base";
inline constexpr std::string_view kLegacyPriceOriginSetting = "work.models.compatible.legacy_price_origin";
// "work.models.<profile>.<role>".
std::string role_choice_setting(core::ids::ProfileId profile, WorkModelRole role);
// "work.models.<profile>.lead.effort".
std::string lead_effort_setting(core::ids::ProfileId profile);
// "work.models.key.<provider>", "google" for the Gemini kind.
std::string key_mark_setting(ProviderKind provider);

// A profile's choice as stored: the entry's own fields, then the two that price a model of the compatible provider.
struct ModelChoiceRecord : WorkModelEntry {
  // The model was listed without a price by a local endpoint, and so was free.
  std::optional<bool> local_price;
  // The compatible base in force when the model was chosen.
  std::optional<std::string> pricing_endpoint;
  friend bool operator==(const ModelChoiceRecord&, const ModelChoiceRecord&) = default;
};
std::string write_choice_record(const ModelChoiceRecord& record);
// Unknown keys are passed over; a repeated key, or anything that is no record, reads as none.
std::optional<ModelChoiceRecord> read_choice_record(std::string_view text);

struct WorkModelsState {
  std::map<ProviderKind, ModelProviderFault> faults;
  std::map<ProviderKind, SharedKeyHandle> key_handles;
  std::map<ProviderKind, bool> key_present;
  std::map<ProviderKind, std::uint8_t> key_marks;  // 1 set, 2 valid, 3 invalid
  std::map<ProviderKind, std::vector<WorkModelEntry>> listed_models;
  std::map<std::string, ModelChoiceRecord, std::less<>> chosen_cache;
  std::map<std::string, std::string, std::less<>> effort_cache;
};

class WorkModels;

// The state held under its mutex for the length of one operation.
class LockedModels {
 public:
  WorkModelsState& state() const { return *state_; }
  WorkModels& models() const { return *models_; }

 private:
  friend class WorkModels;
  LockedModels(WorkModels& models, WorkModelsState& state, std::unique_lock<std::mutex> lock)
      : models_(&models), state_(&state), lock_(std::move(lock)) {}
  WorkModels* models_;
  WorkModelsState* state_;
  std::unique_lock<std::mutex> lock_;
};

// What the blocking provider-key operations run with: the program's credential store, the clock of its lock's
// wait, and the pool they run on.
struct ProviderKeyAccess {
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  platform::Clock* clock = nullptr;
  asio::any_io_executor blocking;
};

class WorkModels {
 public:
  WorkModels();
  ~WorkModels();
  WorkModels(const WorkModels&) = delete;
  WorkModels& operator=(const WorkModels&) = delete;

  LockedModels lock_state();

  // ---- Hooks ----
  // Drops the reader installed before; a broken hook drops the given one instead.
  void install_settings_reader(std::shared_ptr<SettingsReader> reader);
  // None without a reader, on a broken hook, or for an empty value.
  std::optional<std::string> read_work_setting(std::string_view key);
  // False without a reader or on a broken hook, else the reader's answer.
  bool write_work_setting(std::string_view key, std::string_view value);
  // Once; a second one is dropped.
  void install_models_changed_notifier(std::shared_ptr<WorkModelsNotifier> notifier);
  void notify_models_changed();
  void install_provider_key_access(ProviderKeyAccess access);
  std::optional<ProviderKeyAccess> provider_key_access();

  // Waits for the process-wide credential gate; the gate opens again when the answer goes.
  class GateHold;
  asio::awaitable<GateHold> enter_credential_gate();

 private:
  struct Gate;
  std::mutex state_mutex_;
  WorkModelsState state_;
  base::PoisonableLock<std::shared_ptr<SettingsReader>> reader_;
  std::mutex hooks_mutex_;
  std::shared_ptr<WorkModelsNotifier> notifier_;
  std::optional<ProviderKeyAccess> key_access_;
  std::unique_ptr<Gate> gate_;
  friend struct WorkModelsTestPeer;  // breaks the settings hook to show a broken one is never trusted
};

class WorkModels::GateHold {
 public:
  GateHold() = default;
  explicit GateHold(std::shared_ptr<void> token) : token_(std::move(token)) {}

 private:
  std::shared_ptr<void> token_;
};

// The process's one record, made on first use.
WorkModels& process_work_models();

// ---- State ----

WorkKeyStateV1 provider_key_state(const LockedModels& locked, ProviderKind provider);
// Compatible needs a base and a key that is not invalid; every other provider a present key that is not invalid.
bool provider_is_usable(const LockedModels& locked, ProviderKind provider);
std::uint64_t provider_key_handle_id(const LockedModels& locked, ProviderKind provider);
std::optional<ModelProviderFault> provider_fault(const LockedModels& locked, ProviderKind provider);
// A new key of the provider: later outcomes of checks of the one before are dropped.
void replace_provider_key_handle(const LockedModels& locked, ProviderKind provider);

// Taken before a slow check of a key, so that its outcome applies to the same key only.
struct KeyCheck {
  ProviderKind provider = ProviderKind::OpenAi;
  std::uint64_t identity = 0;
};
std::shared_ptr<const KeyCheck> new_key_check(WorkModels& models, ProviderKind provider);

// Nothing when the key changed meanwhile; the notifier runs when the fault or the mark changed.
void record_key_outcome(WorkModels& models, ProviderKind provider, std::uint64_t identity, std::uint8_t mark,
                        std::optional<ModelProviderFault> fault);
// The key state after it. `checked` names the key the listing was made with: once that key was replaced or cleared
// the listing speaks for a key that is gone and changes nothing; none takes the current key.
WorkKeyStateV1 record_listing_result(WorkModels& models, ProviderKind provider,
                                     const agentic::provider_transport::ModelListingOutcome& result,
                                     std::optional<std::uint64_t> checked = std::nullopt);
void mark_provider_key_refused(WorkModels& models, ProviderKind provider);

// Learns, for the providers whose key presence is not known yet, whether they hold a key, and their marks; never
// overrides what is known. `refresh_provider_key_states_now` is its blocking body.
asio::awaitable<void> refresh_provider_key_states(WorkModels& models);
void refresh_provider_key_states_now(WorkModels& models);

// The provider's key for a check taken before: 13 with the key; 2 when none is stored or the store failed (the
// fault recorded); 3 when the key changed meanwhile, without asking the store.
struct ProviderKeyRead {
  std::uint8_t outcome = kModelsKeyMissing;
  agentic::provider_transport::SharedProviderKey key;
  std::optional<ModelProviderFault> fault;  // the store failed or waited, rather than holding no key
};
asio::awaitable<ProviderKeyRead> read_provider_key(WorkModels& models, ProviderKind provider,
                                                   std::shared_ptr<const KeyCheck> check);
// The same for a caller that already holds the credential gate.
asio::awaitable<ProviderKeyRead> read_provider_key_in_gate(WorkModels& models, ProviderKind provider,
                                                           std::shared_ptr<const KeyCheck> check);
// Writes or deletes the provider's stored key on the blocking pool with a store of its own, for a caller that holds
// the credential gate; without the program's credential store, `StoreFailed`. Nothing stored counts as deleted.
asio::awaitable<std::expected<void, agentic::provider_transport::ProviderKeyError>> store_provider_key_in_gate(
    WorkModels& models, ProviderKind provider, platform::SecretText key);
asio::awaitable<std::expected<void, agentic::provider_transport::ProviderKeyError>> delete_provider_key_in_gate(
    WorkModels& models, ProviderKind provider);

// ---- Efforts ----

// The stored lead effort snapped to what the model takes, else the model's default; none when it takes none.
std::optional<ReasoningEffort> current_model_effort(WorkModels& models, core::ids::ProfileId profile,
                                                    const WorkModelEntry& model);
// None clears it. 13, or 3 when the setting was refused (nothing else changes).
std::uint8_t set_lead_effort(WorkModels& models, core::ids::ProfileId profile, std::optional<ReasoningEffort> effort);

// The compatible base as stored: trimmed, without trailing "/"; none when empty.
std::optional<std::string> compatible_base(WorkModels& models);

// The provider's endpoint: compatible from its base (none: 7), every other provider its published one.
std::expected<agentic::provider_transport::ProviderEndpoint, std::uint8_t> model_endpoint_for_provider(
    WorkModels& models, ProviderKind provider);

}  // namespace nomvel::app::work_models
