#pragma once
// The time and focus views' queries: a report of the time a profile spent, in up to 31 hourly or daily buckets with
// the preceding period's totals and the leading places, and the focus-timer days. Both first write the activity
// batches still queued for what they read, so that they never answer from behind the writer; they answer through a
// completion callback, with none for every failure, and never log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

inline constexpr std::int64_t kTimeReportPlaces = 50;
// Places that carry their per-bucket series.
inline constexpr std::size_t kTimeReportSeriesPlaces = 4;
inline constexpr std::uint32_t kFocusQueryMaxDays = 31;

struct TimeTotals {
  std::int64_t browse_ms = 0;  // every place but the empty one
  std::int64_t work_ms = 0;    // the empty place
  friend bool operator==(const TimeTotals&, const TimeTotals&) = default;
};

struct TimePlace {
  std::string place;
  std::int64_t spent_ms = 0;
  std::int64_t opens = 0;
  std::vector<std::int64_t> series;  // per bucket, for the first four places only
  friend bool operator==(const TimePlace&, const TimePlace&) = default;
};

struct TimeReport {
  std::vector<TimeTotals> buckets;
  TimeTotals previous;  // the window of the same length just before
  std::vector<TimePlace> places;  // at most 50: most time first, then by name
  friend bool operator==(const TimeReport&, const TimeReport&) = default;
};

struct FocusDay {
  std::int64_t day = 0;
  std::int64_t focused_ms = 0;
  std::int64_t sessions = 0;
  std::int64_t completed = 0;
  friend bool operator==(const FocusDay&, const FocusDay&) = default;
};

// The report over [from_hour, from_hour + bucket_hours × buckets) of a profile database; fails with "invalid time
// query" for a request that breaks its bounds.
StoreResult<TimeReport> read_time_report(Connection& connection, const core::TimeReportRequest& request);
// The days of [start, start + days) that have focus sessions, ascending, from the registry; fails with "invalid focus
// query" for 0 or more than 31 days or a window that overflows.
StoreResult<std::vector<FocusDay>> read_focus_days(Connection& registry, std::int64_t start, std::uint32_t days);

// ---- Handlers (the storage actor's thread) ----

std::optional<TimeReport> run_query_time(StoreHub& hub, core::ids::ProfileId profile,
                                         const core::TimeReportRequest& request);
std::optional<std::vector<FocusDay>> run_query_focus(StoreHub& hub, std::int64_t start, std::uint32_t days);

// ---- Request operations (any thread) ----

// Whether the query was sent: only while the store runs. The store calls `done` once; an unsent query drops `done`
// uncalled.
bool query_time(StoreClient& client, core::ids::ProfileId profile, core::TimeReportRequest request,
                std::move_only_function<void(std::optional<TimeReport>)> done);
bool query_focus(StoreClient& client, std::int64_t start, std::uint32_t days,
                 std::move_only_function<void(std::optional<std::vector<FocusDay>>)> done);

// The reports: each is admitted against the client's activity budget and queued; false when it was not. A time batch
// gets its id here, once, so that the store writes it once however often it is delivered.
bool record_time_batch(StoreClient& client, core::ids::ProfileId profile, std::vector<core::TimeBucket> sites,
                       std::int64_t retain_from_hour);
// Every hour of the profile's time, or those from `from_hour` on.
bool clear_time_spent(StoreClient& client, core::ids::ProfileId profile, std::optional<std::int64_t> from_hour);
bool record_focus_session(StoreClient& client, FocusBatch session);

}  // namespace nomvel::store
