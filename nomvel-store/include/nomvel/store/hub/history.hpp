#pragma once
// The browsing history of one profile database: the paged listing of the history surface, the bulk imports of visits
// and of site icons, the origins of a site found in history and icons, and the two routines they share with the
// opening of profile databases (keeping history under its byte budget) and with the site-data listing (collecting
// origins under a host).
//
// Each operation runs on the storage actor's thread against the profile's own read-write connection, which the
// caller has already admitted (registered profile, database not disabled, no session recovery). Tables (profile
// schema): `history` (one row per visit; ids grow with insertion, so newest first is descending id), `history_fts`
// (the full-text index of url and title, external content), `history_usage` (the byte total of every url and title,
// kept by triggers), `favicons` (origin icons) and `page_favicons` (page icons).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

inline constexpr std::size_t kHistoryQueryMaxBytes = 4'096;
inline constexpr std::uint32_t kHistoryPageMaxEntries = 200;
// Longest stored values the listings return; longer rows are left in SQL.
inline constexpr std::int64_t kHistoryUrlReadLimit = 8'192;
inline constexpr std::int64_t kHistoryTitleReadLimit = 2'048;
// The history keeps at most this many visits after an import, and an import looks at no more entries than this.
inline constexpr std::size_t kHistoryMaxRows = 50'000;
inline constexpr std::int64_t kHistoryByteBudget = 67'108'864;
inline constexpr std::int64_t kHistoryPruneBatchRows = 2'048;
inline constexpr int kHistoryPruneMaxBatches = 26;
// Origin icons: the table's cap, and the most one import adds.
inline constexpr std::int64_t kFaviconOriginCap = 1'024;
inline constexpr std::int64_t kFaviconImportMaxAdded = 512;
inline constexpr std::size_t kSiteOriginsMax = 256;
inline constexpr std::chrono::milliseconds kSiteOriginsTimeBudget{250};
inline constexpr std::int64_t kSiteOriginsHistoryRowLimit = 20'000;
inline constexpr std::int64_t kSiteOriginsIconRowLimit = 4'096;

inline constexpr std::string_view kHistoryAccountingUnreconciled = "history byte accounting cannot be reconciled";
inline constexpr std::string_view kHistoryPruningExceeded = "history exceeds bounded pruning work";

struct HistoryEntry {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::int64_t visited_at = 0;  // Unix seconds
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistoryPageRequest {
  std::string query;                   // blank lists everything
  std::optional<std::int64_t> since;   // lowest `visited_at`
  std::optional<std::int64_t> before;  // ids below this one
  std::uint32_t limit = 0;
};

// Why a history page has no entries. The values are the kinds the history surface is told.
enum class HistoryPageFailure : std::uint8_t {
  invalid_arguments = 0,
  not_served = 1,   // profile not registered, degraded, session recovery, or the reply was dropped
  unreachable = 2,  // the store could not be reached
  timed_out = 3,    // no answer within 2 seconds
  storage = 4,
};

struct ImportedVisit {
  std::string url;
  std::string title;
  std::int64_t visited_at = 0;  // Unix seconds
};

struct ImportedIcon {
  std::string origin;
  Bytes icon;
};

struct SiteOrigins {
  std::vector<std::string> origins;
  bool complete = false;
  friend bool operator==(const SiteOrigins&, const SiteOrigins&) = default;
};

// The argument check a request makes before anything is sent: kind 0 for a limit of 0 or a query of 4,097 bytes or
// more.
std::optional<HistoryPageFailure> check_history_page_arguments(std::string_view query, std::uint32_t limit);

// The full-text expression of a search text: its history terms (at most 8 words) joined by one space; nothing for a
// text over 4,096 bytes or one that keeps no term.
std::optional<std::string> history_match_expression(std::string_view text);

// Newest first, at most min(limit, 200) entries of public web URLs with their display titles, refilled from older
// rows when newer ones are not public web pages. Fails with kind 0 for bad arguments, kind 4 for any storage
// failure.
std::expected<std::vector<HistoryEntry>, HistoryPageFailure> query_history_page(Connection& connection,
                                                                                const HistoryPageRequest& request);

// In one transaction: adds each of the first 50,000 visits that has a positive time and a public web URL unless the
// same URL is already stored at the same second, trims history to its newest 50,000 visits and prunes it to its
// byte budget. Gives the number of rows added (saturated to 32 bits); on a failure nothing is kept.
StoreResult<std::uint32_t> import_history(Connection& connection, std::span<const ImportedVisit> visits);
// In one transaction: adds origin icons (origin keys with exactly 4,096 bytes of pixels, stamped `now_unix_seconds`)
// until the table holds 1,024 or 512 were added; an origin that has an icon keeps it. Gives the number added.
StoreResult<std::uint32_t> import_favicons(Connection& connection, std::span<const ImportedIcon> icons,
                                           std::int64_t now_unix_seconds);

// The distinct origins of http and https URLs under `host` (the host or a subdomain of it) in history, origin icons
// and page icons, at most 256, within 250 ms of the clock's time at the call. `complete` only when the history was
// searched (the host yields a full-text term) and every scan reached its end; a scan that fails counts as cut
// short and keeps what it found.
SiteOrigins site_origins(Connection& connection, std::string_view host, platform::Clock& clock);

// The answers of the commands, with their log lines on failure: (true, count) or false.
struct ImportAnswer {
  bool ok = false;
  std::uint32_t added = 0;
  friend bool operator==(const ImportAnswer&, const ImportAnswer&) = default;
};
ImportAnswer answer_import_history(Connection& connection, core::ids::ProfileId profile,
                                   std::span<const ImportedVisit> visits);
ImportAnswer answer_import_favicons(Connection& connection, std::span<const ImportedIcon> icons,
                                    std::int64_t now_unix_seconds);

// ---- Recent history (the suggestions and the Work search of recent history) ----

inline constexpr std::uint32_t kRecentHistoryMaxEntries = 100;
// The newest matching visits the ranking looks at.
inline constexpr std::int64_t kRecentHistoryMatchWindow = 4'096;

struct RecentHistoryEntry {
  std::string url;
  std::string title;  // the latest matching visit's, through `page_title_or_untitled`
  std::int64_t last_visit = 0;  // Unix seconds
  friend bool operator==(const RecentHistoryEntry&, const RecentHistoryEntry&) = default;
};

// Among the newest 4,096 visits that match the text's history terms, the pages grouped by URL and ranked by visits
// times the recency weight of the latest visit (100 within a day of `now_unix_seconds`, 70 within 7 days, 50 within
// 30, 30 within 90, else 10), then latest visit descending, then URL; at most min(limit, 100) rows, of which those
// that are not public web pages are dropped. Empty for a limit of 0 or a text that keeps no term or is over 4,096
// bytes.
StoreResult<std::vector<RecentHistoryEntry>> query_recent_history(Connection& connection, std::string_view text,
                                                                  std::uint32_t limit, std::int64_t now_unix_seconds);
// The same for an admitted profile of the hub, at the clock's Unix second; every failure gives an empty list.
std::vector<RecentHistoryEntry> query_recent_history(StoreHub& hub, core::ids::ProfileId profile,
                                                     std::string_view text, std::uint32_t limit,
                                                     platform::Clock& clock);

// ---- Request operations (any thread) ----

// Checks the arguments (kind 0 without sending), sends the limit as at most 200 and waits 2 seconds: kind 2 when the
// command could not be queued, 1 when the store dropped the reply (or does not serve the profile), 3 when no answer
// came in time; the store's own kinds pass through.
std::expected<std::vector<HistoryEntry>, HistoryPageFailure> read_history_page(StoreClient& client,
                                                                               core::ids::ProfileId profile,
                                                                               HistoryPageRequest request);
// The same with every failure an empty list.
std::vector<HistoryEntry> read_history_page_or_empty(StoreClient& client, core::ids::ProfileId profile,
                                                     HistoryPageRequest request);
// The imports wait 60 seconds; the count of rows added, or nothing on any failure.
std::optional<std::uint32_t> import_history(StoreClient& client, core::ids::ProfileId profile,
                                            std::vector<ImportedVisit> visits);
std::optional<std::uint32_t> import_favicons(StoreClient& client, core::ids::ProfileId profile,
                                             std::vector<ImportedIcon> icons);
// Whether the command was queued; a host that is not a valid host text is refused without sending. The callback gets
// the origins found (none, not complete, for a profile the store does not serve) exactly once.
bool collect_host_urls(StoreClient& client, core::ids::ProfileId profile, std::string host,
                       std::move_only_function<void(SiteOrigins)> callback);

// ---- Shared with the opening of profile databases and the site-data listing ----

// Deletes the oldest visits (by `visited_at`, then id) 2,048 at a time while `history_usage` counts more than
// 64 MiB, at most 26 batches. Runs inside the caller's transaction; deletions before a failure stay for the caller
// to commit or roll back.
StoreResult<void> prune_history_to_budget(Connection& connection);

// Runs `sql` (URL texts in its first column) and appends to `origins` each new origin within `host`, until the
// rows end, `origins` holds 256, or the clock reaches `deadline`. True only when the rows ended and fewer than
// `row_limit` rows were read; false when cut short or on any failure.
bool collect_site_origins(Connection& connection, std::string_view sql, Params params, std::int64_t row_limit,
                          std::string_view host, platform::Clock::time_point deadline, platform::Clock& clock,
                          std::vector<std::string>& origins);

}  // namespace nomvel::store
