// The registry database "meta.sqlite": its 28 migration steps. Each text is frozen once shipped; a later change of
// shape is a new step.
#include "migrations/batch.hpp"
#include "migrations/native_journal.hpp"
#include "migrations/shared_sql.hpp"
#include "migrations/steps.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {
// Named, not anonymous: the other list files use the same version names, and a unity batch may hold two of them.
namespace registry_steps {

// The check id = 1 on a primary key lets state hold one row at most, and the step inserts none, so
// a new registry starts with the table empty. last_profile may be NULL and has no foreign key, so
// the database neither requires it to match a row of profiles nor clears it when that profile is
// deleted. position is not unique either: two profiles with the same position are accepted. STRICT
// makes the text key of profiles refuse NULL, which an ordinary SQLite table would let in.
constexpr std::string_view v1 = R"sql(
CREATE TABLE profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('default', 'named')),
  position INTEGER NOT NULL
) STRICT;
CREATE TABLE state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_profile TEXT
) STRICT;
)sql";

// A value cannot be NULL, so a setting without a value has to be a missing row. The column is text
// whatever the setting means: under STRICT an integer 5 is stored as the text '5', while a blob is
// refused. Readers therefore have to parse numbers and flags themselves.
constexpr std::string_view v2 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
)sql";

// As in the state table, the fixed id allows one row at most, so saving a newer snapshot means
// replacing or updating the row; a plain second insert fails. The schema version has its own
// column and can be read before anything tries to parse data.
constexpr std::string_view v3 = R"sql(
CREATE TABLE session_snapshot (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL,
  data TEXT NOT NULL
) STRICT;
)sql";

// Unlike the snapshot, this row can exist without content: schema_version and data may be NULL, so
// a time and a reason alone are enough. data is a BLOB and can hold bytes that are not valid text,
// but STRICT does not turn text into a blob, so text has to be bound or cast as one. No check ties
// the two nullable columns together, so a reader must test each of them. A second record has to
// replace the first because of the fixed id.
constexpr std::string_view v5 = R"sql(
CREATE TABLE session_recovery (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  detected_at INTEGER NOT NULL,
  reason TEXT NOT NULL,
  schema_version INTEGER,
  data BLOB
) STRICT;
)sql";

// There is deliberately no reference to profiles in the table's shape: a journal row can outlive
// the profile it names, and the triggers of step 14 count on that when they accept either table as
// an anchor. The key permits one row for a profile, so authorizing the same deletion twice with a
// plain insert fails.
constexpr std::string_view v6 = R"sql(
CREATE TABLE profile_deletion_journal (
  profile_id TEXT PRIMARY KEY,
  authorized_at INTEGER NOT NULL
) STRICT;
)sql";

// SQLite adds a NOT NULL column only with a default that is not NULL, and the default 0 makes the
// rows already in the journal count as unverified. While the obligations of step 14 exist, their
// triggers control the change from 0 to 1; step 21 removes them, and from then on the column has
// only this check.
constexpr std::string_view v7 = R"sql(
ALTER TABLE profile_deletion_journal
  ADD COLUMN native_erasure_verified INTEGER NOT NULL DEFAULT 0 CHECK (native_erasure_verified IN (0, 1));
)sql";

// Journal rows from earlier versions start at 0, as unfinished, which leads to their unlink being
// treated as still to do rather than as done. Step 9 selects on this flag: a row with 1 gets the
// placeholder process, and a row with 0 keeps NULL there. The check admits 0 and 1 alone and does
// not look at native_erasure_verified, so the table itself sets no order between the two flags.
constexpr std::string_view v8 = R"sql(
ALTER TABLE profile_deletion_journal
  ADD COLUMN local_unlink_completed INTEGER NOT NULL DEFAULT 0 CHECK (local_unlink_completed IN (0, 1));
)sql";

// Rows that completed their unlink before the process was recorded carry the all-zero placeholder process.
constexpr std::string_view v9 = R"sql(
ALTER TABLE profile_deletion_journal
  ADD COLUMN local_unlink_process TEXT
  CHECK (local_unlink_process IS NULL OR length(CAST(local_unlink_process AS BLOB)) = 26);
UPDATE profile_deletion_journal
   SET local_unlink_process = '00000000000000000000000000'
 WHERE local_unlink_completed = 1;
)sql";

// Each profile present when the step runs gets a row with revision 1 and the blocker off; three
// profiles give three rows (id, 1, 0). A profile created later gets none from here, so its row has
// to come from other code. The cast to BLOB makes length count bytes, where on text it counts
// characters and stops at a NUL. An id that is not 26 bytes long fails the insert and with it the
// step. With no foreign key, deleting a profile leaves its row in place.
constexpr std::string_view v10 = R"sql(
CREATE TABLE profile_blocker_settings (
  profile_id TEXT PRIMARY KEY CHECK (length(CAST(profile_id AS BLOB)) = 26),
  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 9223372036854775807),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
) STRICT;
INSERT INTO profile_blocker_settings (profile_id, revision, enabled)
SELECT id, 1, 0 FROM profiles;
)sql";

// The native-ownership journal as its columns stood before native identities (version 11). The phase rule allows, by
// intent and phase: revision 1; 2; 3; 3 to 4; 2 to 5.
#define NOMVEL_JOURNAL_LEADING_COLUMNS                                                                   \
  "  profile_id TEXT NOT NULL\n"                                                                         \
  "    CHECK (length(CAST(profile_id AS BLOB)) = 26 AND instr(CAST(profile_id AS BLOB), X'00') = 0),\n"  \
  "  install_id BLOB NOT NULL CHECK (typeof(install_id) = 'blob' AND length(install_id) = 16),\n"        \
  "  browsing_context TEXT NOT NULL CHECK (browsing_context IN ('regular', 'private')),\n"               \
  "  operation INTEGER NOT NULL UNIQUE CHECK (operation BETWEEN 1 AND 9223372036854775807),\n"           \
  "  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 9223372036854775807),\n"                    \
  "  authority BLOB NOT NULL CHECK (typeof(authority) = 'blob' AND length(authority) = 32),\n"           \
  "  package_key BLOB NOT NULL CHECK (typeof(package_key) = 'blob' AND length(package_key) = 32),\n"     \
  "  package_revision INTEGER NOT NULL CHECK (package_revision BETWEEN 1 AND 9223372036854775807),\n"    \
  "  payload_kind INTEGER NOT NULL CHECK (payload_kind IN (1, 2)),\n"                                    \
  "  archive_length INTEGER,\n"                                                                          \
  "  archive_sha256 BLOB,\n"                                                                             \
  "  manifest_sha256 BLOB NOT NULL CHECK (typeof(manifest_sha256) = 'blob' AND length(manifest_sha256) = 32),\n" \
  "  tree_sha256 BLOB NOT NULL CHECK (typeof(tree_sha256) = 'blob' AND length(tree_sha256) = 32),\n"     \
  "  catalog_set_sha256 BLOB NOT NULL\n"                                                                 \
  "    CHECK (typeof(catalog_set_sha256) = 'blob' AND length(catalog_set_sha256) = 32),\n"               \
  "  catalog_role TEXT NOT NULL CHECK (catalog_role IN ('active', 'rollback')),\n"                       \
  "  store_catalog_revision INTEGER NOT NULL CHECK (store_catalog_revision BETWEEN 1 AND 9223372036854775807),\n" \
  "  store_install_revision INTEGER NOT NULL CHECK (store_install_revision BETWEEN 1 AND 9223372036854775807),\n" \
  "  store_grant_revision INTEGER NOT NULL CHECK (store_grant_revision BETWEEN 1 AND 9223372036854775807),\n"     \
  "  grant_sha256 BLOB NOT NULL CHECK (typeof(grant_sha256) = 'blob' AND length(grant_sha256) = 32),\n"  \
  "  runtime_backend TEXT NOT NULL\n"                                                                    \
  "    CHECK (runtime_backend IN ('macos_native', 'macos_compatibility', 'linux_compatibility', 'windows_native')),\n"

// The columns are split in two macros because step 12 puts its identity columns between them, and
// SQLite wants all columns ahead of the table constraints that begin here with PRIMARY KEY. The
// text ends in a comma, so another constraint must follow it. The key allows one row for a
// profile, install and browsing context, and the last check ties the two counters: operation 7
// must carry incarnation 7. Steps 11 and 12 both expand this macro, so an edit would change two
// frozen texts at once.
#define NOMVEL_JOURNAL_TRAILING_COLUMNS                                                                  \
  "  native_incarnation INTEGER NOT NULL UNIQUE CHECK (native_incarnation BETWEEN 1 AND 9223372036854775807),\n" \
  "  intent TEXT NOT NULL CHECK (intent IN ('acquire', 'release')),\n"                                   \
  "  phase TEXT NOT NULL CHECK (phase IN ('native_absent_preparing', 'native_may_own', 'native_owned',\n" \
  "                                       'native_absent_release_pending')),\n"                          \
  "  PRIMARY KEY (profile_id, install_id, browsing_context),\n"                                          \
  "  " NOMVEL_ARCHIVE_PAYLOAD_CHECK ",\n"                                                                \
  "  CHECK (operation = native_incarnation),\n"

// The count is taken before the new row goes in: with 1023 rows an insert succeeds and makes 1024,
// and the next one aborts. A replacing insert into a full journal aborts too, since the trigger
// fires before the old row is removed; an update is not limited. ABORT undoes the failing
// statement but leaves the transaction open for the caller to end. Step 12 creates the trigger
// again only after its copy, so the rows carried over are not counted one by one.
#define NOMVEL_JOURNAL_CAPACITY_TRIGGER                                                                  \
  "CREATE TRIGGER extension_native_ownership_journal_capacity\n"                                         \
  "BEFORE INSERT ON extension_native_ownership_journal\n"                                                \
  "WHEN (SELECT count(*) FROM extension_native_ownership_journal) >= 1024\n"                             \
  "BEGIN\n"                                                                                              \
  "  SELECT RAISE(ABORT, 'native-ownership journal capacity exceeded');\n"                               \
  "END;\n"

// The reachability rule of the journal state: before an update of the state, the journal's present rows must be a
// history that could have led to it. R is the revision available to row operations; F the operations no longer
// live; H the revision not spent on live rows. Each operation costs between 3 and the divisor revisions.
#define NOMVEL_JOURNAL_REACHABLE_BODY(R, DIVISOR)                                                        \
  "  SELECT RAISE(ABORT, 'native-ownership row exceeds journal authority')\n"                            \
  "   WHERE (SELECT count(*) FROM extension_native_ownership_journal) > NEW.operation_high_water\n"      \
  "      OR EXISTS (SELECT 1 FROM extension_native_ownership_journal AS j\n"                             \
  "                  WHERE j.operation > NEW.operation_high_water\n"                                     \
  "                     OR j.native_incarnation > NEW.native_incarnation_high_water\n"                   \
  "                     OR j.operation > (" R ") - j.revision);\n"                                       \
  "  SELECT RAISE(ABORT, 'native-ownership journal history is impossible')\n"                            \
  "   WHERE (" R ") - (1 + (SELECT coalesce(sum(revision), 0) FROM extension_native_ownership_journal)) < 0;\n" \
  "  SELECT RAISE(ABORT, 'native-ownership journal history is too short')\n"                             \
  "   WHERE NEW.operation_high_water - (SELECT count(*) FROM extension_native_ownership_journal)\n"      \
  "       > ((" R ") - (1 + (SELECT coalesce(sum(revision), 0) FROM extension_native_ownership_journal))) / 3;\n" \
  "  SELECT RAISE(ABORT, 'native-ownership journal history is too long')\n"                              \
  "   WHERE NEW.operation_high_water - (SELECT count(*) FROM extension_native_ownership_journal)\n"      \
  "       < ((" R ") - (1 + (SELECT coalesce(sum(revision), 0) FROM extension_native_ownership_journal))) / " DIVISOR "\n" \
  "      OR (NEW.operation_high_water - (SELECT count(*) FROM extension_native_ownership_journal)\n"     \
  "          = ((" R ") - (1 + (SELECT coalesce(sum(revision), 0) FROM extension_native_ownership_journal))) / " DIVISOR "\n" \
  "          AND ((" R ") - (1 + (SELECT coalesce(sum(revision), 0) FROM extension_native_ownership_journal))) % " DIVISOR " != 0);\n"

// The trigger reads the journal as it stands, so row changes must come before the state update.
// For a first acquisition, insert the row with operation 1 and revision 1, then set the state to
// revision 2 and both marks to 1: H = 2 - (1 + 1) = 0 and F = 1 - 1 = 0, which passes. With the
// state updated first, H = 1 and F = 1, and 1 > 1 / 3 = 0 aborts as too short. With divisor 6, no
// rows and mark 1, state revision 7 passes (H = 6), but revision 8 leaves remainder 1 and aborts
// as too long.
#define NOMVEL_JOURNAL_REACHABLE_TRIGGER(DIVISOR)                                                        \
  "CREATE TRIGGER extension_native_ownership_journal_state_reachable\n"                                  \
  "BEFORE UPDATE OF revision, operation_high_water, native_incarnation_high_water\n"                     \
  "ON extension_native_ownership_journal_state\n"                                                        \
  "BEGIN\n" NOMVEL_JOURNAL_REACHABLE_BODY("NEW.revision", DIVISOR) "END;\n"

// The state begins at (1, 0, 0) and the check then requires equal marks between 1 and revision -
// 1, so (2, 1, 1) is the first state after an operation. The seed row is an insert and does not
// fire the reachability trigger, which watches updates. The divisor 6 follows from the phase rule:
// a row leaves the journal after at most revision 5, and its removal spends one more. The lower
// bound 3 comes the same way from a release pending at revision 2. Widening the phase rule
// therefore means changing the divisor, as step 12 does with 7 for its revision 6.
constexpr std::string_view v11 =
    "CREATE TABLE extension_native_ownership_journal_state (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 9223372036854775807),\n"
    "  operation_high_water INTEGER NOT NULL CHECK (operation_high_water BETWEEN 0 AND 9223372036854775807),\n"
    "  native_incarnation_high_water INTEGER NOT NULL\n"
    "    CHECK (native_incarnation_high_water BETWEEN 0 AND 9223372036854775807),\n"
    "  CHECK ((revision = 1 AND operation_high_water = 0 AND native_incarnation_high_water = 0)\n"
    "      OR (revision > 1 AND operation_high_water = native_incarnation_high_water\n"
    "          AND operation_high_water BETWEEN 1 AND revision - 1))\n"
    ") STRICT;\n"
    "INSERT INTO extension_native_ownership_journal_state\n"
    "  (id, revision, operation_high_water, native_incarnation_high_water) VALUES (1, 1, 0, 0);\n"
    "CREATE TABLE extension_native_ownership_journal (\n" NOMVEL_JOURNAL_LEADING_COLUMNS
        NOMVEL_JOURNAL_TRAILING_COLUMNS
    "  CHECK ((intent = 'acquire' AND phase = 'native_absent_preparing' AND revision = 1)\n"
    "      OR (intent = 'acquire' AND phase = 'native_may_own' AND revision = 2)\n"
    "      OR (intent = 'acquire' AND phase = 'native_owned' AND revision = 3)\n"
    "      OR (intent = 'release' AND phase = 'native_may_own' AND revision BETWEEN 3 AND 4)\n"
    "      OR (intent = 'release' AND phase = 'native_absent_release_pending' AND revision BETWEEN 2 AND 5))\n"
    ") STRICT, WITHOUT ROWID;\n" NOMVEL_JOURNAL_CAPACITY_TRIGGER NOMVEL_JOURNAL_REACHABLE_TRIGGER("6");

// A native identity is 32 bytes whose text form is 32 letters "a" to "p"; its kind names the platform it belongs to.
#define NOMVEL_IDENTITY_CHECK(KIND, IDENTITY)                                                            \
  "CHECK ((" KIND " IS NULL AND " IDENTITY " IS NULL)\n"                                                 \
  "      OR (" KIND " IS NOT NULL AND " IDENTITY " IS NOT NULL\n"                                        \
  "          AND ((" KIND " = 1 AND runtime_backend = 'macos_native')\n"                                 \
  "               OR (" KIND " = 2 AND runtime_backend = 'windows_native'))\n"                           \
  "          AND typeof(" IDENTITY ") = 'blob' AND length(" IDENTITY ") = 32\n"                          \
  "          AND length(CAST(" IDENTITY " AS TEXT)) = 32\n"                                              \
  "          AND CAST(" IDENTITY " AS TEXT) NOT GLOB '*[^a-p]*'))"

// Version 12 gives the journal native identities: the table is rebuilt (a check cannot be changed in place) and every
// row is carried over without one.
constexpr std::string_view v12 =
    "DROP TRIGGER extension_native_ownership_journal_capacity;\n"
    "DROP TRIGGER extension_native_ownership_journal_state_reachable;\n"
    "ALTER TABLE extension_native_ownership_journal RENAME TO extension_native_ownership_journal_v11;\n"
    "CREATE TABLE extension_native_ownership_journal (\n" NOMVEL_JOURNAL_LEADING_COLUMNS
    "  native_identity_kind INTEGER,\n"
    "  native_identity BLOB,\n" NOMVEL_JOURNAL_TRAILING_COLUMNS
    "  " NOMVEL_IDENTITY_CHECK("native_identity_kind", "native_identity") ",\n"
    "  CHECK ((intent = 'acquire' AND phase = 'native_absent_preparing'\n"
    "          AND revision = 1 AND native_identity IS NULL)\n"
    "      OR (intent = 'acquire' AND phase = 'native_may_own'\n"
    "          AND ((revision = 2 AND native_identity IS NULL) OR (revision = 3 AND native_identity IS NOT NULL)))\n"
    "      OR (intent = 'acquire' AND phase = 'native_owned'\n"
    "          AND ((runtime_backend IN ('macos_native', 'windows_native')\n"
    "                AND revision BETWEEN 3 AND 4 AND native_identity IS NOT NULL)\n"
    "               OR (runtime_backend IN ('macos_compatibility', 'linux_compatibility')\n"
    "                   AND revision = 3 AND native_identity IS NULL)))\n"
    "      OR (intent = 'release' AND phase = 'native_may_own'\n"
    "          AND (revision BETWEEN 3 AND 4 OR (revision = 5 AND native_identity IS NOT NULL)))\n"
    "      OR (intent = 'release' AND phase = 'native_absent_release_pending'\n"
    "          AND ((revision BETWEEN 2 AND 3 AND native_identity IS NULL)\n"
    "               OR revision BETWEEN 4 AND 5\n"
    "               OR (revision = 6 AND native_identity IS NOT NULL))))\n"
    ") STRICT, WITHOUT ROWID;\n"
    "INSERT INTO extension_native_ownership_journal (\n"
    "  profile_id, install_id, browsing_context, operation, revision, authority, package_key, package_revision,\n"
    "  payload_kind, archive_length, archive_sha256, manifest_sha256, tree_sha256, catalog_set_sha256,\n"
    "  catalog_role, store_catalog_revision, store_install_revision, store_grant_revision, grant_sha256,\n"
    "  runtime_backend, native_identity_kind, native_identity, native_incarnation, intent, phase)\n"
    "SELECT\n"
    "  profile_id, install_id, browsing_context, operation, revision, authority, package_key, package_revision,\n"
    "  payload_kind, archive_length, archive_sha256, manifest_sha256, tree_sha256, catalog_set_sha256,\n"
    "  catalog_role, store_catalog_revision, store_install_revision, store_grant_revision, grant_sha256,\n"
    "  runtime_backend, NULL, NULL, native_incarnation, intent, phase\n"
    "FROM extension_native_ownership_journal_v11;\n"
    "DROP TABLE extension_native_ownership_journal_v11;\n" NOMVEL_JOURNAL_CAPACITY_TRIGGER
        NOMVEL_JOURNAL_REACHABLE_TRIGGER("7");

// The expected identity follows the rule of the native one; an owned acquisition that expected an identity must hold
// exactly that identity. Both checks sit on the second column, the first to see both.
constexpr std::string_view v13 =
    "ALTER TABLE extension_native_ownership_journal ADD COLUMN expected_native_identity_kind INTEGER;\n"
    "ALTER TABLE extension_native_ownership_journal ADD COLUMN expected_native_identity BLOB\n"
    "  " NOMVEL_IDENTITY_CHECK("expected_native_identity_kind", "expected_native_identity") "\n"
    "  CHECK (phase != 'native_absent_preparing' OR expected_native_identity IS NULL)\n"
    "  CHECK (NOT (intent = 'acquire' AND phase = 'native_owned' AND expected_native_identity IS NOT NULL)\n"
    "         OR (native_identity_kind = expected_native_identity_kind\n"
    "             AND native_identity = expected_native_identity));\n";

// PROFILE is pasted into the subquery and must be qualified, as in OLD.id: a bare profile_id would
// name the obligations' own column and match whenever the table has a row. The same test explains
// how proof gets recorded. While the obligation exists, setting native_erasure_verified to 1
// aborts. Deleting it first requires a journal row with 0, and the AFTER DELETE trigger then sets
// that row to 1; by that time the obligation is gone, so the test is false and the update passes.
// Done in a BEFORE trigger, the same update would abort.
#define NOMVEL_HAS_OBLIGATION(PROFILE)                                                                   \
  "EXISTS (SELECT 1 FROM extension_native_namespace_obligations WHERE profile_id = " PROFILE ")"

// Each obligation stands for a profile whose macOS native namespace may still hold data: it must stay anchored in
// the registry or the deletion journal, and the only way to record erasure proof while it exists is deleting it.
constexpr std::string_view v14 =
    "CREATE TABLE extension_native_namespace_obligations (\n"
    "  profile_id TEXT NOT NULL\n"
    "    CHECK (length(CAST(profile_id AS BLOB)) = 26 AND instr(CAST(profile_id AS BLOB), X'00') = 0\n"
    "           AND profile_id GLOB '[0-7]*'\n"
    "           AND profile_id NOT GLOB '*[^0123456789ABCDEFGHJKMNPQRSTVWXYZ]*'),\n"
    "  namespace_version INTEGER NOT NULL CHECK (namespace_version = 1),\n"
    "  PRIMARY KEY (profile_id, namespace_version)\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TRIGGER extension_native_namespace_obligation_capacity\n"
    "BEFORE INSERT ON extension_native_namespace_obligations\n"
    "WHEN (SELECT count(*) FROM extension_native_namespace_obligations) >= 128\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation capacity exceeded');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_obligation_insert_anchor\n"
    "BEFORE INSERT ON extension_native_namespace_obligations\n"
    "WHEN NOT EXISTS (SELECT 1 FROM profiles WHERE id = NEW.profile_id)\n"
    " AND NOT EXISTS (SELECT 1 FROM profile_deletion_journal WHERE profile_id = NEW.profile_id)\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation has no durable anchor');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_obligation_immutable\n"
    "BEFORE UPDATE ON extension_native_namespace_obligations\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation identity is immutable');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_profile_anchor_delete\n"
    "BEFORE DELETE ON profiles\n"
    "WHEN " NOMVEL_HAS_OBLIGATION("OLD.id") "\n"
    " AND NOT EXISTS (SELECT 1 FROM profile_deletion_journal WHERE profile_id = OLD.id)\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation requires deletion journal');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_profile_anchor_update\n"
    "BEFORE UPDATE OF id ON profiles\n"
    "WHEN NEW.id IS NOT OLD.id AND " NOMVEL_HAS_OBLIGATION("OLD.id") "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation blocks profile identity change');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_deletion_anchor_delete\n"
    "BEFORE DELETE ON profile_deletion_journal\n"
    "WHEN " NOMVEL_HAS_OBLIGATION("OLD.profile_id") "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation blocks deletion completion');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_deletion_anchor_update\n"
    "BEFORE UPDATE OF profile_id ON profile_deletion_journal\n"
    "WHEN NEW.profile_id IS NOT OLD.profile_id AND " NOMVEL_HAS_OBLIGATION("OLD.profile_id") "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation blocks deletion identity change');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_proof_requires_absence\n"
    "BEFORE UPDATE OF native_erasure_verified ON profile_deletion_journal\n"
    "WHEN NEW.native_erasure_verified = 1 AND OLD.native_erasure_verified IS NOT 1\n"
    " AND " NOMVEL_HAS_OBLIGATION("NEW.profile_id") "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace obligation lacks erasure settlement');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_delete_requires_pending_proof\n"
    "BEFORE DELETE ON extension_native_namespace_obligations\n"
    "WHEN NOT EXISTS (SELECT 1 FROM profile_deletion_journal\n"
    "                  WHERE profile_id = OLD.profile_id AND native_erasure_verified = 0)\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native extension namespace erasure has no pending deletion proof');\n"
    "END;\n"
    "CREATE TRIGGER extension_native_namespace_delete_records_proof\n"
    "AFTER DELETE ON extension_native_namespace_obligations\n"
    "BEGIN\n"
    "  UPDATE profile_deletion_journal SET native_erasure_verified = 1\n"
    "   WHERE profile_id = OLD.profile_id AND native_erasure_verified = 0;\n"
    "  SELECT RAISE(ABORT, 'native extension namespace proof was not recorded exactly once')\n"
    "   WHERE changes() != 1;\n"
    "END;\n"
    "INSERT INTO extension_native_namespace_obligations (profile_id, namespace_version)\n"
    "SELECT DISTINCT profile_id, 1 FROM extension_native_ownership_journal\n"
    " WHERE runtime_backend = 'macos_native' AND browsing_context = 'regular'\n"
    "   AND (phase IN ('native_may_own', 'native_owned')\n"
    "        OR (phase = 'native_absent_release_pending' AND revision > 2));\n";

// Rebinding a grant spends a revision without a row operation, so the revision available to rows is reduced by the
// rebind count, and no more rebinds than revisions after the first can have happened.
constexpr std::string_view v15 =
    "ALTER TABLE extension_native_ownership_journal_state\n"
    "  ADD COLUMN grant_rebind_count INTEGER NOT NULL DEFAULT 0\n"
    "  CHECK (grant_rebind_count BETWEEN 0 AND 9223372036854775807);\n"
    "DROP TRIGGER extension_native_ownership_journal_state_reachable;\n"
    "CREATE TRIGGER extension_native_ownership_journal_state_reachable\n"
    "BEFORE UPDATE OF revision, operation_high_water, native_incarnation_high_water, grant_rebind_count\n"
    "ON extension_native_ownership_journal_state\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'native-ownership grant rebind history is impossible')\n"
    "   WHERE NEW.grant_rebind_count > NEW.revision - 1;\n" NOMVEL_JOURNAL_REACHABLE_BODY(
        "NEW.revision - NEW.grant_rebind_count", "7") "END;\n";

// Eight bytes in a blob cover the full unsigned 64-bit range, which SQLite's signed INTEGER does
// not. Blobs compare byte by byte from the left, so the check first_event_id <= last_event_id
// follows numeric order only for ids written with the high byte first: 255 ends in 00 FF and sorts
// below 256, which ends in 01 00. The all-zero id is refused, leaving it free to mean no id
// outside the tables. The expansion ends in a comma, so a column or constraint must come after it.
#define NOMVEL_AUDIT_ID(COLUMN)                                                                          \
  "  " COLUMN " BLOB NOT NULL\n"                                                                         \
  "    CHECK (typeof(" COLUMN ") = 'blob' AND length(" COLUMN ") = 8 AND " COLUMN " != X'0000000000000000'),\n"

// The audit counters only grow, one step at a time, so they bound every row ever inserted; rows leave only through an
// explicit retention path that drops these triggers.
constexpr std::string_view v16 =
    "CREATE TABLE agent_audit_state (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  delivery_count INTEGER NOT NULL CHECK (delivery_count BETWEEN 0 AND 262144),\n"
    "  event_count INTEGER NOT NULL CHECK (event_count BETWEEN 0 AND 262144)\n"
    ") STRICT;\n"
    "INSERT INTO agent_audit_state (id, delivery_count, event_count) VALUES (1, 0, 0);\n"
    "CREATE TABLE agent_audit_deliveries (\n"
    "  manifest_id BLOB NOT NULL CHECK (typeof(manifest_id) = 'blob' AND length(manifest_id) = 16),\n"
    NOMVEL_AUDIT_ID("supervisor_id") NOMVEL_AUDIT_ID("delivery_id") NOMVEL_AUDIT_ID("first_event_id")
    NOMVEL_AUDIT_ID("last_event_id")
    "  event_count INTEGER NOT NULL CHECK (event_count BETWEEN 1 AND 16),\n"
    "  CHECK (first_event_id <= last_event_id),\n"
    "  PRIMARY KEY (manifest_id, supervisor_id, delivery_id)\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE agent_audit_events (\n"
    "  manifest_id BLOB NOT NULL CHECK (typeof(manifest_id) = 'blob' AND length(manifest_id) = 16),\n"
    NOMVEL_AUDIT_ID("supervisor_id") NOMVEL_AUDIT_ID("event_id") NOMVEL_AUDIT_ID("delivery_id")
    "  batch_index INTEGER NOT NULL CHECK (batch_index BETWEEN 0 AND 15),\n"
    "  recorded_at BLOB NOT NULL CHECK (typeof(recorded_at) = 'blob' AND length(recorded_at) = 8),\n"
    "  record_version INTEGER NOT NULL CHECK (record_version = 1),\n"
    "  record BLOB NOT NULL\n"
    "    CHECK (typeof(record) = 'blob' AND length(record) = 128 AND substr(record, 1, 1) = X'01'),\n"
    "  PRIMARY KEY (manifest_id, supervisor_id, event_id),\n"
    "  UNIQUE (manifest_id, supervisor_id, delivery_id, batch_index),\n"
    "  FOREIGN KEY (manifest_id, supervisor_id, delivery_id)\n"
    "    REFERENCES agent_audit_deliveries (manifest_id, supervisor_id, delivery_id)\n"
    "    ON DELETE RESTRICT ON UPDATE RESTRICT\n"
    ") STRICT, WITHOUT ROWID;\n"
    NOMVEL_REFUSE("agent_audit_delivery_capacity",
                  "BEFORE INSERT ON agent_audit_deliveries\n"
                  "WHEN (SELECT delivery_count FROM agent_audit_state WHERE id = 1) >= 262144",
                  "agent audit delivery capacity exceeded")
    NOMVEL_REFUSE("agent_audit_event_capacity",
                  "BEFORE INSERT ON agent_audit_events\n"
                  "WHEN (SELECT event_count FROM agent_audit_state WHERE id = 1) >= 262144",
                  "agent audit event capacity exceeded")
    "CREATE TRIGGER agent_audit_delivery_count\n"
    "AFTER INSERT ON agent_audit_deliveries\n"
    "BEGIN\n"
    "  UPDATE agent_audit_state SET delivery_count = delivery_count + 1 WHERE id = 1;\n"
    "  SELECT RAISE(ABORT, 'agent audit delivery count is unavailable') WHERE changes() = 0;\n"
    "END;\n"
    "CREATE TRIGGER agent_audit_event_count\n"
    "AFTER INSERT ON agent_audit_events\n"
    "BEGIN\n"
    "  UPDATE agent_audit_state SET event_count = event_count + 1 WHERE id = 1;\n"
    "  SELECT RAISE(ABORT, 'agent audit event count is unavailable') WHERE changes() = 0;\n"
    "END;\n"
    NOMVEL_REFUSE("agent_audit_state_update_exact",
                  "BEFORE UPDATE ON agent_audit_state\n"
                  "WHEN NOT ((NEW.delivery_count = OLD.delivery_count + 1 AND NEW.event_count = OLD.event_count)\n"
                  "       OR (NEW.event_count = OLD.event_count + 1 AND NEW.delivery_count = OLD.delivery_count))",
                  "agent audit count transition is invalid")
    NOMVEL_REFUSE("agent_audit_state_immutable", "BEFORE DELETE ON agent_audit_state",
                  "agent audit state is immutable")
    NOMVEL_REFUSE("agent_audit_delivery_immutable", "BEFORE UPDATE ON agent_audit_deliveries",
                  "agent audit delivery is immutable")
    NOMVEL_REFUSE("agent_audit_delivery_retained", "BEFORE DELETE ON agent_audit_deliveries",
                  "agent audit delivery retention is explicit")
    NOMVEL_REFUSE("agent_audit_event_immutable", "BEFORE UPDATE ON agent_audit_events",
                  "agent audit event is immutable")
    NOMVEL_REFUSE("agent_audit_event_retained", "BEFORE DELETE ON agent_audit_events",
                  "agent audit event retention is explicit");

// Dropping the obligations' own table drops its own triggers; the five it placed on other tables go first.
constexpr std::string_view v21 = R"sql(
DROP TRIGGER extension_native_namespace_profile_anchor_delete;
DROP TRIGGER extension_native_namespace_profile_anchor_update;
DROP TRIGGER extension_native_namespace_deletion_anchor_delete;
DROP TRIGGER extension_native_namespace_deletion_anchor_update;
DROP TRIGGER extension_native_namespace_proof_requires_absence;
DROP TABLE extension_native_namespace_obligations;
DROP TABLE extension_native_ownership_journal;
DROP TABLE extension_native_ownership_journal_state;
)sql";

// The cascade removes the row together with its profile, but SQLite acts on foreign keys only when
// the connection has them enabled. Profiles present now get an empty document whose inner revision
// equals the column's 1; as in step 10, a profile added later gets no row from here. The payload
// limit of 2097152 is 2 MiB counted in bytes through the cast, so text with multi-byte characters
// reaches it with fewer characters. An empty payload is refused, and whether the text parses as
// JSON is not checked.
constexpr std::string_view v22 = R"sql(
CREATE TABLE profile_blocker_sites (
  profile_id TEXT PRIMARY KEY CHECK (length(CAST(profile_id AS BLOB)) = 26)
    REFERENCES profiles (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 9223372036854775807),
  payload TEXT NOT NULL CHECK (length(CAST(payload AS BLOB)) BETWEEN 1 AND 2097152)
) STRICT;
INSERT INTO profile_blocker_sites (profile_id, revision, payload)
SELECT id, 1, '{"version":1,"revision":1,"next_hide_id":1,"paused":[],"hides":[]}' FROM profiles;
)sql";

// Step 10 is frozen with its rows off, so the change of default comes as a step of its own. A row
// (revision 1, enabled 0) becomes (2, 1), and the raised revision shows the change to whoever
// compares revisions; a row (5, 1) is left alone. The table does not tell a user's own choice of
// off from the seeded one, so both are switched on. In a new database step 10 found no profiles,
// and nothing is updated here.
constexpr std::string_view v23 = R"sql(
UPDATE profile_blocker_settings SET enabled = 1, revision = revision + 1 WHERE enabled = 0;
)sql";

// The start time is the key, so two sessions that begin in the same millisecond collide, and rows
// lie in order of start without a further index. Being an INTEGER PRIMARY KEY, it does not refuse
// NULL: SQLite would fill in a number of its own, so the writer must supply the time. day is
// stored instead of being computed from started_ms, which lets the index answer queries by day and
// keeps a row's day fixed once written. Sessions carry no profile and are shared by the whole
// registry.
constexpr std::string_view v24 = R"sql(
CREATE TABLE focus_sessions (
  started_ms INTEGER PRIMARY KEY,
  ended_ms INTEGER NOT NULL,
  day INTEGER NOT NULL,
  focused_ms INTEGER NOT NULL CHECK (focused_ms >= 0),
  rounds INTEGER NOT NULL CHECK (rounds >= 0),
  completed INTEGER NOT NULL CHECK (completed IN (0, 1))
) STRICT;
CREATE INDEX idx_focus_sessions_day ON focus_sessions (day);
)sql";

// The avatar revision is an unsigned 32-bit counter, unlike the other revisions of this database.
constexpr std::string_view v27 = R"sql(
CREATE TABLE profile_avatars (
  profile_id TEXT PRIMARY KEY CHECK (length(CAST(profile_id AS BLOB)) = 26)
    REFERENCES profiles (id) ON DELETE CASCADE,
  style TEXT NOT NULL CHECK (style IN ('initials', 'symbol', 'photo')),
  color INTEGER NOT NULL CHECK (color BETWEEN 0 AND 255),
  symbol INTEGER NOT NULL CHECK (symbol BETWEEN 0 AND 255),
  revision INTEGER NOT NULL CHECK (revision BETWEEN 1 AND 4294967295),
  photo BLOB CHECK (photo IS NULL OR length(photo) BETWEEN 1 AND 65536),
  CHECK ((style = 'photo') = (photo IS NOT NULL))
) STRICT;
)sql";

// This holds one backup at most, again through the fixed id, and starts empty: the step copies
// nothing from session_snapshot. There data is TEXT and here it is BLOB, and STRICT does not
// convert between them, so copying a snapshot across in SQL needs CAST(data AS BLOB). Unlike
// session_recovery, content and schema version are both required, so a row that exists has
// something to restore.
constexpr std::string_view v28 = R"sql(
CREATE TABLE session_snapshot_backup (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  saved_at INTEGER NOT NULL,
  schema_version INTEGER NOT NULL,
  data BLOB NOT NULL
) STRICT;
)sql";

// Entries stand in ascending order without gaps, and later texts rely on earlier ones: step 14
// needs the deletion journal of 6 and 7 and the ownership journal of 11. Numbers with no constant
// above, such as 4 or 17, use shared texts or functions of their own. Steps 9 and 14 also name a
// check beside their text. Steps 11 to 15 stay although 21 drops their tables, because 21 drops
// triggers and tables by name and fails if they were not created. The texts are named constants
// because a string literal cannot be a template argument.
constexpr MigrationEntry registry_list[] = {
    {&batch_step<v1>, 1},
    {&batch_step<v2>, 2},
    {&batch_step<v3>, 3},
    {&batch_step<prune_settings_sql>, 4},
    {&batch_step<v5>, 5},
    {&batch_step<v6>, 6},
    {&batch_step<v7>, 7},
    {&batch_step<v8>, 8},
    {&checked_batch_step<check_local_unlink_proof, v9>, 9},
    {&batch_step<v10>, 10},
    {&batch_step<v11>, 11},
    {&batch_step<v12>, 12},
    {&batch_step<v13>, 13},
    {&checked_batch_step<check_native_namespace_migration, v14>, 14},
    {&batch_step<v15>, 15},
    {&batch_step<v16>, 16},
    {&batch_step<agent_work_runs_sql>, 17},
    {&batch_step<agent_work_result_intent_sql, agent_work_artifacts_registry_sql, agent_work_artifact_triggers_sql>,
     18},
    {&add_beta_journal_role, 19},
    {&registry_migration_step_20, 20},
    {&batch_step<v21>, 21},
    {&batch_step<v22>, 22},
    {&batch_step<v23>, 23},
    {&batch_step<v24>, 24},
    {&add_agent_work_settlement, 25},
    {&create_work_record_media, 26},
    {&batch_step<v27>, 27},
    {&batch_step<v28>, 28},
};

}  // namespace registry_steps
}  // namespace nomvel::store::migrations

namespace nomvel::store {

// A constexpr array at namespace scope has internal linkage, so other source files reach the list
// through this function. The array has static storage and lasts as long as the program, so a
// result that only refers to its entries does not dangle.
MigrationList registry_migration_list() { return migrations::registry_steps::registry_list; }

}  // namespace nomvel::store
