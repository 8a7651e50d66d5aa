#pragma once
// The changes the person makes to a Work by hand, as the front-end sends them, and the receipt of one applied
// change. Edits and deletions name the revision the sender last saw, so a change against an older one can be refused.

#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::user_edit {
NOMVEL_JSON_TYPE(WorkUserEdit);
}  // namespace nomvel::core::work::user_edit

// Beside the alternatives, where lookup through the union's type finds it.
namespace nomvel::core::work::authoring_intent {
NOMVEL_JSON_TYPE(WorkAuthoringIntent);
}  // namespace nomvel::core::work::authoring_intent

namespace nomvel::core::work::authoring {

// The edits and intents are the authoring model's own, the ones its checks take; this header gives them their JSON
// form under the authoring module.
using ::nomvel::core::work::WorkAuthoringIntent;
using ::nomvel::core::work::WorkUserEdit;
namespace authoring_intent = ::nomvel::core::work::authoring_intent;
namespace user_edit = ::nomvel::core::work::user_edit;

struct WorkAuthoringReceipt {
  ids::WorkCommandId command;
  // The new Work for a creation.
  ids::WorkId work;
  WorkRevision applied_revision;
  bool deleted = false;
  friend bool operator==(const WorkAuthoringReceipt&, const WorkAuthoringReceipt&) = default;
};

NOMVEL_JSON_TYPE(WorkAuthoringReceipt);

}  // namespace nomvel::core::work::authoring
