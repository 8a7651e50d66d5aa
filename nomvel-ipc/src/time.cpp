/*
 * Declares the JSON calls, answers and views for time reports, focus sessions and zoom levels, and
 * turns a core focus session into the view that is sent. A call arrives as a union told apart by
 * its kind key, and the answer is a second union that adds an error variant. Calls and answers
 * reuse variant names, so they live in separate namespaces. focus_view is the one step with real
 * conversion: it maps the phase, limits the focused time and drops allowances that have run out.
 */
#include "nomvel/ipc/time.hpp"

#include <algorithm>
#include <limits>

#include "call_errors.hpp"
#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

namespace time {

namespace time_call {
// The alias c picks the call's own Report and FocusDays, which are different types from those of
// the same names in time_response. The kind key decides which fields are expected: report needs
// from_hour, bucket_hours and buckets, focus_days needs from_day and days.
NOMVEL_JSON_TYPE(TimeCall) {
  namespace c = time_call;
  static const auto& decl =
      json::tagged_union<TimeCall>(modules::kTime, "TimeCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Report>("Report", {},
                              json::fields<c::Report>()
                                  .field("from_hour", &c::Report::from_hour, json::required)
                                  .field("bucket_hours", &c::Report::bucket_hours, json::required)
                                  .field("buckets", &c::Report::buckets, json::required)
                                  .field("site", &c::Report::site, json::null_when_none))
          .variant<c::FocusDays>("FocusDays", {},
                                 json::fields<c::FocusDays>()
                                     .field("from_day", &c::FocusDays::from_day, json::required)
                                     .field("days", &c::FocusDays::days, json::required))
          .build();
  return decl;
}
}  // namespace time_call

// Gives the hour at which a bucket starts, counting from index 0, which starts at from_hour
// itself. With from_hour 1000 and bucket_hours 24, index 3 starts at hour 1072. The index is not
// compared with the number of buckets in the report, so that is left to the caller.
std::int64_t report_bucket_start_hour(const time_call::Report& report, std::uint32_t index) {
  // Both from_hour and index are widened before the arithmetic. In 32 bits an index of
  // 4,000,000,000 with 24-hour buckets would wrap, since the product is 96,000,000,000. The braces
  // also make the compiler refuse a from_hour type that might not fit.
  return std::int64_t{report.from_hour} + std::int64_t{index} * report.bucket_hours;
}

// A bucket does not carry its own start, so a receiver has to place it by its position in the
// list, as report_bucket_start_hour does.
NOMVEL_JSON_TYPE(TimeBucketView) {
  using T = TimeBucketView;
  static const auto& decl = json::record<T>(modules::kTime, "TimeBucketView")
                                .field("browse", &T::browse, json::required, " Seconds on web pages.")
                                .field("work", &T::work, json::required, " Seconds in Work.")
                                .build();
  return decl;
}

// series may be empty while seconds is not, so a site's total has to be read from seconds and not
// added up from series.
NOMVEL_JSON_TYPE(SiteTimeView) {
  using T = SiteTimeView;
  static const auto& decl =
      json::record<T>(modules::kTime, "SiteTimeView")
          .field("site", &T::site, json::required)
          .field("icon", &T::icon, json::null_when_none)
          .field("seconds", &T::seconds, json::required)
          .field("opens", &T::opens, json::required, " Times the site was come to, rather than returned to.")
          .field("series", &T::series, json::required,
                 " Seconds per bucket, for the few leading sites; empty for the rest.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(FocusDayView) {
  using T = FocusDayView;
  static const auto& decl = json::record<T>(modules::kTime, "FocusDayView")
                                .field("day", &T::day, json::required)
                                .field("seconds", &T::seconds, json::required)
                                .field("sessions", &T::sessions, json::required)
                                .field("completed", &T::completed, json::required)
                                .build();
  return decl;
}

// The shape comes from call_errors::declare, which ZoomError uses as well. Only the module and the
// name are chosen here, so a change to the shared declaration reaches both.
NOMVEL_JSON_TYPE(TimeError) {
  static const auto& decl = call_errors::declare<TimeError>(modules::kTime, "TimeError");
  return decl;
}

namespace time_response {
// The kinds report and focus_days match the two calls, and error can stand in for either. In that
// variant error is both the value of kind and the key that holds the details.
NOMVEL_JSON_TYPE(TimeResponse) {
  namespace r = time_response;
  static const auto& decl =
      json::tagged_union<TimeResponse>(modules::kTime, "TimeResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<r::Report>("Report", {},
                              json::fields<r::Report>()
                                  .field("buckets", &r::Report::buckets, json::required)
                                  .field("previous", &r::Report::previous, json::required)
                                  .field("sites", &r::Report::sites, json::required))
          .variant<r::FocusDays>("FocusDays", {},
                                 json::fields<r::FocusDays>().field("days", &r::FocusDays::days, json::required))
          .variant<r::Error>("Error", {}, json::fields<r::Error>().field("error", &r::Error::error, json::required))
          .build();
  return decl;
}
}  // namespace time_response

namespace focus_control {
// Only start and allow carry fields. Stop and skip are bare tags, so they cross as an object with
// nothing but kind.
NOMVEL_JSON_TYPE(FocusControl) {
  namespace c = focus_control;
  static const auto& decl =
      json::tagged_union<FocusControl>(modules::kTime, "FocusControl", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Start>("Start", {},
                             json::fields<c::Start>()
                                 .field("minutes", &c::Start::minutes, json::required)
                                 .field("breaks", &c::Start::breaks, json::required))
          .unit<c::Stop>("Stop")
          .variant<c::Allow>("Allow", {}, json::fields<c::Allow>().field("site", &c::Allow::site, json::required))
          .unit<c::Skip>("Skip")
          .build();
  return decl;
}
}  // namespace focus_control

NOMVEL_JSON_TYPE(FocusPhaseView) {
  using E = FocusPhaseView;
  static const auto& decl = json::enumeration<E>(modules::kTime, "FocusPhaseView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Focus, "Focus")
                                .value(E::Break, "Break")
                                .value(E::LongBreak, "LongBreak")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FocusView) {
  using T = FocusView;
  // Made before decl, whose initialiser uses it. A type_override applies to the field added just
  // before it, so the two lines must be moved together. A double holds whole numbers exactly up to
  // 9,007,199,254,740,992, far above present-day Unix milliseconds, so describing the times as f64
  // loses nothing.
  static const auto f64 = json::TypeRef::primitive("f64");
  static const auto& decl =
      json::record<T>(modules::kTime, "FocusView")
          .field("phase", &T::phase, json::required)
          .field("started_at", &T::started_at, json::required, " Unix milliseconds.")
          .type_override(f64)
          .field("phase_started_at", &T::phase_started_at, json::required, " Unix milliseconds.")
          .type_override(f64)
          .field("phase_ends_at", &T::phase_ends_at, json::required, " Unix milliseconds.")
          .type_override(f64)
          .field("minutes", &T::minutes, json::required)
          .field("breaks", &T::breaks, json::required)
          .field("break_minutes", &T::break_minutes, json::required)
          .field("long_break_minutes", &T::long_break_minutes, json::required)
          .field("rounds", &T::rounds, json::required)
          .field("focused", &T::focused, json::required,
                 " Seconds focused in finished rounds; the running round adds to it.")
          .field("allowed", &T::allowed, json::required)
          .build();
  return decl;
}

// Copies a core session into the form that is sent. now_ms serves only to sort out ended
// allowances: it is not compared with the phase's end, so a phase that is past its end is still
// reported as the session holds it.
FocusView focus_view(const core::FocusSession& session, std::int64_t now_ms) {
  FocusView view;
  // There is no default case, so a compiler can warn about a phase that is not listed. A phase
  // added to core::FocusPhase needs a case here, or view.phase keeps the value a new FocusView
  // starts with.
  switch (session.phase) {
    case core::FocusPhase::Focus:
      view.phase = FocusPhaseView::Focus;
      break;
    case core::FocusPhase::Break:
      view.phase = FocusPhaseView::Break;
      break;
    case core::FocusPhase::LongBreak:
      view.phase = FocusPhaseView::LongBreak;
      break;
  }
  view.started_at = session.started_ms;
  view.phase_started_at = session.phase_started_ms;
  view.phase_ends_at = session.phase_ends_ms;
  view.minutes = session.plan.minutes;
  view.breaks = session.plan.breaks;
  // Both break lengths follow from the plan's minutes and are filled in even when breaks is off,
  // so a reader has to look at breaks before using them.
  const auto breaks = core::focus_break_minutes(session.plan.minutes);
  view.break_minutes = breaks.short_break;
  view.long_break_minutes = breaks.long_break;
  view.rounds = session.rounds;
  // Finished rounds only: the chrome adds the running round from `phase_started_at` as it ticks.
  const std::int64_t seconds = std::max<std::int64_t>(session.focused_ms, 0) / 1000;
  // Seconds are rounded down and never negative: 1,999 ms gives 1, and -500 ms is first raised to
  // 0. The upper limit is applied in 64 bits before the cast, so a larger total stops at
  // 4,294,967,295 and does not wrap round to a small number.
  view.focused = static_cast<std::uint32_t>(
      std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
  for (const auto& allowance : session.allowances) {
    // The end is exclusive: an allowance whose until_ms equals now_ms is already over. The
    // session's order is kept, and a site with two running allowances is listed twice.
    if (allowance.until_ms > now_ms) view.allowed.push_back(allowance.site);
  }
  return view;
}

NOMVEL_JSON_TYPE(ShutSiteView) {
  using T = ShutSiteView;
  static const auto& decl = json::record<T>(modules::kTime, "ShutSiteView")
                                .field("site", &T::site, json::required)
                                .field("icon", &T::icon, json::null_when_none)
                                .build();
  return decl;
}

// shut is required even when session is null, so a receiver finds the list in both cases.
NOMVEL_JSON_TYPE(FocusStatus) {
  using T = FocusStatus;
  static const auto& decl = json::record<T>(modules::kTime, "FocusStatus")
                                .field("session", &T::session, json::null_when_none,
                                       " The running session; null when none runs.")
                                .field("shut", &T::shut, json::required)
                                .build();
  return decl;
}

}  // namespace time

namespace zoom {

namespace zoom_call {
NOMVEL_JSON_TYPE(ZoomCall) {
  namespace c = zoom_call;
  static const auto& decl =
      json::tagged_union<ZoomCall>(modules::kZoom, "ZoomCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<c::Levels>("Levels")
          .variant<c::Forget>("Forget", {}, json::fields<c::Forget>().field("site", &c::Forget::site, json::required))
          .unit<c::ForgetAll>("ForgetAll")
          .build();
  return decl;
}
}  // namespace zoom_call

NOMVEL_JSON_TYPE(ZoomLevelView) {
  using T = ZoomLevelView;
  static const auto& decl = json::record<T>(modules::kZoom, "ZoomLevelView")
                                .field("site", &T::site, json::required)
                                .field("percent", &T::percent, json::required, " Whole percent.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ZoomError) {
  static const auto& decl = call_errors::declare<ZoomError>(modules::kZoom, "ZoomError");
  return decl;
}

namespace zoom_response {
// Three kinds of call share one kind of success here. Forget and forget_all have no variant of
// their own, which leaves levels or error as the possible answers.
NOMVEL_JSON_TYPE(ZoomResponse) {
  namespace r = zoom_response;
  static const auto& decl =
      json::tagged_union<ZoomResponse>(modules::kZoom, "ZoomResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<r::Levels>("Levels", {},
                              json::fields<r::Levels>().field("levels", &r::Levels::levels, json::required))
          .variant<r::Error>("Error", {}, json::fields<r::Error>().field("error", &r::Error::error, json::required))
          .build();
  return decl;
}
}  // namespace zoom_response

}  // namespace zoom

}  // namespace nomvel::ipc
