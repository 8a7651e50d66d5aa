#pragma once
// The notes index: one SQLite database beside the notes folder with a row per note file, its full-text entry, its
// link keys, the receipts that make creation idempotent and the library's settings. Most of a row is derived from
// the file and rewritten whenever the file is read again; the identifier, the pin, the trash origin and time, the
// first creation time, the receipts and the settings live only here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/note_records.hpp"
#include "nomvel/notes/note_files.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::notes {

inline constexpr std::size_t kNoteEditableMaxBytes = 1'048'576;
inline constexpr std::int64_t kNoteReceiptsKept = 512;
inline constexpr std::string_view kNamedAfterPrefix = "named-after:";
inline constexpr std::string_view kLegacyImportedKey = "legacy-imported";
// Every row read names these columns in this order.
inline constexpr std::string_view kNoteRowColumns =
    "id,path,origin,trashed_at,pinned,title,headed,preview,revision,size,modified,created,dev,ino,editable,crlf,bom";

struct NoteRow {
  std::string id;
  std::string path;
  std::optional<std::string> origin;  // where a trashed note's file was before the trash
  std::optional<std::int64_t> trashed_at;
  bool pinned = false;
  std::string title;
  bool headed = false;  // the title is a heading's, not the stem
  std::string preview;
  std::string revision;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t created = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  bool editable = false;
  bool crlf = false;
  bool bom = false;
  friend bool operator==(const NoteRow&, const NoteRow&) = default;
};

// A row built from a file, with what the full-text entry and the links take from it.
struct BuiltNoteRow {
  NoteRow row;
  std::string text;
  std::vector<std::string> links;
};

// The first 16 bytes of the SHA-256 of the bytes as 32 lower-case hexadecimal digits.
std::string content_revision(std::string_view bytes);
BuiltNoteRow build_note_row(std::string id, std::string_view path, const NoteFileRead& file);
core::notes::NoteSummary note_summary_of(const NoteRow& row);
// The index already knows the file's state: equal size and time, and equal identity where both have one.
bool note_facts_agree(const NoteRow& row, const NoteFileStat& stat);
// The stem key of a row: its origin's stem for a trashed note, else its path's.
std::string note_stem_key(const NoteRow& row);

// The connection settings, then the schema: an empty database (version 0) gets version 1; a stored version other
// than 0 or 1 is refused before anything is written.
store::StoreResult<void> prepare_notes_index(store::Connection& connection);

store::StoreResult<std::optional<NoteRow>> note_by_id(store::Connection& connection, std::string_view id);
store::StoreResult<std::optional<NoteRow>> note_by_path_key(store::Connection& connection, std::string_view key);
store::StoreResult<std::vector<NoteRow>> all_note_rows(store::Connection& connection);
// The note outside the trash that a link key leads to: a file stem before a title, then the newest.
store::StoreResult<std::optional<NoteRow>> note_for_link_key(store::Connection& connection, std::string_view key);
// The rows of a statement that selects the row columns, through the statement cache.
store::StoreResult<std::vector<NoteRow>> cached_note_rows(store::Connection& connection, std::string_view sql,
                                                          store::Params params);
// The row columns, each prefixed with "n." for a join.
const std::string& joined_note_columns();
store::StoreResult<std::int64_t> count_note_rows(store::Connection& connection);

// Writes the note's whole index state from its file in one transaction: row, full-text entry and links change
// together or not at all. `previous` is the note's current row or one freshly built for a new file.
store::StoreResult<NoteRow> index_note(store::Connection& connection, const NoteRow& previous, std::string_view path,
                                       const NoteFileRead& file, bool in_trash, std::int64_t trashed_at);
// A change of place or flags only: title, preview, revision, text and links stay.
store::StoreResult<void> update_note_location(store::Connection& connection, const NoteRow& row);
// The row, its links, its full-text entry, its receipts and its "named-after:" setting.
store::StoreResult<void> delete_note_rows(store::Connection& connection, std::string_view id);
// Whether `candidate` is another note's name or something stands there; a failing query counts as taken.
bool path_taken(store::Connection& connection, const NotesFolder& folder, std::string_view candidate,
                std::optional<std::string_view> except);

store::StoreResult<std::optional<std::string>> get_setting(store::Connection& connection, std::string_view key);
store::StoreResult<void> set_setting(store::Connection& connection, std::string_view key, std::string_view value);
store::StoreResult<void> delete_setting(store::Connection& connection, std::string_view key);
// The newest 512 receipts stay; a request written again gets the newest sequence.
store::StoreResult<void> record_receipt(store::Connection& connection, std::string_view request_id,
                                        std::string_view id);
store::StoreResult<std::optional<std::string>> receipt_note(store::Connection& connection,
                                                            std::string_view request_id);

}  // namespace nomvel::notes
