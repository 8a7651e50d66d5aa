#pragma once
// What the Work store hands out about a Work beside its full snapshot: one entry of a list of Works, enough to show the
// list and to page through it, never the plan or the questions.

#include <cstdint>
#include <string>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::port {

struct WorkSummary {
  WorkLifecycle lifecycle = WorkLifecycle::Active;
  std::uint16_t schema_version = kWorkSchemaVersion;
  ids::WorkId id;
  WorkRevision revision;
  WorkAuthoringStatus status = WorkAuthoringStatus::Draft;
  std::string objective;
  friend bool operator==(const WorkSummary&, const WorkSummary&) = default;
};

NOMVEL_JSON_TYPE(WorkSummary);

}  // namespace nomvel::core::work::port
