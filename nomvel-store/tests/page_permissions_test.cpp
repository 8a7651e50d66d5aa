// The page-permission catalog load, on real, migrated profile database files.
#include "nomvel/store/hub/page_permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace page_permissions_test {

using test_support::ProfileHubTest;

// A valid 26-character id. It sorts after the one ending in 5FA0 used below, since '0' comes
// before 'V'.
constexpr const char* kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Works directly on the profile's database: plants rows, then compares the error text of a load
// with the text the store would build for the expected failure.
class PagePermissions : public ProfileHubTest {
 protected:
  // `count` grants with ids "01ARZ3NDEKTSV4RRFFQ69G" + 4 digits and origins "https://s<i>.example".
  void plant_grants(int count) {
    // The recursive query counts from 1 up to `count`. It starts with one row before testing the
    // limit, so a count of 0 would still plant one grant. The 22-character prefix and four padded
    // digits make a 26-character id, which holds up to 9999.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO page_permission_grants (id, revision, origin, kind, decision) "
                          "SELECT printf('01ARZ3NDEKTSV4RRFFQ69G%04d', i), 1, printf('https://s%04d.example', i), "
                          "'camera', 'allow' FROM n",
                          count));
  }
  // Runs `sql` past the tables' own checks, as an older or foreign writer might have left the rows.
  void plant_unchecked(std::string_view sql) {
    run(db(), "PRAGMA ignore_check_constraints = ON");
    run(db(), sql);
    run(db(), "PRAGMA ignore_check_constraints = OFF");
  }
  // An empty string means the load succeeded, which lets one comparison cover both outcomes.
  std::string load_failure() {
    auto loaded = load_page_permission_catalog(db());
    return loaded ? "" : loaded.error().display_text();
  }
  static std::string message(std::string_view text) { return store_error_text(text).display_text(); }
};

TEST_F(PagePermissions, ACatalogLoadsWithItsGrantsInIdOrder) {
  auto fresh = load_page_permission_catalog(db());
  ASSERT_TRUE(fresh) << fresh.error().display_text();
  // A newly migrated database already holds a catalog row at revision 1. The batch tests rely on
  // this when they start from revision 1.
  EXPECT_EQ(fresh->revision, 1);
  // An empty grant table answers the revision stored, not a default.
  run(db(), "UPDATE page_permission_catalog SET revision = 9");
  auto empty = load_page_permission_catalog(db());
  ASSERT_TRUE(empty) << empty.error().display_text();
  EXPECT_EQ(empty->revision, 9);
  EXPECT_TRUE(empty->grants.empty());

  run(db(), "UPDATE page_permission_catalog SET revision = 7");
  // Inserted with the higher id first, so the order expected below can't come from insertion
  // order.
  run(db(), fmt::format("INSERT INTO page_permission_grants VALUES ('{}', 3, 'https://b.example', 'camera', 'deny'), "
                        "('01ARZ3NDEKTSV4RRFFQ69G5FA0', 1, 'https://a.example:8443', 'clipboard_read', 'allow')",
                        kId));
  auto loaded = load_page_permission_catalog(db());
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  EXPECT_EQ(loaded->revision, 7);
  ASSERT_EQ(loaded->grants.size(), 2u);
  // The origin keeps its explicit port, and the stored texts for kind and decision arrive as enum
  // values.
  EXPECT_EQ(loaded->grants[0], (core::PagePermissionGrant{*core::parse_canonical_ulid("01ARZ3NDEKTSV4RRFFQ69G5FA0"),
                                                           "https://a.example:8443", 1,
                                                           core::PagePermissionKind::ClipboardRead,
                                                           core::PagePermissionDecision::Allow}));
  EXPECT_EQ(loaded->grants[1].origin, "https://b.example");
  EXPECT_EQ(loaded->grants[1].revision, 3);
}

// One bad row fails the whole load with an error; the caller never gets the remaining good grants
// as a partial catalog.
TEST_F(PagePermissions, TheWholeCatalogIsRefusedForAnyBrokenRow) {
  struct Case {
    const char* name;
    std::string sql;  // run past the tables' checks
    const char* failure;
  };
  // The arguments are SQL expressions, not values. Text needs its own quotes, and in return a case
  // can pass a call such as printf() or lower().
  const auto grant = [](std::string_view id, std::string_view revision, std::string_view origin,
                        std::string_view kind, std::string_view decision) {
    return fmt::format("INSERT INTO page_permission_grants VALUES ({}, {}, {}, {}, {})", id, revision, origin, kind,
                       decision);
  };
  const std::string id = fmt::format("'{}'", kId);
  const Case cases[] = {
      {"no catalog row", "DELETE FROM page_permission_catalog",
       "page-permission catalog has no unique revision authority"},
      {"two catalog rows", "INSERT INTO page_permission_catalog VALUES (2, 1)",
       "page-permission catalog has no unique revision authority"},
      {"catalog revision 0", "UPDATE page_permission_catalog SET revision = 0",
       "page-permission catalog revision is invalid"},
      {"origins over 524,288 bytes",
       grant(id, "1", "printf('https://%.*c.example', 300000, 'a')", "'camera'", "'allow'") + ";" +
           grant("'01ARZ3NDEKTSV4RRFFQ69G5FA0'", "1", "printf('https://%.*c.example', 300000, 'b')", "'camera'",
                 "'allow'"),
       "page-permission catalog exceeds origin-byte limit"},
      {"id of 27 bytes", grant(fmt::format("'{}0'", kId), "1", "'https://a.example'", "'camera'", "'allow'"),
       "page-permission id exceeds limit"},
      {"lower-case id", grant("lower('01ARZ3NDEKTSV4RRFFQ69G5FAV')", "1", "'https://a.example'", "'camera'", "'allow'"),
       "page-permission id is not canonical"},
      {"row revision 0", grant(id, "0", "'https://a.example'", "'camera'", "'allow'"),
       "page-permission row revision is invalid"},
      {"origin of 513 bytes", grant(id, "1", "printf('https://%.*c.example', 497, 'a')", "'camera'", "'allow'"),
       "page-permission origin exceeds limit"},
      {"origin with a slash", grant(id, "1", "'https://a.example/'", "'camera'", "'allow'"),
       "page-permission origin is not canonical"},
      {"origin with a path", grant(id, "1", "'https://a.example/p'", "'camera'", "'allow'"),
       "page-permission origin is not canonical"},
      {"upper-case host", grant(id, "1", "'https://A.example'", "'camera'", "'allow'"),
       "page-permission origin is not canonical"},
      {"unknown kind", grant(id, "1", "'https://a.example'", "'Camera'", "'allow'"),
       "page-permission kind is invalid"},
      {"long kind", grant(id, "1", "'https://a.example'", "printf('%.*c', 33, 'k')", "'allow'"),
       "page-permission kind is invalid"},
      {"unknown decision", grant(id, "1", "'https://a.example'", "'camera'", "'maybe'"),
       "page-permission decision is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from one catalog row at revision 1 and no grants, so cases don't depend on
    // their order. The case with two catalog rows needs this first row to be there.
    run(db(), "DELETE FROM page_permission_grants; DELETE FROM page_permission_catalog; "
              "INSERT INTO page_permission_catalog VALUES (1, 1)");
    plant_unchecked(c.sql);
    EXPECT_EQ(load_failure(), message(c.failure));
  }
}

TEST_F(PagePermissions, TheGrantLimitIsCheckedBeforeAnyRowIsRead) {
  plant_grants(512);
  // Exactly 512 grants still load, so the limit is inclusive.
  EXPECT_EQ(load_failure(), "");
  // A 513th row, broken as well: the count refuses first.
  plant_unchecked("INSERT INTO page_permission_grants VALUES ('x', 1, 'o', 'k', 'd')");
  // Had the rows been read first, the message would have named the bad id instead.
  EXPECT_EQ(load_failure(), message("page-permission catalog exceeds grant limit"));
}

TEST_F(PagePermissions, TheLoadCommandAnswersByTheProfilesState) {
  plant_grants(3);
  auto loaded = run_load_page_permissions(hub(), profile_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->grants.size(), 3u);
  // Autocommit is back on, so the load left no transaction open on the connection.
  EXPECT_TRUE(db().is_autocommit());

  // An unknown or degraded profile is an expected state with its own answer, so neither writes a
  // log line. Only load_failed does, because its answer doesn't tell the cause.
  const std::string quiet = logged([&] {
    EXPECT_EQ(run_load_page_permissions(hub(), core::ids::ProfileId::generate()),
              std::unexpected(PagePermissionLoadFailure::unregistered_profile));
    state_->degraded.insert(profile_);
    EXPECT_EQ(run_load_page_permissions(hub(), profile_),
              std::unexpected(PagePermissionLoadFailure::degraded_profile));
    // Cleared so that the next steps get past the degraded check and reach the load itself.
    state_->degraded.clear();
  });
  EXPECT_EQ(quiet, "");

  const std::string prefix = "store: profile " + profile_.to_string() + " page-permission catalog load failed: ";
  state_->recovery = true;
  // Recovery mode has no answer of its own here: it comes back as load_failed, and only the log
  // line names it.
  EXPECT_EQ(logged([&] {
              EXPECT_EQ(run_load_page_permissions(hub(), profile_),
                        std::unexpected(PagePermissionLoadFailure::load_failed));
            }),
            prefix + message("session recovery mode is read-only") + "\n");
  state_->recovery = false;
  // A broken catalog takes the same path as recovery mode, with the loader's own message after the
  // prefix.
  plant_unchecked("UPDATE page_permission_catalog SET revision = 0");
  EXPECT_EQ(logged([&] { EXPECT_FALSE(run_load_page_permissions(hub(), profile_)); }),
            prefix + message("page-permission catalog revision is invalid") + "\n");
}

// ---- Batches of changes ----

using Op = core::PagePermissionChange::Op;
using core::PagePermissionDecision;
using core::PagePermissionKind;

// Builds the same ids as plant_grants, so a planted grant can be addressed by its number. The
// parsed id is dereferenced unchecked, so keep n between 0 and 9999.
core::Ulid grant_id(int n) { return *core::parse_canonical_ulid(fmt::format("01ARZ3NDEKTSV4RRFFQ69G{:04}", n)); }

// A new grant has no earlier revision to name, so the change carries 0; once stored, the grant
// starts at revision 1.
core::PagePermissionChange create(int n, std::string origin, PagePermissionKind kind = PagePermissionKind::Camera) {
  return {Op::Add, 0, grant_id(n), kind, PagePermissionDecision::Allow, std::move(origin)};
}
// The revision is that of the grant, not of the catalog. The origin stays empty: the stored grant
// is found by its id.
core::PagePermissionChange update(int n, std::int64_t revision, PagePermissionDecision decision) {
  return {Op::SetDecision, revision, grant_id(n), PagePermissionKind::Camera, decision, ""};
}
// The decision is only a filler. A batch below removes a planted grant that is stored as allowed,
// although this change says Deny.
core::PagePermissionChange remove(int n, std::int64_t revision) {
  return {Op::Remove, revision, grant_id(n), PagePermissionKind::Camera, PagePermissionDecision::Deny, ""};
}

class PagePermissionBatches : public PagePermissions {
 protected:
  // `expected` is the catalog revision the caller planned against; each update or removal also
  // names the revision of its own grant.
  PagePermissionMutation mutate(std::int64_t expected, std::vector<core::PagePermissionChange> changes) {
    return run_mutate_page_permissions(hub(), profile_, expected, changes);
  }
  // The stored revision matters for revision_conflict, where it tells the caller what to plan
  // against next; the other refusals expect 0.
  static PagePermissionMutation refused(PagePermissionRefusal refusal, std::int64_t stored = 0) {
    return std::unexpected(PagePermissionMutationFailure{refusal, stored});
  }
  std::int64_t catalog_revision() { return scalar(db(), "SELECT revision FROM page_permission_catalog"); }
  // Gives the table as one line in id order. Characters from the 23rd on are the four digits, so
  // grant 1 at revision 2 with deny reads "0001:2:deny". group_concat over no rows is NULL, which
  // coalesce turns into an empty string.
  std::string grants() {
    return text(db(), "SELECT coalesce(group_concat(substr(id, 23) || ':' || revision || ':' || decision, ' '), '') "
                      "FROM (SELECT * FROM page_permission_grants ORDER BY id)");
  }
};

TEST_F(PagePermissionBatches, ABatchIsWrittenWithItsRevisions) {
  const auto created = mutate(1, {create(1, "https://a.example"), create(2, "https://b.example")});
  ASSERT_TRUE(created);
  // The catalog moves up by one for the batch, from 1 to 2, not once for each of the two creates.
  EXPECT_EQ(created->revision, 2);
  EXPECT_EQ(created->results[0],
            (core::PagePermissionGrant{grant_id(1), "https://a.example", 1, PagePermissionKind::Camera,
                                       PagePermissionDecision::Allow}));
  EXPECT_EQ(grants(), "0001:1:allow 0002:1:allow");

  // A changed decision raises the grant and the catalog; a kept one touches neither.
  ASSERT_TRUE(mutate(2, {update(1, 1, PagePermissionDecision::Deny), update(2, 1, PagePermissionDecision::Allow)}));
  EXPECT_EQ(grants(), "0001:2:deny 0002:1:allow");
  EXPECT_EQ(catalog_revision(), 3);
  const auto kept = mutate(3, {update(2, 1, PagePermissionDecision::Allow)});
  ASSERT_TRUE(kept);
  // With no decision changed, the batch succeeds without a new revision, so other callers holding
  // revision 3 don't run into a conflict.
  EXPECT_EQ(kept->revision, 3);
  EXPECT_EQ(catalog_revision(), 3);

  // A removal frees the origin and kind for a create in the same batch.
  ASSERT_TRUE(mutate(3, {create(3, "https://a.example"), remove(1, 2)}));
  // The create stands before the removal in the list and still succeeds, so the clash is judged
  // against the batch as a whole. The removal names revision 2 because the deny above raised grant
  // 1.
  EXPECT_EQ(grants(), "0002:1:allow 0003:1:allow");
  EXPECT_EQ(catalog_revision(), 4);
  EXPECT_TRUE(db().is_autocommit());
}

TEST_F(PagePermissionBatches, RefusedBatchesLeaveStorageAsItWas) {
  // Leaves one grant at revision 1 and the catalog at revision 2, the state every case below must
  // find and leave.
  ASSERT_TRUE(mutate(1, {create(1, "https://a.example")}));
  struct Case {
    const char* name;
    std::int64_t expected;
    std::vector<core::PagePermissionChange> changes;
    PagePermissionMutation answer;
  };
  // Apart from the first case, each batch names the current catalog revision 2, so the refusal
  // comes from its changes. In "one id twice" either change would be valid alone. The stale grant
  // case names revision 2 for a grant stored at 1. Only the catalog conflict reports a stored
  // revision.
  const Case cases[] = {
      {"stale catalog", 1, {create(2, "https://b.example")}, refused(PagePermissionRefusal::revision_conflict, 2)},
      {"empty batch", 2, {}, refused(PagePermissionRefusal::invalid_batch)},
      {"five changes",
       2,
       {create(2, "https://b.example"), create(3, "https://c.example"), create(4, "https://d.example"),
        create(5, "https://e.example"), create(6, "https://f.example")},
       refused(PagePermissionRefusal::invalid_batch)},
      {"one id twice", 2, {update(1, 1, PagePermissionDecision::Deny), remove(1, 1)},
       refused(PagePermissionRefusal::invalid_batch)},
      {"create of a stored origin and kind", 2, {create(2, "https://a.example")},
       refused(PagePermissionRefusal::invalid_batch)},
      {"create of a stored id", 2, {create(1, "https://b.example")}, refused(PagePermissionRefusal::invalid_batch)},
      {"stale grant", 2, {update(1, 2, PagePermissionDecision::Deny)}, refused(PagePermissionRefusal::invalid_batch)},
      {"unknown grant", 2, {remove(9, 1)}, refused(PagePermissionRefusal::invalid_batch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These refusals are answers to the caller's input, so nothing is logged for them.
    EXPECT_EQ(logged([&] { EXPECT_EQ(mutate(c.expected, c.changes), c.answer); }), "");
    EXPECT_EQ(grants(), "0001:1:allow");
    EXPECT_EQ(catalog_revision(), 2);
    EXPECT_TRUE(db().is_autocommit());
  }
}

TEST_F(PagePermissionBatches, TwoBatchesFromOneRevisionConflict) {
  run(db(), "UPDATE page_permission_catalog SET revision = 7");
  EXPECT_TRUE(mutate(7, {create(1, "https://a.example")}));
  // The first batch took the catalog from 7 to 8, so the second is refused even though it touches
  // a different grant, and it learns the current revision 8.
  EXPECT_EQ(mutate(7, {create(2, "https://b.example")}), refused(PagePermissionRefusal::revision_conflict, 8));
}

TEST_F(PagePermissionBatches, AFullCatalogTakesACreateOnlyBesideADelete) {
  plant_grants(512);
  // Planting rows directly leaves the catalog at revision 1. This refusal doesn't move it either,
  // so the next batch can name 1 again.
  EXPECT_EQ(mutate(1, {create(1000, "https://new.example")}), refused(PagePermissionRefusal::catalog_limit));
  // The limit applies to the result of the batch: 512 - 1 + 1 is 512 and fits.
  const auto swapped = mutate(1, {remove(512, 1), create(1000, "https://new.example")});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM page_permission_grants"), 512);
  // The largest signed 64-bit value has no successor, so even a removal, which makes the catalog
  // smaller, is refused instead of wrapping the revision.
  run(db(), "UPDATE page_permission_catalog SET revision = 9223372036854775807");
  EXPECT_EQ(mutate(9'223'372'036'854'775'807, {remove(1, 1)}), refused(PagePermissionRefusal::revision_overflow));
}

TEST_F(PagePermissionBatches, FailuresAreLoggedAndRolledBack) {
  const std::string prefix = "store: profile " + profile_.to_string() + " page-permission catalog ";
  const auto message_of = [](std::string_view text) { return store_error_text(text).display_text(); };
  ASSERT_TRUE(mutate(1, {create(1, "https://a.example")}));

  // A row changed behind the plan: the compare-and-swap refuses and nothing of the batch stays.
  run(db(), "CREATE TEMP TRIGGER skip BEFORE UPDATE ON page_permission_grants BEGIN SELECT RAISE(IGNORE); END;");
  // RAISE(IGNORE) makes SQLite skip the row's update without an error. The statement succeeds but
  // changes no row, and that is what the compare-and-swap notices. The create in the same batch is
  // there so that the rollback has something to undo.
  EXPECT_EQ(logged([&] {
              EXPECT_EQ(mutate(2, {create(2, "https://b.example"), update(1, 1, PagePermissionDecision::Deny)}),
                        refused(PagePermissionRefusal::mutation_failed));
            }),
            prefix + "mutation failed: " + message_of("page-permission row changed during update compare-and-swap") +
                "\n");
  // Dropped before the next step, since it would go on swallowing updates of grants.
  run(db(), "DROP TRIGGER skip");
  EXPECT_EQ(grants(), "0001:1:allow");
  EXPECT_EQ(catalog_revision(), 2);

  // A refused COMMIT leaves the caller without knowing the outcome; here the batch was rolled back.
  run(db(), "CREATE TEMP TABLE commit_parent (id INTEGER PRIMARY KEY); "
            "CREATE TEMP TABLE commit_child (parent INTEGER REFERENCES commit_parent (id) DEFERRABLE INITIALLY "
            "DEFERRED); "
            "CREATE TEMP TRIGGER refuse_commit AFTER UPDATE ON page_permission_catalog "
            "BEGIN INSERT INTO commit_child VALUES (1); END;");
  // Updating the catalog revision fires the trigger, which inserts a child row whose parent
  // doesn't exist. The foreign key is deferred, so the insert passes and the violation appears
  // only at COMMIT. This reaches the commit failure with every earlier statement successful.
  const std::string unknown = logged([&] {
    EXPECT_EQ(mutate(2, {create(2, "https://b.example")}), refused(PagePermissionRefusal::commit_unknown));
  });
  // Only the prefix is compared; what follows it is printed if the check fails.
  EXPECT_TRUE(unknown.starts_with(prefix + "commit outcome is unknown: ")) << unknown;
  run(db(), "DROP TRIGGER refuse_commit");
  EXPECT_EQ(grants(), "0001:1:allow");
  // SQLite keeps a transaction open when a deferred key makes COMMIT fail, so autocommit shows
  // that the batch was explicitly rolled back.
  EXPECT_TRUE(db().is_autocommit());

  // As with the load, recovery mode is reported as the general failure and named only in the log.
  state_->recovery = true;
  EXPECT_EQ(logged([&] {
              EXPECT_EQ(mutate(2, {create(2, "https://b.example")}), refused(PagePermissionRefusal::mutation_failed));
            }),
            prefix + "mutation failed: " + message_of("session recovery mode is read-only") + "\n");
  state_->recovery = false;

  const std::string quiet = logged([&] {
    // The empty batch would be invalid for a registered profile. The answer names the profile
    // instead, so the profile is checked before the changes.
    EXPECT_EQ(run_mutate_page_permissions(hub(), core::ids::ProfileId::generate(), 2, {}),
              refused(PagePermissionRefusal::unregistered_profile));
    state_->degraded.insert(profile_);
    EXPECT_EQ(mutate(2, {create(2, "https://b.example")}), refused(PagePermissionRefusal::degraded_profile));
    state_->degraded.clear();
  });
  EXPECT_EQ(quiet, "");
}

}  // namespace page_permissions_test
}  // namespace nomvel::store
