// The ranked search of recent history. The search text reaches SQL only as bound, quoted full-text terms.
#include <algorithm>

#include "hub/command_support.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/hub/history.hpp"

namespace nomvel::store {
namespace recent_history {

// SQLite gives the bare `title` column of a group the value of the row that holds max(visited_at). The window is
// ordered by the full-text rowid (the history id), which the index yields newest first without sorting every match:
// a short prefix matches most of the history.
constexpr std::string_view kRankedSql =
    "WITH matches AS (\n"
    "  SELECT h.url AS url, h.title AS title, h.visited_at AS visited_at\n"
    "  FROM history_fts f JOIN history h ON h.id = f.rowid\n"
    "  WHERE history_fts MATCH ?1\n"
    "    AND length(CAST(h.url AS BLOB)) <= ?3\n"
    "    AND length(CAST(h.title AS BLOB)) <= ?4\n"
    "  ORDER BY f.rowid DESC\n"
    "  LIMIT ?5\n"
    "), pages AS (\n"
    "  SELECT url, title, max(visited_at) AS last_visit, count(*) AS visits FROM matches GROUP BY url\n"
    ")\n"
    "SELECT url, title, last_visit FROM pages\n"
    "ORDER BY visits * CASE\n"
    "    WHEN last_visit >= ?6 - 86400 THEN 100\n"
    "    WHEN last_visit >= ?6 - 604800 THEN 70\n"
    "    WHEN last_visit >= ?6 - 2592000 THEN 50\n"
    "    WHEN last_visit >= ?6 - 7776000 THEN 30\n"
    "    ELSE 10 END DESC,\n"
    "  last_visit DESC, url\n"
    "LIMIT ?2";

// Copies one result row by column position, so the order 0, 1, 2 must stay that of the outer
// SELECT: url, title, last_visit. The first column that fails to read ends the mapping with its
// own error, and the caller then gives up the whole search.
StoreResult<RecentHistoryEntry> read_recent_entry(const Row& row) {
  auto url = row.read_text(0);
  if (!url) return std::unexpected(std::move(url.error()));
  auto title = row.read_text(1);
  if (!title) return std::unexpected(std::move(title.error()));
  auto last_visit = row.read_i64(2);
  if (!last_visit) return std::unexpected(std::move(last_visit.error()));
  return RecentHistoryEntry{std::move(*url), std::move(*title), *last_visit};
}

}  // namespace recent_history

StoreResult<std::vector<RecentHistoryEntry>> query_recent_history(Connection& connection, std::string_view text,
                                                                  std::uint32_t limit, std::int64_t now_unix_seconds) {
  std::vector<RecentHistoryEntry> entries;
  if (limit == 0) return entries;
  const auto expression = history_match_expression(text);
  // Text that yields no full-text expression is answered with an empty list and no error, before a
  // statement is prepared.
  if (!expression) return entries;
  // The score is the number of matching visits in the window times a weight for the age of the
  // newest one. Three visits, the last an hour ago, give 3 * 100 = 300 and come before five
  // visits, the last ten days ago, with 5 * 50 = 250. Equal scores fall back to the later visit,
  // then to the url.
  auto statement = connection.prepare_cached(recent_history::kRankedSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The position in this array is the parameter number in the SQL: the expression is ?1, the
  // result limit ?2, the byte limits of url and title ?3 and ?4, the match window ?5 and the
  // current time ?6. Most are plain integers, so a swap would still bind and change the ranking or
  // the filter without an error.
  const Param params[] = {*expression,
                          std::min(limit, kRecentHistoryMaxEntries),
                          kHistoryUrlReadLimit,
                          kHistoryTitleReadLimit,
                          kRecentHistoryMatchWindow,
                          now_unix_seconds};
  auto rows = RowCursor::bind(*statement, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (;;) {
    auto entry = next_mapped_row(*rows, recent_history::read_recent_entry);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // An empty optional marks the end of the rows, while a failed read has already left with its
    // error.
    if (!*entry) return entries;
    // This check comes after the LIMIT of the statement, so a dropped row is not replaced by the
    // next best page and the list can be shorter than the limit.
    if (!core::is_public_web_url_text((*entry)->url)) continue;
    (*entry)->title = core::page_title_or_untitled((*entry)->title);
    entries.push_back(std::move(**entry));
  }
}

std::vector<RecentHistoryEntry> query_recent_history(StoreHub& hub, core::ids::ProfileId profile,
                                                     std::string_view text, std::uint32_t limit,
                                                     platform::Clock& clock) {
  auto connection = command_support::admitted_connection(hub, profile);
  // The outer test asks whether the profile was admitted, the inner one whether its connection
  // could be had. The size bound is tested before the text is turned into a match expression.
  if (!connection || !*connection || limit == 0 || text.size() > kHistoryQueryMaxBytes) return {};
  auto entries = query_recent_history(***connection, text, limit, platform::now_unix_seconds(clock));
  // A failed query and a search without matches look the same to the caller: both give an empty
  // list.
  return entries ? std::move(*entries) : std::vector<RecentHistoryEntry>{};
}

}  // namespace nomvel::store
