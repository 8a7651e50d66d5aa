#pragma once
// The decision preference records of the front-end contract (module "nomvel_ipc::work::decision").

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/ipc/typed_event.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::decision {

// The trusted per-profile choice of the decision service. Only the person sets it; page and model output cannot.
enum class WorkDecisionChoiceV1 : std::uint8_t { Recommended, Standard, Off };

// The passed arguments of "work_set_decision_preference", under their camelCase keys; keys the command does not
// declare are passed over, so nothing but the declared arguments is read from the front-end's object.
struct WorkSetDecisionPreferenceArguments {
  std::string expected_profile;
  WorkDecisionChoiceV1 choice = WorkDecisionChoiceV1::Recommended;
  friend bool operator==(const WorkSetDecisionPreferenceArguments&,
                         const WorkSetDecisionPreferenceArguments&) = default;
};

// The answer of every decision-preference command. The service's key never travels out: only whether one is stored.
struct WorkDecisionPreferenceV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  WorkDecisionChoiceV1 choice = WorkDecisionChoiceV1::Recommended;
  WorkDecisionChoiceV1 effective = WorkDecisionChoiceV1::Recommended;
  bool typesafe_key_present = false;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkDecisionPreferenceV1&, const WorkDecisionPreferenceV1&) = default;
};

// The profile's preference changed: it carries no preference, and the receiver reads the current one.
struct WorkDecisionPreferenceChangedV1 {
  std::string profile;
  friend bool operator==(const WorkDecisionPreferenceChangedV1&, const WorkDecisionPreferenceChangedV1&) = default;
};

NOMVEL_JSON_TYPE(WorkDecisionChoiceV1);
NOMVEL_JSON_TYPE(WorkSetDecisionPreferenceArguments);
NOMVEL_JSON_TYPE(WorkDecisionPreferenceV1);
NOMVEL_JSON_TYPE(WorkDecisionPreferenceChangedV1);

namespace events {
inline constexpr TypedEvent<WorkDecisionPreferenceChangedV1> kWorkDecisionPreferenceChanged{
    "nomvel:work-decision-preference-changed"};
}  // namespace events

}  // namespace nomvel::ipc::work::decision
