#pragma once
// The history half of the one-time import of an older installation's single database: its visits read into a
// bounded list, which the import then writes into the imported profile's history. Reading never fails: a legacy
// file whose history cannot be read costs the user that history, never the start of the browser.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"

namespace nomvel::store {

// Longest legacy values selected at all; a longer row is left in SQL and does not count toward the row limit.
inline constexpr std::int64_t kLegacyHistoryUrlMaxBytes = 8'192;
inline constexpr std::int64_t kLegacyHistoryTitleMaxBytes = 4'096;

struct LegacyHistoryEntry {
  std::string url;
  std::string title;            // through `page_title_or_untitled`
  std::int64_t visited_at = 0;  // copied unchanged from the legacy row
  friend bool operator==(const LegacyHistoryEntry&, const LegacyHistoryEntry&) = default;
};

// The newest 50,000 visits of the legacy `history` table, oldest first: only public web URLs, titles through the
// title rule, and only the newest rows whose URL and title bytes together fit the history byte budget (64 MiB),
// reading stopping at the first row that would pass it. Every failure gives fewer entries or none.
std::vector<LegacyHistoryEntry> import_legacy_history(Connection& legacy);

}  // namespace nomvel::store
