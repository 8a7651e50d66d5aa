/*
 * Declares the JSON record for WorkSummary by binding six member pointers to wire names, each
 * marked required, so the summary has no optional part.
 */
#include "nomvel/core/work/port.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work::port {

NOMVEL_JSON_TYPE(WorkSummary) {
  using S = WorkSummary;
  // The static local is built on the first call and later calls return the same object, so the
  // record is declared once per process.
  static const auto& decl = json::record<S>(modules::kWorkPort, "WorkSummary")
                                .field("lifecycle", &S::lifecycle, json::required)
                                .field("schema_version", &S::schema_version, json::required)
                                .field("id", &S::id, json::required)
                                .field("revision", &S::revision, json::required)
                                .field("status", &S::status, json::required)
                                .field("objective", &S::objective, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work::port
