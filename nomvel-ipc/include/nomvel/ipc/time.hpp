#pragma once
// The calls of time tracking and of the focus timer (module "nomvel_ipc::time"), and of per-site zoom (module
// "nomvel_ipc::zoom"), read from the front-end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

namespace time {

namespace time_call {
// Time over `buckets` spans of `bucket_hours` local hours from local hour `from_hour`, narrowed to `site` when given.
struct Report {
  std::int64_t from_hour = 0;
  std::uint32_t bucket_hours = 0;
  std::uint32_t buckets = 0;
  std::optional<std::string> site;
  friend bool operator==(const Report&, const Report&) = default;
};
// Focus per local day from local day `from_day`.
struct FocusDays {
  std::int64_t from_day = 0;
  std::uint32_t days = 0;
  friend bool operator==(const FocusDays&, const FocusDays&) = default;
};
using TimeCall = std::variant<time_call::Report, time_call::FocusDays>;
NOMVEL_JSON_TYPE(TimeCall);
}  // namespace time_call
using time_call::TimeCall;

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

}  // namespace zoom

}  // namespace nomvel::ipc
