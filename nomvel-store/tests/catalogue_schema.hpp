#pragma once
// The tables the catalogue queries read, with the column lists of the store's schemas, for tests only: the
// schemas themselves (checks, triggers, versions) are the migrations' business.

#include <string_view>

namespace nomvel::store::testing {

inline constexpr std::string_view kCatalogueTables = R"sql(
PRAGMA foreign_keys = ON;
BEGIN;
CREATE TABLE state(id INTEGER PRIMARY KEY CHECK (id = 1), last_profile TEXT);
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE session_snapshot(id INTEGER PRIMARY KEY CHECK (id = 1), schema_version INTEGER NOT NULL,
  data TEXT NOT NULL);
CREATE TABLE items(id TEXT PRIMARY KEY, parent_id TEXT REFERENCES items(id) ON DELETE CASCADE, space_id TEXT,
  section TEXT NOT NULL, position INTEGER NOT NULL, kind TEXT NOT NULL, name TEXT, url TEXT, title TEXT,
  zoom REAL NOT NULL DEFAULT 1);
CREATE TABLE focus(id INTEGER PRIMARY KEY CHECK (id = 1), active_space TEXT, active_item TEXT, splits TEXT);
CREATE TABLE bookmarks(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES bookmarks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL, title TEXT NOT NULL, url TEXT, added_at INTEGER NOT NULL);
CREATE TABLE downloads(id TEXT PRIMARY KEY NOT NULL, session TEXT NOT NULL, revision INTEGER NOT NULL,
  terminal INTEGER NOT NULL, payload TEXT NOT NULL);
CREATE TABLE download_cleanup(id TEXT PRIMARY KEY NOT NULL, session TEXT NOT NULL, terminal INTEGER NOT NULL,
  payload TEXT NOT NULL);
CREATE TABLE user_resources(id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, revision INTEGER NOT NULL,
  title TEXT NOT NULL, completed INTEGER, due_date TEXT, pinned INTEGER NOT NULL DEFAULT 0,
  trashed INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL DEFAULT '', search_text TEXT NOT NULL DEFAULT '', status TEXT, assignee TEXT, origin TEXT,
  context_url TEXT, context_title TEXT, sort_key TEXT, work TEXT, due_time TEXT, task_list TEXT,
  task_inbox INTEGER NOT NULL DEFAULT 0, task_priority TEXT NOT NULL DEFAULT 'none',
  task_steps INTEGER NOT NULL DEFAULT 0, task_steps_done INTEGER NOT NULL DEFAULT 0, task_completed_at TEXT,
  task_deadline TEXT, task_duration INTEGER);
CREATE TABLE user_resource_usage(id INTEGER PRIMARY KEY, bytes INTEGER NOT NULL CHECK (bytes >= 0));
CREATE TABLE user_resource_receipts(request_id TEXT PRIMARY KEY NOT NULL, digest BLOB NOT NULL,
  retained INTEGER NOT NULL, resource_id TEXT NOT NULL REFERENCES user_resources(id), revision INTEGER NOT NULL);
CREATE TABLE task_lists(id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, revision INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE works(id TEXT PRIMARY KEY, schema_version INTEGER NOT NULL DEFAULT 2,
  revision INTEGER NOT NULL DEFAULT 1, status TEXT NOT NULL DEFAULT 'draft', objective TEXT NOT NULL DEFAULT 'o',
  created_unix_ms INTEGER NOT NULL DEFAULT 0, updated_unix_ms INTEGER NOT NULL DEFAULT 0, current_plan INTEGER,
  lifecycle TEXT NOT NULL DEFAULT 'active', objective_revision INTEGER NOT NULL DEFAULT 1,
  context_revision INTEGER NOT NULL DEFAULT 1, objective_author TEXT NOT NULL DEFAULT 'user',
  event_floor INTEGER NOT NULL DEFAULT 1);
CREATE TABLE work_plans(work_id TEXT NOT NULL REFERENCES works(id) ON DELETE CASCADE, revision INTEGER NOT NULL,
  plan_id TEXT NOT NULL, author TEXT NOT NULL, basis_revision INTEGER NOT NULL,
  PRIMARY KEY (work_id, revision)) WITHOUT ROWID;
CREATE TABLE work_events(work_id TEXT NOT NULL REFERENCES works(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL, author TEXT NOT NULL, recorded_unix_ms INTEGER NOT NULL, kind TEXT NOT NULL,
  PRIMARY KEY (work_id, revision)) WITHOUT ROWID;
CREATE TABLE work_authoring_commands(command_id TEXT PRIMARY KEY, request_digest BLOB NOT NULL,
  body TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE work_memories(id TEXT PRIMARY KEY NOT NULL, text TEXT NOT NULL, kind TEXT NOT NULL,
  work TEXT REFERENCES works(id) ON DELETE SET NULL, execution TEXT, created_ms INTEGER NOT NULL, used_ms INTEGER);
CREATE TABLE work_environments(id TEXT PRIMARY KEY NOT NULL, space_id TEXT NOT NULL, revision INTEGER NOT NULL,
  view_revision INTEGER NOT NULL, body TEXT NOT NULL, view TEXT NOT NULL);
CREATE TABLE work_environment_selection(space_id TEXT PRIMARY KEY NOT NULL,
  environment_id TEXT NOT NULL REFERENCES work_environments(id) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE agent_work_artifacts(run_key BLOB PRIMARY KEY, profile_id TEXT NOT NULL,
  artifact_id BLOB NOT NULL UNIQUE, digest BLOB NOT NULL, body BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE work_record_media(profile_id TEXT NOT NULL, work_id TEXT NOT NULL, execution_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL, step_id TEXT NOT NULL, record_index INTEGER NOT NULL,
  extraction_id BLOB NOT NULL REFERENCES agent_work_artifacts(artifact_id) ON DELETE CASCADE,
  metadata BLOB NOT NULL, png BLOB NOT NULL,
  PRIMARY KEY (profile_id, attempt_id, step_id, record_index)) WITHOUT ROWID;
COMMIT;
)sql";

}  // namespace nomvel::store::testing
