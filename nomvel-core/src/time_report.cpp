#include "nomvel/core/time_report.hpp"

#include <limits>

namespace nomvel::core {

bool time_report_is_valid(const TimeReportRequest& request) {
  if (request.bucket_hours != 1 && request.bucket_hours != 24) return false;
  if (request.buckets < 1 || request.buckets > kMaxTimeReportBuckets) return false;
  // The most negative value has no magnitude in 64 bits; it is refused before one is taken.
  if (request.from_hour == std::numeric_limits<std::int64_t>::min()) return false;
  const std::int64_t magnitude = request.from_hour < 0 ? -request.from_hour : request.from_hour;
  if (magnitude > kMaxTimeReportHourMagnitude) return false;
  return !request.site || (!request.site->empty() && request.site->size() <= kMaxTimeReportSiteBytes);
}

}  // namespace nomvel::core
