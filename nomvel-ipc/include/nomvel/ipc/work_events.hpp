#pragma once
// The invalidation events of Work (module "nomvel_ipc::work"): a Work or a Work environment of a profile changed, and
// the front-end reads it again. They carry no facts, are no ordered log and never confirm that a command succeeded.

#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/typed_event.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work {

// A Work of a profile changed: read its facts again. The delivery grants no authority.
struct WorkChangedV1 {
  std::string profile;
  ::nomvel::core::work::ids::WorkId work;
  friend bool operator==(const WorkChangedV1&, const WorkChangedV1&) = default;
};

// A Work environment of a profile changed.
struct WorkEnvironmentChangedV1 {
  std::string profile;
  ::nomvel::core::work::ids::WorkEnvironmentId environment;
  friend bool operator==(const WorkEnvironmentChangedV1&, const WorkEnvironmentChangedV1&) = default;
};

NOMVEL_JSON_TYPE(WorkChangedV1);
NOMVEL_JSON_TYPE(WorkEnvironmentChangedV1);

namespace events {
inline constexpr TypedEvent<WorkChangedV1> kWorkChanged{"work-changed"};
inline constexpr TypedEvent<WorkEnvironmentChangedV1> kWorkEnvironmentChanged{"work-environment-changed"};
}  // namespace events

}  // namespace nomvel::ipc::work
