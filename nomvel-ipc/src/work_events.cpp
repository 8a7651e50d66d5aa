/*
 * Declares the JSON shapes of three change notices: for a Work, for a Work environment, and for
 * the human side of a Work. Each one carries the profile and the identifier of what changed, but
 * none of the new state, so a receiver that needs it has to fetch it. All fields are required.
 */
#include "nomvel/ipc/work_events.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work {

NOMVEL_JSON_TYPE(WorkChangedV1) {
  using C = WorkChangedV1;
  static const auto& decl =
      json::record<C>(modules::kWork, "WorkChangedV1", " Invalidation only: a Work of the profile changed.")
          .field("profile", &C::profile, json::required)
          .field("work", &C::work, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkEnvironmentChangedV1) {
  using C = WorkEnvironmentChangedV1;
  static const auto& decl = json::record<C>(modules::kWork, "WorkEnvironmentChangedV1",
                                            " Invalidation only: a Work environment of the profile changed.")
                                .field("profile", &C::profile, json::required)
                                .field("environment", &C::environment, json::required)
                                .build();
  return decl;
}

namespace human {
NOMVEL_JSON_TYPE(WorkHumanChangedV1) {
  using C = WorkHumanChangedV1;
  // Has the same two fields as `WorkChangedV1` but is registered under another module, so the type
  // name, not the contents, tells the two apart.
  static const auto& decl =
      json::record<C>(modules::kWorkHuman, "WorkHumanChangedV1",
                      " Invalidation only: the Work's hand-over pages or its document changed.")
          .field("profile", &C::profile, json::required)
          .field("work", &C::work, json::required)
          .build();
  return decl;
}
}  // namespace human

}  // namespace nomvel::ipc::work
