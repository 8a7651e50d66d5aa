#pragma once
// The bookmark command with a change report: what a bookmark command added, edited, moved, removed or imported,
// with the affected entry as it became (or, for a removal, as it was). The report is read around the command in
// the same storage-actor turn, so nothing else changes the entry between the two reads.

#include <cstdint>
#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/bookmarks.hpp"

namespace nomvel::store {

class StoreClient;

enum class BookmarkChangeKind : std::uint8_t { added = 0, edited = 1, moved = 2, removed = 3, imported = 4, none = 5 };

struct BookmarkChange {
  BookmarkChangeKind kind = BookmarkChangeKind::none;
  std::optional<BookmarkEntry> entry;  // added, edited, moved: after the change; removed: before it
  // moved: where the entry was.
  std::optional<std::int64_t> former_parent;
  std::uint32_t former_index = 0;
  friend bool operator==(const BookmarkChange&, const BookmarkChange&) = default;
};

struct BookmarkChangeAnswer {
  BookmarkReply reply;
  BookmarkChange change;
  friend bool operator==(const BookmarkChangeAnswer&, const BookmarkChangeAnswer&) = default;
};

// Runs the command as `run_bookmark_command` does and reports its change. Reads for the report that fail only make
// the report poorer; they never fail the command.
BookmarkChangeAnswer run_bookmark_change_command(ProfileStorageAccess& hub, core::ids::ProfileId profile,
                                                 const BookmarkCommand& command,
                                                 platform::Clock& clock = platform::real_clock());

// The request operations: they wait 60 seconds for an import and 2 seconds for every other kind; no answer in time
// (or a hub without profile databases) gives `Unavailable` and no change.
BookmarkReply request_bookmark_command(StoreClient& client, core::ids::ProfileId profile, BookmarkCommand command);
BookmarkChangeAnswer request_bookmark_change_command(StoreClient& client, core::ids::ProfileId profile,
                                                     BookmarkCommand command);

}  // namespace nomvel::store
