#pragma once
// The one table the catalogue reads that the Work database's migration list does not create yet, with the column
// list of the store's schema; created only where it is missing, so the shipped table takes over once it exists.

#include <string_view>

namespace nomvel::store::test_support {

inline constexpr std::string_view kRecordMediaTable = R"sql(
CREATE TABLE IF NOT EXISTS work_record_media(profile_id TEXT NOT NULL, work_id TEXT NOT NULL,
  execution_id TEXT NOT NULL, attempt_id TEXT NOT NULL, step_id TEXT NOT NULL, record_index INTEGER NOT NULL,
  extraction_id BLOB NOT NULL REFERENCES agent_work_artifacts(artifact_id) ON DELETE CASCADE,
  metadata BLOB NOT NULL, png BLOB NOT NULL,
  PRIMARY KEY (profile_id, attempt_id, step_id, record_index)) STRICT, WITHOUT ROWID;
)sql";

}  // namespace nomvel::store::test_support
