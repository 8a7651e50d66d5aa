/*
 * Answers calls for time reports and focus days by sending a read job to the store and turning
 * what comes back into the front end's form. run_time_call checks the call and queues a job that
 * carries the reply with it. The job's body reads the store, puts the result in the job and
 * returns the job inside a message. answer_time_query takes the job out of that message, adds site
 * icons to a report and calls the reply. Calls that fail the checks or cannot be queued are
 * answered at once.
 */
#include "nomvel/app/shell/time_calls.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/ipc/call_checks.hpp"

namespace nomvel::app {

namespace time_calls {

namespace response = ipc::time::time_response;
using ipc::time::TimeError;

// result_of attaches the job at this position and answer_time_query detaches it from there, so
// both must use the same value.
constexpr std::size_t kTimeCallJobAt = 24;
// The sites of one report whose icons are asked for.
constexpr std::size_t kMaxReportIconSites = 512;

// A call on its way through the store reader and back. The reply is shared with the shell's side so that a job the
// reader refuses can still be answered at once.
struct TimeCallJob {
  core::ids::ProfileId profile;
  std::shared_ptr<TimeReply> reply;
  // Tells answer_time_query which of the two results below to look at; the other one stays empty.
  bool focus_days = false;
  std::optional<StoredTimeReport> report;
  std::optional<std::vector<StoredFocusDay>> days;
};

StoreReadOutput result_of(TimeCallJob job) {
  ShellMessage result(shell_kind::kTimeAnswer);
  result.attach(kTimeCallJobAt, std::move(job));
  return StoreReadOutput(std::move(result));
}

// Negative counts become 0 and counts above 4294967295 become 4294967295, where a plain cast would
// wrap around.
std::uint32_t saturated_count(std::int64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

ipc::time::TimeBucketView bucket_view(const StoredTimeTotals& totals) {
  return {front_end_seconds(totals.browse_ms), front_end_seconds(totals.work_ms)};
}

}  // namespace time_calls

// Part seconds are dropped before the clamp: 1999 ms gives 1, 999 ms gives 0, and a negative time
// gives 0.
std::uint32_t front_end_seconds(std::int64_t milliseconds) {
  return time_calls::saturated_count(milliseconds / 1'000);
}

ipc::time::TimeResponse time_report_response(const StoredTimeReport& report) {
  time_calls::response::Report out;
  for (const auto& bucket : report.buckets) out.buckets.push_back(time_calls::bucket_view(bucket));
  out.previous = time_calls::bucket_view(report.previous);
  for (const auto& place : report.places) {
    if (place.place.empty()) continue;  // Work's time, in the buckets
    ipc::time::SiteTimeView site;
    site.site = place.place;
    site.seconds = front_end_seconds(place.spent_ms);
    site.opens = time_calls::saturated_count(place.opens);
    for (const std::int64_t spent : place.series) site.series.push_back(front_end_seconds(spent));
    out.sites.push_back(std::move(site));
  }
  return out;
}

ipc::time::TimeResponse focus_days_response(const std::vector<StoredFocusDay>& days) {
  time_calls::response::FocusDays out;
  for (const auto& day : days) {
    using Day = std::numeric_limits<std::int32_t>;
    // Clamped to the signed range, not through saturated_count, so that negative day numbers keep
    // their value.
    const auto local_day = static_cast<std::int32_t>(std::clamp<std::int64_t>(day.day, Day::min(), Day::max()));
    out.days.push_back({local_day, front_end_seconds(day.focused_ms), time_calls::saturated_count(day.sessions),
                        time_calls::saturated_count(day.completed)});
  }
  return out;
}

void run_time_call(ShellState& state, core::ids::ProfileId profile, const ipc::time::TimeCall& call, TimeReply reply,
                   const TimeCallScope& scope) {
  using time_calls::TimeError;
  // Usable only until reply is moved into the job below; later failures have to answer through
  // waiting.
  const auto fail = [&](TimeError error) { reply(time_calls::response::Error{error}); };
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile || !ipc::time_call_is_valid(call)) {
    return fail(TimeError::Invalid);
  }
  time_calls::TimeCallJob job;
  job.profile = profile;
  job.reply = std::make_shared<TimeReply>(std::move(reply));
  // The job, with its own pointer to the reply, is moved into the body, so this second pointer is
  // what still reaches the reply if the job never runs.
  const std::shared_ptr<TimeReply> waiting = job.reply;
  StoreReadJob body;
  if (const auto* focus = std::get_if<ipc::time::time_call::FocusDays>(&call)) {
    job.focus_days = true;
    // The start and length are copied into the body because call is only a reference and the body
    // runs later.
    body = [job = std::move(job), start = focus->from_day, days = focus->days](AppStorePort& store) mutable {
      job.days = store.read_focus_days(start, days);
      return time_calls::result_of(std::move(job));
    };
  } else {
    const auto& report = std::get<ipc::time::time_call::Report>(call);
    const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
    if (record == nullptr || record->kind == core::ProfileKind::Incognito || scope.profile_being_deleted) {
      return (*waiting)(time_calls::response::Error{TimeError::Unavailable});
    }
    // Runs before the read is queued, so that whatever it hands to the store comes ahead of this
    // report's read.
    if (scope.charge_time) scope.charge_time();
    core::TimeReportRequest request{report.site, report.from_hour, report.bucket_hours, report.buckets};
    body = [job = std::move(job), request = std::move(request)](AppStorePort& store) mutable {
      job.report = store.read_time_report(job.profile, request);
      return time_calls::result_of(std::move(job));
    };
  }
  if (!state.read_lanes || !queue_store_read_job(*state.read_lanes, StoreReadKind::time_report, std::move(body))) {
    (*waiting)(time_calls::response::Error{TimeError::Unavailable});
  }
}

void answer_time_query(ShellState& state, FaviconCache& cache, ShellMessage& message) {
  auto job = message.detach<time_calls::TimeCallJob>(time_calls::kTimeCallJobAt);
  if (!job || !job->reply || !*job->reply) return;
  TimeReply& reply = *job->reply;
  if (job->focus_days) {
    // Only a missing result is an error; a present but empty list is answered as zero days.
    if (!job->days) return reply(time_calls::response::Error{time_calls::TimeError::Unavailable});
    return reply(focus_days_response(*job->days));
  }
  if (!job->report) return reply(time_calls::response::Error{time_calls::TimeError::Unavailable});
  auto answer = time_report_response(*job->report);
  // Refers into answer, so icons set through it go out with the reply.
  auto& sites = std::get<time_calls::response::Report>(answer).sites;
  // A report names sites, not pages: each is looked up as its bare host and as its "www." host, the first found
  // shown.
  std::vector<FaviconOriginEntry> entries;
  for (std::size_t n = 0; n < sites.size() && n < time_calls::kMaxReportIconSites; ++n) {
    entries.push_back(FaviconOriginEntry{sites[n].site, std::nullopt});
  }
  auto icons = panel_icons_for(state, cache, job->profile, collect_candidate_site_addresses(entries));
  for (std::size_t n = 0; 2 * n + 1 < icons.size() && n < sites.size(); ++n) {
    sites[n].icon = icons[2 * n] ? std::move(icons[2 * n]) : std::move(icons[2 * n + 1]);
  }
  reply(std::move(answer));
}

}  // namespace nomvel::app
