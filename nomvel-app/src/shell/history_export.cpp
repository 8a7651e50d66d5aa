/*
 * Builds one CSV text from a profile's history by reading the store page by page, with the last
 * row's id as the cursor for the next read. The export ends at the first short page or at the page
 * limit.
 */
#include "nomvel/app/shell/history_export.hpp"

#include <expected>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/bookmarks.hpp"

namespace nomvel::app {

namespace {

bool worth_a_second_read(HistoryPageReadFailure failure) {
  return failure == HistoryPageReadFailure::unreachable || failure == HistoryPageReadFailure::timed_out;
}

}  // namespace

std::optional<std::string> export_history_csv(AppStorePort& store, core::ids::ProfileId profile) {
  std::string text(core::kHistoryCsvHeader);
  HistoryPageQuery query{"", std::nullopt, std::nullopt, kHistoryExportPageRows};
  std::vector<core::HistoryRow> rows;
  for (std::size_t page = 0; page < kHistoryExportMaxPages; ++page) {
    auto visits = store.read_history_export_page(profile, query);
    // One more try, and only for failures that may pass. A second failure drops the text built so
    // far, so no partial export is returned.
    if (!visits && worth_a_second_read(visits.error())) visits = store.read_history_export_page(profile, query);
    if (!visits) return std::nullopt;

    rows.clear();
    for (auto& visit : *visits) rows.push_back(core::HistoryRow{std::move(visit.url), std::move(visit.title), visit.visited_at});
    core::write_history_csv_rows(rows, text);
    // A history that ends on a full page costs one further read, whose short result ends the loop
    // here.
    if (visits->size() < kHistoryExportPageRows) break;
    query.before = visits->back().id;
  }
  return text;
}

}  // namespace nomvel::app
