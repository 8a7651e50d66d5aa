// Registry step 20: each platform's list of beta authorities gains a third identifier.
#include <array>
#include <string>

#include "migrations/native_journal.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {
namespace {

constexpr std::string_view kLocalStagingName = "extension_native_ownership_journal_local_v20";

// The lists as the normalised version-19 definition holds them (a lower-case "x"), and what each becomes.
struct AuthorityList {
  std::string_view before;
  std::string_view after;
};
constexpr std::array<AuthorityList, 2> kLists = {{
    {"x'" NOMVEL_BETA_MACOS_AUTHORITY_1 "',x'" NOMVEL_BETA_MACOS_AUTHORITY_2 "'",
     "x'" NOMVEL_BETA_MACOS_AUTHORITY_1 "',x'" NOMVEL_BETA_MACOS_AUTHORITY_2 "',x'" NOMVEL_LOCAL_MACOS_AUTHORITY "'"},
    {"x'" NOMVEL_BETA_WINDOWS_AUTHORITY_1 "',x'" NOMVEL_BETA_WINDOWS_AUTHORITY_2 "'",
     "x'" NOMVEL_BETA_WINDOWS_AUTHORITY_1 "',x'" NOMVEL_BETA_WINDOWS_AUTHORITY_2 "',x'" NOMVEL_LOCAL_WINDOWS_AUTHORITY
     "'"},
}};

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

StoreResult<std::string> derive_native_journal_v20(std::string_view v19_template) {
  std::string definition(v19_template);
  if (const auto name = definition.find(kNativeJournalTable); name != std::string::npos)
    definition.replace(name, kNativeJournalTable.size(), kLocalStagingName);
  // Both lists are checked before either is touched: the role's own check and the platform check each hold one.
  for (const AuthorityList& list : kLists)
    if (occurrences(definition, list.before) != 2)
      return std::unexpected(store_error_text("native v19 domain template changed"));
  for (const AuthorityList& list : kLists) {
    for (auto at = definition.find(list.before); at != std::string::npos;
         at = definition.find(list.before, at + list.after.size()))
      definition.replace(at, list.before.size(), list.after);
  }
  return definition;
}

StepResult registry_migration_step_20(StoreTransaction& transaction) {
  auto reference = run_migration_family(registry_migration_list(), 19);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto v19 = journal_template(*reference, "missing v19 native journal template");
  if (!v19) return std::unexpected(std::move(v19.error()));
  auto definition = derive_native_journal_v20(*v19);
  if (!definition) return std::unexpected(std::move(definition.error()));
  return migrate_native_ownership_journal(transaction, *reference, *definition, kLocalStagingName);
}

}  // namespace nomvel::store::migrations
