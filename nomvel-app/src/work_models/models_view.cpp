/*
 * Carries out one action of a work-models call and answers with a fresh view of models, role
 * choices and provider states. build_work_models_view checks the caller, lets models_view_act run
 * the action, logs its fault, refreshes the key states and then takes the view, so the view shows
 * the state after the action. Actions that touch a key or the compatible endpoint run while the
 * credential gate is held, and they hand back numeric outcomes that models_outcome_fault turns
 * into faults. list_more_models is a second entry that asks one provider for its list without
 * holding the gate during the request.
 */
#include "nomvel/app/work_models/models_view.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::app::work_models {

namespace transport = agentic::provider_transport;
using core::work::model::WorkModelEffortsV1;
using core::work::model::WorkProviderStatusV1;

namespace {

// The order matters when chosen models are missing from the catalogue: the lead's entry is
// appended first, then the page's, then the light one's.
constexpr WorkModelRole kModelsViewRoles[] = {WorkModelRole::Lead, WorkModelRole::Page, WorkModelRole::Light};

// Each entry point that takes a provider asks this before it touches state or storage, so a value
// outside kProviderOrder ends as Invalid with nothing changed.
bool models_view_knows_provider(ProviderKind provider) {
  return std::ranges::find(kProviderOrder, provider) != std::end(kProviderOrder);
}

// Accepts a profile only in its canonical text. Text that parses but formats back differently is
// refused, so one profile cannot arrive under two spellings.
std::optional<core::ids::ProfileId> models_view_profile(std::string_view text) {
  if (text.size() != core::kUlidTextLength) return std::nullopt;
  const auto read = core::parse_canonical_ulid(text);
  if (!read || core::format_ulid(*read) != text) return std::nullopt;
  return core::ids::ProfileId(*read);
}

// The stored fault of the provider after a key action, or key_refused while its key reads invalid.
std::optional<WorkModelsFaultV1> models_view_key_fault(WorkModels& models, ProviderKind provider) {
  // Takes the state lock itself, and the key state is judged first: an invalid key reports
  // KeyRefused even if some other fault is stored for the provider.
  const auto locked = models.lock_state();
  if (provider_key_state(locked, provider) == WorkKeyStateV1::Invalid) return WorkModelsFaultV1::KeyRefused;
  const auto fault = provider_fault(locked, provider);
  if (!fault) return std::nullopt;
  return shown_provider_fault(*fault);
}

// A key stored or cleared: the provider starts over under a new identity, so late outcomes of the old key drop.
void models_view_restart_provider(WorkModels& models, ProviderKind provider, bool present) {
  {
    // The inner scope ends the lock before the setting is written and the change is announced,
    // while the handle, presence, faults and list change together under it.
    const auto locked = models.lock_state();
    auto& state = locked.state();
    replace_provider_key_handle(locked, provider);
    state.key_present[provider] = present;
    state.faults.erase(provider);
    state.listed_models.erase(provider);
    if (present) {
      state.key_marks[provider] = kKeyMarkSet;
    } else {
      state.key_marks.erase(provider);
    }
  }
  // Whatever the old key was judged is not this one's.
  static_cast<void>(models.write_work_setting(key_mark_setting(provider), ""));
  models.notify_models_changed();
}

// Runs under the gate held by models_view_act. The provider is asked with the new key before that
// key is stored, and a listing failure does not stop the storing. The result is therefore
// kModelsDone even for a key the provider refused, and the caller reads the fault from the
// provider's state.
asio::awaitable<std::uint8_t> models_view_set_key(WorkModels& models, core::ids::ProfileId profile,
                                                  ProviderKind provider, platform::SecretText given) {
  if (!models_view_knows_provider(provider)) co_return kModelsInvalid;
  auto endpoint = model_endpoint_for_provider(models, provider);
  if (!endpoint) co_return endpoint.error();
  std::string text = given.str();
  auto key = transport::validate_provider_api_key(text);
  if (!key) co_return transport::lead_failure_tag(key.error());
  // The listing gets its own shared copy, because the validated key itself is moved into the store
  // afterwards.
  auto shared = std::make_shared<const platform::SecretText>(*key);
  const auto listing = co_await transport::list_provider_models(
      {.endpoint = std::move(*endpoint), .key = std::move(shared), .builtin_price = builtin_model_price,
       .client = nullptr});
  // A key the provider refused is kept all the same: the person sees it marked invalid and may clear it.
  if (!co_await store_provider_key_in_gate(models, provider, std::move(*key))) co_return kModelsRefused;
  // The restart has to come before the listing is recorded, since it erases the provider's faults
  // and listed models and would wipe what was just learnt. The default choices come last so that
  // they can draw on the recorded list.
  models_view_restart_provider(models, provider, true);
  static_cast<void>(record_listing_result(models, provider, listing));
  fill_default_role_choices(models, profile, provider);
  co_return kModelsDone;
}

// 13 with the fault already shown by the key state; else the outcome that names it.
asio::awaitable<std::uint8_t> models_view_test_key(WorkModels& models, ProviderKind provider) {
  if (!models_view_knows_provider(provider)) co_return kModelsInvalid;
  // Taken before the read and passed on to both the read and the recording, so that the outcome is
  // tied to the key identity current at the start.
  const auto check = new_key_check(models, provider);
  auto read = co_await read_provider_key_in_gate(models, provider, check);
  // A read that failed with a fault does not tell whether a key exists, so key_present keeps its
  // earlier value then. Success sets it to true, and a failure without a fault sets it to false.
  if (read.outcome == kModelsDone || !read.fault) {
    // What the store just said is known from now on, as a refresh would have learnt it.
    models.lock_state().state().key_present[provider] = read.outcome == kModelsDone;
  }
  if (read.outcome != kModelsDone) {
    if (!read.fault) co_return kModelsDone;  // nothing stored: nothing to test
    // A keychain still waiting gets an outcome of its own, apart from every other read fault.
    co_return *read.fault == ModelProviderFault::KeychainWaiting ? kModelsKeyMissing : kModelsRefused;
  }
  auto endpoint = model_endpoint_for_provider(models, provider);
  if (!endpoint) co_return endpoint.error();
  // The result is dropped here because the caller looks the fault up with models_view_key_fault
  // after kModelsDone.
  static_cast<void>(co_await list_and_record_models(models, std::move(*endpoint), std::move(read.key), check));
  co_return kModelsDone;
}

asio::awaitable<std::uint8_t> models_view_clear_key(WorkModels& models, ProviderKind provider) {
  if (!models_view_knows_provider(provider)) co_return kModelsInvalid;
  // Deletion goes first: if it fails, the provider keeps its handle, presence, faults and list as
  // they were.
  if (!co_await delete_provider_key_in_gate(models, provider)) co_return kModelsRefused;
  models_view_restart_provider(models, provider, false);
  co_return kModelsDone;
}

// Sets or clears the base of the compatible provider. A missing or blank value becomes the empty
// string, which skips parsing and is stored as no base. Otherwise the text must parse, and then
// its trailing slashes go, so a base ending in "/v1//" is stored ending in "/v1" and compares
// equal to it.
asio::awaitable<std::uint8_t> models_view_endpoint(WorkModels& models, const std::optional<std::string>& given) {
  std::string next(given ? core::utf8::trim_white_space(*given) : std::string_view());
  if (!next.empty()) {
    const auto parsed = transport::parse_compatible_endpoint(next);
    if (!parsed) co_return transport::lead_failure_tag(parsed.error());
    while (next.ends_with('/')) next.pop_back();
  }
  const std::string current = compatible_base(models).value_or("");
  const bool changed = current != next;
  if (changed) {
    // The first change keeps the base that priced the choices made before it.
    if (!models.read_work_setting(kLegacyPriceOriginSetting)) {
      // Written only while the setting is absent, so later changes of the base leave the first
      // origin in place. The value is JSON: the literal null when there was no base, else the old
      // base escaped.
      std::string origin;
      if (current.empty()) {
        origin = "null";
      } else {
        json::append_escaped(origin, current);
      }
      if (!models.write_work_setting(kLegacyPriceOriginSetting, origin)) co_return kModelsRefused;
    }
    // The stored key belongs to the old base, so it is deleted before the new base is written.
    // That way the new address is never paired with the old key.
    if (!co_await delete_provider_key_in_gate(models, ProviderKind::Compatible)) co_return kModelsRefused;
  }
  if (!models.write_work_setting(kCompatibleBaseSetting, next)) co_return kModelsRefused;
  // An unchanged base skips both the key deletion and this restart, so saving the same address
  // again keeps the key and the listed models.
  if (changed) models_view_restart_provider(models, ProviderKind::Compatible, false);
  co_return kModelsDone;
}

// The action's fault: key actions report what the provider's state says after them.
asio::awaitable<std::optional<WorkModelsFaultV1>> models_view_act(WorkModels& models, core::ids::ProfileId profile,
                                                                  WorkModelsCall& call) {
  // Read, Choose and Effort return from this first switch without waiting for the gate. The other
  // four break out of it and go on below.
  switch (call.action) {
    case WorkModelsAction::Read: co_return std::nullopt;
    case WorkModelsAction::Choose:
      co_return models_outcome_fault(choose_model(models, profile, call.role, call.id));
    case WorkModelsAction::Effort: co_return models_outcome_fault(set_lead_effort(models, profile, call.effort));
    case WorkModelsAction::SetKey:
    case WorkModelsAction::TestKey:
    case WorkModelsAction::ClearKey:
    case WorkModelsAction::Endpoint: break;
  }
  // Held until this coroutine returns, across every await of the action, so key actions that enter
  // the gate run one after another. The helpers ending in _in_gate are called under this hold.
  const auto hold = co_await models.enter_credential_gate();
  std::uint8_t outcome = kModelsDone;
  switch (call.action) {
    case WorkModelsAction::SetKey:
      outcome = co_await models_view_set_key(models, profile, call.provider, std::move(call.key));
      // Done means the key was stored, not that the provider took it. A stored key that was
      // refused still answers with KeyRefused here.
      if (outcome == kModelsDone) co_return models_view_key_fault(models, call.provider);
      break;
    case WorkModelsAction::TestKey:
      outcome = co_await models_view_test_key(models, call.provider);
      if (outcome == kModelsDone) {
        // Runs after a test that found no key as well, since that also ends in kModelsDone.
        fill_default_role_choices(models, profile, call.provider);
        co_return models_view_key_fault(models, call.provider);
      }
      break;
    case WorkModelsAction::ClearKey: outcome = co_await models_view_clear_key(models, call.provider); break;
    default: outcome = co_await models_view_endpoint(models, call.base); break;
  }
  co_return models_outcome_fault(outcome);
}

// Entries, role choices and provider states are read under one lock, so they describe the same
// moment. The fault is the one of the action just made and is passed through unchanged.
WorkModelsV1 models_view_of(WorkModels& models, core::ids::ProfileId profile, std::optional<WorkModelsFaultV1> fault) {
  WorkModelsV1 view;
  view.profile = profile.to_string();
  view.fault = fault;
  std::optional<WorkModelEntry> lead;
  {
    const auto locked = models.lock_state();
    view.entries = model_catalogue(locked);
    for (const WorkModelRole role : kModelsViewRoles) {
      const auto chosen = chosen_model_for_role(locked, profile, role);
      const auto effective = effective_model_for_role(locked, profile, role);
      auto& chosen_id = role == WorkModelRole::Lead ? view.chosen.lead
                        : role == WorkModelRole::Page ? view.chosen.page
                                                      : view.chosen.light;
      auto& effective_id = role == WorkModelRole::Lead ? view.effective.lead
                           : role == WorkModelRole::Page ? view.effective.page
                                                         : view.effective.light;
      if (chosen) {
        chosen_id = chosen->id;
        // A chosen model the catalogue no longer holds is still shown, after it.
        if (std::ranges::find(view.entries, chosen->id, &WorkModelEntry::id) == view.entries.end()) {
          // The search covers entries pushed by earlier passes, so if lead and page both chose the
          // same missing model it is added once.
          view.entries.push_back(*chosen);
        }
      }
      if (effective) effective_id = effective->id;
      // Copied out because the effort is worked out after the lock has been released.
      if (role == WorkModelRole::Lead) lead = effective;
    }
    const auto base = compatible_base(models);
    for (const ProviderKind provider : kProviderOrder) {
      WorkProviderStatusV1 status{provider, provider_key_state(locked, provider), std::nullopt, {}};
      if (const auto stored = provider_fault(locked, provider)) status.fault = shown_provider_fault(*stored);
      // Other providers leave the base unset. For the compatible one an empty string says that no
      // base is configured, which differs from unset.
      if (provider == ProviderKind::Compatible) status.base = base.value_or("");
      view.providers.push_back(std::move(status));
    }
  }
  for (const WorkModelEntry& entry : view.entries) {
    if (!entry.supports.reasoning) continue;
    auto levels = transport::supported_efforts(entry.model.provider, entry.model.model);
    // Reasoning models without any supported level get no row, so each row in efforts offers at
    // least one.
    if (!levels.empty()) view.efforts.push_back(WorkModelEffortsV1{entry.id, std::move(levels)});
  }
  // Without an effective lead model there is nothing an effort could apply to, and the field keeps
  // its default.
  if (lead) view.effort = current_model_effort(models, profile, *lead);
  return view;
}

// The names of the faults in their debug form.
constexpr std::string_view kModelsViewFaultNames[] = {
    "KeyRefused", "Unreachable", "Billing", "RateLimited", "ProviderDown",
    "Request",    "Keychain",    "KeychainWaiting", "Invalid", "Unavailable"};

}  // namespace

// Gives the word that the log line carries for an action.
std::string_view models_action_name(WorkModelsAction action) {
  switch (action) {
    case WorkModelsAction::Read: return "read";
    case WorkModelsAction::Choose: return "choose";
    case WorkModelsAction::Effort: return "effort";
    case WorkModelsAction::SetKey: return "set_key";
    case WorkModelsAction::TestKey: return "test_key";
    case WorkModelsAction::ClearKey: return "clear_key";
    case WorkModelsAction::Endpoint: return "endpoint";
  }
  return "read";
}

// Maps the outcome numbers shared by the key actions and the transport's failure tags. Only 13
// means no fault. For example, a tag of 2 from a failed key validation becomes KeyRefused, while
// 12 falls to the default and becomes Invalid.
std::optional<WorkModelsFaultV1> models_outcome_fault(std::uint8_t outcome) {
  switch (outcome) {
    case 13: return std::nullopt;
    case 0:
    case 1:
    case 4: return WorkModelsFaultV1::RateLimited;
    case 2: return WorkModelsFaultV1::KeyRefused;
    case 3: return WorkModelsFaultV1::Keychain;
    case 5: return WorkModelsFaultV1::ProviderDown;
    case 8: return WorkModelsFaultV1::Unreachable;
    case 9: return WorkModelsFaultV1::Request;
    case 11: return WorkModelsFaultV1::Billing;
    default: return WorkModelsFaultV1::Invalid;  // 6, 7, 10, 12 and above
  }
}

// The switch has no default, so a compiler that warns on unhandled enumerators points here when
// one is added. Request leaves through the shared return at the end.
WorkModelsFaultV1 shown_provider_fault(ModelProviderFault fault) {
  switch (fault) {
    case ModelProviderFault::KeyRefused: return WorkModelsFaultV1::KeyRefused;
    case ModelProviderFault::Billing: return WorkModelsFaultV1::Billing;
    case ModelProviderFault::RateLimited: return WorkModelsFaultV1::RateLimited;
    case ModelProviderFault::ProviderDown: return WorkModelsFaultV1::ProviderDown;
    case ModelProviderFault::Unreachable: return WorkModelsFaultV1::Unreachable;
    case ModelProviderFault::Keychain: return WorkModelsFaultV1::Keychain;
    case ModelProviderFault::KeychainWaiting: return WorkModelsFaultV1::KeychainWaiting;
    case ModelProviderFault::Request: break;
  }
  return WorkModelsFaultV1::Request;
}

// For a refused new key the line reads "work: phase=models action=set_key fault=Some(KeyRefused)".
std::string models_call_log_line(WorkModelsAction action, std::optional<WorkModelsFaultV1> fault) {
  std::string line = "work: phase=models action=" + std::string(models_action_name(action)) + " fault=";
  if (!fault) return line + "None";
  // The fault's numeric value is the index, so the table must keep the order of the enum, and the
  // 10 must stay equal to the number of names. Value 3, for instance, prints RateLimited.
  return line + "Some(" + std::string(kModelsViewFaultNames[static_cast<std::size_t>(*fault) % 10]) + ")";
}

WorkModelsV1 unavailable_models_view(std::string_view profile) {
  WorkModelsV1 view;
  view.profile = std::string(profile);
  view.fault = WorkModelsFaultV1::Unavailable;
  return view;
}

asio::awaitable<WorkModelsV1> build_work_models_view(WorkModels& models, WorkModelsCaller caller,
                                                     WorkModelsCall call) {
  // A caller who was not admitted and a malformed profile get the same Unavailable view, and no
  // action is run for either.
  const auto profile = caller.admitted ? models_view_profile(caller.profile) : std::nullopt;
  if (!profile) co_return unavailable_models_view(caller.profile);
  const auto fault = co_await models_view_act(models, *profile, call);
  // The call is passed by reference and its key may have been moved out by now, but the action is
  // still intact for the log.
  base::write_work_diagnostic(models_call_log_line(call.action, fault));
  // models_view_act has returned and released the gate by this point. The refresh comes before the
  // view is built, so the view shows the refreshed key states.
  co_await refresh_provider_key_states(models);
  co_return models_view_of(models, *profile, fault);
}

// Returns either entries or a fault. It does not take the gate itself, which is why it calls
// read_provider_key rather than the _in_gate form used by the key test.
asio::awaitable<WorkMoreModelsV1> list_more_models(WorkModels& models, ProviderKind provider) {
  WorkMoreModelsV1 out{provider, {}, std::nullopt};
  if (!models_view_knows_provider(provider)) {
    out.fault = WorkModelsFaultV1::Invalid;
    co_return out;
  }
  const auto check = new_key_check(models, provider);
  auto read = co_await read_provider_key(models, provider, check);
  if (read.outcome != kModelsDone) {
    // Without a stored key the compatible endpoint is asked as its routes ask it.
    if (provider != ProviderKind::Compatible || read.fault) {
      // A missing key comes back without a fault, and for providers other than the compatible one
      // it is reported as KeyRefused.
      out.fault = read.fault ? shown_provider_fault(*read.fault) : WorkModelsFaultV1::KeyRefused;
      co_return out;
    }
    read.key = std::make_shared<const platform::SecretText>(platform::SecretText::copy_of(kCompatiblePlaceholderKey));
  }
  auto endpoint = model_endpoint_for_provider(models, provider);
  if (!endpoint) {
    out.fault = models_outcome_fault(endpoint.error());
    co_return out;
  }
  // The gate is open again while the provider answers: the key may be replaced or cleared meanwhile.
  auto recorded = co_await list_and_record_models(models, std::move(*endpoint), std::move(read.key), check);
  if (recorded.listing) {
    out.entries = std::move(*recorded.listing);
  } else {
    // The recorded state explains a failed listing when it can. Request stands in when neither the
    // key state nor a stored fault does.
    out.fault = models_view_key_fault(models, provider).value_or(WorkModelsFaultV1::Request);
  }
  co_return out;
}

}  // namespace nomvel::app::work_models
