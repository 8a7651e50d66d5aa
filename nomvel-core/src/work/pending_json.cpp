// Each declaration here keeps its record's path until the record's own family declares its fields.

#include "nomvel/core/work/pending_json.hpp"

#include "work/record_stand_ins.hpp"

namespace nomvel::core::work {

namespace parts {
NOMVEL_JSON_TYPE(WorkPartFactV1) {
  static const auto& decl = detail::pending_record_type("nomvel_core::work::parts", "WorkPartFactV1", {});
  return decl;
}
NOMVEL_JSON_TYPE(WorkInputFactV1) {
  static const auto& decl = detail::pending_record_type(
      "nomvel_core::work::parts", "WorkInputFactV1", " Something the run pulled in, drawn left of the request.");
  return decl;
}
}  // namespace parts

}  // namespace nomvel::core::work
