#pragma once
// The bounds of a request for time spent on sites: spans of one or 24 local hours from a given local hour,
// narrowed to one site when given. Storage answers a request that breaks them with no report.

#include <cstdint>
#include <optional>
#include <string>

namespace nomvel::core {

struct TimeReportRequest {
  std::optional<std::string> site;  // absent for all sites
  std::int64_t from_hour = 0;       // the first local hour, as an hour number
  std::uint32_t bucket_hours = 1;   // 1 (hourly) or 24 (daily)
  std::uint32_t buckets = 1;
};

inline constexpr std::uint32_t kMaxTimeReportBuckets = 31;
// Hour numbers beyond 2^40 − 1 either way lie far past any clock; refusing them keeps hour arithmetic far from
// overflow.
inline constexpr std::int64_t kMaxTimeReportHourMagnitude = (std::int64_t{1} << 40) - 1;
inline constexpr std::size_t kMaxTimeReportSiteBytes = 253;

// Hourly or daily spans, 1 to 31 of them (so at most 744 hours), from a bounded hour, for all sites or one site
// named in 1 to 253 bytes (its characters are not examined).
bool time_report_is_valid(const TimeReportRequest& request);

}  // namespace nomvel::core
