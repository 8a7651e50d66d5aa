// Time and focus queries. The place filter reaches SQL only as a bound parameter.
#include "nomvel/store/hub/time.hpp"

#include <utility>

#include "hub/command_support.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {
namespace time_queries {

// ?1 and ?2 bound the hours with the end excluded, and ?3 is the bucket length. The division drops
// the remainder: from hour 100 with 6-hour buckets, hour 113 gives 13 / 6 = 2, the third bucket. A
// NULL ?4 switches the place filter off.
constexpr std::string_view kBucketsSql =
    "SELECT (hour - ?1) / ?3, place = '', sum(spent_ms) FROM time_spent\n"
    "             WHERE hour >= ?1 AND hour < ?2 AND (?4 IS NULL OR place = ?4)\n"
    "             GROUP BY 1, 2";
// No bucket length is bound here, so the place is ?3 and not ?4 as in the bucket query; the
// parameter arrays must keep to this.
constexpr std::string_view kPreviousSql =
    "SELECT place = '', sum(spent_ms) FROM time_spent\n"
    "             WHERE hour >= ?1 AND hour < ?2 AND (?3 IS NULL OR place = ?3)\n"
    "             GROUP BY 1";
// HAVING keeps a place that was opened but has no time. Equal times are ordered by name, so the
// cut made by LIMIT does not vary between runs.
constexpr std::string_view kPlacesSql =
    "SELECT place, sum(spent_ms) AS spent, sum(opens) FROM time_spent\n"
    "             WHERE hour >= ?1 AND hour < ?2 AND place <> '' AND (?3 IS NULL OR place = ?3)\n"
    "             GROUP BY place HAVING spent > 0 OR sum(opens) > 0\n"
    "             ORDER BY spent DESC, place LIMIT ?4";
// There is no NULL branch, so a concrete place must be bound. Rows are not grouped either: several
// hours of one bucket arrive separately and are summed by add_to_bucket.
constexpr std::string_view kSeriesSql =
    "SELECT (hour - ?1) / ?3, spent_ms FROM time_spent\n"
    "             WHERE hour >= ?1 AND hour < ?2 AND place = ?4";
// A day without sessions yields no row, so the result can hold fewer days than were asked for.
constexpr std::string_view kFocusSql =
    "SELECT day, sum(focused_ms), count(*), sum(completed) FROM focus_sessions\n"
    "             WHERE day >= ?1 AND day < ?2 GROUP BY day ORDER BY day";

// Runs `sql` and hands each row to `take`, which may fail the whole read.
template <class Take>
StoreResult<void> for_each_row(Connection& connection, std::string_view sql, Params params, Take&& take) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = RowCursor::bind(*statement, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (;;) {
    // A step has three outcomes: an error, false at the end of the rows, and true with a row ready
    // to read.
    auto stepped = rows->statement().step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return {};
    if (auto taken = take(rows->statement().row()); !taken) return taken;
  }
}

StoreResult<void> add_to(std::int64_t& total, std::int64_t amount) {
  // The builtin stores the wrapped sum even when it reports overflow, so the total is unusable
  // after an error. Callers pass the error on and drop the whole report.
  if (__builtin_add_overflow(total, amount, &total)) return std::unexpected(store_error_text("integer overflow"));
  return {};
}

// Adds a (bucket index, milliseconds) row to its bucket; an index outside the buckets is skipped.
template <class Slot>
StoreResult<void> add_to_bucket(const Row& row, std::size_t count, Slot&& slot, std::size_t value_column) {
  auto index = row.read_i64(0);
  if (!index) return std::unexpected(std::move(index.error()));
  auto value = row.read_i64(value_column);
  if (!value) return std::unexpected(std::move(value.error()));
  // The sign is tested before the cast, which would turn a negative index into a huge one. With 24
  // buckets, index 23 is the last accepted and 24 is skipped; slot is called only after this test.
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= count) return {};
  return add_to(slot(static_cast<std::size_t>(*index), row), *value);
}

}  // namespace time_queries

StoreResult<TimeReport> read_time_report(Connection& connection, const core::TimeReportRequest& request) {
  using namespace time_queries;
  // Checked before the arithmetic below, which relies on the request's ranges and does no overflow
  // checks of its own.
  if (!core::time_report_is_valid(request)) return std::unexpected(store_error_text("invalid time query"));
  const std::int64_t step = request.bucket_hours;
  // step is already 64 bits wide, so the product is not formed in a narrower type. Seven buckets
  // of 24 hours give a span of 168; from hour 1000 the report covers 1000 up to, but not
  // including, 1168.
  const std::int64_t span = step * request.buckets;
  const std::int64_t start = request.from_hour;
  const std::int64_t end = start + span;
  const std::size_t count = request.buckets;
  // Without a site this binds NULL, which the three filtered queries read as "no filter".
  const Param place = request.site ? Param(*request.site) : Param();

  TimeReport report;
  // Sized before reading, so buckets without rows are still present and the references handed out
  // by the slot function stay valid.
  report.buckets.resize(count);
  const Param bucket_params[] = {start, end, step, place};
  auto buckets = for_each_row(connection, kBucketsSql, bucket_params, [&](const Row& row) -> StoreResult<void> {
    auto work = row.read_flag(1);
    if (!work) return std::unexpected(std::move(work.error()));
    return add_to_bucket(row, count, [&](std::size_t i, const Row&) -> std::int64_t& {
      return *work ? report.buckets[i].work_ms : report.buckets[i].browse_ms;
    }, 2);
  });
  if (!buckets) return std::unexpected(std::move(buckets.error()));

  // The previous period has the same length and ends where this one starts: with start 1000 and
  // span 168 it covers 832 up to 1000, so no hour is counted in both.
  const Param previous_params[] = {start - span, start, place};
  auto previous = for_each_row(connection, kPreviousSql, previous_params, [&](const Row& row) -> StoreResult<void> {
    auto work = row.read_flag(0);
    if (!work) return std::unexpected(std::move(work.error()));
    auto spent = row.read_i64(1);
    if (!spent) return std::unexpected(std::move(spent.error()));
    return add_to(*work ? report.previous.work_ms : report.previous.browse_ms, *spent);
  });
  if (!previous) return std::unexpected(std::move(previous.error()));

  const Param place_params[] = {start, end, place, kTimeReportPlaces};
  auto places = for_each_row(connection, kPlacesSql, place_params, [&](const Row& row) -> StoreResult<void> {
    auto name = row.read_text(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto spent = row.read_i64(1);
    if (!spent) return std::unexpected(std::move(spent.error()));
    auto opens = row.read_i64(2);
    if (!opens) return std::unexpected(std::move(opens.error()));
    report.places.push_back({std::move(*name), *spent, *opens, {}});
    return {};
  });
  if (!places) return std::unexpected(std::move(places.error()));

  // The places are already sorted by time spent, so the first ones are the leaders. Those past the
  // limit keep an empty series, while a leader gets one zero per bucket before its rows are added.
  for (std::size_t p = 0; p < report.places.size() && p < kTimeReportSeriesPlaces; ++p) {
    TimePlace& leading = report.places[p];
    leading.series.assign(count, 0);
    const Param series_params[] = {start, end, step, leading.place};
    auto series = for_each_row(connection, kSeriesSql, series_params, [&](const Row& row) {
      return add_to_bucket(row, count, [&](std::size_t i, const Row&) -> std::int64_t& { return leading.series[i]; },
                           1);
    });
    if (!series) return std::unexpected(std::move(series.error()));
  }
  return report;
}

StoreResult<std::vector<FocusDay>> read_focus_days(Connection& registry, std::int64_t start, std::uint32_t days) {
  std::int64_t end = 0;
  // The end is computed inside the condition, after the range tests, and an overflow is refused
  // like a bad count. Start 20000 with 7 days reads days 20000 to 20006.
  if (days == 0 || days > kFocusQueryMaxDays || __builtin_add_overflow(start, std::int64_t{days}, &end)) {
    return std::unexpected(store_error_text("invalid focus query"));
  }
  std::vector<FocusDay> out;
  const Param params[] = {start, end};
  auto read = time_queries::for_each_row(registry, time_queries::kFocusSql, params, [&](const Row& row) {
    FocusDay day;
    // The pointers follow the column order of kFocusSql; a change to one needs the same change to
    // the other.
    std::int64_t* fields[] = {&day.day, &day.focused_ms, &day.sessions, &day.completed};
    for (std::size_t column = 0; column < std::size(fields); ++column) {
      auto value = row.read_i64(column);
      if (!value) return StoreResult<void>(std::unexpected(std::move(value.error())));
      *fields[column] = *value;
    }
    out.push_back(day);
    return StoreResult<void>();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Every failure becomes nullopt, so the caller cannot tell a refused request from a failed read.
// The activity queue is drained before the connection is requested, so the report is read after
// that work.
std::optional<TimeReport> run_query_time(StoreHub& hub, core::ids::ProfileId profile,
                                         const core::TimeReportRequest& request) {
  RegistryStorageAccess* registry = hub.registry_storage();
  if (registry == nullptr || !hub.drain_activity(ActivityKey{profile})) return std::nullopt;
  // Only an unregistered profile causes a commit of the pending session; a registered one goes
  // straight on.
  if (!registry->profile_is_registered(profile) && !hub.commit_pending_session()) return std::nullopt;
  if (!core::time_report_is_valid(request)) return std::nullopt;
  auto connection = command_support::admitted_connection(hub, profile);
  // Two levels can be empty: the call may fail, or succeed without a connection. Both are tested
  // before the triple dereference below.
  if (!connection || !*connection) return std::nullopt;
  auto report = read_time_report(***connection, request);
  if (!report) return std::nullopt;
  return std::move(*report);
}

std::optional<std::vector<FocusDay>> run_query_focus(StoreHub& hub, std::int64_t start, std::uint32_t days) {
  RegistryStorageAccess* registry = hub.registry_storage();
  // The drain uses a key without a profile, since focus sessions are read from the registry.
  // Recovery is tested after the drain, so a recovery that begins during it also ends the query.
  if (registry == nullptr || !hub.drain_activity(ActivityKey{std::nullopt}) || registry->in_session_recovery()) {
    return std::nullopt;
  }
  auto focus = read_focus_days(registry->registry_connection(), start, days);
  if (!focus) return std::nullopt;
  return std::move(*focus);
}

// The returned bool tells only whether the command was sent. The report, or nullopt, reaches done
// when the command runs on the hub.
bool query_time(StoreClient& client, core::ids::ProfileId profile, core::TimeReportRequest request,
                std::move_only_function<void(std::optional<TimeReport>)> done) {
  return client
      .send(StoreCommandKind::query_time,
            [profile, request = std::move(request), done = std::move(done)](StoreHub& hub) mutable {
              done(run_query_time(hub, profile, request));
            })
      .has_value();
}

bool query_focus(StoreClient& client, std::int64_t start, std::uint32_t days,
                 std::move_only_function<void(std::optional<std::vector<FocusDay>>)> done) {
  return client
      .send(StoreCommandKind::query_focus,
            [start, days, done = std::move(done)](StoreHub& hub) mutable { done(run_query_focus(hub, start, days)); })
      .has_value();
}

// Each call makes a new id, so sending the same sites twice produces two batches with different
// ids.
bool record_time_batch(StoreClient& client, core::ids::ProfileId profile, std::vector<core::TimeBucket> sites,
                       std::int64_t retain_from_hour) {
  return client.submit_activity_batch(TimeBatch{core::new_ulid(), profile, std::move(sites), retain_from_hour});
}

bool clear_time_spent(StoreClient& client, core::ids::ProfileId profile, std::optional<std::int64_t> from_hour) {
  return client.submit_activity_batch(ClearTimeBatch{profile, from_hour});
}

bool record_focus_session(StoreClient& client, FocusBatch session) {
  return client.submit_activity_batch(std::move(session));
}

}  // namespace nomvel::store
