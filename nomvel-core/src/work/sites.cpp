#include "nomvel/core/work/sites.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkSiteAccessV1) {
  using A = WorkSiteAccessV1;
  static const auto& decl =
      json::enumeration<A>("nomvel_core::work::sites", "WorkSiteAccessV1",
                           " A standing answer for one site. Absent means the agent asks once per run.")
          .rename_all(json::Rename::SnakeCase)
          .value(A::Always, "Always", " Work in the person's session without asking.")
          .value(A::Ask, "Ask", " Ask once per run, including on a site Nomvel treats as sensitive.")
          .value(A::Never, "Never", " Never use the person's session here; pages open privately.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work
