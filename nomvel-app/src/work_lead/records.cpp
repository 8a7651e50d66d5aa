#include "nomvel/app/work_lead/records.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

void remember_site_records_shape(std::vector<SiteRecordsShape>& shapes, std::string_view host,
                                 const core::work::collection::WorkBrowseCollection& shape) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  std::string key = core::utf8::ascii_lower(host);
  if (shapes.size() >= kSiteRecordsShapesKept) return;
  // Columns agree in name, kind with its currencies, the required flag and the extraction.
  const bool held = std::ranges::any_of(
      shapes, [&](const SiteRecordsShape& entry) { return entry.host == key && entry.shape.columns == shape.columns; });
  if (!held) shapes.push_back(SiteRecordsShape{std::move(key), shape});
}

}  // namespace nomvel::app::work_lead
