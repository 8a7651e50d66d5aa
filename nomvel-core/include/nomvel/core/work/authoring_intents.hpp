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

namespace nomvel::core::work::authoring {

// The edits themselves are the authoring model's own; this header gives them their JSON form.
using ::nomvel::core::work::WorkUserEdit;
namespace user_edit = ::nomvel::core::work::user_edit;

namespace authoring_intent {
struct Create {
  std::string objective;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Edit {
  ids::WorkId work;
  WorkRevision expected_revision;
  WorkUserEdit edit;
  friend bool operator==(const Edit&, const Edit&) = default;
};
struct Delete {
  ids::WorkId work;
  WorkRevision expected_revision;
  friend bool operator==(const Delete&, const Delete&) = default;
};
}  // namespace authoring_intent
using WorkAuthoringIntent = std::variant<authoring_intent::Create, authoring_intent::Edit, authoring_intent::Delete>;

struct WorkAuthoringReceipt {
  ids::WorkCommandId command;
  // The new Work for a creation.
  ids::WorkId work;
  WorkRevision applied_revision;
  bool deleted = false;
  friend bool operator==(const WorkAuthoringReceipt&, const WorkAuthoringReceipt&) = default;
};

// Beside the alternatives, where lookup through the union's type finds them.
namespace authoring_intent {
NOMVEL_JSON_TYPE(WorkAuthoringIntent);
}  // namespace authoring_intent
NOMVEL_JSON_TYPE(WorkAuthoringReceipt);

}  // namespace nomvel::core::work::authoring
