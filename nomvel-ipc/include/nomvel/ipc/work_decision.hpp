#pragma once
// The decision preference records of the front-end contract (module "nomvel_ipc::work::decision").

#include <cstdint>
#include <string>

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

NOMVEL_JSON_TYPE(WorkDecisionChoiceV1);
NOMVEL_JSON_TYPE(WorkSetDecisionPreferenceArguments);

}  // namespace nomvel::ipc::work::decision
