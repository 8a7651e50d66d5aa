#include "nomvel/ipc/time.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

namespace time {

namespace time_call {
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

namespace focus_control {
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

}  // namespace zoom

}  // namespace nomvel::ipc
