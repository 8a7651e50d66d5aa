// The screenshots recorded during Work steps, kept beside the result they belong to and never changed.
#include "migrations/steps.hpp"

namespace nomvel::store::migrations {
namespace {

// At most 12 images per step, 256 per profile and 64 MiB of images in all.
constexpr std::string_view work_record_media_sql = R"sql(
CREATE TABLE work_record_media (
  profile_id TEXT NOT NULL CHECK (length(profile_id) = 26),
  work_id TEXT NOT NULL CHECK (length(work_id) = 26),
  execution_id TEXT NOT NULL CHECK (length(execution_id) = 26),
  attempt_id TEXT NOT NULL CHECK (length(attempt_id) = 26),
  step_id TEXT NOT NULL CHECK (length(step_id) = 26),
  record_index INTEGER NOT NULL CHECK (record_index BETWEEN 0 AND 65535),
  extraction_id BLOB NOT NULL REFERENCES agent_work_artifacts (artifact_id) ON DELETE CASCADE,
  metadata BLOB NOT NULL CHECK (length(metadata) BETWEEN 1 AND 2048),
  png BLOB NOT NULL CHECK (length(png) BETWEEN 1 AND 65536),
  PRIMARY KEY (profile_id, attempt_id, step_id, record_index)
) STRICT, WITHOUT ROWID;
CREATE INDEX work_record_media_work ON work_record_media (profile_id, work_id);
CREATE TRIGGER work_record_media_immutable
BEFORE UPDATE ON work_record_media
BEGIN
  SELECT RAISE(ABORT, 'record media is immutable');
END;
CREATE TRIGGER work_record_media_capacity
BEFORE INSERT ON work_record_media
WHEN (SELECT count(*) FROM work_record_media
       WHERE profile_id = NEW.profile_id AND attempt_id = NEW.attempt_id AND step_id = NEW.step_id) >= 12
  OR (SELECT count(*) FROM work_record_media WHERE profile_id = NEW.profile_id) >= 256
  OR (SELECT coalesce(sum(length(png)), 0) FROM work_record_media) + length(NEW.png) > 67108864
BEGIN
  SELECT RAISE(ABORT, 'record media capacity exceeded');
END;
)sql";

}  // namespace

// The capacity trigger counts the rows already stored, so a step that holds 11 images takes a
// twelfth and refuses a thirteenth. The byte total spans all profiles: 256 images of 65536 bytes
// make 16 MiB for one profile, so four full profiles meet the 64 MiB limit exactly and a fifth
// gets nothing in. coalesce turns the sum over an empty table from null into 0.
StepResult create_work_record_media(StoreTransaction& transaction) {
  // Updates are refused but deletes pass, which the cascade from agent_work_artifacts relies on.
  // The table leads the text because SQLite creates an index or a trigger only on a table that
  // exists.
  return execute_batch(transaction, work_record_media_sql);
}

}  // namespace nomvel::store::migrations
