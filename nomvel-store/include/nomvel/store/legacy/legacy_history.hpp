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

struct LegacyHistoryRead {
  std::vector<LegacyHistoryEntry> entries;
  // False when reading the file failed (the statement could not be prepared over an existing table, or a step
  // failed): the file may then hold visits that are not among the entries, and must not be deleted.
  bool complete = true;
};

// Oldest first, the newest 50,000 visits of the legacy `history` table with a URL of at most 8,192 bytes and a
// title of at most 4,096 (longer rows are left in SQL and do not count toward the 50,000): only public web URLs,
// titles through the title rule, and only the newest rows whose URL and title bytes together fit the history byte
// budget (64 MiB), reading stopping at the first row that would pass it. A row whose values are not a text, a text
// and an integer is left out by rule; a failure of the file gives the entries read before it, marked incomplete.
// A file without a `history` table is read completely, with no entries.
LegacyHistoryRead import_legacy_history(Connection& legacy);

}  // namespace nomvel::store
