#pragma once
// The history half of the one-time import of an older installation's single database: its visits read into a
// bounded list, which the import then writes into the imported profile's history. Reading never fails: a legacy
// file whose history cannot be read costs the user that history, never the start of the browser.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"

namespace nomvel::store {

struct LegacyHistoryEntry {
  std::string url;
  std::string title;            // through `page_title_or_untitled`
  std::int64_t visited_at = 0;  // copied unchanged from the legacy row
  friend bool operator==(const LegacyHistoryEntry&, const LegacyHistoryEntry&) = default;
};

// Oldest first, the newest 50,000 visits of the legacy `history` table with a URL of at most 8,192 bytes and a
// title of at most 4,096 (longer rows are left in SQL and do not count toward the 50,000): only public web URLs,
// titles through the title rule, and only the newest rows whose URL and title bytes together fit the history byte
// budget (64 MiB), reading stopping at the first row that would pass it. Every failure gives fewer entries or none.
std::vector<LegacyHistoryEntry> import_legacy_history(Connection& legacy);

}  // namespace nomvel::store
