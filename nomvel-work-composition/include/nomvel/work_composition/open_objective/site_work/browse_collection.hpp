#pragma once
// The records a Work browse step asks for, in the site-work form that fixes what the page agent extracts: every
// record is titled by a verbatim "name", then the step's columns in their order with their kinds, the first url
// column as each record's own address and the picture columns listed (or one optional "image" added when there is
// none and room for it).

#include <expected>

#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"

namespace nomvel::work_composition::open_objective {

inline constexpr std::string_view kBrowseTitleFieldName = "name";
inline constexpr std::uint32_t kBrowseTitleFieldBytes = 512;
inline constexpr std::uint32_t kBrowseTextFieldBytes = 1024;
inline constexpr std::uint32_t kBrowseUrlFieldBytes = 2048;

// The collection check's refusal as it gave it; `Invalid` for a column that builds no field or a collection the
// site-collection builders refuse. Nothing of a refused conversion remains.
std::expected<SiteCollectionSpec, core::work::WorkRefusal> site_collection_from_browse(
    const core::work::collection::WorkBrowseCollection& collection);

}  // namespace nomvel::work_composition::open_objective
