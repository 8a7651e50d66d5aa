#pragma once
// Profile step 26: the Work tables move from their first form to their second. Every stored Work is proven a
// consistent first-form record within the persistence limits before anything is written; then the tables are
// replaced and the data copied, what the first form could not say marked as authored by "legacy_unknown".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "migrations/batch.hpp"

namespace nomvel::store::migrations {

inline constexpr std::size_t kLegacyWorkLimit = 256;
inline constexpr std::size_t kLegacyPlansPerWork = 32;
inline constexpr std::size_t kLegacyNodesPerPlan = 64;
inline constexpr std::size_t kLegacyQuestionsPerWork = 32;
inline constexpr std::size_t kLegacyBodyBytes = 131'072;
inline constexpr std::size_t kLegacyObjectiveBytes = 8'192;
inline constexpr std::int64_t kLegacyPayloadBytes = 33'554'432;

// Runs inside the step's transaction; the invalid-data failure when a stored record breaks a rule (nothing is
// changed then), else SQLite's own failure.
StepResult migrate_work_schema_v2(StoreTransaction& transaction);

// 1 to `limit` bytes of valid UTF-8 without control characters (U+0000 to U+001F, U+007F to U+009F) other than tab
// and line feed.
StepResult check_stored_text(std::string_view text, std::size_t limit);

// One plan's node bodies, as stored, once every node and the plan as a whole passed.
struct LegacyPlanNode {
  std::string node_id;
  std::string body;
};
StoreResult<std::vector<LegacyPlanNode>> load_legacy_plan_nodes(StoreTransaction& transaction,
                                                                std::string_view work_id,
                                                                std::int64_t plan_revision);

}  // namespace nomvel::store::migrations
