// The agent-work tables, shared by the registry list and the protected Work database "work.sqlite", and the Work
// list of three steps. Each text is frozen once shipped.
#include "migrations/batch.hpp"
#include "migrations/shared_sql.hpp"
#include "migrations/steps.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {

// The record repeats its run key in bytes 33 to 64 so a record can never be filed under another run; the identity is
// the key's second half. The first forms of the triggers: at most 1,024 runs, and no run is ever deleted.
const std::string_view agent_work_runs_sql = R"sql(
CREATE TABLE agent_work_owner (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  incarnation BLOB NOT NULL CHECK (typeof(incarnation) = 'blob' AND length(incarnation) = 16)
) STRICT;
CREATE TABLE agent_work_runs (
  run_key BLOB PRIMARY KEY CHECK (typeof(run_key) = 'blob' AND length(run_key) = 32),
  record BLOB NOT NULL
    CHECK (typeof(record) = 'blob' AND length(record) = 96
           AND substr(record, 1, 1) = X'01' AND substr(record, 33, 32) = run_key),
  terminal INTEGER NOT NULL CHECK (terminal IN (0, 1))
) STRICT, WITHOUT ROWID;
CREATE UNIQUE INDEX agent_work_run_identity ON agent_work_runs (substr(run_key, 17, 16));
CREATE TRIGGER agent_work_capacity
BEFORE INSERT ON agent_work_runs
WHEN (SELECT count(*) FROM agent_work_runs) >= 1024
BEGIN
  SELECT RAISE(ABORT, 'work capacity exceeded');
END;
CREATE TRIGGER agent_work_terminal_immutable
BEFORE UPDATE ON agent_work_runs
WHEN OLD.terminal = 1 OR NEW.run_key IS NOT OLD.run_key
BEGIN
  SELECT RAISE(ABORT, 'work terminal is immutable');
END;
CREATE TRIGGER agent_work_retained
BEFORE DELETE ON agent_work_runs
BEGIN
  SELECT RAISE(ABORT, 'work retention is explicit');
END;
)sql";

const std::string_view agent_work_result_intent_sql = R"sql(
ALTER TABLE agent_work_runs
  ADD COLUMN result_profile TEXT CHECK (result_profile IS NULL OR length(result_profile) = 26);
CREATE TRIGGER agent_work_result_intent_immutable
BEFORE UPDATE ON agent_work_runs
WHEN NEW.result_profile IS NOT OLD.result_profile
BEGIN
  SELECT RAISE(ABORT, 'work result intent is immutable');
END;
)sql";

const std::string_view agent_work_artifacts_registry_sql = R"sql(
CREATE TABLE agent_work_artifacts (
  run_key BLOB PRIMARY KEY REFERENCES agent_work_runs (run_key),
  profile_id TEXT NOT NULL REFERENCES profiles (id) ON DELETE CASCADE,
  artifact_id BLOB NOT NULL UNIQUE CHECK (typeof(artifact_id) = 'blob' AND length(artifact_id) = 16),
  digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32),
  body BLOB NOT NULL CHECK (typeof(body) = 'blob' AND length(body) BETWEEN 1 AND 262144)
) STRICT, WITHOUT ROWID;
)sql";

const std::string_view agent_work_artifacts_work_sql = R"sql(
CREATE TABLE agent_work_artifacts (
  run_key BLOB PRIMARY KEY REFERENCES agent_work_runs (run_key),
  profile_id TEXT NOT NULL CHECK (length(CAST(profile_id AS BLOB)) = 26),
  artifact_id BLOB NOT NULL UNIQUE CHECK (typeof(artifact_id) = 'blob' AND length(artifact_id) = 16),
  digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32),
  body BLOB NOT NULL CHECK (typeof(body) = 'blob' AND length(body) BETWEEN 1 AND 262144)
) STRICT, WITHOUT ROWID;
)sql";

const std::string_view agent_work_artifact_triggers_sql = R"sql(
CREATE TRIGGER agent_work_artifact_capacity
BEFORE INSERT ON agent_work_artifacts
WHEN (SELECT coalesce(sum(length(body)), 0) FROM agent_work_artifacts) + length(NEW.body) > 33554432
BEGIN
  SELECT RAISE(ABORT, 'work result capacity exceeded');
END;
CREATE TRIGGER agent_work_artifact_immutable
BEFORE UPDATE ON agent_work_artifacts
BEGIN
  SELECT RAISE(ABORT, 'work result is immutable');
END;
)sql";

namespace {

// Retiring a profile's agent work is permanent: the row can neither leave nor be un-purged, and a retired profile
// receives no new run and no new result.
constexpr std::string_view agent_work_profile_deletion_sql = R"sql(
CREATE TABLE agent_work_profile_deletion (
  profile_id TEXT PRIMARY KEY CHECK (length(CAST(profile_id AS BLOB)) = 26),
  purged INTEGER NOT NULL CHECK (purged IN (0, 1))
) STRICT, WITHOUT ROWID;
CREATE TRIGGER agent_work_deletion_capacity
BEFORE INSERT ON agent_work_profile_deletion
WHEN (SELECT count(*) FROM agent_work_profile_deletion) >= 1024
BEGIN
  SELECT RAISE(ABORT, 'work deletion capacity exceeded');
END;
CREATE TRIGGER agent_work_deletion_retained
BEFORE DELETE ON agent_work_profile_deletion
BEGIN
  SELECT RAISE(ABORT, 'work deletion authority is retained');
END;
CREATE TRIGGER agent_work_deletion_immutable
BEFORE UPDATE ON agent_work_profile_deletion
WHEN NEW.profile_id IS NOT OLD.profile_id OR (OLD.purged = 1 AND NEW.purged = 0)
BEGIN
  SELECT RAISE(ABORT, 'work deletion authority is immutable');
END;
CREATE TRIGGER agent_work_deleted_artifact
BEFORE INSERT ON agent_work_artifacts
WHEN EXISTS (SELECT 1 FROM agent_work_profile_deletion WHERE profile_id = NEW.profile_id)
BEGIN
  SELECT RAISE(ABORT, 'work result profile is retired');
END;
CREATE TRIGGER agent_work_deleted_run
BEFORE INSERT ON agent_work_runs
WHEN EXISTS (SELECT 1 FROM agent_work_profile_deletion WHERE profile_id = NEW.result_profile)
BEGIN
  SELECT RAISE(ABORT, 'work result profile is retired');
END;
)sql";

// The second batch runs only when the first succeeded: the step stops at the first failure.
constexpr MigrationEntry work_list[] = {
    {&batch_step<agent_work_runs_sql, agent_work_result_intent_sql, agent_work_artifacts_work_sql,
                 agent_work_artifact_triggers_sql, agent_work_profile_deletion_sql>,
     1},
    {&add_agent_work_settlement, 2},  // as registry step 25
    {&create_work_record_media, 3},   // as registry step 26
};

}  // namespace
}  // namespace nomvel::store::migrations

namespace nomvel::store {

MigrationList work_migration_list() { return migrations::work_list; }

}  // namespace nomvel::store
