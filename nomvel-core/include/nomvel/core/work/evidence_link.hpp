#pragma once
// One cited source: the extraction artifact that holds it and the number of the source inside that extraction.
// Never a URL, so that a model writing an artifact cannot invent a source.

#include <cstdint>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::artifact {

struct WorkEvidenceLink {
  ids::WorkArtifactId extraction_id;
  std::uint16_t source_id = 0;
  friend bool operator==(const WorkEvidenceLink&, const WorkEvidenceLink&) = default;
};

NOMVEL_JSON_TYPE(WorkEvidenceLink);

}  // namespace nomvel::core::work::artifact
