#pragma once
// A finished page task's outputs turned into Work objects: a collection's records into one sheet of cited rows, a
// findings task's outputs into findings. Only what the page showed is kept — each cell and finding cites the
// fragments it came from, a record that breaks the collection's schema is dropped alone, and the sheet's notes say
// how complete it is. A record whose picture the page run excluded keeps its cells but never shows that picture.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/seams/extraction.hpp"

namespace nomvel::work_composition::open_objective {

// A Work object names at most this many sources beside it.
inline constexpr std::size_t kMaxCitedSources = 64;

inline constexpr std::string_view kCompleteCoverageNote =
    "Observed records only; this collection does not establish complete site coverage.";
// With the row count and the limit.
inline constexpr std::string_view kPartialCoverageNote =
    "Work validated {} records against a limit of {}; additional matches may exist or remain unread.";
inline constexpr std::string_view kUnknownCellsNote =
    "Some requested values were not observed; unknown cells remain empty.";

// A picture the page run took of one record, by the record's index.
struct RecordMediaItem {
  std::uint16_t record = 0;
  core::work::WorkRecordMediaRefV1 media;
};

// The cited fragments of one result as a Work object lists them: each cited once, in the order first cited.
class CitedSources {
 public:
  explicit CitedSources(std::span<const seams::CitedSource> all) : all_(all) {}
  // The object's source positions for a value's citations: `Invalid` for a citation the result does not hold,
  // `Capacity` when a new source would pass 64. Nothing is added when it refuses.
  std::expected<std::vector<std::uint16_t>, core::work::WorkRefusal> resolve(std::span<const std::uint16_t> citations);
  std::vector<seams::CitedSource> take() { return std::move(listed_); }
  std::size_t size() const { return listed_.size(); }
  // Lists nothing past `size`: what a refused record cited goes with it.
  void roll_back(std::size_t size);

 private:
  std::span<const seams::CitedSource> all_;
  std::vector<seams::CitedSource> listed_;
  std::vector<std::uint16_t> listed_from_;  // per listed source: its position in the result
  std::vector<std::uint16_t> position_of_;  // per result source: its listed position + 1, 0 when not listed
};

struct CollectedSiteRecords {
  std::string source;
  std::string name;
  std::vector<seams::CitedSource> sources;
  core::work::WorkComparisonMatrixData sheet;
};

std::expected<CollectedSiteRecords, core::work::WorkRefusal> collect_site_records(
    const SiteCollectionSpec& spec, const core::ids::ProfileId& profile, std::string_view source,
    const seams::ExtractionResult& extraction, std::span<const RecordMediaItem> record_media,
    std::span<const std::uint16_t> excluded);

struct CollectedSiteFindings {
  // One per output, each naming the step source entry it came from.
  std::vector<durable_runtime::PageWorkRecord> records;
  std::vector<seams::CitedSource> sources;
};

// `step_sources` are the identifiers of the step's source entries: the one at position i answers "output_i".
std::expected<CollectedSiteFindings, core::work::WorkRefusal> collect_site_findings(
    const core::ids::ProfileId& profile, std::span<const std::string> step_sources,
    const seams::ExtractionResult& extraction);

}  // namespace nomvel::work_composition::open_objective
