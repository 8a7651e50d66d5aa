// The profile deletion journal read from a real, migrated registry database file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "nomvel/store/session/deletion_journal.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store {
namespace deletion_journal_test {

using core::ids::ProfileId;
using test_support::SchemaTest;

// Equal but for the last character, so kFirst sorts before kSecond wherever two rows share an
// authorisation time.
constexpr std::string_view kFirst = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
constexpr std::string_view kSecond = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
constexpr std::string_view kGeneration = "01HZX3Y8J6W4QK5N2B7C9D0E1F";

class DeletionJournal : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // The hub state holds the database connection, so it is built after the base fixture is ready
    // and dropped before that fixture is torn down.
    hub_.emplace(open_migrated("meta.sqlite", registry_migration_list()));
  }
  void TearDown() override {
    hub_.reset();
    SchemaTest::TearDown();
  }
  Connection& db() { return hub_->registry; }
  // One row; `process` is an SQL expression. Stored values the schema would refuse are planted past its checks.
  void journal(std::string_view profile, std::int64_t authorized_at, int native, std::string_view process = "NULL") {
    // Values go into the SQL text as they are, so a `process` that is text must bring its own
    // quotes. The checks are switched back on in the same batch.
    run(db(), fmt::format("PRAGMA ignore_check_constraints = ON;"
                          "INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified, "
                          "local_unlink_process) VALUES ('{}', {}, {}, {});"
                          "PRAGMA ignore_check_constraints = OFF;",
                          profile, authorized_at, native, process));
  }
  // Each call replaces the registered set, so a plain load() also clears what an earlier call
  // registered.
  StoreResult<std::vector<ProfileDeletionEntry>> load(ProfileRegistry registered = {}) {
    hub_->profile_registry = std::move(registered);
    return load_profile_deletion_journal(*hub_);
  }

  std::optional<StoreHubState> hub_;
};

TEST_F(DeletionJournal, EntriesComeInAuthorisationOrderThenByIdentifier) {
  EXPECT_EQ(load(), std::vector<ProfileDeletionEntry>{});
  // Planted out of order on purpose: second and first tie at 5, so the identifier decides between
  // them. The third identifier sorts lowest but has time 9, so it comes last, which shows that
  // time counts before identifier.
  journal(kSecond, 5, 1, fmt::format("'{}'", kGeneration));
  journal(kFirst, 5, 0);
  journal("01ARZ3NDEKTSV4RRFFQ69G5FA0", 9, 1);
  const auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  const auto first = *ProfileId::parse_canonical(kFirst);
  const auto second = *ProfileId::parse_canonical(kSecond);
  const auto third = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FA0");
  EXPECT_EQ(*loaded, (std::vector<ProfileDeletionEntry>{
                         {first, false, std::nullopt}, {second, true, core::parse_canonical_ulid(kGeneration)}, {third, true, {}}}));
  EXPECT_EQ(journaled_profile_ids(*loaded), (std::vector<ProfileId>{first, second, third}));
}

struct BadRow {
  const char* profile;
  int native;
  const char* process;
  std::string_view error;
};

// Identifiers fail by length (27 characters), by lower case, and by a leading 8, which would
// overflow the 128 bits of a ULID. A generation has one error for both lower case and extra
// length. The last row is well formed in each column, but names an unlink process while native
// erasure is unverified.
const BadRow kBadRows[] = {
    {"01ARZ3NDEKTSV4RRFFQ69G5FA1X", 0, "NULL", kDeletionIdOverLimit},
    {"01arz3ndektsv4rrffq69g5fa1", 0, "NULL", kDeletionIdInvalid},
    {"81ARZ3NDEKTSV4RRFFQ69G5FA1", 0, "NULL", kDeletionIdInvalid},
    {"01ARZ3NDEKTSV4RRFFQ69G5FA1", 2, "NULL", kDeletionNativeStateInvalid},
    {"01ARZ3NDEKTSV4RRFFQ69G5FA1", 1, "'01hzx3y8j6w4qk5n2b7c9d0e1f'", kDeletionGenerationInvalid},
    {"01ARZ3NDEKTSV4RRFFQ69G5FA1", 1, "'01HZX3Y8J6W4QK5N2B7C9D0E1FF'", kDeletionGenerationInvalid},
    {"01ARZ3NDEKTSV4RRFFQ69G5FA1", 0, "'01HZX3Y8J6W4QK5N2B7C9D0E1F'", kDeletionUnlinkWithoutProof},
};

TEST_F(DeletionJournal, ARowBreakingTheJournalsRulesFailsTheLoad) {
  for (const BadRow& row : kBadRows) {
    run(db(), "DELETE FROM profile_deletion_journal");
    // A valid row sorts ahead of the bad one, so the load must fail as a whole instead of
    // returning the entries it could read.
    journal(kSecond, 1, 0);
    journal(row.profile, 2, row.native, row.process);
    const auto loaded = load();
    ASSERT_FALSE(loaded) << row.profile << " " << row.process;
    EXPECT_EQ(loaded.error(), store_error_text(row.error)) << row.profile << " " << row.process;
  }
}

TEST_F(DeletionJournal, ARegisteredProfileOrA65thRowFailsTheLoad) {
  journal(kFirst, 1, 0);
  const auto overlap = load({*ProfileId::parse_canonical(kFirst)});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error(), store_error_text(kDeletionJournalOverlapsRegistry));

  // With kFirst these 63 rows make 64, the largest journal that loads. The load registers nothing,
  // so kFirst no longer overlaps.
  for (int i = 0; i < 63; ++i) journal(fmt::format("01ARZ3NDEKTSV4RRFFQ69G{:04}", i), 2, 0);
  ASSERT_TRUE(load());
  journal("01ARZ3NDEKTSV4RRFFQ69G9999", 3, 0);
  const auto full = load();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), store_error_text(kDeletionJournalOverLimit));
}

}  // namespace deletion_journal_test
}  // namespace nomvel::store
