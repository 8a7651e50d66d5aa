// The profile database "profile-<id>.sqlite": its 42 migration steps. Each text is frozen once shipped; a later
// change of shape is a new step.
#include "migrations/batch.hpp"
#include "migrations/shared_sql.hpp"
#include "migrations/steps.hpp"
#include "migrations/work_migration_v2.hpp"
#include "migrations/work_tables.hpp"
#include "nomvel/store/migrations.hpp"

// The cast makes length() count bytes; on TEXT it would count characters and stop at a zero byte.
// 'é' is one character but 2 bytes, so it fails a limit of 1. The bounds must be passed as string
// literals, because the macro only joins adjacent literals. A NULL value makes the comparison
// NULL, which a CHECK accepts, so a column that must be present also needs NOT NULL.
#define NOMVEL_BYTES_BETWEEN(COLUMN, LOW, HIGH) "length(CAST(" COLUMN " AS BLOB)) BETWEEN " LOW " AND " HIGH
// Origins and schemes are keys compared byte for byte: no zero byte may cut them short elsewhere.
#define NOMVEL_NO_ZERO_BYTE(COLUMN) "instr(CAST(" COLUMN " AS BLOB), X'00') = 0"
// Unlike the byte-range check, this one refuses NULL by itself: typeof(NULL) is 'null', so the
// first half is false and the AND is false too. A column that may stay empty has to say so first,
// as version 11 does with "IS NULL OR". SIZE is a string literal giving the exact byte count.
#define NOMVEL_BLOB_OF(COLUMN, SIZE) "typeof(" COLUMN ") = 'blob' AND length(" COLUMN ") = " SIZE
// This emits the column's name and type as well as its check, so a caller adds just the comma.
// Counting starts at 1, which makes 0 a refused value. The upper bound is the largest signed
// 64-bit integer; adding 1 to it gives a REAL in SQLite, and the write is refused instead of
// wrapping to a negative revision.
#define NOMVEL_REVISION(COLUMN) COLUMN " INTEGER NOT NULL CHECK (" COLUMN " BETWEEN 1 AND 9223372036854775807)"

namespace nomvel::store::migrations {
// Named, not anonymous: the other list files use the same version names, and a unity batch may hold two of them.
namespace profile_steps {

// An item has no space exactly when its section is 'favorites': a 'pinned' row with a NULL
// space_id compares 1 with 0 and is refused. Deleting a space removes its items, and deleting an
// item removes its children, as long as the connection enforces foreign keys. The full-text table
// keeps no copy of the history text, so a removal must hand it the old url and title; that is why
// the update trigger issues 'delete' with the OLD values before it inserts the NEW ones. Without
// these triggers the index would drift from the history.
constexpr std::string_view v1 = R"sql(
CREATE TABLE spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
) STRICT;
CREATE TABLE items (
  id TEXT PRIMARY KEY,
  parent_id TEXT REFERENCES items (id) ON DELETE CASCADE,
  space_id TEXT REFERENCES spaces (id) ON DELETE CASCADE,
  section TEXT NOT NULL CHECK (section IN ('favorites', 'pinned', 'today')),
  position INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('folder', 'tab')),
  name TEXT,
  url TEXT,
  title TEXT,
  CHECK ((space_id IS NULL) = (section = 'favorites'))
) STRICT;
CREATE INDEX idx_items_container ON items (space_id, section, position);
CREATE TABLE focus (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  active_space TEXT,
  active_item TEXT,
  splits TEXT
) STRICT;
CREATE TABLE history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  url TEXT NOT NULL,
  title TEXT NOT NULL,
  visited_at INTEGER NOT NULL
) STRICT;
CREATE INDEX idx_history_visited_at ON history (visited_at);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
CREATE VIRTUAL TABLE history_fts USING fts5(url, title, content='history', content_rowid='id');
CREATE TRIGGER history_ai AFTER INSERT ON history BEGIN
  INSERT INTO history_fts (rowid, url, title) VALUES (NEW.id, NEW.url, NEW.title);
END;
CREATE TRIGGER history_ad AFTER DELETE ON history BEGIN
  INSERT INTO history_fts (history_fts, rowid, url, title) VALUES ('delete', OLD.id, OLD.url, OLD.title);
END;
CREATE TRIGGER history_au AFTER UPDATE ON history BEGIN
  INSERT INTO history_fts (history_fts, rowid, url, title) VALUES ('delete', OLD.id, OLD.url, OLD.title);
  INSERT INTO history_fts (rowid, url, title) VALUES (NEW.id, NEW.url, NEW.title);
END;
)sql";

// One icon is kept per origin, and its content type may be NULL. The table sets no size limits of
// its own: the deletions in versions 4 and 5 act once, on the rows present when those steps run,
// and do not bind later writes.
constexpr std::string_view v2 = R"sql(
CREATE TABLE favicons (
  origin TEXT PRIMARY KEY,
  content_type TEXT,
  icon BLOB NOT NULL,
  fetched_at INTEGER NOT NULL
) STRICT;
)sql";

// SQLite adds a NOT NULL column only with a non-NULL default; here it gives every item already
// stored a zoom of 1.0.
constexpr std::string_view v3 = R"sql(
ALTER TABLE items ADD COLUMN zoom REAL NOT NULL DEFAULT 1;
)sql";

// The newest 50,000 visits and 512 icons stay: with 50,003 visits the three oldest go. The second
// sort key settles equal timestamps, so the cut does not depend on scan order. Deleting history
// rows fires the version 1 trigger, which takes them out of the full-text index as well. This runs
// before version 6 first sums the history, so the removed rows are not in that sum.
constexpr std::string_view v4 = R"sql(
DELETE FROM history
 WHERE id NOT IN (SELECT id FROM history ORDER BY visited_at DESC, id DESC LIMIT 50000);
DELETE FROM favicons
 WHERE origin NOT IN (SELECT origin FROM favicons ORDER BY fetched_at DESC, origin ASC LIMIT 512);
)sql";

// Rows outside the bounds that the readers enforce could never be read back; they are dropped, not carried.
constexpr std::string_view v5_history_and_icons = R"sql(
DELETE FROM history
 WHERE length(CAST(url AS BLOB)) > 8192 OR length(CAST(title AS BLOB)) > 2048;
DELETE FROM favicons
 WHERE length(CAST(origin AS BLOB)) > 8192
    OR length(CAST(content_type AS BLOB)) > 128
    OR length(icon) = 0
    OR length(icon) > 262144;
)sql";

// The byte count that history pruning reads; it never goes below 0 even if rows were changed behind its back.
#define NOMVEL_HISTORY_BYTES(ROW) "length(CAST(" ROW ".url AS BLOB)) + length(CAST(" ROW ".title AS BLOB))"
// The starting total is taken from the rows already present; sum() over an empty history is NULL,
// which coalesce turns into 0. From then on the triggers adjust the single row. The parentheses
// around the OLD sizes are needed: without them the minus would cover the url alone and the old
// title's length would be added. Replacing a 100-byte row by a 130-byte one at a total of 1,000
// gives 1,000 - 100 + 130 = 1,030. An update that does not set url or title, such as a new visit
// time, leaves the total alone.
constexpr std::string_view v6 =
    "CREATE TABLE history_usage (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  bytes INTEGER NOT NULL CHECK (bytes >= 0)\n"
    ") STRICT;\n"
    "INSERT INTO history_usage (id, bytes)\n"
    "SELECT 1, coalesce(sum(length(CAST(url AS BLOB)) + length(CAST(title AS BLOB))), 0) FROM history;\n"
    "CREATE TRIGGER history_usage_ai AFTER INSERT ON history BEGIN\n"
    "  UPDATE history_usage SET bytes = bytes + " NOMVEL_HISTORY_BYTES("NEW") " WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER history_usage_ad AFTER DELETE ON history BEGIN\n"
    "  UPDATE history_usage SET bytes = max(0, bytes - (" NOMVEL_HISTORY_BYTES("OLD") ")) WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER history_usage_au AFTER UPDATE OF url, title ON history BEGIN\n"
    "  UPDATE history_usage\n"
    "     SET bytes = max(0, bytes - (" NOMVEL_HISTORY_BYTES("OLD") ") + " NOMVEL_HISTORY_BYTES("NEW") ")\n"
    "   WHERE id = 1;\n"
    "END;\n";

// The catalog is a single row that starts at revision 1, and each script has a revision of its
// own. This step creates no trigger that raises either number, so the code that changes a script
// has to do it. A source holds 1 byte to 2 MiB (2,097,152 bytes). The digest column is checked for
// its 32-byte length alone; SQLite does not compare it with the source.
constexpr std::string_view v7 =
    "CREATE TABLE userscript_catalog (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  " NOMVEL_REVISION("revision") "\n"
    ") STRICT;\n"
    "INSERT INTO userscript_catalog (id, revision) VALUES (1, 1);\n"
    "CREATE TABLE userscripts (\n"
    "  id TEXT PRIMARY KEY CHECK (length(CAST(id AS BLOB)) = 26),\n"
    "  " NOMVEL_REVISION("revision") ",\n"
    "  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),\n"
    "  metadata_format INTEGER NOT NULL CHECK (metadata_format BETWEEN 1 AND 2147483647),\n"
    "  source TEXT NOT NULL\n"
    "    CHECK (" NOMVEL_BYTES_BETWEEN("source", "1", "2097152") " AND " NOMVEL_NO_ZERO_BYTE("source") "),\n"
    "  source_sha256_v1 BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF("source_sha256_v1", "32") ")\n"
    ") STRICT;\n";

// The UNIQUE pair allows one decision per origin and kind, so 'allow' and 'deny' cannot stand side
// by side and a changed mind must update or replace the row. An origin without a row for a kind
// has no stored decision, which differs from 'deny'. The list of kinds sits in a CHECK, so a
// further kind needs a rebuilt table in a new step.
constexpr std::string_view v8 =
    "CREATE TABLE page_permission_catalog (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  " NOMVEL_REVISION("revision") "\n"
    ") STRICT;\n"
    "INSERT INTO page_permission_catalog (id, revision) VALUES (1, 1);\n"
    "CREATE TABLE page_permission_grants (\n"
    "  id TEXT PRIMARY KEY CHECK (length(CAST(id AS BLOB)) = 26),\n"
    "  " NOMVEL_REVISION("revision") ",\n"
    "  origin TEXT NOT NULL\n"
    "    CHECK (" NOMVEL_BYTES_BETWEEN("origin", "1", "512") " AND " NOMVEL_NO_ZERO_BYTE("origin") "),\n"
    "  kind TEXT NOT NULL\n"
    "    CHECK (kind IN ('geolocation', 'camera', 'microphone', 'notifications', 'clipboard_read')),\n"
    "  decision TEXT NOT NULL CHECK (decision IN ('allow', 'deny')),\n"
    "  UNIQUE (origin, kind)\n"
    ") STRICT;\n";

// Extension tables, retired again by version 23. Version 9 and 10 forms require an archive; version 12 admits the
// payload kinds.
#define NOMVEL_INSTALL_ID(COLUMN) COLUMN " BLOB CHECK (" NOMVEL_BLOB_OF(COLUMN, "16") ")"
// The text carries its own indent, comma and line end, so another column or a table constraint
// must follow it. NOMVEL_INSTALL_ID has no comma, which lets callers append PRIMARY KEY or NOT
// NULL.
#define NOMVEL_SHA256(COLUMN) "  " COLUMN " BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF(COLUMN, "32") "),\n"
// Both columns are mandatory here: an archive has 1 to 67,108,864 bytes (64 MiB) and a 32-byte
// digest. Versions 9 and 10 both expand this text, so editing it would change two shipped steps at
// once.
#define NOMVEL_ARCHIVE_REQUIRED                                                                  \
  "  archive_length INTEGER NOT NULL CHECK (archive_length BETWEEN 1 AND 67108864),\n"           \
  "  archive_sha256 BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF("archive_sha256", "32") "),\n"
// The archive columns may be NULL here and carry no checks of their own. Whatever ties them to
// payload_kind must come from the table-level check, so a table that uses this form also has to
// pass NOMVEL_ARCHIVE_PAYLOAD_CHECK, as version 12 does for both installs and grants.
#define NOMVEL_ARCHIVE_BY_KIND                                                                   \
  "  payload_kind INTEGER NOT NULL CHECK (payload_kind IN (1, 2)),\n"                            \
  "  archive_length INTEGER,\n"                                                                  \
  "  archive_sha256 BLOB,\n"
// Installs and grants both take these columns, so a grant row repeats the identity and package
// revision of its install. The schema does not compare the two copies; install_id is the one link
// between the tables. The text ends in a comma and relies on the ARCHIVE columns coming next.
#define NOMVEL_PACKAGE_COLUMNS                                                                   \
  "  " NOMVEL_REVISION("revision") ",\n" NOMVEL_SHA256("authority") NOMVEL_SHA256("package_key") \
  "  " NOMVEL_REVISION("package_revision") ",\n"

// PAYLOAD_CHECK lands between the last column and the UNIQUE constraint, so it must be empty or
// end with a comma and a line end. A package, named by its authority and key together, can be
// installed once per profile; a newer revision of it has to update or replace that row.
#define NOMVEL_INSTALLS_TABLE(ARCHIVE, PAYLOAD_CHECK)                                            \
  "CREATE TABLE extension_installs (\n"                                                          \
  "  " NOMVEL_INSTALL_ID("id") " PRIMARY KEY,\n" NOMVEL_PACKAGE_COLUMNS ARCHIVE                  \
  NOMVEL_SHA256("manifest_sha256") NOMVEL_SHA256("tree_sha256")                                  \
  "  desired_enabled INTEGER NOT NULL CHECK (desired_enabled IN (0, 1)),\n"                      \
  PAYLOAD_CHECK                                                                                  \
  "  UNIQUE (authority, package_key)\n"                                                          \
  ") STRICT;\n"

// PAYLOAD_CHECK follows the last column here, so a non-empty one must start with a comma, the
// reverse of NOMVEL_INSTALLS_TABLE. The install's identifier is the primary key, which gives an
// install at most one grant. With foreign keys enforced, deleting an install removes its grant,
// and that removes the rows of both permission tables. The paired primary keys make each
// permission list a set: repeating a name or pattern for one install is refused.
#define NOMVEL_GRANTS_TABLES(ARCHIVE, PAYLOAD_CHECK)                                             \
  "CREATE TABLE extension_grants (\n"                                                            \
  "  " NOMVEL_INSTALL_ID("install_id") " PRIMARY KEY\n"                                          \
  "    REFERENCES extension_installs (id) ON DELETE CASCADE,\n" NOMVEL_PACKAGE_COLUMNS ARCHIVE   \
  NOMVEL_SHA256("manifest_sha256") NOMVEL_SHA256("tree_sha256") NOMVEL_SHA256("grant_sha256")    \
  "  file_access INTEGER NOT NULL CHECK (file_access IN (0, 1)),\n"                              \
  "  private_access INTEGER NOT NULL CHECK (private_access IN (0, 1))" PAYLOAD_CHECK "\n"        \
  ") STRICT;\n"                                                                                  \
  "CREATE TABLE extension_grant_api_permissions (\n"                                             \
  "  " NOMVEL_INSTALL_ID("install_id") " NOT NULL\n"                                             \
  "    REFERENCES extension_grants (install_id) ON DELETE CASCADE,\n"                            \
  "  name TEXT NOT NULL\n"                                                                       \
  "    CHECK (" NOMVEL_BYTES_BETWEEN("name", "1", "96") " AND " NOMVEL_NO_ZERO_BYTE("name") "),\n" \
  "  PRIMARY KEY (install_id, name)\n"                                                           \
  ") STRICT, WITHOUT ROWID;\n"                                                                   \
  "CREATE TABLE extension_grant_host_permissions (\n"                                            \
  "  " NOMVEL_INSTALL_ID("install_id") " NOT NULL\n"                                             \
  "    REFERENCES extension_grants (install_id) ON DELETE CASCADE,\n"                            \
  "  pattern TEXT NOT NULL\n"                                                                    \
  "    CHECK (" NOMVEL_BYTES_BETWEEN("pattern", "1", "2048") " AND " NOMVEL_NO_ZERO_BYTE("pattern") "),\n" \
  "  PRIMARY KEY (install_id, pattern)\n"                                                        \
  ") STRICT, WITHOUT ROWID;\n"

// The empty second argument leaves out the table-level payload check, which the mandatory archive
// columns do not need. The catalog row is kept apart from the installs and outlasts them: version
// 11 adds the high-water mark to it, and version 12 drops the installs table but not the catalog.
constexpr std::string_view v9 =
    "CREATE TABLE extension_install_catalog (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  " NOMVEL_REVISION("revision") "\n"
    ") STRICT;\n"
    "INSERT INTO extension_install_catalog (id, revision) VALUES (1, 1);\n" NOMVEL_INSTALLS_TABLE(
        NOMVEL_ARCHIVE_REQUIRED, "");

// The grants refer to the installs table of version 9, so that step must come first. The new
// tables start empty: an install made before this step has no grant until one is written.
constexpr std::string_view v10 = NOMVEL_GRANTS_TABLES(NOMVEL_ARCHIVE_REQUIRED, "");

// The high-water mark remembers the largest install identifier ever used, so an identifier is never reissued.
constexpr std::string_view v11 =
    "ALTER TABLE extension_install_catalog\n"
    "  ADD COLUMN install_id_high_water BLOB\n"
    "  CHECK (install_id_high_water IS NULL OR (" NOMVEL_BLOB_OF("install_id_high_water", "16") "));\n"
    "UPDATE extension_install_catalog SET install_id_high_water = (SELECT max(id) FROM extension_installs)\n"
    " WHERE id = 1;\n";

// Every install is discarded when the tables take the payload kind; the high-water mark survives them.
constexpr std::string_view v12 =
    "UPDATE extension_install_catalog SET install_id_high_water = (SELECT max(id) FROM extension_installs)\n"
    " WHERE id = 1 AND EXISTS (SELECT 1 FROM extension_installs)\n"
    "   AND (install_id_high_water IS NULL OR install_id_high_water < (SELECT max(id) FROM extension_installs));\n"
    "DELETE FROM extension_grant_api_permissions;\n"
    "DELETE FROM extension_grant_host_permissions;\n"
    "DELETE FROM extension_grants;\n"
    "DELETE FROM extension_installs;\n"
    "DROP TABLE extension_grant_api_permissions;\n"
    "DROP TABLE extension_grant_host_permissions;\n"
    "DROP TABLE extension_grants;\n"
    "DROP TABLE extension_installs;\n" NOMVEL_INSTALLS_TABLE(NOMVEL_ARCHIVE_BY_KIND,
                                                           "  " NOMVEL_ARCHIVE_PAYLOAD_CHECK ",\n")
        NOMVEL_GRANTS_TABLES(NOMVEL_ARCHIVE_BY_KIND, ",\n  " NOMVEL_ARCHIVE_PAYLOAD_CHECK);

// The single policy row starts unpaused at revision 1. It has to be inserted before any denial,
// because each denial refers to it through policy_id, which can only be 1. With that column fixed,
// the primary key in effect makes the pattern unique. Deleting the policy row would clear the
// whole denial list by cascade. The capacity statement names the denials table, so it stands after
// that table's creation.
constexpr std::string_view v13 =
    "CREATE TABLE extension_profile_policy (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  " NOMVEL_REVISION("revision") ",\n"
    "  paused INTEGER NOT NULL CHECK (paused IN (0, 1))\n"
    ") STRICT;\n"
    "INSERT INTO extension_profile_policy (id, revision, paused) VALUES (1, 1, 0);\n"
    "CREATE TABLE extension_profile_site_denials (\n"
    "  policy_id INTEGER NOT NULL CHECK (policy_id = 1)\n"
    "    REFERENCES extension_profile_policy (id) ON DELETE CASCADE,\n"
    "  pattern TEXT NOT NULL\n"
    "    CHECK (" NOMVEL_BYTES_BETWEEN("pattern", "1", "2048") " AND " NOMVEL_NO_ZERO_BYTE("pattern") "),\n"
    "  PRIMARY KEY (policy_id, pattern)\n"
    ") STRICT, WITHOUT ROWID;\n" NOMVEL_TABLE_CAPACITY("extension_profile_site_denials_capacity",
                                                       "extension_profile_site_denials", "128",
                                                       "extension site-denial capacity exceeded");

// User resources. The usage count is never clamped: a count that would go negative means the accounting is wrong,
// and the write fails on the check instead of hiding it.
#define NOMVEL_RESOURCE_COLUMNS(KINDS)                                                            \
  "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"                                     \
  "  kind TEXT NOT NULL CHECK (kind IN (" KINDS ")),\n"                                           \
  "  revision INTEGER NOT NULL CHECK (revision > 0),\n"                                           \
  "  title TEXT NOT NULL,\n"                                                                      \
  "  completed INTEGER CHECK (completed IS NULL OR completed IN (0, 1)),\n"                       \
  "  due_date TEXT,\n"                                                                            \
  "  pinned INTEGER NOT NULL CHECK (pinned IN (0, 1)),\n"                                         \
  "  trashed INTEGER NOT NULL CHECK (trashed IN (0, 1)),\n"                                       \
  "  created_at INTEGER NOT NULL,\n"                                                              \
  "  updated_at INTEGER NOT NULL,\n"                                                              \
  "  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) <= 524288),\n"                          \
  "  search_text TEXT NOT NULL"

// The primary key lets a request identifier be recorded once. resource_id has no ON DELETE action,
// so while foreign keys are enforced a resource with a receipt cannot be deleted before that
// receipt. The parent table is a parameter for the sake of version 31, which builds new receipts
// against "user_resources_v28" and renames both tables afterwards; SQLite's rename carries the
// reference along.
#define NOMVEL_RECEIPT_COLUMNS(RESOURCES)                                                         \
  "  request_id TEXT PRIMARY KEY NOT NULL,\n"                                                     \
  "  digest BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF("digest", "32") "),\n"                          \
  "  retained INTEGER NOT NULL CHECK (retained IN (0, 1)),\n"                                     \
  "  resource_id TEXT NOT NULL REFERENCES " RESOURCES " (id),\n"                                  \
  "  revision INTEGER NOT NULL CHECK (revision > 0)\n"

// Only the body counts, not the title or search text. Shrinking a body from 300 to 120 bytes at a
// total of 1,000 gives 1,000 - 300 + 120 = 820. Each trigger updates the row with id 1, so that
// row must exist: an UPDATE that finds no row succeeds and counts nothing. INSERT OR REPLACE fires
// the delete trigger only when recursive_triggers is on, so a writer using it has to take that
// into account. Version 31 creates these triggers after its copy, so the copied bodies are not
// counted a second time.
#define NOMVEL_RESOURCE_USAGE_TRIGGERS                                                            \
  "CREATE TRIGGER user_resource_usage_insert AFTER INSERT ON user_resources BEGIN\n"              \
  "  UPDATE user_resource_usage SET bytes = bytes + length(CAST(NEW.body AS BLOB)) WHERE id = 1;\n" \
  "END;\n"                                                                                        \
  "CREATE TRIGGER user_resource_usage_update AFTER UPDATE OF body ON user_resources BEGIN\n"      \
  "  UPDATE user_resource_usage\n"                                                                \
  "     SET bytes = bytes - length(CAST(OLD.body AS BLOB)) + length(CAST(NEW.body AS BLOB))\n"    \
  "   WHERE id = 1;\n"                                                                            \
  "END;\n"                                                                                        \
  "CREATE TRIGGER user_resource_usage_delete AFTER DELETE ON user_resources BEGIN\n"              \
  "  UPDATE user_resource_usage SET bytes = bytes - length(CAST(OLD.body AS BLOB)) WHERE id = 1;\n" \
  "END;\n"

// With kind and trashed fixed, the index already yields pinned rows first and then descending
// identifiers, so a listing in that order needs no sort.
#define NOMVEL_RESOURCE_LISTING_INDEX \
  "CREATE INDEX user_resources_listing ON user_resources (kind, trashed, pinned DESC, id DESC);\n"
// These are apart from the listing index because task_list does not exist before version 18. In
// the second index the equality columns come before due_date, so a range of dates for open tasks
// is one contiguous stretch.
#define NOMVEL_TASK_LIST_INDEXES                                                                  \
  "CREATE INDEX user_tasks_list ON user_resources (task_list, trashed, completed);\n"             \
  "CREATE INDEX user_tasks_date ON user_resources (kind, trashed, completed, due_date);\n"
// task_deadline arrives in version 19, one step after the other task indexes, so this index needs
// a macro of its own. Version 31 expands all three index macros together.
#define NOMVEL_TASK_DEADLINE_INDEX \
  "CREATE INDEX user_tasks_deadline ON user_resources (kind, trashed, completed, task_deadline);\n"

// The limits are 10,000 resources and 100,000 receipts. Version 31 drops both triggers by these
// names before it rebuilds the tables and puts them back once the rows are in place, so the names
// here and in its DROP statements must agree.
#define NOMVEL_RESOURCE_CAPACITY_TRIGGERS                                                         \
  NOMVEL_TABLE_CAPACITY("user_resources_capacity", "user_resources", "10000", "resource capacity") \
  NOMVEL_TABLE_CAPACITY("user_resource_receipts_capacity", "user_resource_receipts", "100000",    \
                        "resource receipt capacity")

// The title index follows its content table by rowid; an update that leaves the title alone leaves the index alone.
#define NOMVEL_TITLE_INDEX_TRIGGERS                                                               \
  "CREATE TRIGGER resource_titles_insert AFTER INSERT ON user_resources BEGIN\n"                  \
  "  INSERT INTO resource_titles_fts (rowid, title) VALUES (NEW.rowid, NEW.title);\n"             \
  "END;\n"                                                                                        \
  "CREATE TRIGGER resource_titles_delete AFTER DELETE ON user_resources BEGIN\n"                  \
  "  INSERT INTO resource_titles_fts (resource_titles_fts, rowid, title)\n"                       \
  "  VALUES ('delete', OLD.rowid, OLD.title);\n"                                                  \
  "END;\n"                                                                                        \
  "CREATE TRIGGER resource_titles_update AFTER UPDATE OF title ON user_resources\n"               \
  "WHEN NEW.title IS NOT OLD.title BEGIN\n"                                                       \
  "  INSERT INTO resource_titles_fts (resource_titles_fts, rowid, title)\n"                       \
  "  VALUES ('delete', OLD.rowid, OLD.title);\n"                                                  \
  "  INSERT INTO resource_titles_fts (rowid, title) VALUES (NEW.rowid, NEW.title);\n"             \
  "END;\n"

// The usage row starts at 0, which is correct because the resources table was created just above
// and is still empty. It is inserted in the same step as the triggers, so they find their row from
// the first write on. The receipts table comes after the resources it refers to. A body may take
// up to 524,288 bytes (512 KiB); its title has no limit in the schema.
constexpr std::string_view v14 =
    "CREATE TABLE user_resources (\n" NOMVEL_RESOURCE_COLUMNS("'note', 'task'") "\n) STRICT;\n"
    "CREATE TABLE user_resource_usage (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  bytes INTEGER NOT NULL CHECK (bytes >= 0)\n"
    ") STRICT;\n"
    "INSERT INTO user_resource_usage (id, bytes) VALUES (1, 0);\n" NOMVEL_RESOURCE_USAGE_TRIGGERS
        NOMVEL_RESOURCE_LISTING_INDEX
    "CREATE TABLE user_resource_receipts (\n" NOMVEL_RECEIPT_COLUMNS("user_resources") ") STRICT;\n"
        NOMVEL_RESOURCE_CAPACITY_TRIGGERS;

// Secure delete keeps removed titles from lingering in the index's pages.
constexpr std::string_view v15 =
    "CREATE VIRTUAL TABLE resource_titles_fts USING fts5(\n"
    "  title, content='user_resources', content_rowid='rowid', prefix='2 3'\n"
    ");\n"
    "INSERT INTO resource_titles_fts (resource_titles_fts, rank) VALUES ('secure-delete', 1);\n"
    "INSERT INTO resource_titles_fts (resource_titles_fts) VALUES ('rebuild');\n" NOMVEL_TITLE_INDEX_TRIGGERS
    "CREATE TABLE search_queries (\n"
    "  query_key TEXT PRIMARY KEY NOT NULL,\n"
    "  query TEXT NOT NULL CHECK (length(CAST(query AS BLOB)) <= 512),\n"
    "  url TEXT NOT NULL CHECK (length(CAST(url AS BLOB)) <= 8192),\n"
    "  last_used INTEGER NOT NULL,\n"
    "  use_count INTEGER NOT NULL CHECK (use_count > 0)\n"
    ") STRICT;\n";

// Tasks gain a status and who set them; the body carries the same three values for readers of the document alone.
constexpr std::string_view v16 = R"sql(
ALTER TABLE user_resources ADD COLUMN status TEXT;
ALTER TABLE user_resources ADD COLUMN assignee TEXT;
ALTER TABLE user_resources ADD COLUMN origin TEXT;
ALTER TABLE user_resources ADD COLUMN context_url TEXT;
ALTER TABLE user_resources ADD COLUMN context_title TEXT;
ALTER TABLE user_resources ADD COLUMN sort_key TEXT;
ALTER TABLE user_resources ADD COLUMN work TEXT;
UPDATE user_resources
   SET status = CASE WHEN completed = 1 THEN 'done' ELSE 'open' END,
       assignee = 'user',
       origin = 'user'
 WHERE kind = 'task';
UPDATE user_resources
   SET body = json_set(body, '$.content.status', status, '$.content.assignee', assignee, '$.content.origin', origin)
 WHERE kind = 'task' AND json_valid(body);
)sql";

// The column has no default, so tasks that already have a due date read NULL here: a date without
// a time stays valid.
constexpr std::string_view v17 = R"sql(
ALTER TABLE user_resources ADD COLUMN due_time TEXT;
)sql";

// The NOT NULL columns need their defaults so that rows already stored can take them: no inbox
// mark, priority 'none' and zero steps. The "deleted" flag lets a list be marked while its row
// stays, which keeps the receipts' references valid. task_list declares no foreign key, so the
// schema does not check that the list it names exists. The index macro has to come last, because
// one of its indexes reads the task_list column added above it.
constexpr std::string_view v18 =
    "CREATE TABLE task_lists (\n"
    "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"
    "  title TEXT NOT NULL,\n"
    "  revision INTEGER NOT NULL CHECK (revision > 0),\n"
    "  deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1))\n"
    ") STRICT;\n"
    "CREATE TABLE task_list_receipts (\n"
    "  request_id TEXT PRIMARY KEY NOT NULL,\n"
    "  digest BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF("digest", "32") "),\n"
    "  list_id TEXT NOT NULL REFERENCES task_lists (id),\n"
    "  retained INTEGER NOT NULL CHECK (retained IN (0, 1))\n"
    ") STRICT;\n"
    "ALTER TABLE user_resources ADD COLUMN task_list TEXT;\n"
    "ALTER TABLE user_resources ADD COLUMN task_inbox INTEGER NOT NULL DEFAULT 0 CHECK (task_inbox IN (0, 1));\n"
    "ALTER TABLE user_resources ADD COLUMN task_priority TEXT NOT NULL DEFAULT 'none';\n"
    "ALTER TABLE user_resources ADD COLUMN task_steps INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE user_resources ADD COLUMN task_steps_done INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE user_resources ADD COLUMN task_completed_at TEXT;\n" NOMVEL_TASK_LIST_INDEXES;

// Both columns are NULL for existing rows, and the schema limits neither the deadline's format nor
// the duration's range. The index must follow the ALTER that adds its last column.
constexpr std::string_view v19 =
    "ALTER TABLE user_resources ADD COLUMN task_deadline TEXT;\n"
    "ALTER TABLE user_resources ADD COLUMN task_duration INTEGER;\n" NOMVEL_TASK_DEADLINE_INDEX;

// Replacing a stored download is never refused; only a new identifier counts against the capacity.
#define NOMVEL_DOWNLOAD_CAPACITY(TRIGGER, TABLE, TEXT)                                          \
  NOMVEL_REFUSE(TRIGGER,                                                                        \
                "BEFORE INSERT ON " TABLE "\n"                                                  \
                "WHEN NOT EXISTS (SELECT 1 FROM " TABLE " WHERE id = NEW.id)\n"                 \
                " AND (SELECT count(*) FROM " TABLE ") >= 10000",                               \
                TEXT)
// A payload holds at most 24,576 bytes (24 KiB) of well-formed JSON; the empty string is refused
// because it is not valid JSON. There is no trailing comma, so this must be the last column. Both
// download tables use the same text, so a payload that version 21 copies has already met the check
// of its new table.
#define NOMVEL_DOWNLOAD_PAYLOAD \
  "  payload TEXT NOT NULL CHECK (length(CAST(payload AS BLOB)) <= 24576 AND json_valid(payload))\n"

// The count is taken before the insert: with 9,999 rows a new download is accepted and makes
// 10,000, and the next new identifier is refused. The preferences table allows one row but this
// step inserts none, so readers must cope with its absence. Identifiers are measured here in
// characters, not bytes.
constexpr std::string_view v20 =
    "CREATE TABLE downloads (\n"
    "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"
    "  session TEXT NOT NULL CHECK (length(session) = 26),\n"
    "  revision INTEGER NOT NULL CHECK (revision > 0),\n"
    "  terminal INTEGER NOT NULL CHECK (terminal IN (0, 1)),\n" NOMVEL_DOWNLOAD_PAYLOAD
    ") STRICT;\n"
    "CREATE TABLE download_preferences (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  payload TEXT NOT NULL CHECK (length(CAST(payload AS BLOB)) <= 8192 AND json_valid(payload))\n"
    ") STRICT;\n" NOMVEL_DOWNLOAD_CAPACITY("downloads_capacity", "downloads", "download history capacity");

// Downloads still staged on disk are copied so their staging files can be cleaned up.
constexpr std::string_view v21 =
    "CREATE TABLE download_cleanup (\n"
    "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"
    "  session TEXT NOT NULL CHECK (length(session) = 26),\n"
    "  terminal INTEGER NOT NULL CHECK (terminal IN (0, 1)),\n" NOMVEL_DOWNLOAD_PAYLOAD
    ") STRICT;\n"
    "INSERT INTO download_cleanup (id, session, terminal, payload)\n"
    "SELECT id, session, terminal, payload FROM downloads\n"
    " WHERE json_type(payload, '$.staging') = 'text'\n"
    "   AND json_type(payload, '$.staging_identity') = 'object';\n" NOMVEL_DOWNLOAD_CAPACITY(
        "download_cleanup_capacity", "download_cleanup", "download cleanup capacity");

// Tables that refer to others go first: provenance, permissions and grants before installs, and
// site denials before the policy. With foreign keys enforced, DROP TABLE first deletes the table's
// rows, so the reverse order would set off cascades or violations. None of the statements says IF
// EXISTS, so a missing table fails the step; the first two tables are those of
// extension_upstream_history_sql. Triggers disappear with their tables, and the install high-water
// mark goes with the catalog.
constexpr std::string_view v23 = R"sql(
DROP TABLE extension_install_provenance;
DROP TABLE extension_upstream_history;
DROP TABLE extension_grant_api_permissions;
DROP TABLE extension_grant_host_permissions;
DROP TABLE extension_grants;
DROP TABLE extension_profile_site_denials;
DROP TABLE extension_profile_policy;
DROP TABLE extension_installs;
DROP TABLE extension_install_catalog;
)sql";

// At most one row can exist, and none is inserted, so an empty table means that nothing has been
// saved yet. The payload is limited to 1 to 512 bytes, but SQLite does not check its format.
constexpr std::string_view v24 = R"sql(
CREATE TABLE blocker_statistics (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL CHECK (length(CAST(payload AS BLOB)) BETWEEN 1 AND 512)
) STRICT;
)sql";

// Version 31 widens the kinds of resources. A check cannot change in place, so the table is copied into a new one,
// rowids included, to keep the external-content title index aligned with it; the bodies are copied unchanged, so
// the usage count stays as it is.
constexpr std::string_view v31 =
    "DROP TRIGGER user_resource_usage_insert;\n"
    "DROP TRIGGER user_resource_usage_update;\n"
    "DROP TRIGGER user_resource_usage_delete;\n"
    "DROP TRIGGER user_resources_capacity;\n"
    "DROP TRIGGER user_resource_receipts_capacity;\n"
    "DROP TRIGGER resource_titles_insert;\n"
    "DROP TRIGGER resource_titles_delete;\n"
    "DROP TRIGGER resource_titles_update;\n"
    "DROP INDEX user_resources_listing;\n"
    "DROP INDEX user_tasks_list;\n"
    "DROP INDEX user_tasks_date;\n"
    "DROP INDEX user_tasks_deadline;\n"
    "CREATE TABLE user_resources_v28 (\n" NOMVEL_RESOURCE_COLUMNS("'note', 'task', 'object', 'media'") ",\n"
    "  status TEXT,\n"
    "  assignee TEXT,\n"
    "  origin TEXT,\n"
    "  context_url TEXT,\n"
    "  context_title TEXT,\n"
    "  sort_key TEXT,\n"
    "  work TEXT,\n"
    "  due_time TEXT,\n"
    "  task_list TEXT,\n"
    "  task_inbox INTEGER NOT NULL DEFAULT 0 CHECK (task_inbox IN (0, 1)),\n"
    "  task_priority TEXT NOT NULL DEFAULT 'none',\n"
    "  task_steps INTEGER NOT NULL DEFAULT 0,\n"
    "  task_steps_done INTEGER NOT NULL DEFAULT 0,\n"
    "  task_completed_at TEXT,\n"
    "  task_deadline TEXT,\n"
    "  task_duration INTEGER\n"
    ") STRICT;\n"
    "INSERT INTO user_resources_v28 (\n"
    "  rowid, id, kind, revision, title, completed, due_date, pinned, trashed, created_at, updated_at, body,\n"
    "  search_text, status, assignee, origin, context_url, context_title, sort_key, work, due_time, task_list,\n"
    "  task_inbox, task_priority, task_steps, task_steps_done, task_completed_at, task_deadline, task_duration)\n"
    "SELECT\n"
    "  rowid, id, kind, revision, title, completed, due_date, pinned, trashed, created_at, updated_at, body,\n"
    "  search_text, status, assignee, origin, context_url, context_title, sort_key, work, due_time, task_list,\n"
    "  task_inbox, task_priority, task_steps, task_steps_done, task_completed_at, task_deadline, task_duration\n"
    "FROM user_resources;\n"
    "CREATE TABLE user_resource_receipts_v28 (\n" NOMVEL_RECEIPT_COLUMNS("user_resources_v28") ") STRICT;\n"
    "INSERT INTO user_resource_receipts_v28 (request_id, digest, retained, resource_id, revision)\n"
    "SELECT request_id, digest, retained, resource_id, revision FROM user_resource_receipts;\n"
    "DROP TABLE user_resource_receipts;\n"
    "DROP TABLE user_resources;\n"
    "ALTER TABLE user_resources_v28 RENAME TO user_resources;\n"
    "ALTER TABLE user_resource_receipts_v28 RENAME TO user_resource_receipts;\n" NOMVEL_RESOURCE_USAGE_TRIGGERS
        NOMVEL_RESOURCE_LISTING_INDEX NOMVEL_TASK_LIST_INDEXES NOMVEL_TASK_DEADLINE_INDEX
            NOMVEL_RESOURCE_CAPACITY_TRIGGERS NOMVEL_TITLE_INDEX_TRIGGERS;

// A NULL parent marks a top-level row, and deleting a row takes its whole subtree along when
// foreign keys are enforced. A row may lack a url; the partial index leaves such rows out, and a
// search for a given url can still use it because equality rules NULL out. Positions are not
// unique, so two siblings may share one. Without AUTOINCREMENT, the identifier of a deleted last
// row can be given out again.
constexpr std::string_view v33 = R"sql(
CREATE TABLE bookmarks (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES bookmarks (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) <= 512),
  url TEXT CHECK (url IS NULL OR length(CAST(url AS BLOB)) <= 8192),
  added_at INTEGER NOT NULL
) STRICT;
CREATE INDEX idx_bookmarks_parent ON bookmarks (parent_id, position);
CREATE INDEX idx_bookmarks_url ON bookmarks (url) WHERE url IS NOT NULL;
)sql";

// Each pair of hour and place has one row, so further time spent there within the hour must be
// added to it and not inserted. With the hour first in the key and no rowid, a span of hours is
// read as one contiguous range. Neither counter can be negative. The place has an upper limit
// alone, so an empty one is accepted.
constexpr std::string_view v34 = R"sql(
CREATE TABLE time_spent (
  hour INTEGER NOT NULL,
  place TEXT NOT NULL CHECK (length(CAST(place AS BLOB)) <= 253),
  spent_ms INTEGER NOT NULL CHECK (spent_ms >= 0),
  opens INTEGER NOT NULL CHECK (opens >= 0),
  PRIMARY KEY (hour, place)
) STRICT, WITHOUT ROWID;
)sql";

// Only the 128 newest batch receipts are kept: enough to recognise a replayed batch, bounded for ever.
constexpr std::string_view v35 = R"sql(
CREATE TABLE time_batch_receipts (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id BLOB NOT NULL UNIQUE CHECK (typeof(batch_id) = 'blob' AND length(batch_id) = 16),
  digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32)
) STRICT;
CREATE TRIGGER time_batch_receipt_retention AFTER INSERT ON time_batch_receipts BEGIN
  DELETE FROM time_batch_receipts
   WHERE sequence NOT IN (SELECT sequence FROM time_batch_receipts ORDER BY sequence DESC LIMIT 128);
END;
)sql";

// The GLOB pattern matches an identifier with at least one character outside letters, digits and
// the hyphen, so NOT GLOB demands that every character be allowed: 'a-1' passes and 'a_1' does
// not. An empty identifier contains no forbidden character, so the minimum of 1 byte is what
// refuses it. The space column has no foreign key, so deleting a space leaves its chats in place.
// In the index, the identifier settles equal update times, which keeps the order of a listing
// stable.
constexpr std::string_view v36 = R"sql(
CREATE TABLE chats (
  id TEXT PRIMARY KEY NOT NULL
    CHECK (length(CAST(id AS BLOB)) BETWEEN 1 AND 40 AND id NOT GLOB '*[^A-Za-z0-9-]*'),
  space TEXT NOT NULL CHECK (length(CAST(space AS BLOB)) <= 128),
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) <= 200),
  updated_ms INTEGER NOT NULL,
  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) <= 524288)
) STRICT;
CREATE INDEX idx_chats_updated ON chats (updated_ms DESC, id DESC);
)sql";

// Icons here are kept per page, where the favicons table of version 2 keeps them per origin. Each
// icon must be exactly 4,096 bytes, so anything shorter or longer is refused, and there is no
// content type to consult.
constexpr std::string_view v37 = R"sql(
CREATE TABLE page_favicons (
  page TEXT PRIMARY KEY NOT NULL CHECK (length(CAST(page AS BLOB)) <= 1024),
  icon BLOB NOT NULL CHECK (length(icon) = 4096),
  fetched_at INTEGER NOT NULL
) STRICT;
)sql";

// The bounds are inclusive: 30 and 300 are stored, 29 and 301 refused, and a fraction such as
// 110.5 fails because a STRICT INTEGER column takes whole numbers alone. A site without a row has
// no zoom of its own. This is separate from the REAL zoom that version 3 gave each item.
constexpr std::string_view v38 = R"sql(
CREATE TABLE site_zoom (
  site TEXT PRIMARY KEY NOT NULL CHECK (length(CAST(site AS BLOB)) BETWEEN 1 AND 253),
  percent INTEGER NOT NULL CHECK (percent BETWEEN 30 AND 300),
  set_at INTEGER NOT NULL
) STRICT;
)sql";

// There is no comma or line end, so a caller can append PRIMARY KEY, as versions 39 and 40 do, or
// a comma before the next column, as version 41 does. HIGH is a string literal counted in bytes,
// and an empty key is refused.
#define NOMVEL_SITE_KEY(COLUMN, HIGH) \
  "  " COLUMN " TEXT NOT NULL CHECK (" NOMVEL_BYTES_BETWEEN(COLUMN, "1", HIGH) " AND " NOMVEL_NO_ZERO_BYTE(COLUMN) ")"

// The table is a plain set: a row's presence is all it records, so taking an origin back means
// deleting its row.
constexpr std::string_view v39 =
    "CREATE TABLE popup_sites (\n" NOMVEL_SITE_KEY("origin", "512") " PRIMARY KEY\n) STRICT, WITHOUT ROWID;\n";

// The flag gives an origin three states: allowed with 1, refused with 0, and undecided when it has
// no row. Readers must not treat a missing row as a refusal that was stored.
constexpr std::string_view v40 =
    "CREATE TABLE download_sites (\n" NOMVEL_SITE_KEY("origin", "512") " PRIMARY KEY,\n"
    "  allowed INTEGER NOT NULL CHECK (allowed IN (0, 1))\n"
    ") STRICT, WITHOUT ROWID;\n";

// The key is the pair, so one origin can hold 'mailto' and 'tel' as two rows, while repeating
// either is refused. Comparison is by bytes: 'Tel' and 'tel' would be different schemes, so
// writers must settle on one spelling before they store or look up a key.
constexpr std::string_view v41 =
    "CREATE TABLE app_link_sites (\n" NOMVEL_SITE_KEY("origin", "512") ",\n" NOMVEL_SITE_KEY("scheme", "64") ",\n"
    "  PRIMARY KEY (origin, scheme)\n"
    ") STRICT, WITHOUT ROWID;\n";

// Each entry pairs a step with the version it leads to, and the numbers rise from 1 to 42 without
// a gap. The order matters: version 21 copies from the table of version 20, version 23 drops what
// versions 9 to 22 created, and version 31 copies columns that versions 16 to 19 added. Version 5
// is the one batch step made of two texts. The entries that name a function, such as 22 and 25 to
// 30, are not plain texts from this list. A new step goes at the end with the next number.
constexpr MigrationEntry profile_list[] = {
    {&batch_step<v1>, 1},
    {&batch_step<v2>, 2},
    {&batch_step<v3>, 3},
    {&batch_step<v4>, 4},
    {&batch_step<v5_history_and_icons, prune_settings_sql>, 5},
    {&batch_step<v6>, 6},
    {&batch_step<v7>, 7},
    {&batch_step<v8>, 8},
    {&batch_step<v9>, 9},
    {&batch_step<v10>, 10},
    {&batch_step<v11>, 11},
    {&batch_step<v12>, 12},
    {&batch_step<v13>, 13},
    {&batch_step<v14>, 14},
    {&batch_step<v15>, 15},
    {&batch_step<v16>, 16},
    {&batch_step<v17>, 17},
    {&batch_step<v18>, 18},
    {&batch_step<v19>, 19},
    {&batch_step<v20>, 20},
    {&batch_step<v21>, 21},
    {&create_extension_upstream_history, 22},
    {&batch_step<v23>, 23},
    {&batch_step<v24>, 24},
    {&create_work_tables_v1, 25},
    {&migrate_work_schema_v2, 26},
    {&add_work_runtime_events_and_executions, 27},
    {&create_work_authoring_commands, 28},
    {&create_work_environments, 29},
    {&create_work_environment_checkpoints, 30},
    {&batch_step<v31>, 31},
    {&create_work_memories, 32},
    {&batch_step<v33>, 33},
    {&batch_step<v34>, 34},
    {&batch_step<v35>, 35},
    {&batch_step<v36>, 36},
    {&batch_step<v37>, 37},
    {&batch_step<v38>, 38},
    {&batch_step<v39>, 39},
    {&batch_step<v40>, 40},
    {&batch_step<v41>, 41},
    {&add_work_receipt_sequences, 42},
};

}  // namespace profile_steps

// One SQL text for the upstream history of extension publishers and the provenance of installs (both retired by
// version 23), in this order: the history, its capacity trigger, the provenance. A publisher already present can
// be rewritten when the history is full.
const std::string_view extension_upstream_history_sql =
    "CREATE TABLE extension_upstream_history (\n"
    "  publisher BLOB PRIMARY KEY CHECK (" NOMVEL_BLOB_OF("publisher", "32") "),\n"
    "  checkpoint BLOB NOT NULL CHECK (" NOMVEL_BLOB_OF("checkpoint", "105") ")\n"
    ") STRICT, WITHOUT ROWID;\n" NOMVEL_REFUSE(
        "extension_upstream_history_capacity",
        "BEFORE INSERT ON extension_upstream_history\n"
        "WHEN NOT EXISTS (SELECT 1 FROM extension_upstream_history WHERE publisher = NEW.publisher)\n"
        " AND (SELECT count(*) FROM extension_upstream_history) >= 128",
        "extension upstream history capacity exceeded")
    "CREATE TABLE extension_install_provenance (\n"
    "  install_id BLOB PRIMARY KEY REFERENCES extension_installs (id) ON DELETE CASCADE\n"
    "    CHECK (" NOMVEL_BLOB_OF("install_id", "16") "),\n"
    "  provenance BLOB NOT NULL\n"
    "    CHECK (typeof(provenance) = 'blob' AND length(provenance) BETWEEN 1 AND 1024)\n"
    ") STRICT, WITHOUT ROWID;\n";

}  // namespace nomvel::store::migrations

namespace nomvel::store {

// The array has static storage duration, so the result stays usable for the whole run even if
// MigrationList merely refers to it. This is the one way out for the list: callers do not need to
// name the profile_steps namespace.
MigrationList profile_migration_list() { return migrations::profile_steps::profile_list; }

}  // namespace nomvel::store
