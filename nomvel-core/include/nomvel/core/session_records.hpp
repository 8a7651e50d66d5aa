#pragma once
// Persisted forms of the browser session: a recently closed tab as the session snapshot keeps it, and the oldest
// stored session form (a list of tabs and the index of the active one), still read when an old profile is imported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core {

struct BoundedClosedTab {
  ids::ProfileId profile;
  ids::SpaceId space;
  std::string url;
  std::string title;
  // Page zoom as a factor (1.0 is 100 %).
  double zoom = 1.0;
  std::optional<ids::ClosedSessionId> session_id;
  // Unix milliseconds of the close.
  std::optional<std::uint64_t> closed_at_ms;
  friend bool operator==(const BoundedClosedTab&, const BoundedClosedTab&) = default;
};

struct V1Tab {
  std::string url;
  std::string title;
  friend bool operator==(const V1Tab&, const V1Tab&) = default;
};

struct V1Session {
  static constexpr std::size_t kMaxTabs = 1024;
  static constexpr std::size_t kMaxUrlBytes = 8192;
  static constexpr std::size_t kMaxTitleBytes = 2048;

  std::vector<V1Tab> tabs;
  std::uint64_t active = 0;
  friend bool operator==(const V1Session&, const V1Session&) = default;
};

// The element check of the stored tab list: a URL of at most 8,192 bytes and a title of at most 2,048.
bool check_v1_tab(const V1Tab& tab);

NOMVEL_JSON_TYPE(BoundedClosedTab);
NOMVEL_JSON_TYPE(V1Tab);
NOMVEL_JSON_TYPE(V1Session);

}  // namespace nomvel::core
