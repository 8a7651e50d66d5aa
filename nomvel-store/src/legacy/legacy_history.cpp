// Reading the legacy visits. The statement has no parameters: its bounds are constants, and the budget walk runs
// over rows newest first, so a budget that runs out drops the oldest visits, as the history's own pruning does.
#include "nomvel/store/legacy/legacy_history.hpp"

#include <algorithm>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/store/hub/history.hpp"

namespace nomvel::store {

namespace {

constexpr std::string_view kLegacyHistorySql =
    "SELECT url, title, visited_at FROM history "
    "WHERE length(CAST(url AS BLOB)) <= 8192 AND length(CAST(title AS BLOB)) <= 4096 "
    "ORDER BY visited_at DESC, id DESC LIMIT 50000";

// A row whose values are not a text, a text and an integer is skipped.
std::optional<LegacyHistoryEntry> read_legacy_visit(const Row& row) {
  auto url = row.read_text(0);
  auto title = row.read_text(1);
  auto visited_at = row.read_i64(2);
  if (!url || !title || !visited_at) return std::nullopt;
  return LegacyHistoryEntry{std::move(*url), std::move(*title), *visited_at};
}

// Whether the legacy file names a history table (or view), so that a statement that cannot be prepared over one is
// told from a file that never kept history.
bool has_history_table(Connection& legacy) {
  auto statement = legacy.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'history' COLLATE NOCASE");
  if (!statement) return true;  // unknown: counted as a table that could not be read
  auto found = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  return !found || *found != 0;
}

}  // namespace

LegacyHistoryRead import_legacy_history(Connection& legacy) {
  LegacyHistoryRead read;
  auto statement = legacy.prepare(kLegacyHistorySql);
  if (!statement) {
    read.complete = !has_history_table(legacy);
    return read;
  }
  auto& entries = read.entries;
  std::int64_t bytes = 0;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      read.complete = false;  // a failure mid-way keeps what was read before it
      break;
    }
    if (!*stepped) break;
    auto visit = read_legacy_visit(statement->row());
    if (!visit || !core::is_public_web_url_text(visit->url)) continue;
    visit->title = core::page_title_or_untitled(visit->title);
    // Counted as the imported history will count them: the URL and the title that is stored.
    const auto row_bytes = static_cast<std::int64_t>(visit->url.size() + visit->title.size());
    if (bytes + row_bytes > kHistoryByteBudget) break;
    bytes += row_bytes;
    entries.push_back(std::move(*visit));
  }
  std::reverse(entries.begin(), entries.end());
  return read;
}

}  // namespace nomvel::store
