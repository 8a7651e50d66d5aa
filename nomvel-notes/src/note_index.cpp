/*
 * Keeps a SQLite index of the notes, with their text, links, settings and request receipts.
 * prepare_notes_index must succeed on a connection before the other functions can count on the
 * tables. index_note turns file bytes into a row through build_note_row and stores row, text and
 * links in one transaction, while update_note_location changes place and file facts without
 * touching content. Note rows are read back through read_note_row, which relies on the column
 * order of kNoteRowColumns. Lookups of a single note, setting or receipt give an empty optional
 * when nothing matches and an error only when the store fails.
 */
#include "nomvel/notes/note_index.hpp"

#include <string>

#include "index_sql.hpp"
#include "query_sql.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/notes/markdown.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::notes {

namespace {

using store::Param;
using store::StoreResult;

// The statement must contain "{}": without it find returns npos and replace throws. Only the first
// pair is filled in.
std::string with_note_columns(std::string_view sql) {
  std::string out(sql);
  out.replace(out.find("{}"), 2, kNoteRowColumns);
  return out;
}

const std::string& note_by_id_sql() {
  static const std::string sql = with_note_columns("SELECT {} FROM notes WHERE id=?1");
  return sql;
}
const std::string& note_by_path_key_sql() {
  static const std::string sql = with_note_columns("SELECT {} FROM notes WHERE path_key=?1");
  return sql;
}

// The numbers are positions in the select list, so a change to the order of kNoteRowColumns has to
// be made here too.
StoreResult<NoteRow> read_note_row(const store::Row& r) {
  NoteRow row;
  auto text = [&](std::size_t column, std::string& into) -> StoreResult<void> {
    auto value = r.read_text(column);
    if (!value) return std::unexpected(value.error());
    into = std::move(*value);
    return {};
  };
  auto flag = [&](std::size_t column, bool& into) -> StoreResult<void> {
    auto value = r.read_flag(column);
    if (!value) return std::unexpected(value.error());
    into = *value;
    return {};
  };
  auto integer = [&](std::size_t column, std::int64_t& into) -> StoreResult<void> {
    auto value = r.read_i64(column);
    if (!value) return std::unexpected(value.error());
    into = *value;
    return {};
  };
  // The braced list runs all the reads, left to right, before the loop looks at any result. The
  // error returned is the first in list order.
  for (auto step : {text(0, row.id), text(1, row.path), text(5, row.title), text(7, row.preview),
                    text(8, row.revision), flag(4, row.pinned), flag(6, row.headed), flag(14, row.editable),
                    flag(15, row.crlf), flag(16, row.bom), integer(9, row.size), integer(10, row.modified),
                    integer(11, row.created)}) {
    if (!step) return std::unexpected(step.error());
  }
  auto origin = r.read_optional_text(2);
  if (!origin) return std::unexpected(origin.error());
  row.origin = std::move(*origin);
  auto trashed_at = r.read_optional_i64(3);
  if (!trashed_at) return std::unexpected(trashed_at.error());
  row.trashed_at = *trashed_at;
  auto dev = r.read_optional_i64(12);
  if (!dev) return std::unexpected(dev.error());
  auto ino = r.read_optional_i64(13);
  if (!ino) return std::unexpected(ino.error());
  // Identity needs both halves; with either one null it stays unset, and note_facts_agree then
  // goes by size and time alone.
  if (*dev && *ino) row.identity = std::pair{static_cast<std::uint64_t>(**dev), static_cast<std::uint64_t>(**ino)};
  return row;
}

// Rows already read are dropped when a later one fails, so a caller never gets a partial list.
StoreResult<std::vector<NoteRow>> collect_note_rows(store::Statement& statement, store::Params params) {
  auto cursor = store::RowCursor::bind(statement, params);
  if (!cursor) return std::unexpected(cursor.error());
  std::vector<NoteRow> rows;
  while (true) {
    auto row = store::next_mapped_row(*cursor, read_note_row);
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

StoreResult<std::optional<NoteRow>> one_note_row(store::Connection& connection, const std::string& sql,
                                                 std::string_view key) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = store::query_one_row(*statement, {key}, read_note_row);
  if (row) return std::optional(std::move(*row));
  // A missing row is an ordinary answer here, not a failure, so it is turned into an empty
  // optional.
  if (row.error().kind() == store::StoreError::Kind::NoRow) return std::optional<NoteRow>();
  return std::unexpected(row.error());
}

// The note_text table is keyed by the rowid of the notes row, not by the note's id, so text
// changes start with this lookup.
StoreResult<std::optional<std::int64_t>> note_rowid(store::Connection& connection, std::string_view id) {
  auto statement = connection.prepare("SELECT rowid FROM notes WHERE id=?1");
  if (!statement) return std::unexpected(statement.error());
  auto rowid = store::query_one_row(*statement, {id}, [](const store::Row& r) { return r.read_i64(0); });
  if (rowid) return std::optional(*rowid);
  if (rowid.error().kind() == store::StoreError::Kind::NoRow) return std::optional<std::int64_t>();
  return std::unexpected(rowid.error());
}

// Works only while the notes row still exists, because the rowid is found through it. An id that
// is not indexed counts as success.
StoreResult<void> delete_note_text(store::Connection& connection, std::string_view id) {
  auto rowid = note_rowid(connection, id);
  if (!rowid) return std::unexpected(rowid.error());
  if (!*rowid) return {};
  auto deleted = connection.execute("DELETE FROM note_text WHERE rowid=?1", {**rowid});
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

// Stores an unsigned half as the signed integer SQLite holds. The bits survive: 2^64 - 1 is
// written as -1, and read_note_row casts it back to 2^64 - 1.
std::optional<std::int64_t> identity_half(const NoteRow& row, bool device) {
  if (!row.identity) return std::nullopt;
  return static_cast<std::int64_t>(device ? row.identity->first : row.identity->second);
}

// Drops the number that execute returns, so a statement that matched no row is a success like any
// other.
StoreResult<void> done_or(StoreResult<std::int64_t> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// Keeps the first 32 hex digits, which is 128 bits of the hash. It covers the raw bytes, so a
// change of line endings or byte order mark alone gives a new revision.
std::string content_revision(std::string_view bytes) { return core::work::sha256_hex(bytes).substr(0, 32); }

// Compares facts without reading the content. Identity counts only when both sides know it: a row
// without one, with size 120 and modified 5000, agrees with any stat showing those two values.
bool note_facts_agree(const NoteRow& row, const NoteFileStat& stat) {
  if (row.size != static_cast<std::int64_t>(stat.size) || row.modified != stat.modified) return false;
  return !(row.identity && stat.identity) || row.identity == stat.identity;
}

// A trashed note keeps the key of the path it came from, not that of its place in the trash.
std::string note_stem_key(const NoteRow& row) { return link_key(stem_of_path(row.origin ? *row.origin : row.path)); }

// Fills in what the file alone can tell. Pin, origin and trash time are left at their defaults for
// index_note to set.
BuiltNoteRow build_note_row(std::string id, std::string_view path, const NoteFileRead& file) {
  const NoteText decoded = decode_note_text(file.bytes);
  NoteMarkdown markdown = read_note_markdown(decoded.text);
  BuiltNoteRow built;
  NoteRow& row = built.row;
  row.id = std::move(id);
  row.path = std::string(path);
  row.headed = markdown.title.has_value();
  // Without a title in the text the file's stem is used, and headed being false records that.
  row.title = markdown.title ? std::move(*markdown.title) : std::string(stem_of_path(path));
  row.preview = std::move(markdown.preview);
  row.revision = content_revision(file.bytes);
  row.size = static_cast<std::int64_t>(file.stat.size);
  row.modified = file.stat.modified;
  row.created = file.stat.created;
  row.identity = file.stat.identity;
  // Content exactly at the limit is still editable. The size tested is that of the bytes read, not
  // the one in the stat.
  row.editable = decoded.utf8 && file.bytes.size() <= kNoteEditableMaxBytes;
  row.crlf = decoded.crlf;
  row.bom = decoded.bom;
  built.text = std::move(markdown.text);
  built.links = std::move(markdown.links);
  return built;
}

// For a trashed note the path shown is its origin, so callers see where it belonged and not the
// trash location.
core::notes::NoteSummary note_summary_of(const NoteRow& row) {
  return core::notes::NoteSummary{
      .id = row.id,
      .revision = row.revision,
      .title = row.title,
      .preview = row.preview,
      .pinned = row.pinned,
      .trashed = row.trashed_at.has_value(),
      .editable = row.editable,
      .created_at = row.created,
      .modified_at = row.modified,
      .path = row.origin ? *row.origin : row.path,
  };
}

// Version 0 gets the schema, version 1 needs only the connection settings, and any other version
// is refused before anything is changed.
StoreResult<void> prepare_notes_index(store::Connection& connection) {
  // The version is read before the connection batch, which would turn a file of an unknown version to WAL.
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto version = store::query_one_row(*statement, {}, [](const store::Row& r) { return r.read_i64(0); });
  // Ends the read, which would otherwise stay open while the batch below changes the connection's
  // settings.
  statement->reset();
  if (!version) return std::unexpected(version.error());
  if (*version != 0 && *version != 1) {
    return std::unexpected(store::store_error_text("notes index schema version " + std::to_string(*version) +
                                                   " is not supported"));
  }
  if (auto batch = connection.execute_script(kNoteConnectionBatch); !batch) return batch;
  if (*version == 1) return {};
  auto created = connection.execute_script(kNoteSchemaScript);
  // A script that stopped midway leaves its transaction open: roll it back so that version 0 stays empty.
  if (!created && !connection.is_autocommit()) (void)connection.execute_script("ROLLBACK");
  return created;
}

StoreResult<std::optional<NoteRow>> note_by_id(store::Connection& connection, std::string_view id) {
  return one_note_row(connection, note_by_id_sql(), id);
}

StoreResult<std::optional<NoteRow>> note_by_path_key(store::Connection& connection, std::string_view key) {
  return one_note_row(connection, note_by_path_key_sql(), key);
}

// There is no ORDER BY, so callers must not rely on the order of the rows.
StoreResult<std::vector<NoteRow>> all_note_rows(store::Connection& connection) {
  auto statement = connection.prepare(with_note_columns("SELECT {} FROM notes"));
  if (!statement) return std::unexpected(statement.error());
  return collect_note_rows(*statement, {});
}

StoreResult<std::optional<NoteRow>> note_for_link_key(store::Connection& connection, std::string_view key) {
  // Nothing is put between the two constants, so the tail has to bring its own leading space.
  static const std::string sql = "SELECT " + std::string(kNoteRowColumns) + std::string(kNoteResolveTail);
  return one_note_row(connection, sql, key);
}

// The query must select the columns in kNoteRowColumns order, plain or from joined_note_columns,
// as the rows go through read_note_row.
StoreResult<std::vector<NoteRow>> cached_note_rows(store::Connection& connection, std::string_view sql,
                                                   store::Params params) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(statement.error());
  return collect_note_rows(*statement, params);
}

// Puts "n." before each column for queries that join notes under the alias n: "id,path" becomes
// "n.id,n.path". The list is split at every comma, so an expression containing one would be torn
// apart.
const std::string& joined_note_columns() {
  static const std::string columns = [] {
    std::string out;
    std::string_view rest = kNoteRowColumns;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (!out.empty()) out += ",";
      out += "n." + std::string(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  }();
  return columns;
}

StoreResult<std::int64_t> count_note_rows(store::Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) FROM notes");
  if (!statement) return std::unexpected(statement.error());
  return store::query_one_row(*statement, {}, [](const store::Row& r) { return r.read_i64(0); });
}

// Id, pin and created time are taken from previous, and the created time overrides the one from
// the file. The caller has to fill these in for a note that is not indexed yet as well.
StoreResult<NoteRow> index_note(store::Connection& connection, const NoteRow& previous, std::string_view path,
                                const NoteFileRead& file, bool in_trash, std::int64_t trashed_at) {
  BuiltNoteRow built = build_note_row(previous.id, path, file);
  NoteRow& row = built.row;
  row.pinned = previous.pinned;
  row.created = previous.created;
  // Outside the trash, origin and trashed_at stay empty, so indexing a restored note clears its
  // trash marks.
  if (in_trash) {
    if (previous.trashed_at) {
      // Already trashed: the first origin and time are kept and the trashed_at argument is
      // ignored, so indexing again does not restart the note's time in the trash.
      row.origin = previous.origin;
      row.trashed_at = previous.trashed_at;
    } else {
      // No usable earlier path is known, so the origin is taken from the trash path itself:
      // ".trash/a/b.md" gives "a/b.md".
      if (previous.path.empty() || previous.path.starts_with(kNoteTrashFolder)) {
        std::string_view origin = path;
        if (origin.starts_with(".trash/")) origin.remove_prefix(7);
        row.origin = std::string(origin);
      } else {
        row.origin = previous.path;
      }
      row.trashed_at = trashed_at;
    }
  }

  // Opened after the row is built, so decoding and parsing do not hold it open. Each error return
  // below comes before the commit, so old text is not lost without its replacement.
  auto transaction = store::begin_store_transaction(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto cleared = delete_note_text(connection, row.id); !cleared) return std::unexpected(cleared.error());
  const std::string path_key = name_key(row.path);
  const std::string title_key = link_key(row.title);
  const std::string stem_key = note_stem_key(row);
  // The twenty values are bound by position and must stay in step with the parameters of
  // kNoteUpsert.
  const Param values[] = {row.id,       row.path,         path_key,           row.origin,
                          row.trashed_at, row.pinned ? 1 : 0, row.title,        title_key,
                          stem_key,     row.headed ? 1 : 0, row.preview,        row.revision,
                          row.size,     row.modified,     row.created,        identity_half(row, true),
                          identity_half(row, false),      row.editable ? 1 : 0, row.crlf ? 1 : 0,
                          row.bom ? 1 : 0};
  if (auto upserted = connection.execute(kNoteUpsert, values); !upserted) return std::unexpected(upserted.error());
  // Looked up after the upsert because a new note has no rowid before it. The text must go in
  // under this same number to be found again.
  auto rowid = note_rowid(connection, row.id);
  if (!rowid) return std::unexpected(rowid.error());
  if (!*rowid) return std::unexpected(store::StoreError(store::store_error::NoRow{}));
  if (auto text = connection.execute("INSERT INTO note_text(rowid,title,body) VALUES(?1,?2,?3)",
                                     {**rowid, row.title, built.text});
      !text) {
    return std::unexpected(text.error());
  }
  // Old links are cleared first, or a link taken out of the note would stay in the index.
  if (auto links = connection.execute("DELETE FROM note_links WHERE source=?1", {row.id}); !links) {
    return std::unexpected(links.error());
  }
  // OR IGNORE lets a target that clashes with a stored row pass without failing the whole update.
  for (const std::string& target : built.links) {
    if (auto link = connection.execute("INSERT OR IGNORE INTO note_links(source,target) VALUES(?1,?2)",
                                       {row.id, target});
        !link) {
      return std::unexpected(link.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // The explicit move is needed because row is a reference into built, and returning it plainly
  // would copy.
  return std::move(row);
}

// Meant for a change of place, pin or file facts: title, preview, revision, text and links keep
// their stored values. Both keys are derived again because they depend on the path or origin.
StoreResult<void> update_note_location(store::Connection& connection, const NoteRow& row) {
  const std::string path_key = name_key(row.path);
  const std::string stem_key = note_stem_key(row);
  return done_or(connection.execute(
      "UPDATE notes SET path=?2,path_key=?3,origin=?4,trashed_at=?5,pinned=?6,stem_key=?7,size=?8,modified=?9,"
      "dev=?10,ino=?11 WHERE id=?1",
      {row.id, row.path, path_key, row.origin, row.trashed_at, row.pinned ? 1 : 0, stem_key, row.size, row.modified,
       identity_half(row, true), identity_half(row, false)}));
}

StoreResult<void> delete_note_rows(store::Connection& connection, std::string_view id) {
  auto transaction = store::begin_store_transaction(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Has to come before the notes row is deleted. The other way round the rowid would no longer be
  // found, and the text would stay behind with no error.
  if (auto cleared = delete_note_text(connection, id); !cleared) return cleared;
  if (auto row = done_or(connection.execute("DELETE FROM notes WHERE id=?1", {id})); !row) return row;
  if (auto receipts = done_or(connection.execute("DELETE FROM receipts WHERE id=?1", {id})); !receipts) {
    return receipts;
  }
  // This setting is stored per note under the prefix plus the id, so it goes with the note.
  if (auto named = delete_setting(connection, std::string(kNamedAfterPrefix) + std::string(id)); !named) return named;
  return transaction->commit();
}

// Answers true when the index cannot be read, so a doubtful name is passed over rather than
// reused. The index is asked first, then the disk, which also finds entries not indexed yet.
bool path_taken(store::Connection& connection, const NotesFolder& folder, std::string_view candidate,
                std::optional<std::string_view> except) {
  const std::string key = name_key(candidate);
  // A note's own name does not block it: if candidate and except share a key, as when a note is
  // renamed to its current path, the name is free.
  if (except && name_key(*except) == key) return false;
  auto statement = connection.prepare("SELECT EXISTS(SELECT 1 FROM notes WHERE path_key=?1)");
  if (!statement) return true;
  auto exists = store::query_one_row(*statement, {key}, [](const store::Row& r) { return r.read_flag(0); });
  if (!exists || *exists) return true;
  auto absolute = resolve_note_path(folder, candidate);
  // A path that does not resolve counts as free, for instance when its parent folder does not
  // exist yet.
  return absolute && folder.fs->status_no_follow(*absolute).has_value();
}

// A missing key gives an empty optional, which differs from a key stored with an empty value.
StoreResult<std::optional<std::string>> get_setting(store::Connection& connection, std::string_view key) {
  auto statement = connection.prepare("SELECT value FROM settings WHERE key=?1");
  if (!statement) return std::unexpected(statement.error());
  auto value = store::query_one_row(*statement, {key}, [](const store::Row& r) { return r.read_text(0); });
  if (value) return std::optional(std::move(*value));
  if (value.error().kind() == store::StoreError::Kind::NoRow) return std::optional<std::string>();
  return std::unexpected(value.error());
}

StoreResult<void> set_setting(store::Connection& connection, std::string_view key, std::string_view value) {
  return done_or(connection.execute(
      "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value}));
}

StoreResult<void> delete_setting(store::Connection& connection, std::string_view key) {
  return done_or(connection.execute("DELETE FROM settings WHERE key=?1", {key}));
}

// Records first, then prunes by sequence number. If 100 were kept and the newest sequence were
// 500, rows up to 400 would go and 401 to 500 stay; gaps in the numbering leave fewer rows. The
// two statements open no transaction of their own, so outside one the receipt stays even if
// pruning fails.
StoreResult<void> record_receipt(store::Connection& connection, std::string_view request_id, std::string_view id) {
  if (auto recorded = done_or(connection.execute(kNoteRecordReceipt, {request_id, id})); !recorded) return recorded;
  return done_or(connection.execute(
      "DELETE FROM receipts WHERE sequence <= (SELECT max(sequence) FROM receipts)-?1", {kNoteReceiptsKept}));
}

// Gives the note recorded for a request. Empty means the request was never recorded or its receipt
// has since been removed, by pruning or along with its note.
StoreResult<std::optional<std::string>> receipt_note(store::Connection& connection, std::string_view request_id) {
  auto statement = connection.prepare("SELECT id FROM receipts WHERE request_id=?1");
  if (!statement) return std::unexpected(statement.error());
  auto id = store::query_one_row(*statement, {request_id}, [](const store::Row& r) { return r.read_text(0); });
  if (id) return std::optional(std::move(*id));
  if (id.error().kind() == store::StoreError::Kind::NoRow) return std::optional<std::string>();
  return std::unexpected(id.error());
}

}  // namespace nomvel::notes
