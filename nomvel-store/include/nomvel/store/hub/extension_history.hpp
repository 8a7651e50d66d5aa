#pragma once
// The history that browser extensions see of a profile: searches grouped by URL, the visits of one URL, the most
// visited sites, and three removals. Every answer is bounded, and a removal writes the profile's buffered visits and
// disposes of its session backup first, so that nothing removed comes back from a buffer or a backup.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::store {

class HubProfileAccess;
class StoreClient;

inline constexpr std::uint32_t EXTENSION_HISTORY_MAX_RESULTS = 1'000;
inline constexpr std::uint32_t TOP_SITES_MAX = 10;
inline constexpr std::int64_t kTopSitesLookBackSeconds = 7'776'000;  // 90 days
inline constexpr std::size_t REMOVED_URLS_MAX = 1'000;

// The eight request kinds, in the order of their numbers; 5 to 7 remove.
namespace extension_history_request {
struct Search {
  std::string text;  // blank matches everything
  std::int64_t start = 0;  // Unix seconds, inclusive
  std::int64_t end = 0;    // Unix seconds, exclusive
  std::uint32_t max_results = 0;
};
struct Visits {
  std::string url;
};
struct UrlEntry {
  std::string url;
};
struct TopSites {
  std::uint32_t max_results = 0;
};
struct Unserved {};
struct DeleteUrl {
  std::string url;
};
struct DeleteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct DeleteAll {};
}  // namespace extension_history_request

using ExtensionHistoryRequest =
    std::variant<extension_history_request::Search, extension_history_request::Visits,
                 extension_history_request::UrlEntry, extension_history_request::TopSites,
                 extension_history_request::Unserved, extension_history_request::DeleteUrl,
                 extension_history_request::DeleteRange, extension_history_request::DeleteAll>;

// One URL of a search with counts over all of its visits.
struct ExtensionHistoryEntry {
  std::int64_t first = 0;  // the URL's smallest history id
  std::string url;
  std::string title;  // of the newest visit, through `page_title_or_untitled`
  std::int64_t latest = 0;
  std::int64_t visits = 0;
  friend bool operator==(const ExtensionHistoryEntry&, const ExtensionHistoryEntry&) = default;
};

struct ExtensionHistoryVisit {
  std::int64_t id = 0;
  std::int64_t first = 0;  // the URL's smallest history id
  std::int64_t visited_at = 0;
  friend bool operator==(const ExtensionHistoryVisit&, const ExtensionHistoryVisit&) = default;
};

struct ExtensionTopSite {
  std::string url;
  std::string title;
  friend bool operator==(const ExtensionTopSite&, const ExtensionTopSite&) = default;
};

namespace extension_history_reply {
struct Entries {
  std::vector<ExtensionHistoryEntry> entries;
  friend bool operator==(const Entries&, const Entries&) = default;
};
struct Visits {
  std::vector<ExtensionHistoryVisit> visits;
  friend bool operator==(const Visits&, const Visits&) = default;
};
struct TopSites {
  std::vector<ExtensionTopSite> sites;
  friend bool operator==(const TopSites&, const TopSites&) = default;
};
struct Removed {
  std::vector<std::string> urls;  // the URLs left without any visit
  std::uint32_t count = 0;        // history rows deleted, saturated
  bool more = false;              // the URL list was not computed in full
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace extension_history_reply

using ExtensionHistoryReply =
    std::variant<extension_history_reply::Entries, extension_history_reply::Visits, extension_history_reply::TopSites,
                 extension_history_reply::Removed, extension_history_reply::Unavailable>;

// The storage actor's handler. `clock` gives the wall time that top sites look back from. A failure of SQLite or of
// the profile's connection is logged ("store: extension history failed for profile <id>: <error>") and rolls a
// removal back whole; every refusal answers `Unavailable`.
ExtensionHistoryReply run_extension_history(HubProfileAccess& hub, core::ids::ProfileId profile,
                                            const ExtensionHistoryRequest& request, platform::Clock& clock);

// The request operation: sends the request as given and waits at most 2 seconds; `Unavailable` when the store
// cannot be reached or does not answer in time.
ExtensionHistoryReply run_extension_history_request(StoreClient& client, core::ids::ProfileId profile,
                                                    ExtensionHistoryRequest request);

}  // namespace nomvel::store
