#include "nomvel/ipc/blocker.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

NOMVEL_JSON_TYPE(PersonalHideView) {
  using T = PersonalHideView;
  static const auto& decl = json::record<T>(modules::kLib, "PersonalHideView")
                                .field("id", &T::id, json::required)
                                .field("label", &T::label, json::required)
                                .field("enabled", &T::enabled, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc
