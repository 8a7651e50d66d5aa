// Remembered search queries and address suggestions. Query texts reach SQL only as bound parameters.
#include "nomvel/store/hub/search_queries.hpp"

#include <algorithm>
#include <set>

#include "hub/command_support.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
namespace search_query_commands {

// A new key starts with a count of 1. A known key takes the new spelling, url and time and counts
// one more use, up to 1000000, where the count stays. The plain `use_count` is the stored value;
// `excluded` holds the values that were to be inserted.
constexpr std::string_view kRememberSql =
    "INSERT INTO search_queries(query_key, query, url, last_used, use_count)\n"
    "             VALUES (?1, ?2, ?3, ?4, 1)\n"
    "             ON CONFLICT(query_key) DO UPDATE SET\n"
    "                 query = excluded.query,\n"
    "                 url = excluded.url,\n"
    "                 last_used = excluded.last_used,\n"
    "                 use_count = min(use_count + 1, 1000000)";
// In SQLite a LIMIT of -1 means no limit, so the inner query yields everything after the ?1 most
// recently used rows. With three rows too many, the three least recently used go. The key settles
// equal times, so the choice is the same on each run.
constexpr std::string_view kPruneSql =
    "DELETE FROM search_queries WHERE query_key IN (\n"
    "                 SELECT query_key FROM search_queries\n"
    "                 ORDER BY last_used DESC, query_key\n"
    "                 LIMIT -1 OFFSET ?1\n"
    "             )";
// Selects the keys in a half-open range, which read_remembered_queries sets up to mean "begins
// with". The most used queries come first, the later use deciding between equal counts.
constexpr std::string_view kRememberedSql =
    "SELECT url, query, last_used FROM search_queries\n"
    "             WHERE query_key >= ?1 AND query_key < ?2\n"
    "             ORDER BY use_count DESC, last_used DESC\n"
    "             LIMIT 3";
// The highest scalar value: every key that begins with a text sorts below the text followed by it.
constexpr std::string_view kHighestScalar = "\xF4\x8F\xBF\xBF";

// The record checks, made by the request and again by the store.
bool recordable(std::string_view query, std::string_view url) {
  // The size is measured in bytes and before trimming. A query of white space alone is refused, as
  // its key would be empty.
  return query.size() <= kSearchQueryMaxBytes && !core::utf8::is_blank(query) && core::is_public_web_url_text(url);
}

// The column order differs from that of the insert: url comes first, and the query text takes the
// second place, where a history match has its title.
StoreResult<SuggestionEntry> read_remembered_row(const Row& row) {
  auto url = row.read_text(0);
  if (!url) return std::unexpected(std::move(url.error()));
  auto query = row.read_text(1);
  if (!query) return std::unexpected(std::move(query.error()));
  auto last_used = row.read_i64(2);
  if (!last_used) return std::unexpected(std::move(last_used.error()));
  return SuggestionEntry{std::move(*url), std::move(*query), *last_used};
}

}  // namespace search_query_commands

// Queries that differ only in case or in outer white space share one key: " Rust Book " and "rust
// book" both give "rust book" and so count as one remembered query.
std::string search_query_key(std::string_view query) {
  return core::utf8::to_lower_full(core::utf8::trim_white_space(query));
}

StoreResult<void> remember_search_query(Connection& connection, std::string_view query, std::string_view url,
                                        std::int64_t now_unix_seconds) {
  using namespace search_query_commands;
  // The trimmed text keeps its case and is what the user sees again; the lower-cased key serves
  // only to find it.
  const std::string_view trimmed = core::utf8::trim_white_space(query);
  const std::string key = search_query_key(query);
  // Insert and prune share a transaction, so the table is not left above its capacity by a prune
  // that failed: an error in either returns before the commit.
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  if (auto remembered = held.execute(kRememberSql, {key, trimmed, url, now_unix_seconds}); !remembered) {
    return std::unexpected(std::move(remembered.error()));
  }
  if (auto pruned = held.execute(kPruneSql, {kSearchQueryCapacity}); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  return transaction->commit();
}

StoreResult<std::vector<SuggestionEntry>> read_remembered_queries(Connection& connection, std::string_view text) {
  using namespace search_query_commands;
  // The text is lower-cased like the keys but not trimmed, so a blank at its end still counts:
  // "new " finds "new york" but not "news".
  const std::string low = core::utf8::to_lower_full(text);
  // For "ne" the range runs from "ne" up to "ne" followed by the highest scalar. "news" lies
  // inside, "nf" lies above it. A range lets SQLite compare keys directly, with no pattern in
  // which characters of the text could act as wildcards.
  const std::string high = low + std::string(kHighestScalar);
  auto statement = connection.prepare_cached(kRememberedSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = RowCursor::bind(*statement, {low, high});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SuggestionEntry> entries;
  for (;;) {
    auto entry = next_mapped_row(*rows, read_remembered_row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return entries;
    entries.push_back(std::move(**entry));
  }
}

void run_record_search_query(StoreHub& hub, core::ids::ProfileId profile, std::string_view query,
                             std::string_view url, platform::Clock& clock) {
  auto connection = command_support::admitted_connection(hub, profile);
  // The checks are repeated because this function can also be reached without the request that
  // made them.
  if (!connection || !*connection || !search_query_commands::recordable(query, url)) return;
  (void)remember_search_query(***connection, query, url, platform::now_unix_seconds(clock));
}

// Puts up to three remembered queries before the ranked history matches, then drops repeated pages
// and cuts to the limit. With a limit of 5, three remembered queries and five matches, one of them
// a repeated page, seven are left and the first five are kept: three queries and two matches.
std::vector<SuggestionEntry> run_history_suggestions(StoreHub& hub, core::ids::ProfileId profile,
                                                     std::string_view text, std::uint32_t limit,
                                                     platform::Clock& clock) {
  std::vector<SuggestionEntry> entries;
  // An empty text must not reach the range query: its lower bound would be empty too and every key
  // would begin with it.
  if (!text.empty() && text.size() <= kSearchQueryMaxBytes) {
    auto connection = command_support::admitted_connection(hub, profile);
    if (connection && *connection) {
      // A failure to read the remembered queries is passed over, and the history matches are still
      // given.
      if (auto remembered = read_remembered_queries(***connection, text)) entries = std::move(*remembered);
    }
  }
  for (RecentHistoryEntry& match : query_recent_history(hub, profile, text, limit, clock)) {
    entries.push_back({std::move(match.url), std::move(match.title), match.last_visit});
  }
  // A remembered query wins over a history match of the same page: it comes first.
  std::set<std::string, std::less<>> seen;
  std::vector<SuggestionEntry> kept;
  for (SuggestionEntry& entry : entries) {
    // Tested before anything is kept, so a limit of 0 gives an empty list.
    if (kept.size() == std::min(limit, kSuggestionLimitMax)) break;
    // The set takes a copy of the url, as the entry itself is moved away in the next step. Only
    // the url decides whether two entries are the same; their titles may differ.
    if (!seen.insert(entry.url).second) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

// True means that the command was sent, not that the query was stored: the result of the later
// write is not reported.
bool record_search_query(StoreClient& client, core::ids::ProfileId profile, std::string query, std::string url) {
  if (!search_query_commands::recordable(query, url)) return false;
  // The command owns both texts but holds the clock by reference, so the client's clock must still
  // exist when the command runs.
  return client
      .send(StoreCommandKind::record_search_query,
            [profile, query = std::move(query), url = std::move(url), &clock = client.clock()](StoreHub& hub) {
              run_record_search_query(hub, profile, query, url, clock);
            })
      .has_value();
}

std::vector<SuggestionEntry> history_suggestions(StoreClient& client, core::ids::ProfileId profile, std::string text,
                                                 std::uint32_t limit) {
  // The byte bound here is tested before the text is sent. The actor applies the bounds for
  // remembered queries and for history separately, so one source may be skipped while the other
  // answers.
  if (text.size() > kSuggestionTextMaxBytes || limit == 0) return {};
  // The limit is capped before it enters the command, so the history query is not asked for more
  // rows than can be kept. The fallback answer is an empty list.
  return command_support::reply_or<std::vector<SuggestionEntry>>(
      client, StoreCommandKind::history_suggestions,
      [profile, text = std::move(text), limit = std::min(limit, kSuggestionLimitMax),
       &clock = client.clock()](StoreHub& hub) { return run_history_suggestions(hub, profile, text, limit, clock); },
      {});
}

}  // namespace nomvel::store
