#pragma once
// The models page's one call: every models command performs its action on the process's Work models (a choice, an
// effort, a provider key stored, tested or cleared, the compatible endpoint) and answers the whole view afresh, with
// what went wrong as its "fault"; the further models one provider lists on request; and the readiness of a profile.
// Key actions hold the process-wide credential gate for their whole length, so two of them never interleave.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_models/model_routes.hpp"

namespace nomvel::app::work_models {

using core::work::model::WorkModelsFaultV1;
using core::work::model::WorkModelsV1;
using core::work::model::WorkMoreModelsV1;

enum class WorkModelsAction : std::uint8_t { Read, Choose, Effort, SetKey, TestKey, ClearKey, Endpoint };

// "read", "choose", "effort", "set_key", "test_key", "clear_key", "endpoint".
std::string_view models_action_name(WorkModelsAction action);

// One call's action and its arguments; the fields an action does not name are left as they are.
struct WorkModelsCall {
  WorkModelsAction action = WorkModelsAction::Read;
  WorkModelRole role = WorkModelRole::Lead;      // choose
  std::optional<std::string> id;                 // choose: none clears the choice
  std::optional<ReasoningEffort> effort;         // effort: none returns to the model's default
  ProviderKind provider = ProviderKind::OpenAi;  // set, test and clear key
  platform::SecretText key;                      // set key
  std::optional<std::string> base;               // endpoint: none or blank clears it
};

// Who asks: whether the desktop admitted the calling window for the command, and the profile text it sent.
struct WorkModelsCaller {
  bool admitted = false;
  std::string profile;
};

// An outcome code of the models operations and the transport as the view's fault: 13 none; 0, 1 and 4
// rate_limited; 2 key_refused; 3 keychain; 5 provider_down; 6, 7, 10 and 12 or above invalid; 8 unreachable;
// 9 request; 11 billing.
std::optional<WorkModelsFaultV1> models_outcome_fault(std::uint8_t outcome);
// A provider's stored fault as the view shows it.
WorkModelsFaultV1 shown_provider_fault(ModelProviderFault fault);
// "work: phase=models action=<name> fault=None" or "... fault=Some(KeyRefused)".
std::string models_call_log_line(WorkModelsAction action, std::optional<WorkModelsFaultV1> fault);

// The view for a caller that was refused or whose profile text is no canonical profile identifier: the text as it
// came, nothing listed, nothing chosen, fault unavailable.
WorkModelsV1 unavailable_models_view(std::string_view profile);

// Admits, acts, writes the call's diagnostic line, then builds the view; always answers one.
asio::awaitable<WorkModelsV1> build_work_models_view(WorkModels& models, WorkModelsCaller caller,
                                                     WorkModelsCall call);

// A provider's listing asked with its stored key, recorded into its key state and fault: the entries, or the fault
// that kept them (the key missing or unreadable: key_refused or keychain; the provider's endpoint: its own).
asio::awaitable<WorkMoreModelsV1> list_more_models(WorkModels& models, ProviderKind provider);

}  // namespace nomvel::app::work_models
