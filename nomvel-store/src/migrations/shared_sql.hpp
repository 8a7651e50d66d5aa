#pragma once
// SQL shared by more than one migration list. Every text here is part of shipped steps and therefore frozen: a
// change would make databases migrated before it differ from the reference built from the list.
#include <string_view>

// The archive columns of an extension payload: kind 1 carries no archive, kind 2 a bounded archive and its digest.
// Used by the registry's native-ownership journal and the profile's extension installs and grants alike.
#define NOMVEL_ARCHIVE_PAYLOAD_CHECK                                                                    \
  "CHECK ((payload_kind = 1 AND archive_length IS NULL AND archive_sha256 IS NULL)\n"                  \
  "    OR (payload_kind = 2 AND typeof(archive_length) = 'integer'\n"                                  \
  "        AND archive_length BETWEEN 1 AND 67108864\n"                                                \
  "        AND typeof(archive_sha256) = 'blob' AND length(archive_sha256) = 32))"

namespace nomvel::store::migrations {

// Settings rows outside the bounds the store writes (keys of 1 to 256 bytes, values of at most 65,536 bytes) are
// dropped rather than carried: nothing could read them back within bounds.
inline constexpr std::string_view prune_settings_sql = R"sql(
DELETE FROM settings
 WHERE length(CAST(key AS BLOB)) = 0
    OR length(CAST(key AS BLOB)) > 256
    OR length(CAST(value AS BLOB)) > 65536;
)sql";

// The agent-work run tables in their first form: the registry's step 17 and the first batch of the protected Work
// database's step 1.
extern const std::string_view agent_work_runs_sql;
// The result intent of a run and the immutability of that intent: registry step 18 and Work step 1.
extern const std::string_view agent_work_result_intent_sql;
// The result table as the registry declares it (a reference to its profiles) and as the protected Work database
// declares it (no profile table there, so the identifier is bounded instead).
extern const std::string_view agent_work_artifacts_registry_sql;
extern const std::string_view agent_work_artifacts_work_sql;
// Capacity and immutability of results, shared by both forms of the result table.
extern const std::string_view agent_work_artifact_triggers_sql;

// The upstream history of extension publishers and the provenance of installs: the one text that the profile's
// version 22 runs when the history is absent.
extern const std::string_view extension_upstream_history_sql;

}  // namespace nomvel::store::migrations

// A trigger that aborts its statement with a fixed text. The text reaches the store as the SQLite failure's message,
// which callers match exactly.
#define NOMVEL_REFUSE(TRIGGER, WHEN_CLAUSE, TEXT) \
  "CREATE TRIGGER " TRIGGER "\n" WHEN_CLAUSE "\nBEGIN\n  SELECT RAISE(ABORT, '" TEXT "');\nEND;\n"

// A before-insert trigger that refuses once a table holds LIMIT rows.
#define NOMVEL_TABLE_CAPACITY(TRIGGER, TABLE, LIMIT, TEXT) \
  NOMVEL_REFUSE(TRIGGER, "BEFORE INSERT ON " TABLE "\nWHEN (SELECT count(*) FROM " TABLE ") >= " LIMIT, TEXT)
