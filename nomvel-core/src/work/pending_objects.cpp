// Until a kind's family brings its field checks, objects of that kind are refused: accepting them would store and
// show data that nothing has looked at. Each definition here moves to its family's file when that family lands.

#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
WorkCheck refuse_unchecked(WorkObjectValidation& v) {
  return v.refuse_field({}, work_object_rule::kOutsideSchema);
}
}  // namespace

#define NOMVEL_PENDING_CHECK(type) \
  WorkCheck check_object_fields(const type&, WorkObjectValidation& v) { return refuse_unchecked(v); }

NOMVEL_PENDING_CHECK(WorkDiffData)
NOMVEL_PENDING_CHECK(WorkDraftData)
NOMVEL_PENDING_CHECK(WorkProjectData)
NOMVEL_PENDING_CHECK(WorkMediaData)
NOMVEL_PENDING_CHECK(WorkSubjectData)

#undef NOMVEL_PENDING_CHECK

}  // namespace nomvel::core::work
