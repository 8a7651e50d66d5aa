// Extension history. Reads group a profile's visits by URL with counts over all of a URL's visits; removals run in
// one transaction each, so that a failure leaves the history as it was.
#include "nomvel/store/hub/extension_history.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hub/hub_requests.hpp"
#include "hub/hub_try.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/search_text.hpp"
#include "nomvel/store/transaction.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::store {
namespace extension_history {

using core::ids::ProfileId;
namespace request = extension_history_request;
namespace reply = extension_history_reply;

// A limit in bytes: the queries compare it with the length of the URL cast to a BLOB, because
// SQLite's length() of a text counts characters. Search and top sites apply it; the lookups of one
// given URL do not.
constexpr std::int64_t kUrlReadLimit = 8'192;
constexpr std::size_t kSearchTermsMax = 8;

// Needs a `picked(url, rank)` table expression in front of it. `picked` chooses and orders the
// URLs, while the counts run over the whole history: if a URL has visits 3, 8 and 12 and only 8
// lies in the searched window, the row still says first 3 and 3 visits, and takes its title from
// row 12. `read_entry` reads the five columns by position, so their order must stay.
constexpr std::string_view kGroupingSql =
    "SELECT g.first, g.url, t.title, g.latest, g.visits\n"
    "     FROM (\n"
    "         SELECT h.url AS url, MIN(h.id) AS first, MAX(h.id) AS newest,\n"
    "                MAX(h.visited_at) AS latest, COUNT(*) AS visits\n"
    "         FROM history h JOIN picked p ON p.url = h.url\n"
    "         GROUP BY h.url\n"
    "     ) g JOIN history t ON t.id = g.newest JOIN picked p ON p.url = g.url\n"
    "     ORDER BY p.rank DESC, g.newest DESC";

// The window is half open: a visit at ?1 counts, one at ?2 does not. The rank is the URL's latest
// visit among those that pass the filters, which can be older than the `latest` the grouping
// reports.
constexpr std::string_view kSearchPickSql =
    "WITH picked AS (\n"
    "                         SELECT url, MAX(visited_at) AS rank FROM history\n"
    "                         WHERE visited_at >= ?1 AND visited_at < ?2\n"
    "                           AND length(CAST(url AS BLOB)) <= ?4 ";
// Chosen when there is nothing to match, so the condition holds for each row. It still mentions
// ?5, so that `search` can bind the same five parameters to either form.
constexpr std::string_view kSearchEverything = "AND ?5 = ''";
constexpr std::string_view kSearchMatching = "AND id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?5)";
// The limit comes after the grouping, so it counts URLs and not visits.
constexpr std::string_view kSearchPickEndSql =
    "\n"
    "                         GROUP BY url ORDER BY rank DESC LIMIT ?3\n"
    "                     ) ";

// A `picked` of one row, whose rank only fills the column the grouping sorts by. A URL without
// visits finds no partner in the joins and gives no row.
constexpr std::string_view kUrlEntryPickSql = "WITH picked AS (SELECT ?1 AS url, 0 AS rank) ";

// Unlike in the grouping above, visits are counted only from ?1 on, and the title comes from the
// newest row by id within that time. Equal counts are ordered by the newer row. The outer ORDER BY
// repeats the inner one because a join does not promise to keep a subquery's order.
constexpr std::string_view kTopSitesSql =
    "SELECT g.url, t.title FROM (\n"
    "                         SELECT url, COUNT(*) AS visits, MAX(id) AS newest FROM history\n"
    "                         WHERE visited_at >= ?1 AND length(CAST(url AS BLOB)) <= ?3\n"
    "                           AND (url LIKE 'https://%' OR url LIKE 'http://%')\n"
    "                         GROUP BY url ORDER BY visits DESC, newest DESC LIMIT ?2\n"
    "                     ) g JOIN history t ON t.id = g.newest\n"
    "                     ORDER BY g.visits DESC, g.newest DESC";

constexpr std::string_view kRangeUrlsSql =
    "SELECT DISTINCT url FROM history\n"
    "                     WHERE visited_at >= ?1 AND visited_at < ?2 LIMIT ?3";
// The URLs travel as one JSON array in a single parameter, so the statement stays the same however
// many there are.
constexpr std::string_view kStillVisitedSql =
    "SELECT DISTINCT url FROM history\n"
    "                         WHERE url IN (SELECT value FROM json_each(?1))";

// Every row of `sql`, each mapped by `read`.
template <class Read>
auto collect(Connection& connection, std::string_view sql, Params params, Read&& read)
    -> StoreResult<std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type>> {
  NOMVEL_HUB_TRY(statement, connection.prepare(sql));
  NOMVEL_HUB_TRY(cursor, RowCursor::bind(*statement, params));
  std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type> rows;
  for (;;) {
    // An empty optional marks the end of the rows. An error from `read` ends the whole collection,
    // so a caller gets all the rows or none, not a partial list.
    NOMVEL_HUB_TRY(row, next_mapped_row(*cursor, read));
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

StoreResult<std::string> read_url(const Row& row, std::size_t column) { return row.read_text(column); }

StoreResult<ExtensionHistoryEntry> read_entry(const Row& row) {
  NOMVEL_HUB_TRY(first, row.read_i64(0));
  NOMVEL_HUB_TRY(url, row.read_text(1));
  // The title may be NULL in the table; it becomes empty here, and `public_entries` settles what
  // is shown.
  NOMVEL_HUB_TRY(title, row.read_optional_text(2));
  NOMVEL_HUB_TRY(latest, row.read_i64(3));
  NOMVEL_HUB_TRY(visits, row.read_i64(4));
  return ExtensionHistoryEntry{*first, std::move(*url), title->value_or(""), *latest, *visits};
}

// Only public web pages reach an extension, each with its display title.
std::vector<ExtensionHistoryEntry> public_entries(std::vector<ExtensionHistoryEntry> rows) {
  // Filtering keeps the order of the rows, which the SQL has already ranked.
  std::vector<ExtensionHistoryEntry> kept;
  for (auto& row : rows) {
    if (!core::is_public_web_url_text(row.url)) continue;
    row.title = core::page_title_or_untitled(row.title);
    kept.push_back(std::move(row));
  }
  return kept;
}

StoreResult<ExtensionHistoryReply> search(Connection& connection, const request::Search& asked) {
  std::string match;
  // Blank text is a request for everything in the window: `match` stays empty and the statement
  // without the full-text condition is used.
  if (!core::utf8::trim_white_space(asked.text).empty()) {
    const auto terms = quote_history_prefix_terms(asked.text, kSearchTermsMax);
    for (const auto& term : terms) {
      if (!match.empty()) match.push_back(' ');
      match += term;
    }
    // Text that is not blank but yields no terms must stop here. With an empty `match` it would
    // pass for blank text below and list the whole window instead of nothing.
    if (match.empty()) return reply::Entries{};
  }
  const std::string sql = std::string(kSearchPickSql) +
                          std::string(match.empty() ? kSearchEverything : kSearchMatching) +
                          std::string(kSearchPickEndSql) + std::string(kGroupingSql);
  // The limit is applied in SQL, before `public_entries` drops rows, so it is an upper bound on
  // the entries returned and not a promised number.
  const std::int64_t limit = std::min(asked.max_results, EXTENSION_HISTORY_MAX_RESULTS);
  const Param params[] = {Param(asked.start), Param(asked.end), Param(limit), Param(kUrlReadLimit), Param(match)};
  NOMVEL_HUB_TRY(rows, collect(connection, sql, params, read_entry));
  return reply::Entries{public_entries(std::move(*rows))};
}

// Answers with one entry or none: the pick holds a single URL, and the entry is dropped if the URL
// has no visits or is not a public web page.
StoreResult<ExtensionHistoryReply> url_entry(Connection& connection, const request::UrlEntry& asked) {
  const std::string sql = std::string(kUrlEntryPickSql) + std::string(kGroupingSql);
  const Param params[] = {Param(asked.url)};
  NOMVEL_HUB_TRY(rows, collect(connection, sql, params, read_entry));
  return reply::Entries{public_entries(std::move(*rows))};
}

StoreResult<ExtensionHistoryReply> visits(Connection& connection, const request::Visits& asked) {
  // The URL's first history row goes into each visit next to the visit's own id. Without such a
  // row there are no visits to read, and the answer is empty.
  NOMVEL_HUB_TRY(first, first_history_row(connection, asked.url));
  if (!*first) return reply::Visits{};
  const Param params[] = {Param(asked.url), Param(std::int64_t{EXTENSION_HISTORY_MAX_RESULTS})};
  NOMVEL_HUB_TRY(rows, collect(connection, "SELECT id, visited_at FROM history WHERE url = ?1 ORDER BY id DESC LIMIT ?2",
                               params, [&](const Row& row) -> StoreResult<ExtensionHistoryVisit> {
                                 NOMVEL_HUB_TRY(id, row.read_i64(0));
                                 NOMVEL_HUB_TRY(at, row.read_i64(1));
                                 return ExtensionHistoryVisit{*id, **first, *at};
                               }));
  // The query sorts newest first so that the limit cuts off the oldest visits; the reversal then
  // gives the kept ones in ascending order of id.
  std::ranges::reverse(*rows);
  return reply::Visits{std::move(*rows)};
}

StoreResult<ExtensionHistoryReply> top_sites(Connection& connection, const request::TopSites& asked,
                                             std::int64_t now) {
  const std::uint32_t wanted = std::min(asked.max_results, TOP_SITES_MAX);
  // Twice the wanted number is read because the loop below drops pages that are not public: for 10
  // wanted sites 20 rows are read, and up to 10 of them can be dropped without shortening the
  // answer. The doubling is done in 64 bits, so it cannot overflow.
  const Param params[] = {Param(now - kTopSitesLookBackSeconds), Param(std::int64_t{wanted} * 2),
                          Param(kUrlReadLimit)};
  NOMVEL_HUB_TRY(rows, collect(connection, kTopSitesSql, params, [](const Row& row) -> StoreResult<ExtensionTopSite> {
                   NOMVEL_HUB_TRY(url, row.read_text(0));
                   NOMVEL_HUB_TRY(title, row.read_optional_text(1));
                   return ExtensionTopSite{std::move(*url), title->value_or("")};
                 }));
  reply::TopSites answer;
  for (auto& site : *rows) {
    // Checked before a site is added, so a request for zero sites gives an empty answer.
    if (answer.sites.size() >= wanted) break;
    if (!core::is_public_web_url_text(site.url)) continue;
    site.title = core::page_title_or_untitled(site.title);
    answer.sites.push_back(std::move(site));
  }
  return answer;
}

// The key under which the URL's page icon is kept; nothing for a text that is no URL or keeps no icon.
std::optional<std::string> page_icon_key(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return core::origin_key_of_url(*parsed);
}

StoreResult<void> forget_page_icons(Connection& connection, std::span<const std::string> urls) {
  // Prepared once and run again for each URL. Two URLs with the same key do no harm, as the second
  // deletion finds no row.
  NOMVEL_HUB_TRY(statement, connection.prepare("DELETE FROM page_favicons WHERE page = ?1"));
  for (const std::string& text : urls) {
    const auto key = page_icon_key(text);
    if (!key) continue;
    NOMVEL_HUB_TRY(forgotten, statement->execute({Param(*key)}));
  }
  return {};
}

StoreResult<ExtensionHistoryReply> delete_url(Connection& connection, const request::DeleteUrl& asked) {
  // History and icons are changed through the transaction's own connection and become permanent
  // together at the commit; a step that fails returns before it.
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  NOMVEL_HUB_TRY(deleted, held.execute("DELETE FROM history WHERE url = ?1", {Param(asked.url)}));
  const std::string urls[] = {asked.url};
  NOMVEL_HUB_TRY(icons, forget_page_icons(held, urls));
  NOMVEL_HUB_TRY(committed, transaction->commit());
  reply::Removed removed;
  // The URL is reported as removed only if at least one visit was deleted.
  if (*deleted > 0) removed.urls.push_back(asked.url);
  removed.count = saturated_count(*deleted);
  return removed;
}

StoreResult<ExtensionHistoryReply> delete_range(Connection& connection, const request::DeleteRange& asked) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  // One more than the cap is asked for, to tell a full list from one that is too long: with a cap
  // of 3, reading 3 URLs means the list is complete, and reading 4 means there are more.
  const Param range[] = {Param(asked.start), Param(asked.end), Param(std::int64_t{REMOVED_URLS_MAX + 1})};
  // The URLs have to be read before the deletion, since afterwards the rows that name them are
  // gone.
  NOMVEL_HUB_TRY(visited, collect(held, kRangeUrlsSql, range, [](const Row& row) { return read_url(row, 0); }));
  // The two deletions have no third parameter, so they get only the start and the end of the
  // range.
  const Params bounds(range, 2);
  NOMVEL_HUB_TRY(deleted,
                 held.execute("DELETE FROM history WHERE visited_at >= ?1 AND visited_at < ?2", bounds));
  // Search queries go by their last use, so one used again after the range stays. They are not
  // part of the reported count, which covers visits alone.
  NOMVEL_HUB_TRY(queries,
                 held.execute("DELETE FROM search_queries WHERE last_used >= ?1 AND last_used < ?2", bounds));
  reply::Removed removed;
  removed.count = saturated_count(*deleted);
  // Past the cap no URL is listed, and `more` tells the caller that the list does not cover the
  // removal.
  if (visited->size() > REMOVED_URLS_MAX) {
    removed.more = true;
  } else {
    std::string listed;
    json::Writer writer(listed);
    writer.begin_array();
    for (const std::string& url : *visited) writer.string(url);
    writer.end_array();
    const Param list[] = {Param(listed)};
    // Runs after the deletion and in the same transaction, so it finds the URLs that still have
    // visits outside the range. If a URL was visited at 100 and 500 and the range is 50 to 200,
    // the visit at 100 counts as deleted, but the URL is not listed as removed and its icon is
    // left alone.
    NOMVEL_HUB_TRY(kept, collect(held, kStillVisitedSql, list, [](const Row& row) { return read_url(row, 0); }));
    for (auto& url : *visited) {
      if (std::ranges::find(*kept, url) == kept->end()) removed.urls.push_back(std::move(url));
    }
    NOMVEL_HUB_TRY(icons, forget_page_icons(held, removed.urls));
  }
  NOMVEL_HUB_TRY(committed, transaction->commit());
  return removed;
}

StoreResult<ExtensionHistoryReply> delete_all(Connection& connection) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& held = transaction->connection();
  NOMVEL_HUB_TRY(deleted, held.execute("DELETE FROM history"));
  NOMVEL_HUB_TRY(queries, held.execute("DELETE FROM search_queries"));
  NOMVEL_HUB_TRY(icons, held.execute("DELETE FROM page_favicons"));
  NOMVEL_HUB_TRY(committed, transaction->commit());
  // No URLs are collected here; the final `true` sets `more`, as for a range with too many URLs to
  // list.
  return reply::Removed{{}, saturated_count(*deleted), true};
}

// Each kind that deletes must be named here, because `prepare` writes out buffered visits and
// disposes of the session backup only for these.
bool removes(const ExtensionHistoryRequest& asked) {
  return std::holds_alternative<request::DeleteUrl>(asked) || std::holds_alternative<request::DeleteRange>(asked) ||
         std::holds_alternative<request::DeleteAll>(asked);
}

// What must hold before the profile's database is touched; a removal first writes what is buffered for the profile
// and disposes of its session backup. Only a failed disposal is logged.
bool prepare(HubProfileAccess& hub, ProfileId profile, bool removal) {
  if (removal) {
    // A registered profile needs no session commit; for another one the pending session has to be
    // committed first. The flush comes before the deletion, because a visit still in the buffer
    // would escape it and could be written afterwards.
    const bool committed = hub.profile_is_registered(profile) || hub.commit_pending_session();
    if (!committed || !hub.flush_profile_visits(profile)) return false;
  }
  if (!hub.profile_admits_writes(profile)) return false;
  if (!removal) return true;
  // The backup goes first, and a failure here stops the removal, so history is not deleted while
  // the old backup remains. The disposal lies outside the later transaction: if the deletion then
  // fails, the backup is already gone.
  if (auto disposed = hub.dispose_session_backup(profile); !disposed) {
    base::write_log_line(fmt::format("store: history removal backup disposal failed for profile {}: {}",
                                     profile.to_string(), disposed.error().display_text()));
    return false;
  }
  return true;
}

// `now` matters only to top sites, whose window is counted back from it.
StoreResult<ExtensionHistoryReply> serve(Connection& connection, const ExtensionHistoryRequest& asked,
                                         std::int64_t now) {
  return std::visit(
      [&](const auto& kind) -> StoreResult<ExtensionHistoryReply> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, request::Search>) {
          return search(connection, kind);
        } else if constexpr (std::is_same_v<Kind, request::Visits>) {
          return visits(connection, kind);
        } else if constexpr (std::is_same_v<Kind, request::UrlEntry>) {
          return url_entry(connection, kind);
        } else if constexpr (std::is_same_v<Kind, request::TopSites>) {
          return top_sites(connection, kind, now);
        } else if constexpr (std::is_same_v<Kind, request::Unserved>) {
          return reply::Unavailable{};
        } else if constexpr (std::is_same_v<Kind, request::DeleteUrl>) {
          return delete_url(connection, kind);
        } else if constexpr (std::is_same_v<Kind, request::DeleteRange>) {
          return delete_range(connection, kind);
        } else {
          // This branch takes whatever kind is not named above, which is meant for `DeleteAll`. A
          // new request kind needs its own branch before this one, or it would clear the whole
          // history.
          return delete_all(connection);
        }
      },
      asked);
}

}  // namespace extension_history

ExtensionHistoryReply run_extension_history(HubProfileAccess& hub, core::ids::ProfileId profile,
                                            const ExtensionHistoryRequest& request, platform::Clock& clock) {
  using extension_history_reply::Unavailable;
  // Answered before `prepare`, so such a request neither touches the profile nor writes a log
  // line.
  if (std::holds_alternative<extension_history_request::Unserved>(request)) return Unavailable{};
  if (!extension_history::prepare(hub, profile, extension_history::removes(request))) return Unavailable{};
  // Logs the error and returns the reply for it, so both failures below can end in one statement.
  // The caller sees only `Unavailable`; the cause is in the log.
  const auto log = [&](const StoreError& error) {
    base::write_log_line(fmt::format("store: extension history failed for profile {}: {}", profile.to_string(),
                                     error.display_text()));
    return Unavailable{};
  };
  // Reads pass this check too, so a profile whose storage cannot be written serves no history at
  // all.
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) return log(connection.error());
  auto answer = extension_history::serve(**connection, request, platform::now_unix_seconds(clock));
  if (!answer) return log(answer.error());
  return std::move(*answer);
}

ExtensionHistoryReply run_extension_history_request(StoreClient& client, core::ids::ProfileId profile,
                                                    ExtensionHistoryRequest request) {
  // The request is moved into the callable, which thus owns it, but the clock is captured by
  // reference and must stay alive until the callable has run.
  return hub_requests::request_through_hub(
      client, app_store_port_row(port_position::kRunExtensionHistoryRequest).kind,
      ExtensionHistoryReply(extension_history_reply::Unavailable{}),
      [profile, request = std::move(request), &clock = client.clock()](HubProfileAccess& hub) {
        return run_extension_history(hub, profile, request, clock);
      });
}

}  // namespace nomvel::store
