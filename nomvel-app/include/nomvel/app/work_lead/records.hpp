#pragma once
// The records shapes a run's parts asked for, site by site: a plain read of a site that earlier parts asked for in
// one shape is given that shape. The run keeps them beside its native records, under the same lock, which callers
// hold around every call here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/browse_collections.hpp"

namespace nomvel::app::work_lead {

struct SiteRecordsShape {
  // Lower-case ASCII, without any leading "www.".
  std::string host;
  ::nomvel::core::work::collection::WorkBrowseCollection shape;
  friend bool operator==(const SiteRecordsShape&, const SiteRecordsShape&) = default;
};

inline constexpr std::size_t kSiteRecordsShapesKept = 32;

// Appends the host's shape unless an entry of that host with equal columns is held, or 32 entries are.
void remember_site_records_shape(std::vector<SiteRecordsShape>& shapes, std::string_view host,
                                 const ::nomvel::core::work::collection::WorkBrowseCollection& shape);

}  // namespace nomvel::app::work_lead
