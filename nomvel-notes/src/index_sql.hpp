/*
 * Holds the SQL for a SQLite index of notes: settings for a connection, the schema, and two
 * parameterised writes. The connection batch has to come first, since SQLite keeps foreign keys
 * off by default on a connection and the cascade from notes to note_links depends on them. The
 * notes table carries one row per note and is unique by id and by path_key. The note_text table is
 * a contentless FTS5 index: it can be searched, but title and body cannot be read back from it. No
 * foreign key ties it to notes, so the cascade does not reach it.
 */
#pragma once
// The index's statement texts, exactly as they run: the schema is recreated from them, and the statement cache is
// keyed by them.

#include <string_view>

namespace nomvel::notes {

// Run on every connection right after it opens.
inline constexpr std::string_view kNoteConnectionBatch = R"(PRAGMA journal_mode=WAL;
             PRAGMA synchronous=NORMAL;
             PRAGMA foreign_keys=ON;
             PRAGMA secure_delete=FAST;
             PRAGMA trusted_schema=OFF;
             PRAGMA cache_size=-512;)";

// Version 1 in one transaction that sets the version last: a crash inside it leaves an empty version 0.
inline constexpr std::string_view kNoteSchemaScript = R"(BEGIN;
                 CREATE TABLE notes(
                    id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=26),
                    path TEXT NOT NULL,
                    path_key TEXT NOT NULL UNIQUE,
                    origin TEXT,
                    trashed_at INTEGER,
                    pinned INTEGER NOT NULL CHECK(pinned IN (0,1)),
                    title TEXT NOT NULL,
                    title_key TEXT NOT NULL,
                    stem_key TEXT NOT NULL,
                    headed INTEGER NOT NULL CHECK(headed IN (0,1)),
                    preview TEXT NOT NULL,
                    revision TEXT NOT NULL,
                    size INTEGER NOT NULL,
                    modified INTEGER NOT NULL,
                    created INTEGER NOT NULL,
                    dev INTEGER,
                    ino INTEGER,
                    editable INTEGER NOT NULL CHECK(editable IN (0,1)),
                    crlf INTEGER NOT NULL CHECK(crlf IN (0,1)),
                    bom INTEGER NOT NULL CHECK(bom IN (0,1))
                 ) STRICT;
                 CREATE INDEX notes_listing ON notes(trashed_at IS NOT NULL, pinned DESC, modified DESC, id DESC);
                 CREATE INDEX notes_stem ON notes(stem_key);
                 CREATE INDEX notes_title ON notes(title_key);
                 CREATE TABLE note_links(
                    source TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
                    target TEXT NOT NULL,
                    PRIMARY KEY(source, target)
                 ) STRICT, WITHOUT ROWID;
                 CREATE INDEX note_links_target ON note_links(target);
                 CREATE VIRTUAL TABLE note_text USING fts5(
                    title, body, content='', contentless_delete=1,
                    tokenize='unicode61 remove_diacritics 2', prefix='2 3'
                 );
                 CREATE TABLE receipts(
                    request_id TEXT PRIMARY KEY NOT NULL,
                    id TEXT NOT NULL,
                    sequence INTEGER NOT NULL
                 ) STRICT;
                 CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) STRICT;
                 PRAGMA user_version=1;
                 COMMIT;)";

// Only a clash on id turns into an update. A clash on path_key with another note's row fails as a
// constraint error, so one note cannot silently take over another's path. Updating in place also
// keeps the rowid and the note's note_links rows, which INSERT OR REPLACE would remove through the
// cascade. A new column has to go into the column list, the values and the update list alike.
inline constexpr std::string_view kNoteUpsert = R"(INSERT INTO notes(id,path,path_key,origin,trashed_at,pinned,title,title_key,stem_key,headed,preview,revision,size,modified,created,dev,ino,editable,crlf,bom)
             VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)
             ON CONFLICT(id) DO UPDATE SET path=excluded.path,path_key=excluded.path_key,origin=excluded.origin,
               trashed_at=excluded.trashed_at,pinned=excluded.pinned,title=excluded.title,title_key=excluded.title_key,
               stem_key=excluded.stem_key,headed=excluded.headed,preview=excluded.preview,revision=excluded.revision,
               size=excluded.size,modified=excluded.modified,created=excluded.created,dev=excluded.dev,ino=excluded.ino,
               editable=excluded.editable,crlf=excluded.crlf,bom=excluded.bom)";

// The sequence gives receipts an order: an empty table yields 0+1, so the first receipt gets 1.
// Recording a request_id again replaces its row and makes it the newest: with sequences 1, 2 and 3
// in the table, repeating the request that holds 1 gives it 4.
inline constexpr std::string_view kNoteRecordReceipt = R"(INSERT OR REPLACE INTO receipts(request_id,id,sequence)
             VALUES(?1,?2,coalesce((SELECT max(sequence) FROM receipts),0)+1))";

}  // namespace nomvel::notes
