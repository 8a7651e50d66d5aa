// The rebuild of the native-ownership journal under a new definition. Only names checked against a-z, 0-9 and "_"
// are spliced into SQL; every other text comes from the static reference schema, never from the database.
#include <algorithm>
#include <vector>

#include "migrations/native_journal.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {
namespace {

// The journal is bounded to 1,024 rows by its own trigger; a migration carries no more than that. The count stops at
// one more row so an oversized journal costs no more than a full one.
constexpr std::int64_t kJournalMigrationCapacity = 1024;

// An empty name is refused, and so are upper case, quotes, spaces and hyphens: "journal_v19"
// passes, "Journal" and "a-b" do not.
bool is_canonical_identifier(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

StoreResult<std::int64_t> count_rows(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

}  // namespace

// Matches on the trigger's SQL text rather than its table, so a trigger on another table that
// mentions the journal is selected too.
bool select_journal_triggers(const SchemaObject& object) {
  return object.type == "trigger" && object.sql.has_value() &&
         object.sql->find(kNativeJournalTable) != std::string::npos;
}

// The text returned is the inventory's normalised SQL, with unquoted words in lower case, so code
// that searches it must use that form.
StoreResult<std::string> journal_template(const SchemaInventory& reference, std::string_view missing) {
  for (const SchemaObject& object : reference)
    if (object.type == "table" && object.name == kNativeJournalTable && object.sql) return *object.sql;
  return std::unexpected(store_error_text(missing));
}

// Drops the triggers, fills a staging table, swaps it in and recreates the triggers. `definition`
// must create a table called `staging_name`. A failure can come after some of these changes, so
// the caller must not commit the transaction then.
StepResult migrate_native_ownership_journal(StoreTransaction& transaction, const SchemaInventory& reference,
                                            std::string_view definition, std::string_view staging_name) {
  if (!is_canonical_identifier(staging_name))
    return std::unexpected(store_error_text("native migration identifier is not canonical"));
  Connection& connection = transaction.connection();
  const std::string staging(staging_name);

  auto live = count_rows(connection, "SELECT count(*) FROM (SELECT 1 FROM extension_native_ownership_journal LIMIT " +
                                         std::to_string(kJournalMigrationCapacity + 1) + ")");
  if (!live) return std::unexpected(std::move(live.error()));
  // A journal of 5,000 rows counts as 1,025 and stops here. Once past this check `live` is the
  // exact count, which the comparison after the copy relies on.
  if (*live > kJournalMigrationCapacity)
    return std::unexpected(store_error_text("native journal exceeds migration capacity"));

  // These point into `reference`, which must stay unchanged until the triggers are recreated.
  std::vector<const SchemaObject*> triggers;
  for (const SchemaObject& object : reference)
    if (select_journal_triggers(object)) triggers.push_back(&object);
  for (const SchemaObject* trigger : triggers) {
    if (!is_canonical_identifier(trigger->name))
      return std::unexpected(store_error_text("native trigger identifier is not canonical"));
    // There is no IF EXISTS, so a trigger the reference has but the database lacks fails the
    // migration.
    if (auto dropped = connection.execute_script("DROP TRIGGER \"" + trigger->name + "\";"); !dropped) return dropped;
  }

  if (auto created = connection.execute_script(definition); !created) return created;
  // Columns are matched by position, so the new definition must keep their number and order. Its
  // CHECK constraints apply to each copied row, and one violation fails the copy.
  if (auto copied =
          connection.execute_script("INSERT INTO " + staging + " SELECT * FROM extension_native_ownership_journal;");
      !copied)
    return copied;
  auto carried = count_rows(connection, "SELECT count(*) FROM " + staging);
  if (!carried) return std::unexpected(std::move(carried.error()));
  if (*carried != *live) return std::unexpected(store_error_text("native journal migration lost rows"));

  // The old table has to go first, since the staging table cannot take a name still in use.
  if (auto swapped = connection.execute_script("DROP TABLE extension_native_ownership_journal; ALTER TABLE " +
                                               staging + " RENAME TO extension_native_ownership_journal;");
      !swapped)
    return swapped;
  // The triggers come back only after the rename because their SQL refers to the journal by its
  // final name.
  for (const SchemaObject* trigger : triggers) {
    if (!trigger->sql) return std::unexpected(store_error_text("missing native trigger template"));
    if (auto recreated = connection.execute_script(*trigger->sql); !recreated) return recreated;
  }
  return {};
}

}  // namespace nomvel::store::migrations
