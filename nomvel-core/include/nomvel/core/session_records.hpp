#pragma once
// Persisted forms of the browser session: a recently closed tab as the session snapshot keeps it, and the oldest
// stored session form (a list of tabs and the index of the active one), still read when an old profile is imported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core {

// Byte limits of the stored texts, the same in every session form.
inline constexpr std::size_t kSessionNameMaxBytes = 1024;
inline constexpr std::size_t kSessionUrlMaxBytes = 8192;
inline constexpr std::size_t kSessionTitleMaxBytes = 2048;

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
  static constexpr std::size_t kMaxUrlBytes = kSessionUrlMaxBytes;
  static constexpr std::size_t kMaxTitleBytes = kSessionTitleMaxBytes;

  std::vector<V1Tab> tabs;
  std::uint64_t active = 0;
  friend bool operator==(const V1Session&, const V1Session&) = default;
};

// The element check of the stored tab list: a URL of at most 8,192 bytes and a title of at most 2,048.
bool check_v1_tab(const V1Tab& tab);

// The split layout of the older forms: a leaf names an item by text, a split keeps its axis as the text "row" or
// "col". Read with the same depth (64) and leaf (1,024) limits as the current split tree.
struct LegacySplitPane {
  struct Leaf {
    std::string item;  // at most 26 bytes
  };
  struct Split {
    std::string axis;  // "row" or "col"
    double ratio = 0.5;
    std::unique_ptr<LegacySplitPane> a;
    std::unique_ptr<LegacySplitPane> b;
  };
  std::variant<Leaf, Split> node;
};

inline constexpr std::size_t kStoredIdMaxBytes = 26;
inline constexpr std::size_t kStoredKindMaxBytes = 7;
inline constexpr std::size_t kStoredSectionMaxBytes = 6;

// The older stored form: identifiers are plain texts, checked only for length; what they mean is decided when the
// form is converted.
struct StoredProfile {
  std::string id;
  std::string name;
  std::string kind;
  friend bool operator==(const StoredProfile&, const StoredProfile&) = default;
};

struct StoredSpace {
  std::string id;
  std::string profile;
  std::string name;
  friend bool operator==(const StoredSpace&, const StoredSpace&) = default;
};

struct StoredItem {
  std::string id;
  std::optional<std::string> parent;
  std::optional<std::string> profile;
  std::optional<std::string> space;
  std::optional<std::string> section;
  std::optional<std::string> folder;
  std::optional<std::string> url;
  std::optional<std::string> title;
  friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

struct StoredSession {
  std::uint32_t v = 0;
  std::vector<StoredProfile> profiles;
  std::vector<StoredSpace> spaces;
  std::vector<StoredItem> items;
  std::optional<std::string> active_space;
  std::optional<std::string> active_item;
  std::optional<LegacySplitPane> splits;
};

// The element checks of its lists: the byte lengths of its texts.
bool check_stored_profile(const StoredProfile& profile);
bool check_stored_space(const StoredSpace& space);
bool check_stored_item(const StoredItem& item);

NOMVEL_JSON_TYPE(BoundedClosedTab);
NOMVEL_JSON_HOLDS_REALS(BoundedClosedTab);
NOMVEL_JSON_TYPE(V1Tab);
NOMVEL_JSON_TYPE(V1Session);
NOMVEL_JSON_TYPE(LegacySplitPane);
NOMVEL_JSON_HOLDS_REALS(LegacySplitPane);
NOMVEL_JSON_TYPE(StoredProfile);
NOMVEL_JSON_TYPE(StoredSpace);
NOMVEL_JSON_TYPE(StoredItem);
NOMVEL_JSON_TYPE(StoredSession);
NOMVEL_JSON_HOLDS_REALS(StoredSession);

}  // namespace nomvel::core
