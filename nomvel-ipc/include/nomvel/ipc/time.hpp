#pragma once
// Time tracking and the focus timer (module "nomvel_ipc::time") and per-site zoom (module "nomvel_ipc::zoom"): the
// calls read from the front-end, and the replies, views and failures written to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/time_focus.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

namespace time {

namespace time_call {
// Time over `buckets` spans of `bucket_hours` local hours from local hour `from_hour`, narrowed to `site` when given.
struct Report {
  std::int32_t from_hour = 0;
  std::uint32_t bucket_hours = 0;
  std::uint32_t buckets = 0;
  std::optional<std::string> site;
  friend bool operator==(const Report&, const Report&) = default;
};
// Focus per local day from local day `from_day`.
struct FocusDays {
  std::int32_t from_day = 0;
  std::uint32_t days = 0;
  friend bool operator==(const FocusDays&, const FocusDays&) = default;
};
using TimeCall = std::variant<time_call::Report, time_call::FocusDays>;
NOMVEL_JSON_TYPE(TimeCall);
}  // namespace time_call
using time_call::TimeCall;

// The first local hour of bucket `index` of a report: buckets follow one another without gap from `from_hour`.
std::int64_t report_bucket_start_hour(const time_call::Report& report, std::uint32_t index);

// How many time calls may be in flight at once; one more is answered with `TimeError::Capacity`.
inline constexpr std::size_t kTimeCallsInFlight = 4;

// Seconds in one bucket, on the web and in Work.
struct TimeBucketView {
  std::uint32_t browse = 0;
  std::uint32_t work = 0;
  friend bool operator==(const TimeBucketView&, const TimeBucketView&) = default;
};
NOMVEL_JSON_TYPE(TimeBucketView);

// One site's time in the reported span; `series` holds seconds per bucket for the few leading sites and is empty
// (never null) for the rest.
struct SiteTimeView {
  std::string site;
  std::optional<IconRef> icon;
  std::uint32_t seconds = 0;
  std::uint32_t opens = 0;
  std::vector<std::uint32_t> series;
  friend bool operator==(const SiteTimeView&, const SiteTimeView&) = default;
};
NOMVEL_JSON_TYPE(SiteTimeView);

// Focus on one local day.
struct FocusDayView {
  std::int32_t day = 0;
  std::uint32_t seconds = 0;
  std::uint32_t sessions = 0;
  std::uint32_t completed = 0;
  friend bool operator==(const FocusDayView&, const FocusDayView&) = default;
};
NOMVEL_JSON_TYPE(FocusDayView);

// Why a time call got no report.
enum class TimeError : std::uint8_t { Invalid, Unavailable, Capacity };
NOMVEL_JSON_TYPE(TimeError);

namespace time_response {
struct Report {
  std::vector<TimeBucketView> buckets;
  TimeBucketView previous;  // the same span just before, for comparison
  std::vector<SiteTimeView> sites;
  friend bool operator==(const Report&, const Report&) = default;
};
struct FocusDays {
  std::vector<FocusDayView> days;
  friend bool operator==(const FocusDays&, const FocusDays&) = default;
};
struct Error {
  TimeError error = TimeError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
using TimeResponse = std::variant<time_response::Report, time_response::FocusDays, time_response::Error>;
NOMVEL_JSON_TYPE(TimeResponse);
}  // namespace time_response
using time_response::TimeResponse;

namespace focus_control {
struct Start {
  std::uint32_t minutes = 0;
  bool breaks = false;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
// Lets one shut site through for a few minutes.
struct Allow {
  std::string site;
  friend bool operator==(const Allow&, const Allow&) = default;
};
// Ends the running phase now: a break, or a round.
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
using FocusControl = std::variant<focus_control::Start, focus_control::Stop, focus_control::Allow, focus_control::Skip>;
NOMVEL_JSON_TYPE(FocusControl);
}  // namespace focus_control
using focus_control::FocusControl;

enum class FocusPhaseView : std::uint8_t { Focus, Break, LongBreak };
NOMVEL_JSON_TYPE(FocusPhaseView);

// The running focus session. The three instants are Unix milliseconds, written as JSON integers: a clock's
// milliseconds stay far inside the range a front-end number holds exactly.
struct FocusView {
  FocusPhaseView phase = FocusPhaseView::Focus;
  std::int64_t started_at = 0;
  std::int64_t phase_started_at = 0;
  std::int64_t phase_ends_at = 0;
  std::uint32_t minutes = 0;
  bool breaks = false;
  std::uint32_t break_minutes = 0;
  std::uint32_t long_break_minutes = 0;
  std::uint32_t rounds = 0;
  std::uint32_t focused = 0;  // seconds in finished rounds and the running one
  std::vector<std::string> allowed;
  friend bool operator==(const FocusView&, const FocusView&) = default;
};
NOMVEL_JSON_TYPE(FocusView);
NOMVEL_JSON_HOLDS_REALS(FocusView);

// The session as the chrome shows it at `now_ms`: its plan's break lengths, the seconds of its finished rounds
// (saturating) and the sites let through at that moment.
FocusView focus_view(const core::FocusSession& session, std::int64_t now_ms);

// A site that a focus round keeps shut.
struct ShutSiteView {
  std::string site;
  std::optional<IconRef> icon;
  friend bool operator==(const ShutSiteView&, const ShutSiteView&) = default;
};
NOMVEL_JSON_TYPE(ShutSiteView);

// The running session, if any, and the sites a focus round keeps shut (listed even while no session runs).
struct FocusStatus {
  std::optional<FocusView> session;
  std::vector<ShutSiteView> shut;
  friend bool operator==(const FocusStatus&, const FocusStatus&) = default;
};
NOMVEL_JSON_TYPE(FocusStatus);
NOMVEL_JSON_HOLDS_REALS(FocusStatus);

// The typed event that carries one FocusStatus.
inline constexpr std::string_view kFocusTyped = "focus-changed";

}  // namespace time

namespace zoom {

namespace zoom_call {
// The sites the profile zoomed, by name.
struct Levels {
  friend bool operator==(const Levels&, const Levels&) = default;
};
// Shows one site at the default zoom again.
struct Forget {
  std::string site;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct ForgetAll {
  friend bool operator==(const ForgetAll&, const ForgetAll&) = default;
};
using ZoomCall = std::variant<zoom_call::Levels, zoom_call::Forget, zoom_call::ForgetAll>;
NOMVEL_JSON_TYPE(ZoomCall);
}  // namespace zoom_call
using zoom_call::ZoomCall;

// How many zoom calls may be in flight at once; one more is answered with `ZoomError::Capacity`.
inline constexpr std::size_t kZoomCallsInFlight = 2;

struct ZoomLevelView {
  std::string site;
  std::uint16_t percent = 0;  // whole percent
  friend bool operator==(const ZoomLevelView&, const ZoomLevelView&) = default;
};
NOMVEL_JSON_TYPE(ZoomLevelView);

// Why a zoom call got no levels: the body of `TimeError` under its own name.
enum class ZoomError : std::uint8_t { Invalid, Unavailable, Capacity };
NOMVEL_JSON_TYPE(ZoomError);

namespace zoom_response {
struct Levels {
  std::vector<ZoomLevelView> levels;
  friend bool operator==(const Levels&, const Levels&) = default;
};
struct Error {
  ZoomError error = ZoomError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
using ZoomResponse = std::variant<zoom_response::Levels, zoom_response::Error>;
NOMVEL_JSON_TYPE(ZoomResponse);
}  // namespace zoom_response
using zoom_response::ZoomResponse;

}  // namespace zoom

}  // namespace nomvel::ipc
