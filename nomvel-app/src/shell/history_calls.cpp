/*
 * Runs one history command against the store for a profile and folds the outcome into a single
 * answer type. A page read turns its range and text cursor into a store query and hands back the
 * cursor for the next page. Forgetting and clearing give a removal answer, which is marked ok only
 * when the store returned a count. The current time comes in as an argument, so nothing here reads
 * a clock.
 */
#include "nomvel/app/shell/history_calls.hpp"

#include <charconv>

namespace nomvel::app {

namespace {

// None means no lower bound. At now = 10,000 the hour range starts at 6,400.
std::optional<std::int64_t> range_start(HistoryRange range, std::int64_t now_seconds) {
  switch (range) {
    case HistoryRange::Hour: return now_seconds - 3'600;
    case HistoryRange::Day: return now_seconds - 86'400;
    case HistoryRange::Week: return now_seconds - 604'800;
    case HistoryRange::Everything: return std::nullopt;
  }
  return std::nullopt;
}

// The whole text has to be one decimal number: "42" gives 42, while "42x" stops at the x and
// counts as no cursor at all.
std::optional<std::int64_t> row_id_cursor(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

HistoryPageAnswer read_page(AppStorePort& store, core::ids::ProfileId profile, const HistoryPageCall& call,
                            std::int64_t now_seconds) {
  if (call.query.size() > kHistoryTextMaxBytes || call.limit == 0) return {};
  const HistoryPageQuery query{call.query, range_start(call.range, now_seconds), row_id_cursor(call.before),
                               call.limit};
  auto visits = store.read_history_export_page(profile, query);
  if (!visits) return {};
  HistoryPageAnswer answer{std::move(*visits), std::nullopt};
  // Only a full page gets a cursor: with limit 50, 50 rows give the last row's id and 49 give
  // none. When the rows end exactly on a full page, the caller gets one more page, an empty one.
  // The zero limit turned away above keeps back() off an empty list.
  if (answer.visits.size() == call.limit) answer.next_cursor = std::to_string(answer.visits.back().id);
  return answer;
}

HistoryRemovalAnswer remove_visits(AppStorePort& store, core::ids::ProfileId profile,
                                   std::optional<std::int64_t> since) {
  store.begin_history_removal(profile, since);
  const auto removed = store.remove_history_visits(profile, since);
  return removed ? HistoryRemovalAnswer{true, *removed} : HistoryRemovalAnswer{};
}

}  // namespace

HistoryCallAnswer run_history_call(AppStorePort& store, core::ids::ProfileId profile, const HistoryCall& call,
                                   std::int64_t now_seconds) {
  if (const auto* page = std::get_if<HistoryPageCall>(&call)) return read_page(store, profile, *page, now_seconds);
  if (const auto* forget = std::get_if<HistoryForgetCall>(&call)) {
    // An empty or overlong list is refused whole before the store is touched; it is not cut to the
    // maximum.
    if (forget->urls.empty() || forget->urls.size() > kForgetUrlsMax) return HistoryRemovalAnswer{};
    const auto removed = store.forget_history_urls(profile, forget->urls);
    return removed ? HistoryRemovalAnswer{true, *removed} : HistoryRemovalAnswer{};
  }
  if (std::holds_alternative<HistoryClearCall>(call)) return remove_visits(store, profile, std::nullopt);
  if (const auto* since = std::get_if<HistoryClearSinceCall>(&call)) return remove_visits(store, profile, since->since);
  return HistoryUnsupported{};
}

std::vector<HistoryPageVisit> history_suggestions_for(AppStorePort& store, core::ids::ProfileId profile,
                                                      std::string_view text) {
  if (text.size() > kHistoryTextMaxBytes) return {};
  return store.search_history_records(profile, text, kHistorySuggestionLimit);
}

}  // namespace nomvel::app
