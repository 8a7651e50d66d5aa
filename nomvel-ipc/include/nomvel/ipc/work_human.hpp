#pragma once
// The hand-over records of Work (module "nomvel_ipc::work::human").

#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/typed_event.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::human {

// A Work's hand-over pages changed, or its document did: read the current hand-over pages again.
struct WorkHumanChangedV1 {
  std::string profile;
  ::nomvel::core::work::ids::WorkId work;
  friend bool operator==(const WorkHumanChangedV1&, const WorkHumanChangedV1&) = default;
};
NOMVEL_JSON_TYPE(WorkHumanChangedV1);

namespace events {
// The one Work event whose name carries the page-event prefix.
inline constexpr TypedEvent<WorkHumanChangedV1> kWorkHumanChanged{"nomvel:work-human-changed"};
}  // namespace events

}  // namespace nomvel::ipc::work::human
