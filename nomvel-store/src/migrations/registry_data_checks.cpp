// The checks that registry steps 9 and 14 make before their batches: each refuses, with a precise text, data that
// the new columns, tables or triggers could not hold.
#include <string>

#include "migrations/steps.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {
namespace {

StoreResult<std::int64_t> read_count(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

StoreResult<bool> read_exists(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_flag(0); });
}

// The journal rows whose macOS native namespace may hold data: the regular context on the macOS native backend,
// from the moment the native side may own the install until its release has been confirmed absent.
#define NOMVEL_QUALIFYING_ROWS                                                                        \
  "FROM extension_native_ownership_journal AS j\n"                                                    \
  " WHERE j.runtime_backend = 'macos_native' AND j.browsing_context = 'regular'\n"                    \
  "   AND (j.phase IN ('native_may_own', 'native_owned')\n"                                           \
  "        OR (j.phase = 'native_absent_release_pending' AND j.revision > 2))"

// The journal is bounded to 1,024 rows and the obligations to 128; checks 2 to 5 are, for the whole journal at once,
// what the obligations' check and triggers demand of each row.
struct NamespaceCheck {
  std::string_view sql;
  bool is_count;  // a count compared with `limit`; otherwise an existence test
  std::int64_t limit;
  std::string_view refusal;
};

constexpr NamespaceCheck kNamespaceChecks[] = {
    {"SELECT count(*) FROM extension_native_ownership_journal", true, 1024,
     "native-ownership journal exceeds migration capacity"},
    {"SELECT EXISTS (SELECT 1 " NOMVEL_QUALIFYING_ROWS "\n"
     "   AND (typeof(j.profile_id) != 'text'\n"
     "        OR length(CAST(j.profile_id AS BLOB)) != 26\n"
     "        OR instr(CAST(j.profile_id AS BLOB), X'00') != 0\n"
     "        OR NOT (j.profile_id GLOB '[0-7]*')\n"
     "        OR j.profile_id GLOB '*[^0123456789ABCDEFGHJKMNPQRSTVWXYZ]*'))",
     false, 0, "macOS native namespace migration has an invalid profile identity"},
    {"SELECT count(DISTINCT j.profile_id) " NOMVEL_QUALIFYING_ROWS, true, 128,
     "macOS native namespace migration exceeds obligation capacity"},
    {"SELECT EXISTS (SELECT 1 " NOMVEL_QUALIFYING_ROWS "\n"
     "   AND NOT EXISTS (SELECT 1 FROM profiles WHERE id = j.profile_id)\n"
     "   AND NOT EXISTS (SELECT 1 FROM profile_deletion_journal WHERE profile_id = j.profile_id))",
     false, 0, "macOS native namespace migration has no profile or deletion anchor"},
    {"SELECT EXISTS (SELECT 1 " NOMVEL_QUALIFYING_ROWS "\n"
     "   AND EXISTS (SELECT 1 FROM profile_deletion_journal\n"
     "                WHERE profile_id = j.profile_id AND native_erasure_verified = 1))",
     false, 0, "macOS native namespace migration contradicts native-erasure proof"},
};

}  // namespace

StepResult check_local_unlink_proof(StoreTransaction& transaction) {
  auto unproven = read_exists(transaction.connection(),
                              "SELECT EXISTS (SELECT 1 FROM profile_deletion_journal\n"
                              " WHERE local_unlink_completed = 1 AND native_erasure_verified != 1)");
  if (!unproven) return std::unexpected(std::move(unproven.error()));
  if (*unproven) return std::unexpected(store_error_text("profile deletion completed local unlink without native proof"));
  return {};
}

StepResult check_native_namespace_migration(StoreTransaction& transaction) {
  for (const NamespaceCheck& check : kNamespaceChecks) {
    bool refused = false;
    if (check.is_count) {
      auto count = read_count(transaction.connection(), check.sql);
      if (!count) return std::unexpected(std::move(count.error()));
      refused = *count > check.limit;
    } else {
      auto found = read_exists(transaction.connection(), check.sql);
      if (!found) return std::unexpected(std::move(found.error()));
      refused = *found;
    }
    if (refused) return std::unexpected(store_error_text(check.refusal));
  }
  return {};
}

}  // namespace nomvel::store::migrations
