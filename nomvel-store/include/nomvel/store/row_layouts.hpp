#pragma once
// How a few records shared by more than one store area are read from their rows: the statement and, column by
// column, the reading kind. A bounded column comes back from its statement as NULL when its stored value is outside
// the bound; read as optional it is then absent, read as required the whole row fails with `ColumnType` at that
// column. Which columns are which is part of each record's rule: a Work whose lifecycle is unreadable is no Work,
// while an over-long status only reads as none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/store/connection.hpp"

namespace nomvel::store {

// ---- The Work row of a profile database ----

inline constexpr std::string_view kWorkRowSql =
    "SELECT schema_version, revision, CASE WHEN length(CAST(status AS BLOB)) <= 16 THEN status END, "
    "CASE WHEN length(CAST(objective AS BLOB)) <= 8192 THEN objective END, current_plan, "
    "CASE WHEN length(CAST(lifecycle AS BLOB)) <= 16 THEN lifecycle END, objective_revision, context_revision, "
    "CASE WHEN length(CAST(objective_author AS BLOB)) <= 32 THEN objective_author END, event_floor "
    "FROM works WHERE id = ?1";

struct WorkRowLayout {
  std::uint16_t schema_version = 0;
  std::int64_t revision = 0;
  std::optional<std::string> status;     // absent when over 16 bytes
  std::optional<std::string> objective;  // absent when over 8,192 bytes
  std::optional<std::int64_t> current_plan;
  std::string lifecycle;  // at most 16 bytes, required
  std::int64_t objective_revision = 0;
  std::int64_t context_revision = 0;
  std::string objective_author;  // at most 32 bytes, required
  std::int64_t event_floor = 0;
  friend bool operator==(const WorkRowLayout&, const WorkRowLayout&) = default;
};

// A row of `kWorkRowSql`.
StoreResult<WorkRowLayout> read_work_row_layout(const Row& row);

// ---- The questions of a Work ----

// One more than a Work may hold, so that a reader sees an excess row.
inline constexpr std::string_view kWorkQuestionRowsSql =
    "SELECT CASE WHEN length(CAST(question_id AS BLOB)) = 26 THEN question_id END, position, "
    "CASE WHEN length(CAST(body AS BLOB)) <= 131072 THEN body END "
    "FROM work_questions WHERE work_id = ?1 ORDER BY position LIMIT 33";

struct WorkQuestionRowLayout {
  std::string question_id;  // exactly 26 bytes, required
  std::uint64_t position = 0;
  std::string body;  // at most 131,072 bytes, required
  friend bool operator==(const WorkQuestionRowLayout&, const WorkQuestionRowLayout&) = default;
};

// A row of `kWorkQuestionRowsSql`.
StoreResult<WorkQuestionRowLayout> read_work_question_row(const Row& row);

// ---- Catalog heads ----

// A catalog keeps its revision in a table meant to hold exactly one row; its head is the row count and, only when
// that is 1, the revision.
enum class CatalogHeadTable : std::uint8_t { PagePermissions, Userscripts };

struct CatalogHead {
  std::int64_t count = 0;
  std::optional<std::int64_t> revision;
  friend bool operator==(const CatalogHead&, const CatalogHead&) = default;
};

StoreResult<CatalogHead> read_catalog_head(Connection& connection, CatalogHeadTable table);

// ---- The result artifact of an agent-work run ----

// ?1 run key, ?2 profile id text, ?3 the largest body (`kAgentArtifactBodyLimit`).
inline constexpr std::string_view kAgentArtifactOfRunSql =
    "SELECT CASE WHEN length(artifact_id) = 16 THEN artifact_id END, "
    "CASE WHEN length(digest) = 32 THEN digest END, "
    "CASE WHEN length(body) BETWEEN 1 AND ?3 THEN body END "
    "FROM agent_work_artifacts WHERE run_key = ?1 AND profile_id = ?2";

struct AgentArtifactRowLayout {
  Bytes artifact_id;  // exactly 16 bytes, required
  Bytes digest;       // exactly 32 bytes, required
  Bytes body;         // 1 to ?3 bytes, required
  friend bool operator==(const AgentArtifactRowLayout&, const AgentArtifactRowLayout&) = default;
};

// A row of `kAgentArtifactOfRunSql`.
StoreResult<AgentArtifactRowLayout> read_agent_artifact_row(const Row& row);

}  // namespace nomvel::store
