#pragma once
// Remembered search queries and the address suggestions made of them and of history, in a profile's own database.
// A query is remembered under its key (trimmed of Unicode white space and fully lower-cased), so spellings that
// differ only in case or surrounding blanks share one row, which keeps the latest spelling and result page.
//
// Each command has its request operation (any thread) and its handler (the storage actor's thread). Neither logs:
// a refused or failed record is dropped, and a failed suggestion source contributes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::platform {
class Clock;  // nomvel/platform/clock.hpp
}  // namespace nomvel::platform

namespace nomvel::store {

class StoreClient;
class StoreHub;

// After every write the table keeps the rows with the latest `last_used` (ties by ascending key).
inline constexpr std::int64_t kSearchQueryCapacity = 1'024;
// Remembered queries in one suggestion list.
inline constexpr std::int64_t kSearchSuggestionRows = 3;
inline constexpr std::size_t kSearchQueryMaxBytes = 512;
inline constexpr std::int64_t kSearchQueryUseCountMax = 1'000'000;
inline constexpr std::uint32_t kSuggestionLimitMax = 100;
// Texts of 4,097 bytes or more are not looked up at all.
inline constexpr std::size_t kSuggestionTextMaxBytes = 4'096;

struct SuggestionEntry {
  std::string url;
  std::string label;      // the remembered query, or the page title of a history match
  std::int64_t time = 0;  // Unix seconds: `last_used`, or the latest visit of the page
  friend bool operator==(const SuggestionEntry&, const SuggestionEntry&) = default;
};

// The key a query is remembered under: trimmed, then fully lower-cased.
std::string search_query_key(std::string_view query);

// In one transaction: remembers the query (trimmed) with its result page at `now_unix_seconds`, counting a repeat
// (at most 1,000,000), and prunes the table to its capacity. The caller has checked the query and URL.
StoreResult<void> remember_search_query(Connection& connection, std::string_view query, std::string_view url,
                                        std::int64_t now_unix_seconds);
// At most three remembered queries whose key begins with the fully lower-cased text (not trimmed), most used
// first, then most recent.
StoreResult<std::vector<SuggestionEntry>> read_remembered_queries(Connection& connection, std::string_view text);

// ---- Handlers (the storage actor's thread) ----

// Remembers the query for an admitted profile when it has at most 512 bytes, is not blank and led to a public web
// page; anything else is dropped.
void run_record_search_query(StoreHub& hub, core::ids::ProfileId profile, std::string_view query,
                             std::string_view url, platform::Clock& clock);
// Remembered queries (for a text of 1 to 512 bytes), then the ranked history matches of the text, without a second
// entry for a URL already listed, cut to the limit.
std::vector<SuggestionEntry> run_history_suggestions(StoreHub& hub, core::ids::ProfileId profile,
                                                     std::string_view text, std::uint32_t limit,
                                                     platform::Clock& clock);

// ---- Request operations (any thread) ----

// Whether the command was queued; the store is never waited for. A query over 512 bytes, blank once trimmed, or
// with a result URL that is not public web is not sent.
bool record_search_query(StoreClient& client, core::ids::ProfileId profile, std::string query, std::string url);
// An empty list without sending for a text of 4,097 bytes or more or a limit of 0; the limit sent is at most 100;
// every failure gives an empty list.
std::vector<SuggestionEntry> history_suggestions(StoreClient& client, core::ids::ProfileId profile, std::string text,
                                                 std::uint32_t limit);

}  // namespace nomvel::store
