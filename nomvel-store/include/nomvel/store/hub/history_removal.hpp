#pragma once
// Forgetting pages and clearing history of a profile database, with what is derived from the visits (page icons,
// search queries, zoom levels, blocker statistics), after the profile's buffered visits are written and its
// session backup is disposed of, so that nothing removed comes back from a buffer or a backup.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::store {

class HubProfileAccess;
class StoreClient;

inline constexpr std::size_t kForgetHistoryUrlsMax = 100;

// (true, history rows removed), or false with no count.
struct HistoryRemoval {
  bool ok = false;
  std::uint32_t removed = 0;
  friend bool operator==(const HistoryRemoval&, const HistoryRemoval&) = default;
};

// The storage actor's handlers. Each URL's visits are matched by exact text; its page icon by the page key (origin
// and path) of the URL.
HistoryRemoval forget_history_urls(HubProfileAccess& hub, core::ids::ProfileId profile,
                                   std::span<const std::string> urls);
// Everything, or what was visited, used, fetched or set at `since` (Unix seconds) or later; the blocker
// statistics go whatever the range.
HistoryRemoval clear_history(HubProfileAccess& hub, core::ids::ProfileId profile, std::optional<std::int64_t> since);
bool dispose_profile_session_backup(HubProfileAccess& hub, core::ids::ProfileId profile);

// The request operations. The two removals wait at most 2 seconds; forgetting sends nothing for an empty list or
// more than 100 URLs.
HistoryRemoval request_forget_history_urls(StoreClient& client, core::ids::ProfileId profile,
                                           std::vector<std::string> urls);
// The same, giving only the count (0 on failure).
std::uint32_t request_forget_history_url_count(StoreClient& client, core::ids::ProfileId profile,
                                               std::vector<std::string> urls);
HistoryRemoval request_clear_history(StoreClient& client, core::ids::ProfileId profile,
                                     std::optional<std::int64_t> since);
// Whether the command was queued; the callback then gets the outcome exactly once.
bool request_dispose_session_backup(StoreClient& client, core::ids::ProfileId profile,
                                    std::move_only_function<void(bool)> callback);

}  // namespace nomvel::store
