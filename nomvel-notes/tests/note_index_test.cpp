/*
 * Exercises the notes index against real SQLite databases: making the schema, reading rows,
 * reindexing, trashing, deleting, receipts and name clashes. Most cases put a file in the folder,
 * index it through index_new or through read_note_file followed by index_note, and then compare
 * the typed readers with raw SQL counts. The counts matter because one note spreads over several
 * tables, and a change to it has to reach them together or not at all. Cases that need a damaged,
 * half-made or empty database open a connection of their own beside the fixture's connection_.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "index_sql.hpp"
#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;

// A failed read gives -1, which equals none of the versions compared below (0, 1 and 2), so it
// shows up as a failed comparison.
std::int64_t user_version(store::Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  auto version = store::query_one_row(*statement, {}, [](const store::Row& r) { return r.read_i64(0); });
  return version ? *version : -1;
}

// Sorting by name lets the result be compared with a fixed list. Names starting with note_text_
// are left out because a full-text table keeps its data in helper tables that SQLite names after
// it. A row that cannot be read ends the loop, and the names found so far are returned.
std::vector<std::string> table_names(store::Connection& connection) {
  auto statement = connection.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  auto cursor = store::RowCursor::bind(*statement, {});
  std::vector<std::string> names;
  while (auto row = store::next_mapped_row(*cursor, [](const store::Row& r) { return r.read_text(0); })) {
    if (!*row) break;
    if (!(*row)->starts_with("note_text_")) names.push_back(**row);
  }
  return names;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(NotesIndexSchema, TextsAndVersions) {
  // The lengths pin the SQL texts: an edit that makes one of them longer or shorter fails here
  // even when the resulting tables look the same.
  EXPECT_EQ(kNoteConnectionBatch.size(), 218u);
  EXPECT_EQ(kNoteSchemaScript.size(), 2217u);
  EXPECT_EQ(kNoteRowColumns.size(), 110u);

  platform::ScratchDirectory scratch;
  // Listed in the order table_names sorts them; "note_links" comes before "note_text" because 'l'
  // sorts before 't'.
  const std::vector<std::string> tables{"note_links", "note_text", "notes", "receipts", "settings"};
  {
    auto fresh = store::Connection::open(scratch / "new.sqlite");
    ASSERT_TRUE(prepare_notes_index(*fresh));
    EXPECT_EQ(user_version(*fresh), 1);
    EXPECT_EQ(table_names(*fresh), tables);
    // Version 1 opens as it is.
    ASSERT_TRUE(prepare_notes_index(*fresh));
    EXPECT_EQ(table_names(*fresh), tables);
  }

  // A process that dies inside the script leaves nothing of it.
  const std::string killed = scratch / "killed.sqlite";
  // The child has to be a separate process, since only a process's end drops an open connection
  // without closing it. The parent then looks at what is left on disk.
  const pid_t child = fork();
  if (child == 0) {
    auto connection = store::Connection::open(killed);
    // Stops just before the receipts table, with earlier statements already run. If that text were
    // no longer in the script, find would give npos and substr would hand the child the whole
    // script.
    const std::string_view half = kNoteSchemaScript.substr(0, kNoteSchemaScript.find("CREATE TABLE receipts"));
    (void)connection->execute_script(half);
    // _exit runs no destructors or exit handlers, so the connection is not closed in an orderly
    // way and the child does not go on into the remaining tests.
    _exit(0);
  }
  int status = 0;
  // The child must be gone before the file is reopened, as its locks end with it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  {
    auto reopened = store::Connection::open(killed);
    // 0 is what SQLite reports for a database whose version was never set. Any table surviving
    // here would mean the script had created it outside a transaction.
    EXPECT_EQ(user_version(*reopened), 0);
    EXPECT_TRUE(table_names(*reopened).empty());
    ASSERT_TRUE(prepare_notes_index(*reopened));
    EXPECT_EQ(table_names(*reopened), tables);
  }

  // An unknown version is refused before a byte is written.
  const std::string future = scratch / "future.sqlite";
  {
    auto made = store::Connection::open(future);
    ASSERT_TRUE(made->execute_script("CREATE TABLE other(x); PRAGMA user_version=2;"));
  }
  // Read after the block above has ended, so that the bytes are those left by a finished
  // connection. The version is stored in the file's header, so even a change to it alone would
  // make the later comparison fail.
  const std::string before = file_bytes(future);
  {
    auto opened = store::Connection::open(future);
    EXPECT_FALSE(prepare_notes_index(*opened));
    EXPECT_EQ(user_version(*opened), 2);
  }
  EXPECT_EQ(file_bytes(future), before);
  EXPECT_FALSE(fs::exists(future + "-wal"));
}

TEST_F(NotesIndexTest, RowReadsRefuseWrongTypesAndBadText) {
  put("a.md", "# A\nbody");
  const NoteRow row = index_new("a.md", "01J0000000000000000000000A");
  auto read = note_by_id(connection_, row.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, row);
  // The table is STRICT; a file written by anything else may not be. A loose twin of it carries the damage.
  auto loose = store::Connection::open_in_memory();
  ASSERT_TRUE(loose->execute_script(
      "CREATE TABLE notes(id,path,path_key,origin,trashed_at,pinned,title,title_key,stem_key,headed,preview,revision,"
      "size,modified,created,dev,ino,editable,crlf,bom);"));
  // In turn: text in an integer column, a text whose byte 0xFF is not UTF-8, text in another
  // integer column, a fraction where a whole number belongs, and a blob where text or NULL is
  // expected.
  const char* damages[] = {"size='big'", "title=CAST(x'ff' AS TEXT)", "dev='x'", "pinned=1.5", "origin=x'00'"};
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    // The row is made afresh in each round, so exactly one column is wrong at a time.
    ASSERT_TRUE(loose->execute_script(
        "DELETE FROM notes; INSERT INTO notes VALUES('01J0000000000000000000000A','a.md','a.md',NULL,NULL,0,'A','a',"
        "'a',1,'body','00000000000000000000000000000000',8,1,1,1,1,1,0,0);"));
    // The untouched row must read well first; otherwise the failure expected below would prove
    // nothing about the damage.
    ASSERT_TRUE(note_by_id(*loose, "01J0000000000000000000000A"));
    ASSERT_TRUE(loose->execute_script(std::string("UPDATE notes SET ") + damage + ";"));
    // The outer result is tested: damage is an error, not a successful lookup that found no note.
    // One bad row also fails the full listing instead of being skipped.
    EXPECT_FALSE(note_by_id(*loose, "01J0000000000000000000000A"));
    EXPECT_FALSE(all_note_rows(*loose));
  }
}

TEST_F(NotesIndexTest, ReindexKeepsIdentityAndReplacesTextAndLinks) {
  put("a.md", "# Old title\noldword [[First]]");
  NoteRow row = index_new("a.md", "01J0000000000000000000000A");
  // The pin is not in the file's text, so the reindex below can only get it from the previous row.
  row.pinned = true;
  ASSERT_TRUE(update_note_location(connection_, row));
  const std::int64_t created = row.created;

  fs::create_directories(at("moved"));
  fs::rename(at("a.md"), at("moved/b.md"));
  // Appending keeps "oldword" and adds "newword", so both must match afterwards, in a single entry
  // for the note.
  std::ofstream(at("moved/b.md"), std::ios::binary | std::ios::app) << " newword [[Second]]";
  auto read = read_note_file(folder(), "moved/b.md");
  ASSERT_TRUE(read);
  NoteRow previous = row;
  previous.created = created;
  auto again = index_note(connection_, previous, "moved/b.md", *read, false, 0);
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_EQ(again->id, row.id);
  EXPECT_TRUE(again->pinned);
  EXPECT_EQ(again->created, created);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'oldword'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'newword'"), 1);
  // The link [[Second]] is stored under the lower-case target 'second'.
  EXPECT_EQ(count("SELECT count(*) FROM note_links WHERE target='second'"), 1);

  // A rewrite without the old word: the old entry is gone, not doubled.
  std::ofstream(at("moved/b.md"), std::ios::binary | std::ios::trunc) << "# Title\nfresh [[Third]]";
  read = read_note_file(folder(), "moved/b.md");
  ASSERT_TRUE(index_note(connection_, *again, "moved/b.md", *read, false, 0));
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'oldword OR newword'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'fresh'"), 1);
  // Links are replaced as a set. Had the earlier ones stayed, First, Second and Third would make
  // three.
  EXPECT_EQ(count("SELECT count(*) FROM note_links"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM note_links WHERE target='third'"), 1);
}

TEST_F(NotesIndexTest, FailedIndexChangesNothing) {
  put("a.md", "alpha [[One]]");
  put("b.md", "beta [[Two]]");
  index_new("a.md", "01J0000000000000000000000A");
  const NoteRow b = index_new("b.md", "01J0000000000000000000000B");
  // 'A.md' has a.md's key: the upsert breaks the unique key inside the transaction.
  fs::rename(at("b.md"), at("A.md"));
  auto read = read_note_file(folder(), "A.md");
  ASSERT_TRUE(read);
  // The new content makes a half-applied index visible: if the text were replaced before the key
  // clash and not rolled back, 'gamma' would match and 'beta' would not.
  std::ofstream(at("A.md"), std::ios::binary | std::ios::trunc) << "gamma";
  read = read_note_file(folder(), "A.md");
  EXPECT_FALSE(index_note(connection_, b, "A.md", *read, false, 0));
  auto kept = note_by_id(connection_, b.id);
  ASSERT_TRUE(kept && *kept);
  // The row, the text and the links are checked separately, since each has its own table. The row
  // still says b.md although the file now has another name.
  EXPECT_EQ(**kept, b);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'beta'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'gamma'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM note_links WHERE target='two'"), 1);
}

TEST_F(NotesIndexTest, TrashOriginsAndStemKeys) {
  put(".trash/Plan 2.md", "x");
  // With no earlier row to tell where the note came from, the origin is its path below .trash, and
  // the trashing time is the 77 passed in.
  const NoteRow found = index_new(".trash/Plan 2.md", "01J0000000000000000000000A", true, 77);
  EXPECT_EQ(found.origin, "Plan 2.md");
  EXPECT_EQ(found.trashed_at, 77);
  put("work/Idea.md", "y");
  const NoteRow live = index_new("work/Idea.md", "01J0000000000000000000000B");
  fs::rename(at("work/Idea.md"), at(".trash/Idea.md"));
  auto read = read_note_file(folder(), ".trash/Idea.md");
  auto trashed = index_note(connection_, live, ".trash/Idea.md", *read, true, 99);
  ASSERT_TRUE(trashed);
  // Here the previous row knows the full path, so the origin keeps the folder "work/", which the
  // name in the trash has lost.
  EXPECT_EQ(trashed->origin, "work/Idea.md");
  EXPECT_EQ(trashed->trashed_at, 99);
  // Trashed again: its origin and time stay.
  auto again = index_note(connection_, *trashed, ".trash/Idea.md", *read, true, 500);
  EXPECT_EQ(again->origin, "work/Idea.md");
  EXPECT_EQ(again->trashed_at, 99);
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE stem_key='idea' AND path='.trash/Idea.md'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE stem_key='plan 2'"), 1);
  // A trashed note's summary shows the path it came from, not its place in the trash.
  EXPECT_EQ(note_summary_of(*again).path, "work/Idea.md");
  EXPECT_TRUE(note_summary_of(*again).trashed);
}

TEST_F(NotesIndexTest, DeleteRemovesEverythingOfTheNote) {
  put("a.md", "alpha [[One]] [[Two]]");
  const NoteRow a = index_new("a.md", "01J0000000000000000000000A");
  ASSERT_TRUE(record_receipt(connection_, "req-1", a.id));
  ASSERT_TRUE(set_setting(connection_, std::string(kNamedAfterPrefix) + a.id, "Alpha"));
  // A setting that does not belong to the note; it must outlive the delete.
  ASSERT_TRUE(set_setting(connection_, kLegacyImportedKey, "1"));
  ASSERT_TRUE(delete_note_rows(connection_, a.id));
  EXPECT_EQ(count("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM note_links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM receipts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM note_text WHERE note_text MATCH 'alpha'"), 0);
  // value_or keeps two outcomes apart: a failed read becomes "failed", while a successful read
  // that found nothing is an empty optional.
  EXPECT_EQ(get_setting(connection_, std::string(kNamedAfterPrefix) + a.id).value_or("failed"), std::optional<std::string>());
  EXPECT_EQ(get_setting(connection_, kLegacyImportedKey).value_or("failed"), std::optional<std::string>("1"));
}

TEST_F(NotesIndexTest, ReceiptsKeepTheNewest512) {
  // 0 to 512 makes 513 receipts, one more than is kept, so only req-0 drops out.
  for (int i = 0; i <= 512; ++i) ASSERT_TRUE(record_receipt(connection_, "req-" + std::to_string(i), "n"));
  EXPECT_EQ(count("SELECT count(*) FROM receipts"), 512);
  EXPECT_EQ(receipt_note(connection_, "req-0").value_or("failed"), std::optional<std::string>());
  EXPECT_EQ(receipt_note(connection_, "req-1").value_or("failed"), std::optional<std::string>("n"));
  // Recording a known request again replaces its note and gives it the newest sequence.
  ASSERT_TRUE(record_receipt(connection_, "req-1", "m"));
  EXPECT_EQ(count("SELECT count(*) FROM receipts WHERE request_id='req-1' AND "
                  "sequence=(SELECT max(sequence) FROM receipts)"), 1);
  // One more: req-2 is now the oldest and goes, req-1 stays with its new sequence.
  ASSERT_TRUE(record_receipt(connection_, "req-x", "n"));
  EXPECT_EQ(receipt_note(connection_, "req-2").value_or("failed"), std::optional<std::string>());
  EXPECT_EQ(receipt_note(connection_, "req-1").value_or("failed"), std::optional<std::string>("m"));
}

TEST_F(NotesIndexTest, PathKeysAndTakenNames) {
  put("Note.md", "x");
  put("\u00E9.md", "y");
  index_new("Note.md", "01J0000000000000000000000A");
  index_new("\u00E9.md", "01J0000000000000000000000B");
  // The first twin differs from an indexed name only in case, the second only in writing é as e
  // plus a combining accent. Both fold to a key already in use.
  for (const char* twin : {"note.md", "e\u0301.md"}) {
    SCOPED_TRACE(twin);
    put(twin, "z");
    auto read = read_note_file(folder(), twin);
    // The identifier is new, so the refusal comes from the path key and not from a repeated
    // identifier.
    const NoteRow fresh = build_note_row("01J0000000000000000000000C", twin, *read).row;
    EXPECT_FALSE(index_note(connection_, fresh, twin, *read, false, 0));
  }
  fs::create_directory(at("Folder.md"));
  struct TakenCase {
    const char* candidate;
    std::optional<std::string_view> except;
    bool taken;
  };
  // Rows are compared by folded key, and the excepted path's row does not count, which lets a note
  // change the case of its own name. NOTE.md is then free although note.md lies in the folder
  // without a row. Folder.md is taken by a directory alone, and x.txt shows that the check does
  // not ask whether a name suits a note.
  const TakenCase cases[] = {
      {"NOTE.md", std::nullopt, true},   {"NOTE.md", "Note.md", false}, {"e\u0301.md", std::nullopt, true},
      {"Folder.md", std::nullopt, true}, {"free.md", std::nullopt, false}, {"x.txt", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_taken(connection_, folder(), c.candidate, c.except), c.taken) << c.candidate;
  auto empty = store::Connection::open_in_memory();
  // This database has no tables, so the lookup fails. A failure counts as taken, though the same
  // name was free above, so that no file is overwritten on a guess.
  EXPECT_TRUE(path_taken(*empty, folder(), "free.md", std::nullopt));
}

}  // namespace
}  // namespace nomvel::notes
