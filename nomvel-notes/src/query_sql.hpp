#pragma once
// The tails of the index queries: each statement is "SELECT ", a column list, then its tail, so that the statement
// cache finds it by the same text at every call.

#include <string_view>

namespace nomvel::notes {

// Joined with `note_text`: the columns carry "n.".
inline constexpr std::string_view kNoteSearchTail = R"( FROM note_text JOIN notes n ON n.rowid=note_text.rowid
                 WHERE note_text MATCH ?1 AND (n.trashed_at IS NOT NULL)=?2
                 ORDER BY bm25(note_text, 8.0, 1.0), n.modified DESC LIMIT ?3 OFFSET ?4)";

// Pages by key, in the order of `notes_listing`.
inline constexpr std::string_view kNoteListingTail = R"( FROM notes WHERE (trashed_at IS NOT NULL)=?1
               AND (pinned<?2 OR (pinned=?2 AND (modified<?3 OR (modified=?3 AND id<?4))))
             ORDER BY trashed_at IS NOT NULL, pinned DESC, modified DESC, id DESC LIMIT ?5)";

// A file stem beats a title; then the newest.
inline constexpr std::string_view kNoteResolveTail = R"( FROM notes WHERE trashed_at IS NULL AND (stem_key=?1 OR title_key=?1)
                 ORDER BY stem_key=?1 DESC, modified DESC LIMIT 1)";

// Joined: the columns carry "n.".
inline constexpr std::string_view kNoteBacklinksTail = R"( FROM notes n WHERE n.trashed_at IS NULL AND n.id<>?1 AND EXISTS(
               SELECT 1 FROM note_links l WHERE l.source=n.id
                 AND (l.target=?2 OR l.target=?3))
             ORDER BY n.modified DESC LIMIT ?4)";

}  // namespace nomvel::notes
