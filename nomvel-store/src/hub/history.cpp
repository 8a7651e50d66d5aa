// History reads and imports. Every statement that returns a URL or a title bounds its byte length inside SQL, so an
// over-long stored value is never loaded; the search text reaches SQL only as bound, quoted full-text terms.
#include "nomvel/store/hub/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "hub/command_support.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/browsing_data.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/search_text.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace {

constexpr std::string_view kPageSql =
    "SELECT id, url, title, visited_at\n"
    "             FROM history\n"
    "             WHERE id < ?1\n"
    "               AND visited_at >= ?6\n"
    "               AND length(CAST(url AS BLOB)) <= ?2\n"
    "               AND length(CAST(title AS BLOB)) <= ?3\n"
    "             ORDER BY id DESC\n"
    "             LIMIT ?5";

constexpr std::string_view kMatchPageSql =
    "SELECT h.id, h.url, h.title, h.visited_at\n"
    "             FROM history_fts f JOIN history h ON h.id = f.rowid\n"
    "             WHERE history_fts MATCH ?4\n"
    "               AND h.id < ?1\n"
    "               AND h.visited_at >= ?6\n"
    "               AND length(CAST(h.url AS BLOB)) <= ?2\n"
    "               AND length(CAST(h.title AS BLOB)) <= ?3\n"
    "             ORDER BY h.id DESC\n"
    "             LIMIT ?5";

constexpr std::string_view kImportVisitSql =
    "INSERT INTO history(url, title, visited_at)\n"
    "                     SELECT ?1, ?2, ?3\n"
    "                     WHERE NOT EXISTS (\n"
    "                         SELECT 1 FROM history WHERE visited_at = ?3 AND url = ?1\n"
    "                     )";

constexpr std::string_view kTrimHistorySql =
    "DELETE FROM history WHERE id IN (\n"
    "                     SELECT id FROM history\n"
    "                     ORDER BY visited_at DESC, id DESC\n"
    "                     LIMIT -1 OFFSET 50000\n"
    "                 )";

constexpr std::string_view kHistoryUsageSql = "SELECT bytes FROM history_usage WHERE id = 1";
constexpr std::string_view kPruneBatchSql =
    "DELETE FROM history WHERE id IN (SELECT id FROM history ORDER BY visited_at, id LIMIT ?1)";

constexpr std::string_view kCountFaviconsSql = "SELECT count(*) FROM favicons";
constexpr std::string_view kImportFaviconSql =
    "INSERT INTO favicons(origin, content_type, icon, fetched_at)\n"
    "                     VALUES (?1, ?2, ?3, ?4) ON CONFLICT(origin) DO NOTHING";

constexpr std::string_view kSiteHistorySql =
    "SELECT h.url FROM history_fts f JOIN history h ON h.id = f.rowid\n"
    "                 WHERE history_fts MATCH ?1 AND length(CAST(h.url AS BLOB)) <= ?2\n"
    "                 ORDER BY h.id DESC LIMIT ?3";
constexpr std::string_view kSiteFaviconsSql = "SELECT origin FROM favicons ORDER BY fetched_at DESC LIMIT ?1";
constexpr std::string_view kSitePageFaviconsSql = "SELECT page FROM page_favicons ORDER BY fetched_at DESC LIMIT ?1";

std::string joined_terms(const std::vector<std::string>& terms) {
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += ' ';
    expression += term;
  }
  return expression;
}

StoreResult<HistoryEntry> read_history_entry(const Row& row) {
  auto id = row.read_i64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto url = row.read_text(1);
  if (!url) return std::unexpected(std::move(url.error()));
  auto title = row.read_text(2);
  if (!title) return std::unexpected(std::move(title.error()));
  auto visited_at = row.read_i64(3);
  if (!visited_at) return std::unexpected(std::move(visited_at.error()));
  return HistoryEntry{*id, std::move(*url), std::move(*title), *visited_at};
}

StoreResult<std::int64_t> read_history_integer(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

}  // namespace

std::optional<HistoryPageFailure> check_history_page_arguments(std::string_view query, std::uint32_t limit) {
  if (limit == 0 || query.size() > kHistoryQueryMaxBytes) return HistoryPageFailure::invalid_arguments;
  return std::nullopt;
}

std::optional<std::string> history_match_expression(std::string_view text) {
  if (text.size() > kHistoryQueryMaxBytes) return std::nullopt;
  const auto terms = quote_history_prefix_terms(text, kSearchTermLimit);
  if (terms.empty()) return std::nullopt;
  return joined_terms(terms);
}

std::expected<std::vector<HistoryEntry>, HistoryPageFailure> query_history_page(Connection& connection,
                                                                                const HistoryPageRequest& request) {
  if (auto refused = check_history_page_arguments(request.query, request.limit)) return std::unexpected(*refused);
  std::vector<HistoryEntry> entries;
  std::optional<std::string> expression;
  if (!core::utf8::is_blank(request.query)) {
    expression = history_match_expression(core::utf8::trim_white_space(request.query));
    if (!expression) return entries;  // a search that keeps no term finds nothing
  }
  const std::int64_t limit = std::min(request.limit, kHistoryPageMaxEntries);
  std::int64_t cursor = request.before.value_or(std::numeric_limits<std::int64_t>::max());
  const std::int64_t since = request.since.value_or(std::numeric_limits<std::int64_t>::min());

  auto statement = connection.prepare_cached(expression ? kMatchPageSql : kPageSql);
  if (!statement) return std::unexpected(HistoryPageFailure::storage);
  const Param match = expression ? Param(*expression) : Param();
  for (;;) {
    const Param params[] = {cursor, kHistoryUrlReadLimit, kHistoryTitleReadLimit, match, limit, since};
    auto rows = RowCursor::bind(*statement, params);
    if (!rows) return std::unexpected(HistoryPageFailure::storage);
    std::int64_t read = 0;
    for (;;) {
      auto entry = next_mapped_row(*rows, read_history_entry);
      if (!entry) return std::unexpected(HistoryPageFailure::storage);
      if (!*entry) break;
      ++read;
      cursor = (*entry)->id;
      // Internal pages and other addresses that are not public web pages are never shown, whatever is stored.
      if (!core::is_public_web_url_text((*entry)->url)) continue;
      (*entry)->title = core::page_title_or_untitled((*entry)->title);
      entries.push_back(std::move(**entry));
      if (static_cast<std::int64_t>(entries.size()) == limit) return entries;
    }
    if (read < limit) return entries;  // the history below the cursor is exhausted
  }
}

std::expected<std::vector<HistoryEntry>, HistoryPageFailure> query_history_page(StoreHub& hub,
                                                                                core::ids::ProfileId profile,
                                                                                const HistoryPageRequest& request) {
  auto connection = command_support::admitted_connection(hub, profile);
  if (!connection) return std::unexpected(HistoryPageFailure::not_served);
  if (auto refused = check_history_page_arguments(request.query, request.limit)) return std::unexpected(*refused);
  if (!*connection) return std::unexpected(HistoryPageFailure::storage);
  return query_history_page(***connection, request);
}

StoreResult<std::uint32_t> import_history(Connection& connection, std::span<const ImportedVisit> visits) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  std::int64_t added = 0;
  {
    auto insert = held.prepare_cached(kImportVisitSql);
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const ImportedVisit& visit : visits.first(std::min(visits.size(), kHistoryMaxRows))) {
      if (visit.visited_at < 1 || !core::is_public_web_url_text(visit.url)) continue;
      const std::string title = core::page_title_or_untitled(visit.title);
      auto changed = insert->execute({visit.url, title, visit.visited_at});
      if (!changed) return std::unexpected(std::move(changed.error()));
      added += *changed;
    }
  }
  if (auto trimmed = held.execute(kTrimHistorySql); !trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto pruned = prune_history_to_budget(held); !pruned) return std::unexpected(std::move(pruned.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return saturated_count(added);
}

StoreResult<std::uint32_t> import_favicons(Connection& connection, std::span<const ImportedIcon> icons,
                                           std::int64_t now_unix_seconds) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  auto stored = read_history_integer(held, kCountFaviconsSql);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::int64_t budget = std::clamp<std::int64_t>(kFaviconOriginCap - *stored, 0, kFaviconImportMaxAdded);
  std::int64_t added = 0;
  {
    auto insert = held.prepare_cached(kImportFaviconSql);
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const ImportedIcon& icon : icons) {
      if (added >= budget) break;
      if (icon.icon.size() != core::kIconPixelBytes || !core::is_favicon_origin_key(icon.origin)) continue;
      auto changed = insert->execute({icon.origin, kRgbaIconMediaType, icon.icon, now_unix_seconds});
      if (!changed) return std::unexpected(std::move(changed.error()));
      added += *changed;
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return saturated_count(added);
}

ImportAnswer answer_import_history(Connection& connection, core::ids::ProfileId profile,
                                   std::span<const ImportedVisit> visits) {
  auto added = import_history(connection, visits);
  if (added) return {true, *added};
  base::write_log_line(fmt::format("store: import_history failed for profile {}: {}", profile.to_string(),
                                   added.error().display_text()));
  return {};
}

ImportAnswer answer_import_favicons(Connection& connection, std::span<const ImportedIcon> icons,
                                    std::int64_t now_unix_seconds) {
  auto added = import_favicons(connection, icons, now_unix_seconds);
  if (added) return {true, *added};
  base::write_log_line(fmt::format("store: import_favicons failed: {}", added.error().display_text()));
  return {};
}

StoreResult<void> prune_history_to_budget(Connection& connection) {
  for (int batches = 0;; ++batches) {
    auto bytes = read_history_integer(connection, kHistoryUsageSql);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (*bytes <= kHistoryByteBudget) return {};
    if (batches == kHistoryPruneMaxBatches) return std::unexpected(store_error_text(kHistoryPruningExceeded));
    auto statement = connection.prepare_cached(kPruneBatchSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto deleted = statement->execute({kHistoryPruneBatchRows});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // The count says there is text to remove but no row holds it: deleting more can never bring it down.
    if (*deleted == 0) return std::unexpected(store_error_text(kHistoryAccountingUnreconciled));
  }
}

bool collect_site_origins(Connection& connection, std::string_view sql, Params params, std::int64_t row_limit,
                          std::string_view host, platform::Clock::time_point deadline, platform::Clock& clock,
                          std::vector<std::string>& origins) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return false;
  auto rows = RowCursor::bind(*statement, params);
  if (!rows) return false;
  std::int64_t read = 0;
  for (;;) {
    if (origins.size() >= kSiteOriginsMax || clock.now() >= deadline) return false;
    auto stepped = rows->statement().step();
    if (!stepped) return false;
    if (!*stepped) return read < row_limit;
    ++read;
    // A value that is not valid UTF-8 text names no origin.
    auto url = rows->statement().row().read_text(0);
    if (!url) continue;
    auto origin = core::origin_if_within_domain(*url, host);
    if (!origin || std::ranges::find(origins, *origin) != origins.end()) continue;
    origins.push_back(std::move(*origin));
  }
}

SiteOrigins site_origins(Connection& connection, std::string_view host, platform::Clock& clock) {
  const auto terms = quote_ascii_runs(host);
  const platform::Clock::time_point deadline = clock.now() + kSiteOriginsTimeBudget;
  SiteOrigins result;
  bool complete = !terms.empty();
  if (!terms.empty()) {
    const std::string expression = joined_terms(terms);
    const Param params[] = {expression, kHistoryUrlReadLimit, kSiteOriginsHistoryRowLimit};
    complete = collect_site_origins(connection, kSiteHistorySql, params, kSiteOriginsHistoryRowLimit, host, deadline,
                                    clock, result.origins);
  }
  const Param icon_params[] = {kSiteOriginsIconRowLimit};
  for (std::string_view sql : {kSiteFaviconsSql, kSitePageFaviconsSql}) {
    const bool scanned = collect_site_origins(connection, sql, icon_params, kSiteOriginsIconRowLimit, host, deadline,
                                              clock, result.origins);
    complete = complete && scanned;
  }
  result.complete = complete;
  return result;
}

}  // namespace nomvel::store
