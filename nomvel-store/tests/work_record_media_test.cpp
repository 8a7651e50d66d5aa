// Work record pictures in a real protected Work database under a scratch home: provenance through real run and
// artifact rows, the idempotent insert under the table's capacities, the verified read and the deletion with a
// Work; and the registry database standing in without a storage identity.

#include "nomvel/store/hub/work_record_media.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agent_work_fakes.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/check.hpp"
#include "protected_work_fixture.hpp"

namespace nomvel::store {
namespace work_record_media_test {

using namespace agent_work_fakes;
using core::ids::ProfileId;
using core::work::WorkRecordMediaOriginV1;
using core::work::WorkRecordMediaRefV1;
namespace ids = core::work::ids;

// The source a reference must carry for record `index`: index 6 hashes the text "sealed-v1:value
// 6", and the fixture's record 6 holds "value 6". The two texts have to stay in step, since a
// source that doesn't match its record is refused with StorageFailure.
std::string sealed_hex(std::uint16_t index) {
  const auto digest = core::work::sha256_digest("sealed-v1:value " + std::to_string(index));
  return core::hex_lower(digest);
}

// Fills the red, green, blue and alpha bytes alike with `shade`, so two shades give two different
// pictures of one size. The width is widened first so that the byte count is multiplied as size_t
// and not in 32 bits.
std::string picture(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 90) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, shade);
  return image::encode_png_rgba(rgba, width, height).value();
}

// Both profiles are registered by SetUp. The runs, artifacts and references belong to kProfile;
// kOther serves as the wrong reader, and as the profile left in the registry when kProfile is
// purged.
const ProfileId kProfile = profile(11);
const ProfileId kOther = profile(12);
constexpr std::uint8_t kExtraction = 0x41;         // settled clean, records 0 to 15
constexpr std::uint8_t kOpenExtraction = 0x42;     // its run still open
constexpr std::uint8_t kFlaggedExtraction = 0x43;  // its run settled with a review flag

// Repeats one byte through both halves: 0x41 becomes 0x4141414141414141 twice, the same sixteen
// bytes that the bulk inserts below write as a blob literal for the extraction.
core::Ulid extraction_ulid(std::uint8_t fill) {
  std::uint64_t half = 0;
  for (int i = 0; i < 8; ++i) half = (half << 8) | fill;
  return core::Ulid{half, half};
}

// The digest is computed from the bytes given, but width and height are taken on the caller's
// word, so a test can declare a size the picture doesn't have. The defaults name the clean
// extraction and step 1; another `step` stays within the same attempt.
WorkRecordMediaRefV1 reference(std::uint16_t record, const std::string& png, std::uint32_t width = 8,
                               std::uint32_t height = 6, std::uint8_t extraction = kExtraction,
                               std::uint64_t step = 1) {
  WorkRecordMediaRefV1 ref;
  ref.profile = kProfile;
  ref.work = ids::WorkId(core::Ulid{2, 1});
  ref.execution = ids::WorkExecutionId(core::Ulid{3, 1});
  ref.attempt = ids::WorkAttemptId(core::Ulid{4, 1});
  ref.step = ids::WorkStepId(core::Ulid{5, step});
  ref.extraction = ids::WorkArtifactId(extraction_ulid(extraction));
  ref.record = record;
  // Ties the source to the record index; a test that wants a mismatch overwrites this field
  // afterwards.
  ref.source = sealed_hex(record);
  ref.digest = core::work::sha256_hex(png);
  ref.width = static_cast<std::uint16_t>(width);
  ref.height = static_cast<std::uint16_t>(height);
  ref.origin = WorkRecordMediaOriginV1::NativeCrop;
  return ref;
}

// Three runs of kProfile carry the same sixteen records and differ in status and review only. A
// refusal for the open or the flagged extraction therefore comes from the state of its run and not
// from its records.
class WorkRecordMedia : public test_support::ProtectedWorkTest {
 protected:
  void SetUp() override {
    ProtectedWorkTest::SetUp();
    hub().profile_registry = {kProfile, kOther};
    std::vector<AgentArtifactRecord> records;
    // Indexes run from 0 to 15, so 16 is the first record an extraction lacks.
    for (std::uint16_t i = 0; i < 16; ++i) records.push_back({i, "", "", {}, 1, "value " + std::to_string(i)});
    // The second and third arguments are status and review: 6 and 0 make the clean run, 1 leaves a
    // run open, and 6 with review 1 flags it.
    add_run(1, 6, 0, kExtraction, records);
    add_run(2, 1, 0, kOpenExtraction, records);
    add_run(3, 6, 1, kFlaggedExtraction, records);
  }

  // A run row and its artifact, written as they stand.
  void add_run(std::uint32_t key, std::uint8_t status, std::uint8_t review, std::uint8_t artifact_id,
               const std::vector<AgentArtifactRecord>& records) {
    const auto run = record(key, status, 1, 1, review);
    const auto result = artifact(key, kProfile, artifact_id, records);
    // The terminal column is derived from the status, so that it agrees with the record: status 6
    // writes 1 and status 1 writes 0. The artifact below is filed under the same run key, which is
    // what joins the two rows.
    sql("INSERT INTO agent_work_runs(run_key, record, terminal, result_profile) VALUES (?1, ?2, ?3, ?4)",
        {Param(std::span<const std::uint8_t>(run_key(key))), Param(std::span<const std::uint8_t>(run)),
         Param(status >= 6 ? 1 : 0), Param(kProfile.to_string())});
    sql("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (?1, ?2, ?3, ?4, ?5)",
        {Param(std::span<const std::uint8_t>(run_key(key))), Param(kProfile.to_string()),
         Param(std::span<const std::uint8_t>(result.artifact_id)), Param(std::span<const std::uint8_t>(result.digest)),
         Param(result.body)});
  }

  // Runs one statement on the Work database through the guarded operation. A failed assertion here
  // ends this helper only: the calling test goes on, so a broken setup statement shows up as this
  // message followed by later failures.
  void sql(std::string_view text, std::initializer_list<Param> params = {}) {
    const std::vector<Param> kept(params);
    auto done = guard_protected_work_operation(hub(), [&](Connection& c) { return c.execute(text, Params(kept)); });
    // Two results are nested: the outer one tells whether the guard let the operation run, the
    // inner one whether the statement succeeded. The message takes its text from whichever of them
    // failed.
    ASSERT_TRUE(done && *done) << text << ": " << (done ? done->error().display_text() : done.error().display_text());
  }

  // The command profile `as` is passed apart from the profile inside the reference.
  WorkStoreResult<void> store(const WorkRecordMediaRefV1& ref, const std::string& png, ProfileId as = kProfile) {
    return store_work_record_media(hub(), provenance_, as, ref, png);
  }

  // The three fakes must stay declared above `provenance_`, which is built from them: members are
  // initialized in the order of their declaration.
  FakeJournal journal_;
  FakeCodec codec_;
  FakeSealer sealer_;
  RecordMediaProvenance provenance_{journal_, codec_, sealer_};
};

using R = WorkStoreRefusal;

// Turns success into nullopt and a failure into its refusal, so that one comparison covers both
// and a table of cases can hold either.
std::optional<R> outcome(const WorkStoreResult<void>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST_F(WorkRecordMedia, StoresOnceReplaysAndReadsBack) {
  const std::string png = picture(8, 6);
  const auto ref = reference(0, png);
  ASSERT_EQ(outcome(store(ref, png)), std::nullopt);
  ASSERT_EQ(outcome(store(ref, png)), std::nullopt) << "an identical replay";
  EXPECT_EQ(query("SELECT count(*) FROM work_record_media"), 1);
  auto read = read_work_record_media(hub(), kProfile, ref);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), png);

  // Same record and same bytes, with only the origin changed: the replay is accepted for an
  // identical reference and not merely for identical bytes.
  auto other_origin = ref;
  other_origin.origin = WorkRecordMediaOriginV1::PublicFetch;
  const std::string other_png = picture(8, 6, 91);
  EXPECT_EQ(outcome(store(other_origin, png)), R::Conflict);
  // This reference carries the digest of the new picture, so it is consistent in itself; what
  // refuses it is the row already stored for record 0.
  EXPECT_EQ(outcome(store(reference(0, other_png), other_png)), R::Conflict);
  EXPECT_EQ(query("SELECT count(*) FROM work_record_media"), 1);
}

TEST_F(WorkRecordMedia, PictureChecks) {
  const std::string fits = picture(320, 240);
  const std::string wide = picture(321, 240);
  const std::string png = picture(8, 6);
  // Replaces the first four bytes before the digest is taken, so the digest still matches and the
  // signature is what is wrong.
  std::string jpeg = "\xff\xd8\xff\xe0" + png.substr(4);
  auto upper = reference(2, png);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : upper.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The picture is 8 by 6, while the reference claims 8 by 7.
  auto wrong_size = reference(3, png, 8, 7);
  struct Case {
    const char* what;
    WorkRecordMediaRefV1 ref;
    std::string bytes;
    std::optional<R> refusal;
  };
  // The first case is the only one stored, at record 0. The others name other records, so none of
  // them can be refused as a conflict with that row. Empty bytes answer Capacity and not Invalid,
  // although they are no PNG either.
  const Case cases[] = {
      {"320 by 240", reference(0, fits, 320, 240), fits, std::nullopt},
      {"321 wide", reference(1, wide, 321, 240), wide, R::Invalid},
      {"a JPEG signature", reference(1, jpeg), jpeg, R::Invalid},
      {"an upper-case digest", upper, png, R::Invalid},
      {"another size than the reference's", wrong_size, png, R::Invalid},
      {"no bytes", reference(4, ""), "", R::Capacity},
      {"a record the extraction lacks", reference(16, png), png, R::StorageFailure},
      {"another record's source",
       [&] {
         // Record 5 and the source of record 6 both exist in the extraction, but they don't belong
         // together.
         auto r = reference(5, png);
         r.source = sealed_hex(6);
         return r;
       }(),
       png, R::StorageFailure},
      {"an extraction whose run is open", reference(7, png, 8, 6, kOpenExtraction), png, R::StorageFailure},
      {"an extraction flagged for review", reference(8, png, 8, 6, kFlaggedExtraction), png, R::StorageFailure},
      {"an unknown extraction", reference(9, png, 8, 6, 0x44), png, R::StorageFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(store(c.ref, c.bytes)), c.refusal) << c.what;
  EXPECT_EQ(query("SELECT count(*) FROM work_record_media"), 1);
}

TEST_F(WorkRecordMedia, CapacitiesOfAStepAProfileAndTheTable) {
  const std::string png = picture(8, 6);
  const auto fill = [&](const std::string& text) { sql(text); };
  // Eleven pictures of the step stored already, then the twelfth through the store: the thirteenth is refused.
  fill(
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 11) "
      "INSERT INTO work_record_media SELECT '" +
      kProfile.to_string() + "', printf('W%025d', 0), printf('E%025d', 0), '" + reference(0, png).attempt.to_string() +
      "', '" + reference(0, png).step.to_string() +
      "', 100 + n, X'41414141414141414141414141414141', X'7B7D', X'00' FROM k");
  // The eleven rows have record indexes 101 to 111, clear of records 0 and 1 stored here, so this
  // picture adds a twelfth row and doesn't meet an existing one.
  ASSERT_EQ(outcome(store(reference(0, png), png)), std::nullopt);
  EXPECT_EQ(outcome(store(reference(1, png), png)), R::Capacity) << "the 13th of a step";
  EXPECT_EQ(outcome(store(reference(1, png, 8, 6, kExtraction, 2), png)), std::nullopt) << "another step";

  // The profile's 256.
  fill(
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 242) "
      "INSERT INTO work_record_media SELECT '" +
      kProfile.to_string() +
      "', printf('W%025d', 0), printf('E%025d', 0), printf('A%025d', 0), printf('S%025d', n / 10), "
      "n, X'41414141414141414141414141414141', X'7B7D', X'00' FROM k");
  // Twelve rows of step 1, one of step 2 and the 242 just inserted make 255. Dividing n by 10
  // spreads the new rows so that no step gets more than ten of them.
  ASSERT_EQ(query("SELECT count(*) FROM work_record_media"), 255);
  // Steps 3 and 4 are fresh, so the step's bound of twelve can't decide here: this is the 256th
  // picture, and the next is refused for the profile's count alone.
  ASSERT_EQ(outcome(store(reference(2, png, 8, 6, kExtraction, 3), png)), std::nullopt);
  EXPECT_EQ(outcome(store(reference(3, png, 8, 6, kExtraction, 4), png)), R::Capacity) << "the 257th of a profile";
}

TEST_F(WorkRecordMedia, TheTableHoldsAtMostSixtyFourMebibytesOfPictures) {
  const std::string png = picture(8, 6);
  // Other profiles' pictures fill the table so that this one would lift it to 67,108,865 bytes.
  const std::int64_t room = 67'108'864 - static_cast<std::int64_t>(png.size()) + 1;
  // The limit is 1,024 blobs of 65,536 bytes. With a picture of 101 bytes, room is 67,108,764:
  // 1,023 full blobs and a rest of 65,436.
  const std::string full = std::to_string(room / 65'536);
  const std::string rest = std::to_string(room % 65'536);
  // Rows below `full` get 65,536 bytes and the last gets the rest, or is left out when the rest is
  // zero. A profile gets at most 200 rows and a step at most ten, which keeps both counts under
  // their bounds, so that only the byte total can refuse the store.
  sql("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < " + full +
      ") INSERT INTO work_record_media SELECT printf('%026d', n / 200), printf('W%025d', 0), printf('E%025d', 0), "
      "printf('A%025d', 0), printf('S%025d', n / 10), n, "
      "X'41414141414141414141414141414141', X'7B7D', zeroblob(CASE WHEN n < " +
      full + " THEN 65536 ELSE " + rest + " END) FROM k WHERE n < " + full + " OR " + rest + " > 0");
  ASSERT_EQ(query("SELECT sum(length(png)) FROM work_record_media"), room);
  EXPECT_EQ(outcome(store(reference(0, png), png)), R::Capacity);
  // Index 0 belongs to a single row, a full blob, so this frees 65,536 bytes. The picture then
  // fits, having been one byte over before.
  sql("DELETE FROM work_record_media WHERE record_index = 0");
  EXPECT_EQ(outcome(store(reference(0, png), png)), std::nullopt) << "with room for it";
}

TEST_F(WorkRecordMedia, ReadsAnswerOnlyTheStoredReference) {
  const std::string png = picture(8, 6);
  const auto ref = reference(0, png);
  ASSERT_EQ(outcome(store(ref, png)), std::nullopt);
  using Change = void (*)(WorkRecordMediaRefV1&);
  // Each change is applied to a fresh copy of the stored reference, so exactly one field differs
  // at a time. Lambdas without captures convert to the plain function pointers of this array.
  static constexpr Change kChanges[] = {
      [](WorkRecordMediaRefV1& r) {
        r.work = ids::WorkId(core::Ulid{2, 2});
      },
      [](WorkRecordMediaRefV1& r) {
        r.execution = ids::WorkExecutionId(core::Ulid{3, 2});
      },
      [](WorkRecordMediaRefV1& r) { r.extraction = ids::WorkArtifactId(extraction_ulid(kOpenExtraction)); },
      [](WorkRecordMediaRefV1& r) { r.source = sealed_hex(9); },
      [](WorkRecordMediaRefV1& r) { r.digest = std::string(64, 'a'); },
      [](WorkRecordMediaRefV1& r) { r.width = 9; },
      [](WorkRecordMediaRefV1& r) { r.height = 7; },
      [](WorkRecordMediaRefV1& r) { r.origin = WorkRecordMediaOriginV1::NativeFetch; },
      [](WorkRecordMediaRefV1& r) { r.record = 1; },  // no such row
  };
  for (std::size_t i = 0; i < std::size(kChanges); ++i) {
    auto changed = ref;
    kChanges[i](changed);
    auto read = read_work_record_media(hub(), kProfile, changed);
    ASSERT_FALSE(read) << i;
    // A differing field gets the same answer as a row that doesn't exist, so the caller can't tell
    // which field was off.
    EXPECT_EQ(read.error(), R::NotFound) << i;
  }
  EXPECT_EQ(read_work_record_media(hub(), kOther, ref).error(), R::NotFound) << "another command profile";
  auto invalid = ref;
  // One over the accepted height of 240. Such a reference is Invalid, whereas height 7 above is
  // well formed and merely matches nothing.
  invalid.height = 241;
  EXPECT_EQ(read_work_record_media(hub(), kProfile, invalid).error(), R::Invalid);
}

TEST_F(WorkRecordMedia, RetiredProfilesFindNothingAndDeletionFollowsTheWork) {
  const std::string png = picture(8, 6);
  const auto ref = reference(0, png);
  ASSERT_EQ(outcome(store(ref, png)), std::nullopt);
  // Same extraction, attempt and step, but another Work and another record, so the deletion below
  // has to tell the two rows apart by their Work.
  auto other_work = reference(1, png);
  other_work.work = ids::WorkId(core::Ulid{2, 9});
  ASSERT_EQ(outcome(store(other_work, png)), std::nullopt);

  ASSERT_TRUE(delete_work_record_media(hub(), kProfile, ref.work));
  EXPECT_EQ(query("SELECT count(*) FROM work_record_media"), 1) << "only the deleted Work's pictures go";
  EXPECT_EQ(read_work_record_media(hub(), kProfile, ref).error(), R::NotFound);
  ASSERT_TRUE(read_work_record_media(hub(), kProfile, other_work));

  ASSERT_TRUE(mark_profile_agent_work_deletion(hub(), kProfile));
  // The row of `ref` went with its Work, so this would be a new insert; it succeeded before the
  // profile was marked and now finds nothing.
  EXPECT_EQ(outcome(store(ref, png)), R::NotFound);
  EXPECT_EQ(read_work_record_media(hub(), kProfile, other_work).error(), R::NotFound);
}

TEST_F(WorkRecordMedia, APurgeTakesThePicturesWithTheArtifacts) {
  const std::string png = picture(8, 6);
  ASSERT_EQ(outcome(store(reference(0, png), png)), std::nullopt);
  // The order follows a profile's removal: marked for deletion first, then gone from the registry,
  // then purged.
  ASSERT_TRUE(mark_profile_agent_work_deletion(hub(), kProfile));
  hub().profile_registry = {kOther};
  // A reader holding its snapshot keeps the log from being truncated: the purge is reported failed, yet it stands.
  hub().protected_work->handle->connection.set_busy_timeout(std::chrono::milliseconds(0));
  auto reader = Connection::open(file("work.sqlite"), OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  // BEGIN alone takes no snapshot in SQLite; the first read does. Without the SELECT the reader
  // would hold nothing back. The timeout of zero set above makes the purge give up on it at once
  // and not wait.
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT count(*) FROM agent_work_runs"));
  auto purged = purge_profile_agent_work(hub(), kProfile);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().display_text(),
            "Invalid parameter name: protected Windows Work storage admission failed");
  // The error was reported after the rows had gone: the purged mark is set, and both tables are
  // already empty.
  EXPECT_EQ(query("SELECT purged FROM agent_work_profile_deletion"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_artifacts"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM work_record_media"), 0);
  reader->close();
  // With the reader closed, the purge can be repeated on a profile already marked as purged, and
  // it now succeeds.
  EXPECT_TRUE(purge_profile_agent_work(hub(), kProfile));
}

TEST_F(WorkRecordMedia, WithoutAStorageIdentityTheRegistryHoldsThePictures) {
  // Without the protected database the registry has to hold the Work tables itself, so their
  // migrations are applied to it before anything is asked of them.
  hub().protected_work.reset();
  ASSERT_TRUE(apply_migration_list(hub().registry, work_migration_list()));
  EXPECT_EQ(test_profile_agent_work_deleted(hub(), kProfile), StoreResult<bool>(false));
  const auto run = record(1, 6, 1);
  const auto result = artifact(1, kProfile, kExtraction, {{0, "", "", {}, 1, "value 0"}});
  // These rows go to the registry connection directly, while the store and the read below use the
  // same calls as the other tests and have to find their way there.
  ASSERT_TRUE(hub().registry.execute(
      "INSERT INTO agent_work_runs(run_key, record, terminal) VALUES (?1, ?2, 1)",
      {Param(std::span<const std::uint8_t>(run_key(1))), Param(std::span<const std::uint8_t>(run))}));
  ASSERT_TRUE(hub().registry.execute(
      "INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (?1, ?2, ?3, ?4, ?5)",
      {Param(std::span<const std::uint8_t>(run_key(1))), Param(kProfile.to_string()),
       Param(std::span<const std::uint8_t>(result.artifact_id)), Param(std::span<const std::uint8_t>(result.digest)),
       Param(result.body)}));
  const std::string png = picture(8, 6);
  ASSERT_EQ(outcome(store(reference(0, png), png)), std::nullopt);
  auto read = read_work_record_media(hub(), kProfile, reference(0, png));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), png.size());
}

}  // namespace work_record_media_test
}  // namespace nomvel::store
