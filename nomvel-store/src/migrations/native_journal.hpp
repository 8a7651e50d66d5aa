#pragma once
// The registry's extension native-ownership journal changes its table definition twice after its checks were
// shipped. SQLite cannot alter a CHECK in place, so each change builds the new definition from the reference schema
// of the version before, creates it beside the journal, copies every row, swaps the tables and re-creates the
// journal's triggers from that same reference.
#include <string>
#include <string_view>

#include "migrations/batch.hpp"
#include "nomvel/store/schema_inventory.hpp"

// The publisher authorities whose catalogues may carry the "beta" role: two for the macOS native backend and two for
// the Windows native one, each list written as comma-separated blob literals without spaces (135 characters) so that
// version 20 finds them in the normalised definition. Version 20 adds a third to each list.
#define NOMVEL_BETA_MACOS_AUTHORITY_1 "1c873089f16b919d08be4404abe6a7ee44333fb8b234794fbffc28b43dc93977"
#define NOMVEL_BETA_MACOS_AUTHORITY_2 "641d047375135fea7caf3ac4484ee702274767abdf7415795d24fcc6e43a0059"
#define NOMVEL_BETA_WINDOWS_AUTHORITY_1 "3b9283b65d41312e252e15255bb40d50d519798f67691226d219afe3abe223e7"
#define NOMVEL_BETA_WINDOWS_AUTHORITY_2 "1a2874b86ee6bd2234121c5d88cbc437c79923aef08b98b04aa77f7463e59272"
#define NOMVEL_LOCAL_MACOS_AUTHORITY "eb80b64e38458cbe9a1d61f2d68c676a250a2ad75f6d44a0c069d73288513a78"
#define NOMVEL_LOCAL_WINDOWS_AUTHORITY "c61ad0339ff59eb91cde13f9e13b335786edc6477b65600defbab915ab8af4e2"

namespace nomvel::store::migrations {

inline constexpr std::string_view kNativeJournalTable = "extension_native_ownership_journal";

// A trigger the rebuild drops and re-creates: every trigger whose SQL mentions the journal by name, wherever it sits
// (the state's reachability trigger reads the journal; names that merely begin with the journal's are taken too).
bool select_journal_triggers(const SchemaObject& object);

// Rebuilds the journal under `definition`, which creates the table as `staging_name` with the journal's columns in
// their order. `reference` is the schema before the step, from which the triggers are re-created. At most 1,024 rows
// are carried and none may be lost. Leaves rolling back to the transaction's owner.
StepResult migrate_native_ownership_journal(StoreTransaction& transaction, const SchemaInventory& reference,
                                            std::string_view definition, std::string_view staging_name);

// The journal's table definition in `reference`; `missing` is the failure text when it has none.
StoreResult<std::string> journal_template(const SchemaInventory& reference, std::string_view missing);

// Version 19's definition from the version-18 template: the role "beta", tied to its authorities, the regular
// context, archived payloads and the expected native identity.
StoreResult<std::string> derive_beta_journal_definition(std::string_view v18_template);
// Version 20's definition from the version-19 template: each authority list gains its third identifier.
StoreResult<std::string> derive_native_journal_v20(std::string_view v19_template);

// Registry step 19.
StepResult add_beta_journal_role(StoreTransaction& transaction);
// Registry step 20.
StepResult registry_migration_step_20(StoreTransaction& transaction);

}  // namespace nomvel::store::migrations
