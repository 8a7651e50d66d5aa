#include "nomvel/core/session_records.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

namespace {
}

bool check_v1_tab(const V1Tab& tab) {
  return tab.url.size() <= V1Session::kMaxUrlBytes && tab.title.size() <= V1Session::kMaxTitleBytes;
}

NOMVEL_JSON_TYPE(BoundedClosedTab) {
  using T = BoundedClosedTab;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedClosedTab")
                                .field("profile", &T::profile, json::required)
                                .field("space", &T::space, json::required)
                                .field("url", &T::url, json::required)
                                .field("title", &T::title, json::required)
                                .field("zoom", &T::zoom, json::required)
                                .field("session_id", &T::session_id, json::omit_when_none)
                                .field("closed_at_ms", &T::closed_at_ms, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Tab) {
  static const auto& decl = json::record<V1Tab>(modules::kSession, "V1Tab")
                                .field("url", &V1Tab::url, json::required)
                                .field("title", &V1Tab::title, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Session) {
  static const auto& decl = json::record<V1Session>(modules::kSession, "V1Session")
                                .bounded_field("tabs", &V1Session::tabs, V1Session::kMaxTabs, &check_v1_tab,
                                               json::required)
                                .field("active", &V1Session::active, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::core
