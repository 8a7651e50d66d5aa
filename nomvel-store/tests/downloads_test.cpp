// The downloads store on a real, migrated profile database file, behind the hub's profile answers.
#include "nomvel/store/hub/downloads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"
#include "profile_hub.hpp"

namespace nomvel::store {
namespace downloads_test {

using core::DownloadRecord;
using core::DownloadState;
using core::downloads::DownloadError;
using core::ids::DownloadId;
using core::ids::ProfileId;
namespace command = download_command;
namespace result = download_result;

const ProfileId kOtherProfile = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");

// A 22-character prefix and four zero-padded digits make the 26 characters of a ULID, so
// identifiers sort in the order of n. A number above 9999 would make the text too long to parse.
DownloadId download_id(int n) { return *DownloadId::parse_canonical(fmt::format("01HZX3Y8J6W4QK5N2B7C9D{:04}", n)); }
DownloadId session_id(int n) { return *DownloadId::parse_canonical(fmt::format("01HZX3Y8J6W4QK5N2B7CSE{:04}", n)); }

// The creation time follows n, so download 4 is created at 1,004; the ClearSince test counts on
// this. A completed record also gets a destination and an identity, because the record check
// refuses one that has only the destination.
DownloadRecord make_record(int n, int session, std::uint32_t revision, DownloadState state = DownloadState::Receiving) {
  DownloadRecord r;
  r.id = download_id(n);
  r.session = session_id(session);
  r.revision = revision;
  r.created_at = 1'000 + n;
  r.filename = fmt::format("file{}.bin", n);
  r.source = "https://example.com";
  r.state = state;
  r.received = 10;
  if (state == DownloadState::Completed) {
    r.destination = fmt::format("/home/u/Downloads/file{}.bin", n);
    r.identity = core::FileIdentity{7, 1, 0, 10, std::nullopt};
  }
  return r;
}

// Only the second value varies. It is stored in the payload as `file`, so two identities made here
// differ exactly when their arguments do.
core::FileIdentity file_identity(std::uint64_t file) { return {7, file, 0, 10, std::array<std::int64_t, 2>{1, 0}}; }

// Sets the staging path and its identity together and leaves writer_released alone, so a staged
// record counts as still held by its writer unless the test says otherwise.
DownloadRecord staged(DownloadRecord r, core::FileIdentity identity = file_identity(42)) {
  r.staging = fmt::format("/home/u/Downloads/.file{}.part", r.id.to_string());
  r.staging_identity = identity;
  return r;
}

DownloadResult failed(DownloadError error) { return result::Failed{error}; }
const DownloadResult kDone = result::Done{};

class Downloads : public test_support::ProfileDatabaseTest {
 protected:
  // Goes through the hub, so the profile gate applies and a store error comes back as Failed with
  // Storage. Tests that need the exact error text call execute_download_command on the connection
  // instead.
  DownloadResult exec(const DownloadCommand& c, ProfileId profile = kProfile) {
    return run_download_command(hub, profile, c);
  }
  DownloadResult save(const DownloadRecord& r) { return exec(command::Save{r}); }
  // Saves records that must be stored.
  void plant(std::initializer_list<DownloadRecord> records) {
    // A fatal assertion returns from this helper only, not from the test that called it, and it
    // needs a void function.
    for (const DownloadRecord& r : records) ASSERT_EQ(save(r), kDone) << r.id.to_string();
  }
  // Gives nullopt both for a download that is not stored and for a failed command; only the second
  // also records a test failure.
  std::optional<DownloadRecord> read(int n) {
    const DownloadResult got = exec(command::Read{download_id(n)});
    const auto* record = std::get_if<result::Record>(&got);
    EXPECT_NE(record, nullptr);
    return record ? record->record : std::nullopt;
  }
  std::int64_t rows(std::string_view table) { return scalar(db(), fmt::format("SELECT count(*) FROM {}", table)); }
  // `sql` is a format string with one {} for the identifier. It is known only at run time, hence
  // fmt::runtime.
  std::string column(std::string_view sql, int n) {
    return text(db(), fmt::format(fmt::runtime(sql), download_id(n).to_string()));
  }
  static std::vector<std::string> ids_of(const DownloadResult& got) {
    std::vector<std::string> ids;
    if (const auto* records = std::get_if<result::Records>(&got)) {
      // Keeps the last four characters, the number given to download_id, so expected listings can
      // be written as "0004".
      for (const DownloadRecord& r : records->records) ids.push_back(r.id.to_string().substr(22));
    } else {
      // Records the failure and still returns an empty list, so a test that expects no rows cannot
      // pass on a failed command.
      ADD_FAILURE() << "not a listing: alternative " << got.index();
    }
    return ids;
  }
  // `count` raw rows of session 1 with placeholder payloads; identifiers sort before every `download_id`.
  void plant_raw(int count, int terminal) {
    // The 19-character prefix and seven digits make 26 characters. They sort first because
    // position 20 is a digit here and C in a download_id. The payload is an empty JSON object,
    // which does not read as a record, so these rows suit counting and pruning but not listing.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO downloads (id, session, revision, terminal, payload) "
                          "SELECT printf('01HZX3Y8J6W4QK5N2B7%07d', i), '{}', 1, {}, '{{}}' FROM n",
                          count, session_id(1).to_string(), terminal));
  }
};

// ---- save ----

struct RevisionCase {
  const char* name;
  std::uint32_t stored_revision;
  DownloadState stored_state;
  int new_session;
  std::uint32_t new_revision;
  // Whether the second save must replace the stored row; when false, the row has to keep its old
  // revision and contents.
  bool stored;
};

// Each refusal breaks one rule. The last two cases offer revision 3 over 2, which would be new
// enough, so only the other session or the finished state can be the reason.
constexpr RevisionCase kRevisionCases[] = {
    {"same revision", 3, DownloadState::Receiving, 1, 3, false},
    {"older revision", 4, DownloadState::Receiving, 1, 3, false},
    {"newer revision", 2, DownloadState::Receiving, 1, 3, true},
    {"another session", 2, DownloadState::Receiving, 2, 3, false},
    {"over a finished download", 2, DownloadState::Cancelled, 1, 3, false},
};

TEST_F(Downloads, SaveStoresOnlyANewerRevisionOfTheSameRunOverAnUnfinishedRow) {
  int n = 0;
  for (const RevisionCase& c : kRevisionCases) {
    ++n;
    plant({make_record(n, 1, c.stored_revision, c.stored_state)});
    DownloadRecord changed = make_record(n, c.new_session, c.new_revision);
    // The stored record has 10 here, so the value read back tells which of the two saves the row
    // holds, apart from its revision.
    changed.received = 99;
    EXPECT_EQ(save(changed), c.stored ? kDone : failed(DownloadError::Invalid)) << c.name;
    EXPECT_EQ(read(n)->revision, c.stored ? c.new_revision : c.stored_revision) << c.name;
    EXPECT_EQ(read(n)->received, c.stored ? 99u : 10u) << c.name;
  }
}

// An equal revision is refused when the payload differs, as the revision cases show, but an
// identical payload is answered as done. A caller can therefore repeat a save whose answer it did
// not get.
TEST_F(Downloads, SavingTheSamePayloadAgainIsDoneWithoutAWrite) {
  const DownloadRecord r = make_record(1, 1, 5);
  ASSERT_EQ(save(r), kDone);
  // Any second write of either table would now fail the command.
  run(db(),
      "CREATE TEMP TRIGGER no_rewrite BEFORE UPDATE ON main.downloads BEGIN SELECT RAISE(ABORT, 'rewritten'); END;"
      "CREATE TEMP TRIGGER no_insert BEFORE INSERT ON main.downloads BEGIN SELECT RAISE(ABORT, 'rewritten'); END;");
  EXPECT_EQ(save(r), kDone);
  EXPECT_EQ(save(r), kDone);
}

TEST_F(Downloads, SaveRefusesAnInvalidOrOversizedRecordWithoutTouchingTheTable) {
  DownloadRecord unsafe = make_record(1, 1, 1);
  // A reserved device name on Windows, refused on whatever platform the test runs.
  unsafe.filename = "CON";
  EXPECT_EQ(save(unsafe), failed(DownloadError::Invalid));
  // Control characters are written as six-byte escapes: two paths full of them pass 24,576 bytes of JSON.
  DownloadRecord big = make_record(2, 1, 1);
  // 4,000 control characters take 24,000 bytes once escaped, so the two paths alone come to about
  // 48,000.
  big.destination = "/" + std::string(4'000, '\x01');
  big.staging = big.destination;
  EXPECT_EQ(save(big), failed(DownloadError::Invalid));
  EXPECT_EQ(rows("downloads"), 0);
}

TEST_F(Downloads, ANewDownloadPrunesTheOldestTerminalRowsOrIsRefusedAtCapacity) {
  // The table is full of unfinished rows. Those are not pruned, so there is nothing to make room
  // with and the new download is refused.
  plant_raw(kDownloadRowsMax, 0);
  EXPECT_EQ(save(make_record(1, 1, 1)), failed(DownloadError::Capacity));
  EXPECT_EQ(rows("downloads"), kDownloadRowsMax);
  EXPECT_FALSE(read(1).has_value());

  run(db(), "DELETE FROM downloads");
  plant_raw(kDownloadRowsMax - 1, 0);
  // This identifier ends in seven zeros, while plant_raw counts from 1, so it clashes with no
  // planted row. It is the only terminal row in a full table and therefore the one that must go;
  // the row count stays at the maximum.
  run(db(), fmt::format("INSERT INTO downloads VALUES ('01HZX3Y8J6W4QK5N2B70000000', '{}', 1, 1, '{{}}')",
                        session_id(1).to_string()));
  EXPECT_EQ(save(make_record(1, 1, 1)), kDone);
  EXPECT_EQ(rows("downloads"), kDownloadRowsMax);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM downloads WHERE terminal = 1"), 0);
  EXPECT_TRUE(read(1).has_value());
}

TEST_F(Downloads, AStagedSaveNeedsRoomForItsCleanupRow) {
  plant_raw(kDownloadRowsMax, 1);
  // The raw rows are moved across to fill the cleanup table and leave the downloads table empty,
  // so only the cleanup limit can cause the refusal below.
  run(db(), "INSERT INTO download_cleanup SELECT id, session, terminal, payload FROM downloads; DELETE FROM downloads");
  // The cleanup rows are terminal, yet they are not pruned to make room: each still stands for a
  // staging file. The refused save must not leave a download row behind either.
  EXPECT_EQ(save(staged(make_record(1, 1, 1))), failed(DownloadError::Capacity));
  EXPECT_EQ(rows("downloads"), 0);
  // Without staging fields a save needs no cleanup row, so the full cleanup table does not stop
  // it.
  EXPECT_EQ(save(make_record(1, 1, 1)), kDone);
}

// The columns the commands rely on, as the profile schema defines them: name, type, NOT NULL, primary key.
TEST_F(Downloads, TheTablesHaveTheirContractedShape) {
  struct Case {
    const char* table;
    const char* columns;
  };
  // In "id TEXT 1 1" the first number is NOT NULL and the second the place in the primary key. The
  // preferences id shows 0 for NOT NULL because an INTEGER PRIMARY KEY is not reported as such
  // unless declared so.
  constexpr Case cases[] = {
      {"downloads", "id TEXT 1 1, session TEXT 1 0, revision INTEGER 1 0, terminal INTEGER 1 0, payload TEXT 1 0"},
      {"download_cleanup", "id TEXT 1 1, session TEXT 1 0, terminal INTEGER 1 0, payload TEXT 1 0"},
      {"download_preferences", "id INTEGER 0 1, payload TEXT 1 0"},
      {"chats", "id TEXT 1 1, space TEXT 1 0, title TEXT 1 0, updated_ms INTEGER 1 0, body TEXT 1 0"},
  };
  for (const Case& c : cases) {
    // The inner query sorts by cid so that the columns are joined in the order they were declared,
    // which INSERT statements without a column list depend on.
    EXPECT_EQ(text(db(), fmt::format("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, "
                                     "', ') FROM (SELECT * FROM pragma_table_info('{}') ORDER BY cid)",
                                     c.table)),
              c.columns);
    // A strict table makes SQLite refuse a value that does not fit the declared column type.
    EXPECT_EQ(scalar(db(), fmt::format("SELECT strict FROM pragma_table_list WHERE name = '{}'", c.table)), 1);
  }
  // Filtering on key = 1 drops the row locator that SQLite appends to an index. Both remaining
  // columns must be descending.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(name || ' ' || \"desc\", ', ') FROM "
                 "(SELECT * FROM pragma_index_xinfo('idx_chats_updated') WHERE key = 1 ORDER BY seqno)"),
            "updated_ms 1, id 1");
  // The five-character session is the only value out of line, so the message must name the length
  // check.
  EXPECT_EQ(failure_of(db(), fmt::format("INSERT INTO downloads VALUES ('{}', 'short', 1, 0, '{{}}')",
                                         download_id(1).to_string())),
            "CHECK constraint failed: length(session) = 26");
}

TEST_F(Downloads, AStagedDownloadKeepsACleanupRowThatTurnsTerminalOnlyOnceTheWriterLetGo) {
  // json_extract turns a JSON boolean into 1 or 0, so "0 0" means that neither the terminal column
  // nor the writer_released field is set.
  const std::string sql =
      "SELECT terminal || ' ' || json_extract(payload, '$.writer_released') "
      "FROM download_cleanup WHERE id = '{}'";
  plant({staged(make_record(1, 1, 1))});
  EXPECT_EQ(column(sql, 1), "0 0");
  EXPECT_EQ(column("SELECT session FROM download_cleanup WHERE id = '{}'", 1), session_id(1).to_string());

  // Finished while the writer still holds the file, then finished after it let go.
  plant({staged(make_record(2, 1, 1, DownloadState::Failed))});
  // The download itself has failed, but its writer may still be using the staging file, so the
  // cleanup row is not terminal yet.
  EXPECT_EQ(column(sql, 2), "0 0");
  DownloadRecord released = staged(make_record(3, 1, 1, DownloadState::Failed));
  released.writer_released = true;
  plant({released});
  EXPECT_EQ(column(sql, 3), "1 1");

  // A terminal save without staging fields marks the row it left behind, keeping the rest of its payload.
  DownloadRecord done = make_record(1, 1, 2, DownloadState::Cancelled);
  // This record has no staging path or identity, so the save cannot rebuild the cleanup row from
  // it. The row planted for revision 1 must be marked in place, and the "object42" check shows
  // that its identity survived.
  done.writer_released = true;
  plant({done});
  EXPECT_EQ(column(sql, 1), "1 1");
  EXPECT_EQ(column("SELECT json_type(payload, '$.staging_identity') || json_extract(payload, '$.staging_identity.file') "
                   "FROM download_cleanup WHERE id = '{}'",
                   1),
            "object42");
}

// ---- list and cleanup_scan ----

TEST_F(Downloads, ListingsRefuseBadLimitsAndTooManyActiveIds) {
  // Nine copies of one identifier are refused, so the limit of eight counts entries and not
  // distinct downloads.
  const std::vector<DownloadId> nine(9, download_id(1));
  const std::vector<DownloadId> eight(8, download_id(1));
  struct Case {
    std::uint32_t limit;
    const std::vector<DownloadId>* active;
    bool refused;
  };
  const std::vector<DownloadId> none;
  for (const Case& c : {Case{0, &none, true}, Case{101, &none, true}, Case{1, &nine, true}, Case{100, &eight, false},
                        Case{1, &none, false}}) {
    // The tables are empty, so an accepted command gives an empty listing, which is a different
    // answer from a refusal.
    const DownloadResult want = c.refused ? failed(DownloadError::Invalid) : DownloadResult(result::Records{});
    EXPECT_EQ(exec(command::List{c.limit, session_id(1), *c.active, std::nullopt}), want) << c.limit;
    EXPECT_EQ(exec(command::CleanupScan{c.limit, session_id(1), *c.active, std::nullopt}), want) << c.limit;
  }
}

// Listing also writes. Unfinished rows that the caller does not name as active are marked
// interrupted before the page is returned, whichever session they belong to.
TEST_F(Downloads, AnEmptyActiveListInterruptsEveryUnfinishedDownloadOfAnySession) {
  plant({make_record(1, 1, 4), make_record(2, 2, 1, DownloadState::Paused), make_record(3, 1, 7),
         make_record(4, 1, 2, DownloadState::Completed)});
  const DownloadResult listed = exec(command::List{10, session_id(1), {}, std::nullopt});
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"0004", "0003", "0002", "0001"}));
  const auto& records = std::get<result::Records>(listed).records;
  // Newest first, so this is the order 4, 3, 2, 1. The finished download keeps revision 2, and the
  // others go up by one: 7 to 8, 1 to 2 and 4 to 5. The raised revision is how a reader can notice
  // the change.
  const std::uint32_t want_revisions[] = {2, 8, 2, 5};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool was_finished = i == 0;
    EXPECT_EQ(records[i].state, was_finished ? DownloadState::Completed : DownloadState::Interrupted) << i;
    EXPECT_EQ(records[i].error, was_finished ? std::nullopt : std::optional(DownloadError::Unavailable)) << i;
    EXPECT_EQ(records[i].revision, want_revisions[i]) << i;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM downloads WHERE terminal = 0"), 0);
  // The edit is made inside the stored text: column and payload agree, and the text reads as a record.
  EXPECT_EQ(scalar(db(), "SELECT sum(revision = json_extract(payload, '$.revision')) FROM downloads"), 4);
  EXPECT_EQ(column("SELECT json_extract(payload, '$.state') || ' ' || json_extract(payload, '$.error') "
                   "FROM downloads WHERE id = '{}'",
                   3),
            "interrupted unavailable");
}

// A stale row that can take no new revision cannot be interrupted without its readers missing the change: it is left
// as it is, logged and kept out of the listing, and every other row is reconciled and listed.
TEST_F(Downloads, AStaleDownloadAtTheTopRevisionIsLeftOutWhileTheOthersAreReconciled) {
  // Download 2 holds 4,294,967,295, the largest 32-bit revision, so adding one would wrap round to
  // zero.
  plant({make_record(1, 1, 4), make_record(2, 2, std::numeric_limits<std::uint32_t>::max()), make_record(3, 1, 1)});
  const std::string before = column("SELECT revision || terminal || payload FROM downloads WHERE id = '{}'", 2);
  ::testing::internal::CaptureStderr();
  const DownloadResult listed = exec(command::List{10, session_id(1), {}, std::nullopt});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{"0003", "0001"}));
  for (const DownloadRecord& r : std::get<result::Records>(listed).records) {
    EXPECT_EQ(r.state, DownloadState::Interrupted);
  }
  // Revision, terminal flag and payload are compared as one string, so even a partial edit of the
  // skipped row would show.
  EXPECT_EQ(column("SELECT revision || terminal || payload FROM downloads WHERE id = '{}'", 2), before);
  EXPECT_NE(log.find("store: skipped a row of downloads with key " + download_id(2).to_string() +
                     ": download revision exhausted"),
            std::string::npos)
      << log;
  // Named active by its own run, the same row is not stale, so it is listed.
  EXPECT_EQ(ids_of(exec(command::List{10, session_id(2), {download_id(2)}, std::nullopt})),
            (std::vector<std::string>{"0003", "0002", "0001"}));
}

TEST_F(Downloads, ActiveDownloadsOfTheCurrentSessionStayUnfinished) {
  plant({make_record(1, 1, 1), make_record(2, 1, 1), make_record(3, 2, 1)});
  // Download 3 is named active, but by another run.
  const DownloadResult listed = exec(command::List{10, session_id(1), {download_id(1), download_id(3)}, std::nullopt});
  const auto& records = std::get<result::Records>(listed).records;
  // The order is 3, 2, 1. Download 3 is interrupted because being named is not enough: the row
  // must also belong to the listing session. Download 2 has the right session but is not named.
  // Download 1 meets both conditions and keeps its revision.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].state, DownloadState::Interrupted);
  EXPECT_EQ(records[1].state, DownloadState::Interrupted);
  EXPECT_EQ(records[2].state, DownloadState::Receiving);
  EXPECT_EQ(records[2].revision, 1u);
}

TEST_F(Downloads, ListPagesNewestFirstBeforeAnIdentifier) {
  plant({make_record(1, 1, 1), make_record(2, 1, 1), make_record(3, 1, 1), make_record(4, 1, 1), make_record(5, 1, 1)});
  // All five are named active so that paging is tested without any row being interrupted.
  const std::vector<DownloadId> active = {download_id(1), download_id(2), download_id(3), download_id(4),
                                          download_id(5)};
  EXPECT_EQ(ids_of(exec(command::List{2, session_id(1), active, std::nullopt})),
            (std::vector<std::string>{"0005", "0004"}));
  // The cursor is exclusive: a page before 4 starts at 3, so a caller passes the last identifier
  // it received to get the next page.
  EXPECT_EQ(ids_of(exec(command::List{2, session_id(1), active, download_id(4)})),
            (std::vector<std::string>{"0003", "0002"}));
  // Nothing is older than 1, and running past the end gives an empty page, not an error.
  EXPECT_EQ(ids_of(exec(command::List{2, session_id(1), active, download_id(1)})), std::vector<std::string>{});
}

TEST_F(Downloads, CleanupScanGivesTheStagingFilesNoLiveDownloadOwnsOldestFirst) {
  // A failed download whose writer has let go, so its cleanup row is already terminal when the
  // scan runs.
  DownloadRecord released = staged(make_record(2, 1, 1, DownloadState::Failed));
  released.writer_released = true;
  plant({staged(make_record(1, 2, 1)), released, staged(make_record(3, 1, 1)), staged(make_record(4, 1, 1)),
         staged(make_record(5, 1, 1))});
  // 1: another run's; 2: terminal; 3: not active; 4: active; 5: active, but after the page.
  const std::vector<DownloadId> active = {download_id(1), download_id(4), download_id(5)};
  const DownloadResult scanned = exec(command::CleanupScan{3, session_id(1), active, std::nullopt});
  // A scan runs oldest first, the opposite of a listing. Download 1 is included although it is
  // named active, because it belongs to session 2.
  EXPECT_EQ(ids_of(scanned), (std::vector<std::string>{"0001", "0002", "0003"}));
  // What a scan returns reads as interrupted, including download 2, which was saved as failed. The
  // state here is therefore not the one the download ended with.
  for (const DownloadRecord& r : std::get<result::Records>(scanned).records) {
    EXPECT_EQ(r.state, DownloadState::Interrupted);
  }
  // Here the cursor is a lower bound, also exclusive. Downloads 4 and 5 stay out although the page
  // has room, because this session is still using them.
  EXPECT_EQ(ids_of(exec(command::CleanupScan{3, session_id(1), active, download_id(2)})),
            std::vector<std::string>{"0003"});
}

// One row whose payload does not read is left out of a listing (and logged with its table and id) instead of failing
// it, and the page is filled from the rows after it; reading that one download still fails.
TEST_F(Downloads, AnUnreadableRowIsLeftOutOfAListingAndThePageFilledPastIt) {
  // The tables hold only valid JSON: a payload of another shape, or of no record at all.
  static constexpr const char* kPayloads[] = {"'{\"a\":1}'", "'[]'"};
  for (const char* payload : kPayloads) {
    SCOPED_TRACE(payload);
    run(db(), "DELETE FROM downloads; DELETE FROM download_cleanup;");
    // The records are already finished, so the listing has no stale row to rewrite and only the
    // reading of payloads is tested.
    plant({make_record(1, 1, 1, DownloadState::Cancelled), make_record(2, 1, 1, DownloadState::Cancelled),
           make_record(3, 1, 1, DownloadState::Cancelled), make_record(4, 1, 1, DownloadState::Cancelled)});
    run(db(), fmt::format("UPDATE downloads SET payload = {} WHERE id = '{}'", payload, download_id(3).to_string()));
    // Copied after the update, so the cleanup table carries the same broken payload for download
    // 3. All rows are marked terminal, which makes each of them a candidate for the scan.
    run(db(), "INSERT INTO download_cleanup SELECT id, session, 1, payload FROM downloads");
    ::testing::internal::CaptureStderr();
    // Download 3 would have been second on this page. Filling the page past it gives two rows, so
    // a caller does not mistake a short page for the end of the list.
    EXPECT_EQ(ids_of(exec(command::List{2, session_id(1), {}, std::nullopt})),
              (std::vector<std::string>{"0004", "0002"}));
    EXPECT_EQ(ids_of(exec(command::CleanupScan{2, session_id(1), {}, download_id(1)})),
              (std::vector<std::string>{"0002", "0004"}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* table : {"downloads", "download_cleanup"}) {
      EXPECT_NE(log.find(fmt::format("store: skipped a row of {} with key {}: ", table, download_id(3).to_string())),
                std::string::npos)
          << log;
    }
    // Asked for by name, the row cannot be quietly skipped: answering with an empty record would
    // claim that the download does not exist.
    EXPECT_EQ(exec(command::Read{download_id(3)}), failed(DownloadError::Storage));
  }
}

// ---- read, forget, clear ----

TEST_F(Downloads, ReadGivesTheStoredRecordOrNone) {
  const DownloadRecord r = make_record(1, 1, 7, DownloadState::Completed);
  plant({r});
  EXPECT_EQ(exec(command::Read{download_id(1)}), DownloadResult(result::Record{r}));
  // An unknown identifier is a successful answer holding no record, unlike Forget, which fails for
  // one.
  EXPECT_EQ(exec(command::Read{download_id(2)}), DownloadResult(result::Record{}));
}

TEST_F(Downloads, ForgetAndTheClearsRemoveOnlyTerminalDownloads) {
  plant({make_record(1, 1, 1), make_record(2, 1, 1, DownloadState::Cancelled),
         make_record(3, 1, 1, DownloadState::Failed), make_record(4, 1, 1, DownloadState::Interrupted),
         make_record(5, 1, 1), make_record(6, 1, 1, DownloadState::Completed)});
  // An unfinished download and an unknown one get the same answer, so the caller cannot tell the
  // two apart from it.
  EXPECT_EQ(exec(command::Forget{download_id(1)}), failed(DownloadError::Invalid));
  EXPECT_EQ(exec(command::Forget{download_id(9)}), failed(DownloadError::Invalid));
  EXPECT_EQ(exec(command::Forget{download_id(2)}), kDone);
  EXPECT_TRUE(read(1).has_value());
  EXPECT_FALSE(read(2).has_value());

  // Created at 1,003 to 1,006: the clear since 1,004 takes the terminal records 4 and 6 and keeps unfinished 5.
  EXPECT_EQ(exec(command::ClearSince{1'004}), kDone);
  // The bound is inclusive: download 4, created at exactly 1,004, is gone, while the failed
  // download 3 from 1,003 stays until the full clear.
  EXPECT_EQ(text(db(), "SELECT group_concat(substr(id, 23), ' ') FROM downloads ORDER BY id"), "0001 0003 0005");
  EXPECT_EQ(exec(command::Clear{}), kDone);
  EXPECT_EQ(text(db(), "SELECT group_concat(substr(id, 23), ' ') FROM downloads ORDER BY id"), "0001 0005");
}

// ---- complete_cleanup ----

TEST_F(Downloads, CompleteCleanupWithAnotherIdentityChangesNothing) {
  plant({staged(make_record(1, 1, 1, DownloadState::Cancelled))});
  // Takes the payloads of both tables, since completing a cleanup can change the download row as
  // well as remove the cleanup row.
  const std::string before = text(db(),
                                  "SELECT group_concat(payload) FROM (SELECT payload FROM downloads UNION ALL "
                                  "SELECT payload FROM download_cleanup)");
  // The stored identity is 42. Neither a different identity nor a missing one may complete the
  // cleanup, so a row cannot be dropped on behalf of some other file.
  for (const std::optional<core::FileIdentity>& identity :
       {std::optional<core::FileIdentity>(file_identity(43)), std::optional<core::FileIdentity>()}) {
    EXPECT_EQ(exec(command::CompleteCleanup{download_id(1), identity}), failed(DownloadError::Invalid));
  }
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(payload) FROM (SELECT payload FROM downloads UNION ALL "
                 "SELECT payload FROM download_cleanup)"),
            before);
}

TEST_F(Downloads, CompleteCleanupLetsTheTerminalRecordGoOfItsStagingFile) {
  // One finished and one unfinished download, both staged, because completion treats their records
  // differently.
  plant({staged(make_record(1, 1, 1, DownloadState::Cancelled)), staged(make_record(2, 1, 1))});
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(1), file_identity(42)}), kDone);
  const DownloadRecord after = *read(1);
  EXPECT_EQ(after.staging, std::nullopt);
  EXPECT_EQ(after.staging_identity, std::nullopt);
  // Dropping the staging fields changes the record, so its revision rises from 1 to 2. The next
  // check reads the column to show that it moved together with the payload.
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(scalar(db(), fmt::format("SELECT revision FROM downloads WHERE id = '{}'", download_id(1).to_string())), 2);
  // The row that is left belongs to download 2.
  EXPECT_EQ(rows("download_cleanup"), 1);

  // An unfinished download keeps its record; only the cleanup row goes. A second completion finds nothing.
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(2), file_identity(42)}), kDone);
  EXPECT_EQ(read(2)->staging_identity, file_identity(42));
  EXPECT_EQ(rows("download_cleanup"), 0);
  // Identity 99 does not match what was stored, but with the row gone there is nothing to compare
  // it with. Repeating a completion is therefore harmless.
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(2), file_identity(99)}), kDone);
}

TEST_F(Downloads, CompleteCleanupAtTheTopRevisionIsAStoreFailureAndKeepsBothRows) {
  // Completing the cleanup would have to raise the revision to record the lost staging fields, and
  // the largest value leaves no room for that.
  plant({staged(make_record(1, 1, std::numeric_limits<std::uint32_t>::max(), DownloadState::Cancelled))});
  const DownloadCommand complete = command::CompleteCleanup{download_id(1), file_identity(42)};
  // The direct call shows the exact reason, which the hub reduces to Storage. Both attempts must
  // fail in the same way, so the first cannot have changed the rows.
  auto direct = execute_download_command(db(), complete);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), store_error_text(kDownloadRevisionExhausted));
  EXPECT_EQ(exec(complete), failed(DownloadError::Storage));
  EXPECT_EQ(rows("download_cleanup"), 1);
  EXPECT_EQ(read(1)->staging_identity, file_identity(42));
  // Shows that the failed command did not leave a transaction open, which would hold up later
  // commands on this connection.
  EXPECT_TRUE(db().is_autocommit());
}

// ---- preferences ----

TEST_F(Downloads, PreferencesDefaultThenChangeOnePartAtATime) {
  EXPECT_EQ(exec(command::ReadPreferences{}), DownloadResult(result::Preferences{}));
  // Two groups of 16 hexadecimal digits joined by a colon; either letter case is accepted.
  const std::string identity = "0123456789abcdef:0123456789ABCDEF";
  const core::DownloadPreferences chosen{false, "/home/u/Downloads", identity};
  EXPECT_EQ(exec(command::SavePreferences{command::NewDirectory{"/home/u/Downloads", identity}}),
            DownloadResult(result::Preferences{chosen}));
  // Only the asking flag differs from the previous answer: the directory and its identity have to
  // survive a save that does not mention them.
  const core::DownloadPreferences asking{true, "/home/u/Downloads", identity};
  EXPECT_EQ(exec(command::SavePreferences{command::NewAskDestination{true}}),
            DownloadResult(result::Preferences{asking}));
  EXPECT_EQ(exec(command::ReadPreferences{}), DownloadResult(result::Preferences{asking}));

  // The first has a relative path. The second has a usable path, but its identity groups have four
  // digits, not 16. Both are refused before the stored preferences change.
  for (const command::NewDirectory& bad :
       {command::NewDirectory{"Downloads", std::nullopt}, command::NewDirectory{"/home/u", std::string("0123:4567")}}) {
    EXPECT_EQ(exec(command::SavePreferences{bad}), failed(DownloadError::Invalid));
  }
  EXPECT_EQ(exec(command::ReadPreferences{}), DownloadResult(result::Preferences{asking}));
}

TEST_F(Downloads, StoredPreferencesThatDoNotReadOrCheckAreStoreFailures) {
  struct Case {
    const char* payload;
    std::string_view error;
  };
  // The first payload has a string where a boolean belongs and fails while being read. The second
  // reads well and fails the check of its values, because the directory is relative. Each has its
  // own error text.
  for (const Case& c : {Case{"{\"ask_destination\":\"yes\"}", kInvalidDownloadPreferences},
                        Case{"{\"ask_destination\":true,\"directory\":\"relative\"}", kInvalidDownloadDirectory}}) {
    // The preferences live in the single row with id 1, so the second payload replaces the first.
    run(db(), fmt::format("INSERT OR REPLACE INTO download_preferences (id, payload) VALUES (1, '{}')", c.payload));
    auto direct = execute_download_command(db(), command::ReadPreferences{});
    ASSERT_FALSE(direct.has_value()) << c.payload;
    EXPECT_EQ(direct.error(), store_error_text(c.error));
    EXPECT_EQ(exec(command::ReadPreferences{}), failed(DownloadError::Storage));
    // A save changes one part of what is stored, so it cannot succeed while the stored part does
    // not read.
    EXPECT_EQ(exec(command::SavePreferences{command::NewAskDestination{false}}), failed(DownloadError::Storage));
  }
}

// ---- profiles and the gate ----

TEST_F(Downloads, ProfilesAreTheRegisteredAndJournaledOnesAscending) {
  // kOtherProfile is in both sets and must be listed once. kProfile comes only from the journal
  // and still sorts first.
  hub.registered = {kOtherProfile};
  hub.journaled = {kProfile, kOtherProfile};
  EXPECT_EQ(run_download_profiles(hub), DownloadResult(result::Profiles{{kProfile, kOtherProfile}}));

  // The registered profiles are still known, but a list without the journaled ones would be
  // incomplete, so the command fails as a whole.
  hub.journal_failure = store_error_text("profile deletion journal changed while loading");
  EXPECT_EQ(run_download_profiles(hub), failed(DownloadError::Storage));
  hub.journal_failure.reset();
  hub.recovery = true;
  EXPECT_EQ(run_download_profiles(hub), failed(DownloadError::Storage));
  hub.recovery = false;

  hub.journaled.clear();
  // These 65 join kOtherProfile to make 66, over the limit. Removing two leaves 64, exactly the
  // maximum, which is accepted.
  for (int i = 0; i < 65; ++i) {
    hub.registered.insert(*ProfileId::parse_canonical(fmt::format("01ARZ3NDEKTSV4RRFFQ69G{:04}", i)));
  }
  ASSERT_EQ(hub.registered.size(), 66u);
  EXPECT_EQ(run_download_profiles(hub), failed(DownloadError::Storage));
  hub.registered.erase(hub.registered.begin());
  hub.registered.erase(hub.registered.begin());
  ASSERT_EQ(hub.registered.size(), kDownloadProfilesMax);
  EXPECT_TRUE(std::holds_alternative<result::Profiles>(run_download_profiles(hub)));
}

TEST_F(Downloads, AJournaledProfileIsServedOnlyWhatFinishesItsDownloads) {
  // Saved while the profile is still registered; the rows have to exist before it becomes
  // journaled only.
  plant({staged(make_record(1, 1, 1)), staged(make_record(2, 1, 1, DownloadState::Cancelled))});
  hub.registered.clear();
  hub.journaled = {kProfile};
  // Ending a download that is already stored is allowed, as are scanning for staging files and
  // completing their cleanup. These let a profile's remaining downloads be finished while it is
  // being deleted.
  EXPECT_EQ(save(make_record(1, 1, 2, DownloadState::Interrupted)), kDone);
  EXPECT_TRUE(std::holds_alternative<result::Records>(exec(command::CleanupScan{5, session_id(1), {}, std::nullopt})));
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(2), file_identity(42)}), kDone);

  // Taken after the commands that were served, so a later difference could only come from a
  // refused one.
  const int opened = hub.opened;
  // Unlike the save above, this one brings a new, unfinished download. Even plain reads are
  // refused for a journaled profile.
  for (const DownloadCommand& c : {DownloadCommand(command::Save{make_record(3, 1, 1)}),
                                   DownloadCommand(command::List{5, session_id(1), {}, std::nullopt}),
                                   DownloadCommand(command::Read{download_id(1)}), DownloadCommand(command::Clear{}),
                                   DownloadCommand(command::ReadPreferences{})}) {
    EXPECT_EQ(exec(c), failed(DownloadError::Storage)) << c.index();
  }
  // Neither a journal that cannot be read nor an unknown profile opens anything.
  hub.journal_failure = store_error_text("profile deletion journal changed while loading");
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(1), file_identity(42)}), failed(DownloadError::Storage));
  hub.journal_failure.reset();
  EXPECT_EQ(exec(command::CompleteCleanup{download_id(1), file_identity(42)}, kOtherProfile), failed(DownloadError::Storage));
  // The refusals are made before the profile database is opened, so the count has not moved.
  EXPECT_EQ(hub.opened, opened);
}

TEST_F(Downloads, AClosedGateOrRefusedConnectionAnswersStorage) {
  const DownloadCommand read = command::Read{download_id(1)};
  // A degraded profile and a hub in recovery are both turned away at the gate, which is why the
  // count of opened databases stays at zero.
  hub.degraded = {kProfile};
  EXPECT_EQ(exec(read), failed(DownloadError::Storage));
  hub.degraded.clear();
  hub.recovery = true;
  EXPECT_EQ(exec(read), failed(DownloadError::Storage));
  hub.recovery = false;
  EXPECT_EQ(hub.opened, 0);
  // Now the gate lets the command through and opening the connection is what fails. The caller
  // gets the same answer in either case.
  hub.open_failure = store_error_text("profile ancillary storage is degraded and read-disabled");
  EXPECT_EQ(exec(read), failed(DownloadError::Storage));
  hub.open_failure.reset();
  // The same command succeeds once the conditions are lifted, so the earlier failures came from
  // them and not from the command.
  EXPECT_EQ(exec(read), DownloadResult(result::Record{}));
}

// ---- the stored record reader ----

TEST_F(Downloads, AStoredPayloadIsBoundedReadAndChecked) {
  // Escaped control characters fill the staging path up to exactly 24,576 bytes of JSON.
  DownloadRecord r = make_record(1, 1, 1);
  r.staging = "/";
  // Measured with the one-character path already in place, so each further character adds only its
  // own encoded size.
  const std::size_t base = json::write(r).size();
  const std::size_t escapes = (kDownloadPayloadMaxBytes - base) / 6;
  // Fills the remaining space with six-byte escapes and pads the rest with single-byte letters.
  // With 20 bytes left, that would be three escapes (18 bytes) and two letters.
  r.staging = "/" + std::string(escapes, '\x01') + std::string(kDownloadPayloadMaxBytes - base - escapes * 6, 'a');
  const std::string at_limit = json::write(r);
  ASSERT_EQ(at_limit.size(), kDownloadPayloadMaxBytes);
  EXPECT_EQ(read_download_record(at_limit), r);

  // Writes the changed record straight to JSON. Writing does not check the record, so this gives
  // payloads that a save would have refused.
  const auto changed = [](void (*change)(DownloadRecord&)) {
    DownloadRecord record = make_record(1, 1, 1);
    change(record);
    return json::write(record);
  };
  std::string with_url = json::write(make_record(1, 1, 1));
  // Goes in just before the closing brace, so the text stays valid JSON and only the unknown
  // member can be the reason for refusing it.
  with_url.insert(with_url.size() - 1, R"(,"url":"https://example.com/a")");
  DownloadRecord interrupted = make_record(1, 1, 1, DownloadState::Interrupted);
  // An interrupted record may have a destination without an identity. The same destination on a
  // completed record is refused in the cases below.
  interrupted.destination = "/home/u/Downloads/file1.bin";
  EXPECT_EQ(read_download_record(json::write(interrupted)), interrupted);

  struct Case {
    std::string payload;
    std::string_view error;
  };
  // The errors follow the order of the checks: size first, then whether the text reads as a
  // record, then whether its values are allowed. A source must be a bare origin, so a path, a
  // trailing slash and an upper-case host are all refused.
  const Case cases[] = {
      // One byte over is refused by its size alone: the text is not even JSON.
      {std::string(kDownloadPayloadMaxBytes + 1, '{'), kOversizedDownloadRecord},
      {"{\"id\":1}", kInvalidDownloadRecord},
      {"not json", kInvalidDownloadRecord},
      {with_url, kInvalidDownloadRecord},
      {changed([](DownloadRecord& x) { x.filename = "a/b"; }), kInvalidDownloadMetadata},
      {changed([](DownloadRecord& x) {
         x.state = DownloadState::Completed;
         x.destination = "/home/u/Downloads/file1.bin";
       }),
       kInvalidDownloadMetadata},
      {changed([](DownloadRecord& x) { x.source = "https://example.com/files"; }), kInvalidDownloadMetadata},
      {changed([](DownloadRecord& x) { x.source = "https://example.com/"; }), kInvalidDownloadMetadata},
      {changed([](DownloadRecord& x) { x.source = "https://Example.com"; }), kInvalidDownloadMetadata},
      {changed([](DownloadRecord& x) { x.writer = core::DownloadWriter{0, 5}; }), kInvalidDownloadMetadata},
  };
  for (const Case& c : cases) {
    auto read = read_download_record(c.payload);
    // Cut to 200 characters because one of the payloads is 24,577 bytes long and would flood the
    // failure message.
    ASSERT_FALSE(read.has_value()) << c.payload.substr(0, 200);
    EXPECT_EQ(read.error(), store_error_text(c.error)) << c.payload.substr(0, 200);
  }
  // Plain http and an explicit port are accepted, so the source rule is about the form of the
  // origin and does not demand https.
  for (const char* source : {"https://example.com", "http://example.com:8080"}) {
    DownloadRecord accepted = make_record(1, 1, 1);
    accepted.source = source;
    EXPECT_EQ(read_download_record(json::write(accepted)), accepted) << source;
  }
}

}  // namespace downloads_test
}  // namespace nomvel::store
