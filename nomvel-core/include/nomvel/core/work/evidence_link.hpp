#pragma once
// A citation of one source of a persisted extraction: the extraction artifact and the number of the source in it.
// Never an address, so a model cannot cite a page that nothing extracted.

#include <cstdint>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

struct WorkEvidenceLink {
  ids::WorkArtifactId extraction_id;
  std::uint16_t source_id = 0;
  friend bool operator==(const WorkEvidenceLink&, const WorkEvidenceLink&) = default;
};

NOMVEL_JSON_TYPE(WorkEvidenceLink);

}  // namespace nomvel::core::work
