// Registry step 19: the journal admits a third catalogue role, "beta", for a fixed set of publisher authorities.
#include <string>

#include "migrations/native_journal.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {
namespace {

constexpr std::string_view kBetaStagingName = "extension_native_ownership_journal_beta_v19";
constexpr std::string_view kRoleCheck = "check (catalog_role in ('active', 'rollback'))";
constexpr std::string_view kBetaRoleCheck = "CHECK (catalog_role IN ('active', 'rollback', 'beta'))";
constexpr std::string_view kSuffix = "strict, without rowid";

#define NOMVEL_BETA_MACOS_AUTHORITIES "X'" NOMVEL_BETA_MACOS_AUTHORITY_1 "',X'" NOMVEL_BETA_MACOS_AUTHORITY_2 "'"
#define NOMVEL_BETA_WINDOWS_AUTHORITIES "X'" NOMVEL_BETA_WINDOWS_AUTHORITY_1 "',X'" NOMVEL_BETA_WINDOWS_AUTHORITY_2 "'"

// A beta row comes from one of the four authorities and from no other, belongs to the regular context, carries its
// archive, matches its authority's platform, and names the native identity it expects once it is past preparing
// (a release still at revision 2 never acquired one).
constexpr std::string_view kBetaConstraints =
    ",\n"
    "  CHECK ((catalog_role = 'beta')\n"
    "         = (authority IN (" NOMVEL_BETA_MACOS_AUTHORITIES "," NOMVEL_BETA_WINDOWS_AUTHORITIES "))),\n"
    "  CHECK (catalog_role != 'beta'\n"
    "         OR (browsing_context = 'regular' AND payload_kind = 2\n"
    "             AND ((authority IN (" NOMVEL_BETA_MACOS_AUTHORITIES ") AND runtime_backend = 'macos_native')\n"
    "                  OR (authority IN (" NOMVEL_BETA_WINDOWS_AUTHORITIES ") AND runtime_backend = 'windows_native')))),\n"
    "  CHECK (catalog_role != 'beta'\n"
    "         OR phase = 'native_absent_preparing'\n"
    "         OR (phase = 'native_absent_release_pending' AND revision = 2)\n"
    "         OR expected_native_identity IS NOT NULL),\n"
    "  CHECK (NOT (catalog_role = 'beta' AND phase = 'native_absent_release_pending' AND revision = 2)\n"
    "         OR expected_native_identity IS NULL)\n";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

StoreResult<std::string> derive_beta_journal_definition(std::string_view v18_template) {
  std::string definition(v18_template);
  const auto role = definition.find(kRoleCheck);
  if (role == std::string::npos || definition.find(kRoleCheck, role + 1) != std::string::npos)
    return std::unexpected(store_error_text("native journal role template changed"));
  // The role check lies after the table name, so replacing the name first leaves its position to be found again.
  if (const auto name = definition.find(kNativeJournalTable); name != std::string::npos)
    definition.replace(name, kNativeJournalTable.size(), kBetaStagingName);
  definition.replace(definition.find(kRoleCheck), kRoleCheck.size(), kBetaRoleCheck);
  const auto close = definition.rfind(')');
  if (close == std::string::npos)
    return std::unexpected(store_error_text("native journal template has no closing boundary"));
  if (trimmed(std::string_view(definition).substr(close + 1)) != kSuffix)
    return std::unexpected(store_error_text("native journal template suffix changed"));
  definition.insert(close, kBetaConstraints);
  definition += ';';
  return definition;
}

StepResult add_beta_journal_role(StoreTransaction& transaction) {
  auto reference = run_migration_family(registry_migration_list(), 18);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto v18 = journal_template(*reference, "missing v18 native journal template");
  if (!v18) return std::unexpected(std::move(v18.error()));
  auto definition = derive_beta_journal_definition(*v18);
  if (!definition) return std::unexpected(std::move(definition.error()));
  return migrate_native_ownership_journal(transaction, *reference, *definition, kBetaStagingName);
}

}  // namespace nomvel::store::migrations
