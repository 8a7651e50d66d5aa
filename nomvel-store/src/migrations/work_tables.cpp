// The Work tables of the profile database (profile steps 25 to 32). Every text is frozen once shipped.
#include "migrations/work_tables.hpp"

#include "migrations/batch.hpp"
#include "migrations/shared_sql.hpp"

// Author columns name who wrote a change; "legacy_unknown" marks what older forms could not tell.
#define NOMVEL_AUTHOR_CHECK(COLUMN) \
  "CHECK (" COLUMN " IN ('user', 'primary_agent', 'other_agent', 'legacy_unknown'))"

// Every accounted write keeps the one usage row exact; a missing row must fail the write rather than let the budget
// drift.
#define NOMVEL_PAYLOAD_TRIGGER(NAME, EVENT, DELTA)                                        \
  "CREATE TRIGGER " NAME "\n" EVENT "\nBEGIN\n"                                           \
  "  UPDATE work_payload_usage SET bytes = bytes + (" DELTA ") WHERE id = 1;\n"           \
  "  SELECT RAISE(ABORT, 'missing Work payload accounting') WHERE changes() != 1;\n"      \
  "END;\n"

// SQLite's length() counts characters for text and bytes for a blob, hence the cast: in UTF-8 "é"
// is one character but two bytes. The column checks measure bodies and objectives with the same
// cast, so limits and accounting agree. VALUE must be a string literal, since it is joined to its
// neighbours at compile time.
#define NOMVEL_BYTES(VALUE) "length(CAST(" VALUE " AS BLOB))"

// The count is taken before the new row is in, so >= makes LIMIT the highest number of rows a Work
// can hold: with "32", a Work with 31 plans takes one more and the next insert is refused. TABLE
// needs a work_id column; where this is used, work_id also leads the primary key, so the count
// reads one Work's key range rather than the whole table.
#define NOMVEL_PER_WORK_CAPACITY(TRIGGER, TABLE, LIMIT, TEXT)                           \
  NOMVEL_REFUSE(TRIGGER,                                                                \
                "BEFORE INSERT ON " TABLE "\n"                                          \
                "WHEN (SELECT count(*) FROM " TABLE " WHERE work_id = NEW.work_id) >= " LIMIT, \
                TEXT)




// The primary key allows one event per Work and revision. KINDS is pasted into an IN list, so it
// has to be quoted names separated by commas. Revisions have no upper bound here, so the number of
// rows has to be limited by a trigger. The first form spells out its own table instead, because it
// has no author column and stops at revision 2048.
#define NOMVEL_EVENTS_TABLE(KINDS)                                                                    \
  "CREATE TABLE work_events (\n"                                                                      \
  "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"                                \
  "  revision INTEGER NOT NULL CHECK (revision >= 1),\n"                                              \
  "  author TEXT NOT NULL " NOMVEL_AUTHOR_CHECK("author") ",\n"                                       \
  "  recorded_unix_ms INTEGER NOT NULL CHECK (recorded_unix_ms >= 0),\n"                              \
  "  kind TEXT NOT NULL CHECK (kind IN (" KINDS ")),\n"                                               \
  "  PRIMARY KEY (work_id, revision)\n"                                                               \
  ") STRICT, WITHOUT ROWID;\n"

// These five kinds stand in the first form's check and also open the second list. A name added or
// removed here would therefore change the tables of versions 25, 26 and 27 together.
#define NOMVEL_FIRST_EVENT_KINDS \
  "'created', 'objective_edited', 'question_opened', 'question_answered', 'draft_replaced'"
// Four kinds are added to the first five, and version 27 appends a tenth to this list. Each list
// has to contain the one before it: version 27 copies the stored events into a table with the
// longer check, and a row whose kind was absent there would fail the copy. The appended literal
// starts with a comma because the first list ends without one.
#define NOMVEL_SECOND_EVENT_KINDS \
  NOMVEL_FIRST_EVENT_KINDS ", 'archived', 'restored', 'history_compacted', 'question_dismissed'"

// Stands apart as a macro because it is used twice: among the triggers both forms share, and again
// when version 27 has replaced the events table. It stops updates only, so events can still be
// deleted, be it directly or by the cascade from a deleted Work.
#define NOMVEL_EVENTS_IMMUTABLE \
  NOMVEL_REFUSE("work_events_immutable", "BEFORE UPDATE ON work_events", "Work events are immutable")
// The second form and version 27 use this, the first form does not need it: there a revision lies
// between 1 and 2048 and is unique within its Work, which already holds a Work to 2048 events.
// Without that upper bound the rows themselves must be counted.
#define NOMVEL_EVENTS_CAPACITY \
  NOMVEL_PER_WORK_CAPACITY("work_events_capacity", "work_events", "2048", "Work event capacity exceeded")

// The two receipt tables of Work commands, as versions 28 and 29 create them and version 42 rebuilds them.
#define NOMVEL_AUTHORING_RECEIPT_COLUMNS                                                                   \
  "  command_id TEXT PRIMARY KEY CHECK (length(command_id) = 26),\n"                                     \
  "  request_digest BLOB NOT NULL CHECK (typeof(request_digest) = 'blob' AND length(request_digest) = 32),\n" \
  "  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 512)"
// A receipt with a 100-byte body adds 132 to the usage when stored and takes 132 off when deleted;
// the two amounts must stay mirror images or the budget drifts with each receipt removed. There is
// no accounting for updates because updates are refused. In the delete amount the parentheses make
// the minus sign cover the 32 as well as the body.
#define NOMVEL_AUTHORING_RECEIPT_TRIGGERS                                                                   \
  NOMVEL_TABLE_CAPACITY("work_authoring_commands_capacity", "work_authoring_commands", "4096",             \
                        "Work authoring command capacity exceeded")                                       \
  NOMVEL_REFUSE("work_authoring_commands_immutable", "BEFORE UPDATE ON work_authoring_commands",         \
                "Work command receipts are immutable")                                                    \
  NOMVEL_PAYLOAD_TRIGGER("work_authoring_commands_payload_insert", "AFTER INSERT ON work_authoring_commands", \
                         NOMVEL_BYTES("NEW.body") " + 32")                                                \
  NOMVEL_PAYLOAD_TRIGGER("work_authoring_commands_payload_delete", "AFTER DELETE ON work_authoring_commands", \
                         "-(" NOMVEL_BYTES("OLD.body") " + 32)")
// The list ends without a comma or a closing parenthesis, so version 29 can close the table
// directly while version 42 first appends the sequence column, whose text brings its own leading
// comma. The revisions recorded here are plain numbers with no foreign key behind them.
#define NOMVEL_ENVIRONMENT_RECEIPT_COLUMNS                                                 \
  "  command_id TEXT PRIMARY KEY NOT NULL CHECK (length(command_id) = 26),\n"            \
  "  digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32),\n"    \
  "  environment_id TEXT NOT NULL CHECK (length(environment_id) = 26),\n"                \
  "  revision INTEGER NOT NULL CHECK (revision > 0),\n"                                  \
  "  view_revision INTEGER NOT NULL CHECK (view_revision > 0)"
// Unlike the authoring receipts, these have no body and no accounting triggers: they do not count
// against the payload budget, and the limit of 8192 rows is what bounds them. Deletes remain
// possible, so room can be made in a full table.
#define NOMVEL_ENVIRONMENT_RECEIPT_TRIGGERS                                                             \
  NOMVEL_TABLE_CAPACITY("work_environment_commands_capacity", "work_environment_commands", "8192",      \
                        "Work environment receipt capacity")                                           \
  NOMVEL_REFUSE("work_environment_commands_immutable", "BEFORE UPDATE ON work_environment_commands",  \
                "Work environment receipts are immutable")
// Where a receipt stands in the order receipts were stored.
#define NOMVEL_RECEIPT_SEQUENCE_COLUMN ",\n  sequence INTEGER NOT NULL UNIQUE CHECK (sequence > 0)"

namespace nomvel::store::migrations {
namespace {

// Plan nodes and questions keep one shape through both forms. At most 64 nodes per plan and 32 questions per Work:
// the positions are bounded and unique.
constexpr std::string_view nodes_and_questions_sql = R"sql(
CREATE TABLE work_plan_nodes (
  work_id TEXT NOT NULL,
  plan_revision INTEGER NOT NULL,
  node_id TEXT NOT NULL CHECK (length(node_id) = 26),
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 63),
  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 131072),
  PRIMARY KEY (work_id, plan_revision, node_id),
  UNIQUE (work_id, plan_revision, position),
  FOREIGN KEY (work_id, plan_revision) REFERENCES work_plans (work_id, revision) ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE TABLE work_questions (
  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,
  question_id TEXT NOT NULL CHECK (length(question_id) = 26),
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 31),
  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 131072),
  PRIMARY KEY (work_id, question_id),
  UNIQUE (work_id, position)
) STRICT, WITHOUT ROWID;
)sql";

// First form (version 25).
constexpr std::string_view first_form_tables_sql =
    "CREATE TABLE works (\n"
    "  id TEXT PRIMARY KEY CHECK (length(id) = 26),\n"
    "  schema_version INTEGER NOT NULL CHECK (schema_version = 1),\n"
    "  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 2048),\n"
    "  status TEXT NOT NULL CHECK (status IN ('draft', 'needs_input', 'plan_ready')),\n"
    "  objective TEXT NOT NULL CHECK (length(CAST(objective AS BLOB)) BETWEEN 1 AND 8192),\n"
    "  created_unix_ms INTEGER NOT NULL CHECK (created_unix_ms >= 0),\n"
    "  updated_unix_ms INTEGER NOT NULL CHECK (updated_unix_ms >= created_unix_ms),\n"
    "  current_plan INTEGER,\n"
    "  FOREIGN KEY (id, current_plan) REFERENCES work_plans (work_id, revision)\n"
    ") STRICT;\n"
    "CREATE TABLE work_plans (\n"
    "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  revision INTEGER NOT NULL CHECK (revision BETWEEN 2 AND 2048),\n"
    "  plan_id TEXT NOT NULL CHECK (length(plan_id) = 26),\n"
    "  basis_revision INTEGER NOT NULL CHECK (basis_revision = revision - 1),\n"
    "  PRIMARY KEY (work_id, revision)\n"
    ") STRICT, WITHOUT ROWID;\n";

// Besides the events this sets up the budget: the primary key and id = 1 allow a single usage row,
// which starts at 0. It has to be there before the first accounted write, because the payload
// triggers update that row and abort when they find none. A write that would bring the sum above
// 33554432 bytes (32 MiB) breaks the named check, and the write that fired the trigger fails with
// it.
constexpr std::string_view first_form_events_sql =
    "CREATE TABLE work_events (\n"
    "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 2048),\n"
    "  recorded_unix_ms INTEGER NOT NULL CHECK (recorded_unix_ms >= 0),\n"
    "  kind TEXT NOT NULL CHECK (kind IN (" NOMVEL_FIRST_EVENT_KINDS ")),\n"
    "  PRIMARY KEY (work_id, revision)\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE work_payload_usage (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  bytes INTEGER NOT NULL CONSTRAINT work_payload_budget CHECK (bytes BETWEEN 0 AND 33554432)\n"
    ") STRICT;\n"
    "INSERT INTO work_payload_usage (id, bytes) VALUES (1, 0);\n" NOMVEL_TABLE_CAPACITY(
        "works_capacity", "works", "256", "Work capacity exceeded");

// Second form (created by the version-26 rewrite), before version 27 admitted "runtime_changed".
constexpr std::string_view second_form_tables_sql =
    "CREATE TABLE works (\n"
    "  id TEXT PRIMARY KEY CHECK (length(id) = 26),\n"
    "  schema_version INTEGER NOT NULL CHECK (schema_version = 2),\n"
    "  revision INTEGER NOT NULL CHECK (revision >= 1),\n"
    "  status TEXT NOT NULL CHECK (status IN ('draft', 'needs_input', 'plan_ready')),\n"
    "  objective TEXT NOT NULL CHECK (length(CAST(objective AS BLOB)) BETWEEN 1 AND 8192),\n"
    "  created_unix_ms INTEGER NOT NULL CHECK (created_unix_ms >= 0),\n"
    "  updated_unix_ms INTEGER NOT NULL CHECK (updated_unix_ms >= created_unix_ms),\n"
    "  current_plan INTEGER,\n"
    "  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('active', 'archived')),\n"
    "  objective_revision INTEGER NOT NULL CHECK (objective_revision BETWEEN 1 AND revision),\n"
    "  context_revision INTEGER NOT NULL CHECK (context_revision BETWEEN objective_revision AND revision),\n"
    "  objective_author TEXT NOT NULL " NOMVEL_AUTHOR_CHECK("objective_author") ",\n"
    "  event_floor INTEGER NOT NULL DEFAULT 1 CHECK (event_floor BETWEEN 1 AND revision),\n"
    "  FOREIGN KEY (id, current_plan) REFERENCES work_plans (work_id, revision)\n"
    ") STRICT;\n"
    "CREATE TABLE work_plans (\n"
    "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  revision INTEGER NOT NULL CHECK (revision >= 2),\n"
    "  plan_id TEXT NOT NULL CHECK (length(plan_id) = 26),\n"
    "  author TEXT NOT NULL " NOMVEL_AUTHOR_CHECK("author") ",\n"
    "  basis_revision INTEGER NOT NULL CHECK (basis_revision = revision - 1),\n"
    "  PRIMARY KEY (work_id, revision)\n"
    ") STRICT, WITHOUT ROWID;\n";

// Only active Works count against the active capacity; restoring an archived Work is an activation like an insert.
constexpr std::string_view second_form_events_sql =
    NOMVEL_EVENTS_TABLE(NOMVEL_SECOND_EVENT_KINDS)
    "CREATE TABLE work_payload_usage (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  bytes INTEGER NOT NULL CONSTRAINT work_payload_budget CHECK (bytes BETWEEN 0 AND 41943040)\n"
    ") STRICT;\n"
    "INSERT INTO work_payload_usage (id, bytes) VALUES (1, 0);\n"
    NOMVEL_TABLE_CAPACITY("works_capacity", "works", "512", "Work capacity exceeded")
    NOMVEL_REFUSE("works_active_capacity_insert",
                  "BEFORE INSERT ON works\n"
                  "WHEN NEW.lifecycle = 'active'\n"
                  " AND (SELECT count(*) FROM works WHERE lifecycle = 'active') >= 256",
                  "Active Work capacity exceeded")
    NOMVEL_REFUSE("works_active_capacity_update",
                  "BEFORE UPDATE OF lifecycle ON works\n"
                  "WHEN NEW.lifecycle = 'active' AND OLD.lifecycle IS NOT 'active'\n"
                  " AND (SELECT count(*) FROM works WHERE lifecycle = 'active') >= 256",
                  "Active Work capacity exceeded")
    NOMVEL_EVENTS_CAPACITY;

// Triggers that both forms share: plan capacity, the immutability of history, and the accounting of objectives,
// node bodies and question bodies.
constexpr std::string_view shared_triggers_sql =
    NOMVEL_PER_WORK_CAPACITY("work_plans_capacity", "work_plans", "32", "Work plan capacity exceeded")
    NOMVEL_REFUSE("work_plans_immutable", "BEFORE UPDATE ON work_plans", "Work plan revisions are immutable")
    NOMVEL_REFUSE("work_plan_nodes_immutable", "BEFORE UPDATE ON work_plan_nodes",
                         "Work plan nodes are immutable")
    NOMVEL_EVENTS_IMMUTABLE
    NOMVEL_PAYLOAD_TRIGGER("works_payload_insert", "AFTER INSERT ON works", NOMVEL_BYTES("NEW.objective"))
    NOMVEL_PAYLOAD_TRIGGER("works_payload_delete", "AFTER DELETE ON works", "-" NOMVEL_BYTES("OLD.objective"))
    NOMVEL_PAYLOAD_TRIGGER("works_payload_update", "AFTER UPDATE ON works",
                           NOMVEL_BYTES("NEW.objective") " - " NOMVEL_BYTES("OLD.objective"))
    NOMVEL_PAYLOAD_TRIGGER("work_plan_nodes_payload_insert", "AFTER INSERT ON work_plan_nodes",
                           NOMVEL_BYTES("NEW.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_plan_nodes_payload_delete", "AFTER DELETE ON work_plan_nodes",
                           "-" NOMVEL_BYTES("OLD.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_questions_payload_insert", "AFTER INSERT ON work_questions",
                           NOMVEL_BYTES("NEW.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_questions_payload_delete", "AFTER DELETE ON work_questions",
                           "-" NOMVEL_BYTES("OLD.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_questions_payload_update", "AFTER UPDATE ON work_questions",
                           NOMVEL_BYTES("NEW.body") " - " NOMVEL_BYTES("OLD.body"));

// Version 27: the events table is rebuilt to admit "runtime_changed" (a check cannot change in place); then the
// executions, whose binding to a plan, a session and a time window is fixed once approved, and the per-Work command
// receipts. A command receipt counts its 32-byte digest against the budget as well as its body.
constexpr std::string_view events_runtime_and_executions_sql =
    "DROP TRIGGER work_events_immutable;\n"
    "DROP TRIGGER work_events_capacity;\n"
    "ALTER TABLE work_events RENAME TO work_events_v2;\n" NOMVEL_EVENTS_TABLE(
        NOMVEL_SECOND_EVENT_KINDS ", 'runtime_changed'")
    "INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind)\n"
    "SELECT work_id, revision, author, recorded_unix_ms, kind FROM work_events_v2;\n"
    "DROP TABLE work_events_v2;\n" NOMVEL_EVENTS_IMMUTABLE NOMVEL_EVENTS_CAPACITY
    "CREATE TABLE work_executions (\n"
    "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  execution_id TEXT NOT NULL CHECK (length(execution_id) = 26),\n"
    "  plan_revision INTEGER NOT NULL,\n"
    "  owner_session TEXT NOT NULL CHECK (length(owner_session) = 26),\n"
    "  approved_unix_ms INTEGER NOT NULL CHECK (approved_unix_ms >= 0),\n"
    "  expires_unix_ms INTEGER NOT NULL CHECK (expires_unix_ms > approved_unix_ms),\n"
    "  approved_tick_ms INTEGER NOT NULL DEFAULT 0 CHECK (approved_tick_ms >= 0),\n"
    "  expires_tick_ms INTEGER NOT NULL DEFAULT 1 CHECK (expires_tick_ms > approved_tick_ms),\n"
    "  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 524288),\n"
    "  PRIMARY KEY (work_id, execution_id),\n"
    "  FOREIGN KEY (work_id, plan_revision) REFERENCES work_plans (work_id, revision)\n"
    "    DEFERRABLE INITIALLY DEFERRED\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE work_commands (\n"
    "  work_id TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  command_id TEXT NOT NULL CHECK (length(command_id) = 26),\n"
    "  request_digest BLOB NOT NULL CHECK (typeof(request_digest) = 'blob' AND length(request_digest) = 32),\n"
    "  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 512),\n"
    "  PRIMARY KEY (work_id, command_id)\n"
    ") STRICT, WITHOUT ROWID;\n"
    NOMVEL_REFUSE("work_executions_binding_immutable",
                  "BEFORE UPDATE ON work_executions\n"
                  "WHEN NEW.work_id IS NOT OLD.work_id\n"
                  "  OR NEW.execution_id IS NOT OLD.execution_id\n"
                  "  OR NEW.plan_revision IS NOT OLD.plan_revision\n"
                  "  OR NEW.owner_session IS NOT OLD.owner_session\n"
                  "  OR NEW.approved_unix_ms IS NOT OLD.approved_unix_ms\n"
                  "  OR NEW.expires_unix_ms IS NOT OLD.expires_unix_ms\n"
                  "  OR NEW.approved_tick_ms IS NOT OLD.approved_tick_ms\n"
                  "  OR NEW.expires_tick_ms IS NOT OLD.expires_tick_ms",
                  "Work execution binding is immutable")
    NOMVEL_PER_WORK_CAPACITY("work_executions_capacity", "work_executions", "16", "Work execution capacity exceeded")
    NOMVEL_PER_WORK_CAPACITY("work_commands_capacity", "work_commands", "256", "Work command capacity exceeded")
    NOMVEL_REFUSE("work_commands_immutable", "BEFORE UPDATE ON work_commands",
                         "Work command receipts are immutable")
    NOMVEL_PAYLOAD_TRIGGER("work_executions_payload_insert", "AFTER INSERT ON work_executions",
                           NOMVEL_BYTES("NEW.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_executions_payload_delete", "AFTER DELETE ON work_executions",
                           "-" NOMVEL_BYTES("OLD.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_executions_payload_update", "AFTER UPDATE ON work_executions",
                           NOMVEL_BYTES("NEW.body") " - " NOMVEL_BYTES("OLD.body"))
    NOMVEL_PAYLOAD_TRIGGER("work_commands_payload_insert", "AFTER INSERT ON work_commands",
                           NOMVEL_BYTES("NEW.body") " + 32")
    NOMVEL_PAYLOAD_TRIGGER("work_commands_payload_delete", "AFTER DELETE ON work_commands",
                           "-(" NOMVEL_BYTES("OLD.body") " + 32)");

// Version 28: authoring receipts are scoped to the profile, not to a Work, so that a replay after a lost reply can
// neither create a second Work nor bring a deleted one back.
constexpr std::string_view authoring_commands_sql =
    "CREATE TABLE work_authoring_commands (\n" NOMVEL_AUTHORING_RECEIPT_COLUMNS "\n) STRICT, WITHOUT ROWID;\n"
    NOMVEL_AUTHORING_RECEIPT_TRIGGERS;

// Version 29: environments; their receipts name an environment without referring to it, so a receipt outlives it.
constexpr std::string_view environments_sql =
    "CREATE TABLE work_environments (\n"
    "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"
    "  space_id TEXT NOT NULL CHECK (length(space_id) = 26),\n"
    "  revision INTEGER NOT NULL CHECK (revision > 0),\n"
    "  view_revision INTEGER NOT NULL CHECK (view_revision > 0),\n"
    "  body TEXT NOT NULL CHECK (length(CAST(body AS BLOB)) BETWEEN 1 AND 262144),\n"
    "  view TEXT NOT NULL CHECK (length(CAST(view AS BLOB)) BETWEEN 1 AND 65536)\n"
    ") STRICT;\n"
    "CREATE INDEX work_environments_space ON work_environments (space_id, id);\n"
    "CREATE TABLE work_environment_selection (\n"
    "  space_id TEXT PRIMARY KEY NOT NULL CHECK (length(space_id) = 26),\n"
    "  environment_id TEXT NOT NULL REFERENCES work_environments (id) ON DELETE CASCADE\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE work_environment_commands (\n" NOMVEL_ENVIRONMENT_RECEIPT_COLUMNS "\n) STRICT, WITHOUT ROWID;\n"
    NOMVEL_TABLE_CAPACITY("work_environments_capacity", "work_environments", "512", "Work environment capacity")
    NOMVEL_ENVIRONMENT_RECEIPT_TRIGGERS
    NOMVEL_PAYLOAD_TRIGGER("work_environments_usage_insert", "AFTER INSERT ON work_environments",
                           NOMVEL_BYTES("NEW.body") " + " NOMVEL_BYTES("NEW.view"))
    NOMVEL_PAYLOAD_TRIGGER("work_environments_usage_delete", "AFTER DELETE ON work_environments",
                           "-(" NOMVEL_BYTES("OLD.body") " + " NOMVEL_BYTES("OLD.view") ")")
    NOMVEL_PAYLOAD_TRIGGER("work_environments_usage_update", "AFTER UPDATE ON work_environments",
                           NOMVEL_BYTES("NEW.body") " + " NOMVEL_BYTES("NEW.view") " - " NOMVEL_BYTES(
                               "OLD.body") " - " NOMVEL_BYTES("OLD.view"));

// Version 30: a checkpoint can only be replayed while its expected revision is recent, so each environment keeps a
// window of 64 exact replays.
constexpr std::string_view checkpoints_sql =
    "CREATE TABLE work_environment_checkpoints (\n"
    "  environment_id TEXT NOT NULL REFERENCES work_environments (id) ON DELETE CASCADE,\n"
    "  expected_revision INTEGER NOT NULL CHECK (expected_revision > 0),\n"
    "  digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32),\n"
    "  applied_revision INTEGER NOT NULL CHECK (applied_revision = expected_revision + 1),\n"
    "  PRIMARY KEY (environment_id, expected_revision)\n"
    ") STRICT, WITHOUT ROWID;\n"
    NOMVEL_REFUSE("work_environment_checkpoints_capacity",
                  "BEFORE INSERT ON work_environment_checkpoints\n"
                  "WHEN (SELECT count(*) FROM work_environment_checkpoints\n"
                  "       WHERE environment_id = NEW.environment_id) >= 64",
                  "Work checkpoint replay window capacity")
    NOMVEL_REFUSE("work_environment_checkpoints_immutable", "BEFORE UPDATE ON work_environment_checkpoints",
                         "Work checkpoint receipts are immutable");

// Version 32: a memory survives the Work it came from.
constexpr std::string_view memories_sql =
    "CREATE TABLE work_memories (\n"
    "  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) = 26),\n"
    "  text TEXT NOT NULL CHECK (length(CAST(text AS BLOB)) BETWEEN 1 AND 1120),\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('preference', 'person', 'project', 'fact')),\n"
    "  work TEXT REFERENCES works (id) ON DELETE SET NULL,\n"
    "  execution TEXT CHECK (execution IS NULL OR length(execution) = 26),\n"
    "  created_ms INTEGER NOT NULL CHECK (created_ms >= 0),\n"
    "  used_ms INTEGER CHECK (used_ms IS NULL OR used_ms >= 0)\n"
    ") STRICT;\n"
    "CREATE INDEX work_memories_work ON work_memories (work, created_ms);\n"
    NOMVEL_TABLE_CAPACITY("work_memories_capacity", "work_memories", "500", "work memory capacity")
    "CREATE VIRTUAL TABLE work_memories_fts USING fts5(\n"
    "  text, content='work_memories', content_rowid='rowid', prefix='2 3'\n"
    ");\n"
    "CREATE TRIGGER work_memories_fts_insert AFTER INSERT ON work_memories BEGIN\n"
    "  INSERT INTO work_memories_fts (rowid, text) VALUES (NEW.rowid, NEW.text);\n"
    "END;\n"
    "CREATE TRIGGER work_memories_fts_delete AFTER DELETE ON work_memories BEGIN\n"
    "  INSERT INTO work_memories_fts (work_memories_fts, rowid, text) VALUES ('delete', OLD.rowid, OLD.text);\n"
    "END;\n"
    "CREATE TRIGGER work_memories_fts_update AFTER UPDATE OF text ON work_memories BEGIN\n"
    "  INSERT INTO work_memories_fts (work_memories_fts, rowid, text) VALUES ('delete', OLD.rowid, OLD.text);\n"
    "  INSERT INTO work_memories_fts (rowid, text) VALUES (NEW.rowid, NEW.text);\n"
    "END;\n"
    "CREATE TABLE work_context_consent (\n"
    "  work TEXT NOT NULL REFERENCES works (id) ON DELETE CASCADE,\n"
    "  source TEXT NOT NULL CHECK (source IN ('history', 'notes', 'tabs')),\n"
    "  allowed INTEGER NOT NULL CHECK (allowed IN (0, 1)),\n"
    "  PRIMARY KEY (work, source)\n"
    ") STRICT, WITHOUT ROWID;\n";


// Version 42: both receipt tables keep the order their receipts were stored in, so that a full table gives up its
// oldest receipt rather than the one with the lowest command id (ids come from a wall clock that may step back). The
// tables are rebuilt with a sequence column; existing receipts are numbered in command-id order, the best order
// they can still tell. Dropping a table fires no trigger, and the rows go back before the accounting triggers
// exist, so the payload usage stays as it was.
constexpr std::string_view receipt_sequences_sql =
    "CREATE TEMP TABLE kept_authoring_receipts AS SELECT command_id, request_digest, body, "
    "row_number() OVER (ORDER BY command_id) AS sequence FROM main.work_authoring_commands;\n"
    "DROP TABLE main.work_authoring_commands;\n"
    "CREATE TABLE work_authoring_commands (\n" NOMVEL_AUTHORING_RECEIPT_COLUMNS NOMVEL_RECEIPT_SEQUENCE_COLUMN
    "\n) STRICT, WITHOUT ROWID;\n"
    "INSERT INTO main.work_authoring_commands (command_id, request_digest, body, sequence) "
    "SELECT command_id, request_digest, body, sequence FROM temp.kept_authoring_receipts;\n"
    "DROP TABLE temp.kept_authoring_receipts;\n" NOMVEL_AUTHORING_RECEIPT_TRIGGERS
    "CREATE TEMP TABLE kept_environment_receipts AS SELECT command_id, digest, environment_id, revision, "
    "view_revision, row_number() OVER (ORDER BY command_id) AS sequence FROM main.work_environment_commands;\n"
    "DROP TABLE main.work_environment_commands;\n"
    "CREATE TABLE work_environment_commands (\n" NOMVEL_ENVIRONMENT_RECEIPT_COLUMNS NOMVEL_RECEIPT_SEQUENCE_COLUMN
    "\n) STRICT, WITHOUT ROWID;\n"
    "INSERT INTO main.work_environment_commands (command_id, digest, environment_id, revision, view_revision, "
    "sequence) SELECT command_id, digest, environment_id, revision, view_revision, sequence "
    "FROM temp.kept_environment_receipts;\n"
    "DROP TABLE temp.kept_environment_receipts;\n" NOMVEL_ENVIRONMENT_RECEIPT_TRIGGERS;
}  // namespace

// works and work_plans refer to each other, which SQLite accepts because it does not look up a
// referenced table when creating one. For rows the order matters, as this key is not deferred:
// store the Work with current_plan null, which exempts it from the check, then the plan, then set
// current_plan. A plan's basis is the revision just before it, so plan revision 5 must carry basis
// 4, and the lowest plan revision is 2.
StepResult create_work_tables_v1(StoreTransaction& transaction) {
  // The shared triggers come last because they are attached to works, work_plans, work_plan_nodes,
  // work_questions and work_events, and SQLite refuses to create a trigger on a table that does
  // not exist yet.
  return batch_step<first_form_tables_sql, nodes_and_questions_sql, first_form_events_sql, shared_triggers_sql>(
      transaction);
}

// The revisions of a Work are nested: 1 <= objective_revision <= context_revision <= revision. At
// revision 5, an objective at 3 with a context at 4 is accepted, a context at 2 is not. Of 512
// Works at most 256 may be active. The update trigger acts only on a change into 'active', so
// rewriting the lifecycle of a Work that is active already still succeeds when all 256 places are
// taken.
StepResult create_work_tables_v2(StoreTransaction& transaction) {
  // The tables and triggers reuse names of the first form and are created without IF NOT EXISTS,
  // so the old ones must be out of the way before this runs. The usage row starts at 0 again, with
  // a budget of 41943040 bytes (40 MiB) instead of 32 MiB; rows inserted once the triggers stand
  // are counted afresh, and a first-form payload at its limit still fits.
  return batch_step<second_form_tables_sql, nodes_and_questions_sql, second_form_events_sql, shared_triggers_sql>(
      transaction);
}

// A renamed table keeps its triggers, and trigger names are unique within a database, so both
// event triggers are dropped before the rename and created again on the new table. They return
// only after the copy. Events carry no payload accounting, so moving them leaves the usage row
// alone. The old table is dropped once its rows are copied.
StepResult add_work_runtime_events_and_executions(StoreTransaction& transaction) {
  // An execution's plan key is checked at commit, so within a transaction the two may be written
  // in either order, but an execution whose plan is absent at the end fails the commit. The
  // binding trigger compares with IS NOT, which gives a definite answer for null too. The body is
  // left out of it and may change: growing from 100 to 150 bytes adds 50 to the usage. Command
  // receipts never change, so they have insert and delete accounting only.
  return batch_step<events_runtime_and_executions_sql>(transaction);
}

// The command id alone is the key, and no column refers to works, so deleting a Work leaves its
// authoring receipts in place. The receipts in work_commands behave the other way: they are keyed
// by Work and go with it through the cascade.
StepResult create_work_authoring_commands(StoreTransaction& transaction) {
  // The table is built from the same column and trigger macros that version 42 uses for its
  // rebuild, so an edit to either macro alters both steps. Storing a receipt also depends on the
  // usage row created with the Work tables; without it the insert aborts.
  return batch_step<authoring_commands_sql>(transaction);
}

// An environment is charged for its body and its view together. If an update takes the body from
// 1000 to 1200 bytes and the view from 300 to 250, the usage changes by 1200 + 250 - 1000 - 300 =
// 150. The space is the key of the selection table, so a space has at most one selected
// environment, and deleting that environment removes the selection as well.
StepResult create_work_environments(StoreTransaction& transaction) {
  // The three tables precede their triggers in the text. The index on space_id and id lets the
  // environments of one space be read in id order without scanning the others.
  return batch_step<environments_sql>(transaction);
}

// A checkpoint moves an environment on by exactly one revision: with 7 expected, only 8 is
// accepted as applied. The key allows one checkpoint per expected revision. The window does not
// slide by itself: with 64 rows stored the next insert is refused, so an old row has to be deleted
// first. Deletes are not blocked, and removing the environment clears its rows.
StepResult create_work_environment_checkpoints(StoreTransaction& transaction) {
  // Needs the environments of version 29 before it can be used: SQLite would create this table
  // without them, but with foreign keys enforced no row could be inserted.
  return batch_step<checkpoints_sql>(transaction);
}

// The search index keeps no copy of the text, so triggers carry each change over. FTS5 removes an
// entry by being given the old text again, which must equal what was indexed; that is why an
// update first deletes with OLD.text and then inserts NEW.text. Changing used_ms, or work becoming
// null when its Work is deleted, leaves the index untouched. Memories are outside the payload
// budget: 500 rows of at most 1120 bytes bound their text to 560000 bytes.
StepResult create_work_memories(StoreTransaction& transaction) { return batch_step<memories_sql>(transaction); }

// Three receipts with the ids A, C and F get the sequences 1, 2 and 3. The column is unique, must
// be positive and has no default, so from this version on whoever stores a receipt has to supply a
// number, one above the largest if the order is to hold. Were the accounting triggers created
// before the copy, three authoring receipts with 100-byte bodies would be charged a second time, 3
// * 132 = 396 bytes.
StepResult add_work_receipt_sequences(StoreTransaction& transaction) {
  // Between the DROP and the INSERT the receipts exist only in a temporary table, so each rebuild
  // must succeed or be rolled back as a whole. The main. and temp. prefixes settle which table is
  // meant, as SQLite looks up a bare name among the temporary tables first. The triggers vanish
  // with the dropped table and are created anew at the end of each half.
  return batch_step<receipt_sequences_sql>(transaction);
}

}  // namespace nomvel::store::migrations
